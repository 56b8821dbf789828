// Loads, stores and atomic adds: whether an access through a register of a given abstract
// type is in bounds, aligned and allowed, what the loaded register then holds, and what a
// stack store leaves for a later load. Double-size immediate loads and legacy packet loads.
#include <ombri/filter_skb.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/string.h>

#include "verifier_internal.h"

namespace {

// Walks one memory instruction through the abstract registers of the current frame. check_mem_insn
// vets the operands and hands the access to check_load_store, atomic adds going there by way of
// check_xadd as a read followed by a write. check_load_store tests alignment, adds the register's
// fixed offset and branches on the pointer type. Stack accesses go on to check_stack_store and
// check_stack_load, which share the slot array of the frame that owns the memory: what a store
// records there decides what a later load yields. Refusals return a negative errno, mostly after a
// line in the verifier log.
char *tn_str(char *buf, size_t n, struct tnum t)
{
	tnum_strn(buf, n, t);
	return buf;
}

// With env->allow_ptr_leaks set this is false even for pointers, which turns off the "leaks addr"
// refusals that rest on it.
bool is_pointer_value(struct bpf_verifier_env *env, int regno)
{
	return reg_is_pointer(&cur_regs(env)[regno]) && !env->allow_ptr_leaks;
}

// Scalars are left out because check_stack_store decides about them separately. A tracepoint
// buffer pointer is not kept either: its bytes become STACK_MISC and load back as an unknown
// scalar.
bool is_spillable_regtype(enum bpf_reg_type t) { return t != NOT_INIT && t != SCALAR_VALUE && t != PTR_TO_TP_BUFFER; }

// Copies the complete state, so type, bounds and id are there again at the fill. All eight bytes
// get STACK_SPILL because a full-width load looks at the byte types before it trusts the copy.
void save_register_state(struct bpf_func_state *state, int spi, const struct bpf_reg_state *reg)
{
	state->stack[spi].spilled_ptr = *reg;
	state->stack[spi].spilled_ptr.live |= REG_LIVE_WRITTEN;
	for (int i = 0; i < BPF_REG_SIZE; i++)
		state->stack[spi].slot_type[i] = STACK_SPILL;
}

bool register_is_const_zero(const struct bpf_reg_state *reg)
{
	return reg->type == SCALAR_VALUE && tnum_equals_const(reg->var_off, 0);
}

} // namespace

// The state argument is the frame that owns the stack, possibly a caller's, while value_regno
// names a register of the current frame. The store either saves the whole register state or types
// the written bytes as STACK_ZERO or STACK_MISC. off must be negative, and the access must lie
// within one slot.
int check_stack_store(struct bpf_verifier_env *env, struct bpf_func_state *state, int off, int size, int value_regno,
		      int insn_idx)
{
	struct bpf_func_state *cur = cur_func(env);
	// Bytes are counted downwards from the top of the frame. Offset -16 with size 4 gives slot 15
	// and spi 1, and the write covers entries 7 down to 4 of that slot's slot_type.
	int slot = -off - 1, spi = slot / BPF_REG_SIZE, err;
	struct bpf_reg_state *reg = nullptr;
	err = stack_grow(state, round_up(slot + 1, BPF_REG_SIZE));
	if (err)
		return err;
	// A narrow write over a saved register would leave a mix of old and new bytes, so it is
	// refused while pointers must stay hidden.
	if (!env->allow_ptr_leaks && is_spilled_reg(&state->stack[spi]) && size != BPF_REG_SIZE) {
		verifier_print(env, "attempt to corrupt spilled pointer on stack\n");
		return -EACCES;
	}
	if (value_regno >= 0)
		reg = &cur->regs[value_regno];
	if (!env->allow_ptr_leaks) {
		// The instruction is flagged when it saves a pointer, or when an examined byte is neither
		// STACK_MISC nor STACK_ZERO. Nothing here clears the flag, so one path that needs it is
		// enough for the instruction.
		bool sanitize = reg && is_spillable_regtype(reg->type);
		for (int i = 0; i < size; i++) {
			u8 t = state->stack[spi].slot_type[i];
			if (t != STACK_MISC && t != STACK_ZERO) {
				sanitize = true;
				break;
			}
		}
		if (sanitize)
			env->insn_aux_data[insn_idx].sanitize_stack_spill = true;
	}
	// A full-width non-zero constant is saved as a register so that it loads back with its exact
	// value. Zero goes to the last branch, which tracks it byte by byte; narrower or inexact
	// scalars end there too.
	if (reg && size == BPF_REG_SIZE && reg->type == SCALAR_VALUE && tnum_is_const(reg->var_off) &&
	    reg->var_off.value && env->allow_ptr_leaks) {
		// Through another register than the frame pointer the slot is not followed back,
		// so the constant is taken as it is.
		if (env->prog->insnsi[insn_idx].dst_reg != BPF_REG_FP) {
			err = mark_reg_precise(env, value_regno);
			if (err)
				return err;
		}
		save_register_state(state, spi, reg);
	} else if (reg && is_spillable_regtype(reg->type)) {
		if (size != BPF_REG_SIZE) {
			verifier_print_linfo(env, (u32)insn_idx, "; ");
			verifier_print(env, "invalid size of register spill\n");
			return -EACCES;
		}
		// Here the target slot belongs to another frame than the running one. A pointer into the
		// running function's stack stored there could still be read after that function has
		// returned and its frame is gone.
		if (state != cur && reg->type == PTR_TO_STACK) {
			verifier_print(env, "cannot spill pointers to stack into stack frame of the caller\n");
			return -EINVAL;
		}
		save_register_state(state, spi, reg);
	} else {
		u8 type = STACK_MISC;
		// Any write that reaches this branch ends the saved state. If the slot was a spill, its
		// eight bytes all become STACK_MISC first, so that bytes outside a narrow write no longer
		// claim to belong to a saved register.
		reg_set_not_init(env, &state->stack[spi].spilled_ptr);
		if (is_spilled_reg(&state->stack[spi]))
			for (int i = 0; i < BPF_REG_SIZE; i++)
				state->stack[spi].slot_type[i] = STACK_MISC;
		// Only a full-width write hides everything the slot held before. After a narrower one the
		// other bytes can still be read, so the slot is not marked as written.
		if (size == BPF_REG_SIZE)
			state->stack[spi].spilled_ptr.live |= REG_LIVE_WRITTEN;
		if (reg && register_is_const_zero(reg)) {
			// The zero bytes read back as a known 0, so the 0 stored must have been one.
			err = mark_reg_precise(env, value_regno);
			if (err)
				return err;
			type = STACK_ZERO;
		}
		for (int i = 0; i < size; i++)
			state->stack[spi].slot_type[(slot - i) % BPF_REG_SIZE] = type;
	}
	return 0;
}

