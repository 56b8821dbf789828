// The BPF compiler for AArch64: every program runs as native code. Instructions come from
// the A64 codec, which yields a trap word for any operand it refuses; the finished image
// is scanned for trap words before it may run. Portable: the host build compiles programs
// too and runs them on its A64 interpreter.
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/insn.h>
#include <asm/memory.h>
#include <ombri/bpf.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Messages that a program can provoke, printed once per boot.
#define jit_err_once(...) \
	({ \
		static bool __printed; \
		if (!__printed) { \
			__printed = true; \
			pr_err(__VA_ARGS__); \
		} \
	})

using reg_t = enum aarch64_insn_register;

// The last four slots of bpf2a64, past the registers a BPF program can name: x10 to x12 as scratch
// and x26 as the tail-call counter. The scratch ones are caller-saved, so no sequence may keep a
// value in them across a call; x26 is callee-saved, so the prologue has to push it.
constexpr int TMP_REG_1 = MAX_BPF_JIT_REG;
constexpr int TMP_REG_2 = MAX_BPF_JIT_REG + 1;
constexpr int TMP_REG_3 = MAX_BPF_JIT_REG + 2;
constexpr int TCALL_CNT = MAX_BPF_JIT_REG + 3;

// BPF registers to machine registers: R1-R5 are the argument registers, R6-R9 callee-saved.
constexpr reg_t bpf2a64[] = {
	AARCH64_INSN_REG_7, AARCH64_INSN_REG_0, AARCH64_INSN_REG_1, AARCH64_INSN_REG_2,
	AARCH64_INSN_REG_3, AARCH64_INSN_REG_4, AARCH64_INSN_REG_19, AARCH64_INSN_REG_20,
	AARCH64_INSN_REG_21, AARCH64_INSN_REG_22, AARCH64_INSN_REG_25, AARCH64_INSN_REG_9,
	AARCH64_INSN_REG_10, AARCH64_INSN_REG_11, AARCH64_INSN_REG_12, AARCH64_INSN_REG_26,
};

constexpr auto V32 = AARCH64_INSN_VARIANT_32BIT;
constexpr auto V64 = AARCH64_INSN_VARIANT_64BIT;
// FP is the machine's x29, not the BPF frame pointer, which lives in x25 and appears below as
// lower-case fp. SP and ZR share number 31 in the encoding, so the instruction form decides which
// of them is meant.
constexpr reg_t FP = AARCH64_INSN_REG_FP, LR = AARCH64_INSN_REG_LR, SP = AARCH64_INSN_REG_SP,
		ZR = AARCH64_INSN_REG_ZR, X0 = AARCH64_INSN_REG_0;

// Instructions before the stack adjustment; a tail call enters its target this far in.
constexpr int PROLOGUE_OFFSET = 7;
// The tail-call sequence, whose branches all go to its end.
constexpr int TAIL_CALL_LEN = 19;

// State of one compile, handed to every emitter. Positions and distances are counted in 32-bit
// instructions, not bytes. A null image marks the sizing pass.
struct jit_ctx {
	const struct bpf_prog *prog;
	int idx;
	int epilogue_offset;
	// prog->len + 1 entries: where each BPF instruction starts, counted from the start of the
	// body. The prologue is not included, because the sizing pass emits the body first.
	int *offset;
	u32 *image;
	u32 stack_size;
};

// Advances idx even without an image, which is how the sizing pass measures code. Both passes must
// therefore make the same sequence of calls.
inline void emit(u32 insn, struct jit_ctx *ctx)
{
	if (ctx->image)
		ctx->image[ctx->idx] = insn;
	ctx->idx++;
}

inline auto variant(bool is64) { return is64 ? V64 : V32; }

u32 a64_movewide(bool is64, reg_t rd, u16 imm, int shift, enum aarch64_insn_movewide_type type)
{
	return aarch64_insn_gen_movewide(rd, imm, shift, variant(is64), type);
}

// A 32-bit value (sign-extended for 64-bit forms) in the fewest moves.
void emit_a64_mov_i(bool is64, reg_t reg, s32 val, struct jit_ctx *ctx)
{
	// 0x12345678 takes MOVZ 0x5678 and then MOVK 0x1234 at bit 16; -2 takes the single MOVN 1.
	u16 hi = (u16)((u32)val >> 16), lo = (u16)(val & 0xffff);
	// With the top bit set the value starts from MOVN, whose ones above bit 31 are the sign
	// extension that the 64-bit form needs.
	if (hi & 0x8000) {
		if (hi == 0xffff) {
			emit(a64_movewide(is64, reg, (u16)~lo, 0, AARCH64_INSN_MOVEWIDE_INVERSE), ctx);
		} else {
			emit(a64_movewide(is64, reg, (u16)~hi, 16, AARCH64_INSN_MOVEWIDE_INVERSE), ctx);
			// MOVN has already left ones in the low half, so 0x8000ffff is complete after one
			// move.
			if (lo != 0xffff)
				emit(a64_movewide(is64, reg, lo, 0, AARCH64_INSN_MOVEWIDE_KEEP), ctx);
		}
	} else {
		emit(a64_movewide(is64, reg, lo, 0, AARCH64_INSN_MOVEWIDE_ZERO), ctx);
		if (hi)
			emit(a64_movewide(is64, reg, hi, 16, AARCH64_INSN_MOVEWIDE_KEEP), ctx);
	}
}

// Counts the 16-bit chunks that differ from the filler, zeros or ones, which is the number of
// moves needed when starting from it. 0xffffffffffff1234 counts 4 against zeros and 1 against
// ones.
int i64_i16_blocks(u64 val, bool inverse)
{
	return (((val >> 0) & 0xffff) != (inverse ? 0xffff : 0x0000)) +
	       (((val >> 16) & 0xffff) != (inverse ? 0xffff : 0x0000)) +
	       (((val >> 32) & 0xffff) != (inverse ? 0xffff : 0x0000)) +
	       (((val >> 48) & 0xffff) != (inverse ? 0xffff : 0x0000));
}

