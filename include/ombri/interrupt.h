/* Interrupt handlers as drivers see them: actions, their flags, installing and removing
 * them, and controlling an installed line. */
#ifndef OMBRI_INTERRUPT_H
#define OMBRI_INTERRUPT_H

#include <ombri/atomic.h>
#include <ombri/bitops.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/irqreturn.h>
#include <ombri/kref.h>
#include <ombri/workqueue.h>

/* The four trigger types are separate bits and this one is zero, so test for it by comparing flags
   & IRQF_TRIGGER_MASK with 0; a plain AND with IRQF_TRIGGER_NONE can't succeed. */
#define IRQF_TRIGGER_NONE 0x00000000U
#define IRQF_TRIGGER_RISING 0x00000001U
#define IRQF_TRIGGER_FALLING 0x00000002U
#define IRQF_TRIGGER_HIGH 0x00000004U
#define IRQF_TRIGGER_LOW 0x00000008U
#define IRQF_TRIGGER_MASK (IRQF_TRIGGER_HIGH | IRQF_TRIGGER_LOW | IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING)
#define IRQF_TRIGGER_PROBE 0x00000010U
#define IRQF_SHARED 0x00000080U
#define IRQF_PROBE_SHARED 0x00000100U
#define __IRQF_TIMER 0x00000200U
#define IRQF_PERCPU 0x00000400U
#define IRQF_NOBALANCING 0x00000800U
#define IRQF_IRQPOLL 0x00001000U
#define IRQF_ONESHOT 0x00002000U
#define IRQF_NO_SUSPEND 0x00004000U
#define IRQF_FORCE_RESUME 0x00008000U
#define IRQF_NO_THREAD 0x00010000U
#define IRQF_EARLY_RESUME 0x00020000U
#define IRQF_COND_SUSPEND 0x00040000U
/* Three bits, 0x200 | 0x4000 | 0x10000 = 0x14200. A non-zero AND with IRQF_TIMER doesn't prove a
   timer, because IRQF_NO_SUSPEND alone also matches; __IRQF_TIMER is the bit that tells them
   apart. */
#define IRQF_TIMER (__IRQF_TIMER | IRQF_NO_SUSPEND | IRQF_NO_THREAD)

/* As a number: the interrupt is not wired to anything. */
#define IRQ_NOTCONNECTED (1U << 31)

enum {
	IRQC_IS_HARDIRQ = 0,
	IRQC_IS_NESTED,
};

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

struct task_struct;

/* One installed handler of a line. */
struct irqaction {
	irq_handler_t handler;
	void *dev_id;
	void *percpu_dev_id;
	struct irqaction *next;
	irq_handler_t thread_fn;
	struct task_struct *thread;
	struct irqaction *secondary;
	unsigned int irq;
	/* Narrower than the unsigned long flags the request functions take, so an IRQF_ bit has to
	   stay within the low 32 bits. */
	unsigned int flags;
	unsigned long thread_flags;
	unsigned long thread_mask;
	const char *name;
	struct proc_dir_entry *dir;
} __aligned(64);
/* The fields take 96 bytes and the 64-byte alignment rounds that up to 128. The first 64 bytes end
   exactly after flags; more than 32 bytes of new fields would push the record to 192 and fail
   here. */
static_assert(sizeof(struct irqaction) == 128, "actions are 128-byte records");

/* Told after every change of a line's affinity. */
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	struct work_struct work;
	void (*notify)(struct irq_affinity_notify *notify, const struct cpumask *mask);
	/* Receives the embedded kref, not the notifier, so an implementation has to get back to the
	   enclosing structure from the member's address. */
	void (*release)(struct kref *ref);
};

__BEGIN_DECLS
extern bool force_irqthreads;

irqreturn_t no_action(int irq, void *dev_id);

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
			 const char *name, void *dev_id);
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			    void *dev_id);
const void *free_irq(unsigned int irq, void *dev_id);
int setup_irq(unsigned int irq, struct irqaction *act);
void remove_irq(unsigned int irq, struct irqaction *act);
/* Around system sleep: every line not marked to stay on is quiesced, and back. */
void suspend_device_irqs(void);
void resume_device_irqs(void);
int can_request_irq(unsigned int irq, unsigned long irqflags);

int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev_id);
const void *free_nmi(unsigned int irq, void *dev_id);
void enable_nmi(unsigned int irq);
void disable_nmi_nosync(unsigned int irq);

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
			 void *percpu_dev_id);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
int setup_percpu_irq(unsigned int irq, struct irqaction *act);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);
int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name, void *percpu_dev_id);
int prepare_percpu_nmi(unsigned int irq);
void teardown_percpu_nmi(unsigned int irq);
void enable_percpu_nmi(unsigned int irq, unsigned int type);
void disable_percpu_nmi(unsigned int irq);
void free_percpu_nmi(unsigned int irq, void *percpu_dev_id);

void irq_wake_thread(unsigned int irq, void *dev_id);

void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);

int irq_set_irq_wake(unsigned int irq, unsigned int on);

