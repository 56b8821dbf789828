// The workqueue interface: queueing (now or after a delay or a grace period), flushing one
// item or a whole queue, cancelling, draining, the life of a workqueue and its limits, worker
// creation, the CPU hotplug steps and the diagnostic dumps. An item is owned by whoever set
// its PENDING bit; only that owner queues it, so it is never on two lists.
#include "workqueue_internal.h"

#include <ombri/bug.h>
#include <ombri/cpu.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/hash.h>
#include <ombri/irqflags.h>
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

// Carries work items from a caller to a worker pool and reports back to those who wait.
// queue_work_on takes the PENDING bit, and __queue_work picks a pool_workqueue and links the item
// on the pool's worklist or, over the limit, on delayed_works. Waiting for one item places a
// barrier item behind it, while waiting for a whole queue counts items by colour. The item's data
// word ties these paths together, as it leads to the pool whose lock guards the lists and counts.
// Where they nest, wq_pool_mutex comes before wq->mutex, and that before a pool lock.
struct workqueue_struct *system_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;

struct mutex wq_pool_mutex = __MUTEX_INITIALIZER(wq_pool_mutex);
struct list_head workqueues = LIST_HEAD_INIT(workqueues);
bool workqueue_freezing;
bool wq_online;

namespace {

// One wait queue serves the cancellers of all items, so the wake passes the item as key and
// wq_cancel_waitq_func filters on it.
DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);
// Forces round-robin placement of unbound items (a debugging aid, off).
bool wq_debug_force_rr_cpu;
// WQ_POWER_EFFICIENT makes a queue unbound only with this on (off in this configuration).
bool wq_power_efficient;
int wq_rr_cpu_last[NR_CPUS];
// Tells an unset entry from CPU 0, since the zero-filled wq_rr_cpu_last reads as 0 either way.
bool wq_rr_cpu_set[NR_CPUS];

// A canceller's wait entry together with the item it waits for, so the wake function can compare
// that item with the key.
struct cwt_wait {
	struct wait_queue_entry wait;
	struct work_struct *work;
};

// One call for work_on_cpu. It sits on the caller's stack, so the item must have finished before
// that function returns.
struct work_for_cpu {
	struct work_struct work;
	long (*fn)(void *);
	void *arg;
	long ret;
};

// Host tests wait from the idle task, which may not sleep: it runs what is runnable until
// the completion comes (on the image no idle task flushes).
void wq_wait(struct completion *done)
{
	if (is_idle_task(current)) {
		while (!try_wait_for_completion(done))
			schedule();
		return;
	}
	wait_for_completion(done);
}

// Keeps the given CPU if the unbound mask allows it, otherwise rotates through the allowed online
// CPUs, with a separate position per starting CPU. With CPUs 1 and 3 allowed and online, calls
// from CPU 0 return 1, then 3, then 1 again. With none usable it returns the CPU it was given.
int select_unbound_cpu(int cpu)
{
	static bool printed_dbg_warning;
	if (likely(!wq_debug_force_rr_cpu)) {
		if (cpumask_test_cpu((unsigned int)cpu, &wq_unbound_cpumask))
			return cpu;
	} else if (!printed_dbg_warning) {
		pr_warn("workqueue: round-robin CPU selection forced, expect performance impact\n");
		printed_dbg_warning = true;
	}
	if (cpumask_empty(&wq_unbound_cpumask))
		return cpu;
	int last = wq_rr_cpu_set[cpu] ? wq_rr_cpu_last[cpu] : -1;
	int new_cpu = (int)cpumask_next_and(last, &wq_unbound_cpumask, cpu_online_mask);
	if (new_cpu >= (int)nr_cpu_ids) {
		new_cpu = (int)cpumask_next_and(-1, &wq_unbound_cpumask, cpu_online_mask);
		if (new_cpu >= (int)nr_cpu_ids)
			return cpu;
	}
	wq_rr_cpu_last[cpu] = new_cpu;
	wq_rr_cpu_set[cpu] = true;
	return new_cpu;
}

// Warns when a flush can stall memory reclaim: a WQ_MEM_RECLAIM queue has a rescuer to make
// progress without new workers, and waiting on a queue without one loses that guarantee. It only
// reports; the flush goes ahead.
void wq_check_flush_dependency(struct workqueue_struct *target_wq, struct work_struct *target_work)
{
	work_func_t target_func = target_work ? target_work->func : nullptr;
	if (target_wq->flags & WQ_MEM_RECLAIM)
		return;
	struct wq_worker *worker = wq_current_worker();
	WARN_ONCE(current->flags & PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
		  current->pid, current->comm, target_wq->name, (void *)target_func);
	// Comparing both masked bits against WQ_MEM_RECLAIM alone leaves out callers whose queue is
	// also marked __WQ_LEGACY.
	WARN_ONCE(worker && worker->current_pwq &&
			  (worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM,
		  "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
		  worker && worker->current_pwq ? worker->current_pwq->wq->name : "",
		  worker ? (void *)worker->current_func : nullptr, target_wq->name, (void *)target_func);
}

// Interrupts are off and the caller owns PENDING. False when the request was dropped.
bool __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	// Keeps the request as given, because cpu is overwritten below and a retry must choose again.
	unsigned int req_cpu = (unsigned int)cpu;
	struct pool_workqueue *pwq;
	struct wq_worker_pool *last_pool;

	// While draining, only the queue's own items may add more. The refused item is released
	// again: left pending it could never be queued, flushed or cancelled.
	if (unlikely(READ_ONCE(wq->flags) & __WQ_DRAINING) && WARN_ON_ONCE(!wq_is_chained_work(wq))) {
		clear_bit(WORK_STRUCT_PENDING_BIT, &work->data);
		return false;
	}
	// The read section covers the table lookup and the pool found through the data word, neither
	// of which is pinned by a reference here.
	rcu_read_lock();
retry:
	if (wq->flags & WQ_UNBOUND) {
		if (req_cpu == WORK_CPU_UNBOUND)
			cpu = select_unbound_cpu((int)raw_smp_processor_id());
		pwq = rcu_dereference(wq->numa_pwq_tbl[0]);
	} else {
		if (req_cpu == WORK_CPU_UNBOUND)
			cpu = (int)raw_smp_processor_id();
		pwq = wq->cpu_pwqs[cpu];
		if (WARN_ON_ONCE(!pwq))
			pwq = wq->cpu_pwqs[raw_smp_processor_id()];
	}

	// Still running on another pool of this queue: queue it there, behind itself, so it
	// never runs twice at once.
	last_pool = wq_get_work_pool(work);
	if (last_pool && last_pool != pwq->pool) {
		raw_spin_lock(&last_pool->lock);
		// The pool alone is not enough: the data word may name only the last pool used, so a
		// worker must still be running this item, and for this same queue.
		struct wq_worker *worker = wq_find_worker_executing_work(last_pool, work);
		if (worker && worker->current_pwq->wq == wq) {
			pwq = worker->current_pwq;
		} else {
			raw_spin_unlock(&last_pool->lock);
			raw_spin_lock(&pwq->pool->lock);
		}
	} else {
		raw_spin_lock(&pwq->pool->lock);
	}

	if (unlikely(!pwq->refcnt)) {
		// An unbound queue's old pool_workqueue being replaced: take the new one.
		if (wq->flags & WQ_UNBOUND) {
			raw_spin_unlock(&pwq->pool->lock);
			cpu_relax();
			goto retry;
		}
		WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
	}

	trace_workqueue_queue_work(req_cpu, pwq, work);
	if (WARN_ON(!list_empty(&work->entry)))
		goto out;

	{
		// The item counts under the colour current now and carries it in its data word, so that
		// its completion lowers the same counter even after a flush has moved work_color on.
		pwq->nr_in_flight[pwq->work_color]++;
		unsigned int work_flags = (unsigned int)pwq->work_color << WORK_STRUCT_COLOR_SHIFT;
		struct list_head *worklist;
		// With max_active 2 and two items active, a third goes to delayed_works and is marked
		// DELAYED until it is activated.
		if (likely(pwq->nr_active < pwq->max_active)) {
			trace_workqueue_activate_work(work);
			pwq->nr_active++;
			worklist = &pwq->pool->worklist;
			// An empty list has nothing to stall on, so the stall clock starts with the first item
			// to arrive.
			if (list_empty(worklist))
				pwq->pool->watchdog_ts = jiffies;
		} else {
			work_flags |= WORK_STRUCT_DELAYED;
			worklist = &pwq->delayed_works;
		}
		wq_insert_work(pwq, work, worklist, work_flags);
	}
out:
	// pwq->pool is the locked pool on each path, because pwq was switched along with the lock when
	// the item follows its running worker.
	raw_spin_unlock(&pwq->pool->lock);
	rcu_read_unlock();
	return true;
}