void emit_a64_mov_i64(reg_t reg, u64 val, struct jit_ctx *ctx)
{
	u64 nrm_tmp = val, rev_tmp = ~val;
	// A 32-bit move clears the upper half, so a value that fits never needs the 64-bit form:
	// 0xffffffff is one MOVN on the W register.
	if (!(nrm_tmp >> 32)) {
		emit_a64_mov_i(false, reg, (s32)(u32)val, ctx);
		return;
	}
	// Start from the filler that fewer chunks differ from.
	bool inverse = i64_i16_blocks(nrm_tmp, true) < i64_i16_blocks(nrm_tmp, false);
	// The highest chunk that differs from the filler takes the first move, which sets all the
	// others to the filler. For 0x0000123400005678 that is MOVZ 0x1234 at bit 32; the chunk at 16
	// is skipped and MOVK 0x5678 ends it. All ones leaves lead at 0, where the leading-zero count
	// would be undefined, so shift is set to 0 directly.
	u64 lead = inverse ? rev_tmp : nrm_tmp;
	int shift = lead ? (63 - __builtin_clzll(lead)) / 16 * 16 : 0;
	if (inverse)
		emit(a64_movewide(true, reg, (u16)(rev_tmp >> shift), shift, AARCH64_INSN_MOVEWIDE_INVERSE), ctx);
	else
		emit(a64_movewide(true, reg, (u16)(nrm_tmp >> shift), shift, AARCH64_INSN_MOVEWIDE_ZERO), ctx);
	for (shift -= 16; shift >= 0; shift -= 16)
		if (((nrm_tmp >> shift) & 0xffff) != (inverse ? 0xffff : 0x0000))
			emit(a64_movewide(true, reg, (u16)(nrm_tmp >> shift), shift, AARCH64_INSN_MOVEWIDE_KEEP), ctx);
}

// A kernel address in exactly three moves, so that every pass emits the same length; bits
// 48 to 63 come out as ones, as kernel addresses have them.
void emit_addr_mov_i64(reg_t reg, u64 val, struct jit_ctx *ctx)
{
	// For 0xffffff8000123456: MOVN 0xcba9 gives 0xffffffffffff3456, then MOVK puts 0x0012 at bit
	// 16 and 0xff80 at bit 32. No chunk is skipped, even when it already matches.
	emit(a64_movewide(true, reg, (u16)~val, 0, AARCH64_INSN_MOVEWIDE_INVERSE), ctx);
	for (int shift = 16; shift < 48; shift += 16)
		emit(a64_movewide(true, reg, (u16)(val >> shift), shift, AARCH64_INSN_MOVEWIDE_KEEP), ctx);
}

u32 a64_mov(bool is64, reg_t rd, reg_t rn)
{
	// Register 31 means ZR in the ORR form, so a move to or from SP has to be an ADD of 0.
	if (rd == SP || rn == SP)
		return aarch64_insn_gen_add_sub_imm(rd, rn, 0, variant(is64), AARCH64_INSN_ADSB_ADD);
	return aarch64_insn_gen_logical_shifted_reg(rd, ZR, rn, 0, variant(is64), AARCH64_INSN_LOGIC_ORR);
}

u32 a64_push(reg_t r1, reg_t r2)
{
	// Pushing pairs keeps SP 16-byte aligned, as the hardware can require for any access through
	// it. Pops must name the same pairs in reverse order.
	return aarch64_insn_gen_load_store_pair(r1, r2, SP, -16, V64, AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX);
}

u32 a64_pop(reg_t r1, reg_t r2)
{
	return aarch64_insn_gen_load_store_pair(r1, r2, SP, 16, V64, AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX);
}

u32 a64_cmp(bool is64, reg_t rn, reg_t rm)
{
	// A subtraction that discards its result, so a condition tested afterwards reads as rn COND
	// rm.
	return aarch64_insn_gen_add_sub_shifted_reg(ZR, rn, rm, 0, variant(is64), AARCH64_INSN_ADSB_SUB_SETFLAGS);
}

int bpf2a64_offset(int bpf_to, int bpf_from, const struct jit_ctx *ctx)
{
	// With offset[2] = 5 and a jump in BPF instruction 4 where offset[5] = 9, the branch is word 8
	// and the distance is -3. The sizing pass has not filled entry bpf_from + 1 yet, so distances
	// there mean nothing; only the instruction count matters.
	int to = ctx->offset[bpf_to];
	// The branch is the last machine instruction of the BPF one.
	int from = ctx->offset[bpf_from + 1] - 1;
	return to - from;
}

// Measured from the next word to be emitted, so it must be taken when that word is the branch
// itself. The epilogue index was found with body before prologue, but the sum is the same in image
// order.
int epilogue_offset(const struct jit_ctx *ctx) { return ctx->epilogue_offset - ctx->idx; }

// Branch reach in instructions: 19 signed bits for conditional branches (1 MiB either way), 26 for
// the plain branch (128 MiB either way).
bool is_imm19(int imm) { return imm >= -(1 << 18) && imm < (1 << 18); }
bool is_imm26(int imm) { return imm >= -(1 << 25) && imm < (1 << 25); }

u32 a64_b(int off) { return aarch64_insn_gen_branch_imm(0, (unsigned long)(long)off * 4, AARCH64_INSN_BRANCH_NOLINK); }
u32 a64_b_cond(enum aarch64_insn_condition cond, int off)
{
	// Generated from a base high enough that a backward branch stays a positive address.
	const unsigned long base = 1UL << 40;
	return aarch64_insn_gen_cond_branch_imm(base, base + (unsigned long)(long)off * 4, cond);
}
// Tests the register directly and leaves the condition flags alone.
u32 a64_cbz(bool is64, reg_t rt, int off, bool nonzero)
{
	const unsigned long base = 1UL << 40;
	return aarch64_insn_gen_comp_branch_imm(base, base + (unsigned long)(long)off * 4, rt, variant(is64),
						nonzero ? AARCH64_INSN_BRANCH_COMP_NONZERO : AARCH64_INSN_BRANCH_COMP_ZERO);
}

bool use_tail_call_counter(const struct bpf_prog *prog) { return !bpf_prog_was_classic(prog); }

