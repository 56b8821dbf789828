// Neighbour tables on four real CPUs at the real 250 Hz tick: a test table ("test_cache",
// keys of 4 bytes, in the third slot so that it never stands in the address table's place)
// over two test devices, whose solicit has a peer answer a few ticks later. Entries made
// at once from every CPU while the collection runs are all found and counted; an entry's
// notifications to the neighbour group follow it through resolution, reachability and
// staleness.
#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/etherdevice.h>
#include <ombri/jiffies.h>
#include <ombri/init.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/neighbour.h>
#include <ombri/net.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/netlink_sock.h>
#include <ombri/rcupdate.h>
#include <ombri/rtnetlink.h>
#include <ombri/sched.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/delay.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/rtnetlink.h>
#include <uapi/ombri/socket.h>

namespace {

constexpr unsigned int kCpus = 4;
const u8 peer_mac[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x99};

netdev_tx_t kt_xmit(struct sk_buff *skb, struct net_device *dev)
{
	consume_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops kt_ops = {.ndo_start_xmit = kt_xmit};
void kt_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &kt_ops;
	dev->priv_flags |= IFF_NO_QUEUE;
}

// The peer: an answer a few ticks after each solicitation.
struct kt_answer {
	struct delayed_work work;
	struct neighbour *n;
};
atomic_t solicits;
unsigned long answer_delay = 10;

void kt_answer_fn(struct work_struct *w)
{
	struct kt_answer *a = container_of(w, struct kt_answer, work.work);
	neigh_update(a->n, peer_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0);
	neigh_release(a->n);
	kfree(a);
}

void kt_solicit(struct neighbour *n, struct sk_buff *skb)
{
	atomic_inc(&solicits);
	struct kt_answer *a = (struct kt_answer *)kzalloc(sizeof(*a), GFP_ATOMIC);
	if (!a)
		return;
	neigh_hold(n);
	a->n = n;
	INIT_DELAYED_WORK(&a->work, kt_answer_fn);
	queue_delayed_work(system_wq, &a->work, answer_delay);
}

void kt_error_report(struct neighbour *n, struct sk_buff *skb) { kfree_skb(skb); }

const struct neigh_ops kt_neigh_ops = {
	.family = AF_DECnet,
	.solicit = kt_solicit,
	.error_report = kt_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

int kt_constructor(struct neighbour *n)
{
	n->ops = &kt_neigh_ops;
	n->output = n->ops->output;
	return 0;
}

struct neigh_table kt_tbl;
struct net_device *devs[2];

int kt_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETDEV_UNREGISTER)
		neigh_ifdown(&kt_tbl, netdev_notifier_info_to_dev((const struct netdev_notifier_info *)ptr));
	return NOTIFY_DONE;
}
struct notifier_block kt_nb = {.notifier_call = kt_netdev_event};

void kt_defaults()
{
	struct neigh_parms *p = &kt_tbl.parms;
	NEIGH_VAR_INIT(p, MCAST_PROBES, 3);
	NEIGH_VAR_INIT(p, UCAST_PROBES, 3);
	NEIGH_VAR_INIT(p, RETRANS_TIME, HZ);
	NEIGH_VAR_INIT(p, BASE_REACHABLE_TIME, 30 * HZ);
	NEIGH_VAR_INIT(p, DELAY_PROBE_TIME, 5 * HZ);
	NEIGH_VAR_INIT(p, GC_STALETIME, 60 * HZ);
	NEIGH_VAR_INIT(p, QUEUE_LEN_BYTES, 30 * SKB_TRUESIZE_ETH_FRAME);
	NEIGH_VAR_INIT(p, PROXY_QLEN, 64);
	NEIGH_VAR_INIT(p, PROXY_DELAY, (8 * HZ) / 10);
	kt_tbl.gc_interval = 30 * HZ;
	kt_tbl.gc_thresh1 = 128;
	kt_tbl.gc_thresh2 = 512;
	kt_tbl.gc_thresh3 = 4096;
}

