// The A64 instruction codec. Portable: the host build tests every generator against an
// assembler. Generators log and return AARCH64_BREAK_FAULT on any argument they cannot
// encode, so a caller that forgets to check still gets a trap, not a wrong instruction.
#include <asm/insn.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/printk.h>

namespace {

constexpr u32 SZ_4K = 0x1000, SZ_16M = 0x1000000;
constexpr long SZ_1M = 0x100000, SZ_128M = 0x8000000;
// SZ_4G is the reach of ADRP and also the value aarch64_insn_gen_adr uses to mark an offset as out
// of range.
constexpr long SZ_4G = 0x100000000L;

constexpr u32 SF_BIT = 1U << 31;
// N_BIT and LSL_12 are the same bit 22, read differently by different instruction classes: N in
// the bitfield and extract forms, where it has to equal sf, and the shift-by-twelve flag in
// add/sub immediate.
constexpr u32 N_BIT = 1U << 22;
constexpr u32 LSL_12 = 1U << 22;

// Fixed bits of each form, with the mask that selects them.
struct form {
	// Bits clear in mask are operand bits, which matches ignores. They are zero in value too, so
	// the generators can start from value and fill in the fields.
	u32 mask, value;
	bool matches(u32 insn) const { return (insn & mask) == value; }
};
constexpr form B{0xfc000000, 0x14000000}, BL{0xfc000000, 0x94000000};
// Bit 31 is left out of the mask because it selects the register width: 0x34000000 and 0xb4000000
// are both CBZ.
constexpr form CBZ{0x7f000000, 0x34000000}, CBNZ{0x7f000000, 0x35000000};
// Here the free bit 31 is the top bit of the number of the tested bit.
constexpr form TBZ{0x7f000000, 0x36000000}, TBNZ{0x7f000000, 0x37000000};
// Bit 4 must be 0 for this form; the four bits below it hold the condition and stay free.
constexpr form BCOND{0xff000010, 0x54000000};
constexpr form BR{0xfffffc1f, 0xd61f0000}, BLR{0xfffffc1f, 0xd63f0000}, RET{0xfffffc1f, 0xd65f0000};
constexpr form HINT{0xfffff01f, 0xd503201f};
constexpr form ADR{0x9f000000, 0x10000000}, ADRP{0x9f000000, 0x90000000};
// Bit 30 is free in LDR_LIT, so the 32-bit and 64-bit literal loads both match.
constexpr form LDR_LIT{0xbf000000, 0x18000000}, LDRSW_LIT{0xff000000, 0x98000000};
constexpr form PRFM_LIT{0xff000000, 0xd8000000}, LDR_SIMD_LIT{0x3f000000, 0x1c000000};

// Indexed by bits 25 to 28 of the instruction. Classes repeat because some of them leave one or
// two of those bits open: loads and stores need only bit 27 set and bit 25 clear, which gives rows
// 4, 6, 12 and 14.
constexpr enum aarch64_insn_encoding_class insn_class[16] = {
	AARCH64_INSN_CLS_RESERVED, AARCH64_INSN_CLS_UNKNOWN, AARCH64_INSN_CLS_SVE, AARCH64_INSN_CLS_UNKNOWN,
	AARCH64_INSN_CLS_LDST, AARCH64_INSN_CLS_DP_REG, AARCH64_INSN_CLS_LDST, AARCH64_INSN_CLS_DP_FPSIMD,
	AARCH64_INSN_CLS_DP_IMM, AARCH64_INSN_CLS_DP_IMM, AARCH64_INSN_CLS_BR_SYS, AARCH64_INSN_CLS_BR_SYS,
	AARCH64_INSN_CLS_LDST, AARCH64_INSN_CLS_DP_REG, AARCH64_INSN_CLS_LDST, AARCH64_INSN_CLS_DP_FPSIMD,
};

// Width and position of each plain immediate field (the ADR one is split, handled apart).
struct imm_field {
	int width, shift;
};
// Indexed by enum aarch64_insn_imm_type, so the rows must stay in the order of that enum. The {0,
// 0} row belongs to the ADR type, which the decoder and the encoder both handle before they look
// here.
constexpr imm_field imm_fields[AARCH64_INSN_IMM_MAX] = {
	{0, 0},  {26, 0}, {19, 5},
	{16, 5},  {14, 5}, {12, 10},
	{9, 12},   {7, 15},  {6, 10},
	{6, 10},   {6, 16},  {1, 22},
};
// The 21-bit ADR immediate keeps its low two bits at 29 and 30 and its upper nineteen at 5 to 23.
constexpr int ADR_IMMLO_SHIFT = 29, ADR_IMMHI_SHIFT = 5;
constexpr u32 ADR_IMMLO_MASK = 0x3, ADR_IMMHI_MASK = 0x7ffff;

// Gives the lowest bit of a five-bit register field. Types that share a position are names for the
// same bits, so encoding Rs after Rm replaces it. An unknown type gives -1, which callers must
// test before they shift by it.
int register_shift(enum aarch64_insn_register_type type)
{
	switch (type) {
	case AARCH64_INSN_REGTYPE_RT:
	case AARCH64_INSN_REGTYPE_RD:
		return 0;
	case AARCH64_INSN_REGTYPE_RN:
		return 5;
	case AARCH64_INSN_REGTYPE_RT2:
	case AARCH64_INSN_REGTYPE_RA:
		return 10;
	case AARCH64_INSN_REGTYPE_RM:
	case AARCH64_INSN_REGTYPE_RS:
		return 16;
	}
	return -1;
}

// Moves the field's sign bit up to bit 63, then lets the arithmetic right shift copy it back down.
// With bits = 21, 0x1ffffc becomes -4. bits must be 1 to 64, since a shift by 64 is undefined.
s64 sign_extend(u64 value, int bits)
{
	return (s64)(value << (64 - bits)) >> (64 - bits);
}

// The variant's sf bit, or the fault instruction for an unknown variant.
bool variant_bits(const char *fn, enum aarch64_insn_variant variant, u32 *insn)
{
	switch (variant) {
	case AARCH64_INSN_VARIANT_32BIT:
		return true;
	case AARCH64_INSN_VARIANT_64BIT:
		*insn |= SF_BIT;
		return true;
	}
	// The message carries the name of the generator, passed in as fn; *insn is left as it was.
	pr_err("%s: unknown variant encoding %d\n", fn, variant);
	return false;
}

// Byte offset from pc to addr for a branch reaching [-range, range), or a value outside
// that range (the caller's test) after the message.
long branch_imm_common(unsigned long pc, unsigned long addr, long range)
{
	// Branch immediates count words, so a set bit among the low two would be lost when the caller
	// shifts the offset right by 2.
	if ((pc & 0x3) || (addr & 0x3)) {
		pr_err("%s: A64 instructions must be word aligned\n", __func__);
		return range;
	}
	long offset = (long)(addr - pc);
	// The range is half open because a two's complement field reaches one step further down than
	// up. For SZ_128M, -0x8000000 is accepted and 0x8000000 is not, so returning range can never
	// be mistaken for a usable offset.
	if (offset < -range || offset >= range) {
		pr_err("%s: offset out of range\n", __func__);
		return range;
	}
	return offset;
}

// A bad r1 turns insn into the fault instruction, which the second call then passes on unchanged.
u32 encode_regs(u32 insn, enum aarch64_insn_register_type t1, enum aarch64_insn_register r1,
		enum aarch64_insn_register_type t2, enum aarch64_insn_register r2)
{
	insn = aarch64_insn_encode_register(t1, insn, r1);
	return aarch64_insn_encode_register(t2, insn, r2);
}

} // namespace

