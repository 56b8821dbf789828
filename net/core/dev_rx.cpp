// The receive side: each CPU's backlog that netif_rx fills and the backlog's NAPI poll
// drains, the core receive function that hands a packet to the taps, the device's receive
// handler and the protocol handlers, forwarding into another device's receive path, and
// the take-over of a dead CPU's queues.
#include "dev_internal.h"
#include <trace/events/net.h>
#include <ombri/flow_dissector.h>

#include <ombri/bottom_half.h>
#include <ombri/cpuhotplug.h>
#include <ombri/export.h>
#include <ombri/irqflags.h>
#include <ombri/net_core.h>
#include <ombri/net_namespace.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/softirq.h>
#include <ombri/etherdevice.h>
#include <ombri/sched.h>
#include <ombri/sock.h>
#include <ombri/workqueue.h>
#include <ombri/cpu.h>

extern struct list_head ptype_all_list;
extern struct list_head ptype_base[16];

DEFINE_PER_CPU(struct softnet_data, softnet_data);
EXPORT_SYMBOL(softnet_data);

void (*embms_tm_multicast_recv)(struct sk_buff *skb);
EXPORT_SYMBOL(embms_tm_multicast_recv);

struct sd_flow_limit **sd_flow_limit_slot(int cpu) { return &per_cpu(softnet_data, cpu).flow_limit; }

// A packet from the emergency reserves is handled as a reserve allocation would be.
static unsigned int memalloc_noreclaim_save()
{
	unsigned int flags = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	return flags;
}
static void memalloc_noreclaim_restore(unsigned int flags) { current->flags = (current->flags & ~PF_MEMALLOC) | flags; }

static inline void input_queue_head_incr(struct softnet_data *sd) { sd->input_queue_head++; }

static inline void net_timestamp_check(bool check, struct sk_buff *skb)
{
	if (check && net_timestamp_wanted() && !skb->tstamp)
		__net_timestamp(skb);
}

// ---- the backlog ----

static bool skb_flow_limit(struct sk_buff *skb, unsigned int qlen)
{
	if (qlen < (unsigned int)(netdev_max_backlog >> 1))
		return false;
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	bool refuse = false;
	rcu_read_lock();
	struct sd_flow_limit *fl = rcu_dereference(sd->flow_limit);
	if (fl) {
		unsigned int new_flow = skb_get_hash(skb) & (fl->num_buckets - 1);
		unsigned int old_flow = fl->history[fl->history_head];
		fl->history[fl->history_head] = (u16)new_flow;
		fl->history_head = (fl->history_head + 1) & (FLOW_LIMIT_HISTORY - 1);
		if (likely(fl->buckets[old_flow]))
			fl->buckets[old_flow]--;
		if (++fl->buckets[new_flow] > (FLOW_LIMIT_HISTORY >> 1)) {
			fl->count++;
			refuse = true;
		}
	}
	rcu_read_unlock();
	return refuse;
}

// The backlog context goes on this CPU's poll list; a remote one is kicked after the
// softirq run.
static void rps_ipi_queued_or_schedule(struct softnet_data *sd)
{
	struct softnet_data *mysd = this_cpu_ptr(&softnet_data);
	if (sd != mysd) {
		sd->rps_ipi_next = mysd->rps_ipi_list;
		mysd->rps_ipi_list = sd;
		__raise_softirq_irqoff(NET_RX_SOFTIRQ);
		return;
	}
	list_add_tail(&sd->backlog.poll_list, &sd->poll_list);
	__raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

static int enqueue_to_backlog(struct sk_buff *skb, int cpu, unsigned int *qtail)
{
	struct softnet_data *sd = &per_cpu(softnet_data, cpu);
	unsigned long flags;
	local_irq_save(flags);
	spin_lock(&sd->input_pkt_queue.lock);
	if (!netif_running(skb->dev))
		goto drop;
	{
		unsigned int qlen = skb_queue_len(&sd->input_pkt_queue);
		if (qlen <= (unsigned int)netdev_max_backlog && !skb_flow_limit(skb, qlen)) {
			if (!qlen && !test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state))
				rps_ipi_queued_or_schedule(sd);
			__skb_queue_tail(&sd->input_pkt_queue, skb);
			*qtail = ++sd->input_queue_tail;
			spin_unlock(&sd->input_pkt_queue.lock);
			local_irq_restore(flags);
			return NET_RX_SUCCESS;
		}
	}
drop:
	sd->dropped++;
	spin_unlock(&sd->input_pkt_queue.lock);
	local_irq_restore(flags);
	atomic_long_inc(&skb->dev->rx_dropped);
	kfree_skb(skb);
	return NET_RX_DROP;
}

