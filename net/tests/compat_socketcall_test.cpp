// The 32-bit socket calls' translation: the multiplexed socketcall entry over the tests'
// datagram family (its call range, argument faults, and the calls it widens, including a
// 32-bit message header and a 32-bit filter program), and the multicast group options'
// records turned into the native ones a protocol's option handler reads.
#include <gtest/gtest.h>

#include "socket_calls_fixture.h"

#include <asm/uaccess.h>
#include <ombri/filter.h>
#include <ombri/socket_calls.h>
#include <uapi/ombri/filter.h>
#include <uapi/ombri/in.h>

namespace {

using calls_test::run_with_sockets;
using cred_test::user_memory;

long socketcall(user_memory &um, int call, std::vector<u32> words)
{
	auto a = um.alloc<u32>(words.size() ? words.size() : 1);
	if (!words.empty())
		memcpy(a.k, words.data(), words.size() * 4);
	return compat_socketcall(call, a.u);
}

u32 uaddr(const void *p) { return (u32)(unsigned long)p; }

TEST(CompatSocketcall, CallRangeAndArgumentFaults)
{
	run_with_sockets([&](user_memory &um) {
		EXPECT_EQ(socketcall(um, 0, {}), -EINVAL);
		EXPECT_EQ(socketcall(um, SYS_SENDMMSG + 1, {}), -EINVAL);
		EXPECT_EQ(socketcall(um, -1, {}), -EINVAL);
		// SYS_SENDTO reads six words: with the sixth past a fault point the call faults,
		// while SYS_LISTEN's two words before it are read (fd 0 is not open here).
		auto args = um.alloc<u32>(6);
		host_user_fault_from((unsigned long)(args.u + 5));
		EXPECT_EQ(compat_socketcall(SYS_SENDTO, args.u), -EFAULT);
		EXPECT_EQ(compat_socketcall(SYS_LISTEN, args.u), -EBADF);
		// recv takes four words: a fault point after them does not matter.
		host_user_fault_from((unsigned long)(args.u + 4));
		EXPECT_EQ(compat_socketcall(SYS_RECV, args.u), -EBADF);
		EXPECT_EQ(compat_socketcall(SYS_RECVFROM, args.u), -EFAULT);
		host_user_fault_from(~0UL);
	});
}

TEST(CompatSocketcall, TheCallsReachTheSocketLayer)
{
	run_with_sockets([&](user_memory &um) {
		auto sv = um.alloc<int>(2);
		ASSERT_EQ(socketcall(um, SYS_SOCKETPAIR, {(u32)test_family::FAMILY, SOCK_DGRAM, 0, uaddr(sv.u)}), 0);
		int a = sv[0], b = sv[1];
		auto buf = um.alloc<u8>(64);
		memset(buf.k, 0x61, 20);
		EXPECT_EQ(socketcall(um, SYS_SEND, {(u32)a, uaddr(buf.u), 20, 0}), 20);
		EXPECT_EQ(socketcall(um, SYS_RECV, {(u32)b, uaddr(buf.u + 32), 32, MSG_DONTWAIT}), 20);
		EXPECT_EQ(socketcall(um, SYS_SENDTO, {(u32)b, uaddr(buf.u), 7, 0, 0, 0}), 7);
		EXPECT_EQ(socketcall(um, SYS_RECVFROM, {(u32)a, uaddr(buf.u + 32), 32, MSG_DONTWAIT, 0, 0}), 7);
		EXPECT_EQ(socketcall(um, SYS_RECV, {(u32)a, uaddr(buf.u + 32), 32, MSG_DONTWAIT}), -EAGAIN);

		// A 32-bit message header and its 32-bit iovec.
		struct compat_iovec {
			u32 base, len;
		};
		auto iov = um.alloc<compat_iovec>();
		auto mh = um.alloc<struct compat_msghdr>();
		*iov = {uaddr(buf.u), 12};
		*mh = {};
		mh->msg_iov = uaddr(iov.u);
		mh->msg_iovlen = 1;
		EXPECT_EQ(socketcall(um, SYS_SENDMSG, {(u32)a, uaddr(mh.u), 0}), 12);
		*iov = {uaddr(buf.u + 32), 32};
		EXPECT_EQ(socketcall(um, SYS_RECVMSG, {(u32)b, uaddr(mh.u), MSG_DONTWAIT}), 12);

		// A 32-bit filter program attaches the same instructions as the native call. (Its
		// verdicts run compiled code, which the in-kernel suite holds.)
		auto insn = um.alloc<struct sock_filter>();
		*insn = {BPF_RET | BPF_K, 0, 0, 8};
		auto fprog = um.alloc<struct compat_sock_fprog>();
		fprog->len = 1;
		fprog->filter = uaddr(insn.u);
		bpf_jit_limit_init();
		ASSERT_EQ(socketcall(um, SYS_SETSOCKOPT,
				     {(u32)b, SOL_SOCKET, SO_ATTACH_FILTER, uaddr(fprog.u), sizeof(struct compat_sock_fprog)}),
			  0);
		auto back = um.alloc<struct sock_filter>();
		auto len = um.alloc<int>();
		*len = 1;
		EXPECT_EQ(socketcall(um, SYS_GETSOCKOPT, {(u32)b, SOL_SOCKET, SO_GET_FILTER, uaddr(back.u), uaddr(len.u)}), 0);
		EXPECT_EQ(*len, 1);
		EXPECT_EQ(back->code, BPF_RET | BPF_K);
		EXPECT_EQ(back->k, 8u);
		auto zero = um.alloc<int>();
		EXPECT_EQ(socketcall(um, SYS_SETSOCKOPT, {(u32)b, SOL_SOCKET, SO_DETACH_FILTER, uaddr(zero.u), 4}), 0);
		EXPECT_EQ(socketcall(um, SYS_SHUTDOWN, {(u32)a, SHUT_WR}), 0);
		sys_close((unsigned int)a);
		sys_close((unsigned int)b);
	});
}

// The option handler of a test protocol: what it was handed, as bytes.
struct seen_option {
	static inline int optname, calls;
	static inline std::vector<u8> bytes;
	static inline unsigned int len;
	static inline bool kernel;
	static int set(struct sock *, int level, int name, struct sockopt_buf optval, unsigned int optlen)
	{
		calls++;
		optname = name;
		len = optlen;
		kernel = optval.is_kernel;
		bytes.assign(optlen, 0);
		return sockopt_read(bytes.data(), optval, optlen);
	}
	// Answers a filter get with two sources (0x11 and 0x22 bytes) and their length.
	static int get(struct sock *, int level, int name, struct sockopt_buf optval, struct sockopt_buf optlen)
	{
		calls++;
		int l;
		EXPECT_EQ(sockopt_read(&l, optlen, 4), 0);
		len = (unsigned int)l;
		kernel = optval.is_kernel;
		bytes.assign((size_t)l, 0);
		EXPECT_EQ(sockopt_read(bytes.data(), optval, (size_t)l), 0);
		struct group_filter gf = {};
		gf.gf_interface = 9;
		gf.gf_fmode = MCAST_INCLUDE;
		gf.gf_numsrc = 2;
		std::vector<u8> out(GROUP_FILTER_SIZE(2));
		memcpy(out.data(), &gf, GROUP_FILTER_SIZE(0));
		memset(out.data() + GROUP_FILTER_SIZE(0), 0x11, 128);
		memset(out.data() + GROUP_FILTER_SIZE(1), 0x22, 128);
		int n = (int)out.size();
		EXPECT_EQ(sockopt_write(optval, out.data(), out.size()), 0);
		return sockopt_write(optlen, &n, 4);
	}
	static void reset() { optname = -1, calls = 0, bytes.clear(), len = 0; }
};

std::vector<u8> pattern(size_t n, u8 start)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(start + i);
	return v;
}

