/* Tree RCU's combining tree of nodes, its global state and its boot-time geometry. The
 * geometry and the layout are shared with SRCU, whose node tree has the same shape. */
#ifndef KERNEL_RCU_TREE_H
#define KERNEL_RCU_TREE_H

#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/completion.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/swait.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>
#include <ombri/atomic.h>
#include <ombri/rcu_node_tree.h>
#include <ombri/rcu_segcblist.h>
#include <ombri/irq_work.h>
#include <ombri/timer.h>

struct task_struct;
struct softirq_action;

/* Grace-period thread states. */
#define RCU_GP_IDLE		0
#define RCU_GP_WAIT_GPS		1
#define RCU_GP_DONE_GPS		2
#define RCU_GP_ONOFF		3
#define RCU_GP_INIT		4
#define RCU_GP_WAIT_FQS		5
#define RCU_GP_DOING_FQS	6
#define RCU_GP_CLEANUP		7
#define RCU_GP_CLEANED		8

#define RCU_GP_FLAG_INIT	0x1
#define RCU_GP_FLAG_FQS		0x2

struct rcu_node {
	raw_spinlock_t lock;
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	unsigned long completedqs;
	unsigned long qsmask;
	unsigned long rcu_gp_init_mask;
	unsigned long qsmaskinit;
	unsigned long qsmaskinitnext;
	unsigned long exp_qsmask;
	unsigned long exp_qsmaskinit;
	unsigned long exp_qsmaskinitnext;
	unsigned long fully_online_mask;
	unsigned long parent_bit;
	int cpu_lo;
	int cpu_hi;
	u8 parent_index;
	u8 level;
	bool wait_blocked_tasks;
	struct rcu_node *parent;
	struct list_head blkd_tasks;
	struct list_head *gp_tasks;
	struct list_head *exp_tasks;
	struct list_head *boost_tasks;
	struct swait_queue_head nocb_gp_wq[2];
	raw_spinlock_t fqs_lock;
	spinlock_t exp_lock;
	unsigned long exp_seq_rq;
	struct wait_queue_head exp_wq[4];
	struct work_struct exp_work;
	bool exp_need_flush;
} __aligned(64);

struct rcu_state {
	struct rcu_node node[RCU_MAX_NODES];
	struct rcu_node *level[RCU_NUM_LVLS];
	int ncpus;
	unsigned long gp_seq;
	struct task_struct *gp_kthread;
	struct swait_queue_head gp_wq;
	u16 gp_flags;
	u16 gp_state;
	unsigned long gp_wake_time;
	unsigned long gp_wake_seq;
	struct mutex barrier_mutex;
	atomic_t barrier_cpu_count;
	struct completion barrier_completion;
	unsigned long barrier_sequence;
	struct mutex exp_mutex;
	struct mutex exp_wake_mutex;
	unsigned long expedited_sequence;
	atomic_t expedited_need_qs;
	struct swait_queue_head expedited_wq;
	int ncpus_snap;
	unsigned long jiffies_force_qs;
	unsigned long jiffies_kick_kthreads;
	unsigned long n_force_qs;
	unsigned long n_force_qs_gpstart;
	unsigned long gp_start;
	unsigned long gp_end;
	unsigned long gp_max;
	unsigned long gp_activity;
	unsigned long gp_req_activity;
	unsigned long jiffies_stall;
	unsigned long jiffies_resched;
	const char *name;
	char abbr;
	raw_spinlock_t ofl_lock;
};

/* What a CPU still owes the current grace period: a normal and an expedited quiescent
 * state, readable together. */
union rcu_noqs {
	struct {
		u8 norm;
		u8 exp;
	} b;
	u16 s;
};

/* Interrupt/NMI nesting while RCU watches a CPU that is not idle. */
#define RCU_NMI_NESTING_NONIDLE (LONG_MAX / 2 + 1)
/* dynticks: +2 at every move into or out of idle; bit 0x2 set while RCU watches, bit 0x1 a
 * request the next exit from idle clears. */
#define RCU_DYNTICK_CTRL_MASK	0x1
#define RCU_DYNTICK_CTRL_CTR	(RCU_DYNTICK_CTRL_MASK + 1)

/* A batch limit raised by a long queue. */
#define RCU_BLIMIT_RAISED	10000

/* The per-CPU core threads' states (without the softirq). */
#define RCU_KTHREAD_RUNNING	1
#define RCU_KTHREAD_WAITING	2
#define RCU_KTHREAD_OFFCPU	3
#define RCU_KTHREAD_YIELDING	4

