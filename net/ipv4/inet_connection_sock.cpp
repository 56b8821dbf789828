// The connection socket: local ports with their bind-conflict rules, listen and the
// listener's queues of requests and accepted children, cloning children, and the timers.
#include <ombri/bottom_half.h>
#include <ombri/bug.h>
#include <ombri/fcntl.h>
#include <ombri/inet_hashtables.h>
#include <ombri/inet_timewait_sock.h>
#include <ombri/jiffies.h>
#include <ombri/prandom.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/security.h>
#include <ombri/sock_reuseport.h>
#include <ombri/tcp.h>
#include <ombri/netns_ipv4.h>

namespace {

bool ipv6_addr_any(const u8 *a)
{
	for (int i = 0; i < 16; i++)
		if (a[i])
			return false;
	return true;
}
bool ipv6_addr_v4mapped(const u8 *a)
{
	for (int i = 0; i < 10; i++)
		if (a[i])
			return false;
	return a[10] == 0xff && a[11] == 0xff;
}

bool ipv4_rcv_saddr_equal(__be32 sk1_rcv_saddr, __be32 sk2_rcv_saddr, bool sk2_ipv6only, bool match_sk1_wildcard,
			  bool match_sk2_wildcard)
{
	if (sk2_ipv6only)
		return false;
	if (sk1_rcv_saddr == sk2_rcv_saddr)
		return true;
	return (match_sk1_wildcard && !sk1_rcv_saddr) || (match_sk2_wildcard && !sk2_rcv_saddr);
}

bool ipv6_rcv_saddr_equal(const u8 *sk1_v6, const u8 *sk2_v6, __be32 sk1_v4, __be32 sk2_v4, bool sk1_ipv6only,
			  bool sk2_ipv6only, bool match_sk1_wildcard, bool match_sk2_wildcard)
{
	bool sk1_mapped = ipv6_addr_v4mapped(sk1_v6), sk2_mapped = ipv6_addr_v4mapped(sk2_v6);
	bool sk1_any = ipv6_addr_any(sk1_v6), sk2_any = ipv6_addr_any(sk2_v6);
	if (sk1_mapped && sk2_mapped)
		return ipv4_rcv_saddr_equal(sk1_v4, sk2_v4, sk2_ipv6only, match_sk1_wildcard, match_sk2_wildcard);
	if (sk1_any && sk2_any)
		return true;
	if (sk2_any && match_sk2_wildcard && !(sk2_ipv6only && sk1_mapped))
		return true;
	if (sk1_any && match_sk1_wildcard && !(sk1_ipv6only && sk2_mapped))
		return true;
	return !memcmp(sk1_v6, sk2_v6, 16);
}

// The shortcut that lets a SO_REUSEPORT socket join a bucket without walking its owners. It needs
// the recorded uid to match and the socket to be in no reuseport group yet. FASTREUSEPORT_ANY then
// accepts any address; otherwise the socket must overlap the recorded one.
bool inet_reuseport_bucket_match(struct inet_bind_bucket *tb, struct sock *sk)
{
	if (tb->fastreuseport <= 0 || !sk->sk_reuseport || rcu_access_pointer(sk->sk_reuseport_cb))
		return false;
	if (!uid_eq(tb->fastuid, sock_i_uid(sk)))
		return false;
	if (tb->fastreuseport == FASTREUSEPORT_ANY)
		return true;
	// The recorded address may be the wildcard; the joining socket's may not.
	if (tb->fast_sk_family == AF_INET6)
		return ipv6_rcv_saddr_equal(tb->fast_v6_rcv_saddr, sk->__sk_common.skc_v6_rcv_saddr,
					    tb->fast_rcv_saddr, sk->sk_rcv_saddr, tb->fast_ipv6_only,
					    sk->sk_ipv6only, true, false);
	return ipv4_rcv_saddr_equal(tb->fast_rcv_saddr, sk->sk_rcv_saddr, sk->sk_ipv6only, true, false);
}

// Walks the bucket's owners and returns true at the first that sk cannot share the port with. The
// caller holds the chain's lock. With relax false, two SO_REUSEADDR sockets still conflict when
// their addresses overlap; with reuseport_allowed false, SO_REUSEPORT earns no exemption.
bool inet_bind_conflict_check(struct sock *sk, struct inet_bind_bucket *tb, bool relax, bool reuseport_allowed)
{
	bool reuse = sk->sk_reuse;
	bool port_reuse = sk->sk_reuseport && reuseport_allowed;
	kuid_t uid = sock_i_uid(sk);
	struct sock *sk2;
	// The owners are full and time-wait sockets; only fields of their common header are read,
	// except the owner of a full one.
	hlist_for_each_entry(sk2, &tb->owners, sk_bind_node) {
		// A socket that is already bound, as when listen repeats the port check, must not conflict
		// with itself.
		if (sk2 == sk)
			continue;
		// Sockets bound to two different devices never meet. If either is unbound it can receive
		// on the other's device, so the pair is still checked.
		if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if && sk->sk_bound_dev_if != sk2->sk_bound_dev_if)
			continue;
		// The pair clashes only if neither option lets them share. SO_REUSEADDR needs both sockets
		// to set it and the owner not to be listening; SO_REUSEPORT needs both to set it, sk to be
		// in no group yet and the uids to be equal. A time-wait owner skips the uid test, having
		// no full socket to read it from.
		if ((!reuse || !sk2->sk_reuse || sk2->sk_state == TCP_LISTEN) &&
		    (!port_reuse || !sk2->sk_reuseport || rcu_access_pointer(sk->sk_reuseport_cb) ||
		     (sk2->sk_state != TCP_TIME_WAIT && !uid_eq(uid, sock_i_uid(sk2))))) {
			if (inet_rcv_saddr_equal(sk, sk2, true))
				return true;
		}
		// Reached by pairs that SO_REUSEADDR would let share. The strict caller wants a port free
		// of them too, so overlapping addresses count as a conflict.
		if (!relax && reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN) {
			if (inet_rcv_saddr_equal(sk, sk2, true))
				return true;
		}
	}
	return false;
}

