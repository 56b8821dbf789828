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

struct task_struct;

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

/* Per CPU: which leaf covers it and its bit there. The grace-period machinery adds the rest
 * of its per-CPU state here. */
struct rcu_data {
	struct rcu_node *mynode;
	unsigned long grpmask;
	unsigned long rcu_ofl_gp_seq;
	short rcu_ofl_gp_flags;
	unsigned long rcu_onl_gp_seq;
	short rcu_onl_gp_flags;
	int cpu;
};

#define rcu_first_leaf_node()	(rcu_state.level[rcu_num_lvls - 1])
#define rcu_is_leaf_node(rnp)	((rnp)->level == rcu_num_lvls - 1)
#define rcu_for_each_node_breadth_first(rnp) \
	for ((rnp) = &rcu_state.node[0]; (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rnp) \
	for ((rnp) = rcu_first_leaf_node(); (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)

__BEGIN_DECLS
extern struct rcu_state rcu_state;
DECLARE_PER_CPU(struct rcu_data, rcu_data);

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
__END_DECLS

#endif
