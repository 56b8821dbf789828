// Network devices on four real CPUs: references taken and dropped on every CPU while the
// device is unregistered, with the end of unregistration coming exactly when their sum
// reaches zero; and 256 devices of one namespace found by name and index from every CPU
// under RCU while other devices are renamed.
#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/rtnetlink.h>
#include <ombri/sched.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

constexpr unsigned int kCpus = 4;

const struct net_device_ops plain_ops = {};

// Set by the destructor: the sum the device's references had when the wait let it go.
atomic_t destructor_runs;
int sum_at_destructor;
int holders_at_destructor;
atomic_t holders_running;

void note_destructor(struct net_device *dev)
{
	sum_at_destructor = netdev_refcnt_read(dev);
	holders_at_destructor = atomic_read(&holders_running);
	atomic_inc(&destructor_runs);
}

void plain_setup(struct net_device *dev)
{
	dev->netdev_ops = &plain_ops;
	dev->mtu = 1500;
	dev->tx_queue_len = 100;
}

struct holder {
	struct net_device *dev;
	struct completion started;
	unsigned long until;
	int rounds;
	struct task_struct *task;
};
holder holders[kCpus];

// Takes and drops references in bursts, keeping one for the whole run, so that the sum is
// spread over all CPUs' counters and moves while the wait reads it.
int holder_main(void *data)
{
	holder *h = (holder *)data;
	dev_hold(h->dev);
	complete(&h->started);
	while (time_before(jiffies, h->until)) {
		for (int i = 0; i < 16; i++)
			dev_hold(h->dev);
		cond_resched();
		for (int i = 0; i < 16; i++)
			dev_put(h->dev);
		h->rounds++;
		if (h->rounds % 64 == 0)
			schedule_timeout_uninterruptible(1);
	}
	atomic_dec(&holders_running);
	// Dropped after the count of holders, so that a wait ending early shows.
	dev_put(h->dev);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void references_on_four_cpus_hold_unregistration(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, num_online_cpus(), kCpus);
	struct net_device *dev = alloc_netdev(0, "kref%d", NET_NAME_USER, plain_setup);
	KTEST_EXPECT(t, dev != nullptr);
	if (!dev)
		return;
	dev->priv_destructor = note_destructor;
	atomic_set(&destructor_runs, 0);
	KTEST_EXPECT_EQ(t, register_netdev(dev), 0);
	atomic_set(&holders_running, kCpus);
	unsigned long until = jiffies + 3 * HZ;
	for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
		holder *h = &holders[cpu];
		h->dev = dev;
		h->until = until;
		h->rounds = 0;
		init_completion(&h->started);
		h->task = kthread_create_on_cpu(holder_main, h, cpu, "ndref/%u");
		KTEST_EXPECT(t, !IS_ERR(h->task));
		if (IS_ERR(h->task))
			return;
		wake_up_process(h->task);
		wait_for_completion(&h->started);
	}
	unregister_netdev(dev);
	KTEST_EXPECT_EQ(t, atomic_read(&destructor_runs), 1);
	KTEST_EXPECT_EQ(t, sum_at_destructor, 0);
	// Every holder had dropped its last reference before the wait let the device go.
	KTEST_EXPECT_EQ(t, holders_at_destructor, 0);
	KTEST_EXPECT(t, !time_before(jiffies, until));
	for (auto &h : holders) {
		KTEST_EXPECT(t, h.rounds > 0);
		kthread_stop(h.task);
	}
	KTEST_EXPECT_EQ(t, dev->reg_state, NETREG_UNREGISTERED);
	free_netdev(dev);
}

constexpr int kDevices = 256;
constexpr int kMoving = 8;
struct net_device *stable[kDevices];
struct net_device *moving[kMoving];
atomic_t lookup_misses;
atomic_t lookups_done;
volatile bool renaming;

struct looker {
	struct task_struct *task;
	int rounds;
};
looker lookers[kCpus];

