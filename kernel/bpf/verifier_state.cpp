// The verifier's abstract state: marking registers known, unknown or uninitialised, keeping
// a scalar's four bounds and tracked bits consistent, the operand check every instruction
// runs, read liveness along the parent chain, frames, state copies and the state printer.
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "verifier_internal.h"

namespace {
// Indexed directly by the enum value, so the order here has to follow enum bpf_reg_type.
const char *const reg_type_str[] = {
	"?",	     "inv",	    "ctx",	       "map_ptr",	  "map_value",		 "map_value_or_null",
	"fp",	     "pkt_meta",    "pkt",	       "pkt_end",	  "flow_keys",		 "sock",
	"sock_or_null", "sock_common", "sock_common_or_null", "tcp_sock", "tcp_sock_or_null", "tp_buffer",
	"xdp_sock",
};
// This catches a missing or extra name but not two names in the wrong order.
static_assert(ARRAY_SIZE(reg_type_str) == PTR_TO_XDP_SOCK + 1, "one name per register type");

// The fields that make up a register's value: everything but liveness and the chain.
void reg_clear_leading(struct bpf_reg_state *reg)
{
	reg->raw = 0;
	reg->off = 0;
	reg->id = 0;
	reg->ref_obj_id = 0;
}
} // namespace

// The unsigned cast turns a negative value into a huge one, so a single comparison covers both
// ends of the table.
const char *reg_type_name(enum bpf_reg_type t)
{
	if ((unsigned)t < ARRAY_SIZE(reg_type_str))
		return reg_type_str[t];
	return "?";
}

// Liveness, parent, precise, subreg_def and frameno are not compared, so a true result says
// nothing about those fields.
bool reg_values_equal(const struct bpf_reg_state *a, const struct bpf_reg_state *b)
{
	return a->type == b->type && a->raw == b->raw && a->off == b->off && a->id == b->id &&
	       a->ref_obj_id == b->ref_obj_id && a->var_off.value == b->var_off.value &&
	       a->var_off.mask == b->var_off.mask && a->smin_value == b->smin_value && a->smax_value == b->smax_value &&
	       a->umin_value == b->umin_value && a->umax_value == b->umax_value;
}

// Pins bits and bounds to one value and leaves type alone, which lets a caller set a pointer type
// first and then zero its offset. For imm = ~0 both signed bounds become -1 and both unsigned
// bounds U64_MAX.
void reg_set_known(struct bpf_reg_state *reg, u64 imm)
{
	reg_clear_leading(reg);
	reg->var_off = tnum_const(imm);
	reg->smin_value = (s64)imm;
	reg->smax_value = (s64)imm;
	reg->umin_value = imm;
	reg->umax_value = imm;
}

void reg_set_known_zero(struct bpf_reg_state *reg) { reg_set_known(reg, 0); }

// Unlike reg_set_known_zero this also forces the type, so whatever the register held before
// becomes the scalar 0.
void reg_set_const_zero(struct bpf_reg_state *reg)
{
	reg_set_known(reg, 0);
	reg->type = SCALAR_VALUE;
}

void reg_set_unbounded(struct bpf_reg_state *reg)
{
	reg->smin_value = S64_MIN;
	reg->smax_value = S64_MAX;
	reg->umin_value = 0;
	reg->umax_value = U64_MAX;
}

void reg_set_unknown(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	reg_clear_leading(reg);
	reg->type = SCALAR_VALUE;
	reg->var_off = tnum_unknown;
	reg->frameno = 0;
	// Precise from the start where backtracking cannot help: mark_precise returns at once without
	// allow_ptr_leaks, and backtrack_step gives up on calls between subprograms and on exits.
	reg->precise = env->subprog_cnt > 1 || !env->allow_ptr_leaks;
	reg_set_unbounded(reg);
}

void reg_set_not_init(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	reg_set_unknown(env, reg);
	// Has to come after reg_set_unknown, which writes SCALAR_VALUE into type.
	reg->type = NOT_INIT;
}

