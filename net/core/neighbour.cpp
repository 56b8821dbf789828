// Neighbour tables: the slot registry, the resizable hash of entries, creation against the
// collection thresholds, look-ups, forced and periodic collection, device flushes and the
// destruction of entries once their last reference goes.
#define pr_fmt(fmt) "neighbour: " fmt

#include "neighbour_internal.h"

#include <ombri/net_core.h>
#include <ombri/byteorder.h>
#include <uapi/ombri/rtnetlink.h>
#include <uapi/ombri/socket.h>

#include <ombri/export.h>
#include <ombri/netevent.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/slab.h>
#include <ombri/gfp.h>
#include <ombri/mm.h>
#include <ombri/bug.h>

#define TRACE_EVENT_CREATE
#include <trace/events/neigh.h>

struct neigh_table *neigh_table_slots[NEIGH_NR_TABLES];

struct neigh_table *neigh_find_table(int family)
{
	switch (family) {
	case AF_INET:
		return neigh_table_slots[NEIGH_ARP_TABLE];
	case AF_INET6:
		return neigh_table_slots[NEIGH_ND_TABLE];
	case AF_DECnet:
		return neigh_table_slots[NEIGH_DN_TABLE];
	}
	return nullptr;
}

u32 arp_hashfn(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	u32 key;
	memcpy(&key, pkey, 4);
	unsigned long d = (unsigned long)dev;
	u32 val = key ^ (u32)(d ^ (d >> 32));
	return val * hash_rnd[0];
}
EXPORT_SYMBOL(arp_hashfn);

bool neigh_key_eq32(const struct neighbour *n, const void *pkey) { return !memcmp(n->primary_key, pkey, 4); }
EXPORT_SYMBOL(neigh_key_eq32);