// The caller owns PENDING and has interrupts off. A zero delay bypasses the timer; otherwise
// PENDING stays set while the timer runs, which keeps a second request out.
void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct work_struct *work = &dwork->work;
	WARN_ON_ONCE(!wq);
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));
	if (!delay) {
		__queue_work(cpu, wq, work);
		return;
	}
	// Stored before the timer is armed, since delayed_work_timer_fn reads both, possibly on
	// another CPU.
	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (unlikely(cpu != WORK_CPU_UNBOUND))
		add_timer_on(timer, cpu);
	else
		add_timer(timer);
}

// 1: the caller took a queued or timed item, 0: an idle one, -EAGAIN: try again (it runs or
// is being queued elsewhere), -ENOENT: another task cancels it. Interrupts stay off on 0 and
// 1, their old state in *flags.
int wq_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags)
{
	local_irq_save(*flags);
	if (is_dwork) {
		struct delayed_work *dwork = container_of(work, struct delayed_work, work);
		// A pending timer implies that PENDING is already set, so removing the timer passes
		// ownership to the caller without touching the bit.
		if (likely(del_timer(&dwork->timer)))
			return 1;
	}
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, &work->data))
		return 0;

	rcu_read_lock();
	struct wq_worker_pool *pool = wq_get_work_pool(work);
	if (pool) {
		raw_spin_lock(&pool->lock);
		struct pool_workqueue *pwq = wq_work_pwq(__atomic_load_n(&work->data, __ATOMIC_RELAXED));
		// The data word was read again under the lock: only a pool_workqueue of this same pool
		// proves that the item is still queued here.
		if (pwq && pwq->pool == pool) {
			// Active first, so that taking it off counts against the right limit.
			if (__atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_DELAYED)
				wq_pwq_activate_delayed(work);
			list_del_init(&work->entry);
			// The colour is read from the data word, so this must come before the next call
			// overwrites that word.
			wq_pwq_dec_nr_in_flight(pwq, wq_work_color(work));
			// Leaving the pool's id behind lets a later flush or queueing find a worker that still
			// runs an earlier round of the item.
			wq_set_work_pool_and_keep_pending(work, pool->id);
			raw_spin_unlock(&pool->lock);
			rcu_read_unlock();
			return 1;
		}
		raw_spin_unlock(&pool->lock);
	}
	rcu_read_unlock();
	local_irq_restore(*flags);
	if (wq_work_is_canceling(work))
		return -ENOENT;
	cpu_relax();
	udelay(1);
	return -EAGAIN;
}

// Places an item that signals completion directly behind the target. A running target gets it at
// the front of the worker's scheduled list; a queued one gets it as the next list entry, with the
// target marked LINKED so that the two stay together. The caller holds the pool lock.
void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr, struct work_struct *target,
		       struct wq_worker *worker)
{
	INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
	__set_bit(WORK_STRUCT_PENDING_BIT, &barr->work.data);
	init_completion(&barr->done);
	barr->task = current;
	struct list_head *head;
	unsigned long linked = 0;
	if (worker) {
		head = worker->scheduled.next;
	} else {
		head = target->entry.next;
		// If the target already led a linked run, the new barrier sits inside that run and must
		// carry LINKED on. For target T with barrier A behind it, adding B gives T, B, A, where T
		// and B are linked and A ends the run.
		linked = __atomic_load_n(&target->data, __ATOMIC_RELAXED) & WORK_STRUCT_LINKED;
		set_bit(WORK_STRUCT_LINKED_BIT, &target->data);
	}
	// WORK_NO_COLOR keeps the barrier out of the per-colour counts that flush_workqueue waits on.
	wq_insert_work(pwq, &barr->work, head, (WORK_NO_COLOR << WORK_STRUCT_COLOR_SHIFT) | (unsigned int)linked);
}

// Finds where the item is and attaches the barrier there. The data word holds a pool_workqueue
// while the item is queued and a pool id afterwards, so the second case needs a search for a
// worker still running it. False means there is nothing to wait for, and barr is left
// uninitialised.
bool start_flush_work(struct work_struct *work, struct wq_barrier *barr)
{
	struct wq_worker *worker = nullptr;
	rcu_read_lock();
	struct wq_worker_pool *pool = wq_get_work_pool(work);
	if (!pool) {
		rcu_read_unlock();
		return false;
	}
	raw_spin_lock_irq(&pool->lock);
	struct pool_workqueue *pwq = wq_work_pwq(__atomic_load_n(&work->data, __ATOMIC_RELAXED));
	if (pwq) {
		// The item left this pool between the lookup and the lock.
		if (unlikely(pwq->pool != pool))
			goto already_gone;
	} else {
		worker = wq_find_worker_executing_work(pool, work);
		if (!worker)
			goto already_gone;
		pwq = worker->current_pwq;
	}
	wq_check_flush_dependency(pwq->wq, work);
	insert_wq_barrier(pwq, barr, work, worker);
	raw_spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	return true;
already_gone:
	raw_spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	return false;
}

