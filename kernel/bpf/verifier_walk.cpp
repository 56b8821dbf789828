// The path walk: every path of the program one instruction at a time, the other side of
// each undecided jump kept on a branch stack, and at prune points a comparison with the
// states stored there, so that a path no more general than one already proven safe is cut.
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "verifier_internal.h"

// Walks a program depth first. verify_paths asks is_state_visited whether the path can stop at an
// instruction, passes the instruction to the checker for its class, and at a path's end resumes a
// pending side through pop_branch. push_branch queues such a side with its own copy of the current
// state. is_state_visited stores checkpoints in env->explored_states and points the live registers
// and stack slots at them through parent links. A checkpoint's branches count tells how many paths
// below it are unfinished; it can cut another path only at zero, when its read marks are final.
// free_explored releases what the walk leaves behind.
struct branch_stack_elem {
	struct bpf_verifier_state st;
	int insn_idx;
	int prev_insn_idx;
	struct branch_stack_elem *next;
};

namespace {

// Both limits count from the last stored state: while a path is under both, meeting an unfinished
// state at the same instruction stores no new one.
constexpr u32 kLoopJmps = 20, kLoopInsns = 100;

// Takes the most recently pushed side, which makes the walk depth first, and returns -ENOENT when
// none is left. The element is unlinked and freed even if the copy fails, so the error has to end
// the walk.
int pop_branch(struct bpf_verifier_env *env, int *prev_insn_idx, int *insn_idx, bool pop_log)
{
	struct bpf_verifier_state *cur = env->cur_state;
	struct branch_stack_elem *elem = env->head;
	(void)pop_log;
	if (!elem)
		return -ENOENT;
	int err = 0;
	// With a current state the saved one is copied over it, so env->cur_state keeps its address
	// from path to path. Without one the element is just dropped.
	if (cur) {
		err = state_copy(cur, &elem->st);
	}
	*insn_idx = elem->insn_idx;
	if (prev_insn_idx)
		*prev_insn_idx = elem->prev_insn_idx;
	// The state is embedded in the element, so only its contents are released here; kfree(elem)
	// frees the memory around it.
	state_free(&elem->st, false);
	env->head = elem->next;
	kfree(elem);
	env->stack_size--;
	return err;
}

// Ends one path. The count drops in the state and, where it reaches zero, the parent loses a
// branch too. With counts 1, 1, 2 from the state upward, the result is 0, 0, 1 and the loop stops
// there, because the third state still has another path to finish.
void update_branch_counts(struct bpf_verifier_env *env, struct bpf_verifier_state *st)
{
	(void)env;
	while (st) {
		u32 br = --st->branches;
		// The cast makes an unsigned wrap below zero show up as a negative number.
		WARN_ONCE((int)br < 0, "BUG update_branch_counts:branches_to_explore=%d\n", br);
		if (br)
			break;
		st = st->parent;
	}
}

// Drops what no later instruction read, so that the stored state matches more paths. This is valid
// only once no path below it remains, as a later read could still need a value wiped here.
void clean_func_state(struct bpf_verifier_env *env, struct bpf_func_state *st)
{
	for (int i = 0; i < MAX_BPF_REG; i++) {
		u8 live = st->regs[i].live;
		// The old flags are kept in live because the done bit is set first; the read test must see
		// the marks from the walk.
		st->regs[i].live |= REG_LIVE_DONE;
		if (!(live & REG_LIVE_READ))
			reg_set_not_init(env, &st->regs[i]);
	}
	for (int i = 0; i < st->allocated_stack / BPF_REG_SIZE; i++) {
		u8 live = st->stack[i].spilled_ptr.live;
		st->stack[i].spilled_ptr.live |= REG_LIVE_DONE;
		if (!(live & REG_LIVE_READ)) {
			reg_set_not_init(env, &st->stack[i].spilled_ptr);
			// The slot bytes are cleared along with the register, since stack_equivalent skips
			// STACK_INVALID bytes and would otherwise compare stale types.
			for (int j = 0; j < BPF_REG_SIZE; j++)
				st->stack[i].slot_type[j] = STACK_INVALID;
		}
	}
}

void clean_verifier_state(struct bpf_verifier_env *env, struct bpf_verifier_state *st)
{
	// Cleaning sets the done bit on r0 of frame 0 as well, so that single bit stands for the whole
	// state and a second pass returns at once.
	if (st->frame[0]->regs[0].live & REG_LIVE_DONE)
		return;
	for (u32 i = 0; i <= st->curframe; i++)
		clean_func_state(env, st->frame[i]);
}

// A strict register comparison that ignores read marks. It is needed beside states_equivalent
// because a state still being explored may lack read marks, and reg_equivalent accepts any value
// for an unread register. A loop counter that went from 1 to 2 makes this return false, so the
// loop goes on.
bool states_maybe_looping(const struct bpf_verifier_state *old, const struct bpf_verifier_state *cur)
{
	if (old->curframe != cur->curframe)
		return false;
	const struct bpf_func_state *fold = old->frame[old->curframe], *fcur = cur->frame[cur->curframe];
	for (int i = 0; i < MAX_BPF_REG; i++)
		if (!reg_values_equal(&fold->regs[i], &fcur->regs[i]))
			return false;
	return true;
}

// Runs over one hash chain, which can also hold states of other instructions and call paths. Only
// finished states at this instruction with the same callsite in each frame are cleaned.
void clean_live_states(struct bpf_verifier_env *env, int insn, struct bpf_verifier_state *cur,
		       struct bpf_verifier_state_list *sl)
{
	for (; sl; sl = sl->next) {
		if (sl->state.branches || sl->state.insn_idx != (u32)insn || sl->state.curframe != cur->curframe)
			continue;
		bool same = true;
		for (u32 i = 0; i <= cur->curframe; i++)
			if (sl->state.frame[i]->callsite != cur->frame[i]->callsite)
				same = false;
		if (same)
			clean_verifier_state(env, &sl->state);
	}
}

// Pairs ids from the old state with ids from the current one, as the numbers may differ while the
// relations match. If old 5 first meets current 8, the pair is recorded; a later 5 against 8
// passes and 5 against 9 fails. A zero old field marks a free entry, so the table must be zeroed
// before each use.
bool check_ids(u32 old_id, u32 cur_id, struct bpf_id_pair *idmap)
{
	for (unsigned i = 0; i < BPF_ID_MAP_SIZE; i++) {
		if (!idmap[i].old) {
			idmap[i].old = old_id;
			idmap[i].cur = cur_id;
			return true;
		}
		if (idmap[i].old == old_id)
			return idmap[i].cur == cur_id;
	}
	WARN_ON_ONCE(1);
	return false;
}

// The old bounds must enclose the current ones, both unsigned and signed. Old 0 to 10 accepts
// current 2 to 5, but old 2 to 5 rejects current 0 to 10.
bool range_within(const struct bpf_reg_state *old, const struct bpf_reg_state *cur)
{
	return old->umin_value <= cur->umin_value && old->umax_value >= cur->umax_value &&
	       old->smin_value <= cur->smin_value && old->smax_value >= cur->smax_value;
}

// Asks whether the current register is covered by the old one, so the order of arguments matters.
// The tests run from cheapest to most specific, and pointer types without a case of their own
// match only when their values are equal.
bool reg_equivalent(struct bpf_verifier_env *env, const struct bpf_reg_state *rold, const struct bpf_reg_state *rcur,
		    struct bpf_id_pair *idmap)
{
	if (!(rold->live & REG_LIVE_READ))
		return true;
	bool equal = reg_values_equal(rold, rcur);
	// Stack pointers need the same frame too, since equal offsets in different frames address
	// different memory.
	if (rold->type == PTR_TO_STACK)
		return equal && rold->frameno == rcur->frameno;
	if (equal)
		return true;
	// Paths from the old state went through with nothing usable in this register, so any content
	// will do. The reverse, tested next, fails because the old paths may have relied on a value.
	if (rold->type == NOT_INIT)
		return true;
	if (rcur->type == NOT_INIT)
		return false;
	switch (rold->type) {
	case SCALAR_VALUE:
		// Equal scalars have already passed above; in this mode a wider old range is not enough.
		if (env->explore_alu_limits)
			return false;
		if (rcur->type != SCALAR_VALUE)
			return false;
		// A value no decision depended on may be anything here.
		if (!rold->precise && !rcur->precise)
			return true;
		// Range and known bits are both checked, as neither implies the other: the range 0 to 8
		// admits 3, while known bits that fix the lowest bit at zero do not.
		return range_within(rold, rcur) && tnum_in(rold->var_off, rcur->var_off);
	case PTR_TO_MAP_VALUE:
		return rold->type == rcur->type && rold->raw == rcur->raw && rold->off == rcur->off &&
		       range_within(rold, rcur) && tnum_in(rold->var_off, rcur->var_off);
	case PTR_TO_MAP_VALUE_OR_NULL:
		// The ids must pair up consistently, because registers sharing an id are resolved together
		// by one null check.
		if (rcur->type != PTR_TO_MAP_VALUE_OR_NULL)
			return false;
		if (rold->raw != rcur->raw || rold->off != rcur->off)
			return false;
		return check_ids(rold->id, rcur->id, idmap);
	case PTR_TO_PACKET_META:
	case PTR_TO_PACKET:
		if (rcur->type != rold->type)
			return false;
		// The current path must have proven at least as many packet bytes: an old range of 14
		// accepts 20 and rejects 8.
		if (rold->range > rcur->range)
			return false;
		if (rold->off != rcur->off)
			return false;
		// An id of zero is skipped, since check_ids uses a zero old field as its free marker.
		if (rold->id && !check_ids(rold->id, rcur->id, idmap))
			return false;
		return range_within(rold, rcur) && tnum_in(rold->var_off, rcur->var_off);
	default:
		return false;
	}
}

// Compares byte by byte over the old state's stack. Extra stack in the current state is ignored,
// because the old paths did not depend on it.
bool stack_equivalent(struct bpf_verifier_env *env, const struct bpf_func_state *old,
		      const struct bpf_func_state *cur, struct bpf_id_pair *idmap)
{
	for (int i = 0; i < old->allocated_stack; i++) {
		int spi = i / BPF_REG_SIZE;
		if (!(old->stack[spi].spilled_ptr.live & REG_LIVE_READ)) {
			// Skips the rest of the unread slot: with 8-byte slots, i goes from 8 to 15 and the
			// loop's increment makes it 16.
			i += BPF_REG_SIZE - 1;
			continue;
		}
		u8 ot = old->stack[spi].slot_type[i % BPF_REG_SIZE];
		if (ot == STACK_INVALID)
			continue;
		if (i >= cur->allocated_stack)
			return false;
		u8 ct = cur->stack[spi].slot_type[i % BPF_REG_SIZE];
		// Zero is one of the values an arbitrary byte may hold, so the old state covers it. The
		// opposite pairing fails, because old paths may have relied on the zero.
		if (ot == STACK_MISC && ct == STACK_ZERO)
			continue;
		if (ot != ct)
			return false;
		// The spilled register belongs to the whole slot, so it is compared once, at the slot's
		// first byte.
		if (i % BPF_REG_SIZE)
			continue;
		if (ot != STACK_SPILL)
			continue;
		if (!reg_equivalent(env, &old->stack[spi].spilled_ptr, &cur->stack[spi].spilled_ptr, idmap))
			return false;
	}
	return true;
}

// References must agree in number, order, id and acquiring instruction; no id mapping is applied
// here.
bool refs_equal(const struct bpf_func_state *old, const struct bpf_func_state *cur)
{
	if (old->acquired_refs != cur->acquired_refs)
		return false;
	for (int i = 0; i < old->acquired_refs; i++)
		if (old->refs[i].id != cur->refs[i].id || old->refs[i].insn_idx != cur->refs[i].insn_idx)
			return false;
	return true;
}

bool func_states_equal(struct bpf_verifier_env *env, const struct bpf_func_state *old,
		       const struct bpf_func_state *cur)
{
	// Id pairs start afresh for each frame and are then shared by its registers and stack, so a
	// pointer and its spilled copy must map alike.
	memset(env->idmap_scratch, 0, sizeof(env->idmap_scratch));
	for (int i = 0; i < MAX_BPF_REG; i++)
		if (!reg_equivalent(env, &old->regs[i], &cur->regs[i], env->idmap_scratch))
			return false;
	if (!stack_equivalent(env, old, cur, env->idmap_scratch))
		return false;
	return refs_equal(old, cur);
}

// A pruned path reads through the stored state's reads: the registers the stored state's
// later walk needed are needed by this path too.
int propagate_liveness_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *reg,
			   struct bpf_reg_state *parent_reg)
{
	u8 parent_flag = parent_reg->live & REG_LIVE_READ;
	u8 flag = reg->live & REG_LIVE_READ;
	// Nothing to add if the parent already has the full 64-bit read, the stored state has no read,
	// or both marks agree. A 32-bit mark on the parent can still be raised to 64 bits.
	if (parent_flag == REG_LIVE_READ64 || !flag || parent_flag == flag)
		return 0;
	int err = reg_mark_read(env, reg, parent_reg, flag);
	if (err)
		return err;
	// A positive result is the newly added read width, zero means no change and a negative value
	// is an error; propagate_liveness depends on telling these apart.
	return flag;
}