// Saves the registers the program will use and sets up its stack. Both passes run it, and the code
// pass ignores the result because the sizing pass has already checked the same length.
int build_prologue(struct jit_ctx *ctx)
{
	const struct bpf_prog *prog = ctx->prog;
	const reg_t r6 = bpf2a64[BPF_REG_6], r7 = bpf2a64[BPF_REG_7], r8 = bpf2a64[BPF_REG_8],
		    r9 = bpf2a64[BPF_REG_9], fp = bpf2a64[BPF_REG_FP], tcc = bpf2a64[TCALL_CNT];
	const int idx0 = ctx->idx;
	emit(a64_push(FP, LR), ctx);
	emit(a64_mov(true, FP, SP), ctx);
	emit(a64_push(r6, r7), ctx);
	emit(a64_push(r8, r9), ctx);
	emit(a64_push(fp, tcc), ctx);
	// The BPF frame pointer is the top of the program's stack, taken before SP moves down; the
	// program addresses its stack at negative offsets from it.
	emit(a64_mov(true, fp, SP), ctx);
	// Converted classic programs cannot tail-call and so need no counter; only where the
	// counter is set does a tail call enter at the fixed offset, so only there is the
	// length checked.
	if (use_tail_call_counter(prog)) {
		// The seventh and last instruction that a tail call jumps over. Were it run again, each
		// tail call would reset the counter and a chain could go on without limit.
		emit(a64_movewide(true, tcc, 0, 0, AARCH64_INSN_MOVEWIDE_ZERO), ctx);
		int cur_offset = ctx->idx - idx0;
		if (cur_offset != PROLOGUE_OFFSET) {
			jit_err_once("bpf_jit: PROLOGUE_OFFSET = %d, expected %d!\n", cur_offset, PROLOGUE_OFFSET);
			return -1;
		}
	}
	// A depth of 40 becomes 48, which keeps SP 16-byte aligned. The sizing pass reaches this only
	// after the body, so tail calls were sized with a stack of 0; the adjustment is one
	// instruction whatever its value.
	ctx->stack_size = round_up(prog->aux->stack_depth, 16U);
	// Lies beyond the tail-call entry point, so a program entered by a tail call still reserves
	// its own stack size.
	emit(aarch64_insn_gen_add_sub_imm(SP, SP, (int)ctx->stack_size, V64, AARCH64_INSN_ADSB_SUB), ctx);
	return 0;
}

// Jumps into another program from the array in R2 at the index in R3, reusing this frame. When a
// check fails, control goes on to the next BPF instruction.
int emit_bpf_tail_call(struct jit_ctx *ctx)
{
	const reg_t r2 = bpf2a64[BPF_REG_2], r3 = bpf2a64[BPF_REG_3], tmp = bpf2a64[TMP_REG_1],
		    prg = bpf2a64[TMP_REG_2], tcc = bpf2a64[TCALL_CNT];
	const int idx0 = ctx->idx;
	// Distance from the instruction about to be emitted to the end of the sequence. It is
	// evaluated before emit moves idx: the first branch is the fifth instruction, so it gets 19 -
	// 4 = 15.
	auto out = [&] { return idx0 + TAIL_CALL_LEN - ctx->idx; };

	// if (index >= array->map.max_entries) goto out;
	emit_a64_mov_i64(tmp, offsetof(struct bpf_array, map.max_entries), ctx);
	emit(aarch64_insn_gen_load_store_reg(tmp, r2, tmp, AARCH64_INSN_SIZE_32, AARCH64_INSN_LDST_LOAD_REG_OFFSET), ctx);
	// Clears the upper half of the index. The comparison looks at 32 bits but the scaling below
	// uses all 64, so leftover high bits would escape the bounds check.
	emit(a64_mov(false, r3, r3), ctx);
	emit(a64_cmp(false, r3, tmp), ctx);
	emit(a64_b_cond(AARCH64_INSN_COND_CS, out()), ctx);
	// if (tail_call_cnt > MAX_TAIL_CALL_CNT) goto out; tail_call_cnt++;
	emit_a64_mov_i64(tmp, MAX_TAIL_CALL_CNT, ctx);
	emit(a64_cmp(true, tcc, tmp), ctx);
	// Counts from 0 up to and including MAX_TAIL_CALL_CNT pass, so a chain can make one tail call
	// more than that constant.
	emit(a64_b_cond(AARCH64_INSN_COND_HI, out()), ctx);
	emit(aarch64_insn_gen_add_sub_imm(tcc, tcc, 1, V64, AARCH64_INSN_ADSB_ADD), ctx);
	// prog = array->ptrs[index]; if (prog == NULL) goto out;
	emit_a64_mov_i64(tmp, offsetof(struct bpf_array, ptrs), ctx);
	emit(aarch64_insn_gen_add_sub_shifted_reg(tmp, r2, tmp, 0, V64, AARCH64_INSN_ADSB_ADD), ctx);
	// A left shift by 3 written as UBFM with 61 and 60, scaling the index to 8-byte pointers.
	emit(aarch64_insn_gen_bitfield(prg, r3, 64 - 3, 63 - 3, V64, AARCH64_INSN_BITFIELD_MOVE_UNSIGNED), ctx);
	emit(aarch64_insn_gen_load_store_reg(prg, tmp, prg, AARCH64_INSN_SIZE_64, AARCH64_INSN_LDST_LOAD_REG_OFFSET), ctx);
	// An empty slot falls through to the next instruction, with the counter already raised.
	emit(a64_cbz(true, prg, out(), false), ctx);
	// goto *(prog->bpf_func + prologue_offset), in this frame with its counter.
	emit_a64_mov_i64(tmp, offsetof(struct bpf_prog, bpf_func), ctx);
	emit(aarch64_insn_gen_load_store_reg(tmp, prg, tmp, AARCH64_INSN_SIZE_64, AARCH64_INSN_LDST_LOAD_REG_OFFSET), ctx);
	emit(aarch64_insn_gen_add_sub_imm(tmp, tmp, PROLOGUE_OFFSET * 4, V64, AARCH64_INSN_ADSB_ADD), ctx);
	// Only this program's stack is given back. The saved registers stay where they are, because
	// the target skips its own pushes and its epilogue pops these.
	emit(aarch64_insn_gen_add_sub_imm(SP, SP, (int)ctx->stack_size, V64, AARCH64_INSN_ADSB_ADD), ctx);
	emit(aarch64_insn_gen_branch_reg(tmp, AARCH64_INSN_BRANCH_NOLINK), ctx);
	// out:
	if (out() != 0) {
		jit_err_once("bpf_jit: tail_call out_offset = %d, expected %d!\n", ctx->idx - idx0, TAIL_CALL_LEN);
		return -1;
	}
	return 0;
}

// Undoes the prologue in reverse: the stack first, then the pairs from last pushed to first. A
// tail-called program ends in its own epilogue, so every program must push the same pairs in the
// same order.
void build_epilogue(struct jit_ctx *ctx)
{
	const reg_t r0 = bpf2a64[BPF_REG_0], r6 = bpf2a64[BPF_REG_6], r7 = bpf2a64[BPF_REG_7],
		    r8 = bpf2a64[BPF_REG_8], r9 = bpf2a64[BPF_REG_9], fp = bpf2a64[BPF_REG_FP],
		    tcc = bpf2a64[TCALL_CNT];
	emit(aarch64_insn_gen_add_sub_imm(SP, SP, (int)ctx->stack_size, V64, AARCH64_INSN_ADSB_ADD), ctx);
	emit(a64_pop(fp, tcc), ctx);
	emit(a64_pop(r8, r9), ctx);
	emit(a64_pop(r6, r7), ctx);
	emit(a64_pop(FP, LR), ctx);
	// BPF R0 lives in x7, since x0 holds R1, so the result has to move to where the C caller
	// expects it.
	emit(a64_mov(true, X0, r0), ctx);
	emit(aarch64_insn_gen_branch_reg(LR, AARCH64_INSN_BRANCH_RETURN), ctx);
}