// The table and both devices, once; the peer test asks for a slower peer and short times.
int kt_register(bool for_peer)
{
	static bool up;
	if (up)
		return 0;
	kt_tbl.family = AF_DECnet;
	kt_tbl.key_len = 4;
	kt_tbl.protocol = cpu_to_be16(0x0800);
	kt_tbl.hash = arp_hashfn;
	kt_tbl.key_eq = neigh_key_eq32;
	kt_tbl.constructor = kt_constructor;
	kt_tbl.id = "test_cache";
	kt_defaults();
	if (for_peer) {
		NEIGH_VAR_INIT(&kt_tbl.parms, BASE_REACHABLE_TIME, HZ);
		NEIGH_VAR_INIT(&kt_tbl.parms, DELAY_PROBE_TIME, 1);
		answer_delay = HZ / 5;
	}
	neigh_table_init(NEIGH_DN_TABLE, &kt_tbl);
	int err = register_netdevice_notifier(&kt_nb);
	if (err)
		return err;
	const char *names[2] = {"nt0", "nt1"};
	for (int i = 0; i < 2; i++) {
		devs[i] = alloc_netdev(0, names[i], NET_NAME_USER, kt_setup);
		if (!devs[i])
			return -ENOMEM;
		devs[i]->dev_addr[0] = 0x02;
		devs[i]->dev_addr[5] = (u8)(i + 1);
		err = register_netdev(devs[i]);
		if (err)
			return err;
		rtnl_lock();
		err = dev_open(devs[i], nullptr);
		rtnl_unlock();
		if (err)
			return err;
		// Each device has its own parameter set, as a protocol gives the devices it uses.
		if (for_peer && !neigh_parms_alloc(devs[i], &kt_tbl))
			return -ENOMEM;
	}
	up = true;
	return 0;
}

bool kt_up(struct ktest *t)
{
	int err = kt_register(false);
	KTEST_EXPECT_EQ(t, err, 0);
	return !err;
}

void kt_key(u8 *k, unsigned int x)
{
	k[0] = 10;
	k[1] = (u8)(x >> 16);
	k[2] = (u8)(x >> 8);
	k[3] = (u8)x;
}

constexpr unsigned int kHeld = 256, kLoose = 256;
struct creator {
	unsigned int cpu;
	struct task_struct *task;
	struct completion done;
	struct neighbour *held[kHeld];
	int errors;
};
creator creators[kCpus];
struct completion go;
volatile bool creating;

int creator_main(void *data)
{
	creator *c = (creator *)data;
	wait_for_completion(&go);
	for (unsigned int i = 0; i < kHeld + kLoose; i++) {
		u8 k[4];
		bool held = i < kHeld;
		kt_key(k, (c->cpu << 12) | i);
		struct neighbour *n = __neigh_create(&kt_tbl, k, devs[i & 1], held);
		if (IS_ERR(n))
			c->errors++;
		else if (held)
			c->held[i] = n;
		if (i % 32 == 0)
			cond_resched();
	}
	complete(&c->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void creation_from_every_cpu_while_collecting(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, num_online_cpus(), kCpus);
	if (!kt_up(t))
		return;
	// Everything unheld is collectable at once.
	kt_tbl.gc_thresh1 = 0;
	kt_tbl.gc_thresh2 = 0;
	NEIGH_VAR_SET(&kt_tbl.parms, GC_STALETIME, 1);
	init_completion(&go);
	for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
		creator *c = &creators[cpu];
		c->cpu = cpu;
		c->errors = 0;
		init_completion(&c->done);
		c->task = kthread_create_on_cpu(creator_main, c, cpu, "ncreate/%u");
		KTEST_EXPECT(t, !IS_ERR(c->task));
		if (IS_ERR(c->task))
			return;
		wake_up_process(c->task);
	}
	complete_all(&go);
	int forced = 0;
	bool all_done = false;
	while (!all_done) {
		forced += neigh_gc_forced(&kt_tbl);
		mod_delayed_work(system_power_efficient_wq, &kt_tbl.gc_work, 0);
		flush_delayed_work(&kt_tbl.gc_work);
		all_done = true;
		for (auto &c : creators)
			all_done &= completion_done(&c.done);
		schedule_timeout_uninterruptible(1);
	}
	// Every held entry is found; the count is what the buckets hold.
	unsigned int missing = 0;
	for (auto &c : creators) {
		KTEST_EXPECT_EQ(t, c.errors, 0);
		for (unsigned int i = 0; i < kHeld; i++) {
			u8 k[4];
			kt_key(k, (c.cpu << 12) | i);
			struct neighbour *n = neigh_lookup(&kt_tbl, k, devs[i & 1]);
			if (n != c.held[i])
				missing++;
			if (n)
				neigh_release(n);
		}
	}
	KTEST_EXPECT_EQ(t, missing, 0u);
	unsigned int alive = 0;
	read_lock_bh(&kt_tbl.lock);
	struct neigh_hash_table *nht = kt_tbl.nht;
	for (unsigned int b = 0; b < (1U << nht->hash_shift); b++)
		for (struct neighbour *n = nht->hash_buckets[b]; n; n = n->next)
			alive++;
	read_unlock_bh(&kt_tbl.lock);
	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&kt_tbl.entries), alive);
	KTEST_EXPECT(t, alive >= kCpus * kHeld);
	pr_info("neigh ktest: %u alive, %d removed by forced runs while creating\n", alive, forced);
	for (auto &c : creators) {
		for (unsigned int i = 0; i < kHeld; i++)
			neigh_release(c.held[i]);
		kthread_stop(c.task);
	}
	neigh_ifdown(&kt_tbl, nullptr);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, atomic_read(&kt_tbl.entries), 0);
	kt_defaults();
}

