// Arithmetic and conditional jumps: what a register may hold after each ALU instruction,
// which pointer arithmetic is allowed (with the speculation limits recorded for loaders
// without CAP_SYS_ADMIN), and what each side of a comparison teaches about its operands.
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/string.h>

#include "disasm.h"
#include "verifier_internal.h"

namespace {

// The builtin works out the exact sum and returns true when it does not fit in res, so S64_MAX
// plus 1 is caught without performing an undefined signed overflow.
bool signed_add_overflows(s64 a, s64 b)
{
	s64 res;
	return __builtin_add_overflow(a, b, &res);
}

bool signed_sub_overflows(s64 a, s64 b)
{
	s64 res;
	return __builtin_sub_overflow(a, b, &res);
}

// BPF_OP keeps the upper four bits of the code, so the shifted index runs from 0 to 15 and cannot
// leave the table: BPF_XOR is 0xa0, which gives entry 10, "xor".
const char *op_name(const struct bpf_insn *insn)
{
	static const char *const names[16] = {"add", "sub", "mul", "div", "or",  "and", "lsh", "rsh",
					      "neg", "mod", "xor", "mov", "arsh", "endian", "?", "?"};
	return names[BPF_OP(insn->code) >> 4];
}

// Order matters: known bits first tighten the ranges, the signed and unsigned ranges then tighten
// each other, and the result is finally turned back into known bits.
void sync_bounds(struct bpf_reg_state *reg)
{
	reg_update_bounds(reg);
	reg_deduce_bounds(reg);
	reg_bound_var_off(reg);
}

// Keeps the constant value, the fixed offset and the signed minimum strictly between
// -BPF_MAX_VAR_OFF and BPF_MAX_VAR_OFF; both end values are refused too. alu_adjust_ptr applies it
// to the offset and the pointer before the operation and to the result afterwards, so sums of
// these parts stay small.
bool check_reg_sane_offset(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, enum bpf_reg_type type)
{
	bool known = tnum_is_const(reg->var_off);
	s64 val = (s64)reg->var_off.value, smin = reg->smin_value;
	if (known && (val >= BPF_MAX_VAR_OFF || val <= -BPF_MAX_VAR_OFF)) {
		verifier_print(env, "math between %s pointer and %lld is not allowed\n", reg_type_name(type),
			       (long long)val);
		return false;
	}
	if (reg->off >= BPF_MAX_VAR_OFF || reg->off <= -BPF_MAX_VAR_OFF) {
		verifier_print(env, "%s pointer offset %d is not allowed\n", reg_type_name(type), reg->off);
		return false;
	}
	// S64_MIN means nothing is known about the lower end. It would also fail the next test, so it
	// is checked first to get its own message.
	if (smin == S64_MIN) {
		verifier_print(env, "math between %s pointer and register with unbounded min value is not allowed\n",
			       reg_type_name(type));
		return false;
	}
	if (smin >= BPF_MAX_VAR_OFF || smin <= -BPF_MAX_VAR_OFF) {
		verifier_print(env, "value %lld makes %s pointer be out of bounds\n", (long long)smin,
			       reg_type_name(type));
		return false;
	}
	return true;
}

// Carries what the first call of sanitize_pointer_arith worked out to the second, committing call
// for the same instruction.
struct sanitize_info {
	u32 alu_state;
	u32 alu_limit;
};

// Finds how far the pointer stands from the edge of its object, measured down from the frame
// pointer for the stack and up from the start of the value for a map. Only these two types have a
// limit; others give REASON_TYPE.
int retrieve_ptr_limit(const struct bpf_reg_state *ptr_reg, u32 *alu_limit, bool mask_to_left)
{
	u32 max = 0;
	s64 limit = 0;
	switch (ptr_reg->type) {
	case PTR_TO_STACK:
		// A move to the left may end on the lowest stack byte, whose distance is the full
		// MAX_BPF_STACK. The extra 1 lets that distance pass the strict comparison below.
		max = MAX_BPF_STACK + (mask_to_left ? 1 : 0);
		limit = -((s64)ptr_reg->var_off.value + ptr_reg->off);
		break;
	case PTR_TO_MAP_VALUE:
		max = ptr_reg->map_ptr->value_size;
		// The worst case depends on the direction: the smallest possible offset when moving down,
		// the largest when moving up.
		limit = (mask_to_left ? ptr_reg->smin_value : (s64)ptr_reg->umax_value) + ptr_reg->off;
		break;
	default:
		return REASON_TYPE;
	}
	// The test is done in s64 before narrowing, so a negative distance is refused instead of
	// becoming a huge u32.
	if (limit < 0 || limit >= (s64)max)
		return REASON_LIMIT;
	*alu_limit = (u32)limit;
	return 0;
}

// Runs twice for each pointer add or subtract. With commit false it records direction and starting
// distance in info and queues the speculative path; with commit true, ptr_reg is the moved pointer
// and the final mask limit goes into the instruction's aux data. Returns 0 or a negative REASON_
// code for report_sanitize_refusal.
int sanitize_pointer_arith(struct bpf_verifier_env *env, const struct bpf_insn *insn,
			   const struct bpf_reg_state *ptr_reg, const struct bpf_reg_state *off_reg,
			   struct bpf_reg_state *dst_reg, struct sanitize_info *info, bool commit)
{
	// Immediate operands cannot be mispredicted to another value, so they need no mask.
	if (env->allow_ptr_leaks || BPF_SRC(insn->code) == BPF_K)
		return 0;
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[env->insn_idx];
	bool off_is_imm = tnum_is_const(off_reg->var_off);
	bool off_is_neg = off_reg->smin_value < 0;
	bool ptr_is_dst_reg = ptr_reg == dst_reg;
	u8 opcode = BPF_OP(insn->code);
	// Adding a negative value and subtracting a non-negative one both move the pointer down.
	bool mask_to_left = (opcode == BPF_ADD && off_is_neg) || (opcode == BPF_SUB && !off_is_neg);
	u32 alu_state, alu_limit = 0;
	int err;