/* An automatic port: odd offsets first (connect-time selection starts on the even ones),
 * with SO_REUSEADDR the lower half of the range before the upper. Returns the port's bind
 * chain locked, with its bucket or none in *tb_ret. */
struct inet_bind_hashbucket *inet_bind_pick_port(struct sock *sk, struct inet_bind_bucket **tb_ret, int *port_ret)
{
	struct inet_hashinfo *hinfo = sk_hashinfo(sk);
	struct net *net = sock_net(sk);
	const int l3mdev = 0;
	int attempt_half = sk->sk_reuse == SK_CAN_REUSE ? 1 : 0;
	int low, high, port, i;
	u32 remaining, offset;

other_half_scan:
	inet_get_local_port_range(net, &low, &high);
	high++;
	// Fewer than four ports are not worth halving, so the whole range is scanned once.
	if (high - low < 4)
		attempt_half = 0;
	if (attempt_half) {
		// The half is rounded to an even distance from low, so odd and even offsets mean the same
		// ports in both halves. For ports 32768 to 60999, high is 61000 here, the size 28232 and
		// half 46884.
		int half = low + (((high - low) >> 2) << 1);
		if (attempt_half == 1)
			high = half;
		else
			low = half;
	}
	remaining = (u32)(high - low);
	// An even count keeps the parity of the offset when the scan wraps by subtracting remaining.
	if (likely(remaining > 1))
		remaining &= ~1U;
	offset = prandom_u32() % remaining;
	offset |= 1U;

other_parity_scan:
	port = low + (int)offset;
	for (i = 0; i < (int)remaining; i += 2, port += 2) {
		// The first port wraps too, so a one-port range gives that port.
		if (unlikely(port >= high))
			port -= (int)remaining;
		if (inet_is_local_reserved_port(net, (unsigned short)port))
			continue;
		struct inet_bind_hashbucket *head = &hinfo->bhash[inet_bhashfn(net, (u16)port, hinfo->bhash_size)];
		spin_lock_bh(&head->lock);
		struct inet_bind_bucket *tb = inet_bind_bucket_find(head, net, l3mdev, (unsigned short)port);
		// Both relaxations are off: an automatic port should be one that the socket need not share
		// with an overlapping owner.
		if (!tb || !inet_bind_conflict_check(sk, tb, false, false)) {
			*port_ret = port;
			*tb_ret = tb;
			// The chain stays locked, so no other socket can take the port before the caller has
			// bound it.
			return head;
		}
		// The lock must go before cond_resched(), which may sleep.
		spin_unlock_bh(&head->lock);
		cond_resched();
	}
	// The first pass used an odd offset, so this makes it even and the scan repeats for the other
	// parity. After that pass it turns odd and the loop ends: 7, then 6, then 5 stops. From 0 it
	// wraps to the largest u32, which is odd as well.
	offset--;
	if (!(offset & 1))
		goto other_parity_scan;
	// The lower half is exhausted; the rescan reads the range again and takes the upper half.
	if (attempt_half == 1) {
		attempt_half = 2;
		goto other_half_scan;
	}
	return nullptr;
}

