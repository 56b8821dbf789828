// Completion-latency statistics. Recording touches only the completing CPU's buckets with
// preemption off; the window's timer folds every online CPU's buckets into the callback's
// results without locks, so a sample racing the window's end lands in this window or the
// next. Callbacks are found under RCU and freed after a grace period.
#include "blk-stat.h"

#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/export.h>
#include <ombri/jiffies.h>
#include <ombri/preempt.h>
#include <ombri/list.h>
#include <ombri/slab.h>

// Measures how long requests take and hands each consumer a summary per window. blk_stat_add puts
// a latency into the current CPU's bucket of every active callback, and the timer function later
// merges those buckets into cb->stat and calls the consumer. While recording, a bucket keeps only
// a running sum in batch; the mean is worked out at the merge. A callback is allocated, added to a
// queue, activated through its timer, removed, and only then freed.
void blk_rq_stat_init(struct blk_rq_stat *stat)
{
	stat->min = ~0ULL;
	stat->max = stat->nr_samples = stat->mean = 0;
	stat->batch = 0;
}

void blk_rq_stat_sum(struct blk_rq_stat *dst, const struct blk_rq_stat *src)
{
	// Skipping an empty source also avoids dividing by zero when both sides are empty.
	if (!src->nr_samples)
		return;
	dst->min = min(dst->min, src->min);
	dst->max = max(dst->max, src->max);
	// Takes the source's batch, not its mean, so src must have been filled by blk_rq_stat_add. A
	// mean of 10 over 2 samples plus a batch of 90 over 3 gives 110 / 5 = 22.
	dst->mean = (src->batch + dst->mean * dst->nr_samples) / (dst->nr_samples + src->nr_samples);
	dst->nr_samples += src->nr_samples;
}

void blk_rq_stat_add(struct blk_rq_stat *stat, u64 value)
{
	stat->min = min(stat->min, value);
	stat->max = max(stat->max, value);
	stat->batch += value;
	stat->nr_samples++;
}

void blk_stat_add(struct request *rq, u64 now)
{
	struct request_queue *q = rq->q;
	// A start time later than now counts as 0 instead of wrapping to a huge latency.
	u64 value = now >= rq->io_start_time_ns ? now - rq->io_start_time_ns : 0;
	struct blk_stat_callback *cb;
	rcu_read_lock();
	list_for_each_entry_rcu(cb, &q->stats->callbacks, list) {
		if (!blk_stat_is_active(cb))
			continue;
		// A negative bucket skips the request. There is no upper check, so bucket_fn must stay
		// below cb->buckets.
		int bucket = cb->bucket_fn(rq);
		if (bucket < 0)
			continue;
		// Keeps the task on one CPU between finding the bucket and updating it.
		preempt_disable();
		blk_rq_stat_add(&this_cpu_ptr(cb->cpu_stat)[bucket], value);
		preempt_enable();
	}
	rcu_read_unlock();
}

namespace {

void blk_stat_timer_fn(struct timer_list *t)
{
	struct blk_stat_callback *cb = container_of(t, struct blk_stat_callback, timer);
	for (unsigned int bucket = 0; bucket < cb->buckets; bucket++)
		blk_rq_stat_init(&cb->stat[bucket]);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct blk_rq_stat *cpu_stat = per_cpu_ptr(cb->cpu_stat, cpu);
		for (unsigned int bucket = 0; bucket < cb->buckets; bucket++) {
			blk_rq_stat_sum(&cb->stat[bucket], &cpu_stat[bucket]);
			// Emptied right after the fold, so that no sample is counted again in the next window.
			blk_rq_stat_init(&cpu_stat[bucket]);
		}
	}
	// Runs in timer context and so must not sleep. The timer is not rearmed here: without a new
	// activation, later samples are ignored.
	cb->timer_fn(cb);
}

void blk_stat_free_callback_rcu(struct rcu_head *head)
{
	struct blk_stat_callback *cb = container_of(head, struct blk_stat_callback, rcu);
	free_percpu(cb->cpu_stat);
	kfree(cb->stat);
	kfree(cb);
}

} // namespace

