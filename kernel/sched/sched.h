/* The scheduler's own records: run queues, the class table and the helpers the classes share.
 * Only kernel/sched/ and its tests include this. */
#ifndef KERNEL_SCHED_SCHED_H
#define KERNEL_SCHED_SCHED_H

#include <ombri/sched.h>
#include <ombri/cgroup-defs.h>
#include <ombri/bug.h>
#include <ombri/hrtimer.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/jump_label.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/spinlock.h>
#include <ombri/sched/topology.h>
#include <ombri/stop_machine.h>
#include <asm/thread_info.h>

struct rq;

/* Kept on the caller's stack while it holds a run-queue lock. */
struct rq_lock_state {
	unsigned long flags;
	unsigned int clock_update_flags;
};

/* The marker a class's pick returns when the core must restart the full pick. */
#define RETRY_TASK ((struct task_struct *)-1UL)

struct sched_class {
	const struct sched_class *next_lower;
	int clamp_aware;
	void (*enqueue)(struct rq *rq, struct task_struct *p, int flags);
	void (*dequeue)(struct rq *rq, struct task_struct *p, int flags);
	void (*yield_current)(struct rq *rq);
	bool (*yield_to_target)(struct rq *rq, struct task_struct *p, bool preempt);
	void (*check_preempt)(struct rq *rq, struct task_struct *p, int wake_flags);
	struct task_struct *(*pick_next)(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs);
	void (*put_prev)(struct rq *rq, struct task_struct *p, struct rq_lock_state *rs);
	void (*set_next)(struct rq *rq, struct task_struct *p);
	int (*pull_before_pick)(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs);
	int (*select_cpu)(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags, int sibling_count_hint);
	void (*migrate_to_cpu)(struct task_struct *p, int new_cpu);
	void (*after_wakeup)(struct rq *rq, struct task_struct *p);
	void (*set_affinity)(struct task_struct *p, const struct cpumask *new_mask);
	void (*queue_online)(struct rq *rq);
	void (*queue_offline)(struct rq *rq);
	void (*tick)(struct rq *rq, struct task_struct *p, int queued);
	void (*fork_init)(struct task_struct *p);
	void (*task_exit)(struct task_struct *p);
	void (*left_class)(struct rq *rq, struct task_struct *p);
	void (*joined_class)(struct rq *rq, struct task_struct *p);
	void (*priority_changed)(struct rq *rq, struct task_struct *p, int old_prio);
	unsigned int (*timeslice)(struct rq *rq, struct task_struct *p);
	void (*account_current)(struct rq *rq);
};

__BEGIN_DECLS
extern const struct sched_class stop_class;
extern const struct sched_class deadline_class;
extern const struct sched_class realtime_class;
extern const struct sched_class fair_class;
extern const struct sched_class idle_class;
__END_DECLS

#define for_each_class(c) for (const struct sched_class *c = &stop_class; c; c = c->next_lower)

/* Enqueue and dequeue flags. */
#define EQ_WAKEUP 0x01
#define EQ_RESTORE 0x02
#define EQ_MOVE 0x04
#define EQ_NOCLOCK 0x08
#define EQ_HEAD 0x10
#define EQ_REPLENISH 0x20
#define EQ_MIGRATED 0x40
#define DQ_SLEEP 0x01
#define DQ_SAVE 0x02
#define DQ_MOVE 0x04
#define DQ_NOCLOCK 0x08

/* Wake flags. */
#define WAKE_SYNC 0x01
#define WAKE_FORK 0x02
#define WAKE_MIGRATED 0x04

/* select_cpu's balance flag is one of SD_BALANCE_WAKE, SD_BALANCE_FORK, SD_BALANCE_EXEC. */

#define ON_RQ_QUEUED 1
#define ON_RQ_MIGRATING 2

#define RQCF_SKIP_REQUESTED 0x01
#define RQCF_ACT_SKIP 0x02
#define RQCF_UPDATED 0x04

#define SCHED_FIXEDPOINT_SHIFT 10
#define NICE_0_LOAD (1024UL << SCHED_FIXEDPOINT_SHIFT)
#define WMULT_CONST (~0U)
#define WMULT_SHIFT 32

struct cfs_rq {
	struct load_weight load;
	unsigned long runnable_weight;
	unsigned int nr_running;
	unsigned int queued_tasks;
	unsigned int queued_idle_policy_tasks;
	u64 exec_clock;
	u64 min_vruntime;
	struct rb_root_cached timeline;
	struct sched_entity *curr;
	struct sched_entity *next_buddy;
	struct sched_entity *last_buddy;
	struct sched_entity *skip_buddy;
	unsigned int nr_spread_over;
	struct sched_avg avg;
	/* Load of entities that left without this queue's lock (a task dying, or moved while
	 * asleep): folded in by the queue's next update (pelt.cpp). */
	struct {
		raw_spinlock_t lock;
		int nr;
		unsigned long load_avg;
		unsigned long util_avg;
		unsigned long runnable_sum;
	} removed;
};

