// Walking frame records across the task, IRQ and overflow stacks, for call traces.
#include <asm/boot.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/stacktrace.h>
#include <ombri/task.h>

namespace {

bool on_stack(unsigned long sp, unsigned long low, unsigned long high, enum stack_type type,
	      struct stack_info *info)
{
	if (!low || sp < low || sp >= high)
		return false;
	info->low = low;
	info->high = high;
	info->type = type;
	return true;
}

bool preemptible_context()
{
	return current->thread_info.preempt.count == 0 && !irqs_disabled();
}

bool on_accessible_stack(struct task_struct *tsk, unsigned long sp, struct stack_info *info)
{
	unsigned long base = (unsigned long)tsk->stack;
	if (on_stack(sp, base, base + THREAD_SIZE, STACK_TYPE_TASK, info))
		return true;
	// The per-CPU stacks belong to whoever runs on this CPU right now.
	if (tsk != current || preemptible_context())
		return false;
	unsigned long irq = (unsigned long)__this_cpu_read(irq_stack_ptr);
	if (on_stack(sp, irq, irq + THREAD_SIZE, STACK_TYPE_IRQ, info))
		return true;
	unsigned long ovf = (unsigned long)raw_cpu_ptr(&overflow_stack);
	return on_stack(sp, ovf, ovf + sizeof(overflow_stack), STACK_TYPE_OVERFLOW, info);
}

struct return_address_data {
	unsigned int level;
	unsigned long addr;
};

int save_return_addr(struct stackframe *frame, void *d)
{
	auto *data = (struct return_address_data *)d;
	if (!data->level) {
		data->addr = frame->pc;
		return 1;
	}
	data->level--;
	return 0;
}

struct stack_trace_data {
	struct stack_trace *trace;
	bool no_sched_functions;
	unsigned int skip;
};

int save_trace(struct stackframe *frame, void *d)
{
	auto *data = (struct stack_trace_data *)d;
	struct stack_trace *trace = data->trace;
	// The scheduler's text cannot be told apart until the scheduler lands.
	if (data->skip) {
		data->skip--;
		return 0;
	}
	trace->entries[trace->nr_entries++] = frame->pc;
	return trace->nr_entries >= trace->max_entries;
}

} // namespace

void start_backtrace(struct stackframe *frame, unsigned long fp, unsigned long pc)
{
	frame->fp = fp;
	frame->pc = pc;
	frame->stacks_done = 0;
	frame->prev_fp = 0;
	frame->prev_type = STACK_TYPE_UNKNOWN;
}

int unwind_frame(struct task_struct *tsk, struct stackframe *frame)
{
	unsigned long fp = frame->fp;
	struct stack_info info;

	if (fp & 0xf)
		return -EINVAL;
	if (!tsk)
		tsk = current;
	if (!on_accessible_stack(tsk, fp, &info))
		return -EINVAL;
	if (frame->stacks_done & (1UL << info.type))
		return -EINVAL;
	// Records on one stack rise strictly; leaving a stack closes it for the rest of the walk.
	if (info.type == frame->prev_type) {
		if (fp <= frame->prev_fp)
			return -EINVAL;
	} else {
		__atomic_fetch_or(&frame->stacks_done, 1UL << frame->prev_type, __ATOMIC_RELAXED);
	}
	frame->fp = READ_ONCE(*(unsigned long *)fp);
	frame->pc = READ_ONCE(*(unsigned long *)(fp + 8));
	frame->prev_fp = fp;
	frame->prev_type = info.type;
	// The record an entry from user space leaves: the end of the kernel's stack.
	if (!frame->fp && !frame->pc)
		return -EINVAL;
	return 0;
}

void walk_stackframe(struct task_struct *tsk, struct stackframe *frame,
		     int (*fn)(struct stackframe *, void *), void *data)
{
	for (;;) {
		if (fn(frame, data))
			break;
		if (unwind_frame(tsk, frame) < 0)
			break;
	}
}

void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk)
{
	struct stackframe frame;
	bool skip = false;

	if (regs) {
		if (user_mode(regs))
			return;
		skip = true;
	}
	if (!tsk)
		tsk = current;
	// Task stacks are never freed yet, so the walk needs no reference on them.
	if (tsk == current)
		start_backtrace(&frame, (unsigned long)__builtin_frame_address(0), (unsigned long)dump_backtrace);
	else
		return; // switched-out tasks keep no saved context until task switching lands

	printk(KERN_DEFAULT "Call trace:\n");
	do {
		if (!skip) {
			printk(KERN_DEFAULT " %pS\n", (void *)frame.pc);
		} else if (frame.fp == regs->regs[29]) {
			skip = false;
			// The exception PC, not the return address in the record.
			printk(KERN_DEFAULT " %pS\n", (void *)regs->pc);
		}
	} while (!unwind_frame(tsk, &frame));
}

void show_stack(struct task_struct *tsk, unsigned long *sp)
{
	dump_backtrace(nullptr, tsk);
}

void save_stack_trace_regs(struct pt_regs *regs, struct stack_trace *trace)
{
	struct stack_trace_data data = {trace, false, (unsigned int)trace->skip};
	struct stackframe frame;
	start_backtrace(&frame, regs->regs[29], regs->pc);
	walk_stackframe(current, &frame, save_trace, &data);
}

namespace {
noinline void __save_stack_trace(struct task_struct *tsk, struct stack_trace *trace, bool nosched)
{
	struct stack_trace_data data = {trace, nosched, (unsigned int)trace->skip};
	struct stackframe frame;
	if (tsk != current) {
		// A switched-out task's walk starts at the frame it saved when it last switched;
		// the unwinder keeps every step inside the task's own stack.
		if (!try_get_task_stack(tsk))
			return;
		start_backtrace(&frame, tsk->thread.cpu_context.fp, tsk->thread.cpu_context.pc);
		walk_stackframe(tsk, &frame, save_trace, &data);
		put_task_stack(tsk);
		return;
	}
	data.skip += 2;
	start_backtrace(&frame, (unsigned long)__builtin_frame_address(0), (unsigned long)__save_stack_trace);
	walk_stackframe(tsk, &frame, save_trace, &data);
}
} // namespace

void save_stack_trace_tsk(struct task_struct *tsk, struct stack_trace *trace)
{
	__save_stack_trace(tsk, trace, true);
}

void save_stack_trace(struct stack_trace *trace)
{
	__save_stack_trace(current, trace, false);
}

unsigned long profile_pc(struct pt_regs *regs)
{
	// The lock functions do not sit in a text range of their own yet.
	return instruction_pointer(regs);
}

noinline unsigned long return_address(unsigned int level)
{
	struct return_address_data data = {level + 2, 0};
	struct stackframe frame;
	start_backtrace(&frame, (unsigned long)__builtin_frame_address(0), (unsigned long)return_address);
	walk_stackframe(current, &frame, save_return_addr, &data);
	return data.level ? 0 : data.addr;
}

unsigned int stack_trace_save_tsk(struct task_struct *task, unsigned long *store, unsigned int size,
				  unsigned int skipnr)
{
	struct stack_trace trace = {0, size, store, (int)skipnr};
	save_stack_trace_tsk(task, &trace);
	return trace.nr_entries;
}
