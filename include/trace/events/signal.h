/* Trace events of signals, system "signal": a signal generated for a task, and one taken by
 * a task on its way to user space. kernel/trace/events_signal.cpp defines them. */
#ifndef TRACE_EVENTS_SIGNAL_H
#define TRACE_EVENTS_SIGNAL_H

#include <ombri/sched.h>
#include <ombri/signal_types.h>
#include <ombri/string.h>

/* What became of a generated signal. */
enum {
	TRACE_SIGNAL_DELIVERED,
	TRACE_SIGNAL_IGNORED,
	TRACE_SIGNAL_ALREADY_PENDING,
	TRACE_SIGNAL_OVERFLOW_FAIL,
	TRACE_SIGNAL_LOSE_INFO,
};

/* The special information values carry no record: their code is the one the send gives. */
static inline void trace_signal_info(const kernel_siginfo_t *info, int *errno_, int *code)
{
	if ((unsigned long)info <= 1) {
		*errno_ = 0;
		*code = info ? SI_KERNEL : SI_USER;
	} else {
		*errno_ = info->si_errno;
		*code = info->si_code;
	}
}

#define TRACE_SYSTEM signal
#include <ombri/trace_event_define.h>

TRACE_EVENT(signal_generate,
	TP_PROTO(int sig, const kernel_siginfo_t *info, struct task_struct *task, int group, int result),
	TP_ARGS(sig, info, task, group, result),
	TP_STRUCT__entry(
		__field(int, sig)
		__field(int, errno_)
		__field(int, code)
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(int, group)
		__field(int, result)
	),
	TP_fast_assign(
		__entry->sig = sig;
		trace_signal_info(info, &__entry->errno_, &__entry->code);
		memcpy(__entry->comm, task->comm, TASK_COMM_LEN);
		__entry->pid = task->pid;
		__entry->group = group;
		__entry->result = result;
	),
	TP_printk("sig=%d errno=%d code=%d comm=%s pid=%d grp=%d res=%d\n", __entry->sig, __entry->errno_,
		  __entry->code, __entry->comm, __entry->pid, __entry->group, __entry->result));

TRACE_EVENT(signal_deliver,
	TP_PROTO(int sig, const kernel_siginfo_t *info, const struct k_sigaction *ka),
	TP_ARGS(sig, info, ka),
	TP_STRUCT__entry(
		__field(int, sig)
		__field(int, errno_)
		__field(int, code)
		__field(unsigned long, sa_handler)
		__field(unsigned long, sa_flags)
	),
	TP_fast_assign(
		__entry->sig = sig;
		trace_signal_info(info, &__entry->errno_, &__entry->code);
		__entry->sa_handler = (unsigned long)ka->sa.sa_handler;
		__entry->sa_flags = ka->sa.sa_flags;
	),
	TP_printk("sig=%d errno=%d code=%d sa_handler=%lx sa_flags=%lx\n", __entry->sig, __entry->errno_,
		  __entry->code, __entry->sa_handler, __entry->sa_flags));

#endif
