// Block-I/O control groups: the I/O controller of control groups ("io", "blkio" on legacy
// hierarchies). Each cgroup has a blkcg; each pair of blkcg and request queue a group, made
// lazily with its missing ancestors, counted per CPU, destroyed when its cgroup goes or its
// queue is torn down (the counts survive in the parent). I/O policies register in one of a
// few slots and hang data on groups and cgroups; their files name devices as "MAJ:MIN".
// Lock order: blkcg_pol_register_mutex, blkcg_pol_mutex; a queue's queue_lock (interrupt
// safe) before a blkcg's lock.
#include <ombri/blk-cgroup.h>

#include <ombri/backing-dev.h>
#include <ombri/bio.h>
#include <ombri/blk-mq.h>
#include <ombri/blkdev.h>
#include <ombri/ctype.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/export.h>
#include <ombri/errno.h>
#include <ombri/genhd.h>
#include <ombri/hrtimer.h>
#include <ombri/init.h>
#include <ombri/iocontext.h>
#include <ombri/kthread.h>
#include <ombri/moduleparam.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/psi.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>
#include <ombri/cgroup_cftype.h>

#include "blk.h"

#undef MODULE_PARAM_PREFIX
// The prefix makes the boolean parameter below appear as blk_cgroup.blkcg_debug_stats instead of
// taking the source file's name.
#define MODULE_PARAM_PREFIX "blk_cgroup."

namespace {

// Held for the whole of a policy's registration or removal, including the steps that add or remove
// its cgroup files. Those steps run outside blkcg_pol_mutex, because the css callbacks below take
// that mutex when the cgroup core calls them.
DEFINE_MUTEX(blkcg_pol_register_mutex);
// Guards changes to the registry slots, the all_blkcgs list and the per-cgroup policy data, so a
// new cgroup and a new policy cannot miss each other.
DEFINE_MUTEX(blkcg_pol_mutex);
// Lists the root and the other blkcgs from css_alloc until css_free, so that a policy registered
// late can still give existing cgroups their data.
LIST_HEAD(all_blkcgs);
// A policy's slot number is its plid. The same number indexes pd[] in a group and cpd[] in a
// cgroup, and is the policy's bit in q->blkcg_pols.
struct blkcg_policy *blkcg_registry[BLKCG_MAX_POLS];
struct workqueue_struct *blkcg_punt_bio_wq;

// Upper limit of one sleep on the way back to user space: 250 ms, however much delay a group has
// gathered.
constexpr u64 BLKCG_THROTTLE_MAX_NSEC = 250ULL * 1000 * 1000;
// Gathered delay is reduced at most once per window of this length, one second.
constexpr u64 BLKCG_DELAY_WINDOW_NSEC = 1000ULL * 1000 * 1000;

// A null policy counts as disabled, so callers can pass an empty registry slot without testing it
// first.
bool blkcg_policy_enabled(struct request_queue *q, const struct blkcg_policy *pol)
{
	return pol && test_bit(pol->plid, &q->blkcg_pols);
}

// Takes null and half-built groups: the memory is zeroed at allocation, so pd slots not yet filled
// are skipped. It frees what blkg_alloc made, but drops no reference on the cgroup, the parent or
// the congestion state; those are taken in blkg_create and returned in blkg_release_rcu. Policy
// data is freed through the registry, so a policy must stay registered while a group still holds
// its data.
void blkg_free(struct blkcg_gq *blkg)
{
	if (!blkg)
		return;
	for (int i = 0; i < BLKCG_MAX_POLS; i++)
		if (blkg->pd[i])
			blkcg_registry[i]->pd_free_fn(blkg->pd[i]);
	blkg_rwstat_exit(&blkg->stat_ios);
	blkg_rwstat_exit(&blkg->stat_bytes);
	percpu_ref_exit(&blkg->refcnt);
	kfree(blkg);
}

// Runs a grace period after the last reference is gone, so a lookup under RCU that still sees the
// group reads valid memory. It returns the references blkg_create took. Dropping the parent's may
// be the last one there, and so release a chain of ancestors one after another.
void blkg_release_rcu(struct rcu_head *rcu)
{
	struct blkcg_gq *blkg = container_of(rcu, struct blkcg_gq, rcu_head);
	WARN_ON(!bio_list_empty(&blkg->async_bios));
	css_put(&blkg->blkcg->css);
	if (blkg->parent)
		blkg_put(blkg->parent);
	if (blkg->wb_congested)
		wb_congested_put(blkg->wb_congested);
	blkg_free(blkg);
}

// Submits what was punted to the group, in order, from the worker's context.
void blkg_async_bio_workfn(struct work_struct *work)
{
	struct blkcg_gq *blkg = container_of(work, struct blkcg_gq, async_bio_work);
	struct bio_list bios = BIO_EMPTY_LIST;
	spin_lock_bh(&blkg->async_bio_lock);
	// The whole list moves to a local one, so submit_bio runs without the spinlock and bios punted
	// meanwhile form the next batch.
	bio_list_merge(&bios, &blkg->async_bios);
	bio_list_init(&blkg->async_bios);
	spin_unlock_bh(&blkg->async_bio_lock);
	while (struct bio *bio = bio_list_pop(&bios))
		submit_bio(bio);
}

// Builds a group that is not yet linked anywhere, with data for the policies enabled on q at this
// moment; blkcg_activate_policy fills in those enabled later. The caller picks gfp: GFP_KERNEL
// where it may sleep, GFP_NOWAIT under the queue lock. Returns null on failure with nothing left
// allocated.
struct blkcg_gq *blkg_alloc(struct blkcg *blkcg, struct request_queue *q, gfp_t gfp)
{
	auto *blkg = static_cast<struct blkcg_gq *>(kzalloc_node(sizeof(struct blkcg_gq), gfp, q->node));
	if (!blkg)
		return nullptr;
	// The reference count starts with one reference, which percpu_ref_kill gives up later. If its
	// setup fails, plain kfree is enough, as nothing else has been set up yet.
	if (percpu_ref_init(&blkg->refcnt, __blkg_release, 0, gfp)) {
		kfree(blkg);
		return nullptr;
	}
	if (blkg_rwstat_init(&blkg->stat_bytes, gfp) || blkg_rwstat_init(&blkg->stat_ios, gfp))
		goto err_free;
	blkg->q = q;
	INIT_LIST_HEAD(&blkg->q_node);
	INIT_HLIST_NODE(&blkg->blkcg_node);
	spin_lock_init(&blkg->async_bio_lock);
	bio_list_init(&blkg->async_bios);
	INIT_WORK(&blkg->async_bio_work, blkg_async_bio_workfn);
	blkg->blkcg = blkcg;
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_registry[i];
		// Empty slots and policies not enabled on this queue leave pd[i] null, which the loops
		// over pd elsewhere take as "nothing to do".
		if (!blkcg_policy_enabled(q, pol))
			continue;
		struct blkg_policy_data *pd = pol->pd_alloc_fn(gfp, q, blkcg);
		if (!pd)
			goto err_free;
		blkg->pd[i] = pd;
		pd->blkg = blkg;
		pd->plid = i;
	}
	return blkg;

err_free:
	blkg_free(blkg);
	return nullptr;
}

// The highest cgroup from blkcg towards the root whose parent has a group on q: the next
// one to create so that every group finds its parent's.
struct blkcg *blkcg_first_missing(struct blkcg *blkcg, struct request_queue *q)
{
	struct blkcg *pos = blkcg;
	struct blkcg *parent = blkcg_parent(blkcg);
	// With groups on q for the root but not for A, A/B and A/B/C, a call for C moves pos from C to
	// B to A and stops there, since A's parent has one. Once A's group exists the next call
	// returns B, and the one after that C. For the root itself the loop does not run and the root
	// is returned.
	while (parent && !__blkg_lookup(parent, q, false)) {
		pos = parent;
		parent = blkcg_parent(parent);
	}
	return pos;
}

// Under RCU and the queue lock; new_blkg, when given, is used (or freed on failure).
struct blkcg_gq *blkg_create(struct blkcg *blkcg, struct request_queue *q, struct blkcg_gq *new_blkg)
{
	struct blkcg_gq *blkg;
	struct bdi_writeback_congested *wb_congested;
	int ret;

