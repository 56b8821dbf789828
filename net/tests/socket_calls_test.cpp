// The socket system calls over the tests' own family: address and header copies, the
// vector and message limits, control data on the stack and in option memory, socketpair's
// descriptors on a failed second socket, recvmmsg's kept error, the native entries' refusal
// of the 32-bit flag; and the 32-bit header and control-message conversions, and the
// 32-bit caller's classification-rule record.
#include <gtest/gtest.h>

#include "socket_calls_fixture.h"
#include "../core/tests/ethtool_fixture.h"

#include <ombri/bpf-cgroup.h>
#include <ombri/ethtool.h>
#include <ombri/netdevice.h>
#include <ombri/net_core.h>
#include <ombri/scm.h>

namespace {

using calls_test::run_with_sockets;
using cred_test::user_memory;

extern "C" long sys_close(unsigned int);

// A user iovec array of n entries, each of len bytes.
cred_test::uptr<struct iovec> iovecs(user_memory &um, size_t n, size_t len)
{
	auto v = um.alloc<struct iovec>(n);
	auto data = um.alloc<char>(len ? len : 1);
	for (size_t i = 0; i < n; i++)
		v[i] = {(void *)data.u, len};
	return v;
}

TEST(SocketCalls, AddressLengthIsCheckedBeforeTheFamily)
{
	struct {
		int len;
		int err;
	} cases[] = {
		{129, -EINVAL},
		{-1, -EINVAL},
		// Accepted by the copy, refused by the test family's bind, which has none.
		{128, -EOPNOTSUPP},
		{0, -EOPNOTSUPP},
	};
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		auto addr = um.alloc<char>(256);
		for (auto &c : cases)
			EXPECT_EQ(sys_bind(p.fd[0], (struct sockaddr *)addr.u, c.len), c.err) << c.len;
		// Past the user window the copy faults.
		EXPECT_EQ(sys_bind(p.fd[0], um.end<struct sockaddr>(), 16), -EFAULT);
		EXPECT_EQ(sys_bind(999, (struct sockaddr *)addr.u, 16), -EBADF);
	});
}

TEST(SocketCalls, DescriptorsThatAreNoSocketsAreRefused)
{
	run_with_sockets([&](user_memory &um) {
		pipe_test::pipe_pair pp(um);
		auto len = um.alloc<int>();
		*len = 16;
		auto addr = um.alloc<char>(16);
		EXPECT_EQ(sys_getsockname(pp.fd[0], (struct sockaddr *)addr.u, len), -ENOTSOCK);
		EXPECT_EQ(sys_listen(pp.fd[0], 1), -ENOTSOCK);
		// accept4's flags are refused before the descriptor is looked at at all.
		EXPECT_EQ(sys_accept4(pp.fd[0], nullptr, nullptr, 0x1), -EINVAL);
		EXPECT_EQ(sys_accept4(999, nullptr, nullptr, 0x1), -EINVAL);
		EXPECT_EQ(sys_accept4(999, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC), -EBADF);
		EXPECT_EQ(sys_accept4(pp.fd[0], nullptr, nullptr, SOCK_NONBLOCK), -ENOTSOCK);
	});
}

TEST(SocketCalls, SocketTypeFlagsOtherThanNonblockAndCloexecAreInvalid)
{
	run_with_sockets([&](user_memory &um) {
		struct {
			int type;
			long want;
		} cases[] = {
			{SOCK_DGRAM | 0x10, -EINVAL},
			{SOCK_DGRAM | 0x40000000, -EINVAL},
			{SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0},
		};
		for (auto &c : cases) {
			long fd = sys_socket(test_family::FAMILY, c.type, 0);
			if (c.want < 0) {
				EXPECT_EQ(fd, c.want) << c.type;
				continue;
			}
			ASSERT_GE(fd, 0);
			struct file *f = fget((unsigned int)fd);
			EXPECT_TRUE(f->f_flags & O_NONBLOCK);
			EXPECT_TRUE(get_close_on_exec((unsigned int)fd));
			fput(f);
			sys_close((unsigned int)fd);
		}
		auto sv = um.alloc<int>(2);
		EXPECT_EQ(sys_socketpair(test_family::FAMILY, SOCK_DGRAM | 0x20, 0, sv), -EINVAL);
	});
}