	// A speculative walk must not change the recorded state and limit; it only goes on to queue
	// its own truncated path.
	if (env->cur_state->speculative)
		goto do_sim;
	// A mask works in one direction only. An offset in [-4, 8] could go either way, so it is
	// refused, while [0, 8] is accepted.
	if (!commit && !off_is_imm && (off_reg->smin_value < 0) != (off_reg->smax_value < 0))
		return REASON_BOUNDS;
	err = retrieve_ptr_limit(ptr_reg, &alu_limit, mask_to_left);
	if (err < 0)
		return err;
	if (commit) {
		alu_state = info->alu_state;
		// The limit is the distance the pointer really moved. For a map value pointer at offset 0
		// plus a register in [0, 15], the first call sees 0 and the second sees 15, so 15 is
		// recorded.
		alu_limit = alu_limit > info->alu_limit ? alu_limit - info->alu_limit : info->alu_limit - alu_limit;
		// One instruction carries one mask, shared by all paths that reach it. A path that needs a
		// different state or limit is refused; a zero alu_state means nothing was recorded yet.
		if (aux->alu_state && (aux->alu_state != alu_state || aux->alu_limit != alu_limit))
			return REASON_PATHS;
		aux->alu_state = (u8)alu_state;
		aux->alu_limit = alu_limit;
	} else {
		alu_state = off_is_neg ? BPF_ALU_NEG_VALUE : 0;
		alu_state |= off_is_imm ? BPF_ALU_IMMEDIATE : 0;
		// Names the operand that holds the offset: the source register when the pointer sits in
		// the destination, otherwise the destination.
		alu_state |= ptr_is_dst_reg ? BPF_ALU_SANITIZE_SRC : BPF_ALU_SANITIZE_DST;
		// Set for variable offsets, since other paths through this instruction may yield different
		// limits that have to be compared.
		if (!off_is_imm)
			env->explore_alu_limits = true;
		// Compares only the state, because the final limit is not known until the commit call.
		if (aux->alu_state && aux->alu_state != alu_state)
			return REASON_PATHS;
		info->alu_state = alu_state;
		info->alu_limit = alu_limit;
	}
do_sim:
	// The commit call comes after the path was already queued, and a constant offset is not
	// masked, so it has no truncated outcome to follow.
	if (commit || off_is_imm)
		return 0;
	{
		// The masked offset may be cut to nothing under speculation: that path sees the
		// pointer as it was before the operation.
		struct bpf_reg_state tmp = *dst_reg;
		// With the scalar in the destination, an offset cut to zero leaves the bare pointer there.
		// The pointer is put in place just for the push and the old contents are restored
		// afterwards.
		if (!ptr_is_dst_reg)
			*dst_reg = *ptr_reg;
		struct bpf_verifier_state *branch = push_branch(env, (int)env->insn_idx + 1, (int)env->insn_idx, true);
		if (!ptr_is_dst_reg && branch)
			*dst_reg = tmp;
		return branch ? 0 : REASON_STACK;
	}
}

// Turns a REASON_ code into a log message and always returns -EACCES. off_is_dst tells which
// register held the scalar, so the message names the scalar for mixed bounds and the pointer for
// an unsupported type.
int report_sanitize_refusal(struct bpf_verifier_env *env, const struct bpf_insn *insn, int reason, bool off_is_dst)
{
	static const char *const err = "pointer arithmetic with it prohibited for !root";
	const char *op = BPF_OP(insn->code) == BPF_ADD ? "add" : "sub";
	u32 dst = insn->dst_reg, src = insn->src_reg;
	switch (reason) {
	case REASON_BOUNDS:
		verifier_print(env, "R%d has unknown scalar with mixed signed bounds, %s\n",
			       off_is_dst ? dst : src, err);
		break;
	case REASON_TYPE:
		verifier_print(env, "R%d has pointer with unsupported alu operation, %s\n", off_is_dst ? src : dst, err);
		break;
	case REASON_PATHS:
		verifier_print(env, "R%d tried to %s from different maps, paths or scalars, %s\n", dst, op, err);
		break;
	case REASON_LIMIT:
		verifier_print(env, "R%d tried to %s beyond pointer bounds, %s\n", dst, op, err);
		break;
	case REASON_STACK:
		verifier_print(env, "R%d could not be pushed for speculative verification, %s\n", dst, err);
		break;
	default:
		verifier_print(env, "verifier internal error: unknown reason (%d)\n", reason);
		break;
	}
	return -EACCES;
}

// True when the ranges contradict themselves: a constant whose minimum and maximum differ, or a
// minimum above its maximum, such as umin 5 with umax 3.
bool bounds_inconsistent(const struct bpf_reg_state *r)
{
	bool known = tnum_is_const(r->var_off);
	if (known && (r->smin_value != r->smax_value || r->umin_value != r->umax_value))
		return true;
	return r->smin_value > r->smax_value || r->umin_value > r->umax_value;
}

// Computes the pointer that results from ptr_reg plus or minus off_reg and writes it to the
// destination register. One of the two operands is that same register, so the code works from
// copies and keeps the original pointers only to tell which operand is the destination.
int alu_adjust_ptr(struct bpf_verifier_env *env, const struct bpf_insn *insn, const struct bpf_reg_state *ptr_reg,
		   const struct bpf_reg_state *off_reg)
{
	struct bpf_reg_state *regs = cur_regs(env), *dst_reg = &regs[insn->dst_reg];
	bool known = tnum_is_const(off_reg->var_off);
	s64 smin_val = off_reg->smin_value, smax_val = off_reg->smax_value;
	u64 umin_val = off_reg->umin_value, umax_val = off_reg->umax_value;
	u8 opcode = BPF_OP(insn->code);
	u32 dst = insn->dst_reg;
	struct sanitize_info info = {};
	int ret;

	if (bounds_inconsistent(off_reg)) {
		// Only a path that cannot be taken has such a register.
		reg_set_unknown(env, dst_reg);
		return 0;
	}
	// Half a pointer is no longer a pointer, so only the 64-bit class goes on.
	if (BPF_CLASS(insn->code) != BPF_ALU64) {
		verifier_print(env, "R%d 32-bit pointer arithmetic prohibited\n", dst);
		return -EACCES;
	}
	switch (ptr_reg->type) {
	case PTR_TO_MAP_VALUE_OR_NULL:
		verifier_print(env, "R%d pointer arithmetic on %s prohibited, null-check it first\n", dst,
			       reg_type_name(ptr_reg->type));
		return -EACCES;
	case CONST_PTR_TO_MAP:
		// Adding a constant zero leaves the map pointer as it was, so it is let through; anything
		// else falls into the refusal below.
		if (known && smin_val == 0 && opcode == BPF_ADD)
			break;
		[[fallthrough]];
	case PTR_TO_PACKET_END:
	case PTR_TO_SOCKET:
	case PTR_TO_SOCKET_OR_NULL:
	case PTR_TO_SOCK_COMMON:
	case PTR_TO_SOCK_COMMON_OR_NULL:
	case PTR_TO_TCP_SOCK:
	case PTR_TO_TCP_SOCK_OR_NULL:
	case PTR_TO_XDP_SOCK:
		verifier_print(env, "R%d pointer arithmetic on %s prohibited\n", dst, reg_type_name(ptr_reg->type));
		return -EACCES;
	default:
		break;
	}
	// Copied before the first write to dst_reg, which overlays one of the operands.
	struct bpf_reg_state ptr = *ptr_reg, off = *off_reg;
	dst_reg->type = ptr.type;
	dst_reg->id = ptr.id;
	if (!check_reg_sane_offset(env, &off, ptr.type) || !check_reg_sane_offset(env, &ptr, ptr.type))
		return -EINVAL;
	// Must run before dst_reg gets its new bounds: the queued speculative state has to show the
	// pointer before the move.
	if (opcode == BPF_ADD || opcode == BPF_SUB) {
		ret = sanitize_pointer_arith(env, insn, ptr_reg, &off, dst_reg, &info, false);
		if (ret < 0)
			return report_sanitize_refusal(env, insn, ret, off_reg == dst_reg);
	}
	switch (opcode) {
	case BPF_ADD:
		// A constant goes into the fixed offset, leaving the variable part, the id and the
		// verified packet range untouched: off 14 plus 4 becomes 18. This holds only while the sum
		// fits in s32; otherwise the constant is treated like a variable offset.
		if (known && !signed_add_overflows(smin_val, ptr.off) && (s64)(s32)(smin_val + ptr.off) == smin_val + ptr.off) {
			dst_reg->smin_value = ptr.smin_value;
			dst_reg->smax_value = ptr.smax_value;
			dst_reg->umin_value = ptr.umin_value;
			dst_reg->umax_value = ptr.umax_value;
			dst_reg->var_off = ptr.var_off;
			dst_reg->off = (s32)(ptr.off + smin_val);
			dst_reg->raw = ptr.raw;
			break;
		}
		// If either end can overflow, the real result may wrap to any value, so the whole signed
		// range is given up.
		if (signed_add_overflows(ptr.smin_value, smin_val) || signed_add_overflows(ptr.smax_value, smax_val)) {
			dst_reg->smin_value = S64_MIN;
			dst_reg->smax_value = S64_MAX;
		} else {
			dst_reg->smin_value = ptr.smin_value + smin_val;
			dst_reg->smax_value = ptr.smax_value + smax_val;
		}
		// An unsigned sum smaller than one of its addends has wrapped.
		if (ptr.umin_value + umin_val < umin_val || ptr.umax_value + umax_val < umax_val) {
			dst_reg->umin_value = 0;
			dst_reg->umax_value = U64_MAX;
		} else {
			dst_reg->umin_value = ptr.umin_value + umin_val;
			dst_reg->umax_value = ptr.umax_value + umax_val;
		}
		dst_reg->var_off = tnum_add(ptr.var_off, off.var_off);
		dst_reg->off = ptr.off;
		dst_reg->raw = ptr.raw;
		// A variable addition gives a new, unrelated position. The fresh id keeps later range
		// checks from being shared with the old pointer, and the old verified range no longer
		// applies.
		if (ptr.type == PTR_TO_PACKET || ptr.type == PTR_TO_PACKET_META) {
			dst_reg->id = ++env->id_gen;
			dst_reg->raw = 0;
		}
		break;
	case BPF_SUB:
		// Only pointer minus scalar yields a pointer; scalar minus pointer does not.
		if (dst_reg == off_reg) {
			verifier_print(env, "R%d tried to subtract pointer from scalar\n", dst);
			return -EACCES;
		}
		if (ptr.type == PTR_TO_STACK) {
			verifier_print(env, "R%d subtraction from stack pointer prohibited\n", dst);
			return -EACCES;
		}
		if (known && !signed_sub_overflows(ptr.off, smin_val) && (s64)(s32)(ptr.off - smin_val) == ptr.off - smin_val) {
			dst_reg->smin_value = ptr.smin_value;
			dst_reg->smax_value = ptr.smax_value;
			dst_reg->umin_value = ptr.umin_value;
			dst_reg->umax_value = ptr.umax_value;
			dst_reg->var_off = ptr.var_off;
			dst_reg->id = ptr.id;
			dst_reg->off = (s32)(ptr.off - smin_val);
			dst_reg->raw = ptr.raw;
			break;
		}
		// Subtraction crosses the ends: the smallest result takes the largest offset and the
		// largest result the smallest. A pointer part in [10, 20] minus [1, 5] gives [5, 19].
		if (signed_sub_overflows(ptr.smin_value, smax_val) || signed_sub_overflows(ptr.smax_value, smin_val)) {
			dst_reg->smin_value = S64_MIN;
			dst_reg->smax_value = S64_MAX;
		} else {
			dst_reg->smin_value = ptr.smin_value - smax_val;
			dst_reg->smax_value = ptr.smax_value - smin_val;
		}
		// If the smallest pointer part is below the largest offset, the difference may drop below
		// zero and wrap, so nothing is known.
		if (ptr.umin_value < umax_val) {
			dst_reg->umin_value = 0;
			dst_reg->umax_value = U64_MAX;
		} else {
			dst_reg->umin_value = ptr.umin_value - umax_val;
			dst_reg->umax_value = ptr.umax_value - umin_val;
		}
		dst_reg->var_off = tnum_sub(ptr.var_off, off.var_off);
		dst_reg->off = ptr.off;
		dst_reg->raw = ptr.raw;
		if (ptr.type == PTR_TO_PACKET || ptr.type == PTR_TO_PACKET_META) {
			dst_reg->id = ++env->id_gen;
			// Subtracting a negative value moves the pointer forward, past what was verified.
			// Moving it back leaves the verified range in force.
			if (smin_val < 0)
				dst_reg->raw = 0;
		}
		break;
	case BPF_AND:
	case BPF_OR:
	case BPF_XOR:
		verifier_print(env, "R%d bitwise operator %s on pointer prohibited\n", dst, op_name(insn));
		return -EACCES;
	default:
		verifier_print(env, "R%d pointer arithmetic with %s operator prohibited\n", dst, op_name(insn));
		return -EACCES;
	}
	// Both inputs were within limits, but their combination may not be.
	if (!check_reg_sane_offset(env, dst_reg, ptr.type))
		return -EINVAL;
	sync_bounds(dst_reg);

	// For unprivileged loaders the moved pointer must still lie inside its object, even if the
	// program never dereferences it. A one-byte access at the new position stands in for that
	// test.
	if (!env->allow_ptr_leaks) {
		if (dst_reg->type == PTR_TO_MAP_VALUE && check_map_value_access(env, dst, dst_reg->off, 1, false)) {
			verifier_print(env, "R%d pointer arithmetic of map value goes out of range, prohibited for !root\n",
				       dst);
			return -EACCES;
		}
		if (dst_reg->type == PTR_TO_STACK) {
			// Stack offsets are negative, from -MAX_BPF_STACK to -1, so 0 and above is outside.
			// The sum is meaningful only when var_off is constant, which the next test settles
			// before o is used.
			int o = dst_reg->off + (int)dst_reg->var_off.value;
			bool bad = false;
			if (!tnum_is_const(dst_reg->var_off)) {
				char tn_buf[48];
				tnum_strn(tn_buf, sizeof(tn_buf), dst_reg->var_off);
				verifier_print(env, "variable stack access var_off=%s off=%d size=%d\n", tn_buf,
					       dst_reg->off, 1);
				bad = true;
			} else if (o >= 0 || o < -MAX_BPF_STACK) {
				verifier_print(env, "invalid stack off=%d size=%d\n", o, 1);
				bad = true;
			}
			if (bad) {
				verifier_print(env, "R%d stack pointer arithmetic goes out of range, prohibited for !root\n",
					       dst);
				return -EACCES;
			}
		}
	}
	// Runs last because the mask limit is the difference between the distance before and after the
	// move. off is the saved copy, since off_reg may already have been overwritten by the result.
	if (opcode == BPF_ADD || opcode == BPF_SUB) {
		ret = sanitize_pointer_arith(env, insn, dst_reg, &off, dst_reg, &info, true);
		if (ret < 0)
			return report_sanitize_refusal(env, insn, ret, off_reg == dst_reg);
	}
	return 0;
}

// Marks a scalar add or subtract as needing no mask. If another path used the same instruction on
// a pointer, the two demands conflict and REASON_PATHS is returned; the check in
// sanitize_pointer_arith covers the opposite order.
int sanitize_scalar_arith(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	if (env->allow_ptr_leaks || BPF_SRC(insn->code) == BPF_K || env->cur_state->speculative)
		return 0;
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[env->insn_idx];
	if (aux->alu_state && (aux->alu_state != BPF_ALU_NON_POINTER || aux->alu_limit != 0))
		return REASON_PATHS;
	aux->alu_state = BPF_ALU_NON_POINTER;
	aux->alu_limit = 0;
	return 0;
}

// Computes the result of scalar arithmetic in place in dst_reg. src_reg is passed by value so that
// narrowing it here does not change the program's register.
int alu_adjust_scalar(struct bpf_verifier_env *env, const struct bpf_insn *insn, struct bpf_reg_state *dst_reg,
		      struct bpf_reg_state src_reg)
{
	u8 opcode = BPF_OP(insn->code);
	u64 insn_bitness = BPF_CLASS(insn->code) == BPF_ALU64 ? 64 : 32;
	// Both inputs are cut to 32 bits before the operation, not only the result, because a right
	// shift would otherwise bring bits from the upper half into the lower.
	if (insn_bitness == 32) {
		reg_coerce_to_size(dst_reg, 4);
		reg_coerce_to_size(&src_reg, 4);
	}
	bool src_known = tnum_is_const(src_reg.var_off);
	bool dst_known = tnum_is_const(dst_reg->var_off);
	s64 smin_val = src_reg.smin_value, smax_val = src_reg.smax_value;
	u64 umin_val = src_reg.umin_value, umax_val = src_reg.umax_value;