	if (blk_queue_dying(q)) {
		ret = -ENODEV;
		goto err_free_blkg;
	}
	// The group keeps this reference until blkg_release_rcu, so its blkcg outlives it. A cgroup
	// already going offline is refused, or it could gain a group after its groups were destroyed.
	if (!css_tryget_online(&blkcg->css)) {
		ret = -ENODEV;
		goto err_free_blkg;
	}
	// The queue lock is held here, so neither this allocation nor the group's own below may sleep;
	// failing quietly is expected and is reported as -ENOMEM.
	wb_congested = wb_congested_get_create(q->backing_dev_info, blkcg->css.id, GFP_NOWAIT | __GFP_NOWARN);
	if (!wb_congested) {
		ret = -ENOMEM;
		goto err_put_css;
	}
	if (!new_blkg) {
		new_blkg = blkg_alloc(blkcg, q, GFP_NOWAIT | __GFP_NOWARN);
		if (unlikely(!new_blkg)) {
			ret = -ENOMEM;
			goto err_put_congested;
		}
	}
	blkg = new_blkg;
	blkg->wb_congested = wb_congested;

	if (blkcg_parent(blkcg)) {
		// The parent's group has to exist already, which is why callers create from the top down.
		// The reference taken on it keeps it valid as the target of the counts folded in by
		// blkg_destroy.
		blkg->parent = __blkg_lookup(blkcg_parent(blkcg), q, false);
		if (WARN_ON_ONCE(!blkg->parent)) {
			ret = -ENODEV;
			goto err_put_congested;
		}
		blkg_get(blkg->parent);
	}

	// Policies initialise their data before the group is published, so nobody can look up a group
	// with raw policy data. The parent link is already set by then and a hook may follow it.
	for (int i = 0; i < BLKCG_MAX_POLS; i++)
		if (blkg->pd[i] && blkcg_registry[i]->pd_init_fn)
			blkcg_registry[i]->pd_init_fn(blkg->pd[i]);

	spin_lock(&blkcg->lock);
	// The tree is keyed by queue id, one group per pair. The nodes come from the caller's preload
	// or from a non-sleeping allocation, so this can fail even though the group itself was
	// allocated.
	ret = radix_tree_insert(&blkcg->blkg_tree, (unsigned long)q->id, blkg);
	if (likely(!ret)) {
		hlist_add_head_rcu(&blkg->blkcg_node, &blkcg->blkg_list);
		// Adding at the head keeps the queue's list newest first. As parents are created before
		// their children, a reverse walk meets parents first, and blkcg_activate_policy depends on
		// that.
		list_add(&blkg->q_node, &q->blkg_list);
		for (int i = 0; i < BLKCG_MAX_POLS; i++)
			if (blkg->pd[i] && blkcg_registry[i]->pd_online_fn)
				blkcg_registry[i]->pd_online_fn(blkg->pd[i]);
	}
	blkg->online = true;
	spin_unlock(&blkcg->lock);
	if (likely(!ret))
		return blkg;
	// The group is whole now: its release drops what it holds.
	percpu_ref_kill(&blkg->refcnt);
	return static_cast<struct blkcg_gq *>(ERR_PTR(ret));

err_put_congested:
	wb_congested_put(wb_congested);
	if (new_blkg)
		new_blkg->wb_congested = nullptr;
err_put_css:
	css_put(&blkcg->css);
err_free_blkg:
	blkg_free(new_blkg);
	return static_cast<struct blkcg_gq *>(ERR_PTR(ret));
}

// Queue lock and the blkcg's lock held.
void blkg_destroy(struct blkcg_gq *blkg)
{
	struct blkcg *blkcg = blkg->blkcg;
	struct blkcg_gq *parent = blkg->parent;
	// A second destroy would fold the counters into the parent twice and drop the initial
	// reference twice, so a group that is already offline is left alone.
	if (WARN_ON_ONCE(!blkg->online))
		return;
	// The offline hooks run while the group is still linked and its parent still reachable.
	for (int i = 0; i < BLKCG_MAX_POLS; i++)
		if (blkg->pd[i] && blkcg_registry[i]->pd_offline_fn)
			blkcg_registry[i]->pd_offline_fn(blkg->pd[i]);
	// Hands the totals over before the group disappears from walks. The sum includes what the
	// group itself inherited: a child with 300 counted on the CPUs and 100 in aux_cnt adds 400 to
	// the parent's aux_cnt. Without this, recursive totals would drop when a cgroup is removed.
	if (parent) {
		blkg_rwstat_add_aux(&parent->stat_bytes, &blkg->stat_bytes);
		blkg_rwstat_add_aux(&parent->stat_ios, &blkg->stat_ios);
	}
	blkg->online = false;
	radix_tree_delete(&blkcg->blkg_tree, (unsigned long)blkg->q->id);
	list_del_init(&blkg->q_node);
	// The RCU form leaves the node's forward pointer intact, so a reader standing on this group
	// can still go on to the next one.
	hlist_del_init_rcu(&blkg->blkcg_node);
	// The hint is looked up without the lock: it must not outlive its group.
	if (rcu_access_pointer(blkcg->blkg_hint) == blkg)
		rcu_assign_pointer(blkcg->blkg_hint, nullptr);
	// Drops the initial reference. Holders of other references keep the group in memory until they
	// put them, but new blkg_tryget calls on it fail from here on.
	percpu_ref_kill(&blkg->refcnt);
}

// Takes the locks in the required order, queue lock outside and then the lock of the blkcg owning
// the group at hand. The safe iterator is needed because blkg_destroy unlinks the current entry.
void blkg_destroy_all(struct request_queue *q)
{
	struct blkcg_gq *blkg, *n;
	spin_lock_irq(&q->queue_lock);
	list_for_each_entry_safe(blkg, n, &q->blkg_list, q_node) {
		struct blkcg *blkcg = blkg->blkcg;
		spin_lock(&blkcg->lock);
		blkg_destroy(blkg);
		spin_unlock(&blkcg->lock);
	}
	q->root_blkg = nullptr;
	spin_unlock_irq(&q->queue_lock);
}

