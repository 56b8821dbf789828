// Classic BPF programs: the checker (opcodes, operands, jumps, ancillary offsets and the
// proof that no scratch word is read before it is written), program creation from kernel
// and user memory and its release, and the translation into extended BPF that the BPF core
// compiles. Classic programs are never run as written; only their translation runs.
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/export.h>
#include <ombri/filter.h>
#include <ombri/filter_skb.h>
#include <ombri/flow_dissector.h>
#include <ombri/net_core.h>
#include <ombri/netdevice.h>
#include <ombri/netlink.h>
#include <ombri/security.h>
#include <ombri/sock.h>
#include <ombri/sock_reuseport.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <ombri/unaligned.h>

namespace {

// The ancillary offsets are negative constants. As u32 they lie at the top of the range, so one k
// >= kAncBase test tells them from packet offsets; the header-relative negative offsets lie below
// them.
constexpr u32 kAncBase = (u32)SKF_AD_OFF;
constexpr int kS16Max = 32767, kS16Min = -32768;

// The opcodes a classic program may use; every other code is refused.
constexpr u16 kClassicOpcodes[] = {
	BPF_LD | BPF_W | BPF_IMM, BPF_LDX | BPF_W | BPF_IMM,
	BPF_LD | BPF_W | BPF_ABS, BPF_LD | BPF_H | BPF_ABS, BPF_LD | BPF_B | BPF_ABS,
	BPF_LD | BPF_W | BPF_IND, BPF_LD | BPF_H | BPF_IND, BPF_LD | BPF_B | BPF_IND,
	BPF_LD | BPF_MEM, BPF_LDX | BPF_MEM, BPF_LD | BPF_W | BPF_LEN, BPF_LDX | BPF_W | BPF_LEN,
	BPF_LDX | BPF_B | BPF_MSH, BPF_ST, BPF_STX,
	BPF_ALU | BPF_ADD | BPF_K, BPF_ALU | BPF_ADD | BPF_X, BPF_ALU | BPF_SUB | BPF_K, BPF_ALU | BPF_SUB | BPF_X,
	BPF_ALU | BPF_MUL | BPF_K, BPF_ALU | BPF_MUL | BPF_X, BPF_ALU | BPF_DIV | BPF_K, BPF_ALU | BPF_DIV | BPF_X,
	BPF_ALU | BPF_OR | BPF_K, BPF_ALU | BPF_OR | BPF_X, BPF_ALU | BPF_AND | BPF_K, BPF_ALU | BPF_AND | BPF_X,
	BPF_ALU | BPF_LSH | BPF_K, BPF_ALU | BPF_LSH | BPF_X, BPF_ALU | BPF_RSH | BPF_K, BPF_ALU | BPF_RSH | BPF_X,
	BPF_ALU | BPF_MOD | BPF_K, BPF_ALU | BPF_MOD | BPF_X, BPF_ALU | BPF_XOR | BPF_K, BPF_ALU | BPF_XOR | BPF_X,
	BPF_ALU | BPF_NEG,
	BPF_JMP | BPF_JA, BPF_JMP | BPF_JEQ | BPF_K, BPF_JMP | BPF_JEQ | BPF_X, BPF_JMP | BPF_JGT | BPF_K,
	BPF_JMP | BPF_JGT | BPF_X, BPF_JMP | BPF_JGE | BPF_K, BPF_JMP | BPF_JGE | BPF_X, BPF_JMP | BPF_JSET | BPF_K,
	BPF_JMP | BPF_JSET | BPF_X,
	BPF_RET | BPF_K, BPF_RET | BPF_A, BPF_MISC | BPF_TAX, BPF_MISC | BPF_TXA,
};
static_assert(sizeof(kClassicOpcodes) / sizeof(kClassicOpcodes[0]) == 49, "49 classic opcodes");

// One past the largest accepted code, BPF_LDX | BPF_B | BPF_MSH, which is 0xb1. Adding a larger
// code to the list without raising this fails to compile, because the constexpr constructor would
// index outside ok.
constexpr unsigned kOpcodeTableSize = 0xb2;
struct opcode_table {
	bool ok[kOpcodeTableSize] = {};
	constexpr opcode_table()
	{
		for (u16 c : kClassicOpcodes)
			ok[c] = true;
	}
};
constexpr opcode_table kOpcodeTable;

// Accepts the multiples of 4 from 0 up to SKF_AD_VLAN_TPID, counted from kAncBase: kAncBase + 4
// passes, kAncBase + 6 does not. A k below kAncBase wraps, so 0 gives n = 0x1000 and is refused
// too.
bool classic_anc_known(u32 k)
{
	u32 n = k - kAncBase;
	return (n % 4) == 0 && n <= SKF_AD_VLAN_TPID;
}

} // namespace

// Follows the set of scratch words written on every path to an instruction, one bit per word.
// Classic jumps go forward, so one pass meets a target after the jumps into it. Operands and jump
// targets must have been checked already: k is used as a shift count and the targets index masks
// without a test.
int classic_scratch_check(const struct sock_filter *filter, unsigned int flen)
{
	u16 *masks = (u16 *)kmalloc_array(flen, sizeof(*masks), GFP_KERNEL);
	if (!masks)
		return -ENOMEM;
	// All ones means that no jump has limited this instruction yet; each jump into it then clears
	// the words it cannot vouch for.
	memset(masks, 0xff, flen * sizeof(*masks));
	u16 valid = 0;
	int ret = 0;
	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter *f = &filter[pc];
		// Joins the state falling through from the previous instruction with those of the jumps
		// that land here; a word stays valid if all of them wrote it.
		valid &= masks[pc];
		switch (f->code) {
		case BPF_ST:
		case BPF_STX:
			// A store to word 3 sets bit 0x0008.
			valid |= (u16)(1U << f->k);
			break;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
			if (!(valid & (1U << f->k))) {
				ret = -EINVAL;
				goto out;
			}
			break;
		case BPF_JMP | BPF_JA:
			masks[pc + 1 + f->k] &= valid;
			// Nothing falls through a jump, so the running set becomes the neutral value and the
			// next instruction depends on the jumps recorded in its mask.
			valid = (u16)~0U;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_X:
			// Both targets inherit the current set. Take a branch with jt 0 and jf 1, then a store
			// to word 0, then a load of it: the false edge skips the store and leaves the load's
			// mask at 0, so the program is refused.
			masks[pc + 1 + f->jt] &= valid;
			masks[pc + 1 + f->jf] &= valid;
			valid = (u16)~0U;
			break;
		}
	}
out:
	kfree(masks);
	return ret;
}

