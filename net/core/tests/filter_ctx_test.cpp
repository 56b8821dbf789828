// The networking program types on the host: programs of raw instructions loaded through the
// bpf call (checked and rewritten by the verifier against the types' tables), run through
// BPF_PROG_TEST_RUN on the test interpreter, and the packet helpers called on packets the
// tests build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net_bpf_fixture.h"
#include "net_fixture.h"

#include <ombri/bpf.h>
#include <ombri/cgroup.h>
#include <ombri/byteorder.h>
#include <ombri/checksum.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/filter_skb.h>
#include <ombri/netdevice.h>
#include <ombri/rtnetlink.h>
#include <ombri/sched/signal.h>
#include <ombri/skbuff.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/if_ether.h>


extern "C" {
// Exercises the networking side of bpf in two ways. Instruction lists are loaded through the bpf
// call, where the tests state whether the load must succeed, and loaded programs run through
// test_run, which copies packet and context into user memory and gathers verdict, output and
// context again. The helpers declared here are called directly on packets the tests build, with
// pointers and negative sizes cast into their u64 arguments. Program tests run inside with_net_bpf
// and helper tests inside run_in_task; the last test needs neither and asks the socket view's
// access check itself.
u64 bpf_skb_store_bytes(u64, u64, u64, u64, u64);
u64 bpf_skb_load_bytes(u64, u64, u64, u64, u64);
u64 bpf_csum_diff(u64, u64, u64, u64, u64);
u64 bpf_redirect(u64, u64, u64, u64, u64);
u64 bpf_clone_redirect(u64, u64, u64, u64, u64);
u64 bpf_skb_change_tail(u64, u64, u64, u64, u64);
u64 bpf_skb_adjust_room(u64, u64, u64, u64, u64);
u64 bpf_l4_csum_replace(u64, u64, u64, u64, u64);
u64 bpf_l3_csum_replace(u64, u64, u64, u64, u64);
u64 bpf_skb_vlan_push(u64, u64, u64, u64, u64);
u64 bpf_skb_vlan_pop(u64, u64, u64, u64, u64);
u64 bpf_skb_change_head(u64, u64, u64, u64, u64);
u64 bpf_skb_under_cgroup(u64, u64, u64, u64, u64);
u64 bpf_skb_cgroup_id(u64, u64, u64, u64, u64);
u64 bpf_skb_ancestor_cgroup_id(u64, u64, u64, u64, u64);
u64 bpf_skb_change_proto(u64, u64, u64, u64, u64);
u64 bpf_skb_ecn_set_ce(u64, u64, u64, u64, u64);
}

namespace {

// Instruction offsets are signed 16-bit fields, so the field's offset is narrowed here once
// instead of at each use.
#define CTX(f) ((s16) __builtin_offsetof(struct __sk_buff, f))

// Each row loads one small program and states in its last column whether the verifier must take
// it. The column before the instructions says whether the load is privileged, which decides the
// two cgroup rows that read data: the same load is refused without the privilege and taken with
// it.
TEST(NetBpfContext, AccessRulesOfEachType)
{
	// Some rows sit just past an edge. cb has five 4-byte words, so an 8-byte read at cb[4] runs 4
	// bytes beyond the array. gso_size starts at 176 and ends before 180, so the byte at 181
	// belongs to the padding. Other rows come in pairs that differ in one thing, such as the
	// program type for bpf_skb_store_bytes or the attach type for a store to mark, so that a
	// refusal can be pinned on that one thing.
	const access_case cases[] = {
		{"socket filter writes mark", BPF_PROG_TYPE_SOCKET_FILTER, 0, true,
		 with_ret({BPF_MOV64_IMM(BPF_REG_2, 1), BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, CTX(mark))}), false},
		{"socket filter writes cb[2] with 2 bytes", BPF_PROG_TYPE_SOCKET_FILTER, 0, true,
		 with_ret({BPF_MOV64_IMM(BPF_REG_2, 1), BPF_STX_MEM(BPF_H, BPF_REG_1, BPF_REG_2, CTX(cb[2]))}), true},
		{"2-byte read of protocol's upper half", BPF_PROG_TYPE_SOCKET_FILTER, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_H, BPF_REG_2, BPF_REG_1, CTX(protocol) + 2)}), true},
		{"unaligned 4-byte read at 2", BPF_PROG_TYPE_SOCKET_FILTER, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, 2)}), false},
		{"socket filter reads data", BPF_PROG_TYPE_SOCKET_FILTER, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, CTX(data))}), false},
		{"cb read across its end", BPF_PROG_TYPE_SOCKET_FILTER, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, CTX(cb[4]))}), false},
		{"sk read with 4 bytes", BPF_PROG_TYPE_SOCKET_FILTER, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, CTX(sk))}), false},
		{"the padding behind gso_size", BPF_PROG_TYPE_SCHED_CLS, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_B, BPF_REG_2, BPF_REG_1, 181)}), false},
		{"flow keys of a socket filter", BPF_PROG_TYPE_SOCKET_FILTER, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, CTX(flow_keys))}), false},
		{"cgroup packet program reads data unprivileged", BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_INGRESS, false,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, CTX(data))}, 1), false},
		{"cgroup packet program reads data with CAP_SYS_ADMIN", BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_INGRESS,
		 true, with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, CTX(data))}, 1), true},
		{"cgroup packet program reads its socket's family", BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_INGRESS, false,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, CTX(family))}, 1), true},
		{"traffic control reads a socket field", BPF_PROG_TYPE_SCHED_CLS, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, CTX(local_port))}), false},
		{"traffic control writes tc_classid", BPF_PROG_TYPE_SCHED_CLS, 0, true,
		 with_ret({BPF_MOV64_IMM(BPF_REG_2, 1), BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, CTX(tc_classid))}), true},
		{"traffic control writes len", BPF_PROG_TYPE_SCHED_CLS, 0, true,
		 with_ret({BPF_MOV64_IMM(BPF_REG_2, 1), BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, CTX(len))}), false},
		{"stream parser reads mark", BPF_PROG_TYPE_SK_SKB, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, CTX(mark))}), false},
		{"stream parser calls sk_redirect_map", BPF_PROG_TYPE_SK_SKB, 0, true,
		 with_ret({BPF_MOV64_IMM(BPF_REG_2, 0), BPF_MOV64_IMM(BPF_REG_3, 0), BPF_MOV64_IMM(BPF_REG_4, 0),
			   BPF_EMIT_CALL_IMM(BPF_FUNC_sk_redirect_map)}),
		 false},
		{"socket filter calls bpf_skb_store_bytes", BPF_PROG_TYPE_SOCKET_FILTER, 0, true,
		 with_ret({BPF_MOV64_IMM(BPF_REG_2, 0), BPF_MOV64_REG(BPF_REG_3, BPF_REG_10),
			   BPF_ALU64_IMM(BPF_ADD, BPF_REG_3, -8), BPF_ST_MEM(BPF_DW, BPF_REG_10, -8, 0),
			   BPF_MOV64_IMM(BPF_REG_4, 4), BPF_MOV64_IMM(BPF_REG_5, 0),
			   BPF_EMIT_CALL_IMM(BPF_FUNC_skb_store_bytes)}),
		 false},
		{"traffic control calls bpf_skb_store_bytes", BPF_PROG_TYPE_SCHED_CLS, 0, true,
		 with_ret({BPF_MOV64_IMM(BPF_REG_2, 0), BPF_MOV64_REG(BPF_REG_3, BPF_REG_10),
			   BPF_ALU64_IMM(BPF_ADD, BPF_REG_3, -8), BPF_ST_MEM(BPF_DW, BPF_REG_10, -8, 0),
			   BPF_MOV64_IMM(BPF_REG_4, 4), BPF_MOV64_IMM(BPF_REG_5, 0),
			   BPF_EMIT_CALL_IMM(BPF_FUNC_skb_store_bytes)}),
		 true},
		{"flow dissector reads its keys pointer", BPF_PROG_TYPE_FLOW_DISSECTOR, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, CTX(flow_keys))}), true},
		{"flow dissector reads len", BPF_PROG_TYPE_FLOW_DISSECTOR, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, CTX(len))}), false},
		{"post-bind socket program reads src_port", BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET4_POST_BIND, true,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, (s16) __builtin_offsetof(struct bpf_sock, src_port))},
			  1),
		 true},
		{"post-bind socket program reads src_ip4", BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET4_POST_BIND, true,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, (s16) __builtin_offsetof(struct bpf_sock, src_ip4))},
			  1),
		 true},
		{"post-bind socket program writes mark", BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET4_POST_BIND, true,
		 with_ret({BPF_MOV64_IMM(BPF_REG_2, 1),
			   BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, (s16) __builtin_offsetof(struct bpf_sock, mark))},
			  1),
		 false},
		{"socket-creation program writes mark", BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE, true,
		 with_ret({BPF_MOV64_IMM(BPF_REG_2, 1),
			   BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, (s16) __builtin_offsetof(struct bpf_sock, mark))},
			  1),
		 true},
		{"socket-creation program reads src_ip4", BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE, true,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, (s16) __builtin_offsetof(struct bpf_sock, src_ip4))},
			  1),
		 false},
	};
	with_net_bpf([&](bpf_call &c) { run_access_cases(c, cases, sizeof(cases) / sizeof(cases[0])); });
}

// The loader must record on the program whether it touches the packet's control block. A 2-byte
// store into cb[2] sets the mark, while a program that just reads len leaves it clear.
TEST(NetBpfContext, ControlBlockUseIsMarked)
{
	with_net_bpf([&](bpf_call &c) {
		loaded cb = load(c, BPF_PROG_TYPE_SOCKET_FILTER,
				 with_ret({BPF_MOV64_IMM(BPF_REG_2, 1), BPF_STX_MEM(BPF_H, BPF_REG_1, BPF_REG_2, CTX(cb[2]))}));
		loaded plain = load(c, BPF_PROG_TYPE_SOCKET_FILTER, with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, CTX(len))}));
		ASSERT_GE(cb.fd, 0) << cb.log;
		ASSERT_GE(plain.fd, 0) << plain.log;
		EXPECT_TRUE(prog_of(cb.fd)->cb_access);
		EXPECT_FALSE(prog_of(plain.fd)->cb_access);
		bpf_call_test::close_fd(cb.fd);
		bpf_call_test::close_fd(plain.fd);
	});
}