TEST(SocketCalls, SendmsgTakesAtMost1024Vectors)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		struct {
			size_t n;
			long want;
		} cases[] = {{1024, 1024}, {1025, -EMSGSIZE}};
		for (auto &c : cases) {
			auto m = um.alloc<struct user_msghdr>();
			*m = {};
			m->msg_iov = iovecs(um, c.n, 1);
			m->msg_iovlen = c.n;
			EXPECT_EQ(sys_sendmsg(p.fd[0], m, 0), c.want) << c.n;
		}
		// The same limit for the receive form.
		auto m = um.alloc<struct user_msghdr>();
		*m = {};
		m->msg_iov = iovecs(um, 1025, 1);
		m->msg_iovlen = 1025;
		EXPECT_EQ(sys_recvmsg(p.fd[1], m, MSG_DONTWAIT), -EMSGSIZE);
	});
}

TEST(SocketCalls, NameLengthsOfAHeaderAreCheckedAndClamped)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		auto name = um.alloc<char>(256);
		struct {
			int namelen;
			long want;
		} cases[] = {
			{-1, -EINVAL},
			// Cut to the address buffer's 128 bytes; the family takes no address.
			{200, 1},
			{128, 1},
		};
		for (auto &c : cases) {
			auto m = um.alloc<struct user_msghdr>();
			*m = {};
			m->msg_name = name;
			m->msg_namelen = c.namelen;
			m->msg_iov = iovecs(um, 1, 1);
			m->msg_iovlen = 1;
			EXPECT_EQ(sys_sendmsg(p.fd[0], m, 0), c.want) << c.namelen;
		}
		auto m = um.alloc<struct user_msghdr>();
		*m = {};
		m->msg_name = um.end<char>();
		m->msg_namelen = 16;
		EXPECT_EQ(sys_sendmsg(p.fd[0], m, 0), -EFAULT);
		EXPECT_EQ(sys_sendmsg(p.fd[0], um.end<struct user_msghdr>(), 0), -EFAULT);
	});
}

TEST(SocketCalls, ControlDataAbove36BytesGoesToOptionMemory)
{
	// 36 bytes stay on the stack whatever the option-memory limit; from 37 on the buffer is
	// charged to the socket, so a limit of 37 (which admits less than 37) refuses it.
	struct {
		int optmem_max;
		size_t len;
		long want;
	} cases[] = {
		{37, 36, 1},
		{37, 37, -ENOBUFS},
		{20480, 20479, 1},
		{20480, 20480, -ENOBUFS},
	};
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		int saved = sysctl_optmem_max;
		for (auto &c : cases) {
			sysctl_optmem_max = c.optmem_max;
			auto ctl = um.alloc<unsigned char>(c.len);
			auto m = um.alloc<struct user_msghdr>();
			*m = {};
			m->msg_iov = iovecs(um, 1, 1);
			m->msg_iovlen = 1;
			m->msg_control = ctl;
			m->msg_controllen = c.len;
			EXPECT_EQ(sys_sendmsg(p.fd[0], m, 0), c.want) << c.len;
			EXPECT_EQ(atomic_read(&p.sock(0)->sk->sk_omem_alloc), 0);
		}
		sysctl_optmem_max = saved;
		// A control pointer that faults.
		auto m = um.alloc<struct user_msghdr>();
		*m = {};
		m->msg_control = um.end<char>();
		m->msg_controllen = 16;
		EXPECT_EQ(sys_sendmsg(p.fd[0], m, 0), -EFAULT);
		m->msg_controllen = (size_t)INT_MAX + 1;
		EXPECT_EQ(sys_sendmsg(p.fd[0], m, 0), -ENOBUFS);
	});
}

TEST(SocketCalls, SendmmsgSendsAtMost1024Messages)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		// The receiver keeps everything it is sent.
		p.sock(1)->sk->sk_rcvbuf = INT_MAX / 2;
		auto v = um.alloc<struct mmsghdr>(2000);
		auto iov = iovecs(um, 1, 0);
		for (int i = 0; i < 2000; i++) {
			v[i] = {};
			v[i].msg_hdr.msg_iov = iov;
			v[i].msg_hdr.msg_iovlen = 1;
			v[i].msg_len = 77;
		}
		EXPECT_EQ(sys_sendmmsg(p.fd[0], v, 2000, 0), 1024);
		EXPECT_EQ(skb_queue_len(&p.sock(1)->sk->sk_receive_queue), 1024u);
		EXPECT_EQ(v[1023].msg_len, 0u);
		EXPECT_EQ(v[1024].msg_len, 77u);
	});
}