int propagate_liveness(struct bpf_verifier_env *env, const struct bpf_verifier_state *vstate,
		       struct bpf_verifier_state *vparent)
{
	if (vparent->curframe != vstate->curframe) {
		WARN(1, "propagate_live: parent frame %d current frame %d\n", vparent->curframe, vstate->curframe);
		return -EFAULT;
	}
	for (u32 frame = 0; frame <= vstate->curframe; frame++) {
		struct bpf_func_state *parent = vparent->frame[frame];
		const struct bpf_func_state *state = vstate->frame[frame];
		// In caller frames only r6 and up matter, since r0 to r5 do not survive a call under the
		// BPF calling convention.
		int first = frame < vstate->curframe ? BPF_REG_6 : 0;
		for (int i = first; i < BPF_REG_FP; i++) {
			int err = propagate_liveness_reg(env, &state->regs[i], &parent->regs[i]);
			if (err < 0)
				return err;
			// A 64-bit read needs the upper half of a register last written as 32 bits, so the
			// writing instruction is flagged for zero extension. subreg_def holds the index plus
			// one: 8 flags instruction 7. Clearing it afterwards keeps the mark from being
			// repeated.
			if (err == REG_LIVE_READ64 && parent->regs[i].subreg_def) {
				env->insn_aux_data[parent->regs[i].subreg_def - 1].zext_dst = true;
				parent->regs[i].subreg_def = SUBREG_DEF_NONE;
			}
		}
		// Stops at the shorter of the two stacks, as slots past either end have no counterpart.
		for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE && i < parent->allocated_stack / BPF_REG_SIZE;
		     i++) {
			int err = propagate_liveness_reg(env, &state->stack[i].spilled_ptr, &parent->stack[i].spilled_ptr);
			if (err < 0)
				return err;
		}
	}
	return 0;
}