// Reads from the frame that owns the memory but fills a register of the current frame. With
// value_regno -1 the bytes are checked and the read is recorded, but no register changes.
int check_stack_load(struct bpf_verifier_env *env, struct bpf_func_state *reg_state, int off, int size, int value_regno)
{
	struct bpf_func_state *state = cur_func(env);
	int slot = -off - 1, spi = slot / BPF_REG_SIZE;
	// allocated_stack counts bytes while slot starts at 0. With 8 bytes allocated, a load at -8 is
	// slot 7 and goes on; one at -16 is slot 15 and is refused.
	if (reg_state->allocated_stack <= slot) {
		verifier_print(env, "invalid read from stack off %d+%d size %d\n", off, 0, size);
		return -EACCES;
	}
	struct bpf_stack_state *st = &reg_state->stack[spi];
	struct bpf_reg_state *reg = &st->spilled_ptr;
	u8 *stype = st->slot_type;
	if (is_spilled_reg(st)) {
		// Part of a saved scalar loads as an unknown value, even if the saved one was constant;
		// check_load_store then limits it to the loaded width. Part of a saved pointer has no
		// register state that could describe it, so it is refused.
		if (size != BPF_REG_SIZE) {
			if (reg->type != SCALAR_VALUE) {
				verifier_print_linfo(env, env->insn_idx, "; ");
				verifier_print(env, "invalid size of register fill\n");
				return -EACCES;
			}
			if (value_regno >= 0) {
				mark_reg_unknown(env, state->regs, (u32)value_regno);
				state->regs[value_regno].live |= REG_LIVE_WRITTEN;
			}
			return reg_mark_read(env, reg, reg->parent, REG_LIVE_READ64);
		}
		// A full load is aligned, so slot % 8 is 7 and the loop visits entries 6 down to 0.
		for (int i = 1; i < BPF_REG_SIZE; i++) {
			if (stype[(slot - i) % BPF_REG_SIZE] != STACK_SPILL) {
				verifier_print(env, "corrupted spill memory\n");
				return -EACCES;
			}
		}
		if (value_regno >= 0) {
			state->regs[value_regno] = *reg;
			// Set after the copy, which has just replaced the register's own live marks with those
			// of the slot.
			state->regs[value_regno].live |= REG_LIVE_WRITTEN;
		} else if (reg_is_pointer(reg) && !env->allow_ptr_leaks) {
			// Reached without a destination register, as in an atomic add, which would otherwise
			// do arithmetic on the bytes of a saved pointer.
			verifier_print(env, "leaking pointer from stack off %d\n", off);
			return -EACCES;
		}
		return reg_mark_read(env, reg, reg->parent, REG_LIVE_READ64);
	}
	int zeros = 0;
	for (int i = 0; i < size; i++) {
		u8 t = stype[(slot - i) % BPF_REG_SIZE];
		if (t == STACK_MISC)
			continue;
		if (t == STACK_ZERO) {
			zeros++;
			continue;
		}
		verifier_print(env, "invalid read from stack off %d+%d size %d\n", off, i, size);
		return -EACCES;
	}
	// Reads are tracked per slot and not per byte, so even a one-byte load is recorded as a 64-bit
	// read of the whole slot.
	int err = reg_mark_read(env, reg, reg->parent, REG_LIVE_READ64);
	if (err)
		return err;
	if (value_regno >= 0) {
		// If every loaded byte is STACK_ZERO the result is exactly 0 at any width. A single
		// STACK_MISC byte makes the whole value unknown.
		if (zeros == size) {
			reg_set_const_zero(&state->regs[value_regno]);
			// check_stack_store has already called mark_reg_precise for the zero it stored, so the
			// value read back starts out precise.
			state->regs[value_regno].precise = true;
		} else {
			mark_reg_unknown(env, state->regs, (u32)value_regno);
		}
		state->regs[value_regno].live |= REG_LIVE_WRITTEN;
	}
	return 0;
}