TEST(SocketCalls, RecvmmsgKeepsTheErrorAfterMessagesForSoError)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		for (int i = 0; i < 3; i++)
			ASSERT_EQ(calls_test::send_bytes(um, p.fd[0], 8), 8);
		auto v = um.alloc<struct mmsghdr>(3);
		for (int i = 0; i < 3; i++) {
			v[i] = {};
			v[i].msg_hdr.msg_iov = iovecs(um, 1, 8);
			v[i].msg_hdr.msg_iovlen = 1;
		}
		// The third message's buffer lies past the user window.
		auto bad = um.alloc<struct iovec>();
		*bad = {um.end<void>(), 8};
		v[2].msg_hdr.msg_iov = bad;
		EXPECT_EQ(sys_recvmmsg(p.fd[1], v, 3, MSG_DONTWAIT, nullptr), 2);
		EXPECT_EQ(v[0].msg_len, 8u);
		EXPECT_EQ(v[1].msg_len, 8u);
		auto err = um.alloc<int>();
		auto len = um.alloc<int>();
		*len = 4;
		EXPECT_EQ(sys_getsockopt(p.fd[1], SOL_SOCKET, SO_ERROR, (char *)err.u, len), 0);
		EXPECT_EQ(*err, EFAULT);
		// Running out of messages after some is no error to keep.
		for (int i = 0; i < 2; i++)
			ASSERT_EQ(calls_test::send_bytes(um, p.fd[0], 8), 8);
		v[2].msg_hdr.msg_iov = iovecs(um, 1, 8);
		EXPECT_EQ(sys_recvmmsg(p.fd[1], v, 3, MSG_DONTWAIT, nullptr), 2);
		EXPECT_EQ(p.sock(1)->sk->sk_err, 0);
		EXPECT_EQ(sys_recvmmsg(p.fd[1], v, 3, MSG_DONTWAIT, nullptr), -EAGAIN);
	});
}

TEST(SocketCalls, RecvmmsgTimeoutIsCheckedAndTheRestWrittenBack)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		auto v = um.alloc<struct mmsghdr>(2);
		for (int i = 0; i < 2; i++) {
			v[i] = {};
			v[i].msg_hdr.msg_iov = iovecs(um, 1, 8);
			v[i].msg_hdr.msg_iovlen = 1;
		}
		auto ts = um.alloc<struct __kernel_timespec>();
		*ts = {0, 1000000000};
		EXPECT_EQ(sys_recvmmsg(p.fd[1], v, 2, MSG_DONTWAIT, ts), -EINVAL);
		*ts = {-1, 0};
		EXPECT_EQ(sys_recvmmsg(p.fd[1], v, 2, MSG_DONTWAIT, ts), -EINVAL);
		EXPECT_EQ(sys_recvmmsg(p.fd[1], v, 2, MSG_DONTWAIT, um.end<struct __kernel_timespec>()), -EFAULT);
		ASSERT_EQ(calls_test::send_bytes(um, p.fd[0], 8), 8);
		ASSERT_EQ(calls_test::send_bytes(um, p.fd[0], 8), 8);
		// A zero timeout ends the call after the first message and writes zero back.
		*ts = {0, 0};
		EXPECT_EQ(sys_recvmmsg(p.fd[1], v, 2, MSG_DONTWAIT, ts), 1);
		EXPECT_EQ(ts->tv_sec, 0);
		EXPECT_EQ(ts->tv_nsec, 0);
	});
}

TEST(SocketCalls, NativeEntriesRefuseTheCompatFlag)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		auto m = um.alloc<struct user_msghdr>();
		*m = {};
		auto v = um.alloc<struct mmsghdr>();
		*v = {};
		EXPECT_EQ(sys_sendmsg(p.fd[0], m, MSG_CMSG_COMPAT), -EINVAL);
		EXPECT_EQ(sys_recvmsg(p.fd[0], m, MSG_CMSG_COMPAT), -EINVAL);
		EXPECT_EQ(sys_sendmmsg(p.fd[0], v, 1, MSG_CMSG_COMPAT), -EINVAL);
		EXPECT_EQ(sys_recvmmsg(p.fd[0], v, 1, MSG_CMSG_COMPAT, nullptr), -EINVAL);
	});
}

