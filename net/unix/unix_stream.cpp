// Unix-domain connections: listen, connect with an embryo socket queued on the listener,
// accept, socket pairs, shutdown, peer credentials, readiness, and the stream data path.
#include "unix_internal.h"

#include <ombri/cred.h>
#include <ombri/fcntl.h>
#include <ombri/file.h>
#include <ombri/page_alloc.h>
#include <ombri/pid.h>
#include <ombri/pipe_fs_i.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/security.h>
#include <ombri/signal.h>
#include <ombri/skbuff.h>
#include <ombri/skbuff_walk.h>
#include <ombri/splice.h>
#include <uapi/ombri/eventpoll.h>

namespace {

// The linear part of a stream buffer; the rest of a large write goes into page fragments.
constexpr int UNIX_SKB_HEAD = 3712;
// A stream write is cut into buffers of at most 3712 + 32768 = 36480 bytes, so a longer write is
// queued as several buffers.
constexpr int UNIX_SKB_FRAGS_SZ = 32768;

// Records the calling task as the peer of sk: listen stores the listener's task, connect stores
// the connecting task on the embryo. The references formerly held are dropped only after the
// spinlock is released.
void init_peercred(struct sock *sk)
{
	const struct cred *old_cred = sk->sk_peer_cred;
	struct pid *old_pid = sk->sk_peer_pid;
	spin_lock(&sk->sk_peer_lock);
	sk->sk_peer_pid = get_pid(task_tgid(current));
	sk->sk_peer_cred = get_cred(current_cred());
	spin_unlock(&sk->sk_peer_lock);
	put_pid(old_pid);
	if (old_cred)
		put_cred(old_cred);
}

// Gives sk its own references to the credentials stored on peersk. In connect that is the
// listener, so the client sees who called listen, not who later accepts. The two peer locks are
// taken in address order, so that two tasks copying in opposite directions cannot deadlock.
void copy_peercred(struct sock *sk, struct sock *peersk)
{
	const struct cred *old_cred = sk->sk_peer_cred;
	struct pid *old_pid = sk->sk_peer_pid;
	if (sk < peersk) {
		spin_lock(&sk->sk_peer_lock);
		spin_lock(&peersk->sk_peer_lock);
	} else {
		spin_lock(&peersk->sk_peer_lock);
		spin_lock(&sk->sk_peer_lock);
	}
	sk->sk_peer_pid = get_pid(peersk->sk_peer_pid);
	sk->sk_peer_cred = peersk->sk_peer_cred ? get_cred(peersk->sk_peer_cred) : nullptr;
	spin_unlock(&sk->sk_peer_lock);
	spin_unlock(&peersk->sk_peer_lock);
	put_pid(old_pid);
	if (old_cred)
		put_cred(old_cred);
}

// Entered with the state lock of other held and returns with it released, so the caller must look
// at other afresh. The task joins peer_wait before the condition is tested and the lock dropped;
// an accept that makes room in between therefore still wakes it. The wait is exclusive because one
// accept frees one place. Returns the time left.
long unix_wait_for_peer(struct sock *other, long timeo)
{
	struct unix_sock *u = unix_sk(other);
	DEFINE_WAIT(wait);
	prepare_to_wait_exclusive(&u->peer_wait, &wait, TASK_INTERRUPTIBLE);
	bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) && unix_recvq_full(other);
	unix_state_unlock(other);
	if (sched)
		timeo = schedule_timeout(timeo);
	finish_wait(&u->peer_wait, &wait);
	return timeo;
}

} // namespace

int unix_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	int err = -EOPNOTSUPP;
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		goto out;
	err = -EINVAL;
	if (!u->addr)
		goto out;
	// Listening again on a listening socket is allowed and just changes the backlog. Any other
	// state than closed or listening gives -EINVAL, which err still holds from above.
	unix_state_lock(sk);
	if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
		goto out_unlock;
	// Connects asleep on a full queue may fit under the larger limit, so all of them are woken to
	// test again. The queue counts as full only above the backlog: with a backlog of 5, a sixth
	// connection is still queued and the seventh waits.
	if (backlog > (int)sk->sk_max_ack_backlog)
		wake_up_interruptible_all(&u->peer_wait);
	sk->sk_max_ack_backlog = (u32)backlog;
	sk->sk_state = TCP_LISTEN;
	init_peercred(sk);
	err = 0;