namespace {
int check_mem_region(struct bpf_verifier_env *env, u32 regno, int off, int size, u32 mem_size, bool zero_size_allowed)
{
	const struct bpf_reg_state *reg = &cur_regs(env)[regno];
	// The sum is formed in 64 bits so that it cannot wrap. With a mem_size of 16, off 12 and size
	// 4 end at 16 and pass, while off 13 ends at 17 and is refused.
	if (off < 0 || size < (zero_size_allowed ? 0 : 1) || (u64)off + (u64)size > mem_size) {
		verifier_print(env, "invalid access to map value, value_size=%d off=%d size=%d\n", mem_size, off, size);
		return -EACCES;
	}
	(void)reg;
	return 0;
}
} // namespace

// Tests both ends of the offsets the register may hold. With off 4, size 4, a value_size of 64 and
// a register between 0 and 56, the accesses tried end at 8 and 64 and pass; a maximum of 57 would
// end at 65 and fail.
int check_map_value_access(struct bpf_verifier_env *env, u32 regno, int off, int size, bool zero_size_allowed)
{
	struct bpf_verifier_state *vstate = env->cur_state;
	struct bpf_func_state *state = vstate->frame[vstate->curframe];
	struct bpf_reg_state *reg = &state->regs[regno];
	struct bpf_map *map = reg->map_ptr;
	if (env->log.level & BPF_LOG_LEVEL)
		verifier_print_state(env, state);
	// A negative minimum is acceptable if the fixed offset makes up for it: -4 with off 8 starts
	// at 4. The sum must also fit in 32 bits, because it is narrowed to int in the next check.
	if (reg->smin_value < 0 &&
	    (reg->smin_value == S64_MIN || (off + reg->smin_value != (s64)(s32)(off + reg->smin_value)) ||
	     reg->smin_value + off < 0)) {
		verifier_print(env, "R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n",
			       regno);
		return -EACCES;
	}
	int err = check_mem_region(env, regno, (int)(reg->smin_value + off), size, map->value_size, zero_size_allowed);
	if (err) {
		verifier_print(env, "R%d min value is outside of the array range\n", regno);
		return err;
	}
	// Has to come before the maximum is narrowed to int. Without it a maximum of 2^32 would shrink
	// to 0 and pass as a small offset.
	if (reg->umax_value >= BPF_MAX_VAR_OFF) {
		verifier_print(env, "R%d unbounded memory access, make sure to bounds check any array access into a map\n",
			       regno);
		return -EACCES;
	}
	err = check_mem_region(env, regno, (int)(reg->umax_value + (u64)off), size, map->value_size, zero_size_allowed);
	if (err) {
		verifier_print(env, "R%d max value is outside of the array range\n", regno);
		return err;
	}
	// A negative spin_lock_off means that the value holds no lock. The ranges are half-open: with
	// a four-byte lock at 8, an access to 8..12 is refused and one to 12..16 passes. lo and hi
	// span the register's whole range, so an index that merely might reach the lock is refused
	// too.
	if (map->spin_lock_off >= 0) {
		u32 lock = (u32)map->spin_lock_off;
		s64 lo = reg->smin_value + off;
		s64 hi = (s64)reg->umax_value + off + size;
		if (lo < (s64)lock + (s64)sizeof(struct bpf_spin_lock) && (s64)lock < hi) {
			verifier_print(env, "bpf_spin_lock cannot be accessed directly by load/store\n");
			return -EACCES;
		}
	}
	return 0;
}

int check_packet_range(struct bpf_verifier_env *env, u32 regno, int off, int size, bool zero_size_allowed)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	if (reg->smin_value < 0) {
		verifier_print(env, "R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n",
			       regno);
		return -EACCES;
	}
	// The variable offset takes no part in this comparison; it has to be non-negative and enters
	// max_pkt_offset below. With a range of 14, off 12 passes with size 2 and fails with size 4.
	if (off < 0 || size < 0 || (size == 0 && !zero_size_allowed) || (u64)off + (u64)size > reg->range) {
		verifier_print(env, "invalid access to packet, off=%d size=%d, R%d(id=%d,off=%d,r=%d)\n", off, size, regno,
			       reg->id, reg->off, reg->range);
		verifier_print(env, "R%d offset is outside of the packet\n", regno);
		return -EACCES;
	}
	// The last byte the access may reach: off 10, umax_value 20 and size 4 give 33. The stored
	// maximum is only raised, so it covers the accesses of all paths walked so far.
	u32 end = (u32)((u64)off + reg->umax_value + (u64)size - 1);
	if (end > env->prog->aux->max_pkt_offset)
		env->prog->aux->max_pkt_offset = end;
	return 0;
}