TEST(SocketCalls, SocketpairWhoseSecondSocketFailsInstallsNoDescriptor)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::failing_family ff;
		auto sv = um.alloc<int>(2);
		sv[0] = sv[1] = -7;
		ff.fail_at = 2;
		EXPECT_EQ(sys_socketpair(calls_test::failing_family::FAMILY, SOCK_DGRAM, 0, sv), -ENOMEM);
		// The array was written before the sockets were made, yet neither descriptor is open.
		EXPECT_GE(sv[0], 0);
		EXPECT_GE(sv[1], 0);
		EXPECT_EQ(fget((unsigned int)sv[0]), nullptr);
		EXPECT_EQ(fget((unsigned int)sv[1]), nullptr);
		EXPECT_EQ(ff.live, 0);
		// Both numbers are free again: the next descriptor reuses the first.
		long fd = sys_socket(test_family::FAMILY, SOCK_DGRAM, 0);
		EXPECT_EQ(fd, sv[0]);
		sys_close((unsigned int)fd);
		// An array that faults: nothing is made.
		EXPECT_EQ(sys_socketpair(test_family::FAMILY, SOCK_DGRAM, 0, um.end<int>()), -EFAULT);
	});
}

TEST(SocketCalls, SocketIoctlsOfAnUnnamedInterface)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		// A family that leaves every command to the socket layer.
		struct proto_ops ops = test_family::dgram_ops;
		ops.ioctl = nullptr;
		p.sock(0)->ops = &ops;
		struct file *f = fget((unsigned int)p.fd[0]);
		auto ifr = um.alloc<char>(40);
		auto ifc = um.alloc<int>(4);
		ifc[0] = 400;
		EXPECT_EQ(sock_ioctl(f, SIOCGIFCONF, (unsigned long)ifc.u), 0);
		EXPECT_EQ(ifc[0], 0);
		EXPECT_EQ(sock_ioctl(f, SIOCGIFFLAGS, (unsigned long)ifr.u), -ENODEV);
		EXPECT_EQ(sock_ioctl(f, SIOCGIFINDEX, (unsigned long)ifr.u), -ENODEV);
		EXPECT_EQ(sock_ioctl(f, SIOCDEVPRIVATE + 3, (unsigned long)ifr.u), -ENODEV);
		EXPECT_EQ(sock_ioctl(f, SIOCGIFFLAGS, (unsigned long)um.end<char>()), -EFAULT);
		EXPECT_EQ(sock_ioctl(f, SIOCGIFBR, (unsigned long)ifr.u), -ENOPKG);
		EXPECT_EQ(sock_ioctl(f, SIOCGIFVLAN, (unsigned long)ifr.u), -ENOPKG);
		EXPECT_EQ(sock_ioctl(f, SIOCADDDLCI, (unsigned long)ifr.u), -ENOPKG);
		EXPECT_EQ(sock_ioctl(f, 0x5401, 0), -ENOTTY);
		// The owner for asynchronous signals goes in and comes back.
		auto pid = um.alloc<int>();
		*pid = task_tgid_vnr(current);
		EXPECT_EQ(sock_ioctl(f, FIOSETOWN, (unsigned long)pid.u), 0);
		*pid = 0;
		EXPECT_EQ(sock_ioctl(f, SIOCGPGRP, (unsigned long)pid.u), 0);
		EXPECT_EQ(*pid, task_tgid_vnr(current));
		// The namespace as a descriptor, for those who may administer it.
		long nsfd = sock_ioctl(f, SIOCGSKNS, 0);
		EXPECT_GE(nsfd, 0);
		if (nsfd >= 0)
			sys_close((unsigned int)nsfd);
		{
			cred_test::without_capability w(CAP_NET_ADMIN);
			EXPECT_EQ(sock_ioctl(f, SIOCGSKNS, 0), -EPERM);
		}
		fput(f);
		p.sock(0)->ops = &test_family::dgram_ops;
	});
}

// A family's interface list for SIOCGIFCONF: one entry of the caller's size per device.
int entry_per_device(struct net_device *dev, char __user *buf, int len, int size)
{
	if (!buf)
		return size;
	if (len < size)
		return 0;
	char name[IFNAMSIZ] = {};
	memcpy(name, dev->name, IFNAMSIZ);
	return copy_to_user(buf, name, IFNAMSIZ) ? -EFAULT : size;
}