void mark_reg_known_zero(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno)
{
	// An out-of-range number must not index regs. The whole register set is made unreadable
	// instead, so later reads of it are refused by reg_check_operand.
	if (WARN_ON(regno >= MAX_BPF_REG)) {
		verifier_print(env, "mark_reg_known_zero(regs, %u)\n", regno);
		for (regno = 0; regno < MAX_BPF_REG; regno++)
			reg_set_not_init(env, regs + regno);
		return;
	}
	// The type is kept, so the caller decides what kind of zero-offset value this is.
	reg_set_known_zero(regs + regno);
}

void mark_reg_unknown(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno)
{
	if (WARN_ON(regno >= MAX_BPF_REG)) {
		verifier_print(env, "mark_reg_unknown(regs, %u)\n", regno);
		// Stops before the frame pointer, which stays usable; mark_reg_known_zero clears that one
		// too.
		for (regno = 0; regno < BPF_REG_FP; regno++)
			reg_set_not_init(env, regs + regno);
		return;
	}
	reg_set_unknown(env, regs + regno);
}

void reg_mark_not_init(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno)
{
	if (WARN_ON(regno >= MAX_BPF_REG)) {
		for (regno = 0; regno < BPF_REG_FP; regno++)
			reg_set_not_init(env, regs + regno);
		return;
	}
	reg_set_not_init(env, regs + regno);
}

// Narrows the bounds from the tracked bits: value holds the bits known to be one, mask the unknown
// ones. With value 4 and mask 3 the unsigned range becomes at most 4..7. Each bound goes through
// max or min, so a tighter one already present survives.
void reg_update_bounds(struct bpf_reg_state *reg)
{
	u64 v = reg->var_off.value, m = reg->var_off.mask;
	// The smallest signed value has an unknown sign bit set and the other unknown bits clear; the
	// largest, on the next line, is the reverse.
	reg->smin_value = max_t(s64, reg->smin_value, (s64)(v | (m & (u64)S64_MIN)));
	reg->smax_value = min_t(s64, reg->smax_value, (s64)(v | (m & (u64)S64_MAX)));
	reg->umin_value = max_t(u64, reg->umin_value, v);
	reg->umax_value = min_t(u64, reg->umax_value, v | m);
}

// Lets the signed and unsigned ranges tighten each other, which is valid only where the sign is
// known, because within one sign both orders agree.
void reg_deduce_bounds(struct bpf_reg_state *reg)
{
	// The signed range does not cross zero, so both pairs describe the same run of values and can
	// be intersected as unsigned. Signed 2..100 with unsigned 5..50 gives 5..50 for both.
	if (reg->smin_value >= 0 || reg->smax_value < 0) {
		reg->smin_value = reg->umin_value = max_t(u64, (u64)reg->smin_value, reg->umin_value);
		reg->smax_value = reg->umax_value = min_t(u64, (u64)reg->smax_value, reg->umax_value);
		return;
	}
	// The signed range crosses zero, so the sign has to come from the unsigned one. A umax with a
	// clear top bit means non-negative: signed -5..20 with unsigned 3..10 becomes 3..10. A umin
	// with the top bit set means negative. If neither holds, both ranges cross their boundary and
	// nothing is learned.
	if ((s64)reg->umax_value >= 0) {
		reg->smin_value = (s64)reg->umin_value;
		reg->smax_value = reg->umax_value = min_t(u64, (u64)reg->smax_value, reg->umax_value);
	} else if ((s64)reg->umin_value < 0) {
		reg->smin_value = reg->umin_value = max_t(u64, (u64)reg->smin_value, reg->umin_value);
		reg->smax_value = (s64)reg->umax_value;
	}
}