	// Only add, subtract and and are tracked with an unknown source. The other cases below
	// therefore see a constant, with umin_val equal to umax_val.
	if (bounds_inconsistent(&src_reg) ||
	    (!src_known && opcode != BPF_ADD && opcode != BPF_SUB && opcode != BPF_AND)) {
		reg_set_unknown(env, dst_reg);
		return 0;
	}
	if (opcode == BPF_ADD || opcode == BPF_SUB) {
		int ret = sanitize_scalar_arith(env, insn);
		if (ret < 0)
			return report_sanitize_refusal(env, insn, ret, false);
	}
	switch (opcode) {
	case BPF_ADD:
		if (signed_add_overflows(dst_reg->smin_value, smin_val) ||
		    signed_add_overflows(dst_reg->smax_value, smax_val)) {
			dst_reg->smin_value = S64_MIN;
			dst_reg->smax_value = S64_MAX;
		} else {
			dst_reg->smin_value += smin_val;
			dst_reg->smax_value += smax_val;
		}
		if (dst_reg->umin_value + umin_val < umin_val || dst_reg->umax_value + umax_val < umax_val) {
			dst_reg->umin_value = 0;
			dst_reg->umax_value = U64_MAX;
		} else {
			dst_reg->umin_value += umin_val;
			dst_reg->umax_value += umax_val;
		}
		dst_reg->var_off = tnum_add(dst_reg->var_off, src_reg.var_off);
		break;
	case BPF_SUB:
		// The ends are crossed, since the smallest result comes from taking away the most.
		if (signed_sub_overflows(dst_reg->smin_value, smax_val) ||
		    signed_sub_overflows(dst_reg->smax_value, smin_val)) {
			dst_reg->smin_value = S64_MIN;
			dst_reg->smax_value = S64_MAX;
		} else {
			dst_reg->smin_value -= smax_val;
			dst_reg->smax_value -= smin_val;
		}
		// Any possible borrow wraps to a huge number: [10, 20] minus [1, 15] may be -5, so the
		// unsigned range becomes full.
		if (dst_reg->umin_value < umax_val) {
			dst_reg->umin_value = 0;
			dst_reg->umax_value = U64_MAX;
		} else {
			dst_reg->umin_value -= umax_val;
			dst_reg->umax_value -= umin_val;
		}
		dst_reg->var_off = tnum_sub(dst_reg->var_off, src_reg.var_off);
		break;
	case BPF_MUL:
		dst_reg->var_off = tnum_mul(dst_reg->var_off, src_reg.var_off);
		// With both maxima at or below U32_MAX the product fits in 64 bits, so the ends can be
		// multiplied directly. A possibly negative operand breaks that order; only the known bits
		// of the product are kept then.
		if (smin_val < 0 || dst_reg->smin_value < 0 || umax_val > U32_MAX || dst_reg->umax_value > U32_MAX) {
			reg_set_unbounded(dst_reg);
			reg_update_bounds(dst_reg);
			break;
		}
		dst_reg->umin_value *= umin_val;
		dst_reg->umax_value *= umax_val;
		// Above S64_MAX the unsigned maximum would read as negative, so it cannot serve as a
		// signed bound.
		if (dst_reg->umax_value > (u64)S64_MAX) {
			dst_reg->smin_value = S64_MIN;
			dst_reg->smax_value = S64_MAX;
		} else {
			dst_reg->smin_value = (s64)dst_reg->umin_value;
			dst_reg->smax_value = (s64)dst_reg->umax_value;
		}
		break;
	case BPF_AND:
		if (src_known && dst_known) {
			reg_set_known(dst_reg, dst_reg->var_off.value & src_reg.var_off.value);
			break;
		}
		// An and can only clear bits, so the result is at most the smaller maximum: [0, 255] and
		// 15 gives at most 15. Its minimum is the bits known to be set.
		dst_reg->var_off = tnum_and(dst_reg->var_off, src_reg.var_off);
		dst_reg->umin_value = dst_reg->var_off.value;
		dst_reg->umax_value = min(dst_reg->umax_value, umax_val);
		// Unsigned ends may be copied to the signed range only when neither operand can be
		// negative.
		if (dst_reg->smin_value < 0 || smin_val < 0) {
			dst_reg->smin_value = S64_MIN;
			dst_reg->smax_value = S64_MAX;
		} else {
			dst_reg->smin_value = (s64)dst_reg->umin_value;
			dst_reg->smax_value = (s64)dst_reg->umax_value;
		}
		reg_update_bounds(dst_reg);
		break;
	case BPF_OR:
		if (src_known && dst_known) {
			reg_set_known(dst_reg, dst_reg->var_off.value | src_reg.var_off.value);
			break;
		}
		dst_reg->var_off = tnum_or(dst_reg->var_off, src_reg.var_off);
		// An or never clears a bit, so the result is at least as large as either operand, and at
		// most the value with every unknown bit set.
		dst_reg->umin_value = max(dst_reg->umin_value, umin_val);
		dst_reg->umax_value = dst_reg->var_off.value | dst_reg->var_off.mask;
		if (dst_reg->smin_value < 0 || smin_val < 0) {
			dst_reg->smin_value = S64_MIN;
			dst_reg->smax_value = S64_MAX;
		} else {
			dst_reg->smin_value = (s64)dst_reg->umin_value;
			dst_reg->smax_value = (s64)dst_reg->umax_value;
		}
		reg_update_bounds(dst_reg);
		break;
	case BPF_LSH:
		// A shift by the operand width or more has no result that can be tracked, so the register
		// becomes unknown. Immediate shifts this large were already rejected by check_alu.
		if (umax_val >= insn_bitness) {
			reg_set_unknown(env, dst_reg);
			break;
		}
		// A left shift can move a bit into the sign position, so the old signed range says
		// nothing.
		dst_reg->smin_value = S64_MIN;
		dst_reg->smax_value = S64_MAX;
		// Shifting is order-preserving only if no set bit leaves the top. A maximum of 3 shifted
		// by 4 gives 48; a maximum above 1 << (63 - shift) gives up the range.
		if (dst_reg->umax_value > 1ULL << (63 - umax_val)) {
			dst_reg->umin_value = 0;
			dst_reg->umax_value = U64_MAX;
		} else {
			dst_reg->umin_value <<= umin_val;
			dst_reg->umax_value <<= umax_val;
		}
		dst_reg->var_off = tnum_lshift(dst_reg->var_off, (u8)umin_val);
		reg_update_bounds(dst_reg);
		break;
	case BPF_RSH:
		if (umax_val >= insn_bitness) {
			reg_set_unknown(env, dst_reg);
			break;
		}
		// A logical shift turns a negative number into a positive one, so the signed range is
		// dropped and derived again from bits and unsigned range.
		dst_reg->smin_value = S64_MIN;
		dst_reg->smax_value = S64_MAX;
		dst_reg->var_off = tnum_rshift(dst_reg->var_off, (u8)umin_val);
		// The smallest result pairs the smallest value with the largest shift, and the reverse for
		// the largest: [8, 40] shifted by 2 becomes [2, 10].
		dst_reg->umin_value >>= umax_val;
		dst_reg->umax_value >>= umin_val;
		reg_update_bounds(dst_reg);
		break;
	case BPF_ARSH:
		if (umax_val >= insn_bitness) {
			reg_set_unknown(env, dst_reg);
			break;
		}
		// After narrowing, a negative 32-bit number is held as a positive s64, so it is cast to
		// s32 before shifting and zero-extended afterwards: 0xfffffff0 is -16, shifted by 2 gives
		// -4, stored as 0xfffffffc.
		if (insn_bitness == 32) {
			dst_reg->smin_value = (s64)(u32)(((s32)dst_reg->smin_value) >> umin_val);
			dst_reg->smax_value = (s64)(u32)(((s32)dst_reg->smax_value) >> umin_val);
		} else {
			dst_reg->smin_value >>= umin_val;
			dst_reg->smax_value >>= umin_val;
		}
		dst_reg->var_off = tnum_arshift(dst_reg->var_off, (u8)umin_val, (u8)insn_bitness);
		// The unsigned range is rebuilt from the known bits and the signed range.
		dst_reg->umin_value = 0;
		dst_reg->umax_value = U64_MAX;
		reg_update_bounds(dst_reg);
		break;
	default:
		reg_set_unknown(env, dst_reg);
		break;
	}
	// A 32-bit operation clears the upper half of the destination, and the 64-bit arithmetic above
	// may have carried into it.
	if (BPF_CLASS(insn->code) != BPF_ALU64)
		reg_coerce_to_size(dst_reg, 4);
	sync_bounds(dst_reg);
	return 0;
}

// Sorts the operands into pointer and scalar and hands them on: scalar with scalar to
// alu_adjust_scalar, a mix to alu_adjust_ptr. The immediate form is turned into a temporary
// constant register so that both helpers see one shape.
int alu_adjust(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = cur_regs(env);
	struct bpf_reg_state *dst_reg = &regs[insn->dst_reg], *src_reg = nullptr, off_reg;
	u8 opcode = BPF_OP(insn->code);
	if (BPF_SRC(insn->code) == BPF_X) {
		src_reg = &regs[insn->src_reg];
		if (src_reg->type != SCALAR_VALUE) {
			if (dst_reg->type != SCALAR_VALUE) {
				// The difference of two pointers is a plain number that reveals addresses, so it
				// is allowed only to loaders that may leak pointers, and it is then an unknown
				// scalar.
				if (opcode == BPF_SUB && env->allow_ptr_leaks) {
					mark_reg_unknown(env, regs, insn->dst_reg);
					return 0;
				}
				verifier_print(env, "R%d pointer %s pointer prohibited\n", insn->dst_reg, op_name(insn));
				return -EACCES;
			}
			// The scalar's value moves the pointer: it has to be exact.
			int err = mark_reg_precise(env, insn->dst_reg);
			if (err)
				return err;
			return alu_adjust_ptr(env, insn, src_reg, dst_reg);
		}
		// The usual order, with the pointer in the destination; here the source scalar has to be
		// exact.
		if (dst_reg->type != SCALAR_VALUE) {
			int err = mark_reg_precise(env, insn->src_reg);
			if (err)
				return err;
			return alu_adjust_ptr(env, insn, dst_reg, src_reg);
		}
	} else {
		off_reg.type = SCALAR_VALUE;
		// The immediate is sign-extended to 64 bits, so -1 becomes all ones.
		reg_set_known(&off_reg, (u64)(s64)insn->imm);
		off_reg.parent = nullptr;
		off_reg.live = 0;
		off_reg.precise = false;
		src_reg = &off_reg;
		if (dst_reg->type != SCALAR_VALUE)
			return alu_adjust_ptr(env, insn, dst_reg, src_reg);
	}
	if (!src_reg) {
		verifier_print(env, "verifier internal error: no src_reg\n");
		return -EINVAL;
	}
	return alu_adjust_scalar(env, insn, dst_reg, *src_reg);
}

// The reserved fields of a move or arithmetic instruction (the immediate and offset of a
// register source, the source register and offset of an immediate one) must be zero; a register
// source must be readable.
int alu_source_fields(struct bpf_verifier_env *env, const struct bpf_insn *insn, const char *what)
{
	if (BPF_SRC(insn->code) == BPF_X) {
		if (insn->imm != 0 || insn->off != 0) {
			verifier_print(env, "%s uses reserved fields\n", what);
			return -EINVAL;
		}
		return reg_check_operand(env, insn->src_reg, REG_OPERAND_SRC);
	}
	if (insn->src_reg != BPF_REG_0 || insn->off != 0) {
		verifier_print(env, "%s uses reserved fields\n", what);
		return -EINVAL;
	}
	return 0;
}

} // namespace

