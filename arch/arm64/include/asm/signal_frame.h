/* The 64-bit signal frame's records, as delivery lays them out and writes them and as the
 * signal return reads them back. The frame on the user stack:
 *
 *   info (siginfo, 128)  uc: uc_flags, uc_link, uc_stack, uc_sigmask (padded to 128),
 *   uc_mcontext (sigcontext: fault_address, regs, sp, pc, pstate, __reserved[4096])
 *
 * and, when the records outgrow __reserved, an extra area right after the frame's fixed
 * part that an extra_context record points at. */
#ifndef ASM_ARM64_SIGNAL_FRAME_H
#define ASM_ARM64_SIGNAL_FRAME_H

#include <ombri/signal_types.h>
#include <ombri/types.h>
#include <uapi/asm/sigcontext.h>
#include <uapi/asm/ucontext.h>

/* Where __reserved starts in the frame, and the frame's fixed size. */
#define ARM64_SIGFRAME_RESERVED_OFFSET 592
#define ARM64_SIGFRAME_FIXED_SIZE 4688
/* The largest frame, extra area included. */
#define SIGFRAME_MAXSZ (64 * 1024)
/* Bytes __reserved keeps for its terminator, and the size of an extra record. */
#define ARM64_SIGFRAME_TERMINATOR_SIZE 16
#define ARM64_SIGFRAME_EXTRA_SIZE 32

/* The frame a 64-bit handler runs on. */
struct rt_sigframe {
	struct siginfo info;
	struct ucontext uc;
};

/* Above the frame: the interrupted frame pointer and link register, for unwinders. */
struct frame_record {
	u64 fp;
	u64 lr;
};

static_assert(__builtin_offsetof(struct rt_sigframe, uc) == 128, "rt_sigframe layout");
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_mcontext.__reserved) == ARM64_SIGFRAME_RESERVED_OFFSET,
	      "rt_sigframe layout");
static_assert(sizeof(struct rt_sigframe) == ARM64_SIGFRAME_FIXED_SIZE, "rt_sigframe layout");

/* What a frame must carry: chosen from the task (or everything, for the largest frame). */
struct arm64_sigframe_needs {
	bool esr;          /* a fault syndrome is recorded */
	bool sve;          /* the system has SVE: the frame always carries an SVE record */
	bool sve_regs;     /* ... with the register block, vl bytes per Z register */
	unsigned int sve_vl;
};

/* A laid-out frame: its user addresses, its size and the offsets (from the frame's start) of
 * each record; 0 for a record the frame does not carry. */
struct arm64_sigframe_layout_state {
	unsigned long sigframe;
	unsigned long next_frame;
	unsigned long size;
	unsigned long limit;
	unsigned long fpsimd_offset;
	unsigned long esr_offset;
	unsigned long sve_offset;
	unsigned long extra_offset;
	unsigned long end_offset;
	unsigned long extra_data_offset;
	unsigned long sve_size;
};

/* The records a frame handed back holds: their user addresses, 0 when absent. */
struct arm64_user_ctxs {
	unsigned long fpsimd;
	unsigned long sve;
};

/* A frame's user address as a typed user pointer. */
template <typename T> static inline T __user *user_at(unsigned long addr) { return (T __user *)addr; }

struct task_struct;
struct user_fpsimd_state;
struct ksignal;
struct pt_regs;

__BEGIN_DECLS
/* Delivery of a signal to a 64-bit task: 0, or non-zero when the frame could not be built. */
int arm64_setup_rt_frame(int usig, struct ksignal *ksig, sigset_t *set, struct pt_regs *regs);
/* System-call restart and the delivery of one signal, on the way to user space. */
void arm64_do_signal(struct pt_regs *regs);
/* The smallest signal stack a handler of this system needs: the largest frame, and room for
 * its frame record. */
extern unsigned long signal_minsigstksz;
/* Lays the frame's records out (addresses left 0); -ENOMEM when they exceed the largest
 * frame. */
int arm64_sigframe_layout(struct arm64_sigframe_layout_state *st, const struct arm64_sigframe_needs *needs);
/* Writes the records the layout holds, from the task's saved state, into the user frame at
 * st->sigframe; 0 or -EFAULT. */
int arm64_sigframe_write_records(const struct arm64_sigframe_layout_state *st, struct task_struct *task);
/* Walks the records of the user frame at sf; 0 when they are well formed (an fpsimd record
 * present), else -EINVAL (or -EFAULT when a record cannot be read). */
int parse_user_sigframe(struct arm64_user_ctxs *user, unsigned long sf, bool has_fpsimd, bool has_sve);
/* Reads the fpsimd record at rec into state; -EINVAL unless it is exactly one fpsimd record,
 * -EFAULT when it cannot be read. */
int arm64_read_fpsimd_context(unsigned long rec, struct user_fpsimd_state *state);
__END_DECLS

#endif