// Accepts a context pointer only while it is unchanged. An added constant may sit in reg->off or
// in var_off, so both are tested. Context fields are recognised by their offset, which a shifted
// pointer would falsify.
int check_context_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno)
{
	if (reg->off) {
		verifier_print(env, "dereference of modified ctx ptr R%d off=%d disallowed\n", regno, reg->off);
		return -EACCES;
	}
	if (!tnum_is_const(reg->var_off) || reg->var_off.value) {
		char tn_buf[48];
		verifier_print(env, "variable ctx access var_off=%s disallowed\n", tn_str(tn_buf, sizeof(tn_buf), reg->var_off));
		return -EACCES;
	}
	return 0;
}

int check_access_alignment(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int off, int size,
			   bool strict_alignment_once)
{
	bool strict = env->strict_alignment || strict_alignment_once;
	char tn_buf[48];
	const char *what = "";
	if (reg->type == PTR_TO_PACKET || reg->type == PTR_TO_PACKET_META) {
		if (!strict || size == 1)
			return 0;
		// The constant 2 is part of the sum. With no other offset in the register, an access of
		// size 4 at 14 gives 16 and passes, while one at 12 gives 14 and is refused.
		struct tnum t = tnum_add(reg->var_off, tnum_const((u64)(2 + reg->off + off)));
		if (!tnum_is_aligned(t, (u64)size)) {
			verifier_print(env, "misaligned packet access off %d+%s+%d+%d size %d\n", 2,
				       tn_str(tn_buf, sizeof(tn_buf), reg->var_off), reg->off, off, size);
			return -EACCES;
		}
		return 0;
	}
	switch (reg->type) {
	case PTR_TO_FLOW_KEYS:
		what = "flow keys ";
		break;
	case PTR_TO_MAP_VALUE:
		what = "value ";
		break;
	case PTR_TO_CTX:
		what = "context ";
		break;
	case PTR_TO_STACK:
		what = "stack ";
		// Stack accesses are checked whatever the setting, because the stack is tracked in
		// eight-byte slots and an aligned access cannot straddle two of them. Offset -12 with size
		// 8 is refused.
		strict = true;
		break;
	case PTR_TO_SOCKET:
		what = "sock ";
		break;
	case PTR_TO_SOCK_COMMON:
		what = "sock_common ";
		break;
	case PTR_TO_TCP_SOCK:
		what = "tcp_sock ";
		break;
	case PTR_TO_XDP_SOCK:
		what = "xdp_sock ";
		break;
	default:
		break;
	}
	if (!strict || size == 1)
		return 0;
	// The sum keeps the unknown bits, so every possible offset has to be aligned. For size 4, an
	// index known to be a multiple of 4 passes, while one with an unknown lowest bit fails.
	struct tnum t = tnum_add(reg->var_off, tnum_const((u64)(s64)(reg->off + off)));
	if (!tnum_is_aligned(t, (u64)size)) {
		verifier_print(env, "misaligned %saccess off %s+%d+%d size %d\n", what,
			       tn_str(tn_buf, sizeof(tn_buf), reg->var_off), reg->off, off, size);
		return -EACCES;
	}
	return 0;
}

namespace {
// check_load_store asks this for writes only; reads through a packet pointer are not limited by
// program type there. A program type that is not listed gets no packet writes.
bool may_access_direct_pkt_data(const struct bpf_verifier_env *env)
{
	switch (env->prog->type) {
	case BPF_PROG_TYPE_SCHED_CLS:
	case BPF_PROG_TYPE_SCHED_ACT:
	case BPF_PROG_TYPE_XDP:
	case BPF_PROG_TYPE_LWT_XMIT:
	case BPF_PROG_TYPE_SK_SKB:
	case BPF_PROG_TYPE_SK_MSG:
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
		return true;
	default:
		return false;
	}
}

// An atomic add reaches this once as a read and once as a write, so either flag is enough to
// refuse it.
int check_map_access_type(struct bpf_verifier_env *env, u32 regno, int off, int size, enum bpf_access_type type)
{
	struct bpf_map *map = cur_regs(env)[regno].map_ptr;
	if (type == BPF_WRITE && (map->map_flags & BPF_F_RDONLY_PROG)) {
		verifier_print(env, "write into map forbidden, value_size=%d off=%d size=%d\n", map->value_size, off, size);
		return -EACCES;
	}
	if (type == BPF_READ && (map->map_flags & BPF_F_WRONLY_PROG)) {
		verifier_print(env, "read from map forbidden, value_size=%d off=%d size=%d\n", map->value_size, off, size);
		return -EACCES;
	}
	return 0;
}

// The caller must have checked that off and size lie inside the value and that the map provides
// map_direct_value_addr. Narrow values are zero-extended into val.
int read_frozen_value(struct bpf_map *map, u32 off, int size, u64 *val)
{
	u64 addr;
	int err = map->ops->map_direct_value_addr(map, &addr, off);
	if (err)
		return err;
	// The offset is added here although the map operation received it too, so addr is taken as the
	// start of the value and not as the addressed byte.
	const void *ptr = (const void *)(unsigned long)(addr + off);
	switch (size) {
	case 1:
		*val = *(const u8 *)ptr;
		break;
	case 2:
		*val = *(const u16 *)ptr;
		break;
	case 4:
		*val = *(const u32 *)ptr;
		break;
	case 8:
		*val = *(const u64 *)ptr;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}
} // namespace

// Each branch that allows a load must leave the destination register describing what was loaded.
// Pointer types without a branch are refused at the end, which is why a pointer that may be null
// cannot be used before a null test has changed its type.
int check_load_store(struct bpf_verifier_env *env, int insn_idx, u32 regno, int off, int bpf_size,
		     enum bpf_access_type t, int value_regno, bool strict_alignment_once)
{
	struct bpf_reg_state *regs = cur_regs(env), *reg = regs + regno;
	struct bpf_func_state *state;
	int size = bpf_size_to_bytes(bpf_size), err;
	if (size < 0)
		return size;
	err = check_access_alignment(env, reg, off, size, strict_alignment_once);
	if (err)
		return err;
	// From here on off is the complete fixed offset.
	off += reg->off;

