// The run side of the workqueues: worker threads, the execution of one item, the pool's
// self-management (as many workers awake as keep the CPU busy, more made when all block,
// idle ones reaped after five minutes), rescuers for memory-reclaim queues, and the
// accounting that finishes an item (in-flight counts per flush colour, the active limit).
//
// A CPU pool counts its running workers; the scheduler reports blocks and wake-ups, and the
// last running worker to block wakes an idle one while items wait. So a CPU normally runs
// one item of a pool at a time and starts a second only while the first sleeps.
#include "workqueue_internal.h"

#include <ombri/bug.h>
#include <ombri/hash.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <trace/events/workqueue.h>

struct mutex wq_pool_attach_mutex = __MUTEX_INITIALIZER(wq_pool_attach_mutex);
raw_spinlock_t wq_mayday_lock = __RAW_SPIN_LOCK_UNLOCKED(wq_mayday_lock);
struct wait_queue_head wq_manager_wait = __WAIT_QUEUE_HEAD_INITIALIZER(wq_manager_wait);

namespace {

bool need_to_create_worker(struct wq_worker_pool *pool) { return wq_need_more_worker(pool) && !pool->nr_idle; }

struct wq_worker *first_idle_worker(struct wq_worker_pool *pool)
{
	if (list_empty(&pool->idle_list))
		return nullptr;
	return list_first_entry(&pool->idle_list, struct wq_worker, entry);
}

struct hlist_head *busy_bucket(struct wq_worker_pool *pool, struct work_struct *work)
{
	return &pool->busy_hash[hash_64((u64)(unsigned long)work, BUSY_WORKER_HASH_ORDER)];
}

void worker_leave_idle(struct wq_worker *worker)
{
	struct wq_worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
		return;
	wq_worker_clr_flags(worker, WORKER_IDLE);
	pool->nr_idle--;
	list_del_init(&worker->entry);
}

void process_scheduled_works(struct wq_worker *worker)
{
	while (!list_empty(&worker->scheduled)) {
		struct work_struct *work = list_first_entry(&worker->scheduled, struct work_struct, entry);
		wq_run_one_work(worker, work);
	}
}

void set_comm(struct task_struct *task, const char *name)
{
	task_lock(task);
	snprintf(task->comm, sizeof(task->comm), "%s", name);
	task_unlock(task);
}

// Called with the pool's lock held and the manager role taken; drops the lock while it makes
// workers and returns with it held once no more are needed.
void maybe_create_worker(struct wq_worker_pool *pool)
{
restart:
	raw_spin_unlock_irq(&pool->lock);
	// If no worker can be made soon, the rescuers of the queues with items here step in.
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
	for (;;) {
		if (wq_create_worker(pool) || !need_to_create_worker(pool))
			break;
		schedule_timeout_interruptible(CREATE_COOLDOWN);
		if (!need_to_create_worker(pool))
			break;
	}
	del_timer_sync(&pool->mayday_timer);
	raw_spin_lock_irq(&pool->lock);
	if (need_to_create_worker(pool))
		goto restart;
}

// True when this worker managed the pool (and the lock was dropped meanwhile).
bool manage_workers(struct wq_worker *worker)
{
	struct wq_worker_pool *pool = worker->pool;
	if (pool->flags & POOL_MANAGER_ACTIVE)
		return false;
	pool->flags |= POOL_MANAGER_ACTIVE;
	pool->manager = worker;
	maybe_create_worker(pool);
	pool->manager = nullptr;
	pool->flags &= ~POOL_MANAGER_ACTIVE;
	wake_up(&wq_manager_wait);
	return true;
}

// The pool lock and the mayday lock are held.
void send_mayday(struct work_struct *work)
{
	struct pool_workqueue *pwq = wq_work_pwq(__atomic_load_n(&work->data, __ATOMIC_RELAXED));
	struct workqueue_struct *wq = pwq->wq;
	if (!wq->rescuer)
		return;
	if (list_empty(&pwq->mayday_node)) {
		wq_get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
	}
}

} // namespace

bool wq_need_more_worker(struct wq_worker_pool *pool)
{
	return !list_empty(&pool->worklist) && !atomic_read(&pool->nr_running);
}

bool wq_keep_working(struct wq_worker_pool *pool)
{
	return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}