// Checks an arithmetic instruction and updates the destination register's state. Encoding and
// operand checks come first; negation, byte swap and move are settled here, the rest goes to
// alu_adjust. Returns 0 or a negative error.
int check_alu(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = cur_regs(env);
	u8 opcode = BPF_OP(insn->code);
	int err;

	if (opcode == BPF_END || opcode == BPF_NEG) {
		if (opcode == BPF_NEG) {
			if (BPF_SRC(insn->code) != 0 || insn->src_reg != BPF_REG_0 || insn->off != 0 || insn->imm != 0) {
				verifier_print(env, "BPF_NEG uses reserved fields\n");
				return -EINVAL;
			}
		} else if (insn->src_reg != BPF_REG_0 || insn->off != 0 ||
			   (insn->imm != 16 && insn->imm != 32 && insn->imm != 64) || BPF_CLASS(insn->code) == BPF_ALU64) {
			verifier_print(env, "BPF_END uses reserved fields\n");
			return -EINVAL;
		}
		// These operations read and write the same register, so it is checked as a source first
		// and as a destination at the end.
		err = reg_check_operand(env, insn->dst_reg, REG_OPERAND_SRC);
		if (err)
			return err;
		if (reg_is_pointer(&regs[insn->dst_reg]) && !env->allow_ptr_leaks) {
			verifier_print(env, "R%d pointer arithmetic prohibited\n", insn->dst_reg);
			return -EACCES;
		}
		return reg_check_operand(env, insn->dst_reg, REG_OPERAND_DST);
	}
	if (opcode == BPF_MOV) {
		err = alu_source_fields(env, insn, "BPF_MOV");
		if (err)
			return err;
		// The destination's contents are not marked yet: in a move from a register to itself that
		// would destroy the source before it is copied.
		err = reg_check_operand(env, insn->dst_reg, REG_OPERAND_DST_NO_MARK);
		if (err)
			return err;
		struct bpf_reg_state *dst = &regs[insn->dst_reg];
		if (BPF_SRC(insn->code) == BPF_X) {
			struct bpf_reg_state *src = &regs[insn->src_reg];
			if (BPF_CLASS(insn->code) == BPF_ALU64) {
				*dst = *src;
				// The copy brought along the source's liveness, but this register has just been
				// written.
				dst->live |= REG_LIVE_WRITTEN;
				dst->subreg_def = SUBREG_DEF_NONE;
			} else {
				// The low half of a pointer would still leak part of the address. A loader allowed
				// to leak pointers gets an unknown scalar.
				if (reg_is_pointer(src)) {
					if (!env->allow_ptr_leaks) {
						verifier_print(env, "R%d partial copy of pointer\n", insn->src_reg);
						return -EACCES;
					}
					mark_reg_unknown(env, regs, insn->dst_reg);
				} else {
					*dst = *src;
					dst->live |= REG_LIVE_WRITTEN;
					// Records the instruction that defined the low half, plus one, which keeps
					// instruction 0 distinct from zero.
					dst->subreg_def = (s32)env->insn_idx + 1;
				}
				reg_coerce_to_size(dst, 4);
			}
		} else {
			dst->type = SCALAR_VALUE;
			// A 64-bit move sign-extends the immediate and a 32-bit one zero-extends it: -1
			// becomes 0xffffffffffffffff or 0xffffffff.
			if (BPF_CLASS(insn->code) == BPF_ALU64)
				reg_set_known(dst, (u64)(s64)insn->imm);
			else
				reg_set_known(dst, (u32)insn->imm);
		}
		return 0;
	}
	if (opcode > BPF_END) {
		verifier_print(env, "invalid BPF_ALU opcode %x\n", opcode);
		return -EINVAL;
	}
	err = alu_source_fields(env, insn, "BPF_ALU");
	if (err)
		return err;
	err = reg_check_operand(env, insn->dst_reg, REG_OPERAND_SRC);
	if (err)
		return err;
	// Only an immediate zero can be rejected here; a register divisor may be zero only at run
	// time.
	if ((opcode == BPF_MOD || opcode == BPF_DIV) && BPF_SRC(insn->code) == BPF_K && insn->imm == 0) {
		verifier_print(env, "div by zero\n");
		return -EINVAL;
	}
	if ((opcode == BPF_LSH || opcode == BPF_RSH || opcode == BPF_ARSH) && BPF_SRC(insn->code) == BPF_K) {
		int size = BPF_CLASS(insn->code) == BPF_ALU64 ? 64 : 32;
		if (insn->imm < 0 || insn->imm >= size) {
			verifier_print(env, "invalid shift %d\n", insn->imm);
			return -EINVAL;
		}
	}
	// Not marked, because alu_adjust still needs the old value as an input.
	err = reg_check_operand(env, insn->dst_reg, REG_OPERAND_DST_NO_MARK);
	if (err)
		return err;
	return alu_adjust(env, insn);
}

