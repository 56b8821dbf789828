// Precision: when a decision depends on a scalar's exact value, that scalar and everything it
// was computed from, back along the path and into the parent states, must match by range in
// later state comparisons. Scalars whose values never mattered stay imprecise, so states that
// differ only in them prune each other.
#include <ombri/bpf_verifier.h>
#include <ombri/bug.h>
#include <ombri/errno.h>

#include "verifier_internal.h"

namespace {

constexpr int kUnsupported = -ENOTSUPP;

bool log_on(const struct bpf_verifier_env *env) { return env->log.level & BPF_LOG_LEVEL; }

int slot_of(struct bpf_verifier_env *env, s16 off, int *spi)
{
	*spi = (-off - 1) / BPF_REG_SIZE;
	if (*spi >= 64) {
		verifier_print(env, "BUG spi %d\n", *spi);
		WARN_ONCE(1, "verifier backtracking bug");
		return -EFAULT;
	}
	return 0;
}

// One instruction backwards: which registers and slots the tracked values came from.
int backtrack_step(struct bpf_verifier_env *env, int idx, u32 *reg_mask, u64 *stack_mask)
{
	const struct bpf_insn *insn = env->prog->insnsi + idx;
	u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code), mode = BPF_MODE(insn->code);
	u32 dreg = 1U << insn->dst_reg, sreg = 1U << insn->src_reg;
	int spi, err;

	if (insn->code == 0)
		return 0;
	if (log_on(env)) {
		verifier_print(env, "regs=%x stack=%llx before ", *reg_mask, (unsigned long long)*stack_mask);
		verifier_print_insn(env, idx);
	}
	if (cls == BPF_ALU || cls == BPF_ALU64) {
		if (!(*reg_mask & dreg))
			return 0;
		if (op == BPF_MOV) {
			*reg_mask &= ~dreg;
			if (BPF_SRC(insn->code) == BPF_X)
				*reg_mask |= sreg;
		} else if (BPF_SRC(insn->code) == BPF_X) {
			*reg_mask |= sreg;
		}
	} else if (cls == BPF_LDX) {
		if (!(*reg_mask & dreg))
			return 0;
		*reg_mask &= ~dreg;
		// Only a whole slot read through the frame pointer is followed into the stack;
		// anything else was loaded from memory the verifier does not track by value.
		if (insn->src_reg != BPF_REG_FP || BPF_SIZE(insn->code) != BPF_DW)
			return 0;
		err = slot_of(env, insn->off, &spi);
		if (err)
			return err;
		*stack_mask |= 1ULL << spi;
	} else if (cls == BPF_STX || cls == BPF_ST) {
		if (*reg_mask & dreg)
			return kUnsupported;
		if (insn->dst_reg != BPF_REG_FP || BPF_SIZE(insn->code) != BPF_DW)
			return 0;
		err = slot_of(env, insn->off, &spi);
		if (err)
			return err;
		if (!(*stack_mask & (1ULL << spi)))
			return 0;
		*stack_mask &= ~(1ULL << spi);
		if (cls == BPF_STX)
			*reg_mask |= sreg;
	} else if (cls == BPF_JMP || cls == BPF_JMP32) {
		if (op == BPF_CALL) {
			if (insn->src_reg == BPF_PSEUDO_CALL)
				return kUnsupported;
			*reg_mask &= ~1U;
			if (*reg_mask & 0x3e) {
				verifier_print(env, "BUG regs %x\n", *reg_mask);
				WARN_ONCE(1, "verifier backtracking bug");
				return -EFAULT;
			}
		} else if (op == BPF_EXIT) {
			return kUnsupported;
		}
	} else if (cls == BPF_LD) {
		if (!(*reg_mask & dreg))
			return 0;
		*reg_mask &= ~dreg;
		if (mode == BPF_ABS || mode == BPF_IND)
			return kUnsupported;
	}
	return 0;
}

// The conservative answer when a path cannot be followed back: every scalar of every frame,
// in this state and all before it, matters.
void mark_all_scalars_precise(struct bpf_verifier_state *st)
{
	for (; st; st = st->parent)
		for (u32 i = 0; i <= st->curframe; i++) {
			struct bpf_func_state *func = st->frame[i];
			for (int j = 0; j < BPF_REG_FP; j++)
				if (func->regs[j].type == SCALAR_VALUE)
					func->regs[j].precise = true;
			for (int j = 0; j < func->allocated_stack / BPF_REG_SIZE; j++)
				if (is_spilled_reg(&func->stack[j]) && func->stack[j].spilled_ptr.type == SCALAR_VALUE)
					func->stack[j].spilled_ptr.precise = true;
		}
}

