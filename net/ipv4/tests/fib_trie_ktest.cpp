// The routing trie on four real CPUs: three look up a thousand fixed routes over and over
// while the fourth inserts and deletes fifty thousand others in the same table. The fixed
// routes sit in 10.0.0.0/8 and the others in 64.0.0.0/2, so that no other route is ever a
// better match for a fixed route's destination: every look-up must give the fixed route's
// own prefix and record (told apart by priority), whatever the writer is resizing. After the
// run the trie's leaves and aliases, counted by their caches' allocation events, are those
// of the fixed routes again.
#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/etherdevice.h>
#include <ombri/ip_fib.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/mm.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/rcupdate.h>
#include <ombri/rtnetlink.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/slub_def.h>
#include <ombri/string.h>
#include <trace/events/kmem.h>

#include "../fib_internal.h"
#include "../../../mm/slab.h"

namespace {

constexpr unsigned int kCpus = 4, kReaders = 3;
constexpr unsigned int kFixed = 1000, kChurn = 50000, kLive = 4000;
constexpr u32 kFixedPrio = 1000, kChurnPrio = 7;

netdev_tx_t ft_xmit(struct sk_buff *skb, struct net_device *)
{
	consume_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops ft_ops = {.ndo_start_xmit = ft_xmit};
void ft_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &ft_ops;
	dev->priv_flags |= IFF_NO_QUEUE;
}

struct net_device *ft_dev;
struct fib_table *table;

// Fixed route i: its own /24 in 10.0.0.0/8, every other one a /28 at the start of it.
u32 fixed_key(unsigned int i) { return 0x0A000000u | (i << 8); }
int fixed_len(unsigned int i) { return (i & 1) ? 28 : 24; }
u32 fixed_dst(unsigned int i) { return fixed_key(i) | ((i & 1) ? 9 : 200); }

struct fib_config cfg_of(u32 key, int len, u32 prio, u8 type)
{
	struct fib_config cfg = {};
	cfg.fc_dst = cpu_to_be32(key);
	cfg.fc_dst_len = (u8)len;
	cfg.fc_priority = prio;
	cfg.fc_type = type;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_protocol = RTPROT_BOOT;
	cfg.fc_scope = RT_SCOPE_UNIVERSE;
	if (type == RTN_UNICAST)
		cfg.fc_oif = ft_dev->ifindex;
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
	cfg.fc_nlinfo.nl_net = &init_net;
	return cfg;
}

int insert(u32 key, int len, u32 prio, u8 type)
{
	struct fib_config cfg = cfg_of(key, len, prio, type);
	rtnl_lock();
	int err = fib_table_insert(&init_net, table, &cfg, nullptr);
	rtnl_unlock();
	return err;
}

int remove(u32 key, int len, u32 prio, u8 type)
{
	struct fib_config cfg = cfg_of(key, len, prio, type);
	cfg.fc_scope = RT_SCOPE_NOWHERE;
	cfg.fc_oif = 0;
	rtnl_lock();
	int err = fib_table_delete(&init_net, table, &cfg, nullptr);
	rtnl_unlock();
	return err;
}

// Objects of the two trie caches in use, from their allocation and free events.
atomic_long_t leaves_in_use, aliases_in_use;

atomic_long_t *counter_of(const void *ptr)
{
	if (!ptr || slab_early_owns(ptr))
		return nullptr;
	struct page *page = virt_to_head_page(ptr);
	if (!PageSlab(page) || !page->slab_cache)
		return nullptr;
	const char *name = page->slab_cache->name;
	if (!strcmp(name, "ip_fib_trie"))
		return &leaves_in_use;
	if (!strcmp(name, "ip_fib_alias"))
		return &aliases_in_use;
	return nullptr;
}

void note_alloc(void *, unsigned long, const void *ptr, size_t, size_t, gfp_t)
{
	if (atomic_long_t *c = counter_of(ptr))
		atomic_long_inc(c);
}

void note_free(void *, unsigned long, const void *ptr)
{
	if (atomic_long_t *c = counter_of(ptr))
		atomic_long_dec(c);
}

struct reader {
	struct task_struct *task;
	struct completion done;
	unsigned long rounds, lookups, missed, mistaken;
};
reader readers[kReaders];
struct completion go;
atomic_t writing;

int reader_main(void *data)
{
	reader *r = (reader *)data;
	wait_for_completion(&go);
	// At least two whole rounds, and on until the writer is done.
	while (r->rounds < 2 || atomic_read(&writing)) {
		for (unsigned int i = 0; i < kFixed; i++) {
			struct flowi4 fl = {};
			fl.daddr = cpu_to_be32(fixed_dst(i));
			struct fib_result res = {};
			rcu_read_lock();
			int err = fib_table_lookup(table, &fl, &res, FIB_LOOKUP_NOREF);
			bool right = !err && res.prefixlen == fixed_len(i) && res.fi && res.fi->fib_priority == kFixedPrio + i;
			rcu_read_unlock();
			r->lookups++;
			if (err)
				r->missed++;
			else if (!right)
				r->mistaken++;
			if (i % 64 == 0)
				cond_resched();
		}
		r->rounds++;
	}
	complete(&r->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// A fixed-seed generator (xorshift), so every run churns the same routes.
u64 rng_state = 0x9E3779B97F4A7C15ULL * 166 + 1;
u32 rng()
{
	rng_state ^= rng_state << 13;
	rng_state ^= rng_state >> 7;
	rng_state ^= rng_state << 17;
	return (u32)(rng_state >> 16);
}

struct churn_route {
	u32 key;
	u8 len, type;
};
churn_route *live;

void readers_never_miss_while_a_writer_churns(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, num_online_cpus(), kCpus);
	ft_dev = alloc_netdev(0, "ft0", NET_NAME_USER, ft_setup);
	KTEST_EXPECT(t, ft_dev != nullptr);
	if (!ft_dev)
		return;
	ft_dev->dev_addr[0] = 0x02;
	ft_dev->dev_addr[5] = 0x66;
	KTEST_EXPECT_EQ(t, register_netdev(ft_dev), 0);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(ft_dev, nullptr), 0);
	rtnl_unlock();
	table = fib_trie_table(RT_TABLE_MAIN, nullptr);
	live = (churn_route *)kvzalloc(kLive * sizeof(*live), GFP_KERNEL);
	KTEST_EXPECT(t, table && live);
	if (!table || !live)
		return;

	KTEST_EXPECT_EQ(t, register_trace_kmem_cache_alloc(note_alloc, nullptr), 0);
	KTEST_EXPECT_EQ(t, register_trace_kmem_cache_free(note_free, nullptr), 0);
	int fixed_errors = 0;
	for (unsigned int i = 0; i < kFixed; i++)
		fixed_errors += insert(fixed_key(i), fixed_len(i), kFixedPrio + i, RTN_UNICAST) != 0;
	KTEST_EXPECT_EQ(t, fixed_errors, 0);
	rcu_barrier();
	long leaves_fixed = atomic_long_read(&leaves_in_use), aliases_fixed = atomic_long_read(&aliases_in_use);
	KTEST_EXPECT_EQ(t, aliases_fixed, (long)kFixed);
	KTEST_EXPECT_EQ(t, leaves_fixed, (long)kFixed);

	init_completion(&go);
	atomic_set(&writing, 1);
	for (unsigned int i = 0; i < kReaders; i++) {
		reader *r = &readers[i];
		*r = {};
		init_completion(&r->done);
		r->task = kthread_create_on_cpu(reader_main, r, i, "fibread/%u");
		KTEST_EXPECT(t, !IS_ERR(r->task));
		if (IS_ERR(r->task))
			return;
		wake_up_process(r->task);
	}
	complete_all(&go);

	// The writer, on the fourth CPU: each churn route inserted, the oldest of the live ones
	// deleted once there are kLive, every one deleted at the end.
	set_cpus_allowed_ptr(current, cpumask_of(kCpus - 1));
	unsigned int inserted = 0, head = 0, count = 0;
	int errors = 0;
	static const u8 types[] = {RTN_UNICAST, RTN_UNICAST, RTN_BLACKHOLE, RTN_UNREACHABLE};
	while (inserted < kChurn) {
		u8 len = (u8)(8 + rng() % 25);
		u32 key = 0x40000000u | (rng() & 0x3FFFFFFFu);
		key &= len == 32 ? ~0u : ~(0xFFFFFFFFu >> len);
		u8 type = types[rng() % 4];
		int err = insert(key, len, kChurnPrio, type);
		if (err == -EEXIST)
			continue;
		if (err) {
			errors++;
			break;
		}
		inserted++;
		if (count == kLive) {
			churn_route &old = live[head];
			errors += remove(old.key, old.len, kChurnPrio, old.type) != 0;
			head = (head + 1) % kLive;
			count--;
		}
		live[(head + count) % kLive] = {key, len, type};
		count++;
		if (inserted % 256 == 0)
			cond_resched();
	}
	while (count) {
		churn_route &old = live[head];
		errors += remove(old.key, old.len, kChurnPrio, old.type) != 0;
		head = (head + 1) % kLive;
		count--;
	}
	atomic_set(&writing, 0);
	set_cpus_allowed_ptr(current, cpu_possible_mask);
	KTEST_EXPECT_EQ(t, errors, 0);
	KTEST_EXPECT_EQ(t, inserted, kChurn);

	unsigned long lookups = 0, missed = 0, mistaken = 0;
	for (auto &r : readers) {
		wait_for_completion(&r.done);
		kthread_stop(r.task);
		lookups += r.lookups;
		missed += r.missed;
		mistaken += r.mistaken;
	}
	pr_info("fib ktest: %u routes inserted and deleted beside %lu look-ups of %u fixed routes\n", inserted,
		lookups, kFixed);
	KTEST_EXPECT_EQ(t, missed, 0ul);
	KTEST_EXPECT_EQ(t, mistaken, 0ul);
	KTEST_EXPECT(t, lookups >= kReaders * 2 * kFixed);

	// The churn's leaves and aliases are all freed, after their grace periods.
	rcu_barrier();
	KTEST_EXPECT_EQ(t, atomic_long_read(&leaves_in_use), leaves_fixed);
	KTEST_EXPECT_EQ(t, atomic_long_read(&aliases_in_use), aliases_fixed);
	for (unsigned int i = 0; i < kFixed; i++)
		fixed_errors += remove(fixed_key(i), fixed_len(i), kFixedPrio + i, RTN_UNICAST) != 0;
	KTEST_EXPECT_EQ(t, fixed_errors, 0);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, atomic_long_read(&leaves_in_use), 0l);
	KTEST_EXPECT_EQ(t, atomic_long_read(&aliases_in_use), 0l);
	unregister_trace_kmem_cache_alloc(note_alloc, nullptr);
	unregister_trace_kmem_cache_free(note_free, nullptr);
	tracepoint_synchronize_unregister();
	kfree(table);
	kvfree(live);
	unregister_netdev(ft_dev);
	free_netdev(ft_dev);
}

struct ktest_case fib_trie_cases[] = {
	KTEST_CASE(readers_never_miss_while_a_writer_churns),
	{},
};

} // namespace

KTEST_SUITE(fib_trie, fib_trie_cases);
