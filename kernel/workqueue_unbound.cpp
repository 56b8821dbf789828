// Unbound worker pools, shared by every unbound workqueue of equal attributes and counted by
// their pool_workqueues; applying new attributes in two steps (prepare all that can fail,
// then commit under the queue's mutex); the mask of CPUs unbound work may use; the freeze of
// freezable queues; running a function on a chosen CPU; the queues' settings files; and the
// trace events.
#define TRACE_EVENT_CREATE
#include <trace/events/workqueue.h>

#include "workqueue_internal.h"

#include <ombri/bug.h>
#include <ombri/cpu.h>
#include <ombri/errno.h>
#include <ombri/hash.h>
#include <ombri/jhash.h>
#include <ombri/kstrtox.h>
#include <ombri/panic.h>
#include <asm/page.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

// User space reads the records by the offsets their format files give.
static_assert(offsetof(struct trace_event_raw_workqueue_queue_work, work) == 8);
static_assert(offsetof(struct trace_event_raw_workqueue_queue_work, function) == 16);
static_assert(offsetof(struct trace_event_raw_workqueue_queue_work, workqueue) == 24);
static_assert(offsetof(struct trace_event_raw_workqueue_queue_work, req_cpu) == 32);
static_assert(offsetof(struct trace_event_raw_workqueue_queue_work, cpu) == 36);

// Maps a pool's id to the pool. An id is taken in worker_pool_assign_id and given back in
// wq_put_unbound_pool when the last reference goes.
struct idr worker_pool_idr = IDR_INIT(worker_pool_idr);
struct cpumask wq_unbound_cpumask;
struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];

namespace {

// The pools that unbound queues share, by the hash of nice level and CPU mask. wq_pool_mutex
// guards it, along with the pools' plain reference counts.
struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];

// One attribute change on its way through prepare, commit and cleanup. Until the commit its two
// slots hold the new pool_workqueues; the commit swaps them with the queue's old ones. So cleanup
// just drops whatever the slots hold, whether the change was made or given up.
struct wq_apply_ctx {
	struct workqueue_struct *wq;
	struct workqueue_attrs *attrs;
	struct pool_workqueue *dfl_pwq;
	// Strings together the contexts of all queues that workqueue_set_unbound_cpumask changes in
	// one go.
	struct list_head list;
	struct pool_workqueue *pwq_tbl[1];
};

// Equal attributes must give equal hashes, so no_numa stays out here just as it does in
// wq_attrs_equal. Only the first word of the mask is hashed; the full comparison settles
// collisions.
u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
	u32 hash = jhash_1word((u32)attrs->nice, 0);
	return jhash(cpumask_bits(&attrs->cpumask), sizeof(unsigned long), hash);
}

// The upper bound of idr_alloc is exclusive, so no pool ever gets WORK_OFFQ_POOL_NONE itself as
// its id. On failure pool->id keeps its -1, which tells wq_put_unbound_pool that there is nothing
// to remove from the idr.
int worker_pool_assign_id(struct wq_worker_pool *pool)
{
	int ret = idr_alloc(&worker_pool_idr, pool, 0, (int)WORK_OFFQ_POOL_NONE, GFP_KERNEL);
	if (ret >= 0) {
		pool->id = ret;
		return 0;
	}
	return ret;
}

// Runs after a grace period, when readers that found the pool under rcu_read_lock are done with
// it. attrs may be null here, if its allocation was what failed in wq_init_worker_pool; kfree
// accepts that.
void rcu_free_pool(struct rcu_head *rcu)
{
	struct wq_worker_pool *pool = container_of(rcu, struct wq_worker_pool, rcu);
	ida_destroy(&pool->worker_ida);
	free_workqueue_attrs(pool->attrs);
	kfree(pool);
}

void rcu_free_pwq(struct rcu_head *rcu)
{
	kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

void rcu_free_unbound_wq(struct rcu_head *rcu)
{
	struct workqueue_struct *wq = container_of(rcu, struct workqueue_struct, rcu);
	free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq->rescuer);
	kfree(wq);
}

