/* The FP/SIMD and SVE register state of user tasks.
 *
 * A task's registers live in one CPU at most and are moved lazily: the thread switch only
 * saves (and only when they are live), and a task gets its registers back on its way to user
 * space (TIF_FOREIGN_FPSTATE). Each CPU records whose state its registers hold
 * (fpsimd_last_owner); a task's state is live in CPU c exactly when c's record points at the
 * task's state and the task's fpsimd_cpu is c. Kernel code that wants the registers brackets
 * its use with kernel_neon_begin/kernel_neon_end (<asm/neon.h>). */
#ifndef ASM_ARM64_FPSIMD_H
#define ASM_ARM64_FPSIMD_H

#include <ombri/types.h>
#include <ombri/percpu.h>
#include <uapi/asm/sve_context.h>
#include <uapi/ombri/prctl.h>

struct task_struct;
struct user_fpsimd_state;
struct pt_regs;
struct ctl_table;

/* Vector lengths, in bytes. */
#define SVE_VQ_BYTES __SVE_VQ_BYTES
#define SVE_VQ_MIN __SVE_VQ_MIN
#define SVE_VQ_MAX __SVE_VQ_MAX
#define SVE_VL_MIN __SVE_VL_MIN
#define SVE_VL_MAX __SVE_VL_MAX
/* The longest vector that vector-length-agnostic code may assume: the most a task may ask for. */
#define SVE_VL_ARCH_MAX 0x100
/* The start-up default is capped here: the longest length that never grows the signal frame. */
#define SVE_VL_DEFAULT_CAP 64

/* CPACR_EL1: SVE at EL1 (ZEN_EL1EN) and at EL0 (ZEN_EL0EN). */
#define CPACR_EL1_ZEN_EL1EN (1UL << 16)
#define CPACR_EL1_ZEN_EL0EN (1UL << 17)
/* ZCR_ELx.LEN: the vector length in quadwords, minus one. */
#define ZCR_ELx_LEN_MASK 0x1ffUL

static inline bool sve_vl_valid(unsigned int vl) { return __sve_vl_valid(vl); }
static inline unsigned int sve_vq_from_vl(unsigned int vl) { return __sve_vq_from_vl(vl); }
static inline unsigned int sve_vl_from_vq(unsigned int vq) { return __sve_vl_from_vq(vq); }
/* Bytes of an SVE buffer (and of a signal frame's register block) at a vector length. */
static inline size_t sve_state_size_vl(unsigned int vl) { return __SVE_REGS_SIZE(sve_vq_from_vl(vl)); }
/* The FFR slot's offset in an SVE buffer: the register primitives take a pointer to it. */
static inline size_t sve_ffr_offset(unsigned int vl) { return __SVE_FFR_OFFSET(sve_vq_from_vl(vl)); }

/* What a CPU's registers hold: the state's record (vregs, fpsr, fpcr), and for an SVE task
 * its buffer and vector length. st is null when they belong to nobody. */
struct fpsimd_owner {
	struct user_fpsimd_state *st;
	void *sve_state;
	unsigned int sve_vl;
};

/* Each CPU's owner record, and whether somebody on the CPU is using the registers or the
 * record (set only with preemption off). */
DECLARE_PER_CPU(struct fpsimd_owner, fpsimd_last_owner);
DECLARE_PER_CPU(bool, fpsimd_context_busy);

__BEGIN_DECLS

/* Register primitives (entry-fpsimd.S). The SVE ones take a pointer to the FFR slot of a
 * buffer in the layout above and a pointer to an fpsr/fpcr pair; the load first sets
 * ZCR_EL1.LEN to vq_minus_1 when it differs. */
void fpsimd_save_state(struct user_fpsimd_state *state);
void fpsimd_load_state(struct user_fpsimd_state *state);
void sve_save_state(void *ffr, u32 *fpsr);
void sve_load_state(const void *ffr, const u32 *fpsr, unsigned long vq_minus_1);
unsigned int sve_get_vl(void);

/* System-wide lengths: the largest of the system, and the largest no CPU contradicts. */
extern unsigned int sve_max_vl;
extern unsigned int sve_max_virtualisable_vl;

/* The thread switch, the return to user space and exec. */
void fpsimd_thread_switch(struct task_struct *next);
void fpsimd_restore_current_state(void);
void fpsimd_flush_thread(void);

/* Write the current task's live registers back to its memory (fork, ptrace, signals). The
 * signal form also refreshes vregs from the Z registers of an SVE task, so that the frame's
 * FP/SIMD record is current. */
void fpsimd_preserve_current_state(void);
void fpsimd_signal_preserve_current_state(void);
/* Replace the current task's FP/SIMD state (signal return); an SVE task keeps the upper bits
 * of its Z registers. The registers are loaded and bound to this CPU. */
void fpsimd_update_current_state(struct user_fpsimd_state const *state);
/* Force a reload before the task next enters user space. */
void fpsimd_flush_task_state(struct task_struct *t);
/* Make an arbitrary state the owner of this CPU's registers; callers hold off softirqs. */
void fpsimd_bind_state_to_cpu(struct user_fpsimd_state *state);
/* With preemption off: save any live task state and leave the registers owned by nobody. */
void fpsimd_save_and_flush_cpu_state(void);

/* The task's SVE vector length in bytes. */
unsigned int task_get_sve_vl(const struct task_struct *t);
/* SVE buffer operations (signal frames, ptrace). sve_alloc gives the task a zeroed buffer
 * of sve_state_size bytes (clearing the one it has): 0, or -ENOMEM, which its callers turn
 * into their own refusal (the trap kills the task, ptrace returns the error). */
size_t sve_state_size(const struct task_struct *t);
int sve_alloc(struct task_struct *t);
void fpsimd_sync_to_sve(struct task_struct *t);
void sve_sync_to_fpsimd(struct task_struct *t);
void sve_sync_from_fpsimd_zeropad(struct task_struct *t);
/* Where a task's SVE buffer keeps FFR. */
void *sve_pffr(struct task_struct *t);

/* Vector lengths of tasks: ptrace, and the two process-control requests. */
int sve_set_vector_length(struct task_struct *t, unsigned long vl, unsigned long flags);
int sve_set_current_vl(unsigned long arg);
int sve_get_current_vl(void);
/* The largest supported length not above vl. */
unsigned int find_supported_vector_length(unsigned int vl);

/* CPU feature hooks. */
void sve_kernel_enable(const void *capability);
u64 read_zcr_features(void);
void sve_init_vq_map(void);
void sve_update_vq_map(void);
int sve_verify_vq_map(void);
void sve_setup(void);

/* The default length's "abi" control. */
int sve_proc_do_default_vl(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* UEFI runtime calls: the firmware may use the registers. */
void __efi_fpsimd_begin(void);
void __efi_fpsimd_end(void);

/* Exception handlers (the FP/SIMD access, SVE access and FP exception classes). */
void fpsimd_access_trap(unsigned int esr, struct pt_regs *regs);
void sve_access_trap(unsigned int esr, struct pt_regs *regs);
void fpsimd_exception_trap(unsigned int esr, struct pt_regs *regs);
/* The signal code of an FP exception: without the trapped-fault-valid bit (23) the flags
 * mean nothing; with it, the first flag set in the order IOF, DZF, OFF, UFF, IXF. */
int fpsimd_exception_code(unsigned int esr);

__END_DECLS

#endif
