// Calls and exits: helper calls checked against their prototypes (argument kinds, memory
// passed to them, map and helper pairs, the returned value), calls of functions inside the
// program with their own frames, exits with the program type's return rule, references
// the program must give back, and the one spin lock it may hold.
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "disasm.h"
#include "verifier_internal.h"

namespace {

// Applies the effect of a call or exit instruction to the current verifier state, and returns a
// negative error when a rule is broken. check_call chooses between a function of the program,
// which gets a new frame, and a helper; check_exit either pops a frame or makes the final checks
// of the path. During a helper call one zeroed helper_call_meta passes through the argument
// checks: the map, the raw memory range, the size bound and the socket reference found in one
// argument serve later arguments, the return value or the release. Arguments must therefore be
// checked in register order, before R0 to R5 are reset.
struct helper_call_meta {
	struct bpf_map *map_ptr;
	bool raw_mode;
	bool pkt_access;
	int regno;
	int access_size;
	u64 size_umax;
	int ref_obj_id;
	int func_id;
};

// Returns the caller's buffer so that the formatting can sit inside a print call's argument list;
// the text lives only as long as that buffer.
char *tn_str(char *buf, size_t n, struct tnum t)
{
	tnum_strn(buf, n, t);
	return buf;
}

bool arg_type_is_mem_ptr(enum bpf_arg_type t)
{
	return t == ARG_PTR_TO_MEM || t == ARG_PTR_TO_MEM_OR_NULL || t == ARG_PTR_TO_UNINIT_MEM;
}

bool arg_type_is_mem_size(enum bpf_arg_type t) { return t == ARG_CONST_SIZE || t == ARG_CONST_SIZE_OR_ZERO; }

// These helpers return a socket together with a new reference. check_helper_invocation records it
// with acquire_reference, and check_ref_leak reports it if the path ends while it is still held.
bool is_acquire_function(int func_id)
{
	return func_id == BPF_FUNC_sk_lookup_tcp || func_id == BPF_FUNC_sk_lookup_udp ||
	       func_id == BPF_FUNC_skc_lookup_tcp;
}

// True for helpers after which earlier packet pointers no longer hold. check_helper_invocation
// requires their first argument to be the context and calls clear_all_pkt_pointers once the call
// is accepted.
bool bpf_helper_changes_pkt_data(int func_id)
{
	switch (func_id) {
	case BPF_FUNC_skb_store_bytes:
	case BPF_FUNC_skb_change_head:
	case BPF_FUNC_skb_change_tail:
	case BPF_FUNC_skb_pull_data:
	case BPF_FUNC_skb_change_proto:
	case BPF_FUNC_skb_vlan_push:
	case BPF_FUNC_skb_vlan_pop:
	case BPF_FUNC_skb_adjust_room:
	case BPF_FUNC_l3_csum_replace:
	case BPF_FUNC_l4_csum_replace:
	case BPF_FUNC_xdp_adjust_head:
	case BPF_FUNC_xdp_adjust_meta:
	case BPF_FUNC_xdp_adjust_tail:
	case BPF_FUNC_msg_pull_data:
	case BPF_FUNC_msg_push_data:
	case BPF_FUNC_msg_pop_data:
	case BPF_FUNC_clone_redirect:
	case BPF_FUNC_lwt_push_encap:
	case BPF_FUNC_lwt_seg6_store_bytes:
	case BPF_FUNC_lwt_seg6_adjust_srh:
	case BPF_FUNC_lwt_seg6_action:
		return true;
	}
	return false;
}

// Checks the prototype itself, not the program. check_helper_arg relies on the pairing tested
// here: a size argument looks at the register just before it, and a memory pointer is left
// unchecked until its size arrives.
bool check_proto_well_formed(const struct bpf_func_proto *fn, int func_id)
{
	const enum bpf_arg_type args[5] = {fn->arg1_type, fn->arg2_type, fn->arg3_type, fn->arg4_type, fn->arg5_type};
	// helper_call_meta has room for one raw memory range and one socket reference, so a prototype
	// may ask for at most one of each.
	int uninit = 0, sock_common = 0;
	for (int i = 0; i < 5; i++) {
		if (args[i] == ARG_PTR_TO_UNINIT_MEM)
			uninit++;
		if (args[i] == ARG_PTR_TO_SOCK_COMMON)
			sock_common++;
		// The i == 4 test comes first because a pointer in the last place has no following entry
		// to read. For example, memory in argument 2 needs a size in argument 3, and a size in
		// argument 1 is refused because nothing precedes it.
		if (arg_type_is_mem_ptr(args[i]) && (i == 4 || !arg_type_is_mem_size(args[i + 1])))
			return false;
		if (arg_type_is_mem_size(args[i]) && (i == 0 || !arg_type_is_mem_ptr(args[i - 1])))
			return false;
	}
	if (uninit > 1 || sock_common > 1 || (sock_common && is_acquire_function(func_id)))
		return false;
	return true;
}

// Decides whether a helper may be handed a packet pointer. For the program types in the long list
// it depends on the helper's own pkt_access flag, copied into meta before the arguments are
// checked.
bool may_access_pkt_by_helper(const struct bpf_verifier_env *env, const struct helper_call_meta *meta)
{
	switch (env->prog->type) {
	case BPF_PROG_TYPE_SCHED_CLS:
	case BPF_PROG_TYPE_SCHED_ACT:
	case BPF_PROG_TYPE_XDP:
	case BPF_PROG_TYPE_CGROUP_SKB:
	case BPF_PROG_TYPE_LWT_IN:
	case BPF_PROG_TYPE_LWT_OUT:
	case BPF_PROG_TYPE_LWT_XMIT:
	case BPF_PROG_TYPE_SK_SKB:
	case BPF_PROG_TYPE_SK_MSG:
	case BPF_PROG_TYPE_LWT_SEG6LOCAL:
	case BPF_PROG_TYPE_SK_REUSEPORT:
	case BPF_PROG_TYPE_FLOW_DISSECTOR:
		return meta->pkt_access;
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
		return true;
	default:
		return false;
	}
}

// Checks that a helper may use access_size bytes of stack starting at the register. The bytes must
// already be initialized, unless raw mode is on, in which case the range is only noted in meta and
// the caller marks it as written.
int check_stack_range(struct bpf_verifier_env *env, int regno, int access_size, bool zero_size_allowed,
		      struct helper_call_meta *meta)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	// A stack pointer may have been passed down from a calling function, so the slots are looked
	// up in the frame the pointer names, which need not be the current one.
	struct bpf_func_state *state = env->cur_state->frame[reg->type == PTR_TO_STACK ? reg->frameno : env->cur_state->curframe];
	char tn_buf[48];
	int min_off, max_off;
	if (reg->type != PTR_TO_STACK) {
		// A known zero in place of a pointer passes only with size zero, and only where the
		// argument kind allows that size.
		if (zero_size_allowed && access_size == 0 && reg->type == SCALAR_VALUE &&
		    tnum_equals_const(reg->var_off, 0))
			return 0;
		verifier_print(env, "R%d type=%s expected=%s\n", regno, reg_type_name(reg->type),
			       reg_type_name(PTR_TO_STACK));
		return -EACCES;
	}
	bool var = !tnum_is_const(reg->var_off);
	if (!var) {
		min_off = max_off = (int)reg->var_off.value + reg->off;
	} else {
		if (!env->allow_ptr_leaks) {
			verifier_print(env, "R%d indirect variable offset stack access prohibited for !root, var_off=%s\n",
				       regno, tn_str(tn_buf, sizeof(tn_buf), reg->var_off));
			return -EACCES;
		}
		// With a variable offset the exact bytes the helper will fill are unknown, so none can be
		// marked as written. Raw mode is dropped and the whole possible range must be initialized
		// beforehand, as for a read.
		if (meta)
			meta->raw_mode = false;
		if (reg->smax_value >= BPF_MAX_VAR_OFF || reg->smax_value <= -BPF_MAX_VAR_OFF) {
			verifier_print(env, "R%d unbounded indirect variable offset stack access\n", regno);
			return -EACCES;
		}
		min_off = (int)(reg->smin_value + reg->off);
		max_off = (int)(reg->smax_value + reg->off);
	}
	// Both ends of the offset range must fit. Offsets are negative from the frame top, so offset
	// -16 with size 16 ends at 0 and passes, while size 17 would end at 1 and is refused.
	for (int k = 0; k < 2; k++) {
		int o = k ? max_off : min_off;
		if (o < -MAX_BPF_STACK || o >= 0 || o + access_size > 0 || access_size < 0 ||
		    (access_size == 0 && !zero_size_allowed)) {
			if (!var) {
				verifier_print(env, "invalid stack type R%d off=%d access_size=%d\n", regno, o, access_size);
			} else {
				verifier_print(env, "invalid stack type R%d var_off=%s access_size=%d\n", regno,
					       tn_str(tn_buf, sizeof(tn_buf), reg->var_off), access_size);
				verifier_print(env, k ? "R%d max value is outside of stack bound\n"
						      : "R%d min value is outside of stack bound\n",
					       regno);
			}
			return -EACCES;
		}
	}
	// Uninitialized bytes are fine here because the helper fills them. Only the range is stored;
	// check_helper_invocation later replays it as one-byte writes, which is what changes the stack
	// state.
	if (meta && meta->raw_mode) {
		meta->access_size = access_size;
		meta->regno = regno;
		return 0;
	}
	// Covers every byte the access could touch. With offsets from -16 to -8 and size 8 the loop
	// runs from -16 to -1, so all 16 bytes must be initialized although one call uses only 8.
	for (int i = min_off; i < max_off + access_size; i++) {
		// Slots count downwards from the frame top: with 8-byte registers, offset -1 is slot 0, in
		// entry 0, and offset -16 is slot 15, which is byte 7 of entry 1.
		int slot = -i - 1, spi = slot / BPF_REG_SIZE;
		if (state->allocated_stack <= slot)
			goto err;
		{
			struct bpf_stack_state *st = &state->stack[spi];
			u8 *stype = &st->slot_type[slot % BPF_REG_SIZE];
			if (*stype == STACK_MISC)
				goto mark;
			if (*stype == STACK_ZERO) {
				// The helper may change it: zero is no longer known.
				*stype = STACK_MISC;
				goto mark;
			}
			// A spilled number may be overwritten by the helper, so its known value is forgotten
			// and the whole entry becomes plain data. A spilled pointer does not qualify and falls
			// through to the error.
			if (is_spilled_reg(st) && st->spilled_ptr.type == SCALAR_VALUE) {
				reg_set_unknown(env, &st->spilled_ptr);
				for (int j = 0; j < BPF_REG_SIZE; j++)
					st->slot_type[j] = STACK_MISC;
				goto mark;
			}
		}
	err:
		if (!var)
			verifier_print(env, "invalid indirect read from stack off %d+%d size %d\n", min_off, i - min_off,
				       access_size);
		else
			verifier_print(env, "invalid indirect read from stack var_off %s+%d size %d\n",
				       tn_str(tn_buf, sizeof(tn_buf), reg->var_off), i, access_size);
		return -EACCES;
	mark: {
		struct bpf_reg_state *sp = &state->stack[spi].spilled_ptr;
		// The helper consumes this entry, so it is recorded as read in the liveness chain through
		// its parent, over the full 64 bits even if only one byte is used.
		int err = reg_mark_read(env, sp, sp->parent, REG_LIVE_READ64);
		if (err)
			return err;
	}
	}
	{
		// The frame must be at least as deep as the lowest byte reached: a min_off of -24 raises a
		// recorded depth of 16 to 24, and a depth already larger is kept.
		struct bpf_subprog_info *sp = &env->subprog_info[state->subprogno];
		if (sp->stack_depth < -min_off)
			sp->stack_depth = (u16)-min_off;
	}
	return 0;
}