// Sleeps until the accept queue has an entry. Called with the socket locked and returns with it
// locked, though the lock is dropped while waiting, so the caller's earlier checks may be stale.
// Returns 0 only when a request is queued.
int inet_csk_wait_for_connect(struct sock *sk, long timeo)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	DEFINE_WAIT(wait);
	int err;
	for (;;) {
		// The task joins the wait queue before the lock is released and the queue tested again, so
		// a child arriving in between still wakes it. The exclusive wait keeps one arrival from
		// waking every accepting task.
		prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		release_sock(sk);
		if (reqsk_queue_empty(&icsk->icsk_accept_queue))
			timeo = schedule_timeout(timeo);
		lock_sock(sk);
		err = 0;
		// A queued child wins over a signal or an expired timeout that came at the same moment.
		if (!reqsk_queue_empty(&icsk->icsk_accept_queue))
			break;
		err = -EINVAL;
		// The listener may have been closed while the lock was released.
		if (sk->sk_state != TCP_LISTEN)
			break;
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			break;
		err = -EAGAIN;
		if (!timeo)
			break;
	}
	finish_wait(sk_sleep(sk), &wait);
	return err;
}

// Takes the request out of the established table and stops its timer. Among racing callers only
// the one that removed the entry gets true, and that one settles the counts and the table's
// reference.
bool inet_reqsk_queue_unlink(struct request_sock *req)
{
	struct sock *rsk = req_to_sk(req);
	struct inet_hashinfo *hashinfo = sk_hashinfo(rsk);
	bool found = false;
	if (!hlist_nulls_unhashed(&rsk->sk_nulls_node)) {
		spinlock_t *lock = inet_ehash_lockp(hashinfo, req->rsk_hash);
		spin_lock(lock);
		// The first test was made without the lock, so another CPU may have unlinked the request
		// since.
		if (!hlist_nulls_unhashed(&rsk->sk_nulls_node)) {
			hlist_nulls_del_init_rcu(&rsk->sk_nulls_node);
			found = true;
		}
		spin_unlock(lock);
	}
	// A timer cancelled here will not run to drop its reference, so it is dropped for it. When the
	// timer handler itself is the caller, the timer is no longer pending, which keeps
	// del_timer_sync() from waiting for its own handler.
	if (timer_pending(&req->rsk_timer) && del_timer_sync(&req->rsk_timer))
		reqsk_put(req);
	return found;
}

