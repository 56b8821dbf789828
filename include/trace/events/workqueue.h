/* Trace events of the workqueues, system "workqueue". kernel/workqueue_unbound.cpp defines
 * them; queueing fires workqueue_queue_work, the pools the other three. */
#ifndef TRACE_EVENTS_WORKQUEUE_H
#define TRACE_EVENTS_WORKQUEUE_H

#include <ombri/workqueue.h>

struct pool_workqueue;

__BEGIN_DECLS
/* The CPU of the pool a pool_workqueue feeds, -1 for an unbound pool. */
int wq_trace_pwq_cpu(struct pool_workqueue *pwq);
struct workqueue_struct *wq_trace_pwq_wq(struct pool_workqueue *pwq);
__END_DECLS

#define TRACE_SYSTEM workqueue
#include <ombri/trace_event_define.h>

/* An item was handed to a pool_workqueue: the CPU asked for and the pool's CPU. */
TRACE_EVENT(workqueue_queue_work,
	TP_PROTO(unsigned int req_cpu, struct pool_workqueue *pwq, struct work_struct *work),
	TP_ARGS(req_cpu, pwq, work),
	TP_STRUCT__entry(
		__field(void *, work)
		__field(void *, function)
		__field(void *, workqueue)
		__field(unsigned int, req_cpu)
		__field(unsigned int, cpu)
	),
	TP_fast_assign(
		__entry->work = work;
		__entry->function = (void *)work->func;
		__entry->workqueue = wq_trace_pwq_wq(pwq);
		__entry->req_cpu = req_cpu;
		__entry->cpu = (unsigned int)wq_trace_pwq_cpu(pwq);
	),
	TP_printk("work struct=%p function=%ps workqueue=%p req_cpu=%u cpu=%u", __entry->work, __entry->function,
		  __entry->workqueue, __entry->req_cpu, __entry->cpu));

/* An item went onto its pool's work list, to run next. */
TRACE_EVENT(workqueue_activate_work,
	TP_PROTO(struct work_struct *work),
	TP_ARGS(work),
	TP_STRUCT__entry(
		__field(void *, work)
	),
	TP_fast_assign(
		__entry->work = work;
	),
	TP_printk("work struct %p", __entry->work));

TRACE_EVENT(workqueue_execute_start,
	TP_PROTO(struct work_struct *work),
	TP_ARGS(work),
	TP_STRUCT__entry(
		__field(void *, work)
		__field(void *, function)
	),
	TP_fast_assign(
		__entry->work = work;
		__entry->function = (void *)work->func;
	),
	TP_printk("work struct %p: function %ps", __entry->work, __entry->function));

/* The item may be gone by now: only its address is recorded. */
TRACE_EVENT(workqueue_execute_end,
	TP_PROTO(struct work_struct *work),
	TP_ARGS(work),
	TP_STRUCT__entry(
		__field(void *, work)
	),
	TP_fast_assign(
		__entry->work = work;
	),
	TP_printk("work struct %p", __entry->work));

#endif
