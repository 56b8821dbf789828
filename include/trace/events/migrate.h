/* Trace events of page migration, system "migrate". mm/migrate.cpp defines them. */
#ifndef TRACE_EVENTS_MIGRATE_H
#define TRACE_EVENTS_MIGRATE_H

#include <ombri/migrate.h>

#define TRACE_SYSTEM migrate
#include <ombri/trace_event_define.h>

/* Any value other than the first three falls through to the last name, so a mode added later needs
   its own arm here or it prints as MIGRATE_SYNC_NO_COPY. */
#define show_migrate_mode(m)                                                                          \
	((m) == MIGRATE_ASYNC ? "MIGRATE_ASYNC" : (m) == MIGRATE_SYNC_LIGHT ? "MIGRATE_SYNC_LIGHT" :   \
	 (m) == MIGRATE_SYNC ? "MIGRATE_SYNC" : "MIGRATE_SYNC_NO_COPY")
/* Values at or above MR_TYPES all use slot MR_TYPES, so the name table must hold MR_TYPES + 1
   strings, the last one a catch-all. */
#define show_migrate_reason(r) migrate_reason_names[(r) < MR_TYPES ? (r) : MR_TYPES]

/* The record keeps mode and reason as plain integers; their names are looked up only when the
   record is printed. */
TRACE_EVENT(mm_migrate_pages,
	TP_PROTO(unsigned long succeeded, unsigned long failed, int mode, int reason),
	TP_ARGS(succeeded, failed, mode, reason),
	TP_STRUCT__entry(
		__field(unsigned long, succeeded)
		__field(unsigned long, failed)
		__field(int, mode)
		__field(int, reason)
	),
	TP_fast_assign(
		__entry->succeeded = succeeded;
		__entry->failed = failed;
		__entry->mode = mode;
		__entry->reason = reason;
	),
	TP_printk("nr_succeeded=%lu nr_failed=%lu mode=%s reason=%s", __entry->succeeded, __entry->failed,
		  show_migrate_mode(__entry->mode), show_migrate_reason(__entry->reason)));

/* Carries no counts, since none exist yet; the result comes with mm_migrate_pages, which prints
   the same mode and reason names. */
TRACE_EVENT(mm_migrate_pages_start,
	TP_PROTO(int mode, int reason),
	TP_ARGS(mode, reason),
	TP_STRUCT__entry(
		__field(int, mode)
		__field(int, reason)
	),
	TP_fast_assign(
		__entry->mode = mode;
		__entry->reason = reason;
	),
	TP_printk("mode=%s reason=%s", show_migrate_mode(__entry->mode), show_migrate_reason(__entry->reason)));

/* The task's name and pid are copied, not its pointer, so the record stays readable after the task
   is gone. */
TRACE_EVENT(mm_numa_migrate_ratelimit,
	TP_PROTO(struct task_struct *p, int dst_nid, unsigned long nr_pages),
	TP_ARGS(p, dst_nid, nr_pages),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(int, dst_nid)
		__field(unsigned long, nr_pages)
	),
	TP_fast_assign(
		memcpy(__entry->comm, p->comm, TASK_COMM_LEN);
		__entry->pid = p->pid;
		__entry->dst_nid = dst_nid;
		__entry->nr_pages = nr_pages;
	),
	TP_printk("comm=%s pid=%d dst_nid=%d nr_pages=%lu", __entry->comm, __entry->pid, __entry->dst_nid,
		  __entry->nr_pages));

#endif