// Runs when a request has waited too long for the final ACK: it either resends the SYN-ACK and
// rearms with a longer timeout, or drops the request. The handler owns the timer's reference,
// which rearming keeps and dropping releases.
void inet_reqsk_timer_expired(struct timer_list *t)
{
	struct request_sock *req = from_timer(req, t, rsk_timer);
	struct sock *sk_listener = req->rsk_listener;
	struct net *net = sock_net(sk_listener);
	struct inet_connection_sock *icsk = inet_csk(sk_listener);
	struct request_sock_queue *queue = &icsk->icsk_accept_queue;
	int max_retries, thresh, qlen;
	u8 defer_accept;
	bool expire, resend;

	if (READ_ONCE(sk_listener->sk_state) != TCP_LISTEN)
		goto drop;
	max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : net->ipv4.sysctl_tcp_synack_retries;
	thresh = max_retries;
	// Old requests clogging a queue past half its size are given up sooner.
	qlen = reqsk_queue_len(queue);
	// Each turn lowers the retry limit by one and doubles the young count until that exceeds the
	// queue length, but never goes below 2. With backlog 128, 100 requests, 10 of them young, and
	// a limit of 5, the doubled count runs 20, 40, 80, 160 and the limit ends at 2. With 60 young
	// it starts at 120 and the limit stays 5.
	if ((u32)(qlen << 1) > max(8U, READ_ONCE(sk_listener->sk_max_ack_backlog))) {
		int young_x2 = reqsk_queue_len_young(queue) << 1;
		while (thresh > 2) {
			if (qlen < young_x2)
				break;
			thresh--;
			young_x2 <<= 1;
		}
	}
	defer_accept = READ_ONCE(queue->rskq_defer_accept);
	// Only max_retries changes; thresh keeps the limit worked out above, and both are used below.
	if (defer_accept)
		max_retries = defer_accept;
	if (!defer_accept) {
		expire = req->num_timeout >= thresh;
		resend = true;
	} else {
		// With deferred accept, a request whose ACK has come outlives thresh until max_retries, as
		// it is only waiting for data. Its SYN-ACK stays unsent until the last period: with
		// defer_accept 3, resending starts when num_timeout is 2.
		expire = req->num_timeout >= thresh && (!inet_rsk(req)->acked || req->num_timeout >= max_retries);
		resend = !inet_rsk(req)->acked || req->num_timeout >= defer_accept - 1;
	}
	if (req->rsk_ops->syn_ack_timeout)
		req->rsk_ops->syn_ack_timeout(req);
	// The request lives on if no resend is due, if the resend succeeds, or if the peer has already
	// acknowledged, where a failed resend does no harm. The SYN-ACK goes out inside this
	// condition, and only when resend is set.
	if (!expire && (!resend || !inet_rtx_syn_ack(sk_listener, req) || inet_rsk(req)->acked)) {
		// The first timeout ends the request's time as young; later ones must not lower the count
		// again.
		if (req->num_timeout++ == 0)
			atomic_dec(&queue->young);
		// Since num_timeout has just grown, the wait after the first expiry is twice
		// TCP_TIMEOUT_INIT, then four times, up to TCP_RTO_MAX.
		unsigned long timeo = min(TCP_TIMEOUT_INIT << req->num_timeout, TCP_RTO_MAX);
		mod_timer(&req->rsk_timer, jiffies + timeo);
		return;
	}
drop:
	inet_csk_reqsk_queue_drop_and_put(sk_listener, req);
}

// Destroys a child that nobody will accept. The caller holds the child's lock;
// inet_csk_destroy_sock() drops a reference at the end, so a caller that touches the child
// afterwards needs another.
void inet_accept_child_drop(struct sock *sk, struct request_sock *req, struct sock *child)
{
	sk->sk_prot->disconnect(child, O_NONBLOCK);
	sock_orphan(child);
	// Balances the decrement in inet_csk_destroy_sock().
	percpu_counter_inc(sk->sk_prot->orphan_count);
	if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener) {
		BUG_ON(rcu_access_pointer(tcp_sk(child)->fastopen_rsk) != req);
		BUG_ON(sk != req->rsk_listener);
		// The child's own request reference went with the accept queue's; forget it
		// without a release.
		RCU_INIT_POINTER(tcp_sk(child)->fastopen_rsk, nullptr);
	}
	inet_csk_destroy_sock(child);
}

} // namespace

extern "C" {

// The first socket's family picks the comparison. match_wildcard applies to both sides: when set,
// a wildcard on either one overlaps a specific address on the other.
bool inet_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard)
{
	if (sk->sk_family == AF_INET6)
		return ipv6_rcv_saddr_equal(sk->__sk_common.skc_v6_rcv_saddr, sk2->__sk_common.skc_v6_rcv_saddr,
					    sk->sk_rcv_saddr, sk2->sk_rcv_saddr, sk->sk_ipv6only, sk2->sk_ipv6only,
					    match_wildcard, match_wildcard);
	return ipv4_rcv_saddr_equal(sk->sk_rcv_saddr, sk2->sk_rcv_saddr, sk2->sk_ipv6only, match_wildcard,
				    match_wildcard);
}