// A classifier that writes its packet's first byte, and one that only reads it.
insns packet_writer(bool write)
{
	// The access to the packet sits behind a bounds test: r4 = data + 1 is compared with data_end,
	// and a jump of 1 skips the access when the packet is empty. Without that test the verifier
	// would refuse the load. Both variants have eight instructions and differ in the sixth alone,
	// so a difference between the loaded programs comes from the write.
	insns p = {
		BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, CTX(data)),
		BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, CTX(data_end)),
		BPF_MOV64_REG(BPF_REG_4, BPF_REG_2),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_4, 1),
		BPF_JMP_REG(BPF_JGT, BPF_REG_4, BPF_REG_3, 1),
		write ? BPF_ST_MEM(BPF_B, BPF_REG_2, 0, 0x5a) : BPF_LDX_MEM(BPF_B, BPF_REG_5, BPF_REG_2, 0),
		BPF_MOV64_IMM(BPF_REG_0, 0),
		BPF_EXIT_INSN(),
	};
	return p;
}

// A classifier that writes through its data pointer gets extra instructions in front that deal
// with a shared packet first; one that only reads must get none. The test recognises them by the
// opening byte load from the context in r1 into r6, which packet_writer itself does not contain.
TEST(NetBpfContext, TheUnclonePrologueComesExactlyWithDirectWrites)
{
	with_net_bpf([&](bpf_call &c) {
		for (bool write : {true, false}) {
			insns p = packet_writer(write);
			loaded l = load(c, BPF_PROG_TYPE_SCHED_CLS, p);
			ASSERT_GE(l.fd, 0) << l.log;
			const struct bpf_prog *prog = prog_of(l.fd);
			const struct bpf_insn *in = prog->insnsi;
			bool has_prologue = in[0].code == (BPF_LDX | BPF_MEM | BPF_B) && in[0].dst_reg == BPF_REG_6 &&
					    in[0].src_reg == BPF_REG_1;
			EXPECT_EQ(has_prologue, write);
			if (write) {
				// Eleven instructions, the last the program's own first, and the drop
				// code of a classifier.
				EXPECT_EQ(in[2].code, BPF_JMP | BPF_JEQ | BPF_K);
				// Jumps count from the instruction behind them, so this one at index 2 lands on 2
				// + 1 + 7 = 10, the program's own first instruction. It passes over the call at 5,
				// the drop code at 7 and the exit at 8.
				EXPECT_EQ(in[2].off, 7);
				EXPECT_EQ(in[5].code, BPF_JMP | BPF_CALL);
				EXPECT_EQ(in[7].imm, TC_ACT_SHOT);
				EXPECT_EQ(in[8].code, BPF_JMP | BPF_EXIT);
				EXPECT_EQ(in[9].code, BPF_ALU64 | BPF_MOV | BPF_X);
				EXPECT_EQ(in[10].code, BPF_LDX | BPF_MEM | BPF_DW) << "the data load comes after";
				// With the eight instructions of packet_writer the loaded program has 10 + 8 = 18.
				EXPECT_EQ(prog->len, 10 + p.size() + 0u) << "ten instructions in front";
			} else {
				// The source program loads data with 4 bytes, but the loaded form uses 8: the
				// verifier has turned the context field into the load of a real pointer.
				EXPECT_EQ(in[0].code, BPF_LDX | BPF_MEM | BPF_DW);
			}
			bpf_call_test::close_fd(l.fd);
		}
	});
}

/* ---- test runs ---- */

struct run_result {
	// The bpf call's own result, kept apart from retval, which is the verdict of the program. A
	// run can fail here with -EINVAL or -ENOSPC, and then ret is what a test has to look at first.
	long ret;
	u32 retval, size_out, ctx_size_out, duration;
	// The whole 4096-byte output buffer, whatever size_out says, so that tests can also look at
	// the bytes a run should have left alone.
	std::vector<u8> out;
	struct __sk_buff ctx_out;
};

struct run_request {
	std::vector<u8> data;
	// The default equals the size of the output buffer in test_run. A larger value would promise
	// the call more room than that buffer has.
	u32 data_size_out = 4096;
	u32 repeat = 1;
	const struct __sk_buff *ctx = nullptr;
	u32 ctx_size = sizeof(struct __sk_buff);
	// Data passed from the given user address instead of a copy of `data`.
	u64 data_in_override = 0;
};

// Copies the request into user memory, makes one BPF_PROG_TEST_RUN call and collects the results.
// Members named k are the host's view of a user buffer, used for memcpy and memset, while the
// casts of the buffer objects give the user addresses that go into the attributes.
run_result test_run(bpf_call &c, long fd, const run_request &rq)
{
	// One byte more than the data, so that an empty packet still gets a buffer with an address.
	auto in = c.um.alloc<u8>(rq.data.size() + 1);
	memcpy(in.k, rq.data.data(), rq.data.size());
	auto out = c.um.alloc<u8>(4096);
	// A fill that stands out from zeros: a byte that still reads 0xee afterwards was not written
	// by the run.
	memset(out.k, 0xee, 4096);
	auto ctx_in = c.um.alloc<struct __sk_buff>();
	auto ctx_out = c.um.alloc<struct __sk_buff>();
	union bpf_attr a = {};
	a.test.prog_fd = (u32)fd;
	a.test.data_in = rq.data_in_override ? rq.data_in_override : (u64)(unsigned long)(u8 *)in;
	// The length comes from the data vector even when data_in_override supplies the address, so a
	// caller that overrides the address must still pass a vector of the right size.
	a.test.data_size_in = (u32)rq.data.size();
	a.test.data_out = (u64)(unsigned long)(u8 *)out;
	a.test.data_size_out = rq.data_size_out;
	a.test.repeat = rq.repeat;
	// Without a context the four context attributes stay zero from the initialiser, which is how a
	// run without one is asked for.
	if (rq.ctx) {
		// Copies one record's worth even when ctx_size announces more; a longer size changes just
		// what the call is told.
		memcpy(ctx_in.k, rq.ctx, sizeof(*rq.ctx));
		a.test.ctx_in = (u64)(unsigned long)(struct __sk_buff *)ctx_in;
		a.test.ctx_size_in = rq.ctx_size;
		a.test.ctx_out = (u64)(unsigned long)(struct __sk_buff *)ctx_out;
		a.test.ctx_size_out = sizeof(struct __sk_buff);
	}
	run_result r{};
	r.ret = c.run(BPF_PROG_TEST_RUN, a);
	// Results are read from c.attr, the record of the call, and not from the local a that served
	// to fill it in.
	r.retval = c.attr->test.retval;
	r.size_out = c.attr->test.data_size_out;
	r.ctx_size_out = c.attr->test.ctx_size_out;
	r.duration = c.attr->test.duration;
	r.out.assign(out.k, out.k + 4096);
	memcpy(&r.ctx_out, ctx_out.k, sizeof(r.ctx_out));
	return r;
}

// An Ethernet frame carrying IPv4 and UDP, payload bytes counting up.
std::vector<u8> udp_frame(u32 len)
{
	// Byte i holds i modulo 256, header bytes included, and just the EtherType is set to IPv4. The
	// byte at offset 14, the first behind the link header, is therefore 14. Frames shorter than 14
	// bytes get no EtherType, which lets the tests ask for 13 bytes without writing past the
	// vector.
	std::vector<u8> f(len, 0);
	for (u32 i = 0; i < len; i++)
		f[i] = (u8)i;
	if (len >= 14) {
		f[12] = 0x08;
		f[13] = 0x00;
	}
	return f;
}

TEST(NetBpfTestRun, PacketSizesAndOutputRoom)
{
	with_net_bpf([&](bpf_call &c) {
		// The program returns the len it sees, so the verdict shows how much of the frame was
		// handed to it.
		loaded l = load(c, BPF_PROG_TYPE_SCHED_CLS, {BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, CTX(len)), BPF_EXIT_INSN()});
		ASSERT_GE(l.fd, 0) << l.log;
		// Both limits are tested from both sides: 14 and 3648 bytes are the smallest and largest
		// frames taken, and one byte less or more is refused.
		const struct {
			u32 size;
			long ret;
		} sizes[] = {{13, -EINVAL}, {14, 0}, {3648, 0}, {3649, -EINVAL}};
		for (const auto &s : sizes) {
			run_result r = test_run(c, l.fd, {.data = udp_frame(s.size)});
			EXPECT_EQ(r.ret, s.ret) << s.size;
			if (!s.ret) {
				// A classifier sees the whole frame and the output is the frame.
				EXPECT_EQ(r.retval, s.size);
				EXPECT_EQ(r.size_out, s.size);
				EXPECT_EQ(memcmp(r.out.data(), udp_frame(s.size).data(), s.size), 0);
			}
		}
		// Too little room: what fits, the full size, -ENOSPC.
		run_result r = test_run(c, l.fd, {.data = udp_frame(100), .data_size_out = 10});
		EXPECT_EQ(r.ret, -ENOSPC);
		EXPECT_EQ(r.size_out, 100u);
		EXPECT_EQ(memcmp(r.out.data(), udp_frame(10).data(), 10), 0);
		EXPECT_EQ(r.out[10], 0xee);
		bpf_call_test::close_fd(l.fd);
	});
}

TEST(NetBpfTestRun, DataEndingAtTheEndOfUserMemoryIsCopiedExactly)
{
	with_net_bpf([&](bpf_call &c) {
		loaded l = load(c, BPF_PROG_TYPE_SCHED_CLS, {BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, CTX(len)), BPF_EXIT_INSN()});
		ASSERT_GE(l.fd, 0) << l.log;
		// 100 bytes whose last is the window's last byte: rounding the copy up to 64 bytes
		// would read past it.
		auto probe = c.um.alloc<u8>(1);
		// Finds the host address of the window's end: the distance from the probe to the end in
		// user addresses is added to the probe's host address. This relies on the window being one
		// contiguous stretch in both views.
		u8 *end_k = probe.k + ((unsigned long)c.um.end<u8>() - (unsigned long)(u8 *)probe);
		std::vector<u8> f = udp_frame(100);
		memcpy(end_k - 100, f.data(), 100);
		run_request rq{.data = f};
		// The user address that matches end_k - 100. The size still comes from the vector, so the
		// input covers exactly the last 100 bytes of the window.
		rq.data_in_override = (u64)(unsigned long)(c.um.end<u8>() - 100);
		run_result r = test_run(c, l.fd, rq);
		EXPECT_EQ(r.ret, 0);
		EXPECT_EQ(r.retval, 100u);
		EXPECT_EQ(memcmp(r.out.data(), f.data(), 100), 0);
		bpf_call_test::close_fd(l.fd);
	});
}

