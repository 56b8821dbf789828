// The scheduler's trace events: their tracepoints, records and descriptors. The record
// writers read the run queues, so they are made here, beside them.
#include "sched.h"

#include <ombri/sched_clock.h>
#include <ombri/sprintf.h>
#include <asm/processor.h>

#define TRACE_EVENT_CREATE
#include <trace/events/sched.h>

#include <trace/hooks/sched.h>

// Gives the scheduler's hook tracepoints and one bare tracepoint their definitions, so that
// scheduler code can fire them by name. Each entry pairs a probe's parameter list with the
// argument names passed on, and the two must agree in order. Some hooks only hand over the objects
// concerned, while others also carry an int or unsigned long pointer through which a probe can
// hand a value back.
DEFINE_TRACE(virelan_rvh_enqueue_task, TP_PROTO(struct rq *rq, struct task_struct *p), TP_ARGS(rq, p));
DEFINE_TRACE(virelan_rvh_dequeue_task, TP_PROTO(struct rq *rq, struct task_struct *p), TP_ARGS(rq, p));
DEFINE_TRACE(virelan_vh_scheduler_tick, TP_PROTO(struct rq *rq), TP_ARGS(rq));
DEFINE_TRACE(virelan_rvh_select_task_rq_fair,
	     TP_PROTO(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags, int *target_cpu),
	     TP_ARGS(p, prev_cpu, sd_flag, wake_flags, target_cpu));
DEFINE_TRACE(virelan_rvh_select_task_rq_rt, TP_PROTO(struct task_struct *p, int cpu, int sd_flag, int wake_flags, int *new_cpu),
	     TP_ARGS(p, cpu, sd_flag, wake_flags, new_cpu));
// select_fallback_rq passes new_cpu holding -1 and returns any value of 0 or more at once, before
// its own search and without testing it against p->cpus_ptr.
DEFINE_TRACE(virelan_rvh_select_fallback_rq, TP_PROTO(int cpu, struct task_struct *p, int *new_cpu), TP_ARGS(cpu, p, new_cpu));
DEFINE_TRACE(virelan_rvh_find_lowest_rq, TP_PROTO(struct task_struct *p, struct cpumask *lowest_mask, int *lowest_cpu),
	     TP_ARGS(p, lowest_mask, lowest_cpu));
DEFINE_TRACE(virelan_rvh_can_migrate_task, TP_PROTO(struct task_struct *p, int dst_cpu, int *can_migrate),
	     TP_ARGS(p, dst_cpu, can_migrate));
DEFINE_TRACE(virelan_rvh_find_busiest_group, TP_PROTO(struct sched_group *busiest, struct rq *dst_rq, int *out_balance),
	     TP_ARGS(busiest, dst_rq, out_balance));
DEFINE_TRACE(virelan_vh_em_pd_energy,
	     TP_PROTO(struct em_perf_domain *pd, unsigned long max_util, unsigned long sum_util, unsigned long *energy),
	     TP_ARGS(pd, max_util, sum_util, energy));
DEFINE_TRACE(virelan_vh_map_util_freq, TP_PROTO(unsigned long util, unsigned long freq, unsigned long max, unsigned long *next_freq),
	     TP_ARGS(util, freq, max, next_freq));
DEFINE_TRACE(sched_overutilized_tp, TP_PROTO(struct root_domain *rd, bool overutilized), TP_ARGS(rd, overutilized));
