// PLACEHOLDER for the system workqueues, until worker pools land (that work deletes this
// file); see <ombri/workqueue.h>. One bound kernel thread per CPU runs that CPU's items.
#include <ombri/workqueue.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kasprintf.h>
#include <ombri/slab.h>
#include <ombri/timer.h>
#include <ombri/kthread.h>
#include <ombri/mutex.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/wait.h>

namespace {

struct workqueue_struct unbound_wq = { "events_unbound" };
struct workqueue_struct events_wq = { "events" };

// A CPU's list and its worker. Zero is an unlocked lock; the list head is made at the
// first use, under the lock.
struct worker_pool {
	raw_spinlock_t lock;
	struct list_head worklist;
	struct task_struct *worker;
	struct work_struct *current_work;
	// Items queued and items finished, ever.
	unsigned long nr_queued, nr_done;
};
worker_pool pools[NR_CPUS];

DEFINE_MUTEX(workers_mutex);
// Flushers wait here for any item to finish.
DECLARE_WAIT_QUEUE_HEAD(work_done);

unsigned long pool_lock(worker_pool *pool)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&pool->lock, flags);
	if (!pool->worklist.next)
		INIT_LIST_HEAD(&pool->worklist);
	return flags;
}

worker_pool *pool_of(struct work_struct *work)
{
	unsigned long cpu1 = READ_ONCE(work->data) >> WORK_STRUCT_CPU_SHIFT;
	return cpu1 ? &pools[cpu1 - 1] : nullptr;
}

// Takes the first item off the list and runs it; the pool's lock is held on entry (flags
// as saved) and released.
void run_one(worker_pool *pool, unsigned long flags)
{
	struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
	list_del_init(&work->entry);
	pool->current_work = work;
	// No longer pending before it runs, so that the item may queue itself again.
	__atomic_fetch_and(&work->data, ~WORK_STRUCT_PENDING, __ATOMIC_RELEASE);
	raw_spin_unlock_irqrestore(&pool->lock, flags);
	work->func(work);
	flags = pool_lock(pool);
	pool->current_work = nullptr;
	pool->nr_done++;
	raw_spin_unlock_irqrestore(&pool->lock, flags);
	wake_up_all(&work_done);
}

unsigned long pool_done(worker_pool *pool)
{
	unsigned long flags = pool_lock(pool);
	unsigned long done = pool->nr_done;
	raw_spin_unlock_irqrestore(&pool->lock, flags);
	return done;
}

bool work_busy_on(worker_pool *pool, struct work_struct *work)
{
	unsigned long flags = pool_lock(pool);
	bool busy = !list_empty(&work->entry) || pool->current_work == work;
	raw_spin_unlock_irqrestore(&pool->lock, flags);
	return busy;
}

int worker_thread(void *arg)
{
	worker_pool *pool = static_cast<worker_pool *>(arg);
	for (;;) {
		unsigned long flags = pool_lock(pool);
		if (!list_empty(&pool->worklist)) {
			WARN_ON_ONCE(&pools[raw_smp_processor_id()] != pool);
			run_one(pool, flags);
			continue;
		}
		// Sleeping before the lock goes: a queuer that adds an item after this point
		// wakes the worker up again.
		set_current_state(TASK_INTERRUPTIBLE);
		raw_spin_unlock_irqrestore(&pool->lock, flags);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
		schedule();
	}
}

} // namespace

struct workqueue_struct *system_unbound_wq = &unbound_wq;
struct workqueue_struct *system_wq = &events_wq;

namespace {

// Puts an item whose pending bit its caller has set on CPU cpu's list.
void insert_work(int cpu, struct work_struct *work)
{
	if (cpu == WORK_CPU_UNBOUND)
		cpu = (int)raw_smp_processor_id();
	worker_pool *pool = &pools[cpu];
	unsigned long flags = pool_lock(pool);
	WRITE_ONCE(work->data, WORK_STRUCT_PENDING | ((unsigned long)(cpu + 1) << WORK_STRUCT_CPU_SHIFT));
	list_add_tail(&work->entry, &pool->worklist);
	pool->nr_queued++;
	struct task_struct *worker = pool->worker;
	raw_spin_unlock_irqrestore(&pool->lock, flags);
	if (worker)
		wake_up_process(worker);
}

} // namespace

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	(void)wq;
	if (test_and_set_bit(0, &work->data))
		return false;
	insert_work(cpu, work);
	return true;
}

