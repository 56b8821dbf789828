// Unix-domain datagrams, and the data path that sequenced-packet sockets share with them:
// connect and disconnect, send with the wake-up registration on a full receiver, receive,
// and readiness.
#include "unix_internal.h"

#include <ombri/pid.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/security.h>
#include <ombri/signal.h>
#include <ombri/skbuff.h>
#include <ombri/timekeeping.h>
#include <uapi/ombri/eventpoll.h>

namespace {

// A message longer than this gets page fragments for the rest, at most 17 pages of them.
constexpr unsigned long UNIX_DGRAM_LINEAR = 16000;
constexpr unsigned long UNIX_DGRAM_FRAGS_MAX = 17 * 4096;

// The registered entry of a sender waiting for a full receiver to drain: it removes itself
// and passes the wake-up on to the sender's own pollers.
int unix_dgram_peer_wake_relay(wait_queue_entry_t *q, unsigned int mode, int flags, void *key)
{
	struct unix_sock *u = container_of(q, struct unix_sock, peer_wake);
	// private_ names the receiver whose peer_wait queue holds the entry. Clearing it marks the
	// entry free, which unix_dgram_peer_wake_connect tests before it queues the entry again.
	struct sock *u_other = (struct sock *)q->private_;
	// Called by the wake-up, which holds the queue's lock already.
	q->private_ = nullptr;
	__remove_wait_queue(&unix_sk(u_other)->peer_wait, q);
	wait_queue_head_t *u_sleep = sk_sleep(&u->sk);
	if (u_sleep)
		wake_up_interruptible_poll(u_sleep, key_to_poll(key));
	return 0;
}

// Returns 1 only when this call queued the entry. A sender has a single peer_wake, so while
// private_ is set nothing is added and the answer is 0.
int unix_dgram_peer_wake_connect(struct sock *sk, struct sock *other)
{
	struct unix_sock *u = unix_sk(sk), *u_other = unix_sk(other);
	int rc = 0;
	spin_lock(&u_other->peer_wait.lock);
	if (!u->peer_wake.private_) {
		u->peer_wake.private_ = other;
		u->peer_wake.func = unix_dgram_peer_wake_relay;
		__add_wait_queue(&u_other->peer_wait, &u->peer_wake);
		rc = 1;
	}
	spin_unlock(&u_other->peer_wait.lock);
	return rc;
}

// 1 while `other` is still full (the registration stays), else 0.
int unix_dgram_peer_wake_me(struct sock *sk, struct sock *other)
{
	// Registering comes before the fullness test. A receiver that drains in between either shows
	// room to the test or finds the entry and wakes it; in the other order that wake-up could be
	// lost.
	int connected = unix_dgram_peer_wake_connect(sk, other);
	if (unix_recvq_full(other) && !sock_flag(other, SOCK_DEAD))
		return 1;
	// Only a registration made by this call is undone; an earlier one is left in place.
	if (connected)
		unix_dgram_peer_wake_disconnect(sk, other);
	return 0;
}

} // namespace

void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other)
{
	struct unix_sock *u = unix_sk(sk), *u_other = unix_sk(other);
	spin_lock(&u_other->peer_wait.lock);
	// The relay may have removed the entry already, or it may be queued on another receiver.
	// Comparing under the queue's lock makes the call harmless in both cases.
	if (u->peer_wake.private_ == other) {
		__remove_wait_queue(&u_other->peer_wait, &u->peer_wake);
		u->peer_wake.private_ = nullptr;
	}
	spin_unlock(&u_other->peer_wait.lock);
}

void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other)
{
	unix_dgram_peer_wake_disconnect(sk, other);
	wake_up_interruptible_poll(sk_sleep(sk), EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
}

// The connection to `other` is broken: unread messages are dropped, and the old peer, if it
// was connected back, learns of it.
void unix_dgram_disconnected(struct sock *sk, struct sock *other)
{
	// With an empty queue nothing happens at all: the old peer gets ECONNRESET only if messages
	// were really dropped. The wake-up is for senders that were waiting for room in this queue.
	if (!skb_queue_empty(&sk->sk_receive_queue)) {
		skb_queue_purge(&sk->sk_receive_queue);
		wake_up_interruptible_all(&unix_sk(sk)->peer_wait);
		if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
			other->sk_err = ECONNRESET;
			other->sk_error_report(other);
		}
	}
}