enum aarch64_insn_size_type ldst_size(u8 code)
{
	switch (BPF_SIZE(code)) {
	case BPF_B: return AARCH64_INSN_SIZE_8;
	case BPF_H: return AARCH64_INSN_SIZE_16;
	case BPF_W: return AARCH64_INSN_SIZE_32;
	default: return AARCH64_INSN_SIZE_64;
	}
}

// Unsigned comparisons map to HI, CC, CS and LS, signed ones to GT, LT, GE and LE. JSET shares NE
// with JNE because its AND clears the zero flag when any tested bit is set. An unknown op leaves
// *cond unwritten.
bool jmp_cond(u8 op, enum aarch64_insn_condition *cond)
{
	switch (op) {
	case BPF_JEQ: *cond = AARCH64_INSN_COND_EQ; return true;
	case BPF_JGT: *cond = AARCH64_INSN_COND_HI; return true;
	case BPF_JLT: *cond = AARCH64_INSN_COND_CC; return true;
	case BPF_JGE: *cond = AARCH64_INSN_COND_CS; return true;
	case BPF_JLE: *cond = AARCH64_INSN_COND_LS; return true;
	case BPF_JSET:
	case BPF_JNE: *cond = AARCH64_INSN_COND_NE; return true;
	case BPF_JSGT: *cond = AARCH64_INSN_COND_GT; return true;
	case BPF_JSLT: *cond = AARCH64_INSN_COND_LT; return true;
	case BPF_JSGE: *cond = AARCH64_INSN_COND_GE; return true;
	case BPF_JSLE: *cond = AARCH64_INSN_COND_LE; return true;
	default: return false;
	}
}

// Decides between one instruction and a four-instruction loop for an atomic add, so the answer
// must be the same in every pass over a program.
bool cpu_has_lse(void) { return cpus_have_const_cap(ARM64_HAS_LSE_ATOMICS); }

// The codec's exclusive pair carries acquire and release; the program's atomic add orders
// nothing (as STADD does not), so the plain LDXR and STXR do.
constexpr u32 A64_EXCLUSIVE_ORDERED = 1u << 15;
u32 a64_ldxr(enum aarch64_insn_size_type size, reg_t rt, reg_t rn)
{
	u32 insn = aarch64_insn_gen_load_store_ex(rt, rn, ZR, size, AARCH64_INSN_LDST_LOAD_EX);
	// A refusal is passed on unmasked; clearing a bit in the trap word would hide it from
	// validate_code.
	return insn == AARCH64_BREAK_FAULT ? insn : insn & ~A64_EXCLUSIVE_ORDERED;
}
// rs receives the store's status, 0 when it succeeded.
u32 a64_stxr(enum aarch64_insn_size_type size, reg_t rt, reg_t rn, reg_t rs)
{
	u32 insn = aarch64_insn_gen_load_store_ex(rt, rn, rs, size, AARCH64_INSN_LDST_STORE_EX);
	return insn == AARCH64_BREAK_FAULT ? insn : insn & ~A64_EXCLUSIVE_ORDERED;
}

