// The socket-side program types on the host: which context accesses and helpers the
// verifier lets through for address, socket-operation and reuseport programs, what the
// rewritten accesses read and write in the kernel records behind them (programs run on the
// test interpreter), the bind helper's checks, and reuseport selection with a test map.
#include <gtest/gtest.h>

#include "net_bpf_fixture.h"

#include <ombri/bpf-cgroup.h>
#include <ombri/byteorder.h>
#include <ombri/err.h>
#include <ombri/filter_skb.h>
#include <ombri/net_core.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/sock_reuseport.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/if_ether.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>
#include <uapi/ombri/socket.h>

extern "C" {
u64 bpf_bind(u64, u64, u64, u64, u64);
u64 bpf_setsockopt(u64, u64, u64, u64, u64);
u64 sk_select_reuseport(u64, u64, u64, u64, u64);
}

namespace {

#define SA(f) ((s16) __builtin_offsetof(struct bpf_sock_addr, f))
#define SO(f) ((s16) __builtin_offsetof(struct bpf_sock_ops, f))
#define RP(f) ((s16) __builtin_offsetof(struct sk_reuseport_md, f))

insns read_at(u8 size, s16 off) { return with_ret({BPF_LDX_MEM(size, BPF_REG_2, BPF_REG_1, off)}, 1); }
insns write_at(u8 size, s16 off)
{
	return with_ret({BPF_MOV64_IMM(BPF_REG_2, 1), BPF_STX_MEM(size, BPF_REG_1, BPF_REG_2, off)}, 1);
}
insns call(s32 helper) { return with_ret({BPF_EMIT_CALL_IMM(helper)}, 1); }

TEST(NetBpfSockContext, AccessRulesOfEachType)
{
	const u32 SADDR = BPF_PROG_TYPE_CGROUP_SOCK_ADDR, OPS = BPF_PROG_TYPE_SOCK_OPS, RPT = BPF_PROG_TYPE_SK_REUSEPORT;
	const u32 BIND4 = BPF_CGROUP_INET4_BIND, CONN4 = BPF_CGROUP_INET4_CONNECT, CONN6 = BPF_CGROUP_INET6_CONNECT;
	const u32 SEND4 = BPF_CGROUP_UDP4_SENDMSG, SEND6 = BPF_CGROUP_UDP6_SENDMSG;
	// bpf_bind(ctx, &stack, 16)
	const insns bind = with_ret({BPF_ST_MEM(BPF_DW, BPF_REG_10, -16, 0), BPF_ST_MEM(BPF_DW, BPF_REG_10, -8, 0),
				     BPF_MOV64_REG(BPF_REG_2, BPF_REG_10), BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -16),
				     BPF_MOV64_IMM(BPF_REG_3, 16), BPF_EMIT_CALL_IMM(BPF_FUNC_bind)},
				    1);
	const access_case cases[] = {
		{"user_ip4 at an IPv4 bind", SADDR, BIND4, true, read_at(BPF_W, SA(user_ip4)), true},
		{"one byte of user_ip4", SADDR, BIND4, true, read_at(BPF_B, SA(user_ip4) + 3), true},
		{"user_ip4 written as 2 bytes", SADDR, BIND4, true, write_at(BPF_H, SA(user_ip4)), false},
		{"user_ip6 at an IPv4 bind", SADDR, BIND4, true, read_at(BPF_W, SA(user_ip6)), false},
		{"user_ip6 at an IPv6 connect", SADDR, CONN6, true, read_at(BPF_W, SA(user_ip6[3])), true},
		{"8 bytes of user_ip6", SADDR, CONN6, true, read_at(BPF_DW, SA(user_ip6[2])), true},
		{"8 bytes of user_ip6 stored", SADDR, CONN6, true, write_at(BPF_DW, SA(user_ip6)), true},
		{"8 bytes across user_ip6's end", SADDR, CONN6, true, read_at(BPF_DW, SA(user_ip6[3])), false},
		{"8 bytes of user_ip4", SADDR, CONN4, true, read_at(BPF_DW, SA(user_ip4)), false},
		{"msg_src_ip4 at an IPv4 send", SADDR, SEND4, true, write_at(BPF_W, SA(msg_src_ip4)), true},
		{"msg_src_ip4 at an IPv4 connect", SADDR, CONN4, true, read_at(BPF_W, SA(msg_src_ip4)), false},
		{"msg_src_ip6 at an IPv6 send", SADDR, SEND6, true, read_at(BPF_DW, SA(msg_src_ip6[0])), false},
		{"8 aligned bytes of msg_src_ip6", SADDR, SEND6, true, read_at(BPF_DW, SA(msg_src_ip6[1])), true},
		{"user_port written", SADDR, CONN4, true, write_at(BPF_W, SA(user_port)), true},
		{"user_port as 2 bytes", SADDR, CONN4, true, read_at(BPF_H, SA(user_port)), false},
		{"family written", SADDR, CONN4, true, write_at(BPF_W, SA(family)), false},
		{"2 bytes of family", SADDR, CONN4, true, read_at(BPF_H, SA(family)), false},
		{"the padding before sk", SADDR, CONN4, true, read_at(BPF_W, 60), false},
		{"sk", SADDR, CONN4, true, read_at(BPF_DW, SA(sk)), true},
		{"bpf_bind before an IPv4 connect", SADDR, CONN4, true, bind, true},
		{"bpf_bind at an IPv4 bind", SADDR, BIND4, true, bind, false},
		{"the socket cookie", SADDR, BIND4, true, call(BPF_FUNC_get_socket_cookie), true},
		{"reply written", OPS, 0, true, write_at(BPF_W, SO(reply)), true},
		{"op written", OPS, 0, true, write_at(BPF_W, SO(op)), false},
		{"args[3] read", OPS, 0, true, read_at(BPF_W, SO(args[3])), true},
		{"2 bytes of local_port", OPS, 0, true, read_at(BPF_H, SO(local_port)), false},
		{"sk_txhash written", OPS, 0, true, write_at(BPF_W, SO(sk_txhash)), true},
		{"sk as 4 bytes", OPS, 0, true, read_at(BPF_W, SO(sk)), false},
		{"the padding behind sk_txhash", OPS, 0, true, read_at(BPF_W, SO(sk_txhash) + 4), false},
		{"the socket cookie", OPS, 0, true, call(BPF_FUNC_get_socket_cookie), true},
		{"a socket-map update", OPS, 0, true, call(BPF_FUNC_sock_map_update), false},
		{"reading an option", OPS, 0, true, call(BPF_FUNC_getsockopt), false},
		{"hash", RPT, 0, true, read_at(BPF_W, RP(hash)), true},
		{"hash written", RPT, 0, true, write_at(BPF_W, RP(hash)), false},
		{"one byte of eth_protocol", RPT, 0, true, read_at(BPF_B, RP(eth_protocol)), false},
		{"2 bytes of eth_protocol", RPT, 0, true, read_at(BPF_H, RP(eth_protocol)), true},
		{"one byte of bind_inany", RPT, 0, true, read_at(BPF_B, RP(bind_inany)), true},
		{"data as 4 bytes", RPT, 0, true, read_at(BPF_W, RP(data)), false},
		{"behind hash", RPT, 0, true, read_at(BPF_W, 36), false},
		{"a map look-up", RPT, 0, true,
		 with_ret({BPF_MOV64_IMM(BPF_REG_1, 0), BPF_MOV64_IMM(BPF_REG_2, 0),
			   BPF_EMIT_CALL_IMM(BPF_FUNC_map_lookup_elem)},
			  1),
		 false},
	};
	with_net_bpf([&](bpf_call &c) { run_access_cases(c, cases, sizeof(cases) / sizeof(cases[0])); });
}