/* The real-time tasks queued on a CPU, one FIFO per priority; bit p of the bitmap is set
 * while queue p is non-empty, and bit MAX_RT_PRIO always, so a search stops there. */
struct rt_rq {
	u64 prio_bitmap[2];
	struct list_head prio_queues[MAX_RT_PRIO];
	unsigned int rt_nr_running;
	unsigned int nr_round_robin;
	int top_prio;
	int counted_in_rq;
	/* Queued tasks that could run elsewhere and are not running, best priority first. */
	struct list_head pushable_list;
	int next_pushable_prio;
	/* Queued tasks that may run on more than one CPU, all queued tasks, and whether the
	 * CPU is marked overloaded in its root domain (rt.cpp's overload rule). */
	unsigned long rt_nr_migratory;
	unsigned long nr_queued_all;
	int overload_flag;
	/* The CPU's budget (rt_budget.cpp): run time charged in this period, the budget per
	 * period (RUNTIME_INF: unlimited) and whether it is spent; under runtime_lock. */
	int rt_throttled;
	u64 rt_time;
	u64 rt_runtime;
	raw_spinlock_t runtime_lock;
};

/* The deadline tasks queued on a CPU, by absolute deadline (deadline.cpp). Bandwidths are
 * fractions with 20 fraction bits. */
struct dl_rq {
	struct rb_root_cached deadline_tree;
	unsigned long dl_nr_running;
	u64 earliest_deadline;
	u64 next_pushable_deadline;
	unsigned long dl_nr_migratory;
	int overload_flag;
	struct rb_root_cached pushable_tree;
	/* Active bandwidth (contending tasks) and that of every deadline task of the CPU. */
	u64 running_bw;
	u64 this_bw;
	u64 spare_bw;
	u64 bw_scale;
};

/* The CPU priority map (cpu_maps.cpp): level 0 idle, 1 no real-time task, 2..101 real-time
 * priorities 99..0, each with the CPUs filed there. */
#define CPU_PRIO_LEVELS (MAX_RT_PRIO + 2)
#define CPU_PRIO_INVALID (-1)
struct cpu_prio_level {
	int count;
	struct cpumask cpus;
};
struct cpu_prio_map {
	struct cpu_prio_level levels[CPU_PRIO_LEVELS];
	int cpu_level[NR_CPUS];
};

/* The CPU deadline heap: slots 0..size-1 a max-heap of the CPUs' earliest deadlines (the
 * latest on top); elements[cpu].idx is that CPU's slot, -1 for none. */
struct cpu_deadline_elem {
	u64 dl;
	int cpu;
	int idx;
};
struct cpu_deadline_heap {
	raw_spinlock_t lock;
	int size;
	struct cpumask free_cpus;
	struct cpu_deadline_elem elements[NR_CPUS];
};

/* A root domain's deadline bandwidth: what each CPU may give (all ones: unlimited) and what
 * the admitted tasks hold. */
struct dl_bw {
	raw_spinlock_t lock;
	u64 bw;
	u64 total_bw;
};

/* The CPUs that move real-time and deadline tasks between them, and what they share for
 * it (root_domain.cpp). Every CPU is in the default one until domains are built. */
struct root_domain {
	int ref_count;
	int rt_overload_count;
	struct rcu_head rcu;
	struct cpumask span;
	struct cpumask online;
	int has_overload;
	int overutilized;
	struct cpumask dl_overload_mask;
	int dl_overload_count;
	struct dl_bw dl_bw;
	struct cpu_deadline_heap cpu_deadlines;
	struct cpumask rt_overload_mask;
	/* The push chain (rt.cpp): one work item visits the overloaded CPUs in turn, each
	 * pushing what it can; push_ipi_cpu is the CPU it visits next (-1: no chain runs),
	 * each request bumps loop_next so that a running chain makes one more pass, and
	 * loop_start lets one requester at a time start a chain. */
	struct irq_work push_ipi_work;
	raw_spinlock_t push_ipi_lock;
	int push_ipi_cpu;
	int push_ipi_loop;
	int push_ipi_loop_next;
	int push_ipi_loop_start;
	struct cpu_prio_map cpu_prio_map;
	struct {
		raw_spinlock_t lock;
		unsigned long value;
		int cpu;
	} max_cpu_capacity;
	struct perf_domain *perf_domains;
	int max_cap_orig_cpu;
	int min_cap_orig_cpu;
	int mid_cap_orig_cpu;
};

/* A group of CPUs that share one frequency, with its energy model (energy.cpp). */
struct em_perf_domain;
struct perf_domain {
	struct em_perf_domain *em_pd;
	struct perf_domain *next;
	struct rcu_head rcu;
};