bool irq_can_set_affinity(unsigned int irq);
bool irq_can_set_affinity_user(unsigned int irq);
int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force);
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force);
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m);
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state);
int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val);
int irq_set_parent(int irq, int parent_irq);

unsigned long probe_irq_on(void);
unsigned int probe_irq_mask(unsigned long val);
int probe_irq_off(unsigned long val);
__END_DECLS

static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			      void *dev)
{
	/* The NULL is thread_fn: a handler installed this way brings no threaded half. */
	return request_threaded_irq(irq, handler, NULL, flags, name, dev);
}
static inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
				     void *percpu_dev_id)
{
	/* Flags are fixed at 0; a caller that needs some has to use __request_percpu_irq itself. */
	return __request_percpu_irq(irq, handler, 0, devname, percpu_dev_id);
}
static inline int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask)
{
	return __irq_set_affinity(irq, cpumask, false);
}
static inline int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask)
{
	return __irq_set_affinity(irq, cpumask, true);
}
static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }

/* Tasklets: deferred functions run in softirq context on the CPU that scheduled them,
 * never on two CPUs at once. A disabled one (count non-zero) stays queued until enabled. */
struct tasklet_struct {
	/* A single link, so a tasklet can sit on one list at a time; the SCHED bit guards it against
	   being queued twice. */
	struct tasklet_struct *next;
	unsigned long state;
	/* Disables nest: each one adds 1 and needs its own tasklet_enable, and the tasklet may run
	   only at 0. */
	atomic_t count;
	void (*func)(unsigned long data);
	unsigned long data;
};
enum {
	/* These are bit numbers for the atomic bit operations, not masks: SCHED is value 1 in state
	   and RUN is value 2. */
	TASKLET_STATE_SCHED, /* queued */
	TASKLET_STATE_RUN,   /* running */
};
#define DECLARE_TASKLET(name, func, data) struct tasklet_struct name = { NULL, 0, ATOMIC_INIT(0), (func), (data) }
/* Starts with count 1, as if disabled once, so a single tasklet_enable lets it run. */
#define DECLARE_TASKLET_DISABLED(name, func, data) \
	struct tasklet_struct name = { NULL, 0, ATOMIC_INIT(1), (func), (data) }

__BEGIN_DECLS
/* Queue a tasklet whose SCHED bit the caller has just set. */
void __tasklet_schedule(struct tasklet_struct *t);
/* As with __tasklet_schedule, the SCHED bit must already be set; tasklet_hi_schedule does that. */
void __tasklet_hi_schedule(struct tasklet_struct *t);
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
/* Waits until the tasklet is neither queued nor running, and leaves it unqueued. */
void tasklet_kill(struct tasklet_struct *t);
/* Unlinks a tasklet from a dead CPU's list. */
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu);
/* Bracket every hardware interrupt. */
void irq_enter(void);
void irq_exit(void);
__END_DECLS

static inline void tasklet_schedule(struct tasklet_struct *t)
{
	/* Only the caller that turns the bit from 0 to 1 queues the tasklet. If two CPUs race here,
	   one sees 0 and links it, the other sees 1 and does nothing, so requests made while it is
	   queued merge into one run. */
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
	/* Tests the same bit as tasklet_schedule, so a tasklet already queued there is not moved to
	   the high-priority list. */
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}
static inline bool tasklet_trylock(struct tasklet_struct *t)
{
	/* True means the caller now owns the RUN bit and must release it with tasklet_unlock; on false
	   another CPU holds it and the caller must not clear it. */
	return !test_and_set_bit(TASKLET_STATE_RUN, &t->state);
}
static inline void tasklet_unlock(struct tasklet_struct *t)
{
	/* clear_bit alone gives no ordering. Without the barrier, a CPU that sees RUN clear could
	   still miss writes made by the run that just ended. */
	smp_mb__before_atomic();
	clear_bit(TASKLET_STATE_RUN, &t->state);
}
static inline void tasklet_unlock_wait(struct tasklet_struct *t)
{
	/* Spins without sleeping, so calling it from the tasklet's own function would never return:
	   RUN stays set until that function ends. */
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		cpu_relax();
}
static inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
	atomic_inc(&t->count);
	/* Orders the raised count before whatever follows, notably the RUN test in tasklet_disable.
	   This call doesn't wait, so a run already in progress may continue after it returns. */
	smp_mb__after_atomic();
}
/* Also waits for a run in progress on another CPU to end. */
static inline void tasklet_disable(struct tasklet_struct *t)
{
	/* The count must go up before the wait. In the other order, a new run could start between
	   seeing RUN clear and raising the count. */
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	/* Keeps the caller's later accesses from moving ahead of the RUN test, so they see what the
	   finished run wrote; it pairs with the barrier in tasklet_unlock. */
	smp_mb();
}
static inline void tasklet_enable(struct tasklet_struct *t)
{
	/* Makes the caller's earlier writes visible before the count drops, so a run that this permits
	   finds its data set up. After two disables, the first enable leaves the count at 1 and the
	   tasklet still disabled. */
	smp_mb__before_atomic();
	atomic_dec(&t->count);
}

#endif
