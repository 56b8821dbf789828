// The reachability state machine of a neighbour entry: resolution with its packet queue,
// the state timer, updates from packets and administrators, the output functions the
// protocols install, and the one-call transmit.
#include "neighbour_internal.h"

#include <ombri/net_core.h>
#include <ombri/byteorder.h>
#include <uapi/ombri/rtnetlink.h>
#include <uapi/ombri/socket.h>

#include <ombri/dst.h>
#include <ombri/export.h>
#include <ombri/netevent.h>
#include <ombri/printk.h>
#include <ombri/sock.h>
#include <ombri/bug.h>
#include <ombri/netlink_sock.h>

#include <trace/events/neigh.h>

int sysctl_neigh_probe;

int neigh_blackhole(struct neighbour *n, struct sk_buff *skb)
{
	kfree_skb(skb);
	return -ENETDOWN;
}
EXPORT_SYMBOL(neigh_blackhole);

void neigh_add_timer(struct neighbour *n, unsigned long when)
{
	neigh_hold(n);
	if (mod_timer(&n->timer, when)) {
		printk("NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
		dump_stack();
		// The pending timer already holds its reference; a second one would never be
		// given back and would keep the entry and its device forever.
		refcount_dec(&n->refcnt);
	}
}

namespace {

int neigh_max_probes(const struct neighbour *n)
{
	const struct neigh_parms *p = n->parms;
	return NEIGH_VAR(p, UCAST_PROBES) + NEIGH_VAR(p, APP_PROBES) +
	       ((n->nud_state & NUD_PROBE) ? NEIGH_VAR(p, MCAST_REPROBES) : NEIGH_VAR(p, MCAST_PROBES));
}

// Suspect: every packet goes through resolution again.
void neigh_suspect(struct neighbour *n) { n->output = n->ops->output; }
void neigh_connect(struct neighbour *n) { n->output = n->ops->connected_output; }

// Called with the entry locked; the lock is released before the protocol is asked.
void neigh_probe(struct neighbour *n)
{
	struct sk_buff *skb = skb_peek_tail(&n->arp_queue);
	// A clone keeps the packet alive even if the queue overflows meanwhile.
	if (skb)
		skb = skb_clone(skb, GFP_ATOMIC);
	write_unlock(&n->lock);
	if (n->ops->solicit)
		n->ops->solicit(n, skb);
	atomic_inc(&n->probes);
	consume_skb(skb);
}

// Called with the entry locked.
void neigh_invalidate(struct neighbour *n)
{
	struct sk_buff *skb;
	NEIGH_CACHE_STAT_INC(n->tbl, res_failed);
	n->updated = jiffies;
	while (n->nud_state == NUD_FAILED && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
		write_unlock(&n->lock);
		n->ops->error_report(n, skb);
		write_lock(&n->lock);
	}
	__skb_queue_purge(&n->arp_queue);
	n->arp_queue_len_bytes = 0;
}

void neigh_update_hhs(struct neighbour *n)
{
	struct hh_cache *hh = &n->hh;
	const struct header_ops *ops = n->dev->header_ops;
	if (!ops || !ops->cache_update)
		return;
	if (READ_ONCE(hh->hh_len)) {
		write_seqlock_bh(&hh->hh_lock);
		ops->cache_update(hh, n->dev, n->ha);
		write_sequnlock_bh(&hh->hh_lock);
	}
}

bool neigh_update_ext_learned(struct neighbour *n, u32 flags, int *notify)
{
	u8 want = (flags & NEIGH_UPDATE_F_EXT_LEARNED) ? NTF_EXT_LEARNED : 0;
	if (!((n->flags ^ want) & NTF_EXT_LEARNED))
		return false;
	if (want)
		n->flags |= NTF_EXT_LEARNED;
	else
		n->flags &= (u8)~NTF_EXT_LEARNED;
	*notify = 1;
	return true;
}

void neigh_update_is_router(struct neighbour *n, u32 flags, int *notify)
{
	u8 ndm_flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (u8)(n->flags | NTF_ROUTER) : (u8)(n->flags & ~NTF_ROUTER);
	if ((n->flags ^ ndm_flags) & NTF_ROUTER) {
		n->flags = ndm_flags;
		*notify = 1;
	}
}

void neigh_hh_init(struct neighbour *n)
{
	struct net_device *dev = n->dev;
	write_lock_bh(&n->lock);
	// Only one filler: whoever comes second finds the cache made.
	if (!n->hh.hh_len)
		dev->header_ops->cache(n, &n->hh, n->tbl->protocol);
	write_unlock_bh(&n->lock);
}

int neigh_build_and_xmit(struct neighbour *n, struct sk_buff *skb)
{
	struct net_device *dev = n->dev;
	unsigned int seq;
	int err;
	do {
		__skb_pull(skb, (unsigned int)skb_network_offset(skb));
		seq = read_seqbegin(&n->ha_lock);
		err = dev_hard_header(skb, dev, be16_to_cpu(skb->protocol), n->ha, nullptr, skb->len);
	} while (read_seqretry(&n->ha_lock, seq));
	if (err < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return dev_queue_xmit(skb);
}

} // namespace

int __neigh_event_send(struct neighbour *n, struct sk_buff *skb)
{
	int rc;
	bool immediate_probe = false;

	write_lock_bh(&n->lock);
	rc = 0;
	if (n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
		goto out_unlock_bh;
	if (n->dead) {
		if (n->nud_state & NUD_STALE)
			goto out_unlock_bh;
		write_unlock_bh(&n->lock);
		kfree_skb(skb);
		trace_neigh_event_send_dead(n, 1);
		return 1;
	}
	if (!(n->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
		if (NEIGH_VAR(n->parms, MCAST_PROBES) + NEIGH_VAR(n->parms, APP_PROBES)) {
			unsigned long now = jiffies;
			unsigned long next = now + max((unsigned long)NEIGH_VAR(n->parms, RETRANS_TIME), (unsigned long)HZ / 2);
			// The first solicitations are multicast or application ones.
			atomic_set(&n->probes, NEIGH_VAR(n->parms, UCAST_PROBES));
			neigh_del_timer(n);
			n->nud_state = NUD_INCOMPLETE;
			n->updated = now;
			neigh_add_timer(n, next);
			immediate_probe = true;
		} else {
			n->nud_state = NUD_FAILED;
			n->updated = jiffies;
			write_unlock_bh(&n->lock);
			kfree_skb(skb);
			return 1;
		}
	} else if (n->nud_state & NUD_STALE) {
		neigh_del_timer(n);
		n->nud_state = NUD_DELAY;
		n->updated = jiffies;
		neigh_add_timer(n, jiffies + (unsigned long)NEIGH_VAR(n->parms, DELAY_PROBE_TIME));
	}

	if (n->nud_state == NUD_INCOMPLETE) {
		if (skb) {
			while (n->arp_queue_len_bytes + skb->truesize > (unsigned int)NEIGH_VAR(n->parms, QUEUE_LEN_BYTES)) {
				struct sk_buff *buff = __skb_dequeue(&n->arp_queue);
				if (!buff)
					break;
				n->arp_queue_len_bytes -= buff->truesize;
				kfree_skb(buff);
				NEIGH_CACHE_STAT_INC(n->tbl, unres_discards);
			}
			skb_dst_force(skb);
			__skb_queue_tail(&n->arp_queue, skb);
			n->arp_queue_len_bytes += skb->truesize;
		}
		rc = 1;
	}
out_unlock_bh:
	if (immediate_probe)
		neigh_probe(n);
	else
		write_unlock(&n->lock);
	local_bh_enable();
	trace_neigh_event_send_done(n, rc);
	return rc;
}
EXPORT_SYMBOL(__neigh_event_send);

void neigh_timer_handler(struct timer_list *t)
{
	struct neighbour *n = from_timer(n, t, timer);
	unsigned long now, next;
	unsigned int state;
	int notify = 0;

	write_lock(&n->lock);
	state = n->nud_state;
	now = jiffies;
	next = now + HZ;

	if (!(state & NUD_IN_TIMER))
		goto out;

	if (state & NUD_REACHABLE) {
		if (time_before_eq(now, n->confirmed + (unsigned long)n->parms->reachable_time)) {
			next = n->confirmed + (unsigned long)n->parms->reachable_time;
		} else if (time_before_eq(now, n->used + (unsigned long)NEIGH_VAR(n->parms, DELAY_PROBE_TIME))) {
			n->nud_state = NUD_DELAY;
			n->updated = jiffies;
			neigh_suspect(n);
			next = now + (unsigned long)NEIGH_VAR(n->parms, DELAY_PROBE_TIME);
		} else {
			n->nud_state = NUD_STALE;
			n->updated = jiffies;
			neigh_suspect(n);
			notify = 1;
		}
	} else if (state & NUD_DELAY) {
		if (time_before_eq(now, n->confirmed + (unsigned long)NEIGH_VAR(n->parms, DELAY_PROBE_TIME))) {
			n->nud_state = NUD_REACHABLE;
			n->updated = jiffies;
			neigh_connect(n);
			notify = 1;
			next = n->confirmed + (unsigned long)n->parms->reachable_time;
		} else {
			n->nud_state = NUD_PROBE;
			n->updated = jiffies;
			atomic_set(&n->probes, 0);
			notify = 1;
			next = now + (unsigned long)NEIGH_VAR(n->parms, RETRANS_TIME);
		}
	} else {
		// INCOMPLETE or PROBE
		next = now + (unsigned long)NEIGH_VAR(n->parms, RETRANS_TIME);
	}

	if ((n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) && atomic_read(&n->probes) >= neigh_max_probes(n)) {
		n->nud_state = NUD_FAILED;
		notify = 1;
		neigh_invalidate(n);
		goto out;
	}

	if (n->nud_state & NUD_IN_TIMER) {
		if (time_before(next, jiffies + HZ / 2))
			next = jiffies + HZ / 2;
		if (!mod_timer(&n->timer, next))
			neigh_hold(n);
	}
	if ((n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) || (sysctl_neigh_probe && (n->nud_state & NUD_STALE))) {
		neigh_probe(n);
	} else {
out:
		write_unlock(&n->lock);
	}

	if (notify)
		neigh_change_notify(n, 0);
	trace_neigh_timer_handler(n, 0);
	neigh_release(n);
}
EXPORT_SYMBOL(neigh_timer_handler);

int neigh_update_ext(struct neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
		     struct netlink_ext_ack *extack)
{
	bool gc_update = false, ext_learn_change = false;
	int update_isrouter = 0;
	struct net_device *dev;
	int err, notify = 0;
	u8 old;
	unsigned int new_ = new_state;

	trace_neigh_update(n, lladdr, new_state, flags, nlmsg_pid);

	write_lock_bh(&n->lock);
	dev = n->dev;
	old = n->nud_state;
	err = -EPERM;

	if (n->dead) {
		NL_SET_ERR_MSG(extack, "Neighbor entry is now dead");
		new_ = old;
		goto out;
	}
	if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
		goto out;

	if (flags & NEIGH_UPDATE_F_ADMIN)
		ext_learn_change = neigh_update_ext_learned(n, flags, &notify);

	if (flags & NEIGH_UPDATE_F_USE) {
		new_ = old & ~NUD_PERMANENT;
		n->nud_state = (u8)new_;
		err = 0;
		goto out;
	}

	if (!(new_ & NUD_VALID)) {
		neigh_del_timer(n);
		if (old & NUD_CONNECTED)
			neigh_suspect(n);
		n->nud_state = (u8)new_;
		err = 0;
		notify = old & NUD_VALID;
		if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_ & NUD_FAILED)) {
			neigh_invalidate(n);
			notify = 1;
		}
		goto out;
	}

	if (!dev->addr_len) {
		lladdr = n->ha;
	} else if (lladdr) {
		if ((old & NUD_VALID) && !memcmp(lladdr, n->ha, dev->addr_len))
			lladdr = n->ha;
	} else {
		err = -EINVAL;
		if (!(old & NUD_VALID)) {
			NL_SET_ERR_MSG(extack, "No link layer address given");
			goto out;
		}
		lladdr = n->ha;
	}

	if (new_ & NUD_CONNECTED)
		n->confirmed = jiffies;

	err = 0;
	update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
	if (old & NUD_VALID) {
		if (lladdr != n->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
			update_isrouter = 0;
			if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
				lladdr = n->ha;
				new_ = NUD_STALE;
			} else {
				goto out;
			}
		} else if (lladdr == n->ha && new_ == NUD_STALE && !(flags & NEIGH_UPDATE_F_ADMIN)) {
			// A received packet never degrades a reachable entry.
			new_ = old;
		}
	}

	if (new_ != old || lladdr != n->ha)
		n->updated = jiffies;

	if (new_ != old) {
		neigh_del_timer(n);
		if (new_ & NUD_PROBE)
			atomic_set(&n->probes, 0);
		if (new_ & NUD_IN_TIMER)
			neigh_add_timer(n, jiffies + ((new_ & NUD_REACHABLE) ? (unsigned long)n->parms->reachable_time : 0));
		n->nud_state = (u8)new_;
		notify = 1;
	}

	if (lladdr != n->ha) {
		write_seqlock(&n->ha_lock);
		memcpy(&n->ha, lladdr, dev->addr_len);
		write_sequnlock(&n->ha_lock);
		neigh_update_hhs(n);
		if (!(new_ & NUD_CONNECTED))
			n->confirmed = jiffies - ((unsigned long)NEIGH_VAR(n->parms, BASE_REACHABLE_TIME) << 1);
		notify = 1;
	}
	if (new_ == old)
		goto out;
	if (new_ & NUD_CONNECTED)
		neigh_connect(n);
	else
		neigh_suspect(n);
	if (!(old & NUD_VALID)) {
		struct sk_buff *skb;
		// The lock is dropped around each send; the state is checked again before the next.
		while ((n->nud_state & NUD_VALID) && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
			struct dst_entry *dst = skb_dst(skb);
			struct neighbour *n2 = nullptr, *n1 = n;
			write_unlock_bh(&n->lock);
			rcu_read_lock();
			if (dst && dst->obsolete != DST_OBSOLETE_DEAD && dst->ops && dst->ops->neigh_lookup) {
				n2 = dst->ops->neigh_lookup(dst, skb, nullptr);
				if (IS_ERR_OR_NULL(n2))
					n2 = nullptr;
				else
					n1 = n2;
			}
			n1->output(n1, skb);
			if (n2)
				neigh_release(n2);
			rcu_read_unlock();
			write_lock_bh(&n->lock);
		}
		__skb_queue_purge(&n->arp_queue);
		n->arp_queue_len_bytes = 0;
	}
out:
	if (update_isrouter)
		neigh_update_is_router(n, flags, &notify);
	write_unlock_bh(&n->lock);
	if (((new_ ^ old) & NUD_PERMANENT) || ext_learn_change)
		gc_update = true;
	if (gc_update)
		neigh_gc_list_update(n);
	if (notify)
		neigh_change_notify(n, nlmsg_pid);
	trace_neigh_update_done(n, err);
	return err;
}
EXPORT_SYMBOL(neigh_update_ext);

int neigh_update(struct neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid)
{
	return neigh_update_ext(n, lladdr, new_state, flags, nlmsg_pid, nullptr);
}
EXPORT_SYMBOL(neigh_update);

void __neigh_set_probe_once(struct neighbour *n)
{
	if (n->dead)
		return;
	n->updated = jiffies;
	if (!(n->nud_state & NUD_FAILED))
		return;
	n->nud_state = NUD_INCOMPLETE;
	// Only application probes follow.
	atomic_set(&n->probes, neigh_max_probes(n));
	neigh_add_timer(n, jiffies + (unsigned long)NEIGH_VAR(n->parms, RETRANS_TIME));
}
EXPORT_SYMBOL(__neigh_set_probe_once);

struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr, struct net_device *dev)
{
	struct neighbour *n = neigh_lookup(tbl, saddr, dev);
	if (!n && (lladdr || !dev->addr_len)) {
		n = __neigh_create(tbl, saddr, dev, true);
		if (IS_ERR(n))
			return nullptr;
	}
	if (!n)
		return nullptr;
	if (!sysctl_neigh_probe) {
		neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0);
	} else if (n->nud_state != NUD_REACHABLE && n->nud_state != NUD_PERMANENT) {
		neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0);
		write_lock_bh(&n->lock);
		neigh_probe(n);
		local_bh_enable();
		neigh_change_notify(n, 0);
	}
	return n;
}
EXPORT_SYMBOL(neigh_event_ns);

