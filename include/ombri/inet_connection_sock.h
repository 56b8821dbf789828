/* The connection socket: the part of a TCP socket that does not depend on TCP's state
 * machine (its bind bucket, the listener's request and accept queues, the transmit timers)
 * and the operations on it. */
#ifndef OMBRI_INET_CONNECTION_SOCK_H
#define OMBRI_INET_CONNECTION_SOCK_H

#include <ombri/inet_sock.h>
#include <ombri/request_sock.h>

/* Holds the connection state shared by the timers, the accept queue and the address-family code,
   with inline helpers that change it. inet_csk turns a socket pointer into this wider record, and
   the other helpers go through it. Two timers serve several events: icsk_pending names the one the
   retransmit timer carries, and icsk_ack.pending collects the acknowledgement bits. Arming records
   the event and its deadline before starting the timer; clearing resets the record and leaves the
   timer itself alone. */
struct inet_bind_bucket;
struct tcp_congestion_ops;
struct tcp_ulp_ops;
struct flowi4;

/* The address-family operations of a connection socket. */
struct inet_connection_sock_af_ops {
	int (*queue_xmit)(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
	void (*send_check)(struct sock *sk, struct sk_buff *skb);
	int (*rebuild_header)(struct sock *sk);
	void (*sk_rx_dst_set)(struct sock *sk, const struct sk_buff *skb);
	int (*conn_request)(struct sock *sk, struct sk_buff *skb);
	struct sock *(*syn_recv_sock)(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				      struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req);
	u16 net_header_len;
	u16 net_frag_header_len;
	u16 sockaddr_len;
	int (*setsockopt)(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, struct sockopt_buf optval,
			  struct sockopt_buf optlen);
	int (*compat_setsockopt)(struct sock *sk, int level, int optname, struct sockopt_buf optval,
				 unsigned int optlen);
	int (*compat_getsockopt)(struct sock *sk, int level, int optname, struct sockopt_buf optval,
				 struct sockopt_buf optlen);
	void (*addr2sockaddr)(struct sock *sk, struct sockaddr *);
	void (*mtu_reduced)(struct sock *sk);
};

struct inet_connection_sock {
	/* Must stay the first member: inet_csk casts a socket pointer directly to this structure. */
	struct inet_sock icsk_inet;
	struct request_sock_queue icsk_accept_queue;
	struct inet_bind_bucket *icsk_bind_hash;
	struct hlist_node icsk_listen_portaddr_node; /* in the listeners' lhash2 bucket */
	/* Deadline in jiffies, an absolute time and not a delay, for the event named in icsk_pending. */
	unsigned long icsk_timeout;
	struct timer_list icsk_retransmit_timer;
	struct timer_list icsk_delack_timer;
	__u32 icsk_rto;
	__u32 icsk_pmtu_cookie;
	const struct tcp_congestion_ops *icsk_ca_ops;
	const struct inet_connection_sock_af_ops *icsk_af_ops;
	const struct tcp_ulp_ops *icsk_ulp_ops;
	void *icsk_ulp_data;
	void (*icsk_clean_acked)(struct sock *sk, u32 acked_seq);
	unsigned int (*icsk_sync_mss)(struct sock *sk, u32 pmtu);
	/* The three fields fill exactly one byte, so the congestion state can take values from 0 to
	   63. */
	__u8 icsk_ca_state : 6, icsk_ca_setsockopt : 1, icsk_ca_dst_locked : 1;
	__u8 icsk_retransmits;
	/* Zero when nothing is pending, otherwise one ICSK_TIME_ value. It holds a single event, so
	   arming another replaces the earlier one. */
	__u8 icsk_pending;
	__u8 icsk_backoff;
	__u8 icsk_syn_retries;
	__u8 icsk_probes_out;
	__u16 icsk_ext_hdr_len;
	/* Delayed-ACK state. inet_csk_delack_init zeroes the whole group, so a field added here starts
	   at zero as well. */
	struct {
		__u8 pending;
		__u8 quick;
		__u8 pingpong;
		__u8 blocked;
		__u32 ato;
		unsigned long timeout;
		__u32 lrcvtime;
		__u16 last_seg_size;
		__u16 rcv_mss;
	} icsk_ack;
	struct {
		int enabled;
		int search_high;
		int search_low;
		int probe_size;
		u32 probe_timestamp;
	} icsk_mtup;
	u32 icsk_probes_tstamp;
	u32 icsk_user_timeout;
	/* Private space for the congestion-control algorithm: 104 bytes as 13 words of 64 bits, which
	   also gives it 8-byte alignment. An algorithm's state must fit in it. */
	u64 icsk_ca_priv[104 / sizeof(u64)];
};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	/* The cast also drops const, so a function given a const socket can still write through the
	   result; keeping such a socket unchanged is up to the caller. */
	return (struct inet_connection_sock *)sk;
}

/* These are plain numbers, not bits, and must not be combined. ICSK_TIME_DACK selects the
   delayed-ACK timer; the reset helper puts the events it accepts besides that one on the
   retransmit timer. */
#define ICSK_TIME_RETRANS 1
#define ICSK_TIME_DACK 2
#define ICSK_TIME_PROBE0 3
#define ICSK_TIME_EARLY_RETRANS 4
#define ICSK_TIME_LOSS_PROBE 5
#define ICSK_TIME_REO_TIMEOUT 6