// barr lives on this stack, so after a successful start the wait cannot be skipped: the pool's
// lists still lead to an entry inside it.
bool __flush_work(struct work_struct *work)
{
	if (WARN_ON(!wq_online))
		return false;
	if (WARN_ON(!work->func))
		return false;
	struct wq_barrier barr;
	if (start_flush_work(work, &barr)) {
		wq_wait(&barr.done);
		return true;
	}
	return false;
}

// Takes PENDING from wherever the item is, marks it CANCELING to hold off other grabbers, waits
// for a running instance and then releases the item. The result is true if the item was queued or
// timed, and false if it was not pending, even when it was running.
bool __cancel_work_timer(struct work_struct *work, bool is_dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = wq_grab_pending(work, is_dwork, &flags);
		// Another task cancels it: wait until it is done, then try again.
		if (unlikely(ret == -ENOENT)) {
			struct cwt_wait cwait;
			init_wait(&cwait.wait);
			cwait.wait.func = wq_cancel_waitq_func;
			cwait.work = work;
			prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
			// Checked after joining the wait queue, because a canceller that finished before that
			// point would not wake this task.
			if (wq_work_is_canceling(work))
				schedule();
			finish_wait(&cancel_waitq, &cwait.wait);
		}
	} while (unlikely(ret < 0));

	// Other grabbers back off with -ENOENT until the data word is reset.
	wq_set_work_data(work, (unsigned long)wq_work_offq_pool_id(work) << WORK_OFFQ_POOL_SHIFT,
			 WORK_OFFQ_CANCELING | WORK_STRUCT_PENDING);
	// Interrupts stayed off until CANCELING was set; a handler on this CPU calling
	// mod_delayed_work_on would otherwise spin on -EAGAIN for good.
	local_irq_restore(flags);
	// Before wq_online is set, __flush_work would only warn and return, so the wait is left out.
	if (wq_online)
		__flush_work(work);
	wq_clear_work_data(work);
	// Orders the cleared data word before the look at the wait queue. Without it a task could go
	// to sleep having seen CANCELING while this one sees no waiter.
	smp_mb();
	if (waitqueue_active(&cancel_waitq))
		__wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
	return ret;
}

// Walks the queue's pool_workqueues for a flush, under wq->mutex. A flush_color of 0 or more marks
// and counts those with items of that colour in flight; a work_color of 0 or more becomes the
// colour of new items; -1 skips either step. Returns whether there is anything to wait for.
bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
	bool wait = false;
	struct pool_workqueue *pwq;
	if (flush_color >= 0) {
		WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
		// Starting at 1 stops the count from reaching zero while the walk is still marking. With
		// two busy entries it goes 1, 2, 3, and if neither finishes meanwhile the drop after the
		// loop leaves 2, one for each.
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	}
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		struct wq_worker_pool *pool = pwq->pool;
		raw_spin_lock_irq(&pool->lock);
		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				atomic_inc(&wq->nr_pwqs_to_flush);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != wq_work_next_color(pwq->work_color));
			pwq->work_color = work_color;
		}
		raw_spin_unlock_irq(&pool->lock);
	}
	// With nothing in flight the count falls from 1 to 0 here, and the first flusher is completed
	// by the walk itself.
	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
	return wait;
}

// Frees the queue with its per-CPU records. alloc_workqueue also calls it directly after a partial
// allocation, where slots not yet filled are null and skipped.
void rcu_free_wq(struct rcu_head *rcu)
{
	struct workqueue_struct *wq = container_of(rcu, struct workqueue_struct, rcu);
	if (wq->cpu_pwqs) {
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			if (wq->cpu_pwqs[cpu])
				kmem_cache_free(pwq_cache, wq->cpu_pwqs[cpu]);
		kfree(wq->cpu_pwqs);
	}
	free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq->rescuer);
	kfree(wq);
}

// Gives each possible CPU its own pool_workqueue on that CPU's normal or high-priority pool, or
// leaves an unbound queue to apply_workqueue_attrs. When a per-CPU allocation fails, the records
// made so far stay attached for the caller to free.
int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
	int highpri = (wq->flags & WQ_HIGHPRI) ? 1 : 0;
	if (!(wq->flags & WQ_UNBOUND)) {
		wq->cpu_pwqs = static_cast<struct pool_workqueue **>(kcalloc(NR_CPUS, sizeof(*wq->cpu_pwqs), GFP_KERNEL));
		if (!wq->cpu_pwqs)
			return -ENOMEM;
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct pool_workqueue *pwq =
				static_cast<struct pool_workqueue *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
			if (!pwq)
				return -ENOMEM;
			wq_init_pwq(pwq, wq, &wq_cpu_pools[cpu][highpri]);
			wq->cpu_pwqs[cpu] = pwq;
			mutex_lock(&wq->mutex);
			wq_link_pwq(pwq);
			mutex_unlock(&wq->mutex);
		}
		return 0;
	}
	cpus_read_lock();
	int ret;
	if (wq->flags & __WQ_ORDERED) {
		ret = apply_workqueue_attrs(wq, ordered_wq_attrs[highpri]);
		// Both ends of the list must be the default pool_workqueue: a second entry would have its
		// own limit and could let two items of an ordered queue run at once.
		WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
		     "ordering guarantee broken for workqueue %s\n", wq->name);
	} else {
		ret = apply_workqueue_attrs(wq, unbound_std_wq_attrs[highpri]);
	}
	cpus_read_unlock();
	return ret;
}

// A barrier is shown by the pid of the task waiting on it, as its function is the same for all
// barriers.
void pr_cont_work(bool comma, struct work_struct *work)
{
	if (work->func == wq_barrier_func) {
		struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
		pr_cont("%s BAR(%d)", comma ? "," : "", barr->task->pid);
	} else {
		pr_cont("%s %ps", comma ? "," : "", (void *)work->func);
	}
}