TEST(NetBpfTestRun, ASocketFilterSeesThePacketFromItsNetworkHeader)
{
	// The context is moved to r6 first because the absolute packet load takes its packet from r6
	// implicitly and does not preserve r1 to r5. The loaded byte is then put aside in r7, since r0
	// is needed for len.
	with_net_bpf([&](bpf_call &c) {
		// Returns len, after loading the first byte the filter sees.
		loaded l = load(c, BPF_PROG_TYPE_SOCKET_FILTER,
				{BPF_MOV64_REG(BPF_REG_6, BPF_REG_1), BPF_RAW_INSN(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0),
				 BPF_MOV64_REG(BPF_REG_7, BPF_REG_0),
				 BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_6, CTX(len)), BPF_ALU64_IMM(BPF_LSH, BPF_REG_0, 8),
				 BPF_ALU64_REG(BPF_OR, BPF_REG_0, BPF_REG_7), BPF_EXIT_INSN()});
		ASSERT_GE(l.fd, 0) << l.log;
		std::vector<u8> f = udp_frame(60);
		run_result r = test_run(c, l.fd, {.data = f});
		EXPECT_EQ(r.ret, 0);
		// The 14-byte link header is not counted: 60 - 14 = 46, and the first byte seen is f[14] =
		// 14. The expected verdict is 46 * 256 + 14 = 11790.
		EXPECT_EQ(r.retval, (46u << 8) | f[14]);
		// The output still starts with an Ethernet header's room, zeroed.
		EXPECT_EQ(r.size_out, 60u);
		EXPECT_EQ(std::vector<u8>(r.out.begin(), r.out.begin() + 14), std::vector<u8>(14, 0));
		EXPECT_EQ(memcmp(r.out.data() + 14, f.data() + 14, 46), 0);
		bpf_call_test::close_fd(l.fd);
	});
}

// A narrow read gives the bytes of the whole field at its offset: the upper half of
// protocol, which the packet keeps in 16 bits, reads as zero.
TEST(NetBpfTestRun, NarrowReadsTakeTheirBytesOfTheField)
{
	with_net_bpf([&](bpf_call &c) {
		// Size and offset are part of the instruction, so each read needs a program of its own. It
		// is loaded, run once on a 64-byte frame and closed again.
		auto read = [&](u8 size_code, s16 off) -> u32 {
			loaded l = load(c, BPF_PROG_TYPE_SOCKET_FILTER,
					{BPF_LDX_MEM(size_code, BPF_REG_0, BPF_REG_1, off), BPF_EXIT_INSN()});
			EXPECT_GE(l.fd, 0) << l.log;
			run_result r = test_run(c, l.fd, {.data = udp_frame(64)});
			EXPECT_EQ(r.ret, 0);
			bpf_call_test::close_fd(l.fd);
			return r.retval;
		};
		const u32 protocol = read(BPF_W, CTX(protocol));
		EXPECT_EQ(protocol, 0x0008u); // ETH_P_IP in network order
		const u32 len = read(BPF_W, CTX(len));
		// The wanted values are cut from the full 4-byte reads. protocol is 0x0008, so its lower
		// half is 8 and its upper half 0. A socket filter sees 64 - 14 = 50 bytes, so the low byte
		// of len is 50 and its upper half 0.
		const struct {
			u8 size_code;
			s16 off;
			u32 want;
		} rows[] = {
			{BPF_H, CTX(protocol), protocol & 0xffff},	{BPF_H, (s16)(CTX(protocol) + 2), 0},
			{BPF_B, (s16)(CTX(protocol) + 1), (protocol >> 8) & 0xff}, {BPF_B, (s16)(CTX(protocol) + 3), 0},
			{BPF_B, CTX(len), len & 0xff},		{BPF_H, (s16)(CTX(len) + 2), len >> 16},
		};
		for (auto &row : rows)
			EXPECT_EQ(read(row.size_code, row.off), row.want) << "offset " << row.off;
	});
}

TEST(NetBpfTestRun, TheContextCarriesPriorityAndCbOnly)
{
	with_net_bpf([&](bpf_call &c) {
		// cb[1] = cb[0] + priority; returns cb[4].
		loaded l = load(c, BPF_PROG_TYPE_SOCKET_FILTER,
				{BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, CTX(cb[0])),
				 BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, CTX(priority)),
				 BPF_ALU64_REG(BPF_ADD, BPF_REG_2, BPF_REG_3),
				 BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, CTX(cb[1])),
				 BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, CTX(cb[4])), BPF_EXIT_INSN()});
		ASSERT_GE(l.fd, 0) << l.log;
		struct __sk_buff ctx = {};
		ctx.priority = 7;
		ctx.cb[0] = 100;
		ctx.cb[4] = 0xabcd;
		// The program adds priority 7 to cb[0] = 100 and stores 107 in cb[1]. Finding 107 in the
		// returned context proves both directions at once: the input reached the program, and its
		// store came back out.
		run_result r = test_run(c, l.fd, {.data = udp_frame(64), .ctx = &ctx});
		EXPECT_EQ(r.ret, 0);
		EXPECT_EQ(r.retval, 0xabcdu);
		EXPECT_EQ(r.ctx_out.cb[1], 107u);
		EXPECT_EQ(r.ctx_out.priority, 7u);
		EXPECT_EQ(r.ctx_out.cb[4], 0xabcdu);
		EXPECT_EQ(r.ctx_size_out, sizeof(struct __sk_buff));
		// Byte offsets into the context record of fields that a caller may not set for a run.
		const struct {
			const char *what;
			u32 off;
		} refused[] = {{"mark", 8}, {"len", 0}, {"ifindex", 40}, {"hash", 68}, {"gso_size", 176}};
		for (const auto &f : refused) {
			// Starts from the context that was just accepted and sets a single byte, so that byte
			// alone can be the reason for -EINVAL.
			struct __sk_buff bad = ctx;
			((u8 *)&bad)[f.off] = 1;
			EXPECT_EQ(test_run(c, l.fd, {.data = udp_frame(64), .ctx = &bad}).ret, -EINVAL) << f.what;
		}
		// A longer record whose extra bytes are zero is taken.
		EXPECT_EQ(test_run(c, l.fd, {.data = udp_frame(64), .ctx = &ctx, .ctx_size = sizeof(ctx) + 8}).ret, 0);
		bpf_call_test::close_fd(l.fd);
	});
}

TEST(NetBpfTestRun, RepeatsAndSignals)
{
	with_net_bpf([&](bpf_call &c) {
		// One 8-byte value under a 4-byte key. The program builds key 0 on its stack, tests the
		// looked-up pointer for null as the verifier demands, and adds 1 to the value; the null
		// branch jumps 2 ahead to the return of 0.
		long map = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 1);
		ASSERT_GE(map, 0);
		// Counts its runs in the map's only value.
		insns p = {
			BPF_ST_MEM(BPF_W, BPF_REG_10, -4, 0),
			BPF_LD_MAP_FD(BPF_REG_1, (s32)map),
			BPF_MOV64_REG(BPF_REG_2, BPF_REG_10),
			BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -4),
			BPF_EMIT_CALL_IMM(BPF_FUNC_map_lookup_elem),
			BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 0, 2),
			BPF_MOV64_IMM(BPF_REG_1, 1),
			BPF_STX_XADD(BPF_DW, BPF_REG_0, BPF_REG_1, 0),
			BPF_MOV64_IMM(BPF_REG_0, 0),
			BPF_EXIT_INSN(),
		};
		loaded l = load(c, BPF_PROG_TYPE_SCHED_CLS, p);
		ASSERT_GE(l.fd, 0) << l.log;
		u64 runs = 0, zero = 0;
		// A repeat of 0 still makes one run. The counter is set back to zero before each row, so
		// the rows do not add up.
		const struct {
			u32 repeat, runs;
		} rows[] = {{0, 1}, {1, 1}, {5, 5}};
		for (const auto &row : rows) {
			ASSERT_EQ(c.update(map, 0, &zero, 8), 0);
			EXPECT_EQ(test_run(c, l.fd, {.data = udp_frame(64), .repeat = row.repeat}).ret, 0);
			ASSERT_EQ(c.lookup(map, 0, &runs, 8), 0);
			EXPECT_EQ(runs, row.runs) << row.repeat;
		}
		// A pending signal ends a long run after its first round.
		ASSERT_EQ(c.update(map, 0, &zero, 8), 0);
		// The flag is set on the test's own task, so it has to be cleared straight after the run
		// and before the checks. Otherwise later calls would find a signal pending as well.
		set_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
		long ret = test_run(c, l.fd, {.data = udp_frame(64), .repeat = 1000000}).ret;
		clear_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
		EXPECT_EQ(ret, -EINTR);
		ASSERT_EQ(c.lookup(map, 0, &runs, 8), 0);
		// The program ran once before the signal was noticed: -EINTR does not mean that nothing
		// happened.
		EXPECT_EQ(runs, 1u);
		bpf_call_test::close_fd(l.fd);
		bpf_call_test::close_fd(map);
	});
}

TEST(NetBpfTestRun, QueueMappingStoresOfNoQueueAreSkipped)
{
	with_net_bpf([&](bpf_call &c) {
		// 0xfffe is the largest value that is stored. From 0xffff on the store is skipped and the
		// read gives 0, what the packet held before. A store cut to 16 bits would read back 0xffff
		// in the third row.
		const struct {
			s32 value;
			u32 read_back;
		} rows[] = {{5, 5}, {0xfffe, 0xfffe}, {0xffff, 0}, {0x10000, 0}};
		for (const auto &row : rows) {
			loaded l = load(c, BPF_PROG_TYPE_SCHED_CLS,
					{BPF_MOV64_IMM(BPF_REG_2, row.value),
					 BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, CTX(queue_mapping)),
					 BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, CTX(queue_mapping)), BPF_EXIT_INSN()});
			ASSERT_GE(l.fd, 0) << l.log;
			run_result r = test_run(c, l.fd, {.data = udp_frame(64)});
			EXPECT_EQ(r.ret, 0);
			EXPECT_EQ(r.retval, row.read_back) << row.value;
			bpf_call_test::close_fd(l.fd);
		}
	});
}

// The store of 0x5a through the data pointer must show in the output copy, with the other 63 bytes
// as they were passed in.
TEST(NetBpfTestRun, ADirectWriteLandsInTheOutput)
{
	with_net_bpf([&](bpf_call &c) {
		loaded l = load(c, BPF_PROG_TYPE_SCHED_CLS, packet_writer(true));
		ASSERT_GE(l.fd, 0) << l.log;
		run_result r = test_run(c, l.fd, {.data = udp_frame(64)});
		EXPECT_EQ(r.ret, 0);
		EXPECT_EQ(r.retval, 0u);
		EXPECT_EQ(r.out[0], 0x5a);
		EXPECT_EQ(memcmp(r.out.data() + 1, udp_frame(64).data() + 1, 63), 0);
		bpf_call_test::close_fd(l.fd);
	});
}