// A restartable system call: the caller's write is tried again once it returns.
int restart_write(void)
{
	// The restart code is acted on while signals are handled on the way out of the system call, so
	// the flag has to be set even though no signal is waiting.
	set_thread_flag(TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

// Takes back delay that has already been served, so that a group pays for recent debt and not for
// old. It is called before delay is added and before it is slept off.
void blkcg_scale_delay(struct blkcg_gq *blkg, u64 now)
{
	u64 old = (u64)atomic64_read(&blkg->delay_start);
	// Negative use_delay means the delay is pinned by a policy and never decays.
	if (atomic_read(&blkg->use_delay) < 0)
		return;
	// Several CPUs can find the window over at once; the one whose exchange succeeds does the
	// reduction, and the others leave the values as they are.
	if (old + BLKCG_DELAY_WINDOW_NSEC < now &&
	    atomic64_cmpxchg(&blkg->delay_start, (s64)old, (s64)now) == (s64)old) {
		u64 cur = (u64)atomic64_read(&blkg->delay_nsec);
		// The reduction is last_delay, the balance left by the previous round, but no more than
		// the time passed. With last_delay 400 ms, 1.2 s passed and 700 ms now on the group, 400
		// ms go and 300 ms stay as the new last_delay. With last_delay 6 s and 1.5 s passed, 1.5 s
		// would go, but 3 s go if use_delay has dropped since the last round.
		u64 sub = min_t(u64, blkg->last_delay, now - old);
		int cur_use = atomic_read(&blkg->use_delay);
		// Fewer policies asking for the delay: let at least half of it go.
		if (cur_use < blkg->last_use)
			sub = max_t(u64, sub, blkg->last_delay >> 1);
		// The delay may have shrunk below the amount to take off; it is set to zero, as the
		// unsigned value would otherwise wrap to a huge one.
		if (unlikely(cur < sub)) {
			atomic64_set(&blkg->delay_nsec, 0);
			blkg->last_delay = 0;
		} else {
			atomic64_sub((s64)sub, &blkg->delay_nsec);
			blkg->last_delay = cur - sub;
		}
		blkg->last_use = cur_use;
	}
}

// Puts the current task to sleep for the largest delay found on the group and its ancestors. It
// may sleep, so the caller holds a reference on the group and has left the RCU section.
void blkcg_maybe_throttle_blkg(struct blkcg_gq *blkg, bool use_memdelay)
{
	u64 now = ktime_get_ns();
	u64 delay_nsec = 0;
	// The walk stops before the root's group, which has no parent, so the root is not throttled.
	// Delays are not added up: 40 ms on the group and 300 ms on its parent give 300 ms, then cut
	// to 250 ms.
	while (blkg->parent) {
		if (atomic_read(&blkg->use_delay)) {
			blkcg_scale_delay(blkg, now);
			delay_nsec = max_t(u64, delay_nsec, (u64)atomic64_read(&blkg->delay_nsec));
		}
		blkg = blkg->parent;
	}
	if (!delay_nsec)
		return;
	delay_nsec = min_t(u64, delay_nsec, BLKCG_THROTTLE_MAX_NSEC);
	unsigned long pflags = 0;
	if (use_memdelay)
		psi_memstall_enter(&pflags);
	// The expiry is an absolute time, so going back to sleep after an early wakeup does not
	// lengthen the total wait.
	ktime_t exp = (ktime_t)(now + delay_nsec);
	int tok = io_schedule_prepare();
	do {
		__set_current_state(TASK_KILLABLE);
		// Zero means the timer has expired. Another return is an early wakeup, and the loop sleeps
		// again unless a fatal signal is pending, so a killed task does not serve out its delay.
		if (!schedule_hrtimeout(&exp, HRTIMER_MODE_ABS))
			break;
	} while (!fatal_signal_pending(current));
	io_schedule_finish(tok);
	if (use_memdelay)
		psi_memstall_leave(&pflags);
}

// The blkcg of a css the I/O controller made, or the root for one another slot holds.
struct blkcg *css_blkcg_of(struct cgroup_subsys_state *css)
{
	// css_to_blkcg is valid just for a css embedded in a blkcg, hence the check of the owning
	// subsystem before the conversion.
	if (!css || css->ss != &io_cgrp_subsys)
		return &blkcg_root;
	return css_to_blkcg(css);
}

// A full count: the summed per-CPU part, with a negative sum taken as zero, plus what destroyed
// children left in aux_cnt.
u64 rwstat_sum(struct blkg_rwstat *rwstat, int i)
{
	return (u64)percpu_counter_sum_positive(&rwstat->cpu_cnt[i]) + (u64)atomic64_read(&rwstat->aux_cnt[i]);
}

} // namespace

// Statically initialised, so it is usable before the cgroup core asks for it. CSS_NO_REF makes
// reference calls on its css do nothing. The list node points at itself, which is how
// blkcg_css_alloc tells that the root is not on all_blkcgs yet.
struct blkcg blkcg_root = {
	.css = {.flags = CSS_NO_REF},
	.lock = __SPIN_LOCK_UNLOCKED(blkcg_root.lock),
	.blkg_tree = RADIX_TREE_INIT(blkcg_root.blkg_tree, GFP_NOWAIT | __GFP_NOWARN),
	.blkg_hint = nullptr,
	.blkg_list = HLIST_HEAD_INIT,
	.cpd = {},
	.all_blkcgs_node = LIST_HEAD_INIT(blkcg_root.all_blkcgs_node),
	.cgwb_list = LIST_HEAD_INIT(blkcg_root.cgwb_list),
	.cgwb_refcnt = REFCOUNT_INIT(1),
};
EXPORT_SYMBOL_GPL(blkcg_root);
struct cgroup_subsys_state *const blkcg_root_css = &blkcg_root.css;
EXPORT_SYMBOL_GPL(blkcg_root_css);

// When set, blkcg_print_stat adds a group's use_delay and delay_nsec to its line.
bool blkcg_debug_stats = false;
// "True if you want debug stats, false if not"
module_param(blkcg_debug_stats, bool, 0644);

/* ---- counters ---- */

int blkg_rwstat_init(struct blkg_rwstat *rwstat, gfp_t gfp)
{
	for (int i = 0; i < BLKG_RWSTAT_NR; i++) {
		if (percpu_counter_init(&rwstat->cpu_cnt[i], 0, gfp)) {
			// Undoes the counters made so far, so the caller has nothing to clean up: a failure at
			// index 2 destroys 1 and 0.
			while (--i >= 0)
				percpu_counter_destroy(&rwstat->cpu_cnt[i]);
			return -ENOMEM;
		}
		atomic64_set(&rwstat->aux_cnt[i], 0);
	}
	return 0;
}

void blkg_rwstat_exit(struct blkg_rwstat *rwstat)
{
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		percpu_counter_destroy(&rwstat->cpu_cnt[i]);
}

// Charges a value twice, once by direction and once by synchrony. A synchronous write of 4096
// bytes adds 4096 to WRITE and 4096 to SYNC, so adding up the five counters would count it double.
void blkg_rwstat_add(struct blkg_rwstat *rwstat, unsigned int op, uint64_t val)
{
	struct percpu_counter *cnt;
	// Discards are tested first because op_is_write is true for them as well; in the other order
	// they would be counted as writes.
	if (op_is_discard(op))
		cnt = &rwstat->cpu_cnt[BLKG_RWSTAT_DISCARD];
	else if (op_is_write(op))
		cnt = &rwstat->cpu_cnt[BLKG_RWSTAT_WRITE];
	else
		cnt = &rwstat->cpu_cnt[BLKG_RWSTAT_READ];
	percpu_counter_add_batch(cnt, (s64)val, BLKG_STAT_CPU_BATCH);
	if (op_is_sync(op))
		cnt = &rwstat->cpu_cnt[BLKG_RWSTAT_SYNC];
	else
		cnt = &rwstat->cpu_cnt[BLKG_RWSTAT_ASYNC];
	percpu_counter_add_batch(cnt, (s64)val, BLKG_STAT_CPU_BATCH);
}

// Reads the per-CPU part alone. Counts inherited from destroyed children in aux_cnt are left out
// here; blkg_rwstat_recursive_sum includes them.
void blkg_rwstat_read(struct blkg_rwstat *rwstat, struct blkg_rwstat_sample *result)
{
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		result->cnt[i] = (u64)percpu_counter_sum_positive(&rwstat->cpu_cnt[i]);
}

// Adds reads and writes; discards are not part of this total, and SYNC and ASYNC count the same
// I/O a second time.
u64 blkg_rwstat_total(struct blkg_rwstat *rwstat)
{
	struct blkg_rwstat_sample tmp = {};
	blkg_rwstat_read(rwstat, &tmp);
	return tmp.cnt[BLKG_RWSTAT_READ] + tmp.cnt[BLKG_RWSTAT_WRITE];
}

// Clears the inherited part too, or recursive totals would still show children that are gone.
void blkg_rwstat_reset(struct blkg_rwstat *rwstat)
{
	for (int i = 0; i < BLKG_RWSTAT_NR; i++) {
		percpu_counter_set(&rwstat->cpu_cnt[i], 0);
		atomic64_set(&rwstat->aux_cnt[i], 0);
	}
}

void blkg_rwstat_add_aux(struct blkg_rwstat *to, struct blkg_rwstat *from)
{
	// Adds to aux_cnt and leaves the target's per-CPU counters alone, so its own non-recursive
	// numbers do not change.
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		atomic64_add((s64)rwstat_sum(from, i), &to->aux_cnt[i]);
}

/* ---- lookup, creation, destruction ---- */

struct blkcg_gq *blkg_lookup_slowpath(struct blkcg *blkcg, struct request_queue *q, bool update_hint)
{
	// The tree finds a group by queue id, and the queue pointer is compared as well before the
	// group is accepted.
	auto *blkg = static_cast<struct blkcg_gq *>(radix_tree_lookup(&blkcg->blkg_tree, (unsigned long)q->id));
	if (blkg && blkg->q == q) {
		if (update_hint) {
			// Callers that ask for the hint to be updated hold the queue lock, as blkg_destroy
			// does when it clears the hint; otherwise a group being destroyed could be stored
			// again.
			rcu_assign_pointer(blkcg->blkg_hint, blkg);
		}
		return blkg;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(blkg_lookup_slowpath);

// Needs RCU and the queue lock, since it may link new groups. It does not return an error: when a
// creation fails, the caller gets a group higher up to charge instead.
struct blkcg_gq *__blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q)
{
	struct blkcg_gq *blkg = __blkg_lookup(blkcg, q, true);
	if (blkg)
		return blkg;
	// Ancestors first: every group finds its parent's. On failure the deepest group made
	// so far (at least the root's) takes the I/O.
	blkg = q->root_blkg;
	while (true) {
		// Each pass creates one level and asks again, so for a cgroup three levels below the last
		// existing group it takes three passes, the last with pos equal to blkcg.
		struct blkcg *pos = blkcg_first_missing(blkcg, q);
		struct blkcg_gq *ret = blkg_create(pos, q, nullptr);
		if (IS_ERR(ret))
			return blkg;
		blkg = ret;
		if (pos == blkcg)
			return blkg;
	}
}

struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q)
{
	// Tries without the queue lock first, the common case. On a miss __blkg_lookup_create looks
	// again under the lock, so a group made by another CPU in between is found and not made twice.
	struct blkcg_gq *blkg = blkg_lookup(blkcg, q);
	if (unlikely(!blkg)) {
		unsigned long flags;
		spin_lock_irqsave(&q->queue_lock, flags);
		blkg = __blkg_lookup_create(blkcg, q);
		spin_unlock_irqrestore(&q->queue_lock, flags);
	}
	return blkg;
}

void __blkg_release(struct percpu_ref *ref)
{
	struct blkcg_gq *blkg = container_of(ref, struct blkcg_gq, refcnt);
	// The memory cannot go at once, because lookups under RCU may still hold the pointer; the rest
	// of the release waits for a grace period.
	call_rcu(&blkg->rcu_head, blkg_release_rcu);
}

// Empties the blkcg's list. It comes from the blkcg's side and so holds the inner lock first,
// against the documented order, which is why waiting for a queue lock here could deadlock.
void blkcg_destroy_blkgs(struct blkcg *blkcg)
{
	spin_lock_irq(&blkcg->lock);
	while (!hlist_empty(&blkcg->blkg_list)) {
		struct blkcg_gq *blkg = hlist_entry(blkcg->blkg_list.first, struct blkcg_gq, blkcg_node);
		struct request_queue *q = blkg->q;
		// The queue lock comes first: take it without waiting, or let go and retry.
		if (need_resched() || !spin_trylock(&q->queue_lock)) {
			spin_unlock_irq(&blkcg->lock);
			// With both locks dropped the list may have changed, so the loop reads its head afresh
			// instead of keeping the old entry. Long lists also give other tasks a turn here.
			cond_resched();
			spin_lock_irq(&blkcg->lock);
			continue;
		}
		blkg_destroy(blkg);
		spin_unlock(&q->queue_lock);
	}
	spin_unlock_irq(&blkcg->lock);
}

// The count starts at one for the cgroup itself, and the put that takes it to zero destroys the
// groups. That may reschedule, so this must be called where sleeping is allowed.
void blkcg_cgwb_put(struct blkcg *blkcg)
{
	if (refcount_dec_and_test(&blkcg->cgwb_refcnt))
		blkcg_destroy_blkgs(blkcg);
}

// Creates the root cgroup's group for a new queue, which the other groups on it end up having as
// an ancestor. The sleeping allocations are made before the locks are taken.
int blkcg_init_queue(struct request_queue *q)
{
	INIT_LIST_HEAD(&q->blkg_list);
	struct blkcg_gq *new_blkg = blkg_alloc(&blkcg_root, q, GFP_KERNEL);
	if (!new_blkg)
		return -ENOMEM;
	// Reserves tree nodes for the insertion under the spinlock and leaves preemption off until
	// radix_tree_preload_end, so nothing in between may sleep.
	int ret = radix_tree_preload(GFP_KERNEL);
	if (ret) {
		blkg_free(new_blkg);
		return ret;
	}
	rcu_read_lock();
	spin_lock_irq(&q->queue_lock);
	// blkg_create takes over new_blkg whether it succeeds or fails, so there is no free on the
	// error path.
	struct blkcg_gq *blkg = blkg_create(&blkcg_root, q, new_blkg);
	if (!IS_ERR(blkg))
		q->root_blkg = blkg;
	spin_unlock_irq(&q->queue_lock);
	rcu_read_unlock();
	radix_tree_preload_end();
	return IS_ERR(blkg) ? (int)PTR_ERR(blkg) : 0;
}

void blkcg_exit_queue(struct request_queue *q) { blkg_destroy_all(q); }

/* ---- policies ---- */

int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol)
{
	struct blkg_policy_data *pd_prealloc = nullptr;
	struct blkcg_gq *blkg, *pinned_blkg = nullptr;
	int ret = 0;

	if (blkcg_policy_enabled(q, pol))
		return 0;
	// Freezing waits for requests in flight and holds new ones back, so I/O on a multi-queue
	// device does not meet groups with only part of their data.
	if (queue_is_mq(q))
		blk_mq_freeze_queue(q);
retry:
	spin_lock_irq(&q->queue_lock);
	// Oldest first: parents before children.
	list_for_each_entry_reverse(blkg, &q->blkg_list, q_node) {
		// Groups filled before a retry are skipped, so each new walk carries on where the last one
		// ran short.
		if (blkg->pd[pol->plid])
			continue;
		struct blkg_policy_data *pd;
		if (blkg == pinned_blkg) {
			pd = pd_prealloc;
			pd_prealloc = nullptr;
		} else {
			// The queue lock is held, so this attempt must not sleep; when it fails the slower
			// path below makes the data for this one group.
			pd = pol->pd_alloc_fn(GFP_NOWAIT | __GFP_NOWARN, q, blkg->blkcg);
		}
		if (!pd) {
			// Pin this group, allocate where sleeping is allowed and walk again.
			if (pinned_blkg)
				blkg_put(pinned_blkg);
			// The reference keeps the group, and the pointer compared with pinned_blkg, valid
			// while the lock is dropped. After the retry the preallocated data goes to this group
			// alone, since pd_alloc_fn was called with its blkcg.
			blkg_get(blkg);
			pinned_blkg = blkg;
			spin_unlock_irq(&q->queue_lock);
			if (pd_prealloc)
				pol->pd_free_fn(pd_prealloc);
			pd_prealloc = pol->pd_alloc_fn(GFP_KERNEL, q, blkg->blkcg);
			if (pd_prealloc)
				goto retry;
			goto enomem;
		}
		blkg->pd[pol->plid] = pd;
		pd->blkg = blkg;
		pd->plid = pol->plid;
	}
	// Initialisation also runs parents first, at a point where the ancestors' data is already in
	// place.
	if (pol->pd_init_fn)
		list_for_each_entry_reverse(blkg, &q->blkg_list, q_node) pol->pd_init_fn(blkg->pd[pol->plid]);
	if (pol->pd_online_fn)
		list_for_each_entry_reverse(blkg, &q->blkg_list, q_node) pol->pd_online_fn(blkg->pd[pol->plid]);
	// Set last, under the queue lock. From here on blkg_alloc makes this policy's data for new
	// groups, and lookups through blkcg_policy_enabled may use it.
	__set_bit(pol->plid, &q->blkcg_pols);
	ret = 0;
	spin_unlock_irq(&q->queue_lock);
out:
	if (queue_is_mq(q))
		blk_mq_unfreeze_queue(q);
	if (pinned_blkg)
		blkg_put(pinned_blkg);
	// Data can be left over if the pinned group was unlinked while the lock was dropped, so that
	// the new walk did not come across it.
	if (pd_prealloc)
		pol->pd_free_fn(pd_prealloc);
	return ret;

enomem:
	spin_lock_irq(&q->queue_lock);
	list_for_each_entry(blkg, &q->blkg_list, q_node) {
		if (blkg->pd[pol->plid]) {
			pol->pd_free_fn(blkg->pd[pol->plid]);
			blkg->pd[pol->plid] = nullptr;
		}
	}
	spin_unlock_irq(&q->queue_lock);
	ret = -ENOMEM;
	goto out;
}
EXPORT_SYMBOL_GPL(blkcg_activate_policy);