// Sends the range to the check that fits the kind of pointer in the register. A size of zero is
// passed on with zero_size_allowed, so each check decides it by the argument's rule.
int check_helper_memory(struct bpf_verifier_env *env, int regno, int access_size, bool zero_size_allowed,
			struct helper_call_meta *meta)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	switch (reg->type) {
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_META:
		return check_packet_range(env, (u32)regno, reg->off, access_size, zero_size_allowed);
	case PTR_TO_MAP_VALUE: {
		struct bpf_map *map = reg->map_ptr;
		bool write = meta && meta->raw_mode;
		if (write && (map->map_flags & BPF_F_RDONLY_PROG)) {
			verifier_print(env, "write into map forbidden, value_size=%d off=%d size=%d\n", map->value_size,
				       reg->off, access_size);
			return -EACCES;
		}
		if (!write && (map->map_flags & BPF_F_WRONLY_PROG)) {
			verifier_print(env, "read from map forbidden, value_size=%d off=%d size=%d\n", map->value_size,
				       reg->off, access_size);
			return -EACCES;
		}
		return check_map_value_access(env, (u32)regno, reg->off, access_size, zero_size_allowed);
	}
	default:
		// Every remaining register type lands here, not just stack pointers; check_stack_range
		// does the type test itself and prints the mismatch.
		return check_stack_range(env, regno, access_size, zero_size_allowed, meta);
	}
}