// Accesses the checker itself must refuse: the rewrite has no instructions for them (a
// refused load alone would not show it, the verifier refuses a failed rewrite too).
TEST(NetBpfSockContext, NoHalfPointers)
{
	struct bpf_prog prog = {};
	const struct {
		u32 type;
		int off;
	} rows[] = {
		{BPF_PROG_TYPE_SOCK_OPS, SO(sk) + 4},
		{BPF_PROG_TYPE_CGROUP_SOCK_ADDR, SA(sk) + 4},
		{BPF_PROG_TYPE_SK_REUSEPORT, RP(data) + 4},
		{BPF_PROG_TYPE_SK_REUSEPORT, RP(data_end) + 4},
	};
	for (const auto &r : rows) {
		prog.type = r.type;
		prog.expected_attach_type = BPF_CGROUP_INET4_CONNECT;
		struct bpf_insn_access_aux info = {};
		EXPECT_FALSE(bpf_verifier_ops_table[r.type]->is_valid_access(r.off, 4, BPF_READ, &prog, &info))
			<< r.type << " at " << r.off;
	}
}

// A zeroed socket with the fields the views read.
struct sock *test_sock(u16 family, u16 type, u8 protocol)
{
	auto *sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
	sk->sk_family = family;
	sk->sk_type = type;
	sk->sk_protocol = protocol;
	return sk;
}