// Returns null if any of the three allocations fails, after freeing the earlier ones. The per-CPU
// buckets are prepared in blk_stat_add_callback, and cb->stat when the timer fires.
struct blk_stat_callback *blk_stat_alloc_callback(void (*timer_fn)(struct blk_stat_callback *),
						  int (*bucket_fn)(const struct request *), unsigned int buckets,
						  void *data)
{
	struct blk_stat_callback *cb = (struct blk_stat_callback *)kmalloc(sizeof(*cb), GFP_KERNEL);
	if (!cb)
		return nullptr;
	cb->stat = (struct blk_rq_stat *)kmalloc_array(buckets, sizeof(struct blk_rq_stat), GFP_KERNEL);
	if (!cb->stat) {
		kfree(cb);
		return nullptr;
	}
	cb->cpu_stat = (struct blk_rq_stat __percpu *)__alloc_percpu(buckets * sizeof(struct blk_rq_stat),
								      __alignof__(struct blk_rq_stat));
	if (!cb->cpu_stat) {
		kfree(cb->stat);
		kfree(cb);
		return nullptr;
	}
	INIT_LIST_HEAD(&cb->list);
	cb->timer_fn = timer_fn;
	cb->bucket_fn = bucket_fn;
	cb->data = data;
	cb->buckets = buckets;
	timer_setup(&cb->timer, blk_stat_timer_fn, 0);
	return cb;
}
EXPORT_SYMBOL_GPL(blk_stat_alloc_callback);

void blk_stat_add_callback(struct request_queue *q, struct blk_stat_callback *cb)
{
	unsigned int cpu;
	// Covers CPUs that may come online later, and finishes before the list makes the callback
	// visible to blk_stat_add.
	for_each_possible_cpu(cpu) {
		struct blk_rq_stat *cpu_stat = per_cpu_ptr(cb->cpu_stat, cpu);
		for (unsigned int bucket = 0; bucket < cb->buckets; bucket++)
			blk_rq_stat_init(&cpu_stat[bucket]);
	}
	spin_lock(&q->stats->lock);
	list_add_tail_rcu(&cb->list, &q->stats->callbacks);
	blk_queue_flag_set(QUEUE_FLAG_STATS, q);
	spin_unlock(&q->stats->lock);
}
EXPORT_SYMBOL_GPL(blk_stat_add_callback);

void blk_stat_remove_callback(struct request_queue *q, struct blk_stat_callback *cb)
{
	spin_lock(&q->stats->lock);
	list_del_rcu(&cb->list);
	// The flag stays while another callback or plain accounting still needs it.
	if (list_empty(&q->stats->callbacks) && !q->stats->enable_accounting)
		blk_queue_flag_clear(QUEUE_FLAG_STATS, q);
	spin_unlock(&q->stats->lock);
	// Waits for a running timer function, so this must not be called from within timer_fn.
	// blk_stat_add may still hold the callback under RCU, which is why its memory goes through
	// blk_stat_free_callback.
	del_timer_sync(&cb->timer);
}
EXPORT_SYMBOL_GPL(blk_stat_remove_callback);

void blk_stat_free_callback(struct blk_stat_callback *cb)
{
	if (cb)
		call_rcu(&cb->rcu, blk_stat_free_callback_rcu);
}
EXPORT_SYMBOL_GPL(blk_stat_free_callback);

void blk_stat_enable_accounting(struct request_queue *q)
{
	spin_lock(&q->stats->lock);
	q->stats->enable_accounting = true;
	blk_queue_flag_set(QUEUE_FLAG_STATS, q);
	spin_unlock(&q->stats->lock);
}
EXPORT_SYMBOL_GPL(blk_stat_enable_accounting);

struct blk_queue_stats *blk_alloc_queue_stats(void)
{
	struct blk_queue_stats *stats = (struct blk_queue_stats *)kmalloc(sizeof(*stats), GFP_KERNEL);
	if (!stats)
		return nullptr;
	INIT_LIST_HEAD(&stats->callbacks);
	spin_lock_init(&stats->lock);
	stats->enable_accounting = false;
	return stats;
}

void blk_free_queue_stats(struct blk_queue_stats *stats)
{
	if (!stats)
		return;
	WARN_ON(!list_empty(&stats->callbacks));
	kfree(stats);
}