bool inet_rcv_saddr_any(const struct sock *sk)
{
	if (sk->sk_family == AF_INET6)
		return ipv6_addr_any(sk->__sk_common.skc_v6_rcv_saddr);
	return !sk->sk_rcv_saddr;
}

// Keeps the bucket's summary of its owners, which lets inet_csk_get_port() accept a socket without
// walking them. It must run before sk joins the owners, since an empty list marks the first socket
// and starts the summary afresh.
void inet_csk_update_fastreuse(struct inet_bind_bucket *tb, struct sock *sk)
{
	kuid_t uid = sock_i_uid(sk);
	// A listening socket does not count as reusable, so its arrival clears fastreuse and later
	// sockets get the full conflict check.
	bool reuse = sk->sk_reuse && sk->sk_state != TCP_LISTEN;
	auto record = [&](signed char how) {
		tb->fastreuseport = how;
		tb->fastuid = uid;
		tb->fast_rcv_saddr = sk->sk_rcv_saddr;
		tb->fast_ipv6_only = sk->sk_ipv6only;
		tb->fast_sk_family = sk->sk_family;
		memcpy(tb->fast_v6_rcv_saddr, sk->__sk_common.skc_v6_rcv_saddr, 16);
	};
	if (hlist_empty(&tb->owners)) {
		tb->fastreuse = reuse;
		if (sk->sk_reuseport)
			record(FASTREUSEPORT_ANY);
		else
			tb->fastreuseport = 0;
	} else {
		// Later owners can only clear fastreuse, never set it: one that does not share spoils it
		// for the bucket.
		if (!reuse)
			tb->fastreuse = 0;
		if (sk->sk_reuseport) {
			// A socket outside the recorded terms replaces the record with its own address and
			// uid, and STRICT makes the next one be compared with them. This also revives a
			// summary that an owner without SO_REUSEPORT had set to 0.
			if (!inet_reuseport_bucket_match(tb, sk))
				record(FASTREUSEPORT_STRICT);
		} else {
			tb->fastreuseport = 0;
		}
	}
}

// Binds sk to port snum, or to an automatic port when it is 0. Returns 0 on success and 1 if the
// port is taken, none is free or no bucket can be allocated. Both ways of choosing the port reach
// the labels below with the chain locked, and the single unlock at the end serves them all.
int inet_csk_get_port(struct sock *sk, unsigned short snum)
{
	bool reuse = sk->sk_reuse && sk->sk_state != TCP_LISTEN;
	struct inet_hashinfo *hinfo = sk_hashinfo(sk);
	struct net *net = sock_net(sk);
	struct inet_bind_hashbucket *head;
	struct inet_bind_bucket *tb = nullptr;
	int port = snum, ret = 1;
	const int l3mdev = 0;

	if (!port) {
		head = inet_bind_pick_port(sk, &tb, &port);
		if (!head)
			return ret;
		if (!tb)
			goto tb_not_found;
		// The picker has already run the stricter conflict check under this same lock.
		goto success;
	}
	head = &hinfo->bhash[inet_bhashfn(net, (u16)port, hinfo->bhash_size)];
	spin_lock_bh(&head->lock);
	tb = inet_bind_bucket_find(head, net, l3mdev, (unsigned short)port);
	if (tb)
		goto tb_found;
tb_not_found:
	tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, net, head, (u16)port, l3mdev);
	if (!tb)
		goto fail_unlock;
tb_found:
	// A new bucket, or one without owners, has nobody to conflict with.
	if (!hlist_empty(&tb->owners)) {
		if (sk->sk_reuse == SK_FORCE_REUSE)
			goto success;
		if ((tb->fastreuse > 0 && reuse) || inet_reuseport_bucket_match(tb, sk))
			goto success;
		// The caller asked for this very port, so sharing through SO_REUSEADDR or SO_REUSEPORT is
		// allowed here, unlike in the automatic choice.
		if (inet_bind_conflict_check(sk, tb, true, true))
			goto fail_unlock;
	}
success:
	inet_csk_update_fastreuse(tb, sk);
	// A socket that was bound earlier and now listens is already among the owners and must not be
	// added twice.
	if (!inet_csk(sk)->icsk_bind_hash)
		inet_bind_hash(sk, tb, (u16)port);
	WARN_ON(inet_csk(sk)->icsk_bind_hash != tb);
	ret = 0;