// Appends one step by building a larger array. The old one is released only after the copy, so on
// -ENOMEM the history stays as it was.
int push_jmp_history(struct bpf_verifier_state *cur, u32 prev_idx, u32 idx)
{
	u32 cnt = cur->jmp_history_cnt + 1;
	auto *p = (struct bpf_idx_pair *)kcalloc(cnt, sizeof(struct bpf_idx_pair), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	if (cur->jmp_history)
		memcpy(p, cur->jmp_history, sizeof(*p) * (cnt - 1));
	p[cnt - 1].prev_idx = prev_idx;
	p[cnt - 1].idx = idx;
	kfree(cur->jmp_history);
	cur->jmp_history = p;
	cur->jmp_history_cnt = cnt;
	return 0;
}

// The callsite is mixed into the hash, so one instruction reached from different calls tends to
// land in different chains. Collisions are possible, and callers must compare insn_idx themselves.
struct bpf_verifier_state_list **explored_state(struct bpf_verifier_env *env, int idx)
{
	struct bpf_verifier_state *cur = env->cur_state;
	struct bpf_func_state *state = cur->frame[cur->curframe];
	return &env->explored_states[(u32)(idx ^ state->callsite) % env->prog->len];
}

// What the stored state needed exact, the pruned path needs exact too: its values are the
// ones that reach the decisions the stored state's exploration took.
int propagate_precision(struct bpf_verifier_env *env, const struct bpf_verifier_state *old)
{
	const struct bpf_func_state *state = old->frame[old->curframe];
	const struct bpf_func_state *cur = cur_func(env);
	for (int i = 0; i < BPF_REG_FP; i++) {
		const struct bpf_reg_state *reg = &state->regs[i];
		// A register the stored state never read matched whatever the path holds.
		if (reg->type != SCALAR_VALUE || !reg->precise || cur->regs[i].type != SCALAR_VALUE)
			continue;
		if (env->log.level & BPF_LOG_LEVEL2)
			verifier_print(env, "propagating r%d\n", i);
		int err = mark_precise(env, i, -1);
		if (err < 0)
			return err;
	}
	for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++) {
		if (!is_spilled_reg(&state->stack[i]))
			continue;
		const struct bpf_reg_state *reg = &state->stack[i].spilled_ptr;
		if (reg->type != SCALAR_VALUE || !reg->precise)
			continue;
		// Slots count downward from the frame pointer: with 8-byte slots, slot 0 prints as fp-8
		// and slot 2 as fp-24.
		if (env->log.level & BPF_LOG_LEVEL2)
			verifier_print(env, "propagating fp%d\n", (-i - 1) * BPF_REG_SIZE);
		int err = mark_precise(env, -1, i);
		if (err < 0)
			return err;
	}
	return 0;
}

