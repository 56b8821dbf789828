/* Trace events of task creation and renaming, system "task". kernel/trace/events_task.cpp
 * defines them. */
#ifndef TRACE_EVENTS_TASK_H
#define TRACE_EVENTS_TASK_H

#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/string.h>

#define TRACE_SYSTEM task
#include <ombri/trace_event_define.h>

/* A task was made by fork, clone or kernel_thread, before it first runs. */
TRACE_EVENT(task_newtask,
	TP_PROTO(struct task_struct *task, unsigned long clone_flags),
	TP_ARGS(task, clone_flags),
	TP_STRUCT__entry(
		__field(pid_t, pid)
		__array(char, comm, TASK_COMM_LEN)
		__field(unsigned long, clone_flags)
		__field(short, oom_score_adj)
	),
	TP_fast_assign(
		__entry->pid = task->pid;
		memcpy(__entry->comm, task->comm, TASK_COMM_LEN);
		__entry->clone_flags = clone_flags;
		__entry->oom_score_adj = task->signal->oom_score_adj;
	),
	TP_printk("pid=%d comm=%s clone_flags=%lx oom_score_adj=%hd", __entry->pid, __entry->comm,
		  __entry->clone_flags, __entry->oom_score_adj));

/* A task takes a new name; comm is the name being set, already cut to the field's size. */
TRACE_EVENT(task_rename,
	TP_PROTO(struct task_struct *task, const char *comm),
	TP_ARGS(task, comm),
	TP_STRUCT__entry(
		__field(pid_t, pid)
		__array(char, oldcomm, TASK_COMM_LEN)
		__array(char, newcomm, TASK_COMM_LEN)
		__field(short, oom_score_adj)
	),
	TP_fast_assign(
		__entry->pid = task->pid;
		memcpy(__entry->oldcomm, task->comm, TASK_COMM_LEN);
		memset(__entry->newcomm, 0, TASK_COMM_LEN);
		memcpy(__entry->newcomm, comm, strnlen(comm, TASK_COMM_LEN - 1));
		__entry->oom_score_adj = task->signal->oom_score_adj;
	),
	TP_printk("pid=%d oldcomm=%s newcomm=%s oom_score_adj=%hd", __entry->pid, __entry->oldcomm,
		  __entry->newcomm, __entry->oom_score_adj));

#endif
