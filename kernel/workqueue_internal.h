// The workqueue's own records, shared by its three files: the interface (workqueue.cpp), the
// pools that run the items (workqueue_pool.cpp) and the unbound pools with attributes and
// freezing (workqueue_unbound.cpp).
//
// Lock order: CPU hotplug read lock, wq_pool_mutex, a workqueue's mutex, a pool's lock, then
// wq_mayday_lock. wq_pool_attach_mutex is never taken under a pool's lock.
#pragma once

#include <ombri/workqueue.h>
#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/idr.h>
#include <ombri/mutex.h>
#include <ombri/spinlock.h>
#include <ombri/wait.h>

struct wq_worker;
struct pool_workqueue;

enum {
	POOL_MANAGER_ACTIVE = 1 << 0,
	POOL_DISASSOCIATED = 1 << 2,

	WORKER_DIE = 1 << 1,
	WORKER_IDLE = 1 << 2,
	WORKER_PREP = 1 << 3,
	WORKER_CPU_INTENSIVE = 1 << 6,
	WORKER_UNBOUND = 1 << 7,
	WORKER_REBOUND = 1 << 8,
	WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,

	NR_STD_WORKER_POOLS = 2,
	BUSY_WORKER_HASH_ORDER = 6,
	UNBOUND_POOL_HASH_ORDER = 6,
	MAX_IDLE_WORKERS_RATIO = 4,
	IDLE_WORKER_TIMEOUT = 300 * 250,
	MAYDAY_INITIAL_TIMEOUT = 2,
	MAYDAY_INTERVAL = 25,
	CREATE_COOLDOWN = 250,
	RESCUER_NICE_LEVEL = -20,
	HIGHPRI_NICE_LEVEL = -20,
};
static_assert(WORKER_NOT_RUNNING == 0x1c8, "the exempt flags");

struct wq_worker_pool {
	raw_spinlock_t lock;
	int cpu;
	int node;
	int id;
	unsigned int flags;
	unsigned long watchdog_ts;
	struct list_head worklist;
	int nr_workers;
	int nr_idle;
	struct list_head idle_list;
	struct timer_list idle_timer;
	struct timer_list mayday_timer;
	struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];
	struct wq_worker *manager;
	struct list_head workers;
	struct completion *detach_completion;
	struct ida worker_ida;
	struct workqueue_attrs *attrs;
	struct hlist_node hash_node;
	int refcnt;
	// Changed by the scheduler's calls without the lock: kept off the lock's cache line.
	char pad_running[64];
	atomic_t nr_running;
	char pad_after[60];
	struct rcu_head rcu;
};

struct wq_worker {
	union {
		struct list_head entry;
		struct hlist_node hentry;
	};
	struct work_struct *current_work;
	work_func_t current_func;
	struct pool_workqueue *current_pwq;
	struct list_head scheduled;
	struct task_struct *task;
	struct wq_worker_pool *pool;
	struct list_head node;
	unsigned long last_active;
	unsigned int flags;
	int id;
	int sleeping;
	char desc[WORKER_DESC_LEN];
	struct workqueue_struct *rescue_wq;
	work_func_t last_func;
};

// Allocated 256-byte aligned (the "pool_workqueue" cache), so that a pointer to one leaves the
// data word's low byte for flags. The type itself carries no such alignment: lists walk
// through their heads as if they were entries.
struct pool_workqueue {
	struct wq_worker_pool *pool;
	struct workqueue_struct *wq;
	int work_color;
	int flush_color;
	int refcnt;
	int nr_in_flight[WORK_NR_COLORS];
	int nr_active;
	int max_active;
	struct list_head delayed_works;
	struct list_head pwqs_node;
	struct list_head mayday_node;
	struct work_struct unbound_release_work;
	struct rcu_head rcu;
};

struct wq_flusher {
	struct list_head list;
	int flush_color;
	struct completion done;
};