namespace {

struct neighbour **neigh_bucket_link(struct neigh_table *tbl, struct neigh_hash_table *nht, const void *pkey,
				     const struct net_device *dev)
{
	u32 hash = tbl->hash(pkey, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
	return &nht->hash_buckets[hash];
}

struct neigh_hash_table *neigh_hash_alloc(unsigned int shift)
{
	size_t size = ((size_t)1 << shift) * sizeof(struct neighbour *);
	struct neigh_hash_table *ret = (struct neigh_hash_table *)kmalloc(sizeof(*ret), GFP_ATOMIC);
	if (!ret)
		return nullptr;
	struct neighbour **buckets;
	if (size <= PAGE_SIZE)
		buckets = (struct neighbour **)kzalloc(size, GFP_ATOMIC);
	else
		buckets = (struct neighbour **)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, get_order(size));
	if (!buckets) {
		kfree(ret);
		return nullptr;
	}
	ret->hash_buckets = buckets;
	ret->hash_shift = shift;
	for (int i = 0; i < NEIGH_NUM_HASH_RND; i++)
		ret->hash_rnd[i] = get_random_u32() | 1;
	return ret;
}

void neigh_hash_free_rcu(struct rcu_head *head)
{
	struct neigh_hash_table *nht = container_of(head, struct neigh_hash_table, rcu);
	size_t size = ((size_t)1 << nht->hash_shift) * sizeof(struct neighbour *);
	if (size <= PAGE_SIZE)
		kfree(nht->hash_buckets);
	else
		free_pages((unsigned long)nht->hash_buckets, get_order(size));
	kfree(nht);
}

struct neigh_hash_table *neigh_hash_grow(struct neigh_table *tbl, unsigned int new_shift)
{
	NEIGH_CACHE_STAT_INC(tbl, hash_grows);
	struct neigh_hash_table *old_nht = tbl->nht;
	struct neigh_hash_table *new_nht = neigh_hash_alloc(new_shift);
	if (!new_nht)
		return old_nht;
	for (unsigned int i = 0; i < (1U << old_nht->hash_shift); i++) {
		struct neighbour *n, *next;
		for (n = old_nht->hash_buckets[i]; n; n = next) {
			next = n->next;
			struct neighbour **link = neigh_bucket_link(tbl, new_nht, n->primary_key, n->dev);
			n->next = *link;
			rcu_assign_pointer(*link, n);
		}
	}
	rcu_assign_pointer(tbl->nht, new_nht);
	call_rcu(&old_nht->rcu, neigh_hash_free_rcu);
	return new_nht;
}

void neigh_destroy_rcu(struct rcu_head *head) { kfree(container_of(head, struct neighbour, rcu)); }

struct neighbour *neigh_entry_alloc(struct neigh_table *tbl, struct net_device *dev, u8 flags, bool exempt_from_gc)
{
	if (!exempt_from_gc) {
		int entries = atomic_inc_return(&tbl->gc_entries) - 1;
		if (entries >= tbl->gc_thresh3 ||
		    (entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + 5 * HZ))) {
			if (!neigh_gc_forced(tbl) && entries >= tbl->gc_thresh3) {
				if (net_ratelimit())
					pr_info("%s: neighbor table overflow!\n", tbl->id);
				NEIGH_CACHE_STAT_INC(tbl, table_fulls);
				atomic_dec(&tbl->gc_entries);
				return nullptr;
			}
		}
	}
	struct neighbour *n = (struct neighbour *)kzalloc(tbl->entry_size + dev->neigh_priv_len, GFP_ATOMIC);
	if (!n) {
		if (!exempt_from_gc)
			atomic_dec(&tbl->gc_entries);
		return nullptr;
	}
	__skb_queue_head_init(&n->arp_queue);
	rwlock_init(&n->lock);
	seqlock_init(&n->ha_lock);
	n->updated = n->used = jiffies;
	n->nud_state = NUD_NONE;
	n->flags = flags;
	n->output = neigh_blackhole;
	seqlock_init(&n->hh.hh_lock);
	n->parms = neigh_parms_clone(&tbl->parms);
	timer_setup(&n->timer, neigh_timer_handler, 0);
	NEIGH_CACHE_STAT_INC(tbl, allocs);
	n->tbl = tbl;
	refcount_set(&n->refcnt, 1);
	n->dead = 1;
	INIT_LIST_HEAD(&n->gc_list);
	atomic_inc(&tbl->entries);
	return n;
}

void neigh_mark_dead(struct neighbour *n)
{
	n->dead = 1;
	if (!list_empty(&n->gc_list)) {
		list_del_init(&n->gc_list);
		atomic_dec(&n->tbl->gc_entries);
	}
}

void neigh_cleanup_and_release(struct neighbour *n)
{
	neigh_msg_notify(n, RTM_DELNEIGH, 0, 0);
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
	trace_neigh_cleanup_and_release(n, 0);
	neigh_release(n);
}

// Unlinks n through the link that points at it if only the table holds it.
bool neigh_del(struct neighbour *n, struct neighbour **np, struct neigh_table *tbl)
{
	bool retval = false;
	write_lock(&n->lock);
	if (refcount_read(&n->refcnt) == 1) {
		rcu_assign_pointer(*np, n->next);
		neigh_mark_dead(n);
		retval = true;
	}
	write_unlock(&n->lock);
	if (retval)
		neigh_cleanup_and_release(n);
	return retval;
}

void neigh_flush_device(struct neigh_table *tbl, struct net_device *dev, bool skip_perm)
{
	struct neigh_hash_table *nht = tbl->nht;
	for (unsigned int i = 0; i < (1U << nht->hash_shift); i++) {
		struct neighbour **np = &nht->hash_buckets[i];
		struct neighbour *n;
		while ((n = *np) != nullptr) {
			if ((dev && n->dev != dev) || (skip_perm && (n->nud_state & NUD_PERMANENT))) {
				np = &n->next;
				continue;
			}
			rcu_assign_pointer(*np, n->next);
			write_lock(&n->lock);
			neigh_del_timer(n);
			neigh_mark_dead(n);
			if (refcount_read(&n->refcnt) != 1) {
				// Someone still holds it: it stays a valid object that sends nothing.
				__skb_queue_purge(&n->arp_queue);
				n->arp_queue_len_bytes = 0;
				n->output = neigh_blackhole;
				if (n->nud_state & NUD_VALID)
					n->nud_state = NUD_NOARP;
				else
					n->nud_state = NUD_NONE;
			}
			write_unlock(&n->lock);
			neigh_cleanup_and_release(n);
		}
	}
}