// Returns 1 when the path can be cut, 0 when it must go on, and a negative error otherwise.
// Without a cut at a prune point it either stores a checkpoint or adds the step to the jump
// history.
int is_state_visited(struct bpf_verifier_env *env, int insn_idx)
{
	struct bpf_verifier_state *cur = env->cur_state, *new_;
	struct bpf_verifier_state_list *new_sl, *sl, **pprev;
	int states_cnt = 0, err;

	cur->last_insn_idx = env->prev_insn_idx;
	if (!env->insn_aux_data[insn_idx].prune_point)
		return 0;
	// A checkpoint costs memory and comparisons, so normally it takes at least 2 jumps and 8
	// instructions since the last one. Two jumps within 5 instructions are not enough.
	bool add_new_state = env->test_state_freq ||
			     (env->jmps_processed - env->prev_jmps_processed >= 2 &&
			      env->insn_processed - env->prev_insn_processed >= 8);

	pprev = explored_state(env, insn_idx);
	sl = *pprev;
	// Must come before the comparisons, because finished states match more paths once their unread
	// parts are wiped.
	clean_live_states(env, insn_idx, cur, sl);

	while (sl) {
		states_cnt++;
		if (sl->state.insn_idx != (u32)insn_idx)
			goto next;
		// An unfinished state cannot cut a path, as its read marks are incomplete. It can only
		// reveal a loop that came back with nothing changed.
		if (sl->state.branches) {
			if (states_maybe_looping(&sl->state, cur) && states_equivalent(env, &sl->state, cur)) {
				verifier_print_linfo(env, (u32)insn_idx, "; ");
				verifier_print(env, "infinite loop detected at insn %d\n", insn_idx);
				return -EINVAL;
			}
			if (env->jmps_processed - env->prev_jmps_processed < kLoopJmps &&
			    env->insn_processed - env->prev_insn_processed < kLoopInsns)
				add_new_state = false;
			goto miss;
		}
		if (states_equivalent(env, &sl->state, cur)) {
			sl->hit_cnt++;
			err = propagate_liveness(env, &sl->state, cur);
			// The step into this instruction is recorded before precision is propagated, so the
			// history is complete when mark_precise runs. An error in one step skips the rest.
			if (!err)
				err = push_jmp_history(cur, env->prev_insn_idx, (u32)insn_idx);
			if (!err)
				err = propagate_precision(env, &sl->state);
			if (err)
				return err;
			return 1;
		}
	miss:
		// A miss counts only when a new state is wanted, so states are not penalised on visits
		// that are too close together.
		if (add_new_state)
			sl->miss_cnt++;
		// Evicts states that rarely pay off: with no hits the fourth miss removes one, with 2 hits
		// the tenth.
		if (sl->miss_cnt > sl->hit_cnt * 3 + 3) {
			*pprev = sl->next;
			// The done bit means the state was cleaned, which happens only with no branches left,
			// so it can be freed now. Others wait on free_list until free_explored.
			if (sl->state.frame[0]->regs[0].live & REG_LIVE_DONE) {
				u32 br = sl->state.branches;
				WARN_ONCE(br, "BUG live_done but branches_to_explore %d\n", br);
				state_free(&sl->state, false);
				kfree(sl);
				env->peak_states--;
			} else {
				// Paths below it may still point into it for their liveness.
				sl->next = env->free_list;
				env->free_list = sl;
			}
			// pprev stays in place because the link it points to now leads to the successor.
			sl = *pprev;
			continue;
		}
	next:
		pprev = &sl->next;
		sl = *pprev;
	}

	if (env->max_states_per_insn < (u32)states_cnt)
		env->max_states_per_insn = (u32)states_cnt;
	// Even when nothing is stored the step goes into the history, which would otherwise have a gap
	// at this instruction.
	if ((!env->allow_ptr_leaks && states_cnt > BPF_COMPLEXITY_LIMIT_STATES) || !add_new_state)
		return push_jmp_history(cur, env->prev_insn_idx, (u32)insn_idx);

	new_sl = (struct bpf_verifier_state_list *)kzalloc(sizeof(struct bpf_verifier_state_list), GFP_KERNEL);
	if (!new_sl)
		return -ENOMEM;
	env->total_states++;
	env->peak_states++;
	env->prev_jmps_processed = env->jmps_processed;
	env->prev_insn_processed = env->insn_processed;

	new_ = &new_sl->state;
	err = state_copy(new_, cur);
	if (err) {
		state_free(new_, false);
		kfree(new_sl);
		return err;
	}
	new_->insn_idx = (u32)insn_idx;
	// The copy is expected to carry a count of 1, standing for the path that now continues below
	// the checkpoint.
	WARN_ONCE(new_->branches != 1, "BUG is_state_visited:branches_to_explore=%d insn %d\n", new_->branches,
		  insn_idx);
	// From here the live path is a child of the checkpoint, and its history restarts at this
	// instruction.
	cur->parent = new_;
	cur->first_insn_idx = (u32)insn_idx;
	kfree(cur->jmp_history);
	cur->jmp_history = nullptr;
	cur->jmp_history_cnt = 0;
	new_sl->next = *explored_state(env, insn_idx);
	*explored_state(env, insn_idx) = new_sl;

	// Links each live register to its twin in the checkpoint, so reads further on can be passed
	// up. The live marks are cleared because they must describe only what happens after this
	// point.
	for (u32 j = 0; j <= cur->curframe; j++) {
		int first = j < cur->curframe ? BPF_REG_6 : 0;
		for (int i = first; i < BPF_REG_FP; i++)
			cur->frame[j]->regs[i].parent = &new_->frame[j]->regs[i];
		for (int i = 0; i < BPF_REG_FP; i++)
			cur->frame[j]->regs[i].live = REG_LIVE_NONE;
	}
	for (u32 j = 0; j <= cur->curframe; j++) {
		struct bpf_func_state *frame = cur->frame[j], *newframe = new_->frame[j];
		for (int i = 0; i < frame->allocated_stack / BPF_REG_SIZE; i++) {
			frame->stack[i].spilled_ptr.live = REG_LIVE_NONE;
			frame->stack[i].spilled_ptr.parent = &newframe->stack[i].spilled_ptr;
		}
	}
	return 0;
}

} // namespace

