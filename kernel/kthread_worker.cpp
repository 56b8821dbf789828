// Kthread workers: a dedicated kernel thread runs its worker's items one at a time, oldest
// first. Every list change, current_work and canceling are under the worker's lock with
// interrupts masked, so items may be queued from interrupts and from their own timers; the
// thread is woken after the lock is dropped, never under it.
#include <ombri/kthread.h>
#include <ombri/bug.h>
#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/freezer.h>
#include <ombri/jiffies.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/wake_q.h>

namespace {

struct flush_record {
	struct kthread_work work;
	struct completion done;
};

void kthread_flush_work_fn(struct kthread_work *work)
{
	complete(&container_of(work, flush_record, work)->done);
}

bool queuing_blocked(struct kthread_work *work)
{
	return !list_empty(&work->node) || work->canceling;
}

void insert_work_sanity_check(struct kthread_worker *worker, struct kthread_work *work)
{
	WARN_ON_ONCE(!list_empty(&work->node));
	// An item is only ever used with one worker.
	WARN_ON_ONCE(work->worker && work->worker != worker);
}

void wake_idle(struct kthread_worker *worker, struct wake_q_head *wake)
{
	// A busy thread finds the item when its current one is done.
	if (!worker->current_work && likely(worker->task))
		wake_q_add(wake, worker->task);
}

// Lock held; pos is the node the item goes in front of.
void insert_work(struct kthread_worker *worker, struct kthread_work *work, struct list_head *pos,
		 struct wake_q_head *wake)
{
	insert_work_sanity_check(worker, work);
	list_add_tail(&work->node, pos);
	work->worker = worker;
	wake_idle(worker, wake);
}

// Takes an item off the list of pending timers, and with it the flush records queued right
// behind it while it waited there: they belong wherever the item goes next, or they would
// wait on a list that no timer ever empties.
void unlink_delayed(struct kthread_worker *worker, struct kthread_work *work, struct list_head *flushers)
{
	while (work->node.next != &worker->delayed_work_list) {
		struct kthread_work *next = list_next_entry(work, node);
		if (next->func != kthread_flush_work_fn)
			break;
		list_move_tail(&next->node, flushers);
	}
	list_del_init(&work->node);
}

void queue_delayed(struct kthread_worker *worker, struct kthread_delayed_work *dwork, unsigned long delay,
		   struct wake_q_head *wake)
{
	struct timer_list *timer = &dwork->timer;
	struct kthread_work *work = &dwork->work;
	WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn);
	if (!delay) {
		insert_work(worker, work, &worker->work_list, wake);
		return;
	}
	insert_work_sanity_check(worker, work);
	list_add(&work->node, &worker->delayed_work_list);
	work->worker = worker;
	timer->expires = jiffies + delay;
	add_timer(timer);
}

// Lock held, and dropped meanwhile. Counting the cancellation first keeps a timer that
// fires now from queuing the item. True when the timer was still pending, that is, when
// the item still sits on the list of pending timers.
bool cancel_delayed_timer(struct kthread_work *work, unsigned long *flags)
{
	struct kthread_delayed_work *dwork = container_of(work, struct kthread_delayed_work, work);
	struct kthread_worker *worker = work->worker;
	work->canceling++;
	raw_spin_unlock_irqrestore(&worker->lock, *flags);
	int pending = del_timer_sync(&dwork->timer);
	raw_spin_lock_irqsave(&worker->lock, *flags);
	work->canceling--;
	return pending;
}

struct kthread_worker *create_worker(int cpu, unsigned int flags, const char namefmt[], va_list args)
{
	struct kthread_worker *worker = static_cast<struct kthread_worker *>(kzalloc(sizeof(*worker), GFP_KERNEL));
	if (!worker)
		return static_cast<struct kthread_worker *>(ERR_PTR(-ENOMEM));
	kthread_init_worker(worker);
	char name[TASK_COMM_LEN];
	vsnprintf(name, sizeof(name), namefmt, args);
	struct task_struct *task = kthread_create_on_node(kthread_worker_fn, worker, -1, "%s", name);
	if (IS_ERR(task)) {
		kfree(worker);
		return static_cast<struct kthread_worker *>(static_cast<void *>(task));
	}
	if (cpu >= 0)
		kthread_bind(task, (unsigned int)cpu);
	worker->flags = flags;
	worker->task = task;
	wake_up_process(task);
	return worker;
}

} // namespace

void __kthread_init_worker(struct kthread_worker *worker, const char *name, struct lock_class_key *key)
{
	(void)name;
	(void)key;
	*worker = {};
	raw_spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	INIT_LIST_HEAD(&worker->delayed_work_list);
}

int kthread_worker_fn(void *worker_ptr)
{
	struct kthread_worker *worker = static_cast<struct kthread_worker *>(worker_ptr);
	WARN_ON(worker->task && worker->task != current);
	worker->task = current;
	if (worker->flags & KTW_FREEZABLE)
		set_freezable();
	for (;;) {
		// Fully ordered against kthread_stop's flag and wake-up.
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			raw_spin_lock_irq(&worker->lock);
			worker->task = nullptr;
			raw_spin_unlock_irq(&worker->lock);
			return 0;
		}
		struct kthread_work *work = nullptr;
		raw_spin_lock_irq(&worker->lock);
		if (!list_empty(&worker->work_list)) {
			work = list_first_entry(&worker->work_list, struct kthread_work, node);
			// Off the list before it runs, so that it may be queued again.
			list_del_init(&work->node);
		}
		worker->current_work = work;
		raw_spin_unlock_irq(&worker->lock);
		if (work) {
			__set_current_state(TASK_RUNNING);
			work->func(work);
		} else if (!freezing(current)) {
			schedule();
		}
		// An idle thread of a freezing system freezes here instead of sleeping.
		try_to_freeze();
		cond_resched();
	}
}

struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	struct kthread_worker *worker = create_worker(-1, flags, namefmt, args);
	va_end(args);
	return worker;
}

struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	struct kthread_worker *worker = create_worker(cpu, flags, namefmt, args);
	va_end(args);
	return worker;
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work)
{
	DEFINE_WAKE_Q(wake);
	bool ret = false;
	unsigned long flags;
	raw_spin_lock_irqsave(&worker->lock, flags);
	if (!queuing_blocked(work)) {
		insert_work(worker, work, &worker->work_list, &wake);
		ret = true;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	wake_up_q(&wake);
	return ret;
}

void kthread_delayed_work_timer_fn(struct timer_list *t)
{
	struct kthread_delayed_work *dwork = from_timer(dwork, t, timer);
	struct kthread_work *work = &dwork->work;
	struct kthread_worker *worker = work->worker;
	if (WARN_ON_ONCE(!worker))
		return;
	DEFINE_WAKE_Q(wake);
	LIST_HEAD(flushers);
	unsigned long flags;
	raw_spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);
	WARN_ON_ONCE(list_empty(&work->node));
	unlink_delayed(worker, work, &flushers);
	if (!work->canceling)
		insert_work(worker, work, &worker->work_list, &wake);
	if (!list_empty(&flushers)) {
		list_splice_tail_init(&flushers, &worker->work_list);
		wake_idle(worker, &wake);
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	wake_up_q(&wake);
}

bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay)
{
	DEFINE_WAKE_Q(wake);
	bool ret = false;
	unsigned long flags;
	raw_spin_lock_irqsave(&worker->lock, flags);
	if (!queuing_blocked(&dwork->work)) {
		queue_delayed(worker, dwork, delay, &wake);
		ret = true;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	wake_up_q(&wake);
	return ret;
}

bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay)
{
	struct kthread_work *work = &dwork->work;
	DEFINE_WAKE_Q(wake);
	LIST_HEAD(flushers);
	bool ret = false;
	unsigned long flags;
	raw_spin_lock_irqsave(&worker->lock, flags);
	if (work->worker) {
		WARN_ON_ONCE(work->worker != worker);
		// The timer goes first, as that drops the lock; the item leaves its list only
		// when it can be queued again, so the result stays a count of queued items.
		bool timer_was_pending = cancel_delayed_timer(work, &flags);
		if (work->canceling) {
			// Another cancellation holds it: the number of queued items is unchanged.
			raw_spin_unlock_irqrestore(&worker->lock, flags);
			return true;
		}
		ret = !list_empty(&work->node);
		if (ret && timer_was_pending)
			unlink_delayed(worker, work, &flushers);
		else
			list_del_init(&work->node);
	}
	queue_delayed(worker, dwork, delay, &wake);
	// Flushers of the old timer wait for the item's next run.
	list_splice_init(&flushers, &work->node);
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	wake_up_q(&wake);
	return ret;
}

void kthread_flush_work(struct kthread_work *work)
{
	struct kthread_worker *worker = work->worker;
	if (!worker)
		return;
	flush_record fwork = {KTHREAD_WORK_INIT(fwork.work, kthread_flush_work_fn), {}};
	init_completion(&fwork.done);
	DEFINE_WAKE_Q(wake);
	bool noop = false;
	raw_spin_lock_irq(&worker->lock);
	WARN_ON_ONCE(work->worker != worker);
	if (!list_empty(&work->node))
		insert_work(worker, &fwork.work, work->node.next, &wake);
	else if (worker->current_work == work)
		insert_work(worker, &fwork.work, worker->work_list.next, &wake);
	else
		noop = true;
	raw_spin_unlock_irq(&worker->lock);
	wake_up_q(&wake);
	if (!noop)
		wait_for_completion(&fwork.done);
}

void kthread_flush_worker(struct kthread_worker *worker)
{
	flush_record fwork = {KTHREAD_WORK_INIT(fwork.work, kthread_flush_work_fn), {}};
	init_completion(&fwork.done);
	kthread_queue_work(worker, &fwork.work);
	wait_for_completion(&fwork.done);
}

namespace {

bool cancel_work_sync(struct kthread_work *work, bool is_dwork)
{
	struct kthread_worker *worker = work->worker;
	if (!worker)
		return false;
	DEFINE_WAKE_Q(wake);
	LIST_HEAD(flushers);
	unsigned long flags;
	raw_spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);
	bool timer_was_pending = is_dwork && cancel_delayed_timer(work, &flags);
	bool ret = !list_empty(&work->node);
	if (ret && timer_was_pending) {
		unlink_delayed(worker, work, &flushers);
		// The item will not run: its flushers have nothing left to wait for.
		if (!list_empty(&flushers)) {
			list_splice_init(&flushers, &worker->work_list);
			wake_idle(worker, &wake);
		}
	} else {
		list_del_init(&work->node);
	}
	if (worker->current_work == work) {
		work->canceling++;
		raw_spin_unlock_irqrestore(&worker->lock, flags);
		wake_up_q(&wake);
		kthread_flush_work(work);
		raw_spin_lock_irqsave(&worker->lock, flags);
		work->canceling--;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	wake_up_q(&wake);
	return ret;
}

} // namespace

bool kthread_cancel_work_sync(struct kthread_work *work) { return cancel_work_sync(work, false); }

bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork) { return cancel_work_sync(&dwork->work, true); }

void kthread_destroy_worker(struct kthread_worker *worker)
{
	struct task_struct *task = worker->task;
	if (WARN_ON(!task))
		return;
	kthread_flush_worker(worker);
	kthread_stop(task);
	WARN_ON(!list_empty(&worker->work_list));
	kfree(worker);
}
