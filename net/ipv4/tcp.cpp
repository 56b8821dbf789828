// TCP's start-up: the global bind, listening and established tables that every TCP socket
// is found through, sized at boot from the memory or "thash_entries="; the memory limits;
// Reno.
#include <ombri/init.h>
#include <ombri/net_namespace.h>
#include <ombri/inet_hashtables.h>
#include <ombri/inet_init.h>
#include <ombri/kstrtox.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/percpu_counter.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/tcp.h>

#include "sysctl_net_ipv4.h"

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

// Memory limits from the pages free for buffers: tcp_mem in pages, the first namespace's
// send and receive buffer sizes in bytes.
extern "C" void tcp_init_mem_limits(unsigned int ehash_buckets, unsigned long free_pages)
{
	sysctl_tcp_max_orphans = (int)(ehash_buckets / 2);

	unsigned long limit = free_pages / 16;
	if (limit < 128)
		limit = 128;
	sysctl_tcp_mem[0] = (long)(limit / 4 * 3);
	sysctl_tcp_mem[1] = (long)limit;
	sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;

	unsigned long bytes = free_pages * 32;
	struct netns_ipv4 *ipv4 = &init_net.ipv4;
	ipv4->sysctl_tcp_wmem[0] = 4096;
	ipv4->sysctl_tcp_wmem[1] = 16384;
	ipv4->sysctl_tcp_wmem[2] = (int)(bytes < 65536 ? 65536 : bytes > 4194304 ? 4194304 : bytes);
	ipv4->sysctl_tcp_rmem[0] = 4096;
	ipv4->sysctl_tcp_rmem[1] = 131072;
	ipv4->sysctl_tcp_rmem[2] = (int)(bytes < 131072 ? 131072 : bytes > 6291456 ? 6291456 : bytes);
}

__setup("thash_entries=", set_thash_entries);

extern "C" void tcp_init(void)
{
	if (percpu_counter_init(&tcp_sockets_allocated, 0, GFP_KERNEL) ||
	    percpu_counter_init(&tcp_orphan_count, 0, GFP_KERNEL))
		panic("TCP: failed to alloc socket counters");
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
	tcp_init_mem_limits(tcp_hashinfo.ehash_mask + 1, nr_free_buffer_pages());
	pr_info("TCP: Hash tables configured (established %u bind %u)\n", tcp_hashinfo.ehash_mask + 1,
		tcp_hashinfo.bhash_size);

	if (tcp_register_congestion_control(&tcp_reno))
		panic("TCP: failed to register reno");
}
