/* BPF programs inside the kernel: the program record that generated code reads at fixed
 * offsets, the kernel-only register and opcodes, instruction builders, and the operations
 * on program objects (allocation, patching, tags, JIT images, blinding, symbols). */
#ifndef OMBRI_FILTER_H
#define OMBRI_FILTER_H

#include <ombri/compiler.h>
#include <ombri/atomic.h>
#include <ombri/err.h>
#include <ombri/gfp.h>
#include <ombri/types.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/filter.h>

struct bpf_prog_aux;
struct sock_fprog_kern;
struct sk_buff;

/* Classic packet loads below 0 count from the network (and below that the link-layer) header. */
#define SKF_NET_OFF (-0x100000)
#define SKF_LL_OFF (-0x200000)

/* The blinding and JIT scratch register: user programs cannot name it. */
#define BPF_REG_AX MAX_BPF_REG
#define MAX_BPF_EXT_REG (MAX_BPF_REG + 1)
#define MAX_BPF_JIT_REG MAX_BPF_EXT_REG
#define BPF_REG_ARG1 BPF_REG_1
#define BPF_REG_FP BPF_REG_10
#define BPF_REG_TMP BPF_REG_8

/* Kernel-only jump operations: the tail call and a call with prepared arguments. */
#define BPF_TAIL_CALL 0xf0
#define BPF_CALL_ARGS 0xe0
/* The speculation barrier (class ST, mode 0xc0). */
#define BPF_NOSPEC 0xc0

#define MAX_BPF_STACK 512
#define BPF_COMPLEXITY_LIMIT_INSNS 1000000

/* Instruction builders. */
#define BPF_RAW_INSN(CODE, DST, SRC, OFF, IMM) \
	((struct bpf_insn){.code = (u8)(CODE), .dst_reg = (u8)(DST), .src_reg = (u8)(SRC), .off = (s16)(OFF), .imm = (s32)(IMM)})
#define BPF_ALU64_REG(OP, DST, SRC) BPF_RAW_INSN(BPF_ALU64 | BPF_OP(OP) | BPF_X, DST, SRC, 0, 0)
#define BPF_ALU32_REG(OP, DST, SRC) BPF_RAW_INSN(BPF_ALU | BPF_OP(OP) | BPF_X, DST, SRC, 0, 0)
#define BPF_ALU64_IMM(OP, DST, IMM) BPF_RAW_INSN(BPF_ALU64 | BPF_OP(OP) | BPF_K, DST, 0, 0, IMM)
#define BPF_ALU32_IMM(OP, DST, IMM) BPF_RAW_INSN(BPF_ALU | BPF_OP(OP) | BPF_K, DST, 0, 0, IMM)
#define BPF_ENDIAN(TYPE, DST, LEN) BPF_RAW_INSN(BPF_ALU | BPF_END | BPF_SRC(TYPE), DST, 0, 0, LEN)
#define BPF_MOV64_REG(DST, SRC) BPF_RAW_INSN(BPF_ALU64 | BPF_MOV | BPF_X, DST, SRC, 0, 0)
#define BPF_MOV32_REG(DST, SRC) BPF_RAW_INSN(BPF_ALU | BPF_MOV | BPF_X, DST, SRC, 0, 0)
#define BPF_MOV64_IMM(DST, IMM) BPF_RAW_INSN(BPF_ALU64 | BPF_MOV | BPF_K, DST, 0, 0, IMM)
#define BPF_MOV32_IMM(DST, IMM) BPF_RAW_INSN(BPF_ALU | BPF_MOV | BPF_K, DST, 0, 0, IMM)
/* A 32-bit move that only zero-extends (what the verifier inserts for explicit zero-extension). */
#define BPF_ZEXT_REG(DST) BPF_RAW_INSN(BPF_ALU | BPF_MOV | BPF_X, DST, DST, 0, 1)
#define BPF_LD_IMM64_RAW(DST, SRC, IMM) \
	BPF_RAW_INSN(BPF_LD | BPF_DW | BPF_IMM, DST, SRC, 0, (u32)(IMM)), \
	BPF_RAW_INSN(0, 0, 0, 0, ((u64)(IMM)) >> 32)
