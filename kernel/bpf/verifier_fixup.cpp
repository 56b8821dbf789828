// The verifier's rewriting of a proven program into what the JIT compiles: dead code out,
// context accesses turned into real loads, division guards, speculation masks on pointer
// arithmetic, tail calls and helper calls bound to their targets, inline map lookups,
// explicit zero extension where the JIT needs it, and programs with BPF-to-BPF calls
// compiled function by function. Every insertion goes through one patch step that keeps the
// per-instruction records, the subprogram starts and the line records in step.
#include <ombri/filter_skb.h>
#include <ombri/bpf.h>
#include <ombri/bpf_verifier.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/filter.h>
#include <ombri/random.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

#include "disasm.h"
#include "verifier_internal.h"

namespace {

// Runs a fixed series of passes from verifier_rewrite over env->prog and stops at the first error.
// Insertions go through patch_insns, which may return a different program and replaces
// insn_aux_data when the length grows, so pointers into either must be fetched again afterwards.
// The inserting loops count in the numbering they started with and carry delta, the number of
// instructions added so far, to find the live position. Removal goes through verifier_drop_insns
// and comes before any insertion; compile_subprogs comes last because it copies the finished
// instructions into separate functions.
constexpr u32 kInsnBuf = 16;

// Whether the instruction as written defines a 32-bit sub-register of its destination.
bool insn_defines_subreg(const struct bpf_insn *insn)
{
	u8 code = insn->code, cls = BPF_CLASS(code);
	if (cls == BPF_ALU)
		return true;
	if (cls == BPF_LDX)
		return BPF_SIZE(code) != BPF_DW;
	return false;
}

// Moves the starts behind off by the len - 1 instructions added. A start equal to off stays, so
// code patched in at a function's first instruction belongs to that function and its callers run
// it. The loop includes entry subprog_cnt, which marks the program's end.
void adjust_subprog_starts(struct bpf_verifier_env *env, u32 off, u32 len)
{
	if (len == 1)
		return;
	for (u32 i = 0; i <= env->subprog_cnt; i++) {
		if (env->subprog_info[i].start <= off)
			continue;
		env->subprog_info[i].start += len - 1;
	}
}

// Rebuilds the records after instruction off became cnt instructions. The old record goes to the
// last of them and the others get fresh ones: with off 5 and cnt 3, old record 5 lands at 7, old 6
// at 8, and 5 and 6 are new. When cnt is above 1, new_data becomes the live array and the old one
// is freed.
int adjust_insn_aux_data(struct bpf_verifier_env *env, struct bpf_insn_aux_data *new_data,
			 const struct bpf_prog *new_prog, u32 off, u32 cnt)
{
	struct bpf_insn_aux_data *old_data = env->insn_aux_data;
	const struct bpf_insn *insn = new_prog->insnsi;
	u32 prog_len = new_prog->len;
	// Done before the early return because a one-for-one replacement can also change whether the
	// result is 32 bits wide.
	old_data[off].zext_dst = insn_defines_subreg(&insn[off + cnt - 1]);
	if (cnt == 1)
		return 0;
	memcpy(new_data, old_data, sizeof(struct bpf_insn_aux_data) * off);
	// prog_len is already the new length, so the count equals the old records from off on. With
	// old length 10, off 5 and cnt 3 it is 12 - 5 - 3 + 1 = 5.
	memcpy(new_data + off + cnt - 1, old_data + off, sizeof(struct bpf_insn_aux_data) * (prog_len - off - cnt + 1));
	for (u32 i = off; i < off + cnt - 1; i++) {
		new_data[i] = {};
		new_data[i].seen = old_data[off].seen;
		new_data[i].orig_idx = old_data[off].orig_idx;
		new_data[i].zext_dst = insn_defines_subreg(&insn[i]);
	}
	env->insn_aux_data = new_data;
	kvfree(old_data);
	return 0;
}

void adjust_subprogs_after_drop(struct bpf_verifier_env *env, u32 off, u32 cnt)
{
	u32 i, j;
	for (i = 0; i < env->subprog_cnt; i++)
		if (env->subprog_info[i].start >= off)
			break;
	for (j = i; j < env->subprog_cnt; j++)
		if (env->subprog_info[j].start >= off + cnt)
			break;
	// A subprogram that starts right after the range is kept; one cut into is not.
	if (j < env->subprog_cnt && env->subprog_info[j].start != off + cnt)
		j--;
	if (j > i) {
		struct bpf_prog_aux *aux = env->prog->aux;
		// The extra one carries the end marker at index subprog_cnt along with the real entries.
		// func_info has no such marker, so its count below goes without it.
		u32 move = env->subprog_cnt + 1 - j;
		memmove(env->subprog_info + i, env->subprog_info + j, sizeof(*env->subprog_info) * move);
		env->subprog_cnt -= j - i;
		if (aux->func_info) {
			move = aux->func_info_cnt - j;
			memmove(aux->func_info + i, aux->func_info + j, sizeof(*aux->func_info) * move);
			aux->func_info_cnt -= j - i;
		}
	} else {
		// An entry starting exactly at off keeps its start, because the surviving instructions
		// slide down into that place; only the entries after it move.
		if (env->subprog_info[i].start == off)
			i++;
	}
	for (; i <= env->subprog_cnt; i++)
		env->subprog_info[i].start -= cnt;
}

// Runs after the instructions are gone but while the line records still use the old numbering.
// prog->len is therefore the new length, and it equals off when the tail of the program was cut.
void adjust_linfo_after_drop(struct bpf_verifier_env *env, u32 off, u32 cnt)
{
	struct bpf_prog *prog = env->prog;
	struct bpf_line_info *linfo = prog->aux->linfo;
	u32 nr_linfo = prog->aux->nr_linfo;
	if (!nr_linfo)
		return;
	u32 i, l_off, l_cnt = 0;
	for (i = 0; i < nr_linfo; i++)
		if (linfo[i].insn_off >= off)
			break;
	l_off = i;
	for (; i < nr_linfo; i++) {
		if (linfo[i].insn_off < off + cnt)
			l_cnt++;
		else
			break;
	}
	// The first instruction that survives the range keeps a line: the last dropped record
	// moves onto it when no record of its own starts there.
	if (prog->len != off && l_cnt && (i == nr_linfo || linfo[i].insn_off != off + cnt)) {
		// With off 4, cnt 3 and records at 0, 4, 6 and 9, the record at 6 is moved to 7, the one
		// at 4 is dropped, and the shift below leaves 0, 4 and 6.
		l_cnt--;
		linfo[--i].insn_off = off + cnt;
	}
	if (l_cnt) {
		memmove(linfo + l_off, linfo + i, sizeof(*linfo) * (nr_linfo - i));
		prog->aux->nr_linfo -= l_cnt;
		nr_linfo = prog->aux->nr_linfo;
	}
	for (i = l_off; i < nr_linfo; i++)
		linfo[i].insn_off -= cnt;
	for (i = 0; i <= env->subprog_cnt; i++)
		if (env->subprog_info[i].linfo_idx > l_off) {
			// A function whose first line record was dropped falls back to l_off, the first record
			// kept after the gap.
			if (env->subprog_info[i].linfo_idx >= l_off + l_cnt)
				env->subprog_info[i].linfo_idx -= l_cnt;
			else
				env->subprog_info[i].linfo_idx = l_off;
		}
}

// Privileged programs: a branch whose one side no path took becomes unconditional.
void hard_wire_dead_branches(struct bpf_verifier_env *env)
{
	struct bpf_insn_aux_data *aux = env->insn_aux_data;
	struct bpf_insn *insn = env->prog->insnsi;
	const struct bpf_insn ja = BPF_JMP_IMM(BPF_JA, 0, 0, 0);
	for (u32 i = 0; i < env->prog->len; i++, insn++) {
		u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code);
		if ((cls != BPF_JMP && cls != BPF_JMP32) || op == BPF_JA || op == BPF_CALL || op == BPF_EXIT)
			continue;
		// With the fall-through unseen the jump is always taken and keeps its offset; with the
		// target unseen it becomes a jump of 0, which remove_nops deletes later. This has to
		// precede remove_dead_code, or a live conditional jump would still point into the
		// instructions being dropped.
		if (!aux[i + 1].seen)
			*insn = (struct bpf_insn){.code = ja.code, .dst_reg = 0, .src_reg = 0, .off = insn->off, .imm = 0};
		else if (!aux[i + 1 + insn->off].seen)
			*insn = ja;
	}
}