// Accepts a program if its opcodes are known, its constant operands are in range, its jumps stay
// inside and its last instruction returns. Only the text is read; nothing is changed, and the
// result is 0 or a negative error.
int classic_prog_check(const struct sock_filter *filter, unsigned int flen)
{
	if (flen == 0 || flen > BPF_MAXINSNS)
		return -EINVAL;
	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter *f = &filter[pc];
		// The size test must come first, since code is a 16-bit value and the table is shorter
		// than that range.
		if (f->code >= kOpcodeTableSize || !kOpcodeTable.ok[f->code])
			return -EINVAL;
		switch (f->code) {
		case BPF_ST:
		case BPF_STX:
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
			if (f->k >= BPF_MEMWORDS)
				return -EINVAL;
			break;
		case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU | BPF_MOD | BPF_K:
			// A constant zero divisor is refused here; a divisor in X is unknown until the program
			// runs, and the translation tests it then.
			if (f->k == 0)
				return -EINVAL;
			break;
		case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_K:
			// A and X are 32-bit values, so shift counts from 0 to 31 are allowed.
			if (f->k >= 32)
				return -EINVAL;
			break;
		// The target is pc + 1 + k and must stay below flen. With flen 5 and pc 2 the largest k is
		// 1, reaching instruction 4; on the last instruction the limit is 0 and no k passes.
		case BPF_JMP | BPF_JA:
			// Unsigned, so a huge k cannot wrap back into the program.
			if (f->k >= flen - pc - 1)
				return -EINVAL;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_X:
			// jt and jf are 8 bits wide and flen is at most BPF_MAXINSNS, so these sums cannot
			// wrap.
			if (pc + f->jt + 1 >= flen || pc + f->jf + 1 >= flen)
				return -EINVAL;
			break;
		case BPF_LD | BPF_W | BPF_ABS:
		case BPF_LD | BPF_H | BPF_ABS:
		case BPF_LD | BPF_B | BPF_ABS:
			// Other offsets pass whatever the packet's length, because they are tested against the
			// packet when the load runs.
			if (f->k >= kAncBase && !classic_anc_known(f->k))
				return -EINVAL;
			break;
		}
	}
	// Jumps only go forward and stay inside, so a return in the last place means that execution
	// cannot run off the end.
	u16 last = filter[flen - 1].code;
	if (last != (BPF_RET | BPF_K) && last != (BPF_RET | BPF_A))
		return -EINVAL;
	// This comes last because the scratch check relies on the ranges proved above.
	return classic_scratch_check(filter, flen);
}
EXPORT_SYMBOL(classic_prog_check);