	if (reg->type == PTR_TO_MAP_VALUE) {
		if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, value_regno)) {
			verifier_print(env, "R%d leaks addr into map\n", value_regno);
			return -EACCES;
		}
		err = check_map_access_type(env, regno, off, size, t);
		if (err)
			return err;
		err = check_map_value_access(env, regno, off, size, false);
		if (!err && t == BPF_READ && value_regno >= 0) {
			struct bpf_map *map = reg->map_ptr;
			// The contents are read during verification and become a known constant only if the
			// offset is exact, programs may not write the map, the map is frozen and it offers
			// direct addresses. Otherwise the loaded value is unknown.
			if (tnum_is_const(reg->var_off) && (map->map_flags & BPF_F_RDONLY_PROG) && map->frozen &&
			    map->ops->map_direct_value_addr) {
				u64 val = 0;
				err = read_frozen_value(map, (u32)(off + (int)reg->var_off.value), size, &val);
				if (err)
					return err;
				regs[value_regno].type = SCALAR_VALUE;
				reg_set_known(&regs[value_regno], val);
			} else {
				mark_reg_unknown(env, regs, (u32)value_regno);
			}
		}
	} else if (reg->type == PTR_TO_CTX) {
		if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, value_regno)) {
			verifier_print(env, "R%d leaks addr into ctx\n", value_regno);
			return -EACCES;
		}
		err = check_context_reg(env, reg, (int)regno);
		if (err < 0)
			return err;
		// The is_valid_access callback can replace reg_type for a field that yields a pointer. A
		// callback that leaves the preset alone gets a plain scalar.
		struct bpf_insn_access_aux info = {.reg_type = SCALAR_VALUE, .ctx_field_size = 0};
		if (env->ops->is_valid_access && env->ops->is_valid_access(off, size, t, env->prog, &info)) {
			env->insn_aux_data[insn_idx].ctx_field_size = info.ctx_field_size;
			if (env->prog->aux->max_ctx_offset < (u32)(off + size))
				env->prog->aux->max_ctx_offset = (u32)(off + size);
		} else {
			verifier_print(env, "invalid bpf_context access off=%d size=%d\n", off, size);
			return -EACCES;
		}
		if (t == BPF_READ && value_regno >= 0) {
			if (info.reg_type == SCALAR_VALUE) {
				mark_reg_unknown(env, regs, (u32)value_regno);
			} else {
				mark_reg_known_zero(env, regs, (u32)value_regno);
				// The fresh id links copies of this pointer, so a null test on one of them can
				// settle the others.
				if (reg_type_may_be_null(info.reg_type))
					regs[value_regno].id = ++env->id_gen;
				// A pointer fills the whole register, so the load does not count as a 32-bit
				// definition even if the context field is narrower.
				regs[value_regno].subreg_def = SUBREG_DEF_NONE;
				regs[value_regno].type = info.reg_type;
			}
		}
	} else if (reg->type == PTR_TO_STACK) {
		// A slot can be chosen only for an exact offset. The constant part of var_off is then
		// folded in: off -16 with a value of 8 becomes -8.
		if (!tnum_is_const(reg->var_off)) {
			char tn_buf[48];
			verifier_print(env, "variable stack access var_off=%s off=%d size=%d\n",
				       tn_str(tn_buf, sizeof(tn_buf), reg->var_off), off, size);
			return -EACCES;
		}
		off += (int)reg->var_off.value;
		// The size need not be added: the access is aligned, so one that starts below 0 ends at 0
		// or lower.
		if (off >= 0 || off < -MAX_BPF_STACK) {
			verifier_print(env, "invalid stack off=%d size=%d\n", off, size);
			return -EACCES;
		}
		// The pointer may lead into a caller's frame. Both the tracked bytes and the stack depth
		// are charged to the function that owns the frame, not to the one running.
		state = env->cur_state->frame[reg->frameno];
		struct bpf_subprog_info *sp = &env->subprog_info[state->subprogno];
		if (sp->stack_depth < -off)
			sp->stack_depth = (u16)-off;
		if (t == BPF_WRITE)
			err = check_stack_store(env, state, off, size, value_regno, insn_idx);
		else
			err = check_stack_load(env, state, off, size, value_regno);
	} else if (reg->type == PTR_TO_PACKET || reg->type == PTR_TO_PACKET_META) {
		if (t == BPF_WRITE && !may_access_direct_pkt_data(env)) {
			verifier_print(env, "cannot write into packet\n");
			return -EACCES;
		}
		if (t == BPF_WRITE)
			env->seen_direct_write = true;
		if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, value_regno)) {
			verifier_print(env, "R%d leaks addr into packet\n", value_regno);
			return -EACCES;
		}
		err = check_packet_range(env, regno, off, size, false);
		if (!err && t == BPF_READ && value_regno >= 0)
			mark_reg_unknown(env, regs, (u32)value_regno);
	} else if (reg->type == PTR_TO_FLOW_KEYS) {
		if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, value_regno)) {
			verifier_print(env, "R%d leaks addr into flow keys\n", value_regno);
			return -EACCES;
		}
		if (off < 0 || off + size > 56) {
			verifier_print(env, "invalid access to flow keys off=%d size=%d\n", off, size);
			return -EACCES;
		}
		if (t == BPF_READ && value_regno >= 0)
			mark_reg_unknown(env, regs, (u32)value_regno);
	} else if (reg->type == PTR_TO_SOCKET || reg->type == PTR_TO_SOCK_COMMON || reg->type == PTR_TO_TCP_SOCK ||
		   reg->type == PTR_TO_XDP_SOCK) {
		// These views are read-only, so from here on value_regno can only be the destination of a
		// load.
		if (t == BPF_WRITE) {
			verifier_print(env, "R%d cannot write into %s\n", regno, reg_type_name(reg->type));
			return -EACCES;
		}
		if (reg->smin_value < 0) {
			verifier_print(env,
				       "R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n",
				       regno);
			return -EACCES;
		}
		// The socket views' rules; the TCP and AF_XDP views come with their sockets.
		struct bpf_insn_access_aux info = {.reg_type = SCALAR_VALUE, .ctx_field_size = 0};
		bool valid = reg->type == PTR_TO_SOCKET	      ? bpf_sock_is_valid_access(off, size, t, &info)
			     : reg->type == PTR_TO_SOCK_COMMON ? bpf_sock_common_is_valid_access(off, size, t, &info)
							       : false;
		if (!valid) {
			verifier_print(env, "R%d invalid %s access off=%d size=%d\n", regno, reg_type_name(reg->type), off,
				       size);
			return -EACCES;
		}
		env->insn_aux_data[insn_idx].ctx_field_size = info.ctx_field_size;
		if (value_regno >= 0)
			mark_reg_unknown(env, regs, (u32)value_regno);
	} else if (reg->type == PTR_TO_TP_BUFFER) {
		if (off < 0) {
			verifier_print(env, "R%d invalid tracepoint buffer access: off=%d, size=%d", regno, off, size);
			return -EACCES;
		}
		if (!tnum_is_const(reg->var_off) || reg->var_off.value) {
			char tn_buf[48];
			verifier_print(env, "R%d invalid variable buffer offset: off=%d, var_off=%s", regno, off,
				       tn_str(tn_buf, sizeof(tn_buf), reg->var_off));
			return -EACCES;
		}
		// There is no buffer size to compare with here, so the furthest end is recorded instead:
		// off 8 with size 8 raises the mark to 16.
		if ((u32)(off + size) > env->prog->aux->max_tp_access)
			env->prog->aux->max_tp_access = (u32)(off + size);
		if (t == BPF_READ && value_regno >= 0)
			mark_reg_unknown(env, regs, (u32)value_regno);
	} else {
		verifier_print(env, "R%d invalid mem access '%s'\n", regno, reg_type_name(reg->type));
		return -EACCES;
	}
	// A narrow load clears the upper bits of the register, so the bounds are cut to match: an
	// unknown byte ends up between 0 and 255. Pointers loaded from narrow context fields are kept
	// out by the type test.
	if (!err && size < BPF_REG_SIZE && value_regno >= 0 && t == BPF_READ && regs[value_regno].type == SCALAR_VALUE)
		reg_coerce_to_size(&regs[value_regno], size);
	return err;
}