// Reverses the activation: I/O is frozen, the policy's bit cleared and its data taken offline and
// freed.
void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol)
{
	if (!blkcg_policy_enabled(q, pol))
		return;
	if (queue_is_mq(q))
		blk_mq_freeze_queue(q);
	spin_lock_irq(&q->queue_lock);
	// Cleared before the data is freed, so code that checks the bit under the queue lock does not
	// go on to a null pd.
	__clear_bit(pol->plid, &q->blkcg_pols);
	struct blkcg_gq *blkg;
	list_for_each_entry(blkg, &q->blkg_list, q_node) {
		// The blkcg's lock keeps out walkers that come from the cgroup's side, such as
		// blkcg_reset_stats, which does not take the queue lock.
		spin_lock(&blkg->blkcg->lock);
		if (blkg->pd[pol->plid]) {
			if (pol->pd_offline_fn)
				pol->pd_offline_fn(blkg->pd[pol->plid]);
			pol->pd_free_fn(blkg->pd[pol->plid]);
			blkg->pd[pol->plid] = nullptr;
		}
		spin_unlock(&blkg->blkcg->lock);
	}
	spin_unlock_irq(&q->queue_lock);
	if (queue_is_mq(q))
		blk_mq_unfreeze_queue(q);
}
EXPORT_SYMBOL_GPL(blkcg_deactivate_policy);