// The new pool_workqueue takes over the pool reference obtained here;
// wq_pwq_unbound_release_workfn gives it back. If the second allocation fails the reference is
// dropped at once, which tears the pool down if nobody else shares it.
struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	struct wq_worker_pool *pool = wq_get_unbound_pool(attrs);
	if (!pool)
		return nullptr;
	struct pool_workqueue *pwq = static_cast<struct pool_workqueue *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
	if (!pwq) {
		wq_put_unbound_pool(pool);
		return nullptr;
	}
	wq_init_pwq(pwq, wq, pool);
	return pwq;
}

// Drops one reference per slot, so a pool_workqueue that sits in both is put twice. After a failed
// prepare both slots are still null.
void apply_wqattrs_cleanup(struct wq_apply_ctx *ctx)
{
	if (!ctx)
		return;
	wq_put_pwq_unlocked(ctx->pwq_tbl[0]);
	wq_put_pwq_unlocked(ctx->dfl_pwq);
	free_workqueue_attrs(ctx->attrs);
	kfree(ctx);
}

// wq_pool_mutex held.
struct wq_apply_ctx *apply_wqattrs_prepare(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	struct wq_apply_ctx *ctx = static_cast<struct wq_apply_ctx *>(kzalloc(sizeof(*ctx), GFP_KERNEL));
	struct workqueue_attrs *new_attrs = alloc_workqueue_attrs();
	struct workqueue_attrs *tmp_attrs = alloc_workqueue_attrs();
	if (!ctx || !new_attrs || !tmp_attrs)
		goto out_free;
	INIT_LIST_HEAD(&ctx->list);
	// The pool's mask keeps to the unbound CPUs; with none in common it takes them all.
	wq_copy_workqueue_attrs(new_attrs, attrs);
	// With unbound CPUs 0-3, a request for 2-5 gives a pool on 2-3, while a request for 4-5 has
	// nothing in common and gives 0-3.
	cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, &wq_unbound_cpumask);
	if (cpumask_empty(&new_attrs->cpumask))
		cpumask_copy(&new_attrs->cpumask, &wq_unbound_cpumask);
	wq_copy_workqueue_attrs(tmp_attrs, new_attrs);

	ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	if (!ctx->dfl_pwq)
		goto out_free;
	// Both slots hold the same pool_workqueue, so it needs two references: wq_init_pwq set one,
	// this adds the other. No lock is needed, as nobody else can see it yet.
	ctx->dfl_pwq->refcnt++;
	ctx->pwq_tbl[0] = ctx->dfl_pwq;

	// The queue keeps and reports what was asked for, within the possible CPUs.
	wq_copy_workqueue_attrs(new_attrs, attrs);
	// new_attrs can be reused because wq_get_unbound_pool put its own copy into the pool. The
	// queue's record may thus name CPUs that its pool leaves out.
	cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, cpu_possible_mask);
	ctx->attrs = new_attrs;
	ctx->wq = wq;
	free_workqueue_attrs(tmp_attrs);
	return ctx;
// ctx->attrs is set only on the success path, so cleanup does not free new_attrs a second time.
// Each of the three pointers may be null here.
out_free:
	free_workqueue_attrs(tmp_attrs);
	free_workqueue_attrs(new_attrs);
	apply_wqattrs_cleanup(ctx);
	return nullptr;
}

// Nothing here can fail, which lets a caller prepare many queues first and then commit them all.
// The queue's mutex nests inside wq_pool_mutex.
void apply_wqattrs_commit(struct wq_apply_ctx *ctx)
{
	struct workqueue_struct *wq = ctx->wq;
	mutex_lock(&wq->mutex);
	wq_copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
	// Linking comes before publishing: it gives the pool_workqueue its work colour and active
	// limit, which must be in place before anyone reaches it through numa_pwq_tbl.
	wq_link_pwq(ctx->pwq_tbl[0]);
	struct pool_workqueue *old = wq->numa_pwq_tbl[0];
	rcu_assign_pointer(wq->numa_pwq_tbl[0], ctx->pwq_tbl[0]);
	ctx->pwq_tbl[0] = old;
	// Does nothing when the table slot holds the same pool_workqueue, since that one is on the
	// queue's list by now.
	wq_link_pwq(ctx->dfl_pwq);
	old = wq->dfl_pwq;
	wq->dfl_pwq = ctx->dfl_pwq;
	ctx->dfl_pwq = old;
	mutex_unlock(&wq->mutex);
}