fail_unlock:
	spin_unlock_bh(&head->lock);
	return ret;
}

// Takes the oldest finished child off the listener's queue, waiting if the socket is blocking. On
// failure it returns null and sets *err; on success *err is left untouched.
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err, bool kern)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct request_sock_queue *queue = &icsk->icsk_accept_queue;
	struct request_sock *req;
	struct sock *newsk;
	int error;

	lock_sock(sk);
	error = -EINVAL;
	if (sk->sk_state != TCP_LISTEN)
		goto out_err;
	if (reqsk_queue_empty(queue)) {
		long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
		error = -EAGAIN;
		// A zero timeout means a non-blocking call, which fails with -EAGAIN at once.
		if (!timeo)
			goto out_err;
		error = inet_csk_wait_for_connect(sk, timeo);
		if (error)
			goto out_err;
	}
	req = reqsk_queue_remove(queue, sk);
	newsk = req->sk;
	if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener) {
		// A Fast Open child still waiting for its final ACK keeps its request.
		spin_lock_bh(&queue->fastopenq.lock);
		// Tested again under the lock, as the final ACK may clear tfo_listener after the first
		// look. If it is still set, the request is detached from the child and its reference is
		// not dropped below.
		if (tcp_rsk(req)->tfo_listener) {
			req->sk = nullptr;
			req = nullptr;
		}
		spin_unlock_bh(&queue->fastopenq.lock);
	}
	release_sock(sk);
	if (req)
		reqsk_put(req);
	return newsk;
out_err:
	release_sock(sk);
	*err = error;
	return nullptr;
}

void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(struct timer_list *),
			       void (*delack_handler)(struct timer_list *),
			       void (*keepalive_handler)(struct timer_list *))
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	timer_setup(&icsk->icsk_retransmit_timer, retransmit_handler, 0);
	timer_setup(&icsk->icsk_delack_timer, delack_handler, 0);
	timer_setup(&sk->sk_timer, keepalive_handler, 0);
	icsk->icsk_pending = icsk->icsk_ack.pending = 0;
}

void inet_csk_clear_xmit_timers(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	icsk->icsk_pending = icsk->icsk_ack.pending = icsk->icsk_ack.blocked = 0;
	sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
	sk_stop_timer(sk, &icsk->icsk_delack_timer);
	sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_delete_keepalive_timer(struct sock *sk) { sk_stop_timer(sk, &sk->sk_timer); }

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len)
{
	sk_reset_timer(sk, &sk->sk_timer, jiffies + len);
}

// Counts only SYN-ACKs that were really sent again; num_timeout, kept by the timer, counts
// expiries whether or not anything was sent.
int inet_rtx_syn_ack(const struct sock *parent, struct request_sock *req)
{
	int err = req->rsk_ops->rtx_syn_ack(parent, req);
	if (!err)
		req->num_retrans++;
	return err;
}

// Starts the request's life in the table with its timer running. The caller must drop the third
// reference itself once it has finished with the request.
void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout)
{
	timer_setup(&req->rsk_timer, inet_reqsk_timer_expired, TIMER_PINNED);
	mod_timer(&req->rsk_timer, jiffies + timeout);
	inet_ehash_insert(req_to_sk(req), nullptr, nullptr);
	// The table, the timer and the caller each hold the request, from when it is whole.
	smp_wmb();
	refcount_set(&req->rsk_refcnt, 2 + 1);
	inet_csk_reqsk_queue_added(sk);
}

// Drops only the table's reference, and the timer's if it was still pending. The caller's own
// stays, so req remains valid on return.
bool inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req)
{
	bool unlinked = inet_reqsk_queue_unlink(req);
	if (unlinked) {
		reqsk_queue_removed(&inet_csk(sk)->icsk_accept_queue, req);
		reqsk_put(req);
	}
	return unlinked;
}

void inet_csk_reqsk_queue_drop_and_put(struct sock *sk, struct request_sock *req)
{
	inet_csk_reqsk_queue_drop(sk, req);
	reqsk_put(req);
}

