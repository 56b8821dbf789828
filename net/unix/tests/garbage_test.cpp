// Passed descriptors and the collector: cycles of sockets kept alive only by their own files
// in flight are freed, anything still reachable from an open socket is kept, a listener is
// found through its pending connections, the per-user limit of files in flight, peeking, and
// the collection a sender runs once too many socket references are in flight.
#include <gtest/gtest.h>

#include "../../tests/socket_calls_fixture.h"

#include <vector>

#include <ombri/af_unix.h>
#include <ombri/sched_user.h>

extern "C" long sys_write(unsigned int, const char *, size_t);

namespace {

using calls_test::run_with_sockets;
using calls_test::sock_fds;
using cred_test::user_memory;

// Sends one byte with the descriptors as SCM_RIGHTS.
long send_fds(user_memory &um, int fd, const std::vector<int> &fds, unsigned int flags = 0)
{
	size_t n = fds.size() * sizeof(int);
	auto ctl = um.alloc<unsigned char>(CMSG_SPACE(n));
	auto *cm = (struct cmsghdr *)ctl.k;
	cm->cmsg_len = CMSG_LEN(n);
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	memcpy(CMSG_DATA(cm), fds.data(), n);
	auto iov = um.alloc<struct iovec>();
	*iov = {um.alloc<char>(1).u, 1};
	auto m = um.alloc<struct user_msghdr>();
	*m = {};
	m->msg_iov = iov;
	m->msg_iovlen = 1;
	m->msg_control = ctl;
	m->msg_controllen = CMSG_SPACE(n);
	return sys_sendmsg(fd, m, flags);
}

// Receives one message; the descriptors it carried are returned.
std::vector<int> recv_fds(user_memory &um, int fd, unsigned int flags = 0, long *ret = nullptr)
{
	auto ctl = um.alloc<unsigned char>(4096);
	auto iov = um.alloc<struct iovec>();
	*iov = {um.alloc<char>(1).u, 1};
	auto m = um.alloc<struct user_msghdr>();
	*m = {};
	m->msg_iov = iov;
	m->msg_iovlen = 1;
	m->msg_control = ctl;
	m->msg_controllen = 4096;
	long r = sys_recvmsg(fd, m, flags);
	if (ret)
		*ret = r;
	std::vector<int> fds;
	if (r < 0 || m->msg_controllen < sizeof(struct cmsghdr))
		return fds;
	auto *cm = (struct cmsghdr *)ctl.k;
	if (cm->cmsg_type != SCM_RIGHTS)
		return fds;
	size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
	fds.resize(n);
	memcpy(fds.data(), CMSG_DATA(cm), n * sizeof(int));
	return fds;
}

long live() { return atomic_long_read(&unix_sock_count); }

struct sock *sk_of_fd(int fd)
{
	struct file *f = fget((unsigned int)fd);
	struct sock *sk = ((struct socket *)f->private_data)->sk;
	fput(f);
	return sk;
}

// Closes descriptors and lets every release they lead to run.
void close_all(std::initializer_list<int> fds)
{
	for (int fd : fds)
		sys_close((unsigned int)fd);
	for (int i = 0; i < 3; i++)
		flush_delayed_fput();
}

// A collection with every release it leads to run.
void collect()
{
	unix_gc();
	for (int i = 0; i < 3; i++)
		flush_delayed_fput();
}

TEST(UnixGc, ASocketHoldingItsOwnDescriptorIsFreed)
{
	run_with_sockets([&](user_memory &um) {
		long base = live();
		auto sv = um.alloc<int>(2);
		ASSERT_EQ(sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
		int a = sv[0], b = sv[1];
		// b's own file in b's queue.
		ASSERT_EQ(send_fds(um, a, {b}), 1);
		EXPECT_EQ(unix_tot_inflight, 1u);
		close_all({b});
		// Still held by its own queue.
		EXPECT_EQ(live(), base + 2);
		close_all({a});
		// a's release ran a collection: b went with it.
		EXPECT_EQ(live(), base);
		EXPECT_EQ(unix_tot_inflight, 0u);
	});
}

TEST(UnixGc, APairHoldingEachOtherIsFreed)
{
	run_with_sockets([&](user_memory &um) {
		long base = live();
		auto sv = um.alloc<int>(2);
		ASSERT_EQ(sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		int a = sv[0], b = sv[1];
		ASSERT_EQ(send_fds(um, a, {a}), 1);
		ASSERT_EQ(send_fds(um, b, {b}), 1);
		EXPECT_EQ(unix_tot_inflight, 2u);
		close_all({a, b});
		EXPECT_EQ(live(), base + 2);
		collect();
		EXPECT_EQ(live(), base);
		EXPECT_EQ(unix_tot_inflight, 0u);
	});
}

TEST(UnixGc, ACycleReachableFromAnOpenSocketIsKept)
{
	run_with_sockets([&](user_memory &um) {
		long base = live();
		auto sv = um.alloc<int>(2);
		ASSERT_EQ(sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		int a = sv[0], b = sv[1];
		ASSERT_EQ(sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
		int c = sv[0], d = sv[1];
		ASSERT_EQ(send_fds(um, a, {a}), 1);
		ASSERT_EQ(send_fds(um, b, {b}), 1);
		// d's queue, open, also names a.
		ASSERT_EQ(send_fds(um, c, {a}), 1);
		close_all({a, b});
		collect();
		EXPECT_EQ(live(), base + 4);
		EXPECT_EQ(unix_tot_inflight, 3u);
		// What d holds still works: a is readable through it and gives b's file back.
		std::vector<int> got = recv_fds(um, d);
		ASSERT_EQ(got.size(), 1u);
		std::vector<int> inner = recv_fds(um, got[0]);
		EXPECT_EQ(inner.size(), 1u);
		for (int fd : inner)
			sys_close((unsigned int)fd);
		close_all({got[0], c, d});
		collect();
		EXPECT_EQ(live(), base);
		EXPECT_EQ(unix_tot_inflight, 0u);
	});
}

TEST(UnixGc, AListenerHeldOnlyByAPendingConnectionIsFreed)
{
	run_with_sockets([&](user_memory &um) {
		long base = live();
		long l = sys_socket(AF_UNIX, SOCK_STREAM, 0);
		auto name = um.alloc<char>(16);
		unsigned short fam = AF_UNIX;
		memcpy(name.k, &fam, 2);
		memcpy(name.k + 2, "\0gc-listen", 10);
		ASSERT_EQ(sys_bind((int)l, (struct sockaddr *)name.u, 12), 0);
		ASSERT_EQ(sys_listen((int)l, 4), 0);
		long c = sys_socket(AF_UNIX, SOCK_STREAM, 0);
		ASSERT_EQ(sys_connect((int)c, (struct sockaddr *)name.u, 12), 0);
		// The connection's embryo, not accepted, holds the listener's file.
		ASSERT_EQ(send_fds(um, (int)c, {(int)l}), 1);
		close_all({(int)c, (int)l});
		collect();
		EXPECT_EQ(live(), base);
		EXPECT_EQ(unix_tot_inflight, 0u);
	});
}

TEST(UnixGc, FilesInFlightAreLimitedByTheOpenFileLimit)
{
	struct {
		int in_flight;
		bool root;
		long want;
	} cases[] = {
		{10, false, 1},
		{11, false, -ETOOMANYREFS},
		{11, true, 1},
	};
	run_with_sockets([&](user_memory &um) {
		for (auto &c : cases) {
			pipe_test::pipe_pair pp(um);
			sock_fds p(um, AF_UNIX, SOCK_STREAM);
			const struct cred *saved = get_cred(current_cred());
			if (!c.root)
				cred_test::become(1000, 1000);
			struct rlimit saved_rlim = current->signal->rlim[RLIMIT_NOFILE];
			current->signal->rlim[RLIMIT_NOFILE] = {10, 10};
			// Files of any kind count: the pipe's, passed several times over.
			ASSERT_EQ(send_fds(um, p.fd[0], std::vector<int>((size_t)c.in_flight, pp.fd[0])), 1);
			EXPECT_EQ(current_user()->unix_inflight, (unsigned long)c.in_flight);
			EXPECT_EQ(send_fds(um, p.fd[0], {pp.fd[1]}), c.want) << c.in_flight << " root " << c.root;
			// A send without descriptors is never refused.
			EXPECT_EQ(calls_test::send_bytes(um, p.fd[0], 1), 1);
			current->signal->rlim[RLIMIT_NOFILE] = saved_rlim;
			// Reading them takes them out of flight.
			while (!recv_fds(um, p.fd[1], MSG_DONTWAIT).empty() || p.sock(1)->sk->sk_receive_queue.qlen) {
			}
			EXPECT_EQ(current_user()->unix_inflight, 0u);
			if (!c.root) {
				commit_creds(prepare_creds());
				current->real_cred = current->cred = saved;
			} else {
				put_cred(saved);
			}
			flush_delayed_fput();
		}
	});
}

TEST(UnixGc, PeekingDeliversWorkingDescriptorsAndTheReceiveDeliversThemAgain)
{
	run_with_sockets([&](user_memory &um) {
		pipe_test::pipe_pair pp(um);
		sock_fds p(um, AF_UNIX, SOCK_DGRAM);
		ASSERT_EQ(send_fds(um, p.fd[0], {pp.fd[0]}), 1);
		std::vector<int> peeked = recv_fds(um, p.fd[1], MSG_PEEK);
		ASSERT_EQ(peeked.size(), 1u);
		struct file *f = fget((unsigned int)peeked[0]);
		EXPECT_EQ(f, pp.rd);
		if (f)
			fput(f);
		// Still in flight.
		EXPECT_EQ(current_user()->unix_inflight, 1u);
		std::vector<int> got = recv_fds(um, p.fd[1]);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_NE(got[0], peeked[0]);
		f = fget((unsigned int)got[0]);
		EXPECT_EQ(f, pp.rd);
		if (f)
			fput(f);
		EXPECT_EQ(current_user()->unix_inflight, 0u);
		// The received descriptor reads what the pipe was written.
		auto buf = um.alloc<char>(4);
		memcpy(buf.k, "abc", 3);
		EXPECT_EQ(sys_write(pp.fd[1], buf, 3), 3);
		close_all({peeked[0], got[0]});
	});
}

TEST(UnixGc, TheRingsBuffersAreQueuedAgainInsteadOfFreed)
{
	run_with_sockets([&](user_memory &um) {
		long base = live();
		// A datagram socket that sent its own file to itself, as the I/O ring's socket
		// holds the ring's registered files.
		long s = sys_socket(AF_UNIX, SOCK_DGRAM, 0);
		auto name = um.alloc<char>(16);
		unsigned short fam = AF_UNIX;
		memcpy(name.k, &fam, 2);
		memcpy(name.k + 2, "\0gc-ring", 8);
		ASSERT_EQ(sys_bind((int)s, (struct sockaddr *)name.u, 10), 0);
		ASSERT_EQ(sys_connect((int)s, (struct sockaddr *)name.u, 10), 0);
		ASSERT_EQ(send_fds(um, (int)s, {(int)s}), 1);
		struct sock *sk = sk_of_fd((int)s);
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		ASSERT_NE(skb, nullptr);
		skb_set_scm_io_uring(skb);
		close_all({(int)s});
		collect();
		// Unreachable, yet kept: the marked buffer went back to its owner's queue.
		EXPECT_EQ(live(), base + 1);
		EXPECT_EQ(unix_tot_inflight, 1u);
		EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
		EXPECT_EQ(skb_peek(&sk->sk_receive_queue), skb);
		// Without the mark the next collection frees it.
		skb->reserved_word1 &= ~1ULL;
		collect();
		EXPECT_EQ(live(), base);
		EXPECT_EQ(unix_tot_inflight, 0u);
	});
}

TEST(UnixGc, ASenderCollectsOnceMoreThan16000SocketsAreInFlight)
{
	run_with_sockets([&](user_memory &um) {
		long base = live();
		// x holds its own file and is closed without any release of a Unix socket, so no
		// collection has seen it yet.
		auto sv = um.alloc<int>(2);
		ASSERT_EQ(sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		int x = sv[0], y = sv[1];
		ASSERT_EQ(send_fds(um, y, {x}), 1);
		struct file *xf = fget((unsigned int)x);
		struct sock *xsk = ((struct socket *)xf->private_data)->sk;
		fput(xf);
		// y's peer reference keeps x's record; whether x was released shows in its flags.
		sock_hold(xsk);
		sys_close((unsigned int)x);
		flush_delayed_fput();
		EXPECT_EQ(live(), base + 2);
		sock_fds carrier(um, AF_UNIX, SOCK_STREAM);
		std::vector<int> many(SCM_MAX_FD, carrier.fd[0]);
		// 63 messages: 15939 references, 15940 with x's.
		for (int i = 0; i < 63; i++)
			ASSERT_EQ(send_fds(um, carrier.fd[0], many), 1) << i;
		EXPECT_EQ(unix_tot_inflight, 15940u);
		// Sent with 15940 in flight: no collection; 16193 after it.
		ASSERT_EQ(send_fds(um, carrier.fd[0], many), 1);
		EXPECT_EQ(unix_tot_inflight, 16193u);
		flush_delayed_fput();
		EXPECT_FALSE(sock_flag(xsk, SOCK_DEAD));
		// The next send finds more than 16000 and collects first: x is released.
		ASSERT_EQ(calls_test::send_bytes(um, carrier.fd[0], 1), 1);
		flush_delayed_fput();
		flush_delayed_fput();
		EXPECT_TRUE(sock_flag(xsk, SOCK_DEAD));
		EXPECT_EQ(unix_tot_inflight, 16192u);
		sock_put(xsk);
		close_all({y});
		carrier.close(0);
		carrier.close(1);
		collect();
		EXPECT_EQ(live(), base);
		EXPECT_EQ(unix_tot_inflight, 0u);
	});
}

} // namespace