enum aarch64_insn_encoding_class aarch64_get_insn_class(u32 insn)
{
	// For the NOP 0xd503201f, bits 25 to 28 are 0b1010, so row 10 gives AARCH64_INSN_CLS_BR_SYS.
	return insn_class[(insn >> 25) & 0xf];
}

// Hints with an architected effect the CPU may honour (yield, wait for event or interrupt,
// send event) are not no-ops: code that looks for a removable instruction must keep them.
bool aarch64_insn_is_nop(u32 insn)
{
	if (!HINT.matches(insn))
		return false;
	u32 op = insn & 0xfe0;
	return !(op >= AARCH64_INSN_HINT_YIELD && op <= (AARCH64_INSN_HINT_SEVL | 0x1f));
}

// These seven forms are exactly the ones aarch64_get_branch_offset and aarch64_set_branch_offset
// accept. Both stop with BUG() on anything else, so test an instruction here before calling them.
bool aarch64_insn_is_branch_imm(u32 insn)
{
	return B.matches(insn) || BL.matches(insn) || CBZ.matches(insn) || CBNZ.matches(insn) ||
	       TBZ.matches(insn) || TBNZ.matches(insn) || BCOND.matches(insn);
}

bool aarch64_insn_is_branch(u32 insn)
{
	return aarch64_insn_is_branch_imm(insn) || RET.matches(insn) || BR.matches(insn) || BLR.matches(insn);
}

// These forms work out an address from their own pc, so the same word copied elsewhere would refer
// to a different place.
bool aarch64_insn_uses_literal(u32 insn)
{
	return LDR_LIT.matches(insn) || LDRSW_LIT.matches(insn) || ADR.matches(insn) || ADRP.matches(insn) ||
	       PRFM_LIT.matches(insn) || LDR_SIMD_LIT.matches(insn);
}

bool aarch64_insn_is_adrp(u32 insn)
{
	return ADRP.matches(insn);
}

u64 aarch64_insn_decode_immediate(enum aarch64_insn_imm_type type, u32 insn)
{
	// Joins the two parts, high above low: immhi = 1 and immlo = 2 give 1 << 2 | 2 = 6. The result
	// is an unsigned 21-bit number, and signed use needs sign_extend.
	if (type == AARCH64_INSN_IMM_ADR)
		return (u64)((insn >> ADR_IMMHI_SHIFT) & ADR_IMMHI_MASK) << 2 | ((insn >> ADR_IMMLO_SHIFT) & ADR_IMMLO_MASK);
	// The cast makes a negative type a huge number, so one comparison guards both ends of the
	// table.
	if ((unsigned)type >= AARCH64_INSN_IMM_MAX) {
		pr_err("%s: unknown immediate encoding %d\n", __func__, type);
		return 0;
	}
	imm_field f = imm_fields[type];
	return (insn >> f.shift) & ((1U << f.width) - 1);
}