namespace {
bool is_ctx_or_sock(enum bpf_reg_type t)
{
	return t == PTR_TO_CTX || t == PTR_TO_SOCKET || t == PTR_TO_SOCKET_OR_NULL || t == PTR_TO_SOCK_COMMON ||
	       t == PTR_TO_SOCK_COMMON_OR_NULL || t == PTR_TO_TCP_SOCK || t == PTR_TO_TCP_SOCK_OR_NULL ||
	       t == PTR_TO_XDP_SOCK;
}

// Remembers the first pointer type an instruction was used with. Context and socket accesses are
// rewritten according to that type, and one instruction can be rewritten in only one way. Map
// value on one path and stack on another is accepted, and the first type stays recorded.
int record_ptr_type(struct bpf_verifier_env *env, int insn_idx, enum bpf_reg_type type)
{
	enum bpf_reg_type *prev = &env->insn_aux_data[insn_idx].ptr_type;
	if (*prev == NOT_INIT) {
		*prev = type;
	} else if (*prev != type && (is_ctx_or_sock(*prev) || is_ctx_or_sock(type))) {
		verifier_print(env, "same insn cannot be used with different pointers\n");
		return -EINVAL;
	}
	return 0;
}

int check_xadd(struct bpf_verifier_env *env, int insn_idx, const struct bpf_insn *insn)
{
	if ((BPF_SIZE(insn->code) != BPF_W && BPF_SIZE(insn->code) != BPF_DW) || insn->imm != 0) {
		verifier_print(env, "BPF_XADD uses reserved fields\n");
		return -EINVAL;
	}
	int err = reg_check_operand(env, insn->src_reg, REG_OPERAND_SRC);
	if (err)
		return err;
	err = reg_check_operand(env, insn->dst_reg, REG_OPERAND_SRC);
	if (err)
		return err;
	// Has to be tested here, because both check_load_store calls below pass -1 as value_regno and
	// so skip their own leak tests.
	if (is_pointer_value(env, insn->src_reg)) {
		verifier_print(env, "R%d leaks addr into mem\n", insn->src_reg);
		return -EACCES;
	}
	enum bpf_reg_type t = cur_regs(env)[insn->dst_reg].type;
	if (t == PTR_TO_CTX || t == PTR_TO_PACKET || t == PTR_TO_PACKET_META || t == PTR_TO_FLOW_KEYS ||
	    t == PTR_TO_SOCKET || t == PTR_TO_SOCK_COMMON || t == PTR_TO_TCP_SOCK || t == PTR_TO_XDP_SOCK) {
		verifier_print(env, "BPF_XADD stores into R%d %s is not allowed\n", insn->dst_reg, reg_type_name(t));
		return -EACCES;
	}
	// Both directions must pass, with strict alignment whatever the setting. Since the read comes
	// first, an add to stack bytes that were never written is refused; after a successful one the
	// written bytes are STACK_MISC.
	err = check_load_store(env, insn_idx, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_READ, -1, true);
	if (err)
		return err;
	return check_load_store(env, insn_idx, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_WRITE, -1, true);
}
} // namespace