struct deferred_balance {
	struct deferred_balance *next;
	void (*func)(struct rq *rq);
};

struct sched_queue_info {
	unsigned long long run_delay;
	unsigned long pcount;
};

struct rq {
	raw_spinlock_t queue_lock;
	unsigned int nr_running;
	u64 nr_switches;
	unsigned long nr_uninterruptible;
	struct task_struct *curr;
	struct task_struct *idle_thread;
	struct task_struct *stopper_thread;
	struct cfs_rq cfs;
	struct rt_rq rt;
	struct dl_rq dl;
	/* The real-time and deadline classes' activity and interrupt time as load-tracking
	 * averages; idle time lost by a CPU that never idled (pelt.cpp). */
	struct sched_avg avg_rt;
	struct sched_avg avg_dl;
	struct sched_avg avg_irq;
	u64 pelt_idle_lost;
	struct root_domain *rd;
	/* The CPU's chain of scheduling domains, read under RCU (topology.cpp). */
	struct sched_domain *sd;
	/* The load of the current task when it does not fit this CPU (placement.cpp). */
	unsigned long misfit_task_load;
	/* An active push to push_target is pending (balance.cpp). */
	int push_requested;
	int push_target;
	struct cpu_stop_work push_stop_work;
	/* The CPU is among the tickless idle CPUs; it still has load decaying (nohz.cpp). */
	int balance_tick_stopped;
	unsigned int blocked_load_pending;
	struct deferred_balance dl_push_work;
	struct deferred_balance dl_pull_work;
	u64 clock;
	u64 clock_task;
	u64 clock_scaled;
	u64 irq_time_seen;
	u64 steal_time_seen;
	unsigned int clock_update_flags;
	int nr_io_waiters;
	struct mm_struct *prev_lazy_mm;
	int mm_barrier_state;
	struct deferred_balance *deferred_balance_list;
	struct deferred_balance rt_push_work;
	struct deferred_balance rt_pull_work;
	int cpu_id;
	int is_online;
	unsigned long cpu_capacity;
	unsigned long cpu_capacity_max;
	u64 idle_since;
	u64 avg_idle;
	u64 max_idle_balance_cost;
	unsigned long next_balance;
	int nohz_flags;
	u8 idle_balance_pending;
	unsigned long load_update_tick;
	unsigned long blocked_update_tick;
	struct llist_head pending_wakeups;
	long load_active_count;
	unsigned long load_sample_due;
	struct list_head fair_tasks;
	/* Statistics. */
	unsigned int yld_count;
	unsigned int sched_count;
	unsigned int sched_goidle;
	unsigned int ttwu_count;
	unsigned int ttwu_local;
	struct sched_queue_info queue_sched_info;
	u64 run_time_total;
};

__BEGIN_DECLS
DECLARE_PER_CPU(struct rq, runqueues);
extern struct static_key_false sched_schedstats;
extern bool schedstats_boot_request;
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_tunable_scaling;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_migration_cost;
extern unsigned int fair_nr_latency;
extern int idle_force_poll;
__END_DECLS

#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() this_cpu_ptr(&runqueues)
#define task_rq(p) cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)
#define schedstat_enabled() static_branch_unlikely(&sched_schedstats)

#define SCHED_TUNABLESCALING_NONE 0
#define SCHED_TUNABLESCALING_LOG 1
#define SCHED_TUNABLESCALING_LINEAR 2

static inline int task_on_rq_queued(const struct task_struct *p) { return p->on_rq == ON_RQ_QUEUED; }
static inline int task_on_rq_migrating(const struct task_struct *p)
{
	return __atomic_load_n(&p->on_rq, __ATOMIC_RELAXED) == ON_RQ_MIGRATING;
}
static inline bool task_current(const struct rq *rq, const struct task_struct *p) { return rq->curr == p; }
static inline bool task_contributes_to_load(const struct task_struct *p)
{
	return (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN) && !(p->state & TASK_NOLOAD);
}
static inline bool fair_policy(unsigned int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE;
}

/* One-bit-per-flag test of another task's thread flags. */
static inline bool test_tsk_need_resched(const struct task_struct *p)
{
	return test_ti_thread_flag(&p->thread_info, TIF_NEED_RESCHED);
}