// Takes the first free slot, gives existing cgroups their policy data and adds the policy's files.
// It does not enable the policy on a queue; blkcg_activate_policy does that for one queue at a
// time.
int blkcg_policy_register(struct blkcg_policy *pol)
{
	struct blkcg *blkcg;
	int i, ret;

	mutex_lock(&blkcg_pol_register_mutex);
	mutex_lock(&blkcg_pol_mutex);
	ret = -ENOSPC;
	for (i = 0; i < BLKCG_MAX_POLS; i++)
		if (!blkcg_registry[i])
			break;
	if (i >= BLKCG_MAX_POLS) {
		pr_warn("blkcg_policy_register: BLKCG_MAX_POLS too small\n");
		goto err_unlock;
	}
	// Data made by one hook must be freed by its pair.
	if ((!pol->cpd_alloc_fn ^ !pol->cpd_free_fn) || (!pol->pd_alloc_fn ^ !pol->pd_free_fn))
		goto err_unlock;
	pol->plid = i;
	blkcg_registry[pol->plid] = pol;
	// Cgroups created from now on get their data in blkcg_css_alloc, but those already listed have
	// to be served here. Holding blkcg_pol_mutex over both places leaves no cgroup without.
	if (pol->cpd_alloc_fn) {
		list_for_each_entry(blkcg, &all_blkcgs, all_blkcgs_node) {
			struct blkcg_policy_data *cpd = pol->cpd_alloc_fn(GFP_KERNEL);
			if (!cpd)
				goto err_free_cpds;
			blkcg->cpd[pol->plid] = cpd;
			cpd->blkcg = blkcg;
			cpd->plid = pol->plid;
			if (pol->cpd_init_fn)
				pol->cpd_init_fn(cpd);
		}
	}
	// Dropped before the files are added, while the outer mutex still keeps other registrations
	// out. The slot and the data are complete by now, so the files can be read as soon as they
	// appear.
	mutex_unlock(&blkcg_pol_mutex);
	if (pol->dfl_cftypes)
		WARN_ON(cgroup_add_dfl_cftypes(&io_cgrp_subsys, pol->dfl_cftypes));
	if (pol->legacy_cftypes)
		WARN_ON(cgroup_add_legacy_cftypes(&io_cgrp_subsys, pol->legacy_cftypes));
	mutex_unlock(&blkcg_pol_register_mutex);
	return 0;

err_free_cpds:
	if (pol->cpd_free_fn) {
		list_for_each_entry(blkcg, &all_blkcgs, all_blkcgs_node) {
			// Cgroups after the one that failed have no data yet, hence the check.
			if (blkcg->cpd[pol->plid]) {
				pol->cpd_free_fn(blkcg->cpd[pol->plid]);
				blkcg->cpd[pol->plid] = nullptr;
			}
		}
	}
	blkcg_registry[pol->plid] = nullptr;
err_unlock:
	mutex_unlock(&blkcg_pol_mutex);
	mutex_unlock(&blkcg_pol_register_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(blkcg_policy_register);

// The policy must be off on the queues first: blkg_free and blkg_destroy call hooks through the
// registry slot for as long as a group holds its data.
void blkcg_policy_unregister(struct blkcg_policy *pol)
{
	mutex_lock(&blkcg_pol_register_mutex);
	if (WARN_ON(pol->plid < 0 || pol->plid >= BLKCG_MAX_POLS || blkcg_registry[pol->plid] != pol))
		goto out_unlock;
	// The files go first, since their handlers may use the policy's data and its slot, which are
	// taken away below.
	if (pol->dfl_cftypes)
		cgroup_rm_cftypes(pol->dfl_cftypes);
	if (pol->legacy_cftypes)
		cgroup_rm_cftypes(pol->legacy_cftypes);
	mutex_lock(&blkcg_pol_mutex);
	if (pol->cpd_free_fn) {
		struct blkcg *blkcg;
		list_for_each_entry(blkcg, &all_blkcgs, all_blkcgs_node) {
			if (blkcg->cpd[pol->plid]) {
				pol->cpd_free_fn(blkcg->cpd[pol->plid]);
				blkcg->cpd[pol->plid] = nullptr;
			}
		}
	}
	blkcg_registry[pol->plid] = nullptr;
	mutex_unlock(&blkcg_pol_mutex);
out_unlock:
	mutex_unlock(&blkcg_pol_register_mutex);
}
EXPORT_SYMBOL_GPL(blkcg_policy_unregister);

/* ---- configuration ---- */

struct gendisk *blkcg_conf_get_disk(char **inputp)
{
	// On success the caller gets a referenced disk and *inputp moves to the text after the device.
	// "8:16 1048576" leaves it at "1048576"; "8:16x" and "8:16" alone fail with -EINVAL. On
	// failure *inputp is unchanged.
	char *input = *inputp;
	unsigned int major, minor;
	int key_len, part;
	// "MAJ:MIN" and white space right after it.
	if (sscanf(input, "%u:%u%n", &major, &minor, &key_len) != 2)
		return (struct gendisk *)ERR_PTR(-EINVAL);
	input += key_len;
	if (!isspace(*input))
		return (struct gendisk *)ERR_PTR(-EINVAL);
	input = skip_spaces(input);
	// A number past the device-number fields would wrap onto another disk's.
	if (major > (1U << (32 - MINORBITS)) - 1 || minor > MINORMASK)
		return (struct gendisk *)ERR_PTR(-ENODEV);
	struct gendisk *disk = get_gendisk(MKDEV(major, minor), &part);
	if (!disk)
		return (struct gendisk *)ERR_PTR(-ENODEV);
	// Limits belong to a whole disk's queue, so a partition's number is refused, and the reference
	// get_gendisk returned is given back.
	if (part) {
		put_disk_and_module(disk);
		return (struct gendisk *)ERR_PTR(-ENODEV);
	}
	*inputp = input;
	return disk;
}

// Parses the device in input and finds or makes the blkcg's group there. On success it returns
// with RCU and the queue lock held and interrupts off, so the caller must not sleep before it
// calls blkg_conf_finish. On failure nothing is held.
int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, char *input, struct blkg_conf_ctx *ctx)
{
	struct gendisk *disk;
	struct request_queue *q;
	struct blkcg_gq *blkg;
	int ret;

	disk = blkcg_conf_get_disk(&input);
	if (IS_ERR(disk))
		return (int)PTR_ERR(disk);
	q = disk->queue;

	rcu_read_lock();
	spin_lock_irq(&q->queue_lock);
	// Without the policy enabled here the group would have no data to configure.
	if (!blkcg_policy_enabled(q, pol)) {
		ret = -EOPNOTSUPP;
		goto fail_unlock;
	}
	blkg = __blkg_lookup(blkcg, q, true);
	if (blkg)
		goto success;

	// Create from the first missing ancestor down, allocating where sleeping is allowed.
	while (true) {
		struct blkcg *pos = blkcg_first_missing(blkcg, q);
		// Allocating with GFP_KERNEL may sleep, so both are released. Whatever was learned under
		// them has to be checked again afterwards.
		spin_unlock_irq(&q->queue_lock);
		rcu_read_unlock();

		struct blkcg_gq *new_blkg = blkg_alloc(pos, q, GFP_KERNEL);
		if (unlikely(!new_blkg)) {
			ret = -ENOMEM;
			goto fail;
		}
		if (radix_tree_preload(GFP_KERNEL)) {
			blkg_free(new_blkg);
			ret = -ENOMEM;
			goto fail;
		}
		rcu_read_lock();
		spin_lock_irq(&q->queue_lock);
		// The policy may have been switched off while the lock was dropped, so the test is
		// repeated.
		if (!blkcg_policy_enabled(q, pol)) {
			blkg_free(new_blkg);
			ret = -EOPNOTSUPP;
			goto fail_preloaded;
		}
		// Someone else may have made the same group in the meantime. Theirs is used and the spare
		// is freed; inserting a second one under the same queue id would fail.
		blkg = __blkg_lookup(pos, q, false);
		if (blkg) {
			blkg_free(new_blkg);
		} else {
			blkg = blkg_create(pos, q, new_blkg);
			if (IS_ERR(blkg)) {
				ret = (int)PTR_ERR(blkg);
				goto fail_preloaded;
			}
		}
		radix_tree_preload_end();
		// Leaves with the locks held once the requested level is reached; otherwise the next pass
		// drops them again and goes one level down.
		if (pos == blkcg)
			goto success;
	}
success:
	// The disk reference passes to ctx together with the locks, and body points at the part of the
	// input the policy has yet to parse.
	ctx->disk = disk;
	ctx->blkg = blkg;
	ctx->body = input;
	return 0;

fail_preloaded:
	radix_tree_preload_end();
fail_unlock:
	spin_unlock_irq(&q->queue_lock);
	rcu_read_unlock();
fail:
	put_disk_and_module(disk);
	// A queue between states: wait a little and let the write start again.
	if (ret == -EBUSY) {
		msleep(10);
		ret = restart_write();
	}
	return ret;
}
EXPORT_SYMBOL_GPL(blkg_conf_prep);

// Must follow a successful blkg_conf_prep and no other. The disk is put last because the queue,
// and so the lock released here, is reached through it.
void blkg_conf_finish(struct blkg_conf_ctx *ctx)
{
	spin_unlock_irq(&ctx->disk->queue->queue_lock);
	rcu_read_unlock();
	put_disk_and_module(ctx->disk);
}
EXPORT_SYMBOL_GPL(blkg_conf_finish);

/* ---- statistics ---- */

const char *blkg_dev_name(struct blkcg_gq *blkg)
{
	// Yields null while the queue has no backing device registered; the printers then skip the
	// group, as there is no name to print.
	struct backing_dev_info *bdi = blkg->q->backing_dev_info;
	if (bdi && bdi->dev)
		return bdi_dev_name(bdi);
	return nullptr;
}

void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
		       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int), const struct blkcg_policy *pol,
		       int data, bool show_total)
{
	struct blkcg_gq *blkg;
	u64 total = 0;
	rcu_read_lock();
	// Walks under RCU and not under the blkcg's lock, because the queue lock taken for an entry
	// has to come before that one. The queue lock keeps the policy and its data from going away
	// while prfill runs.
	hlist_for_each_entry_rcu(blkg, &blkcg->blkg_list, blkcg_node) {
		spin_lock_irq(&blkg->q->queue_lock);
		if (blkcg_policy_enabled(blkg->q, pol))
			total += prfill(sf, blkg->pd[pol->plid], data);
		spin_unlock_irq(&blkg->q->queue_lock);
	}
	rcu_read_unlock();
	if (show_total)
		seq_printf(sf, "Total %llu\n", (unsigned long long)total);
}
EXPORT_SYMBOL_GPL(blkcg_print_blkgs);