// Reads the current attributes, lets change alter one field and applies the result. wq_pool_mutex
// is held from the copy to the commit, so two writers of different fields cannot undo each other's
// change.
int apply_one_field(struct workqueue_struct *wq, void (*change)(struct workqueue_attrs *, long), long value)
{
	cpus_read_lock();
	mutex_lock(&wq_pool_mutex);
	int ret = -ENOMEM;
	struct workqueue_attrs *attrs = alloc_workqueue_attrs();
	if (attrs) {
		wq_copy_workqueue_attrs(attrs, wq->unbound_attrs);
		change(attrs, value);
		ret = wq_apply_attrs_locked(wq, attrs);
		free_workqueue_attrs(attrs);
	}
	mutex_unlock(&wq_pool_mutex);
	cpus_read_unlock();
	return ret;
}

void set_nice(struct workqueue_attrs *attrs, long v) { attrs->nice = (int)v; }
// The file's sense is the reverse of the field's: writing 0 sets no_numa, any other number clears
// it.
void set_numa(struct workqueue_attrs *attrs, long v) { attrs->no_numa = !v; }

} // namespace

// ---- Attributes ----

struct workqueue_attrs *alloc_workqueue_attrs(void)
{
	struct workqueue_attrs *attrs = static_cast<struct workqueue_attrs *>(kzalloc(sizeof(*attrs), GFP_KERNEL));
	if (!attrs)
		return nullptr;
	cpumask_copy(&attrs->cpumask, cpu_possible_mask);
	return attrs;
}

void free_workqueue_attrs(struct workqueue_attrs *attrs) { kfree(attrs); }

void wq_copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
	to->nice = from->nice;
	cpumask_copy(&to->cpumask, &from->cpumask);
	to->no_numa = from->no_numa;
}

// no_numa is left out, so queues that differ only in it share a pool; wq_get_unbound_pool clears
// it in the pool's own copy.
bool wq_attrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
	return a->nice == b->nice && cpumask_equal(&a->cpumask, &b->cpumask);
}

// ---- Pools ----

int wq_init_worker_pool(struct wq_worker_pool *pool)
{
	raw_spin_lock_init(&pool->lock);
	// The -1 values matter on teardown: wq_put_unbound_pool removes an id only if it is at least
	// 0, and refuses a pool that has a CPU.
	pool->id = -1;
	pool->cpu = -1;
	pool->node = -1;
	// Workers that attach while this flag is set get WORKER_UNBOUND.
	pool->flags |= POOL_DISASSOCIATED;
	pool->watchdog_ts = jiffies;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	INIT_LIST_HEAD(&pool->workers);
	for (auto &bucket : pool->busy_hash)
		INIT_HLIST_HEAD(&bucket);
	timer_setup(&pool->idle_timer, wq_pool_idle_timeout, TIMER_DEFERRABLE);
	timer_setup(&pool->mayday_timer, wq_pool_mayday_timeout, 0);
	ida_init(&pool->worker_ida);
	INIT_HLIST_NODE(&pool->hash_node);
	pool->refcnt = 1;
	atomic_set(&pool->nr_running, 0);
	// Comes last so that, when it fails, the lock, lists, timers and reference count are already
	// set up and the caller can hand the pool to wq_put_unbound_pool.
	pool->attrs = alloc_workqueue_attrs();
	return pool->attrs ? 0 : -ENOMEM;
}