TEST(NetBpfTestRun, AFlowDissectorRunGivesTheKeysItsProgramFills)
{
	// The program needs 24 bytes of packet to read byte 23, where the protocol lies 9 bytes into
	// the IPv4 header: 14 + 9. On a shorter packet its jump of 4 skips both stores and still
	// returns BPF_OK.
	with_net_bpf([&](bpf_call &c) {
		// keys->ip_proto = data[23] (IPv4's protocol byte), keys->thoff = 34, BPF_OK.
		insns p = {
			BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, CTX(flow_keys)),
			BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, CTX(data)),
			BPF_LDX_MEM(BPF_W, BPF_REG_4, BPF_REG_1, CTX(data_end)),
			BPF_MOV64_REG(BPF_REG_5, BPF_REG_3),
			BPF_ALU64_IMM(BPF_ADD, BPF_REG_5, 24),
			BPF_JMP_REG(BPF_JGT, BPF_REG_5, BPF_REG_4, 4),
			BPF_LDX_MEM(BPF_B, BPF_REG_5, BPF_REG_3, 23),
			BPF_STX_MEM(BPF_B, BPF_REG_2, BPF_REG_5, (s16) __builtin_offsetof(struct bpf_flow_keys, ip_proto)),
			BPF_MOV64_IMM(BPF_REG_5, 34),
			BPF_STX_MEM(BPF_H, BPF_REG_2, BPF_REG_5, (s16) __builtin_offsetof(struct bpf_flow_keys, thoff)),
			BPF_MOV64_IMM(BPF_REG_0, BPF_OK),
			BPF_EXIT_INSN(),
		};
		loaded l = load(c, BPF_PROG_TYPE_FLOW_DISSECTOR, p);
		ASSERT_GE(l.fd, 0) << l.log;
		std::vector<u8> f = udp_frame(60);
		// udp_frame leaves 23 here, its own index, so the UDP number is put in by hand and cannot
		// be mistaken for the pattern.
		f[23] = 17;
		run_result r = test_run(c, l.fd, {.data = f});
		EXPECT_EQ(r.ret, 0);
		// The program returns BPF_OK, which is 0, while the run reports 1. For this program type
		// the verdict says whether the packet was dissected and is not the raw return value.
		EXPECT_EQ(r.retval, 1u) << "understood";
		// The output of such a run is the keys record in place of the packet. nhoff and n_proto
		// are filled in although the program does not write them, so they come from the run
		// itself.
		EXPECT_EQ(r.size_out, sizeof(struct bpf_flow_keys));
		struct bpf_flow_keys keys;
		memcpy(&keys, r.out.data(), sizeof(keys));
		EXPECT_EQ(keys.ip_proto, 17);
		EXPECT_EQ(keys.nhoff, 14);
		EXPECT_EQ(keys.thoff, 34);
		EXPECT_EQ(keys.n_proto, cpu_to_be16(ETH_P_IP));
		bpf_call_test::close_fd(l.fd);
	});
}

// The counterpart of CTX for the record that frame programs see.
#define XDP(f) ((s16) __builtin_offsetof(struct xdp_md, f))

TEST(NetBpfXdp, FramesAreReadOnlyWordsAndPointers)
{
	// The record has five 4-byte words and is read in whole words: 2-byte and 8-byte reads are
	// refused, and offset 20 is the first behind it. A byte read through data is taken with a test
	// against data_end and refused without one. The two helper rows show that bpf_csum_diff
	// belongs to this type's helpers while bpf_skb_load_bytes, which works on a packet buffer,
	// does not.
	const access_case cases[] = {
		{"reads rx_queue_index", BPF_PROG_TYPE_XDP, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, XDP(rx_queue_index))}, XDP_PASS), true},
		{"writes rx_queue_index", BPF_PROG_TYPE_XDP, 0, true,
		 with_ret({BPF_MOV64_IMM(BPF_REG_2, 1), BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, XDP(rx_queue_index))},
			  XDP_PASS),
		 false},
		{"2-byte read of ingress_ifindex", BPF_PROG_TYPE_XDP, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_H, BPF_REG_2, BPF_REG_1, XDP(ingress_ifindex))}, XDP_PASS), false},
		{"read behind the record", BPF_PROG_TYPE_XDP, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, 20)}, XDP_PASS), false},
		{"8-byte read of data", BPF_PROG_TYPE_XDP, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, XDP(data))}, XDP_PASS), false},
		{"checked read through data", BPF_PROG_TYPE_XDP, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, XDP(data)),
			   BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, XDP(data_end)), BPF_MOV64_REG(BPF_REG_4, BPF_REG_2),
			   BPF_ALU64_IMM(BPF_ADD, BPF_REG_4, 1), BPF_JMP_REG(BPF_JGT, BPF_REG_4, BPF_REG_3, 1),
			   BPF_LDX_MEM(BPF_B, BPF_REG_5, BPF_REG_2, 0)},
			  XDP_PASS),
		 true},
		{"unchecked read through data", BPF_PROG_TYPE_XDP, 0, true,
		 with_ret({BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, XDP(data)), BPF_LDX_MEM(BPF_B, BPF_REG_5, BPF_REG_2, 0)},
			  XDP_PASS),
		 false},
		{"calls bpf_csum_diff", BPF_PROG_TYPE_XDP, 0, true,
		 with_ret({BPF_MOV64_IMM(BPF_REG_1, 0), BPF_MOV64_IMM(BPF_REG_2, 0), BPF_MOV64_IMM(BPF_REG_3, 0),
			   BPF_MOV64_IMM(BPF_REG_4, 0), BPF_MOV64_IMM(BPF_REG_5, 0), BPF_EMIT_CALL_IMM(BPF_FUNC_csum_diff)},
			  XDP_PASS),
		 true},
		{"calls bpf_skb_load_bytes", BPF_PROG_TYPE_XDP, 0, true,
		 with_ret({BPF_MOV64_IMM(BPF_REG_2, 0), BPF_MOV64_REG(BPF_REG_3, BPF_REG_10),
			   BPF_ALU64_IMM(BPF_ADD, BPF_REG_3, -8), BPF_MOV64_IMM(BPF_REG_4, 4),
			   BPF_EMIT_CALL_IMM(BPF_FUNC_skb_load_bytes)},
			  XDP_PASS),
		 false},
	};
	with_net_bpf([&](bpf_call &c) { run_access_cases(c, cases, sizeof(cases) / sizeof(cases[0])); });
}

TEST(NetBpfXdp, TestRunsSeeTheFrameOnTheLoopbackQueue)
{
	// One verdict packs four facts. Byte 0 is loaded before the store replaces it, so the verdict
	// has the old value and the output the new one. r4 points one past data[0], hence the store at
	// -1. If the frame were empty, the jump of 9 would go to the exit with XDP_ABORTED in r0.
	with_net_bpf([&](bpf_call &c) {
		// r0 = ingress_ifindex << 24 | rx_queue_index << 16 | (data - data_meta) << 8 | data[0],
		// and the first byte becomes 0x77.
		insns p = {
			BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, XDP(data)),
			BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, XDP(data_end)),
			BPF_LDX_MEM(BPF_W, BPF_REG_6, BPF_REG_1, XDP(data_meta)),
			BPF_LDX_MEM(BPF_W, BPF_REG_7, BPF_REG_1, XDP(ingress_ifindex)),
			BPF_LDX_MEM(BPF_W, BPF_REG_8, BPF_REG_1, XDP(rx_queue_index)),
			BPF_MOV64_IMM(BPF_REG_0, XDP_ABORTED),
			BPF_MOV64_REG(BPF_REG_4, BPF_REG_2),
			BPF_ALU64_IMM(BPF_ADD, BPF_REG_4, 1),
			BPF_JMP_REG(BPF_JGT, BPF_REG_4, BPF_REG_3, 9),
			BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_2, 0),
			BPF_ALU64_REG(BPF_SUB, BPF_REG_2, BPF_REG_6),
			BPF_ALU64_IMM(BPF_LSH, BPF_REG_2, 8),
			BPF_ALU64_REG(BPF_OR, BPF_REG_0, BPF_REG_2),
			BPF_ALU64_IMM(BPF_LSH, BPF_REG_8, 16),
			BPF_ALU64_REG(BPF_OR, BPF_REG_0, BPF_REG_8),
			BPF_ALU64_IMM(BPF_LSH, BPF_REG_7, 24),
			BPF_ALU64_REG(BPF_OR, BPF_REG_0, BPF_REG_7),
			BPF_ST_MEM(BPF_B, BPF_REG_4, -1, 0x77),
			BPF_EXIT_INSN(),
		};
		loaded l = load(c, BPF_PROG_TYPE_XDP, p);
		ASSERT_GE(l.fd, 0) << l.log;
		// The index ends up in the top 8 bits of a 32-bit verdict, so the comparison holds for an
		// index below 256. With index 1, for example, the expected verdict is 0x01000042.
		const u32 lo_ifindex = (u32)init_net.loopback_dev->ifindex;
		// The same scheme as for classifiers, with a higher upper limit: 14 to 3840 bytes are
		// taken and one byte outside on either side is refused.
		const struct {
			u32 size;
			long ret;
		} sizes[] = {{13, -EINVAL}, {14, 0}, {3840, 0}, {3841, -EINVAL}};
		for (const auto &s : sizes) {
			std::vector<u8> f = udp_frame(s.size);
			if (!f.empty())
				f[0] = 0x42;
			run_result r = test_run(c, l.fd, {.data = f});
			EXPECT_EQ(r.ret, s.ret) << s.size;
			if (s.ret)
				continue;
			// No metadata yet, queue 0 of the loopback device, the program's store in the output.
			EXPECT_EQ(r.retval, lo_ifindex << 24 | 0x42) << s.size;
			EXPECT_EQ(r.size_out, s.size);
			EXPECT_EQ(r.out[0], 0x77);
			EXPECT_EQ(memcmp(r.out.data() + 1, f.data() + 1, s.size - 1), 0);
		}
		// A frame has no context to pass in or out.
		struct __sk_buff ctx = {};
		EXPECT_EQ(test_run(c, l.fd, {.data = udp_frame(64), .ctx = &ctx}).ret, -EINVAL);
		bpf_call_test::close_fd(l.fd);
	});
}

