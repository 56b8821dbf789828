// The program's shape as a graph: every jump lands inside the program, every instruction
// can be reached, a loader without CAP_SYS_ADMIN has no loop at all; the walk's prune points
// are marked on the way.
#include <ombri/errno.h>
#include <ombri/slab.h>

#include "verifier_internal.h"

namespace {

// Walks the program depth first from instruction 0 with an explicit stack, so a long program
// cannot exhaust the kernel stack. check_control_flow looks at the top entry without popping it
// and asks cfg_push_edge about one outgoing edge at a time; a result of 1 means a new instruction
// is on top and the loop must restart there. Both share the state array and the stack hung on
// env->cfg. An instruction's state is 0 until it is found, 0x10 plus the edge it last recorded
// while on the stack, and 0x20 once finished.
enum {
	DISCOVERED = 0x10,
	EXPLORED = 0x20,
	FALLTHROUGH = 1,
	BRANCH = 2,
};

void mark_prune_point(struct bpf_verifier_env *env, int idx) { env->insn_aux_data[idx].prune_point = true; }

// Returns 1 after pushing w, 0 when the edge needs no more work, and a negative error to refuse
// the program. The first two tests let a revisited instruction skip edges it has finished: state
// 0x11 passes over the fall-through but still tries the branch, 0x12 passes over both.
int cfg_push_edge(int t, int w, int e, struct bpf_verifier_env *env, bool loop_ok)
{
	int *insn_stack = env->cfg.insn_stack, *insn_state = env->cfg.insn_state;
	if (e == FALLTHROUGH && insn_state[t] >= (DISCOVERED | FALLTHROUGH))
		return 0;
	if (e == BRANCH && insn_state[t] >= (DISCOVERED | BRANCH))
		return 0;
	if (w < 0 || w >= (int)env->prog->len) {
		verifier_print_linfo(env, (u32)t, "%d: ");
		verifier_print(env, "jump out of range from insn %d to %d\n", t, w);
		return -EINVAL;
	}
	if (e == BRANCH)
		mark_prune_point(env, w);
	if (insn_state[w] == 0) {
		insn_state[t] = DISCOVERED | e;
		insn_state[w] = DISCOVERED;
		if (env->cfg.cur_stack >= (int)env->prog->len)
			return -E2BIG;
		insn_stack[env->cfg.cur_stack++] = w;
		return 1;
	}
	// w is still on the stack, so it is an ancestor of t and the edge closes a cycle.
	if ((insn_state[w] & 0xF0) == DISCOVERED) {
		if (loop_ok && env->allow_ptr_leaks)
			return 0;
		verifier_print_linfo(env, (u32)t, "%d: ");
		verifier_print_linfo(env, (u32)w, "%d: ");
		verifier_print(env, "back-edge from insn %d to %d\n", t, w);
		return -EINVAL;
	}
	if (insn_state[w] == EXPLORED) {
		insn_state[t] = DISCOVERED | e;
		return 0;
	}
	verifier_print(env, "insn state internal bug\n");
	return -EFAULT;
}

} // namespace

int check_control_flow(struct bpf_verifier_env *env)
{
	const struct bpf_insn *insns = env->prog->insnsi;
	int insn_cnt = (int)env->prog->len, ret = 0;
	int *insn_state = (int *)kvzalloc((size_t)insn_cnt * sizeof(int), GFP_KERNEL);
	int *insn_stack = (int *)kvzalloc((size_t)insn_cnt * sizeof(int), GFP_KERNEL);
	if (!insn_state || !insn_stack) {
		kvfree(insn_state);
		kvfree(insn_stack);
		return -ENOMEM;
	}
	env->cfg.insn_state = insn_state;
	env->cfg.insn_stack = insn_stack;
	insn_state[0] = DISCOVERED;
	insn_stack[0] = 0;
	env->cfg.cur_stack = 1;

	while (env->cfg.cur_stack > 0) {
		int t = insn_stack[env->cfg.cur_stack - 1];
		u8 cls = BPF_CLASS(insns[t].code), op = BPF_OP(insns[t].code);
		if (cls == BPF_JMP || cls == BPF_JMP32) {
			if (op == BPF_EXIT)
				goto mark_explored;
			if (op == BPF_CALL) {
				ret = cfg_push_edge(t, t + 1, FALLTHROUGH, env, false);
				if (ret == 1)
					continue;
				if (ret < 0)
					goto out;
				if (t + 1 < insn_cnt)
					mark_prune_point(env, t + 1);
				if (insns[t].src_reg == BPF_PSEUDO_CALL) {
					mark_prune_point(env, t);
					// A callee still on the stack means recursion, refused for every loader
					// because loop_ok is false here; imm -1, for example, makes a call target
					// itself.
					ret = cfg_push_edge(t, t + insns[t].imm + 1, BRANCH, env, false);
					if (ret == 1)
						continue;
					if (ret < 0)
						goto out;
				}
			} else if (op == BPF_JA) {
				if (BPF_SRC(insns[t].code) != BPF_K) {
					ret = -EINVAL;
					goto out;
				}
				ret = cfg_push_edge(t, t + insns[t].off + 1, FALLTHROUGH, env, true);
				if (ret == 1)
					continue;
				if (ret < 0)
					goto out;
				mark_prune_point(env, t + insns[t].off + 1);
				if (t + 1 < insn_cnt)
					mark_prune_point(env, t + 1);
			} else {
				mark_prune_point(env, t);
				ret = cfg_push_edge(t, t + 1, FALLTHROUGH, env, true);
				if (ret == 1)
					continue;
				if (ret < 0)
					goto out;
				ret = cfg_push_edge(t, t + insns[t].off + 1, BRANCH, env, true);
				if (ret == 1)
					continue;
				if (ret < 0)
					goto out;
			}
		} else {
			// Falling into an instruction still on the stack is refused even with allow_ptr_leaks.
			ret = cfg_push_edge(t, t + 1, FALLTHROUGH, env, false);
			if (ret == 1)
				continue;
			if (ret < 0)
				goto out;
		}
	mark_explored:
		insn_state[t] = EXPLORED;
		if (env->cfg.cur_stack-- <= 0) {
			verifier_print(env, "pop stack internal bug\n");
			ret = -EFAULT;
			goto out;
		}
	}
	ret = 0;
	for (int i = 0; i < insn_cnt; i++) {
		if (insn_state[i] != EXPLORED) {
			verifier_print(env, "unreachable insn %d\n", i);
			ret = -EINVAL;
			goto out;
		}
	}
out:
	kvfree(insn_state);
	kvfree(insn_stack);
	env->cfg.insn_state = env->cfg.insn_stack = nullptr;
	return ret;
}