// Drops each unbroken run of unseen instructions in one call. i does not advance after a drop,
// since the next live instruction has moved down to it, and the length and records are read again.
int remove_dead_code(struct bpf_verifier_env *env)
{
	struct bpf_insn_aux_data *aux = env->insn_aux_data;
	u32 insn_cnt = env->prog->len;
	for (u32 i = 0; i < insn_cnt;) {
		u32 j = 0;
		while (i + j < insn_cnt && !aux[i + j].seen)
			j++;
		if (!j) {
			i++;
			continue;
		}
		int err = verifier_drop_insns(env, i, j);
		if (err)
			return err;
		insn_cnt = env->prog->len;
		aux = env->insn_aux_data;
	}
	return 0;
}

int remove_nops(struct bpf_verifier_env *env)
{
	const struct bpf_insn ja = BPF_JMP_IMM(BPF_JA, 0, 0, 0);
	for (u32 i = 0; i < env->prog->len; i++) {
		if (memcmp(&env->prog->insnsi[i], &ja, sizeof(ja)))
			continue;
		int err = verifier_drop_insns(env, i, 1);
		if (err)
			return err;
		// The next instruction has moved into this index, so it is looked at again. At i == 0 the
		// unsigned value wraps and the loop's increment brings it back to 0.
		i--;
	}
	return 0;
}

// Unprivileged programs: dead code stays, but only as jumps to themselves, so that no
// speculative path runs what the verifier never saw.
void sanitize_dead_code(struct bpf_verifier_env *env)
{
	// Targets count from the following instruction, so an offset of -1 lands on the jump itself.
	// The length does not change, and no record or start needs adjusting.
	const struct bpf_insn trap = BPF_JMP_IMM(BPF_JA, 0, 0, -1);
	for (u32 i = 0; i < env->prog->len; i++)
		if (!env->insn_aux_data[i].seen)
			env->prog->insnsi[i] = trap;
}