void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = from_timer(dwork, t, timer);
	insert_work(dwork->cpu, &dwork->work);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	if (test_and_set_bit(0, &dwork->work.data))
		return false;
	dwork->wq = wq;
	dwork->cpu = cpu;
	if (!delay) {
		insert_work(cpu, &dwork->work);
		return true;
	}
	dwork->timer.expires = jiffies + delay;
	if (cpu == WORK_CPU_UNBOUND)
		add_timer(&dwork->timer);
	else
		add_timer_on(&dwork->timer, cpu);
	return true;
}

bool flush_delayed_work(struct delayed_work *dwork)
{
	// Still pending on its timer: the item goes to its list now, still pending.
	if (del_timer_sync(&dwork->timer))
		insert_work(dwork->cpu, &dwork->work);
	return flush_work(&dwork->work);
}

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	(void)flags;
	(void)max_active;
	struct workqueue_struct *wq = static_cast<struct workqueue_struct *>(kzalloc(sizeof(*wq), GFP_KERNEL));
	if (!wq)
		return nullptr;
	va_list args;
	va_start(args, max_active);
	wq->name = kvasprintf(GFP_KERNEL, fmt, args);
	va_end(args);
	if (!wq->name) {
		kfree(wq);
		return nullptr;
	}
	return wq;
}

bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on((int)raw_smp_processor_id(), wq, work);
}

bool flush_work(struct work_struct *work)
{
	worker_pool *pool = pool_of(work);
	if (!pool)
		return false;
	unsigned long flags = pool_lock(pool);
	if (!pool->worker && !list_empty(&work->entry)) {
		// Nobody else would run it yet: the items queued before it first, as the
		// worker would. A CPU without a worker runs no tasks of the kernel yet (before
		// the workers start, only the boot CPU runs, and this is it).
		for (;;) {
			bool last = list_first_entry(&pool->worklist, struct work_struct, entry) == work;
			run_one(pool, flags);
			if (last)
				return true;
			flags = pool_lock(pool);
		}
	}
	raw_spin_unlock_irqrestore(&pool->lock, flags);
	if (!work_busy_on(pool, work))
		return false;
	wait_event(work_done, !work_busy_on(pool, work));
	return true;
}

void flush_workqueue(struct workqueue_struct *wq)
{
	(void)wq;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		worker_pool *pool = &pools[cpu];
		unsigned long flags = pool_lock(pool);
		// Items run in the order they came: once as many have finished as had come
		// now, every one of those has.
		unsigned long target = pool->nr_queued;
		if (!pool->worker) {
			while (pool->nr_done < target) {
				run_one(pool, flags);
				flags = pool_lock(pool);
			}
		}
		raw_spin_unlock_irqrestore(&pool->lock, flags);
		wait_event(work_done, (long)(pool_done(pool) - target) >= 0);
	}
}

int workqueue_init(void)
{
	if (!scheduler_started)
		return -ENOSYS;
	int ret = 0;
	mutex_lock(&workers_mutex);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		worker_pool *pool = &pools[cpu];
		if (pool->worker)
			continue;
		struct task_struct *t = kthread_create(worker_thread, pool, "kworker/%u", cpu);
		if (IS_ERR(t)) {
			ret = (int)PTR_ERR(t);
			break;
		}
		struct cpumask only;
		cpumask_clear(&only);
		cpumask_set_cpu(cpu, &only);
		t->flags |= PF_NO_SETAFFINITY;
		set_cpus_allowed_ptr(t, &only);
		unsigned long flags = pool_lock(pool);
		pool->worker = t;
		raw_spin_unlock_irqrestore(&pool->lock, flags);
		wake_up_process(t);
	}
	mutex_unlock(&workers_mutex);
	return ret;
}
early_initcall(workqueue_init);