// Prints the running, pending and held-back items of one pool_workqueue. The lists may be walked
// only under the pool lock, which show_workqueue_state takes around the call.
void show_pwq(struct pool_workqueue *pwq)
{
	struct wq_worker_pool *pool = pwq->pool;
	struct wq_worker *worker;
	struct work_struct *work;
	pr_info("  pwq %d:", pool->id);
	pr_cont(" cpus=%*pbl", cpumask_pr_args(&pool->attrs->cpumask));
	if (pool->node >= 0)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
	pr_cont(" active=%d/%d refcnt=%d%s\n", pwq->nr_active, pwq->max_active, pwq->refcnt,
		!list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

	bool has_in_flight = false;
	for (unsigned int b = 0; b < (1U << BUSY_WORKER_HASH_ORDER); b++)
		hlist_for_each_entry(worker, &pool->busy_hash[b], hentry) if (worker->current_pwq == pwq) has_in_flight = true;
	if (has_in_flight) {
		bool comma = false;
		pr_info("    in-flight:");
		for (unsigned int b = 0; b < (1U << BUSY_WORKER_HASH_ORDER); b++) {
			hlist_for_each_entry(worker, &pool->busy_hash[b], hentry) {
				if (worker->current_pwq != pwq)
					continue;
				pr_cont("%s %d%s:%ps", comma ? "," : "", worker->task->pid,
					worker == pwq->wq->rescuer ? "(RESCUER)" : "", (void *)worker->current_func);
				list_for_each_entry(work, &worker->scheduled, entry) pr_cont_work(false, work);
				comma = true;
			}
		}
		pr_cont("\n");
	}

	// The worklist belongs to the pool and can mix items of several queues, so a first pass
	// decides whether the heading is printed at all.
	bool has_pending = false;
	list_for_each_entry(work, &pool->worklist, entry) {
		if (wq_work_pwq(work->data) == pwq) {
			has_pending = true;
			break;
		}
	}
	if (has_pending) {
		bool comma = false;
		pr_info("    pending:");
		list_for_each_entry(work, &pool->worklist, entry) {
			if (wq_work_pwq(work->data) != pwq)
				continue;
			pr_cont_work(comma, work);
			// No comma follows a linked item, so that it reads as one group with its barrier, as
			// in "fn BAR(42), other".
			comma = !(work->data & WORK_STRUCT_LINKED);
		}
		pr_cont("\n");
	}
	if (!list_empty(&pwq->delayed_works)) {
		bool comma = false;
		pr_info("    delayed:");
		list_for_each_entry(work, &pwq->delayed_works, entry) {
			pr_cont_work(comma, work);
			comma = !(work->data & WORK_STRUCT_LINKED);
		}
		pr_cont("\n");
	}
}

void show_pool(struct wq_worker_pool *pool)
{
	bool busy = false;
	for (unsigned int b = 0; b < (1U << BUSY_WORKER_HASH_ORDER); b++)
		if (pool->busy_hash[b].first)
			busy = true;
	if (!busy && list_empty(&pool->worklist))
		return;
	pr_info("pool %d:", pool->id);
	pr_cont(" cpus=%*pbl", cpumask_pr_args(&pool->attrs->cpumask));
	if (pool->node >= 0)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
	// Whole seconds since watchdog_ts, so 3500 ms prints as 3s.
	pr_cont(" hung=%us workers=%d", jiffies_to_msecs(jiffies - pool->watchdog_ts) / 1000, pool->nr_workers);
	if (pool->manager)
		pr_cont(" manager: %d", pool->manager->task->pid);
	bool first = true;
	struct wq_worker *worker;
	list_for_each_entry(worker, &pool->idle_list, entry) {
		pr_cont(" %s%d", first ? "idle: " : "", worker->task->pid);
		first = false;
	}
	pr_cont("\n");
}

} // namespace

// Creates the thread that keeps a WQ_MEM_RECLAIM queue moving when new workers cannot be made;
// other queues return 0 without one. On failure wq->rescuer stays unset.
int wq_init_rescuer(struct workqueue_struct *wq)
{
	if (!(wq->flags & WQ_MEM_RECLAIM))
		return 0;
	struct wq_worker *rescuer = static_cast<struct wq_worker *>(kzalloc(sizeof(*rescuer), GFP_KERNEL));
	if (!rescuer)
		return -ENOMEM;
	INIT_LIST_HEAD(&rescuer->entry);
	INIT_LIST_HEAD(&rescuer->scheduled);
	INIT_LIST_HEAD(&rescuer->node);
	rescuer->flags = WORKER_PREP;
	rescuer->rescue_wq = wq;
	rescuer->task = kthread_create(wq_rescuer_loop, rescuer, "%s", wq->name);
	if (IS_ERR(rescuer->task)) {
		int ret = (int)PTR_ERR(rescuer->task);
		kfree(rescuer);
		return ret;
	}
	// kthread_create leaves the thread asleep, so the pointer and the CPU mask are in place before
	// the wake lets it run.
	wq->rescuer = rescuer;
	kthread_bind_mask(rescuer->task, cpu_possible_mask);
	wake_up_process(rescuer->task);
	return 0;
}

// ---- Data word and pools ----

struct wq_worker_pool *wq_get_work_pool(struct work_struct *work)
{
	// The word has two forms. With WORK_STRUCT_PWQ set, the masked part is a pool_workqueue
	// pointer; otherwise the bits above WORK_OFFQ_POOL_SHIFT are a pool id, or WORK_OFFQ_POOL_NONE
	// if there is none on record. The callers here look it up inside an RCU read section.
	unsigned long data = __atomic_load_n(&work->data, __ATOMIC_ACQUIRE);
	if (data & WORK_STRUCT_PWQ)
		return ((struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK))->pool;
	unsigned long pool_id = data >> WORK_OFFQ_POOL_SHIFT;
	if (pool_id == WORK_OFFQ_POOL_NONE)
		return nullptr;
	return static_cast<struct wq_worker_pool *>(idr_find(&worker_pool_idr, pool_id));
}

struct wq_worker *wq_current_worker(void)
{
	// in_task() excludes interrupts, where current may be a worker that has nothing to do with the
	// code running.
	if (in_task() && (current->flags & PF_WQ_WORKER))
		return static_cast<struct wq_worker *>(kthread_data(current));
	return nullptr;
}

// refcnt is a plain integer, so the pool lock must be held here and in wq_put_pwq.
void wq_get_pwq(struct pool_workqueue *pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

void wq_put_pwq(struct pool_workqueue *pwq)
{
	if (likely(--pwq->refcnt))
		return;
	// Per-CPU entries are freed along with their queue by rcu_free_wq, so their count is not
	// expected to reach zero here.
	if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
		return;
	// Its release takes mutexes that this lock's holders may not sleep on.
	schedule_work(&pwq->unbound_release_work);
}

// Null is accepted, so destroy_workqueue need not check the slots it empties.
void wq_put_pwq_unlocked(struct pool_workqueue *pwq)
{
	if (!pwq)
		return;
	raw_spin_lock_irq(&pwq->pool->lock);
	wq_put_pwq(pwq);
	raw_spin_unlock_irq(&pwq->pool->lock);
}

// Links an item before head and makes its data word point to pwq. The reference taken here keeps
// the pool_workqueue for as long as the item needs it. The caller holds the pool lock.
void wq_insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head,
		    unsigned int extra_flags)
{
	struct wq_worker_pool *pool = pwq->pool;
	wq_set_work_pwq(work, pwq, extra_flags);
	list_add_tail(&work->entry, head);
	wq_get_pwq(pwq);
	// Pairs with the worker's check of the list before it sleeps.
	smp_mb();
	// While some worker counts as running it will reach the list itself, so a wake is needed only
	// at zero.
	if (!atomic_read(&pool->nr_running))
		wq_wake_up_worker(pool);
}

void wq_barrier_func(struct work_struct *work)
{
	struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
	// Last access to barr: the waiter may return and reuse its stack as soon as this is signalled.
	complete(&barr->done);
}