// Replaces instruction i (of the pass's original numbering) with cnt instructions and moves
// the pass's cursor onto the last of them.
bool patch_at(struct bpf_verifier_env *env, u32 i, const struct bpf_insn *patch, u32 cnt, int *delta,
	      struct bpf_insn **insn)
{
	// If instruction 2 grows to 4 instructions, delta becomes 3 and the cursor stands at live
	// index 5; the loop's increment then takes it to 6, where old instruction 3 now is. On failure
	// delta and the cursor stay as they were.
	struct bpf_prog *new_prog = patch_insns(env, i + (u32)*delta, patch, cnt);
	if (!new_prog)
		return false;
	*delta += (int)cnt - 1;
	env->prog = new_prog;
	*insn = new_prog->insnsi + i + *delta;
	return true;
}

// Picks a converter by the pointer type recorded for each access and replaces the access with the
// instructions it produces. Accesses through other pointer types keep their form, apart from
// stores flagged with sanitize_stack_spill.
int convert_field_accesses(struct bpf_verifier_env *env)
{
	const struct bpf_verifier_ops *ops = env->ops;
	struct bpf_insn insn_buf[kInsnBuf];
	if (ops->gen_prologue || env->seen_direct_write) {
		if (!ops->gen_prologue) {
			verifier_print(env, "bpf verifier is misconfigured\n");
			return -EINVAL;
		}
		int cnt = ops->gen_prologue(insn_buf, env->seen_direct_write, env->prog);
		if (cnt >= (int)kInsnBuf) {
			verifier_print(env, "bpf verifier is misconfigured\n");
			return -EINVAL;
		}
		// The patch replaces instruction 0, so a non-empty prologue has to carry a copy of that
		// instruction itself or it would be lost.
		if (cnt) {
			struct bpf_prog *new_prog = patch_insns(env, 0, insn_buf, (u32)cnt);
			if (!new_prog)
				return -ENOMEM;
			env->prog = new_prog;
		}
	}
	// delta starts at 0 even when a prologue was added, since the cursor and the length are both
	// taken from the extended program.
	int delta = 0;
	struct bpf_insn *insn = env->prog->insnsi;
	u32 insn_cnt = env->prog->len;
	for (u32 i = 0; i < insn_cnt; i++, insn++) {
		enum bpf_access_type type;
		bool is_narrower_load = false;
		u8 cls = BPF_CLASS(insn->code);
		if (insn->code == (BPF_LDX | BPF_MEM | BPF_B) || insn->code == (BPF_LDX | BPF_MEM | BPF_H) ||
		    insn->code == (BPF_LDX | BPF_MEM | BPF_W) || insn->code == (BPF_LDX | BPF_MEM | BPF_DW)) {
			type = BPF_READ;
		} else if ((cls == BPF_STX || cls == BPF_ST) && BPF_MODE(insn->code) == BPF_MEM) {
			type = BPF_WRITE;
		} else {
			continue;
		}
		struct bpf_insn_aux_data *aux = &env->insn_aux_data[i + delta];
		if (type == BPF_WRITE && aux->sanitize_stack_spill) {
			// The speculation barrier directly after the spill keeps later loads from running
			// ahead with the stack slot's old contents.
			struct bpf_insn patch[] = {*insn, BPF_ST_NOSPEC()};
			if (!patch_at(env, i, patch, 2, &delta, &insn))
				return -ENOMEM;
			continue;
		}
		// Only loads and register stores are converted; immediate stores into the
		// context are refused by the walk.
		if (cls == BPF_ST)
			continue;
		// The context's fields, and those of the socket views helpers and the context hand out.
		u32 (*convert)(enum bpf_access_type, const struct bpf_insn *, struct bpf_insn *, struct bpf_prog *, u32 *);
		if (aux->ptr_type == PTR_TO_CTX)
			convert = ops->convert_ctx_access;
		else if (aux->ptr_type == PTR_TO_SOCKET || aux->ptr_type == PTR_TO_SOCK_COMMON)
			convert = bpf_sock_convert_ctx_access;
		else
			convert = nullptr;
		if (!convert)
			continue;
		int ctx_field_size = aux->ctx_field_size;
		int size = bpf_size_to_bytes(BPF_SIZE(insn->code));
		int size_default = 8;
		u32 off = (u32)insn->off;
		if (ctx_field_size && size < ctx_field_size) {
			if (type == BPF_WRITE) {
				verifier_print(env, "bpf verifier narrow ctx access misconfigured\n");
				return -EINVAL;
			}
			// The load is widened to the whole field first and cut down afterwards. A one-byte
			// read at offset 6, in a 4-byte field at offset 4, becomes a 4-byte load at offset 4,
			// followed by a right shift of 16 and a mask of 0xff.
			is_narrower_load = true;
			size_default = ctx_field_size >= 8 || ctx_field_size % 8 == 0 ? 8 : ctx_field_size;
			u8 size_code = size_default == 8 ? BPF_DW : size_default == 4 ? BPF_W : BPF_H;
			insn->off = (s16)(off & ~(u32)(size_default - 1));
			insn->code = (u8)(BPF_LDX | BPF_MEM | size_code);
		}
		// Starts at 0 so that a converter that leaves it unset for a field with a recorded size is
		// caught below.
		u32 target_size = 0;
		u32 cnt = convert(type, insn, insn_buf, env->prog, &target_size);
		if (cnt == 0 || cnt >= kInsnBuf || (ctx_field_size && !target_size)) {
			verifier_print(env, "bpf verifier is misconfigured\n");
			return -EINVAL;
		}
		// A narrow read takes its bytes out of the whole field. The converted load gives
		// the field in target_size bytes, zero-extended: a read at an offset inside the
		// field shifts even when the storage is no wider than the read (the upper half of
		// a field kept in 16 bits reads as zero, not as the lower half).
		u8 shift = is_narrower_load ? (u8)((off & (u32)(size_default - 1)) * 8) : 0;
		if (is_narrower_load && ((int)target_size > size || shift)) {
			// A shift and a mask need two free slots, while the check on cnt above guarantees only
			// one.
			if (shift && cnt + 1 >= kInsnBuf) {
				verifier_print(env, "bpf verifier narrow ctx load misconfigured\n");
				return -EINVAL;
			}
			u64 mask = size >= 8 ? ~0ULL : (1ULL << (size * 8)) - 1;
			if (ctx_field_size <= 4) {
				if (shift)
					insn_buf[cnt++] = BPF_ALU32_IMM(BPF_RSH, insn->dst_reg, shift);
				insn_buf[cnt++] = BPF_ALU32_IMM(BPF_AND, insn->dst_reg, (s32)(u32)mask);
			} else {
				if (shift)
					insn_buf[cnt++] = BPF_ALU64_IMM(BPF_RSH, insn->dst_reg, shift);
				insn_buf[cnt++] = BPF_ALU64_IMM(BPF_AND, insn->dst_reg, (s32)(u32)mask);
			}
		}
		if (!patch_at(env, i, insn_buf, cnt, &delta, &insn))
			return -ENOMEM;
	}
	return 0;
}