TEST(NetBpfTestRun, ThePacketsSocketIsReadThroughItsView)
{
	// The verdict tells the two cases apart: 99 would mean that the packet had no socket, while
	// another value is the state read through the socket pointer.
	with_net_bpf([&](bpf_call &c) {
		// r0 = skb->sk ? skb->sk->state : 99
		insns p = {
			BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, CTX(sk)),
			BPF_MOV64_IMM(BPF_REG_0, 99),
			BPF_JMP_IMM(BPF_JEQ, BPF_REG_2, 0, 1),
			BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_2, (s16) __builtin_offsetof(struct bpf_sock, state)),
			BPF_EXIT_INSN(),
		};
		loaded l = load(c, BPF_PROG_TYPE_SCHED_CLS, p);
		ASSERT_GE(l.fd, 0) << l.log;
		run_result r = test_run(c, l.fd, {.data = udp_frame(64)});
		EXPECT_EQ(r.ret, 0);
		EXPECT_EQ(r.retval, (u32)TCP_CLOSE) << "the run's throw-away socket";
		bpf_call_test::close_fd(l.fd);
		// A common view has no mark; a null test is needed first; no view is written.
		const insns refused[] = {
			{BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, CTX(sk)), BPF_MOV64_IMM(BPF_REG_0, 0),
			 BPF_JMP_IMM(BPF_JEQ, BPF_REG_2, 0, 1),
			 BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_2, (s16) __builtin_offsetof(struct bpf_sock, mark)), BPF_EXIT_INSN()},
			{BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, CTX(sk)),
			 BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_2, (s16) __builtin_offsetof(struct bpf_sock, state)), BPF_EXIT_INSN()},
			{BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, CTX(sk)), BPF_MOV64_IMM(BPF_REG_0, 0),
			 BPF_JMP_IMM(BPF_JEQ, BPF_REG_2, 0, 1),
			 BPF_STX_MEM(BPF_W, BPF_REG_2, BPF_REG_0, (s16) __builtin_offsetof(struct bpf_sock, bound_dev_if)),
			 BPF_EXIT_INSN()},
		};
		// Each program differs from the accepted one in a single rule, and one that is loaded
		// against expectation is closed so that its descriptor does not leak.
		for (const auto &bad : refused) {
			loaded b = load(c, BPF_PROG_TYPE_SCHED_CLS, bad);
			EXPECT_LT(b.fd, 0) << b.log;
			if (b.fd >= 0)
				bpf_call_test::close_fd(b.fd);
		}
	});
}

/* ---- socket filters by descriptor ---- */

TEST(NetBpfSocketFilter, AttachedByDescriptorItTrimsAndDrops)
{
	with_net_bpf([&](bpf_call &c) {
		// What a socket filter returns is the number of bytes to keep, so these two programs trim
		// to 5 bytes and drop the packet. The third has the wrong type and serves just for the
		// refusal.
		loaded trim5 = load(c, BPF_PROG_TYPE_SOCKET_FILTER, {BPF_MOV64_IMM(BPF_REG_0, 5), BPF_EXIT_INSN()});
		loaded drop = load(c, BPF_PROG_TYPE_SOCKET_FILTER, {BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()});
		loaded tc = load(c, BPF_PROG_TYPE_SCHED_CLS, kRet0);
		ASSERT_GE(trim5.fd, 0);
		ASSERT_GE(drop.fd, 0);
		ASSERT_GE(tc.fd, 0);
		struct bpf_prog *prog = prog_of(trim5.fd);
		// The count before attaching is the base for the two later checks: one more while the
		// filter is attached, and the same again once the socket is gone.
		int refs = atomic_read(&prog->aux->refcnt);
		{
			// The pair lives in a block of its own, so its sockets are released at the closing
			// brace, before the reference count is compared.
			sock_test::sock_pair p;
			struct sock *sk = p.ska();
			EXPECT_EQ(sk_attach_bpf((u32)tc.fd, sk), -EINVAL) << "a classifier is no socket filter";
			EXPECT_EQ(sk_attach_bpf(1000, sk), -EBADF);
			ASSERT_EQ(sk_attach_bpf((u32)trim5.fd, sk), 0);
			EXPECT_EQ(atomic_read(&prog->aux->refcnt), refs + 1);
			struct sk_buff *skb = sock_test::packet(20);
			// The last argument is the least length the packet may be cut to. The filter asks for
			// 5 of 20 bytes, which is above 1, so the packet ends up with 5.
			EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), 0);
			EXPECT_EQ(skb->len, 5u);
			kfree_skb(skb);
			// Attaching a second program replaces the first without a detach in between, and that
			// drops the socket's reference on trim5.
			ASSERT_EQ(sk_attach_bpf((u32)drop.fd, sk), 0);
			skb = sock_test::packet(20);
			EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), -EPERM);
			kfree_skb(skb);
			// Once the lock flag is set, even a valid program is refused, and the drop filter
			// stays attached until the socket goes.
			sock_set_flag(sk, SOCK_FILTER_LOCKED);
			EXPECT_EQ(sk_attach_bpf((u32)trim5.fd, sk), -EPERM);
		}
		// The replaced filter and the socket's last one gave their references back.
		rcu_barrier();
		EXPECT_EQ(atomic_read(&prog->aux->refcnt), refs);
		bpf_call_test::close_fd(trim5.fd);
		bpf_call_test::close_fd(drop.fd);
		bpf_call_test::close_fd(tc.fd);
	});
}

/* ---- helpers on packets ---- */

struct packet {
	// A packet that looks to the helpers as if it had arrived on loopback: link header at 0,
	// network header at 14, transport header at 34. There are 64 spare bytes on both sides for
	// helpers that grow it. The struct owns the buffer and frees it at the end of the scope, so it
	// must not be copied. The headers are marked at fixed offsets, which suits lengths of 34 and
	// more.
	struct sk_buff *skb;
	explicit packet(u32 len, u32 headroom = 64)
	{
		skb = alloc_skb(headroom + len + 64, GFP_KERNEL);
		skb_reserve(skb, (int)headroom);
		std::vector<u8> f = udp_frame(len);
		skb_put_data(skb, f.data(), len);
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, 14);
		skb_set_transport_header(skb, 34);
		skb->protocol = cpu_to_be16(ETH_P_IP);
		skb->dev = init_net.loopback_dev;
		// The helpers are called without a program run that would prepare this, so the end of the
		// data has to be recorded in the control block here.
		bpf_compute_data_pointers(skb);
	}
	~packet() { kfree_skb(skb); }
	u64 ctx() const { return (u64)(unsigned long)skb; }
};

u64 ptr(const void *p) { return (u64)(unsigned long)p; }

TEST(NetBpfHelpers, ByteAccessBounds)
{
	net_test::run_in_task([] {
		packet p(64);
		u32 word = 0x11223344;
		// Flag 4 is not known to the helper and is refused before anything is written. The two
		// -EFAULT cases after it are about the range: an offset of 2^31, and 62 + 4 = 66 in a
		// packet of 64 bytes.
		EXPECT_EQ((long)bpf_skb_store_bytes(p.ctx(), 0, ptr(&word), 4, 4), -EINVAL);
		EXPECT_EQ((long)bpf_skb_store_bytes(p.ctx(), 1ULL << 31, ptr(&word), 4, 0), -EFAULT);
		EXPECT_EQ((long)bpf_skb_store_bytes(p.ctx(), 62, ptr(&word), 4, 0), -EFAULT);
		// 60 + 4 = 64 ends exactly at the end of the packet and is the last place where the word
		// fits.
		EXPECT_EQ((long)bpf_skb_store_bytes(p.ctx(), 60, ptr(&word), 4, BPF_F_INVALIDATE_HASH), 0);
		EXPECT_EQ(memcmp(p.skb->data + 60, &word, 4), 0);
		u8 buf[8];
		memset(buf, 0xff, sizeof(buf));
		// 60 + 8 = 68 runs past the end. The load fails as a whole and clears the buffer, so a
		// program that ignores the error reads zeros and not old stack bytes. The buffer is filled
		// with 0xff first to make that visible.
		EXPECT_EQ((long)bpf_skb_load_bytes(p.ctx(), 60, ptr(buf), 8, 0), -EFAULT);
		EXPECT_EQ(std::vector<u8>(buf, buf + 8), std::vector<u8>(8, 0));
		memset(buf, 0xff, sizeof(buf));
		EXPECT_EQ((long)bpf_skb_load_bytes(p.ctx(), (u64)(u32)-1, ptr(buf), 4, 0), -EFAULT);
		EXPECT_EQ(std::vector<u8>(buf, buf + 4), std::vector<u8>(4, 0));
		// Bytes 56 to 63 are in range, so the word stored at 60 shows up in the second half of the
		// buffer.
		EXPECT_EQ((long)bpf_skb_load_bytes(p.ctx(), 56, ptr(buf), 8, 0), 0);
		EXPECT_EQ(memcmp(buf + 4, &word, 4), 0);
	});
}

// A store with BPF_F_RECOMPUTE_CSUM keeps a complete checksum equal to the sum of the data,
// at even and odd offsets alike.
TEST(NetBpfHelpers, StoresKeepACompleteChecksum)
{
	net_test::run_in_task([] {
		// At an odd offset the stored bytes change places within the 16-bit words of the sum, so
		// an update that ignores the offset goes wrong there. Five bytes also leave an odd end for
		// both kinds of offset.
		for (u64 off : {0, 1, 14, 15, 33}) {
			packet p(64);
			for (int i = 0; i < 64; i++)
				p.skb->data[i] = (u8)(i * 37 + 11);
			p.skb->ip_summed = CHECKSUM_COMPLETE;
			p.skb->csum = csum_partial(p.skb->data, (int)p.skb->len, 0);
			const u8 bytes[5] = {0xde, 0xad, 0xbe, 0xef, 0x42};
			EXPECT_EQ((long)bpf_skb_store_bytes(p.ctx(), off, ptr(bytes), 5, BPF_F_RECOMPUTE_CSUM), 0);
			// The sums are folded before they are compared, because two 32-bit partial sums can
			// differ and still stand for the same 16-bit checksum.
			EXPECT_EQ(csum_fold(p.skb->csum), csum_fold(csum_partial(p.skb->data, (int)p.skb->len, 0)))
				<< "offset " << off;
		}
	});
}