TEST(SocketCalls, InterfaceRequestsOfBothRecordSizesReachTheDevices)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		struct proto_ops ops = test_family::dgram_ops;
		ops.ioctl = nullptr;
		ops.compat_ioctl = nullptr;
		p.sock(0)->ops = &ops;
		struct file *f = fget((unsigned int)p.fd[0]);
		// Native: 40 bytes, the index written back.
		auto ifr = um.alloc<unsigned char>(40);
		memset(ifr.k, 0xcc, 40);
		memcpy(ifr.k, "lo\0", 3);
		memset(ifr.k + 3, 0, 13);
		EXPECT_EQ(sock_ioctl(f, SIOCGIFINDEX, (unsigned long)ifr.u), 0);
		EXPECT_EQ(*(int *)(ifr.k + 16), init_net.loopback_dev->ifindex);
		// 32-bit: 32 bytes read and written, nothing past them.
		memset(ifr.k + 16, 0xcc, 24);
		EXPECT_EQ(compat_sock_ioctl(f, SIOCGIFMTU, (unsigned long)ifr.u), 0);
		EXPECT_EQ(*(int *)(ifr.k + 16), 65536);
		EXPECT_EQ(ifr.k[32], 0xcc);
		// A 32-bit data pointer is widened for the device control ioctl and given back as it was.
		auto ts = um.alloc<struct ethtool_ts_info>();
		ts->cmd = ETHTOOL_GET_TS_INFO;
		u32 p32 = (u32)(unsigned long)ts.u;
		memcpy(ifr.k + 16, &p32, 4);
		memset(ifr.k + 20, 0xdd, 12);
		EXPECT_EQ(compat_sock_ioctl(f, SIOCETHTOOL, (unsigned long)ifr.u), 0);
		// lo reports the generic software time stamps: sent, received and reported.
		EXPECT_EQ(ts->so_timestamping, 0x1au);
		EXPECT_EQ(memcmp(ifr.k + 16, &p32, 4), 0);
		EXPECT_EQ(ifr.k[20], 0xdd);
		// The interface list: its size without a buffer, 40- and 32-byte entries with one.
		ASSERT_EQ(register_gifconf(AF_MAX - 1, entry_per_device), 0);
		auto ifc = um.alloc<struct ifconf>();
		ifc->ifc_len = 1000;
		ifc->ifc_buf = nullptr;
		EXPECT_EQ(sock_ioctl(f, SIOCGIFCONF, (unsigned long)ifc.u), 0);
		EXPECT_EQ(ifc->ifc_len, 40) << "lo only";
		auto list = um.alloc<char>(64);
		ifc->ifc_buf = list.u;
		ifc->ifc_len = 64;
		EXPECT_EQ(sock_ioctl(f, SIOCGIFCONF, (unsigned long)ifc.u), 0);
		EXPECT_EQ(ifc->ifc_len, 40);
		EXPECT_STREQ(list.k, "lo");
		auto cifc = um.alloc<u32>(2);
		cifc[0] = 31;
		cifc[1] = (u32)(unsigned long)list.u;
		EXPECT_EQ(compat_sock_ioctl(f, SIOCGIFCONF, (unsigned long)cifc.u), 0);
		EXPECT_EQ(cifc[0], 0u) << "no room for one 32-byte entry";
		cifc[0] = 32;
		EXPECT_EQ(compat_sock_ioctl(f, SIOCGIFCONF, (unsigned long)cifc.u), 0);
		EXPECT_EQ(cifc[0], 32u);
		EXPECT_EQ(unregister_gifconf(AF_MAX - 1), 0);
		fput(f);
		p.sock(0)->ops = &test_family::dgram_ops;
	});
}

TEST(SocketCalls, OptionsPassTheControlGroupFiltersWhenTheirSwitchIsOn)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		auto v = um.alloc<int>();
		auto len = um.alloc<int>();
		for (bool on : {false, true}) {
			if (on)
				static_branch_enable(&cgroup_bpf_enabled_key);
			*v = 4096;
			EXPECT_EQ(sys_setsockopt(p.fd[0], SOL_SOCKET, SO_RCVBUF, (char *)v.u, 4), 0) << on;
			*v = 0;
			*len = 4;
			EXPECT_EQ(sys_getsockopt(p.fd[0], SOL_SOCKET, SO_RCVBUF, (char *)v.u, len), 0) << on;
			EXPECT_EQ(*v, 8192) << on;
			// The filters' room is read first: a length that faults fails before the option.
			EXPECT_EQ(sys_getsockopt(p.fd[0], SOL_SOCKET, SO_RCVBUF, (char *)v.u, um.end<int>()), -EFAULT) << on;
			EXPECT_EQ(sys_setsockopt(p.fd[0], SOL_SOCKET, SO_RCVBUF, (char *)v.u, -1), -EINVAL) << on;
		}
		static_branch_disable(&cgroup_bpf_enabled_key);
	});
}