// Conditional jumps.
namespace {

// Decides a comparison of a register with a constant from the known bounds alone. Returns 1 if the
// jump is taken for each possible value, 0 if for none, and -1 if it can go either way.
int branch_outcome(const struct bpf_reg_state *reg_in, u64 val, u8 opcode, bool is_jmp32)
{
	if (reg_is_pointer(reg_in))
		return -1;
	struct bpf_reg_state r = *reg_in, *reg = &r;
	s64 sval;
	if (is_jmp32) {
		reg_coerce_to_size(reg, 4);
		// Narrowing left the signed bounds as zero-extended numbers. If bit 31 differs between the
		// ends, as in 0x7fffffff to 0x80000000, casting them to s32 would put the maximum below
		// the minimum, so the full s32 range is used instead.
		if ((reg->umin_value ^ reg->umax_value) & (1ULL << 31)) {
			reg->smin_value = S32_MIN;
			reg->smax_value = S32_MAX;
		}
		reg->smin_value = (s64)(s32)reg->smin_value;
		reg->smax_value = (s64)(s32)reg->smax_value;
		val = (u32)val;
		sval = (s64)(s32)val;
	} else {
		sval = (s64)val;
	}
	switch (opcode) {
	case BPF_JEQ:
		if (tnum_is_const(reg->var_off))
			return reg->var_off.value == val;
		break;
	case BPF_JNE:
		if (tnum_is_const(reg->var_off))
			return reg->var_off.value != val;
		break;
	case BPF_JSET:
		// A bit known to be 1 that is also in val settles the test as taken. With value 4 and mask
		// 3, testing 4 is taken and testing 8 is not, since bit 3 is known to be 0.
		if ((~reg->var_off.mask & reg->var_off.value) & val)
			return 1;
		if (!((reg->var_off.mask | reg->var_off.value) & val))
			return 0;
		break;
	case BPF_JGT:
		// Taken when even the smallest value passes, not taken when even the largest fails. The
		// other orderings follow the same pattern with their own end points.
		if (reg->umin_value > val)
			return 1;
		if (reg->umax_value <= val)
			return 0;
		break;
	case BPF_JSGT:
		if (reg->smin_value > sval)
			return 1;
		if (reg->smax_value <= sval)
			return 0;
		break;
	case BPF_JLT:
		if (reg->umax_value < val)
			return 1;
		if (reg->umin_value >= val)
			return 0;
		break;
	case BPF_JSLT:
		if (reg->smax_value < sval)
			return 1;
		if (reg->smin_value >= sval)
			return 0;
		break;
	case BPF_JGE:
		if (reg->umin_value >= val)
			return 1;
		if (reg->umax_value < val)
			return 0;
		break;
	case BPF_JSGE:
		if (reg->smin_value >= sval)
			return 1;
		if (reg->smax_value < sval)
			return 0;
		break;
	case BPF_JLE:
		if (reg->umax_value <= val)
			return 1;
		if (reg->umin_value > val)
			return 0;
		break;
	case BPF_JSLE:
		if (reg->smax_value <= sval)
			return 1;
		if (reg->smin_value > sval)
			return 0;
		break;
	}
	return -1;
}

// Tells whether a 32-bit signed comparison orders the full register in the same way as a 64-bit
// one. That needs a range within s32 and on the same side of zero as the constant: [0, 100]
// against 5 qualifies, while [-3, 100] does not.
bool cmp_val_with_extended_s64(s64 sval, const struct bpf_reg_state *reg)
{
	return (sval >= 0 && reg->smin_value >= 0 && reg->smax_value <= S32_MAX) ||
	       (sval < 0 && reg->smax_value <= 0 && reg->smin_value >= S32_MIN);
}

// Follows a change to either ranges or bits, so bounds are deduced first and the final update lets
// newly learned bits tighten the ranges once more.
void refine_sync(struct bpf_reg_state *reg)
{
	reg_deduce_bounds(reg);
	reg_bound_var_off(reg);
	reg_update_bounds(reg);
}

// Narrows the two copies of the compared register: true_reg for the taken side, false_reg for the
// fall-through. Bounds only ever tighten, through min and max against what was known before.
void refine_bounds(struct bpf_reg_state *true_reg, struct bpf_reg_state *false_reg, u64 val, u8 opcode,
		   bool is_jmp32)
{
	if (reg_is_pointer(false_reg))
		return;
	s64 sval = is_jmp32 ? (s64)(s32)val : (s64)val;
	if (is_jmp32)
		val = (u32)val;
	const u64 hi_mask = ~0xffffffffULL;
	// A 32-bit comparison says nothing about the upper half, so its extreme values are added to
	// the bound. With an unknown upper half, failing "> 10" gives a maximum of 0xffffffff0000000a.
	u64 false_hi_max = is_jmp32 ? (false_reg->var_off.value | false_reg->var_off.mask) & hi_mask : 0;
	u64 true_hi_min = is_jmp32 ? true_reg->var_off.value & hi_mask : 0;
	u64 true_hi_max = is_jmp32 ? (true_reg->var_off.value | true_reg->var_off.mask) & hi_mask : 0;
	u64 false_hi_min = is_jmp32 ? false_reg->var_off.value & hi_mask : 0;

	switch (opcode) {
	case BPF_JEQ:
	case BPF_JNE: {
		// Only equality pins a value: the taken side of JEQ or the fall-through of JNE. The other
		// side learns nothing.
		struct bpf_reg_state *reg = opcode == BPF_JEQ ? true_reg : false_reg;
		if (is_jmp32) {
			// The low half becomes the constant and the upper half keeps its known and unknown
			// bits.
			reg->var_off = TNUM((reg->var_off.value & hi_mask) | val, reg->var_off.mask & hi_mask);
		} else {
			reg_set_known(reg, val);
		}
		break;
	}
	case BPF_JSET:
		false_reg->var_off = tnum_and(false_reg->var_off, tnum_const(~val));
		// Passing the test means at least one bit of val is set. With a single bit, such as 4,
		// that bit is known; with 6 it could be either, so nothing is recorded. Failing clears
		// them all, as above.
		if (val && !(val & (val - 1)))
			true_reg->var_off = tnum_or(true_reg->var_off, tnum_const(val));
		break;
	case BPF_JGE:
	case BPF_JGT: {
		// For "> 10" the fall-through has at most 10 and the taken side at least 11; for ">= 10"
		// these are 9 and 10.
		u64 false_umax = opcode == BPF_JGT ? val : val - 1;
		u64 true_umin = opcode == BPF_JGT ? val + 1 : val;
		false_reg->umax_value = min(false_reg->umax_value, false_umax + false_hi_max);
		true_reg->umin_value = max(true_reg->umin_value, true_umin + true_hi_min);
		break;
	}
	case BPF_JSGE:
	case BPF_JSGT: {
		s64 false_smax = opcode == BPF_JSGT ? sval : sval - 1;
		s64 true_smin = opcode == BPF_JSGT ? sval + 1 : sval;
		// The signed bounds cover all 64 bits, so a 32-bit result may be used only when both
		// widths order the values alike.
		if (is_jmp32 && !cmp_val_with_extended_s64(sval, false_reg))
			break;
		false_reg->smax_value = min(false_reg->smax_value, false_smax);
		true_reg->smin_value = max(true_reg->smin_value, true_smin);
		break;
	}
	case BPF_JLE:
	case BPF_JLT: {
		u64 false_umin = opcode == BPF_JLT ? val : val + 1;
		u64 true_umax = opcode == BPF_JLT ? val - 1 : val;
		false_reg->umin_value = max(false_reg->umin_value, false_umin + false_hi_min);
		true_reg->umax_value = min(true_reg->umax_value, true_umax + true_hi_max);
		break;
	}
	case BPF_JSLE:
	case BPF_JSLT: {
		s64 false_smin = opcode == BPF_JSLT ? sval : sval + 1;
		s64 true_smax = opcode == BPF_JSLT ? sval - 1 : sval;
		if (is_jmp32 && !cmp_val_with_extended_s64(sval, false_reg))
			break;
		false_reg->smin_value = max(false_reg->smin_value, false_smin);
		true_reg->smax_value = min(true_reg->smax_value, true_smax);
		break;
	}
	default:
		return;
	}
	refine_sync(false_reg);
	refine_sync(true_reg);
}

// The constant on the left: the same facts with the comparison turned round.
void refine_bounds_inv(struct bpf_reg_state *true_reg, struct bpf_reg_state *false_reg, u64 val, u8 opcode,
		       bool is_jmp32)
{
	// "5 > r" is the same as "r < 5". Equality and bit tests are symmetric and pass through
	// unchanged.
	switch (opcode) {
	case BPF_JGT:
		opcode = BPF_JLT;
		break;
	case BPF_JGE:
		opcode = BPF_JLE;
		break;
	case BPF_JLT:
		opcode = BPF_JGT;
		break;
	case BPF_JLE:
		opcode = BPF_JGE;
		break;
	case BPF_JSGT:
		opcode = BPF_JSLT;
		break;
	case BPF_JSGE:
		opcode = BPF_JSLE;
		break;
	case BPF_JSLT:
		opcode = BPF_JSGT;
		break;
	case BPF_JSLE:
		opcode = BPF_JSGE;
		break;
	}
	refine_bounds(true_reg, false_reg, val, opcode, is_jmp32);
}

// Both registers hold the same value on this path, so each gets what is known of either: [0, 10]
// and [5, 20] both become [5, 10].
void intersect_regs(struct bpf_reg_state *a, struct bpf_reg_state *b)
{
	a->umin_value = b->umin_value = max(a->umin_value, b->umin_value);
	a->umax_value = b->umax_value = min(a->umax_value, b->umax_value);
	a->smin_value = b->smin_value = max(a->smin_value, b->smin_value);
	a->smax_value = b->smax_value = min(a->smax_value, b->smax_value);
	a->var_off = b->var_off = tnum_intersect(a->var_off, b->var_off);
	struct bpf_reg_state *both[2] = {a, b};
	for (struct bpf_reg_state *r : both) {
		reg_update_bounds(r);
		reg_deduce_bounds(r);
		reg_bound_var_off(r);
		reg_update_bounds(r);
	}
}

// Calls fn on each register and each spilled register in all frames up to the current one, since
// copies of a pointer may have been saved to the stack or live in a caller.
template <typename F> void for_each_reg_in_state(struct bpf_verifier_state *vstate, F fn)
{
	for (u32 f = 0; f <= vstate->curframe; f++) {
		struct bpf_func_state *state = vstate->frame[f];
		for (int i = 0; i < MAX_BPF_REG; i++)
			fn(state, &state->regs[i]);
		for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++)
			if (is_spilled_reg(&state->stack[i]))
				fn(state, &state->stack[i].spilled_ptr);
	}
}