// Makes the child socket for a finished handshake, returned locked, or null if the clone fails.
// The copy starts with the listener's fields, so links and queues that belong to the listener are
// reset and the connection's own values come from the request.
struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, const gfp_t priority)
{
	struct sock *newsk = sk_clone_lock(sk, priority);
	if (!newsk)
		return nullptr;
	struct inet_connection_sock *newicsk = inet_csk(newsk);
	inet_sk_set_state(newsk, TCP_SYN_RECV);
	// The child is not yet among the bucket's owners; an inherited pointer would make it look
	// bound.
	newicsk->icsk_bind_hash = nullptr;
	INIT_HLIST_NODE(&newsk->sk_bind_node);
	INIT_HLIST_NODE(&newicsk->icsk_listen_portaddr_node);
	// A null pprev marks the node as unhashed, which inet_csk_destroy_sock() expects of a child
	// that never reached the table.
	newsk->sk_nulls_node.pprev = nullptr;
	inet_sk(newsk)->inet_dport = inet_rsk(req)->ir_rmt_port;
	inet_sk(newsk)->inet_num = inet_rsk(req)->ir_num;
	// inet_num holds the port in host order, inet_sport the same port in network order.
	inet_sk(newsk)->inet_sport = cpu_to_be16(inet_rsk(req)->ir_num);
	sock_reset_flag(newsk, SOCK_RCU_FREE);
	// The list belongs to the listener and must not be shared with the child.
	inet_sk(newsk)->mc_list = nullptr;
	newsk->sk_mark = inet_rsk(req)->ir_mark;
	atomic64_set(&newsk->sk_cookie, atomic64_read(&inet_rsk(req)->ir_cookie));
	newicsk->icsk_retransmits = 0;
	newicsk->icsk_backoff = 0;
	newicsk->icsk_probes_out = 0;
	newicsk->icsk_probes_tstamp = 0;
	// The copied queue would still point at the listener's waiting requests.
	memset(&newicsk->icsk_accept_queue, 0, sizeof(newicsk->icsk_accept_queue));
	security_inet_csk_clone(newsk, req);
	return newsk;
}

// Final teardown of a closed, orphaned socket that is out of the lookup table. The caller must
// have raised orphan_count, which is lowered here, and gives up one reference with the last line.
void inet_csk_destroy_sock(struct sock *sk)
{
	WARN_ON(sk->sk_state != TCP_CLOSE);
	WARN_ON(!sock_flag(sk, SOCK_DEAD));
	WARN_ON(!hlist_nulls_unhashed(&sk->sk_nulls_node));
	// A port number without a bucket means broken bookkeeping.
	WARN_ON(inet_sk(sk)->inet_num && !inet_csk(sk)->icsk_bind_hash);
	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);
	sk_stream_kill_queues(sk);
	percpu_counter_dec(sk->sk_prot->orphan_count);
	sock_put(sk);
}

// Readies a freshly cloned child for inet_csk_destroy_sock() when its setup fails. It releases the
// child's lock and one reference; the fields are written after that put, so another reference must
// remain.
void inet_csk_prepare_forced_close(struct sock *sk)
{
	bh_unlock_sock(sk);
	sock_put(sk);
	sock_set_flag(sk, SOCK_DEAD);
	percpu_counter_inc(sk->sk_prot->orphan_count);
	// The child has a port number but may have no bucket yet; zero keeps the destroy check quiet.
	inet_sk(sk)->inet_num = 0;
}

int inet_csk_listen_start(struct sock *sk, int backlog)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock *inet = inet_sk(sk);
	int err = -EADDRINUSE;

	if (icsk->icsk_ulp_ops)
		return -EINVAL;
	reqsk_queue_alloc(&icsk->icsk_accept_queue);
	sk->sk_ack_backlog = 0;
	inet_csk_delack_init(sk);
	// The state changes before the port is checked again. Two SO_REUSEADDR sockets may both have
	// bound the port, and only with TCP_LISTEN visible does the conflict check let just one of
	// them listen.
	inet_sk_set_state(sk, TCP_LISTEN);
	if (!sk->sk_prot->get_port(sk, inet->inet_num)) {
		inet->inet_sport = cpu_to_be16(inet->inet_num);
		sk_dst_reset(sk);
		// The listener becomes reachable for lookups only once its port is confirmed.
		err = sk->sk_prot->hash(sk);
		if (likely(!err))
			return 0;
	}
	// A refused port leaves -EADDRINUSE in err, a failed hash its own error.
	inet_sk_set_state(sk, TCP_CLOSE);
	return err;
}