// The old field is cleared first, so an instruction that already holds an immediate can be
// re-encoded. imm is cut to the field width without a message, so range checks belong to the
// caller. Negative values work because the low bits of two's complement are kept: -2 in the 26-bit
// field is 0x3fffffe.
u32 aarch64_insn_encode_immediate(enum aarch64_insn_imm_type type, u32 insn, u64 imm)
{
	// This test lets generators chain encoding steps with no checks in between. Writing a field
	// into the fault instruction would turn it into some other instruction.
	if (insn == AARCH64_BREAK_FAULT)
		return AARCH64_BREAK_FAULT;
	if (type == AARCH64_INSN_IMM_ADR) {
		u32 lo = (u32)imm & ADR_IMMLO_MASK, hi = (u32)(imm >> 2) & ADR_IMMHI_MASK;
		insn &= ~(ADR_IMMLO_MASK << ADR_IMMLO_SHIFT | ADR_IMMHI_MASK << ADR_IMMHI_SHIFT);
		return insn | lo << ADR_IMMLO_SHIFT | hi << ADR_IMMHI_SHIFT;
	}
	if ((unsigned)type >= AARCH64_INSN_IMM_MAX) {
		pr_err("%s: unknown immediate encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	imm_field f = imm_fields[type];
	u32 mask = (1U << f.width) - 1;
	return (insn & ~(mask << f.shift)) | ((u32)imm & mask) << f.shift;
}

u32 aarch64_insn_decode_register(enum aarch64_insn_register_type type, u32 insn)
{
	int shift = register_shift(type);
	if (shift < 0) {
		// The 0 returned here is also the number of a real register, so only the message tells the
		// two cases apart.
		pr_err("%s: unknown register type encoding %d\n", __func__, type);
		return 0;
	}
	return (insn >> shift) & 0x1f;
}

u32 aarch64_insn_encode_register(enum aarch64_insn_register_type type, u32 insn, enum aarch64_insn_register reg)
{
	if (insn == AARCH64_BREAK_FAULT)
		return AARCH64_BREAK_FAULT;
	int shift = register_shift(type);
	if ((unsigned)reg > AARCH64_INSN_REG_SP || shift < 0) {
		// Prints the register number if that is what was wrong, otherwise the field type.
		pr_err("%s: unknown register encoding %d\n", __func__, (unsigned)reg > AARCH64_INSN_REG_SP ? (int)reg : (int)type);
		return AARCH64_BREAK_FAULT;
	}
	return (insn & ~(0x1fU << shift)) | (u32)reg << shift;
}

// Writes the access size into bits 30 and 31. An incoming fault instruction is not looked for, so
// this step goes first, on a fixed opcode; the register steps after it pass on a fault produced
// here.
u32 aarch64_insn_encode_ldst_size(enum aarch64_insn_size_type type, u32 insn)
{
	if ((unsigned)type > AARCH64_INSN_SIZE_64) {
		pr_err("%s: unknown size encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	return (insn & ~(3U << 30)) | (u32)type << 30;
}

// The field counts words, so it is shifted left by 2 and extended from two bits more than its
// width: 26 becomes 28, 19 becomes 21, 14 becomes 16. For 0x17fffffe the field is 0x3fffffe,
// shifted 0xffffff8, and extended from 28 bits that is -8.
s32 aarch64_get_branch_offset(u32 insn)
{
	if (B.matches(insn) || BL.matches(insn))
		return (s32)sign_extend(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_26, insn) << 2, 28);
	if (CBZ.matches(insn) || CBNZ.matches(insn) || BCOND.matches(insn))
		return (s32)sign_extend(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_19, insn) << 2, 21);
	if (TBZ.matches(insn) || TBNZ.matches(insn))
		return (s32)sign_extend(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_14, insn) << 2, 16);
	BUG();
}

// offset must be a multiple of 4 and within reach of the form: 128 MiB either way for B and BL, 1
// MiB for CBZ, CBNZ and B.cond, 32 KiB for TBZ and TBNZ. Nothing is checked here; bits that do not
// fit the field are dropped.
u32 aarch64_set_branch_offset(u32 insn, s32 offset)
{
	if (B.matches(insn) || BL.matches(insn))
		return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_26, insn, (u64)(offset >> 2));
	if (CBZ.matches(insn) || CBNZ.matches(insn) || BCOND.matches(insn))
		return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_19, insn, (u64)(offset >> 2));
	if (TBZ.matches(insn) || TBNZ.matches(insn))
		return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_14, insn, (u64)(offset >> 2));
	BUG();
}

s32 aarch64_insn_adrp_get_offset(u32 insn)
{
	BUG_ON(!ADRP.matches(insn));
	return (s32)(sign_extend(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_ADR, insn), 21) * 4096);
}

// A fault instruction from an earlier step passes through, like every field encoding.
u32 aarch64_insn_adrp_set_offset(u32 insn, s32 offset)
{
	if (insn == AARCH64_BREAK_FAULT)
		return AARCH64_BREAK_FAULT;
	// The fault test above has to come first, since the fault instruction is not an ADRP and would
	// trip this check.
	BUG_ON(!ADRP.matches(insn));
	// The ADRP field counts 4 KiB pages, so the low twelve bits of offset are dropped.
	return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_ADR, insn, (u64)(offset >> 12));
}

u32 aarch64_insn_extract_system_reg(u32 insn)
{
	// Takes bits 5 to 20, which hold op0, op1, CRn, CRm and op2 packed together as one register
	// number.
	return (insn >> 5) & 0xffff;
}

// A 16-bit Thumb halfword whose top five bits are 0b11101, 0b11110 or 0b11111 starts a
// 32-bit instruction.
bool aarch32_insn_is_wide(u32 insn)
{
	return insn >= 0xe800;
}

// offset is the bit position of the lowest bit of the four-bit register field.
u32 aarch32_insn_extract_reg_num(u32 insn, int offset)
{
	return (insn >> offset) & 0xf;
}

u32 aarch32_insn_mcr_extract_opc2(u32 insn)
{
	return (insn >> 5) & 0x7;
}

u32 aarch32_insn_mcr_extract_crm(u32 insn)
{
	return insn & 0xf;
}

namespace {
constexpr unsigned long PSR_N = 1UL << 31, PSR_Z = 1UL << 30, PSR_C = 1UL << 29, PSR_V = 1UL << 28;
// The conversion to bool reduces each flag to 0 or 1. cond_ge, cond_lt, cond_gt and cond_le rely
// on it: they compare N with V, and the raw bits 31 and 28 would never be equal when both are set.
bool n(unsigned long p) { return p & PSR_N; }
bool z(unsigned long p) { return p & PSR_Z; }
bool c(unsigned long p) { return p & PSR_C; }
bool v(unsigned long p) { return p & PSR_V; }
bool cond_eq(unsigned long p) { return z(p); }
bool cond_ne(unsigned long p) { return !z(p); }
bool cond_cs(unsigned long p) { return c(p); }
bool cond_cc(unsigned long p) { return !c(p); }
bool cond_mi(unsigned long p) { return n(p); }
bool cond_pl(unsigned long p) { return !n(p); }
bool cond_vs(unsigned long p) { return v(p); }
bool cond_vc(unsigned long p) { return !v(p); }
// After a compare, C set means that the unsigned subtraction did not borrow, so C without Z is
// unsigned higher.
bool cond_hi(unsigned long p) { return c(p) && !z(p); }
bool cond_ls(unsigned long p) { return !c(p) || z(p); }
// N and V differ exactly when the true signed difference is negative. Comparing 0x80000000 with 1
// in 32 bits gives 0x7fffffff, so N = 0 and V = 1: cond_lt holds, as it should for the most
// negative number.
bool cond_ge(unsigned long p) { return n(p) == v(p); }
bool cond_lt(unsigned long p) { return n(p) != v(p); }
bool cond_gt(unsigned long p) { return !z(p) && n(p) == v(p); }
bool cond_le(unsigned long p) { return z(p) || n(p) != v(p); }
bool cond_al(unsigned long) { return true; }
} // namespace