// Run-time packet loads. A negative offset names the network or link-layer header; a load
// wholly inside the linear head reads it directly, anything else is copied out.
namespace {

// Loads S bytes in network order and returns them zero-extended to 64 bits. A loaded value is
// therefore never negative as s64, which lets the emitted code recognise -EFAULT by its sign
// alone. S must be 1, 2 or 4; data and headlen must describe the packet's current linear head.
template <unsigned S> u64 abs_load(const struct sk_buff *skb, const u8 *data, int headlen, int offset)
{
	u8 tmp[4];
	const u8 *p;
	if (offset < 0) {
		p = (const u8 *)bpf_internal_load_pointer_neg_helper(skb, offset, S);
		if (!p)
			return (u64)-EFAULT;
	} else if (headlen - offset >= (int)S) {
		// The test above subtracts rather than adding S to offset, which could overflow for an
		// offset close to the largest int. With headlen 64, a 4-byte load is direct up to offset
		// 60.
		p = data + offset;
	} else {
		// The bytes lie partly or wholly outside the linear head, or beyond the packet; in the
		// latter case the copy fails and so does the load.
		if (skb_copy_bits(skb, offset, tmp, S) < 0)
			return (u64)-EFAULT;
		p = tmp;
	}
	if (S == 1)
		return p[0];
	// Building the value from bytes needs no alignment and gives host order: 0x08 0x00 becomes
	// 0x0800.
	if (S == 2)
		return (u16)(p[0] << 8 | p[1]);
	// The u32 casts keep a first byte of 0x80 or more from being shifted into the sign bit of an
	// int and then sign-extended, which would look like a failed load.
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

} // namespace

// This and the next two are the out-of-line half of a classic packet load. data and headlen come
// from the registers that the translated prologue fills, so the packet's fields are not read
// again.
u64 skb_abs_load_u8(const struct sk_buff *skb, const void *data, int headlen, int offset)
{
	return abs_load<1>(skb, (const u8 *)data, headlen, offset);
}
u64 skb_abs_load_u16(const struct sk_buff *skb, const void *data, int headlen, int offset)
{
	return abs_load<2>(skb, (const u8 *)data, headlen, offset);
}
u64 skb_abs_load_u32(const struct sk_buff *skb, const void *data, int headlen, int offset)
{
	return abs_load<4>(skb, (const u8 *)data, headlen, offset);
}
// The nocache forms serve extended programs, which have no registers set aside for the data
// pointer and head length. Both are taken from the packet at each call; the linear head is len
// minus the data_len held in fragments.
u64 skb_abs_load_u8_nocache(const struct sk_buff *skb, int offset)
{
	return abs_load<1>(skb, skb->data, (int)(skb->len - skb->data_len), offset);
}
u64 skb_abs_load_u16_nocache(const struct sk_buff *skb, int offset)
{
	return abs_load<2>(skb, skb->data, (int)(skb->len - skb->data_len), offset);
}
u64 skb_abs_load_u32_nocache(const struct sk_buff *skb, int offset)
{
	return abs_load<4>(skb, skb->data, (int)(skb->len - skb->data_len), offset);
}

// Ancillary routines, called with the packet, A and X.
u64 skb_anc_nlattr(u64 ctx, u64 a, u64 x, u64, u64)
{
	auto *skb = (const struct sk_buff *)(unsigned long)ctx;
	// The attribute walk reads straight from skb->data, so the whole packet must be linear.
	if (skb_is_nonlinear(skb))
		return 0;
	// The first test keeps the subtraction in the second from wrapping. A 100-byte packet allows A
	// up to 96, which leaves room for one 4-byte attribute header.
	if (skb->len < sizeof(struct nlattr) || a > skb->len - sizeof(struct nlattr))
		return 0;
	const struct nlattr *nla =
		nla_find((const struct nlattr *)&skb->data[a], (int)(skb->len - a), (int)(u32)x);
	// The result is an offset from skb->data, which the program can use in a later indirect load;
	// 0 reports failure.
	return nla ? (u64)((const u8 *)nla - skb->data) : 0;
}

// Here A points at a container attribute and the search for type X covers that attribute's
// payload, not the rest of the packet.
u64 skb_anc_nlattr_nest(u64 ctx, u64 a, u64 x, u64, u64)
{
	auto *skb = (const struct sk_buff *)(unsigned long)ctx;
	if (skb_is_nonlinear(skb))
		return 0;
	if (skb->len < sizeof(struct nlattr) || a > skb->len - sizeof(struct nlattr))
		return 0;
	// A is the program's to choose: the attribute may lie at any alignment.
	u16 nla_len = __get_unaligned_cpu16(&skb->data[a]);
	// The container's own length comes from the packet, so it must fit in what remains after A and
	// cover at least its header. A container at 40 with length 20 is searched over the 16 bytes
	// from 44.
	if (nla_len > skb->len - a || nla_len < sizeof(struct nlattr))
		return 0;
	const struct nlattr *nla = nla_find((const struct nlattr *)&skb->data[a + sizeof(struct nlattr)],
					    nla_len - (int)sizeof(struct nlattr), (int)(u32)x);
	return nla ? (u64)((const u8 *)nla - skb->data) : 0;
}

u64 skb_anc_pay_offset(u64 ctx, u64, u64, u64, u64)
{
	return skb_get_poff((const struct sk_buff *)(unsigned long)ctx);
}

// The unused parameters give these routines the five-argument shape of a call from extended BPF,
// whose result arrives in R0, the register of A.
u64 anc_raw_cpu_id(u64, u64, u64, u64, u64) { return raw_smp_processor_id(); }
u64 anc_user_rnd(u64, u64, u64, u64, u64) { return bpf_user_rnd_u32(); }

// Translation into extended BPF. A lives in R0, X in R7, the packet in R6; packet loads
// keep the data pointer in R8 and the linear head length in R9, which classic programs
// cannot change, so the fast path needs no call.
namespace {

// Calls in extended BPF may overwrite R0 to R5 but preserve R6 to R9, so X, the packet, the data
// pointer and the head length survive the out-of-line loads.
constexpr u8 A = CLASSIC_REG_A, X = CLASSIC_REG_X, TMP = CLASSIC_REG_TMP, D = CLASSIC_REG_D, H = CLASSIC_REG_H,
	     CTX = CLASSIC_REG_CTX;
constexpr u8 kPktTypeByte = __builtin_offsetof(struct sk_buff, headers_start);
constexpr u8 kVlanPresentByte = __builtin_offsetof(struct sk_buff, headers_start) + 2;
// Size of the buffer for one classic instruction. The longest expansion is BPF_MSH with an offset
// above 32767: 1 to save A, 15 for the byte load and 5 to finish, 21 in all. Recount when an
// expansion grows.
constexpr unsigned kMaxPerInsn = 32;

// Emits one classic absolute or indirect load at *insnp; leaves *insnp on the last emitted.
bool classic_ld_abs_emit(const struct sock_filter *fp, struct bpf_insn **insnp)
{
	unsigned size = BPF_SIZE(fp->code);
	bool indirect = BPF_MODE(fp->code) == BPF_IND;
	int bytes = size == BPF_B ? 1 : size == BPF_H ? 2 : size == BPF_W ? 4 : 0;
	if (!bytes)
		return false;
	bool endian = bytes != 1;
	struct bpf_insn *insn = *insnp;
	// Read as signed, a header-relative k is negative and skips the inline path, as does any
	// indirect load; both go straight to the call.
	s32 k = (s32)fp->k;
	const void *fn = bytes == 1 ? (const void *)skb_abs_load_u8
			 : bytes == 2 ? (const void *)skb_abs_load_u16
				      : (const void *)skb_abs_load_u32;

	if (!indirect && k >= 0) {
		// A load instruction has a signed 16-bit offset field. A larger k has to be added to a
		// copy of the data pointer first, which costs two more instructions.
		bool far = k > kS16Max;
		*insn++ = BPF_MOV64_REG(TMP, H);
		// TMP becomes the number of head bytes from k on. If that is less than the load's size,
		// the branch below skips the inline load. For a halfword at 12 it skips 3 instructions:
		// load, byte swap and jump. A far offset adds 2, so its count must follow any change here.
		if (k)
			*insn++ = BPF_ALU64_IMM(BPF_SUB, TMP, k);
		*insn++ = BPF_JMP_IMM(BPF_JSLT, TMP, bytes, 2 + endian + (far ? 2 : 0));
		if (!far) {
			*insn++ = BPF_LDX_MEM(size, A, D, k);
		} else {
			*insn++ = BPF_MOV64_REG(TMP, D);
			*insn++ = BPF_ALU64_IMM(BPF_ADD, TMP, k);
			*insn++ = BPF_LDX_MEM(size, A, TMP, 0);
		}
		// A single byte has no order to convert. The jump after this passes the slow path, which
		// for an absolute load is exactly 8 instructions: four argument moves, the call, the sign
		// test, the clear of A and the exit.
		if (endian)
			*insn++ = BPF_ENDIAN(BPF_TO_BE, A, bytes * 8);
		*insn++ = BPF_JMP_A(8);
	}
	*insn++ = BPF_MOV64_REG(BPF_REG_1, CTX);
	*insn++ = BPF_MOV64_REG(BPF_REG_2, D);
	*insn++ = BPF_MOV64_REG(BPF_REG_3, H);
	// R4 receives the offset, completing the arguments of the call. After it, a result that is not
	// negative jumps over the last two instructions; a negative one runs them, so a load outside
	// the packet ends the program with 0.
	if (!indirect) {
		*insn++ = BPF_MOV64_IMM(BPF_REG_4, k);
	} else {
		*insn++ = BPF_MOV64_REG(BPF_REG_4, X);
		if (k)
			*insn++ = BPF_ALU64_IMM(BPF_ADD, BPF_REG_4, k);
	}
	*insn++ = BPF_EMIT_CALL_IMM(BPF_CALL_IMM(fn));
	*insn++ = BPF_JMP_IMM(BPF_JSGE, A, 0, 2);
	*insn++ = BPF_ALU32_REG(BPF_XOR, A, A);
	*insn = BPF_EXIT_INSN();
	*insnp = insn;
	return true;
}

// An ancillary load; false for one whose packet or device field this kernel cannot read yet.
bool classic_anc_emit(const struct sock_filter *fp, struct bpf_insn **insnp)
{
	struct bpf_insn *insn = *insnp;
	const void *fn = nullptr;
	// Direct field reads are emitted inside the switch; cases that need a routine only set fn, and
	// the call is built once after it. An offset with no case makes the whole translation fail
	// with -EINVAL.
	switch (fp->k - kAncBase) {
	// The field is kept in network order; the conversion gives the program the host-order value.
	case SKF_AD_PROTOCOL:
		*insn++ = BPF_LDX_MEM(BPF_H, A, CTX, __builtin_offsetof(struct sk_buff, protocol));
		*insn = BPF_ENDIAN(BPF_TO_BE, A, 16);
		break;
	// The wanted bits share a byte with others: the mask 7 keeps the low three.
	case SKF_AD_PKTTYPE:
		*insn++ = BPF_LDX_MEM(BPF_B, A, CTX, kPktTypeByte);
		*insn = BPF_ALU32_IMM(BPF_AND, A, 7);
		break;
	case SKF_AD_MARK:
		*insn = BPF_LDX_MEM(BPF_W, A, CTX, __builtin_offsetof(struct sk_buff, mark));
		break;
	case SKF_AD_QUEUE:
		*insn = BPF_LDX_MEM(BPF_H, A, CTX, __builtin_offsetof(struct sk_buff, queue_mapping));
		break;
	case SKF_AD_RXHASH:
		*insn = BPF_LDX_MEM(BPF_W, A, CTX, __builtin_offsetof(struct sk_buff, hash));
		break;
	case SKF_AD_VLAN_TAG:
		*insn = BPF_LDX_MEM(BPF_H, A, CTX, __builtin_offsetof(struct sk_buff, vlan_tci));
		break;
	case SKF_AD_VLAN_TAG_PRESENT:
		*insn++ = BPF_LDX_MEM(BPF_B, A, CTX, kVlanPresentByte);
		*insn = BPF_ALU32_IMM(BPF_AND, A, 1);
		break;
	case SKF_AD_VLAN_TPID:
		*insn++ = BPF_LDX_MEM(BPF_H, A, CTX, __builtin_offsetof(struct sk_buff, vlan_proto));
		*insn = BPF_ENDIAN(BPF_TO_BE, A, 16);
		break;
	// Not a load at all: this offset stands for the operation A ^= X.
	case SKF_AD_ALU_XOR_X:
		*insn = BPF_ALU32_REG(BPF_XOR, A, X);
		break;
	case SKF_AD_IFINDEX:
	case SKF_AD_HATYPE:
		// A packet without a device ends the program with A as it is.
		static_assert(sizeof(((struct sk_buff *)nullptr)->dev) == 8, "a device pointer is a double word");
		static_assert(sizeof(((struct net_device *)nullptr)->ifindex) == 4 &&
				      sizeof(((struct net_device *)nullptr)->type) == 2,
			      "the loads' sizes");
		*insn++ = BPF_LDX_MEM(BPF_DW, TMP, CTX, __builtin_offsetof(struct sk_buff, dev));
		*insn++ = BPF_JMP_IMM(BPF_JNE, TMP, 0, 1);
		*insn++ = BPF_EXIT_INSN();
		if (fp->k == kAncBase + SKF_AD_IFINDEX)
			*insn = BPF_LDX_MEM(BPF_W, A, TMP, __builtin_offsetof(struct net_device, ifindex));
		else
			*insn = BPF_LDX_MEM(BPF_H, A, TMP, __builtin_offsetof(struct net_device, type));
		break;
	case SKF_AD_NLATTR: fn = (const void *)skb_anc_nlattr; break;
	case SKF_AD_NLATTR_NEST: fn = (const void *)skb_anc_nlattr_nest; break;
	case SKF_AD_CPU: fn = (const void *)anc_raw_cpu_id; break;
	case SKF_AD_PAY_OFFSET: fn = (const void *)skb_anc_pay_offset; break;
	// The generator is set up during translation, before the program can run. Translation passes
	// here several times for one program, so the setup has to tolerate repeated calls.
	case SKF_AD_RANDOM:
		fn = (const void *)anc_user_rnd;
		bpf_user_rnd_init_once();
		break;
	default:
		return false;
	}
	// A and X travel as the second and third arguments, and the result lands in A without a
	// further move.
	if (fn) {
		*insn++ = BPF_MOV64_REG(BPF_REG_1, CTX);
		*insn++ = BPF_MOV64_REG(BPF_REG_2, A);
		*insn++ = BPF_MOV64_REG(BPF_REG_3, X);
		*insn = BPF_EMIT_CALL_IMM(BPF_CALL_IMM(fn));
	}
	*insnp = insn;
	return true;
}

} // namespace

// Called twice for a program. With new_prog null it only measures, setting *new_len and
// *seen_ld_abs. With a program sized from that length it emits the code and needs the same flag
// back, since the flag decides the prologue's length. prog must not overlap new_prog's
// instructions, and on failure new_prog still belongs to the caller.
int classic_prog_convert(struct sock_filter *prog, int len, struct bpf_prog *new_prog, int *new_len,
			 bool *seen_ld_abs)
{
	if (len <= 0 || len > BPF_MAXINSNS)
		return -EINVAL;
	struct bpf_insn *first = new_prog ? new_prog->insnsi : nullptr;
	int *addrs = nullptr;
	if (new_prog) {
		// addrs[i] holds the position of the first extended instruction made from classic
		// instruction i; jumps are computed from it.
		addrs = (int *)kcalloc((size_t)len, sizeof(*addrs), GFP_KERNEL | __GFP_NOWARN);
		if (!addrs)
			return -ENOMEM;
	}
	struct bpf_insn tmp[kMaxPerInsn];
	int pass = 0, prev = 0, err = -EINVAL;
	u32 stack_depth = 0;

	for (;;) {
		int pos = 0;
		if (new_prog) {
			// Classic programs start with A and X at zero. The packet moves from R1 to its
			// preserved register because later calls overwrite R1.
			first[pos++] = BPF_ALU32_REG(BPF_XOR, A, A);
			first[pos++] = BPF_ALU32_REG(BPF_XOR, X, X);
			first[pos++] = BPF_MOV64_REG(CTX, BPF_REG_1);
			// Fills the two cached registers, with the head length computed as len minus data_len.
			// Programs without packet loads skip these four instructions.
			if (*seen_ld_abs) {
				first[pos++] = BPF_LDX_MEM(BPF_DW, D, CTX, __builtin_offsetof(struct sk_buff, data));
				first[pos++] = BPF_LDX_MEM(BPF_W, H, CTX, __builtin_offsetof(struct sk_buff, len));
				first[pos++] = BPF_LDX_MEM(BPF_W, TMP, CTX, __builtin_offsetof(struct sk_buff, data_len));
				first[pos++] = BPF_ALU32_REG(BPF_SUB, H, TMP);
			}
		} else {
			// Counts the three fixed prologue instructions. Whether the other four are needed is
			// known only after the walk, so they are added at the end.
			pos = 3;
		}

		for (int i = 0; i < len; i++) {
			struct sock_filter *fp = &prog[i];
			memset(tmp, 0, sizeof(tmp));
			struct bpf_insn *insn = tmp;
			if (addrs)
				addrs[i] = pos;

			// A jump from the current slot to classic instruction t.
			auto jump = [&](u8 code, u8 dst, u8 src, s32 imm, int t) -> bool {
				if (t < 0 || t >= len)
					return false;
				// An offset counts from the instruction after the jump, and insn - tmp is the
				// jump's place within its expansion. With addrs[i] 10, addrs[t] 15 and the jump in
				// slot 1, it is 15 - 10 - 1 - 1 = 3, from 12 to 15. In the first emitting pass
				// later targets are still 0, so forward offsets are provisional.
				int off = addrs ? addrs[t] - addrs[i] - (int)(insn - tmp) - 1 : 0;
				if (off < kS16Min || off > kS16Max)
					return false;
				*insn = BPF_RAW_INSN(code, dst, src, off, imm);
				return true;
			};

			switch (fp->code) {
			// These opcodes have the same encoding in both instruction sets, so the code is
			// carried over unchanged. The ALU class works on 32 bits and clears the upper half of
			// the result, matching the classic 32-bit A.
			case BPF_ALU | BPF_ADD | BPF_X: case BPF_ALU | BPF_ADD | BPF_K:
			case BPF_ALU | BPF_SUB | BPF_X: case BPF_ALU | BPF_SUB | BPF_K:
			case BPF_ALU | BPF_AND | BPF_X: case BPF_ALU | BPF_AND | BPF_K:
			case BPF_ALU | BPF_OR | BPF_X: case BPF_ALU | BPF_OR | BPF_K:
			case BPF_ALU | BPF_LSH | BPF_X: case BPF_ALU | BPF_LSH | BPF_K:
			case BPF_ALU | BPF_RSH | BPF_X: case BPF_ALU | BPF_RSH | BPF_K:
			case BPF_ALU | BPF_XOR | BPF_X: case BPF_ALU | BPF_XOR | BPF_K:
			case BPF_ALU | BPF_MUL | BPF_X: case BPF_ALU | BPF_MUL | BPF_K:
			case BPF_ALU | BPF_DIV | BPF_X: case BPF_ALU | BPF_DIV | BPF_K:
			case BPF_ALU | BPF_MOD | BPF_X: case BPF_ALU | BPF_MOD | BPF_K:
			// For division and modulo by X, the 32-bit move of X to itself clears its upper half,
			// so the 64-bit test for zero sees the same value that the 32-bit operation divides
			// by.
			case BPF_ALU | BPF_NEG:
				// A division by a zero X ends the program with 0.
				if (fp->code == (BPF_ALU | BPF_DIV | BPF_X) || fp->code == (BPF_ALU | BPF_MOD | BPF_X)) {
					*insn++ = BPF_MOV32_REG(X, X);
					*insn++ = BPF_JMP_IMM(BPF_JNE, X, 0, 2);
					*insn++ = BPF_ALU32_REG(BPF_XOR, A, A);
					*insn++ = BPF_EXIT_INSN();
				}
				*insn = BPF_RAW_INSN(fp->code, A, X, 0, fp->k);
				break;

			case BPF_LD | BPF_ABS | BPF_W: case BPF_LD | BPF_ABS | BPF_H: case BPF_LD | BPF_ABS | BPF_B:
				// Ancillary loads leave *seen_ld_abs alone, as none of them uses the cached data
				// pointer or head length.
				if (fp->k >= kAncBase) {
					if (!classic_anc_emit(fp, &insn))
						goto out;
					break;
				}
				[[fallthrough]];
			case BPF_LD | BPF_IND | BPF_W: case BPF_LD | BPF_IND | BPF_H: case BPF_LD | BPF_IND | BPF_B:
				*seen_ld_abs = true;
				if (!classic_ld_abs_emit(fp, &insn))
					goto out;
				break;

			// Computes X = 4 * (byte at k & 0xf), the length of an IPv4 header: a byte of 0x45
			// gives 5, then 20. The byte load puts its result in A, so A is parked in X, which is
			// about to be replaced and survives the call; TMP is used only for the final swap.
			case BPF_LDX | BPF_MSH | BPF_B: {
				*seen_ld_abs = true;
				struct sock_filter byte = {BPF_LD | BPF_ABS | BPF_B, 0, 0, fp->k};
				*insn++ = BPF_MOV64_REG(X, A);
				if (!classic_ld_abs_emit(&byte, &insn))
					goto out;
				// The load leaves insn on its final exit, which must be stepped over, not
				// overwritten.
				insn++;
				*insn++ = BPF_ALU32_IMM(BPF_AND, A, 0xf);
				*insn++ = BPF_ALU32_IMM(BPF_LSH, A, 2);
				*insn++ = BPF_MOV64_REG(TMP, X);
				*insn++ = BPF_MOV64_REG(X, A);
				*insn = BPF_MOV64_REG(A, TMP);
				break;
			}

			// A already lives in the return register, so returning A needs just the exit.
			case BPF_RET | BPF_A:
			case BPF_RET | BPF_K:
				if (BPF_RVAL(fp->code) == BPF_K)
					*insn++ = BPF_MOV32_IMM(A, fp->k);
				*insn = BPF_EXIT_INSN();
				break;

			case BPF_ST:
			case BPF_STX:
				if (fp->k >= BPF_MEMWORDS)
					goto out;
				// Word k lies at FP - (4k + 4): word 0 at -4, word 15 at -64. The highest word
				// stored to sets the stack depth, so a program storing to word 15 needs 64 bytes.
				stack_depth = max(stack_depth, 4 * fp->k + 4);
				*insn = BPF_STX_MEM(BPF_W, BPF_REG_FP, BPF_CLASS(fp->code) == BPF_ST ? A : X,
						    -(int)(4 * fp->k + 4));
				break;
			case BPF_LD | BPF_MEM:
			case BPF_LDX | BPF_MEM:
				if (fp->k >= BPF_MEMWORDS)
					goto out;
				*insn = BPF_LDX_MEM(BPF_W, BPF_CLASS(fp->code) == BPF_LD ? A : X, BPF_REG_FP,
						    -(int)(4 * fp->k + 4));
				break;

			// The 32-bit move zero-extends, so a constant with its top bit set does not turn into
			// a negative 64-bit value.
			case BPF_LD | BPF_IMM:
			case BPF_LDX | BPF_IMM:
				*insn = BPF_MOV32_IMM(BPF_CLASS(fp->code) == BPF_LD ? A : X, fp->k);
				break;
			case BPF_LD | BPF_W | BPF_LEN:
			case BPF_LDX | BPF_W | BPF_LEN:
				*insn = BPF_LDX_MEM(BPF_W, BPF_CLASS(fp->code) == BPF_LD ? A : X, CTX,
						    __builtin_offsetof(struct sk_buff, len));
				break;
			// Only the system-call filter's checker produces this: a word of its data record.
			case BPF_LDX | BPF_ABS | BPF_W:
				*insn = BPF_LDX_MEM(BPF_W, A, CTX, fp->k);
				break;
			case BPF_MISC | BPF_TAX:
				*insn = BPF_MOV64_REG(X, A);
				break;
			case BPF_MISC | BPF_TXA:
				*insn = BPF_MOV64_REG(A, X);
				break;

			case BPF_JMP | BPF_JA:
				if (!jump(BPF_JMP | BPF_JA, 0, 0, 0, i + (int)fp->k + 1))
					goto out;
				break;

			case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
			case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
			case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X:
			case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X: {
				u8 src = BPF_SRC(fp->code), src_reg = X;
				// The immediate would be sign-extended against the 64-bit A: compare the
				// zero-extended value from a register instead.
				if (src == BPF_K && (s32)fp->k < 0) {
					*insn++ = BPF_MOV32_IMM(TMP, fp->k);
					src = BPF_X;
					src_reg = TMP;
				}
				u8 op = BPF_OP(fp->code);
				u8 sreg = src == BPF_X ? src_reg : 0;
				s32 imm = src == BPF_X ? 0 : (s32)fp->k;
				// With jf 0 the false case is simply the next instruction, so one conditional jump
				// is enough.
				if (fp->jf == 0) {
					if (!jump(BPF_JMP | op | src, A, sreg, imm, i + fp->jt + 1))
						goto out;
					break;
				}
				// With jt 0 the condition is inverted and the jump goes to the false target: an
				// equality test with jt 0 and jf 3 becomes BPF_JNE to instruction i + 4. BPF_JSET
				// has no inverse opcode and takes the two-jump form below.
				if (fp->jt == 0 && op != BPF_JSET) {
					u8 inv = op == BPF_JEQ ? BPF_JNE : op == BPF_JGT ? BPF_JLE : BPF_JLT;
					if (!jump(BPF_JMP | inv | src, A, sreg, imm, i + fp->jf + 1))
						goto out;
					break;
				}
				if (!jump(BPF_JMP | op | src, A, sreg, imm, i + fp->jt + 1))
					goto out;
				// Advancing before the second jump matters, because jump() derives the offset from
				// insn's place in tmp.
				insn++;
				if (!jump(BPF_JMP | BPF_JA, 0, 0, 0, i + fp->jf + 1))
					goto out;
				break;
			}

			default:
				goto out;
			}
			// Each case leaves insn on its last instruction, so this step makes insn - tmp the
			// length of the expansion.
			insn++;
			int n = (int)(insn - tmp);
			if (new_prog)
				memcpy(&first[pos], tmp, sizeof(tmp[0]) * n);
			pos += n;
		}

		// The measuring call ends here. A halfword load at 12 followed by a constant return
		// measures 3 + 14 + 2, plus 4 for the cached registers: 23.
		if (!new_prog) {
			*new_len = pos + (*seen_ld_abs ? 4 : 0);
			return 0;
		}
		pass++;
		// The first emitting pass records the positions and the second emits with them known.
		// Equal lengths mean that the positions used were the final ones; a length still changing
		// after the second pass is an error.
		if (prev != pos) {
			prev = pos;
			if (pass > 2)
				goto out;
			continue;
		}
		break;
	}
	if (new_prog->aux)
		new_prog->aux->stack_depth = max(new_prog->aux->stack_depth, stack_depth);
	kfree(addrs);
	// The caller sized the program from the measured length, so the two kinds of pass must count
	// alike. A new expansion must not depend on whether new_prog is set.
	BUG_ON(*new_len != prev);
	return 0;
out:
	kfree(addrs);
	return err;
}
EXPORT_SYMBOL(classic_prog_convert);

// Expands one packet load of an extended program, which keeps its packet in R6 by convention. It
// writes at most 7 instructions to insn_buf and returns their number; a failed load ends the
// program with 0.
int ebpf_ld_abs_emit(const struct bpf_insn *orig, struct bpf_insn *insn_buf)
{
	bool indirect = BPF_MODE(orig->code) == BPF_IND;
	u8 size = BPF_SIZE(orig->code);
	const void *fn = size == BPF_B ? (const void *)skb_abs_load_u8_nocache
			 : size == BPF_H ? (const void *)skb_abs_load_u16_nocache
					 : (const void *)skb_abs_load_u32_nocache;
	struct bpf_insn *insn = insn_buf;
	// The offset goes into R2 before R1 is set, because the source register may be R1 itself and
	// would otherwise already hold the packet.
	if (!indirect) {
		*insn++ = BPF_MOV64_IMM(BPF_REG_2, orig->imm);
	} else {
		*insn++ = BPF_MOV64_REG(BPF_REG_2, orig->src_reg);
		if (orig->imm)
			*insn++ = BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, orig->imm);
	}
	*insn++ = BPF_MOV64_REG(BPF_REG_1, BPF_REG_6);
	*insn++ = BPF_EMIT_CALL_IMM(BPF_CALL_IMM(fn));
	*insn++ = BPF_JMP_IMM(BPF_JSGE, BPF_REG_0, 0, 2);
	*insn++ = BPF_ALU32_REG(BPF_XOR, BPF_REG_0, BPF_REG_0);
	*insn++ = BPF_EXIT_INSN();
	return (int)(insn - insn_buf);
}
EXPORT_SYMBOL(ebpf_ld_abs_emit);