// Tags and head room: an unknown tag protocol is taken as 802.1Q, a second tag goes into the
// data; head room comes zeroed with the MAC header at its start, within the size limit.
TEST(NetBpfHelpers, VlanTagsAndHeadRoom)
{
	net_test::run_in_task([] {
		packet p(64);
		// Sets the link header length from the header offsets, 14 here, before the tag helpers
		// work on the packet.
		skb_reset_mac_len(p.skb);
		// The first tag is kept beside the packet in vlan_tci and leaves the data alone. The
		// second push needs that place, so the first tag moves into the data: 64 + 4 = 68 bytes.
		EXPECT_EQ((long)bpf_skb_vlan_push(p.ctx(), cpu_to_be16(0x1234), 7, 0, 0), 0);
		EXPECT_TRUE(skb_vlan_tag_present(p.skb));
		EXPECT_EQ(p.skb->vlan_proto, cpu_to_be16(ETH_P_8021Q));
		EXPECT_EQ(p.skb->vlan_tci, 7);
		EXPECT_EQ((long)bpf_skb_vlan_push(p.ctx(), cpu_to_be16(ETH_P_8021AD), 9, 0, 0), 0);
		EXPECT_EQ(p.skb->len, 68u) << "the first tag went into the data";
		EXPECT_EQ(p.skb->vlan_proto, cpu_to_be16(ETH_P_8021AD));
		// Two pops undo the two pushes; afterwards no tag is left beside the packet and the data
		// is back to 64 bytes.
		EXPECT_EQ((long)bpf_skb_vlan_pop(p.ctx(), 0, 0, 0, 0), 0);
		EXPECT_EQ((long)bpf_skb_vlan_pop(p.ctx(), 0, 0, 0, 0), 0);
		EXPECT_FALSE(skb_vlan_tag_present(p.skb));
		EXPECT_EQ(p.skb->len, 64u);

		packet h(64);
		std::vector<u8> before(h.skb->data, h.skb->data + 64);
		EXPECT_EQ((long)bpf_skb_change_head(h.ctx(), 14, 1, 0, 0), -EINVAL);
		EXPECT_EQ((long)bpf_skb_change_head(h.ctx(), 14, 0, 0, 0), 0);
		EXPECT_EQ(h.skb->len, 78u);
		EXPECT_EQ(std::vector<u8>(h.skb->data, h.skb->data + 14), std::vector<u8>(14, 0));
		EXPECT_EQ(std::vector<u8>(h.skb->data + 14, h.skb->data + 78), before);
		EXPECT_EQ(skb_mac_header(h.skb), h.skb->data);
		EXPECT_EQ(h.skb->mac_len, 28u) << "up to the network header, which stayed";
		// The packet has 78 bytes, so this asks for 15923 more and a total of 16001, one above the
		// limit. The refusal must leave the length as it was.
		EXPECT_EQ((long)bpf_skb_change_head(h.ctx(), 16000 - 78 + 1, 0, 0, 0), -EINVAL);
		EXPECT_EQ(h.skb->len, 78u);
	});
}

// The packet's socket and its cgroup: no full socket, an index past the array, an empty
// slot, the slot of the socket's own cgroup, an ancestor deeper than the cgroup.
TEST(NetBpfHelpers, CgroupsOfThePacketsSocket)
{
	net_test::run_in_task([] {
		// A cgroup array built by hand: slots gives room for the two pointers behind the map
		// header. Slot 0 holds the root cgroup and slot 1 stays empty.
		struct {
			struct bpf_array array;
			void *slots[2];
		} cgroups = {};
		cgroups.array.map.max_entries = 2;
		cgroups.array.ptrs[0] = &cgrp_dfl_root.cgrp;
		// The root's own id list, as the hierarchy's set-up makes it (this suite boots none).
		if (!cgrp_dfl_root.cgrp.ancestor_ids) {
			cgrp_dfl_root.cgrp_ancestor_id_storage = cgrp_dfl_root.cgrp.id;
			cgrp_dfl_root.cgrp.ancestor_ids = &cgrp_dfl_root.cgrp_ancestor_id_storage;
		}
		const u64 map = ptr(&cgroups.array.map);
		packet p(64);
		// Without a socket the membership test reports -ENOENT, while the two id helpers have no
		// error code and return 0.
		EXPECT_EQ((long)bpf_skb_under_cgroup(p.ctx(), map, 0, 0, 0), -ENOENT);
		EXPECT_EQ(bpf_skb_cgroup_id(p.ctx(), 0, 0, 0, 0), 0u);
		EXPECT_EQ(bpf_skb_ancestor_cgroup_id(p.ctx(), 0, 0, 0, 0), 0u);
		sock_test::sock_pair sp;
		p.skb->sk = sp.ska();
		// Index 2 equals max_entries and is out of range, and index 1 is a valid but empty slot;
		// the two give different errors. Slot 0 answers 1, since the socket belongs to the root
		// cgroup.
		EXPECT_EQ((long)bpf_skb_under_cgroup(p.ctx(), map, 2, 0, 0), -E2BIG);
		EXPECT_EQ((long)bpf_skb_under_cgroup(p.ctx(), map, 1, 0, 0), -EAGAIN);
		EXPECT_EQ((long)bpf_skb_under_cgroup(p.ctx(), map, 0, 0, 0), 1);
		EXPECT_EQ(bpf_skb_cgroup_id(p.ctx(), 0, 0, 0, 0), cgroup_ino(&cgrp_dfl_root.cgrp));
		// Level 0 is the root, which here is the socket's own cgroup, so both id helpers agree.
		// Level 5 lies deeper than that cgroup and gives 0.
		EXPECT_EQ(bpf_skb_ancestor_cgroup_id(p.ctx(), 0, 0, 0, 0), cgroup_ino(&cgrp_dfl_root.cgrp));
		EXPECT_EQ(bpf_skb_ancestor_cgroup_id(p.ctx(), 5, 0, 0, 0), 0u);
		// The pair was declared after the packet and is destroyed first. The pointer was set
		// without taking a reference, so it is cleared while the socket still exists.
		p.skb->sk = nullptr;
	});
}

TEST(NetBpfHelpers, ChecksumDifferenceSizes)
{
	net_test::run_in_task([] {
		static u8 from[512], to[512];
		// The limit applies to the sum of both sizes: 256 + 256 and 512 + 0 are taken, 256 + 260 =
		// 516 is not. Sizes must be multiples of four, which refuses the 2, and an empty pair is
		// fine.
		const struct {
			u32 from_size, to_size;
			bool ok;
		} rows[] = {{256, 260, false}, {256, 256, true}, {2, 4, false}, {0, 0, true}, {512, 0, true}};
		for (const auto &row : rows) {
			long r = (long)bpf_csum_diff(ptr(from), row.from_size, ptr(to), row.to_size, 0);
			EXPECT_EQ(r == -EINVAL, !row.ok) << row.from_size << "+" << row.to_size;
		}
		// A word changed from 1 to 2 differs by one.
		u32 a = cpu_to_be32(1), b = cpu_to_be32(2);
		u32 diff = (u32)bpf_csum_diff(ptr(&a), 4, ptr(&b), 4, 0);
		// The difference adds the new word and the complement of the old one, which makes 2 - 1 =
		// 1. csum_fold returns the complement of the folded sum, hence the inverted 1 on the
		// right.
		EXPECT_EQ(csum_fold((__wsum)diff), (__sum16) ~cpu_to_be16(1));
	});
}

TEST(NetBpfHelpers, RedirectRecordsOnlyKnownFlags)
{
	net_test::run_in_task([] {
		// The helper sends nothing itself. It leaves the target in this per-CPU record, so the
		// record is cleared before the first call and again at the end of the test.
		struct bpf_redirect_info *ri = bpf_redirect_info_this_cpu();
		*ri = {};
		// An unknown flag gives the drop verdict and leaves the record untouched, so a refused
		// call cannot leave a target behind.
		EXPECT_EQ(bpf_redirect(5, 2, 0, 0, 0), (u64)TC_ACT_SHOT);
		EXPECT_EQ(ri->tgt_index, 0u);
		EXPECT_EQ(ri->flags, 0u);
		EXPECT_EQ(bpf_redirect(5, BPF_F_INGRESS, 0, 0, 0), (u64)TC_ACT_REDIRECT);
		EXPECT_EQ(ri->tgt_index, 5u);
		EXPECT_EQ(ri->flags, BPF_F_INGRESS);
		*ri = {};
	});
}

TEST(NetBpfHelpers, TransmissionsNestOnlyEightDeep)
{
	net_test::run_in_task([] {
		// Opening a device requires the rtnl lock. Loopback has to be up, or the transmissions
		// below would fail for a reason other than nesting.
		rtnl_lock();
		ASSERT_EQ(dev_open(init_net.loopback_dev, nullptr), 0);
		rtnl_unlock();
		packet p(64);
		// A reference to this CPU's nesting counter. Writing it pretends that so many
		// transmissions are already under way, without building a real chain.
		u16 &level = this_cpu_ptr(&softnet_data)->xmit.recursion;
		u16 saved = level;
		// The tenth transmission of a chain finds nine below it and is refused before it
		// reaches the device; at eight the device's own check is the one that refuses.
		struct net_device *lo = init_net.loopback_dev;
		for (u16 depth = 0; depth <= 9; depth++) {
			level = depth;
			long dropped = atomic_long_read(&lo->tx_dropped);
			long r = (long)bpf_clone_redirect(p.ctx(), (u64)lo->ifindex, 0, 0, 0);
			// Both refusals return -ENETDOWN, so the device's drop counter is what tells them
			// apart: it rises by 1 when the device refuses and stays the same when the helper
			// does.
			long device_drops = atomic_long_read(&lo->tx_dropped) - dropped;
			if (depth < XMIT_RECURSION_LIMIT) {
				EXPECT_GE(r, 0) << depth;
			} else {
				EXPECT_EQ(r, -ENETDOWN) << depth;
				EXPECT_EQ(device_drops, depth == XMIT_RECURSION_LIMIT ? 1 : 0) << depth;
			}
		}
		// The counter belongs to the CPU and not to this test, so the old value goes back before
		// further transmissions.
		level = saved;
		EXPECT_EQ((long)bpf_clone_redirect(p.ctx(), 1, 4, 0, 0), -EINVAL);
		EXPECT_EQ((long)bpf_clone_redirect(p.ctx(), 0x7fffffff, 0, 0, 0), -EINVAL);
	});
}