int neigh_resolve_output(struct neighbour *n, struct sk_buff *skb)
{
	if (neigh_event_send(n, skb))
		return 0;
	struct net_device *dev = n->dev;
	if (dev->header_ops && dev->header_ops->cache && !READ_ONCE(n->hh.hh_len))
		neigh_hh_init(n);
	return neigh_build_and_xmit(n, skb);
}
EXPORT_SYMBOL(neigh_resolve_output);

int neigh_connected_output(struct neighbour *n, struct sk_buff *skb) { return neigh_build_and_xmit(n, skb); }
EXPORT_SYMBOL(neigh_connected_output);

int neigh_direct_output(struct neighbour *n, struct sk_buff *skb) { return dev_queue_xmit(skb); }
EXPORT_SYMBOL(neigh_direct_output);

int neigh_xmit(int index, struct net_device *dev, const void *addr, struct sk_buff *skb)
{
	int err = -EAFNOSUPPORT;
	if (index < NEIGH_NR_TABLES) {
		struct neigh_table *tbl = neigh_table_slots[index];
		if (!tbl)
			return err;
		struct neighbour *n;
		local_bh_disable();
		rcu_read_lock();
		if (index == NEIGH_ARP_TABLE) {
			u32 key;
			memcpy(&key, addr, 4);
			if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
				key = 0;
			// The 32-bit look-up of the address table, without a reference.
			struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
			u32 hash_val = arp_hashfn(&key, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
			for (n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next))
				if (n->dev == dev && neigh_key_eq32(n, &key))
					break;
		} else {
			struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
			u32 hash_val = tbl->hash(addr, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
			for (n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next))
				if (n->dev == dev && tbl->key_eq(n, addr))
					break;
		}
		if (!n)
			n = __neigh_create(tbl, addr, dev, false);
		err = PTR_ERR_OR_ZERO(n);
		if (err) {
			rcu_read_unlock();
			local_bh_enable();
			kfree_skb(skb);
			return err;
		}
		err = n->output(n, skb);
		rcu_read_unlock();
		local_bh_enable();
	} else if (index == NEIGH_LINK_TABLE) {
		err = dev_hard_header(skb, dev, be16_to_cpu(skb->protocol), addr, nullptr, skb->len);
		if (err < 0) {
			kfree_skb(skb);
			return err;
		}
		err = dev_queue_xmit(skb);
	}
	return err;
}
EXPORT_SYMBOL(neigh_xmit);