// One BPF instruction: 0, 1 when it took the next slot too, negative on failure.
int build_insn(const struct bpf_insn *insn, struct jit_ctx *ctx, bool extra_pass)
{
	const u8 code = insn->code;
	const reg_t dst = bpf2a64[insn->dst_reg], src = bpf2a64[insn->src_reg], tmp = bpf2a64[TMP_REG_1],
		    tmp2 = bpf2a64[TMP_REG_2], tmp3 = bpf2a64[TMP_REG_3];
	const s16 off = insn->off;
	const s32 imm = insn->imm;
	const int i = (int)(insn - ctx->prog->insnsi);
	// BPF_JMP compares 64 bits and BPF_JMP32 compares 32, just as ALU64 and ALU differ.
	const bool is64 = BPF_CLASS(code) == BPF_ALU64 || BPF_CLASS(code) == BPF_JMP;
	const auto v = variant(is64);
	int jmp_offset;

	switch (code) {
	// dst = src
	case BPF_ALU | BPF_MOV | BPF_X:
	case BPF_ALU64 | BPF_MOV | BPF_X:
		emit(a64_mov(is64, dst, src), ctx);
		break;
	case BPF_ALU | BPF_ADD | BPF_X:
	case BPF_ALU64 | BPF_ADD | BPF_X:
		emit(aarch64_insn_gen_add_sub_shifted_reg(dst, dst, src, 0, v, AARCH64_INSN_ADSB_ADD), ctx);
		break;
	case BPF_ALU | BPF_SUB | BPF_X:
	case BPF_ALU64 | BPF_SUB | BPF_X:
		emit(aarch64_insn_gen_add_sub_shifted_reg(dst, dst, src, 0, v, AARCH64_INSN_ADSB_SUB), ctx);
		break;
	case BPF_ALU | BPF_AND | BPF_X:
	case BPF_ALU64 | BPF_AND | BPF_X:
		emit(aarch64_insn_gen_logical_shifted_reg(dst, dst, src, 0, v, AARCH64_INSN_LOGIC_AND), ctx);
		break;
	case BPF_ALU | BPF_OR | BPF_X:
	case BPF_ALU64 | BPF_OR | BPF_X:
		emit(aarch64_insn_gen_logical_shifted_reg(dst, dst, src, 0, v, AARCH64_INSN_LOGIC_ORR), ctx);
		break;
	case BPF_ALU | BPF_XOR | BPF_X:
	case BPF_ALU64 | BPF_XOR | BPF_X:
		emit(aarch64_insn_gen_logical_shifted_reg(dst, dst, src, 0, v, AARCH64_INSN_LOGIC_EOR), ctx);
		break;
	case BPF_ALU | BPF_MUL | BPF_X:
	case BPF_ALU64 | BPF_MUL | BPF_X:
		// A multiply is MADD with the zero register as the addend.
		emit(aarch64_insn_gen_data3(dst, ZR, dst, src, v, AARCH64_INSN_DATA3_MADD), ctx);
		break;
	// Division by zero gives 0 and modulo by zero leaves dst, as UDIV and MSUB do.
	case BPF_ALU | BPF_DIV | BPF_X:
	case BPF_ALU64 | BPF_DIV | BPF_X:
		emit(aarch64_insn_gen_data2(dst, dst, src, v, AARCH64_INSN_DATA2_UDIV), ctx);
		break;
	case BPF_ALU | BPF_MOD | BPF_X:
	case BPF_ALU64 | BPF_MOD | BPF_X:
		// The quotient goes to a scratch register because MSUB still needs dst: 17 mod 5 gives 3,
		// then 17 - 3 * 5 = 2.
		emit(aarch64_insn_gen_data2(tmp, dst, src, v, AARCH64_INSN_DATA2_UDIV), ctx);
		emit(aarch64_insn_gen_data3(dst, dst, tmp, src, v, AARCH64_INSN_DATA3_MSUB), ctx);
		break;
	case BPF_ALU | BPF_LSH | BPF_X:
	case BPF_ALU64 | BPF_LSH | BPF_X:
		emit(aarch64_insn_gen_data2(dst, dst, src, v, AARCH64_INSN_DATA2_LSLV), ctx);
		break;
	case BPF_ALU | BPF_RSH | BPF_X:
	case BPF_ALU64 | BPF_RSH | BPF_X:
		emit(aarch64_insn_gen_data2(dst, dst, src, v, AARCH64_INSN_DATA2_LSRV), ctx);
		break;
	case BPF_ALU | BPF_ARSH | BPF_X:
	case BPF_ALU64 | BPF_ARSH | BPF_X:
		emit(aarch64_insn_gen_data2(dst, dst, src, v, AARCH64_INSN_DATA2_ASRV), ctx);
		break;
	case BPF_ALU | BPF_NEG:
	case BPF_ALU64 | BPF_NEG:
		emit(aarch64_insn_gen_add_sub_shifted_reg(dst, ZR, dst, 0, v, AARCH64_INSN_ADSB_SUB), ctx);
		break;
	case BPF_ALU | BPF_END | BPF_TO_LE:
	case BPF_ALU | BPF_END | BPF_TO_BE:
		if (BPF_SRC(code) == BPF_TO_BE) {
			switch (imm) {
			case 16:
				// REV16 swaps the bytes within each halfword, so the upper one has to be cut off:
				// 0xaabb1122 becomes 0xbbaa2211 and then 0x2211.
				emit(aarch64_insn_gen_data1(dst, dst, V32, AARCH64_INSN_DATA1_REVERSE_16), ctx);
				emit(aarch64_insn_gen_bitfield(dst, dst, 0, 15, V32, AARCH64_INSN_BITFIELD_MOVE_UNSIGNED), ctx);
				break;
			case 32:
				emit(aarch64_insn_gen_data1(dst, dst, V32, AARCH64_INSN_DATA1_REVERSE_32), ctx);
				break;
			case 64:
				emit(aarch64_insn_gen_data1(dst, dst, V64, AARCH64_INSN_DATA1_REVERSE_64), ctx);
				break;
			}
		} else {
			// Registers already hold little-endian order, so only the truncation is left to do.
			// The 64-bit case emits nothing, and the next BPF instruction then starts at the same
			// offset.
			switch (imm) {
			case 16:
				emit(aarch64_insn_gen_bitfield(dst, dst, 0, 15, V32, AARCH64_INSN_BITFIELD_MOVE_UNSIGNED), ctx);
				break;
			case 32:
				emit(aarch64_insn_gen_bitfield(dst, dst, 0, 31, V32, AARCH64_INSN_BITFIELD_MOVE_UNSIGNED), ctx);
				break;
			case 64:
				break;
			}
		}
		break;
	// dst = imm
	case BPF_ALU | BPF_MOV | BPF_K:
	case BPF_ALU64 | BPF_MOV | BPF_K:
		emit_a64_mov_i(is64, dst, imm, ctx);
		break;
	case BPF_ALU | BPF_ADD | BPF_K:
	case BPF_ALU64 | BPF_ADD | BPF_K:
	case BPF_ALU | BPF_SUB | BPF_K:
	case BPF_ALU64 | BPF_SUB | BPF_K:
	case BPF_ALU | BPF_AND | BPF_K:
	case BPF_ALU64 | BPF_AND | BPF_K:
	case BPF_ALU | BPF_OR | BPF_K:
	case BPF_ALU64 | BPF_OR | BPF_K:
	case BPF_ALU | BPF_XOR | BPF_K:
	case BPF_ALU64 | BPF_XOR | BPF_K:
	case BPF_ALU | BPF_MUL | BPF_K:
	case BPF_ALU64 | BPF_MUL | BPF_K:
	case BPF_ALU | BPF_DIV | BPF_K:
	case BPF_ALU64 | BPF_DIV | BPF_K:
	case BPF_ALU | BPF_MOD | BPF_K:
	case BPF_ALU64 | BPF_MOD | BPF_K: {
		// The immediate is loaded into a register whatever its size, so one path serves every
		// operation. The 64-bit form sign-extends it.
		emit_a64_mov_i(is64, tmp, imm, ctx);
		switch (BPF_OP(code)) {
		case BPF_ADD:
			emit(aarch64_insn_gen_add_sub_shifted_reg(dst, dst, tmp, 0, v, AARCH64_INSN_ADSB_ADD), ctx);
			break;
		case BPF_SUB:
			emit(aarch64_insn_gen_add_sub_shifted_reg(dst, dst, tmp, 0, v, AARCH64_INSN_ADSB_SUB), ctx);
			break;
		case BPF_AND:
			emit(aarch64_insn_gen_logical_shifted_reg(dst, dst, tmp, 0, v, AARCH64_INSN_LOGIC_AND), ctx);
			break;
		case BPF_OR:
			emit(aarch64_insn_gen_logical_shifted_reg(dst, dst, tmp, 0, v, AARCH64_INSN_LOGIC_ORR), ctx);
			break;
		case BPF_XOR:
			emit(aarch64_insn_gen_logical_shifted_reg(dst, dst, tmp, 0, v, AARCH64_INSN_LOGIC_EOR), ctx);
			break;
		case BPF_MUL:
			emit(aarch64_insn_gen_data3(dst, ZR, dst, tmp, v, AARCH64_INSN_DATA3_MADD), ctx);
			break;
		case BPF_DIV:
			emit(aarch64_insn_gen_data2(dst, dst, tmp, v, AARCH64_INSN_DATA2_UDIV), ctx);
			break;
		case BPF_MOD:
			// tmp holds the divisor here, so the quotient needs the second scratch register.
			emit(aarch64_insn_gen_data2(tmp2, dst, tmp, v, AARCH64_INSN_DATA2_UDIV), ctx);
			emit(aarch64_insn_gen_data3(dst, dst, tmp2, tmp, v, AARCH64_INSN_DATA3_MSUB), ctx);
			break;
		}
		break;
	}
	case BPF_ALU | BPF_LSH | BPF_K:
	case BPF_ALU64 | BPF_LSH | BPF_K: {
		int bits = is64 ? 64 : 32;
		// LSL as UBFM: a 32-bit shift by 8 gives 24 and 23. For a shift by 0 the modulo turns 32
		// into 0, which leaves a plain copy; 32 itself is not encodable.
		emit(aarch64_insn_gen_bitfield(dst, dst, (bits - imm) % bits, bits - 1 - imm, v,
					       AARCH64_INSN_BITFIELD_MOVE_UNSIGNED),
		     ctx);
		break;
	}
	case BPF_ALU | BPF_RSH | BPF_K:
	case BPF_ALU64 | BPF_RSH | BPF_K:
		emit(aarch64_insn_gen_bitfield(dst, dst, imm, is64 ? 63 : 31, v, AARCH64_INSN_BITFIELD_MOVE_UNSIGNED), ctx);
		break;
	case BPF_ALU | BPF_ARSH | BPF_K:
	case BPF_ALU64 | BPF_ARSH | BPF_K:
		// The signed bitfield move fills the vacated bits with copies of the sign bit.
		emit(aarch64_insn_gen_bitfield(dst, dst, imm, is64 ? 63 : 31, v, AARCH64_INSN_BITFIELD_MOVE_SIGNED), ctx);
		break;

	// JUMP off
	case BPF_JMP | BPF_JA:
		// BPF jump offsets count from the following instruction, hence the + 1; an offset of 0
		// goes to the next one.
		jmp_offset = bpf2a64_offset(i + off + 1, i, ctx);
		if (!is_imm26(jmp_offset)) {
			pr_err("bpf_jit: [%2d] imm=%d(0x%x) out of range\n", i, jmp_offset, jmp_offset);
			return -EINVAL;
		}
		emit(a64_b(jmp_offset), ctx);
		break;
	// IF (dst COND src) JUMP off
	case BPF_JMP | BPF_JEQ | BPF_X:
	case BPF_JMP | BPF_JGT | BPF_X:
	case BPF_JMP | BPF_JLT | BPF_X:
	case BPF_JMP | BPF_JGE | BPF_X:
	case BPF_JMP | BPF_JLE | BPF_X:
	case BPF_JMP | BPF_JNE | BPF_X:
	case BPF_JMP | BPF_JSGT | BPF_X:
	case BPF_JMP | BPF_JSLT | BPF_X:
	case BPF_JMP | BPF_JSGE | BPF_X:
	case BPF_JMP | BPF_JSLE | BPF_X:
	case BPF_JMP | BPF_JSET | BPF_X:
	case BPF_JMP32 | BPF_JEQ | BPF_X:
	case BPF_JMP32 | BPF_JGT | BPF_X:
	case BPF_JMP32 | BPF_JLT | BPF_X:
	case BPF_JMP32 | BPF_JGE | BPF_X:
	case BPF_JMP32 | BPF_JLE | BPF_X:
	case BPF_JMP32 | BPF_JNE | BPF_X:
	case BPF_JMP32 | BPF_JSGT | BPF_X:
	case BPF_JMP32 | BPF_JSLT | BPF_X:
	case BPF_JMP32 | BPF_JSGE | BPF_X:
	case BPF_JMP32 | BPF_JSLE | BPF_X:
	case BPF_JMP32 | BPF_JSET | BPF_X:
	case BPF_JMP | BPF_JEQ | BPF_K:
	case BPF_JMP | BPF_JGT | BPF_K:
	case BPF_JMP | BPF_JLT | BPF_K:
	case BPF_JMP | BPF_JGE | BPF_K:
	case BPF_JMP | BPF_JLE | BPF_K:
	case BPF_JMP | BPF_JNE | BPF_K:
	case BPF_JMP | BPF_JSGT | BPF_K:
	case BPF_JMP | BPF_JSLT | BPF_K:
	case BPF_JMP | BPF_JSGE | BPF_K:
	case BPF_JMP | BPF_JSLE | BPF_K:
	case BPF_JMP | BPF_JSET | BPF_K:
	case BPF_JMP32 | BPF_JEQ | BPF_K:
	case BPF_JMP32 | BPF_JGT | BPF_K:
	case BPF_JMP32 | BPF_JLT | BPF_K:
	case BPF_JMP32 | BPF_JGE | BPF_K:
	case BPF_JMP32 | BPF_JLE | BPF_K:
	case BPF_JMP32 | BPF_JNE | BPF_K:
	case BPF_JMP32 | BPF_JSGT | BPF_K:
	case BPF_JMP32 | BPF_JSLT | BPF_K:
	case BPF_JMP32 | BPF_JSGE | BPF_K:
	case BPF_JMP32 | BPF_JSLE | BPF_K:
	case BPF_JMP32 | BPF_JSET | BPF_K: {
		reg_t rhs = src;
		if (BPF_SRC(code) == BPF_K) {
			// Sign-extended for 64-bit jumps, also when the comparison is unsigned: an immediate
			// of -1 compares as 0xffffffffffffffff.
			emit_a64_mov_i(is64, tmp, imm, ctx);
			rhs = tmp;
		}
		if (BPF_OP(code) == BPF_JSET)
			emit(aarch64_insn_gen_logical_shifted_reg(ZR, dst, rhs, 0, v, AARCH64_INSN_LOGIC_AND_SETFLAGS), ctx);
		else
			emit(a64_cmp(is64, dst, rhs), ctx);
		jmp_offset = bpf2a64_offset(i + off + 1, i, ctx);
		if (!is_imm19(jmp_offset)) {
			pr_err("bpf_jit: [%2d] imm=%d(0x%x) out of range\n", i, jmp_offset, jmp_offset);
			return -EINVAL;
		}
		enum aarch64_insn_condition jmp_cond_code;
		// The result can be ignored because every operation in the case labels above is one that
		// jmp_cond knows.
		jmp_cond(BPF_OP(code), &jmp_cond_code);
		emit(a64_b_cond(jmp_cond_code, jmp_offset), ctx);
		break;
	}
	// function call
	case BPF_JMP | BPF_CALL: {
		u64 func_addr;
		bool func_addr_fixed;
		// A subprogram's address may not be final until the extra pass. The move below therefore
		// has a fixed length, so filling in the real address shifts nothing after it.
		int ret = bpf_jit_get_func_addr(ctx->prog, insn, extra_pass, &func_addr, &func_addr_fixed);
		if (ret < 0)
			return ret;
		emit_addr_mov_i64(tmp, func_addr, ctx);
		emit(aarch64_insn_gen_branch_reg(tmp, AARCH64_INSN_BRANCH_LINK), ctx);
		// The callee returns in x0, while BPF R0 is x7.
		emit(a64_mov(true, bpf2a64[BPF_REG_0], X0), ctx);
		break;
	}
	// tail call
	case BPF_JMP | BPF_TAIL_CALL:
		if (emit_bpf_tail_call(ctx))
			return -EFAULT;
		break;
	// function return
	case BPF_JMP | BPF_EXIT:
		// The last instruction falls through to the epilogue.
		if (i == (int)ctx->prog->len - 1)
			break;
		// No instruction precedes the branch in this case, so the current index is the branch's
		// own.
		jmp_offset = epilogue_offset(ctx);
		if (!is_imm26(jmp_offset)) {
			pr_err("bpf_jit: [%2d] imm=%d(0x%x) out of range\n", i, jmp_offset, jmp_offset);
			return -EINVAL;
		}
		emit(a64_b(jmp_offset), ctx);
		break;

	// dst = imm64
	case BPF_LD | BPF_IMM | BPF_DW: {
		const struct bpf_insn insn1 = insn[1];
		// The cast of the low half to u32 keeps a negative imm from spreading ones over the upper
		// half.
		u64 imm64 = ((u64)(u32)insn1.imm << 32) | (u32)imm;
		emit_a64_mov_i64(dst, imm64, ctx);
		// Tells build_body to step over the second slot, which holds only the high half.
		return 1;
	}

	// LDX: dst = *(size *)(src + off)
	case BPF_LDX | BPF_MEM | BPF_W:
	case BPF_LDX | BPF_MEM | BPF_H:
	case BPF_LDX | BPF_MEM | BPF_B:
	case BPF_LDX | BPF_MEM | BPF_DW:
		// The offset goes through a register even when it is 0, and is sign-extended so that
		// negative offsets reach below src.
		emit_a64_mov_i(true, tmp, off, ctx);
		emit(aarch64_insn_gen_load_store_reg(dst, src, tmp, ldst_size(code), AARCH64_INSN_LDST_LOAD_REG_OFFSET), ctx);
		break;

	// speculation barrier: the CPUs this kernel runs on need none here
	case BPF_ST | BPF_NOSPEC:
		break;

	// ST: *(size *)(dst + off) = imm
	case BPF_ST | BPF_MEM | BPF_W:
	case BPF_ST | BPF_MEM | BPF_H:
	case BPF_ST | BPF_MEM | BPF_B:
	case BPF_ST | BPF_MEM | BPF_DW:
		// Sign-extended to 64 bits for a BPF_DW store; narrower stores write only the low bytes.
		emit_a64_mov_i(true, tmp, imm, ctx);
		emit_a64_mov_i(true, tmp2, off, ctx);
		emit(aarch64_insn_gen_load_store_reg(tmp, dst, tmp2, ldst_size(code), AARCH64_INSN_LDST_STORE_REG_OFFSET), ctx);
		break;

	// STX: *(size *)(dst + off) = src
	case BPF_STX | BPF_MEM | BPF_W:
	case BPF_STX | BPF_MEM | BPF_H:
	case BPF_STX | BPF_MEM | BPF_B:
	case BPF_STX | BPF_MEM | BPF_DW:
		emit_a64_mov_i(true, tmp, off, ctx);
		emit(aarch64_insn_gen_load_store_reg(src, dst, tmp, ldst_size(code), AARCH64_INSN_LDST_STORE_REG_OFFSET), ctx);
		break;

	// STX XADD: lock *(u32 *)(dst + off) += src, and the same for u64
	case BPF_STX | BPF_XADD | BPF_W:
	case BPF_STX | BPF_XADD | BPF_DW: {
		reg_t reg = dst;
		const auto size = ldst_size(code);
		const bool w64 = BPF_SIZE(code) == BPF_DW;
		// The atomic instructions take a bare base register, so a nonzero offset has to be added
		// first.
		if (off) {
			emit_a64_mov_i(true, tmp, off, ctx);
			emit(aarch64_insn_gen_add_sub_shifted_reg(tmp, tmp, dst, 0, V64, AARCH64_INSN_ADSB_ADD), ctx);
			reg = tmp;
		}
		if (cpu_has_lse()) {
			emit(aarch64_insn_gen_stadd(reg, src, size), ctx);
		} else {
			emit(a64_ldxr(size, tmp2, reg), ctx);
			emit(aarch64_insn_gen_add_sub_shifted_reg(tmp2, tmp2, src, 0, variant(w64), AARCH64_INSN_ADSB_ADD), ctx);
			emit(a64_stxr(size, tmp2, reg, tmp3), ctx);
			// Back to the LDXR, three instructions before the branch. The whole load, add and
			// store is repeated when another access broke the exclusive reservation.
			jmp_offset = -3;
			emit(a64_cbz(false, tmp3, jmp_offset, true), ctx);
		}
		break;
	}

	default:
		pr_err("bpf_jit: unknown opcode %02x\n", code);
		return -EINVAL;
	}
	return 0;
}

