// The socket error queue and the reports it carries: queueing and dequeuing with their
// receive-memory charge, transmit timestamps and Wi-Fi acknowledgement status.
#include <ombri/capability.h>
#include <ombri/export.h>
#include <ombri/sock.h>
#include <ombri/timekeeping.h>
#include <ombri/user_namespace.h>

namespace {
// Returns the charge made by sock_queue_err_skb, so truesize must stay the same while the report
// is queued.
void sock_rmem_free(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	atomic_sub((int)skb->truesize, &sk->sk_rmem_alloc);
}

// Null counts as not ICMP, so the dequeue can pass the result of an empty queue.
bool is_icmp_err_skb(const struct sk_buff *skb)
{
	return skb && (SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP ||
		       SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP6);
}
} // namespace

// On success the queue owns skb; on -ENOMEM the caller still does and has to free it. Reaching the
// limit already counts as full: with 900 bytes charged, a truesize of 100 and a limit of 1000, the
// report is refused.
int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb)
{
	if (atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize >= READ_ONCE(sk->sk_rcvbuf))
		return -ENOMEM;
	// The previous owner must be released before sk and destructor are overwritten, or its charge
	// would never be returned.
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rmem_free;
	atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
	skb->pkt_type = PACKET_OUTGOING;
	skb_dst_force(skb);
	skb_queue_tail(&sk->sk_error_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_error_report(sk);
	return 0;
}
EXPORT_SYMBOL(sock_queue_err_skb);

// Takes the oldest report and brings sk_err in line with the one behind it. A following ICMP
// report supplies its errno; if an ICMP report was taken and none follows directly, sk_err is
// cleared. While reports remain, the callback runs again to announce the next.
struct sk_buff *sock_dequeue_err_skb(struct sock *sk)
{
	struct sk_buff_head *q = &sk->sk_error_queue;
	struct sk_buff *skb, *skb_next = nullptr;
	bool icmp_next = false;
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	skb = __skb_dequeue(q);
	if (skb && (skb_next = skb_peek(q))) {
		icmp_next = is_icmp_err_skb(skb_next);
		if (icmp_next)
			sk->sk_err = (int)SKB_EXT_ERR(skb_next)->ee.ee_errno;
	}
	spin_unlock_irqrestore(&q->lock, flags);

	if (is_icmp_err_skb(skb) && !icmp_next)
		sk->sk_err = 0;
	if (skb_next)
		sk->sk_error_report(sk);
	return skb;
}
EXPORT_SYMBOL(sock_dequeue_err_skb);

// The clone holds its own socket reference, which sock_efree drops when the clone is freed. Null
// means no socket, a socket without users left, or no memory.
struct sk_buff *skb_clone_sk(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	if (!sk || !refcount_inc_not_zero(&sk->sk_refcnt))
		return nullptr;
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone) {
		sock_put(sk);
		return nullptr;
	}
	clone->sk = sk;
	clone->destructor = sock_efree;
	return clone;
}
EXPORT_SYMBOL(skb_clone_sk);

namespace {

void __skb_complete_tx_timestamp(struct sk_buff *skb, struct sock *sk, int tstype, bool opt_stats)
{
	BUILD_BUG_ON(sizeof(struct sock_exterr_skb) > sizeof(skb->cb));
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	// The report is built in skb->cb, so whatever a lower layer kept there is lost.
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
	serr->ee.ee_info = (u32)tstype;
	serr->opt_stats = opt_stats;
	serr->header.iif = skb->dev ? skb->skb_iif : 0;
	if (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID) {
		serr->ee.ee_data = skb_shinfo(skb)->tskey;
		// For TCP the key is reported relative to the socket's own: tskey 5000 with sk_tskey 4000
		// gives 1000.
		if (sk_is_tcp_stream(sk))
			serr->ee.ee_data -= sk->sk_tskey;
	}
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}

// Reports that carry packet data go only where the setting allows it or to a socket opened
// with raw-network rights.
bool skb_may_tx_timestamp(struct sock *sk, bool tsonly)
{
	if (!sysctl_tstamp_allow_data && !tsonly) {
		bool ret = false;
		// The lock keeps sk_socket and its file from being detached during the check.
		read_lock_bh(&sk->sk_callback_lock);
		if (sk->sk_socket && sk->sk_socket->file)
			ret = file_ns_capable(sk->sk_socket->file, &init_user_ns, CAP_NET_RAW);
		read_unlock_bh(&sk->sk_callback_lock);
		return ret;
	}
	return true;
}

} // namespace

// Consumes skb on every path: it is either queued as the report or freed.
void skb_complete_tx_timestamp(struct sk_buff *skb, struct skb_shared_hwtstamps *hwtstamps)
{
	struct sock *sk = skb->sk;
	if (!skb_may_tx_timestamp(sk, false))
		goto err;
	// The sock may be going: a report goes only to one that still has users.
	if (likely(refcount_inc_not_zero(&sk->sk_refcnt))) {
		*skb_hwtstamps(skb) = *hwtstamps;
		__skb_complete_tx_timestamp(skb, sk, SCM_TSTAMP_SND, false);
		sock_put(sk);
		return;
	}
err:
	kfree_skb(skb);
}
EXPORT_SYMBOL(skb_complete_tx_timestamp);

void __skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps, struct sock *sk, int tstype)
{
	if (!sk)
		return;
	// While a hardware timestamp is pending, the software one is suppressed unless the socket
	// asked for both.
	if (!hwtstamps && !(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_TX_SWHW) &&
	    (skb_shinfo(orig_skb)->tx_flags & SKBTX_IN_PROGRESS))
		return;
	bool tsonly = sk->sk_tsflags & SOF_TIMESTAMPING_OPT_TSONLY;
	if (!skb_may_tx_timestamp(sk, tsonly))
		return;

	struct sk_buff *skb;
	// No TCP sock exists yet to supply its statistics report.
	bool opt_stats = false;
	// A timestamp-only report is an empty buffer, so the flags and the key that identify the send
	// are copied by hand.
	if (tsonly) {
		skb = __alloc_skb(0, GFP_ATOMIC, 0, -1);
		if (!skb)
			return;
		skb_shinfo(skb)->tx_flags |= skb_shinfo(orig_skb)->tx_flags & (SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP |
										 SKBTX_SCHED_TSTAMP);
		skb_shinfo(skb)->tskey = skb_shinfo(orig_skb)->tskey;
	} else {
		skb = skb_clone(orig_skb, GFP_ATOMIC);
		if (!skb)
			return;
	}
	if (hwtstamps)
		*skb_hwtstamps(skb) = *hwtstamps;
	else
		skb->tstamp = ktime_get_real();
	__skb_complete_tx_timestamp(skb, sk, tstype, opt_stats);
}
EXPORT_SYMBOL(__skb_tstamp_tx);

void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps)
{
	__skb_tstamp_tx(orig_skb, hwtstamps, orig_skb->sk, SCM_TSTAMP_SND);
}
EXPORT_SYMBOL(skb_tstamp_tx);

void skb_complete_wifi_ack(struct sk_buff *skb, bool acked)
{
	struct sock *sk = skb->sk;
	// Starts non-zero, so a socket without users left leads to the same free as a refused report.
	int err = 1;
	skb->wifi_acked_valid = 1;
	skb->wifi_acked = acked;
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_TXSTATUS;
	if (likely(refcount_inc_not_zero(&sk->sk_refcnt))) {
		err = sock_queue_err_skb(sk, skb);
		sock_put(sk);
	}
	if (err)
		kfree_skb(skb);
}
EXPORT_SYMBOL(skb_complete_wifi_ack);