TEST(NetBpfHelpers, TailAndRoomChanges)
{
	net_test::run_in_task([] {
		{
			packet p(100);
			EXPECT_EQ((long)bpf_skb_change_tail(p.ctx(), 16001, 0, 0, 0), -EINVAL);
			// The transport header starts at 34, so 34 is the shortest length allowed and 33 would
			// cut into the headers.
			EXPECT_EQ((long)bpf_skb_change_tail(p.ctx(), 33, 0, 0, 0), -EINVAL) << "below the transport header";
			EXPECT_EQ((long)bpf_skb_change_tail(p.ctx(), 100, 1, 0, 0), -EINVAL);
			EXPECT_EQ((long)bpf_skb_change_tail(p.ctx(), 34, 0, 0, 0), 0);
			EXPECT_EQ(p.skb->len, 34u);
			// Growing does not bring back what the cut removed: bytes 34 to 199 are 166 zeros, the
			// old contents of 34 to 99 among them. data_end in the control block must follow, as a
			// program compares its pointers with it.
			EXPECT_EQ((long)bpf_skb_change_tail(p.ctx(), 200, 0, 0, 0), 0);
			EXPECT_EQ(p.skb->len, 200u);
			EXPECT_EQ(std::vector<u8>(p.skb->data + 34, p.skb->data + 200), std::vector<u8>(166, 0));
			auto *cb = (struct bpf_skb_data_end *)p.skb->cb;
			EXPECT_EQ(cb->data_end, p.skb->data + 200);
		}
		{
			packet p(100);
			// The payload behind the network header is 86 bytes.
			EXPECT_EQ((long)bpf_skb_adjust_room(p.ctx(), 4096, BPF_ADJ_ROOM_NET, 0, 0), -EFAULT);
			// Taking away 86 bytes would leave nothing behind the link header: 100 - 14 = 86. Room
			// can shrink, but not over the whole network header.
			EXPECT_EQ((long)bpf_skb_adjust_room(p.ctx(), (u64)-86LL, BPF_ADJ_ROOM_NET, 0, 0), -ENOTSUPP);
			EXPECT_EQ((long)bpf_skb_adjust_room(p.ctx(), 8, 7, 0, 0), -ENOTSUPP);
			EXPECT_EQ((long)bpf_skb_adjust_room(p.ctx(), 8, BPF_ADJ_ROOM_NET, 1ULL << 5, 0), -EINVAL);
			std::vector<u8> before(p.skb->data, p.skb->data + 100);
			EXPECT_EQ((long)bpf_skb_adjust_room(p.ctx(), 8, BPF_ADJ_ROOM_NET, 0, 0), 0);
			EXPECT_EQ(p.skb->len, 108u);
			// Eight zero bytes behind the 20-byte IPv4 header, the rest moved along.
			EXPECT_EQ(memcmp(p.skb->data, before.data(), 34), 0);
			EXPECT_EQ(std::vector<u8>(p.skb->data + 34, p.skb->data + 42), std::vector<u8>(8, 0));
			EXPECT_EQ(memcmp(p.skb->data + 42, before.data() + 34, 66), 0);
			// Shrinking by 8 takes the bytes from the same place behind the IPv4 header, so it
			// removes just the zeros inserted before and gives back the original packet.
			EXPECT_EQ((long)bpf_skb_adjust_room(p.ctx(), (u64)-8LL, BPF_ADJ_ROOM_NET, 0, 0), 0);
			EXPECT_EQ(std::vector<u8>(p.skb->data, p.skb->data + 100), before);
		}
	});
}

TEST(NetBpfHelpers, OuterHeadersMadeByRoomAdjustment)
{
	net_test::run_in_task([] {
		const u64 v4_udp = BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | BPF_F_ADJ_ROOM_ENCAP_L4_UDP;
		{
			packet p(100);
			// The size of 28 is a 20-byte IPv4 header plus 8 bytes of UDP, so the first three rows
			// fail because of their flags and not because of the size. The inner link header of 29
			// bytes is one more than the room.
			const struct {
				const char *what;
				s64 diff;
				u64 flags;
				long ret;
			} refused[] = {
				{"two outer families", 28, BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | BPF_F_ADJ_ROOM_ENCAP_L3_IPV6, -EINVAL},
				{"two outer transports", 28, v4_udp | BPF_F_ADJ_ROOM_ENCAP_L4_GRE, -EINVAL},
				{"an inner link header longer than the room", 28, v4_udp | BPF_F_ADJ_ROOM_ENCAP_L2(29), -EINVAL},
				{"encapsulation flags when shrinking", -8, v4_udp, -EINVAL},
			};
			for (const auto &r : refused)
				EXPECT_EQ((long)bpf_skb_adjust_room(p.ctx(), (u64)r.diff, BPF_ADJ_ROOM_MAC, r.flags, 0), r.ret) << r.what;
			EXPECT_EQ(p.skb->len, 100u) << "nothing changed";
		}
		{
			// IPv4 in IPv6 and UDP with a 14-byte inner link header: 40 + 8 + 14 bytes of room.
			packet p(100);
			std::vector<u8> before(p.skb->data, p.skb->data + 100);
			const u64 flags = BPF_F_ADJ_ROOM_ENCAP_L3_IPV6 | BPF_F_ADJ_ROOM_ENCAP_L4_UDP | BPF_F_ADJ_ROOM_ENCAP_L2(14);
			// The room opens behind the 14-byte link header and the old network header moves to 14
			// + 62 = 76. Before it lie the outer IPv6 header at 14, UDP at 14 + 40 = 54 and the
			// inner link header at 54 + 8 = 62. The inner transport header follows at 76 + 20 =
			// 96. The helper makes zeroed room and sets the offsets; the header contents are left
			// to the program.
			ASSERT_EQ((long)bpf_skb_adjust_room(p.ctx(), 62, BPF_ADJ_ROOM_MAC, flags, 0), 0);
			struct sk_buff *skb = p.skb;
			EXPECT_EQ(skb->len, 162u);
			EXPECT_EQ(memcmp(skb->data, before.data(), 14), 0);
			EXPECT_EQ(std::vector<u8>(skb->data + 14, skb->data + 76), std::vector<u8>(62, 0));
			EXPECT_EQ(memcmp(skb->data + 76, before.data() + 14, 86), 0);
			EXPECT_TRUE(skb->encapsulation);
			EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IPV6));
			EXPECT_EQ(skb->inner_protocol, cpu_to_be16(ETH_P_IP));
			EXPECT_EQ(skb_network_offset(skb), 14);
			EXPECT_EQ(skb_transport_header(skb) - skb->data, 54);
			// The inner header fields count from the start of the buffer, not from the data, so
			// head is added and data subtracted to compare them with packet offsets.
			EXPECT_EQ(skb->head + skb->inner_network_header - skb->data, 76);
			EXPECT_EQ(skb->head + skb->inner_mac_header - skb->data, 62);
			EXPECT_EQ(skb->head + skb->inner_transport_header - skb->data, 96);
			// The packet is already marked as encapsulated, and a second outer header would
			// overwrite the inner offsets recorded by the first.
			EXPECT_EQ((long)bpf_skb_adjust_room(p.ctx(), 20, BPF_ADJ_ROOM_MAC, v4_udp, 0), -EALREADY);
			EXPECT_EQ(((struct bpf_skb_data_end *)skb->cb)->data_end, skb->data + 162);
		}
	});
}

TEST(NetBpfHelpers, ProtocolChangesMakeOrTakeTwentyBytes)
{
	net_test::run_in_task([] {
		packet p(100);
		std::vector<u8> before(p.skb->data, p.skb->data + 100);
		// Three refusals before any change: flags are not allowed, ARP is not a family to convert
		// to, and IPv4 to IPv4 is no conversion.
		EXPECT_EQ((long)bpf_skb_change_proto(p.ctx(), cpu_to_be16(ETH_P_IPV6), 1, 0, 0), -EINVAL);
		EXPECT_EQ((long)bpf_skb_change_proto(p.ctx(), cpu_to_be16(ETH_P_ARP), 0, 0, 0), -ENOTSUPP);
		EXPECT_EQ((long)bpf_skb_change_proto(p.ctx(), cpu_to_be16(ETH_P_IP), 0, 0, 0), -ENOTSUPP);
		// A made-up flow hash that the conversion must clear, since a hash taken from the old
		// headers no longer fits the packet.
		p.skb->hash = 0x1234;
		// IPv6 headers are 40 bytes and IPv4 headers 20, so 20 zero bytes open behind the link
		// header. The old IPv4 header is not translated: its bytes move to 34, and the transport
		// header goes from 34 to 54. Filling in the new header is the program's work.
		ASSERT_EQ((long)bpf_skb_change_proto(p.ctx(), cpu_to_be16(ETH_P_IPV6), 0, 0, 0), 0);
		EXPECT_EQ(p.skb->len, 120u);
		EXPECT_EQ(p.skb->protocol, cpu_to_be16(ETH_P_IPV6));
		EXPECT_EQ(p.skb->hash, 0u);
		EXPECT_EQ(memcmp(p.skb->data, before.data(), 14), 0) << "the link header moved along";
		EXPECT_EQ(std::vector<u8>(p.skb->data + 14, p.skb->data + 34), std::vector<u8>(20, 0));
		EXPECT_EQ(memcmp(p.skb->data + 34, before.data() + 14, 86), 0);
		EXPECT_EQ(skb_mac_header(p.skb), p.skb->data);
		EXPECT_EQ(skb_network_offset(p.skb), 14);
		EXPECT_EQ(skb_transport_header(p.skb) - p.skb->data, 54) << "the transport header stays with its bytes";
		// The way back removes the 20 bytes behind the link header, which are the inserted zeros,
		// and so restores the packet byte for byte.
		ASSERT_EQ((long)bpf_skb_change_proto(p.ctx(), cpu_to_be16(ETH_P_IP), 0, 0, 0), 0);
		EXPECT_EQ(std::vector<u8>(p.skb->data, p.skb->data + 14), std::vector<u8>(before.begin(), before.begin() + 14));
		EXPECT_EQ(p.skb->len, 100u);
		EXPECT_EQ(memcmp(p.skb->data + 14, before.data() + 14, 86), 0);
		EXPECT_EQ(((struct bpf_skb_data_end *)p.skb->cb)->data_end, p.skb->data + 100);
		// Offload other than TCP cannot change family.
		skb_shinfo(p.skb)->gso_size = 1000;
		skb_shinfo(p.skb)->gso_type = SKB_GSO_UDP;
		EXPECT_EQ((long)bpf_skb_change_proto(p.ctx(), cpu_to_be16(ETH_P_IPV6), 0, 0, 0), -ENOTSUPP);
		skb_shinfo(p.skb)->gso_type = SKB_GSO_TCPV4;
		skb_shinfo(p.skb)->gso_segs = 3;
		// For TCP the offload type changes with the family. The segment count is set to 0 and
		// SKB_GSO_DODGY added, which marks the offload values as ones to be checked again.
		ASSERT_EQ((long)bpf_skb_change_proto(p.ctx(), cpu_to_be16(ETH_P_IPV6), 0, 0, 0), 0);
		EXPECT_EQ(skb_shinfo(p.skb)->gso_type, (u32)(SKB_GSO_TCPV6 | SKB_GSO_DODGY));
		EXPECT_EQ(skb_shinfo(p.skb)->gso_segs, 0);
		skb_shinfo(p.skb)->gso_size = 0;
	});
}