static int netif_rx_internal(struct sk_buff *skb)
{
	net_timestamp_check(netdev_tstamp_prequeue, skb);
	trace_netif_rx(skb);
	int ret;
	if (static_branch_unlikely(&rps_needed)) {
		struct rps_dev_flow voidflow, *rflow = &voidflow;
		preempt_disable();
		rcu_read_lock();
		int cpu = get_rps_cpu(skb->dev, skb, &rflow);
		if (cpu < 0)
			cpu = (int)smp_processor_id();
		ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
		rcu_read_unlock();
		preempt_enable();
	} else {
		unsigned int qtail;
		ret = enqueue_to_backlog(skb, (int)get_cpu(), &qtail);
		put_cpu();
	}
	return ret;
}

int netif_rx(struct sk_buff *skb)
{
	trace_netif_rx_entry(skb);
	int ret = netif_rx_internal(skb);
	trace_netif_rx_exit(ret);
	return ret;
}
EXPORT_SYMBOL(netif_rx);

int netif_rx_ni(struct sk_buff *skb)
{
	trace_netif_rx_ni_entry(skb);
	preempt_disable();
	int err = netif_rx_internal(skb);
	if (local_softirq_pending())
		do_softirq();
	preempt_enable();
	trace_netif_rx_ni_exit(err);
	return err;
}
EXPORT_SYMBOL(netif_rx_ni);

// ---- the core receive function ----

static inline int deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev, struct net_device *orig_dev)
{
	if (unlikely(skb_orphan_frags_rx(skb, GFP_ATOMIC)))
		return -ENOMEM;
	refcount_inc(&skb->users);
	return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

static inline void deliver_ptype_list_skb(struct sk_buff *skb, struct packet_type **pt, struct net_device *orig_dev,
					  __be16 type, struct list_head *ptype_list)
{
	struct packet_type *ptype, *pt_prev = *pt;
	list_for_each_entry_rcu(ptype, ptype_list, list) {
		if (ptype->type != type)
			continue;
		if (pt_prev)
			deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = ptype;
	}
	*pt = pt_prev;
}

static bool skb_pfmemalloc_protocol(struct sk_buff *skb)
{
	switch (skb->protocol) {
	case cpu_to_be16(ETH_P_ARP):
	case cpu_to_be16(ETH_P_IP):
	case cpu_to_be16(ETH_P_IPV6):
	case cpu_to_be16(ETH_P_8021Q):
	case cpu_to_be16(ETH_P_8021AD):
		return true;
	default:
		return false;
	}
}

static int __netif_receive_skb_core(struct sk_buff **pskb, bool pfmemalloc, struct packet_type **ppt_prev)
{
	struct sk_buff *skb = *pskb;
	struct packet_type *ptype, *pt_prev = nullptr;
	int ret = NET_RX_DROP;
	bool deliver_exact = false;
	net_timestamp_check(!netdev_tstamp_prequeue, skb);
	trace_netif_receive_skb(skb);
	struct net_device *orig_dev = skb->dev;
	skb_reset_network_header(skb);
	if (!skb_transport_header_was_set(skb))
		skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);

another_round:
	skb->skb_iif = skb->dev->ifindex;
	__this_cpu_inc(softnet_data.processed);

	if (eth_type_vlan(skb->protocol)) {
		struct net_device *dev = skb->dev;
		skb = skb_vlan_untag(skb);
		// A tag too short to read is a drop like any other: it is counted.
		if (unlikely(!skb)) {
			atomic_long_inc(&dev->rx_dropped);
			goto out;
		}
	}
	if (skb->tc_skip_classify) {
		skb->tc_skip_classify = 0;
		goto skip_taps;
	}
	if (pfmemalloc)
		goto skip_taps;
	list_for_each_entry_rcu(ptype, &ptype_all_list, list) {
		if (pt_prev)
			ret = deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = ptype;
	}
	list_for_each_entry_rcu(ptype, &skb->dev->ptype_all, list) {
		if (pt_prev)
			ret = deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = ptype;
	}
	{
		void (*hook)(struct sk_buff *) = READ_ONCE(embms_tm_multicast_recv);
		if (hook)
			hook(skb);
	}
skip_taps:
	if (pfmemalloc && !skb_pfmemalloc_protocol(skb))
		goto drop;
	if (skb_vlan_tag_present(skb) && pt_prev) {
		ret = deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = nullptr;
	}
	{
		rx_handler_func_t rx_handler = rcu_dereference(skb->dev->rx_handler);
		if (rx_handler) {
			if (pt_prev) {
				ret = deliver_skb(skb, pt_prev, orig_dev);
				pt_prev = nullptr;
			}
			switch (rx_handler(&skb)) {
			case RX_HANDLER_CONSUMED:
				ret = NET_RX_SUCCESS;
				goto out;
			case RX_HANDLER_ANOTHER:
				goto another_round;
			case RX_HANDLER_EXACT:
				deliver_exact = true;
				break;
			case RX_HANDLER_PASS:
				break;
			default:
				BUG();
			}
		}
	}
	if (unlikely(skb_vlan_tag_present(skb))) {
check_vlan_id:
		if (skb->vlan_tci & VLAN_VID_MASK) {
			skb->pkt_type = PACKET_OTHERHOST;
		} else if (eth_type_vlan(skb->protocol)) {
			// A priority tag over another tag: drop the outer one and look again.
			skb->vlan_present = 0;
			struct net_device *dev = skb->dev;
			skb = skb_vlan_untag(skb);
			if (unlikely(!skb)) {
				atomic_long_inc(&dev->rx_dropped);
				goto out;
			}
			if (skb_vlan_tag_present(skb))
				goto check_vlan_id;
		}
		skb->vlan_present = 0;
		skb->vlan_tci = 0;
	}
	{
		__be16 type = skb->protocol;
		if (likely(!deliver_exact))
			deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &ptype_base[be16_to_cpu(type) & 15]);
		deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &orig_dev->ptype_specific);
		if (unlikely(skb->dev != orig_dev))
			deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &skb->dev->ptype_specific);
	}
	if (pt_prev) {
		if (unlikely(skb_orphan_frags_rx(skb, GFP_ATOMIC)))
			goto drop;
		*ppt_prev = pt_prev;
	} else {
drop:
		if (!deliver_exact)
			atomic_long_inc(&skb->dev->rx_dropped);
		else
			atomic_long_inc(&skb->dev->rx_nohandler);
		kfree_skb(skb);
		ret = NET_RX_DROP;
	}