// Returns 0 for a sleeper that waits on a different item, which leaves it asleep and does not use
// up the single exclusive wake.
int wq_cancel_waitq_func(struct wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
	struct cwt_wait *cwait = container_of(wait, struct cwt_wait, wait);
	if (cwait->work != key)
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

// ---- Queueing ----

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	bool ret = false;
	unsigned long flags;
	// Interrupts stay off from taking PENDING until the item is linked, so no handler on this CPU
	// can find it owned but on no list.
	local_irq_save(flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, &work->data))
		ret = __queue_work(cpu, wq, work);
	local_irq_restore(flags);
	return ret;
}

bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work)
{
	(void)node;
	WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

// Runs when the delay ends. PENDING has been held since the item was timed, so it goes straight to
// __queue_work without testing the bit.
void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = from_timer(dwork, t, timer);
	unsigned long flags;
	local_irq_save(flags);
	__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_restore(flags);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	bool ret = false;
	unsigned long flags;
	local_irq_save(flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, &dwork->work.data)) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

// Replaces whatever delay is pending, or starts one for an idle item. -EAGAIN is retried; if
// another task is cancelling the item, nothing is queued.
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	int ret;
	do {
		ret = wq_grab_pending(&dwork->work, true, &flags);
	} while (unlikely(ret == -EAGAIN));
	if (likely(ret >= 0)) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		local_irq_restore(flags);
	}
	return ret != 0;
}

namespace {
void rcu_work_rcufn(struct rcu_head *rcu)
{
	struct rcu_work *rwork = container_of(rcu, struct rcu_work, rcu);
	unsigned long flags;
	local_irq_save(flags);
	__queue_work(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
	local_irq_restore(flags);
}
} // namespace

bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork)
{
	struct work_struct *work = &rwork->work;
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, &work->data)) {
		// Set before call_rcu, since the callback reads it and may run on another CPU.
		rwork->wq = wq;
		call_rcu(&rwork->rcu, rcu_work_rcufn);
		return true;
	}
	return false;
}

// ---- Flushing and cancelling ----

bool flush_work(struct work_struct *work) { return __flush_work(work); }

// Does not wait out the delay: a pending timer is removed and its item queued at once, then
// flushed.
bool flush_delayed_work(struct delayed_work *dwork)
{
	unsigned long flags;
	local_irq_save(flags);
	if (del_timer_sync(&dwork->timer))
		__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_restore(flags);
	return flush_work(&dwork->work);
}

bool flush_rcu_work(struct rcu_work *rwork)
{
	if (work_pending(&rwork->work)) {
		// The item may still be waiting for its grace period and be on no list. rcu_barrier waits
		// for the callback that queues it, so that flush_work can find it.
		rcu_barrier();
		flush_work(&rwork->work);
		return true;
	}
	return flush_work(&rwork->work);
}

bool cancel_work_sync(struct work_struct *work) { return __cancel_work_timer(work, false); }

bool cancel_delayed_work_sync(struct delayed_work *dwork) { return __cancel_work_timer(&dwork->work, true); }

// Stops an item that has not started but does not wait for one that is running. True only if a
// queued or timed item was taken.
bool cancel_delayed_work(struct delayed_work *dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = wq_grab_pending(&dwork->work, true, &flags);
	} while (unlikely(ret == -EAGAIN));
	if (unlikely(ret < 0))
		return false;
	wq_set_work_pool_and_clear_pending(&dwork->work, wq_work_offq_pool_id(&dwork->work));
	local_irq_restore(flags);
	return ret;
}

// Waits for the items queued before the call, by colour. A flush closes the current work_color,
// moves new items to the next, and waits until nothing of the closed colour is in flight. One
// first flusher is served at a time; others wait in flusher_queue with a colour, or in
// flusher_overflow without one. When the first is done, it hands over to the next.
void flush_workqueue(struct workqueue_struct *wq)
{
	struct wq_flusher this_flusher;
	INIT_LIST_HEAD(&this_flusher.list);
	this_flusher.flush_color = -1;
	init_completion(&this_flusher.done);
	if (WARN_ON(!wq_online))
		return;

	mutex_lock(&wq->mutex);
	int next_color = wq_work_next_color(wq->work_color);
	// work_color may not catch up with flush_color, or old and new items would share a counter. If
	// both are 3 and the colour after it is 4, this flush takes 3 and new items get 4.
	if (next_color != wq->flush_color) {
		// A colour is free: this flusher waits for the current one.
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
		this_flusher.flush_color = wq->work_color;
		wq->work_color = next_color;
		if (!wq->first_flusher) {
			WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
			wq->first_flusher = &this_flusher;
			if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				// Nothing of that colour in flight.
				wq->flush_color = next_color;
				wq->first_flusher = nullptr;
				goto out_unlock;
			}
		} else {
			WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
			list_add_tail(&this_flusher.list, &wq->flusher_queue);
			// Only moves new items on; this flusher's colour gets its turn when the flushes ahead
			// of it finish.
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		// Every colour is taken: it gets one when the first flush ends.
		list_add_tail(&this_flusher.list, &wq->flusher_overflow);
	}
	wq_check_flush_dependency(wq, nullptr);
	// Released before the wait, since the first flusher needs it for the handover.
	mutex_unlock(&wq->mutex);

	wq_wait(&this_flusher.done);

	// Only the first flusher goes on, to hand the flush over to the next colour.
	if (READ_ONCE(wq->first_flusher) != &this_flusher)
		return;
	mutex_lock(&wq->mutex);
	// Checked again under the mutex: the flusher handing over may have found nothing in flight for
	// this one and cleared the field in the meantime.
	if (wq->first_flusher != &this_flusher)
		goto out_unlock;
	WRITE_ONCE(wq->first_flusher, nullptr);
	WARN_ON_ONCE(!list_empty(&this_flusher.list));
	WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
	for (;;) {
		struct wq_flusher *next, *tmp;
		// Flushers that came from the overflow list share a colour, so several can finish
		// together. They are unlinked before being completed, as their records are on the stacks
		// of the waiting tasks.
		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) &&
			     wq->flush_color != wq_work_next_color(wq->work_color));
		wq->flush_color = wq_work_next_color(wq->flush_color);
		if (!list_empty(&wq->flusher_overflow)) {
			// The overflowed flushers all take the colour that items are using now, and that
			// colour is then closed behind them.
			list_for_each_entry(tmp, &wq->flusher_overflow, list) tmp->flush_color = wq->work_color;
			wq->work_color = wq_work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}
		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		next = list_first_entry(&wq->flusher_queue, struct wq_flusher, list);
		WARN_ON_ONCE(wq->flush_color != next->flush_color);
		list_del_init(&next->list);
		wq->first_flusher = next;
		// True means items of that colour are still in flight, and the new first flusher carries
		// on from its own wake. On false the walk has already completed it, so the loop goes on to
		// the one after.
		if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
			break;
		// Nothing of that colour either: finish it and look at the next.
		wq->first_flusher = nullptr;
	}
out_unlock:
	mutex_unlock(&wq->mutex);
}