// Program creation and release.
namespace {

void classic_orig_free(struct bpf_prog *fp)
{
	struct sock_fprog_kern *fprog = fp->orig_prog;
	if (fprog) {
		kfree(fprog->filter);
		kfree(fprog);
		fp->orig_prog = nullptr;
	}
}

void classic_prog_release(struct bpf_prog *fp)
{
	// Programs of the bpf system call, attached by descriptor, are dropped by reference.
	if (!bpf_prog_was_classic(fp)) {
		bpf_prog_put(fp);
		return;
	}
	// The saved text hangs off the program, so it has to go before the program does.
	classic_orig_free(fp);
	bpf_prog_free(fp);
}

// Copies the classic text out of the program itself, so it must run after the text is loaded and
// before preparation replaces it with extended code.
int classic_orig_store(struct bpf_prog *fp, const struct sock_fprog *fprog)
{
	unsigned int fsize = fprog->len * sizeof(struct sock_filter);
	fp->orig_prog = (struct sock_fprog_kern *)kmalloc(sizeof(*fp->orig_prog), GFP_KERNEL);
	if (!fp->orig_prog)
		return -ENOMEM;
	fp->orig_prog->len = fprog->len;
	fp->orig_prog->filter = (struct sock_filter *)kmemdup(fp->insnsi, fsize, GFP_KERNEL | __GFP_NOWARN);
	if (!fp->orig_prog->filter) {
		kfree(fp->orig_prog);
		// Clearing the pointer keeps a later release from freeing the same memory again.
		fp->orig_prog = nullptr;
		return -ENOMEM;
	}
	return 0;
}

// Replaces the classic text by its translation and selects how it runs. It takes over fp: the
// returned program may be at another address, and on failure fp has been released and an error
// pointer comes back.
struct bpf_prog *classic_prog_migrate(struct bpf_prog *fp)
{
	struct sock_filter *old_prog;
	int err, new_len, old_len = (int)fp->len;
	bool seen_ld_abs = false;
	struct bpf_prog *old_fp;