// Indexed by the four-bit condition field, so the order is fixed by the encoding. Each even entry
// is followed by its opposite, except for the last two, which both hold regardless of the flags.
pstate_check_t *const aarch32_opcode_cond_checks[16] = {
	cond_eq, cond_ne, cond_cs, cond_cc, cond_mi, cond_pl, cond_vs, cond_vc,
	cond_hi, cond_ls, cond_ge, cond_lt, cond_gt, cond_le, cond_al, cond_al,
};

u32 aarch64_insn_gen_branch_imm(unsigned long pc, unsigned long addr, enum aarch64_insn_branch_type type)
{
	u32 insn;
	switch (type) {
	case AARCH64_INSN_BRANCH_NOLINK:
		insn = B.value;
		break;
	case AARCH64_INSN_BRANCH_LINK:
		insn = BL.value;
		break;
	default:
		pr_err("%s: unknown branch encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	long offset = branch_imm_common(pc, addr, SZ_128M);
	// branch_imm_common signals failure by returning the range itself and has already logged the
	// reason.
	if (offset >= SZ_128M)
		return AARCH64_BREAK_FAULT;
	// From pc 0x1000 to addr 0xff8 the offset is -8, the word count -2 and the field 0x3fffffe,
	// which makes the B instruction 0x17fffffe.
	return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_26, insn, (u64)(offset >> 2));
}

u32 aarch64_insn_gen_comp_branch_imm(unsigned long pc, unsigned long addr, enum aarch64_insn_register reg,
				     enum aarch64_insn_variant variant, enum aarch64_insn_branch_type type)
{
	u32 insn;
	switch (type) {
	case AARCH64_INSN_BRANCH_COMP_ZERO:
		insn = CBZ.value;
		break;
	case AARCH64_INSN_BRANCH_COMP_NONZERO:
		insn = CBNZ.value;
		break;
	default:
		pr_err("%s: unknown branch encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	if (!variant_bits(__func__, variant, &insn))
		return AARCH64_BREAK_FAULT;
	long offset = branch_imm_common(pc, addr, SZ_1M);
	if (offset >= SZ_1M)
		return AARCH64_BREAK_FAULT;
	// A bad reg yields the fault instruction here, and the immediate step below returns it
	// unchanged.
	insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RT, insn, reg);
	return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_19, insn, (u64)(offset >> 2));
}

u32 aarch64_insn_gen_cond_branch_imm(unsigned long pc, unsigned long addr, enum aarch64_insn_condition cond)
{
	if ((unsigned)cond > 0xf) {
		pr_err("%s: unknown condition encoding %d\n", __func__, cond);
		return AARCH64_BREAK_FAULT;
	}
	long offset = branch_imm_common(pc, addr, SZ_1M);
	if (offset >= SZ_1M)
		return AARCH64_BREAK_FAULT;
	// The condition goes straight into the low four bits. The check above keeps it from spilling
	// into bit 4, which must stay 0 in this form.
	return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_19, BCOND.value | (u32)cond, (u64)(offset >> 2));
}

u32 aarch64_insn_gen_hint(enum aarch64_insn_hint_cr_op op)
{
	// op is already in position at bits 5 to 11; the mask keeps stray bits out of the fixed part
	// of the opcode.
	return HINT.value | ((u32)op & 0xfe0);
}

u32 aarch64_insn_gen_nop(void)
{
	return aarch64_insn_gen_hint(AARCH64_INSN_HINT_NOP);
}