bool wq_too_many_workers(struct wq_worker_pool *pool)
{
	bool managing = pool->flags & POOL_MANAGER_ACTIVE;
	int nr_idle = pool->nr_idle + (managing ? 1 : 0);
	int nr_busy = pool->nr_workers - nr_idle;
	return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

void wq_wake_up_worker(struct wq_worker_pool *pool)
{
	struct wq_worker *worker = first_idle_worker(pool);
	if (likely(worker))
		wake_up_process(worker->task);
}

void wq_worker_set_flags(struct wq_worker *worker, unsigned int flags)
{
	struct wq_worker_pool *pool = worker->pool;
	if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
		atomic_dec(&pool->nr_running);
	worker->flags |= flags;
}

void wq_worker_clr_flags(struct wq_worker *worker, unsigned int flags)
{
	struct wq_worker_pool *pool = worker->pool;
	unsigned int oflags = worker->flags;
	worker->flags &= ~flags;
	if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
		atomic_inc(&pool->nr_running);
}

void wq_worker_enter_idle(struct wq_worker *worker)
{
	struct wq_worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
	    WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
		return;
	worker->flags |= WORKER_IDLE;
	pool->nr_idle++;
	worker->last_active = jiffies;
	list_add(&worker->entry, &pool->idle_list);
	if (wq_too_many_workers(pool) && !timer_pending(&pool->idle_timer))
		mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
	// A bound pool whose workers all sleep idle cannot have one counted as running.
	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
		     atomic_read(&pool->nr_running));
}

struct wq_worker *wq_find_worker_executing_work(struct wq_worker_pool *pool, struct work_struct *work)
{
	struct wq_worker *worker;
	hlist_for_each_entry(worker, busy_bucket(pool, work), hentry)
		if (worker->current_work == work && worker->current_func == work->func)
			return worker;
	return nullptr;
}

void wq_move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp)
{
	struct work_struct *n;
	for (;;) {
		n = list_next_entry(work, entry);
		list_move_tail(&work->entry, head);
		if (!(__atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_LINKED))
			break;
		work = n;
	}
	if (nextp)
		*nextp = n;
}

// Pool lock held. An item whose list the caller is walking stays valid: only the dying
// worker's own record changes.
bool wq_destroy_worker_locked(struct wq_worker *worker)
{
	struct wq_worker_pool *pool = worker->pool;
	if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
	    WARN_ON(!(worker->flags & WORKER_IDLE)))
		return false;
	pool->nr_workers--;
	pool->nr_idle--;
	list_del_init(&worker->entry);
	worker->flags |= WORKER_DIE;
	wake_up_process(worker->task);
	return true;
}

void wq_destroy_worker(struct wq_worker *worker) { (void)wq_destroy_worker_locked(worker); }

void wq_pool_idle_timeout(struct timer_list *t)
{
	struct wq_worker_pool *pool = from_timer(pool, t, idle_timer);
	raw_spin_lock_irq(&pool->lock);
	while (wq_too_many_workers(pool)) {
		// The one idle longest sits at the tail.
		struct wq_worker *worker = list_entry(pool->idle_list.prev, struct wq_worker, entry);
		unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_timer, expires);
			break;
		}
		// A worker that fails the checks stays: warned about, and not tried again now.
		if (!wq_destroy_worker_locked(worker))
			break;
	}
	raw_spin_unlock_irq(&pool->lock);
}

void wq_pool_mayday_timeout(struct timer_list *t)
{
	struct wq_worker_pool *pool = from_timer(pool, t, mayday_timer);
	raw_spin_lock_irq(&pool->lock);
	raw_spin_lock(&wq_mayday_lock);
	if (need_to_create_worker(pool)) {
		struct work_struct *work;
		list_for_each_entry(work, &pool->worklist, entry) send_mayday(work);
	}
	raw_spin_unlock(&wq_mayday_lock);
	raw_spin_unlock_irq(&pool->lock);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

void wq_pwq_activate_delayed(struct work_struct *work)
{
	struct pool_workqueue *pwq = wq_work_pwq(__atomic_load_n(&work->data, __ATOMIC_RELAXED));
	if (list_empty(&pwq->pool->worklist))
		pwq->pool->watchdog_ts = jiffies;
	trace_workqueue_activate_work(work);
	wq_move_linked_works(work, &pwq->pool->worklist, nullptr);
	// Atomic: a queuer may be testing PENDING in the same word.
	clear_bit(WORK_STRUCT_DELAYED_BIT, &work->data);
	pwq->nr_active++;
}

void wq_pwq_dec_nr_in_flight(struct pool_workqueue *pwq, int color)
{
	if (color != WORK_NO_COLOR) {
		pwq->nr_in_flight[color]--;
		pwq->nr_active--;
		if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
			wq_pwq_activate_delayed(list_first_entry(&pwq->delayed_works, struct work_struct, entry));
		if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
			pwq->flush_color = -1;
			if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
				complete(&pwq->wq->first_flusher->done);
		}
	}
	wq_put_pwq(pwq);
}

