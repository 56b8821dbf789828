// TCP's share of the inet tables: the global bind, listening and established tables that
// every TCP socket is found through, sized at boot from the memory or "thash_entries=".
#include <ombri/init.h>
#include <ombri/inet_hashtables.h>
#include <ombri/inet_init.h>
#include <ombri/kstrtox.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/slab.h>

struct inet_hashinfo tcp_hashinfo;

namespace {

constinit unsigned long thash_entries;

int set_thash_entries(char *str)
{
	if (!str)
		return 0;
	unsigned long value;
	if (kstrtoul(str, 0, &value))
		return 0;
	thash_entries = value;
	return 1;
}

} // namespace

__setup("thash_entries=", set_thash_entries);

extern "C" void tcp_init(void)
{
	inet_hashinfo_init(&tcp_hashinfo);
	inet_hashinfo2_init(&tcp_hashinfo, "tcp_listen_portaddr_hash", thash_entries, 21, 0, 64 * 1024);
	tcp_hashinfo.bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(struct inet_bind_bucket), 0,
							    SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

	// Without a hint the established table is capped at 512 K buckets; a hint is taken as
	// given.
	tcp_hashinfo.ehash = (struct inet_ehash_bucket *)alloc_large_system_hash(
		"TCP established", sizeof(struct inet_ehash_bucket), thash_entries, 17, 0, nullptr,
		&tcp_hashinfo.ehash_mask, 0, thash_entries ? 0 : 512 * 1024);
	for (unsigned int i = 0; i <= tcp_hashinfo.ehash_mask; i++)
		INIT_HLIST_NULLS_HEAD(&tcp_hashinfo.ehash[i].chain, i);
	if (inet_ehash_locks_alloc(&tcp_hashinfo))
		panic("TCP: failed to alloc ehash_locks");

	unsigned int bhash_shift;
	tcp_hashinfo.bhash = (struct inet_bind_hashbucket *)alloc_large_system_hash(
		"TCP bind", sizeof(struct inet_bind_hashbucket), tcp_hashinfo.ehash_mask + 1, 17, 0, &bhash_shift,
		nullptr, 0, 64 * 1024);
	tcp_hashinfo.bhash_size = 1U << bhash_shift;
	for (unsigned int i = 0; i < tcp_hashinfo.bhash_size; i++) {
		spin_lock_init(&tcp_hashinfo.bhash[i].lock);
		INIT_HLIST_HEAD(&tcp_hashinfo.bhash[i].chain);
	}
	pr_info("TCP: Hash tables configured (established %u bind %u)\n", tcp_hashinfo.ehash_mask + 1,
		tcp_hashinfo.bhash_size);
}