int looker_main(void *data)
{
	looker *l = (looker *)data;
	char name[IFNAMSIZ];
	while (READ_ONCE(renaming)) {
		for (int i = 0; i < kDevices; i++) {
			snprintf(name, sizeof(name), "kd%d", i);
			rcu_read_lock();
			if (dev_get_by_name_rcu(&init_net, name) != stable[i])
				atomic_inc(&lookup_misses);
			if (dev_get_by_index_rcu(&init_net, stable[i]->ifindex) != stable[i])
				atomic_inc(&lookup_misses);
			rcu_read_unlock();
		}
		l->rounds++;
		cond_resched();
	}
	atomic_inc(&lookups_done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void lookups_from_every_cpu_while_others_are_renamed(struct ktest *t)
{
	char name[IFNAMSIZ];
	for (int i = 0; i < kDevices; i++) {
		snprintf(name, sizeof(name), "kd%d", i);
		stable[i] = alloc_netdev(0, name, NET_NAME_USER, plain_setup);
		KTEST_EXPECT(t, stable[i] != nullptr);
		if (!stable[i])
			return;
		KTEST_EXPECT_EQ(t, register_netdev(stable[i]), 0);
	}
	for (int i = 0; i < kMoving; i++) {
		snprintf(name, sizeof(name), "km%d", i);
		moving[i] = alloc_netdev(0, name, NET_NAME_USER, plain_setup);
		KTEST_EXPECT_EQ(t, register_netdev(moving[i]), 0);
	}
	atomic_set(&lookup_misses, 0);
	atomic_set(&lookups_done, 0);
	WRITE_ONCE(renaming, true);
	for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
		lookers[cpu].rounds = 0;
		lookers[cpu].task = kthread_create_on_cpu(looker_main, &lookers[cpu], cpu, "ndlook/%u");
		KTEST_EXPECT(t, !IS_ERR(lookers[cpu].task));
		if (IS_ERR(lookers[cpu].task))
			return;
		wake_up_process(lookers[cpu].task);
	}
	int renames = 0;
	for (int round = 0; round < 40; round++) {
		rtnl_lock();
		for (int i = 0; i < kMoving; i++) {
			snprintf(name, sizeof(name), round % 2 ? "km%d" : "kn%d", i);
			if (dev_change_name(moving[i], name) == 0)
				renames++;
		}
		rtnl_unlock();
	}
	WRITE_ONCE(renaming, false);
	for (auto &l : lookers) {
		while (atomic_read(&lookups_done) < (int)kCpus)
			schedule_timeout_uninterruptible(1);
		kthread_stop(l.task);
		KTEST_EXPECT(t, l.rounds > 0);
	}
	printk("netdev: %d renames, lookups per CPU %d %d %d %d\n", renames, lookers[0].rounds, lookers[1].rounds,
	       lookers[2].rounds, lookers[3].rounds);
	KTEST_EXPECT_EQ(t, renames, 40 * kMoving);
	KTEST_EXPECT_EQ(t, atomic_read(&lookup_misses), 0);
	rtnl_lock();
	for (int i = 0; i < kMoving; i++) {
		snprintf(name, sizeof(name), "km%d", i);
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, name) == moving[i]);
	}
	LIST_HEAD(kill);
	for (auto *d : stable)
		unregister_netdevice_queue(d, &kill);
	for (auto *d : moving)
		unregister_netdevice_queue(d, &kill);
	unregister_netdevice_many(&kill);
	rtnl_unlock();
	for (auto *d : stable)
		free_netdev(d);
	for (auto *d : moving)
		free_netdev(d);
}

const struct ktest_case netdev_cases[] = {
	KTEST_CASE(references_on_four_cpus_hold_unregistration),
	KTEST_CASE(lookups_from_every_cpu_while_others_are_renamed),
	{},
};

} // namespace

KTEST_SUITE(netdev, netdev_cases);
