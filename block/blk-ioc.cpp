// Tasks' I/O contexts: their life cycle, sharing between tasks, and the links between a
// context and the queues whose scheduler keeps per-task state.
#include <ombri/blkdev.h>
#include <ombri/elevator.h>
#include <ombri/export.h>
#include <ombri/init.h>
#include <ombri/iocontext.h>
#include <ombri/ioprio.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>

#include "blk.h"

// An io_context has two main counts: refcount keeps its memory, while active_ref tracks the users
// whose departure makes the schedulers' exit hooks run. Its links to queues (io_cq) sit in a radix
// tree keyed by queue id, on the context's list and on the queue's list. ioc_create_icq makes a
// link and ioc_lookup_icq finds it; ioc_destroy_icq undoes it, whether the context or the queue
// goes first. Links are freed after an RCU grace period, so lookups can run under rcu_read_lock.
static struct kmem_cache *iocontext_cachep;

void get_io_context(struct io_context *ioc)
{
	BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
	atomic_long_inc(&ioc->refcount);
}
EXPORT_SYMBOL(get_io_context);

static void icq_free_icq_rcu(struct rcu_head *head)
{
	struct io_cq *icq = container_of(head, struct io_cq, __rcu_head);
	// The cache was noted in the link by ioc_destroy_icq, so the callback need not go through a
	// queue whose scheduler may have changed since.
	kmem_cache_free(icq->__rcu_icq_cache, icq);
}

// The scheduler's goodbye to a link; runs once per link.
static void ioc_exit_icq(struct io_cq *icq)
{
	if (icq->flags & ICQ_EXITED)
		return;
	// On a queue without a scheduler there is no hook to call, but the link is still marked as
	// exited.
	struct elevator_type *et = icq->q->elevator ? icq->q->elevator->type : nullptr;
	if (et && et->ops.exit_icq)
		et->ops.exit_icq(icq);
	icq->flags |= ICQ_EXITED;
}

// Called with the context's lock and the queue's lock held.
static void ioc_destroy_icq(struct io_cq *icq)
{
	struct io_context *ioc = icq->ioc;
	struct request_queue *q = icq->q;
	struct elevator_type *et = q->elevator->type;
	radix_tree_delete(&ioc->icq_tree, (unsigned long)q->id);
	hlist_del_init(&icq->ioc_node);
	list_del_init(&icq->q_node);
	// A reader may still hold the hint under RCU; the link itself outlives the grace period.
	if (rcu_access_pointer(ioc->icq_hint) == icq)
		rcu_assign_pointer(ioc->icq_hint, nullptr);
	ioc_exit_icq(icq);
	icq->__rcu_icq_cache = et->icq_cache;
	icq->flags |= ICQ_DESTROYED;
	call_rcu(&icq->__rcu_head, icq_free_icq_rcu);
}

static void ioc_release_fn(struct work_struct *work)
{
	struct io_context *ioc = container_of(work, struct io_context, release_work);
	unsigned long flags;
	// Queue locks come before context locks, so here they are only tried.
	spin_lock_irqsave(&ioc->lock, flags);
	while (!hlist_empty(&ioc->icq_list)) {
		struct io_cq *icq = hlist_entry(ioc->icq_list.first, struct io_cq, ioc_node);
		struct request_queue *q = icq->q;
		// If the queue lock is busy, the context lock is dropped for a moment so that a holder of
		// the queue lock waiting for it can proceed. The loop then reads the list head afresh, as
		// the list may have changed.
		if (spin_trylock(&q->queue_lock)) {
			ioc_destroy_icq(icq);
			spin_unlock(&q->queue_lock);
		} else {
			spin_unlock_irqrestore(&ioc->lock, flags);
			cpu_relax();
			spin_lock_irqsave(&ioc->lock, flags);
		}
	}
	spin_unlock_irqrestore(&ioc->lock, flags);
	kmem_cache_free(iocontext_cachep, ioc);
}

