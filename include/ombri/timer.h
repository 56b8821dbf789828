/* The timer wheel: callbacks that run on a jiffy, never early, late by at most the
 * granularity of the wheel level the timer lands in. */
#ifndef OMBRI_TIMER_H
#define OMBRI_TIMER_H

#include <ombri/types.h>
#include <ombri/list.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/spinlock.h>
#include <ombri/percpu.h>

struct timer_list {
	/* Pending exactly while entry.pprev is non-null. */
	struct hlist_node entry;
	unsigned long expires;
	void (*function)(struct timer_list *);
	u32 flags;
	u64 reserved[2];
};

#define TIMER_CPUMASK 0x0003FFFFU
#define TIMER_MIGRATING 0x00040000U
#define TIMER_BASEMASK (TIMER_CPUMASK | TIMER_MIGRATING)
#define TIMER_DEFERRABLE 0x00080000U
#define TIMER_PINNED 0x00100000U
#define TIMER_IRQSAFE 0x00200000U
#define TIMER_INIT_FLAGS (TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE)
#define TIMER_ARRAYSHIFT 22
#define TIMER_ARRAYMASK 0xFFC00000U

/* Nine levels of 64 buckets; level n has granularity 8^n jiffies. */
#define LVL_CLK_SHIFT 3
#define LVL_BITS 6
#define LVL_SIZE (1U << LVL_BITS)
#define LVL_DEPTH 9
#define WHEEL_SIZE (LVL_SIZE * LVL_DEPTH)
#define LVL_SHIFT(n) ((n) * LVL_CLK_SHIFT)
#define LVL_GRAN(n) (1UL << LVL_SHIFT(n))
#define LVL_START(n) ((LVL_SIZE - 1) << (((n) - 1) * LVL_CLK_SHIFT))
#define WHEEL_TIMEOUT_CUTOFF (LVL_START(LVL_DEPTH))
#define WHEEL_TIMEOUT_MAX (WHEEL_TIMEOUT_CUTOFF - LVL_GRAN(LVL_DEPTH - 1))
#define NEXT_TIMER_MAX_DELTA ((1UL << 30) - 1)

struct timer_base {
	raw_spinlock_t lock;
	struct timer_list *running;
	unsigned long base_clk;
	unsigned long next_due;
	u32 cpu;
	bool idle;
	bool clk_stale;
	unsigned long pending_bits[WHEEL_SIZE / 64];
	struct hlist_head buckets[WHEEL_SIZE];
} __aligned(64);

/* Index into a CPU's pair of bases. */
#define BASE_STD 0
#define BASE_DEF 1
typedef struct timer_base timer_base_pair[2];

struct softirq_action;
struct work_struct;

__BEGIN_DECLS
void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, void *key);
int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int timer_reduce(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int del_timer(struct timer_list *timer);
int try_to_del_timer_sync(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

u64 timer_wheel_next_event(unsigned long basej, u64 basem);
void timer_base_leave_idle(void);
bool check_pending_deferrable_timers(int cpu);
/* Per tick: runs the hrtimer queues and raises the timer softirq when a base is due. */
void run_local_timers(void);
/* Per tick on every CPU: the local timers, interrupt work and the scheduler's tick. */
void update_process_times(int user_tick);
/* The timer softirq's action: runs this CPU's due timers. */
void timer_softirq_action(struct softirq_action *h);

int timers_prepare_cpu(unsigned int cpu);
int timers_dead_cpu(unsigned int cpu);
void timer_quiesce_cpu(void *cpup);
void init_timers(void);

DECLARE_PER_CPU(timer_base_pair, cpu_timer_bases);
extern struct timer_base timer_base_deferrable;
extern int sysctl_timer_migration;
extern bool timer_migration_switch;
extern bool timer_nohz_switch;
/* Recomputes the migration switch; run by the tick layer when tickless mode starts. */
void timer_switches_update_work(struct work_struct *work);
__END_DECLS

/* A statically defined timer, on the boot CPU until it is first armed. */
#define __TIMER_INITIALIZER(_function, _flags) { { NULL, NULL }, 0, (_function), (_flags), { 0, 0 } }
#define DEFINE_TIMER(_name, _function) struct timer_list _name = __TIMER_INITIALIZER(_function, 0)

#define timer_setup(timer, callback, flags) init_timer_key((timer), (callback), (flags), NULL, NULL)
#define from_timer(var, callback_timer, timer_fieldname) \
	container_of(callback_timer, __typeof__(*var), timer_fieldname)

static inline bool timer_pending(const struct timer_list *timer)
{
	return READ_ONCE(timer->entry.pprev) != NULL;
}

#endif
