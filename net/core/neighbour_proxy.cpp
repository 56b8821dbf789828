// Proxy neighbour entries (addresses this host answers for, on one device or on all) and
// the delay queue that holds a solicitation to be answered by proxy, so that the real
// owner of the address answers first.
#include "neighbour_internal.h"

#include <ombri/export.h>
#include <ombri/prandom.h>
#include <ombri/random.h>
#include <ombri/rtnetlink.h>
#include <ombri/slab.h>

u32 pneigh_hash(const void *pkey, unsigned int key_len)
{
	u32 hash_val;
	memcpy(&hash_val, (const u8 *)pkey + key_len - 4, 4);
	hash_val ^= (hash_val >> 16);
	hash_val ^= hash_val >> 8;
	hash_val ^= hash_val >> 4;
	hash_val &= PNEIGH_HASHMASK;
	return hash_val;
}

namespace {

struct pneigh_entry *__pneigh_lookup_1(struct pneigh_entry *n, struct net *net, const void *pkey,
				       unsigned int key_len, struct net_device *dev)
{
	while (n) {
		if (!memcmp(n->key, pkey, key_len) && net_eq(n->net, net) && (n->dev == dev || !n->dev))
			return n;
		n = n->next;
	}
	return nullptr;
}

} // namespace

struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
				     struct net_device *dev)
{
	unsigned int key_len = tbl->key_len;
	return __pneigh_lookup_1(tbl->phash_buckets[pneigh_hash(pkey, key_len)], net, pkey, key_len, dev);
}
EXPORT_SYMBOL_GPL(__pneigh_lookup);

struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
				   struct net_device *dev, int creat)
{
	unsigned int key_len = tbl->key_len;
	u32 hash_val = pneigh_hash(pkey, key_len);

	read_lock_bh(&tbl->lock);
	struct pneigh_entry *n = __pneigh_lookup_1(tbl->phash_buckets[hash_val], net, pkey, key_len, dev);
	read_unlock_bh(&tbl->lock);
	if (n || !creat)
		return n;

	// Creators are serialised by the routing lock, so no second search is needed.
	ASSERT_RTNL();
	n = (struct pneigh_entry *)kzalloc(sizeof(*n) + key_len, GFP_KERNEL);
	if (!n)
		return nullptr;
	n->net = net;
	memcpy(n->key, pkey, key_len);
	n->dev = dev;
	if (dev)
		dev_hold(dev);
	if (tbl->pconstructor && tbl->pconstructor(n)) {
		if (dev)
			dev_put(dev);
		kfree(n);
		return nullptr;
	}
	write_lock_bh(&tbl->lock);
	n->next = tbl->phash_buckets[hash_val];
	tbl->phash_buckets[hash_val] = n;
	write_unlock_bh(&tbl->lock);
	return n;
}
EXPORT_SYMBOL(pneigh_lookup);

int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *pkey, struct net_device *dev)
{
	unsigned int key_len = tbl->key_len;
	u32 hash_val = pneigh_hash(pkey, key_len);

	write_lock_bh(&tbl->lock);
	for (struct pneigh_entry *n, **np = &tbl->phash_buckets[hash_val]; (n = *np) != nullptr; np = &n->next) {
		if (!memcmp(n->key, pkey, key_len) && n->dev == dev && net_eq(n->net, net)) {
			*np = n->next;
			write_unlock_bh(&tbl->lock);
			if (tbl->pdestructor)
				tbl->pdestructor(n);
			if (n->dev)
				dev_put(n->dev);
			kfree(n);
			return 0;
		}
	}
	write_unlock_bh(&tbl->lock);
	return -ENOENT;
}
EXPORT_SYMBOL(pneigh_delete);