/* Per CPU: its view of the grace periods, its callbacks, its idle tracking. Written often by
 * its own CPU; the scan reads the dynticks fields from afar. */
struct rcu_cpu_data {
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	union rcu_noqs cpu_no_qs;
	bool core_needs_qs;
	bool beenonline;
	bool gpwrap;
	bool exp_deferred_qs;
	/* Expedited grace-period interrupts this CPU has taken. */
	unsigned long exp_ipis;
	struct rcu_node *mynode;
	unsigned long grpmask;
	unsigned long ticks_this_gp;
	struct irq_work defer_qs_iw;
	bool defer_qs_iw_pending;

	/* Callbacks. */
	struct rcu_segcblist cblist;
	long qlen_last_fqs_check;
	unsigned long n_force_qs_snap;
	long blimit;
	struct rcu_head barrier_head;
	struct task_struct *rcu_cpu_thread_task;
	int rcu_cpu_thread_status;
	char rcu_cpu_work_pending;
	/* RCU softirqs this CPU had run when the grace period began for it. */
	unsigned int softirq_snap;

	/* Idle tracking. */
	int dynticks_snap;
	long dynticks_nesting;
	long dynticks_nmi_nesting;
	atomic_t dynticks;
	bool rcu_heavy_qs_wanted;
	bool rcu_urgent_qs;
	bool all_lazy;
	unsigned long last_accelerate;
	unsigned long last_advance_all;
	int tick_nohz_enabled_snap;

	/* The interrupt-delivery probe. */
	struct irq_work rcu_iw;
	bool rcu_iw_pending;
	unsigned long rcu_iw_gp_seq;

	unsigned long rcu_ofl_gp_seq;
	short rcu_ofl_gp_flags;
	unsigned long rcu_onl_gp_seq;
	short rcu_onl_gp_flags;
	unsigned long last_fqs_resched;
	int cpu;

	/* --- expedited (tree_exp.cpp) --- */
	/* dynticks when the expedited grace period chose to interrupt this CPU. */
	int exp_dynticks_snap;
	/* --- end expedited --- */

	/* --- no-CB: callback offloading (tree_nocb.cpp) --- */
	struct swait_queue_head nocb_cb_wq;
	struct task_struct *nocb_gp_kthread;
	raw_spinlock_t nocb_lock;
	atomic_t nocb_lock_contended;
	int nocb_defer_wakeup;
	struct timer_list nocb_timer;
	unsigned long nocb_gp_adv_time;
	/* Written by call_rcu on its own CPU in bursts: apart from the leader's fields. */
	raw_spinlock_t nocb_bypass_lock __aligned(64);
	struct rcu_cblist nocb_bypass;
	unsigned long nocb_bypass_first;
	unsigned long nocb_nobypass_last;
	int nocb_nobypass_count;
	/* Used by group leaders only. */
	raw_spinlock_t nocb_gp_lock __aligned(64);
	struct timer_list nocb_bypass_timer;
	u8 nocb_gp_sleep;
	u8 nocb_gp_bypass;
	u8 nocb_gp_gp;
	unsigned long nocb_gp_seq;
	unsigned long nocb_gp_loops;
	struct swait_queue_head nocb_gp_wq;
	bool nocb_cb_sleep;
	struct task_struct *nocb_cb_kthread;
	struct rcu_cpu_data *nocb_next_cb_rdp;
	struct rcu_cpu_data *nocb_gp_rdp __aligned(64);
	/* --- end no-CB --- */
};