out:
	*pskb = skb;
	return ret;
}

static int __netif_receive_skb_one_core(struct sk_buff *skb, bool pfmemalloc)
{
	struct net_device *orig_dev = skb->dev;
	struct packet_type *pt_prev = nullptr;
	int ret = __netif_receive_skb_core(&skb, pfmemalloc, &pt_prev);
	if (pt_prev)
		ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
	return ret;
}

static int __netif_receive_skb(struct sk_buff *skb)
{
	// Packets from the emergency reserves may go only where memory is given back.
	if (skb->pfmemalloc) {
		unsigned int noreclaim_flag = memalloc_noreclaim_save();
		int ret = __netif_receive_skb_one_core(skb, true);
		memalloc_noreclaim_restore(noreclaim_flag);
		return ret;
	}
	return __netif_receive_skb_one_core(skb, false);
}

int netif_receive_skb_core(struct sk_buff *skb)
{
	rcu_read_lock();
	int ret = __netif_receive_skb_one_core(skb, false);
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(netif_receive_skb_core);

static int netif_receive_skb_internal(struct sk_buff *skb)
{
	net_timestamp_check(netdev_tstamp_prequeue, skb);
	rcu_read_lock();
	if (static_branch_unlikely(&rps_needed)) {
		struct rps_dev_flow voidflow, *rflow = &voidflow;
		int cpu = get_rps_cpu(skb->dev, skb, &rflow);
		if (cpu >= 0) {
			int ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
			rcu_read_unlock();
			return ret;
		}
	}
	int ret = __netif_receive_skb(skb);
	rcu_read_unlock();
	return ret;
}

int netif_receive_skb(struct sk_buff *skb)
{
	trace_netif_receive_skb_entry(skb);
	int ret = netif_receive_skb_internal(skb);
	trace_netif_receive_skb_exit(ret);
	return ret;
}
EXPORT_SYMBOL(netif_receive_skb);

static void __netif_receive_skb_list_ptype(struct list_head *head, struct packet_type *pt_prev,
					   struct net_device *orig_dev)
{
	if (!pt_prev || list_empty(head))
		return;
	if (pt_prev->list_func) {
		pt_prev->list_func(head, pt_prev, orig_dev);
		return;
	}
	struct sk_buff *skb, *next;
	list_for_each_entry_safe(skb, next, head, list) {
		skb_list_del_init(skb);
		pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
	}
}

static void __netif_receive_skb_list_core(struct list_head *head, bool pfmemalloc)
{
	struct packet_type *pt_curr = nullptr;
	struct net_device *od_curr = nullptr;
	struct list_head sublist;
	INIT_LIST_HEAD(&sublist);
	struct sk_buff *skb, *next;
	list_for_each_entry_safe(skb, next, head, list) {
		struct net_device *orig_dev = skb->dev;
		struct packet_type *pt_prev = nullptr;
		skb_list_del_init(skb);
		__netif_receive_skb_core(&skb, pfmemalloc, &pt_prev);
		if (!pt_prev)
			continue;
		if (pt_curr != pt_prev || od_curr != orig_dev) {
			__netif_receive_skb_list_ptype(&sublist, pt_curr, od_curr);
			INIT_LIST_HEAD(&sublist);
			pt_curr = pt_prev;
			od_curr = orig_dev;
		}
		list_add_tail(&skb->list, &sublist);
	}
	__netif_receive_skb_list_ptype(&sublist, pt_curr, od_curr);
}

void netif_receive_skb_list(struct list_head *head)
{
	if (list_empty(head))
		return;
	struct sk_buff *skb;
	if (trace_netif_receive_skb_list_entry_enabled()) {
		list_for_each_entry(skb, head, list)
			trace_netif_receive_skb_list_entry(skb);
	}
	list_for_each_entry(skb, head, list)
		net_timestamp_check(netdev_tstamp_prequeue, skb);
	rcu_read_lock();
	if (static_branch_unlikely(&rps_needed)) {
		struct sk_buff *next;
		list_for_each_entry_safe(skb, next, head, list) {
			struct rps_dev_flow voidflow, *rflow = &voidflow;
			int cpu = get_rps_cpu(skb->dev, skb, &rflow);
			if (cpu >= 0) {
				skb_list_del_init(skb);
				enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
			}
		}
	}
	// Runs of equal reserve mode go through the list core together.
	while (!list_empty(head)) {
		struct sk_buff *first = list_first_entry(head, struct sk_buff, list);
		bool pfmemalloc = first->pfmemalloc;
		LIST_HEAD(run);
		struct sk_buff *next;
		list_for_each_entry_safe(skb, next, head, list) {
			if ((bool)skb->pfmemalloc != pfmemalloc)
				break;
			list_move_tail(&skb->list, &run);
		}
		if (pfmemalloc) {
			unsigned int noreclaim_flag = memalloc_noreclaim_save();
			__netif_receive_skb_list_core(&run, true);
			memalloc_noreclaim_restore(noreclaim_flag);
		} else {
			__netif_receive_skb_list_core(&run, false);
		}
	}
	rcu_read_unlock();
	trace_netif_receive_skb_list_exit(0);
}
EXPORT_SYMBOL(netif_receive_skb_list);

int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t rx_handler, void *rx_handler_data)
{
	ASSERT_RTNL();
	if (netdev_is_rx_handler_busy(dev))
		return -EBUSY;
	if (dev->priv_flags & IFF_NO_RX_HANDLER)
		return -EINVAL;
	// A reader that sees the handler must see its data.
	rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
	rcu_assign_pointer(dev->rx_handler, rx_handler);
	return 0;
}
EXPORT_SYMBOL_GPL(netdev_rx_handler_register);