// Returns a pool with exactly these attributes and one more reference for the caller, or null if a
// new one cannot be made. wq_pool_mutex must be held, or two callers could each miss the other's
// new pool.
struct wq_worker_pool *wq_get_unbound_pool(const struct workqueue_attrs *attrs)
{
	u32 hash = wqattrs_hash(attrs);
	struct hlist_head *bucket = &unbound_pool_hash[hash_32(hash, UNBOUND_POOL_HASH_ORDER)];
	struct wq_worker_pool *pool;
	hlist_for_each_entry(pool, bucket, hash_node) {
		if (wq_attrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}
	pool = static_cast<struct wq_worker_pool *>(kzalloc(sizeof(*pool), GFP_KERNEL));
	if (!pool || wq_init_worker_pool(pool) < 0)
		goto fail;
	wq_copy_workqueue_attrs(pool->attrs, attrs);
	pool->node = -1;
	pool->attrs->no_numa = false;
	if (worker_pool_assign_id(pool) < 0)
		goto fail;
	// Before wq_online is set the pool stays without a worker; wq_create_unbound_first_workers
	// supplies it later.
	if (wq_online && !wq_create_worker(pool))
		goto fail;
	// Hashed only once complete, so a lookup never finds a half-made pool.
	hlist_add_head(&pool->hash_node, bucket);
	return pool;
// The count is still 1 here, so the put runs the full teardown. It copes with a pool that has no
// id, is not hashed and has no workers.
fail:
	if (pool)
		wq_put_unbound_pool(pool);
	return nullptr;
}

// Drops a reference; the last one dismantles the pool. Call it with wq_pool_mutex held and the
// pool's lock not held, and expect it to sleep. The order matters: the pool is hidden from
// lookups, managers are shut out, workers are told to die and waited for, the timers are stopped,
// and only then is the memory released.
void wq_put_unbound_pool(struct wq_worker_pool *pool)
{
	DECLARE_COMPLETION_ONSTACK(detach_completion);
	if (--pool->refcnt)
		return;
	if (WARN_ON(pool->cpu >= 0) || WARN_ON(!list_empty(&pool->worklist)))
		return;
	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, (unsigned long)pool->id);
	hlist_del_init(&pool->hash_node);

	// No manager may run again once this one has the role.
	raw_spin_lock_irq(&pool->lock);
	while (pool->flags & POOL_MANAGER_ACTIVE) {
		DEFINE_WAIT(wait);
		// Queued as a waiter before the lock is dropped, so the wake-up from manage_workers cannot
		// slip by between the test and schedule().
		prepare_to_wait(&wq_manager_wait, &wait, TASK_UNINTERRUPTIBLE);
		raw_spin_unlock_irq(&pool->lock);
		if (pool->flags & POOL_MANAGER_ACTIVE)
			schedule();
		finish_wait(&wq_manager_wait, &wait);
		raw_spin_lock_irq(&pool->lock);
	}
	// Never cleared again: manage_workers returns false from now on, so no new worker is made
	// while the old ones go.
	pool->flags |= POOL_MANAGER_ACTIVE;
	while (!list_empty(&pool->idle_list)) {
		struct wq_worker *worker = list_first_entry(&pool->idle_list, struct wq_worker, entry);
		wq_destroy_worker(worker);
		// A worker that fails the checks in wq_destroy_worker_locked stays at the head of the
		// list; without this test the loop would pick it for ever.
		if (!list_empty(&pool->idle_list) &&
		    list_first_entry(&pool->idle_list, struct wq_worker, entry) == worker)
			break;
	}
	WARN_ON(pool->nr_workers || pool->nr_idle);
	raw_spin_unlock_irq(&pool->lock);

	mutex_lock(&wq_pool_attach_mutex);
	// Dying workers take themselves off this list in wq_worker_detach_from_pool, and the last one
	// signals the completion. Both sides hold wq_pool_attach_mutex, so either the list is already
	// empty here or that last worker sees the pointer. The completion can live on the stack
	// because this function waits for it.
	if (!list_empty(&pool->workers))
		pool->detach_completion = &detach_completion;
	mutex_unlock(&wq_pool_attach_mutex);
	if (pool->detach_completion)
		wait_for_completion(pool->detach_completion);

	// Both handlers take the pool's lock, so waiting for them with it held would deadlock. They
	// must have finished before the pool is freed.
	del_timer_sync(&pool->idle_timer);
	del_timer_sync(&pool->mayday_timer);
	call_rcu(&pool->rcu, rcu_free_pool);
}

// ---- pool_workqueues of unbound queues ----