#define rcu_first_leaf_node()	(rcu_state.level[rcu_num_lvls - 1])
#define rcu_is_leaf_node(rnp)	((rnp)->level == rcu_num_lvls - 1)
#define rcu_for_each_node_breadth_first(rnp) \
	for ((rnp) = &rcu_state.node[0]; (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rnp) \
	for ((rnp) = rcu_first_leaf_node(); (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)

__BEGIN_DECLS
extern struct rcu_state rcu_state;
DECLARE_PER_CPU(struct rcu_cpu_data, rcu_data);

/* The geometry in force: levels, nodes per level (root first) and their sum. */
extern int rcu_num_lvls;
extern int num_rcu_lvl[RCU_NUM_LVLS];
extern int rcu_num_nodes;
/* The nr_cpu_ids the geometry was computed for; 0 until the first computation. */
extern unsigned int rcu_geometry_nr_cpus;

extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;
extern bool dump_tree;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern unsigned long jiffies_to_sched_qs;

/* Computes the scan delays, the scheduler-enlistment delay and the tree's shape for
 * nr_cpu_ids, once. */
void rcu_compute_geometry(void);
/* The scheduler-enlistment delay from the scan delays (also after they are written). */
void adjust_jiffies_till_sched_qs(void);
/* Children per parent at each level, root first, from the per-level node counts. */
void rcu_init_levelspread(int *levelspread, const int *levelcnt);
/* Lays the node tree out for the geometry in force and attaches every possible CPU. */
void rcu_init_one(void);
void rcu_dump_rcu_node_tree(void);

/* The grace-period machinery (tree.cpp). */
extern int rcu_sched_fully_active;
DECLARE_PER_CPU(unsigned long, rcu_cpu_started);
extern long blimit;
extern long qhimark;
extern long qlowmark;
extern int rcu_divisor;
extern long rcu_resched_ns;
extern bool use_softirq;
extern int kthread_prio;
extern int gp_preinit_delay;
extern int gp_init_delay;
extern int gp_cleanup_delay;
extern bool rcu_kick_kthreads;
extern int rcu_idle_gp_delay;
extern int rcu_idle_lazy_gp_delay;

bool rcu_gp_in_progress(void);
struct rcu_node *rcu_get_root(void);
bool rcu_cblist_accelerate(struct rcu_node *rnp, struct rcu_cpu_data *rdp);
void rcu_cblist_accelerate_unlocked(struct rcu_node *rnp, struct rcu_cpu_data *rdp);
// Until the boot phase ends, the lock under which a CPU's own list changes that take no node
// lock are made (the boot-phase barrier empties every CPU's list from one CPU): with
// interrupts off; true when taken.
bool rcu_boot_list_lock_take(void);
void rcu_boot_list_lock_give(bool taken);
bool rcu_cblist_advance(struct rcu_node *rnp, struct rcu_cpu_data *rdp);
void rcu_wake_gp_kthread(void);
bool rcu_note_gp_changes_locked(struct rcu_node *rnp, struct rcu_cpu_data *rdp);
void rcu_note_gp_changes(struct rcu_cpu_data *rdp);
/* Reports mask at rnp (locked, interrupts saved in flags) and up the tree; unlocks. */
void rcu_report_qs_node(unsigned long mask, struct rcu_node *rnp, unsigned long gps, unsigned long flags);
/* A leaf whose last blocking task left reports upwards; rnp locked, unlocks. */
void rcu_report_unblock_qs_node(struct rcu_node *rnp, unsigned long flags);
void rcu_report_qs_cpu(struct rcu_cpu_data *rdp);
int rcu_gp_kthread_loop(void *unused);
int rcu_spawn_gp_kthread(void);
void rcu_bootup_announce(void);

/* Callbacks (tree_callbacks.cpp). */
void rcu_core_run(void);
void rcu_invoke_batch(struct rcu_cpu_data *rdp);
void rcu_core_softirq(struct softirq_action *h);
void rcu_spawn_core_kthreads(void);
/* Marks this CPU's core thread as having work and wakes it (rcutree.use_softirq=0). */
void rcu_wake_core_thread(void);
void rcu_boot_init_percpu_cblist(void);

/* Preemptible readers and quiescent states (tree_plugin.cpp). */
void rcu_qs(void);
bool rcu_preempt_need_deferred_qs(struct task_struct *t);
void rcu_preempt_deferred_qs(struct task_struct *t);
void rcu_report_deferred_qs_irqrestore(struct task_struct *t, unsigned long flags);
void rcu_invoke_core(void);
/* Asks the current task to reschedule at its next chance. */
void rcu_need_resched_current(void);
int rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp);
bool rcu_preempt_has_tasks(struct rcu_node *rnp);
void rcu_preempt_check_blocked_tasks(struct rcu_node *rnp);

/* Idle tracking (tree_dynticks.cpp). */
bool rcu_dynticks_curr_cpu_in_eqs(void);
int rcu_dynticks_snap(struct rcu_cpu_data *rdp);
bool rcu_dynticks_in_eqs(int snap);
bool rcu_dynticks_in_eqs_since(struct rcu_cpu_data *rdp, int snap);
void rcu_idle_prepare_callbacks(void);
void rcu_idle_cleanup(void);
bool rcu_idle_try_advance(void);

/* Expedited grace periods. */
unsigned long rcu_exp_batches_completed(void);
void rcu_report_exp_cpu(struct rcu_cpu_data *rdp);
/* rnp's last expedited blocker left: reports upward; takes rnp's lock itself. */
void rcu_report_exp_node(struct rcu_node *rnp, bool wake);
/* --- expedited: the rest of its interface (tree_exp.cpp) --- */
void synchronize_rcu_expedited(void);
/* Its wait for the expedited grace period of snapshot s, taken by the caller. */
void rcu_exp_synchronize(unsigned long s);
/* The cross-CPU call an expedited grace period sends a busy CPU. */
void rcu_exp_ipi_handler(void *unused);
/* --- end expedited --- */

/* Stall warnings. */
extern int rcu_cpu_stall_timeout;
extern int rcu_cpu_stall_suppress;
int rcu_jiffies_till_stall_check(void);
void record_gp_stall_check_time(void);
void check_cpu_stall(struct rcu_cpu_data *rdp);
/* The interrupt-delivery probe's handler, queued by the scan (rcu_iw). */
void rcu_iw_handler(struct irq_work *iwp);
/* --- stall: the rest of the warnings' interface (tree_stall.cpp) --- */
#define RCU_STALL_MIN_TIMEOUT		3
#define RCU_STALL_MAX_TIMEOUT		300
/* Owners of rcu_cpu_stall_suppress: each clears only its own value. */
#define RCU_STALL_SUPPRESS_PANIC	1
#define RCU_STALL_SUPPRESS_SYSRQ	2
#define RCU_STALL_SUPPRESS_FTRACE	3
extern int rcu_cpu_stall_ftrace_dump;
extern int rcu_cpu_stall_suppress;
extern int sysctl_panic_on_rcu_stall;
extern bool sysrq_rcu;
void rcu_cpu_stall_reset(void);
void rcu_print_stall_cpu_info(int cpu);
void rcu_fwd_progress_check(unsigned long j);
void rcu_force_quiescent_state(void);
void dump_blkd_tasks(struct rcu_node *rnp, int ncheck);
/* --- end stall --- */

/* Callback offloading. */
bool rcu_nocb_try_bypass(struct rcu_cpu_data *rdp, struct rcu_head *rhp, bool *was_alldone, unsigned long flags);
/* After an enqueue on an offloaded list: wakes its threads as needed and restores flags. */
void rcu_nocb_wake_after_enqueue(struct rcu_cpu_data *rdp, bool was_alldone, unsigned long flags);
bool rcu_nocb_flush_bypass(struct rcu_cpu_data *rdp, struct rcu_head *rhp, unsigned long j);
void rcu_nocb_list_lock(struct rcu_cpu_data *rdp);
void rcu_nocb_list_unlock(struct rcu_cpu_data *rdp);
void rcu_nocb_list_unlock_irqrestore(struct rcu_cpu_data *rdp, unsigned long flags);
bool rcu_nocb_need_deferred_wakeup(struct rcu_cpu_data *rdp);
void do_nocb_deferred_wakeup(struct rcu_cpu_data *rdp);
/* After an offloaded survivor took a dead CPU's callbacks: wakes its threads, restores flags. */
void rcu_nocb_wake_after_merge(struct rcu_cpu_data *rdp, unsigned long flags);
void rcu_nocb_gp_cleanup(struct swait_queue_head *sq);
struct swait_queue_head *rcu_nocb_gp_get(struct rcu_node *rnp);
void rcu_boot_init_nocb_percpu_data(struct rcu_cpu_data *rdp);
void rcu_spawn_one_nocb_kthread(int cpu);
void rcu_spawn_nocb_kthreads(void);
void rcu_init_nohz(void);
/* --- no-CB: the rest of the offloading interface (tree_nocb.cpp) --- */
/* Kinds of deferred wake-up of a group thread. */
#define RCU_NOCB_WAKE_NOT	0
#define RCU_NOCB_WAKE		1
#define RCU_NOCB_WAKE_FORCE	2
extern struct cpumask rcu_nocb_cpus;
extern bool rcu_nocb_poll;
extern int rcu_nocb_gp_stride;
extern int nocb_nobypass_lim_per_jiffy;
int rcu_nocb_setup(char *str);
int parse_rcu_nocb_poll(char *arg);
void rcu_organize_nocb_kthreads(void);
void rcu_bind_current_to_nocb(void);
/* --- end no-CB --- */
__END_DECLS

#endif
