/* The scheduler's own records: run queues, the class table and the helpers the classes share.
 * Only kernel/sched/ and its tests include this. */
#ifndef KERNEL_SCHED_SCHED_H
#define KERNEL_SCHED_SCHED_H

#include <ombri/sched.h>
#include <ombri/bug.h>
#include <ombri/hrtimer.h>
#include <ombri/irqflags.h>
#include <ombri/jump_label.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/spinlock.h>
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

/* Balance flags passed to select_cpu. */
#define SD_BALANCE_FORK 0x08
#define SD_BALANCE_WAKE 0x10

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
u64 rq_clock_read(struct rq *rq);
u64 rq_clock_task_read(struct rq *rq);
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
void add_nr_running(struct rq *rq, unsigned int count);
void sub_nr_running(struct rq *rq, unsigned int count);
void set_load_weight(struct task_struct *p);
void common_set_affinity(struct task_struct *p, const struct cpumask *new_mask);
void put_prev_running(struct rq *rq, struct task_struct *prev);
void report_schedule_in_atomic(struct task_struct *prev);
void schedule_core(bool preempt);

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
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];

/* Policies (policy.cpp): the child's priorities and class at fork. */
int sched_fork_policy(struct task_struct *p);
/* The task a call names (0: the caller), with a reference, or null. */
struct task_struct *find_get_task(pid_t pid);

/* Real-time class (rt.cpp). */
extern unsigned int rr_timeslice_ticks;
void rt_rq_init(struct rt_rq *rt_rq);
int rt_find_lowest_cpu(struct task_struct *p);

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

/* Hooks of the classes and trackers that land later (later_placeholder.cpp). */
void walt_account_task_event(struct task_struct *p, struct rq *rq, int event, u64 wallclock, u64 irqtime);
u64 walt_clock(void);
void trigger_load_balance(struct rq *rq);
int fair_newidle_balance(struct rq *rq, struct rq_lock_state *rs);
int fair_select_cpu(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags, int hint);
void cpuidle_use_deepest_state(bool enable);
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

#endif
