/* The time-wait socket: what stays of a closed connection for a while (its four-tuple, its
 * place in the bind bucket and the established table) so that late segments are known and
 * the port pair is not reused too early. */
#ifndef OMBRI_INET_TIMEWAIT_SOCK_H
#define OMBRI_INET_TIMEWAIT_SOCK_H

#include <ombri/inet_hashtables.h>

struct inet_timewait_death_row {
	atomic_t tw_count;
	struct inet_hashinfo *hashinfo;
	int sysctl_max_tw_buckets;
};

struct inet_timewait_sock {
	/* Must stay first: time-wait sockets sit in the established table beside full ones, and
	   lookups read the addresses, ports and state of either kind through this common part. */
	struct sock_common __tw_common;
#define tw_family __tw_common.skc_family
#define tw_state __tw_common.skc_state
#define tw_reuse __tw_common.skc_reuse
#define tw_reuseport __tw_common.skc_reuseport
#define tw_bound_dev_if __tw_common.skc_bound_dev_if
#define tw_node __tw_common.skc_nulls_node
#define tw_bind_node __tw_common.skc_bind_node
#define tw_refcnt __tw_common.skc_refcnt
#define tw_hash __tw_common.skc_hash
#define tw_prot __tw_common.skc_prot
#define tw_net __tw_common.skc_net
#define tw_daddr __tw_common.skc_daddr
#define tw_rcv_saddr __tw_common.skc_rcv_saddr
#define tw_dport __tw_common.skc_dport
#define tw_num __tw_common.skc_num
#define tw_cookie __tw_common.skc_cookie
#define tw_dr __tw_common.skc_tw_dr
	volatile unsigned char tw_substate;
	unsigned char tw_rcv_wscale;
	__be16 tw_sport;
	/* The widths 1 + 1 + 20 + 2 + 8 add up to 32, filling one unsigned int. Neighbouring
	   bit-fields share that word, so writing one rewrites the others, and concurrent writers need
	   a common lock. */
	unsigned int tw_kill : 1, tw_transparent : 1, tw_flowlabel : 20, tw_pad : 2, tw_tos : 8;
	u32 tw_txhash;
	u32 tw_priority;
	unsigned char tw_ipv6only;
	struct timer_list tw_timer;
	struct inet_bind_bucket *tw_tb;
};

static inline struct inet_timewait_sock *inet_twsk(const struct sock *sk)
{
	/* Valid only once the state shows a time-wait socket. A full or request socket shares just the
	   common part, and the fields behind it would be read from unrelated memory. */
	return (struct inet_timewait_sock *)sk;
}

__BEGIN_DECLS
struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, struct inet_timewait_death_row *dr,
					   const int state);
void inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo);
void __inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo, bool rearm);
void inet_twsk_deschedule_put(struct inet_timewait_sock *tw);
void inet_twsk_put(struct inet_timewait_sock *tw);
void inet_twsk_free(struct inet_timewait_sock *tw);
void inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo);
void inet_twsk_purge(struct inet_hashinfo *hashinfo, int family);
__END_DECLS

static inline void inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, false); }
/* Ends in the same function as inet_twsk_schedule; only the last argument tells a new timeout for
   a scheduled socket from the first scheduling. */
static inline void inet_twsk_reschedule(struct inet_timewait_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, true); }

#endif