out_unlock:
	unix_state_unlock(sk);
out:
	return err;
}

// Builds the server's end of the connection (newsk) here, in the client's context, and queues it
// on the listener as the owner of a one-byte buffer. The client is connected on return, before any
// accept, which later merely takes newsk off the queue.
int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sockaddr_storage storage;
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)&storage;
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct unix_sock *u = unix_sk(sk), *newu, *otheru;
	struct sock *newsk = nullptr, *other = nullptr;
	struct sk_buff *skb = nullptr;
	unsigned int hash;
	int st, err;
	long timeo;

	if (addr_len < (int)sizeof(short) || addr_len > (int)sizeof(storage))
		return -EINVAL;
	err = unix_name_import(uaddr, addr_len, &storage, &hash);
	if (err < 0)
		goto out;
	addr_len = err;
	if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->addr) {
		err = unix_autobind(sock);
		if (err)
			goto out;
	}
	timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

	err = -ENOMEM;
	// The embryo and its buffer are allocated before any state lock is taken, since GFP_KERNEL may
	// sleep. They are kept across each jump to restart.
	newsk = unix_create1(net, nullptr, 0, sock->type);
	if (newsk == nullptr)
		goto out;
	skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
	if (skb == nullptr)
		goto out;

restart:
	other = unix_find_other(net, sunaddr, addr_len, sk->sk_type, hash, &err);
	if (!other)
		goto out;
	unix_state_lock(other);
	// The listener may have died between the look-up and the lock. The name is then looked up
	// again, because another socket may hold it by now.
	if (sock_flag(other, SOCK_DEAD)) {
		unix_state_unlock(other);
		sock_put(other);
		goto restart;
	}
	err = -ECONNREFUSED;
	if (other->sk_state != TCP_LISTEN)
		goto out_unlock;
	if (other->sk_shutdown & RCV_SHUTDOWN)
		goto out_unlock;
	if (unix_recvq_full(other)) {
		err = -EAGAIN;
		if (!timeo)
			goto out_unlock;
		timeo = unix_wait_for_peer(other, timeo);
		// The wait has released the state lock but not the reference, so a signal leaves by out
		// and not by out_unlock. Otherwise the remaining time is carried into the next attempt,
		// and once it is 0 a full queue gives -EAGAIN.
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			goto out;
		sock_put(other);
		goto restart;
	}

	// Own state is checked before own lock is taken. Since other is listening and sk must be
	// closed, the two cannot be the same socket, and a listener connecting to itself gets -EINVAL
	// instead of locking itself twice.
	st = sk->sk_state;
	switch (st) {
	case TCP_CLOSE:
		break;
	case TCP_ESTABLISHED:
		err = -EISCONN;
		goto out_unlock;
	default:
		err = -EINVAL;
		goto out_unlock;
	}
	unix_state_lock_nested(sk);
	// The state was read without the lock, so another thread may have connected or started
	// listening on sk meanwhile. Both locks are dropped and everything is tested again.
	if (sk->sk_state != st) {
		unix_state_unlock(sk);
		unix_state_unlock(other);
		sock_put(other);
		goto restart;
	}
	err = security_unix_stream_connect(sk, other, newsk);
	if (err) {
		unix_state_unlock(sk);
		goto out_unlock;
	}

	// Each peer pointer owns a reference: this one is for newsk pointing at sk, the one taken on
	// newsk further down is for sk pointing back.
	sock_hold(sk);
	unix_peer(newsk) = sk;
	newsk->sk_state = TCP_ESTABLISHED;
	newsk->sk_type = sk->sk_type;
	init_peercred(newsk);
	newu = unix_sk(newsk);
	// Until accept supplies a socket, the embryo has no wait queue of its own to borrow, so
	// wake-ups go to the one embedded in its unix_sock.
	RCU_INIT_POINTER(newsk->sk_wq, &newu->peer_wq);
	otheru = unix_sk(other);
	if (otheru->path.dentry) {
		path_get(&otheru->path);
		newu->path = otheru->path;
	}
	refcount_inc(&otheru->addr->refcnt);
	// The path is filled in before the address is published with release semantics, so a reader
	// that loads addr with acquire semantics and finds it set also sees the path. The address
	// itself is shared with the listener and counted.
	smp_store_release(&newu->addr, otheru->addr);
	copy_peercred(sk, other);
	sock->state = SS_CONNECTED;
	sk->sk_state = TCP_ESTABLISHED;
	sock_hold(newsk);
	// Orders the reference just taken on newsk before the store that makes it visible as a peer.
	smp_mb__after_atomic();
	unix_peer(sk) = newsk;
	unix_state_unlock(sk);

	// The listener's state lock has been held since the checks for a dead, non-listening or full
	// socket, so their results still stand when the embryo is queued. The wake-up comes after the
	// unlock.
	spin_lock(&other->sk_receive_queue.lock);
	__skb_queue_tail(&other->sk_receive_queue, skb);
	spin_unlock(&other->sk_receive_queue.lock);
	unix_state_unlock(other);
	other->sk_data_ready(other);
	sock_put(other);
	return 0;