// All frames must match, including where each was called from, since a path returns through them.
// The relation is one-sided: old has to cover cur.
bool states_equivalent(struct bpf_verifier_env *env, struct bpf_verifier_state *old, struct bpf_verifier_state *cur)
{
	if (old->curframe != cur->curframe)
		return false;
	// A stored speculative state cannot vouch for a normal path, while a normal one may cover a
	// speculative path.
	if (old->speculative && !cur->speculative)
		return false;
	if (old->active_spin_lock != cur->active_spin_lock)
		return false;
	for (u32 i = 0; i <= old->curframe; i++) {
		if (old->frame[i]->callsite != cur->frame[i]->callsite)
			return false;
		if (!func_states_equal(env, old->frame[i], cur->frame[i]))
			return false;
	}
	return true;
}

// Queues the side not taken now. The returned state lives inside the stack element and belongs to
// the stack, so the caller may adjust it but must not free it.
struct bpf_verifier_state *push_branch(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx,
				       bool speculative)
{
	struct bpf_verifier_state *cur = env->cur_state;
	auto *elem = (struct branch_stack_elem *)kzalloc(sizeof(struct branch_stack_elem), GFP_KERNEL);
	if (!elem)
		goto err;
	elem->insn_idx = insn_idx;
	elem->prev_insn_idx = prev_insn_idx;
	elem->next = env->head;
	env->head = elem;
	env->stack_size++;
	if (state_copy(&elem->st, cur))
		goto err;
	// The flag is only ever added: a side pushed from a speculative path stays speculative
	// whatever the caller passes.
	elem->st.speculative |= speculative;
	if (env->stack_size > BPF_COMPLEXITY_LIMIT_JMP_SEQ) {
		verifier_print(env, "The sequence of %d jumps is too complex.\n", env->stack_size);
		goto err;
	}
	// The checkpoint above gains an unfinished path, which update_branch_counts takes off again
	// when that path ends.
	if (elem->st.parent)
		elem->st.parent->branches++;
	return &elem->st;
err:
	state_free(env->cur_state, true);
	env->cur_state = nullptr;
	while (!pop_branch(env, nullptr, nullptr, false))
		;
	return nullptr;
}

