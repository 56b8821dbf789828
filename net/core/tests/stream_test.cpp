/*
 * Exercises the stream send-path helpers directly on one end of a socket pair and checks their
 * return codes and side effects. Every body runs through run_in_task, and the waits are given a
 * state, an error or a zero timeout that makes them answer at once. Where a test needs the lock
 * held, stream_sock takes it for the scope and gives it back at the end.
 */
#include <gtest/gtest.h>

#include "sock_fixture.h"
#include "../../../fs/tests/pipe_fixture.h"

#include <ombri/jiffies.h>
#include <ombri/net.h>
#include <ombri/signal.h>
#include <uapi/ombri/socket.h>

namespace {

using sock_test::run_in_task;
using sock_test::sock_pair;

// A socket as a stream protocol's send path holds it: locked, in the given state.
struct stream_sock {
	// Must stay declared before sk: members are initialised in declaration order, and sk is read
	// out of p.
	sock_pair p;
	struct sock *sk;
	explicit stream_sock(int state) : sk(p.ska())
	{
		sk->sk_state = (unsigned char)state;
		lock_sock(sk);
	}
	~stream_sock()
	{
		// Closed before the unlock, and p is destroyed after this body, so the pair is torn down
		// with an unlocked socket in TCP_CLOSE.
		sk->sk_state = TCP_CLOSE;
		release_sock(sk);
	}
};

TEST(StreamWait, ConnectWaitAnswersFromTheStateWithoutSleeping)
{
	run_in_task([] {
		// state, pending error, timeout -> result
		struct {
			int state, err;
			long timeo;
			int result;
		} cases[] = {
			{ TCP_ESTABLISHED, 0, MAX_SCHEDULE_TIMEOUT, -EPIPE },
			{ TCP_CLOSE, 0, MAX_SCHEDULE_TIMEOUT, -EPIPE },
			{ TCP_SYN_SENT, 0, 0, -EAGAIN },
			{ TCP_SYN_RECV, 0, 0, -EAGAIN },
			{ TCP_SYN_SENT, ECONNREFUSED, MAX_SCHEDULE_TIMEOUT, -ECONNREFUSED },
		};
		for (const auto &c : cases) {
			stream_sock s(c.state);
			s.sk->sk_err = c.err;
			// A copy, because the wait gets a pointer and could write back the time left; the
			// check below wants it untouched.
			long timeo = c.timeo;
			unsigned long before = jiffies;
			EXPECT_EQ(sk_stream_wait_connect(s.sk, &timeo), c.result) << c.state;
			EXPECT_EQ(s.sk->sk_err, 0) << "the error is taken";
			EXPECT_EQ(timeo, c.timeo);
			EXPECT_EQ(s.sk->sk_write_pending, 0);
			EXPECT_LT(jiffies - before, 1000ul);
		}
	});
}

// The waits that sleep run in the in-kernel socket suite, where time passes.

TEST(StreamWait, MemoryWaitWithZeroTimeoutLeavesNoSpaceSet)
{
	run_in_task([] {
		stream_sock s(TCP_ESTABLISHED);
		// Queued bytes equal to the send buffer leave no room, so the zero timeout decides the
		// answer.
		s.sk->sk_wmem_queued = s.sk->sk_sndbuf;
		clear_bit(SOCK_NOSPACE, &s.p.a->flags);
		long timeo = 0;
		EXPECT_EQ(sk_stream_wait_memory(s.sk, &timeo), -EAGAIN);
		EXPECT_TRUE(test_bit(SOCK_NOSPACE, &s.p.a->flags));
		// Shut down for sending or failed: a broken pipe before any timeout question.
		s.sk->sk_shutdown = SEND_SHUTDOWN;
		EXPECT_EQ(sk_stream_wait_memory(s.sk, &timeo), -EPIPE);
		s.sk->sk_shutdown = 0;
		s.sk->sk_err = ECONNRESET;
		// A nonzero timeout, so -EPIPE here shows the error winning over a permitted sleep.
		timeo = 10;
		EXPECT_EQ(sk_stream_wait_memory(s.sk, &timeo), -EPIPE);
		s.sk->sk_err = 0;
		// Freed space wakes the writer's poll and clears the flag.
		s.sk->sk_wmem_queued = 0;
		sk_stream_write_space(s.sk);
		EXPECT_FALSE(test_bit(SOCK_NOSPACE, &s.p.a->flags));
	});
}

TEST(StreamWait, ErrorVerdictAndBrokenPipeSignal)
{
	run_in_task([] {
		sigset_t block;
		sigemptyset(&block);
		sigaddset(&block, SIGPIPE);
		// Blocked, SIGPIPE stays pending for sigpipe_taken to find instead of acting on the task.
		sigprocmask(SIG_BLOCK, &block, nullptr);
		stream_sock s(TCP_ESTABLISHED);
		EXPECT_EQ(sk_stream_error(s.sk, MSG_NOSIGNAL, -EPIPE), -EPIPE);
		EXPECT_FALSE(pipe_test::sigpipe_taken());
		EXPECT_EQ(sk_stream_error(s.sk, 0, -EPIPE), -EPIPE);
		EXPECT_TRUE(pipe_test::sigpipe_taken());
		s.sk->sk_err = ECONNRESET;
		// The pending error replaces -EPIPE, so no signal is raised even with flags 0.
		EXPECT_EQ(sk_stream_error(s.sk, 0, -EPIPE), -ECONNRESET);
		EXPECT_FALSE(pipe_test::sigpipe_taken());
		EXPECT_EQ(s.sk->sk_err, 0);
		EXPECT_EQ(sk_stream_error(s.sk, 0, -EAGAIN), -EAGAIN);
		EXPECT_FALSE(pipe_test::sigpipe_taken());
		sigprocmask(SIG_UNBLOCK, &block, nullptr);
	});
}

TEST(StreamWait, KillQueuesEmptiesReceiveAndErrorQueues)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		for (int i = 0; i < 3; i++) {
			__skb_queue_tail(&sk->sk_receive_queue, sock_test::packet(100));
			__skb_queue_tail(&sk->sk_error_queue, sock_test::packet(10));
		}
		// The log is captured so that a warning printed while the queues are emptied fails the
		// test.
		std::string log = sock_test::log_of([&] { sk_stream_kill_queues(sk); });
		EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
		EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
		EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
	});
}

} // namespace