/* ---- the 32-bit layouts ---- */

// A 32-bit control buffer built message by message.
struct compat_control {
	cred_test::uptr<unsigned char> buf;
	size_t len = 0;
	explicit compat_control(user_memory &um, size_t room = 256) : buf(um.alloc<unsigned char>(room)) {}
	void add(u32 cmsg_len, int level, int type, unsigned char fill)
	{
		auto *cm = (struct compat_cmsghdr *)(buf.k + len);
		cm->cmsg_len = cmsg_len;
		cm->cmsg_level = level;
		cm->cmsg_type = type;
		// Lengths that lie about the buffer are not filled.
		if (cmsg_len > 12 && cmsg_len <= 64)
			memset(buf.k + len + 12, fill, cmsg_len - 12);
		len += (cmsg_len + 3) & ~3u;
	}
};

TEST(CompatMessages, ControlMessagesWidenTo8ByteAlignedNativeOnes)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		compat_control c(um);
		c.add(16, SOL_SOCKET, 7, 0xa1);
		c.add(13, 5, 9, 0xb2);
		struct msghdr m = {};
		m.msg_control_user = c.buf.u;
		m.msg_controllen = c.len;
		alignas(8) unsigned char stack[36];
		ASSERT_EQ(cmsghdr_from_user_compat_to_kern(&m, p.sock(0)->sk, stack, sizeof(stack)), 0);
		// 24 + 24 native bytes do not fit the stack buffer: option memory holds them.
		EXPECT_NE(m.msg_control, (void *)stack);
		EXPECT_EQ(m.msg_controllen, 48u);
		auto *k = (unsigned char *)m.msg_control;
		auto *first = (struct cmsghdr *)k;
		auto *second = (struct cmsghdr *)(k + 24);
		EXPECT_EQ(first->cmsg_len, 20u);
		EXPECT_EQ(first->cmsg_level, SOL_SOCKET);
		EXPECT_EQ(first->cmsg_type, 7);
		EXPECT_EQ(k[16], 0xa1);
		EXPECT_EQ(k[19], 0xa1);
		EXPECT_EQ(second->cmsg_len, 17u);
		EXPECT_EQ(second->cmsg_level, 5);
		EXPECT_EQ(second->cmsg_type, 9);
		EXPECT_EQ(k[24 + 16], 0xb2);
		EXPECT_EQ(k[24 + 17], 0);
		sock_kfree_s(p.sock(0)->sk, m.msg_control, (int)m.msg_controllen);
		EXPECT_EQ(atomic_read(&p.sock(0)->sk->sk_omem_alloc), 0);
	});
}

TEST(CompatMessages, BadControlLengthsAreInvalid)
{
	struct {
		u32 len;
		size_t controllen;
		int err;
		size_t native;
	} cases[] = {
		{11, 12, -EINVAL, 0},
		{12, 12, 0, 16},
		// Longer than the control buffer.
		{17, 16, -EINVAL, 0},
		{16, 16, 0, 24},
		{0xfffffff0u, 16, -EINVAL, 0},
	};
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		for (auto &c : cases) {
			compat_control cc(um);
			cc.add(c.len, 1, 1, 0);
			struct msghdr m = {};
			m.msg_control_user = cc.buf.u;
			m.msg_controllen = c.controllen;
			alignas(8) unsigned char stack[36];
			EXPECT_EQ(cmsghdr_from_user_compat_to_kern(&m, p.sock(0)->sk, stack, sizeof(stack)), c.err)
				<< c.len;
			if (!c.err) {
				EXPECT_EQ(m.msg_control, (void *)stack);
				EXPECT_EQ(m.msg_controllen, c.native);
			}
		}
		struct msghdr m = {};
		m.msg_control_user = um.end<char>();
		m.msg_controllen = 12;
		alignas(8) unsigned char stack[36];
		EXPECT_EQ(cmsghdr_from_user_compat_to_kern(&m, p.sock(0)->sk, stack, sizeof(stack)), -EFAULT);
	});
}