void put_io_context(struct io_context *ioc)
{
	if (!ioc)
		return;
	BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
	if (!atomic_long_dec_and_test(&ioc->refcount))
		return;
	bool free_ioc = false;
	unsigned long flags;
	spin_lock_irqsave(&ioc->lock, flags);
	// Tearing down links needs the queue locks, so that is left to a worker, which also frees the
	// context. Once queued, the context belongs to the worker.
	if (!hlist_empty(&ioc->icq_list))
		queue_work(system_power_efficient_wq, &ioc->release_work);
	else
		free_ioc = true;
	spin_unlock_irqrestore(&ioc->lock, flags);
	// Freed after the unlock, because the lock lives inside the context.
	if (free_ioc)
		kmem_cache_free(iocontext_cachep, ioc);
}
EXPORT_SYMBOL(put_io_context);

// Gives up one active use and the reference that goes with it. The last active user triggers the
// exit hooks even if other references keep the context alive.
void put_io_context_active(struct io_context *ioc)
{
	if (!atomic_dec_and_test(&ioc->active_ref)) {
		put_io_context(ioc);
		return;
	}
	unsigned long flags;
	struct io_cq *icq;
	spin_lock_irqsave(&ioc->lock, flags);
	hlist_for_each_entry(icq, &ioc->icq_list, ioc_node) {
		if (icq->flags & ICQ_EXITED)
			continue;
		ioc_exit_icq(icq);
	}
	spin_unlock_irqrestore(&ioc->lock, flags);
	put_io_context(ioc);
}

void exit_io_context(struct task_struct *task)
{
	task_lock(task);
	struct io_context *ioc = task->io_context;
	// Cleared under task_lock, so get_task_io_context sees either a context it can still reference
	// or none.
	task->io_context = nullptr;
	task_unlock(task);
	if (!ioc)
		return;
	atomic_dec(&ioc->nr_tasks);
	put_io_context_active(ioc);
}

void ioc_clear_queue(struct request_queue *q)
{
	LIST_HEAD(icq_list);
	spin_lock_irq(&q->queue_lock);
	list_splice_init(&q->icq_list, &icq_list);
	spin_unlock_irq(&q->queue_lock);
	// Links retired meanwhile are freed through call_rcu, so their memory stays readable during
	// the walk.
	rcu_read_lock();
	while (!list_empty(&icq_list)) {
		struct io_cq *icq = list_entry(icq_list.next, struct io_cq, q_node);
		struct io_context *ioc = icq->ioc;
		spin_lock_irq(&ioc->lock);
		if (icq->flags & ICQ_DESTROYED) {
			// The context's release got there first; only this list still holds it.
			list_del_init(&icq->q_node);
		} else {
			spin_lock(&q->queue_lock);
			ioc_destroy_icq(icq);
			spin_unlock(&q->queue_lock);
		}
		spin_unlock_irq(&ioc->lock);
	}
	rcu_read_unlock();
}

int create_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node)
{
	struct io_context *ioc = (struct io_context *)kmem_cache_zalloc(iocontext_cachep, gfp_flags);
	if (unlikely(!ioc))
		return -ENOMEM;
	// The initial reference and active use belong to the task and are dropped by exit_io_context.
	atomic_long_set(&ioc->refcount, 1);
	atomic_set(&ioc->nr_tasks, 1);
	atomic_set(&ioc->active_ref, 1);
	spin_lock_init(&ioc->lock);
	INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC);
	INIT_HLIST_HEAD(&ioc->icq_list);
	INIT_WORK(&ioc->release_work, ioc_release_fn);

	// Another path may have installed one meanwhile, and an exiting task takes none.
	int ret;
	task_lock(task);
	if (!task->io_context && (task == current || !(task->flags & PF_EXITING)))
		task->io_context = ioc;
	else
		kmem_cache_free(iocontext_cachep, ioc);
	// Losing the race to another installer still counts as success; -EBUSY means the task ended up
	// with no context.
	ret = task->io_context ? 0 : -EBUSY;
	task_unlock(task);
	return ret;
}

