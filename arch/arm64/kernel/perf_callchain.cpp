// Call chains of a sample: the user part from the frame records a task built with frame
// pointers leaves on its stack (the 32-bit layout too), the kernel part from the kernel's
// own frame records.
#include <ombri/perf_event.h>
#include <ombri/sched.h>
#include <ombri/uaccess.h>
#include <asm/boot.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>

namespace {

bool in_guest()
{
	struct perf_guest_info_callbacks *cbs = READ_ONCE(perf_guest_cbs);
	return cbs && cbs->is_in_guest();
}

// The return address without its pointer-authentication code: bits vabits to 54 clear.
u64 strip_pac(u64 lr)
{
	u64 vabits = vabits_actual ? vabits_actual : 48;
	u64 mask = ((1ULL << 55) - 1) & ~((1ULL << vabits) - 1);
	return lr & ~mask;
}

struct frame_tail {
	u64 fp;
	u64 lr;
};

struct compat_frame_tail {
	u32 fp;
	u32 sp;
	u32 lr;
};

template <typename T> bool read_user_record(T *buf, unsigned long addr)
{
	pagefault_disable();
	unsigned long err = copy_from_user(buf, (const void __user *)addr, sizeof(*buf));
	pagefault_enable();
	return err == 0;
}

int callchain_trace(struct stackframe *frame, void *data)
{
	perf_callchain_store(static_cast<struct perf_callchain_entry_ctx *>(data), frame->pc);
	return 0;
}

} // namespace

void perf_callchain_user(struct perf_callchain_entry_ctx *entry, struct pt_regs *regs)
{
	if (in_guest())
		return;
	perf_callchain_store(entry, regs->pc);
	if (!compat_user_mode(regs)) {
		unsigned long tail = regs->regs[29];
		while (entry->nr < entry->max_stack && tail && !(tail & 0xf)) {
			struct frame_tail rec;
			if (!read_user_record(&rec, tail))
				break;
			perf_callchain_store(entry, strip_pac(rec.lr));
			// Frames go up the stack; one that does not ends the walk.
			if (rec.fp <= tail)
				break;
			tail = rec.fp;
		}
	} else {
		unsigned long tail = (u32)regs->regs[11] - 12;
		while (entry->nr < entry->max_stack && tail && !(tail & 0x3)) {
			struct compat_frame_tail rec;
			if (!read_user_record(&rec, tail))
				break;
			perf_callchain_store(entry, rec.lr);
			if (tail + 12 >= rec.fp)
				break;
			tail = rec.fp - 12;
		}
	}
}

void perf_callchain_kernel(struct perf_callchain_entry_ctx *entry, struct pt_regs *regs)
{
	if (in_guest())
		return;
	struct stackframe frame;
	start_backtrace(&frame, regs->regs[29], regs->pc);
	walk_stackframe(current, &frame, callchain_trace, entry);
}