__BEGIN_DECLS
/* Run-queue core (core.cpp). */
void rq_clock_refresh(struct rq *rq);
/* The readers are leaves on the hot paths: the check is inline, the warning out of line. */
u64 rq_clock_warn_stale(struct rq *rq, const u64 *clock);
inline u64 rq_clock_read(struct rq *rq)
{
	if (__builtin_expect(rq->clock_update_flags < RQCF_ACT_SKIP, 0))
		return rq_clock_warn_stale(rq, &rq->clock);
	return rq->clock;
}
inline u64 rq_clock_task_read(struct rq *rq)
{
	if (__builtin_expect(rq->clock_update_flags < RQCF_ACT_SKIP, 0))
		return rq_clock_warn_stale(rq, &rq->clock_task);
	return rq->clock_task;
}
void rq_clock_skip_next(struct rq *rq);
struct rq *lock_task_rq(struct task_struct *p, struct rq_lock_state *rs);
void unlock_task_rq(struct rq *rq, struct task_struct *p, struct rq_lock_state *rs);
struct rq *lock_task_rq_only(struct task_struct *p, struct rq_lock_state *rs);
void unlock_rq(struct rq *rq, struct rq_lock_state *rs);
/* The same for a caller that already has interrupts off. */
void lock_rq(struct rq *rq, struct rq_lock_state *rs);
void unlock_rq_only(struct rq *rq, struct rq_lock_state *rs);
void lock_rq_irqsave(struct rq *rq, struct rq_lock_state *rs);
void rq_unpin_for_unlock(struct rq *rq, struct rq_lock_state *rs);
void rq_repin_after_lock(struct rq *rq, struct rq_lock_state *rs);
void lock_two_rqs(struct rq *rq1, struct rq *rq2);
void unlock_two_rqs(struct rq *rq1, struct rq *rq2);
void rq_enqueue(struct rq *rq, struct task_struct *p, int flags);
void rq_dequeue(struct rq *rq, struct task_struct *p, int flags);
void rq_activate(struct rq *rq, struct task_struct *p, int flags);
void rq_deactivate(struct rq *rq, struct task_struct *p, int flags);
void rq_check_preempt(struct rq *rq, struct task_struct *p, int wake_flags);
void resched_rq_current(struct rq *rq);
void resched_cpu_queue(int cpu);
struct task_struct *pick_next_runnable(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs);
/* Inline: every enqueue and dequeue of every class counts. */
inline void add_nr_running(struct rq *rq, unsigned int count)
{
	unsigned int before = rq->nr_running;
	rq->nr_running += count;
	/* A second task on a CPU is what the newly-idle balance of the others looks for. */
	if (before < 2 && rq->nr_running >= 2 && rq->rd && !READ_ONCE(rq->rd->has_overload))
		WRITE_ONCE(rq->rd->has_overload, 1);
}
inline void sub_nr_running(struct rq *rq, unsigned int count)
{
	rq->nr_running -= count;
}
void set_load_weight(struct task_struct *p);
void common_set_affinity(struct task_struct *p, const struct cpumask *new_mask);
void put_prev_running(struct rq *rq, struct task_struct *prev);
void report_schedule_in_atomic(struct task_struct *prev);
void schedule_core(bool preempt);
/* Queues w (at most once) to run fn once the core drops the run-queue lock. */
void queue_balance(struct rq *rq, struct deferred_balance *w, void (*fn)(struct rq *));

/* Start-up and hotplug (init.cpp). */
extern bool sched_smp_ready;
void rq_set_online(struct rq *rq);
void rq_set_offline(struct rq *rq);
int setup_schedstats(char *str);
struct ctl_table;
int sysctl_schedstats(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern struct ctl_table sched_sysctl_table[];

/* Wake-up (wakeup.cpp). */
int wake_task_if_state(struct task_struct *p, unsigned int state, int wake_flags, int sibling_count_hint);
int select_fallback_rq(int cpu, struct task_struct *p, bool allow_iso);
void wake_pending_drain(void);
bool cpu_allowed_for_task(struct task_struct *p, int cpu);
struct rq *move_queued_to_cpu(struct rq *rq, struct rq_lock_state *rs, struct task_struct *p, int new_cpu);
struct rq *migrate_if_allowed(struct rq *rq, struct rq_lock_state *rs, struct task_struct *p, int cpu);
/* Moves p, queued on src, to dst with both locked; both stay locked (push and pull). */
void move_queued_between(struct rq *src, struct rq *dst, struct task_struct *p);

/* The push loop of the real-time and deadline classes (push.cpp): the class's first waiting
 * task, the CPU it could go to, whether it would run there at once, whether it runs here
 * next anyway, and whether a task is still of the class. */
struct push_class {
	struct task_struct *(*first_pushable)(struct rq *rq);
	int (*find_cpu)(struct task_struct *p);
	bool (*runs_at_once_on)(struct task_struct *p, struct rq *target);
	bool (*runs_here_next)(struct rq *rq, struct task_struct *next);
	bool (*in_class)(const struct task_struct *p);
};
struct rq *push_lock_target(const struct push_class *c, struct task_struct *p, struct rq *rq);
/* With rq's lock held: next (or a task that came first meanwhile) goes where it would run
 * at once; 1 when one moved. */
int push_first_waiting(const struct push_class *c, struct rq *rq, struct task_struct *next);
void evacuate_cpu_tasks(struct rq *dead_rq, struct rq_lock_state *rs, bool migrate_pinned);

/* Fair class (fair.cpp). */
void fair_rq_init(struct cfs_rq *cfs_rq);
void fair_scale_tunables(void);
u64 fair_period(unsigned long nr_running);
u64 fair_entity_slice(struct cfs_rq *cfs_rq, struct sched_entity *se);
u64 fair_delta(u64 delta, struct sched_entity *se);
void fair_account_curr(struct cfs_rq *cfs_rq);
void fair_place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, bool initial);
unsigned int fair_tunable_factor(void);
struct ctl_table;
void fair_reweight_task(struct task_struct *p, int prio);
int sched_proc_update_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* Full periods of the load average's geometric series, less the one being filled. */
#define PELT_DIVIDER_BASE 11312U
/* The largest sum the series reaches: every period runnable. */
#define LOAD_AVG_MAX 12336U