// Emits every BPF instruction in order and stops at the first failure. It runs for sizing, for
// code and in the extra pass, and each run must come out at the same length or the offset table no
// longer fits.
int build_body(struct jit_ctx *ctx, bool extra_pass)
{
	const struct bpf_prog *prog = ctx->prog;
	for (int i = 0; i < (int)prog->len; i++) {
		const struct bpf_insn *insn = &prog->insnsi[i];
		// The sizing pass fills the offset table; the code pass reads it.
		if (!ctx->image)
			ctx->offset[i] = ctx->idx;
		int ret = build_insn(insn, ctx, extra_pass);
		if (ret > 0) {
			i++;
			// The second slot of a wide instruction gets the position just after it, so no table
			// entry is left unset.
			if (!ctx->image)
				ctx->offset[i] = ctx->idx;
			continue;
		}
		if (ret)
			return ret;
	}
	// The end of the body, so that a jump to past the last instruction has a target.
	if (!ctx->image)
		ctx->offset[prog->len] = ctx->idx;
	return 0;
}

// Covers exactly the emitted words, so trap words used as padding outside them do not count as
// refusals. It needs the image and has no use after the sizing pass alone.
int validate_code(const struct jit_ctx *ctx)
{
	for (int i = 0; i < ctx->idx; i++)
		if (ctx->image[i] == AARCH64_BREAK_FAULT)
			return -1;
	return 0;
}

