/* Read-copy-update.
 *
 * PLACEHOLDER: the smallest form that holds with several CPUs, under the final names, until
 * RCU lands (that work replaces this header and kernel/rcu_placeholder.cpp). A reader keeps
 * preemption off, so a CPU that passes through the scheduler holds no reader that began
 * before; a grace period waits until every other online CPU has done so. Callbacks run from
 * a work item after such a wait, never from inside the caller's own read section. */
#ifndef OMBRI_RCUPDATE_H
#define OMBRI_RCUPDATE_H

#include <ombri/types.h>
#include <asm/barrier.h>

struct rcu_head {
	struct rcu_head *next;
	void (*func)(struct rcu_head *head);
};
typedef void (*rcu_callback_t)(struct rcu_head *head);

/* What the outermost rcu_read_unlock of a task still has to do: leave its leaf's list of
 * blocked readers, report a quiescent state the grace period asked for, the expedited hint,
 * a report deferred because it could not be made at once. */
union rcu_special {
	struct {
		u8 blocked;
		u8 need_qs;
		u8 exp_hint;
		u8 deferred_qs;
	} b;
	u32 s;
};

__BEGIN_DECLS
/* Waits until every other online CPU has passed through the scheduler; may sleep. */
void synchronize_rcu(void);
/* Runs func(head) after a grace period, from process context. */
void call_rcu(struct rcu_head *head, rcu_callback_t func);
/* Waits until every callback queued so far has run. */
void rcu_barrier(void);
/* The scheduler's report that this CPU holds no reader now. */
void rcu_note_context_switch(void);
/* A read section keeps preemption off (out of line: this header sits below the ones that
 * define the preemption count). */
void __rcu_read_lock(void);
void __rcu_read_unlock(void);
__END_DECLS

static inline void rcu_read_lock(void) { __rcu_read_lock(); }
static inline void rcu_read_unlock(void) { __rcu_read_unlock(); }
/* Every CPU is always watched: there is no idle state RCU would ignore. */
static inline void rcu_irq_enter_irqson(void) { barrier(); }
static inline void rcu_irq_exit_irqson(void) { barrier(); }
static inline void rcu_irq_enter(void) { barrier(); }
static inline void rcu_irq_exit(void) { barrier(); }
/* No grace period waits for a CPU's quiescent states: ksoftirqd has none to report. */
static inline void rcu_softirq_qs(void) { barrier(); }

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