int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct sockaddr_storage storage;
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)&storage;
	struct sock *other;
	unsigned int hash;
	int err;

	// The length is checked before sa_family is read. The casts keep the comparison signed, so a
	// negative length fails the first test.
	if (alen < (int)sizeof(addr->sa_family) || alen > (int)sizeof(storage))
		return -EINVAL;
	if (addr->sa_family != AF_UNSPEC) {
		err = unix_name_import(addr, alen, &storage, &hash);
		if (err < 0)
			goto out;
		alen = err;
		if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->addr) {
			err = unix_autobind(sock);
			if (err)
				goto out;
		}
	restart:
		other = unix_find_other(net, sunaddr, alen, sock->type, hash, &err);
		if (!other)
			goto out;
		unix_state_double_lock(sk, other);
		// The lookup returns a referenced but unlocked socket, which can die before its lock is
		// taken. The reference is then dropped and the name looked up afresh.
		if (sock_flag(other, SOCK_DEAD)) {
			unix_state_double_unlock(sk, other);
			sock_put(other);
			goto restart;
		}
		err = -EPERM;
		if (!unix_may_send(sk, other))
			goto out_unlock;
		err = security_unix_may_send(sk->sk_socket, other->sk_socket);
		if (err)
			goto out_unlock;
	} else {
		// Back to unconnected.
		other = nullptr;
		unix_state_double_lock(sk, other);
	}

	// The reference from unix_find_other passes to the peer pointer, so success does not drop it.
	// The old peer's reference goes last, because unix_dgram_disconnected still uses that socket.
	// Connecting again to the same peer keeps the unread messages.
	if (unix_peer(sk)) {
		struct sock *old_peer = unix_peer(sk);
		unix_peer(sk) = other;
		unix_dgram_peer_wake_disconnect_wakeup(sk, old_peer);
		unix_state_double_unlock(sk, other);
		if (other != old_peer)
			unix_dgram_disconnected(sk, old_peer);
		sock_put(old_peer);
	} else {
		unix_peer(sk) = other;
		unix_state_double_unlock(sk, other);
	}
	return 0;

out_unlock:
	unix_state_double_unlock(sk, other);
	sock_put(other);
out:
	return err;
}

int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct unix_sock *u = unix_sk(sk);
	struct sockaddr_storage storage;
	struct sockaddr_un *sunaddr = nullptr;
	struct sock *other = nullptr;
	int namelen = 0;
	int err;
	unsigned int hash = 0;
	struct sk_buff *skb = nullptr;
	long timeo;
	struct scm_cookie scm;
	unsigned long data_len = 0;
	int sk_locked;

	// This runs before the message's own files are counted, so the send that takes the count past
	// 16000 does not collect, but the next one does.
	wait_for_unix_gc();
	err = unix_scm_send(sock, msg, &scm);
	if (err < 0)
		return err;

	// From here on each exit must pass unix_scm_destroy, so failures jump to a label instead of
	// returning.
	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out;

	if (msg->msg_namelen) {
		sunaddr = (struct sockaddr_un *)&storage;
		err = unix_name_import(msg->msg_name, msg->msg_namelen, &storage, &hash);
		if (err < 0)
			goto out;
		namelen = err;
	} else {
		sunaddr = nullptr;
		err = -ENOTCONN;
		other = unix_peer_get(sk);
		if (!other)
			goto out;
	}

	if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->addr) {
		err = unix_autobind(sock);
		if (err)
			goto out;
	}

	err = -EMSGSIZE;
	if (len > (size_t)sk->sk_sndbuf - 32)
		goto out;
	if (len > UNIX_DGRAM_LINEAR) {
		// With 4096-byte pages, a message of 20000 bytes has 4000 left over, rounded up to 4096 in
		// fragments, which leaves 15904 linear. One of 100000 hits the cap: 69632 in fragments and
		// 30368 linear.
		data_len = min_t(unsigned long, len - UNIX_DGRAM_LINEAR, UNIX_DGRAM_FRAGS_MAX);
		data_len = PAGE_ALIGN(data_len);
	}
	skb = sock_alloc_send_pskb(sk, len - data_len, data_len, msg->msg_flags & MSG_DONTWAIT, &err,
				   (int)get_order(32768));
	if (skb == nullptr)
		goto out;
	err = unix_scm_to_skb(&scm, skb, true);
	if (err < 0)
		goto out_free;
	skb_put(skb, (unsigned int)(len - data_len));
	skb->data_len = (unsigned int)data_len;
	// skb_put counted only the linear part, so the length is set again to cover the fragments too.
	skb->len = (unsigned int)len;
	err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)len);
	if (err)
		goto out_free;

	timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);

