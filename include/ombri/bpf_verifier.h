/* The BPF verifier: the abstract state of registers, stack slots and call frames on one
 * path, the stored states the walk prunes against, the per-instruction records, the
 * loader's log and the environment of one run of bpf_check. */
#ifndef OMBRI_BPF_VERIFIER_H
#define OMBRI_BPF_VERIFIER_H

#include <ombri/bpf.h>
#include <ombri/filter.h>
#include <ombri/tnum.h>
#include <ombri/types.h>

/* Lays out the data one checking run carries from instruction to instruction. The environment
   points at the current state; that state holds an array of call frames, and a frame holds its
   registers plus separately allocated stack slots and references. cur_func follows that chain from
   the environment to the frame indexed by curframe. Stored states hang in linked lists off
   explored_states, next to per-instruction records that carry facts beyond a single path. Log text
   is gated by two small tests of level, buffer and remaining room. */
#define MAX_USED_MAPS 64
#define BPF_MAX_SUBPROGS 256
#define MAX_CALL_FRAMES 8
#define BPF_REG_SIZE 8
/* This is 2^29 = 536870912. Two offsets of this size add up to 2^30, which still fits the signed
   32-bit off of a register. */
#define BPF_MAX_VAR_OFF (1 << 29)
#define BPF_MAX_VAR_SIZ (1 << 29)
#define BPF_VERIFIER_TMP_LOG_SIZE 1024
/* One entry per register plus one per eight-byte stack slot: 11 registers and a 512-byte stack
   would give 11 + 64 = 75. */
#define BPF_ID_MAP_SIZE (MAX_BPF_REG + MAX_BPF_STACK / BPF_REG_SIZE)
#define BPF_COMPLEXITY_LIMIT_JMP_SEQ 8192
#define BPF_COMPLEXITY_LIMIT_STATES 64
#define PACKET_OFF_MAX 0xffff


/* Log levels. */
#define BPF_LOG_LEVEL1 1
#define BPF_LOG_LEVEL2 2
#define BPF_LOG_STATS 4
#define BPF_LOG_LEVEL (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2)
#define BPF_LOG_MASK (BPF_LOG_LEVEL | BPF_LOG_STATS)

enum bpf_reg_liveness : u8 {
	REG_LIVE_NONE = 0,
	REG_LIVE_READ32 = 0x1,
	REG_LIVE_READ64 = 0x2,
	REG_LIVE_READ = REG_LIVE_READ32 | REG_LIVE_READ64,
	REG_LIVE_WRITTEN = 0x4,
	REG_LIVE_DONE = 0x8,
};

#define SUBREG_DEF_NONE 0

/* Describes one unknown value in three ways that must agree: known bits in var_off, a signed range
   and an unsigned range. A byte just loaded and zero-extended has var_off value 0 with mask 0xff,
   and both ranges run from 0 to 255. */
struct bpf_reg_state {
	enum bpf_reg_type type;
	/* The members share storage, so type has to be consulted before range or map_ptr is read. */
	union {
		u16 range;
		struct bpf_map *map_ptr;
		unsigned long raw;
	};
	s32 off;
	u32 id;
	u32 ref_obj_id;
	struct tnum var_off;
	s64 smin_value;
	s64 smax_value;
	u64 umin_value;
	u64 umax_value;
	struct bpf_reg_state *parent;
	u32 frameno;
	s32 subreg_def;
	u8 live;
	bool precise;
};

enum bpf_stack_slot_type : u8 {
	STACK_INVALID = 0,
	STACK_SPILL,
	STACK_MISC,
	STACK_ZERO,
};

struct bpf_stack_state {
	struct bpf_reg_state spilled_ptr;
	/* One tag per byte of the slot, so a partly written slot can mix kinds: a four-byte store can
	   change four tags and leave the other four. */
	u8 slot_type[BPF_REG_SIZE];
};

struct bpf_reference_state {
	int id;
	int insn_idx;
};

struct bpf_func_state {
	struct bpf_reg_state regs[MAX_BPF_REG];
	int callsite;
	u32 frameno;
	u32 subprogno;
	int acquired_refs;
	struct bpf_reference_state *refs;
	int allocated_stack;
	struct bpf_stack_state *stack;
};

struct bpf_idx_pair {
	u32 prev_idx;
	u32 idx;
};

struct bpf_verifier_state {
	struct bpf_func_state *frame[MAX_CALL_FRAMES];
	struct bpf_verifier_state *parent;
	u32 branches;
	u32 insn_idx;
	u32 curframe;
	u32 active_spin_lock;
	bool speculative;
	u32 first_insn_idx;
	u32 last_insn_idx;
	struct bpf_idx_pair *jmp_history;
	u32 jmp_history_cnt;
};

struct bpf_verifier_state_list {
	struct bpf_verifier_state state;
	struct bpf_verifier_state_list *next;
	int miss_cnt;
	int hit_cnt;
};