bool map_state_poisoned(unsigned long state) { return state == (unsigned long)BPF_MAP_PTR_POISON; }
// Clears the flag bit stored inside the pointer value. The result is null when no map was
// recorded.
struct bpf_map *map_of_state(unsigned long state) { return (struct bpf_map *)(state & ~BPF_MAP_PTR_UNPRIV); }

// Handles divisions, packet loads, masked pointer arithmetic and helper calls in one loop. Each
// branch that patches reloads prog from env->prog, because patching may hand back a reallocated
// program.
int fixup_calls(struct bpf_verifier_env *env)
{
	struct bpf_prog *prog = env->prog;
	struct bpf_insn *insn = prog->insnsi;
	u32 insn_cnt = prog->len;
	struct bpf_insn insn_buf[kInsnBuf];
	int delta = 0;
	for (u32 i = 0; i < insn_cnt; i++, insn++) {
		struct bpf_prog *new_prog;
		u32 cnt;
		u8 code = insn->code;
		if (code == (BPF_ALU64 | BPF_MOD | BPF_X) || code == (BPF_ALU64 | BPF_DIV | BPF_X) ||
		    code == (BPF_ALU | BPF_MOD | BPF_X) || code == (BPF_ALU | BPF_DIV | BPF_X)) {
			bool is64 = BPF_CLASS(code) == BPF_ALU64;
			bool is_div = BPF_OP(code) == BPF_DIV;
			u8 jcls = is64 ? BPF_JMP : BPF_JMP32;
			struct bpf_insn *patchlet;
			// Division by zero yields 0: a nonzero divisor jumps over the xor and the skip to
			// reach the division. The 32-bit form tests only the low half, the part the division
			// reads, so a divisor register of 0x100000000 counts as zero.
			struct bpf_insn chk_and_div[] = {
				BPF_RAW_INSN((u8)(jcls | BPF_JNE | BPF_K), insn->src_reg, 0, 2, 0),
				BPF_ALU32_REG(BPF_XOR, insn->dst_reg, insn->dst_reg),
				BPF_JMP_IMM(BPF_JA, 0, 0, 1),
				*insn,
			};
			// Modulo by zero leaves the destination's value. In the 32-bit form the first jump
			// lands on the move, which clears the upper half just as a real 32-bit modulo would.
			// The 64-bit form needs no such clearing, so cnt cuts off its last two entries and the
			// jump of 1 lands just past the patch.
			struct bpf_insn chk_and_mod[] = {
				BPF_RAW_INSN((u8)(jcls | BPF_JEQ | BPF_K), insn->src_reg, 0, (s16)(1 + (is64 ? 0 : 1)), 0),
				*insn,
				BPF_JMP_IMM(BPF_JA, 0, 0, 1),
				BPF_MOV32_REG(insn->dst_reg, insn->dst_reg),
			};
			patchlet = is_div ? chk_and_div : chk_and_mod;
			cnt = is_div ? ARRAY_SIZE(chk_and_div) : ARRAY_SIZE(chk_and_mod) - (is64 ? 2 : 0);
			if (!patch_at(env, i, patchlet, cnt, &delta, &insn))
				return -ENOMEM;
			prog = env->prog;
			continue;
		}
		if (BPF_CLASS(code) == BPF_LD && (BPF_MODE(code) == BPF_ABS || BPF_MODE(code) == BPF_IND)) {
			// A program type without gen_ld_abs gives a count of 0 and is refused as
			// misconfigured.
			cnt = env->ops->gen_ld_abs ? (u32)env->ops->gen_ld_abs(insn, insn_buf) : 0;
			if (cnt == 0 || cnt >= kInsnBuf) {
				verifier_print(env, "bpf verifier is misconfigured\n");
				return -EINVAL;
			}
			if (!patch_at(env, i, insn_buf, cnt, &delta, &insn))
				return -ENOMEM;
			prog = env->prog;
			continue;
		}
		if (code == (BPF_ALU64 | BPF_ADD | BPF_X) || code == (BPF_ALU64 | BPF_SUB | BPF_X)) {
			const u8 code_add = BPF_ALU64 | BPF_ADD | BPF_X;
			const u8 code_sub = BPF_ALU64 | BPF_SUB | BPF_X;
			struct bpf_insn_aux_data *aux = &env->insn_aux_data[i + delta];
			if (!aux->alu_state || aux->alu_state == BPF_ALU_NON_POINTER)
				continue;
			bool isneg = aux->alu_state & BPF_ALU_NEG_VALUE;
			bool issrc = (aux->alu_state & BPF_ALU_SANITIZE) == BPF_ALU_SANITIZE_SRC;
			bool isimm = aux->alu_state & BPF_ALU_IMMEDIATE;
			u8 off_reg = issrc ? insn->src_reg : insn->dst_reg;
			// AX receives the offset if it lies within 0 to alu_limit and 0 otherwise, without a
			// branch that could be mispredicted. With limit 16, offset 4 gives 12, or-ed 12,
			// negated -12, shifted -1, and the AND yields 4. Offset 20 gives -4, or-ed -4, negated
			// 4, shifted 0, and the AND yields 0. In the immediate case alu_limit itself serves as
			// the operand.
			struct bpf_insn *patch = insn_buf;
			if (isimm) {
				*patch++ = BPF_MOV32_IMM(BPF_REG_AX, (s32)aux->alu_limit);
			} else {
				// The limit is compared against a positive offset, so a negative one is negated
				// here and the opcode flipped below: adding -8 becomes subtracting 8.
				if (isneg)
					*patch++ = BPF_ALU64_IMM(BPF_MUL, off_reg, -1);
				*patch++ = BPF_MOV32_IMM(BPF_REG_AX, (s32)aux->alu_limit);
				*patch++ = BPF_ALU64_REG(BPF_SUB, BPF_REG_AX, off_reg);
				*patch++ = BPF_ALU64_REG(BPF_OR, BPF_REG_AX, off_reg);
				*patch++ = BPF_ALU64_IMM(BPF_NEG, BPF_REG_AX, 0);
				*patch++ = BPF_ALU64_IMM(BPF_ARSH, BPF_REG_AX, 63);
				*patch++ = BPF_ALU64_REG(BPF_AND, BPF_REG_AX, off_reg);
			}
			// The offset sits in the destination here, so the pointer is moved over it before the
			// operation. AX already holds the masked offset, and nothing is lost.
			if (!issrc)
				*patch++ = BPF_MOV64_REG(insn->dst_reg, insn->src_reg);
			insn->src_reg = BPF_REG_AX;
			if (isneg)
				insn->code = insn->code == code_add ? code_sub : code_add;
			*patch++ = *insn;
			// Undoes the negation above, since the program may still read the source register.
			// With the offset in the destination, the result has overwritten it and there is
			// nothing to restore.
			if (issrc && isneg && !isimm)
				*patch++ = BPF_ALU64_IMM(BPF_MUL, off_reg, -1);
			cnt = (u32)(patch - insn_buf);
			if (!patch_at(env, i, insn_buf, cnt, &delta, &insn))
				return -ENOMEM;
			prog = env->prog;
			continue;
		}
		// Calls between BPF functions are left for compile_subprogs; the rest of the loop deals
		// with helpers.
		if (code != (BPF_JMP | BPF_CALL) || insn->src_reg == BPF_PSEUDO_CALL)
			continue;

		struct bpf_insn_aux_data *aux = &env->insn_aux_data[i + delta];
		if (insn->imm == BPF_FUNC_get_route_realm)
			prog->dst_needed = 1;
		if (insn->imm == BPF_FUNC_get_prandom_u32)
			bpf_user_rnd_init_once();
		if (insn->imm == BPF_FUNC_override_return)
			prog->kprobe_override = 1;
		if (insn->imm == BPF_FUNC_tail_call) {
			// The callee may use the whole stack and packet range, and reads the
			// context's control block through its own checks.
			prog->cb_access = 1;
			env->prog->aux->stack_depth = MAX_BPF_STACK;
			env->prog->aux->max_pkt_offset = PACKET_OFF_MAX;
			insn->imm = 0;
			insn->code = BPF_JMP | BPF_TAIL_CALL;
			// Several arrays reached here: the record no longer says which one bounds the
			// index, so an unprivileged program cannot have it masked.
			if (map_state_poisoned(aux->map_state) && !env->allow_ptr_leaks) {
				verifier_print(env, "tail_call abusing map_ptr\n");
				return -EINVAL;
			}
			if (map_state_poisoned(aux->map_state) || !(aux->map_state & BPF_MAP_PTR_UNPRIV))
				continue;
			struct bpf_map *map = map_of_state(aux->map_state);
			// r3 holds the index. An index at or past max_entries jumps 2 ahead, over the mask and
			// the tail call, so execution simply goes on after it. The mask still bounds the index
			// when the processor mispredicts that jump.
			insn_buf[0] = BPF_JMP_IMM(BPF_JGE, BPF_REG_3, (s32)map->max_entries, 2);
			insn_buf[1] = BPF_ALU32_IMM(BPF_AND, BPF_REG_3, (s32)container_of(map, struct bpf_array, map)->index_mask);
			insn_buf[2] = *insn;
			cnt = 3;
			if (!patch_at(env, i, insn_buf, cnt, &delta, &insn))
				return -ENOMEM;
			prog = env->prog;
			continue;
		}
		if (prog->jit_requested &&
		    (insn->imm == BPF_FUNC_map_lookup_elem || insn->imm == BPF_FUNC_map_update_elem ||
		     insn->imm == BPF_FUNC_map_delete_elem || insn->imm == BPF_FUNC_map_push_elem ||
		     insn->imm == BPF_FUNC_map_pop_elem || insn->imm == BPF_FUNC_map_peek_elem)) {
			// With no single map to rely on, the ordinary helper is bound instead.
			if (!aux->map_state || map_state_poisoned(aux->map_state))
				goto patch_call_imm;
			struct bpf_map *map = map_of_state(aux->map_state);
			const struct bpf_map_ops *ops = map->ops;
			if (insn->imm == BPF_FUNC_map_lookup_elem && ops->map_gen_lookup) {
				cnt = ops->map_gen_lookup(map, insn_buf);
				if (cnt == 0 || cnt >= kInsnBuf) {
					verifier_print(env, "bpf verifier is misconfigured\n");
					return -EINVAL;
				}
				if (!patch_at(env, i, insn_buf, cnt, &delta, &insn))
					return -ENOMEM;
				prog = env->prog;
				continue;
			}
			// A direct call of the map type's own operation, the helper's wrapper skipped.
			unsigned long fn = 0;
			switch (insn->imm) {
			case BPF_FUNC_map_lookup_elem:
				fn = (unsigned long)ops->map_lookup_elem;
				break;
			case BPF_FUNC_map_update_elem:
				fn = (unsigned long)ops->map_update_elem;
				break;
			case BPF_FUNC_map_delete_elem:
				fn = (unsigned long)ops->map_delete_elem;
				break;
			case BPF_FUNC_map_push_elem:
				fn = (unsigned long)ops->map_push_elem;
				break;
			case BPF_FUNC_map_pop_elem:
				fn = (unsigned long)ops->map_pop_elem;
				break;
			case BPF_FUNC_map_peek_elem:
				fn = (unsigned long)ops->map_peek_elem;
				break;
			}
			if (!fn)
				goto patch_call_imm;
			// A helper call stores its target as a distance from __bpf_call_base, which must fit
			// in 32 signed bits. Going on to the generic binding below would misread this distance
			// as a helper number.
			insn->imm = (s32)(fn - (unsigned long)__bpf_call_base);
			continue;
		}
patch_call_imm:
		const struct bpf_func_proto *fn = env->ops->get_func_proto((enum bpf_func_id)insn->imm, env->prog);
		if (!fn || !fn->func) {
			verifier_print(env, "kernel subsystem misconfigured func %s#%d\n", helper_name((u32)insn->imm), insn->imm);
			return -EFAULT;
		}
		insn->imm = (s32)((unsigned long)fn->func - (unsigned long)__bpf_call_base);
	}
	return 0;
}