// Prints one "device value" line and returns the value for the caller's total. A group without a
// device name adds nothing to either.
u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v)
{
	const char *dname = blkg_dev_name(pd->blkg);
	if (!dname)
		return 0;
	seq_printf(sf, "%s %llu\n", dname, (unsigned long long)v);
	return v;
}
EXPORT_SYMBOL_GPL(__blkg_prfill_u64);

u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, const struct blkg_rwstat_sample *rwstat)
{
	// The order must match the BLKG_RWSTAT indices, since the loop pairs name and counter by
	// position.
	static const char *const rwstr[] = {"Read", "Write", "Sync", "Async", "Discard"};
	const char *dname = blkg_dev_name(pd->blkg);
	if (!dname)
		return 0;
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		seq_printf(sf, "%s %s %llu\n", dname, rwstr[i], (unsigned long long)rwstat->cnt[i]);
	// The total takes in discards, unlike blkg_rwstat_total. Sync and Async are left out, being
	// the same I/O split another way.
	u64 v = rwstat->cnt[BLKG_RWSTAT_READ] + rwstat->cnt[BLKG_RWSTAT_WRITE] + rwstat->cnt[BLKG_RWSTAT_DISCARD];
	seq_printf(sf, "%s Total %llu\n", dname, (unsigned long long)v);
	return v;
}
EXPORT_SYMBOL_GPL(__blkg_prfill_rwstat);

// off is the byte offset of a blkg_rwstat inside the policy's own data structure, which must begin
// with its blkg_policy_data for the arithmetic to hold.
u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct blkg_rwstat_sample rwstat = {};
	blkg_rwstat_read((struct blkg_rwstat *)((char *)pd + off), &rwstat);
	return __blkg_prfill_rwstat(sf, pd, &rwstat);
}
EXPORT_SYMBOL_GPL(blkg_prfill_rwstat);

namespace {

// The group's own counters when no policy is named.
u64 blkg_prfill_rwstat_field(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct blkg_rwstat_sample rwstat = {};
	blkg_rwstat_read((struct blkg_rwstat *)((char *)pd->blkg + off), &rwstat);
	return __blkg_prfill_rwstat(sf, pd, &rwstat);
}

u64 blkg_prfill_rwstat_field_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	// off is an offset in the group itself here, which the null policy tells
	// blkg_rwstat_recursive_sum.
	struct blkg_rwstat_sample rwstat = {};
	blkg_rwstat_recursive_sum(pd->blkg, nullptr, off, &rwstat);
	return __blkg_prfill_rwstat(sf, pd, &rwstat);
}

struct blkcg_policy *cft_policy(struct seq_file *sf)
{
	// The file's private value is a slot number. An empty slot gives null, which
	// blkcg_policy_enabled treats as off, so no device lines are printed.
	return blkcg_registry[seq_cft(sf)->private_];
}

} // namespace

int blkg_print_stat_bytes(struct seq_file *sf, void *v)
{
	// The policy just selects which queues are listed; the numbers come from the group's own
	// counters, found by their offset in blkcg_gq.
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_rwstat_field, cft_policy(sf),
			  (int)offsetof(struct blkcg_gq, stat_bytes), true);
	return 0;
}
EXPORT_SYMBOL_GPL(blkg_print_stat_bytes);

int blkg_print_stat_ios(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_rwstat_field, cft_policy(sf),
			  (int)offsetof(struct blkcg_gq, stat_ios), true);
	return 0;
}
EXPORT_SYMBOL_GPL(blkg_print_stat_ios);

int blkg_print_stat_bytes_recursive(struct seq_file *sf, void *v)
{
	// The same listing with descendants added in, including the counts left by those already
	// destroyed.
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_rwstat_field_recursive, cft_policy(sf),
			  (int)offsetof(struct blkcg_gq, stat_bytes), true);
	return 0;
}
EXPORT_SYMBOL_GPL(blkg_print_stat_bytes_recursive);

int blkg_print_stat_ios_recursive(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_rwstat_field_recursive, cft_policy(sf),
			  (int)offsetof(struct blkcg_gq, stat_ios), true);
	return 0;
}
EXPORT_SYMBOL_GPL(blkg_print_stat_ios_recursive);

