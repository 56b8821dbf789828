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
/* The boot's milestones change nothing in these semantics. */
static inline void rcu_scheduler_starting(void) {}
static inline void rcu_end_inkernel_boot(void) {}

#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference_raw(p) rcu_dereference(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_check(p, c) rcu_dereference(p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

#endif
