// The waits and wake-ups that connection-oriented stream protocols share: for a connection to
// complete, for send memory, for a close to finish, the send-error verdict with its broken-pipe
// signal, and the teardown of a destroyed socket's queues.
#include <ombri/export.h>
#include <ombri/jiffies.h>
#include <ombri/net.h>
#include <ombri/prandom.h>
#include <ombri/rcupdate.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/sock.h>
#include <ombri/wait.h>
#include <uapi/ombri/eventpoll.h>
#include <uapi/ombri/signal.h>
#include <uapi/ombri/socket.h>

bool sk_stream_memory_free(const struct sock *sk, bool wake)
{
	if (sk->sk_wmem_queued >= sk->sk_sndbuf)
		return false;
	return sk->sk_prot->stream_memory_free ? sk->sk_prot->stream_memory_free(sk, wake) : true;
}

void sk_stream_write_space(struct sock *sk)
{
	struct socket *sock = sk->sk_socket;
	if (!sock || !sk_stream_is_writeable(sk) || !sk_stream_memory_free(sk, true))
		return;
	clear_bit(SOCK_NOSPACE, &sock->flags);
	rcu_read_lock();
	struct socket_wq *wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		wake_up_interruptible_poll(&wq->wait, EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
	if (wq && wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN))
		sock_wake_async(wq, SOCK_WAKE_SPACE, POLL_OUT);
	rcu_read_unlock();
}
EXPORT_SYMBOL(sk_stream_write_space);

// Sleeps once on the socket's wait queue, its lock released, unless `cond` already holds;
// *timeo keeps the time left. Returns `cond` as it is after waking.
template <typename Cond> static bool sk_stream_wait_once(struct sock *sk, long *timeo, struct wait_queue_entry *wait, Cond cond)
{
	if (cond())
		return true;
	release_sock(sk);
	*timeo = wait_woken(wait, TASK_INTERRUPTIBLE, *timeo);
	lock_sock(sk);
	return cond();
}

static bool sk_stream_connected(const struct sock *sk)
{
	return !sk->sk_err && ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT));
}

int sk_stream_wait_connect(struct sock *sk, long *timeo_p)
{
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	for (;;) {
		int err = sock_error(sk);
		if (err)
			return err;
		if ((1 << sk->sk_state) & ~(TCPF_SYN_SENT | TCPF_SYN_RECV))
			return -EPIPE;
		if (!*timeo_p)
			return -EAGAIN;
		if (signal_pending(current))
			return sock_intr_errno(*timeo_p);

		add_wait_queue(sk_sleep(sk), &wait);
		sk->sk_write_pending++;
		bool done = sk_stream_wait_once(sk, timeo_p, &wait, [sk] { return sk_stream_connected(sk); });
		remove_wait_queue(sk_sleep(sk), &wait);
		sk->sk_write_pending--;
		if (done)
			return 0;
	}
}
EXPORT_SYMBOL(sk_stream_wait_connect);

static bool sk_stream_closing(const struct sock *sk)
{
	return (1 << sk->sk_state) & (TCPF_FIN_WAIT1 | TCPF_CLOSING | TCPF_LAST_ACK);
}

void sk_stream_wait_close(struct sock *sk, long timeout)
{
	if (!timeout)
		return;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	add_wait_queue(sk_sleep(sk), &wait);
	while (sk_stream_closing(sk) && !signal_pending(current) && timeout) {
		release_sock(sk);
		timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
		lock_sock(sk);
	}
	remove_wait_queue(sk_sleep(sk), &wait);
}
EXPORT_SYMBOL(sk_stream_wait_close);

int sk_stream_wait_memory(struct sock *sk, long *timeo_p)
{
	int err = 0;
	long vm_wait = 0;
	long current_timeo = *timeo_p;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);

	// Memory is free, so the caller ran out of system memory: back off for a short while.
	if (sk_stream_memory_free(sk, false))
		current_timeo = vm_wait = (long)(prandom_u32() % 50) + 2;

	add_wait_queue(sk_sleep(sk), &wait);
	for (;;) {
		sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);
		if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
			goto do_error;
		if (!*timeo_p)
			goto do_eagain;
		if (signal_pending(current))
			goto do_interrupted;
		sk_clear_bit(SOCKWQ_ASYNC_NOSPACE, sk);
		if (sk_stream_memory_free(sk, false) && !vm_wait)
			break;

		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		sk->sk_write_pending++;
		sk_stream_wait_once(sk, &current_timeo, &wait, [sk, &vm_wait] {
			return sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN) ||
			       (sk_stream_memory_free(sk, false) && !vm_wait);
		});
		sk->sk_write_pending--;

		if (vm_wait) {
			vm_wait -= current_timeo;
			current_timeo = *timeo_p;
			if (current_timeo != MAX_SCHEDULE_TIMEOUT && (current_timeo -= vm_wait) < 0)
				current_timeo = 0;
			vm_wait = 0;
		}
		*timeo_p = current_timeo;
	}
out:
	if (!sock_flag(sk, SOCK_DEAD))
		remove_wait_queue(sk_sleep(sk), &wait);
	return err;

do_error:
	err = -EPIPE;
	goto out;
do_eagain:
	// A later acknowledgement that frees space must raise EPOLLOUT for this writer.
	set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
	err = -EAGAIN;
	goto out;
do_interrupted:
	err = sock_intr_errno(*timeo_p);
	goto out;
}
EXPORT_SYMBOL(sk_stream_wait_memory);

int sk_stream_error(struct sock *sk, int flags, int err)
{
	if (err == -EPIPE)
		err = sock_error(sk) ? : -EPIPE;
	if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	return err;
}
EXPORT_SYMBOL(sk_stream_error);

void sk_stream_kill_queues(struct sock *sk)
{
	// The socket is private to the caller now: no queue locks needed.
	__skb_queue_purge(&sk->sk_receive_queue);
	__skb_queue_purge(&sk->sk_error_queue);
	WARN_ON(!skb_queue_empty(&sk->sk_write_queue));
	sk_mem_reclaim(sk);
	WARN_ON(sk->sk_wmem_queued);
	WARN_ON(sk->sk_forward_alloc);
}
EXPORT_SYMBOL(sk_stream_kill_queues);