// Handles both lock and unlock. The register must point exactly at the lock field of a map value,
// and active_spin_lock in the verifier state holds the id of the value whose lock is held, or 0
// when none is.
int take_spin_lock(struct bpf_verifier_env *env, int regno, bool is_lock)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	struct bpf_verifier_state *cur = env->cur_state;
	bool is_const = tnum_is_const(reg->var_off);
	struct bpf_map *map = reg->map_ptr;
	u64 val = reg->var_off.value;
	if (reg->type != PTR_TO_MAP_VALUE) {
		verifier_print(env, "R%d is not a pointer to map_value\n", regno);
		return -EINVAL;
	}
	if (!is_const) {
		verifier_print(env, "R%d doesn't have constant offset. bpf_spin_lock has to be at the constant offset\n",
			       regno);
		return -EINVAL;
	}
	if (!map->btf) {
		verifier_print(env, "map '%s' has to have BTF in order to use bpf_spin_lock\n", map->name);
		return -EINVAL;
	}
	// A negative spin_lock_off is not an offset but the reason why no usable lock was found in the
	// map's value type, and it selects the message.
	if (map->spin_lock_off < 0) {
		if (map->spin_lock_off == -E2BIG)
			verifier_print(env, "map '%s' has more than one 'struct bpf_spin_lock'\n", map->name);
		else if (map->spin_lock_off == -ENOENT)
			verifier_print(env, "map '%s' doesn't have 'struct bpf_spin_lock'\n", map->name);
		else
			verifier_print(env, "map '%s' is not a struct type or bpf_spin_lock is mangled\n", map->name);
		return -EINVAL;
	}
	// The known variable part and the fixed part are added before comparing. A lock at byte 8 is
	// matched by a value of 0 with off 8, and equally by 4 with off 4.
	if ((s64)map->spin_lock_off != (s64)val + reg->off) {
		verifier_print(env, "off %lld doesn't point to 'struct bpf_spin_lock'\n", (long long)val + reg->off);
		return -EINVAL;
	}
	if (is_lock) {
		if (cur->active_spin_lock) {
			verifier_print(env, "Locking two bpf_spin_locks are not allowed\n");
			return -EINVAL;
		}
		// The id, not the map, identifies the lock, so an unlock through a pointer to another
		// element of the same map is refused as a different lock.
		cur->active_spin_lock = reg->id;
	} else {
		if (!cur->active_spin_lock) {
			verifier_print(env, "bpf_spin_unlock without taking a lock\n");
			return -EINVAL;
		}
		if (cur->active_spin_lock != reg->id) {
			verifier_print(env, "bpf_spin_unlock of different lock\n");
			cur->active_spin_lock = 0;
			return -EINVAL;
		}
		cur->active_spin_lock = 0;
	}
	return 0;
}

// Tests only the register's type against the argument kind; ranges and contents are left to
// check_helper_arg. The expected type is there for the error message, so for memory kinds it names
// the stack although packet and map value pointers pass too.
bool reg_type_matches(enum bpf_arg_type arg, const struct bpf_reg_state *reg, enum bpf_reg_type *expected)
{
	enum bpf_reg_type t = reg->type;
	auto mem = [&]() {
		*expected = PTR_TO_STACK;
		return t == PTR_TO_STACK || t == PTR_TO_PACKET || t == PTR_TO_PACKET_META || t == PTR_TO_MAP_VALUE;
	};
	switch (arg) {
	case ARG_CONST_MAP_PTR:
		*expected = CONST_PTR_TO_MAP;
		return t == CONST_PTR_TO_MAP;
	case ARG_PTR_TO_MAP_KEY:
	case ARG_PTR_TO_MAP_VALUE:
	case ARG_PTR_TO_UNINIT_MAP_VALUE:
	case ARG_PTR_TO_MEM:
	case ARG_PTR_TO_UNINIT_MEM:
	case ARG_PTR_TO_INT:
	case ARG_PTR_TO_LONG:
		return mem();
	case ARG_PTR_TO_MAP_VALUE_OR_NULL:
	case ARG_PTR_TO_MEM_OR_NULL:
		// The nullable kinds also take a number, but only one known to be exactly zero. A number
		// that merely might be zero is refused.
		return mem() || (t == SCALAR_VALUE && tnum_equals_const(reg->var_off, 0));
	case ARG_CONST_SIZE:
	case ARG_CONST_SIZE_OR_ZERO:
		*expected = SCALAR_VALUE;
		return t == SCALAR_VALUE;
	case ARG_PTR_TO_CTX:
		*expected = PTR_TO_CTX;
		return t == PTR_TO_CTX;
	case ARG_PTR_TO_SPIN_LOCK:
		*expected = PTR_TO_MAP_VALUE;
		return t == PTR_TO_MAP_VALUE;
	case ARG_PTR_TO_SOCK_COMMON:
		*expected = PTR_TO_SOCK_COMMON;
		return t == PTR_TO_SOCK_COMMON || t == PTR_TO_SOCKET || t == PTR_TO_TCP_SOCK || t == PTR_TO_XDP_SOCK;
	case ARG_PTR_TO_SOCKET:
		*expected = PTR_TO_SOCKET;
		return t == PTR_TO_SOCKET;
	default:
		return false;
	}
}