/* Load tracking (pelt.cpp). Each update accounts the time since the last one and answers
 * whether a period ended (then the averages were recomputed). */
u64 pelt_decay_load(u64 val, u64 n);
int pelt_update_entity_blocked(u64 now, struct sched_entity *se);
int pelt_update_entity(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se);
int pelt_update_queue(u64 now, struct cfs_rq *cfs_rq);
/* Whether an update at now would account anything: less than a unit since the last one is
 * nothing (a clock that went back is, as a huge unsigned step). Lets a caller that updates
 * the same sums several times in one lock hold skip the call. */
inline bool pelt_due(u64 now, const struct sched_avg *sa) { return now - sa->last_update_time >= 1024; }
int pelt_update_rt(u64 now, struct rq *rq, int running);
int pelt_update_dl(u64 now, struct rq *rq, int running);
/* An entity's load leaving its queue without the queue's lock, and the queue taking it out
 * (never below 0); 1 when there was any. */
void pelt_record_removed(struct cfs_rq *cfs_rq, struct sched_entity *se);
int pelt_fold_removed_slow(struct cfs_rq *cfs_rq);
/* Whether entities left the queue's sums since the last fold, and their share is taken out. */
inline int pelt_fold_removed(struct cfs_rq *cfs_rq)
{
	if (!__atomic_load_n(&cfs_rq->removed.nr, __ATOMIC_RELAXED))
		return 0;
	return pelt_fold_removed_slow(cfs_rq);
}
/* A new task starts fully loaded. */
void pelt_init_entity(struct sched_entity *se);
/* The real-time and deadline sums up to now, running as the current task's class says. */
void pelt_update_rt_dl(struct rq *rq, struct task_struct *curr);
/* The utilisation estimate of a task as it is queued and as it leaves its queue; util is
 * its utilisation now, cap_orig its CPU's full capacity. */
void util_est_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se);
void util_est_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se, bool task_sleep, unsigned long util,
		      unsigned long cap_orig);
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];

/* Policies (policy.cpp): the child's priorities and class at fork; a task's requested
 * utilisation clamp (UCLAMP_MIN or UCLAMP_MAX), the default when it asked for none. */
unsigned int clamp_requested(const struct task_struct *p, int idx);

/* The cpu control group (task_group.cpp): a task group per group of the hierarchy; only
 * utilisation-clamp limits and the load tracker's switches, no group scheduling. */
struct task_group {
	struct cgroup_subsys_state css;
	struct list_head group_link;
	struct task_group *parent_group;
	struct list_head sibling_link;
	struct list_head child_groups;
	/* As written, in hundredths of a percent: the 0..1024 value loses precision. */
	u32 clamp_percent[2];
	struct uclamp_se uclamp_req[2];
	/* Requested limited by the parent's effective pair, min never above max. */
	struct uclamp_se uclamp[2];
	unsigned int latency_sensitive;
	bool sched_boost_no_override;
	bool sched_boost_enabled;
	bool colocate;
	bool colocate_locked;
};
extern struct task_group root_task_group;
/* The slab cache of task groups, made at start-up. */
void task_group_cache_init(void);
/* A task's clamp value as its group and the system limit it. */
unsigned int task_clamp_compute(struct task_struct *p, int idx);
/* The task's cpu group again after it moved: off its queue and back. */
void cgroup_move_task_group(struct task_struct *p);
/* The task's cpu group path, as the debug listing prints it. */
const char *task_group_path(struct task_group *tg, char *buf, size_t len);
/* The load tracker's side of a group move: join related thread group id (0: leave). */
int walt_join_leave_group(struct task_struct *p, unsigned int id);

/* CPU accounting per group (cpuacct.cpp): run time by mode, time by category. */
void cpuacct_charge(struct task_struct *p, u64 cputime);
void cpuacct_account_field(struct task_struct *p, int index, u64 val);
/* Run time a class accounted to a task, charged to its groups (cputime.cpp). */
void account_group_runtime(struct task_struct *p, u64 delta_exec);
int sched_fork_policy(struct task_struct *p);
/* The task a call names (0: the caller), with a reference, or null. */
struct task_struct *find_get_task(pid_t pid);