void wq_init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct wq_worker_pool *pool)
{
	// The data word keeps its flags in the low byte of the pointer.
	BUG_ON((unsigned long)pwq & WORK_STRUCT_FLAG_MASK);
	memset(pwq, 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	// No flush is waiting. Zero would not do, as it can be a real colour: wq_pwq_dec_nr_in_flight
	// compares this field with the colour of each finished item.
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->delayed_works);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	INIT_WORK(&pwq->unbound_release_work, wq_pwq_unbound_release_workfn);
}

// Puts the pool_workqueue on its queue's list; a second call is harmless. The caller holds the
// queue's mutex.
void wq_link_pwq(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	if (!list_empty(&pwq->pwqs_node))
		return;
	// It joins the current colour: flushes already running do not wait for it.
	pwq->work_color = wq->work_color;
	wq_adjust_pwq_max_active(pwq);
	// The fields above must be visible before the list node is, since freeze_workqueues_busy walks
	// the list under RCU without the queue's mutex.
	smp_wmb();
	list_add(&pwq->pwqs_node, &wq->pwqs);
}

// Final release of an unbound pool_workqueue, done as a work item because it takes mutexes and may
// sleep while the pool goes. Whoever removes the last one from a queue's list also frees the
// queue.
void wq_pwq_unbound_release_workfn(struct work_struct *work)
{
	struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, unbound_release_work);
	struct workqueue_struct *wq = pwq->wq;
	struct wq_worker_pool *pool = pwq->pool;
	bool is_last = false;
	if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
		return;
	// One that was prepared and never installed is on no list.
	if (!list_empty(&pwq->pwqs_node)) {
		mutex_lock(&wq->mutex);
		list_del_init(&pwq->pwqs_node);
		is_last = list_empty(&wq->pwqs);
		mutex_unlock(&wq->mutex);
	}
	// Taken only after the queue's mutex is released: elsewhere wq_pool_mutex is the outer of the
	// two, and nesting them the other way round could deadlock.
	mutex_lock(&wq_pool_mutex);
	wq_put_unbound_pool(pool);
	mutex_unlock(&wq_pool_mutex);
	call_rcu(&pwq->rcu, rcu_free_pwq);
	if (is_last)
		call_rcu(&wq->rcu, rcu_free_unbound_wq);
}

// Gives a first worker to the pools made before workers could be started. Failure is fatal, as
// items on such a pool would have nobody to run them.
void wq_create_unbound_first_workers(void)
{
	for (auto &bucket : unbound_pool_hash) {
		struct wq_worker_pool *pool;
		hlist_for_each_entry(pool, &bucket, hash_node)
			if (!wq_create_worker(pool))
				panic("workqueue: cannot start the workers of unbound pool %d\n", pool->id);
	}
}

// One memory node: an unbound queue's pool does not follow CPUs coming and going.
void wq_update_unbound_for_cpu(unsigned int cpu, bool online)
{
	(void)cpu;
	(void)online;
}

int wq_apply_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;
	// A queue with no pool_workqueues yet is being set up, and then even an explicitly ordered one
	// may get its attributes. Later changes are refused for those, while a queue that is ordered
	// only implicitly loses that property.
	if (!list_empty(&wq->pwqs)) {
		if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
			return -EINVAL;
		wq->flags &= ~__WQ_ORDERED;
	}
	struct wq_apply_ctx *ctx = apply_wqattrs_prepare(wq, attrs);
	if (!ctx)
		return -ENOMEM;
	apply_wqattrs_commit(ctx);
	// Drops the queue's references to the old pool_workqueues. Items still in flight hold their
	// own, put in wq_pwq_dec_nr_in_flight, so an old one lives until its last item is finished.
	apply_wqattrs_cleanup(ctx);
	return 0;
}

int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	mutex_lock(&wq_pool_mutex);
	int ret = wq_apply_attrs_locked(wq, attrs);
	mutex_unlock(&wq_pool_mutex);
	return ret;
}