int neigh_ifdown_common(struct neigh_table *tbl, struct net_device *dev, bool skip_perm)
{
	write_lock_bh(&tbl->lock);
	neigh_flush_device(tbl, dev, skip_perm);
	struct pneigh_entry *freelist = pneigh_unlink_dev(tbl, dev);
	write_unlock_bh(&tbl->lock);
	pneigh_free_list(tbl, freelist);
	pneigh_queue_purge(&tbl->proxy_queue, dev ? dev_net(dev) : nullptr);
	if (skb_queue_empty(&tbl->proxy_queue))
		del_timer_sync(&tbl->proxy_timer);
	return 0;
}

void neigh_periodic_work(struct work_struct *work)
{
	struct neigh_table *tbl = container_of(work, struct neigh_table, gc_work.work);
	NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
	write_lock_bh(&tbl->lock);
	struct neigh_hash_table *nht = tbl->nht;

	if (time_after(jiffies, tbl->last_rand + 300 * HZ)) {
		struct neigh_parms *p;
		tbl->last_rand = jiffies;
		list_for_each_entry(p, &tbl->parms_list, list)
			p->reachable_time = (int)neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
	}

	if (atomic_read(&tbl->entries) >= tbl->gc_thresh1) {
		for (unsigned int i = 0; i < (1U << nht->hash_shift); i++) {
			struct neighbour **np = &nht->hash_buckets[i];
			struct neighbour *n;
			while ((n = *np) != nullptr) {
				write_lock(&n->lock);
				unsigned int state = n->nud_state;
				if ((state & (NUD_PERMANENT | NUD_IN_TIMER)) || (n->flags & NTF_EXT_LEARNED)) {
					write_unlock(&n->lock);
					np = &n->next;
					continue;
				}
				if (time_before(n->used, n->confirmed))
					n->used = n->confirmed;
				if (refcount_read(&n->refcnt) == 1 &&
				    (state == NUD_FAILED ||
				     time_after(jiffies, n->used + (unsigned long)NEIGH_VAR(n->parms, GC_STALETIME)))) {
					*np = n->next;
					neigh_mark_dead(n);
					write_unlock(&n->lock);
					neigh_cleanup_and_release(n);
					continue;
				}
				write_unlock(&n->lock);
				np = &n->next;
			}
			// Let other work in between buckets; the table may have grown meanwhile.
			write_unlock_bh(&tbl->lock);
			cond_resched();
			write_lock_bh(&tbl->lock);
			nht = tbl->nht;
		}
	}
	queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
			   (unsigned long)NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME) >> 1);
	write_unlock_bh(&tbl->lock);
}

} // namespace

bool neigh_remove_one(struct neighbour *ndel, struct neigh_table *tbl)
{
	struct neigh_hash_table *nht = tbl->nht;
	struct neighbour **np = neigh_bucket_link(tbl, nht, ndel->primary_key, ndel->dev);
	struct neighbour *n;
	while ((n = *np) != nullptr) {
		if (n == ndel)
			return neigh_del(n, np, tbl);
		np = &n->next;
	}
	return false;
}