struct prog_ref {
	bpf_call &c;
	loaded l;
	prog_ref(bpf_call &call, u32 type, const insns &p, u32 attach = 0) : c(call), l(load(call, type, p, attach))
	{
		EXPECT_GE(l.fd, 0) << l.log;
	}
	~prog_ref()
	{
		if (l.fd >= 0)
			bpf_call_test::close_fd(l.fd);
	}
	u32 run(void *ctx) { return l.fd >= 0 ? BPF_PROG_RUN(prog_of(l.fd), ctx) : ~0U; }
};

TEST(NetBpfSockAddr, FieldsReachTheAddressAndTheSocket)
{
	with_net_bpf([&](bpf_call &c) {
		// msg_src_ip4 = family << 16 | type << 8 | protocol; the port becomes 80 stored from R9
		// and user_ip4 += 1 stored through the context in R9: the scratch register both times
		// is R8, whose value must come back. Group programs answer 0 or 1: 1 when R8 held.
		prog_ref p(c, BPF_PROG_TYPE_CGROUP_SOCK_ADDR,
			   {
				   BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, SA(family)),
				   BPF_ALU64_IMM(BPF_LSH, BPF_REG_0, 16),
				   BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, SA(type)),
				   BPF_ALU64_IMM(BPF_LSH, BPF_REG_2, 8),
				   BPF_ALU64_REG(BPF_OR, BPF_REG_0, BPF_REG_2),
				   BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, SA(protocol)),
				   BPF_ALU64_REG(BPF_OR, BPF_REG_0, BPF_REG_2),
				   BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_0, SA(msg_src_ip4)),
				   BPF_MOV64_IMM(BPF_REG_8, 1234),
				   BPF_MOV64_IMM(BPF_REG_9, (s32)cpu_to_be16(80)),
				   BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_9, SA(user_port)),
				   BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, SA(user_ip4)),
				   BPF_ALU32_IMM(BPF_ADD, BPF_REG_3, 1),
				   BPF_MOV64_REG(BPF_REG_9, BPF_REG_1),
				   BPF_STX_MEM(BPF_W, BPF_REG_9, BPF_REG_3, SA(user_ip4)),
				   BPF_MOV64_IMM(BPF_REG_0, 0),
				   BPF_JMP_IMM(BPF_JNE, BPF_REG_8, 1234, 1),
				   BPF_MOV64_IMM(BPF_REG_0, 1),
				   BPF_EXIT_INSN(),
			   },
			   BPF_CGROUP_UDP4_SENDMSG);
		struct sock *sk = test_sock(AF_INET, SOCK_DGRAM, 17);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = cpu_to_be16(9);
		sin.sin_addr.s_addr = 0x0100000a; // 10.0.0.1
		u32 src = 0xffffffff;
		struct bpf_sock_addr_kern ctx = {.sk = sk, .uaddr = (struct sockaddr *)&sin, .tmp_reg = 0, .t_ctx = &src};
		EXPECT_EQ(p.run(&ctx), 1u) << "R8 kept";
		EXPECT_EQ(src, (u32)AF_INET << 16 | SOCK_DGRAM << 8 | 17);
		EXPECT_EQ(sin.sin_addr.s_addr, 0x0100000bu);
		EXPECT_EQ(sin.sin_port, cpu_to_be16(80));
		EXPECT_EQ(sin.sin_family, AF_INET) << "the port's 16 bits only";
		kfree(sk);
	});
}

