/* The scheduler's vendor hooks. Restricted ones take a single probe, which may change the
 * values passed by address; with none attached the defaults stand. */
#ifndef TRACE_HOOKS_SCHED_H
#define TRACE_HOOKS_SCHED_H

#include <ombri/tracepoint.h>

struct task_struct;
struct rq;

DECLARE_RESTRICTED_HOOK(virelan_rvh_set_user_nice, TP_PROTO(struct task_struct *p, long *nice, bool *allowed),
			TP_ARGS(p, nice, allowed));
DECLARE_RESTRICTED_HOOK(virelan_rvh_setscheduler, TP_PROTO(struct task_struct *p), TP_ARGS(p));
DECLARE_RESTRICTED_HOOK(virelan_rvh_rtmutex_prepare_setprio, TP_PROTO(struct task_struct *p, struct task_struct *pi_task),
			TP_ARGS(p, pi_task));
DECLARE_RESTRICTED_HOOK(virelan_rvh_prepare_prio_fork, TP_PROTO(struct task_struct *p), TP_ARGS(p));
DECLARE_RESTRICTED_HOOK(virelan_rvh_finish_prio_fork, TP_PROTO(struct task_struct *p), TP_ARGS(p));
DECLARE_RESTRICTED_HOOK(virelan_rvh_enqueue_task, TP_PROTO(struct rq *rq, struct task_struct *p), TP_ARGS(rq, p));
DECLARE_RESTRICTED_HOOK(virelan_rvh_dequeue_task, TP_PROTO(struct rq *rq, struct task_struct *p), TP_ARGS(rq, p));
/* Every tick of a CPU, after the scheduler's own work. */
DECLARE_TRACE(virelan_vh_scheduler_tick, TP_PROTO(struct rq *rq), TP_ARGS(rq));

#endif