	// The translation is written over the place where the classic text lies, so the source must be
	// a separate copy.
	old_prog = (struct sock_filter *)kmemdup(fp->insnsi, fp->len * sizeof(struct sock_filter),
						 GFP_KERNEL | __GFP_NOWARN);
	if (!old_prog) {
		err = -ENOMEM;
		goto out_err;
	}
	err = classic_prog_convert(old_prog, old_len, nullptr, &new_len, &seen_ld_abs);
	if (err)
		goto out_err_free;
	old_fp = fp;
	fp = bpf_prog_realloc(old_fp, bpf_prog_size((unsigned int)new_len), 0);
	if (!fp) {
		// A failed reallocation leaves the old block in place; pointing fp back at it lets the
		// error path release it.
		fp = old_fp;
		err = -ENOMEM;
		goto out_err_free;
	}
	fp->len = (u32)new_len;
	err = classic_prog_convert(old_prog, old_len, fp, &new_len, &seen_ld_abs);
	if (err)
		goto out_err_free;
	fp = bpf_prog_select_runtime(fp, &err);
	if (err)
		goto out_err_free;
	kfree(old_prog);
	return fp;

out_err_free:
	kfree(old_prog);
out_err:
	classic_prog_release(fp);
	return (struct bpf_prog *)ERR_PTR(err);
}

// Takes over fp in every case: the caller gets a program ready to run, or an error pointer with fp
// already released, and must not use the old pointer again.
struct bpf_prog *classic_prog_prepare(struct bpf_prog *fp, bpf_aux_classic_check_t trans)
{
	fp->bpf_func = nullptr;
	fp->jited = 0;
	int err = classic_prog_check((const struct sock_filter *)fp->insnsi, fp->len);
	if (err) {
		classic_prog_release(fp);
		return (struct bpf_prog *)ERR_PTR(err);
	}
	// trans sees text that has passed the checker and may rewrite it. It has to run second, since
	// the system-call filter's data load uses an opcode that the checker refuses.
	if (trans) {
		err = trans((struct sock_filter *)fp->insnsi, fp->len);
		if (err) {
			classic_prog_release(fp);
			return (struct bpf_prog *)ERR_PTR(err);
		}
	}
	// This architecture compiles extended programs only; the classic hook leaves it as is.
	bpf_jit_compile(fp);
	if (!fp->jited)
		fp = classic_prog_migrate(fp);
	return fp;
}

} // namespace