TEST(NetBpfSockAddr, IPv6AddressesMoveEightBytesAtATime)
{
	with_net_bpf([&](bpf_call &c) {
		// Copies the second half of the destination into the first.
		prog_ref p(c, BPF_PROG_TYPE_CGROUP_SOCK_ADDR,
			   with_ret({BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, SA(user_ip6[2])),
				     BPF_STX_MEM(BPF_DW, BPF_REG_1, BPF_REG_2, SA(user_ip6[0]))},
				    1),
			   BPF_CGROUP_INET6_CONNECT);
		struct sock *sk = test_sock(AF_INET6, SOCK_STREAM, 6);
		struct sockaddr_in6 sin6 = {};
		sin6.sin6_family = AF_INET6;
		for (int i = 0; i < 16; i++)
			sin6.sin6_addr.s6_addr[i] = (u8)(0x10 + i);
		struct bpf_sock_addr_kern ctx = {.sk = sk, .uaddr = (struct sockaddr *)&sin6, .tmp_reg = 0, .t_ctx = nullptr};
		EXPECT_EQ(p.run(&ctx), 1u);
		const u8 want[16] = {0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
				     0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
		EXPECT_EQ(memcmp(sin6.sin6_addr.s6_addr, want, 16), 0);
		EXPECT_EQ(sin6.sin6_family, AF_INET6);
		kfree(sk);
	});
}

TEST(NetBpfSockAddr, BindTakesAnAddressWithoutPort)
{
	struct sock *sk = test_sock(AF_INET, SOCK_STREAM, 6);
	struct bpf_sock_addr_kern ctx = {.sk = sk, .uaddr = nullptr, .tmp_reg = 0, .t_ctx = nullptr};
	struct sockaddr_in6 buf;
	auto bind = [&](u16 family, u16 port, int len) {
		memset(&buf, 0, sizeof(buf));
		buf.sin6_family = family;
		buf.sin6_port = cpu_to_be16(port);
		return (long)bpf_bind((u64)(unsigned long)&ctx, (u64)(unsigned long)&buf, (u64)len, 0, 0);
	};
	const struct {
		const char *what;
		u16 family, port;
		int len;
		long ret;
	} rows[] = {
		{"no family", AF_INET, 0, 1, -EINVAL},
		{"a short IPv4 address", AF_INET, 0, 15, -EINVAL},
		{"an IPv4 port", AF_INET, 80, 16, -EINVAL},
		{"a short IPv6 address", AF_INET6, 0, 23, -EINVAL},
		{"an IPv6 port", AF_INET6, 80, 24, -EINVAL},
		{"IPv6 before IPv6 has started", AF_INET6, 0, 24, -EAFNOSUPPORT},
		{"a local address", AF_UNIX, 0, 16, -EAFNOSUPPORT},
	};
	for (const auto &r : rows)
		EXPECT_EQ(bind(r.family, r.port, r.len), r.ret) << r.what;
	kfree(sk);
}