/* Real-time class (rt.cpp). */
extern unsigned int rr_timeslice_ticks;
/* Pulls start the push chain (on) or take tasks themselves (off). */
extern bool sched_feat_rt_push_ipi;
void rt_push_ipi_work(struct irq_work *work);
void rt_rq_init(struct rt_rq *rt_rq);
int rt_find_lowest_cpu(struct task_struct *p);
/* Counts the CPU's queued real-time tasks into its runnable total unless they are throttled
 * or counted already; the uncount takes out what was counted. */
void rt_rq_count_in(struct rq *rq);
void rt_rq_count_out(struct rq *rq);

/* The real-time budget (rt_budget.cpp): every CPU's real-time tasks get runtime_ns in every
 * period_ns; a CPU that spends it runs the lower classes until the period timer refills it. */
#define RUNTIME_INF ((u64)~0ULL)
struct rt_budget {
	raw_spinlock_t lock;
	ktime_t period_ns;
	u64 runtime_ns;
	struct hrtimer rt_period_timer;
	unsigned int timer_active;
};
extern struct rt_budget global_rt_budget;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sysctl_sched_rr_timeslice;
u64 global_rt_period(void);
u64 global_rt_runtime(void);
void rt_budget_init(struct rt_budget *b, u64 period, u64 runtime);
void rt_budget_start_timer(struct rt_budget *b);
int rt_replenish_period(struct rt_budget *b, int overrun);
bool rt_budget_can_charge(struct rt_rq *rt_rq);
/* Charges delta ns of real-time run time to the CPU's budget, with its lock held. */
void rt_budget_charge(struct rq *rq, u64 delta);
void rt_budget_rq_online(struct rq *rq);
void rt_budget_rq_offline(struct rq *rq);
int rt_sysctl_bandwidth_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int rr_sysctl_timeslice_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* The deadline class (deadline.cpp) and its bandwidth (deadline_bw.cpp). */
struct sched_attr;
struct dl_params {
	raw_spinlock_t lock;
	u64 runtime_ns;
	u64 period_ns;
};
extern struct dl_params global_dl_params;
void dl_rq_init(struct dl_rq *dl_rq);
void dl_rq_update_ratios(struct dl_rq *dl_rq);
void dl_task_init(struct task_struct *p);
/* runtime x 2^20 / period; an unlimited runtime is 2^20, a period of 0 gives 0. */
u64 dl_ratio(u64 period, u64 runtime);
void dl_bw_init(struct dl_bw *b);
void dl_params_init(struct dl_params *params, u64 period, u64 runtime);
int dl_bw_cpus(struct root_domain *rd);
void dl_bw_add(struct dl_bw *b, s64 bw, int cpus);
void dl_bw_sub(struct dl_bw *b, s64 bw, int cpus);
bool dl_bw_overflow(struct dl_bw *b, int cpus, u64 old_bw, u64 new_bw);
bool dl_check_params(const struct sched_attr *attr);
void dl_set_params(struct task_struct *p, const struct sched_attr *attr);
void dl_get_params(struct task_struct *p, struct sched_attr *attr);
void dl_reset_params(struct task_struct *p);
bool dl_params_differ(struct task_struct *p, const struct sched_attr *attr);
int dl_admit_change(struct task_struct *p, int policy, const struct sched_attr *attr);
void dl_class_set_allowed_cpus(struct task_struct *p, const struct cpumask *new_mask);
bool dl_cpu_overcommitted(int cpu);
/* For the CPU-set controller: reserve a task's bandwidth in the root domain it moves to
 * (0 or -EBUSY), whether a set of CPUs can shrink to a trial set, and the rebuild of a root
 * domain's sum after new domains: cleared, then each deadline task added again. */
int dl_cpuset_can_attach(struct task_struct *p, const struct cpumask *cs_mask);
bool dl_cpuset_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
void dl_clear_root_domain(struct root_domain *rd);
void dl_add_task_root_domain(struct task_struct *p);
/* The real-time limits' sysctl: whether what was admitted fits the new limits, and the
 * update of every root domain and CPU to them. */
int dl_global_check(void);
void dl_global_apply(void);

/* The priority map and the deadline heap (cpu_maps.cpp). */
void cpu_prio_map_init(struct cpu_prio_map *map);
void cpu_prio_map_set(struct cpu_prio_map *map, int cpu, int prio);
int cpu_prio_map_find(struct cpu_prio_map *map, struct task_struct *p, struct cpumask *out);
int cpu_prio_map_find_fit(struct cpu_prio_map *map, struct task_struct *p, struct cpumask *out,
			  bool (*fit)(struct task_struct *p, int cpu));
