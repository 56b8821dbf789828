/* Read-copy-update: readers that cost two per-task counter operations, updaters that wait
 * for (or defer work to the end of) a grace period, and the hooks through which the
 * scheduler, the tick, the idle loop and interrupt entry tell RCU where a CPU is.
 *
 * A reader may be preempted: a task preempted inside its read-side section is queued on its
 * CPU's leaf of the node tree and holds the grace periods that began before its section
 * until it leaves. Idle CPUs are known to RCU without waking them (the dynticks counter). */
#ifndef OMBRI_RCUPDATE_H
#define OMBRI_RCUPDATE_H

#include <ombri/types.h>
#include <ombri/task_offsets.h>
#include <asm/barrier.h>
#include <asm/current.h>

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

#define RCU_SCHEDULER_INACTIVE	0
#define RCU_SCHEDULER_INIT	1
#define RCU_SCHEDULER_RUNNING	2

typedef void (*call_rcu_func_t)(struct rcu_head *head, rcu_callback_t func);

__BEGIN_DECLS
/* What the outermost unlock does when the task's special word is set. */
void rcu_read_unlock_slowpath(struct task_struct *t);

/* Sleeps until a full grace period has elapsed. */
void synchronize_rcu(void);
void synchronize_rcu_expedited(void);
/* Runs func(head) after a grace period, from softirq context; any context may queue. */
void call_rcu(struct rcu_head *head, rcu_callback_t func);
/* As call_rcu, but func is the offset of head in a kmalloc'ed object that is then freed. */
void kfree_call_rcu(struct rcu_head *head, rcu_callback_t func);
/* Waits until every callback queued so far on any CPU has run. */
void rcu_barrier(void);
unsigned long get_state_synchronize_rcu(void);
void cond_synchronize_rcu(unsigned long oldstate);
void rcu_force_quiescent_state(void);
unsigned long rcu_get_gp_seq(void);
int rcu_get_gp_kthreads_prio(void);
void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gp_seq);

/* The hooks. The scheduler, with interrupts off, before every switch (preempt: the task
 * is being preempted). */
void rcu_note_context_switch(bool preempt);
void rcu_softirq_qs(void);
/* The scheduling-clock tick; user: it interrupted user mode. */
void rcu_clock_tick(int user);
void rcu_idle_enter(void);
void rcu_idle_exit(void);
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_irq_enter_irqson(void);
void rcu_irq_exit_irqson(void);
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
bool rcu_is_watching(void);
/* Tickless idle: 1 when callbacks are ready now, else 0 and when RCU wants the tick. */
int rcu_needs_cpu(u64 basemono, u64 *nextevt);
void exit_rcu(void);

/* CPU hotplug steps. */
void rcu_cpu_starting(unsigned int cpu);
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
void rcu_report_dead(unsigned int cpu);
void rcutree_migrate_callbacks(int cpu);

extern int rcu_scheduler_active;
extern int rcu_expedited;
extern int rcu_normal;
extern int rcu_normal_after_boot;

void rcu_init(void);
/* rcu_init's first half, once: the node tree, the softirq and the CPUs already up. */
void rcu_init_tree(void);
/* The boot starts the grace-period thread from an early initcall (the host port by hand). */
int rcu_spawn_gp_kthread(void);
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
/* Stall reports stay quiet while a SysRq key is handled, which can hold a CPU for long. */
void rcu_sysrq_start(void);
void rcu_sysrq_end(void);
/* The grace-period thread's state and each CPU's lag, on the console. */
void show_rcu_gp_kthreads(void);
__END_DECLS

/* The nesting an outermost unlock parks at while it looks at the special word. */
#define RCU_NEST_BIAS 0x7fffffff

/* The read side is inline. This header sits below the one that defines the task record, so
 * it reaches the running task's nesting count and special word at their fixed offsets,
 * which <ombri/sched.h> checks against the record. */
static __always_inline int *rcu_nesting_of(struct task_struct *t)
{
	return (int *)((char *)t + TSK_RCU_READ_LOCK_NESTING);
}

static __always_inline union rcu_special *rcu_special_of(struct task_struct *t)
{
	return (union rcu_special *)((char *)t + TSK_RCU_READ_UNLOCK_SPECIAL);
}

static __always_inline void __rcu_read_lock(void)
{
	++*rcu_nesting_of(get_current());
	barrier(); // the section's accesses stay inside it
}

static __always_inline void __rcu_read_unlock(void)
{
	struct task_struct *t = get_current();
	int *nesting = rcu_nesting_of(t);
	if (*nesting != 1) {
		--*nesting;
		return;
	}
	barrier(); // the section's accesses stay inside it
	// An interrupt that reads in between sees a negative nesting and does not recurse here.
	*nesting = -RCU_NEST_BIAS;
	barrier();
	if (unlikely(READ_ONCE(rcu_special_of(t)->s)))
		rcu_read_unlock_slowpath(t);
	barrier();
	*nesting = 0;
}

static __always_inline void rcu_read_lock(void) { __rcu_read_lock(); }
static __always_inline void rcu_read_unlock(void) { __rcu_read_unlock(); }

/* Objects freed by kfree_call_rcu carry the head's offset in func: a value no function
 * lives at. */
#define __is_kfree_rcu_offset(offset) ((offset) < 4096)
#define kfree_rcu(ptr, rhf) \
	do { \
		static_assert(__builtin_offsetof(__typeof__(*(ptr)), rhf) < 4096, "rcu_head too deep"); \
		kfree_call_rcu(&(ptr)->rhf, (rcu_callback_t)(unsigned long)__builtin_offsetof(__typeof__(*(ptr)), rhf)); \
	} while (0)

#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference_raw(p) rcu_dereference(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_check(p, c) rcu_dereference(p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

#endif