// The architecture has no compiler for classic programs.
void bpf_jit_compile(struct bpf_prog *) {}

// Builds a program from instructions in kernel memory, which are copied, so the caller keeps its
// own array. *pfp is written only on success.
int bpf_prog_create(struct bpf_prog **pfp, struct sock_fprog_kern *fprog)
{
	if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS)
		return -EINVAL;
	unsigned int fsize = fprog->len * sizeof(struct sock_filter);
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
	if (!fp)
		return -ENOMEM;
	memcpy(fp->insnsi, fprog->filter, fsize);
	fp->len = fprog->len;
	fp->orig_prog = nullptr;
	fp = classic_prog_prepare(fp, nullptr);
	if (IS_ERR(fp))
		return (int)PTR_ERR(fp);
	*pfp = fp;
	return 0;
}
EXPORT_SYMBOL_GPL(bpf_prog_create);

int bpf_prog_create_from_user(struct bpf_prog **pfp, struct sock_fprog *fprog, bpf_aux_classic_check_t trans,
			      bool save_orig)
{
	if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS)
		return -EINVAL;
	unsigned int fsize = fprog->len * sizeof(struct sock_filter);
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
	if (!fp)
		return -ENOMEM;
	if (copy_from_user(fp->insnsi, (const void __user *)fprog->filter, fsize)) {
		bpf_prog_free(fp);
		return -EFAULT;
	}
	fp->len = fprog->len;
	fp->orig_prog = nullptr;
	// The text is saved before preparation, so the copy holds what the user supplied and not what
	// trans or the translation made of it.
	if (save_orig) {
		int err = classic_orig_store(fp, fprog);
		if (err) {
			bpf_prog_free(fp);
			return err;
		}
	}
	fp = classic_prog_prepare(fp, trans);
	if (IS_ERR(fp))
		return (int)PTR_ERR(fp);
	*pfp = fp;
	return 0;
}
EXPORT_SYMBOL_GPL(bpf_prog_create_from_user);