void free_explored(struct bpf_verifier_env *env)
{
	// Cleared first so that pop_branch below has no state to copy into and merely discards
	// elements.
	if (env->cur_state) {
		state_free(env->cur_state, true);
		env->cur_state = nullptr;
	}
	int dummy;
	while (env->head && !pop_branch(env, nullptr, &dummy, false))
		;
	// A failed copy while popping leaves the element's own state to free.
	while (env->head) {
		struct branch_stack_elem *elem = env->head;
		env->head = elem->next;
		state_free(&elem->st, false);
		kfree(elem);
	}
	struct bpf_verifier_state_list *sl = env->free_list;
	while (sl) {
		struct bpf_verifier_state_list *n = sl->next;
		state_free(&sl->state, false);
		kfree(sl);
		sl = n;
	}
	env->free_list = nullptr;
	if (!env->explored_states)
		return;
	// The table has one chain head per instruction, matching the modulo in explored_state.
	for (u32 i = 0; i < env->prog->len; i++) {
		sl = env->explored_states[i];
		while (sl) {
			struct bpf_verifier_state_list *n = sl->next;
			state_free(&sl->state, false);
			kfree(sl);
			sl = n;
		}
	}
	kvfree(env->explored_states);
	env->explored_states = nullptr;
}

// Returns 0 once all pending sides are walked, or the first error. On later errors the states stay
// in env, and free_explored is what releases them.
int verify_paths(struct bpf_verifier_env *env)
{
	struct bpf_insn *insns = env->prog->insnsi;
	int insn_cnt = (int)env->prog->len;
	bool do_print_state = false;
	int prev_insn_idx = -1;

	auto *state = (struct bpf_verifier_state *)kzalloc(sizeof(struct bpf_verifier_state), GFP_KERNEL);
	if (!state)
		return -ENOMEM;
	state->curframe = 0;
	state->speculative = false;
	// One branch stands for the path itself; pushes raise the count of the parent checkpoint
	// instead.
	state->branches = 1;
	state->frame[0] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
	if (!state->frame[0]) {
		kfree(state);
		return -ENOMEM;
	}
	env->cur_state = state;
	frame_init(env, state->frame[0], -1, 0, 0);
	env->insn_idx = 0;

	for (;;) {
		int insn_idx = (int)env->insn_idx, err;
		bool path_done = false;
		env->prev_insn_idx = (u32)prev_insn_idx;
		if (insn_idx < 0 || insn_idx >= insn_cnt) {
			verifier_print(env, "invalid insn idx %d insn_cnt %d\n", insn_idx, insn_cnt);
			return -EFAULT;
		}
		const struct bpf_insn *insn = &insns[insn_idx];
		u8 cls = BPF_CLASS(insn->code);
		// Counts steps over all paths, so a 10-instruction stretch walked on 3 paths adds 30.
		if (++env->insn_processed > BPF_COMPLEXITY_LIMIT_INSNS) {
			verifier_print(env, "BPF program is too large. Processed %d insn\n", env->insn_processed);
			return -E2BIG;
		}
		err = is_state_visited(env, insn_idx);
		if (err < 0)
			return err;
		if (err == 1) {
			if (env->log.level & BPF_LOG_LEVEL) {
				if (do_print_state)
					verifier_print(env, "\nfrom %d to %d%s: safe\n", prev_insn_idx, insn_idx,
						       env->cur_state->speculative ? " (speculative execution)" : "");
				else
					verifier_print(env, "%d: safe\n", insn_idx);
			}
			goto process_exit;
		}
		if (signal_pending(current))
			return -EAGAIN;
		cond_resched();

		if ((env->log.level & BPF_LOG_LEVEL2) || ((env->log.level & BPF_LOG_LEVEL) && do_print_state)) {
			if (env->log.level & BPF_LOG_LEVEL2)
				verifier_print(env, "%d:", insn_idx);
			else
				verifier_print(env, "\nfrom %d to %d%s:", prev_insn_idx, insn_idx,
					       env->cur_state->speculative ? " (speculative execution)" : "");
			verifier_print_state(env, cur_func(env));
			do_print_state = false;
		}
		if (env->log.level & BPF_LOG_LEVEL) {
			verifier_print_linfo(env, (u32)insn_idx, "; ");
			verifier_print_insn(env, insn_idx);
		}
		// Instructions reached only under speculation are left unmarked, as no real execution gets
		// there.
		if (!env->cur_state->speculative)
			env->insn_aux_data[insn_idx].seen = true;
		prev_insn_idx = insn_idx;

		if (cls == BPF_ALU || cls == BPF_ALU64) {
			err = check_alu(env, insn);
		} else if (cls == BPF_LDX || cls == BPF_STX || cls == BPF_ST) {
			err = check_mem_insn(env, insn, insn_idx);
		} else if (cls == BPF_JMP || cls == BPF_JMP32) {
			u8 op = BPF_OP(insn->code);
			env->jmps_processed++;
			if (op == BPF_CALL) {
				err = check_call(env, insn, &insn_idx);
			} else if (op == BPF_JA) {
				if (BPF_SRC(insn->code) != BPF_K || insn->imm != 0 || insn->src_reg != BPF_REG_0 ||
				    insn->dst_reg != BPF_REG_0 || cls == BPF_JMP32) {
					verifier_print(env, "BPF_JA uses reserved fields\n");
					return -EINVAL;
				}
				// Offsets are relative to the next instruction: an offset of 3 at instruction 10
				// leads to 14. The continue avoids the common increment below.
				env->insn_idx = (u32)(insn_idx + insn->off + 1);
				continue;
			} else if (op == BPF_EXIT) {
				err = check_exit(env, &insn_idx, &path_done);
				if (err)
					return err;
				if (!path_done) {
					// Back in the caller, right after its call.
					env->insn_idx = (u32)insn_idx;
					do_print_state = true;
					continue;
				}
				goto process_exit;
			} else {
				err = check_cond_jump(env, insn, &insn_idx);
			}
		} else if (cls == BPF_LD) {
			u8 mode = BPF_MODE(insn->code);
			if (mode == BPF_ABS || mode == BPF_IND) {
				err = check_ld_abs(env, insn);
			} else if (mode == BPF_IMM) {
				err = check_ld_imm(env, insn);
				if (!err) {
					// A 64-bit immediate load fills two instruction slots, so the second is marked
					// as seen and stepped over: from 4 the walk goes on at 6.
					insn_idx++;
					if (!env->cur_state->speculative)
						env->insn_aux_data[insn_idx].seen = true;
				}
			} else {
				verifier_print(env, "invalid BPF_LD mode\n");
				err = -EINVAL;
			}
		} else {
			verifier_print(env, "unknown insn class %d\n", cls);
			return -EINVAL;
		}
		if (err)
			return err;
		// check_call and check_cond_jump can move insn_idx through its pointer, so they must leave
		// it one short of the instruction to visit next.
		env->insn_idx = (u32)(insn_idx + 1);
		continue;

	process_exit:
		// Has to precede pop_branch, which overwrites the current state and with it the parent
		// link that the counting follows.
		update_branch_counts(env, env->cur_state);
		err = pop_branch(env, &prev_insn_idx, &insn_idx, true);
		// No pending side is left, so the whole walk has succeeded.
		if (err == -ENOENT)
			return 0;
		if (err)
			return err;
		env->insn_idx = (u32)insn_idx;
		do_print_state = true;
	}
}
