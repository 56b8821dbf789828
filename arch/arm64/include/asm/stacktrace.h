/* Walking frame records across the task, IRQ and overflow stacks. */
#ifndef ASM_ARM64_STACKTRACE_H
#define ASM_ARM64_STACKTRACE_H

#include <ombri/types.h>

/* Declares the interface for walking an arm64 call stack: a struct stackframe carries the walk's
   position as an fp and pc pair, start_backtrace takes the pair to begin from, and unwind_frame
   and walk_stackframe take that frame along with a task. */
struct pt_regs;
struct task_struct;

enum stack_type {
	STACK_TYPE_UNKNOWN,
	STACK_TYPE_TASK,
	STACK_TYPE_IRQ,
	STACK_TYPE_OVERFLOW,
	STACK_TYPE_SDEI_NORMAL,
	STACK_TYPE_SDEI_CRITICAL,
	/* Enumerators count from 0, so this equals 6, the number of types above; a new type must go
	   before it to stay counted. */
	__NR_STACK_TYPES
};

struct stack_info {
	unsigned long low;
	unsigned long high;
	enum stack_type type;
};

struct stackframe {
	unsigned long fp;
	unsigned long pc;
	unsigned long stacks_done;
	unsigned long prev_fp;
	enum stack_type prev_type;
};

struct stack_trace {
	unsigned int nr_entries, max_entries;
	unsigned long *entries;
	int skip;
};

__BEGIN_DECLS
void start_backtrace(struct stackframe *frame, unsigned long fp, unsigned long pc);
int unwind_frame(struct task_struct *tsk, struct stackframe *frame);
void walk_stackframe(struct task_struct *tsk, struct stackframe *frame,
		     int (*fn)(struct stackframe *, void *), void *data);
void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk);
void show_stack(struct task_struct *tsk, unsigned long *sp);
void save_stack_trace(struct stack_trace *trace);
void save_stack_trace_tsk(struct task_struct *tsk, struct stack_trace *trace);
void save_stack_trace_regs(struct pt_regs *regs, struct stack_trace *trace);
unsigned long profile_pc(struct pt_regs *regs);
unsigned long return_address(unsigned int level);

void __show_regs(struct pt_regs *regs);
void show_regs(struct pt_regs *regs);
__END_DECLS

#endif