void bpf_prog_destroy(struct bpf_prog *fp) { classic_prog_release(fp); }
EXPORT_SYMBOL_GPL(bpf_prog_destroy);

// Socket filters. Receivers read a socket's filter under RCU without the socket lock;
// attach and detach run under it and free the old attachment a grace period later.
int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap)
{
	// A packet from the emergency reserves is only for sockets that may use them.
	if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC))
		return -ENOMEM;
	// The control group's programs and the security hook decide first; an error from either
	// returns before the socket's own filter is looked at.
	if (cgroup_bpf_enabled) {
		int err = __cgroup_bpf_run_filter_skb(sk, skb, BPF_CGROUP_INET_INGRESS);
		if (err)
			return err;
	}
	int err = security_sock_rcv_skb(sk, skb);
	if (err)
		return err;

	rcu_read_lock();
	struct sk_filter *filter = rcu_dereference(sk->sk_filter);
	if (filter) {
		// The program sees the receiving socket through skb->sk for the length of the run; the
		// previous value is put back whatever the verdict.
		struct sock *save_sk = skb->sk;
		skb->sk = sk;
		preempt_disable();
		// Extended programs may use the control block's words: it is kept for them.
		unsigned int pkt_len = bpf_prog_run_save_cb(filter->prog, skb);
		preempt_enable();
		skb->sk = save_sk;
		// The verdict is the number of bytes to keep, with 0 meaning drop. The packet is not cut
		// below cap: for 1500 bytes and cap 20, a verdict of 100 trims to 100 and a verdict of 1
		// trims to 20.
		if (!pkt_len)
			err = -EPERM;
		else if (pkt_len < skb->len)
			err = pskb_trim(skb, max(cap, pkt_len));
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(sk_filter_trim_cap);

namespace {

void sk_filter_release(struct sk_filter *fp);

void sk_filter_free_rcu(struct rcu_head *rcu)
{
	struct sk_filter *fp = container_of(rcu, struct sk_filter, rcu);
	classic_prog_release(fp->prog);
	kfree(fp);
}

// The last reference only schedules the release: receivers already inside their RCU section may
// still be running the program.
void sk_filter_release(struct sk_filter *fp)
{
	if (refcount_dec_and_test(&fp->refcnt))
		call_rcu(&fp->rcu, sk_filter_free_rcu);
}

bool sk_filter_charge_size(struct sock *sk, const struct sk_filter *fp)
{
	u32 filter_size = bpf_prog_size(fp->prog->len);
	// Read once, so that both comparisons use the same limit even if the setting changes
	// meanwhile.
	int optmem_max = READ_ONCE(sysctl_optmem_max);
	// Strictly below the limit, so a filter can never fill the account to the brim.
	if (filter_size <= (u32)optmem_max && atomic_read(&sk->sk_omem_alloc) + (int)filter_size < optmem_max) {
		atomic_add((int)filter_size, &sk->sk_omem_alloc);
		return true;
	}
	return false;
}

// Reads a classic program from user memory for either kind of attachment. The saved text it keeps
// is what sk_get_filter hands back. Nothing is attached or charged yet, and the caller owns the
// result.
struct bpf_prog *sk_filter_build(struct sockopt_buf buf, struct sock *sk)
{
	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return (struct bpf_prog *)ERR_PTR(-EPERM);
	struct sock_fprog fprog;
	if (sockopt_read(&fprog, buf, sizeof(fprog)))
		return (struct bpf_prog *)ERR_PTR(-EFAULT);
	if (!fprog.filter || fprog.len == 0 || fprog.len > BPF_MAXINSNS)
		return (struct bpf_prog *)ERR_PTR(-EINVAL);
	unsigned int fsize = fprog.len * sizeof(struct sock_filter);
	struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(fprog.len), 0);
	if (!prog)
		return (struct bpf_prog *)ERR_PTR(-ENOMEM);
	// A faulting copy reports -EINVAL here, not -EFAULT: callers have always seen that.
	if (copy_from_user(prog->insnsi, (const void __user *)fprog.filter, fsize)) {
		__bpf_prog_free(prog);
		return (struct bpf_prog *)ERR_PTR(-EINVAL);
	}
	prog->len = fprog.len;
	int err = classic_orig_store(prog, &fprog);
	if (err) {
		__bpf_prog_free(prog);
		return (struct bpf_prog *)ERR_PTR(-ENOMEM);
	}
	return classic_prog_prepare(prog, nullptr);
}

// On success the socket's filter owns prog; on failure prog stays with the caller, which releases
// it in the way that suits its origin.
int sk_filter_install(struct bpf_prog *prog, struct sock *sk)
{
	auto *fp = (struct sk_filter *)kmalloc(sizeof(struct sk_filter), GFP_KERNEL);
	if (!fp)
		return -ENOMEM;
	fp->prog = prog;
	// The old filter is still charged at this point, so replacing one needs room for both for a
	// moment.
	if (!sk_filter_charge_size(sk, fp)) {
		kfree(fp);
		return -ENOMEM;
	}
	// The filter must be complete, with its count set, before it is published, as receivers can
	// pick it up at once.
	refcount_set(&fp->refcnt, 1);
	struct sk_filter *old = rcu_dereference_protected(sk->sk_filter, 1);
	rcu_assign_pointer(sk->sk_filter, fp);
	// The old filter is dropped only after the pointer has moved, so no new reader can find it.
	if (old)
		sk_filter_uncharge(sk, old);
	return 0;
}

} // namespace