bool wq_is_chained_work(struct workqueue_struct *wq)
{
	struct wq_worker *worker = wq_current_worker();
	return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

void wq_run_one_work(struct wq_worker *worker, struct work_struct *work)
{
	struct pool_workqueue *pwq = wq_work_pwq(__atomic_load_n(&work->data, __ATOMIC_RELAXED));
	struct wq_worker_pool *pool = worker->pool;
	bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;

	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && (int)raw_smp_processor_id() != pool->cpu);

	// One item never runs twice at once within a pool: the worker running it takes it again.
	struct wq_worker *collision = wq_find_worker_executing_work(pool, work);
	if (unlikely(collision)) {
		wq_move_linked_works(work, &collision->scheduled, nullptr);
		return;
	}

	hlist_add_head(&worker->hentry, busy_bucket(pool, work));
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	int work_color = wq_work_color(work);
	snprintf(worker->desc, sizeof(worker->desc), "%s", pwq->wq->name);
	list_del_init(&work->entry);
	if (unlikely(cpu_intensive))
		wq_worker_set_flags(worker, WORKER_CPU_INTENSIVE);
	// Unbound and CPU-intensive items do not hold the pool up: another worker takes the next.
	if (wq_need_more_worker(pool))
		wq_wake_up_worker(pool);
	wq_set_work_pool_and_clear_pending(work, pool->id);
	raw_spin_unlock_irq(&pool->lock);

	trace_workqueue_execute_start(work);
	worker->current_func(work);
	// The item may be freed now: only its address is used below.
	trace_workqueue_execute_end(work);

	int pc = preempt_count();
	if (unlikely(pc != 0)) {
		printk(KERN_ERR "BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %ps\n",
		       current->comm, pc, current->pid, (void *)worker->current_func);
		dump_stack();
		// The next item must not run atomic because this one forgot an unlock.
		preempt_count_set(0);
	}
	cond_resched();

	raw_spin_lock_irq(&pool->lock);
	if (unlikely(cpu_intensive))
		wq_worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
	worker->last_func = worker->current_func;
	hlist_del_init(&worker->hentry);
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	wq_pwq_dec_nr_in_flight(pwq, work_color);
}

void wq_worker_attach_to_pool(struct wq_worker *worker, struct wq_worker_pool *pool)
{
	mutex_lock(&wq_pool_attach_mutex);
	// A rescuer goes from pool to pool: it follows the CPUs of the one it serves now.
	if (worker->rescue_wq)
		set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask);
	if (pool->flags & POOL_DISASSOCIATED)
		worker->flags |= WORKER_UNBOUND;
	list_add_tail(&worker->node, &pool->workers);
	worker->pool = pool;
	mutex_unlock(&wq_pool_attach_mutex);
}

void wq_worker_detach_from_pool(struct wq_worker *worker)
{
	struct wq_worker_pool *pool = worker->pool;
	struct completion *detach_completion = nullptr;
	mutex_lock(&wq_pool_attach_mutex);
	list_del_init(&worker->node);
	worker->pool = nullptr;
	if (list_empty(&pool->workers))
		detach_completion = pool->detach_completion;
	mutex_unlock(&wq_pool_attach_mutex);
	worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
	if (detach_completion)
		complete(detach_completion);
}

int wq_worker_loop(void *arg)
{
	struct wq_worker *worker = static_cast<struct wq_worker *>(arg);
	struct wq_worker_pool *pool = worker->pool;

	mutex_lock(&wq_pool_attach_mutex);
	current->flags |= PF_WQ_WORKER;
	mutex_unlock(&wq_pool_attach_mutex);
woke_up:
	raw_spin_lock_irq(&pool->lock);
	if (unlikely(worker->flags & WORKER_DIE)) {
		raw_spin_unlock_irq(&pool->lock);
		WARN_ON_ONCE(!list_empty(&worker->entry));
		mutex_lock(&wq_pool_attach_mutex);
		current->flags &= ~PF_WQ_WORKER;
		mutex_unlock(&wq_pool_attach_mutex);
		set_comm(worker->task, "kworker/dying");
		ida_free(&pool->worker_ida, (unsigned int)worker->id);
		wq_worker_detach_from_pool(worker);
		kfree(worker);
		// Nobody stops a worker: the reference its creation handed out goes with it.
		put_task_struct(current);
		return 0;
	}
	worker_leave_idle(worker);
recheck:
	if (!wq_need_more_worker(pool))
		goto sleep;
	// Nobody would be left to take over if this worker blocked: make another first.
	if (unlikely(!pool->nr_idle) && manage_workers(worker))
		goto recheck;
	WARN_ON_ONCE(!list_empty(&worker->scheduled));
	wq_worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);
	do {
		struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
		pool->watchdog_ts = jiffies;
		if (likely(!(__atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_LINKED))) {
			wq_run_one_work(worker, work);
			if (unlikely(!list_empty(&worker->scheduled)))
				process_scheduled_works(worker);
		} else {
			wq_move_linked_works(work, &worker->scheduled, nullptr);
			process_scheduled_works(worker);
		}
	} while (wq_keep_working(pool));
	wq_worker_set_flags(worker, WORKER_PREP);