int neigh_gc_forced(struct neigh_table *tbl)
{
	int max_clean = atomic_read(&tbl->gc_entries) - tbl->gc_thresh2;
	unsigned long tref = jiffies - 5 * HZ;
	int shrunk = 0;

	NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
	write_lock_bh(&tbl->lock);
	struct neighbour *n, *tmp;
	list_for_each_entry_safe(n, tmp, &tbl->gc_list, gc_list) {
		if (refcount_read(&n->refcnt) == 1) {
			bool remove = false;
			write_lock(&n->lock);
			if (n->nud_state == NUD_FAILED || n->nud_state == NUD_NOARP || time_after(tref, n->updated))
				remove = true;
			write_unlock(&n->lock);
			if (remove && neigh_remove_one(n, tbl))
				shrunk++;
			if (shrunk >= max_clean)
				break;
		}
	}
	tbl->last_flush = jiffies;
	write_unlock_bh(&tbl->lock);
	return shrunk;
}

void neigh_gc_list_update(struct neighbour *n)
{
	write_lock_bh(&n->tbl->lock);
	write_lock(&n->lock);
	if (!n->dead) {
		bool exempt = (n->nud_state & NUD_PERMANENT) || (n->flags & NTF_EXT_LEARNED);
		bool on_list = !list_empty(&n->gc_list);
		if (exempt && on_list) {
			list_del_init(&n->gc_list);
			atomic_dec(&n->tbl->gc_entries);
		} else if (!exempt && !on_list) {
			list_add_tail(&n->gc_list, &n->tbl->gc_list);
			atomic_inc(&n->tbl->gc_entries);
		}
	}
	write_unlock(&n->lock);
	write_unlock_bh(&n->tbl->lock);
}

void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev)
{
	write_lock_bh(&tbl->lock);
	neigh_flush_device(tbl, dev, false);
	write_unlock_bh(&tbl->lock);
}
EXPORT_SYMBOL(neigh_changeaddr);

int neigh_carrier_down(struct neigh_table *tbl, struct net_device *dev) { return neigh_ifdown_common(tbl, dev, true); }
EXPORT_SYMBOL(neigh_carrier_down);

int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev) { return neigh_ifdown_common(tbl, dev, false); }
EXPORT_SYMBOL(neigh_ifdown);

namespace {

// The look-ups' one walk: the matching entry with a reference, or null; an entry whose last
// reference is already gone is being destroyed and is not returned (but counts as a hit).
template <typename Match>
struct neighbour *neigh_lookup_walk(struct neigh_table *tbl, const void *pkey, const struct net_device *hash_dev,
				    Match match)
{
	struct neighbour *n;
	NEIGH_CACHE_STAT_INC(tbl, lookups);
	local_bh_disable();
	rcu_read_lock();
	struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
	u32 hash_val = tbl->hash(pkey, hash_dev, nht->hash_rnd) >> (32 - nht->hash_shift);
	for (n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next)) {
		if (match(n)) {
			if (!refcount_inc_not_zero(&n->refcnt))
				n = nullptr;
			NEIGH_CACHE_STAT_INC(tbl, hits);
			break;
		}
	}
	rcu_read_unlock();
	local_bh_enable();
	return n;
}

} // namespace

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	return neigh_lookup_walk(tbl, pkey, dev,
				 [&](const struct neighbour *n) { return n->dev == dev && tbl->key_eq(n, pkey); });
}
EXPORT_SYMBOL(neigh_lookup);

struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *net, const void *pkey)
{
	return neigh_lookup_walk(tbl, pkey, nullptr, [&](const struct neighbour *n) {
		return !memcmp(n->primary_key, pkey, tbl->key_len) && net_eq(dev_net(n->dev), net);
	});
}
EXPORT_SYMBOL(neigh_lookup_nodev);