restart:
	// Reached with no receiver after a dead one was dropped below. A send with an address looks
	// the name up again; a connected send has no name to retry and fails with ECONNRESET.
	if (!other) {
		err = -ECONNRESET;
		if (sunaddr == nullptr)
			goto out_free;
		other = unix_find_other(net, sunaddr, namelen, sk->sk_type, hash, &err);
		if (other == nullptr)
			goto out_free;
	}

	// A receiver's filter that drops the message still leaves the send a success.
	if (sk_filter_trim_cap(other, skb, 1) < 0) {
		err = (int)len;
		goto out_free;
	}

	// Tells whether sk's state lock is held along with other's. The exits and the dead-receiver
	// branch rely on it to release or take the right locks.
	sk_locked = 0;
	unix_state_lock(other);
restart_locked:
	err = -EPERM;
	if (!unix_may_send(sk, other))
		goto out_unlock;

	if (unlikely(sock_flag(other, SOCK_DEAD))) {
		unix_state_unlock(other);
		sock_put(other);
		if (!sk_locked)
			unix_state_lock(sk);
		err = 0;
		if (unix_peer(sk) == other) {
			unix_peer(sk) = nullptr;
			unix_dgram_peer_wake_disconnect_wakeup(sk, other);
			unix_state_unlock(sk);
			sk->sk_state = TCP_CLOSE;
			unix_dgram_disconnected(sk, other);
			// The earlier sock_put dropped this call's reference; this one drops the reference the
			// peer pointer held, which kept the socket valid until here.
			sock_put(other);
			err = -ECONNREFUSED;
		} else {
			unix_state_unlock(sk);
		}
		other = nullptr;
		if (err)
			goto out_free;
		goto restart;
	}

	err = -EPIPE;
	if (other->sk_shutdown & RCV_SHUTDOWN)
		goto out_unlock;

	if (sk->sk_type != SOCK_SEQPACKET) {
		err = security_unix_may_send(sk->sk_socket, other->sk_socket);
		if (err)
			goto out_unlock;
	}

	// A receiver that is not connected back can be flooded by any sender: its queue limit
	// holds them back. One connected back drains what its peer sends.
	if (other != sk && unlikely(unix_peer(other) != sk && unix_recvq_full(other))) {
		if (timeo) {
			// The sender queues itself before testing for room, so a drain cannot slip by unseen,
			// and releases the state lock before sleeping. The wait is exclusive, so one wake-up
			// does not rouse all waiting senders. The value is the time left.
			timeo = ({
				struct unix_sock *uo = unix_sk(other);
				DEFINE_WAIT(wait);
				prepare_to_wait_exclusive(&uo->peer_wait, &wait, TASK_INTERRUPTIBLE);
				bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) &&
					     unix_recvq_full(other);
				unix_state_unlock(other);
				long t = timeo;
				if (sched)
					t = schedule_timeout(t);
				finish_wait(&uo->peer_wait, &wait);
				t;
			});
			err = sock_intr_errno(timeo);
			if (signal_pending(current))
				goto out_free;
			// Everything is checked again with the remaining time. Once that is 0, a receiver
			// still full leads to the non-blocking branch below.
			goto restart;
		}
		// Reading sk's peer and registering on it needs both locks, and other's must be let go to
		// take them as a pair. Its state may change meanwhile, so if there is room now, the checks
		// are repeated from restart_locked.
		if (!sk_locked) {
			unix_state_unlock(other);
			unix_state_double_lock(sk, other);
		}
		// A sender not connected to this receiver gets EAGAIN without registering. For a connected
		// one the registration stays, so its pollers are woken when the receiver drains.
		if (unix_peer(sk) != other || unix_dgram_peer_wake_me(sk, other)) {
			err = -EAGAIN;
			sk_locked = 1;
			goto out_unlock;
		}
		if (!sk_locked) {
			sk_locked = 1;
			goto restart_locked;
		}
	}

	if (unlikely(sk_locked))
		unix_state_unlock(sk);

	if (sock_flag(other, SOCK_RCVTSTAMP))
		__net_timestamp(skb);
	unix_maybe_add_creds(skb, sk, other);
	// The buffer now belongs to the receiver, which may free it as soon as the lock is released;
	// the return value therefore comes from len.
	skb_queue_tail(&other->sk_receive_queue, skb);
	unix_state_unlock(other);
	other->sk_data_ready(other);
	sock_put(other);
	unix_scm_destroy(&scm);
	return (int)len;

out_unlock:
	if (sk_locked)
		unix_state_unlock(sk);
	unix_state_unlock(other);
out_free:
	kfree_skb(skb);
out:
	if (other)
		sock_put(other);
	unix_scm_destroy(&scm);
	return err;
}

