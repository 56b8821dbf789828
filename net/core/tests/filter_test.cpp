// Classic BPF on the host: the checker's limits and its opcode table, the scratch-memory
// proof, program creation from kernel and user memory, and the translation run on the test
// interpreter, held to libpcap's own classic interpreter on packets made by scapy, both
// linear and split across page fragments.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../../kernel/bpf/tests/bpf_interp.h"
#include "../../../kernel/tests/cred_fixture.h"
#include "classic_calls.h"
#include "skb_fixture.h"
#include <asm/uaccess.h>
#include <ombri/filter.h>
#include <ombri/netdevice.h>
#include <ombri/flow_dissector.h>

namespace {

using insns = std::vector<struct sock_filter>;

constexpr struct sock_filter S(u16 code, u32 k = 0, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }
constexpr u32 kAnc = (u32)SKF_AD_OFF;

int check(const insns &p) { return classic_prog_check(p.data(), (unsigned)p.size()); }

// The routines translated code calls, by the call's immediate.
u64 call_routine(s32 imm, u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	u64 ret = 0;
	if (!classic_test::call_routine(imm, r1, r2, r3, r4, r5, &ret))
		ADD_FAILURE() << "call of an unknown routine " << imm;
	return ret;
}

// libpcap, loaded at run time: its compiler makes the programs and its interpreter gives
// the verdict they are held to. Its instruction record is the classic one.
struct pcap_program {
	unsigned int bf_len;
	struct sock_filter *bf_insns;
};
struct libpcap {
	void *handle = nullptr;
	int (*compile)(int snaplen, int linktype, pcap_program *prog, const char *expr, int optimize,
		       unsigned int mask) = nullptr;
	unsigned int (*filter)(const struct sock_filter *pc, const unsigned char *pkt, unsigned int wirelen,
			       unsigned int buflen) = nullptr;
	void (*freecode)(pcap_program *prog) = nullptr;
	libpcap()
	{
		handle = dlopen("libpcap.so.0.8", RTLD_NOW);
		if (!handle)
			return;
		compile = (decltype(compile))dlsym(handle, "pcap_compile_nopcap");
		filter = (decltype(filter))dlsym(handle, "bpf_filter");
		freecode = (decltype(freecode))dlsym(handle, "pcap_freecode");
	}
};

class ClassicBpf : public skb_test::skb_fixture {
protected:
	void SetUp() override
	{
		static bool up;
		if (!up) {
			skb_test::skb_fixture::SetUp();
			cred_test::boot_once();
			bpf_jit_limit_init();
			flow_dissectors_setup();
			up = true;
		}
	}
	void TearDown() override {}

	static struct bpf_prog *create(const insns &p)
	{
		struct sock_fprog_kern fprog = {(u16)p.size(), const_cast<struct sock_filter *>(p.data())};
		struct bpf_prog *fp = nullptr;
		int err = bpf_prog_create(&fp, &fprog);
		EXPECT_EQ(err, 0);
		return err ? nullptr : fp;
	}

	static u32 run(const struct bpf_prog *fp, const struct sk_buff *skb)
	{
		bpf_test::interp vm;
		vm.call = call_routine;
		u64 r = vm.run(fp, skb);
		EXPECT_EQ(vm.error, nullptr) << vm.error;
		return (u32)r;
	}