// All or nothing: either every affected queue moves to the new mask or the old mask is restored
// and -ENOMEM returned. The caller's mask is trimmed in place to the possible CPUs; -EINVAL means
// none were left.
int workqueue_set_unbound_cpumask(struct cpumask *cpumask)
{
	cpumask_and(cpumask, cpumask, cpu_possible_mask);
	if (cpumask_empty(cpumask))
		return -EINVAL;
	int ret = 0;
	cpus_read_lock();
	mutex_lock(&wq_pool_mutex);
	if (!cpumask_equal(cpumask, &wq_unbound_cpumask)) {
		struct cpumask saved;
		cpumask_copy(&saved, &wq_unbound_cpumask);
		// Set before the loop because apply_wqattrs_prepare reads the global mask to choose each
		// pool's CPUs.
		cpumask_copy(&wq_unbound_cpumask, cpumask);
		LIST_HEAD(ctxs);
		struct workqueue_struct *wq;
		list_for_each_entry(wq, &workqueues, list) {
			// An ordered queue keeps its one pool: its order would break over two.
			if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_ORDERED))
				continue;
			// Starts from what the queue asked for, not from its present pool. A queue that wants
			// 0-7 runs on 0-3 while the mask is 0-3, and gets 0-7 back when the mask widens again.
			struct wq_apply_ctx *ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs);
			if (!ctx) {
				ret = -ENOMEM;
				break;
			}
			list_add_tail(&ctx->list, &ctxs);
		}
		struct wq_apply_ctx *ctx, *n;
		list_for_each_entry_safe(ctx, n, &ctxs, list) {
			// One failed prepare means no context is committed; cleanup then drops the new
			// pool_workqueues instead of the old.
			if (!ret)
				apply_wqattrs_commit(ctx);
			apply_wqattrs_cleanup(ctx);
		}
		if (ret < 0)
			cpumask_copy(&wq_unbound_cpumask, &saved);
	}
	mutex_unlock(&wq_pool_mutex);
	cpus_read_unlock();
	return ret;
}

// ---- Freezing ----

namespace {

// Every queue's limits follow the freezing state; wq_pool_mutex held.
void adjust_all_max_active(void)
{
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		mutex_lock(&wq->mutex);
		struct pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node) wq_adjust_pwq_max_active(pwq);
		mutex_unlock(&wq->mutex);
	}
}

} // namespace

void freeze_workqueues_begin(void)
{
	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(workqueue_freezing);
	workqueue_freezing = true;
	adjust_all_max_active();
	mutex_unlock(&wq_pool_mutex);
}

// True while a freezable queue still has active items. Items held back on delayed_works do not
// count, as nr_active rises only when they are activated.
bool freeze_workqueues_busy(void)
{
	bool busy = false;
	mutex_lock(&wq_pool_mutex);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_FREEZABLE))
			continue;
		rcu_read_lock();
		struct pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
			WARN_ON_ONCE(pwq->nr_active < 0);
			if (pwq->nr_active) {
				busy = true;
				break;
			}
		}
		rcu_read_unlock();
		if (busy)
			break;
	}
	mutex_unlock(&wq_pool_mutex);
	return busy;
}

void thaw_workqueues(void)
{
	mutex_lock(&wq_pool_mutex);
	// Without a freeze in progress this does nothing, so an unmatched thaw is harmless.
	if (workqueue_freezing) {
		workqueue_freezing = false;
		adjust_all_max_active();
	}
	mutex_unlock(&wq_pool_mutex);
}

long work_on_cpu_safe(int cpu, long (*fn)(void *), void *arg)
{
	long ret = -ENODEV;
	// Held across both the check and the call, so the CPU cannot go offline in between. If fn
	// itself returns -ENODEV, the caller cannot tell that from an offline CPU.
	cpus_read_lock();
	if (cpu >= 0 && cpu < (int)nr_cpu_ids && cpu_online((unsigned int)cpu))
		ret = work_on_cpu(cpu, fn, arg);
	cpus_read_unlock();
	return ret;
}

// ---- Trace helpers ----

int wq_trace_pwq_cpu(struct pool_workqueue *pwq) { return pwq->pool->cpu; }
struct workqueue_struct *wq_trace_pwq_wq(struct pool_workqueue *pwq) { return pwq->wq; }

// ---- Settings files of WQ_SYSFS queues, and the bus's unbound mask ----
// Each returns the text length or the byte count written, or a negative error.