// Results marked zext_dst get an explicit zero extension if the JIT needs one. For the others,
// BPF_F_TEST_RND_HI32 fills the upper half with random bits, so that code wrongly relying on that
// half shows itself in tests.
int zext_pass(struct bpf_verifier_env *env, const union bpf_attr *attr)
{
	bool rnd_hi32 = attr->prog_flags & BPF_F_TEST_RND_HI32;
	bool needs_zext = bpf_jit_needs_zext();
	struct bpf_insn zext_patch[2];
	struct bpf_insn rnd_hi32_patch[4];
	// These three put a random value into the upper half of AX and OR it into the destination,
	// whose low half stays unchanged. The instruction itself, the random immediate and the
	// destination register are filled in for each use.
	rnd_hi32_patch[1] = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, 0);
	rnd_hi32_patch[2] = BPF_ALU64_IMM(BPF_LSH, BPF_REG_AX, 32);
	rnd_hi32_patch[3] = BPF_ALU64_REG(BPF_OR, 0, BPF_REG_AX);
	int delta = 0;
	u32 len = env->prog->len;
	for (u32 i = 0; i < len; i++) {
		int adj_idx = (int)i + delta;
		struct bpf_insn insn = env->prog->insnsi[adj_idx];
		struct bpf_insn_aux_data *aux = &env->insn_aux_data[adj_idx];
		struct bpf_insn *patch;
		u32 patch_len;
		if (!aux->zext_dst) {
			if (!rnd_hi32)
				continue;
			u8 code = insn.code, cls = BPF_CLASS(code);
			// Only results that are 32 bits by their own definition get noise above them.
			if (cls != BPF_ALU && !(cls == BPF_LDX && BPF_SIZE(code) != BPF_DW))
				continue;
			if (cls == BPF_LDX && aux->ptr_type == PTR_TO_CTX)
				continue;
			u32 imm_rnd = get_random_u32();
			rnd_hi32_patch[0] = insn;
			rnd_hi32_patch[1].imm = (s32)imm_rnd;
			rnd_hi32_patch[3].dst_reg = insn.dst_reg;
			patch = rnd_hi32_patch;
			patch_len = 4;
		} else {
			if (!needs_zext)
				continue;
			zext_patch[0] = insn;
			zext_patch[1] = BPF_ZEXT_REG(insn.dst_reg);
			patch = zext_patch;
			patch_len = 2;
		}
		struct bpf_prog *new_prog = patch_insns(env, (u32)adj_idx, patch, patch_len);
		if (!new_prog)
			return -ENOMEM;
		env->prog = new_prog;
		delta += (int)patch_len - 1;
	}
	return 0;
}