	static struct sk_buff *linear(const std::vector<u8> &bytes) { return build({64, (unsigned)bytes.size(), {}, {}}, bytes); }
};

TEST_F(ClassicBpf, CheckerLimits)
{
	const struct sock_filter ret = S(BPF_RET | BPF_K, 1);
	insns big(4096, S(BPF_LD | BPF_IMM, 1));
	big.back() = ret;
	EXPECT_EQ(check(big), 0);
	big.insert(big.begin(), S(BPF_LD | BPF_IMM, 1));
	EXPECT_EQ(check(big), -EINVAL); // 4097
	EXPECT_EQ(classic_prog_check(&ret, 0), -EINVAL);

	const struct {
		insns p;
		int want;
	} rows[] = {
		{{S(BPF_LD | BPF_IMM, 1)}, -EINVAL}, // no return at the end
		{{S(BPF_RET | BPF_A)}, 0},
		{{S(BPF_ST, 16), ret}, -EINVAL},
		{{S(BPF_ST, 15), S(BPF_LD | BPF_MEM, 15), ret}, 0},
		{{S(BPF_ST, 0), S(BPF_LDX | BPF_MEM, 16), ret}, -EINVAL},
		{{S(BPF_ALU | BPF_DIV | BPF_K, 0), ret}, -EINVAL},
		{{S(BPF_ALU | BPF_MOD | BPF_K, 0), ret}, -EINVAL},
		{{S(BPF_ALU | BPF_DIV | BPF_K, 1), ret}, 0},
		{{S(BPF_ALU | BPF_DIV | BPF_X), ret}, 0},
		{{S(BPF_ALU | BPF_LSH | BPF_K, 32), ret}, -EINVAL},
		{{S(BPF_ALU | BPF_RSH | BPF_K, 32), ret}, -EINVAL},
		{{S(BPF_ALU | BPF_RSH | BPF_K, 31), ret}, 0},
		// JA at pc 1 of 4: k = 4 - 1 - 1 = 2 leaves the program, 1 lands on the last.
		{{ret, S(BPF_JMP | BPF_JA, 2), ret, ret}, -EINVAL},
		{{ret, S(BPF_JMP | BPF_JA, 1), ret, ret}, 0},
		{{ret, S(BPF_JMP | BPF_JA, 0xffffffffu), ret, ret}, -EINVAL},
		{{S(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), ret}, -EINVAL},
		{{S(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 1), ret}, -EINVAL},
		{{S(BPF_JMP | BPF_JSET | BPF_K, 0, 1, 0), ret, ret}, 0},
		{{S(BPF_LD | BPF_W | BPF_ABS, kAnc + 64), ret}, -EINVAL},
		{{S(BPF_LD | BPF_H | BPF_ABS, kAnc + 2), ret}, -EINVAL},
		{{S(BPF_LD | BPF_B | BPF_ABS, kAnc + 60), ret}, 0},
		{{S(BPF_LD | BPF_W | BPF_ABS, kAnc - 1), ret}, 0}, // a link-layer offset
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		EXPECT_EQ(check(rows[i].p), rows[i].want) << "row " << i;
}

TEST_F(ClassicBpf, ScratchWordsMustBeStoredOnEveryPath)
{
	// 0: if A == 0 goto 1 else 2; 1: M[3] = A; 2: A = M[3]: the false path never stored it.
	insns oneside = {S(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), S(BPF_ST, 3), S(BPF_LD | BPF_MEM, 3),
			 S(BPF_RET | BPF_A)};
	EXPECT_EQ(check(oneside), -EINVAL);
	insns both = {S(BPF_ST, 3), S(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), S(BPF_ST, 4), S(BPF_LD | BPF_MEM, 3),
		      S(BPF_RET | BPF_A)};
	EXPECT_EQ(check(both), 0);
	// A jump over the store.
	insns over = {S(BPF_JMP | BPF_JA, 1), S(BPF_STX, 2), S(BPF_LDX | BPF_MEM, 2), S(BPF_RET | BPF_A)};
	EXPECT_EQ(check(over), -EINVAL);
}

TEST_F(ClassicBpf, OpcodeTableAcceptsExactlyTheClassicSet)
{
	const std::set<u16> want = {0x00, 0x01, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x61, 0x80, 0x81, 0xb1,
				    0x02, 0x03, 0x04, 0x0c, 0x14, 0x1c, 0x24, 0x2c, 0x34, 0x3c, 0x44, 0x4c, 0x54,
				    0x5c, 0x64, 0x6c, 0x74, 0x7c, 0x94, 0x9c, 0xa4, 0xac, 0x84, 0x05, 0x15, 0x1d,
				    0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d, 0x06, 0x16, 0x07, 0x87};
	ASSERT_EQ(want.size(), 49u);
	std::set<u16> got;
	for (u32 code = 0; code <= 0xffff; code++) {
		// A store first, so that a scratch load of word 1 is proven.
		insns p = {S(BPF_ST, 1), S((u16)code, 1), S(BPF_RET | BPF_K), S(BPF_RET | BPF_K)};
		if (check(p) == 0)
			got.insert((u16)code);
	}
	EXPECT_EQ(got, want);
}

TEST_F(ClassicBpf, PrologueAndJumpShapes)
{
	struct bpf_prog *fp = create({S(BPF_RET | BPF_K, 5)});
	ASSERT_NE(fp, nullptr);
	ASSERT_EQ(fp->len, 5u); // three of prologue, then A = 5 and exit
	EXPECT_EQ(fp->insnsi[2].code, BPF_ALU64 | BPF_MOV | BPF_X);
	EXPECT_EQ(fp->insnsi[3].code, BPF_ALU | BPF_MOV | BPF_K);
	EXPECT_EQ(fp->type, 0u);
	bpf_prog_destroy(fp);

	for (u16 code : {(u16)(BPF_LD | BPF_B | BPF_ABS), (u16)(BPF_LD | BPF_H | BPF_IND),
			 (u16)(BPF_LDX | BPF_B | BPF_MSH)}) {
		fp = create({S(code, 0), S(BPF_RET | BPF_A)});
		ASSERT_NE(fp, nullptr);
		// The packet pointer and the head length: data, len, data_len, len - data_len.
		EXPECT_EQ(fp->insnsi[3].code, BPF_LDX | BPF_DW | BPF_MEM) << code;
		EXPECT_EQ(fp->insnsi[6].code, BPF_ALU | BPF_SUB | BPF_X) << code;
		EXPECT_EQ(fp->insnsi[6].dst_reg, BPF_REG_9) << code;
		bpf_prog_destroy(fp);
	}

	// JEQ with jt 0 and jf 3 becomes a single JNE to the fourth instruction after it.
	fp = create({S(BPF_LD | BPF_IMM, 7), S(BPF_JMP | BPF_JEQ | BPF_K, 7, 0, 3), S(BPF_RET | BPF_K, 1),
		     S(BPF_RET | BPF_K, 2), S(BPF_RET | BPF_K, 3), S(BPF_RET | BPF_K, 4)});
	ASSERT_NE(fp, nullptr);
	EXPECT_EQ(fp->insnsi[4].code, BPF_JMP | BPF_JNE | BPF_K);
	EXPECT_EQ(fp->insnsi[4].imm, 7);
	EXPECT_EQ(fp->insnsi[4].off, 6); // over three returns of two instructions each
	EXPECT_EQ(fp->insnsi[5].code, BPF_ALU | BPF_MOV | BPF_K);
	bpf_prog_destroy(fp);

	// JSET with jt 0: the test plus an unconditional jump.
	fp = create({S(BPF_JMP | BPF_JSET | BPF_K, 1, 0, 1), S(BPF_RET | BPF_K, 1), S(BPF_RET | BPF_K, 2)});
	ASSERT_NE(fp, nullptr);
	EXPECT_EQ(fp->insnsi[3].code, BPF_JMP | BPF_JSET | BPF_K);
	EXPECT_EQ(fp->insnsi[4].code, BPF_JMP | BPF_JA);
	EXPECT_EQ(fp->insnsi[4].off, 2);
	bpf_prog_destroy(fp);
}

TEST_F(ClassicBpf, TranslatedProgramsComputeTheClassicResult)
{
	struct sk_buff *skb = linear(pattern(100));
	const struct {
		insns p;
		u32 want;
	} rows[] = {
		// 2^31 compares as an unsigned value.
		{{S(BPF_LD | BPF_IMM, 0x80000000u), S(BPF_JMP | BPF_JEQ | BPF_K, 0x80000000u, 0, 1),
		  S(BPF_RET | BPF_K, 1), S(BPF_RET | BPF_K, 2)}, 1},
		{{S(BPF_LD | BPF_IMM, 0x7fffffffu), S(BPF_JMP | BPF_JGT | BPF_K, 0x80000000u, 0, 1),
		  S(BPF_RET | BPF_K, 1), S(BPF_RET | BPF_K, 2)}, 2},
		// A division by a zero X ends the program with 0; so does a modulo.
		{{S(BPF_LD | BPF_IMM, 10), S(BPF_LDX | BPF_IMM, 0), S(BPF_ALU | BPF_DIV | BPF_X), S(BPF_RET | BPF_K, 99)}, 0},
		{{S(BPF_LD | BPF_IMM, 10), S(BPF_LDX | BPF_IMM, 0), S(BPF_ALU | BPF_MOD | BPF_X), S(BPF_RET | BPF_K, 99)}, 0},
		{{S(BPF_LD | BPF_IMM, 10), S(BPF_LDX | BPF_IMM, 3), S(BPF_ALU | BPF_MOD | BPF_X), S(BPF_RET | BPF_A)}, 1},
		// Scratch words, the length, X transfers and MSH with A kept.
		{{S(BPF_LD | BPF_W | BPF_LEN), S(BPF_ST, 15), S(BPF_LD | BPF_IMM, 1), S(BPF_LDX | BPF_MEM, 15),
		  S(BPF_MISC | BPF_TXA), S(BPF_RET | BPF_A)}, 100},
		{{S(BPF_LD | BPF_IMM, 77), S(BPF_LDX | BPF_B | BPF_MSH, 3), S(BPF_ALU | BPF_ADD | BPF_X),
		  S(BPF_RET | BPF_A)}, 77 + 4 * ((3 * 131 + 7) & 0xfu)},
		{{S(BPF_LD | BPF_IMM, 0x0f), S(BPF_ALU | BPF_LSH | BPF_K, 4), S(BPF_ALU | BPF_NEG),
		  S(BPF_RET | BPF_A)}, (u32)-0xf0},
		// A load past the packet ends the program with 0.
		{{S(BPF_LD | BPF_B | BPF_ABS, 100), S(BPF_RET | BPF_K, 9)}, 0},
		{{S(BPF_LD | BPF_B | BPF_ABS, 99), S(BPF_RET | BPF_A)}, (u8)(99 * 131 + 7)},
		{{S(BPF_LDX | BPF_IMM, 90), S(BPF_LD | BPF_W | BPF_IND, 7), S(BPF_RET | BPF_K, 9)}, 0},
		{{S(BPF_LD | BPF_W | BPF_ABS, 40000), S(BPF_RET | BPF_K, 9)}, 0},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct bpf_prog *fp = create(rows[i].p);
		ASSERT_NE(fp, nullptr) << i;
		EXPECT_EQ(run(fp, skb), rows[i].want) << "row " << i;
		bpf_prog_destroy(fp);
	}
	kfree_skb(skb);
}

TEST_F(ClassicBpf, LoadsOfFarAndStraddlingOffsets)
{
	// 40000 does not fit the load's offset field: pointer form; 32767 loads directly.
	struct bpf_prog *far = create({S(BPF_LD | BPF_H | BPF_ABS, 40000), S(BPF_RET | BPF_A)});
	struct bpf_prog *near = create({S(BPF_LD | BPF_H | BPF_ABS, 32767), S(BPF_RET | BPF_A)});
	ASSERT_TRUE(far && near);
	// Prologue 7, then TMP = H, TMP -= k, the length test.
	EXPECT_EQ(far->insnsi[10].code, BPF_ALU64 | BPF_MOV | BPF_X);
	EXPECT_EQ(far->insnsi[10].src_reg, BPF_REG_8);
	EXPECT_EQ(far->insnsi[11].imm, 40000);
	EXPECT_EQ(far->insnsi[12].code, BPF_LDX | BPF_H | BPF_MEM);
	EXPECT_EQ(far->insnsi[12].off, 0);
	EXPECT_EQ(far->insnsi[9].off, 5);
	EXPECT_EQ(near->insnsi[10].code, BPF_LDX | BPF_H | BPF_MEM);
	EXPECT_EQ(near->insnsi[10].src_reg, BPF_REG_8);
	EXPECT_EQ(near->insnsi[10].off, 32767);
	EXPECT_EQ(near->insnsi[9].off, 3);

	std::vector<u8> bytes = pattern(40010);
	for (const skb_test::layout &lay :
	     {skb_test::layout{16, 40010, {}, {}}, skb_test::layout{16, 32768, {{100, 7242}}, {}}}) {
		struct sk_buff *skb = build(lay, bytes);
		EXPECT_EQ(run(far, skb), (u32)(bytes[40000] << 8 | bytes[40001]));
		EXPECT_EQ(run(near, skb), (u32)(bytes[32767] << 8 | bytes[32768]));
		kfree_skb(skb);
	}
	bpf_prog_destroy(far);
	bpf_prog_destroy(near);

	// A word across the end of a 30-byte head, and a negative offset into the network header.
	struct bpf_prog *word = create({S(BPF_LD | BPF_W | BPF_ABS, 28), S(BPF_RET | BPF_A)});
	struct bpf_prog *net = create({S(BPF_LD | BPF_B | BPF_ABS, (u32)SKF_NET_OFF + 2), S(BPF_RET | BPF_A)});
	ASSERT_TRUE(word && net);
	bytes = pattern(60);
	struct sk_buff *skb = build({16, 30, {{5, 30}}, {}}, bytes);
	EXPECT_EQ(run(word, skb), (u32)bytes[28] << 24 | (u32)bytes[29] << 16 | (u32)bytes[30] << 8 | bytes[31]);
	skb_set_network_header(skb, 14);
	EXPECT_EQ(run(net, skb), bytes[16]);
	kfree_skb(skb);
	bpf_prog_destroy(word);
	bpf_prog_destroy(net);
}

TEST_F(ClassicBpf, AncillaryLoads)
{
	struct sk_buff *skb = linear(pattern(64));
	skb->protocol = 0x0008; // 0x0800 in network order
	skb->pkt_type = 3;
	skb->mark = 0xabcdef01;
	skb->queue_mapping = 5;
	skb->hash = 0x12345678;
	__vlan_hwaccel_put_tag(skb, 0xa888, 0x0123); // 0x88a8 in network order
	const struct {
		u32 n;
		u32 want;
	} rows[] = {
		{SKF_AD_PROTOCOL, 0x0800}, {SKF_AD_PKTTYPE, 3}, {SKF_AD_MARK, 0xabcdef01}, {SKF_AD_QUEUE, 5},
		{SKF_AD_RXHASH, 0x12345678}, {SKF_AD_VLAN_TAG, 0x0123}, {SKF_AD_VLAN_TAG_PRESENT, 1},
		{SKF_AD_VLAN_TPID, 0x88a8}, {SKF_AD_CPU, 0},
	};
	for (const auto &r : rows) {
		struct bpf_prog *fp = create({S(BPF_LD | BPF_W | BPF_ABS, kAnc + r.n), S(BPF_RET | BPF_A)});
		ASSERT_NE(fp, nullptr) << r.n;
		EXPECT_EQ(run(fp, skb), r.want) << r.n;
		bpf_prog_destroy(fp);
	}
	// The device's index and type; a packet without a device ends the program with A as it
	// was (42 here).
	struct net_device dev = {};
	dev.ifindex = 0x1234567;
	dev.type = 772;
	for (bool with_dev : {true, false}) {
		skb->dev = with_dev ? &dev : nullptr;
		for (auto [n, want] : {std::pair<u32, u32>{SKF_AD_IFINDEX, 0x1234567u}, {SKF_AD_HATYPE, 772u}}) {
			struct bpf_prog *fp = create({S(BPF_LD | BPF_IMM, 42), S(BPF_LD | BPF_W | BPF_ABS, kAnc + n),
						      S(BPF_LD | BPF_IMM, 7), S(BPF_RET | BPF_A)});
			ASSERT_NE(fp, nullptr) << n;
			EXPECT_EQ(run(fp, skb), with_dev ? 7u : 42u) << n;
			bpf_prog_destroy(fp);
			fp = create({S(BPF_LD | BPF_W | BPF_ABS, kAnc + n), S(BPF_RET | BPF_A)});
			EXPECT_EQ(run(fp, skb), with_dev ? want : 0u) << n;
			bpf_prog_destroy(fp);
		}
	}
	skb->dev = nullptr;
	// A ^= X.
	struct bpf_prog *fp = create({S(BPF_LD | BPF_IMM, 0xf0), S(BPF_LDX | BPF_IMM, 0x3c),
				      S(BPF_LD | BPF_W | BPF_ABS, kAnc + SKF_AD_ALU_XOR_X), S(BPF_RET | BPF_A)});
	ASSERT_NE(fp, nullptr);
	EXPECT_EQ(run(fp, skb), 0xccu);
	bpf_prog_destroy(fp);
	kfree_skb(skb);
}

TEST_F(ClassicBpf, PayloadOffsetLoad)
{
	// IPv4 from the network header: TCP with a 32-byte header, UDP, and a later fragment.
	std::vector<u8> v4(20 + 32, 0);
	v4[0] = 0x45, v4[9] = 6, v4[20 + 12] = 8 << 4;
	std::vector<u8> udp(v4.begin(), v4.begin() + 28), frag(v4.begin(), v4.begin() + 28);
	udp[9] = 17;
	frag[9] = 17, frag[6] = 0x01; // offset 256 bytes into the datagram
	const struct {
		const std::vector<u8> *bytes;
		__be16 proto;
		u32 want;
	} rows[] = {
		{ &v4, cpu_to_be16(0x0800), 52 }, { &udp, cpu_to_be16(0x0800), 28 }, { &frag, cpu_to_be16(0x0800), 20 },
		{ &udp, cpu_to_be16(0x1234), 0 },
	};
	struct bpf_prog *fp = create({S(BPF_LD | BPF_W | BPF_ABS, kAnc + SKF_AD_PAY_OFFSET), S(BPF_RET | BPF_A)});
	ASSERT_NE(fp, nullptr);
	for (const auto &r : rows) {
		struct sk_buff *skb = linear(*r.bytes);
		skb_reset_network_header(skb);
		skb->protocol = r.proto;
		EXPECT_EQ(run(fp, skb), r.want) << r.want;
		kfree_skb(skb);
	}
	bpf_prog_destroy(fp);
}

TEST_F(ClassicBpf, NetlinkAttributeSearch)
{
	// Two attributes after a 4-byte header: type 1 (8 bytes), then type 2 nesting type 5.
	std::vector<u8> b = {0, 0, 0, 0, 8, 0, 1, 0, 0xaa, 0xbb, 0xcc, 0xdd, 12, 0, 2, 0, 8, 0, 5, 0, 1, 2, 3, 4};
	struct sk_buff *skb = linear(b);
	EXPECT_EQ(skb_anc_nlattr((u64)(unsigned long)skb, 4, 2, 0, 0), 12u);
	EXPECT_EQ(skb_anc_nlattr((u64)(unsigned long)skb, 4, 9, 0, 0), 0u);
	EXPECT_EQ(skb_anc_nlattr((u64)(unsigned long)skb, 21, 2, 0, 0), 0u); // fewer than 4 bytes left
	EXPECT_EQ(skb_anc_nlattr_nest((u64)(unsigned long)skb, 12, 5, 0, 0), 16u);
	EXPECT_EQ(skb_anc_nlattr_nest((u64)(unsigned long)skb, 12, 1, 0, 0), 0u);
	kfree_skb(skb);
}

TEST_F(ClassicBpf, ExtendedPacketLoads)
{
	struct bpf_insn buf[8];
	struct bpf_insn abs = BPF_RAW_INSN(BPF_LD | BPF_ABS | BPF_H, 0, 0, 0, 12);
	EXPECT_EQ(ebpf_ld_abs_emit(&abs, buf), 6);
	EXPECT_EQ(buf[0].code, BPF_ALU64 | BPF_MOV | BPF_K);
	EXPECT_EQ(buf[2].imm, BPF_CALL_IMM(skb_abs_load_u16_nocache));
	struct bpf_insn ind = BPF_RAW_INSN(BPF_LD | BPF_IND | BPF_W, 0, BPF_REG_3, 0, 4);
	EXPECT_EQ(ebpf_ld_abs_emit(&ind, buf), 7);
	EXPECT_EQ(buf[0].src_reg, BPF_REG_3);
	ind.imm = 0;
	EXPECT_EQ(ebpf_ld_abs_emit(&ind, buf), 6);

	// Run as a program of its own: R6 holds the packet, R3 the index.
	std::vector<u8> bytes = pattern(40);
	struct sk_buff *skb = build({16, 20, {{0, 20}}, {}}, bytes);
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(16), 0);
	ASSERT_NE(fp, nullptr);
	struct bpf_insn *p = fp->insnsi;
	*p++ = BPF_MOV64_REG(BPF_REG_6, BPF_REG_1);
	*p++ = BPF_MOV64_IMM(BPF_REG_3, 14);
	ind.imm = 4;
	p += ebpf_ld_abs_emit(&ind, p);
	*p++ = BPF_EXIT_INSN();
	fp->len = (u32)(p - fp->insnsi);
	EXPECT_EQ(run(fp, skb), (u32)bytes[18] << 24 | (u32)bytes[19] << 16 | (u32)bytes[20] << 8 | bytes[21]);
	fp->insnsi[1] = BPF_MOV64_IMM(BPF_REG_3, 37);
	EXPECT_EQ(run(fp, skb), 0u);
	bpf_prog_free(fp);
	kfree_skb(skb);
}

int refuse(struct sock_filter *, unsigned int) { return -EACCES; }

TEST_F(ClassicBpf, CreationFromUserMemory)
{
	insns p = {S(BPF_LD | BPF_B | BPF_ABS, 0), S(BPF_RET | BPF_A)};
	const unsigned long base = 0x40000;
	host_user_window(base, p.data(), p.size() * sizeof(p[0]));
	struct sock_fprog fprog = {(unsigned short)p.size(), (struct sock_filter *)base};
	struct bpf_prog *fp = nullptr;
	EXPECT_EQ(bpf_prog_create_from_user(&fp, &fprog, refuse, true), -EACCES);
	EXPECT_EQ(fp, nullptr);
	ASSERT_EQ(bpf_prog_create_from_user(&fp, &fprog, nullptr, true), 0);
	ASSERT_NE(fp->orig_prog, nullptr);
	EXPECT_EQ(fp->orig_prog->len, 2);
	EXPECT_EQ(memcmp(fp->orig_prog->filter, p.data(), 16), 0);
	bpf_prog_destroy(fp);
	fp = nullptr;
	ASSERT_EQ(bpf_prog_create_from_user(&fp, &fprog, nullptr, false), 0);
	EXPECT_EQ(fp->orig_prog, nullptr);
	bpf_prog_destroy(fp);
	// The second instruction lies past the readable bytes.
	host_user_fault_from(base + 8);
	EXPECT_EQ(bpf_prog_create_from_user(&fp, &fprog, nullptr, true), -EFAULT);
	host_user_window(0, nullptr, 0);
	fprog.len = 0;
	EXPECT_EQ(bpf_prog_create_from_user(&fp, &fprog, nullptr, true), -EINVAL);
	struct sock_fprog_kern kfprog = {4097, p.data()};
	EXPECT_EQ(bpf_prog_create(&fp, &kfprog), -EINVAL);
}

TEST_F(ClassicBpf, VerdictsEqualLibpcap)
{
	static libpcap pcap;
	ASSERT_TRUE(pcap.compile && pcap.filter && pcap.freecode) << dlerror();
	const char *dir = std::getenv("OMBRI_BINARY_DIR");
	std::ifstream in(std::string(dir ? dir : ".") + "/skb-fixtures/filter_packets.txt");
	ASSERT_TRUE(in.good());
	std::vector<std::pair<std::string, std::vector<u8>>> packets;
	for (std::string line; std::getline(in, line);) {
		std::istringstream ls(line);
		std::string name, hex;
		ls >> name >> hex;
		std::vector<u8> b;
		for (size_t i = 0; i + 1 < hex.size(); i += 2)
			b.push_back((u8)std::stoul(hex.substr(i, 2), nullptr, 16));
		packets.emplace_back(name, b);
	}
	ASSERT_GE(packets.size(), 10u);
	int matched = 0, total = 0;
	for (const char *expr : {"tcp dst port 80", "vlan and udp", "ip[2:2] > 576", "ether broadcast",
				 "icmp[icmptype] = 8", "ip and tcp dst port 80",
				 // libpcap has no tcp[] over IPv6: the SYN bit by its place after the fixed header.
				 "ip6 and tcp and ip6[53] & 0x02 != 0"}) {
		pcap_program prog = {};
		ASSERT_EQ(pcap.compile(65535, 1 /* Ethernet */, &prog, expr, 1, 0xffffff00), 0) << expr;
		struct sock_fprog_kern fprog = {(u16)prog.bf_len, prog.bf_insns};
		struct bpf_prog *fp = nullptr;
		ASSERT_EQ(bpf_prog_create(&fp, &fprog), 0) << expr;
		for (const auto &[name, b] : packets) {
			u32 want = pcap.filter(prog.bf_insns, b.data(), (unsigned)b.size(), (unsigned)b.size());
			unsigned half = (unsigned)b.size() / 2;
			for (const skb_test::layout &lay :
			     {skb_test::layout{32, (unsigned)b.size(), {}, {}},
			      skb_test::layout{32, 14, {{100, half - 14}, {4090, (unsigned)b.size() - half}}, {}}}) {
				struct sk_buff *skb = build(lay, b);
				EXPECT_EQ(run(fp, skb), want) << expr << " on " << name;
				kfree_skb(skb);
			}
			matched += want != 0;
			total++;
		}
		bpf_prog_destroy(fp);
		pcap.freecode(&prog);
	}
	// The table is only a test if some packets pass and some do not.
	EXPECT_GT(matched, 6);
	EXPECT_LT(matched, total - 6);
}

} // namespace