#define BPF_LD_IMM64(DST, IMM) BPF_LD_IMM64_RAW(DST, 0, IMM)
#define BPF_LD_MAP_FD(DST, MAP_FD) BPF_LD_IMM64_RAW(DST, BPF_PSEUDO_MAP_FD, MAP_FD)
#define BPF_LDX_MEM(SIZE, DST, SRC, OFF) BPF_RAW_INSN(BPF_LDX | BPF_SIZE(SIZE) | BPF_MEM, DST, SRC, OFF, 0)
#define BPF_STX_MEM(SIZE, DST, SRC, OFF) BPF_RAW_INSN(BPF_STX | BPF_SIZE(SIZE) | BPF_MEM, DST, SRC, OFF, 0)
#define BPF_STX_XADD(SIZE, DST, SRC, OFF) BPF_RAW_INSN(BPF_STX | BPF_SIZE(SIZE) | BPF_XADD, DST, SRC, OFF, 0)
#define BPF_ST_MEM(SIZE, DST, OFF, IMM) BPF_RAW_INSN(BPF_ST | BPF_SIZE(SIZE) | BPF_MEM, DST, 0, OFF, IMM)
#define BPF_JMP_REG(OP, DST, SRC, OFF) BPF_RAW_INSN(BPF_JMP | BPF_OP(OP) | BPF_X, DST, SRC, OFF, 0)
#define BPF_JMP_IMM(OP, DST, IMM, OFF) BPF_RAW_INSN(BPF_JMP | BPF_OP(OP) | BPF_K, DST, 0, OFF, IMM)
#define BPF_JMP32_REG(OP, DST, SRC, OFF) BPF_RAW_INSN(BPF_JMP32 | BPF_OP(OP) | BPF_X, DST, SRC, OFF, 0)
#define BPF_JMP32_IMM(OP, DST, IMM, OFF) BPF_RAW_INSN(BPF_JMP32 | BPF_OP(OP) | BPF_K, DST, 0, OFF, IMM)
#define BPF_JMP_A(OFF) BPF_RAW_INSN(BPF_JMP | BPF_JA, 0, 0, OFF, 0)
#define BPF_CALL_REL(IMM) BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, IMM)
#define BPF_EMIT_CALL_IMM(IMM) BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, 0, 0, IMM)
#define BPF_TAIL_CALL_INSN() BPF_RAW_INSN(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0)
#define BPF_EXIT_INSN() BPF_RAW_INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)
#define BPF_ST_NOSPEC() BPF_RAW_INSN(BPF_ST | BPF_NOSPEC, 0, 0, 0, 0)

/* The program record: one page-rounded allocation, the instructions right after the header. */
struct bpf_prog {
	u16 pages;
	u16 jited : 1, jit_requested : 1, undo_set_mem : 1, cb_access : 1, dst_needed : 1, blinded : 1, is_func : 1,
		kprobe_override : 1, has_callchain_buf : 1, enforce_expected_attach_type : 1;
	u32 type; /* enum bpf_prog_type */
	u32 expected_attach_type; /* enum bpf_attach_type */
	u32 len;
	u32 jited_len;
	u8 tag[BPF_TAG_SIZE];
	struct bpf_prog_aux *aux;
	struct sock_fprog_kern *orig_prog;
	unsigned int (*bpf_func)(const void *ctx, const struct bpf_insn *insn);
	struct bpf_insn insnsi[];
};
static_assert(sizeof(struct bpf_insn) == 8, "an instruction is 8 bytes");
static_assert(__builtin_offsetof(struct bpf_prog, len) == 12, "bpf_prog layout");
static_assert(__builtin_offsetof(struct bpf_prog, tag) == 20, "bpf_prog layout");
static_assert(__builtin_offsetof(struct bpf_prog, aux) == 32, "bpf_prog layout");
static_assert(__builtin_offsetof(struct bpf_prog, bpf_func) == 48, "the JIT's tail call reads bpf_func here");
static_assert(__builtin_offsetof(struct bpf_prog, insnsi) == 56, "instructions follow the header");