int sk_attach_filter(struct sockopt_buf fprog, struct sock *sk)
{
	struct bpf_prog *prog = sk_filter_build(fprog, sk);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	int err = sk_filter_install(prog, sk);
	if (err) {
		classic_prog_release(prog);
		return err;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(sk_attach_filter);

int sk_detach_filter(struct sock *sk)
{
	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	struct sk_filter *filter = rcu_dereference_protected(sk->sk_filter, 1);
	if (!filter)
		return -ENOENT;
	// The pointer is cleared before the reference is dropped, so receivers arriving later find no
	// filter while earlier ones finish within the grace period.
	RCU_INIT_POINTER(sk->sk_filter, nullptr);
	sk_filter_uncharge(sk, filter);
	return 0;
}
EXPORT_SYMBOL_GPL(sk_detach_filter);

// len and the result count instructions, not bytes. A len of 0 just asks for the number, a buffer
// too short for the whole program gets -EINVAL, and a socket without a filter gives 0.
int sk_get_filter(struct sock *sk, struct sockopt_buf ubuf, unsigned int len)
{
	int ret = 0;
	lock_sock(sk);
	struct sk_filter *filter = rcu_dereference_protected(sk->sk_filter, 1);
	if (filter) {
		struct sock_fprog_kern *fprog = filter->prog->orig_prog;
		if (!fprog) {
			// An extended program has no classic text to give back.
			ret = -EACCES;
		} else if (len == 0) {
			ret = fprog->len;
		} else if (len < fprog->len) {
			ret = -EINVAL;
		} else if (sockopt_write(ubuf, fprog->filter, fprog->len * sizeof(struct sock_filter))) {
			ret = -EFAULT;
		} else {
			ret = fprog->len;
		}
	}
	release_sock(sk);
	return ret;
}

// Shares an existing filter with sk, taking a reference and charging sk's own account. A count
// already at zero means that the filter is on its way to being freed, so it is not revived.
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp)
{
	if (!refcount_inc_not_zero(&fp->refcnt))
		return false;
	if (!sk_filter_charge_size(sk, fp)) {
		// Gives back the reference taken above, since the caller is told that nothing was
		// attached.
		sk_filter_release(fp);
		return false;
	}
	return true;
}

void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp)
{
	// The size is read through fp, so this must precede the release, after which fp may be gone.
	// It equals the amount charged as long as the program's len stays the same.
	atomic_sub((int)bpf_prog_size(fp->prog->len), &sk->sk_omem_alloc);
	sk_filter_release(fp);
}

// Selection programs of SO_REUSEPORT groups.
int sk_reuseport_attach_filter(struct sockopt_buf fprog, struct sock *sk)
{
	struct bpf_prog *prog = sk_filter_build(fprog, sk);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	int err = -ENOMEM;
	// The size is compared with the limit but not charged to the socket's account, unlike an
	// ordinary socket filter.
	if (bpf_prog_size(prog->len) <= (u32)READ_ONCE(sysctl_optmem_max))
		err = reuseport_attach_prog(sk, prog);
	// On success the group holds the program; on failure it is still ours to release.
	if (err)
		classic_prog_release(prog);
	return err;
}

// Classic programs are freed, programs by descriptor dropped by reference.
void sk_reuseport_prog_free(struct bpf_prog *prog)
{
	if (prog)
		classic_prog_release(prog);
}

namespace {

// A socket filter by descriptor, for a socket whose filters are not locked.
struct bpf_prog *socket_filter_by_fd(u32 ufd, const struct sock *sk)
{
	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return (struct bpf_prog *)ERR_PTR(-EPERM);
	// The lookup returns a reference, which the caller must hand on or drop, and refuses programs
	// of other types.
	return bpf_prog_get_type_dev(ufd, BPF_PROG_TYPE_SOCKET_FILTER, false);
}

} // namespace

int sk_attach_bpf(u32 ufd, struct sock *sk)
{
	struct bpf_prog *prog = socket_filter_by_fd(ufd, sk);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	int err = sk_filter_install(prog, sk);
	// A failed install leaves the reference here; the program itself may still be in use through
	// its descriptor.
	if (err)
		bpf_prog_put(prog);
	return err;
}

// Selection programs of their own type are not built: a group takes socket filters.
int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk)
{
	struct bpf_prog *prog = socket_filter_by_fd(ufd, sk);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	int err = -ENOMEM;
	// The same size limit as for classic programs, applied to the length in extended instructions.
	if (bpf_prog_size(prog->len) <= (u32)READ_ONCE(sysctl_optmem_max))
		err = reuseport_attach_prog(sk, prog);
	if (err)
		bpf_prog_put(prog);
	return err;
}