// Checks one argument, with arg counted from 0, so argument 0 is in R1. What it learns goes into
// meta, which is why a map argument has to come before the key or value argument that takes its
// size from that map.
int check_helper_arg(struct bpf_verifier_env *env, u32 arg, enum bpf_arg_type arg_type, struct helper_call_meta *meta)
{
	u32 regno = BPF_REG_1 + arg;
	struct bpf_reg_state *regs = cur_regs(env), *reg = &regs[regno];
	enum bpf_reg_type expected = NOT_INIT;
	int err;
	if (arg_type == ARG_DONTCARE)
		return 0;
	err = reg_check_operand(env, regno, REG_OPERAND_SRC);
	if (err)
		return err;
	if (arg_type == ARG_ANYTHING) {
		// An argument of any kind may hold an arbitrary number, but a pointer there would hand a
		// kernel address to the helper, so it takes the right to leak pointers.
		if (reg_is_pointer(reg) && !env->allow_ptr_leaks) {
			verifier_print(env, "R%d leaks addr into helper function\n", regno);
			return -EACCES;
		}
		return 0;
	}
	if ((reg->type == PTR_TO_PACKET || reg->type == PTR_TO_PACKET_META) && !may_access_pkt_by_helper(env, meta)) {
		verifier_print(env, "helper access to the packet is not allowed\n");
		return -EACCES;
	}
	if (arg_type > ARG_PTR_TO_SOCKET) {
		verifier_print(env, "unsupported arg_type %d\n", arg_type);
		return -EFAULT;
	}
	if (!reg_type_matches(arg_type, reg, &expected)) {
		verifier_print(env, "R%d type=%s expected=%s\n", regno, reg_type_name(reg->type), reg_type_name(expected));
		return -EACCES;
	}
	switch (arg_type) {
	case ARG_CONST_MAP_PTR:
		meta->map_ptr = reg->map_ptr;
		return 0;
	case ARG_PTR_TO_CTX:
		return check_context_reg(env, reg, (int)regno);
	case ARG_PTR_TO_SPIN_LOCK:
		if (meta->func_id == BPF_FUNC_spin_lock || meta->func_id == BPF_FUNC_spin_unlock) {
			if (take_spin_lock(env, (int)regno, meta->func_id == BPF_FUNC_spin_lock))
				return -EACCES;
			return 0;
		}
		verifier_print(env, "verifier internal error\n");
		return -EFAULT;
	case ARG_PTR_TO_SOCK_COMMON:
	case ARG_PTR_TO_SOCKET:
		// The reference id is kept for sk_release, which gives it back, and for sk_fullsock and
		// tcp_sock, which pass it on to their result. There is a single slot, so a second
		// referenced socket is an error.
		if (reg->ref_obj_id) {
			if (meta->ref_obj_id) {
				verifier_print(env, "verifier internal error: more than one arg with ref_obj_id R%d %u %u\n",
					       regno, reg->ref_obj_id, meta->ref_obj_id);
				return -EFAULT;
			}
			meta->ref_obj_id = (int)reg->ref_obj_id;
		}
		return 0;
	// The program passes no length for a key; it comes from the map in an earlier argument. The
	// same holds for the values below.
	case ARG_PTR_TO_MAP_KEY:
		if (!meta->map_ptr) {
			verifier_print(env, "invalid map_ptr to access map->key\n");
			return -EACCES;
		}
		return check_helper_memory(env, (int)regno, (int)meta->map_ptr->key_size, false, nullptr);
	case ARG_PTR_TO_MAP_VALUE:
	case ARG_PTR_TO_UNINIT_MAP_VALUE:
	case ARG_PTR_TO_MAP_VALUE_OR_NULL:
		if (arg_type == ARG_PTR_TO_MAP_VALUE_OR_NULL && reg->type == SCALAR_VALUE)
			return 0;
		if (!meta->map_ptr) {
			verifier_print(env, "invalid map_ptr to access map->value\n");
			return -EACCES;
		}
		meta->raw_mode = arg_type == ARG_PTR_TO_UNINIT_MAP_VALUE;
		return check_helper_memory(env, (int)regno, (int)meta->map_ptr->value_size, false, meta);
	case ARG_PTR_TO_MEM:
	case ARG_PTR_TO_MEM_OR_NULL:
	case ARG_PTR_TO_UNINIT_MEM:
		// Nothing about the memory is verified yet, because its length is in the next register.
		// The raw mode set here is picked up when that size argument is checked.
		meta->raw_mode = arg_type == ARG_PTR_TO_UNINIT_MEM;
		return 0;
	case ARG_CONST_SIZE:
	case ARG_CONST_SIZE_OR_ZERO: {
		bool zero_ok = arg_type == ARG_CONST_SIZE_OR_ZERO;
		struct bpf_reg_state *mem = &regs[regno - 1];
		meta->size_umax = reg->umax_value;
		// When the size is not one known number, the count of bytes the helper fills is unknown as
		// well. Withholding meta turns raw mode off for the stack check, so the buffer must be
		// initialized up to the largest size.
		struct helper_call_meta *m = meta;
		if (!tnum_is_const(reg->var_off))
			m = nullptr;
		// A negative number would become a huge length once treated as unsigned, so the program
		// has to rule it out first.
		if (reg->smin_value < 0) {
			verifier_print(env, "R%d min value is negative, either use unsigned or 'var &= const'\n", regno);
			return -EACCES;
		}
		if (mem->type == SCALAR_VALUE && tnum_equals_const(mem->var_off, 0) && zero_ok && reg->umax_value == 0)
			return 0;
		// If the size can be zero, that case is checked on its own, in addition to the maximum
		// below. A size between 0 and 64 is thus tried as 0 and as 64, and for stack memory the
		// zero case fails unless the argument kind allows it.
		if (reg->umin_value == 0) {
			err = check_helper_memory(env, (int)regno - 1, 0, zero_ok, m);
			if (err)
				return err;
		}
		// This limit has to stand before the next check, which narrows the maximum to an int.
		if (reg->umax_value >= BPF_MAX_VAR_SIZ) {
			verifier_print(env, "R%d unbounded memory access, use 'var &= const' or 'if (var < const)'\n", regno);
			return -EACCES;
		}
		// The largest possible size covers the smaller ones. Since the outcome rested on the range
		// of the size register, that register is then marked precise.
		err = check_helper_memory(env, (int)regno - 1, (int)reg->umax_value, zero_ok, m);
		if (!err)
			err = mark_reg_precise(env, (int)regno);
		return err;
	}
	case ARG_PTR_TO_INT:
	case ARG_PTR_TO_LONG: {
		int size = arg_type == ARG_PTR_TO_INT ? 4 : 8;
		err = check_helper_memory(env, (int)regno, size, false, meta);
		if (err)
			return err;
		return check_access_alignment(env, reg, 0, size, true);
	}
	default:
		return 0;
	}
}

// For these helpers record_map_state notes in the instruction's auxiliary data which map the call
// uses; for the others it does nothing.
bool helper_needs_map(int func_id)
{
	switch (func_id) {
	case BPF_FUNC_tail_call:
	case BPF_FUNC_map_lookup_elem:
	case BPF_FUNC_map_update_elem:
	case BPF_FUNC_map_delete_elem:
	case BPF_FUNC_map_push_elem:
	case BPF_FUNC_map_pop_elem:
	case BPF_FUNC_map_peek_elem:
		return true;
	}
	return false;
}

// One special map type with the helpers it accepts. Unused places hold -1, which cannot match
// because check_helper_invocation has already refused negative ids.
struct map_helper_row {
	u32 map_type;
	int funcs[4];
};

