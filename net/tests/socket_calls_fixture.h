// Socket system calls in host tests: a task with its own descriptor table and user memory
// over the network machine, socket pairs made through the calls, and a family whose
// creation fails on a chosen call.
#pragma once

#include "../core/tests/sock_fixture.h"
#include "../../fs/tests/pipe_fixture.h"

#include <ombri/fdtable.h>
#include <ombri/socket_calls.h>
#include <uapi/ombri/sockios.h>
#include <uapi/ombri/un.h>

extern "C" {
long sys_socket(int, int, int);
long sys_socketpair(int, int, int, int *);
long sys_bind(int, struct sockaddr *, int);
long sys_listen(int, int);
long sys_accept(int, struct sockaddr *, int *);
long sys_accept4(int, struct sockaddr *, int *, int);
long sys_connect(int, struct sockaddr *, int);
long sys_getsockname(int, struct sockaddr *, int *);
long sys_getpeername(int, struct sockaddr *, int *);
long sys_sendto(int, void *, size_t, unsigned int, struct sockaddr *, int);
long sys_recvfrom(int, void *, size_t, unsigned int, struct sockaddr *, int *);
long sys_setsockopt(int, int, int, char *, int);
long sys_getsockopt(int, int, int, char *, int *);
long sys_shutdown(int, int);
long sys_sendmsg(int, struct user_msghdr *, unsigned int);
long sys_recvmsg(int, struct user_msghdr *, unsigned int);
long sys_sendmmsg(int, struct mmsghdr *, unsigned int, unsigned int);
long sys_recvmmsg(int, struct mmsghdr *, unsigned int, unsigned int, struct __kernel_timespec *);
long compat_sys_sendmsg(int, struct compat_msghdr *, unsigned int);
long compat_sys_recvmsg(int, struct compat_msghdr *, unsigned int);
long sys_close(unsigned int);
}

namespace calls_test {

using cred_test::user_memory;

inline void run_with_sockets(std::function<void(user_memory &)> fn)
{
	sock_test::run_in_task([&] {
		pipe_test::pipefs_up();
		file_test::own_files t;
		user_memory um;
		fn(um);
	});
}

// A connected pair of descriptors made by socketpair, closed at the end of the scope.
struct sock_fds {
	int fd[2] = {-1, -1};
	long err;
	sock_fds(user_memory &um, int family, int type, int protocol = 0)
	{
		auto sv = um.alloc<int>(2);
		err = sys_socketpair(family, type, protocol, sv);
		if (!err) {
			fd[0] = sv[0];
			fd[1] = sv[1];
		}
	}
	~sock_fds()
	{
		for (int f : fd)
			if (f >= 0)
				sys_close((unsigned int)f);
	}
	// The socket behind one end (the descriptor keeps it alive).
	struct socket *sock(int i) const
	{
		struct file *f = fget((unsigned int)fd[i]);
		struct socket *s = (struct socket *)f->private_data;
		fput(f);
		return s;
	}
	// Closes one end and lets its release run before the caller looks.
	void close(int i)
	{
		sys_close((unsigned int)fd[i]);
		fd[i] = -1;
		flush_delayed_fput();
	}
};

struct dgram_pair : sock_fds {
	explicit dgram_pair(user_memory &um) : sock_fds(um, test_family::FAMILY, SOCK_DGRAM)
	{
		EXPECT_EQ(err, 0);
	}
};

// Sends n bytes of `fill` with send.
inline long send_bytes(user_memory &um, int fd, size_t n, unsigned int flags = 0, unsigned char fill = 0x5a)
{
	auto buf = um.alloc<unsigned char>(n ? n : 1);
	memset(buf.k, fill, n);
	return sys_sendto(fd, buf, n, flags, nullptr, 0);
}

// Receives up to n bytes; the bytes land in `out` when given.
inline long recv_bytes(user_memory &um, int fd, size_t n, unsigned int flags = 0, std::string *out = nullptr)
{
	auto buf = um.alloc<unsigned char>(n ? n : 1);
	long r = sys_recvfrom(fd, buf, n, flags, nullptr, nullptr);
	if (out && r > 0)
		out->assign((char *)buf.k, (size_t)r);
	return r;
}

// The test family under another number, whose fail_at-th creation fails.
struct failing_family {
	static constexpr int FAMILY = 43;
	static inline failing_family *me;
	int fail_at = 0, calls = 0, live = 0;
	struct proto_ops ops = test_family::dgram_ops;
	static int create(struct net *net, struct socket *sock, int protocol, int kern)
	{
		if (++me->calls == me->fail_at)
			return -ENOMEM;
		int err = test_family::create(net, sock, protocol, kern);
		if (!err) {
			me->live++;
			sock->ops = &me->ops;
		}
		return err;
	}
	static int release(struct socket *sock)
	{
		if (sock->sk)
			me->live--;
		return test_family::release(sock);
	}
	struct net_proto_family fam = {FAMILY, create, nullptr};
	failing_family()
	{
		me = this;
		ops.family = FAMILY;
		ops.release = release;
		EXPECT_EQ(sock_register(&fam), 0);
	}
	~failing_family() { sock_unregister(FAMILY); }
};

} // namespace calls_test