// Turns the leading bits shared by umin and umax into known bits: 8..11 yields value 8 with mask
// 3. Only the unsigned pair is read, so signed knowledge gets here only after reg_deduce_bounds
// has carried it over.
void reg_bound_var_off(struct bpf_reg_state *reg)
{
	reg->var_off = tnum_intersect(reg->var_off, tnum_range(reg->umin_value, reg->umax_value));
}

void reg_coerce_to_size(struct bpf_reg_state *reg, int size)
{
	// Shifting a 64-bit value by 64 is undefined, hence the separate case for full width.
	u64 mask = size >= 8 ? ~0ULL : (1ULL << (size * 8)) - 1;
	reg->var_off = tnum_cast(reg->var_off, (u8)size);
	// If the bits cut off are the same at both ends, the low part runs without wrapping:
	// 0x1205..0x1210 cut to one byte is 0x05..0x10. For 0x12f0..0x1305 the low byte wraps through
	// zero, so only 0..0xff can be claimed.
	if ((reg->umin_value & ~mask) == (reg->umax_value & ~mask)) {
		reg->umin_value &= mask;
		reg->umax_value &= mask;
	} else {
		reg->umin_value = 0;
		reg->umax_value = mask;
	}
	// Below eight bytes the result is zero-extended and so non-negative, and the unsigned bounds
	// serve as signed ones.
	reg->smin_value = (s64)reg->umin_value;
	reg->smax_value = (s64)reg->umax_value;
}

bool reg_is_pointer(const struct bpf_reg_state *reg) { return reg->type != NOT_INIT && reg->type != SCALAR_VALUE; }

bool reg_is_const_scalar(const struct bpf_reg_state *reg)
{
	return reg->type == SCALAR_VALUE && tnum_is_const(reg->var_off);
}

bool reg_type_may_be_null(enum bpf_reg_type t)
{
	return t == PTR_TO_MAP_VALUE_OR_NULL || t == PTR_TO_SOCKET_OR_NULL || t == PTR_TO_SOCK_COMMON_OR_NULL ||
	       t == PTR_TO_TCP_SOCK_OR_NULL;
}

// Looks only at whether the map's value has a lock, not at where in the value the register points;
// a negative spin_lock_off means there is none.
bool reg_may_point_to_spin_lock(const struct bpf_reg_state *reg)
{
	return reg->type == PTR_TO_MAP_VALUE && reg->map_ptr && reg->map_ptr->spin_lock_off >= 0;
}

// The first byte's type decides for the whole slot, so code that overwrites part of a spill must
// not leave STACK_SPILL there if the saved register is no longer valid.
bool is_spilled_reg(const struct bpf_stack_state *slot) { return slot->slot_type[0] == STACK_SPILL; }

int reg_mark_read(struct bpf_verifier_env *env, const struct bpf_reg_state *state, struct bpf_reg_state *parent,
		  u8 flag)
{
	// A write mark in the starting state counts only if parent is its own parent link; for any
	// other pairing the first step ignores it. From the second step on it counts.
	bool writes = parent == state->parent;
	int cnt = 0;
	while (parent) {
		// This state wrote the register itself, so the value read did not come from its ancestors.
		if (writes && (state->live & REG_LIVE_WRITTEN))
			break;
		// Liveness marked done is final and may already have been relied on, so a new read
		// arriving here is an internal error.
		if (parent->live & REG_LIVE_DONE) {
			verifier_print(env, "verifier BUG type %s var_off %lld off %d\n", reg_type_name(parent->type),
				       (long long)parent->var_off.value, parent->off);
			return -EFAULT;
		}
		// The same mark, or a 64-bit one that covers it, is already here, and the walk that set it
		// has dealt with the ancestors. A 32-bit mark does not stop a 64-bit read, which goes on
		// to upgrade it.
		if ((parent->live & REG_LIVE_READ) == flag || (parent->live & REG_LIVE_READ64))
			break;
		parent->live &= ~REG_LIVE_READ32;
		parent->live |= flag;
		if (flag == REG_LIVE_READ64)
			parent->live &= ~REG_LIVE_READ32;
		state = parent;
		parent = state->parent;
		writes = true;
		cnt++;
	}
	if ((u32)cnt > env->longest_mark_read_walk)
		env->longest_mark_read_walk = (u32)cnt;
	return 0;
}

