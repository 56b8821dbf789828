// Time-wait sockets: taking a closed connection's place in the tables, their expiry timer,
// early kills and the purge of a dying namespace's.
#include <ombri/bottom_half.h>
#include <ombri/bug.h>
#include <ombri/inet_timewait_sock.h>
#include <ombri/jiffies.h>
#include <ombri/module.h>
#include <ombri/sched.h>
#include <ombri/snmp.h>

namespace {

struct inet_timewait_death_row *twsk_dr(const struct inet_timewait_sock *tw)
{
	return (struct inet_timewait_death_row *)tw->tw_dr;
}

void inet_twsk_unlink_all(struct inet_timewait_sock *tw)
{
	struct inet_hashinfo *hashinfo = twsk_dr(tw)->hashinfo;
	spinlock_t *lock = inet_ehash_lockp(hashinfo, tw->tw_hash);

	spin_lock(lock);
	if (!hlist_nulls_unhashed(&tw->tw_node)) {
		hlist_nulls_del_init_rcu(&tw->tw_node);
		refcount_dec(&tw->tw_refcnt);
	}
	spin_unlock(lock);

	struct inet_bind_hashbucket *bhead = &hashinfo->bhash[inet_bhashfn(tw->tw_net, tw->tw_num, hashinfo->bhash_size)];
	spin_lock(&bhead->lock);
	inet_twsk_bind_unhash(tw, hashinfo);
	spin_unlock(&bhead->lock);
	atomic_dec(&twsk_dr(tw)->tw_count);
	inet_twsk_put(tw); // the timer's
}

void inet_twsk_timer_expired(struct timer_list *t)
{
	struct inet_timewait_sock *tw = from_timer(tw, t, tw_timer);
	if (tw->tw_kill)
		__NET_INC_STATS(tw->tw_net, OMBRI_MIB_TIMEWAITKILLED);
	else
		__NET_INC_STATS(tw->tw_net, OMBRI_MIB_TIMEWAITED);
	inet_twsk_unlink_all(tw);
}

} // namespace

extern "C" {

void inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo)
{
	struct inet_bind_bucket *tb = tw->tw_tb;
	if (!tb)
		return;
	__hlist_del(&tw->tw_bind_node);
	INIT_HLIST_NODE(&tw->tw_bind_node);
	tw->tw_tb = nullptr;
	inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
	refcount_dec(&tw->tw_refcnt); // the bind chain's
}

void inet_twsk_free(struct inet_timewait_sock *tw)
{
	struct proto *prot = tw->tw_prot;
	struct module *owner = prot->owner;
	if (prot->twsk_prot->twsk_destructor)
		prot->twsk_prot->twsk_destructor((struct sock *)tw);
	kmem_cache_free(prot->twsk_prot->twsk_slab, tw);
	module_put(owner);
}

void inet_twsk_put(struct inet_timewait_sock *tw)
{
	if (refcount_dec_and_test(&tw->tw_refcnt))
		inet_twsk_free(tw);
}

struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, struct inet_timewait_death_row *dr,
					   const int state)
{
	if (atomic_read(&dr->tw_count) >= dr->sysctl_max_tw_buckets)
		return nullptr;
	const struct timewait_sock_ops *ops = sk->sk_prot_creator->twsk_prot;
	struct inet_timewait_sock *tw = (struct inet_timewait_sock *)kmem_cache_alloc(ops->twsk_slab, GFP_ATOMIC);
	if (!tw)
		return nullptr;
	sk_common_clear_keep_chain(&tw->__tw_common, ops->twsk_obj_size);
	const struct inet_sock *inet = inet_sk(sk);
	tw->tw_dr = dr;
	tw->tw_daddr = inet->inet_daddr;
	tw->tw_rcv_saddr = inet->inet_rcv_saddr;
	tw->tw_bound_dev_if = sk->sk_bound_dev_if;
	tw->tw_tos = inet->tos;
	tw->tw_num = inet->inet_num;
	tw->tw_state = TCP_TIME_WAIT;
	tw->tw_substate = (unsigned char)state;
	tw->tw_sport = inet->inet_sport;
	tw->tw_dport = inet->inet_dport;
	tw->tw_family = sk->sk_family;
	tw->tw_reuse = sk->sk_reuse;
	tw->tw_reuseport = sk->sk_reuseport;
	tw->tw_hash = sk->sk_hash;
	tw->tw_ipv6only = 0;
	tw->tw_transparent = inet->transparent;
	tw->tw_prot = sk->sk_prot_creator;
	atomic64_set(&tw->tw_cookie, atomic64_read(&sk->sk_cookie));
	tw->tw_net = sock_net(sk);
	timer_setup(&tw->tw_timer, inet_twsk_timer_expired, TIMER_PINNED);
	// No lookup may take it before the hash dance has written everything.
	refcount_set(&tw->tw_refcnt, 0);
	__module_get(tw->tw_prot->owner);
	return tw;
}

void inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_ehash_bucket *ehead = inet_ehash_bucket(hashinfo, sk->sk_hash);
	spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);
	struct inet_bind_hashbucket *bhead =
		&hashinfo->bhash[inet_bhashfn(tw->tw_net, inet_sk(sk)->inet_num, hashinfo->bhash_size)];

	spin_lock(&bhead->lock);
	tw->tw_tb = icsk->icsk_bind_hash;
	WARN_ON(!icsk->icsk_bind_hash);
	if (tw->tw_tb)
		hlist_add_head(&tw->tw_bind_node, &tw->tw_tb->owners);
	spin_unlock(&bhead->lock);

	// The bind chain, the established chain and the timer. Counted before the socket is
	// published: a reader that finds it in place of the full socket must be able to take
	// it, or the connection would be found nowhere for a moment.
	refcount_set(&tw->tw_refcnt, 3);
	spin_lock(lock);
	// In at the tail before the full socket leaves: a reader always finds one of the two.
	hlist_nulls_add_tail_rcu(&tw->tw_node, &ehead->chain);
	if (!hlist_nulls_unhashed(&sk->sk_nulls_node)) {
		hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
	spin_unlock(lock);
}

void __inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo, bool rearm)
{
	tw->tw_kill = timeo <= 4 * HZ;
	if (!rearm) {
		BUG_ON(mod_timer(&tw->tw_timer, jiffies + (unsigned long)timeo));
		atomic_inc(&twsk_dr(tw)->tw_count);
	} else {
		mod_timer_pending(&tw->tw_timer, jiffies + (unsigned long)timeo);
	}
}

void inet_twsk_deschedule_put(struct inet_timewait_sock *tw)
{
	if (del_timer_sync(&tw->tw_timer))
		inet_twsk_unlink_all(tw);
	inet_twsk_put(tw);
}

void inet_twsk_purge(struct inet_hashinfo *hashinfo, int family)
{
	for (unsigned int slot = 0; slot <= hashinfo->ehash_mask; slot++) {
		struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
		struct hlist_nulls_node *node;
		struct sock *sk;
restart_rcu:
		cond_resched();
		rcu_read_lock();
restart:
		hlist_nulls_for_each_entry_rcu(sk, node, &head->chain, sk_nulls_node) {
			if (sk->sk_state != TCP_TIME_WAIT)
				continue;
			struct inet_timewait_sock *tw = inet_twsk(sk);
			if (tw->tw_family != family || check_net(tw->tw_net))
				continue;
			if (unlikely(!refcount_inc_not_zero(&tw->tw_refcnt)))
				continue;
			if (unlikely(tw->tw_family != family || check_net(tw->tw_net))) {
				inet_twsk_put(tw);
				goto restart;
			}
			rcu_read_unlock();
			local_bh_disable();
			inet_twsk_deschedule_put(tw);
			local_bh_enable();
			goto restart_rcu;
		}
		if (get_nulls_value(node) != slot)
			goto restart;
		rcu_read_unlock();
	}
}

}