out_unlock:
	if (other)
		unix_state_unlock(other);
out:
	kfree_skb(skb);
	if (newsk)
		unix_release_sock(newsk, 0);
	if (other)
		sock_put(other);
	return err;
}

// Both ends hold a reference on each other, and both record the calling task as peer. Datagram
// pairs get only the peer pointers; their states stay as they were.
int unix_socketpair(struct socket *socka, struct socket *sockb)
{
	struct sock *ska = socka->sk, *skb = sockb->sk;
	sock_hold(ska);
	sock_hold(skb);
	unix_peer(ska) = skb;
	unix_peer(skb) = ska;
	init_peercred(ska);
	init_peercred(skb);
	if (ska->sk_type != SOCK_DGRAM) {
		ska->sk_state = TCP_ESTABLISHED;
		skb->sk_state = TCP_ESTABLISHED;
		socka->state = SS_CONNECTED;
		sockb->state = SS_CONNECTED;
	}
	return 0;
}

int unix_accept(struct socket *sock, struct socket *newsock, int flags, bool kern)
{
	struct sock *sk = sock->sk;
	int err = -EOPNOTSUPP;
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		goto out;
	err = -EINVAL;
	if (sk->sk_state != TCP_LISTEN)
		goto out;
	{
		struct sk_buff *skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
		if (!skb) {
			// No error means the listener was shut down.
			if (err == 0)
				err = -EINVAL;
			goto out;
		}
		// The connection is the buffer's owner, set when connect allocated the buffer from newsk.
		// The buffer has no further use, and its removal frees a place for one connect waiting on
		// peer_wait.
		struct sock *tsk = skb->sk;
		skb_free_datagram(sk, skb);
		wake_up_interruptible(&unix_sk(sk)->peer_wait);

		unix_state_lock(tsk);
		newsock->state = SS_CONNECTED;
		unix_sock_inherit_flags(sock, newsock);
		// Moves the embryo from its embedded wait queue to that of newsock and ties the two
		// together. The callback lock keeps wake-up callbacks from seeing a half-made link.
		write_lock_bh(&tsk->sk_callback_lock);
		rcu_assign_pointer(tsk->sk_wq, &newsock->wq);
		newsock->sk = tsk;
		tsk->sk_socket = newsock;
		tsk->sk_uid = SOCK_INODE(newsock)->i_uid;
		write_unlock_bh(&tsk->sk_callback_lock);
		unix_state_unlock(tsk);
		return 0;
	}
out:
	return err;
}