// Sums one counter set over the group's cgroup and its descendants on the same queue. off counts
// from the policy's data when pol is given, otherwise from the group. The caller holds the queue
// lock, so no group can go offline and fold its counts into its parent halfway through.
void blkg_rwstat_recursive_sum(struct blkcg_gq *blkg, struct blkcg_policy *pol, int off,
			       struct blkg_rwstat_sample *sum)
{
	struct cgroup_subsys_state *pos_css;
	memset(sum, 0, sizeof(*sum));
	rcu_read_lock();
	// The pre-order walk begins with the group's own cgroup, so the group is part of its own sum.
	for (pos_css = css_next_descendant_pre(nullptr, &blkg->blkcg->css); pos_css;
	     pos_css = css_next_descendant_pre(pos_css, &blkg->blkcg->css)) {
		struct blkcg_gq *pos_blkg = __blkg_lookup(css_to_blkcg(pos_css), blkg->q, false);
		// A cgroup without I/O on this queue may have no group. An offline one has already handed
		// its counts to its parent, so adding it would count them twice.
		if (!pos_blkg || !pos_blkg->online)
			continue;
		struct blkg_rwstat *rwstat;
		if (pol) {
			if (!pos_blkg->pd[pol->plid])
				continue;
			rwstat = (struct blkg_rwstat *)((char *)pos_blkg->pd[pol->plid] + off);
		} else {
			rwstat = (struct blkg_rwstat *)((char *)pos_blkg + off);
		}
		for (int i = 0; i < BLKG_RWSTAT_NR; i++)
			sum->cnt[i] += rwstat_sum(rwstat, i);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(blkg_rwstat_recursive_sum);

namespace {

// Prints one line per device with the recursive counts, followed by what the policies add. The
// text is written straight into the seq_file buffer and becomes visible only on commit.
int blkcg_print_stat(struct seq_file *sf, void *v)
{
	struct blkcg *blkcg = css_to_blkcg(seq_css(sf));
	struct blkcg_gq *blkg;
	rcu_read_lock();
	hlist_for_each_entry_rcu(blkg, &blkcg->blkg_list, blkcg_node) {
		spin_lock_irq(&blkg->q->queue_lock);
		const char *dname = blkg->online ? blkg_dev_name(blkg) : nullptr;
		if (!dname) {
			spin_unlock_irq(&blkg->q->queue_lock);
			continue;
		}
		char *buf;
		size_t size = seq_get_buf(sf, &buf), off = 0;
		bool has_stats = false;
		// Written before it is known whether anything follows. If nothing does, there is no commit
		// and the name is overwritten by the next group.
		off += (size_t)scnprintf(buf + off, size - off, "%s ", dname);

		struct blkg_rwstat_sample bytes, ios;
		blkg_rwstat_recursive_sum(blkg, nullptr, (int)offsetof(struct blkcg_gq, stat_bytes), &bytes);
		blkg_rwstat_recursive_sum(blkg, nullptr, (int)offsetof(struct blkcg_gq, stat_ios), &ios);
		u64 rbytes = bytes.cnt[BLKG_RWSTAT_READ], wbytes = bytes.cnt[BLKG_RWSTAT_WRITE];
		u64 dbytes = bytes.cnt[BLKG_RWSTAT_DISCARD];
		u64 rios = ios.cnt[BLKG_RWSTAT_READ], wios = ios.cnt[BLKG_RWSTAT_WRITE];
		u64 dios = ios.cnt[BLKG_RWSTAT_DISCARD];
		// The counters are shown when there are reads or writes; a group with discards alone does
		// not get this part.
		if (rbytes || wbytes || rios || wios) {
			has_stats = true;
			off += (size_t)scnprintf(buf + off, size - off,
						 "rbytes=%llu wbytes=%llu rios=%llu wios=%llu dbytes=%llu dios=%llu",
						 (unsigned long long)rbytes, (unsigned long long)wbytes,
						 (unsigned long long)rios, (unsigned long long)wios,
						 (unsigned long long)dbytes, (unsigned long long)dios);
		}
		if (blkcg_debug_stats && atomic_read(&blkg->use_delay)) {
			has_stats = true;
			off += (size_t)scnprintf(buf + off, size - off, " use_delay=%d delay_nsec=%llu",
						 atomic_read(&blkg->use_delay),
						 (unsigned long long)atomic64_read(&blkg->delay_nsec));
		}
		for (int i = 0; i < BLKCG_MAX_POLS; i++) {
			struct blkcg_policy *pol = blkcg_registry[i];
			if (!blkg->pd[i] || !pol || !pol->pd_stat_fn)
				continue;
			// The hook gets the space that remains and returns the length it wrote, which moves
			// the offset for the next policy.
			size_t written = pol->pd_stat_fn(blkg->pd[i], buf + off, size - off);
			if (written)
				has_stats = true;
			off += written;
		}
		if (has_stats) {
			// A line that does not fit makes the file layer retry with a bigger buffer.
			if (off + 1 < size) {
				off += (size_t)scnprintf(buf + off, size - off, "\n");
				seq_commit(sf, (int)off);
			} else {
				seq_commit(sf, -1);
			}
		}
		spin_unlock_irq(&blkg->q->queue_lock);
	}
	rcu_read_unlock();
	return 0;
}

int blkcg_reset_stats(struct cgroup_subsys_state *css, struct cftype *cftype, u64 val)
{
	struct blkcg *blkcg = css_to_blkcg(css);
	struct blkcg_gq *blkg;
	// Keeps policies from being registered or removed while their hooks are called through the
	// registry; the spinlock below keeps the group list still.
	mutex_lock(&blkcg_pol_mutex);
	spin_lock_irq(&blkcg->lock);
	// Not synchronised with updates: a charge racing the reset may survive it.
	hlist_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) {
		blkg_rwstat_reset(&blkg->stat_bytes);
		blkg_rwstat_reset(&blkg->stat_ios);
		for (int i = 0; i < BLKCG_MAX_POLS; i++) {
			struct blkcg_policy *pol = blkcg_registry[i];
			if (blkg->pd[i] && pol->pd_reset_stats_fn)
				pol->pd_reset_stats_fn(blkg->pd[i]);
		}
	}
	spin_unlock_irq(&blkcg->lock);
	mutex_unlock(&blkcg_pol_mutex);
	return 0;
}

constexpr struct cftype make_file(const char *name) { return cftype_named(name); }

// The empty entry at the end stops the cgroup core's walk through the array; the legacy array
// below ends the same way.
constinit struct cftype blkcg_files[] = {
	[] {
		struct cftype c = make_file("stat");
		c.flags = CFTYPE_NOT_ON_ROOT;
		c.seq_show = blkcg_print_stat;
		return c;
	}(),
	{},
};

constinit struct cftype blkcg_legacy_files[] = {
	[] {
		struct cftype c = make_file("reset_stats");
		c.write_u64 = blkcg_reset_stats;
		return c;
	}(),
	{},
};

/* ---- the controller's callbacks ---- */

struct cgroup_subsys_state *blkcg_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct blkcg *blkcg;
	int i;
	mutex_lock(&blkcg_pol_mutex);
	// No parent means the root, which is the static object and is neither allocated nor freed.
	if (!parent_css) {
		blkcg = &blkcg_root;
	} else {
		blkcg = static_cast<struct blkcg *>(kzalloc(sizeof(*blkcg), GFP_KERNEL));
		if (!blkcg)
			goto unlock;
	}
	for (i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_registry[i];
		// The root's data stays from its first allocation.
		if (!pol || !pol->cpd_alloc_fn || blkcg->cpd[i])
			continue;
		struct blkcg_policy_data *cpd = pol->cpd_alloc_fn(GFP_KERNEL);
		if (!cpd)
			goto free_pd_blkcg;
		blkcg->cpd[i] = cpd;
		cpd->blkcg = blkcg;
		cpd->plid = i;
		if (pol->cpd_init_fn)
			pol->cpd_init_fn(cpd);
	}
	// A new blkcg joins the list last, complete with policy data and still under the mutex, so a
	// policy registering next finds it ready. The count of one is what blkcg_css_offline drops.
	if (blkcg != &blkcg_root) {
		spin_lock_init(&blkcg->lock);
		INIT_RADIX_TREE(&blkcg->blkg_tree, GFP_NOWAIT | __GFP_NOWARN);
		INIT_HLIST_HEAD(&blkcg->blkg_list);
		INIT_LIST_HEAD(&blkcg->cgwb_list);
		refcount_set(&blkcg->cgwb_refcnt, 1);
		list_add_tail(&blkcg->all_blkcgs_node, &all_blkcgs);
	} else if (list_empty(&blkcg->all_blkcgs_node)) {
		list_add_tail(&blkcg->all_blkcgs_node, &all_blkcgs);
	}
	mutex_unlock(&blkcg_pol_mutex);
	return &blkcg->css;

free_pd_blkcg:
	// Starts below the slot that failed: with a failure at 3 it looks at 2, 1 and 0. The root
	// keeps what it has, since a later allocation skips the slots already filled.
	for (i--; i >= 0; i--)
		if (blkcg->cpd[i] && blkcg != &blkcg_root) {
			blkcg_registry[i]->cpd_free_fn(blkcg->cpd[i]);
			blkcg->cpd[i] = nullptr;
		}
	if (blkcg != &blkcg_root)
		kfree(blkcg);
unlock:
	mutex_unlock(&blkcg_pol_mutex);
	return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

// Cgroup writeback is what keeps the groups past the cgroup's going offline; its reference
// is dropped here, and the last drop destroys them.
void blkcg_css_offline(struct cgroup_subsys_state *css) { blkcg_cgwb_put(css_to_blkcg(css)); }

void blkcg_css_free(struct cgroup_subsys_state *css)
{
	struct blkcg *blkcg = css_to_blkcg(css);
	mutex_lock(&blkcg_pol_mutex);
	// Unlinked under the mutex before the memory goes, so a policy being registered or removed
	// cannot walk onto a freed blkcg.
	list_del_init(&blkcg->all_blkcgs_node);
	for (int i = 0; i < BLKCG_MAX_POLS; i++)
		if (blkcg->cpd[i]) {
			blkcg_registry[i]->cpd_free_fn(blkcg->cpd[i]);
			blkcg->cpd[i] = nullptr;
		}
	mutex_unlock(&blkcg_pol_mutex);
	if (blkcg != &blkcg_root)
		kfree(blkcg);
}

// Schedulers keep per-context state per group: a context shared by several tasks cannot
// follow one of them into another group.
int blkcg_can_attach(struct cgroup_taskset *tset)
{
	struct cgroup_subsys_state *dst_css;
	int ret = 0;
	for (struct task_struct *task = cgroup_taskset_first(tset, &dst_css); task;
	     task = cgroup_taskset_next(tset, &dst_css)) {
		// The task lock keeps io_context from being replaced or released while its sharer count is
		// read.
		task_lock(task);
		struct io_context *ioc = task->io_context;
		if (ioc && atomic_read(&ioc->nr_tasks) > 1)
			ret = -EINVAL;
		task_unlock(task);
		// One unsuitable task refuses the whole set, so the rest need not be looked at.
		if (ret)
			break;
	}
	return ret;
}

// A task can exit with a throttle still scheduled; the queue reference taken in
// blkcg_schedule_throttle is given back here.
void blkcg_exit(struct task_struct *tsk)
{
	if (tsk->throttle_queue)
		blk_put_queue(tsk->throttle_queue);
	tsk->throttle_queue = nullptr;
}

// Called when the controller is attached to a hierarchy, so that policies can adjust their
// per-cgroup data to it.
void blkcg_bind(struct cgroup_subsys_state *root_css)
{
	mutex_lock(&blkcg_pol_mutex);
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_registry[i];
		if (!pol || !pol->cpd_bind_fn)
			continue;
		struct blkcg *blkcg;
		list_for_each_entry(blkcg, &all_blkcgs, all_blkcgs_node)
			if (blkcg->cpd[pol->plid])
				pol->cpd_bind_fn(blkcg->cpd[pol->plid]);
	}
	mutex_unlock(&blkcg_pol_mutex);
}

} // namespace