TEST(CompatMulticast, GroupRequestsGainTheirPadding)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		struct sock *sk = p.sock(0)->sk;
		struct row {
			int optname;
			size_t compat_len, native_len;
		};
		for (row r : {row{MCAST_JOIN_GROUP, 132, 136}, row{MCAST_LEAVE_GROUP, 132, 136},
			      row{MCAST_JOIN_SOURCE_GROUP, 260, 264}, row{MCAST_LEAVE_SOURCE_GROUP, 260, 264},
			      row{MCAST_BLOCK_SOURCE, 260, 264}, row{MCAST_UNBLOCK_SOURCE, 260, 264}}) {
			SCOPED_TRACE(r.optname);
			auto req = um.alloc<u8>(r.compat_len);
			std::vector<u8> addrs = pattern(r.compat_len - 4, 0x30);
			u32 ifindex = 7;
			memcpy(req.k, &ifindex, 4);
			memcpy(req.k + 4, addrs.data(), addrs.size());
			seen_option::reset();
			EXPECT_EQ(compat_mc_setsockopt(sk, IPPROTO_IP, r.optname, sockopt_user(req.u), (unsigned int)r.compat_len,
						       seen_option::set),
				  0);
			EXPECT_EQ(seen_option::len, r.native_len);
			std::vector<u8> want(8, 0);
			memcpy(want.data(), &ifindex, 4);
			want.insert(want.end(), addrs.begin(), addrs.end());
			EXPECT_EQ(seen_option::bytes, want);
			// Shorter than the 32-bit record, or faulting: the handler never runs.
			seen_option::reset();
			EXPECT_EQ(compat_mc_setsockopt(sk, IPPROTO_IP, r.optname, sockopt_user(req.u),
						       (unsigned int)r.compat_len - 1, seen_option::set),
				  -EINVAL);
			u8 *late = um.end<u8>() - r.compat_len + 1;
			EXPECT_EQ(compat_mc_setsockopt(sk, IPPROTO_IP, r.optname, sockopt_user(late), (unsigned int)r.compat_len,
						       seen_option::set),
				  -EFAULT);
			EXPECT_EQ(seen_option::calls, 0);
		}
		// Any other option goes through as it came.
		auto v = um.alloc<int>();
		*v = 5;
		seen_option::reset();
		EXPECT_EQ(compat_mc_setsockopt(sk, IPPROTO_IP, 1, sockopt_user(v.u), 4, seen_option::set), 0);
		EXPECT_FALSE(seen_option::kernel);
		EXPECT_EQ(seen_option::len, 4u);
	});
}