bool cpu_runs_rt(void);
bool rt_cpu_busy_with_softirq(struct task_struct *curr, int cpu);
void cpu_deadline_heap_init(struct cpu_deadline_heap *h);
void cpu_deadline_heap_set(struct cpu_deadline_heap *h, int cpu, u64 dl);
void cpu_deadline_heap_clear(struct cpu_deadline_heap *h, int cpu);
void cpu_deadline_heap_set_free(struct cpu_deadline_heap *h, int cpu);
void cpu_deadline_heap_clear_free(struct cpu_deadline_heap *h, int cpu);
int cpu_deadline_heap_find(struct cpu_deadline_heap *h, struct task_struct *p, struct cpumask *out);

/* Root domains (root_domain.cpp). */
extern struct root_domain default_root_domain;
void root_domain_init(struct root_domain *rd);
void root_domain_get(struct root_domain *rd);
void root_domain_put(struct root_domain *rd);
void root_domain_attach_rq(struct rq *rq, struct root_domain *rd);

/* Idle and stop classes (idle.cpp, stop.cpp). */
void idle_loop_pass(void);
void play_idle(unsigned long duration_us);

void schedule_from_idle(void);

/* Load average and CPU time (loadavg.cpp, cputime.cpp). */
void load_fold_on_tick(struct rq *rq);
long load_fold_active(struct rq *rq, long adjust);
void load_fold_dying_cpu(struct rq *rq);
void load_avg_init(void);
u64 irq_time_total(int cpu);

/* The load tracker's window size (ns) and predicted-demand switch, set at boot (walt.cpp). */
#define WALT_DEFAULT_WINDOW 16000000U
#define WALT_MIN_WINDOW 16000000U
#define WALT_MAX_WINDOW 1000000000U
extern unsigned int sched_ravg_window;
extern unsigned int new_sched_ravg_window;
extern unsigned int sched_predl;
int sched_ravg_window_setup(char *str);
int sched_predl_setup(char *str);

/* Hooks of the trackers that land later (later_placeholder.cpp): the window-assisted load
 * tracker's events, and its figures as placement and balancing read them. */
void walt_account_task_event(struct task_struct *p, struct rq *rq, int event, u64 wallclock, u64 irqtime);
u64 walt_clock(void);
unsigned long task_util(struct task_struct *p);
unsigned long cpu_util(int cpu);
/* Its clusters (CPUs of one capacity), the smallest capacity of them, and the set of CPUs
 * that count as one capacity with their asymmetric siblings. */
unsigned long min_max_possible_capacity(void);
bool same_cluster(int a, int b);
bool asym_cap_siblings(int a, int b);
bool is_asym_cap_cpu(int cpu);
void asym_cap_sibling_cpus(struct cpumask *out);
/* A CPU that a pending push will bring a task to: placement and other pushes keep off it. */
bool is_reserved(int cpu);
void mark_reserved(int cpu);
void clear_reserved(int cpu);
/* Per-task figures: whether the task last slept in I/O wait, whether it belongs to a related
 * thread group (and that group keeps off the smallest cluster), which cluster it prefers
 * (-1: no preference), and the rotation or big-task state that the tracker keeps. */
bool walt_task_iowaited(struct task_struct *p);
bool walt_task_in_rtg(struct task_struct *p);
bool walt_task_rtg_skip_min(struct task_struct *p);
int walt_task_prefers_cluster(struct task_struct *p, int cpu);
bool walt_smallest_cluster_has_big_tasks(void);
bool walt_rotation_enabled(void);
struct task_struct *walt_rotation_push_task(struct rq *rq);
void walt_clear_rotation_push_task(struct rq *rq);
/* The boost policy in force puts the task on a bigger cluster (placement boost) and on the
 * biggest one (big-cluster boost). */
bool task_placement_boost_enabled(struct task_struct *p);
bool task_boost_on_big(struct task_struct *p);
void cpuidle_use_deepest_state(bool enable);