// The states of RTM_NEWNEIGH messages for one key seen on a neighbour-group socket.
unsigned int read_notices(struct socket *sock, const u8 *key, u16 *states, unsigned int max, unsigned int have)
{
	static u8 buf[8192];
	for (;;) {
		struct msghdr msg = {};
		struct kvec v = {buf, sizeof(buf)};
		int n = kernel_recvmsg(sock, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
		if (n <= 0)
			return have;
		for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			if (h->nlmsg_type != RTM_NEWNEIGH)
				continue;
			struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(h);
			struct nlattr *dst = nla_find(nlmsg_attrdata(h, sizeof(*ndm)), nlmsg_attrlen(h, sizeof(*ndm)), NDA_DST);
			if (dst && nla_len(dst) == 4 && !memcmp(nla_data(dst), key, 4) && have < max)
				states[have++] = ndm->ndm_state;
		}
	}
}

void states_follow_the_real_tick(struct ktest *t)
{
	if (!kt_up(t))
		return;
	struct socket *sock = nullptr;
	KTEST_EXPECT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
	if (!sock)
		return;
	struct sockaddr_nl a = {AF_NETLINK, 0, 0, 1U << (RTNLGRP_NEIGH - 1)};
	KTEST_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)), 0);
	// Quickly stale once answered, and no delay step for an unused entry.
	kt_tbl.parms.reachable_time = 50;
	NEIGH_VAR_SET(&kt_tbl.parms, DELAY_PROBE_TIME, 1);
	atomic_set(&solicits, 0);
	u8 k[4];
	kt_key(k, 0x777);
	struct neighbour *n = __neigh_create(&kt_tbl, k, devs[0], true);
	KTEST_EXPECT(t, !IS_ERR(n));
	if (IS_ERR(n))
		return;
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 64);
	memset(skb_put(skb, 40), 0, 40);
	skb_reset_network_header(skb);
	skb->protocol = cpu_to_be16(0x0800);
	skb->dev = devs[0];
	unsigned long start = jiffies;
	KTEST_EXPECT_EQ(t, n->output(n, skb), 0);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_INCOMPLETE);
	KTEST_EXPECT_EQ(t, atomic_read(&solicits), 1);
	u16 states[8];
	unsigned int seen = 0;
	while (seen < 2 && time_before(jiffies, start + 10 * HZ)) {
		msleep(20);
		seen = read_notices(sock, k, states, 8, seen);
	}
	KTEST_EXPECT_EQ(t, seen, 2u);
	if (seen == 2) {
		KTEST_EXPECT_EQ(t, states[0], NUD_REACHABLE);
		KTEST_EXPECT_EQ(t, states[1], NUD_STALE);
	}
	// Answered no sooner than the peer's delay, stale no sooner than the reachable time after.
	KTEST_EXPECT(t, !time_before(jiffies, start + answer_delay + 50));
	neigh_release(n);
	sock_release(sock);
	neigh_ifdown(&kt_tbl, nullptr);
	rcu_barrier();
	kt_defaults();
}

// For the programs of a peer test ("neigh.peer" on the command line): the table and both
// devices from boot, with a slower peer and short times, so that a program sees resolution,
// reachability and staleness within a few seconds.
int neigh_peer_setup(void)
{
	char buf[8];
	if (!ktest_param("neigh.peer", buf, sizeof(buf)))
		return 0;
	return kt_register(true);
}
late_initcall(neigh_peer_setup);

const struct ktest_case neigh_cases[] = {
	KTEST_CASE(creation_from_every_cpu_while_collecting),
	KTEST_CASE(states_follow_the_real_tick),
	{},
};
KTEST_SUITE(neigh, neigh_cases);

} // namespace