void netdev_rx_handler_unregister(struct net_device *dev)
{
	ASSERT_RTNL();
	RCU_INIT_POINTER(dev->rx_handler, nullptr);
	synchronize_net();
	RCU_INIT_POINTER(dev->rx_handler_data, nullptr);
}
EXPORT_SYMBOL_GPL(netdev_rx_handler_unregister);

bool netdev_is_rx_handler_busy(struct net_device *dev)
{
	ASSERT_RTNL();
	return dev && READ_ONCE(dev->rx_handler);
}
EXPORT_SYMBOL_GPL(netdev_is_rx_handler_busy);

void netdev_rx_csum_fault(struct net_device *dev, struct sk_buff *skb)
{
	if (net_ratelimit()) {
		pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
		skb_dump(KERN_ERR, skb, true);
		dump_stack();
	}
}
EXPORT_SYMBOL(netdev_rx_csum_fault);

const char *skb_dev_name(const struct net_device *dev) { return dev ? dev->name : "<device>"; }

// ---- forwarding into another device's receive path ----

bool is_skb_forwardable(const struct net_device *dev, const struct sk_buff *skb)
{
	if (!(dev->flags & IFF_UP))
		return false;
	unsigned int len = dev->mtu + dev->hard_header_len + VLAN_HLEN;
	if (skb->len <= len)
		return true;
	return skb_is_gso(skb);
}
EXPORT_SYMBOL_GPL(is_skb_forwardable);