namespace {
// Whether the named register is read (or written) as a full 64-bit value here.
bool is_reg64(struct bpf_verifier_env *env, const struct bpf_insn *insn, u32 regno, const struct bpf_reg_state *reg,
	      enum reg_operand_kind t)
{
	u8 code = insn->code, cls = BPF_CLASS(code), op = BPF_OP(code);
	if (cls == BPF_JMP) {
		if (op == BPF_EXIT)
			return true;
		if (op == BPF_CALL) {
			// For a call to another BPF function, neither reads nor writes count as 64-bit here.
			if (insn->src_reg == BPF_PSEUDO_CALL)
				return false;
			// A helper may use all 64 bits of an argument, so the wider answer is taken.
			if (t == REG_OPERAND_SRC)
				return true;
			return false;
		}
	}
	// Byte swaps sit in the 32-bit ALU class, yet with imm 64 they work on the whole register.
	if (cls == BPF_ALU64 || cls == BPF_JMP || (cls == BPF_ALU && op == BPF_END && insn->imm == 64))
		return true;
	if (cls == BPF_ALU || cls == BPF_JMP32)
		return false;
	if (cls == BPF_LDX) {
		// The source is an address and needs all its bits; the destination is a full definition
		// only for an eight-byte load.
		if (t != REG_OPERAND_SRC)
			return BPF_SIZE(code) == BPF_DW;
		return true;
	}
	if (cls == BPF_STX) {
		// A non-scalar is either the address or a pointer being stored, both 64-bit. A scalar
		// being stored is read only as wide as the store, with anything under eight bytes counted
		// as 32-bit.
		if (reg->type != SCALAR_VALUE)
			return true;
		return BPF_SIZE(code) == BPF_DW;
	}
	if (cls == BPF_LD) {
		u8 mode = BPF_MODE(code);
		if (mode == BPF_IMM)
			return true;
		if (t != REG_OPERAND_SRC)
			return false;
		return true;
	}
	(void)env;
	(void)regno;
	return true;
}
} // namespace

// Reads demand an initialised register and push a read mark up the parent chain; writes set the
// write mark that later stops such walks in this state. The width from is_reg64 drives both the
// liveness flag and the zero-extension bookkeeping.
int reg_check_operand(struct bpf_verifier_env *env, u32 regno, enum reg_operand_kind t)
{
	struct bpf_verifier_state *vstate = env->cur_state;
	struct bpf_func_state *state = vstate->frame[vstate->curframe];
	const struct bpf_insn *insn = env->prog->insnsi + env->insn_idx;
	if (regno >= MAX_BPF_REG) {
		verifier_print(env, "R%d is invalid\n", regno);
		return -EINVAL;
	}
	struct bpf_reg_state *reg = &state->regs[regno];
	bool rw64 = is_reg64(env, insn, regno, reg, t);
	if (t == REG_OPERAND_SRC) {
		if (reg->type == NOT_INIT) {
			verifier_print(env, "R%d !read_ok\n", regno);
			return -EACCES;
		}
		// The frame pointer is read-only and set up by frame_init, so its reads need no liveness
		// tracking.
		if (regno == BPF_REG_FP)
			return 0;
		// A full read of a register last defined by a 32-bit write needs the upper half zeroed, so
		// the defining instruction is flagged. A write at instruction 7 stored 8, and 8 - 1 leads
		// back to it. A 32-bit read leaves subreg_def in place for a later 64-bit one.
		if (rw64 && reg->subreg_def) {
			env->insn_aux_data[reg->subreg_def - 1].zext_dst = true;
			reg->subreg_def = SUBREG_DEF_NONE;
		}
		return reg_mark_read(env, reg, reg->parent, rw64 ? REG_LIVE_READ64 : REG_LIVE_READ32);
	}
	if (regno == BPF_REG_FP) {
		verifier_print(env, "frame pointer is read only\n");
		return -EACCES;
	}
	reg->live |= REG_LIVE_WRITTEN;
	// One is added so that a definition at instruction 0 is not taken for no definition by the
	// non-zero test above.
	reg->subreg_def = rw64 ? SUBREG_DEF_NONE : (s32)env->insn_idx + 1;
	// With the other write kind the old type and value stay in place for the caller to use or
	// replace.
	if (t == REG_OPERAND_DST)
		mark_reg_unknown(env, state->regs, regno);
	return 0;
}

