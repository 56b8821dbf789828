/* A connection request: the small record a listening connection protocol keeps for a
 * connection that has not become a full sock yet. It begins with a sock_common so that it
 * stands in the established table like a sock, and waits on its listener's accept queue
 * once its child exists. */
#ifndef OMBRI_REQUEST_SOCK_H
#define OMBRI_REQUEST_SOCK_H

#include <ombri/sock.h>

struct saved_syn {
	u32 mac_hdrlen;
	u32 network_hdrlen;
	u32 tcp_hdrlen;
	u8 data[];
};

struct request_sock {
	struct sock_common __req_common;
#define rsk_refcnt __req_common.skc_refcnt
#define rsk_hash __req_common.skc_hash
#define rsk_listener __req_common.skc_listener
#define rsk_window_clamp __req_common.skc_window_clamp
#define rsk_rcv_wnd __req_common.skc_rcv_wnd
	struct request_sock *dl_next;
	u16 mss;
	u8 num_retrans;
	u8 cookie_ts : 1;
	u8 num_timeout : 7;
	u32 ts_recent;
	struct timer_list rsk_timer;
	const struct request_sock_ops *rsk_ops;
	struct sock *sk;
	struct saved_syn *saved_syn;
	u32 secid;
	u32 peer_secid;
};

static inline struct request_sock *inet_reqsk(const struct sock *sk) { return (struct request_sock *)sk; }
static inline struct sock *req_to_sk(struct request_sock *req) { return (struct sock *)req; }

/* Fast Open's share of a listener: requests that ended in a reset wait on their own list,
 * still counted against the limit. */
struct fastopen_queue {
	struct request_sock *rskq_rst_head;
	struct request_sock *rskq_rst_tail;
	spinlock_t lock;
	int qlen;
	int max_qlen;
	void *ctx;
};

struct request_sock_queue {
	spinlock_t rskq_lock;
	u8 rskq_defer_accept;
	u32 synflood_warned;
	atomic_t qlen;
	atomic_t young;
	struct request_sock *rskq_accept_head;
	struct request_sock *rskq_accept_tail;
	struct fastopen_queue fastopenq;
};

__BEGIN_DECLS
void reqsk_queue_alloc(struct request_sock_queue *queue);
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset);
void reqsk_free(struct request_sock *req);
__END_DECLS

/* A request of `ops` for `sk_listener`, holding the listener when `attach_listener`; its
 * count stays 0 until the caller publishes it. */
static inline struct request_sock *reqsk_alloc(const struct request_sock_ops *ops, struct sock *sk_listener,
					       bool attach_listener)
{
	struct request_sock *req = (struct request_sock *)kmem_cache_alloc(ops->slab, GFP_ATOMIC | __GFP_NOWARN);
	if (!req)
		return nullptr;
	sk_common_clear_keep_chain(&req->__req_common, ops->obj_size);
	req->rsk_listener = nullptr;
	if (attach_listener) {
		if (unlikely(!refcount_inc_not_zero(&sk_listener->sk_refcnt))) {
			kmem_cache_free(ops->slab, req);
			return nullptr;
		}
		req->rsk_listener = sk_listener;
	}
	req->rsk_ops = ops;
	req->__req_common.skc_net = sock_net(sk_listener);
	refcount_set(&req->rsk_refcnt, 0);
	return req;
}

static inline void reqsk_put(struct request_sock *req)
{
	if (refcount_dec_and_test(&req->rsk_refcnt))
		reqsk_free(req);
}

static inline bool reqsk_queue_empty(const struct request_sock_queue *queue)
{
	return READ_ONCE(queue->rskq_accept_head) == nullptr;
}

/* The first request of the accept queue, unlinked, with the listener's backlog count. */
static inline struct request_sock *reqsk_queue_remove(struct request_sock_queue *queue, struct sock *parent)
{
	spin_lock_bh(&queue->rskq_lock);
	struct request_sock *req = queue->rskq_accept_head;
	if (req) {
		WRITE_ONCE(parent->sk_ack_backlog, parent->sk_ack_backlog - 1);
		WRITE_ONCE(queue->rskq_accept_head, req->dl_next);
		if (queue->rskq_accept_head == nullptr)
			queue->rskq_accept_tail = nullptr;
	}
	spin_unlock_bh(&queue->rskq_lock);
	return req;
}

static inline void reqsk_queue_removed(struct request_sock_queue *queue, const struct request_sock *req)
{
	if (req->num_timeout == 0)
		atomic_dec(&queue->young);
	atomic_dec(&queue->qlen);
}
static inline void reqsk_queue_added(struct request_sock_queue *queue)
{
	atomic_inc(&queue->young);
	atomic_inc(&queue->qlen);
}
static inline int reqsk_queue_len(const struct request_sock_queue *queue) { return atomic_read(&queue->qlen); }
static inline int reqsk_queue_len_young(const struct request_sock_queue *queue)
{
	return atomic_read(&queue->young);
}

#endif