// Empties the listener's queues on close: children never accepted are destroyed one by one, then
// the Fast Open requests kept on the reset list are released.
void inet_csk_listen_stop(struct sock *sk)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	struct request_sock *req;

	while ((req = reqsk_queue_remove(queue, sk)) != nullptr) {
		struct sock *child = req->sk;
		local_bh_disable();
		bh_lock_sock(child);
		WARN_ON(sock_owned_by_user(child));
		// Destroying the child drops a reference; this extra one keeps it alive until it has been
		// unlocked.
		sock_hold(child);
		inet_accept_child_drop(sk, req, child);
		reqsk_put(req);
		bh_unlock_sock(child);
		local_bh_enable();
		sock_put(child);
		cond_resched();
	}
	if (queue->fastopenq.rskq_rst_head) {
		spin_lock_bh(&queue->fastopenq.lock);
		req = queue->fastopenq.rskq_rst_head;
		// The list is detached under the lock and released outside it.
		queue->fastopenq.rskq_rst_head = nullptr;
		spin_unlock_bh(&queue->fastopenq.lock);
		while (req) {
			// Read before the put, which may free the request.
			struct request_sock *next = req->dl_next;
			reqsk_put(req);
			req = next;
		}
	}
	WARN_ON_ONCE(sk->sk_ack_backlog);
}

// Appends a finished child to the accept queue and returns it, or destroys it and returns null if
// the listener has closed. The state is tested under rskq_lock so that it holds for the whole
// insertion.
struct sock *inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	spin_lock(&queue->rskq_lock);
	if (unlikely(sk->sk_state != TCP_LISTEN)) {
		inet_accept_child_drop(sk, req, child);
		child = nullptr;
	} else {
		// The queue now carries the caller's request reference, which inet_csk_accept() or
		// inet_csk_listen_stop() later drops.
		req->sk = child;
		req->dl_next = nullptr;
		if (queue->rskq_accept_head == nullptr)
			WRITE_ONCE(queue->rskq_accept_head, req);
		else
			queue->rskq_accept_tail->dl_next = req;
		queue->rskq_accept_tail = req;
		WRITE_ONCE(sk->sk_ack_backlog, sk->sk_ack_backlog + 1);
	}
	spin_unlock(&queue->rskq_lock);
	return child;
}

// Moves a finished handshake from request to accept queue. On success the child is returned still
// locked; otherwise it is unlocked, its reference dropped and null returned, so the caller must
// not touch it again.
struct sock *inet_csk_complete_hashdance(struct sock *sk, struct sock *child, struct request_sock *req,
					 bool own_req)
{
	if (own_req) {
		inet_csk_reqsk_queue_drop(sk, req);
		// If the request had already left the table, the drop above only stops the timer and
		// leaves the counts alone, so they are lowered here.
		reqsk_queue_removed(&inet_csk(sk)->icsk_accept_queue, req);
		if (inet_csk_reqsk_queue_add(sk, req, child))
			return child;
	}
	// Another path owns the request: this child goes.
	bh_unlock_sock(child);
	sock_put(child);
	return nullptr;
}

// Fills in the peer's address; both fields are already in network order and are copied as they
// are.
void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)uaddr;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = inet_sk(sk)->inet_daddr;
	sin->sin_port = inet_sk(sk)->inet_dport;
}

// Falls back to the ordinary handler when the address family has no compat one, as the setter
// below does.
int inet_csk_compat_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval,
			       struct sockopt_buf optlen)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_af_ops->compat_getsockopt)
		return icsk->icsk_af_ops->compat_getsockopt(sk, level, optname, optval, optlen);
	return icsk->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
}

int inet_csk_compat_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval,
			       unsigned int optlen)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_af_ops->compat_setsockopt)
		return icsk->icsk_af_ops->compat_setsockopt(sk, level, optname, optval, optlen);
	return icsk->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
}

}