// Which helpers work on which special map types; every other map type takes any helper
// that no row names.
const struct map_helper_row map_helper_rows[] = {
	{BPF_MAP_TYPE_PROG_ARRAY, {BPF_FUNC_tail_call, -1, -1, -1}},
	{BPF_MAP_TYPE_PERF_EVENT_ARRAY,
	 {BPF_FUNC_perf_event_read, BPF_FUNC_perf_event_output, BPF_FUNC_perf_event_read_value, -1}},
	{BPF_MAP_TYPE_STACK_TRACE, {BPF_FUNC_get_stackid, -1, -1, -1}},
	{BPF_MAP_TYPE_CGROUP_ARRAY, {BPF_FUNC_skb_under_cgroup, BPF_FUNC_current_task_under_cgroup, -1, -1}},
	{BPF_MAP_TYPE_ARRAY_OF_MAPS, {BPF_FUNC_map_lookup_elem, -1, -1, -1}},
	{BPF_MAP_TYPE_HASH_OF_MAPS, {BPF_FUNC_map_lookup_elem, -1, -1, -1}},
	{BPF_MAP_TYPE_DEVMAP, {BPF_FUNC_redirect_map, BPF_FUNC_map_lookup_elem, -1, -1}},
	{BPF_MAP_TYPE_DEVMAP_HASH, {BPF_FUNC_redirect_map, BPF_FUNC_map_lookup_elem, -1, -1}},
	{BPF_MAP_TYPE_XSKMAP, {BPF_FUNC_redirect_map, BPF_FUNC_map_lookup_elem, -1, -1}},
	{BPF_MAP_TYPE_CPUMAP, {BPF_FUNC_redirect_map, -1, -1, -1}},
	{BPF_MAP_TYPE_SOCKMAP,
	 {BPF_FUNC_sk_redirect_map, BPF_FUNC_sock_map_update, BPF_FUNC_map_delete_elem, BPF_FUNC_msg_redirect_map}},
	{BPF_MAP_TYPE_SOCKHASH,
	 {BPF_FUNC_sk_redirect_hash, BPF_FUNC_sock_hash_update, BPF_FUNC_map_delete_elem, BPF_FUNC_msg_redirect_hash}},
	{BPF_MAP_TYPE_CGROUP_STORAGE, {BPF_FUNC_get_local_storage, -1, -1, -1}},
	{BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE, {BPF_FUNC_get_local_storage, -1, -1, -1}},
	{BPF_MAP_TYPE_REUSEPORT_SOCKARRAY, {BPF_FUNC_sk_select_reuseport, -1, -1, -1}},
	{BPF_MAP_TYPE_QUEUE, {BPF_FUNC_map_push_elem, BPF_FUNC_map_pop_elem, BPF_FUNC_map_peek_elem, -1}},
	{BPF_MAP_TYPE_STACK, {BPF_FUNC_map_push_elem, BPF_FUNC_map_pop_elem, BPF_FUNC_map_peek_elem, -1}},
	{BPF_MAP_TYPE_SK_STORAGE, {BPF_FUNC_sk_storage_get, BPF_FUNC_sk_storage_delete, -1, -1}},
};

// Helpers that work only on the map types of their rows (the generic map helpers are not
// among them: they also take every ordinary map).
bool helper_restricted(int func_id)
{
	switch (func_id) {
	case BPF_FUNC_map_lookup_elem:
	case BPF_FUNC_map_delete_elem:
		return false;
	}
	for (const auto &row : map_helper_rows)
		for (int f : row.funcs)
			if (f == func_id)
				return true;
	return false;
}

// Applies the table in both directions. A listed map takes only the helpers of its row: a DEVMAP
// accepts map_lookup_elem but not map_update_elem. An unlisted map, such as a plain hash, accepts
// whatever helper_restricted does not claim, so redirect_map on it is refused.
int check_map_helper_pair(struct bpf_verifier_env *env, struct bpf_map *map, int func_id)
{
	if (!map)
		return 0;
	bool map_listed = false, pair_ok = false;
	for (const auto &row : map_helper_rows) {
		if (row.map_type != map->map_type)
			continue;
		map_listed = true;
		for (int f : row.funcs)
			if (f == func_id)
				pair_ok = true;
	}
	bool ok;
	if (map_listed)
		ok = pair_ok;
	else
		ok = !helper_restricted(func_id);
	if (!ok) {
		verifier_print(env, "cannot pass map_type %d into func %s#%d\n", map->map_type, helper_name((u32)func_id),
			       func_id);
		return -EINVAL;
	}
	// The main program is itself counted in subprog_cnt, so more than one means that the program
	// has functions of its own.
	if (func_id == BPF_FUNC_tail_call && env->subprog_cnt > 1) {
		verifier_print(env, "tail_calls are not allowed in programs with bpf-to-bpf calls\n");
		return -EINVAL;
	}
	return 0;
}

// Turns packet pointers, including the end pointer used to prove bounds, into unknown numbers.
// Frames of the calling functions are covered too, and spilled copies on their stacks, since any
// of them could otherwise be used after the packet has moved.
void clear_all_pkt_pointers(struct bpf_verifier_env *env)
{
	struct bpf_verifier_state *vstate = env->cur_state;
	for (u32 f = 0; f <= vstate->curframe; f++) {
		struct bpf_func_state *state = vstate->frame[f];
		auto is_pkt = [](enum bpf_reg_type t) {
			return t == PTR_TO_PACKET || t == PTR_TO_PACKET_META || t == PTR_TO_PACKET_END;
		};
		for (int i = 0; i < MAX_BPF_REG; i++)
			if (is_pkt(state->regs[i].type))
				mark_reg_unknown(env, state->regs, (u32)i);
		for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++)
			if (is_spilled_reg(&state->stack[i]) && is_pkt(state->stack[i].spilled_ptr.type))
				reg_set_unknown(env, &state->stack[i].spilled_ptr);
	}
}

// Remembers the map on the call instruction itself, and refuses the modifying helpers on maps that
// programs may only read.
int record_map_state(struct bpf_verifier_env *env, struct helper_call_meta *meta, int func_id, int insn_idx)
{
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[insn_idx];
	struct bpf_map *map = meta->map_ptr;
	if (!helper_needs_map(func_id))
		return 0;
	if (!map) {
		verifier_print(env, "kernel subsystem misconfigured verifier\n");
		return -EINVAL;
	}
	if ((map->map_flags & BPF_F_RDONLY_PROG) &&
	    (func_id == BPF_FUNC_map_delete_elem || func_id == BPF_FUNC_map_update_elem ||
	     func_id == BPF_FUNC_map_push_elem || func_id == BPF_FUNC_map_pop_elem)) {
		verifier_print(env, "write into map forbidden\n");
		return -EACCES;
	}
	// An array made by an unprivileged creator has storage for every index its mask lets
	// through, so an unprivileged program's index into it can be masked.
	unsigned long state = (unsigned long)map | (!env->allow_ptr_leaks && map->unpriv_array ? BPF_MAP_PTR_UNPRIV : 0);
	// One call instruction can be reached on several paths. The first state is stored, an equal
	// one changes nothing, and a different one replaces it with the poison mark, because no single
	// map can then be assumed for the instruction.
	if (!aux->map_state)
		aux->map_state = state;
	else if (aux->map_state != state)
		aux->map_state = (unsigned long)BPF_MAP_PTR_POISON;
	return 0;
}