// Flushes until the queue is empty, as its items may queue further items on it. Meanwhile
// __WQ_DRAINING makes __queue_work refuse items from elsewhere.
void drain_workqueue(struct workqueue_struct *wq)
{
	unsigned int flush_cnt = 0;
	mutex_lock(&wq->mutex);
	// Drainers may overlap: the first sets the flag and the last clears it.
	if (!wq->nr_drainers++)
		WRITE_ONCE(wq->flags, wq->flags | __WQ_DRAINING);
	mutex_unlock(&wq->mutex);
reflush:
	flush_workqueue(wq);
	mutex_lock(&wq->mutex);
	struct pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		raw_spin_lock_irq(&pwq->pool->lock);
		bool drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
		raw_spin_unlock_irq(&pwq->pool->lock);
		if (drained)
			continue;
		// Warns on tries 10, 100, 200 and so on up to 1000, then stays quiet.
		if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, flush_cnt);
		mutex_unlock(&wq->mutex);
		// The walk starts over, because the list may change once the mutex is dropped.
		goto reflush;
	}
	if (!--wq->nr_drainers)
		WRITE_ONCE(wq->flags, wq->flags & ~__WQ_DRAINING);
	mutex_unlock(&wq->mutex);
}

// Runs func on each online CPU and returns after all have finished, so the caller must be able to
// sleep. -ENOMEM means that none was started.
int schedule_on_each_cpu(work_func_t func)
{
	struct work_struct *works = static_cast<struct work_struct *>(kcalloc(NR_CPUS, sizeof(*works), GFP_KERNEL));
	if (!works)
		return -ENOMEM;
	// Both loops must see the same online CPUs; otherwise an item could be flushed that was never
	// set up, or freed without a flush.
	cpus_read_lock();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		INIT_WORK(&works[cpu], func);
		schedule_work_on((int)cpu, &works[cpu]);
	}
	for_each_online_cpu(cpu) flush_work(&works[cpu]);
	cpus_read_unlock();
	kfree(works);
	return 0;
}

// Returns 0 when fn has already run and 1 when it was queued; in the second case ew must stay
// valid until fn is done with it.
int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

namespace {
void work_for_cpu_fn(struct work_struct *work)
{
	struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);
	wfc->ret = wfc->fn(wfc->arg);
}
} // namespace

long work_on_cpu(int cpu, long (*fn)(void *), void *arg)
{
	struct work_for_cpu wfc;
	wfc.fn = fn;
	wfc.arg = arg;
	wfc.ret = 0;
	INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
	schedule_work_on(cpu, &wfc.work);
	// wfc is on this stack and the worker writes ret into it, so the result may be read only after
	// the flush.
	flush_work(&wfc.work);
	return wfc.ret;
}

// ---- Workqueues ----

int wq_clamp_active_limit(int max_active, unsigned int flags, const char *name)
{
	// An unbound queue gets a higher ceiling once the per-CPU allowance times the possible CPUs
	// exceeds WQ_MAX_ACTIVE. Values outside the range are warned about and moved to the nearest
	// bound, so -5 becomes 1.
	int lim = WQ_MAX_ACTIVE;
	if (flags & WQ_UNBOUND)
		lim = max_t(int, WQ_MAX_ACTIVE, WQ_MAX_UNBOUND_PER_CPU * (int)num_possible_cpus());
	if (max_active < 1 || max_active > lim)
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, lim);
	return max_active < 1 ? 1 : (max_active > lim ? lim : max_active);
}

// Applies saved_max_active, or 0 to a freezable queue while freezing. At 0, __queue_work sends new
// items to delayed_works, while those already active run on; once thawed, the limit returns and
// held-back items are activated from the front of the list. The callers here hold wq->mutex.
void wq_adjust_pwq_max_active(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	bool freezable = wq->flags & WQ_FREEZABLE;
	// A freezable queue goes on regardless, since the freezing state may have changed even though
	// the saved limit has not.
	if (!freezable && pwq->max_active == wq->saved_max_active)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pwq->pool->lock, flags);
	if (!freezable || !workqueue_freezing) {
		bool kick = false;
		pwq->max_active = wq->saved_max_active;
		while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active) {
			wq_pwq_activate_delayed(list_first_entry(&pwq->delayed_works, struct work_struct, entry));
			kick = true;
		}
		if (kick)
			wq_wake_up_worker(pwq->pool);
	} else {
		pwq->max_active = 0;
	}
	raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
}

// Builds a queue and puts it on the workqueues list last, so that a half-made one is not found
// there. An unbound queue with max_active 1 is treated as ordered. Returns null on failure.
struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	if ((flags & WQ_UNBOUND) && max_active == 1)
		flags |= __WQ_ORDERED;
	if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQ_UNBOUND;

	struct workqueue_struct *wq = static_cast<struct workqueue_struct *>(kzalloc(sizeof(*wq), GFP_KERNEL));
	if (!wq)
		return nullptr;
	if (flags & WQ_UNBOUND) {
		wq->unbound_attrs = alloc_workqueue_attrs();
		if (!wq->unbound_attrs) {
			kfree(wq);
			return nullptr;
		}
	}
	va_list args;
	va_start(args, max_active);
	// The name comes before the limit check, whose warning prints it.
	vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	va_end(args);

	max_active = max_active ? max_active : WQ_DFL_ACTIVE;
	max_active = wq_clamp_active_limit(max_active, flags, wq->name);

	wq->flags = flags;
	wq->saved_max_active = max_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);

	if (alloc_and_link_pwqs(wq) < 0) {
		// Nothing runs on a queue that never was listed: its records go at once.
		if (wq->flags & WQ_UNBOUND) {
			free_workqueue_attrs(wq->unbound_attrs);
			kfree(wq);
		} else {
			rcu_free_wq(&wq->rcu);
		}
		return nullptr;
	}
	// Before wq_online is set, no rescuer is made here. From this point a failure needs the full
	// teardown, because the pool_workqueues are already linked.
	if ((wq_online && wq_init_rescuer(wq) < 0) || ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq))) {
		destroy_workqueue(wq);
		return nullptr;
	}

	mutex_lock(&wq_pool_mutex);
	mutex_lock(&wq->mutex);
	struct pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) wq_adjust_pwq_max_active(pwq);
	mutex_unlock(&wq->mutex);
	// show_workqueue_state walks the list under RCU without the mutex, so the fields must be
	// written before the entry becomes visible.
	smp_wmb();
	list_add_tail(&wq->list, &workqueues);
	mutex_unlock(&wq_pool_mutex);
	return wq;
}