// Only an exact start matches; a target in the middle of a function gives -1.
int find_subprog_at(struct bpf_verifier_env *env, u32 start)
{
	for (u32 i = 0; i < env->subprog_cnt; i++)
		if (env->subprog_info[i].start == start)
			return (int)i;
	return -1;
}

// Compiles every subprogram as a program of its own, in two JIT rounds, because a call's address
// is known only once its callee has an image. On success the array of functions is handed to
// prog->aux; after a failure in allocation or compilation the main program's calls are put back.
int compile_subprogs(struct bpf_verifier_env *env)
{
	struct bpf_prog *prog = env->prog, **func = nullptr, *tmp;
	struct bpf_insn *insn;
	u32 i, j;
	int subprog_start, subprog_end = 0, subprog = -1, err = 0;
	if (env->subprog_cnt <= 1)
		return 0;
	for (i = 0, insn = prog->insnsi; i < prog->len; i++, insn++) {
		if (!bpf_pseudo_call(insn))
			continue;
		subprog = find_subprog_at(env, i + (u32)insn->imm + 1);
		if (subprog < 0) {
			WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", i + insn->imm + 1);
			return -EFAULT;
		}
		// The callee's index travels in off, because a distance within the whole program means
		// nothing once the functions are split apart. The distance is saved in call_imm for
		// restoring, and imm 1 is a placeholder until real addresses exist.
		insn->off = (s16)subprog;
		env->insn_aux_data[i].call_imm = insn->imm;
		insn->imm = 1;
	}

	err = bpf_prog_alloc_jited_linfo(prog);
	if (err)
		goto out_undo_insn;
	// Preset for the allocations and the tag calculation below, which jump out without setting err
	// themselves.
	err = -ENOMEM;
	func = (struct bpf_prog **)kcalloc(env->subprog_cnt, sizeof(prog), GFP_KERNEL);
	if (!func)
		goto out_undo_insn;

	for (i = 0; i < env->subprog_cnt; i++) {
		subprog_start = subprog_end;
		// The next entry's start is this function's end, and for the last function that is the end
		// marker. Starts of 0 and 12 with a marker of 20 give functions of 12 and 8 instructions.
		subprog_end = (int)env->subprog_info[i + 1].start;
		u32 len = (u32)(subprog_end - subprog_start);
		func[i] = bpf_prog_alloc_no_stats(bpf_prog_size(len), GFP_USER);
		if (!func[i])
			goto out_free;
		memcpy(func[i]->insnsi, &prog->insnsi[subprog_start], len * sizeof(struct bpf_insn));
		func[i]->type = prog->type;
		func[i]->len = len;
		if (bpf_prog_calc_tag(func[i]))
			goto out_free;
		func[i]->is_func = 1;
		func[i]->aux->func_idx = i;
		func[i]->aux->btf = prog->aux->btf;
		func[i]->aux->func_info = prog->aux->func_info;
		func[i]->aux->name[0] = 'F';
		func[i]->aux->stack_depth = env->subprog_info[i].stack_depth;
		func[i]->jit_requested = 1;
		func[i]->aux->linfo = prog->aux->linfo;
		func[i]->aux->nr_linfo = prog->aux->nr_linfo;
		func[i]->aux->jited_linfo = prog->aux->jited_linfo;
		// All functions share the main program's line records; this index says where the
		// function's own lines begin.
		func[i]->aux->linfo_idx = env->subprog_info[i].linfo_idx;
		// The JIT may return a different program from the one it was given, so the result replaces
		// the array entry, and success is read from jited.
		func[i] = bpf_int_jit_compile(func[i]);
		if (!func[i]->jited) {
			err = -ENOTSUPP;
			goto out_free;
		}
	}
	// Every function's address is known now: the calls are bound and each function is
	// compiled once more at the same size.
	for (i = 0; i < env->subprog_cnt; i++) {
		insn = func[i]->insnsi;
		for (j = 0; j < func[i]->len; j++, insn++) {
			if (!bpf_pseudo_call(insn))
				continue;
			subprog = insn->off;
			insn->imm = (s32)((unsigned long)func[subprog]->bpf_func - (unsigned long)__bpf_call_base);
		}
		func[i]->aux->func = func;
		func[i]->aux->func_cnt = env->subprog_cnt;
	}
	for (i = 0; i < env->subprog_cnt; i++) {
		// The calls were bound to the first round's addresses. An image that moved in the second
		// round would leave its callers jumping to the old place, so that is an error.
		void *old_bpf_func = (void *)func[i]->bpf_func;
		tmp = bpf_int_jit_compile(func[i]);
		if (tmp != func[i] || (void *)func[i]->bpf_func != old_bpf_func) {
			verifier_print(env, "JIT doesn't support bpf-to-bpf calls\n");
			err = -ENOTSUPP;
			goto out_free;
		}
	}
	// The JIT's last pass made each image read-only.
	for (i = 0; i < env->subprog_cnt; i++)
		bpf_prog_kallsyms_add(func[i]);
	// The main program keeps the calls as the loader wrote them, for later dumps.
	for (i = 0, insn = prog->insnsi; i < prog->len; i++, insn++) {
		if (!bpf_pseudo_call(insn))
			continue;
		// The fields now hold the saved distance in off and the callee's index in imm, the reverse
		// of how they were used during compilation.
		insn->off = (s16)env->insn_aux_data[i].call_imm;
		subprog = find_subprog_at(env, i + (u32)insn->off + 1);
		insn->imm = subprog;
	}
	prog->jited = 1;
	// Function 0 is the main program's own code, so its image becomes the entry point; prog itself
	// is never passed to the JIT here.
	prog->bpf_func = func[0]->bpf_func;
	prog->jited_len = func[0]->jited_len;
	prog->aux->func = func;
	prog->aux->func_cnt = env->subprog_cnt;
	bpf_prog_free_unused_jited_linfo(prog);
	return 0;
out_free:
	// kcalloc zeroed the array, so functions not reached before the failure are null and are
	// skipped.
	for (i = 0; i < env->subprog_cnt; i++) {
		if (!func[i])
			continue;
		// Shared records belong to the main program.
		func[i]->aux->btf = nullptr;
		func[i]->aux->func_info = nullptr;
		func[i]->aux->linfo = nullptr;
		func[i]->aux->jited_linfo = nullptr;
		func[i]->aux->func = nullptr;
		func[i]->aux->func_cnt = 0;
		bpf_jit_data_free(func[i]);
		bpf_jit_free(func[i]);
	}
	kfree(func);
out_undo_insn:
	// Also reached before any function exists. Clearing jit_requested and restoring off and imm
	// returns the main program's calls to their relative form.
	prog->jit_requested = 0;
	for (i = 0, insn = prog->insnsi; i < prog->len; i++, insn++) {
		if (!bpf_pseudo_call(insn))
			continue;
		insn->off = 0;
		insn->imm = env->insn_aux_data[i].call_imm;
	}
	bpf_prog_free_jited_linfo(prog);
	return err;
}

} // namespace