sleep:
	wq_worker_enter_idle(worker);
	__set_current_state(TASK_IDLE);
	raw_spin_unlock_irq(&pool->lock);
	schedule();
	goto woke_up;
}

int wq_rescuer_loop(void *arg)
{
	struct wq_worker *rescuer = static_cast<struct wq_worker *>(arg);
	struct workqueue_struct *wq = rescuer->rescue_wq;

	set_user_nice(current, RESCUER_NICE_LEVEL);
	current->flags |= PF_WQ_WORKER;
repeat:
	set_current_state(TASK_IDLE);
	// Read before the list: a mayday sent just before the stop is still served.
	bool should_stop = kthread_should_stop();
	raw_spin_lock_irq(&wq_mayday_lock);
	while (!list_empty(&wq->maydays)) {
		struct pool_workqueue *pwq = list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
		struct wq_worker_pool *pool = pwq->pool;
		__set_current_state(TASK_RUNNING);
		list_del_init(&pwq->mayday_node);
		raw_spin_unlock_irq(&wq_mayday_lock);

		wq_worker_attach_to_pool(rescuer, pool);
		raw_spin_lock_irq(&pool->lock);
		WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
		struct work_struct *work, *n;
		bool first = true;
		list_for_each_entry_safe(work, n, &pool->worklist, entry) {
			if (wq_work_pwq(__atomic_load_n(&work->data, __ATOMIC_RELAXED)) == pwq) {
				if (first)
					pool->watchdog_ts = jiffies;
				wq_move_linked_works(work, &rescuer->scheduled, &n);
			}
			first = false;
		}
		if (!list_empty(&rescuer->scheduled)) {
			process_scheduled_works(rescuer);
			// Still stalled: come back to this queue after the others.
			if (need_to_create_worker(pool)) {
				raw_spin_lock(&wq_mayday_lock);
				if (wq->rescuer && list_empty(&pwq->mayday_node)) {
					wq_get_pwq(pwq);
					list_add_tail(&pwq->mayday_node, &wq->maydays);
				}
				raw_spin_unlock(&wq_mayday_lock);
			}
		}
		// The mayday list's reference.
		wq_put_pwq(pwq);
		if (wq_need_more_worker(pool))
			wq_wake_up_worker(pool);
		raw_spin_unlock_irq(&pool->lock);
		wq_worker_detach_from_pool(rescuer);
		raw_spin_lock_irq(&wq_mayday_lock);
	}
	raw_spin_unlock_irq(&wq_mayday_lock);
	if (should_stop) {
		__set_current_state(TASK_RUNNING);
		current->flags &= ~PF_WQ_WORKER;
		return 0;
	}
	// A rescuer never takes part in the pools' running counts.
	WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
	schedule();
	goto repeat;
}

void wq_sched_worker_wakes(struct task_struct *task)
{
	struct wq_worker *worker = static_cast<struct wq_worker *>(kthread_data(task));
	if (!worker->sleeping)
		return;
	preempt_disable();
	if (!(worker->flags & WORKER_NOT_RUNNING))
		atomic_inc(&worker->pool->nr_running);
	preempt_enable_no_resched();
	worker->sleeping = 0;
}

void wq_sched_worker_blocks(struct task_struct *task)
{
	struct wq_worker *worker = static_cast<struct wq_worker *>(kthread_data(task));
	if (worker->flags & WORKER_NOT_RUNNING)
		return;
	if (worker->sleeping)
		return;
	worker->sleeping = 1;
	struct wq_worker_pool *pool = worker->pool;
	raw_spin_lock_irq(&pool->lock);
	// The decision to wake sees a work list that nobody changes meanwhile.
	if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
		wq_wake_up_worker(pool);
	raw_spin_unlock_irq(&pool->lock);
}

work_func_t wq_sched_worker_last_func(struct task_struct *task)
{
	struct wq_worker *worker = static_cast<struct wq_worker *>(kthread_data(task));
	return worker->last_func;
}
