/* Sleepable read-copy-update: domains of their own whose readers may sleep. A reader counts
 * itself into one of two banks of per-CPU counters; a grace period flips the banks and waits
 * until the old one's entries and exits balance. Grace periods run from work on the
 * "rcu_gp" queue. The structures are shared with modules. */
#ifndef OMBRI_SRCU_H
#define OMBRI_SRCU_H

#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/mutex.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/rcu_node_tree.h>
#include <ombri/rcu_segcblist.h>
#include <ombri/rcupdate.h>
#include <ombri/spinlock.h>
#include <ombri/timer.h>
#include <ombri/workqueue.h>

struct srcu_struct;
struct srcu_node;

/* One CPU's share of a domain. */
struct srcu_data {
	/* Entries and exits of readers per bank on this CPU; only ever incremented. */
	unsigned long srcu_lock_count[2];
	unsigned long srcu_unlock_count[2];

	spinlock_t lock __aligned(64);
	struct rcu_segcblist srcu_cblist;
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	bool srcu_cblist_invoking;
	struct timer_list delay_work;
	struct work_struct work;
	struct rcu_head srcu_barrier_head;
	struct srcu_node *mynode;
	unsigned long grpmask;
	int cpu;
	struct srcu_struct *ssp;
} __aligned(64);

struct srcu_node {
	spinlock_t lock;
	/* By grace-period count mod 4: the furthest grace period with callbacks below, its low
	 * bits set once it ended; at a leaf, which of its CPUs have them. */
	unsigned long srcu_have_cbs[4];
	unsigned long srcu_data_have_cbs[4];
	unsigned long srcu_gp_seq_needed_exp;
	struct srcu_node *srcu_parent;
	int grplo;
	int grphi;
};

struct srcu_struct {
	struct srcu_node node[RCU_MAX_NODES];
	struct srcu_node *level[RCU_NUM_LVLS];
	struct mutex srcu_cb_mutex;
	spinlock_t lock;
	struct mutex srcu_gp_mutex;
	unsigned int srcu_idx;
	unsigned long srcu_gp_seq;
	/* All ones in a static domain: its fields are set up at the first use. */
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	unsigned long srcu_last_gp_end;
	struct srcu_data *sda;
	unsigned long srcu_barrier_seq;
	struct mutex srcu_barrier_mutex;
	struct completion srcu_barrier_completion;
	atomic_t srcu_barrier_cpu_cnt;
	/* Runs the grace-period state machine; its item's list link keeps the domain on the
	 * boot list while the queues do not exist yet. */
	struct delayed_work work;
	/* The per-CPU data was placed at build time: cleanup does not free it. */
	bool sda_is_static;
	/* Passes of the state machine in a row that retried at once and found the grace
	 * period where they left it; only the domain's work item touches it. */
	unsigned int srcu_n_exp_nodelay;
};

#define SRCU_STATE_IDLE		0
#define SRCU_STATE_SCAN1	1
#define SRCU_STATE_SCAN2	2

/* A domain placed at build time, with its per-CPU data beside it. */
#define __SRCU_STRUCT_INIT(name, pcpu_name) \
	{ \
		.lock = __SPIN_LOCK_UNLOCKED(name.lock), \
		.srcu_gp_seq_needed = ~0UL, \
		.sda = &pcpu_name, \
	}
#define __DEFINE_SRCU(name, is_static) \
	static DEFINE_PER_CPU(struct srcu_data, name##_srcu_data); \
	is_static struct srcu_struct name = __SRCU_STRUCT_INIT(name, name##_srcu_data)
#define DEFINE_SRCU(name) __DEFINE_SRCU(name, /* not static */)
#define DEFINE_STATIC_SRCU(name) __DEFINE_SRCU(name, static)

__BEGIN_DECLS
/* The boot step sets it once the queues exist; domains that wanted a grace period before
 * wait on the boot list until then. */
extern bool srcu_ready;
extern unsigned long srcu_exp_holdoff;

int init_srcu_struct(struct srcu_struct *ssp);
void cleanup_srcu_struct(struct srcu_struct *ssp);
int __srcu_read_lock(struct srcu_struct *ssp);
void __srcu_read_unlock(struct srcu_struct *ssp, int idx);
void call_srcu(struct srcu_struct *ssp, struct rcu_head *rhp, rcu_callback_t func);
void synchronize_srcu(struct srcu_struct *ssp);
void synchronize_srcu_expedited(struct srcu_struct *ssp);
void srcu_barrier(struct srcu_struct *ssp);
unsigned long srcu_batches_completed(struct srcu_struct *ssp);
void srcutorture_get_gp_data(int test_type, struct srcu_struct *ssp, int *flags, unsigned long *gp_seq);
void srcu_torture_stats_print(struct srcu_struct *ssp, const char *tt, const char *tf);
/* The boot step: queues the work of every domain on the boot list. */
void srcu_init(void);
__END_DECLS

static inline int srcu_read_lock(struct srcu_struct *ssp) { return __srcu_read_lock(ssp); }
static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }

#define srcu_dereference(p, ssp) rcu_dereference(p)
#define srcu_dereference_check(p, ssp, c) rcu_dereference(p)

#endif
