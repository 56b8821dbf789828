/* What the verifier's passes share among themselves: the log's print routines, register
 * marking and reading, state copies, the access checks that calls and arithmetic reuse,
 * and the branch stack. Nothing here is for other subsystems. */
#ifndef KERNEL_BPF_VERIFIER_INTERNAL_H
#define KERNEL_BPF_VERIFIER_INTERNAL_H

#include <ombri/bpf_verifier.h>
#include <ombri/kernel.h>
#include <ombri/sprintf.h>

/* Ties the verifier's passes together around one bpf_verifier_env, the first argument of the check
   routines. The env holds the current state, whose current frame supplies the registers that
   cur_regs returns. A memory instruction goes through reg_check_operand with one of the kinds
   below before its register states are relied on, and then through the access checks, which update
   registers and stack slots in place. A non-zero int from a check refuses the program and has to
   be passed up unchanged. */
enum reg_operand_kind : int {
	/* A register the instruction reads. Stores use it for the address register as well, because
	   writing through a pointer reads that pointer. */
	REG_OPERAND_SRC,
	REG_OPERAND_DST,
	/* A load uses this kind because its destination may also be its address register, whose state
	   is still needed after the operand check. */
	REG_OPERAND_DST_NO_MARK,
};

/* Reasons a pointer operation is refused under sanitising. */
enum {
	REASON_BOUNDS = -1,
	REASON_TYPE = -2,
	REASON_PATHS = -3,
	REASON_LIMIT = -4,
	REASON_STACK = -5,
};

__BEGIN_DECLS
__printf(2, 3) void verifier_print(struct bpf_verifier_env *env, const char *fmt, ...);
void verifier_print_insn(struct bpf_verifier_env *env, int idx);
void verifier_print_state(struct bpf_verifier_env *env, const struct bpf_func_state *state);
void verifier_print_linfo(struct bpf_verifier_env *env, u32 insn_idx, const char *prefix);
const char *reg_type_name(enum bpf_reg_type t);

/* Registers. */
void reg_set_known(struct bpf_reg_state *reg, u64 imm);
void reg_set_known_zero(struct bpf_reg_state *reg);
/* check_stack_load calls this without setting a type, whereas callers of reg_set_known in
   verifier_mem.cpp set SCALAR_VALUE themselves first. */
void reg_set_const_zero(struct bpf_reg_state *reg);
void reg_set_unknown(struct bpf_verifier_env *env, struct bpf_reg_state *reg);
void reg_set_not_init(struct bpf_verifier_env *env, struct bpf_reg_state *reg);
void reg_set_unbounded(struct bpf_reg_state *reg);
/* Takes the frame's register array and a number, not a single state. Callers that build a pointer
   call this first and then assign type, id or map_ptr. */
void mark_reg_known_zero(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno);
void mark_reg_unknown(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno);
void reg_mark_not_init(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno);
void reg_update_bounds(struct bpf_reg_state *reg);
void reg_deduce_bounds(struct bpf_reg_state *reg);
void reg_bound_var_off(struct bpf_reg_state *reg);
void reg_coerce_to_size(struct bpf_reg_state *reg, int size);
int reg_check_operand(struct bpf_verifier_env *env, u32 regno, enum reg_operand_kind kind);
/* The state can be the spilled_ptr of a stack slot as well as a register; check_stack_load passes
   such a slot state together with its own parent. */
int reg_mark_read(struct bpf_verifier_env *env, const struct bpf_reg_state *state, struct bpf_reg_state *parent,
		  u8 flag);
bool reg_is_pointer(const struct bpf_reg_state *reg);
bool reg_is_const_scalar(const struct bpf_reg_state *reg);
bool reg_type_may_be_null(enum bpf_reg_type t);
bool reg_may_point_to_spin_lock(const struct bpf_reg_state *reg);
bool reg_values_equal(const struct bpf_reg_state *a, const struct bpf_reg_state *b);
void frame_init(struct bpf_verifier_env *env, struct bpf_func_state *state, int callsite, u32 frameno,
		u32 subprogno);
int state_copy(struct bpf_verifier_state *dst, const struct bpf_verifier_state *src);
void state_free(struct bpf_verifier_state *state, bool free_self);
/* The size is in bytes and check_stack_store rounds it up to whole slots, so a write at offset -12
   asks for 16. Run it before indexing state->stack. */
