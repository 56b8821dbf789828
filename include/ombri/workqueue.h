/* Deferred work: a caller embeds a work_struct (or delayed_work, rcu_work, execute_work) in
 * its own object and hands it to a workqueue; a worker thread of one of the worker pools
 * runs it in task context, where it may sleep. Per-CPU queues run an item on the CPU that
 * queued it (or the one named), unbound queues on pools shared by queues of equal attributes.
 * kernel/workqueue.cpp queues, flushes and cancels; kernel/workqueue_pool.cpp runs the
 * pools; kernel/workqueue_unbound.cpp keeps unbound pools, attributes and freezing. */
#ifndef OMBRI_WORKQUEUE_H
#define OMBRI_WORKQUEUE_H

#include <ombri/types.h>
#include <ombri/list.h>
#include <ombri/timer.h>
#include <ombri/rcupdate.h>
#include <ombri/cpumask.h>

struct work_struct;
struct workqueue_struct;
struct task_struct;
typedef void (*work_func_t)(struct work_struct *work);

/* The data word. On a queue (WORK_STRUCT_PWQ set) the bits above WORK_STRUCT_FLAG_BITS point
 * at the pool_workqueue; off a queue the bits from WORK_OFFQ_POOL_SHIFT hold the id of the pool
 * that last ran the item. */
enum {
	WORK_STRUCT_PENDING_BIT = 0,
	WORK_STRUCT_DELAYED_BIT = 1,
	WORK_STRUCT_PWQ_BIT = 2,
	WORK_STRUCT_LINKED_BIT = 3,
	WORK_STRUCT_COLOR_SHIFT = 4,
	WORK_STRUCT_COLOR_BITS = 4,
	WORK_NR_COLORS = 15,
	WORK_NO_COLOR = 15,
	WORK_STRUCT_FLAG_BITS = 8,
	WORK_OFFQ_CANCELING_BIT = 4,
	WORK_OFFQ_POOL_SHIFT = 5,
	WORK_CPU_UNBOUND = 32,
	WORK_BUSY_PENDING = 1,
	WORK_BUSY_RUNNING = 2,
	WORKER_DESC_LEN = 24,
};

#define WORK_STRUCT_PENDING (1UL << WORK_STRUCT_PENDING_BIT)
#define WORK_STRUCT_DELAYED (1UL << WORK_STRUCT_DELAYED_BIT)
#define WORK_STRUCT_PWQ (1UL << WORK_STRUCT_PWQ_BIT)
#define WORK_STRUCT_LINKED (1UL << WORK_STRUCT_LINKED_BIT)
#define WORK_STRUCT_COLOR_MASK (15UL << WORK_STRUCT_COLOR_SHIFT)
#define WORK_STRUCT_FLAG_MASK ((1UL << WORK_STRUCT_FLAG_BITS) - 1)
#define WORK_STRUCT_WQ_DATA_MASK (~WORK_STRUCT_FLAG_MASK)
#define WORK_OFFQ_CANCELING (1UL << WORK_OFFQ_CANCELING_BIT)
#define WORK_OFFQ_FLAG_MASK ((1UL << WORK_OFFQ_POOL_SHIFT) - 1)
#define WORK_OFFQ_POOL_NONE 0x7FFFFFFFUL
#define WORK_STRUCT_NO_POOL (WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT)

struct work_struct {
	unsigned long data;
	struct list_head entry;
	work_func_t func;
	u64 reserved[2];
};
static_assert(WORK_STRUCT_NO_POOL == 0xFFFFFFFE0UL, "no pool, off queue");

struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	struct workqueue_struct *wq;
	int cpu;
	u64 reserved[2];
};

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
	return container_of(work, struct delayed_work, work);
}

struct rcu_work {
	struct work_struct work;
	struct rcu_head rcu;
	struct workqueue_struct *wq;
};

struct execute_work {
	struct work_struct work;
};

struct workqueue_attrs {
	int nice;
	struct cpumask cpumask;
	bool no_numa;
};

enum {
	WQ_UNBOUND = 0x2,
	WQ_FREEZABLE = 0x4,
	WQ_MEM_RECLAIM = 0x8,
	WQ_HIGHPRI = 0x10,
	WQ_CPU_INTENSIVE = 0x20,
	WQ_SYSFS = 0x40,
	WQ_POWER_EFFICIENT = 0x80,
	__WQ_DRAINING = 0x10000,
	__WQ_ORDERED = 0x20000,
	__WQ_LEGACY = 0x40000,
	__WQ_ORDERED_EXPLICIT = 0x80000,
	WQ_MAX_ACTIVE = 512,
	WQ_MAX_UNBOUND_PER_CPU = 4,
	WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
};