int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct scm_cookie scm;
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	struct sk_buff *skb, *last;
	long timeo;
	int skip;
	int err;

	err = -EOPNOTSUPP;
	if (flags & MSG_OOB)
		goto out;
	timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
	do {
		// The loop leaves with iolock held only when it has a message; it is released before
		// waiting, and the exit without a message must not unlock it. The peek offset is read
		// again under the lock on each pass.
		mutex_lock(&u->iolock);
		skip = sk_peek_offset(sk, flags);
		skb = __skb_try_recv_datagram(sk, (unsigned int)flags, nullptr, &skip, &err, &last);
		if (skb)
			break;
		mutex_unlock(&u->iolock);
		if (err != -EAGAIN)
			break;
	} while (timeo && !__skb_wait_for_more_packets(sk, &err, &timeo, last));

	if (!skb) {
		// A sequenced-packet peer that shut down ends the stream.
		if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN))
			err = 0;
		goto out;
	}

	// This reaches both senders asleep in unix_dgram_sendmsg and registered peer_wake entries,
	// whose relay wakes the senders' pollers.
	if (wq_has_sleeper(&u->peer_wait))
		wake_up_interruptible_sync_poll(&u->peer_wait, EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);

	if (msg->msg_name)
		unix_copy_addr(msg, skb->sk);

	if (size > skb->len - (unsigned int)skip)
		size = skb->len - (unsigned int)skip;
	else if (size < skb->len - (unsigned int)skip)
		msg->msg_flags |= MSG_TRUNC;

	err = skb_copy_datagram_msg(skb, skip, msg, (int)size);
	if (err)
		goto out_free;
	if (sock_flag(sk, SOCK_RCVTSTAMP))
		__sock_recv_timestamp(msg, sk, skb);

	memset(&scm, 0, sizeof(scm));
	unix_scm_stat_from_skb(&scm, skb);
	// A real receive takes the files out of flight with the message. A peek hands out descriptors
	// too but leaves the message's files in flight, so a later receive delivers them again.
	if (!(flags & MSG_PEEK)) {
		if (UNIXCB(skb).fp)
			unix_detach_fds(&scm, skb);
		sk_peek_offset_bwd(sk, (int)skb->len);
	} else {
		sk_peek_offset_fwd(sk, (int)size);
		if (UNIXCB(skb).fp)
			unix_peek_files(&scm, skb);
	}
	// With a 10-byte message, no peek offset and a size of 4, the result is 4, or 10 if the caller
	// passed MSG_TRUNC.
	err = (flags & MSG_TRUNC) ? (int)(skb->len - (unsigned int)skip) : (int)size;
	unix_scm_recv(sock, msg, &scm, flags);

out_free:
	skb_free_datagram(sk, skb);
	mutex_unlock(&u->iolock);
out:
	return err;
}

__poll_t unix_dgram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk, *other;
	sock_poll_wait(file, sock, wait);
	__poll_t mask = 0;

	if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
		mask |= EPOLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? EPOLLPRI : 0);
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= EPOLLRDHUP | EPOLLIN | EPOLLRDNORM;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= EPOLLHUP;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= EPOLLIN | EPOLLRDNORM;
	if (sk->sk_type == SOCK_SEQPACKET) {
		if (sk->sk_state == TCP_CLOSE)
			mask |= EPOLLHUP;
		// While connecting nothing else is known.
		if (sk->sk_state == TCP_SYN_SENT)
			return mask;
	}
	// Returning here also avoids registering on the peer for a caller that did not ask about
	// writing.
	if (!(poll_requested_events(wait) & (EPOLLWRBAND | EPOLLWRNORM | EPOLLOUT)))
		return mask;

	bool writable = unix_writable(sk);
	if (writable) {
		// No reference is taken on the peer, so it is used only while sk's lock keeps the peer
		// pointer in place.
		unix_state_lock(sk);
		other = unix_peer(sk);
		if (other && unix_peer(other) != sk && unix_recvq_full(other) && unix_dgram_peer_wake_me(sk, other))
			writable = false;
		unix_state_unlock(sk);
	}
	if (writable)
		mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
	else
		sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);
	return mask;
}

/* ---- sequenced packets: connected datagrams ---- */

int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	// sock_error clears the pending error as it returns it, so it is reported once.
	int err = sock_error(sk);
	if (err)
		return err;
	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	// The peer is the connection's; a given address is ignored.
	if (msg->msg_namelen)
		msg->msg_namelen = 0;
	// With the name length at 0, the datagram send takes its connected branch and uses the peer.
	return unix_dgram_sendmsg(sock, msg, len);
}

int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	if (sock->sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	return unix_dgram_recvmsg(sock, msg, size, flags);
}
