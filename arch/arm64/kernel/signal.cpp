// Signal delivery for 64-bit tasks and the return-to-user work loop: the frame on the user
// stack (or the alternate stack), the handler's registers, system-call restart, and
// rt_sigreturn, which takes the frame back only once every part of it has been checked.
#include <asm/debug-monitors.h>
#include <asm/fpsimd.h>
#include <asm/ptrace.h>
#include <asm/signal32.h>
#include <asm/signal_frame.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/memcontrol.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/task_work.h>
#include <ombri/uaccess.h>
#include <uapi/asm/ucontext.h>
#include <uapi/ombri/blk-cgroup.h>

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

unsigned long signal_minsigstksz;

namespace {

struct rt_sigframe_user_layout {
	struct arm64_sigframe_layout_state st;
};

struct arm64_sigframe_needs task_sigframe_needs(struct task_struct *task, bool add_all)
{
	struct arm64_sigframe_needs needs = {};
	needs.esr = add_all || task->thread.fault_code;
	needs.sve = system_supports_sve();
	needs.sve_regs = add_all || test_ti_thread_flag(&task->thread_info, TIF_SVE);
	needs.sve_vl = add_all ? sve_max_vl : task_get_sve_vl(task);
	return needs;
}

} // namespace