int unix_shutdown(struct socket *sock, int mode)
{
	struct sock *sk = sock->sk;
	if (mode < SHUT_RD || mode > SHUT_RDWR)
		return -EINVAL;
	// SHUT_RD 0 -> RCV_SHUTDOWN 1, SHUT_WR 1 -> SEND_SHUTDOWN 2, SHUT_RDWR 2 -> both.
	++mode;
	unix_state_lock(sk);
	sk->sk_shutdown |= (u8)mode;
	// The peer is pinned under the state lock, since it may be detached once the lock is dropped.
	// The two state locks are then held one after the other, never together, so no lock order is
	// needed.
	struct sock *other = unix_peer(sk);
	if (other)
		sock_hold(other);
	unix_state_unlock(sk);
	sk->sk_state_change(sk);

	if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
		// The directions swap for the peer: after SHUT_WR here, mode is 2 (SEND_SHUTDOWN) and the
		// peer gets RCV_SHUTDOWN, so its reads end once its queue is drained. Datagram sockets
		// leave the peer untouched.
		int peer_mode = 0;
		if (mode & RCV_SHUTDOWN)
			peer_mode |= SEND_SHUTDOWN;
		if (mode & SEND_SHUTDOWN)
			peer_mode |= RCV_SHUTDOWN;
		unix_state_lock(other);
		other->sk_shutdown |= (u8)peer_mode;
		unix_state_unlock(other);
		other->sk_state_change(other);
		if (peer_mode == SHUTDOWN_MASK)
			sk_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
		else if (peer_mode & RCV_SHUTDOWN)
			sk_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
	}
	if (other)
		sock_put(other);
	return 0;
}

__poll_t unix_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	sock_poll_wait(file, sock, wait);
	__poll_t mask = 0;
	if (sk->sk_err)
		mask |= EPOLLERR;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= EPOLLHUP;
	// End of stream counts as readable, because a read then returns at once instead of blocking.
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= EPOLLRDHUP | EPOLLIN | EPOLLRDNORM;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= EPOLLIN | EPOLLRDNORM;
	if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state == TCP_CLOSE)
		mask |= EPOLLHUP;
	// Writable even when the peer has shut down: the write then reports it.
	if (unix_writable(sk))
		mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
	return mask;
}

/* ---- the stream data path ---- */

namespace {

// Raises SIGPIPE unless the caller passed MSG_NOSIGNAL, and hands the error back.
int pipe_error(int err, struct msghdr *msg)
{
	if (!(msg->msg_flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	return err;
}

} // namespace

// Cuts the message into buffers and puts each straight on the peer's receive queue. If a later
// buffer fails, the bytes already queued are reported as a short write and the error is dropped.
int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct sock *other = nullptr;
	struct sk_buff *skb;
	struct scm_cookie scm;
	bool fds_sent = false;
	int err, sent = 0;

	wait_for_unix_gc();
	err = unix_scm_send(sock, msg, &scm);
	if (err < 0)
		return err;

	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out_err;
	if (msg->msg_namelen) {
		err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
		goto out_err;
	}
	err = -ENOTCONN;
	other = unix_peer(sk);
	if (!other)
		goto out_err;
	if (sk->sk_shutdown & SEND_SHUTDOWN)
		goto pipe_err;

	while ((size_t)sent < len) {
		int size = (int)(len - (size_t)sent);
		// A buffer takes no more than about half the send buffer, so that a second can be filled
		// while the first is still unread.
		size = min_t(int, size, (sk->sk_sndbuf >> 1) - 64);
		size = min_t(int, size, UNIX_SKB_HEAD + UNIX_SKB_FRAGS_SZ);
		// What exceeds the linear part goes into pages, rounded up to whole ones. With 4096-byte
		// pages, a size of 5000 leaves 1288 over, hence 4096 in pages and 904 linear; a size of
		// 3800 rounds 88 up to 4096, is capped at 3800 and has no linear part.
		int data_len = max_t(int, 0, size - UNIX_SKB_HEAD);
		data_len = min_t(int, size, (int)PAGE_ALIGN((unsigned long)data_len));
		skb = sock_alloc_send_pskb(sk, (unsigned long)(size - data_len), (unsigned long)data_len,
					   msg->msg_flags & MSG_DONTWAIT, &err, (int)get_order(UNIX_SKB_FRAGS_SZ));
		if (!skb)
			goto out_err;
		// Passed files travel with the first buffer only.
		err = unix_scm_to_skb(&scm, skb, !fds_sent);
		if (err < 0) {
			kfree_skb(skb);
			goto out_err;
		}
		fds_sent = true;
		skb_put(skb, (unsigned int)(size - data_len));
		skb->data_len = (unsigned int)data_len;
		skb->len = (unsigned int)size;
		err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, size);
		if (err) {
			kfree_skb(skb);
			goto out_err;
		}
		unix_state_lock(other);
		// Tested for every buffer under the peer's lock, as the peer may close or stop reading
		// while the data is being copied.
		if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
			unix_state_unlock(other);
			kfree_skb(skb);
			goto pipe_err;
		}
		unix_maybe_add_creds(skb, sk, other);
		skb_queue_tail(&other->sk_receive_queue, skb);
		unix_state_unlock(other);
		other->sk_data_ready(other);
		sent += size;
	}
	unix_scm_destroy(&scm);
	return sent;