constinit struct cgroup_subsys io_cgrp_subsys = [] {
	struct cgroup_subsys ss = {};
	ss.css_alloc = blkcg_css_alloc;
	ss.css_offline = blkcg_css_offline;
	ss.css_free = blkcg_css_free;
	ss.can_attach = blkcg_can_attach;
	ss.exit = blkcg_exit;
	ss.bind = blkcg_bind;
	ss.dfl_cftypes = blkcg_files;
	ss.legacy_cftypes = blkcg_legacy_files;
	ss.legacy_name = "blkio";
	return ss;
}();
EXPORT_SYMBOL_GPL(io_cgrp_subsys);

/* ---- binding, charging and punting ---- */

struct cgroup_subsys_state *blkcg_css(void)
{
	// A kernel thread may be working on behalf of a cgroup; that one goes before the thread's own.
	// The result is used under RCU, as no reference is taken.
	struct cgroup_subsys_state *css = kthread_blkcg();
	if (css)
		return css;
	struct css_set *cset = task_css_set(current);
	return cset ? cset->subsys[io_cgrp_id] : nullptr;
}

// Charges a bio to its group before it is issued and returns true in every case. A bio that
// arrives without a group is reported once and given one here.
bool blkcg_bio_issue_check(struct request_queue *q, struct bio *bio)
{
	rcu_read_lock();
	if (!bio->bi_blkg) {
		char b[BDEVNAME_SIZE];
		WARN_ONCE(1, "no blkg associated for bio on block-device: %s\n", bio_devname(bio, b));
		bio_associate_blkg(bio);
	}
	struct blkcg_gq *blkg = bio->bi_blkg;
	if (blkg) {
		// A bio that has been through here before, such as the rest of a split one, carries the
		// flag and its bytes are already counted. A 1 MiB bio adds 1048576 bytes and one I/O; a
		// remainder coming back with the flag adds one more I/O and no bytes.
		if (!bio_flagged(bio, BIO_QUEUE_ENTERED))
			blkg_rwstat_add(&blkg->stat_bytes, bio->bi_opf, bio->bi_iter.bi_size);
		blkg_rwstat_add(&blkg->stat_ios, bio->bi_opf, 1);
	}
	rcu_read_unlock();
	return true;
}

bool __blkcg_punt_bio_submit(struct bio *bio)
{
	struct blkcg_gq *blkg = bio->bi_blkg;
	// Cleared before the bio is queued, so that the worker's submit_bio does not punt it again.
	bio->bi_opf &= ~REQ_CGROUP_PUNT;
	// The root group's bios need no other context.
	if (!blkg || !blkg->parent)
		return false;
	spin_lock_bh(&blkg->async_bio_lock);
	bio_list_add(&blkg->async_bios, bio);
	spin_unlock_bh(&blkg->async_bio_lock);
	// Queueing work that is already pending does nothing, and nothing is lost by that, because the
	// worker takes the whole list when it runs.
	queue_work(blkcg_punt_bio_wq, &blkg->async_bio_work);
	return true;
}

bool blk_cgroup_congested(void)
{
	bool ret = false;
	rcu_read_lock();
	struct cgroup_subsys_state *css = blkcg_css();
	// Congestion of an ancestor counts too, as its limits bear on the cgroups below it.
	for (; css && css->ss == &io_cgrp_subsys; css = css->parent) {
		if (atomic_read(&css->cgroup->congestion_count)) {
			ret = true;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

/* ---- task throttling ---- */

void blkcg_use_delay(struct blkcg_gq *blkg)
{
	// The cgroup's congestion_count goes up on the change from 0 to 1 and not for further users,
	// so it counts groups with delay in use and not the requests for it.
	if (atomic_add_return(1, &blkg->use_delay) == 1)
		atomic_inc(&blkg->blkcg->css.cgroup->congestion_count);
}

int blkcg_unuse_delay(struct blkcg_gq *blkg)
{
	int old = atomic_read(&blkg->use_delay);
	if (old == 0)
		return 0;
	while (old) {
		// A plain decrement racing with another could take the count from 0 to -1, which
		// blkcg_scale_delay reads as pinned. The exchange succeeds only if the value is still the
		// one seen; otherwise the loop goes on with the new value and gives up at 0.
		int cur = atomic_cmpxchg(&blkg->use_delay, old, old - 1);
		if (cur == old)
			break;
		old = cur;
	}
	if (old == 0)
		return 0;
	// Mirrors blkcg_use_delay: going from 1 to 0 takes the group out of its cgroup's congestion
	// count.
	if (old == 1)
		atomic_dec(&blkg->blkcg->css.cgroup->congestion_count);
	return 1;
}

// Drops the users in one step. The congestion count falls once, however high use_delay was, and
// only on the CPU whose exchange succeeds.
void blkcg_clear_delay(struct blkcg_gq *blkg)
{
	int old = atomic_read(&blkg->use_delay);
	while (old) {
		int cur = atomic_cmpxchg(&blkg->use_delay, old, 0);
		if (cur == old) {
			atomic_dec(&blkg->blkcg->css.cgroup->congestion_count);
			break;
		}
		old = cur;
	}
}

void blkcg_schedule_throttle(struct request_queue *q, bool use_memdelay)
{
	// A kernel thread does not return to user space, where the delay would be served.
	if (unlikely(current->flags & PF_KTHREAD))
		return;
	if (!blk_get_queue(q))
		return;
	// The new reference is taken before the old one is put, so naming the same queue twice cannot
	// drop its last reference. A later call replaces the queue, and one delay is served for the
	// latest.
	if (current->throttle_queue)
		blk_put_queue(current->throttle_queue);
	current->throttle_queue = q;
	if (use_memdelay)
		current->use_memdelay = use_memdelay;
	// Only the task itself sets the flag, on its own way to user space.
	set_thread_flag(TIF_NOTIFY_RESUME);
}
EXPORT_SYMBOL_GPL(blkcg_schedule_throttle);

// Runs on the way to user space and serves the delay scheduled by blkcg_schedule_throttle. The
// task's fields are cleared first, so the request is handled once, and the queue reference they
// held is put on both ways out.
void blkcg_maybe_throttle_current(void)
{
	struct request_queue *q = current->throttle_queue;
	bool use_memdelay;
	struct blkcg_gq *blkg;
	if (!q)
		return;
	use_memdelay = current->use_memdelay;
	current->throttle_queue = nullptr;
	current->use_memdelay = false;

	rcu_read_lock();
	blkg = blkg_lookup(css_blkcg_of(blkcg_css()), q);
	// RCU protects the group only until the unlock, but the throttling sleeps, so a real reference
	// is needed. If the group is being destroyed there is nothing to wait for.
	if (!blkg || !blkg_tryget(blkg)) {
		rcu_read_unlock();
		blk_put_queue(q);
		return;
	}
	rcu_read_unlock();
	blkcg_maybe_throttle_blkg(blkg, use_memdelay);
	blkg_put(blkg);
	blk_put_queue(q);
}
EXPORT_SYMBOL_GPL(blkcg_maybe_throttle_current);

void blkcg_add_delay(struct blkcg_gq *blkg, u64 now, u64 delta)
{
	// Old delay is reduced first, so that the amount added now is not cut by a window that ended
	// before it.
	blkcg_scale_delay(blkg, now);
	atomic64_add((s64)delta, &blkg->delay_nsec);
}
EXPORT_SYMBOL_GPL(blkcg_add_delay);

int blkcg_init(void)
{
	// WQ_MEM_RECLAIM gives the queue a rescuer thread: punted bios may be the writes that free
	// memory, so they must move on even when no new worker can be created.
	blkcg_punt_bio_wq = alloc_workqueue("blkcg_punt_bio", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
	if (!blkcg_punt_bio_wq)
		return -ENOMEM;
	return 0;
}
subsys_initcall(blkcg_init);