TEST(CompatMessages, HeaderNameLengthAndVectorCountAreChecked)
{
	run_with_sockets([&](user_memory &um) {
		auto name = um.alloc<char>(256);
		struct {
			int namelen;
			u32 iovlen;
			int err;
			int kept;
		} cases[] = {
			{200, 0, 0, 128},
			{-1, 0, -EINVAL, 0},
			{16, 1025, -EMSGSIZE, 16},
			{16, 1024, 0, 16},
		};
		for (auto &c : cases) {
			auto h = um.alloc<struct compat_msghdr>();
			auto iov = um.alloc<struct compat_iovec>(1024);
			*h = {};
			h->msg_name = (u32)(unsigned long)name.u;
			h->msg_namelen = c.namelen;
			h->msg_iov = (u32)(unsigned long)iov.u;
			h->msg_iovlen = c.iovlen;
			struct msghdr m = {};
			struct sockaddr_storage addr;
			m.msg_name = &addr;
			struct iovec fast[UIO_FASTIOV], *v = fast;
			EXPECT_EQ(get_compat_msghdr(&m, h, nullptr, &v), c.err) << c.namelen << " " << c.iovlen;
			if (c.err != -EINVAL)
				EXPECT_EQ(m.msg_namelen, c.kept);
			if (v != fast)
				kfree(v);
		}
		struct msghdr m = {};
		struct iovec fast[UIO_FASTIOV], *v = fast;
		EXPECT_EQ(get_compat_msghdr(&m, um.end<struct compat_msghdr>(), nullptr, &v), -EFAULT);
	});
}

TEST(CompatMessages, PutCmsgCutsToTheRoomLeft)
{
	run_with_sockets([&](user_memory &um) {
		struct {
			size_t room;
			u32 cmsg_len;
			size_t room_after;
			bool trunc;
		} cases[] = {
			{10, 0, 10, true},
			// A 32-bit seconds/microseconds stamp is 8 bytes after its 12-byte header.
			{16, 16, 0, true},
			{20, 20, 0, false},
			{64, 20, 44, false},
		};
		for (auto &c : cases) {
			auto buf = um.alloc<unsigned char>(64);
			struct msghdr m = {};
			m.msg_control_user = buf.u;
			m.msg_controllen = c.room;
			m.msg_flags = MSG_CMSG_COMPAT;
			struct __kernel_old_timeval tv = {0x1122334455L, 0x66778899L};
			EXPECT_EQ(put_cmsg(&m, SOL_SOCKET, SO_TIMESTAMP_OLD, sizeof(tv), &tv), 0);
			auto *cm = (struct compat_cmsghdr *)buf.k;
			EXPECT_EQ(cm->cmsg_len, c.cmsg_len) << c.room;
			EXPECT_EQ(m.msg_controllen, c.room_after) << c.room;
			EXPECT_EQ(!!(m.msg_flags & MSG_CTRUNC), c.trunc) << c.room;
			if (c.cmsg_len >= 16) {
				EXPECT_EQ(cm->cmsg_type, SO_TIMESTAMP_OLD);
				u32 sec;
				memcpy(&sec, buf.k + 12, 4);
				EXPECT_EQ(sec, 0x22334455u);
			}
		}
	});
}

TEST(CompatMessages, ThreeDescriptorsIntoRoomForTwoDeliverTwo)
{
	run_with_sockets([&](user_memory &um) {
		pipe_test::pipe_pair pp(um);
		struct scm_cookie scm = {};
		scm.fp = (struct scm_fp_list *)kzalloc(sizeof(struct scm_fp_list), GFP_KERNEL);
		scm.fp->count = 3;
		scm.fp->max = SCM_MAX_FD;
		for (int i = 0; i < 3; i++)
			scm.fp->fp[i] = get_file(pp.rd);
		long before = atomic_long_read(&pp.rd->f_count);
		auto buf = um.alloc<unsigned char>(64);
		struct msghdr m = {};
		m.msg_control_user = buf.u;
		m.msg_controllen = 12 + 8;
		m.msg_flags = MSG_CMSG_COMPAT;
		scm_detach_fds(&m, &scm);
		auto *cm = (struct compat_cmsghdr *)buf.k;
		EXPECT_EQ(cm->cmsg_len, 20u);
		EXPECT_EQ(cm->cmsg_level, SOL_SOCKET);
		EXPECT_EQ(cm->cmsg_type, SCM_RIGHTS);
		EXPECT_TRUE(m.msg_flags & MSG_CTRUNC);
		EXPECT_EQ(m.msg_controllen, 0u);
		int fds[2];
		memcpy(fds, buf.k + 12, 8);
		for (int fd : fds) {
			struct file *f = fget((unsigned int)fd);
			EXPECT_EQ(f, pp.rd);
			if (f)
				fput(f);
			sys_close((unsigned int)fd);
		}
		// The list's three references went; the two descriptors' were closed.
		EXPECT_EQ(atomic_long_read(&pp.rd->f_count), before - 3);
	});
}