TEST(NetBpfSockOps, SocketFieldsOfFullSocketsOnly)
{
	with_net_bpf([&](bpf_call &c) {
		// Each answers in reply. reply = sk_txhash + R9 after R1 = ctx->sk_txhash with the
		// context register as destination: the full-socket test spills R9, which must come back.
		prog_ref hash(c, BPF_PROG_TYPE_SOCK_OPS,
			      with_ret({BPF_MOV64_REG(BPF_REG_6, BPF_REG_1), BPF_MOV64_IMM(BPF_REG_9, 1000),
					BPF_LDX_MEM(BPF_W, BPF_REG_1, BPF_REG_1, SO(sk_txhash)),
					BPF_ALU64_REG(BPF_ADD, BPF_REG_1, BPF_REG_9),
					BPF_STX_MEM(BPF_W, BPF_REG_6, BPF_REG_1, SO(reply))},
				       1));
		// A transmit hash of 0x77 when full; reply = the socket's state through sk (loaded
		// into the context register), 99 without one.
		prog_ref sk(c, BPF_PROG_TYPE_SOCK_OPS,
			    with_ret({BPF_MOV64_REG(BPF_REG_6, BPF_REG_1), BPF_MOV64_IMM(BPF_REG_3, 0x77),
				      BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_3, SO(sk_txhash)),
				      BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_1, SO(sk)), BPF_MOV64_IMM(BPF_REG_0, 99),
				      BPF_JMP_IMM(BPF_JEQ, BPF_REG_1, 0, 1),
				      BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, (s16) __builtin_offsetof(struct bpf_sock, state)),
				      BPF_STX_MEM(BPF_W, BPF_REG_6, BPF_REG_0, SO(reply))},
				     1));
		// reply = (remote_port | local_port) + args[1]: valid for every kind of socket.
		prog_ref ports(c, BPF_PROG_TYPE_SOCK_OPS,
			       with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, SO(remote_port)),
					 BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, SO(local_port)),
					 BPF_ALU64_REG(BPF_OR, BPF_REG_0, BPF_REG_2),
					 BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, SO(args[1])),
					 BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_2),
					 BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_0, SO(reply))},
					1));
		struct sock *s = test_sock(AF_INET, SOCK_STREAM, 6);
		s->sk_txhash = 0x1234;
		s->sk_state = TCP_ESTABLISHED;
		s->__sk_common.skc_dport = cpu_to_be16(0x1f90);
		s->__sk_common.skc_num = 22;
		for (u32 full : {0u, 1u}) {
			struct bpf_sock_ops_kern ctx = {};
			ctx.sk = s;
			ctx.is_fullsock = full;
			EXPECT_EQ(hash.run(&ctx), 1u);
			EXPECT_EQ(ctx.reply, full ? 0x1234u + 1000 : 1000u) << full;
			EXPECT_EQ(sk.run(&ctx), 1u);
			EXPECT_EQ(ctx.reply, full ? (u32)TCP_ESTABLISHED : 99u) << full;
			EXPECT_EQ(s->sk_txhash, full ? 0x77u : 0x1234u);
			s->sk_txhash = 0x1234;
			ctx.args[1] = 41;
			EXPECT_EQ(ports.run(&ctx), 1u);
			EXPECT_EQ(ctx.reply, ((u32)cpu_to_be16(0x1f90) << 16 | 22) + 41);
		}
		kfree(s);
	});
}

