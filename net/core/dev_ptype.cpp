// Who receives what: the registries of packet types and offloads, the transmit-side copy
// for packet taps, and the counted switch that turns receive timestamps on.
#include "dev_internal.h"

#include <ombri/atomic.h>
#include <ombri/export.h>
#include <ombri/jump_label.h>
#include <ombri/net_core.h>
#include <ombri/printk.h>
#include <ombri/sock.h>
#include <ombri/workqueue.h>

#define PTYPE_HASH_SIZE 16
#define PTYPE_HASH_MASK (PTYPE_HASH_SIZE - 1)

struct list_head ptype_all_list = LIST_HEAD_INIT(ptype_all_list);
struct list_head ptype_base[PTYPE_HASH_SIZE];
static LIST_HEAD(offload_base);
static DEFINE_SPINLOCK(ptype_lock);
static DEFINE_SPINLOCK(offload_lock);

struct list_head *(*virelan_vh_ptype_head)(const struct packet_type *pt);
EXPORT_SYMBOL(virelan_vh_ptype_head);

static DEFINE_STATIC_KEY_FALSE(netstamp_needed_key);
static atomic_t netstamp_wanted;
static atomic_t netstamp_needed_deferred;

void dev_ptype_lists_init(void)
{
	for (auto &head : ptype_base)
		INIT_LIST_HEAD(&head);
}

static struct list_head *ptype_head(const struct packet_type *pt)
{
	struct list_head *(*hook)(const struct packet_type *) = READ_ONCE(virelan_vh_ptype_head);
	if (hook) {
		struct list_head *named = hook(pt);
		if (named)
			return named;
	}
	if (pt->type == cpu_to_be16(ETH_P_ALL))
		return pt->dev ? &pt->dev->ptype_all : &ptype_all_list;
	return pt->dev ? &pt->dev->ptype_specific : &ptype_base[be16_to_cpu(pt->type) & PTYPE_HASH_MASK];
}

void dev_add_pack(struct packet_type *pt)
{
	struct list_head *head = ptype_head(pt);
	spin_lock(&ptype_lock);
	list_add_tail_rcu(&pt->list, head->next);
	spin_unlock(&ptype_lock);
}
EXPORT_SYMBOL(dev_add_pack);

void __dev_remove_pack(struct packet_type *pt)
{
	struct list_head *head = ptype_head(pt);
	struct packet_type *p;
	spin_lock(&ptype_lock);
	list_for_each_entry(p, head, list) {
		if (p == pt) {
			list_del_rcu(&pt->list);
			spin_unlock(&ptype_lock);
			return;
		}
	}
	spin_unlock(&ptype_lock);
	pr_warn("dev_remove_pack: %p not found\n", pt);
}
EXPORT_SYMBOL(__dev_remove_pack);

void dev_remove_pack(struct packet_type *pt)
{
	__dev_remove_pack(pt);
	synchronize_net();
}
EXPORT_SYMBOL(dev_remove_pack);

// Lower priorities first; an equal priority goes after those already there.
void dev_add_offload(struct packet_offload *po)
{
	struct packet_offload *elem;
	spin_lock(&offload_lock);
	list_for_each_entry(elem, &offload_base, list) {
		if (po->priority < elem->priority)
			break;
	}
	list_add_tail_rcu(&po->list, &elem->list);
	spin_unlock(&offload_lock);
}
EXPORT_SYMBOL(dev_add_offload);

void dev_remove_offload(struct packet_offload *po)
{
	struct packet_offload *p;
	bool found = false;
	spin_lock(&offload_lock);
	list_for_each_entry(p, &offload_base, list) {
		if (p == po) {
			list_del_rcu(&po->list);
			found = true;
			break;
		}
	}
	spin_unlock(&offload_lock);
	if (!found)
		pr_warn("dev_remove_offload: %p not found\n", po);
	synchronize_net();
}
EXPORT_SYMBOL(dev_remove_offload);

struct list_head *dev_offload_list(void) { return &offload_base; }

struct packet_offload *gro_find_receive_by_type(__be16 type)
{
	struct packet_offload *po;
	list_for_each_entry_rcu(po, &offload_base, list) {
		if (po->type == type && po->callbacks.gro_receive)
			return po;
	}
	return nullptr;
}
EXPORT_SYMBOL(gro_find_receive_by_type);