#define __WORK_INITIALIZER(n, f) { WORK_STRUCT_NO_POOL, LIST_HEAD_INIT((n).entry), (f), { 0, 0 } }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)
#define INIT_WORK(w, f) \
	do { \
		(w)->data = WORK_STRUCT_NO_POOL; \
		INIT_LIST_HEAD(&(w)->entry); \
		(w)->func = (f); \
	} while (0)
#define INIT_WORK_ONSTACK(w, f) INIT_WORK(w, f)

#define __INIT_DELAYED_WORK(w, f, tflags) \
	do { \
		INIT_WORK(&(w)->work, (f)); \
		timer_setup(&(w)->timer, delayed_work_timer_fn, (tflags) | TIMER_IRQSAFE); \
	} while (0)
#define INIT_DELAYED_WORK(w, f) __INIT_DELAYED_WORK(w, f, 0)
#define INIT_DELAYED_WORK_ONSTACK(w, f) INIT_DELAYED_WORK(w, f)
#define INIT_DEFERRABLE_WORK(w, f) __INIT_DELAYED_WORK(w, f, TIMER_DEFERRABLE)
#define INIT_RCU_WORK(w, f) INIT_WORK(&(w)->work, (f))

#define work_pending(w) ((__atomic_load_n(&(w)->data, __ATOMIC_RELAXED) & WORK_STRUCT_PENDING) != 0)
#define delayed_work_pending(w) work_pending(&(w)->work)

__BEGIN_DECLS
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;

void delayed_work_timer_fn(struct timer_list *t);

/* Queueing: false when the item was pending already. Any context. */
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
/* Re-arms whatever the item's state: true when it was pending before. */
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork);

/* Waiting and cancelling; these sleep. flush_work waits for the last queueing to finish
 * running: true when it had to wait. */
bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
bool flush_rcu_work(struct rcu_work *rwork);
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
void flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);

int schedule_on_each_cpu(work_func_t func);
int execute_in_process_context(work_func_t fn, struct execute_work *ew);
long work_on_cpu(int cpu, long (*fn)(void *), void *arg);
/* As work_on_cpu with CPUs kept from going; -ENODEV for a CPU that is not online. */
long work_on_cpu_safe(int cpu, long (*fn)(void *), void *arg);

__printf(1, 4) struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);
void destroy_workqueue(struct workqueue_struct *wq);
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);
struct workqueue_attrs *alloc_workqueue_attrs(void);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);
int workqueue_set_unbound_cpumask(struct cpumask *cpumask);

struct work_struct *current_work(void);
bool current_is_workqueue_rescuer(void);
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
unsigned int work_busy(struct work_struct *work);
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
void print_worker_info(const char *log_lvl, struct task_struct *task);
void wq_worker_comm(char *buf, size_t size, struct task_struct *task);
void show_workqueue_state(void);

/* The system's freeze: freezable queues stop activating items until the thaw. */
void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);

/* CPU hotplug steps ("workqueue:prepare", "workqueue:online", "workqueue:offline"). */
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);

/* The scheduler's calls for tasks with PF_WQ_WORKER: before one blocks, after it runs again. */
void wq_sched_worker_blocks(struct task_struct *task);
void wq_sched_worker_wakes(struct task_struct *task);
work_func_t wq_sched_worker_last_func(struct task_struct *task);

/* Start-up: the pools and system queues (before interrupts are on), then the first workers
 * once kernel threads can be made. Until workqueue_init, queued items wait. */
void workqueue_init_early(void);
int workqueue_init(void);
__END_DECLS

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool schedule_work_on(int cpu, struct work_struct *work) { return queue_work_on(cpu, system_wq, work); }
static inline bool schedule_work(struct work_struct *work) { return queue_work(system_wq, work); }
static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}
static inline void flush_scheduled_work(void) { flush_workqueue(system_wq); }

#define alloc_ordered_workqueue(fmt, flags, ...) \
	alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | __WQ_ORDERED_EXPLICIT | (flags), 1, ##__VA_ARGS__)
#define create_workqueue(name) alloc_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, 1, (name))
#define create_freezable_workqueue(name) \
	alloc_workqueue("%s", __WQ_LEGACY | WQ_FREEZABLE | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) alloc_ordered_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, name)

#endif