/* Scheduling domains (topology.cpp); the CPU-set controller derives their partition. */
DECLARE_PER_CPU(struct sched_domain *, llc_domain);
DECLARE_PER_CPU(int, llc_size);
DECLARE_PER_CPU(int, llc_id);
DECLARE_PER_CPU(struct sched_domain_shared *, llc_shared);
DECLARE_PER_CPU(struct sched_domain *, asym_packing_domain);
DECLARE_PER_CPU(struct sched_domain *, asym_capacity_domain);
extern struct static_key_false sched_asym_cpucapacity;
struct mutex;
extern struct mutex sched_domains_mutex;
void cpuset_update_active_cpus(void);
#define for_each_domain(cpu, __sd) \
	for (__sd = rcu_dereference(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

/* Performance domains (energy.cpp): the root domain of cpu_map gets its list (true when
 * it has one), and the energy-aware switch follows the OR over all root domains. */
extern struct static_key_false sched_energy_present;
extern bool sched_energy_update;
bool build_perf_domains(const struct cpumask *cpu_map);
/* Frees a list of performance domains, once no reader can see it. */
void free_perf_domains(struct perf_domain *pd);
void sched_energy_set(bool has_eas);
int sched_energy_aware_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* Placement (placement.cpp): the fair class's choice of CPU and the capacity tests. */
int fair_select_cpu(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags, int hint);
static inline unsigned long capacity_orig_of(int cpu) { return cpu_rq(cpu)->cpu_capacity_max; }
static inline unsigned long capacity_of(int cpu) { return cpu_rq(cpu)->cpu_capacity; }
extern unsigned int sched_capacity_margin_up[NR_CPUS];
extern unsigned int sched_capacity_margin_down[NR_CPUS];
bool fair_fits_with_margin(struct task_struct *p, unsigned long capacity, int cpu);
/* A task's boost kinds, and its boost ended once its period has passed. */
enum { TASK_BOOST_NONE = 0, TASK_BOOST_ON_MID = 1, TASK_BOOST_ON_MAX = 2, TASK_BOOST_STRICT_MAX = 3 };
void task_boost_expire(struct task_struct *p);
extern unsigned int sysctl_sched_user_hint;
extern unsigned int sysctl_sched_many_wakeup_threshold;
int fair_energy_select_cpu(struct task_struct *p, int prev_cpu, int sync, int hint);
unsigned long fair_estimate_energy(struct task_struct *p, int dst_cpu, struct perf_domain *pd);
bool fair_task_fits_cpu(struct task_struct *p, int cpu);
bool cpu_overutilized_with(int cpu, unsigned long extra);
bool cpu_overutilized(int cpu);
void fair_check_overutilized(struct rq *rq);
void fair_mark_overutilized(struct sched_domain *sd);
void fair_update_misfit(struct task_struct *p, struct rq *rq);

/* Balancing (balance.cpp) and balancing for tickless idle CPUs (nohz.cpp). */
extern unsigned int sysctl_sched_nr_migrate;
extern unsigned int sysctl_sched_prefer_spread;
extern unsigned int sysctl_sched_force_lb_enable;
extern unsigned long balance_interval_cap;
void fair_group_capacity_update(struct sched_domain *sd, int cpu);
int fair_balance_domain(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
			int *continue_balancing);
int fair_newidle_balance(struct rq *rq, struct rq_lock_state *rs);
void fair_rebalance_domains(struct rq *rq, enum cpu_idle_type idle);
void fair_decay_blocked_load(int cpu);
void trigger_load_balance(struct rq *rq);
struct softirq_action;
void fair_balance_softirq(struct softirq_action *h);
void fair_newidle_blocked_update(struct rq *rq);
bool fair_idle_blocked_pending(void);
bool fair_refresh_idle_blocked_load(int cpu);
void fair_idle_blocked_update_later(const struct cpumask *span);
void fair_idle_exit(struct rq *rq);
void fair_idle_kick_check(struct rq *rq);
void fair_idle_cpu_dying(int cpu);
void update_balance_interval_cap(void);
void fair_idle_kick_received(void);
void fair_balance_init(void);
#define NOHZ_BALANCE_KICK 0x1
#define NOHZ_UPDATE_KICK 0x2
#define NOHZ_KICK_MASK 0x3

/* Pressure-stall accounting of queue changes (psi.cpp). */
void psi_enqueue(struct task_struct *p, bool wakeup);
void psi_dequeue(struct task_struct *p, bool sleep);
void psi_ttwu_dequeue(struct task_struct *p);

/* Load tracking of the fair class (fair.cpp). */
#define UPDATE_TG 0x1
#define SKIP_AGE_LOAD 0x2
#define DO_ATTACH 0x4
void fair_update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void fair_attach_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
void fair_detach_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
/* A new task's first utilisation, from what its CPU has left, and its attach. */
void fair_post_init_entity(struct task_struct *p);
__END_DECLS

/* Load-tracker events. */
#define PUT_PREV_TASK 0
#define PICK_NEXT_TASK 1
#define TASK_WAKE 2
#define TASK_MIGRATE 3
#define TASK_UPDATE 4
#define IRQ_UPDATE 5

// The run queue's copy of the membarrier registrations of the address space it now runs.
void membarrier_switch_mm(struct rq *rq, struct mm_struct *prev_mm, struct mm_struct *next_mm);

// The state index of a task as dumps and the switch event report it: 0 running, then one
// per reportable state bit, the last for an idle kernel thread's wait.
unsigned int task_state_index(const struct task_struct *p);

// The debug output (debug.cpp): one CPU's block of "sched_debug", and the per-domain sysctl
// directory, which the domain builder rebuilds for the CPUs it marks.
struct seq_file;
void debug_print_cpu(struct seq_file *m, int cpu);
void domain_sysctl_register(void);
void domain_sysctl_unregister(void);
void domain_sysctl_mark_dirty(int cpu);

#endif