// Replaces the instruction at off with len instructions and returns the resulting program, which
// the caller must store in env->prog. Null stands both for lack of memory and for a branch that no
// longer fits its 16-bit offset; the passes here report either as -ENOMEM.
struct bpf_prog *patch_insns(struct bpf_verifier_env *env, u32 off, const struct bpf_insn *patch, u32 len)
{
	struct bpf_insn_aux_data *new_data = nullptr;
	// Allocated before patching, because a failure after the instructions had moved would leave
	// the records out of step. A patch of length 1 keeps the existing array.
	if (len > 1) {
		new_data = (struct bpf_insn_aux_data *)vzalloc(sizeof(struct bpf_insn_aux_data) * (env->prog->len + len - 1));
		if (!new_data)
			return nullptr;
	}
	struct bpf_prog *new_prog = bpf_patch_insn_single(env->prog, off, patch, len);
	if (IS_ERR(new_prog)) {
		if (PTR_ERR(new_prog) == -ERANGE)
			verifier_print(env, "insn %d cannot be patched due to 16-bit range\n",
				       env->insn_aux_data[off].orig_idx);
		vfree(new_data);
		return nullptr;
	}
	adjust_insn_aux_data(env, new_data, new_prog, off, len);
	adjust_subprog_starts(env, off, len);
	return new_prog;
}