void jit_fill_hole(void *area, unsigned int size)
{
	u32 *ptr = (u32 *)area;
	// Trap words everywhere, so that a stray jump into the image stops.
	for (; size >= sizeof(u32); size -= sizeof(u32))
		*ptr++ = AARCH64_BREAK_FAULT;
}

// Carries a subprogram from its first compile to its extra pass, through prog->aux->jit_data. A
// non-null ctx.offset is the sign that the first compile finished.
struct arm64_jit_data {
	struct bpf_binary_header *header;
	u8 *image;
	struct jit_ctx ctx;
};

} // namespace

u64 bpf_jit_alloc_exec_limit(void) { return BPF_JIT_REGION_SIZE; }

bool arch_bpf_jit_check_func(const struct bpf_prog *prog)
{
	const unsigned long func = (unsigned long)prog->bpf_func;
	// Only an entry inside the JIT region, on an instruction boundary, is ever called.
	return func >= BPF_JIT_REGION_START && func < BPF_JIT_REGION_END && !(func & 3);
}

// Every 32-bit operation writes a W register, which clears the upper half itself.
bool bpf_jit_needs_zext(void) { return false; }

// A function compiled once and never given its extra pass still holds the pass's state.
void bpf_jit_data_free(struct bpf_prog *prog)
{
	auto *jit_data = (struct arm64_jit_data *)prog->aux->jit_data;
	if (!jit_data)
		return;
	// Only the table and the record are freed here; the image in header is left alone.
	kfree(jit_data->ctx.offset);
	kfree(jit_data);
	prog->aux->jit_data = nullptr;
}