// Sets up only the identifiers and registers. The refs and stack arrays and their counts are left
// as they are, so the caller must hand in a frame where those are already valid, such as a zeroed
// one.
void frame_init(struct bpf_verifier_env *env, struct bpf_func_state *state, int callsite, u32 frameno, u32 subprogno)
{
	state->callsite = callsite;
	state->frameno = frameno;
	state->subprogno = subprogno;
	struct bpf_reg_state *regs = state->regs;
	for (int i = 0; i < MAX_BPF_REG; i++) {
		reg_set_not_init(env, &regs[i]);
		regs[i].live = REG_LIVE_NONE;
		regs[i].parent = nullptr;
		regs[i].subreg_def = SUBREG_DEF_NONE;
	}
	// The type can be set first because mark_reg_known_zero does not touch it.
	regs[BPF_REG_FP].type = PTR_TO_STACK;
	mark_reg_known_zero(env, regs, BPF_REG_FP);
	regs[BPF_REG_FP].frameno = frameno;
	// A negative callsite marks the entry function, which starts with the context in R1. In other
	// frames R1 is left uninitialised here.
	if (callsite < 0) {
		regs[BPF_REG_1].type = PTR_TO_CTX;
		mark_reg_known_zero(env, regs, BPF_REG_1);
	}
}

namespace {
void free_func_state(struct bpf_func_state *state)
{
	// Frame pointers can be null, for instance after state_copy ran out of memory partway.
	if (!state)
		return;
	kfree(state->refs);
	kfree(state->stack);
	kfree(state);
}

int copy_func_state(struct bpf_func_state *dst, const struct bpf_func_state *src)
{
	// The arrays are sized exactly: a copy never keeps a larger one from an earlier use.
	struct bpf_reference_state *refs = dst->refs;
	struct bpf_stack_state *stack = dst->stack;
	if (src->acquired_refs != dst->acquired_refs) {
		kfree(refs);
		refs = nullptr;
		if (src->acquired_refs) {
			refs = (struct bpf_reference_state *)kcalloc((size_t)src->acquired_refs, sizeof(*refs),
								     GFP_KERNEL);
			// Pointer and count are reset together because the old array is already freed; a later
			// state_free must not free it again.
			if (!refs) {
				dst->refs = nullptr;
				dst->acquired_refs = 0;
				return -ENOMEM;
			}
		}
	}
	if (src->allocated_stack != dst->allocated_stack) {
		kfree(stack);
		stack = nullptr;
		if (src->allocated_stack) {
			stack = (struct bpf_stack_state *)kcalloc((size_t)src->allocated_stack / BPF_REG_SIZE,
								 sizeof(*stack), GFP_KERNEL);
			if (!stack) {
				dst->stack = nullptr;
				dst->allocated_stack = 0;
				// The old refs array may have been replaced above, so dst has to take the current
				// pointer even on failure, or it would keep a freed one and leak the new one.
				dst->refs = refs;
				return -ENOMEM;
			}
		}
	}
	// Copies live and parent as well, so the new registers point at the same parents as the source
	// until the caller relinks them.
	memcpy(dst->regs, src->regs, sizeof(dst->regs));
	dst->callsite = src->callsite;
	dst->frameno = src->frameno;
	dst->subprogno = src->subprogno;
	dst->acquired_refs = src->acquired_refs;
	dst->allocated_stack = src->allocated_stack;
	dst->refs = refs;
	dst->stack = stack;
	if (refs)
		memcpy(refs, src->refs, sizeof(*refs) * (size_t)src->acquired_refs);
	if (stack)
		memcpy(stack, src->stack, sizeof(*stack) * (size_t)src->allocated_stack / BPF_REG_SIZE);
	return 0;
}
} // namespace