struct bpf_id_pair {
	u32 old;
	u32 cur;
};

/* Flags of pointer-arithmetic sanitising, per instruction. */
#define BPF_ALU_SANITIZE_SRC (1U << 0)
#define BPF_ALU_SANITIZE_DST (1U << 1)
#define BPF_ALU_NEG_VALUE (1U << 2)
#define BPF_ALU_NON_POINTER (1U << 3)
#define BPF_ALU_IMMEDIATE (1U << 4)
#define BPF_ALU_SANITIZE (BPF_ALU_SANITIZE_SRC | BPF_ALU_SANITIZE_DST)

/* map_state: the map seen by a map helper call, with a flag for an unprivileged array. */
#define BPF_MAP_PTR_UNPRIV 1UL
/* The shift keeps bit 0 clear, and adding 0x100 leaves it clear, so BPF_MAP_PTR_UNPRIV can be
   combined with this value as with an aligned map pointer. */
#define BPF_MAP_PTR_POISON ((void *)((0xeB9FUL << 1) + 0x100UL))

struct bpf_insn_aux_data {
	/* These overlay each other: storing one member destroys another, so an instruction can keep
	   just one kind of record here. */
	union {
		enum bpf_reg_type ptr_type;
		unsigned long map_state;
		s32 call_imm;
		u32 alu_limit;
		struct {
			u32 map_index;
			u32 map_off;
		};
	};
	int ctx_field_size;
	bool seen;
	bool sanitize_stack_spill;
	bool zext_dst;
	u8 alu_state;
	bool prune_point;
	unsigned int orig_idx;
};

struct bpf_verifier_log {
	u32 level;
	char kbuf[BPF_VERIFIER_TMP_LOG_SIZE];
	char __user *ubuf;
	u32 len_used;
	u32 len_total;
};

static inline bool bpf_verifier_log_full(const struct bpf_verifier_log *log)
{
	/* Keeps one byte back from the buffer: with len_total 128 the log counts as full at 127 used.
	   len_total must be at least 1, because the subtraction is unsigned. */
	return log->len_used >= log->len_total - 1;
}

static inline bool bpf_verifier_log_needed(const struct bpf_verifier_log *log)
{
	return log->level && log->ubuf && !bpf_verifier_log_full(log);
}

struct bpf_subprog_info {
	u32 start;
	u32 linfo_idx;
	u16 stack_depth;
	bool has_tail_call;
};

struct branch_stack_elem;

struct bpf_verifier_env {
	u32 insn_idx;
	u32 prev_insn_idx;
	struct bpf_prog *prog;
	const struct bpf_verifier_ops *ops;
	struct branch_stack_elem *head;
	int stack_size;
	bool strict_alignment;
	bool test_state_freq;
	struct bpf_verifier_state *cur_state;
	struct bpf_verifier_state_list **explored_states;
	struct bpf_verifier_state_list *free_list;
	struct bpf_map *used_maps[MAX_USED_MAPS];
	u32 used_map_cnt;
	u32 id_gen;
	bool explore_alu_limits;
	bool allow_ptr_leaks;
	bool seen_direct_write;
	struct bpf_insn_aux_data *insn_aux_data;
	const struct bpf_line_info *prev_linfo;
	struct bpf_verifier_log log;
	/* The extra element keeps index subprog_cnt within bounds even when the count reaches 256. */
	struct bpf_subprog_info subprog_info[BPF_MAX_SUBPROGS + 1];
	struct bpf_id_pair idmap_scratch[BPF_ID_MAP_SIZE];
	struct {
		int *insn_state;
		int *insn_stack;
		int cur_stack;
	} cfg;
	u32 subprog_cnt;
	u32 prev_insn_processed, insn_processed;
	u32 prev_jmps_processed, jmps_processed;
	u64 verification_time;
	u32 max_states_per_insn;
	u32 total_states;
	u32 peak_states;
	u32 longest_mark_read_walk;
};

static inline struct bpf_func_state *cur_func(struct bpf_verifier_env *env)
{
	struct bpf_verifier_state *cur = env->cur_state;
	/* Needs cur_state set and curframe below MAX_CALL_FRAMES, with that frame allocated; none of
	   this is tested here. */
	return cur->frame[cur->curframe];
}

__BEGIN_DECLS
/* Decides whether *prog may be loaded; 0 or a negative error number, the reasons in the log. */
int bpf_check(struct bpf_prog **prog, union bpf_attr *attr, union bpf_attr __user *uattr);

/* The 0 tells the compiler that the arguments arrive as a va_list, so it can check just the format
   string; the variadic function below has its arguments checked too. */
__printf(2, 0) void bpf_verifier_vlog(struct bpf_verifier_log *log, const char *fmt, va_list args);
__printf(2, 3) void bpf_verifier_log_write(struct bpf_verifier_env *env, const char *fmt, ...);
__END_DECLS

#endif