// Any class other than BPF_LDX and BPF_STX is handled as BPF_ST, so the caller must pass memory
// instructions only.
int check_mem_insn(struct bpf_verifier_env *env, const struct bpf_insn *insn, int insn_idx)
{
	u8 cls = BPF_CLASS(insn->code);
	struct bpf_reg_state *regs = cur_regs(env);
	int err;
	if (cls == BPF_LDX) {
		err = reg_check_operand(env, insn->src_reg, REG_OPERAND_SRC);
		if (err)
			return err;
		err = reg_check_operand(env, insn->dst_reg, REG_OPERAND_DST_NO_MARK);
		if (err)
			return err;
		// Saved before the load, because the destination may be the same register and would by
		// then hold the loaded value's type.
		enum bpf_reg_type src_type = regs[insn->src_reg].type;
		err = check_load_store(env, insn_idx, insn->src_reg, insn->off, BPF_SIZE(insn->code), BPF_READ,
				       insn->dst_reg, false);
		if (err)
			return err;
		return record_ptr_type(env, insn_idx, src_type);
	}
	if (cls == BPF_STX) {
		if (BPF_MODE(insn->code) == BPF_XADD)
			return check_xadd(env, insn_idx, insn);
		err = reg_check_operand(env, insn->src_reg, REG_OPERAND_SRC);
		if (err)
			return err;
		err = reg_check_operand(env, insn->dst_reg, REG_OPERAND_SRC);
		if (err)
			return err;
		enum bpf_reg_type dst_type = regs[insn->dst_reg].type;
		err = check_load_store(env, insn_idx, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_WRITE,
				       insn->src_reg, false);
		if (err)
			return err;
		return record_ptr_type(env, insn_idx, dst_type);
	}
	// BPF_ST
	if (BPF_MODE(insn->code) != BPF_MEM || insn->src_reg != BPF_REG_0) {
		verifier_print(env, "BPF_ST uses reserved fields\n");
		return -EINVAL;
	}
	err = reg_check_operand(env, insn->dst_reg, REG_OPERAND_SRC);
	if (err)
		return err;
	// Immediate stores through a context pointer are refused outright, while a store from a
	// register may still be allowed by is_valid_access.
	if (regs[insn->dst_reg].type == PTR_TO_CTX) {
		verifier_print(env, "BPF_ST stores into R%d %s is not allowed\n", insn->dst_reg,
			       reg_type_name(regs[insn->dst_reg].type));
		return -EACCES;
	}
	// There is no source register to describe the value, so stack bytes written this way become
	// STACK_MISC even when the immediate is 0.
	return check_load_store(env, insn_idx, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_WRITE, -1, false);
}