// Settles one register after a null check. Copies of the same possibly-null pointer share an id,
// so a single check resolves them all; registers with another id or type are left alone.
void refine_nullable_reg(struct bpf_reg_state *reg, u32 id, bool is_null)
{
	if (!reg_type_may_be_null(reg->type) || reg->id != id)
		return;
	// Arithmetic on possibly-null pointers is refused in alu_adjust_ptr, so the offset must still
	// be zero. If it is not, it is reset to zero after the warning.
	if (WARN_ON_ONCE(reg->smin_value || reg->smax_value || !tnum_equals_const(reg->var_off, 0) || reg->off)) {
		reg->var_off = tnum_const(0);
		reg_set_unbounded(reg);
		reg->smin_value = reg->smax_value = 0;
		reg->umin_value = reg->umax_value = 0;
		reg->off = 0;
	}
	// On the null side the register is just the constant 0, and its ids no longer tie it to
	// anything.
	if (is_null) {
		reg->type = SCALAR_VALUE;
		reg->id = 0;
		reg->ref_obj_id = 0;
		return;
	}
	if (reg->type == PTR_TO_MAP_VALUE_OR_NULL) {
		struct bpf_map *map = reg->map_ptr;
		// A value of a map of maps is itself a map, so the checked pointer becomes a map pointer
		// described by the inner map's template.
		if (map->inner_map_meta) {
			reg->type = CONST_PTR_TO_MAP;
			reg->map_ptr = map->inner_map_meta;
		} else if (map->map_type == BPF_MAP_TYPE_XSKMAP) {
			reg->type = PTR_TO_XDP_SOCK;
		} else {
			reg->type = PTR_TO_MAP_VALUE;
		}
	} else if (reg->type == PTR_TO_SOCKET_OR_NULL) {
		reg->type = PTR_TO_SOCKET;
	} else if (reg->type == PTR_TO_SOCK_COMMON_OR_NULL) {
		reg->type = PTR_TO_SOCK_COMMON;
	} else if (reg->type == PTR_TO_TCP_SOCK_OR_NULL) {
		reg->type = PTR_TO_TCP_SOCK;
	}
	// The id is kept only where a spin lock needs it to tell one map value from another.
	if (!reg_may_point_to_spin_lock(reg))
		reg->id = 0;
}