struct workqueue_struct {
	struct list_head pwqs;
	struct list_head list;
	struct mutex mutex;
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	struct wq_flusher *first_flusher;
	struct list_head flusher_queue;
	struct list_head flusher_overflow;
	struct list_head maydays;
	struct wq_worker *rescuer;
	int nr_drainers;
	int saved_max_active;
	struct workqueue_attrs *unbound_attrs;
	struct pool_workqueue *dfl_pwq;
	void *wq_dev;
	char name[WORKER_DESC_LEN];
	struct rcu_head rcu;
	unsigned int flags;
	// Per-CPU queues: the pool_workqueue of each CPU, indexed by CPU number.
	struct pool_workqueue **cpu_pwqs;
	struct pool_workqueue *numa_pwq_tbl[1];
};

// The barrier a flush queues behind the item it waits for.
struct wq_barrier {
	struct work_struct work;
	struct completion done;
	struct task_struct *task;
};

__BEGIN_DECLS
extern struct mutex wq_pool_mutex;
extern struct mutex wq_pool_attach_mutex;
extern raw_spinlock_t wq_mayday_lock;
extern struct list_head workqueues;
extern bool workqueue_freezing;
extern bool wq_online;
extern struct wq_worker_pool wq_cpu_pools[NR_CPUS][NR_STD_WORKER_POOLS];
extern struct idr worker_pool_idr;
extern struct cpumask wq_unbound_cpumask;
extern struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
extern struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
extern struct kmem_cache *pwq_cache;
extern struct wait_queue_head wq_manager_wait;

// The pool side (workqueue_pool.cpp).
int wq_worker_loop(void *arg);
int wq_rescuer_loop(void *arg);
void wq_run_one_work(struct wq_worker *worker, struct work_struct *work);
void wq_worker_enter_idle(struct wq_worker *worker);
void wq_pwq_dec_nr_in_flight(struct pool_workqueue *pwq, int color);
void wq_pwq_activate_delayed(struct work_struct *work);
bool wq_is_chained_work(struct workqueue_struct *wq);
void wq_pool_idle_timeout(struct timer_list *t);
void wq_pool_mayday_timeout(struct timer_list *t);
void wq_move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp);
struct wq_worker *wq_find_worker_executing_work(struct wq_worker_pool *pool, struct work_struct *work);
void wq_destroy_worker(struct wq_worker *worker);
void wq_worker_detach_from_pool(struct wq_worker *worker);
void wq_worker_attach_to_pool(struct wq_worker *worker, struct wq_worker_pool *pool);
bool wq_too_many_workers(struct wq_worker_pool *pool);
void wq_wake_up_worker(struct wq_worker_pool *pool);
bool wq_need_more_worker(struct wq_worker_pool *pool);
bool wq_keep_working(struct wq_worker_pool *pool);
void wq_worker_set_flags(struct wq_worker *worker, unsigned int flags);
void wq_worker_clr_flags(struct wq_worker *worker, unsigned int flags);

// The interface side (workqueue.cpp).
struct wq_worker *wq_create_worker(struct wq_worker_pool *pool);
struct wq_worker *wq_current_worker(void);
int wq_init_rescuer(struct workqueue_struct *wq);
void wq_insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head,
		    unsigned int extra_flags);
void wq_get_pwq(struct pool_workqueue *pwq);
void wq_put_pwq(struct pool_workqueue *pwq);
void wq_put_pwq_unlocked(struct pool_workqueue *pwq);
void wq_adjust_pwq_max_active(struct pool_workqueue *pwq);
void wq_barrier_func(struct work_struct *work);
int wq_cancel_waitq_func(struct wait_queue_entry *wait, unsigned mode, int sync, void *key);
int wq_clamp_active_limit(int max_active, unsigned int flags, const char *name);

