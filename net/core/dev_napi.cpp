// NAPI: contexts a driver schedules from its interrupt, polled by the receive softirq
// within a budget of packets and time, and the ids that name them to busy pollers.
#include <trace/events/napi.h>
#include "dev_internal.h"

#include <ombri/atomic.h>
#include <ombri/export.h>
#include <ombri/delay.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/net_core.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/softirq.h>

static DEFINE_SPINLOCK(napi_hash_lock);
static unsigned int napi_gen_id = MIN_NAPI_ID - 1;
#define NAPI_HASH_SIZE 256
static struct hlist_head napi_hash[NAPI_HASH_SIZE];

struct net_device *napi_device(struct napi_struct *napi) { return napi->dev; }

// Interrupts off: the context joins this CPU's poll list and the softirq is raised.
void ____napi_schedule(struct softnet_data *sd, struct napi_struct *napi)
{
	list_add_tail(&napi->poll_list, &sd->poll_list);
	__raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

bool napi_schedule_prep(struct napi_struct *n)
{
	unsigned long val = READ_ONCE(n->state), nval;
	do {
		if (unlikely(val & (1UL << NAPI_STATE_DISABLE)))
			return false;
		nval = val | (1UL << NAPI_STATE_SCHED);
		// Already scheduled: the running poll is told to go once more.
		if (val & (1UL << NAPI_STATE_SCHED))
			nval |= 1UL << NAPI_STATE_MISSED;
	} while (!try_cmpxchg(&n->state, &val, nval));
	return !(val & (1UL << NAPI_STATE_SCHED));
}
EXPORT_SYMBOL(napi_schedule_prep);

void __napi_schedule(struct napi_struct *n)
{
	unsigned long flags;
	local_irq_save(flags);
	____napi_schedule(this_cpu_ptr(&softnet_data), n);
	raise_softirq_irqoff(NET_RX_SOFTIRQ);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(__napi_schedule);

void __napi_schedule_irqoff(struct napi_struct *n) { ____napi_schedule(this_cpu_ptr(&softnet_data), n); }
EXPORT_SYMBOL(__napi_schedule_irqoff);

bool napi_complete_done(struct napi_struct *n, int work_done)
{
	(void)work_done;
	if (unlikely(n->state & ((1UL << NAPI_STATE_NPSVC) | (1UL << NAPI_STATE_IN_BUSY_POLL))))
		return false;
	// What GRO holds and has batched goes up before the context is let go.
	if (n->gro_bitmask)
		napi_gro_flush(n, false);
	gro_normal_list(n);
	if (unlikely(!list_empty(&n->poll_list))) {
		unsigned long flags;
		local_irq_save(flags);
		list_del_init(&n->poll_list);
		local_irq_restore(flags);
	}
	unsigned long val = READ_ONCE(n->state), nval;
	do {
		WARN_ON_ONCE(!(val & (1UL << NAPI_STATE_SCHED)));
		nval = val & ~((1UL << NAPI_STATE_SCHED) | (1UL << NAPI_STATE_MISSED));
		// A schedule that came during the poll keeps the context scheduled.
		if (val & (1UL << NAPI_STATE_MISSED))
			nval |= 1UL << NAPI_STATE_SCHED;
	} while (!try_cmpxchg(&n->state, &val, nval));
	if (unlikely(val & (1UL << NAPI_STATE_MISSED))) {
		__napi_schedule(n);
		return false;
	}
	return true;
}
EXPORT_SYMBOL(napi_complete_done);

static void napi_hash_add(struct napi_struct *napi)
{
	if (test_and_set_bit(NAPI_STATE_HASHED, &napi->state))
		return;
	spin_lock(&napi_hash_lock);
	// Ids below MIN_NAPI_ID name sender CPUs; skip them when the count wraps.
	do {
		if (unlikely(++napi_gen_id < MIN_NAPI_ID))
			napi_gen_id = MIN_NAPI_ID;
	} while (({
		bool used = false;
		struct napi_struct *n;
		hlist_for_each_entry_rcu(n, &napi_hash[napi_gen_id % NAPI_HASH_SIZE], napi_hash_node)
			if (n->napi_id == napi_gen_id)
				used = true;
		used;
	}));
	napi->napi_id = napi_gen_id;
	hlist_add_head_rcu(&napi->napi_hash_node, &napi_hash[napi->napi_id % NAPI_HASH_SIZE]);
	spin_unlock(&napi_hash_lock);
}

static void napi_hash_del(struct napi_struct *napi)
{
	spin_lock(&napi_hash_lock);
	if (test_and_clear_bit(NAPI_STATE_HASHED, &napi->state))
		hlist_del_rcu(&napi->napi_hash_node);
	spin_unlock(&napi_hash_lock);
}

void netif_napi_add(struct net_device *dev, struct napi_struct *napi, int (*poll)(struct napi_struct *, int),
		    int weight)
{
	INIT_LIST_HEAD(&napi->poll_list);
	INIT_LIST_HEAD(&napi->rx_list);
	napi->rx_count = 0;
	napi->gro_bitmask = 0;
	for (auto &bucket : napi->gro_hash) {
		INIT_LIST_HEAD(&bucket.list);
		bucket.count = 0;
	}
	napi->skb = nullptr;
	napi->poll = poll;
	if (weight > NAPI_POLL_WEIGHT)
		WARN_ONCE(1, "netif_napi_add() called with weight %d on device %s\n", weight, dev->name);
	napi->weight = weight;
	napi->dev = dev;
	napi->poll_owner = -1;
	list_add_tail_rcu(&napi->dev_list, &dev->napi_list);
	// A new context starts disabled-scheduled until napi_enable.
	set_bit(NAPI_STATE_SCHED, &napi->state);
	napi_hash_add(napi);
}
EXPORT_SYMBOL(netif_napi_add);

void napi_disable(struct napi_struct *n)
{
	set_bit(NAPI_STATE_DISABLE, &n->state);
	while (test_and_set_bit(NAPI_STATE_SCHED, &n->state))
		msleep(1);
	while (test_and_set_bit(NAPI_STATE_NPSVC, &n->state))
		msleep(1);
	clear_bit(NAPI_STATE_DISABLE, &n->state);
}
EXPORT_SYMBOL(napi_disable);

void napi_enable(struct napi_struct *n)
{
	BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
	smp_mb__before_atomic();
	clear_bit(NAPI_STATE_SCHED, &n->state);
	clear_bit(NAPI_STATE_NPSVC, &n->state);
}
EXPORT_SYMBOL(napi_enable);

void netif_napi_del(struct napi_struct *napi)
{
	napi_hash_del(napi);
	list_del_rcu(&napi->dev_list);
	if (napi->skb) {
		kfree_skb(napi->skb);
		napi->skb = nullptr;
	}
	for (auto &bucket : napi->gro_hash) {
		while (!list_empty(&bucket.list)) {
			struct sk_buff *skb = list_first_entry(&bucket.list, struct sk_buff, list);
			skb_list_del_init(skb);
			kfree_skb(skb);
		}
		bucket.count = 0;
	}
	napi->gro_bitmask = 0;
	synchronize_net();
}
EXPORT_SYMBOL(netif_napi_del);

// One poll: a context that used its whole weight and is still scheduled goes back on the
// repoll list; one that was disabled meanwhile is completed.
static int napi_poll(struct napi_struct *n, struct list_head *repoll)
{
	list_del_init(&n->poll_list);
	int weight = n->weight, work = 0;
	if (test_bit(NAPI_STATE_SCHED, &n->state)) {
		work = n->poll(n, weight);
		trace_napi_poll(n, work, weight);
	}
	if (unlikely(work > weight))
		WARN_ONCE(1, "NAPI poll function %p returned %d, exceeding its budget of %d.\n", (void *)n->poll, work, weight);
	if (likely(work < weight))
		return work;
	if (unlikely(test_bit(NAPI_STATE_DISABLE, &n->state))) {
		napi_complete(n);
		return work;
	}
	// At this tick rate no packet is young enough to keep across the round.
	if (n->gro_bitmask)
		napi_gro_flush(n, HZ >= 1000);
	gro_normal_list(n);
	// The poll may have completed and been scheduled again elsewhere.
	if (unlikely(!list_empty(&n->poll_list))) {
		WARN_ONCE(1, "%s: Budget exhausted after napi rescheduled\n", n->dev ? n->dev->name : "backlog");
		return work;
	}
	list_add_tail(&n->poll_list, repoll);
	return work;
}

void net_rx_action(struct softirq_action *)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	unsigned long time_limit = jiffies + usecs_to_jiffies(netdev_budget_usecs);
	int budget = netdev_budget;
	LIST_HEAD(list);
	LIST_HEAD(repoll);
	local_irq_disable();
	list_splice_init(&sd->poll_list, &list);
	local_irq_enable();
	for (;;) {
		if (list_empty(&list)) {
			if (!sd->rps_ipi_list && list_empty(&repoll))
				return;
			// Contexts that used their whole weight go round again while the run's
			// budget and time last.
			if (list_empty(&repoll))
				break;
			list_splice_init(&repoll, &list);
		}
		struct napi_struct *n = list_first_entry(&list, struct napi_struct, poll_list);
		budget -= napi_poll(n, &repoll);
		if (unlikely(budget <= 0 || time_after_eq(jiffies, time_limit))) {
			sd->time_squeeze++;
			break;
		}
	}
	local_irq_disable();
	list_splice_tail_init(&sd->poll_list, &list);
	list_splice_tail(&repoll, &list);
	list_splice(&list, &sd->poll_list);
	if (!list_empty(&sd->poll_list))
		__raise_softirq_irqoff(NET_RX_SOFTIRQ);
	struct softnet_data *remsd = sd->rps_ipi_list;
	sd->rps_ipi_list = nullptr;
	net_rps_send_ipi(remsd);
	local_irq_enable();
}

void net_rx_action_run(void) { net_rx_action(nullptr); }