// An echo request's IPv4 header from 192.168.0.1 to 192.168.0.199 with the given TOS byte and
// checksum, behind an Ethernet header and any VLAN tags.
std::vector<u8> ecn_frame(u8 tos, u16 check, int tags = 0)
{
	// Starts with the two 6-byte addresses. Tags of 4 bytes follow, then the EtherType and the
	// IPv4 header, which therefore begins at 14 + 4 * tags. The array below starts with the
	// EtherType, so the TOS byte is its fourth. 64 zero bytes stand in for the payload.
	std::vector<u8> f = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
	for (int i = 0; i < tags; i++) {
		const u8 tag[] = {0x81, 0x00, 0, (u8)(i + 1)};
		f.insert(f.end(), tag, tag + 4);
	}
	const u8 ip[] = {0x08, 0x00, 0x45, tos, 0, 0x54, 0, 0, 0x40, 0, 0x40, 1, (u8)(check >> 8), (u8)check,
			 0xc0, 0xa8, 0, 1, 0xc0, 0xa8, 0, 0xc7};
	f.insert(f.end(), ip, ip + sizeof(ip));
	f.resize(f.size() + 64, 0);
	return f;
}

TEST(NetBpfHelpers, CongestionMarks)
{
	net_test::run_in_task([] {
		// Setting both ECN bits changes the first header word and the checksum in opposite
		// directions: 0x4502 becomes 0x4503 and 0xb88e becomes 0xb88d. A packet already marked
		// counts as success without a change, and one that is not ECN-capable returns 0. The last
		// two rows show that seven tags are followed to the IPv4 header but eight are not.
		const struct {
			const char *what;
			u8 tos;
			u16 check;
			int tags;
			u64 ret;
			u8 tos_after;
			u16 check_after;
		} rows[] = {
			{"ECT(0)", 0x02, 0xb88e, 0, 1, 0x03, 0xb88d},
			{"ECT(1)", 0x01, 0xb88f, 0, 1, 0x03, 0xb88d},
			{"already CE", 0x03, 0xb88d, 0, 1, 0x03, 0xb88d},
			{"not ECN-capable", 0x00, 0xb890, 0, 0, 0x00, 0xb890},
			{"behind seven tags", 0x02, 0xb88e, 7, 1, 0x03, 0xb88d},
			{"behind eight tags", 0x02, 0xb88e, 8, 0, 0x02, 0xb88e},
		};
		for (const auto &r : rows) {
			std::vector<u8> f = ecn_frame(r.tos, r.check, r.tags);
			struct sk_buff *skb = alloc_skb((unsigned)f.size() + 64, GFP_KERNEL);
			skb_reserve(skb, 64);
			skb_put_data(skb, f.data(), (unsigned)f.size());
			skb_reset_mac_header(skb);
			// The same position that ecn_frame arrives at. The checks below use it to find the TOS
			// byte at nh + 1 and the checksum at nh + 10.
			const int nh = 14 + 4 * r.tags;
			skb_set_network_header(skb, nh);
			skb->protocol = cpu_to_be16(r.tags ? ETH_P_8021Q : ETH_P_IP);
			EXPECT_EQ(bpf_skb_ecn_set_ce((u64)(unsigned long)skb, 0, 0, 0, 0), r.ret) << r.what;
			EXPECT_EQ(skb->data[nh + 1], r.tos_after) << r.what;
			EXPECT_EQ((u16)(skb->data[nh + 10] << 8 | skb->data[nh + 11]), r.check_after) << r.what;
			kfree_skb(skb);
		}
		// IPv6: the ECN bits sit across the first two bytes; a complete checksum follows them.
		std::vector<u8> f(14 + 40 + 8, 0);
		f[12] = 0x86;
		f[13] = 0xdd;
		f[14] = 0x60;
		f[15] = 0x20; // ECT(0)
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		skb_reserve(skb, 64);
		skb_put_data(skb, f.data(), (unsigned)f.size());
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, 14);
		skb->protocol = cpu_to_be16(ETH_P_IPV6);
		skb->ip_summed = CHECKSUM_COMPLETE;
		// Covers the 40-byte header and 8 bytes behind it, from the network header on. The helper
		// has to adjust this sum for the byte it changes, and the check below computes it afresh
		// to compare.
		skb->csum = csum_partial(skb->data + 14, 48, 0);
		EXPECT_EQ(bpf_skb_ecn_set_ce((u64)(unsigned long)skb, 0, 0, 0, 0), 1u);
		EXPECT_EQ(skb->data[15], 0x30);
		EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(skb->data + 14, 48, 0)));
		// A head shared with a clone is left alone.
		skb->data[15] = 0x20;
		// The clone shares the data bytes, so a mark set through one packet would appear in the
		// other. The helper returns 0 and leaves the byte at 0x20.
		struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
		EXPECT_EQ(bpf_skb_ecn_set_ce((u64)(unsigned long)skb, 0, 0, 0, 0), 0u);
		EXPECT_EQ(clone->data[15], 0x20);
		kfree_skb(clone);
		kfree_skb(skb);
	});
}

// One line of the fixture file: a name and the same frame before and after its source address
// changes.
struct csum_case {
	std::string name;
	std::vector<u8> before, after;
};

// Takes two digits at a time; an odd digit at the end is ignored.
std::vector<u8> unhex(const std::string &h)
{
	std::vector<u8> v;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		v.push_back((u8)std::stoul(h.substr(i, 2), nullptr, 16));
	return v;
}

// Reads the cases from the build directory, or from the current one when the variable is not set.
// A file that cannot be opened gives an empty list and no error, so the caller has to check the
// count.
std::vector<csum_case> csum_cases()
{
	const char *dir = std::getenv("OMBRI_BINARY_DIR");
	std::ifstream in(std::string(dir ? dir : ".") + "/skb-fixtures/bpf_csum.txt");
	std::vector<csum_case> v;
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		csum_case c;
		std::string b, a;
		ls >> c.name >> b >> a;
		c.before = unhex(b);
		c.after = unhex(a);
		v.push_back(c);
	}
	return v;
}

TEST(NetBpfHelpers, ChecksumReplacementsGiveScapysChecksums)
{
	std::vector<csum_case> cases = csum_cases();
	ASSERT_EQ(cases.size(), 3u);
	net_test::run_in_task([&] {
		// Frame offsets behind the 14-byte link header: the source address at 26, the IPv4
		// checksum at 24 and the UDP checksum, 6 bytes into the UDP header, at 40.
		constexpr u32 kSrc = 14 + 12, kIpCsum = 14 + 10, kUdpCsum = 14 + 20 + 6;
		for (const auto &k : cases) {
			// With a nonzero checksum the flag must make no difference, so both rounds are
			// compared with the same expected frame.
			for (u64 mangled : {0ULL, (u64)BPF_F_MARK_MANGLED_0}) {
				// A zero UDP checksum is only kept with the flag.
				bool zero = k.name == "no-checksum";
				if (zero && !mangled)
					continue;
				struct sk_buff *skb = alloc_skb(64 + k.before.size(), GFP_KERNEL);
				skb_reserve(skb, 64);
				skb_put_data(skb, k.before.data(), (unsigned)k.before.size());
				skb_reset_mac_header(skb);
				skb_set_network_header(skb, 14);
				skb_set_transport_header(skb, 34);
				u32 from, to;
				memcpy(&from, k.before.data() + kSrc, 4);
				memcpy(&to, k.after.data() + kSrc, 4);
				u64 ctx = (u64)(unsigned long)skb;
				// The UDP checksum covers the source address through the pseudo header, which the
				// flag states; the 4 in the low bits is the size of the changed value. The IPv4
				// checksum covers the same address and is corrected separately. Both helpers work
				// from the old and new values, and the address itself is written last.
				EXPECT_EQ((long)bpf_l4_csum_replace(ctx, kUdpCsum, from, to, BPF_F_PSEUDO_HDR | mangled | 4), 0);
				EXPECT_EQ((long)bpf_l3_csum_replace(ctx, kIpCsum, from, to, 4), 0);
				EXPECT_EQ((long)bpf_skb_store_bytes(ctx, kSrc, (u64)(unsigned long)&to, 4, 0), 0);
				std::vector<u8> got(skb->data, skb->data + skb->len);
				EXPECT_EQ(got, k.after) << k.name << (mangled ? " with BPF_F_MARK_MANGLED_0" : "");
				kfree_skb(skb);
			}
		}
	});
}

} // namespace

// The socket view: the port reads as 2 or 4 bytes from its start, the padding behind it never
// on its own, and only the three settable fields take stores.
TEST(BpfSockView, PortAndPaddingReads)
{
	const int port = (int)offsetof(struct bpf_sock, dst_port), ip4 = (int)offsetof(struct bpf_sock, dst_ip4);
	const int mark = (int)offsetof(struct bpf_sock, mark);
	// Offset, access size and direction go straight into the access check, without loading a
	// program. dst_ip4 can be read but not written, and mark takes a 4-byte store but not a 2-byte
	// one.
	struct {
		int off, size;
		enum bpf_access_type type;
		bool ok;
	} cases[] = {
		{port, 2, BPF_READ, true},      {port, 4, BPF_READ, true},  {port + 1, 1, BPF_READ, false},
		{port + 2, 2, BPF_READ, false}, {port + 2, 1, BPF_READ, false}, {ip4, 4, BPF_READ, true},
		{ip4, 4, BPF_WRITE, false},     {mark, 4, BPF_WRITE, true},  {mark, 2, BPF_WRITE, false},
	};
	for (auto &c : cases) {
		// A fresh record for each row, so that nothing the check may note in it reaches the next
		// one.
		struct bpf_insn_access_aux info = {};
		EXPECT_EQ(bpf_sock_is_valid_access(c.off, c.size, c.type, &info), c.ok)
			<< "offset " << c.off << " size " << c.size << (c.type == BPF_WRITE ? " write" : " read");
	}
}