// Applies the outcome of a null check to a whole state. id and ref_obj_id are read into locals
// first, because the walk clears them in the very register they come from.
void refine_nullable(struct bpf_verifier_env *env, struct bpf_verifier_state *vstate, u32 regno, bool is_null)
{
	struct bpf_func_state *state = vstate->frame[vstate->curframe];
	struct bpf_reg_state *regs = state->regs;
	u32 ref_obj_id = regs[regno].ref_obj_id;
	u32 id = regs[regno].id;
	if (ref_obj_id && ref_obj_id == id && is_null) {
		// No object came back, so there is nothing to release.
		for (int i = 0; i < state->acquired_refs; i++) {
			if (state->refs[i].id == (int)id) {
				// The last entry fills the gap, so the order of references is not preserved.
				state->refs[i] = state->refs[state->acquired_refs - 1];
				state->acquired_refs--;
				break;
			}
		}
	}
	(void)env;
	for_each_reg_in_state(vstate, [&](struct bpf_func_state *, struct bpf_reg_state *reg) {
		refine_nullable_reg(reg, id, is_null);
	});
}

// Records how many bytes from the packet pointer's base are known to be readable, in each register
// of the given type with the same id. The same id means the same variable part, so those pointers
// differ only in their fixed offset.
void find_good_pkt_pointers(struct bpf_verifier_state *vstate, const struct bpf_reg_state *dst_reg,
			    enum bpf_reg_type type, bool range_right_open)
{
	if (dst_reg->off < 0 || (dst_reg->off == 0 && range_right_open))
		return;
	// Keeps the largest reachable offset within PACKET_OFF_MAX; nothing is recorded beyond it.
	if (dst_reg->umax_value > PACKET_OFF_MAX || dst_reg->umax_value + (u64)dst_reg->off > PACKET_OFF_MAX)
		return;
	// If data + 14 is not past the end, bytes 0 to 13 are readable and the range is 14. If it is
	// strictly before the end, byte 14 is readable as well, giving 15.
	u16 new_range = (u16)dst_reg->off;
	if (range_right_open)
		new_range++;
	u32 id = dst_reg->id;
	for_each_reg_in_state(vstate, [&](struct bpf_func_state *, struct bpf_reg_state *reg) {
		// The maximum is kept so that a later, weaker check does not take back what an earlier one
		// proved.
		if (reg->type == type && reg->id == id)
			reg->range = max(reg->range, new_range);
	});
}

// Recognises a comparison between a packet pointer and the packet end, or between metadata and
// packet start, and passes the proven range to the branch where it holds. Returns true if the
// comparison was of that kind, even when no range was gained.
bool refine_packet_range(const struct bpf_insn *insn, struct bpf_reg_state *dst_reg, struct bpf_reg_state *src_reg,
			 struct bpf_verifier_state *this_branch, struct bpf_verifier_state *other_branch)
{
	// A 32-bit comparison sees only half of each address and proves nothing about their order.
	if (BPF_SRC(insn->code) != BPF_X || BPF_CLASS(insn->code) == BPF_JMP32)
		return false;
	// Metadata ends where the packet begins, so only an unmoved packet pointer can serve as its
	// end.
	auto is_pkt_start = [](const struct bpf_reg_state *r) {
		return r->type == PTR_TO_PACKET && r->off == 0 && r->id == 0 && tnum_equals_const(r->var_off, 0);
	};
	bool left;
	const struct bpf_reg_state *p;
	if ((dst_reg->type == PTR_TO_PACKET && src_reg->type == PTR_TO_PACKET_END) ||
	    (dst_reg->type == PTR_TO_PACKET_META && is_pkt_start(src_reg))) {
		left = true;
		p = dst_reg;
	} else if ((dst_reg->type == PTR_TO_PACKET_END && src_reg->type == PTR_TO_PACKET) ||
		   (is_pkt_start(dst_reg) && src_reg->type == PTR_TO_PACKET_META)) {
		left = false;
		p = src_reg;
	} else {
		return false;
	}
	struct bpf_reg_state pc = *p;
	switch (BPF_OP(insn->code)) {
	// For "data > end" the fall-through has data at or before the end, a closed bound. For "end >
	// data" the taken side has data strictly before the end, which gives one byte more. The cases
	// below follow from turning or negating this.
	case BPF_JGT:
		find_good_pkt_pointers(left ? this_branch : other_branch, &pc, pc.type, !left ? true : false);
		break;
	case BPF_JLT:
		find_good_pkt_pointers(left ? other_branch : this_branch, &pc, pc.type, left ? true : false);
		break;
	case BPF_JGE:
		find_good_pkt_pointers(left ? this_branch : other_branch, &pc, pc.type, left ? true : false);
		break;
	case BPF_JLE:
		find_good_pkt_pointers(left ? other_branch : this_branch, &pc, pc.type, !left ? true : false);
		break;
	default:
		return false;
	}
	return true;
}