int prev_insn_idx(const struct bpf_verifier_state *st, int i, u32 *history)
{
	u32 cnt = *history;
	if (cnt && st->jmp_history[cnt - 1].idx == (u32)i) {
		*history = cnt - 1;
		return (int)st->jmp_history[cnt - 1].prev_idx;
	}
	return i - 1;
}

} // namespace

int mark_precise(struct bpf_verifier_env *env, int regno, int spi)
{
	// Unprivileged loaders start with every unknown scalar precise.
	if (!env->allow_ptr_leaks)
		return 0;
	struct bpf_verifier_state *st = env->cur_state;
	int last_idx = (int)env->insn_idx, first_idx = (int)st->first_insn_idx;
	struct bpf_func_state *func = st->frame[st->curframe];
	u32 reg_mask = regno >= 0 ? 1U << regno : 0;
	u64 stack_mask = spi >= 0 ? 1ULL << spi : 0;
	bool skip_first = true, new_marks = false;

	if (regno >= 0) {
		struct bpf_reg_state *reg = &func->regs[regno];
		if (reg->type != SCALAR_VALUE) {
			WARN_ONCE(1, "backtracing misuse");
			return -EFAULT;
		}
		if (!reg->precise)
			new_marks = true;
		else
			reg_mask = 0;
		reg->precise = true;
	}
	if (spi >= 0) {
		if (spi >= func->allocated_stack / BPF_REG_SIZE || !is_spilled_reg(&func->stack[spi]) ||
		    func->stack[spi].spilled_ptr.type != SCALAR_VALUE) {
			stack_mask = 0;
		} else {
			struct bpf_reg_state *reg = &func->stack[spi].spilled_ptr;
			if (!reg->precise)
				new_marks = true;
			else
				stack_mask = 0;
			reg->precise = true;
		}
	}
	if (!new_marks || (!reg_mask && !stack_mask))
		return 0;

	for (;;) {
		u32 history = st->jmp_history_cnt;
		if (log_on(env))
			verifier_print(env, "last_idx %d first_idx %d\n", last_idx, first_idx);
		for (int i = last_idx;;) {
			int err = 0;
			if (skip_first)
				skip_first = false;
			else
				err = backtrack_step(env, i, &reg_mask, &stack_mask);
			if (err == kUnsupported) {
				mark_all_scalars_precise(env->cur_state);
				return 0;
			}
			if (err)
				return err;
			if (!reg_mask && !stack_mask)
				return 0;
			if (i == first_idx)
				break;
			i = prev_insn_idx(st, i, &history);
			if (i < 0 || (u32)i >= env->prog->len) {
				verifier_print(env, "BUG backtracking idx %d\n", i);
				WARN_ONCE(1, "verifier backtracking bug");
				return -EFAULT;
			}
		}
		st = st->parent;
		if (!st)
			break;
		new_marks = false;
		func = st->frame[st->curframe];
		for (int i = 0; i < BPF_REG_FP; i++) {
			if (!(reg_mask & (1U << i)))
				continue;
			struct bpf_reg_state *reg = &func->regs[i];
			if (reg->type != SCALAR_VALUE) {
				reg_mask &= ~(1U << i);
				continue;
			}
			if (!reg->precise)
				new_marks = true;
			reg->precise = true;
		}
		for (int i = 0; i < 64; i++) {
			if (!(stack_mask & (1ULL << i)))
				continue;
			if (i >= func->allocated_stack / BPF_REG_SIZE) {
				// The slot was written in a way the walk did not record in this state.
				mark_all_scalars_precise(env->cur_state);
				return 0;
			}
			if (!is_spilled_reg(&func->stack[i]) || func->stack[i].spilled_ptr.type != SCALAR_VALUE) {
				stack_mask &= ~(1ULL << i);
				continue;
			}
			struct bpf_reg_state *reg = &func->stack[i].spilled_ptr;
			if (!reg->precise)
				new_marks = true;
			reg->precise = true;
		}
		if (log_on(env)) {
			verifier_print_state(env, func);
			verifier_print(env, "parent %s regs=%x stack=%llx marks\n", new_marks ? "didn't have" : "already had",
				       reg_mask, (unsigned long long)stack_mask);
		}
		if ((!reg_mask && !stack_mask) || !new_marks)
			break;
		last_idx = (int)st->last_insn_idx;
		first_idx = (int)st->first_insn_idx;
	}
	return 0;
}

int mark_reg_precise(struct bpf_verifier_env *env, int regno) { return mark_precise(env, regno, -1); }