// Simulates a helper call: finds the prototype, checks the arguments, applies the side effects on
// memory and references, then resets R0 to R5 and describes the result in R0. Steps that still
// need the argument registers must stay above that reset.
int check_helper_invocation(struct bpf_verifier_env *env, int func_id, int insn_idx)
{
	const struct bpf_func_proto *fn = nullptr;
	struct bpf_reg_state *regs;
	struct helper_call_meta meta;
	int err;
	if (func_id < 0 || func_id >= __BPF_FUNC_MAX_ID) {
		verifier_print(env, "invalid func %s#%d\n", helper_name((u32)func_id), func_id);
		return -EINVAL;
	}
	if (env->ops->get_func_proto)
		fn = env->ops->get_func_proto((enum bpf_func_id)func_id, env->prog);
	if (!fn) {
		verifier_print(env, "unknown func %s#%d\n", helper_name((u32)func_id), func_id);
		return -EINVAL;
	}
	// Zero means that nothing has been found yet: no map, no reference, no raw range. The argument
	// checks and the steps after them test for exactly that.
	memset(&meta, 0, sizeof(meta));
	meta.pkt_access = fn->pkt_access;
	meta.func_id = func_id;
	if (bpf_helper_changes_pkt_data(func_id) && fn->arg1_type != ARG_PTR_TO_CTX) {
		verifier_print(env, "kernel subsystem misconfigured func %s#%d: r1 != ctx\n", helper_name((u32)func_id),
			       func_id);
		return -EINVAL;
	}
	// Done before any argument is looked at, since the argument checks take the pairing of
	// pointers and sizes for granted.
	if (!check_proto_well_formed(fn, func_id)) {
		verifier_print(env, "kernel subsystem misconfigured func %s#%d\n", helper_name((u32)func_id), func_id);
		return -EINVAL;
	}
	const enum bpf_arg_type args[5] = {fn->arg1_type, fn->arg2_type, fn->arg3_type, fn->arg4_type, fn->arg5_type};
	for (u32 i = 0; i < 5; i++) {
		if (args[i] == ARG_DONTCARE)
			break;
		err = check_helper_arg(env, i, args[i], &meta);
		if (err)
			return err;
	}
	err = record_map_state(env, &meta, func_id, insn_idx);
	if (err)
		return err;
	// access_size is nonzero only if a raw stack range was recorded. A 16-byte buffer is replayed
	// as 16 one-byte writes at offsets 0 to 15 from its register, so the program can read those
	// bytes after the call.
	for (int i = 0; i < meta.access_size; i++) {
		err = check_load_store(env, insn_idx, (u32)meta.regno, i, BPF_B, BPF_WRITE, -1, false);
		if (err)
			return err;
	}
	// A successful tail call does not come back to this program, so a reference still held here
	// could never be released.
	if (func_id == BPF_FUNC_tail_call) {
		err = check_ref_leak(env);
		if (err) {
			verifier_print(env, "tail_call would lead to reference leak\n");
			return err;
		}
	} else if (func_id == BPF_FUNC_sk_release) {
		err = release_reference(env, meta.ref_obj_id);
		if (err) {
			verifier_print(env, "func %s#%d reference has not been acquired before\n", helper_name((u32)func_id),
				       func_id);
			return err;
		}
	}
	regs = cur_regs(env);
	// The flags are read from R2, so this test has to run before the loop below wipes the argument
	// registers.
	if (func_id == BPF_FUNC_get_local_storage && !(regs[BPF_REG_2].type == SCALAR_VALUE &&
						       tnum_equals_const(regs[BPF_REG_2].var_off, 0))) {
		verifier_print(env, "get_local_storage() doesn't support non-zero flags\n");
		return -EINVAL;
	}
	// By the calling convention a helper may clobber R0 to R5. They become unreadable until
	// written again, while R6 to R9 keep what is known about them.
	for (u32 i = 0; i < 6; i++) {
		reg_mark_not_init(env, regs, i);
		reg_check_operand(env, i, REG_OPERAND_DST_NO_MARK);
	}
	regs[BPF_REG_0].subreg_def = SUBREG_DEF_NONE;
	switch (fn->ret_type) {
	case RET_INTEGER:
		mark_reg_unknown(env, regs, BPF_REG_0);
		break;
	case RET_VOID:
		// The helper returns nothing, so R0 stays unreadable and a program that uses it is
		// rejected.
		regs[BPF_REG_0].type = NOT_INIT;
		break;
	case RET_PTR_TO_MAP_VALUE:
	case RET_PTR_TO_MAP_VALUE_OR_NULL:
		mark_reg_known_zero(env, regs, BPF_REG_0);
		if (!meta.map_ptr) {
			verifier_print(env, "kernel subsystem misconfigured verifier\n");
			return -EINVAL;
		}
		regs[BPF_REG_0].map_ptr = meta.map_ptr;
		if (fn->ret_type == RET_PTR_TO_MAP_VALUE) {
			regs[BPF_REG_0].type = PTR_TO_MAP_VALUE;
			// take_spin_lock tells one value's lock from another by the register id, so a value
			// that contains a lock needs a fresh id even though no null test is pending.
			if (meta.map_ptr->spin_lock_off >= 0)
				regs[BPF_REG_0].id = ++env->id_gen;
		} else {
			regs[BPF_REG_0].type = PTR_TO_MAP_VALUE_OR_NULL;
			// The fresh id ties together all copies of this pointer, so that a null test on one
			// copy can settle the others.
			regs[BPF_REG_0].id = ++env->id_gen;
		}
		break;
	case RET_PTR_TO_SOCKET_OR_NULL:
	case RET_PTR_TO_TCP_SOCK_OR_NULL:
	case RET_PTR_TO_SOCK_COMMON_OR_NULL:
		mark_reg_known_zero(env, regs, BPF_REG_0);
		regs[BPF_REG_0].type = fn->ret_type == RET_PTR_TO_SOCKET_OR_NULL	 ? PTR_TO_SOCKET_OR_NULL
				       : fn->ret_type == RET_PTR_TO_TCP_SOCK_OR_NULL ? PTR_TO_TCP_SOCK_OR_NULL
										     : PTR_TO_SOCK_COMMON_OR_NULL;
		regs[BPF_REG_0].id = ++env->id_gen;
		break;
	default:
		verifier_print(env, "unknown return type %d of func %s#%d\n", fn->ret_type, helper_name((u32)func_id),
			       func_id);
		return -EINVAL;
	}
	// These two return another view of the socket they were given, so the result carries the
	// reference id of the argument, or 0 if the argument had none.
	if (func_id == BPF_FUNC_sk_fullsock || func_id == BPF_FUNC_tcp_sock) {
		regs[BPF_REG_0].ref_obj_id = (u32)meta.ref_obj_id;
	} else if (is_acquire_function(func_id)) {
		// The new reference is tied to this instruction, which check_ref_leak prints as
		// alloc_insn. Its id replaces the one given above and serves both as the pointer's id and
		// as its reference id.
		int id = acquire_reference(env, insn_idx);
		if (id < 0)
			return id;
		regs = cur_regs(env);
		regs[BPF_REG_0].id = (u32)id;
		regs[BPF_REG_0].ref_obj_id = (u32)id;
	}
	// The result is either a negative error or a length, and one range over both would be too wide
	// to be useful. With a size of at most 64, a second path continues at the next instruction
	// with R0 from S32_MIN to -1, while the current path goes on with 0 to 64.
	if (fn->ret_type == RET_INTEGER && (func_id == BPF_FUNC_get_stack || func_id == BPF_FUNC_probe_read_str)) {
		struct bpf_verifier_state *branch = push_branch(env, insn_idx + 1, insn_idx, false);
		if (!branch)
			return -EFAULT;
		struct bpf_reg_state *r0 = &branch->frame[branch->curframe]->regs[BPF_REG_0];
		r0->smin_value = S32_MIN;
		r0->smax_value = -1;
		reg_deduce_bounds(r0);
		reg_bound_var_off(r0);
		reg_update_bounds(r0);
		regs = cur_regs(env);
		regs[BPF_REG_0].smin_value = 0;
		regs[BPF_REG_0].smax_value = (s64)meta.size_umax;
		regs[BPF_REG_0].umin_value = 0;
		regs[BPF_REG_0].umax_value = meta.size_umax;
		reg_deduce_bounds(&regs[BPF_REG_0]);
		reg_bound_var_off(&regs[BPF_REG_0]);
		reg_update_bounds(&regs[BPF_REG_0]);
	}
	err = check_map_helper_pair(env, meta.map_ptr, func_id);
	if (err)
		return err;
	if (func_id == BPF_FUNC_get_stack) {
		// The call-chain buffers belong to performance events; until they exist nothing
		// can be reserved for the helper.
		verifier_print(env, "cannot get callchain buffer for func %s#%d\n", helper_name((u32)func_id), func_id);
		return -ENOENT;
	}
	// Comes after the argument checks, which may themselves have used packet pointers. From here
	// on the program must load and bound them again.
	if (bpf_helper_changes_pkt_data(func_id))
		clear_all_pkt_pointers(env);
	return 0;
}