TEST(NetBpfSockOps, SocketLevelOptions)
{
	struct sock *sk = test_sock(AF_INET, SOCK_STREAM, 6);
	struct bpf_sock_ops_kern ctx = {};
	ctx.sk = sk;
	auto set = [&](int level, int name, int val, int len = 4) {
		return (long)bpf_setsockopt((u64)(unsigned long)&ctx, (u64)level, (u64)name, (u64)(unsigned long)&val,
					    (u64)len);
	};
	const int saved_wmem = sysctl_wmem_max;
	sysctl_wmem_max = 100000;
	EXPECT_EQ(set(SOL_SOCKET, SO_SNDBUF, 1 << 30), 0);
	EXPECT_EQ(sk->sk_sndbuf, 200000) << "limited by the send maximum, doubled";
	EXPECT_TRUE(sk->sk_userlocks & SOCK_SNDBUF_LOCK);
	EXPECT_EQ(set(SOL_SOCKET, SO_SNDBUF, 100), 0);
	EXPECT_EQ(sk->sk_sndbuf, SOCK_MIN_SNDBUF);
	sysctl_wmem_max = saved_wmem;
	sk->sk_pacing_rate = 5000;
	sk->sk_max_pacing_rate = ~0UL;
	EXPECT_EQ(set(SOL_SOCKET, SO_MAX_PACING_RATE, 1000), 0);
	EXPECT_EQ(sk->sk_max_pacing_rate, 1000u);
	EXPECT_EQ(sk->sk_pacing_rate, 1000u);
	EXPECT_EQ(sk->sk_pacing_status, (u32)SK_PACING_NEEDED);
	EXPECT_EQ(set(SOL_SOCKET, SO_MAX_PACING_RATE, -1), 0);
	EXPECT_EQ(sk->sk_max_pacing_rate, ~0UL);
	const struct {
		int val, want;
	} lowat[] = {{0, 1}, {-5, 0x7fffffff}, {300, 300}};
	for (const auto &l : lowat) {
		EXPECT_EQ(set(SOL_SOCKET, SO_RCVLOWAT, l.val), 0);
		EXPECT_EQ(sk->sk_rcvlowat, l.want) << l.val;
	}
	EXPECT_EQ(set(SOL_SOCKET, SO_MARK, 7), 0);
	EXPECT_EQ(sk->sk_mark, 7u);
	EXPECT_EQ(set(SOL_SOCKET, SO_PRIORITY, 3), 0);
	EXPECT_EQ(sk->sk_priority, 3u);
	EXPECT_EQ(set(SOL_SOCKET, SO_MARK, 8, 2), -EINVAL) << "not a 4-byte value";
	EXPECT_EQ(sk->sk_mark, 7u);
	EXPECT_EQ(set(SOL_SOCKET, SO_REUSEADDR, 1), -EINVAL);
	// A request socket has no options to set.
	sk->sk_state = TCP_NEW_SYN_RECV;
	EXPECT_EQ(set(SOL_SOCKET, SO_MARK, 9), -EINVAL);
	EXPECT_EQ(sk->sk_mark, 7u);
	kfree(sk);
}

/* ---- reuseport selection ---- */

// A map whose slots hold sockets, as the reuseport socket array will.
struct sock *test_slots[4];
void *slot_lookup(struct bpf_map *, void *key)
{
	u32 k = *(u32 *)key;
	return k < 4 ? test_slots[k] : nullptr;
}
const struct bpf_map_ops test_slot_ops = {.map_lookup_elem = slot_lookup};

struct sock_reuseport *test_group(u32 id, bool inany)
{
	auto *reuse = (struct sock_reuseport *)kzalloc(sizeof(struct sock_reuseport), GFP_KERNEL);
	reuse->reuseport_id = id;
	reuse->bind_inany = inany;
	return reuse;
}

TEST(NetBpfReuseport, SelectionTakesOnlyMembersOfTheRunsGroup)
{
	struct bpf_map map = {};
	map.ops = &test_slot_ops;
	struct sock_reuseport *g7 = test_group(7, false), *g8 = test_group(8, false);
	struct sock *udp4 = test_sock(AF_INET, SOCK_DGRAM, 17);
	struct sock *mine = test_sock(AF_INET, SOCK_STREAM, 6), *other = test_sock(AF_INET, SOCK_STREAM, 6);
	struct sock *other6 = test_sock(AF_INET6, SOCK_STREAM, 6), *loner = test_sock(AF_INET, SOCK_STREAM, 6);
	mine->sk_reuseport_cb = g7;
	other->sk_reuseport_cb = g8;
	other6->sk_reuseport_cb = g8;
	udp4->sk_reuseport_cb = g8;
	const struct {
		const char *what;
		struct sock *slot;
		u32 run_id;
		long ret;
	} rows[] = {
		{"an empty slot", nullptr, 7, -ENOENT},	       {"a socket that left its group", loner, 7, -ENOENT},
		{"a member of the group", mine, 7, 0},	       {"a run of a group without id", other, 0, -ENOENT},
		{"another protocol", udp4, 7, -EPROTOTYPE},   {"another family", other6, 7, -EAFNOSUPPORT},
		{"another group", other, 7, -EBADFD},
	};
	rcu_read_lock();
	for (const auto &r : rows) {
		test_slots[0] = r.slot;
		struct reuseport_run_ctx ctx = {};
		ctx.sk = mine;
		ctx.reuseport_id = r.run_id;
		u32 key = 0;
		EXPECT_EQ((long)sk_select_reuseport((u64)(unsigned long)&ctx, (u64)(unsigned long)&map,
						    (u64)(unsigned long)&key, 0, 0),
			  r.ret)
			<< r.what;
		EXPECT_EQ(ctx.selected_sk, r.ret ? nullptr : r.slot) << r.what;
	}
	rcu_read_unlock();
	for (struct sock *s : {udp4, mine, other, other6, loner})
		kfree(s);
	kfree(g7);
	kfree(g8);
}

