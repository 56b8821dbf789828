// The scheduler's trace events: their tracepoints, records and descriptors. The record
// writers read the run queues, so they are made here, beside them.
#include "sched.h"

#include <ombri/sched_clock.h>
#include <ombri/sprintf.h>
#include <asm/processor.h>

#define TRACE_EVENT_CREATE
#include <trace/events/sched.h>

#include <trace/hooks/sched.h>

DEFINE_TRACE(virelan_rvh_enqueue_task, TP_PROTO(struct rq *rq, struct task_struct *p), TP_ARGS(rq, p));
DEFINE_TRACE(virelan_rvh_dequeue_task, TP_PROTO(struct rq *rq, struct task_struct *p), TP_ARGS(rq, p));
DEFINE_TRACE(virelan_vh_scheduler_tick, TP_PROTO(struct rq *rq), TP_ARGS(rq));
