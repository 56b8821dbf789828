// Connection requests: the listener's queue records, Fast Open's reset list and the freeing
// of a request whose last reference went.
#include <ombri/bug.h>
#include <ombri/jiffies.h>
#include <ombri/slab.h>
#include <ombri/tcp.h>

extern "C" {

void reqsk_queue_alloc(struct request_sock_queue *queue)
{
	spin_lock_init(&queue->rskq_lock);
	spin_lock_init(&queue->fastopenq.lock);
	queue->fastopenq.rskq_rst_head = nullptr;
	queue->fastopenq.rskq_rst_tail = nullptr;
	queue->fastopenq.qlen = 0;
	queue->rskq_accept_head = nullptr;
}

/* A Fast Open request leaves its child. One that ended in a reset while its listener still
 * listens stays on the reset list for 60 s, counted against the limit, so that connections
 * provoking resets cannot refill the Fast Open queue at once. */
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset)
{
	struct sock *lsk = req->rsk_listener;
	struct fastopen_queue *fastopenq = &inet_csk(lsk)->icsk_accept_queue.fastopenq;

	RCU_INIT_POINTER(tcp_sk(sk)->fastopen_rsk, nullptr);
	spin_lock_bh(&fastopenq->lock);
	fastopenq->qlen--;
	tcp_rsk(req)->tfo_listener = false;
	if (req->sk) // the child waits on the accept queue, which still holds the request
		goto out;
	if (!reset || lsk->sk_state != TCP_LISTEN) {
		spin_unlock_bh(&fastopenq->lock);
		reqsk_put(req);
		return;
	}
	req->rsk_timer.expires = jiffies + 60 * HZ;
	if (fastopenq->rskq_rst_head == nullptr)
		fastopenq->rskq_rst_head = req;
	else
		fastopenq->rskq_rst_tail->dl_next = req;
	req->dl_next = nullptr;
	fastopenq->rskq_rst_tail = req;
	fastopenq->qlen++;
out:
	spin_unlock_bh(&fastopenq->lock);
}

void reqsk_free(struct request_sock *req)
{
	WARN_ON_ONCE(refcount_read(&req->rsk_refcnt) != 0);
	if (req->rsk_ops->destructor)
		req->rsk_ops->destructor(req);
	if (req->rsk_listener)
		sock_put(req->rsk_listener);
	kfree(req->saved_syn);
	kmem_cache_free(req->rsk_ops->slab, req);
}

}