struct packet_offload *gro_find_complete_by_type(__be16 type)
{
	struct packet_offload *po;
	list_for_each_entry_rcu(po, &offload_base, list) {
		if (po->type == type && po->callbacks.gro_complete)
			return po;
	}
	return nullptr;
}
EXPORT_SYMBOL(gro_find_complete_by_type);

bool dev_nit_active(struct net_device *dev)
{
	return !list_empty(&ptype_all_list) || !list_empty(&dev->ptype_all);
}
EXPORT_SYMBOL(dev_nit_active);

static bool skb_loop_sk(struct packet_type *pt, struct sk_buff *skb)
{
	if (!pt->af_packet_priv || !skb->sk)
		return false;
	if (pt->id_match)
		return pt->id_match(pt, skb->sk);
	return (struct sock *)pt->af_packet_priv == skb->sk;
}

// A tap owns the reference it is given; user-memory pages are made private first.
static int deliver_to_tap(struct sk_buff *skb, struct packet_type *pt, struct net_device *dev)
{
	if (skb_orphan_frags_rx(skb, GFP_ATOMIC))
		return -ENOMEM;
	refcount_inc(&skb->users);
	return pt->func(skb, dev, pt, dev);
}

void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev)
{
	struct list_head *lists[2] = {&ptype_all_list, &dev->ptype_all};
	struct packet_type *pt_prev = nullptr;
	struct sk_buff *skb2 = nullptr;
	rcu_read_lock();
	for (struct list_head *head : lists) {
		struct packet_type *ptype;
		list_for_each_entry_rcu(ptype, head, list) {
			if (ptype->ignore_outgoing || skb_loop_sk(ptype, skb))
				continue;
			if (pt_prev) {
				deliver_to_tap(skb2, pt_prev, skb->dev);
				pt_prev = ptype;
				continue;
			}
			skb2 = skb_clone(skb, GFP_ATOMIC);
			if (!skb2)
				goto out_unlock;
			skb2->tstamp = 0;
			if (net_timestamp_wanted())
				__net_timestamp(skb2);
			skb_reset_mac_header(skb2);
			if (skb_network_header(skb2) < skb2->data || skb_network_header(skb2) > skb_tail_pointer(skb2)) {
				if (net_ratelimit())
					pr_crit("protocol %04x is buggy, dev %s\n", be16_to_cpu(skb2->protocol), dev->name);
				skb_reset_network_header(skb2);
			}
			skb2->transport_header = skb2->network_header;
			skb2->pkt_type = PACKET_OUTGOING;
			pt_prev = ptype;
		}
	}
out_unlock:
	if (pt_prev) {
		if (!skb_orphan_frags_rx(skb2, GFP_ATOMIC))
			pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
		else
			kfree_skb(skb2);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(dev_queue_xmit_nit);

// The switch may sleep when it flips, so only this work item flips it.
static void netstamp_clear(struct work_struct *)
{
	int deferred = atomic_xchg(&netstamp_needed_deferred, 0);
	int wanted = atomic_add_return(deferred, &netstamp_wanted);
	if (wanted > 0)
		static_branch_enable(&netstamp_needed_key);
	else
		static_branch_disable(&netstamp_needed_key);
}
static DECLARE_WORK(netstamp_work, netstamp_clear);

void net_enable_timestamp(void)
{
	int wanted = atomic_read(&netstamp_wanted);
	while (wanted > 0) {
		if (atomic_try_cmpxchg(&netstamp_wanted, &wanted, wanted + 1))
			return;
	}
	atomic_inc(&netstamp_needed_deferred);
	schedule_work(&netstamp_work);
}
EXPORT_SYMBOL(net_enable_timestamp);

void net_disable_timestamp(void)
{
	int wanted = atomic_read(&netstamp_wanted);
	while (wanted > 1) {
		if (atomic_try_cmpxchg(&netstamp_wanted, &wanted, wanted - 1))
			return;
	}
	atomic_dec(&netstamp_needed_deferred);
	schedule_work(&netstamp_work);
}
EXPORT_SYMBOL(net_disable_timestamp);

bool net_timestamp_wanted(void) { return static_branch_unlikely(&netstamp_needed_key); }

// Requests made, counting those the work item has not folded in yet.
int net_timestamp_users(void) { return atomic_read(&netstamp_wanted) + atomic_read(&netstamp_needed_deferred); }