// Pointers are cleared after freeing, so with free_self false the state can be filled again by
// state_copy. jmp_history_cnt and curframe keep their old values.
void state_free(struct bpf_verifier_state *state, bool free_self)
{
	for (u32 i = 0; i <= state->curframe && i < MAX_CALL_FRAMES; i++) {
		free_func_state(state->frame[i]);
		state->frame[i] = nullptr;
	}
	kfree(state->jmp_history);
	state->jmp_history = nullptr;
	if (free_self)
		kfree(state);
}

int state_copy(struct bpf_verifier_state *dst, const struct bpf_verifier_state *src)
{
	// Deeper frames go first, while dst->curframe still counts them; once it is lowered,
	// state_free would no longer reach them.
	for (u32 i = src->curframe + 1; i <= dst->curframe && i < MAX_CALL_FRAMES; i++) {
		free_func_state(dst->frame[i]);
		dst->frame[i] = nullptr;
	}
	// The null test matters after state_free, which drops the array but keeps the count: equal
	// counts alone would lead to a copy into a null pointer.
	if (src->jmp_history_cnt != dst->jmp_history_cnt || !dst->jmp_history) {
		kfree(dst->jmp_history);
		dst->jmp_history = nullptr;
		if (src->jmp_history_cnt) {
			dst->jmp_history = (struct bpf_idx_pair *)kcalloc(src->jmp_history_cnt,
									    sizeof(struct bpf_idx_pair), GFP_KERNEL);
			if (!dst->jmp_history) {
				dst->jmp_history_cnt = 0;
				return -ENOMEM;
			}
		}
	}
	if (src->jmp_history_cnt)
		memcpy(dst->jmp_history, src->jmp_history, sizeof(struct bpf_idx_pair) * src->jmp_history_cnt);
	dst->jmp_history_cnt = src->jmp_history_cnt;
	dst->speculative = src->speculative;
	// Set before the frames are copied, so that if an allocation below fails, state_free still
	// visits the frames filled so far.
	dst->curframe = src->curframe;
	dst->active_spin_lock = src->active_spin_lock;
	dst->branches = src->branches;
	dst->parent = src->parent;
	dst->first_insn_idx = src->first_insn_idx;
	dst->last_insn_idx = src->last_insn_idx;
	for (u32 i = 0; i <= src->curframe; i++) {
		if (!dst->frame[i]) {
			dst->frame[i] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
			if (!dst->frame[i])
				return -ENOMEM;
		}
		int err = copy_func_state(dst->frame[i], src->frame[i]);
		if (err)
			return err;
	}
	return 0;
}

// Grows only, in whole slots: a size of 20 becomes 24 bytes, or three slots. The array moves, so
// pointers into the old one are invalid afterwards. On -ENOMEM the frame is unchanged.
int stack_grow(struct bpf_func_state *state, int size)
{
	size = round_up(size, BPF_REG_SIZE);
	if (size <= state->allocated_stack)
		return 0;
	auto *stack = (struct bpf_stack_state *)kcalloc((size_t)size / BPF_REG_SIZE, sizeof(struct bpf_stack_state),
							GFP_KERNEL);
	if (!stack)
		return -ENOMEM;
	if (state->stack)
		memcpy(stack, state->stack, sizeof(*stack) * (size_t)state->allocated_stack / BPF_REG_SIZE);
	kfree(state->stack);
	state->stack = stack;
	state->allocated_stack = size;
	return 0;
}