// The return form takes its register from reg like the other two, so the caller has to name the
// link register.
u32 aarch64_insn_gen_branch_reg(enum aarch64_insn_register reg, enum aarch64_insn_branch_type type)
{
	u32 insn;
	switch (type) {
	case AARCH64_INSN_BRANCH_NOLINK:
		insn = BR.value;
		break;
	case AARCH64_INSN_BRANCH_LINK:
		insn = BLR.value;
		break;
	case AARCH64_INSN_BRANCH_RETURN:
		insn = RET.value;
		break;
	default:
		pr_err("%s: unknown branch encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, reg);
}

// Both opcodes select a plain offset register with no scaling, so offset counts bytes whatever the
// access size.
u32 aarch64_insn_gen_load_store_reg(enum aarch64_insn_register reg, enum aarch64_insn_register base,
				    enum aarch64_insn_register offset, enum aarch64_insn_size_type size,
				    enum aarch64_insn_ldst_type type)
{
	u32 insn;
	switch (type) {
	case AARCH64_INSN_LDST_LOAD_REG_OFFSET:
		insn = 0x38606800;
		break;
	case AARCH64_INSN_LDST_STORE_REG_OFFSET:
		insn = 0x38206800;
		break;
	default:
		pr_err("%s: unknown load/store encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	insn = aarch64_insn_encode_ldst_size(size, insn);
	insn = encode_regs(insn, AARCH64_INSN_REGTYPE_RT, reg, AARCH64_INSN_REGTYPE_RN, base);
	return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RM, insn, offset);
}

u32 aarch64_insn_gen_load_store_pair(enum aarch64_insn_register reg1, enum aarch64_insn_register reg2,
				     enum aarch64_insn_register base, int offset,
				     enum aarch64_insn_variant variant, enum aarch64_insn_ldst_type type)
{
	u32 insn;
	switch (type) {
	case AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX:
		insn = 0x29c00000;
		break;
	case AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX:
		insn = 0x29800000;
		break;
	case AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX:
		insn = 0x28c00000;
		break;
	case AARCH64_INSN_LDST_STORE_PAIR_POST_INDEX:
		insn = 0x28800000;
		break;
	default:
		pr_err("%s: unknown load/store encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	int shift;
	switch (variant) {
	case AARCH64_INSN_VARIANT_32BIT:
		// The field holds a signed seven-bit count of registers, -64 to 63. Times 4 bytes that is
		// -256 to 252, and times 8 in the 64-bit form -512 to 504.
		if ((offset & 0x3) || offset < -256 || offset > 252) {
			pr_err("%s: offset must be multiples of 4 in the range of [-256, 252] %d\n", __func__, offset);
			return AARCH64_BREAK_FAULT;
		}
		shift = 2;
		break;
	case AARCH64_INSN_VARIANT_64BIT:
		if ((offset & 0x7) || offset < -512 || offset > 504) {
			pr_err("%s: offset must be multiples of 8 in the range of [-512, 504] %d\n", __func__, offset);
			return AARCH64_BREAK_FAULT;
		}
		shift = 3;
		// In the pair forms bit 31 is the upper bit of the size field, but setting it selects
		// 64-bit registers all the same.
		insn |= SF_BIT;
		break;
	default:
		pr_err("%s: unknown variant encoding %d\n", __func__, variant);
		return AARCH64_BREAK_FAULT;
	}
	insn = encode_regs(insn, AARCH64_INSN_REGTYPE_RT, reg1, AARCH64_INSN_REGTYPE_RT2, reg2);
	insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, base);
	// A 64-bit store pair of x29 and x30, pre-indexed from sp with offset -16, has -16 >> 3 = -2,
	// field 0x7e, and comes out as 0xa9bf7bfd.
	return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_7, insn, (u64)(offset >> shift));
}

u32 aarch64_insn_gen_load_store_ex(enum aarch64_insn_register reg, enum aarch64_insn_register base,
				   enum aarch64_insn_register state, enum aarch64_insn_size_type size,
				   enum aarch64_insn_ldst_type type)
{
	u32 insn;
	switch (type) {
	case AARCH64_INSN_LDST_LOAD_EX:
		insn = 0x085ffc00;
		break;
	case AARCH64_INSN_LDST_STORE_EX:
		insn = 0x0800fc00;
		break;
	default:
		pr_err("%s: unknown load/store exclusive encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	insn = aarch64_insn_encode_ldst_size(size, insn);
	insn = encode_regs(insn, AARCH64_INSN_REGTYPE_RT, reg, AARCH64_INSN_REGTYPE_RN, base);
	// In a store, Rs receives the success status. A load has no status and its Rs field must be
	// all ones, but state is written there as well, so pass the zero register for a load.
	return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RS, insn, state);
}

u32 aarch64_insn_gen_ldadd(enum aarch64_insn_register result, enum aarch64_insn_register address,
			   enum aarch64_insn_register value, enum aarch64_insn_size_type size)
{
	if (size != AARCH64_INSN_SIZE_32 && size != AARCH64_INSN_SIZE_64) {
		pr_err("%s: unimplemented size encoding %d\n", __func__, size);
		return AARCH64_BREAK_FAULT;
	}
	// The opcode leaves the acquire and release bits (23 and 22) clear, so the addition is atomic
	// but orders no other memory access.
	u32 insn = aarch64_insn_encode_ldst_size(size, 0x38200000);
	insn = encode_regs(insn, AARCH64_INSN_REGTYPE_RT, result, AARCH64_INSN_REGTYPE_RN, address);
	return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RS, insn, value);
}

// STADD is LDADD that discards the old value.
u32 aarch64_insn_gen_stadd(enum aarch64_insn_register address, enum aarch64_insn_register value,
			   enum aarch64_insn_size_type size)
{
	return aarch64_insn_gen_ldadd(AARCH64_INSN_REG_ZR, address, value, size);
}

// The five-bit operation is type in bits 3 and 4, target in bits 1 and 2, and policy in bit 0.
// Each part is checked first, since too large a value would run into its neighbour.
u32 aarch64_insn_gen_prefetch(enum aarch64_insn_register base, enum aarch64_insn_prfm_type type,
			      enum aarch64_insn_prfm_target target, enum aarch64_insn_prfm_policy policy)
{
	if ((unsigned)type > AARCH64_INSN_PRFM_TYPE_PST) {
		pr_err("%s: unknown prfm type encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	if ((unsigned)target > AARCH64_INSN_PRFM_TARGET_L3) {
		pr_err("%s: unknown prfm target encoding %d\n", __func__, target);
		return AARCH64_BREAK_FAULT;
	}
	if ((unsigned)policy > AARCH64_INSN_PRFM_POLICY_STRM) {
		pr_err("%s: unknown prfm policy encoding %d\n", __func__, policy);
		return AARCH64_BREAK_FAULT;
	}
	// PRFM (unsigned offset 0): the operation sits in the Rt field.
	u32 insn = 0xf9800000 | (u32)type << 3 | (u32)target << 1 | (u32)policy;
	return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, base);
}

u32 aarch64_insn_gen_add_sub_imm(enum aarch64_insn_register dst, enum aarch64_insn_register src, int imm,
				 enum aarch64_insn_variant variant, enum aarch64_insn_adsb_type type)
{
	// Indexed by type, so the order must follow the enum: add, subtract, then the same two setting
	// the flags.
	static constexpr u32 base[] = {
		0x11000000, 0x51000000,
		0x31000000, 0x71000000};
	if ((unsigned)type > AARCH64_INSN_ADSB_SUB_SETFLAGS) {
		pr_err("%s: unknown add/sub encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	u32 insn = base[type];
	if (!variant_bits(__func__, variant, &insn))
		return AARCH64_BREAK_FAULT;
	u32 uimm = (u32)imm;
	// Twelve bits, or twelve bits shifted left by twelve: nothing else fits.
	if (imm < 0 || (uimm & ~(SZ_16M - 1)) || ((uimm & ~(SZ_4K - 1)) && (uimm & (SZ_4K - 1)))) {
		pr_err("%s: invalid immediate encoding %d\n", __func__, imm);
		return AARCH64_BREAK_FAULT;
	}
	// An immediate of 0x5000 becomes 5 with the shift bit set. 0x1001 has bits in both halves and
	// was refused above, so no low bits are lost in this shift.
	if (uimm & ~(SZ_4K - 1)) {
		uimm >>= 12;
		insn |= LSL_12;
	}
	insn = encode_regs(insn, AARCH64_INSN_REGTYPE_RD, dst, AARCH64_INSN_REGTYPE_RN, src);
	return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_12, insn, uimm);
}

// Shifts and field extracts are made from these forms by choice of immr and imms: a 64-bit left
// shift by 4 is the unsigned move with immr = 60 and imms = 59.
u32 aarch64_insn_gen_bitfield(enum aarch64_insn_register dst, enum aarch64_insn_register src, int immr,
			      int imms, enum aarch64_insn_variant variant, enum aarch64_insn_bitfield_type type)
{
	static constexpr u32 base[] = {0x33000000,
				       0x53000000,
				       0x13000000};
	if ((unsigned)type > AARCH64_INSN_BITFIELD_MOVE_SIGNED) {
		pr_err("%s: unknown bitfield encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	u32 insn = base[type];
	if (!variant_bits(__func__, variant, &insn))
		return AARCH64_BREAK_FAULT;
	unsigned width = variant == AARCH64_INSN_VARIANT_64BIT ? 64 : 32;
	// N has to equal sf in these forms; a mismatch is not a valid instruction.
	if (variant == AARCH64_INSN_VARIANT_64BIT)
		insn |= N_BIT;
	if ((unsigned)immr >= width) {
		pr_err("%s: invalid immr encoding %d\n", __func__, immr);
		return AARCH64_BREAK_FAULT;
	}
	if ((unsigned)imms >= width) {
		pr_err("%s: invalid imms encoding %d\n", __func__, imms);
		return AARCH64_BREAK_FAULT;
	}
	insn = encode_regs(insn, AARCH64_INSN_REGTYPE_RD, dst, AARCH64_INSN_REGTYPE_RN, src);
	insn = aarch64_insn_encode_immediate(AARCH64_INSN_IMM_R, insn, (u64)immr);
	return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_S, insn, (u64)imms);
}

u32 aarch64_insn_gen_movewide(enum aarch64_insn_register dst, int imm, int shift,
			      enum aarch64_insn_variant variant, enum aarch64_insn_movewide_type type)
{
	static constexpr u32 base[] = {0x52800000,
				       0x72800000,
				       0x12800000};
	if ((unsigned)type > AARCH64_INSN_MOVEWIDE_INVERSE) {
		pr_err("%s: unknown movewide encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	u32 insn = base[type];
	if (!variant_bits(__func__, variant, &insn))
		return AARCH64_BREAK_FAULT;
	// The cast also refuses negative values, whose upper bits are all set.
	if ((u32)imm & ~0xffffU) {
		pr_err("%s: invalid immediate encoding %d\n", __func__, imm);
		return AARCH64_BREAK_FAULT;
	}
	int max_shift = variant == AARCH64_INSN_VARIANT_64BIT ? 48 : 16;
	if (shift < 0 || shift > max_shift || shift % 16) {
		pr_err("%s: invalid shift encoding %d\n", __func__, shift);
		return AARCH64_BREAK_FAULT;
	}
	// The field holds the shift in units of sixteen bits: 32 becomes 2 in bits 21 and 22. A 32-bit
	// register has only two such positions, hence the limit of 16 above.
	insn |= (u32)(shift / 16) << 21;
	insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, insn, dst);
	return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_16, insn, (u64)imm);
}

namespace {
// The shifted-register forms share their register fields and the LSL amount in imm6.
u32 shifted_reg(const char *fn, u32 insn, enum aarch64_insn_register dst, enum aarch64_insn_register src,
		enum aarch64_insn_register reg, int shift, enum aarch64_insn_variant variant)
{
	if (!variant_bits(fn, variant, &insn))
		return AARCH64_BREAK_FAULT;
	int width = variant == AARCH64_INSN_VARIANT_64BIT ? 64 : 32;
	// The six-bit field could hold 63 in either variant, but 32-bit forms with an amount of 32 or
	// more are not valid, so the limit follows the width.
	if (shift < 0 || shift >= width) {
		pr_err("%s: invalid shift encoding %d\n", fn, shift);
		return AARCH64_BREAK_FAULT;
	}
	insn = encode_regs(insn, AARCH64_INSN_REGTYPE_RD, dst, AARCH64_INSN_REGTYPE_RN, src);
	// reg goes in Rm, the operand that is shifted: a subtraction computes src - (reg << shift).
	insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RM, insn, reg);
	return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_6, insn, (u64)shift);
}
} // namespace

u32 aarch64_insn_gen_add_sub_shifted_reg(enum aarch64_insn_register dst, enum aarch64_insn_register src,
					 enum aarch64_insn_register reg, int shift,
					 enum aarch64_insn_variant variant, enum aarch64_insn_adsb_type type)
{
	static constexpr u32 base[] = {
		0x0b000000, 0x4b000000,
		0x2b000000, 0x6b000000};
	if ((unsigned)type > AARCH64_INSN_ADSB_SUB_SETFLAGS) {
		pr_err("%s: unknown add/sub encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	return shifted_reg(__func__, base[type], dst, src, reg, shift, variant);
}

u32 aarch64_insn_gen_logical_shifted_reg(enum aarch64_insn_register dst, enum aarch64_insn_register src,
					 enum aarch64_insn_register reg, int shift,
					 enum aarch64_insn_variant variant, enum aarch64_insn_logic_type type)
{
	// Entries come in pairs that differ in bit 21, which inverts the shifted operand: and with bit
	// clear, or with or-not, exclusive or with its inverted form, then the flag-setting and pair.
	static constexpr u32 base[] = {
		0x0a000000, 0x0a200000,
		0x2a000000, 0x2a200000,
		0x4a000000, 0x4a200000,
		0x6a000000, 0x6a200000};
	if ((unsigned)type > AARCH64_INSN_LOGIC_BIC_SETFLAGS) {
		pr_err("%s: unknown logical encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	return shifted_reg(__func__, base[type], dst, src, reg, shift, variant);
}

u32 aarch64_insn_gen_data1(enum aarch64_insn_register dst, enum aarch64_insn_register src,
			   enum aarch64_insn_variant variant, enum aarch64_insn_data1_type type)
{
	static constexpr u32 base[] = {0x5ac00400,
				       0x5ac00800,
				       0x5ac00c00};
	if ((unsigned)type > AARCH64_INSN_DATA1_REVERSE_64) {
		pr_err("%s: unknown data1 encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	// Reversing eight bytes needs a 64-bit register, and this opcode with sf clear is not a valid
	// instruction.
	if (type == AARCH64_INSN_DATA1_REVERSE_64 && variant != AARCH64_INSN_VARIANT_64BIT) {
		pr_err("%s: invalid variant for reverse64 %d\n", __func__, variant);
		return AARCH64_BREAK_FAULT;
	}
	u32 insn = base[type];
	if (!variant_bits(__func__, variant, &insn))
		return AARCH64_BREAK_FAULT;
	return encode_regs(insn, AARCH64_INSN_REGTYPE_RD, dst, AARCH64_INSN_REGTYPE_RN, src);
}

u32 aarch64_insn_gen_data2(enum aarch64_insn_register dst, enum aarch64_insn_register src,
			   enum aarch64_insn_register reg, enum aarch64_insn_variant variant,
			   enum aarch64_insn_data2_type type)
{
	static constexpr u32 base[] = {
		0x1ac00800, 0x1ac00c00,
		0x1ac02000, 0x1ac02400,
		0x1ac02800, 0x1ac02c00};
	if ((unsigned)type > AARCH64_INSN_DATA2_RORV) {
		pr_err("%s: unknown data2 encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	u32 insn = base[type];
	if (!variant_bits(__func__, variant, &insn))
		return AARCH64_BREAK_FAULT;
	// src is the dividend or the value to be shifted, and reg, written to Rm below, is the divisor
	// or the shift amount. Swapping them still encodes, but computes something else.
	insn = encode_regs(insn, AARCH64_INSN_REGTYPE_RD, dst, AARCH64_INSN_REGTYPE_RN, src);
	return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RM, insn, reg);
}

u32 aarch64_insn_gen_data3(enum aarch64_insn_register dst, enum aarch64_insn_register src,
			   enum aarch64_insn_register reg1, enum aarch64_insn_register reg2,
			   enum aarch64_insn_variant variant, enum aarch64_insn_data3_type type)
{
	u32 insn;
	switch (type) {
	case AARCH64_INSN_DATA3_MADD:
		insn = 0x1b000000;
		break;
	case AARCH64_INSN_DATA3_MSUB:
		insn = 0x1b008000;
		break;
	default:
		pr_err("%s: unknown data3 encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	if (!variant_bits(__func__, variant, &insn))
		return AARCH64_BREAK_FAULT;
	// src is the addend, not a factor: the result is src + reg1 * reg2, or src - reg1 * reg2 for
	// the subtracting form. With the zero register as src the first is a plain multiply.
	insn = encode_regs(insn, AARCH64_INSN_REGTYPE_RD, dst, AARCH64_INSN_REGTYPE_RA, src);
	return encode_regs(insn, AARCH64_INSN_REGTYPE_RN, reg1, AARCH64_INSN_REGTYPE_RM, reg2);
}

u32 aarch64_insn_gen_adr(unsigned long pc, unsigned long addr, enum aarch64_insn_register reg,
			 enum aarch64_insn_adr_type type)
{
	u32 insn;
	long offset;
	switch (type) {
	case AARCH64_INSN_ADR_TYPE_ADR:
		insn = ADR.value;
		offset = (long)(addr - pc);
		// Failure is marked with SZ_4G, which no accepted offset can equal, so both types share
		// the test after the switch.
		if (offset < -SZ_1M || offset >= SZ_1M)
			offset = SZ_4G;
		break;
	case AARCH64_INSN_ADR_TYPE_ADRP:
		insn = ADRP.value;
		// ADRP works from the page of pc, so both addresses are rounded down before the
		// subtraction. From 0x1ffc to 0x2000 is 4 bytes but one page, and the field gets 1.
		offset = (long)((addr & ~0xfffUL) - (pc & ~0xfffUL));
		if (offset < -SZ_4G || offset >= SZ_4G)
			offset = SZ_4G;
		else
			offset >>= 12;
		break;
	default:
		pr_err("%s: unknown adr encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	if (offset == SZ_4G) {
		pr_err("%s: offset out of range\n", __func__);
		return AARCH64_BREAK_FAULT;
	}
	insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, insn, reg);
	// offset is in bytes for ADR and in pages for ADRP by now; the same split 21-bit field takes
	// either.
	return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_ADR, insn, (u64)offset);
}

namespace {
// A run of ones, possibly shifted up (and non-zero).
bool range_of_ones(u64 val)
{
	// Shifts the run down to bit 0, where adding 1 must clear it completely: 0x38 becomes 7, and 8
	// & 7 is 0, while 0x28 becomes 5, and 6 & 5 is 4. val must not be zero, because counting
	// trailing zeros of zero is undefined.
	u64 sval = val >> __builtin_ctzll(val);
	return ((sval + 1) & sval) == 0;
}

// The bitmask-immediate fields (N, immr, imms) of a logical immediate, or the fault
// instruction for a value no rotation of a replicated run of ones gives.
u32 aarch64_encode_immediate(u64 imm, enum aarch64_insn_variant variant, u32 insn)
{
	unsigned esz;
	switch (variant) {
	case AARCH64_INSN_VARIANT_32BIT:
		esz = 32;
		break;
	case AARCH64_INSN_VARIANT_64BIT:
		insn |= SF_BIT;
		esz = 64;
		break;
	default:
		pr_err("%s: unknown variant encoding %d\n", __func__, variant);
		return AARCH64_BREAK_FAULT;
	}
	u64 mask = esz == 64 ? ~0ULL : (1ULL << esz) - 1;
	// All zeros and all ones have no encoding, and bits above a 32-bit operand cannot be
	// expressed. Ruling these out here also means that the repeated element found below is neither
	// empty nor full, which range_of_ones depends on.
	if (!imm || imm == mask || (imm & ~mask))
		return AARCH64_BREAK_FAULT;

	// The smallest element that the value repeats.
	for (unsigned tmp = esz / 2; tmp >= 2; tmp /= 2) {
		// Compares the two halves of the current element and halves it while they agree.
		// 0x0f0f0f0f0f0f0f0f agrees at 32, 16 and 8 bits but not at 4, where 0xf meets 0x0, so the
		// element size is 8.
		u64 emask = (1ULL << tmp) - 1;
		if ((imm & emask) != ((imm >> tmp) & emask))
			break;
		esz = tmp;
		mask = emask;
	}

	// A 32-bit and a 64-bit element both get an empty size prefix in imms; N is what tells them
	// apart.
	u32 n = esz == 64;
	imm &= mask;
	// For that value ones is 4 and esz is 8, so imms is 3 | 0xf << 4, cut to six bits: 0x33, or
	// 0b110011. The leading 110 means an eight-bit element and the trailing 011 a run of four.
	unsigned ones = (unsigned)__builtin_popcountll(imm);
	// imms carries the element size as a prefix of ones above a zero, then the run length.
	u32 imms = ((ones - 1) | (0xfU << __builtin_ffs((int)esz))) & 0x3f;

	unsigned ror;
	if (range_of_ones(imm)) {
		ror = (unsigned)__builtin_ctzll(imm);
	} else {
		// The run wraps round the element: its complement (within the element) is a
		// plain run whose top tells the rotation.
		imm |= ~mask;
		// Setting the bits above the element to one makes them zero in the complement, so only the
		// gap inside the element is tested. A second gap means that the value has no encoding.
		if (!range_of_ones(~imm))
			return AARCH64_BREAK_FAULT;
		// For the 32-bit value 0x80000001 the complement is 0x7ffffffe and fls64 gives 31, the bit
		// where the wrapped run begins. immr is then 32 - 31 = 1: two ones rotated right by one.
		ror = (unsigned)fls64(~imm);
	}
	// The hardware rotates right while ror counts how far the run sits to the left, hence the
	// subtraction. The mask turns a full turn into 0 when ror is 0.
	u32 immr = (esz - ror) & (esz - 1);

	insn = aarch64_insn_encode_immediate(AARCH64_INSN_IMM_N, insn, n);
	insn = aarch64_insn_encode_immediate(AARCH64_INSN_IMM_R, insn, immr);
	return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_S, insn, imms);
}
} // namespace

u32 aarch64_insn_gen_logical_immediate(enum aarch64_insn_logic_type type, enum aarch64_insn_variant variant,
				       enum aarch64_insn_register Rn, enum aarch64_insn_register Rd, u64 imm)
{
	u32 insn;
	// Only these four operations have an immediate form. For an inverted one, such as and with bit
	// clear, a caller can pass the complement of the immediate with the plain type.
	switch (type) {
	case AARCH64_INSN_LOGIC_AND:
		insn = 0x12000000;
		break;
	case AARCH64_INSN_LOGIC_ORR:
		insn = 0x32000000;
		break;
	case AARCH64_INSN_LOGIC_EOR:
		insn = 0x52000000;
		break;
	case AARCH64_INSN_LOGIC_AND_SETFLAGS:
		insn = 0x72000000;
		break;
	default:
		pr_err("%s: unknown logical encoding %d\n", __func__, type);
		return AARCH64_BREAK_FAULT;
	}
	insn = encode_regs(insn, AARCH64_INSN_REGTYPE_RD, Rd, AARCH64_INSN_REGTYPE_RN, Rn);
	return aarch64_encode_immediate(imm, variant, insn);
}

// The result is taken from the pair Rn:Rm, with Rn as the upper half. The same register in both
// places gives a rotate right.
u32 aarch64_insn_gen_extr(enum aarch64_insn_variant variant, enum aarch64_insn_register Rm,
			  enum aarch64_insn_register Rn, enum aarch64_insn_register Rd, u8 lsb)
{
	u32 insn = 0x13800000;
	if (!variant_bits(__func__, variant, &insn))
		return AARCH64_BREAK_FAULT;
	// As in the bitfield forms, N has to equal sf.
	if (variant == AARCH64_INSN_VARIANT_64BIT)
		insn |= N_BIT;
	insn = aarch64_insn_encode_immediate(AARCH64_INSN_IMM_S, insn, lsb);
	insn = encode_regs(insn, AARCH64_INSN_REGTYPE_RD, Rd, AARCH64_INSN_REGTYPE_RN, Rn);
	return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RM, insn, Rm);
}