int stack_grow(struct bpf_func_state *state, int size);
int acquire_reference(struct bpf_verifier_env *env, int insn_idx);
int release_reference(struct bpf_verifier_env *env, int ref_obj_id);
bool is_spilled_reg(const struct bpf_stack_state *slot);

/* Checks. */
int check_control_flow(struct bpf_verifier_env *env);
int check_alu(struct bpf_verifier_env *env, const struct bpf_insn *insn);
int check_cond_jump(struct bpf_verifier_env *env, const struct bpf_insn *insn, int *insn_idx);
int check_mem_insn(struct bpf_verifier_env *env, const struct bpf_insn *insn, int insn_idx);
int check_ld_imm(struct bpf_verifier_env *env, const struct bpf_insn *insn);
int check_ld_abs(struct bpf_verifier_env *env, const struct bpf_insn *insn);
/* Pass the instruction's offset alone, since reg->off is added inside. bpf_size is the BPF_SIZE
   encoding, not a byte count. value_regno is the register loaded or stored, or -1 when there is
   none. */
int check_load_store(struct bpf_verifier_env *env, int insn_idx, u32 regno, int off, int bpf_size,
		     enum bpf_access_type t, int value_regno, bool strict_alignment_once);
/* Here and in check_packet_range, off must already include reg->off and size is in bytes. The
   variable part is taken from the register's bounds. */
int check_map_value_access(struct bpf_verifier_env *env, u32 regno, int off, int size, bool zero_size_allowed);
int check_packet_range(struct bpf_verifier_env *env, u32 regno, int off, int size, bool zero_size_allowed);
int check_context_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno);
/* Adds reg->off itself, so it has to be called before the caller folds that offset into off. */
int check_access_alignment(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int off, int size,
			   bool strict_alignment_once);
int check_call(struct bpf_verifier_env *env, const struct bpf_insn *insn, int *insn_idx);
int check_exit(struct bpf_verifier_env *env, int *insn_idx, bool *path_done);
int check_ref_leak(struct bpf_verifier_env *env);

/* The walk. */
struct bpf_verifier_state *push_branch(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx,
				       bool speculative);
int verify_paths(struct bpf_verifier_env *env);
void free_explored(struct bpf_verifier_env *env);
bool states_equivalent(struct bpf_verifier_env *env, struct bpf_verifier_state *old,
		       struct bpf_verifier_state *cur);

/* Precision: a scalar (regno, or the spill in stack slot spi; -1 for neither) whose exact
 * value a decision depends on, followed back to where it came from. */
int mark_precise(struct bpf_verifier_env *env, int regno, int spi);
int mark_reg_precise(struct bpf_verifier_env *env, int regno);

/* Rewriting after the walk: one patch step for every insertion (NULL on failure, the new
 * program otherwise), one drop step for removals, and the passes in their order. */
struct bpf_prog *patch_insns(struct bpf_verifier_env *env, u32 off, const struct bpf_insn *patch, u32 len);
int verifier_drop_insns(struct bpf_verifier_env *env, u32 off, u32 cnt);
int verifier_rewrite(struct bpf_verifier_env *env, const union bpf_attr *attr);
__END_DECLS

static inline struct bpf_reg_state *cur_regs(struct bpf_verifier_env *env) { return cur_func(env)->regs; }

/* Compares the whole opcode, so legacy packet loads, which share the BPF_LD class, do not match.
   On a match the next slot belongs to this instruction and must not be treated as one of its own. */
static inline bool bpf_is_ldimm64(const struct bpf_insn *insn) { return insn->code == (BPF_LD | BPF_IMM | BPF_DW); }

/* Expects a value already masked with BPF_SIZE. A full opcode such as BPF_LDX | BPF_MEM | BPF_W
   matches no case and gives -EINVAL, so test for a negative result before using it as a size. */
static inline int bpf_size_to_bytes(int bpf_size)
{
	switch (bpf_size) {
	case BPF_W:
		return 4;
	case BPF_H:
		return 2;
	case BPF_B:
		return 1;
	case BPF_DW:
		return 8;
	}
	return -EINVAL;
}

#endif
