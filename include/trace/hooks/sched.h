/* The scheduler's vendor hooks. Restricted ones take a single probe, which may change the
 * values passed by address; with none attached the defaults stand. */
#ifndef TRACE_HOOKS_SCHED_H
#define TRACE_HOOKS_SCHED_H

#include <ombri/tracepoint.h>

struct task_struct;
struct rq;
struct cpumask;
struct em_perf_domain;
struct root_domain;
struct sched_group;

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

/* Placement: a probe that writes a CPU of 0 or more (the out value starts at -1) decides. */
DECLARE_RESTRICTED_HOOK(virelan_rvh_select_task_rq_fair,
			TP_PROTO(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags, int *target_cpu),
			TP_ARGS(p, prev_cpu, sd_flag, wake_flags, target_cpu));
DECLARE_RESTRICTED_HOOK(virelan_rvh_select_task_rq_rt,
			TP_PROTO(struct task_struct *p, int cpu, int sd_flag, int wake_flags, int *new_cpu),
			TP_ARGS(p, cpu, sd_flag, wake_flags, new_cpu));
DECLARE_RESTRICTED_HOOK(virelan_rvh_select_fallback_rq, TP_PROTO(int cpu, struct task_struct *p, int *new_cpu),
			TP_ARGS(cpu, p, new_cpu));
DECLARE_RESTRICTED_HOOK(virelan_rvh_find_lowest_rq,
			TP_PROTO(struct task_struct *p, struct cpumask *lowest_mask, int *lowest_cpu),
			TP_ARGS(p, lowest_mask, lowest_cpu));
/* Balancing: a probe may forbid a migration (clear the flag). */
DECLARE_RESTRICTED_HOOK(virelan_rvh_can_migrate_task, TP_PROTO(struct task_struct *p, int dst_cpu, int *can_migrate),
			TP_ARGS(p, dst_cpu, can_migrate));
/* Declared for modules; no balancing step calls it. */
DECLARE_RESTRICTED_HOOK(virelan_rvh_find_busiest_group,
			TP_PROTO(struct sched_group *busiest, struct rq *dst_rq, int *out_balance),
			TP_ARGS(busiest, dst_rq, out_balance));
/* A handler may supply a performance domain's energy (left 0: the model's). */
DECLARE_TRACE(virelan_vh_em_pd_energy,
	      TP_PROTO(struct em_perf_domain *pd, unsigned long max_util, unsigned long sum_util, unsigned long *energy),
	      TP_ARGS(pd, max_util, sum_util, energy));
/* A frequency governor's proposal of the raw frequency for a utilisation. */
DECLARE_TRACE(virelan_vh_map_util_freq,
	      TP_PROTO(unsigned long util, unsigned long freq, unsigned long max, unsigned long *next_freq),
	      TP_ARGS(util, freq, max, next_freq));
/* A root domain's overutilised mark. */
DECLARE_TRACE(sched_overutilized_tp, TP_PROTO(struct root_domain *rd, bool overutilized), TP_ARGS(rd, overutilized));

#endif