int verifier_drop_insns(struct bpf_verifier_env *env, u32 off, u32 cnt)
{
	struct bpf_insn_aux_data *aux_data = env->insn_aux_data;
	// bpf_remove_insns shortens prog->len, while the record array still has an entry for each old
	// instruction, so the tail to move is computed from the old length.
	u32 orig_len = env->prog->len;
	int err = bpf_remove_insns(env->prog, off, cnt);
	if (err)
		return err;
	// The subprogram table goes first because the line pass then updates linfo_idx in the entries
	// that remain.
	adjust_subprogs_after_drop(env, off, cnt);
	adjust_linfo_after_drop(env, off, cnt);
	memmove(aux_data + off, aux_data + off + cnt, sizeof(*aux_data) * (orig_len - off - cnt));
	return 0;
}

// allow_ptr_leaks decides whether dead code is removed or turned into traps; the later passes are
// the same for both. Each pass runs only if the ones before it succeeded.
int verifier_rewrite(struct bpf_verifier_env *env, const union bpf_attr *attr)
{
	int ret;
	if (env->allow_ptr_leaks) {
		hard_wire_dead_branches(env);
		ret = remove_dead_code(env);
		if (!ret)
			ret = remove_nops(env);
	} else {
		sanitize_dead_code(env);
		ret = 0;
	}
	if (!ret)
		ret = convert_field_accesses(env);
	if (!ret)
		ret = fixup_calls(env);
	if (!ret) {
		ret = zext_pass(env, attr);
		// Tells the JIT that explicit zero extensions are already in the program, so it need not
		// add its own after each 32-bit operation.
		env->prog->aux->verifier_zext = bpf_jit_needs_zext() ? !ret : false;
	}
	if (!ret && env->prog->jit_requested)
		ret = compile_subprogs(env);
	return ret;
}