// Enters a function of the program by pushing a frame, so its body is verified with the actual
// arguments of this call. The callee gets R1 to R5 and a copy of the caller's references, and
// return_from_call undoes the frame.
int check_bpf_call(struct bpf_verifier_env *env, const struct bpf_insn *insn, int *insn_idx)
{
	struct bpf_verifier_state *state = env->cur_state;
	// curframe counts from 0. With a limit of 8 frames, a call made in frame 7 is refused, and the
	// message reports 9, the depth it would have reached.
	if (state->curframe + 1 >= MAX_CALL_FRAMES) {
		verifier_print(env, "the call stack of %d frames is too deep\n", state->curframe + 2);
		return -E2BIG;
	}
	// The distance is relative to the instruction after the call: a call at 10 with imm 5 goes to
	// 16, which must be exactly where a known function starts.
	int target = *insn_idx + insn->imm + 1, subprog = -1;
	for (u32 i = 0; i < env->subprog_cnt; i++)
		if ((int)env->subprog_info[i].start == target)
			subprog = (int)i;
	if (subprog < 0) {
		verifier_print(env, "verifier bug. No program starts at insn %d\n", target);
		return -EFAULT;
	}
	struct bpf_func_state *caller = state->frame[state->curframe];
	if (state->frame[state->curframe + 1]) {
		verifier_print(env, "verifier bug. Frame %d already allocated\n", state->curframe + 1);
		return -EFAULT;
	}
	auto *callee = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
	if (!callee)
		return -ENOMEM;
	state->frame[state->curframe + 1] = callee;
	frame_init(env, callee, *insn_idx, state->curframe + 1, (u32)subprog);
	if (caller->acquired_refs) {
		callee->refs = (struct bpf_reference_state *)kcalloc((size_t)caller->acquired_refs,
								   sizeof(struct bpf_reference_state), GFP_KERNEL);
		if (!callee->refs)
			return -ENOMEM;
		memcpy(callee->refs, caller->refs, sizeof(struct bpf_reference_state) * (size_t)caller->acquired_refs);
		callee->acquired_refs = caller->acquired_refs;
	}
	// The arguments must be copied before the loop below makes the caller's registers unreadable.
	for (int i = BPF_REG_1; i <= BPF_REG_5; i++)
		callee->regs[i] = caller->regs[i];
	for (u32 i = 0; i < 6; i++) {
		reg_mark_not_init(env, caller->regs, i);
		// The call overwrites these registers, and marking them as written keeps later reads from
		// being traced back to the values they held before it.
		caller->regs[i].live |= REG_LIVE_WRITTEN;
		caller->regs[i].subreg_def = SUBREG_DEF_NONE;
	}
	// From here on cur_regs and cur_func mean the callee. The instruction index is left one before
	// the target, so the ordinary step to the next instruction lands on the function's first one.
	state->curframe++;
	*insn_idx = target - 1;
	if (env->log.level & BPF_LOG_LEVEL) {
		verifier_print(env, "caller:\n");
		verifier_print_state(env, caller);
		verifier_print(env, "callee:\n");
		verifier_print_state(env, callee);
	}
	return 0;
}

// Pops the current frame: R0 and the reference list go to the caller, and the index is set
// directly to the instruction after the call, unlike check_bpf_call, which stops one short of its
// target.
int return_from_call(struct bpf_verifier_env *env, int *insn_idx)
{
	struct bpf_verifier_state *state = env->cur_state;
	struct bpf_func_state *callee = state->frame[state->curframe];
	struct bpf_reg_state *r0 = &callee->regs[BPF_REG_0];
	// The callee's stack is freed below, so a pointer into it must not survive. Only the type is
	// tested, so a pointer into the caller's own stack is refused as well.
	if (r0->type == PTR_TO_STACK) {
		verifier_print(env, "cannot return stack pointer to the caller\n");
		return -EINVAL;
	}
	state->curframe--;
	struct bpf_func_state *caller = state->frame[state->curframe];
	caller->regs[BPF_REG_0] = *r0;
	// The callee worked on a copy of the references; its list is now the caller's.
	kfree(caller->refs);
	caller->refs = callee->refs;
	caller->acquired_refs = callee->acquired_refs;
	// The list now belongs to the caller's frame; clearing the callee's pointer leaves a single
	// owner.
	callee->refs = nullptr;
	callee->acquired_refs = 0;
	*insn_idx = callee->callsite + 1;
	if (env->log.level & BPF_LOG_LEVEL) {
		verifier_print(env, "returning from callee:\n");
		verifier_print_state(env, callee);
		verifier_print(env, "to caller at %d:\n", *insn_idx);
		verifier_print_state(env, caller);
	}
	kfree(callee->stack);
	kfree(callee);
	// The slot must be empty again, because check_bpf_call treats a frame already present there as
	// an internal error.
	state->frame[state->curframe + 1] = nullptr;
	return 0;
}

