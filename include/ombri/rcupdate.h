/* Read-copy-update.
 *
 * PLACEHOLDER: early-boot semantics under the final names until RCU lands: one CPU and no
 * readers to wait for, so a grace period is over at once and callbacks run immediately.
 * Only correct while no reader can run concurrently with an updater. */
#ifndef OMBRI_RCUPDATE_H
#define OMBRI_RCUPDATE_H

#include <ombri/types.h>
#include <asm/barrier.h>

struct rcu_head {
	struct rcu_head *next;
	void (*func)(struct rcu_head *head);
};
typedef void (*rcu_callback_t)(struct rcu_head *head);

static inline void rcu_read_lock(void) { barrier(); }
static inline void rcu_read_unlock(void) { barrier(); }
static inline void synchronize_rcu(void) { smp_mb(); }
/* Every CPU is always watched: there is no idle state RCU would ignore. */
static inline void rcu_irq_enter_irqson(void) { barrier(); }
static inline void rcu_irq_exit_irqson(void) { barrier(); }
static inline void rcu_irq_enter(void) { barrier(); }
static inline void rcu_irq_exit(void) { barrier(); }
/* No grace period waits for a CPU's quiescent states: ksoftirqd has none to report. */
static inline void rcu_softirq_qs(void) { barrier(); }
/* Callbacks run at once, so none is ever pending. */
static inline void rcu_barrier(void) { smp_mb(); }
static inline void call_rcu(struct rcu_head *head, rcu_callback_t func) { smp_mb(); func(head); }

#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference_raw(p) rcu_dereference(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_check(p, c) rcu_dereference(p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

/* Built (kernel/rcu/update.cpp): boot set-up, the boot phases and the expediting switches;
 * the synchronous wait on callback-based grace periods is in <ombri/rcupdate_wait.h>. */

#define RCU_SCHEDULER_INACTIVE	0
#define RCU_SCHEDULER_INIT	1
#define RCU_SCHEDULER_RUNNING	2

typedef void (*call_rcu_func_t)(struct rcu_head *head, rcu_callback_t func);

__BEGIN_DECLS
extern int rcu_scheduler_active;
extern int rcu_expedited;
extern int rcu_normal;
extern int rcu_normal_after_boot;

void rcu_init(void);
void rcu_scheduler_starting(void);
void rcu_end_inkernel_boot(void);
bool rcu_gp_is_normal(void);
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
/* Tasks RCU: grace periods that end once every task has switched voluntarily. */
void call_rcu_tasks(struct rcu_head *head, rcu_callback_t func);
void synchronize_rcu_tasks(void);
void rcu_barrier_tasks(void);
void exit_tasks_rcu_start(void);
void exit_tasks_rcu_finish(void);
extern int rcu_task_stall_timeout;
void do_trace_rcu_torture_read(const char *rcutorturename, struct rcu_head *rhp, unsigned long secs,
			       unsigned long c_old, unsigned long c);
__END_DECLS

#endif