TEST(CompatMulticast, SourceFiltersBothWays)
{
	run_with_sockets([&](user_memory &um) {
		calls_test::dgram_pair p(um);
		struct sock *sk = p.sock(0)->sk;
		const size_t head32 = 140;
		auto filter32 = [&](u32 numsrc, size_t sources) {
			auto f = um.alloc<u8>(head32 + sources * 128);
			u32 ifindex = 3, mode = MCAST_EXCLUDE;
			memcpy(f.k, &ifindex, 4);
			memcpy(f.k + 4, pattern(128, 0x40).data(), 128);
			memcpy(f.k + 132, &mode, 4);
			memcpy(f.k + 136, &numsrc, 4);
			for (size_t i = 0; i < sources; i++)
				memset(f.k + head32 + i * 128, (int)(0xa0 + i), 128);
			return f;
		};
		// Two sources in 396 bytes become 400 native bytes.
		auto f = filter32(2, 2);
		seen_option::reset();
		ASSERT_EQ(compat_mc_setsockopt(sk, IPPROTO_IP, MCAST_MSFILTER, sockopt_user(f.u), 396, seen_option::set), 0);
		ASSERT_EQ(seen_option::len, 400u);
		struct group_filter gf;
		memcpy(&gf, seen_option::bytes.data(), GROUP_FILTER_SIZE(0));
		EXPECT_EQ(gf.gf_interface, 3u);
		EXPECT_EQ(gf.gf_fmode, (u32)MCAST_EXCLUDE);
		EXPECT_EQ(gf.gf_numsrc, 2u);
		EXPECT_EQ(std::vector<u8>(seen_option::bytes.begin() + 8, seen_option::bytes.begin() + 136), pattern(128, 0x40));
		EXPECT_EQ(seen_option::bytes[144], 0xa0);
		EXPECT_EQ(seen_option::bytes[272], 0xa1);
		EXPECT_EQ(seen_option::bytes[399], 0xa1);
		// More sources announced than the length holds; a length short of the header.
		auto big = filter32(3, 2);
		seen_option::reset();
		EXPECT_EQ(compat_mc_setsockopt(sk, IPPROTO_IP, MCAST_MSFILTER, sockopt_user(big.u), 396, seen_option::set),
			  -EINVAL);
		EXPECT_EQ(compat_mc_setsockopt(sk, IPPROTO_IP, MCAST_MSFILTER, sockopt_user(f.u), 139, seen_option::set),
			  -EINVAL);
		auto none = filter32(0, 0);
		EXPECT_EQ(compat_mc_setsockopt(sk, IPPROTO_IP, MCAST_MSFILTER, sockopt_user(none.u), 140, seen_option::set), 0);
		EXPECT_EQ(seen_option::len, 144u);

		// Get: the caller's 396 bytes are 400 for the handler; its answer comes back in the
		// 32-bit layout with 4 bytes less.
		auto out = filter32(2, 2);
		memset(out.k + head32, 0, 256);
		auto len = um.alloc<int>();
		*len = 139;
		seen_option::reset();
		EXPECT_EQ(compat_mc_getsockopt(sk, IPPROTO_IP, MCAST_MSFILTER, sockopt_user(out.u), sockopt_user(len.u),
					       seen_option::get),
			  -EINVAL);
		EXPECT_EQ(seen_option::calls, 0);
		*len = 396;
		ASSERT_EQ(compat_mc_getsockopt(sk, IPPROTO_IP, MCAST_MSFILTER, sockopt_user(out.u), sockopt_user(len.u),
					       seen_option::get),
			  0);
		EXPECT_EQ(seen_option::len, 400u);
		EXPECT_TRUE(seen_option::kernel);
		memcpy(&gf, seen_option::bytes.data(), GROUP_FILTER_SIZE(0));
		EXPECT_EQ(gf.gf_interface, 3u) << "the caller's header, widened";
		EXPECT_EQ(gf.gf_numsrc, 2u);
		EXPECT_EQ(*len, 396);
		u32 ifindex, mode, numsrc;
		memcpy(&ifindex, out.k, 4);
		memcpy(&mode, out.k + 132, 4);
		memcpy(&numsrc, out.k + 136, 4);
		EXPECT_EQ(ifindex, 9u);
		EXPECT_EQ(mode, (u32)MCAST_INCLUDE);
		EXPECT_EQ(numsrc, 2u);
		EXPECT_EQ(out.k[head32], 0x11);
		EXPECT_EQ(out.k[head32 + 128], 0x22);
		EXPECT_EQ(out.k[head32 + 255], 0x22);
		// Other options go straight to the handler.
		seen_option::reset();
		*len = 4;
		EXPECT_EQ(compat_mc_getsockopt(sk, IPPROTO_IP, MCAST_JOIN_GROUP, sockopt_user(out.u), sockopt_user(len.u),
					       seen_option::get),
			  0);
		EXPECT_FALSE(seen_option::kernel);
	});
}

} // namespace