struct pneigh_entry *pneigh_unlink_dev(struct neigh_table *tbl, struct net_device *dev)
{
	struct pneigh_entry *freelist = nullptr;
	for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
		struct pneigh_entry *n, **np = &tbl->phash_buckets[h];
		while ((n = *np) != nullptr) {
			if (!dev || n->dev == dev) {
				*np = n->next;
				n->next = freelist;
				freelist = n;
				continue;
			}
			np = &n->next;
		}
	}
	return freelist;
}

void pneigh_free_list(struct neigh_table *tbl, struct pneigh_entry *freelist)
{
	while (freelist) {
		struct pneigh_entry *n = freelist;
		freelist = n->next;
		n->next = nullptr;
		if (tbl->pdestructor)
			tbl->pdestructor(n);
		if (n->dev)
			dev_put(n->dev);
		kfree(n);
	}
}

void pneigh_queue_purge(struct sk_buff_head *list, struct net *net)
{
	struct sk_buff_head tmp;
	unsigned long flags;
	__skb_queue_head_init(&tmp);
	spin_lock_irqsave(&list->lock, flags);
	struct sk_buff *skb = skb_peek(list);
	while (skb) {
		struct sk_buff *skb_next = skb->next == (struct sk_buff *)list ? nullptr : skb->next;
		if (!net || net_eq(dev_net(skb->dev), net)) {
			__skb_unlink(skb, list);
			__skb_queue_tail(&tmp, skb);
		}
		skb = skb_next;
	}
	spin_unlock_irqrestore(&list->lock, flags);
	while ((skb = __skb_dequeue(&tmp)) != nullptr) {
		dev_put(skb->dev);
		kfree_skb(skb);
	}
}

void neigh_proxy_process(struct timer_list *t)
{
	struct neigh_table *tbl = from_timer(tbl, t, proxy_timer);
	long sched_next = 0;
	unsigned long now = jiffies;

	spin_lock(&tbl->proxy_queue.lock);
	struct sk_buff *skb = skb_peek(&tbl->proxy_queue);
	while (skb) {
		struct sk_buff *next = skb->next == (struct sk_buff *)&tbl->proxy_queue ? nullptr : skb->next;
		long tdif = (long)(NEIGH_CB(skb)->sched_next - now);
		if (tdif <= 0) {
			struct net_device *dev = skb->dev;
			__skb_unlink(skb, &tbl->proxy_queue);
			if (tbl->proxy_redo && netif_running(dev)) {
				rcu_read_lock();
				tbl->proxy_redo(skb);
				rcu_read_unlock();
			} else {
				kfree_skb(skb);
			}
			dev_put(dev);
		} else if (!sched_next || tdif < sched_next) {
			sched_next = tdif;
		}
		skb = next;
	}
	del_timer(&tbl->proxy_timer);
	if (sched_next)
		mod_timer(&tbl->proxy_timer, jiffies + (unsigned long)sched_next);
	spin_unlock(&tbl->proxy_queue.lock);
}

void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb)
{
	unsigned long sched_next = jiffies;
	int delay = NEIGH_VAR(p, PROXY_DELAY);
	// With no delay the packet is due at once and goes at the next timer run.
	if (delay > 0)
		sched_next += prandom_u32() % (u32)delay;

	if (skb_queue_len(&tbl->proxy_queue) > (u32)NEIGH_VAR(p, PROXY_QLEN)) {
		kfree_skb(skb);
		return;
	}
	NEIGH_CB(skb)->sched_next = sched_next;
	NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;

	spin_lock(&tbl->proxy_queue.lock);
	if (del_timer(&tbl->proxy_timer)) {
		if (time_before(tbl->proxy_timer.expires, sched_next))
			sched_next = tbl->proxy_timer.expires;
	}
	skb_dst_drop(skb);
	dev_hold(skb->dev);
	__skb_queue_tail(&tbl->proxy_queue, skb);
	mod_timer(&tbl->proxy_timer, sched_next);
	spin_unlock(&tbl->proxy_queue.lock);
}
EXPORT_SYMBOL(pneigh_enqueue);