int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
	if (skb_orphan_frags(skb, GFP_ATOMIC) || unlikely(!is_skb_forwardable(dev, skb))) {
		atomic_long_inc(&dev->rx_dropped);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	skb_scrub_packet(skb, !net_eq(dev_net(dev), dev_net(skb->dev)));
	skb->priority = 0;
	skb->protocol = eth_type_trans(skb, dev);
	skb_postpull_rcsum(skb, eth_hdr(skb), ETH_HLEN);
	return 0;
}
EXPORT_SYMBOL_GPL(__dev_forward_skb);

int dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
	return __dev_forward_skb(dev, skb) ?: netif_rx_internal(skb);
}
EXPORT_SYMBOL_GPL(dev_forward_skb);

// ---- the backlog poll and the steering kick ----

int process_backlog(struct napi_struct *napi, int quota)
{
	struct softnet_data *sd = container_of(napi, struct softnet_data, backlog);
	bool again = true;
	int work = 0;
	napi->weight = dev_rx_weight;
	while (again) {
		struct sk_buff *skb;
		while ((skb = __skb_dequeue(&sd->process_queue))) {
			rcu_read_lock();
			__netif_receive_skb(skb);
			rcu_read_unlock();
			input_queue_head_incr(sd);
			if (++work >= quota)
				return work;
		}
		local_irq_disable();
		spin_lock(&sd->input_pkt_queue.lock);
		if (skb_queue_empty(&sd->input_pkt_queue)) {
			// Only this CPU clears the backlog's state, with the queue lock held.
			napi->state = 0;
			again = false;
		} else {
			skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
		}
		spin_unlock(&sd->input_pkt_queue.lock);
		local_irq_enable();
	}
	return work;
}

static void rps_trigger_softirq(void *data)
{
	struct softnet_data *sd = (struct softnet_data *)data;
	list_add_tail(&sd->backlog.poll_list, &sd->poll_list);
	raise_softirq_irqoff(NET_RX_SOFTIRQ);
	sd->received_rps++;
}

// Kicks the CPUs whose backlogs this softirq run filled; interrupts off on entry.
void net_rps_send_ipi(struct softnet_data *remsd)
{
	while (remsd) {
		struct softnet_data *next = remsd->rps_ipi_next;
		if (cpu_online(remsd->cpu))
			smp_call_function_single_async((int)remsd->cpu, &remsd->csd);
		remsd = next;
	}
}

// ---- packets of devices that go away ----

static DEFINE_PER_CPU(struct work_struct, flush_works);

#define backlog_walk_safe(queue, skb, tmp) \
	for (skb = (queue)->next, tmp = skb->next; skb != (struct sk_buff *)(queue); skb = tmp, tmp = skb->next)

// On its own CPU: the packets of unregistering devices leave both halves of the backlog.
static void flush_backlog(struct work_struct *work)
{
	local_bh_disable();
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	struct sk_buff *skb, *tmp;
	local_irq_disable();
	spin_lock(&sd->input_pkt_queue.lock);
	backlog_walk_safe(&sd->input_pkt_queue, skb, tmp) {
		if (skb->dev->reg_state == NETREG_UNREGISTERING) {
			__skb_unlink(skb, &sd->input_pkt_queue);
			kfree_skb(skb);
			input_queue_head_incr(sd);
		}
	}
	spin_unlock(&sd->input_pkt_queue.lock);
	local_irq_enable();
	backlog_walk_safe(&sd->process_queue, skb, tmp) {
		if (skb->dev->reg_state == NETREG_UNREGISTERING) {
			__skb_unlink(skb, &sd->process_queue);
			kfree_skb(skb);
			input_queue_head_incr(sd);
		}
	}
	local_bh_enable();
}