/* Both limits are in jiffies, since they are multiples of HZ: one second and 120 seconds. */
#define TCP_TIMEOUT_INIT ((unsigned)(1 * HZ))
#define TCP_RTO_MAX ((unsigned)(120 * HZ))

/* Values of sk_reuse. */
#define SK_NO_REUSE 0
#define SK_CAN_REUSE 1
#define SK_FORCE_REUSE 2

__BEGIN_DECLS
bool inet_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard);
bool inet_rcv_saddr_any(const struct sock *sk);
void inet_csk_update_fastreuse(struct inet_bind_bucket *tb, struct sock *sk);
int inet_csk_get_port(struct sock *sk, unsigned short snum);
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err, bool kern);
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(struct timer_list *),
			       void (*delack_handler)(struct timer_list *),
			       void (*keepalive_handler)(struct timer_list *));
void inet_csk_clear_xmit_timers(struct sock *sk);
void inet_csk_delete_keepalive_timer(struct sock *sk);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);
struct dst_entry *inet_csk_route_req(const struct sock *sk, struct flowi4 *fl4, const struct request_sock *req);
struct dst_entry *inet_csk_route_child_sock(const struct sock *sk, struct sock *newsk,
					    const struct request_sock *req);
int inet_rtx_syn_ack(const struct sock *parent, struct request_sock *req);
void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout);
bool inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req);
void inet_csk_reqsk_queue_drop_and_put(struct sock *sk, struct request_sock *req);
struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, const gfp_t priority);
void inet_csk_destroy_sock(struct sock *sk);
void inet_csk_prepare_forced_close(struct sock *sk);
int inet_csk_listen_start(struct sock *sk, int backlog);
void inet_csk_listen_stop(struct sock *sk);
struct sock *inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child);
struct sock *inet_csk_complete_hashdance(struct sock *sk, struct sock *child, struct request_sock *req,
					 bool own_req);
void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
int inet_csk_compat_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval,
			       struct sockopt_buf optlen);
int inet_csk_compat_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval,
			       unsigned int optlen);
struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu);
__END_DECLS

static inline void inet_csk_reqsk_queue_added(struct sock *sk)
{
	reqsk_queue_added(&inet_csk(sk)->icsk_accept_queue);
}
static inline int inet_csk_reqsk_queue_len(const struct sock *sk)
{
	return reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue);
}
static inline bool inet_csk_reqsk_queue_is_full(const struct sock *sk)
{
	/* Full is reached at equality: with a limit of 5, five queued requests are enough. A limit of
	   0 makes the queue full even when it is empty. */
	return inet_csk_reqsk_queue_len(sk) >= (int)sk->sk_max_ack_backlog;
}
/* ACK scheduling bits of icsk_ack.pending. */
#define ICSK_ACK_SCHED 1
/* Unlike the event numbers above, these are separate bits and several can be set together. */
#define ICSK_ACK_TIMER 2
#define ICSK_ACK_PUSHED 4
#define ICSK_ACK_PUSHED2 8
#define ICSK_ACK_NOW 16

/* Just notes that an acknowledgement is owed. It starts no timer; inet_csk_reset_xmit_timer with
   ICSK_TIME_DACK does that. */
static inline void inet_csk_schedule_ack(struct sock *sk) { inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED; }
static inline int inet_csk_ack_scheduled(const struct sock *sk)
{
	/* Returns the masked bit, and the other pending bits do not affect the answer. */
	return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED;
}

/* Stops the event the retransmit or the delayed-ACK timer carries (the timers themselves run
 * out and find nothing to do). */
static inline void inet_csk_clear_xmit_timer(struct sock *sk, const int what)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	/* Either value clears icsk_pending whatever event it holds at the time. A value that matches
	   neither branch changes nothing. */
	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
		icsk->icsk_pending = 0;
	} else if (what == ICSK_TIME_DACK) {
		/* Drops all the ACK bits, not just ICSK_ACK_TIMER, so an acknowledgement that was
		   scheduled is forgotten too. */
		icsk->icsk_ack.pending = 0;
		icsk->icsk_ack.blocked = 0;
	}
}

/* Arms the retransmit timer for one of its events, or the delayed-ACK timer, when from
 * now; a time-out above max_when is a caller's bug and is clamped to it. */
static inline void inet_csk_reset_xmit_timer(struct sock *sk, const int what, unsigned long when,
					     const unsigned long max_when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	/* With max_when at TCP_RTO_MAX, a request for 200 * HZ is cut to 120 * HZ. */
	if (when > max_when)
		when = max_when;
	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0 || what == ICSK_TIME_LOSS_PROBE ||
	    what == ICSK_TIME_REO_TIMEOUT) {
		/* The event and its deadline are stored before the timer is armed, so a handler that runs
		   at once already finds them. */
		icsk->icsk_pending = (u8)what;
		icsk->icsk_timeout = jiffies + when;
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
	} else if (what == ICSK_TIME_DACK) {
		/* Adds to the bits and does not overwrite them: a scheduled ACK (1) becomes 3, and the
		   note that an ACK is owed survives. */
		icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
		icsk->icsk_ack.timeout = jiffies + when;
		sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
	}
}

static inline void inet_csk_delack_init(struct sock *sk) { memset(&inet_csk(sk)->icsk_ack, 0, sizeof(inet_csk(sk)->icsk_ack)); }

#endif