// Compiles in two passes, sizing and then code. A subprogram comes through twice: the first call
// keeps its state and leaves the image writable, the second rewrites the code in place and locks
// it. Most failures return the original program.
struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *prog)
{
	struct bpf_prog *tmp, *orig_prog = prog;
	struct bpf_binary_header *header;
	struct arm64_jit_data *jit_data;
	bool tmp_blinded = false;
	bool extra_pass = false;
	struct jit_ctx ctx;
	int image_size;
	u8 *image_ptr;

	if (!prog->jit_requested)
		return orig_prog;

	tmp = bpf_jit_blind_constants(prog);
	// A blinding failure leaves the program uncompiled, which the caller refuses.
	if (IS_ERR(tmp))
		return orig_prog;
	// Blinding returned a separate program. From here two exist, and the end of the function
	// releases the one that is not returned.
	if (tmp != prog) {
		tmp_blinded = true;
		prog = tmp;
	}

	jit_data = (struct arm64_jit_data *)prog->aux->jit_data;
	if (!jit_data) {
		jit_data = (struct arm64_jit_data *)kzalloc(sizeof(*jit_data), GFP_KERNEL);
		if (!jit_data) {
			prog = orig_prog;
			goto out;
		}
		prog->aux->jit_data = jit_data;
	}
	// Second call for a subprogram: the offset table, the image and its size are reused, and
	// sizing is skipped.
	if (jit_data->ctx.offset) {
		ctx = jit_data->ctx;
		image_ptr = jit_data->image;
		header = jit_data->header;
		extra_pass = true;
		image_size = (int)(sizeof(u32) * ctx.idx);
		goto skip_init_ctx;
	}
	memset(&ctx, 0, sizeof(ctx));
	ctx.prog = prog;

	// One entry more than there are instructions, for the end of the body.
	ctx.offset = (int *)kcalloc(prog->len + 1, sizeof(int), GFP_KERNEL);
	if (!ctx.offset) {
		prog = orig_prog;
		goto out_off;
	}

	// 1. The sizing pass: no image, only the length of everything.
	if (build_body(&ctx, extra_pass)) {
		prog = orig_prog;
		goto out_off;
	}
	if (build_prologue(&ctx)) {
		prog = orig_prog;
		goto out_off;
	}
	// Body plus prologue, which is where the epilogue will start in the image.
	ctx.epilogue_offset = ctx.idx;
	build_epilogue(&ctx);

	image_size = (int)(sizeof(u32) * ctx.idx);
	header = bpf_jit_binary_alloc((unsigned int)image_size, &image_ptr, sizeof(u32), jit_fill_hole);
	if (!header) {
		prog = orig_prog;
		goto out_off;
	}

	// 2. The code pass.
skip_init_ctx:
	// From here emit writes instead of only counting. In the extra pass this is the image of the
	// first call, still writable because locking was put off.
	ctx.image = (u32 *)image_ptr;
	ctx.idx = 0;

	build_prologue(&ctx);
	if (build_body(&ctx, extra_pass)) {
		bpf_jit_binary_free(header);
		prog = orig_prog;
		goto out_off;
	}
	build_epilogue(&ctx);

	// 3. Anything the codec refused left a trap word.
	if (validate_code(&ctx)) {
		bpf_jit_binary_free(header);
		prog = orig_prog;
		goto out_off;
	}

	// AArch64 does not keep instruction fetch coherent with data writes, so without this the CPU
	// could run stale instructions.
	__flush_icache_range((unsigned long)header, (unsigned long)(ctx.image + ctx.idx));

	if (!prog->is_func || extra_pass) {
		// The image was sized by the first call, so another length means that offsets and branches
		// no longer match the code.
		if (extra_pass && ctx.idx != jit_data->ctx.idx) {
			jit_err_once("bpf_jit: multi-func JIT bug %d != %d\n", ctx.idx, jit_data->ctx.idx);
			bpf_jit_binary_free(header);
			prog->bpf_func = nullptr;
			prog->jited = 0;
			goto out_off;
		}
		bpf_jit_binary_lock_ro(header);
	} else {
		// The subprogram's calls are filled in once every address is known.
		jit_data->ctx = ctx;
		jit_data->image = image_ptr;
		jit_data->header = header;
	}
	prog->bpf_func = (unsigned int (*)(const void *, const struct bpf_insn *))ctx.image;
	prog->jited = 1;
	prog->jited_len = (u32)image_size;

	if (!prog->is_func || extra_pass) {
		// The table counts machine instructions of the body; line info wants bytes from the
		// image start, where the prologue comes first.
		if (prog->aux->jited_linfo) {
			// With a body of 20 instructions and the epilogue at 28, the prologue is 8 long, and
			// table entry 5 becomes (5 + 8) * 4 = 52 bytes.
			int prologue = ctx.epilogue_offset - ctx.offset[prog->len];
			for (u32 i = 0; i <= prog->len; i++)
				ctx.offset[i] = (ctx.offset[i] + prologue) * (int)sizeof(u32);
		}
		// Passing the table from entry 1 makes slot k the start of BPF instruction k + 1, which is
		// also the end of instruction k.
		bpf_prog_fill_jited_linfo(prog, (const u32 *)ctx.offset + 1);
out_off:
		// Reached after the final pass and by the failure jumps. A subprogram's successful first
		// call skips it, because the extra pass still needs both allocations.
		kfree(ctx.offset);
		kfree(jit_data);
		prog->aux->jit_data = nullptr;
	}
out:
	// Exactly one of the two programs survives: the blinded one on success, the original when
	// compilation was given up.
	if (tmp_blinded)
		bpf_jit_prog_release_other(prog, prog == orig_prog ? tmp : orig_prog);
	return prog;
}