struct neighbour *___neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, u8 flags,
				  bool exempt_from_gc, bool want_ref)
{
	unsigned int key_len = tbl->key_len;
	struct neighbour *n1, *rc, *n = neigh_entry_alloc(tbl, dev, flags, exempt_from_gc);
	int error;
	struct neigh_hash_table *nht;
	u32 hash_val;

	if (!n) {
		// A refusal shows in the trace as an entry not made.
		trace_neigh_create(tbl, dev, pkey, nullptr, exempt_from_gc);
		rc = (struct neighbour *)ERR_PTR(-ENOBUFS);
		goto out;
	}
	memcpy(n->primary_key, pkey, key_len);
	n->dev = dev;
	dev_hold(dev);

	if (tbl->constructor && (error = tbl->constructor(n)) < 0) {
		rc = (struct neighbour *)ERR_PTR(error);
		goto out_neigh_release;
	}
	if (dev->netdev_ops->ndo_neigh_construct) {
		error = dev->netdev_ops->ndo_neigh_construct(dev, n);
		if (error < 0) {
			rc = (struct neighbour *)ERR_PTR(error);
			goto out_neigh_release;
		}
	}
	if (n->parms->neigh_setup && (error = n->parms->neigh_setup(n)) < 0) {
		rc = (struct neighbour *)ERR_PTR(error);
		goto out_neigh_release;
	}
	// A new entry is never taken as recently confirmed.
	n->confirmed = jiffies - ((unsigned long)NEIGH_VAR(n->parms, BASE_REACHABLE_TIME) << 1);

	write_lock_bh(&tbl->lock);
	nht = tbl->nht;
	if ((unsigned int)atomic_read(&tbl->entries) > (1U << nht->hash_shift))
		nht = neigh_hash_grow(tbl, nht->hash_shift + 1);
	hash_val = tbl->hash(n->primary_key, dev, nht->hash_rnd) >> (32 - nht->hash_shift);

	if (n->parms->dead) {
		rc = (struct neighbour *)ERR_PTR(-EINVAL);
		goto out_tbl_unlock;
	}
	for (n1 = nht->hash_buckets[hash_val]; n1; n1 = n1->next) {
		if (dev == n1->dev && !memcmp(n1->primary_key, n->primary_key, key_len)) {
			if (want_ref)
				neigh_hold(n1);
			rc = n1;
			goto out_tbl_unlock;
		}
	}
	n->dead = 0;
	if (!exempt_from_gc)
		list_add_tail(&n->gc_list, &n->tbl->gc_list);
	if (want_ref)
		neigh_hold(n);
	n->next = nht->hash_buckets[hash_val];
	rcu_assign_pointer(nht->hash_buckets[hash_val], n);
	write_unlock_bh(&tbl->lock);
	trace_neigh_create(tbl, dev, pkey, n, exempt_from_gc);
	return n;

out_tbl_unlock:
	write_unlock_bh(&tbl->lock);
out_neigh_release:
	if (!exempt_from_gc)
		atomic_dec(&tbl->gc_entries);
	neigh_release(n);
out:
	return rc;
}
EXPORT_SYMBOL(___neigh_create);

struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref)
{
	return ___neigh_create(tbl, pkey, dev, 0, false, want_ref);
}
EXPORT_SYMBOL(__neigh_create);

void neigh_destroy(struct neighbour *n)
{
	struct net_device *dev = n->dev;
	NEIGH_CACHE_STAT_INC(n->tbl, destroys);
	if (!n->dead) {
		pr_warn("Destroying alive neighbour %pK\n", n);
		dump_stack();
		return;
	}
	if (neigh_del_timer(n))
		pr_warn("Impossible event\n");
	write_lock_bh(&n->lock);
	__skb_queue_purge(&n->arp_queue);
	write_unlock_bh(&n->lock);
	n->arp_queue_len_bytes = 0;
	if (dev->netdev_ops->ndo_neigh_destroy)
		dev->netdev_ops->ndo_neigh_destroy(dev, n);
	dev_put(dev);
	neigh_parms_put(n->parms);
	atomic_dec(&n->tbl->entries);
	call_rcu(&n->rcu, neigh_destroy_rcu);
}
EXPORT_SYMBOL(neigh_destroy);