// Limits R0 at the end of the main program for the types whose return value is a verdict. The
// default is 0 or 1, some attach types have their own range, and types not listed may return
// anything.
int check_program_return(struct bpf_verifier_env *env)
{
	struct tnum range = tnum_range(0, 1);
	switch (env->prog->type) {
	case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
		if (env->prog->expected_attach_type == BPF_CGROUP_UDP4_RECVMSG ||
		    env->prog->expected_attach_type == BPF_CGROUP_UDP6_RECVMSG)
			range = tnum_range(1, 1);
		break;
	case BPF_PROG_TYPE_CGROUP_SKB:
		if (env->prog->expected_attach_type == BPF_CGROUP_INET_EGRESS)
			range = tnum_range(0, 3);
		break;
	case BPF_PROG_TYPE_CGROUP_SOCK:
	case BPF_PROG_TYPE_SOCK_OPS:
	case BPF_PROG_TYPE_CGROUP_DEVICE:
	case BPF_PROG_TYPE_CGROUP_SYSCTL:
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
		break;
	default:
		return 0;
	}
	struct bpf_reg_state *reg = &cur_regs(env)[BPF_REG_0];
	char tn_buf[48];
	if (reg->type != SCALAR_VALUE) {
		verifier_print(env, "At program exit the register R0 is not a known value (%s)\n", reg_type_name(reg->type));
		return -EINVAL;
	}
	// Every value R0 may hold has to lie in the range, so an unknown number fails even if it would
	// often be 0 or 1.
	if (!tnum_in(range, reg->var_off)) {
		verifier_print(env, "At program exit the register R0 ");
		if (!tnum_is_unknown(reg->var_off))
			verifier_print(env, "has value %s", tn_str(tn_buf, sizeof(tn_buf), reg->var_off));
		else
			verifier_print(env, "has unknown scalar value");
		verifier_print(env, " should have been in %s\n", tn_str(tn_buf, sizeof(tn_buf), range));
		return -EINVAL;
	}
	// An egress program whose result is certain to be 2 or 3 depends on its attach type, so the
	// program is flagged. R0 = 2 sets the flag; R0 = 1 is allowed but does not.
	if (env->prog->type == BPF_PROG_TYPE_CGROUP_SKB && env->prog->expected_attach_type == BPF_CGROUP_INET_EGRESS &&
	    tnum_in(tnum_range(2, 3), reg->var_off))
		env->prog->enforce_expected_attach_type = 1;
	return 0;
}

} // namespace

// Prints every reference still held before failing, so the log shows all of them at once. Looking
// at the current frame is enough, because the list is copied into a callee and handed back on
// return.
int check_ref_leak(struct bpf_verifier_env *env)
{
	struct bpf_func_state *state = cur_func(env);
	for (int i = 0; i < state->acquired_refs; i++)
		verifier_print(env, "Unreleased reference id=%d alloc_insn=%d\n", state->refs[i].id,
			       state->refs[i].insn_idx);
	return state->acquired_refs ? -EINVAL : 0;
}

// Rejects call instructions with stray bits in unused fields, then dispatches on src_reg:
// BPF_PSEUDO_CALL means a function of the program, 0 a helper whose id is in imm.
int check_call(struct bpf_verifier_env *env, const struct bpf_insn *insn, int *insn_idx)
{
	if (BPF_SRC(insn->code) != BPF_K || insn->off != 0 ||
	    (insn->src_reg != BPF_REG_0 && insn->src_reg != BPF_PSEUDO_CALL) || insn->dst_reg != BPF_REG_0 ||
	    BPF_CLASS(insn->code) == BPF_JMP32) {
		verifier_print(env, "BPF_CALL uses reserved fields\n");
		return -EINVAL;
	}
	// While the lock is held the only call allowed is the helper that releases it; a function of
	// the program is refused even if it would unlock.
	if (env->cur_state->active_spin_lock &&
	    (insn->src_reg == BPF_PSEUDO_CALL || insn->imm != BPF_FUNC_spin_unlock)) {
		verifier_print(env, "function calls are not allowed while holding a lock\n");
		return -EINVAL;
	}
	if (insn->src_reg == BPF_PSEUDO_CALL)
		return check_bpf_call(env, insn, insn_idx);
	return check_helper_invocation(env, insn->imm, *insn_idx);
}

// Ends either a called function or the whole path. path_done becomes true only in the second case,
// after all final checks have passed; otherwise verification goes on at the index set by
// return_from_call.
int check_exit(struct bpf_verifier_env *env, int *insn_idx, bool *path_done)
{
	const struct bpf_insn *insn = &env->prog->insnsi[*insn_idx];
	*path_done = false;
	if (BPF_SRC(insn->code) != BPF_K || insn->imm != 0 || insn->src_reg != BPF_REG_0 ||
	    insn->dst_reg != BPF_REG_0 || BPF_CLASS(insn->code) == BPF_JMP32) {
		verifier_print(env, "BPF_EXIT uses reserved fields\n");
		return -EINVAL;
	}
	// Tested before the frame is popped, so a function that takes the lock must also release it
	// before it returns.
	if (env->cur_state->active_spin_lock) {
		verifier_print(env, "bpf_spin_unlock is missing\n");
		return -EINVAL;
	}
	if (env->cur_state->curframe)
		return return_from_call(env, insn_idx);
	// References are checked only when the main program exits, since a called function may return
	// while holding one and leave its release to the caller.
	int err = check_ref_leak(env);
	if (err)
		return err;
	err = reg_check_operand(env, BPF_REG_0, REG_OPERAND_SRC);
	if (err)
		return err;
	// A returned pointer would reveal a kernel address, so it needs the right to leak pointers,
	// whatever the program type's return rule says.
	if (reg_is_pointer(&cur_regs(env)[BPF_REG_0]) && !env->allow_ptr_leaks) {
		verifier_print(env, "R0 leaks addr as return value\n");
		return -EACCES;
	}
	err = check_program_return(env);
	if (err)
		return err;
	*path_done = true;
	return 0;
}