// The src_reg field selects the meaning: 0 is a plain constant, the others a map or an address
// inside a map value. The aux data is looked up through env->insn_idx, which must therefore be the
// index of insn.
int check_ld_imm(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[env->insn_idx];
	struct bpf_reg_state *regs = cur_regs(env);
	if (BPF_SIZE(insn->code) != BPF_DW) {
		verifier_print(env, "invalid BPF_LD_IMM insn\n");
		return -EINVAL;
	}
	if (insn->off != 0) {
		verifier_print(env, "BPF_LD_IMM64 uses reserved fields\n");
		return -EINVAL;
	}
	int err = reg_check_operand(env, insn->dst_reg, REG_OPERAND_DST);
	if (err)
		return err;
	if (insn->src_reg == 0) {
		// Both halves pass through u32 so that a negative lower half does not spread into the
		// upper one: lower -1 and upper 0 give 0xffffffff.
		u64 imm = ((u64)(u32)(insn + 1)->imm << 32) | (u32)insn->imm;
		regs[insn->dst_reg].type = SCALAR_VALUE;
		reg_set_known(&regs[insn->dst_reg], imm);
		return 0;
	}
	// map_index, and map_off below, must have been filled in before the walk reaches this
	// instruction.
	struct bpf_map *map = env->used_maps[aux->map_index];
	mark_reg_known_zero(env, regs, insn->dst_reg);
	regs[insn->dst_reg].map_ptr = map;
	if (insn->src_reg == BPF_PSEUDO_MAP_VALUE) {
		regs[insn->dst_reg].type = PTR_TO_MAP_VALUE;
		regs[insn->dst_reg].off = (s32)aux->map_off;
		// A value with a lock gets its own id, so that the lock reached through this pointer can
		// be told from the lock of another value.
		if (map->spin_lock_off >= 0)
			regs[insn->dst_reg].id = ++env->id_gen;
	} else if (insn->src_reg == BPF_PSEUDO_MAP_FD) {
		regs[insn->dst_reg].type = CONST_PTR_TO_MAP;
	} else {
		verifier_print(env, "bpf verifier is misconfigured\n");
		return -EINVAL;
	}
	return 0;
}

// These loads use fixed registers: R6 must hold the unmodified context, the result goes to R0, and
// R1 to R5 are lost as in a call.
int check_ld_abs(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = cur_regs(env);
	u8 mode = BPF_MODE(insn->code);
	switch (env->prog->type) {
	case BPF_PROG_TYPE_SOCKET_FILTER:
	case BPF_PROG_TYPE_SCHED_CLS:
	case BPF_PROG_TYPE_SCHED_ACT:
		break;
	default:
		verifier_print(env, "BPF_LD_[ABS|IND] instructions not allowed for this program type\n");
		return -EINVAL;
	}
	if (!env->ops->gen_ld_abs) {
		verifier_print(env, "bpf verifier is misconfigured\n");
		return -EINVAL;
	}
	// A count of 1 is the main program alone.
	if (env->subprog_cnt > 1) {
		verifier_print(env, "BPF_LD_[ABS|IND] instructions cannot be mixed with bpf-to-bpf calls\n");
		return -EINVAL;
	}
	if (insn->dst_reg != BPF_REG_0 || insn->off != 0 || BPF_SIZE(insn->code) == BPF_DW ||
	    (mode == BPF_ABS && insn->src_reg != BPF_REG_0)) {
		verifier_print(env, "BPF_LD_[ABS|IND] uses reserved fields\n");
		return -EINVAL;
	}
	int err = reg_check_operand(env, BPF_REG_6, REG_OPERAND_SRC);
	if (err)
		return err;
	// A failing packet load ends the program on the spot, so code that would release a reference
	// afterwards might not run. The lock test below has the same reason.
	err = check_ref_leak(env);
	if (err) {
		verifier_print(env, "BPF_LD_[ABS|IND] cannot be mixed with socket references\n");
		return err;
	}
	if (env->cur_state->active_spin_lock) {
		verifier_print(env, "BPF_LD_[ABS|IND] cannot be used inside bpf_spin_lock-ed region\n");
		return -EINVAL;
	}
	if (regs[BPF_REG_6].type != PTR_TO_CTX) {
		verifier_print(env, "at the time of BPF_LD_ABS|IND R6 != pointer to skb\n");
		return -EINVAL;
	}
	if (mode == BPF_IND) {
		err = reg_check_operand(env, insn->src_reg, REG_OPERAND_SRC);
		if (err)
			return err;
	}
	err = check_context_reg(env, &regs[BPF_REG_6], BPF_REG_6);
	if (err < 0)
		return err;
	// Must follow the operand checks above, since BPF_IND may take its offset from one of the
	// registers wiped here.
	for (int i = 0; i < 6; i++) {
		reg_mark_not_init(env, regs, (u32)i);
		regs[i].live |= REG_LIVE_WRITTEN;
	}
	mark_reg_unknown(env, regs, BPF_REG_0);
	// The result is at most 32 bits wide, so R0 is recorded as a 32-bit definition by this
	// instruction. The index is stored plus one: instruction 4 is kept as 5.
	regs[BPF_REG_0].subreg_def = (s32)env->insn_idx + 1;
	return 0;
}