// Returns the context with an extra reference that the caller drops with put_io_context. Creation
// hands out no reference, so the loop goes round once more to take one under task_lock.
struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node)
{
	do {
		task_lock(task);
		struct io_context *ioc = task->io_context;
		if (likely(ioc)) {
			get_io_context(ioc);
			task_unlock(task);
			return ioc;
		}
		task_unlock(task);
	} while (!create_task_io_context(task, gfp_flags, node));
	return nullptr;
}
EXPORT_SYMBOL(get_task_io_context);

// Tries the last link used before the tree, and returns null if the pair has no link. The result
// is used after the RCU section ends, so the caller must keep the link from being destroyed, as
// ioc_create_icq does by holding both locks.
struct io_cq *ioc_lookup_icq(struct io_context *ioc, struct request_queue *q)
{

	rcu_read_lock();
	struct io_cq *icq = rcu_dereference(ioc->icq_hint);
	if (icq && icq->q == q)
		goto out;
	icq = (struct io_cq *)radix_tree_lookup(&ioc->icq_tree, (unsigned long)q->id);
	if (icq && icq->q == q)
		rcu_assign_pointer(ioc->icq_hint, icq);
	else
		icq = nullptr;
out:
	rcu_read_unlock();
	return icq;
}
EXPORT_SYMBOL(ioc_lookup_icq);

struct io_cq *ioc_create_icq(struct io_context *ioc, struct request_queue *q, gfp_t gfp_mask)
{
	struct elevator_type *et = q->elevator->type;
	struct io_cq *icq = (struct io_cq *)kmem_cache_zalloc(et->icq_cache, gfp_mask);
	if (!icq)
		return nullptr;
	// Tree nodes are reserved here, where the allocation may still sleep; under the spinlocks it
	// could not. A successful preload must be paired with radix_tree_preload_end.
	if (radix_tree_maybe_preload(gfp_mask) < 0) {
		kmem_cache_free(et->icq_cache, icq);
		return nullptr;
	}
	icq->ioc = ioc;
	icq->q = q;
	INIT_LIST_HEAD(&icq->q_node);
	INIT_HLIST_NODE(&icq->ioc_node);

	// The queue lock comes first; ioc_release_fn, which holds the context lock already, merely
	// tries the queue lock for this reason.
	spin_lock_irq(&q->queue_lock);
	spin_lock(&ioc->lock);
	if (likely(!radix_tree_insert(&ioc->icq_tree, (unsigned long)q->id, icq))) {
		hlist_add_head(&icq->ioc_node, &ioc->icq_list);
		list_add(&icq->q_node, &q->icq_list);
		if (et->ops.init_icq)
			et->ops.init_icq(icq);
	} else {
		// Someone linked this pair first: theirs is the link.
		kmem_cache_free(et->icq_cache, icq);
		icq = ioc_lookup_icq(ioc, q);
		if (!icq)
			printk(KERN_ERR "cfq: icq link failed!\n");
	}
	spin_unlock(&ioc->lock);
	spin_unlock_irq(&q->queue_lock);
	radix_tree_preload_end();
	return icq;
}

int copy_io(unsigned long clone_flags, struct task_struct *tsk)
{
	struct io_context *ioc = current->io_context;
	tsk->io_context = nullptr;
	if (clone_flags & CLONE_IO) {
		if (ioc) {
			get_io_context(ioc);
			// Sharing takes a reference, an active use and a task count, matching the three that
			// exit_io_context gives back.
			atomic_inc(&ioc->active_ref);
			atomic_inc(&ioc->nr_tasks);
			tsk->io_context = ioc;
		}
	} else if (ioc && ioprio_valid(ioc->ioprio)) {
		// A child without the shared context still inherits the priority.
		if (!get_task_io_context(tsk, GFP_KERNEL, -1))
			return -ENOMEM;
		tsk->io_context->ioprio = ioc->ioprio;
		// Drops the reference from get_task_io_context; the child keeps the one its context was
		// created with.
		put_io_context(tsk->io_context);
	}
	return 0;
}

int iocontext_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be made, hence no check of the result.
	iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(struct io_context), 0, SLAB_PANIC, nullptr);
	return 0;
}
subsys_initcall(iocontext_init);