void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie)
{
	rcu_read_lock();
	read_lock_bh(&tbl->lock);
	struct neigh_hash_table *nht = tbl->nht;
	for (unsigned int chain = 0; chain < (1U << nht->hash_shift); chain++)
		for (struct neighbour *n = nht->hash_buckets[chain]; n; n = n->next)
			cb(n, cookie);
	read_unlock_bh(&tbl->lock);
	rcu_read_unlock();
}
EXPORT_SYMBOL(neigh_for_each);

void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *))
{
	struct neigh_hash_table *nht = tbl->nht;
	for (unsigned int chain = 0; chain < (1U << nht->hash_shift); chain++) {
		struct neighbour **np = &nht->hash_buckets[chain];
		struct neighbour *n;
		while ((n = *np) != nullptr) {
			write_lock(&n->lock);
			int release = cb(n);
			if (release) {
				rcu_assign_pointer(*np, n->next);
				neigh_mark_dead(n);
			} else {
				np = &n->next;
			}
			write_unlock(&n->lock);
			if (release)
				neigh_cleanup_and_release(n);
		}
	}
}
EXPORT_SYMBOL(__neigh_for_each_release);

void neigh_table_init(int index, struct neigh_table *tbl)
{
	INIT_LIST_HEAD(&tbl->parms_list);
	INIT_LIST_HEAD(&tbl->gc_list);
	list_add(&tbl->parms.list, &tbl->parms_list);
	tbl->parms.net = &init_net;
	refcount_set(&tbl->parms.refcnt, 1);
	tbl->parms.reachable_time = (int)neigh_rand_reach_time(NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME));
	tbl->parms.tbl = tbl;

	tbl->stats = alloc_percpu(struct neigh_statistics);
	if (!tbl->stats)
		panic("cannot create neighbour cache statistics");
	if (neigh_stat_proc_create(tbl))
		panic("cannot create neighbour proc dir entry");

	rwlock_init(&tbl->lock);
	tbl->nht = neigh_hash_alloc(3);
	tbl->phash_buckets = (struct pneigh_entry **)kzalloc((PNEIGH_HASHMASK + 1) * sizeof(struct pneigh_entry *),
							      GFP_KERNEL);
	if (!tbl->nht || !tbl->phash_buckets)
		panic("cannot allocate neighbour cache hashes");

	if (!tbl->entry_size)
		tbl->entry_size = ALIGN(offsetof(struct neighbour, primary_key) + tbl->key_len, 8);
	else
		WARN_ON(tbl->entry_size % 8);

	INIT_DEFERRABLE_WORK(&tbl->gc_work, neigh_periodic_work);
	queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, (unsigned long)tbl->parms.reachable_time);
	timer_setup(&tbl->proxy_timer, neigh_proxy_process, 0);
	skb_queue_head_init(&tbl->proxy_queue);
	tbl->last_flush = jiffies;
	tbl->last_rand = jiffies + (unsigned long)tbl->parms.reachable_time * 20;
	neigh_table_slots[index] = tbl;
}
EXPORT_SYMBOL(neigh_table_init);

int neigh_table_clear(int index, struct neigh_table *tbl)
{
	neigh_table_slots[index] = nullptr;
	cancel_delayed_work_sync(&tbl->gc_work);
	del_timer_sync(&tbl->proxy_timer);
	pneigh_queue_purge(&tbl->proxy_queue, nullptr);
	neigh_ifdown(tbl, nullptr);
	if (atomic_read(&tbl->entries))
		pr_crit("neighbour leakage\n");
	call_rcu(&tbl->nht->rcu, neigh_hash_free_rcu);
	tbl->nht = nullptr;
	kfree(tbl->phash_buckets);
	tbl->phash_buckets = nullptr;
	neigh_stat_proc_remove(tbl);
	free_percpu(tbl->stats);
	tbl->stats = nullptr;
	return 0;
}
EXPORT_SYMBOL(neigh_table_clear);