// Drains the queue, stops its rescuer and then lets go of its records. Callers must have stopped
// queueing to it. If work is still found, it warns, dumps the state and leaves the queue
// allocated, because that work still refers to it.
void destroy_workqueue(struct workqueue_struct *wq)
{
	// Its files go first: a write to them must not find the queue half torn down.
	workqueue_sysfs_unregister(wq);
	drain_workqueue(wq);
	if (wq->rescuer) {
		struct wq_worker *rescuer = wq->rescuer;
		raw_spin_lock_irq(&wq_mayday_lock);
		// Cleared under wq_mayday_lock so that later holders of that lock find no rescuer.
		// kthread_stop then waits for the thread to exit before its record is freed.
		wq->rescuer = nullptr;
		raw_spin_unlock_irq(&wq_mayday_lock);
		kthread_stop(rescuer->task);
		kfree(rescuer);
	}

	mutex_lock(&wq->mutex);
	struct pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		raw_spin_lock_irq(&pwq->pool->lock);
		bool busy = false;
		for (int i = 0; i < WORK_NR_COLORS; i++)
			if (pwq->nr_in_flight[i])
				busy = true;
		// An idle entry keeps one base reference. The default one may hold more, since
		// numa_pwq_tbl[0] can point to it as well, and both references are dropped below.
		if (busy || (pwq != wq->dfl_pwq && pwq->refcnt > 1) || pwq->nr_active || !list_empty(&pwq->delayed_works)) {
			raw_spin_unlock_irq(&pwq->pool->lock);
			mutex_unlock(&wq->mutex);
			WARN(1, "destroy_workqueue: %s still has work in flight\n", wq->name);
			show_workqueue_state();
			return;
		}
		raw_spin_unlock_irq(&pwq->pool->lock);
	}
	mutex_unlock(&wq->mutex);

	mutex_lock(&wq_pool_mutex);
	list_del_init(&wq->list);
	mutex_unlock(&wq_pool_mutex);

	if (!(wq->flags & WQ_UNBOUND)) {
		// Freed after a grace period, as an RCU reader such as show_workqueue_state may still be
		// looking at it.
		call_rcu(&wq->rcu, rcu_free_wq);
	} else {
		// The last pool_workqueue's release frees the workqueue.
		pwq = wq->numa_pwq_tbl[0];
		RCU_INIT_POINTER(wq->numa_pwq_tbl[0], nullptr);
		wq_put_pwq_unlocked(pwq);
		pwq = wq->dfl_pwq;
		wq->dfl_pwq = nullptr;
		wq_put_pwq_unlocked(pwq);
	}
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
	if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
		return;
	max_active = wq_clamp_active_limit(max_active, wq->flags, wq->name);
	mutex_lock(&wq->mutex);
	// A queue that is ordered merely because it was allocated with max_active 1 loses that promise
	// once its limit is set here.
	wq->flags &= ~__WQ_ORDERED;
	wq->saved_max_active = max_active;
	struct pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) wq_adjust_pwq_max_active(pwq);
	mutex_unlock(&wq->mutex);
}

// ---- Questions about the caller and items ----

struct work_struct *current_work(void)
{
	struct wq_worker *worker = wq_current_worker();
	return worker ? worker->current_work : nullptr;
}

bool current_is_workqueue_rescuer(void)
{
	struct wq_worker *worker = wq_current_worker();
	// rescue_wq is set in wq_init_rescuer and left null by wq_create_worker, which tells the two
	// kinds of worker apart.
	return worker && worker->rescue_wq;
}

// Congested means that items are held back by max_active. No lock is taken, so the answer is a
// hint that may be out of date on return.
bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
	preempt_disable();
	if (cpu == WORK_CPU_UNBOUND)
		cpu = (int)smp_processor_id();
	struct pool_workqueue *pwq = (wq->flags & WQ_UNBOUND) ? wq->numa_pwq_tbl[0] : wq->cpu_pwqs[cpu];
	bool ret = pwq && !list_empty(&pwq->delayed_works);
	preempt_enable();
	return ret;
}

// Both bits are set when the item was queued again while it runs. The answer is a snapshot and can
// change at once.
unsigned int work_busy(struct work_struct *work)
{
	unsigned int ret = 0;
	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;
	rcu_read_lock();
	struct wq_worker_pool *pool = wq_get_work_pool(work);
	if (pool) {
		unsigned long flags;
		raw_spin_lock_irqsave(&pool->lock, flags);
		if (wq_find_worker_executing_work(pool, work))
			ret |= WORK_BUSY_RUNNING;
		raw_spin_unlock_irqrestore(&pool->lock, flags);
	}
	rcu_read_unlock();
	return ret;
}

void set_worker_desc(const char *fmt, ...)
{
	struct wq_worker *worker = wq_current_worker();
	if (!worker)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
	va_end(args);
}

void print_worker_info(const char *log_lvl, struct task_struct *task)
{
	if (!(task->flags & PF_WQ_WORKER))
		return;
	// The task is held by the caller; its worker record lives as long as the flag.
	struct wq_worker *worker = static_cast<struct wq_worker *>(kthread_probe_data(task));
	if (!worker)
		return;
	work_func_t fn = worker->current_func;
	// Zeroed here and filled one byte short below, so that both strings end even if the source was
	// changing during the copy.
	char name[WORKER_DESC_LEN] = {};
	char desc[WORKER_DESC_LEN] = {};
	struct pool_workqueue *pwq = worker->current_pwq;
	if (pwq)
		memcpy(name, pwq->wq->name, sizeof(name) - 1);
	memcpy(desc, worker->desc, sizeof(desc) - 1);
	if (fn || name[0] || desc[0]) {
		printk("%sWorkqueue: %s %ps", log_lvl, name, (void *)fn);
		if (strcmp(name, desc))
			pr_cont(" (%s)", desc);
		pr_cont("\n");
	}
}

// Appends the worker's description with + while an item runs and - otherwise, as in
// kworker/0:1+desc. The attach mutex is there to keep worker->pool in place, and the pool lock to
// read the description and the current item together.
void wq_worker_comm(char *buf, size_t size, struct task_struct *task)
{
	int off = snprintf(buf, size, "%s", task->comm);
	if (task->flags & PF_WQ_WORKER) {
		mutex_lock(&wq_pool_attach_mutex);
		struct wq_worker *worker = static_cast<struct wq_worker *>(kthread_data(task));
		if (worker && worker->pool) {
			raw_spin_lock_irq(&worker->pool->lock);
			// snprintf returns the length it wanted, so off can lie past the buffer when the name
			// was cut.
			if (worker->desc[0] && off >= 0 && (size_t)off < size) {
				if (worker->current_work)
					snprintf(buf + off, size - (size_t)off, "+%s", worker->desc);
				else
					snprintf(buf + off, size - (size_t)off, "-%s", worker->desc);
			}
			raw_spin_unlock_irq(&worker->pool->lock);
		}
		mutex_unlock(&wq_pool_attach_mutex);
	}
}