/* A JIT image: the guard word, the page count, then the code. */
#define BPF_BINARY_HEADER_MAGIC 0x05de0e82U
struct bpf_binary_header {
	u32 magic;
	u32 pages;
	u8 image[] __aligned(4);
};
static_assert(__builtin_offsetof(struct bpf_binary_header, image) == 8, "image after two words");

typedef void (*bpf_jit_fill_hole_t)(void *area, unsigned int size);

static inline unsigned int bpf_prog_insn_size(const struct bpf_prog *prog) { return prog->len * sizeof(struct bpf_insn); }
/* Bytes of the allocation for n instructions before page rounding. */
static inline unsigned int bpf_prog_size(unsigned int n) { return (unsigned int)(sizeof(struct bpf_prog) + n * sizeof(struct bpf_insn)); }

static inline bool bpf_pseudo_call(const struct bpf_insn *insn)
{
	return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == BPF_PSEUDO_CALL;
}

__BEGIN_DECLS
/* Settings; see kernel/bpf/core.cpp. */
extern int bpf_jit_enable;
extern int bpf_jit_harden;
extern int bpf_jit_kallsyms;
extern long bpf_jit_limit;
extern long bpf_jit_limit_max;
extern atomic_long_t bpf_jit_current;

struct bpf_prog *bpf_prog_alloc_no_stats(unsigned int size, gfp_t gfp_extra_flags);
struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags);
struct bpf_prog *bpf_prog_realloc(struct bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags);
void __bpf_prog_free(struct bpf_prog *fp);
void bpf_prog_free(struct bpf_prog *fp);
int bpf_prog_calc_tag(struct bpf_prog *fp);
void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size);
struct bpf_prog *bpf_patch_insn_single(struct bpf_prog *prog, u32 off, const struct bpf_insn *patch, u32 len);
int bpf_remove_insns(struct bpf_prog *prog, u32 off, u32 cnt);

int bpf_prog_alloc_jited_linfo(struct bpf_prog *prog);
void bpf_prog_free_jited_linfo(struct bpf_prog *prog);
void bpf_prog_free_unused_jited_linfo(struct bpf_prog *prog);
void bpf_prog_fill_jited_linfo(struct bpf_prog *prog, const u32 *insn_to_jit_off);
void bpf_prog_free_linfo(struct bpf_prog *prog);

struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err);
struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *prog);
/* Whether the JIT leaves the upper half of a 32-bit result to explicit zero extension. */
bool bpf_jit_needs_zext(void);
/* Drops what a first compilation of a function kept for its extra pass. */
void bpf_jit_data_free(struct bpf_prog *prog);
void bpf_jit_compile(struct bpf_prog *prog);
bool bpf_jit_blinding_enabled(struct bpf_prog *prog);

struct bpf_binary_header *bpf_jit_binary_alloc(unsigned int proglen, u8 **image_ptr, unsigned int alignment,
					       bpf_jit_fill_hole_t bpf_fill_ill_insns);
void bpf_jit_binary_free(struct bpf_binary_header *hdr);
void bpf_jit_binary_lock_ro(struct bpf_binary_header *hdr);
void bpf_jit_free(struct bpf_prog *fp);
int bpf_jit_get_func_addr(const struct bpf_prog *prog, const struct bpf_insn *insn, bool extra_pass, u64 *func_addr,
			  bool *func_addr_fixed);
struct bpf_prog *bpf_jit_blind_constants(struct bpf_prog *fp);
void bpf_jit_prog_release_other(struct bpf_prog *fp, struct bpf_prog *fp_other);
void bpf_jit_dump(unsigned int flen, unsigned int proglen, u32 pass, void *image);
int bpf_jit_limit_init(void);