int acquire_reference(struct bpf_verifier_env *env, int insn_idx)
{
	struct bpf_func_state *state = cur_func(env);
	int n = state->acquired_refs;
	// The old array stays attached until the new one exists, so a failed allocation leaves the
	// frame intact.
	auto *refs = (struct bpf_reference_state *)kcalloc((size_t)n + 1, sizeof(struct bpf_reference_state), GFP_KERNEL);
	if (!refs)
		return -ENOMEM;
	if (n)
		memcpy(refs, state->refs, sizeof(*refs) * (size_t)n);
	kfree(state->refs);
	state->refs = refs;
	state->acquired_refs = n + 1;
	// Incremented before use, so a counter starting at 0 hands out 1 first, and 0 can stand for no
	// reference in ref_obj_id.
	int id = (int)++env->id_gen;
	refs[n].id = id;
	refs[n].insn_idx = insn_idx;
	return id;
}

// Only the current frame's list is searched, and an id not found there gives -EINVAL with nothing
// changed.
int release_reference(struct bpf_verifier_env *env, int ref_obj_id)
{
	struct bpf_func_state *state = cur_func(env);
	int last = state->acquired_refs - 1, i;
	for (i = 0; i <= last; i++)
		if (state->refs[i].id == ref_obj_id)
			break;
	if (i > last)
		return -EINVAL;
	// The last entry fills the gap, so order is not kept: releasing 3 from 3, 5, 9 leaves 9, 5.
	if (last != i)
		state->refs[i] = state->refs[last];
	memset(&state->refs[last], 0, sizeof(state->refs[last]));
	state->acquired_refs--;
	struct bpf_verifier_state *vstate = env->cur_state;
	// Copies of the released pointer may sit in any frame, in registers or spilled. Each becomes
	// an unknown scalar, so none can be dereferenced as the old object.
	for (u32 f = 0; f <= vstate->curframe; f++) {
		struct bpf_func_state *fs = vstate->frame[f];
		for (int r = 0; r < MAX_BPF_REG; r++)
			if (fs->regs[r].ref_obj_id == (u32)ref_obj_id)
				mark_reg_unknown(env, fs->regs, (u32)r);
		for (int s = 0; s < fs->allocated_stack / BPF_REG_SIZE; s++)
			if (is_spilled_reg(&fs->stack[s]) && fs->stack[s].spilled_ptr.ref_obj_id == (u32)ref_obj_id)
				reg_set_unknown(env, &fs->stack[s].spilled_ptr);
	}
	return 0;
}

namespace {
void print_liveness(struct bpf_verifier_env *env, u8 live)
{
	if (live & (REG_LIVE_READ | REG_LIVE_WRITTEN | REG_LIVE_DONE))
		verifier_print(env, "_");
	if (live & REG_LIVE_READ)
		verifier_print(env, "r");
	if (live & REG_LIVE_WRITTEN)
		verifier_print(env, "w");
	if (live & REG_LIVE_DONE)
		verifier_print(env, "D");
}
} // namespace

