/* Trace events of every system call's entry and exit, system "raw_syscalls". Their
 * tracepoints switch the system-call work flag on in every thread while anyone listens;
 * kernel/trace/events_syscalls.cpp defines them. */
#ifndef TRACE_EVENTS_SYSCALLS_H
#define TRACE_EVENTS_SYSCALLS_H

#include <asm/ptrace.h>
#include <ombri/tracepoint.h>

__BEGIN_DECLS
/* The tracepoints' first probe sets TIF_SYSCALL_TRACEPOINT on every thread, the last one
 * gone clears it. */
int syscall_regfunc(void);
void syscall_unregfunc(void);
__END_DECLS

#define TRACE_SYSTEM raw_syscalls
#include <ombri/trace_event_define.h>

/* A call enters: its number and six arguments, the first as it was before the call. */
TRACE_EVENT_FN(sys_enter,
	TP_PROTO(struct pt_regs *regs, long id),
	TP_ARGS(regs, id),
	TP_STRUCT__entry(
		__field(long, id)
		__array(unsigned long, args, 6)
	),
	TP_fast_assign(
		__entry->id = id;
		__entry->args[0] = regs->orig_x0;
		for (int __i = 1; __i < 6; __i++)
			__entry->args[__i] = regs->regs[__i];
	),
	TP_printk("NR %ld (%lx, %lx, %lx, %lx, %lx, %lx)", __entry->id, __entry->args[0], __entry->args[1],
		  __entry->args[2], __entry->args[3], __entry->args[4], __entry->args[5]),
	syscall_regfunc, syscall_unregfunc);

/* A call returns ret. */
TRACE_EVENT_FN(sys_exit,
	TP_PROTO(struct pt_regs *regs, long ret),
	TP_ARGS(regs, ret),
	TP_STRUCT__entry(
		__field(long, id)
		__field(long, ret)
	),
	TP_fast_assign(
		__entry->id = regs->syscallno;
		__entry->ret = ret;
	),
	TP_printk("NR %ld = %ld", __entry->id, __entry->ret),
	syscall_regfunc, syscall_unregfunc);

#endif