TEST(NetBpfReuseport, ARunSeesThePacketAndItsVerdictCounts)
{
	with_net_bpf([&](bpf_call &c) {
		// r0 = the verdict in r6 once the fields read as expected: len 60, IPv4, TCP, any
		// address, hash 0xabcd, and a first byte of 0x45 read directly; 100 otherwise.
		auto selector = [&](s32 verdict) {
			return insns{
				BPF_MOV64_IMM(BPF_REG_0, 100),
				BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, RP(len)),
				BPF_JMP_IMM(BPF_JNE, BPF_REG_2, 60, 16),
				BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, RP(eth_protocol)),
				BPF_JMP_IMM(BPF_JNE, BPF_REG_2, (s32)cpu_to_be16(ETH_P_IP), 14),
				BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, RP(ip_protocol)),
				BPF_JMP_IMM(BPF_JNE, BPF_REG_2, 6, 12),
				BPF_LDX_MEM(BPF_B, BPF_REG_2, BPF_REG_1, RP(bind_inany)),
				BPF_JMP_IMM(BPF_JNE, BPF_REG_2, 1, 10),
				BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, RP(hash)),
				BPF_JMP_IMM(BPF_JNE, BPF_REG_2, 0xabcd, 8),
				BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, RP(data)),
				BPF_LDX_MEM(BPF_DW, BPF_REG_3, BPF_REG_1, RP(data_end)),
				BPF_MOV64_REG(BPF_REG_4, BPF_REG_2),
				BPF_ALU64_IMM(BPF_ADD, BPF_REG_4, 1),
				BPF_JMP_REG(BPF_JGT, BPF_REG_4, BPF_REG_3, 3),
				BPF_LDX_MEM(BPF_B, BPF_REG_5, BPF_REG_2, 0),
				BPF_JMP_IMM(BPF_JNE, BPF_REG_5, 0x45, 1),
				BPF_MOV64_IMM(BPF_REG_0, verdict),
				BPF_EXIT_INSN(),
			};
		};
		struct sock_reuseport *group = test_group(3, true);
		struct sock *sk = test_sock(AF_INET, SOCK_STREAM, 6);
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		memset(skb_put(skb, 60), 0, 60);
		skb->data[0] = 0x45;
		skb->protocol = cpu_to_be16(ETH_P_IP);
		for (s32 verdict : {SK_PASS, SK_DROP}) {
			prog_ref p(c, BPF_PROG_TYPE_SK_REUSEPORT, selector(verdict));
			if (p.l.fd < 0)
				continue;
			rcu_read_lock();
			struct sock *chosen = bpf_run_sk_reuseport(group, sk, prog_of(p.l.fd), skb, 0xabcd);
			rcu_read_unlock();
			// Passing without a choice leaves it to the group's hash.
			if (verdict == SK_PASS)
				EXPECT_EQ(chosen, nullptr);
			else
				EXPECT_EQ(chosen, ERR_PTR(-ECONNREFUSED));
		}
		kfree_skb(skb);
		kfree(sk);
		kfree(group);
	});
}

} // namespace