void verifier_print_state(struct bpf_verifier_env *env, const struct bpf_func_state *state)
{
	if (state->frameno)
		verifier_print(env, " frame%d:", state->frameno);
	for (int i = 0; i < MAX_BPF_REG; i++) {
		const struct bpf_reg_state *reg = &state->regs[i];
		enum bpf_reg_type t = reg->type;
		if (t == NOT_INIT)
			continue;
		verifier_print(env, " R%d", i);
		print_liveness(env, reg->live);
		verifier_print(env, "=%s", reg_type_name(t));
		if (t == SCALAR_VALUE && reg->precise)
			verifier_print(env, "P");
		// A constant prints as one number with the fixed offset added, so a stack pointer with off
		// -8 shows as fp-8.
		if ((t == SCALAR_VALUE || t == PTR_TO_STACK) && tnum_is_const(reg->var_off)) {
			verifier_print(env, "%lld", (long long)(reg->var_off.value + (u64)(s64)reg->off));
			continue;
		}
		verifier_print(env, "(id=%d", reg->id);
		if (t == PTR_TO_SOCKET || t == PTR_TO_SOCKET_OR_NULL || t == PTR_TO_TCP_SOCK || t == PTR_TO_TCP_SOCK_OR_NULL)
			verifier_print(env, ",ref_obj_id=%d", reg->ref_obj_id);
		if (t != SCALAR_VALUE)
			verifier_print(env, ",off=%d", reg->off);
		if (t == PTR_TO_PACKET || t == PTR_TO_PACKET_META)
			verifier_print(env, ",r=%d", reg->range);
		else if ((t == CONST_PTR_TO_MAP || t == PTR_TO_MAP_VALUE || t == PTR_TO_MAP_VALUE_OR_NULL) && reg->map_ptr)
			verifier_print(env, ",ks=%d,vs=%d", reg->map_ptr->key_size, reg->map_ptr->value_size);
		if (tnum_is_const(reg->var_off)) {
			verifier_print(env, ",imm=%llx", (unsigned long long)reg->var_off.value);
		} else {
			// Signed bounds are printed only where they differ from the unsigned ones and from the
			// type's limits. A scalar in 0..255 therefore shows just umax_value=255, besides its
			// bits.
			if (reg->smin_value != (s64)reg->umin_value && reg->smin_value != S64_MIN)
				verifier_print(env, ",smin_value=%lld", (long long)reg->smin_value);
			if (reg->smax_value != (s64)reg->umax_value && reg->smax_value != S64_MAX)
				verifier_print(env, ",smax_value=%lld", (long long)reg->smax_value);
			if (reg->umin_value != 0)
				verifier_print(env, ",umin_value=%llu", (unsigned long long)reg->umin_value);
			if (reg->umax_value != U64_MAX)
				verifier_print(env, ",umax_value=%llu", (unsigned long long)reg->umax_value);
			if (!tnum_is_unknown(reg->var_off)) {
				char tn_buf[48];
				tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
				verifier_print(env, ",var_off=%s", tn_buf);
			}
		}
		verifier_print(env, ")");
	}
	for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++) {
		const struct bpf_stack_state *slot = &state->stack[i];
		char types_buf[BPF_REG_SIZE + 1];
		bool valid = false;
		for (int j = 0; j < BPF_REG_SIZE; j++) {
			if (slot->slot_type[j] != STACK_INVALID)
				valid = true;
			// Each byte's type picks one letter, and the mask keeps the index within the four.
			types_buf[j] = "?rm0"[slot->slot_type[j] & 3];
		}
		types_buf[BPF_REG_SIZE] = 0;
		if (!valid)
			continue;
		// Slots count downwards from the frame pointer: slot 0 is fp-8 and slot 2 is fp-24.
		verifier_print(env, " fp%d", (-i - 1) * BPF_REG_SIZE);
		print_liveness(env, slot->spilled_ptr.live);
		if (is_spilled_reg(slot)) {
			const struct bpf_reg_state *reg = &slot->spilled_ptr;
			verifier_print(env, "=%s", reg_type_name(reg->type));
			if (reg->type == SCALAR_VALUE && reg->precise)
				verifier_print(env, "P");
			if (reg->type == SCALAR_VALUE && tnum_is_const(reg->var_off))
				verifier_print(env, "%lld", (long long)reg->var_off.value);
		} else {
			verifier_print(env, "=%s", types_buf);
		}
	}
	if (state->acquired_refs && state->refs[0].id) {
		verifier_print(env, " refs=%d", state->refs[0].id);
		for (int i = 1; i < state->acquired_refs; i++)
			if (state->refs[i].id)
				verifier_print(env, ",%d", state->refs[i].id);
	}
	verifier_print(env, "\n");
}