/* The executable memory of images (the architecture's region). */
u64 bpf_jit_alloc_exec_limit(void);
void *bpf_jit_alloc_exec(unsigned long size);
void bpf_jit_free_exec(void *addr);
bool arch_bpf_jit_check_func(const struct bpf_prog *prog);

/* The helper base: helpers are called as this address plus a call's immediate. */
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

/* Program symbols. */
void bpf_prog_kallsyms_add(struct bpf_prog *fp);
void bpf_prog_kallsyms_del(struct bpf_prog *fp);
void bpf_prog_kallsyms_del_all(struct bpf_prog *fp);
void bpf_get_prog_name(const struct bpf_prog *prog, char *sym);
const char *__bpf_address_lookup(unsigned long addr, unsigned long *size, unsigned long *off, char *sym);
bool is_bpf_text_address(unsigned long addr);
int bpf_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *sym);
__END_DECLS

/* A classic program in kernel memory: the form kept for reading a filter back. */
struct sock_fprog_kern {
	u16 len;
	struct sock_filter *filter;
};

/* A socket's filter: one attachment of a program, freed a grace period after its last
 * reference so that receivers reading it under RCU finish first. */
struct sk_filter {
	refcount_t refcnt;
	struct rcu_head rcu;
	struct bpf_prog *prog;
};

/* An extra checker run after the common one (the system-call filter brings its own). */
typedef int (*bpf_aux_classic_check_t)(struct sock_filter *filter, unsigned int flen);

/* Translation of classic programs: registers the translated code keeps its state in. */
#define CLASSIC_REG_A BPF_REG_0
#define CLASSIC_REG_X BPF_REG_7
#define CLASSIC_REG_TMP BPF_REG_2
#define CLASSIC_REG_D BPF_REG_8
#define CLASSIC_REG_H BPF_REG_9
#define CLASSIC_REG_CTX BPF_REG_6

/* A call of a kernel routine from generated code: its distance from the call base. */
#define BPF_CALL_IMM(x) ((s32)((const u8 *)(x) - (const u8 *)__bpf_call_base))

__BEGIN_DECLS
int bpf_prog_create(struct bpf_prog **pfp, struct sock_fprog_kern *fprog);
int bpf_prog_create_from_user(struct bpf_prog **pfp, struct sock_fprog *fprog, bpf_aux_classic_check_t trans,
			      bool save_orig);
void bpf_prog_destroy(struct bpf_prog *fp);
int classic_prog_check(const struct sock_filter *filter, unsigned int flen);
int classic_scratch_check(const struct sock_filter *filter, unsigned int flen);
int classic_prog_convert(struct sock_filter *prog, int len, struct bpf_prog *new_prog, int *new_len,
			 bool *seen_ld_abs);
int ebpf_ld_abs_emit(const struct bpf_insn *orig, struct bpf_insn *insn_buf);

/* Routines the translated code calls. */
u64 skb_abs_load_u8(const struct sk_buff *skb, const void *data, int headlen, int offset);
u64 skb_abs_load_u16(const struct sk_buff *skb, const void *data, int headlen, int offset);
u64 skb_abs_load_u32(const struct sk_buff *skb, const void *data, int headlen, int offset);
u64 skb_abs_load_u8_nocache(const struct sk_buff *skb, int offset);
u64 skb_abs_load_u16_nocache(const struct sk_buff *skb, int offset);
u64 skb_abs_load_u32_nocache(const struct sk_buff *skb, int offset);
u64 skb_anc_nlattr(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 skb_anc_nlattr_nest(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 skb_anc_pay_offset(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 anc_raw_cpu_id(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 anc_user_rnd(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
__END_DECLS

static inline bool bpf_jit_kallsyms_enabled(void) { return bpf_jit_harden == 0 && bpf_jit_kallsyms == 1; }
static inline bool bpf_prog_was_classic(const struct bpf_prog *prog) { return prog->type == BPF_PROG_TYPE_UNSPEC; }

#endif