// Queues the side that the bounds ruled out, to be walked as a mispredicted branch. The compared
// scalars are made unknown in that state, because their bounds contradict the direction taken
// there.
struct bpf_verifier_state *push_speculative(struct bpf_verifier_env *env, int target, const struct bpf_insn *insn)
{
	struct bpf_verifier_state *branch = push_branch(env, target, (int)env->insn_idx, true);
	if (!branch)
		return nullptr;
	struct bpf_func_state *f = branch->frame[branch->curframe];
	if (f->regs[insn->dst_reg].type == SCALAR_VALUE)
		reg_set_unknown(env, &f->regs[insn->dst_reg]);
	if (BPF_SRC(insn->code) == BPF_X && f->regs[insn->src_reg].type == SCALAR_VALUE)
		reg_set_unknown(env, &f->regs[insn->src_reg]);
	return branch;
}

} // namespace

// Checks a conditional jump. If the bounds decide it, only that side is followed, by moving
// insn_idx; otherwise the taken side is queued as a new state, the current one falls through, and
// both are narrowed by what the comparison teaches.
int check_cond_jump(struct bpf_verifier_env *env, const struct bpf_insn *insn, int *insn_idx)
{
	struct bpf_verifier_state *this_branch = env->cur_state, *other_branch;
	struct bpf_reg_state *regs = this_branch->frame[this_branch->curframe]->regs, *dst_reg, *src_reg = nullptr;
	u8 opcode = BPF_OP(insn->code);
	bool is_jmp32 = BPF_CLASS(insn->code) == BPF_JMP32;
	int pred = -1, err;

	if (opcode == BPF_JA || opcode > BPF_JSLE) {
		verifier_print(env, "invalid BPF_JMP/JMP32 opcode %x\n", opcode);
		return -EINVAL;
	}
	if (BPF_SRC(insn->code) == BPF_X) {
		if (insn->imm != 0) {
			verifier_print(env, "BPF_JMP/JMP32 uses reserved fields\n");
			return -EINVAL;
		}
		err = reg_check_operand(env, insn->src_reg, REG_OPERAND_SRC);
		if (err)
			return err;
		if (reg_is_pointer(&regs[insn->src_reg]) && !env->allow_ptr_leaks) {
			verifier_print(env, "R%d pointer comparison prohibited\n", insn->src_reg);
			return -EACCES;
		}
		src_reg = &regs[insn->src_reg];
	} else if (insn->src_reg != BPF_REG_0) {
		verifier_print(env, "BPF_JMP/JMP32 uses reserved fields\n");
		return -EINVAL;
	}
	err = reg_check_operand(env, insn->dst_reg, REG_OPERAND_SRC);
	if (err)
		return err;
	dst_reg = &regs[insn->dst_reg];

	// A decision is tried only against a constant, either the immediate, sign-extended, or a
	// register with one known value.
	if (BPF_SRC(insn->code) == BPF_K)
		pred = branch_outcome(dst_reg, (u64)(s64)insn->imm, opcode, is_jmp32);
	else if (reg_is_const_scalar(src_reg))
		pred = branch_outcome(dst_reg, src_reg->var_off.value, opcode, is_jmp32);
	if (pred >= 0) {
		// The bounds decided the branch, so they must hold for any state pruned here.
		err = dst_reg->type == SCALAR_VALUE ? mark_reg_precise(env, insn->dst_reg) : 0;
		if (BPF_SRC(insn->code) == BPF_X && !err && src_reg->type == SCALAR_VALUE)
			err = mark_reg_precise(env, insn->src_reg);
		if (err)
			return err;
	}

	if (pred == 1) {
		// Without the right to leak pointers, the untaken side is still queued for a speculative
		// walk. insn_idx then moves by off alone, one less than the target of the queued jumps,
		// which leaves the final step to the caller.
		if (!env->allow_ptr_leaks && !push_speculative(env, *insn_idx + 1, insn))
			return -EFAULT;
		*insn_idx += insn->off;
		return 0;
	}
	// Falling through needs no change of insn_idx; here the jump target is the side that is
	// queued.
	if (pred == 0) {
		if (!env->allow_ptr_leaks && !push_speculative(env, *insn_idx + insn->off + 1, insn))
			return -EFAULT;
		return 0;
	}
	other_branch = push_branch(env, *insn_idx + insn->off + 1, *insn_idx, false);
	if (!other_branch)
		return -EFAULT;
	// The push may have moved nothing, but re-read through the states to be sure of which copy is which.
	regs = this_branch->frame[this_branch->curframe]->regs;
	dst_reg = &regs[insn->dst_reg];
	if (src_reg)
		src_reg = &regs[insn->src_reg];
	// other_branch is the taken side, so its registers are passed as true_reg below and the
	// current ones as false_reg.
	struct bpf_reg_state *other_regs = other_branch->frame[other_branch->curframe]->regs;

	if (BPF_SRC(insn->code) == BPF_X) {
		if (dst_reg->type == SCALAR_VALUE && src_reg->type == SCALAR_VALUE) {
			// A 32-bit comparison needs only the low half of the other operand to be constant.
			// With two unknown scalars only 64-bit equality teaches something: JEQ on the taken
			// side, JNE on the fall-through.
			if (tnum_is_const(src_reg->var_off) ||
			    (is_jmp32 && tnum_is_const(tnum_cast(src_reg->var_off, 4))))
				refine_bounds(&other_regs[insn->dst_reg], dst_reg, src_reg->var_off.value, opcode,
					      is_jmp32);
			else if (tnum_is_const(dst_reg->var_off) ||
				 (is_jmp32 && tnum_is_const(tnum_cast(dst_reg->var_off, 4))))
				refine_bounds_inv(&other_regs[insn->src_reg], src_reg, dst_reg->var_off.value, opcode,
						  is_jmp32);
			else if (!is_jmp32 && opcode == BPF_JEQ)
				intersect_regs(&other_regs[insn->src_reg], &other_regs[insn->dst_reg]);
			else if (!is_jmp32 && opcode == BPF_JNE)
				intersect_regs(src_reg, dst_reg);
		}
	} else if (dst_reg->type == SCALAR_VALUE) {
		refine_bounds(&other_regs[insn->dst_reg], dst_reg, (u64)(s64)insn->imm, opcode, is_jmp32);
	}

	if (!is_jmp32 && BPF_SRC(insn->code) == BPF_K && insn->imm == 0 && (opcode == BPF_JEQ || opcode == BPF_JNE) &&
	    reg_type_may_be_null(dst_reg->type)) {
		// Falling through JNE, or taking JEQ, means the pointer was null; the other side gets the
		// usable pointer.
		refine_nullable(env, this_branch, insn->dst_reg, opcode == BPF_JNE);
		refine_nullable(env, other_branch, insn->dst_reg, opcode == BPF_JEQ);
	} else if (!refine_packet_range(insn, dst_reg, &regs[insn->src_reg], this_branch, other_branch) &&
		   reg_is_pointer(dst_reg) && !env->allow_ptr_leaks) {
		verifier_print(env, "R%d pointer comparison prohibited\n", insn->dst_reg);
		return -EACCES;
	}
	// Printed after narrowing, so the log shows what the fall-through side has learned.
	if (env->log.level & BPF_LOG_LEVEL)
		verifier_print_state(env, this_branch->frame[this_branch->curframe]);
	return 0;
}