void flush_all_backlogs(void)
{
	unsigned int cpu;
	cpus_read_lock();
	for_each_online_cpu(cpu)
		queue_work_on((int)cpu, system_highpri_wq, per_cpu_ptr(&flush_works, cpu));
	for_each_online_cpu(cpu)
		flush_work(per_cpu_ptr(&flush_works, cpu));
	cpus_read_unlock();
}

// ---- a dead CPU's queues ----

int dev_cpu_dead(unsigned int oldcpu)
{
	local_irq_disable();
	unsigned int cpu = smp_processor_id();
	struct softnet_data *sd = &per_cpu(softnet_data, cpu);
	struct softnet_data *oldsd = &per_cpu(softnet_data, oldcpu);
	// The dead CPU's deferred frees go to the end of ours.
	struct sk_buff **list_skb = &sd->completion_queue;
	while (*list_skb)
		list_skb = &(*list_skb)->next;
	*list_skb = oldsd->completion_queue;
	oldsd->completion_queue = nullptr;
	if (oldsd->output_queue) {
		*sd->output_queue_tailp = oldsd->output_queue;
		sd->output_queue_tailp = oldsd->output_queue_tailp;
		oldsd->output_queue = nullptr;
		oldsd->output_queue_tailp = &oldsd->output_queue;
	}
	while (!list_empty(&oldsd->poll_list)) {
		struct napi_struct *napi = list_first_entry(&oldsd->poll_list, struct napi_struct, poll_list);
		list_del_init(&napi->poll_list);
		if (napi->poll == process_backlog)
			napi->state = 0;
		else
			____napi_schedule(sd, napi);
	}
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	local_irq_enable();
	struct softnet_data *remsd = oldsd->rps_ipi_list;
	oldsd->rps_ipi_list = nullptr;
	local_irq_disable();
	net_rps_send_ipi(remsd);
	local_irq_enable();
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(&oldsd->process_queue))) {
		netif_rx_ni(skb);
		input_queue_head_incr(oldsd);
	}
	while ((skb = skb_dequeue(&oldsd->input_pkt_queue))) {
		netif_rx_ni(skb);
		input_queue_head_incr(oldsd);
	}
	return 0;
}

void softnet_data_init(void)
{
	unsigned int i;
	for_each_possible_cpu(i) {
		struct softnet_data *sd = &per_cpu(softnet_data, i);
		skb_queue_head_init(&sd->input_pkt_queue);
		skb_queue_head_init(&sd->process_queue);
		INIT_LIST_HEAD(&sd->poll_list);
		sd->output_queue_tailp = &sd->output_queue;
		sd->csd.func = rps_trigger_softirq;
		sd->csd.info = sd;
		sd->cpu = i;
		INIT_LIST_HEAD(&sd->backlog.poll_list);
		INIT_LIST_HEAD(&sd->backlog.rx_list);
		sd->backlog.poll = process_backlog;
		sd->backlog.weight = weight_p;
		INIT_WORK(per_cpu_ptr(&flush_works, i), flush_backlog);
	}
}

extern struct pernet_operations loopback_net_ops;

static int dev_cpu_dead_cb(unsigned int oldcpu) { return dev_cpu_dead(oldcpu); }

// In start-up order: the handler lists, each CPU's queues, "lo" in every namespace (the
// first device of each, so it gets index 1), the two softirqs and the take-over of dead
// CPUs' queues.
int net_dev_datapath_init(void)
{
	dev_ptype_lists_init();
	softnet_data_init();
	if (register_pernet_device(&loopback_net_ops))
		return -ENOMEM;
	open_softirq(NET_TX_SOFTIRQ, net_tx_action);
	open_softirq(NET_RX_SOFTIRQ, net_rx_action);
	int rc = cpuhp_setup_state_nocalls(CPUHP_NET_DEV_DEAD, "net/dev:dead", nullptr, dev_cpu_dead_cb);
	WARN_ON(rc < 0);
	return 0;
}