void show_workqueue_state(void)
{
	struct workqueue_struct *wq;
	unsigned long flags;
	rcu_read_lock();
	pr_info("Showing busy workqueues and worker pools:\n");
	list_for_each_entry(wq, &workqueues, list) {
		struct pool_workqueue *pwq;
		bool idle = true;
		// A first look without the pool lock; the entries are checked again under it before they
		// are printed.
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
			if (pwq->nr_active || !list_empty(&pwq->delayed_works)) {
				idle = false;
				break;
			}
		}
		if (idle)
			continue;
		pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
			raw_spin_lock_irqsave(&pwq->pool->lock, flags);
			if (pwq->nr_active || !list_empty(&pwq->delayed_works))
				show_pwq(pwq);
			raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
		}
	}
	int id;
	struct wq_worker_pool *pool;
	// idr_get_next writes the id it found back to id, so with pools 0 and 5 the walk asks from 0,
	// then 1, then 6.
	for (id = 0; (pool = static_cast<struct wq_worker_pool *>(idr_get_next(&worker_pool_idr, &id))); id++) {
		raw_spin_lock_irqsave(&pool->lock, flags);
		show_pool(pool);
		raw_spin_unlock_irqrestore(&pool->lock, flags);
	}
	rcu_read_unlock();
}

// ---- Workers and CPU hotplug ----

struct wq_worker *wq_create_worker(struct wq_worker_pool *pool)
{
	int id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
	if (id < 0)
		return nullptr;
	struct wq_worker *worker = static_cast<struct wq_worker *>(kzalloc(sizeof(*worker), GFP_KERNEL));
	if (!worker)
		goto fail;
	INIT_LIST_HEAD(&worker->entry);
	INIT_LIST_HEAD(&worker->scheduled);
	INIT_LIST_HEAD(&worker->node);
	worker->flags = WORKER_PREP;
	worker->id = id;
	char id_buf[16];
	// Worker 1 of CPU 0 becomes kworker/0:1, or kworker/0:1H in a pool with negative nice; worker
	// 2 of unbound pool 8 becomes kworker/u8:2.
	if (pool->cpu >= 0)
		snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
	else
		snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);
	worker->task = kthread_create_on_node(wq_worker_loop, worker, pool->node, "kworker/%s", id_buf);
	if (IS_ERR(worker->task))
		goto fail;
	// The thread has not been woken yet, so its priority, CPUs and pool are settled before it
	// runs.
	set_user_nice(worker->task, pool->attrs->nice);
	kthread_bind_mask(worker->task, &pool->attrs->cpumask);
	wq_worker_attach_to_pool(worker, pool);

	raw_spin_lock_irq(&pool->lock);
	// The worker is counted and made idle before its first wake, so its loop starts from the idle
	// state.
	worker->pool->nr_workers++;
	wq_worker_enter_idle(worker);
	wake_up_process(worker->task);
	raw_spin_unlock_irq(&pool->lock);
	return worker;
// Reached with worker null or without a thread; kfree accepts null, and the id goes back for
// reuse.
fail:
	ida_free(&pool->worker_ida, (unsigned int)id);
	kfree(worker);
	return nullptr;
}

int workqueue_prepare_cpu(unsigned int cpu)
{
	struct wq_worker_pool *pool;
	for_each_cpu_worker_pool(pool, cpu) {
		// Workers stay with their pool when its CPU goes down, so a pool that still has some needs
		// no new one.
		if (pool->nr_workers)
			continue;
		if (!wq_create_worker(pool))
			return -ENOMEM;
	}
	return 0;
}

namespace {
// Returns a CPU's workers to it when it comes back. The caller holds wq_pool_attach_mutex, which
// keeps the workers list still.
void rebind_workers(struct wq_worker_pool *pool)
{
	struct wq_worker *worker;
	// Done before taking the spinlock, because set_cpus_allowed_ptr may sleep, and before the
	// flags change, so that no worker is treated as bound while it may still run elsewhere.
	list_for_each_entry(worker, &pool->workers, node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask) < 0);
	raw_spin_lock_irq(&pool->lock);
	pool->flags &= ~POOL_DISASSOCIATED;
	list_for_each_entry(worker, &pool->workers, node) {
		unsigned int worker_flags = worker->flags;
		// Idle workers go through their CPU check again when they wake.
		if (worker_flags & WORKER_IDLE)
			wake_up_process(worker->task);
		// Still exempt until it next leaves idle: the running count stays right.
		worker_flags |= WORKER_REBOUND;
		worker_flags &= ~WORKER_UNBOUND;
		WRITE_ONCE(worker->flags, worker_flags);
	}
	raw_spin_unlock_irq(&pool->lock);
}

// Sets the workers of an unbound pool to the online CPUs of its mask: with a mask of 2 and 3 and
// only 2 online, they get 2. A pool whose mask lacks this CPU is left alone.
void restore_unbound_workers_cpumask(struct wq_worker_pool *pool, unsigned int cpu)
{
	if (!cpumask_test_cpu(cpu, &pool->attrs->cpumask))
		return;
	struct cpumask cpumask;
	cpumask_and(&cpumask, &pool->attrs->cpumask, cpu_online_mask);
	struct wq_worker *worker;
	list_for_each_entry(worker, &pool->workers, node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &cpumask) < 0);
}

// Detaches the workers of a CPU that is going down. They keep running, but their pool no longer
// relies on the running count to decide when to wake another.
void unbind_workers(unsigned int cpu)
{
	struct wq_worker_pool *pool;
	for_each_cpu_worker_pool(pool, cpu) {
		mutex_lock(&wq_pool_attach_mutex);
		raw_spin_lock_irq(&pool->lock);
		struct wq_worker *worker;
		list_for_each_entry(worker, &pool->workers, node) worker->flags |= WORKER_UNBOUND;
		pool->flags |= POOL_DISASSOCIATED;
		raw_spin_unlock_irq(&pool->lock);
		mutex_unlock(&wq_pool_attach_mutex);
		// Let the workers that were running see the flag before the count goes.
		schedule();
		// At zero, wq_insert_work wakes a worker for new items without waiting for a running one
		// to sleep.
		atomic_set(&pool->nr_running, 0);
		raw_spin_lock_irq(&pool->lock);
		// Items already on the list get no wake from a later insert, so one worker is started for
		// them now.
		wq_wake_up_worker(pool);
		raw_spin_unlock_irq(&pool->lock);
	}
}
} // namespace

int workqueue_online_cpu(unsigned int cpu)
{
	mutex_lock(&wq_pool_mutex);
	int id;
	struct wq_worker_pool *pool;
	for (id = 0; (pool = static_cast<struct wq_worker_pool *>(idr_get_next(&worker_pool_idr, &id))); id++) {
		mutex_lock(&wq_pool_attach_mutex);
		if (pool->cpu == (int)cpu)
			rebind_workers(pool);
		else if (pool->cpu < 0)
			restore_unbound_workers_cpumask(pool, cpu);
		mutex_unlock(&wq_pool_attach_mutex);
	}
	wq_update_unbound_for_cpu(cpu, true);
	mutex_unlock(&wq_pool_mutex);
	return 0;
}

int workqueue_offline_cpu(unsigned int cpu)
{
	// Must run on the CPU that goes down, as the schedule() in unbind_workers has to let that
	// CPU's own workers run.
	if (WARN_ON(cpu != smp_processor_id()))
		return -1;
	unbind_workers(cpu);
	mutex_lock(&wq_pool_mutex);
	wq_update_unbound_for_cpu(cpu, false);
	mutex_unlock(&wq_pool_mutex);
	return 0;
}
