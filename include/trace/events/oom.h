/* Trace events of the out-of-memory killer, system "oom". mm/oom_kill.cpp defines them. */
#ifndef TRACE_EVENTS_OOM_H
#define TRACE_EVENTS_OOM_H

#include <ombri/sched.h>
#include <ombri/string.h>

#define TRACE_SYSTEM oom
#include <ombri/trace_event_define.h>

/* The adjustment is read from task->signal, which all threads of a process share, while pid and
   comm are those of the given thread. */
TRACE_EVENT(oom_score_adj_update,
	TP_PROTO(struct task_struct *task),
	TP_ARGS(task),
	TP_STRUCT__entry(
		__field(pid_t, pid)
		__array(char, comm, TASK_COMM_LEN)
		__field(short, oom_score_adj)
	),
	TP_fast_assign(
		__entry->pid = task->pid;
		memcpy(__entry->comm, task->comm, TASK_COMM_LEN);
		__entry->oom_score_adj = task->signal->oom_score_adj;
	),
	TP_printk("pid=%d comm=%s oom_score_adj=%hd", __entry->pid, __entry->comm, __entry->oom_score_adj));

/* Takes a bare pid, so the events need no valid task pointer when they fire. */
DECLARE_EVENT_CLASS(oom_victim_pid,
	TP_PROTO(int pid),
	TP_ARGS(pid),
	TP_STRUCT__entry(__field(int, pid)),
	TP_fast_assign(__entry->pid = pid;),
	TP_printk("pid=%d", __entry->pid));

/* The victim events share one record; their names tell the steps apart, and the pid ties the steps
   of one victim together. */
DEFINE_EVENT(oom_victim_pid, mark_victim, TP_PROTO(int pid), TP_ARGS(pid));
DEFINE_EVENT(oom_victim_pid, wake_reaper, TP_PROTO(int pid), TP_ARGS(pid));
DEFINE_EVENT(oom_victim_pid, start_task_reaping, TP_PROTO(int pid), TP_ARGS(pid));
DEFINE_EVENT(oom_victim_pid, finish_task_reaping, TP_PROTO(int pid), TP_ARGS(pid));
DEFINE_EVENT(oom_victim_pid, skip_task_reaping, TP_PROTO(int pid), TP_ARGS(pid));

#endif