pipe_err:
	// SIGPIPE is raised only if nothing was sent; after a partial write the caller gets the count.
	if (!sent)
		err = pipe_error(-EPIPE, msg);
	else
		err = -EPIPE;
out_err:
	unix_scm_destroy(&scm);
	return sent ? sent : err;
}

ssize_t unix_stream_sendpage(struct socket *socket, struct page *page, int offset, size_t size, int flags)
{
	// The page's bytes go the way of a write: their credentials are the caller's, so they
	// merge into a read only with bytes of the same sender.
	struct kvec vec;
	struct msghdr msg = {};
	void *addr = page_address(page);
	vec.iov_base = (char *)addr + offset;
	vec.iov_len = size;
	msg.msg_flags = (unsigned int)flags;
	iov_iter_kvec(&msg.msg_iter, WRITE, &vec, 1, size);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	return unix_stream_sendmsg(socket, &msg, size);
}

namespace {

// Sleeps until the queue's tail differs from what the reader last saw: another buffer, or the same
// one with another length. An error, shutdown, signal or expired timeout ends the wait too. The
// caller has given up iolock, so last is only compared, never followed.
long unix_stream_data_wait(struct sock *sk, long timeo, struct sk_buff *last, unsigned int last_len)
{
	struct sk_buff *tail;
	DEFINE_WAIT(wait);
	unix_state_lock(sk);
	for (;;) {
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		tail = skb_peek_tail(&sk->sk_receive_queue);
		if (tail != last || (tail && tail->len != last_len) || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
		    signal_pending(current) || !timeo)
			break;
		sk_set_bit(SOCKWQ_ASYNC_WAITDATA, sk);
		unix_state_unlock(sk);
		timeo = schedule_timeout(timeo);
		unix_state_lock(sk);
		if (sock_flag(sk, SOCK_DEAD))
			break;
		sk_clear_bit(SOCKWQ_ASYNC_WAITDATA, sk);
	}
	finish_wait(sk_sleep(sk), &wait);
	unix_state_unlock(sk);
	return timeo;
}

// Bytes not yet read. Partial reads advance consumed and leave len alone: a buffer of 100 bytes
// with 30 read has 70 left.
unsigned int unix_skb_len(const struct sk_buff *skb) { return skb->len - UNIXCB(skb).consumed; }

// One reader of a stream: the message it fills, or a pipe for splice.
struct unix_stream_read_state {
	// Takes the buffer, the unread bytes to skip and the bytes wanted; returns the bytes taken, or
	// a negative value on failure.
	int (*recv_actor)(struct sk_buff *, int, int, struct unix_stream_read_state *);
	struct socket *socket;
	// Null for a splice, in which case no name or control data is delivered and passed files are
	// dropped.
	struct msghdr *msg;
	struct pipe_inode_info *pipe;
	size_t size;
	int flags;
	unsigned int splice_flags;
};

// Shared loop of recvmsg and splice. iolock keeps readers apart, while the state lock covers only
// looks at the queue and is released before data is copied.
int unix_stream_read_generic(struct unix_stream_read_state *state)
{
	struct scm_cookie scm;
	struct socket *sock = state->socket;
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	int copied = 0;
	int flags = state->flags;
	int noblock = flags & MSG_DONTWAIT;
	bool check_creds = false;
	int target;
	int err = 0;
	long timeo;
	int skip;
	size_t size = state->size;
	unsigned int last_len;

	// These exits come before scm is set up and iolock taken, so they skip the clean-up at the
	// end.
	if (unlikely(sk->sk_state != TCP_ESTABLISHED)) {
		err = -EINVAL;
		goto out;
	}
	if (unlikely(flags & MSG_OOB)) {
		err = -EOPNOTSUPP;
		goto out;
	}
	// The bytes needed before an empty queue ends the read rather than making it wait. With
	// sk_rcvlowat at 1, a request for 500 returns whatever is there; with MSG_WAITALL it waits for
	// all 500, though a change of sender or passed files can still end it sooner.
	target = (flags & MSG_WAITALL) ? (int)size : min_t(int, sk->sk_rcvlowat, (int)size);
	if (target < 1)
		target = 1;
	timeo = sock_rcvtimeo(sk, noblock);
	memset(&scm, 0, sizeof(scm));

	mutex_lock(&u->iolock);
	skip = max(sk_peek_offset(sk, flags), 0);

	do {
		int chunk;
		bool drop_skb;
		struct sk_buff *skb, *last;

	redo:
		unix_state_lock(sk);
		if (sock_flag(sk, SOCK_DEAD)) {
			err = -ECONNRESET;
			goto unlock;
		}
		last = skb = skb_peek(&sk->sk_receive_queue);
		last_len = last ? last->len : 0;
	again:
		if (skb == nullptr) {
			if (copied >= target)
				goto unlock;
			err = sock_error(sk);
			if (err)
				goto unlock;
			if (sk->sk_shutdown & RCV_SHUTDOWN)
				goto unlock;
			unix_state_unlock(sk);
			if (!timeo) {
				err = -EAGAIN;
				break;
			}
			// iolock is given up for the sleep so that other readers can go on. They may change
			// the queue, so the loop starts over from its head.
			mutex_unlock(&u->iolock);
			timeo = unix_stream_data_wait(sk, timeo, last, last_len);
			if (signal_pending(current)) {
				err = sock_intr_errno(timeo);
				unix_scm_destroy(&scm);
				goto out;
			}
			mutex_lock(&u->iolock);
			goto redo;
		unlock:
			unix_state_unlock(sk);
			break;
		}

		// Steps over bytes an earlier peek has already shown. With a skip of 120 and buffers of
		// 100 and 50 unread bytes, the first is passed and reading starts 20 bytes into the
		// second.
		while (skip >= (int)unix_skb_len(skb)) {
			skip -= (int)unix_skb_len(skb);
			last = skb;
			last_len = skb->len;
			skb = skb->next == (struct sk_buff *)&sk->sk_receive_queue ? nullptr : skb->next;
			if (!skb)
				goto again;
		}
		unix_state_unlock(sk);

		if (check_creds) {
			// Bytes of another sender never join the same read.
			if (!unix_skb_scm_eq(skb, &scm))
				break;
		} else if (test_bit(SOCK_PASSCRED, &sock->flags)) {
			unix_scm_stat_from_skb(&scm, skb);
			check_creds = true;
		}

		if (state->msg && state->msg->msg_name) {
			unix_copy_addr(state->msg, skb->sk);
			// Once only.
			state->msg->msg_name = nullptr;
		}

		chunk = min_t(int, (int)unix_skb_len(skb) - skip, (int)size);
		// The extra reference keeps the buffer alive through the actor and the length test after
		// it.
		skb_get(skb);
		chunk = state->recv_actor(skb, skip, chunk, state);
		drop_skb = !unix_skb_len(skb);
		consume_skb(skb);
		if (chunk < 0) {
			if (copied == 0)
				copied = -EFAULT;
			break;
		}
		copied += chunk;
		size -= (size_t)chunk;
		if (drop_skb) {
			// A concurrent reader emptied it: stop here with what was read.
			err = 0;
			break;
		}

		if (!(flags & MSG_PEEK)) {
			UNIXCB(skb).consumed += (u32)chunk;
			sk_peek_offset_bwd(sk, chunk);
			// Files are handed over with the first byte taken from their buffer, even if the rest
			// of it stays queued. The read ends with that buffer, so files of two buffers never
			// meet in one scm.
			if (UNIXCB(skb).fp) {
				unix_detach_fds(&scm, skb);
			}
			if (unix_skb_len(skb))
				break;
			skb_unlink(skb, &sk->sk_receive_queue);
			consume_skb(skb);
			if (scm.fp)
				break;
		} else {
			// Peeking duplicates the file list and leaves the original on the buffer, for the read
			// that consumes it.
			if (UNIXCB(skb).fp)
				unix_peek_files(&scm, skb);
			sk_peek_offset_fwd(sk, chunk);
			if (UNIXCB(skb).fp)
				break;
			skip = 0;
			last = skb;
			last_len = skb->len;
			// The next buffer is found under the state lock, which must be held at again. At the
			// end of the queue a peek returns what it has instead of waiting for more.
			unix_state_lock(sk);
			skb = skb->next == (struct sk_buff *)&sk->sk_receive_queue ? nullptr : skb->next;
			if (skb)
				goto again;
			unix_state_unlock(sk);
			break;
		}
	} while (size);

	mutex_unlock(&u->iolock);
	if (state->msg)
		unix_scm_recv(sock, state->msg, &scm, flags);
	else
		unix_scm_destroy(&scm);
out:
	return copied ? copied : err;
}

// Copying starts after the bytes already consumed plus those skipped by a peek. The copy returns 0
// on success, which becomes the chunk size.
int unix_stream_read_actor(struct sk_buff *skb, int skip, int chunk, struct unix_stream_read_state *state)
{
	int ret = skb_copy_datagram_msg(skb, (int)UNIXCB(skb).consumed + skip, state->msg, chunk);
	return ret ?: chunk;
}

int unix_stream_splice_actor(struct sk_buff *skb, int skip, int chunk, struct unix_stream_read_state *state)
{
	// The pipe takes references on the buffer's pages; the splice holds the pipe's lock.
	return skb_splice_bits(skb, state->socket->sk, UNIXCB(skb).consumed + (unsigned int)skip, state->pipe,
			       (unsigned int)chunk, state->splice_flags);
}

} // namespace

int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct unix_stream_read_state state = {unix_stream_read_actor, sock, msg, nullptr, size, flags, 0};
	return unix_stream_read_generic(&state);
}

ssize_t unix_stream_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t size,
				unsigned int flags)
{
	// A stream has no position to seek to, so any offset but 0 is refused.
	if (unlikely(*ppos))
		return -ESPIPE;
	int read_flags = 0;
	// Either the file's own O_NONBLOCK or the splice flag is enough to make the read non-blocking.
	if ((sock->file->f_flags & O_NONBLOCK) || (flags & SPLICE_F_NONBLOCK))
		read_flags = MSG_DONTWAIT;
	struct unix_stream_read_state state = {unix_stream_splice_actor, sock, nullptr, pipe, size, read_flags, flags};
	return unix_stream_read_generic(&state);
}