// The unbound side (workqueue_unbound.cpp).
int wq_init_worker_pool(struct wq_worker_pool *pool);
struct wq_worker_pool *wq_get_unbound_pool(const struct workqueue_attrs *attrs);
void wq_put_unbound_pool(struct wq_worker_pool *pool);
int wq_alloc_and_link_unbound_pwqs(struct workqueue_struct *wq);
int wq_apply_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);
void wq_copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from);
bool wq_attrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b);
void wq_pwq_unbound_release_workfn(struct work_struct *work);
void wq_init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct wq_worker_pool *pool);
void wq_link_pwq(struct pool_workqueue *pwq);
void wq_update_unbound_for_cpu(unsigned int cpu, bool online);
void wq_create_unbound_first_workers(void);
bool wq_destroy_worker_locked(struct wq_worker *worker);

// The settings files of WQ_SYSFS queues and of the bus (unbound mask), for the sysfs
// interface to call: text length or bytes taken, or a negative error.
ssize_t wq_sysfs_per_cpu_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_sysfs_max_active_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_sysfs_max_active_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_sysfs_pool_ids_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_sysfs_nice_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_sysfs_nice_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_sysfs_cpumask_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_sysfs_cpumask_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_sysfs_numa_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_sysfs_numa_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_unbound_cpumask_show(char *buf);
ssize_t wq_unbound_cpumask_store(const char *buf, size_t count);

// The queue's device on the "workqueue" bus: added at creation of a WQ_SYSFS queue, removed
// first thing at its destruction (nothing to do for a queue without one).
int workqueue_sysfs_register(struct workqueue_struct *wq);
void workqueue_sysfs_unregister(struct workqueue_struct *wq);
int wq_sysfs_init(void);
__END_DECLS

// Pools by CPU and priority; unbound pools are found by their attributes.
#define for_each_cpu_worker_pool(pool, cpu) \
	for ((pool) = &wq_cpu_pools[(cpu)][0]; (pool) < &wq_cpu_pools[(cpu)][NR_STD_WORKER_POOLS]; (pool)++)

static inline struct pool_workqueue *wq_work_pwq(unsigned long data)
{
	return (data & WORK_STRUCT_PWQ) ? (struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK) : nullptr;
}

static inline int wq_work_color(struct work_struct *work)
{
	return (int)((__atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_COLOR_MASK) >>
		     WORK_STRUCT_COLOR_SHIFT);
}

static inline int wq_work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

static inline unsigned long *wq_work_data_bits(struct work_struct *work) { return &work->data; }

static inline void wq_set_work_data(struct work_struct *work, unsigned long data, unsigned long flags)
{
	WARN_ON_ONCE(!work_pending(work));
	__atomic_store_n(&work->data, data | flags | 0UL, __ATOMIC_RELAXED);
}

static inline void wq_set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long extra)
{
	wq_set_work_data(work, (unsigned long)pwq, WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra);
}

static inline void wq_set_work_pool_and_keep_pending(struct work_struct *work, int pool_id)
{
	wq_set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

static inline void wq_set_work_pool_and_clear_pending(struct work_struct *work, int pool_id)
{
	// The item's own stores before it runs are seen by whoever queues it again after PENDING
	// clears, and this store before anything the function does.
	smp_wmb();
	__atomic_store_n(&work->data, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, __ATOMIC_RELAXED);
	smp_mb();
}

static inline void wq_clear_work_data(struct work_struct *work)
{
	smp_wmb();
	__atomic_store_n(&work->data, WORK_STRUCT_NO_POOL, __ATOMIC_RELAXED);
}

static inline int wq_work_offq_pool_id(struct work_struct *work)
{
	unsigned long data = __atomic_load_n(&work->data, __ATOMIC_RELAXED);
	if (data & WORK_STRUCT_PWQ)
		return ((struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK))->pool->id;
	return (int)(data >> WORK_OFFQ_POOL_SHIFT);
}

static inline bool wq_work_is_canceling(struct work_struct *work)
{
	unsigned long data = __atomic_load_n(&work->data, __ATOMIC_RELAXED);
	return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

// The pool the item last ran in or is queued on, or null.
struct wq_worker_pool *wq_get_work_pool(struct work_struct *work);

static inline bool wq_pool_is_unbound(const struct wq_worker_pool *pool) { return pool->cpu < 0; }