ssize_t wq_sysfs_per_cpu_show(struct workqueue_struct *wq, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", !(wq->flags & WQ_UNBOUND));
}

ssize_t wq_sysfs_max_active_show(struct workqueue_struct *wq, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", wq->saved_max_active);
}

ssize_t wq_sysfs_max_active_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	int val;
	if (kstrtoint(buf, 10, &val) || val <= 0)
		return -EINVAL;
	workqueue_set_max_active(wq, val);
	return (ssize_t)count;
}

ssize_t wq_sysfs_pool_ids_show(struct workqueue_struct *wq, char *buf)
{
	cpus_read_lock();
	rcu_read_lock();
	// Pool_workqueue and pool are both freed through RCU, so the read lock keeps them valid while
	// the id is read. A pool with id 5 prints as "0:5"; -1 stands for no pool_workqueue.
	struct pool_workqueue *pwq = rcu_dereference(wq->numa_pwq_tbl[0]);
	int written = scnprintf(buf, PAGE_SIZE, "%s%d:%d", "", 0, pwq ? pwq->pool->id : -1);
	written += scnprintf(buf + written, PAGE_SIZE - (size_t)written, "\n");
	rcu_read_unlock();
	cpus_read_unlock();
	return written;
}

ssize_t wq_sysfs_nice_show(struct workqueue_struct *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	int written = scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
	mutex_unlock(&wq->mutex);
	return written;
}

ssize_t wq_sysfs_nice_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	int nice;
	if (kstrtoint(buf, 10, &nice) || nice < -20 || nice > 19)
		return -EINVAL;
	int ret = apply_one_field(wq, set_nice, nice);
	return ret ? ret : (ssize_t)count;
}

ssize_t wq_sysfs_cpumask_show(struct workqueue_struct *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	int written = scnprintf(buf, PAGE_SIZE, "%*pb\n", cpumask_pr_args(&wq->unbound_attrs->cpumask));
	mutex_unlock(&wq->mutex);
	return written;
}

// Does the same read, change and apply as apply_one_field, whose long argument cannot carry a
// whole mask.
ssize_t wq_sysfs_cpumask_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	struct cpumask mask;
	int ret = cpumask_parse(buf, &mask);
	if (ret)
		return ret;
	cpus_read_lock();
	mutex_lock(&wq_pool_mutex);
	ret = -ENOMEM;
	struct workqueue_attrs *attrs = alloc_workqueue_attrs();
	if (attrs) {
		wq_copy_workqueue_attrs(attrs, wq->unbound_attrs);
		cpumask_copy(&attrs->cpumask, &mask);
		ret = wq_apply_attrs_locked(wq, attrs);
		free_workqueue_attrs(attrs);
	}
	mutex_unlock(&wq_pool_mutex);
	cpus_read_unlock();
	return ret ? ret : (ssize_t)count;
}

ssize_t wq_sysfs_numa_show(struct workqueue_struct *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	// Negated to match set_numa: the file reads 1 when no_numa is clear.
	int written = scnprintf(buf, PAGE_SIZE, "%d\n", !wq->unbound_attrs->no_numa);
	mutex_unlock(&wq->mutex);
	return written;
}

ssize_t wq_sysfs_numa_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	int v;
	if (kstrtoint(buf, 10, &v))
		return -EINVAL;
	int ret = apply_one_field(wq, set_numa, v);
	return ret ? ret : (ssize_t)count;
}

ssize_t wq_unbound_cpumask_show(char *buf)
{
	mutex_lock(&wq_pool_mutex);
	int written = scnprintf(buf, PAGE_SIZE, "%*pb\n", cpumask_pr_args(&wq_unbound_cpumask));
	mutex_unlock(&wq_pool_mutex);
	return written;
}

ssize_t wq_unbound_cpumask_store(const char *buf, size_t count)
{
	struct cpumask mask;
	int ret = cpumask_parse(buf, &mask);
	// The mask is used only if parsing succeeded. One without any possible CPU is then turned down
	// with -EINVAL.
	if (!ret)
		ret = workqueue_set_unbound_cpumask(&mask);
	return ret ? ret : (ssize_t)count;
}