// A 32-bit caller's classification-rule record as its compiler lays it out: the 64-bit
// fields keep their 8-byte alignment in this machine's 32-bit ABI, so the record is the
// native one (data at 8, the rule at 16 with its ring cookie at 168 and location at 176, the
// rule count at 184, the locations from 188). Each command reads and writes it there, and
// nothing past it.
TEST(SocketCalls, ThirtyTwoBitClassificationRulesKeepTheirLayout)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		struct proto_ops ops = test_family::dgram_ops;
		ops.ioctl = nullptr;
		ops.compat_ioctl = nullptr;
		p.sock(0)->ops = &ops;
		struct file *f = fget((unsigned int)p.fd[0]);
		auto *script = new eth_test::eth_script;
		struct net_device *dev = eth_test::eth_device("r0", script);
		auto ifr = um.alloc<unsigned char>(32);
		auto rec = um.alloc<unsigned char>(256);
		auto call = [&](u32 cmd) {
			memset(ifr.k, 0, 32);
			memcpy(ifr.k, "r0", 2);
			u32 p32 = (u32)(unsigned long)rec.u;
			memcpy(ifr.k + 16, &p32, 4);
			memcpy(rec.k, &cmd, 4);
			return compat_sock_ioctl(f, SIOCETHTOOL, (unsigned long)ifr.u);
		};
		auto put32 = [&](size_t off, u32 v) { memcpy(rec.k + off, &v, 4); };
		auto put64 = [&](size_t off, u64 v) { memcpy(rec.k + off, &v, 8); };
		auto at32 = [&](size_t off) { u32 v; memcpy(&v, rec.k + off, 4); return v; };
		auto at64 = [&](size_t off) { u64 v; memcpy(&v, rec.k + off, 8); return v; };

		// Insert at location 3, to ring 2.
		memset(rec.k, 0, 256);
		put32(16, TCP_V4_FLOW);
		put64(168, 2);
		put32(176, 3);
		EXPECT_EQ(call(ETHTOOL_SRXCLSRLINS), 0);
		EXPECT_TRUE(script->rule_used[3]);
		EXPECT_EQ(script->rules[3].flow_type, (u32)TCP_V4_FLOW);
		EXPECT_EQ(script->rules[3].ring_cookie, 2u);
		// Read back by location.
		memset(rec.k, 0, 256);
		put32(176, 3);
		EXPECT_EQ(call(ETHTOOL_GRXCLSRULE), 0);
		EXPECT_EQ(at32(16), (u32)TCP_V4_FLOW);
		EXPECT_EQ(at64(168), 2u);
		EXPECT_EQ(at32(176), 3u);
		// Every location: the count at 184, the one location at 188 and nothing after it.
		memset(rec.k, 0xcc, 256);
		put32(184, 2);
		EXPECT_EQ(call(ETHTOOL_GRXCLSRLALL), 0);
		EXPECT_EQ(at32(184), 1u);
		EXPECT_EQ(at32(188), 3u);
		EXPECT_EQ(at64(8), (u64)eth_test::MAX_RULES) << "the table's size in data";
		EXPECT_EQ(rec.k[192], 0xcc);
		// The ring count in data; the short hash-field form leaves the rest alone.
		memset(rec.k, 0xcc, 256);
		EXPECT_EQ(call(ETHTOOL_GRXRINGS), 0);
		EXPECT_EQ(at64(8), (u64)eth_test::RINGS);
		memset(rec.k, 0xcc, 256);
		put32(4, TCP_V4_FLOW);
		put64(8, 0xf0);
		EXPECT_EQ(call(ETHTOOL_SRXFH), 0);
		EXPECT_EQ(script->rx_hash_fields, 0xf0u);
		put64(8, 0);
		EXPECT_EQ(call(ETHTOOL_GRXFH), 0);
		EXPECT_EQ(at64(8), 0xf0u);
		EXPECT_EQ(rec.k[16], 0xcc);
		// Deleting it.
		put32(176, 3);
		EXPECT_EQ(call(ETHTOOL_SRXCLSRLDEL), 0);
		EXPECT_FALSE(script->rule_used[3]);
		fput(f);
		dev_test::gone({dev});
		dev_test::take_driver_calls();
		delete script;
	});
}

} // namespace
