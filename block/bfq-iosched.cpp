// bfq's device side: its data per queue, the bfq queue of a request (one per I/O context
// and direction, shared ones per group and priority for asynchronous I/O), insertion,
// merging and removal, the weights tree that tells symmetric scenarios, and the tunables.
#include <ombri/blk-mq.h>
#include <ombri/elevator.h>
#include <ombri/ioprio.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/ktime.h>
#include <ombri/module.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/timekeeping.h>

#include "blk-mq.h"
#include "bfq-iosched.h"

// Requests enter through bfq_insert_requests, where bfq_init_rq ties each to a bfq_queue and
// __bfq_insert_request files it in that queue's sector-ordered tree and its fifo; the first one
// makes an idle queue busy. Dispatch goes through bfq_select_queue, which keeps, expires or
// replaces the in-service queue, then takes a queue's next_rq and charges it to the budget.
// bfq_finish_requeue_request handles completion: it lowers the in-flight counts, may arm the idle
// timer or expire the queue, and drops the request's reference. These paths share bfq_data under
// bfqd->lock, and a queue lives as long as bfqq->ref is above zero.
static struct kmem_cache *bfq_pool;

/* Defaults. */
static const u64 bfq_fifo_expire[2] = {NSEC_PER_SEC / 4, NSEC_PER_SEC / 8};
// In KiB. bfq_choose_req doubles it into sectors, so a request up to 32768 sectors behind the last
// position still competes by distance.
static const int bfq_back_max = 16 * 1024;
// Factor on backward distance: a request 100 sectors behind counts as 200 away, and so loses to
// one 150 sectors ahead.
static const int bfq_back_penalty = 2;
// 8 ms, in nanoseconds.
static const u64 bfq_slice_idle = NSEC_PER_SEC / 125;
// About 125 ms, in jiffies: the time one service slot may last, before bfq_set_budget_timeout
// multiplies it for some raised queues.
static const int bfq_default_timeout = HZ / 8;
// Sectors per second. bfq_bfqq_softrt_next_start divides service by it: 700 sectors put the next
// soft real-time start a tenth of a second after the backlog began.
static const unsigned int bfq_wr_max_softrt_rate = 7000;

/* Reference rates (sectors/us << 16) and raising durations by the non-rotational flag. */
static const u32 ref_rate[2] = {14000, 33000};
// In jiffies, filled by bfq_init before the elevator is registered, because bfq_init_queue
// multiplies it into rate_dur_prod.
static int ref_wr_duration[2];

// Compared with ttime_samples, which is not a plain count: each update moves it an eighth of the
// way towards 256, so from zero it goes 32, 60, 84 and passes this limit at the third update.
#define BFQ_SERVICE_TIME_MIN_SAMPLES 80
// On a rotational device distance alone makes a request seeky. On a non-rotational one it must
// also be small, since a large request there pays for its own jump.
#define BFQ_RQ_SEEKY(bfqd, last_pos, rq) \
	(get_sdist(last_pos, rq) > BFQQ_SEEK_THR && (!blk_queue_nonrot((bfqd)->queue) || blk_rq_sectors(rq) < BFQQ_SECT_THR_NONROT))

static u64 get_sdist(sector_t last_pos, struct request *rq)
{
	// Zero stands for "no position yet", so a queue's first request gets distance 0 rather than
	// its absolute sector.
	if (!last_pos)
		return 0;
	return last_pos >= blk_rq_pos(rq) ? last_pos - blk_rq_pos(rq) : blk_rq_pos(rq) - last_pos;
}

// Both rest on time_after_eq, which stays right when jiffies wraps, where a plain >= on the stamps
// would not. The first holds while the stamp is now or still ahead, the second once it is now or
// past.
#define time_is_after_eq_jiffies(a) time_after_eq(a, jiffies)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)

// The result doubles as an index: 1 picks the synchronous slot and 0 the asynchronous one in
// queued[] and bfq_fifo_expire[].
static bool bfq_rq_sync(struct request *rq) { return op_is_sync(rq->cmd_flags); }

// A stamp that reads as long ago. Zero would not do, as jiffies wraps and zero may lie in the
// future; a quarter of the counter's range back stays within the half range that time_after can
// order.
static unsigned long bfq_earliest_time(void) { return jiffies - ((1UL << (BITS_PER_LONG - 2)) - 2); }

extern "C" {

/* Budgets. */

int bfq_max_budget(struct bfq_data *bfqd)
{
	// budgets_assigned is a smoothed count that __bfq_set_in_service_queue raises with each queue
	// put in service (32, 60, 84, 105 and so on). Until it reaches the minimum, the measured
	// maximum rests on too little history and the default is used.
	if (bfqd->budgets_assigned < BFQ_STATS_MIN_BUDGETS)
		return BFQ_DEFAULT_MAX_BUDGET;
	return bfqd->bfq_max_budget;
}

int bfq_min_budget(struct bfq_data *bfqd)
{
	// The same warm-up test as in bfq_max_budget, so that the smallest budget stays a 32nd of the
	// largest before and after the switch to the measured value.
	if (bfqd->budgets_assigned < BFQ_STATS_MIN_BUDGETS)
		return BFQ_DEFAULT_MAX_BUDGET / 32;
	return bfqd->bfq_max_budget / 32;
}

unsigned long bfq_calc_max_budget(struct bfq_data *bfqd)
{
	// Sectors the device can serve in one timeout. The rate is in sectors/us shifted left: 14000 *
	// 1000 * 125 ms is 1750000000, and shifting 16 bits back leaves 26702 sectors. The product is
	// taken in 64 bits because a faster device or a longer timeout would overflow 32.
	return (unsigned long)(((u64)bfqd->peak_rate * 1000 * jiffies_to_msecs(bfqd->bfq_timeout)) >> BFQ_RATE_SHIFT);
}

// Tells whether the busy queues must be kept apart by idling, because serving them evenly would
// not give each its due share. bfqq may be null; it is then simply not matched against the weights
// tree.
bool bfq_asymmetric_scenario(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	struct rb_root *root = &bfqd->queue_weights_tree;
	bool smallest_weight = bfqq && bfqq->weight_counter &&
			       &bfqq->weight_counter->weights_node == rb_first(root);
	// Queues of equal weight share one node, so a root with a child already proves two different
	// weights, without walking the tree.
	bool multiple_weights = root->rb_node && (root->rb_node->rb_left || root->rb_node->rb_right);
	bool varied_queue_weights = !smallest_weight && multiple_weights;
	// True when at least two of the three priority classes have busy queues; one class alone,
	// however many queues it has, does not count.
	bool multiple_classes_busy = (bfqd->busy_queues[0] && bfqd->busy_queues[1]) ||
				     (bfqd->busy_queues[0] && bfqd->busy_queues[2]) ||
				     (bfqd->busy_queues[1] && bfqd->busy_queues[2]);
	return varied_queue_weights || multiple_classes_busy || bfqd->num_groups_with_pending_reqs > 0;
}

int bfq_serv_to_charge(struct request *rq, struct bfq_queue *bfqq)
{
	// Asynchronous writes cost the device more than their size; charge them three times
	// over in a symmetric scenario, where nothing else makes service unequal.
	if (bfq_bfqq_sync(bfqq) || bfqq->wr_coeff > 1 || bfq_asymmetric_scenario(bfqq->bfqd, bfqq))
		return (int)blk_rq_sectors(rq);
	// A write of 8 sectors is charged 24, so an asynchronous queue uses up its budget three times
	// as fast.
	return (int)blk_rq_sectors(rq) * 3;
}

/* The weights tree: one counter per weight of the busy unraised queues. */

void bfq_weights_tree_add(struct bfq_data *bfqd, struct bfq_queue *bfqq, struct rb_root *root)
{
	struct bfq_entity *entity = &bfqq->entity;
	struct rb_node **new_ = &root->rb_node, *parent = nullptr;
	(void)bfqd;
	// A queue is counted once. A second pass would take a reference that the single removal could
	// not give back.
	if (bfqq->weight_counter)
		return;
	while (*new_) {
		struct bfq_weight_counter *__counter = container_of(*new_, struct bfq_weight_counter, weights_node);
		parent = *new_;
		if ((int)__counter->weight == entity->weight) {
			bfqq->weight_counter = __counter;
			// The weight already has a node, so nothing is allocated; the queue only joins the
			// count.
			goto inc_counter;
		}
		if ((int)__counter->weight < entity->weight)
			new_ = &((*new_)->rb_left);
		else
			new_ = &((*new_)->rb_right);
	}
	bfqq->weight_counter = (struct bfq_weight_counter *)kzalloc(sizeof(struct bfq_weight_counter), GFP_ATOMIC);
	// Without memory the queue stays uncounted: the scenario may then look symmetric.
	if (unlikely(!bfqq->weight_counter))
		return;
	bfqq->weight_counter->weight = (unsigned)entity->weight;
	rb_link_node(&bfqq->weight_counter->weights_node, parent, new_);
	rb_insert_color(&bfqq->weight_counter->weights_node, root);
inc_counter:
	// num_active is the number of queues of this weight. The reference taken with it is the one
	// bfqq_process_refs subtracts when weight_counter is set, and __bfq_weights_tree_remove drops
	// it.
	bfqq->weight_counter->num_active++;
	bfqq->ref++;
}

void __bfq_weights_tree_remove(struct bfq_data *, struct bfq_queue *bfqq, struct rb_root *root)
{
	if (!bfqq->weight_counter)
		return;
	bfqq->weight_counter->num_active--;
	// The last queue of this weight takes the node out of the tree, or bfq_asymmetric_scenario
	// would go on seeing a weight that nobody has.
	if (bfqq->weight_counter->num_active == 0) {
		rb_erase(&bfqq->weight_counter->weights_node, root);
		kfree(bfqq->weight_counter);
	}
	bfqq->weight_counter = nullptr;
	// Last, because this may be the final reference and bfqq may be freed here.
	bfq_put_queue(bfqq);
}

void bfq_weights_tree_remove(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	struct bfq_entity *entity = bfqq->entity.parent;
	// Groups that no longer have a queue with requests in flight below them stop
	// counting as pending.

	for (; entity; entity = entity->parent) {
		struct bfq_sched_data *sd = entity->my_sched_data;
		// A group with a next or an in-service entity is still active, and through it the groups
		// above, so the climb ends here.
		if (sd->next_in_service || sd->in_service_entity)
			break;
		if (entity->in_groups_with_pending_reqs) {
			entity->in_groups_with_pending_reqs = false;
			bfqd->num_groups_with_pending_reqs--;
		}
	}
	// After the climb, which reads the parents through bfqq: this call may free the queue.
	__bfq_weights_tree_remove(bfqd, bfqq, &bfqd->queue_weights_tree);
}

} // extern "C"

/* Queues. */

extern "C" void bfq_schedule_dispatch(struct bfq_data *bfqd)
{
	// With nothing queued a run of the hardware queues would find no work. The run is
	// asynchronous, so a caller may hold bfqd->lock, which dispatching takes.
	if (bfqd->queued != 0)
		blk_mq_run_hw_queues(bfqd->queue, true);
}

static int bfqq_process_refs(struct bfq_queue *bfqq)
{
	// What remains of ref after the holds of the requests, of the service tree or in-service slot,
	// and of the weight counter. With ref 5, two requests, an entity on the tree and a counter,
	// one reference is left. That 1 marks a sync queue with a single owner, and 0 one that no
	// process can feed any more.
	return bfqq->ref - bfqq->allocated - bfqq->entity.on_st_or_in_serv - (bfqq->weight_counter != nullptr);
}

// Drops one reference and, at zero, unlinks the queue from each list that could still lead to it
// before freeing it. Callers must treat bfqq as gone afterwards unless they hold another
// reference.
extern "C" void bfq_put_queue(struct bfq_queue *bfqq)
{
	struct bfq_queue *item;
	struct hlist_node *n;
	// Read now, since bfqq can no longer be read after kmem_cache_free; the group's own hold is
	// released only after that.
	struct bfq_group *bfqg = bfqq_group(bfqq);
	bfqq->ref--;
	if (bfqq->ref)
		return;
	if (!hlist_unhashed(&bfqq->burst_list_node)) {
		hlist_del_init(&bfqq->burst_list_node);
		if (bfqq->bic && bfqq->bfqd->burst_size > 0)
			bfqq->bfqd->burst_size--;
	}
	if (!hlist_unhashed(&bfqq->woken_list_node))
		hlist_del_init(&bfqq->woken_list_node);
	// The queues this one used to wake hold a plain pointer to it, without a reference. Each is
	// cleared here, or bfq_select_queue would follow waker_bfqq into freed memory.
	hlist_for_each_entry_safe(item, n, &bfqq->woken_list, woken_list_node) {
		item->waker_bfqq = nullptr;
		bfq_clear_bfqq_has_waker(item);
		hlist_del_init(&item->woken_list_node);
	}
	// Another pointer without a reference: bfq_check_waker would otherwise make a freed queue the
	// waker of the next one.
	if (bfqq->bfqd && bfqq->bfqd->last_completed_rq_bfqq == bfqq)
		bfqq->bfqd->last_completed_rq_bfqq = nullptr;
	if (bfqq == &bfqq->bfqd->oom_bfqq)
		return; // embedded: never freed, its group hold goes at exit
	kmem_cache_free(bfq_pool, bfqq);
	bfqg_and_blkg_put(bfqg);
}

// Gives back one reference on each queue along the merge chain, for a process that leaves before
// moving to the queue planned for it in bfq_setup_merge.
extern "C" void bfq_put_cooperator(struct bfq_queue *bfqq)
{
	struct bfq_queue *__bfqq = bfqq->new_bfqq, *next;
	while (__bfqq) {
		if (__bfqq == bfqq)
			break;
		// Read before the put, which may free __bfqq.
		next = __bfqq->new_bfqq;
		bfq_put_queue(__bfqq);
		__bfqq = next;
	}
}

// Drops a process's hold. A queue can be busy yet empty, and with its process leaving it should
// not keep a place among the busy ones. The in-service queue is left alone here, as its expiration
// takes it out.
extern "C" void bfq_release_process_ref(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	if (bfq_bfqq_busy(bfqq) && RB_EMPTY_ROOT(&bfqq->sort_list) && bfqq != bfqd->in_service_queue)
		bfq_del_bfqq_busy(bfqd, bfqq, false);
	bfq_put_queue(bfqq);
}

// Works out the priority from the I/O context but leaves the live weight untouched: the result
// goes into the new_ fields, and prio_changed marks them as still to be applied.
static void bfq_set_next_ioprio_data(struct bfq_queue *bfqq, struct bfq_io_cq *bic)
{
	struct task_struct *tsk = current;
	int ioprio_class = IOPRIO_PRIO_CLASS(bic->ioprio);
	struct bfq_data *bfqd = bfqq->bfqd;
	if (!bfqd)
		return;
	switch (ioprio_class) {
	case IOPRIO_CLASS_RT:
	case IOPRIO_CLASS_BE:
		bfqq->new_ioprio = (unsigned short)IOPRIO_PRIO_DATA(bic->ioprio);
		bfqq->new_ioprio_class = (unsigned short)ioprio_class;
		break;
	case IOPRIO_CLASS_IDLE:
		bfqq->new_ioprio_class = IOPRIO_CLASS_IDLE;
		bfqq->new_ioprio = 7;
		break;
	default:
		if (ioprio_class != IOPRIO_CLASS_NONE)
			pr_err("bfq: bad prio class %d\n", ioprio_class);
		[[fallthrough]];
	case IOPRIO_CLASS_NONE:
		// Without an I/O priority of its own the task's nice value decides, mapping -20..19 to
		// 0..7: nice 0 gives (0 + 20) / 5 = 4, and nice 19 gives 7.
		bfqq->new_ioprio = (unsigned short)((task_nice(tsk) + 20) / 5);
		if (tsk->policy == SCHED_IDLE)
			bfqq->new_ioprio_class = IOPRIO_CLASS_IDLE;
		else if (tsk->policy == SCHED_FIFO || tsk->policy == SCHED_RR || tsk->policy == SCHED_DEADLINE)
			bfqq->new_ioprio_class = IOPRIO_CLASS_RT;
		else
			bfqq->new_ioprio_class = IOPRIO_CLASS_BE;
		break;
	}
	// Keeps the level within 0..IOPRIO_BE_NR - 1 before a weight is derived from it.
	if (bfqq->new_ioprio >= IOPRIO_BE_NR) {
		pr_crit("bfq_set_next_ioprio_data: new_ioprio %d\n", bfqq->new_ioprio);
		bfqq->new_ioprio = IOPRIO_BE_NR - 1;
	}
	bfqq->entity.new_weight = bfq_ioprio_to_weight(bfqq->new_ioprio);
	bfqq->entity.prio_changed = 1;
}

// Expects zeroed memory and sets only what must not be zero. ref starts at 0, so the caller has to
// take the first reference. With a null bic no priority is set, and the caller supplies it, as
// bfq_init_queue does for the fallback queue.
static void bfq_init_bfqq(struct bfq_data *bfqd, struct bfq_queue *bfqq, struct bfq_io_cq *bic, pid_t pid, bool is_sync)
{
	RB_CLEAR_NODE(&bfqq->entity.rb_node);
	INIT_LIST_HEAD(&bfqq->fifo);
	INIT_HLIST_NODE(&bfqq->burst_list_node);
	INIT_HLIST_NODE(&bfqq->woken_list_node);
	INIT_HLIST_HEAD(&bfqq->woken_list);
	INIT_LIST_HEAD(&bfqq->bfqq_list);
	RB_CLEAR_NODE(&bfqq->pos_node);
	bfqq->ref = 0;
	bfqq->bfqd = bfqd;
	if (bic)
		bfq_set_next_ioprio_data(bfqq, bic);
	if (is_sync) {
		// The idle class never idles: no short think time for it.
		if (!(bfqq->new_ioprio_class == IOPRIO_CLASS_IDLE))
			bfq_mark_bfqq_has_short_ttime(bfqq);
		bfq_mark_bfqq_sync(bfqq);
		bfq_mark_bfqq_just_created(bfqq);
	} else {
		bfq_clear_bfqq_sync(bfqq);
	}
	bfqq->ttime.last_end_request = ktime_get_ns() + 1;
	bfq_mark_bfqq_IO_bound(bfqq);
	bfqq->pid = pid;
	// Starts at two thirds of the maximum, so that __bfq_bfqq_recalc_budget can move it either way
	// after the first slot.
	bfqq->max_budget = (2 * bfq_max_budget(bfqd)) / 3;
	// This field also records when a queue went idle. Set far in the past, it makes
	// bfq_bfqq_idle_for_long_time true at the first activation, so a new queue outside a large
	// burst counts as interactive.
	bfqq->budget_timeout = bfq_earliest_time();
	bfqq->wr_coeff = 1;
	bfqq->last_wr_start_finish = jiffies;
	bfqq->wr_start_at_switch_to_srt = bfq_earliest_time();
	// No recent split: otherwise bfq_handle_burst would skip the queue, and raising at arrival
	// would be held off.
	bfqq->split_time = bfq_earliest_time();
	bfqq->soft_rt_next_start = jiffies;
	bfqq->seek_history = 1; // the first request is taken as seeky
}

// Returns the address of the group's slot rather than the queue in it, so that bfq_get_queue can
// both read it and fill it when empty. An unknown class yields null, and the caller then creates a
// queue that no slot shares.
static struct bfq_queue **bfq_async_queue_prio(struct bfq_group *bfqg, int ioprio_class, int ioprio)
{
	switch (ioprio_class) {
	case IOPRIO_CLASS_RT:
		return &bfqg->async_bfqq[0][ioprio];
	case IOPRIO_CLASS_NONE:
		ioprio = IOPRIO_NORM;
		[[fallthrough]];
	case IOPRIO_CLASS_BE:
		return &bfqg->async_bfqq[1][ioprio];
	case IOPRIO_CLASS_IDLE:
		return &bfqg->async_idle_bfqq;
	default:
		return nullptr;
	}
}

static struct bfq_queue *bfq_get_queue(struct bfq_data *bfqd, struct bio *bio, bool is_sync, struct bfq_io_cq *bic)
{
	const int ioprio = IOPRIO_PRIO_DATA(bic->ioprio);
	const int ioprio_class = IOPRIO_PRIO_CLASS(bic->ioprio);
	struct bfq_queue **async_bfqq = nullptr;
	struct bfq_queue *bfqq;
	// The read section spans the group lookup and the binding of a new queue to that group, so the
	// group cannot vanish in between.
	rcu_read_lock();
	struct bfq_group *bfqg = bfq_bio_bfqg(bfqd, bio);
	if (!is_sync) {
		async_bfqq = bfq_async_queue_prio(bfqg, ioprio_class, ioprio);
		bfqq = async_bfqq ? *async_bfqq : nullptr;
		if (bfqq)
			goto out;
	}
	// Must not sleep, as bfq_insert_request gets here with bfqd->lock held and interrupts off.
	// Failure is expected and quiet, since the fallback queue below takes over.
	bfqq = (struct bfq_queue *)kmem_cache_alloc(bfq_pool, GFP_NOWAIT | __GFP_ZERO | __GFP_NOWARN);
	if (bfqq) {
		bfq_init_bfqq(bfqd, bfqq, bic, current->pid, is_sync);
		bfq_init_entity(&bfqq->entity, bfqg);
	} else {
		bfqq = &bfqd->oom_bfqq; // requests still flow, without per-process fairness
		goto out;
	}
	// A new asynchronous queue leaves with ref 2, one for the slot and one for the caller, and so
	// outlives the process that created it. A synchronous one leaves with 1.
	if (async_bfqq) {
		bfqq->ref++; // the group's slot holds it
		*async_bfqq = bfqq;
	}
out:
	bfqq->ref++; // the process reference
	rcu_read_unlock();
	return bfqq;
}

/* Requests in a queue. */

extern "C" struct request *bfq_choose_req(struct bfq_data *bfqd, struct request *rq1, struct request *rq2, sector_t last)
{
	// Picks the request to serve first after position last. Synchronous beats asynchronous, then
	// metadata beats data, then the shorter distance wins. Either argument may be null, and the
	// other is then returned, so null comes back only when both are.
	sector_t s1, s2, d1 = 0, d2 = 0;
	unsigned long back_max;
#define BFQ_RQ1_WRAP 0x01
#define BFQ_RQ2_WRAP 0x02
	unsigned int wrap = 0;
	if (!rq1 || rq1 == rq2)
		return rq2;
	if (!rq2)
		return rq1;
	if (bfq_rq_sync(rq1) && !bfq_rq_sync(rq2))
		return rq1;
	if (bfq_rq_sync(rq2) && !bfq_rq_sync(rq1))
		return rq2;
	if ((rq1->cmd_flags & REQ_META) && !(rq2->cmd_flags & REQ_META))
		return rq1;
	if ((rq2->cmd_flags & REQ_META) && !(rq1->cmd_flags & REQ_META))
		return rq2;
	s1 = blk_rq_pos(rq1);
	s2 = blk_rq_pos(rq2);
	back_max = bfqd->bfq_back_max * 2; // KiB to sectors
	// With last at 1000, a request at 1100 costs 100 and one at 940 costs 60 * 2 = 120, so the one
	// ahead wins. Farther behind than back_max, a request gets no distance at all, only its wrap
	// bit.
	if (s1 >= last)
		d1 = s1 - last;
	else if (s1 + back_max >= last)
		d1 = (last - s1) * bfqd->bfq_back_penalty;
	else
		wrap |= BFQ_RQ1_WRAP;
	if (s2 >= last)
		d2 = s2 - last;
	else if (s2 + back_max >= last)
		d2 = (last - s2) * bfqd->bfq_back_penalty;
	else
		wrap |= BFQ_RQ2_WRAP;
	switch (wrap) {
	case 0:
		if (d1 < d2)
			return rq1;
		if (d2 < d1)
			return rq2;
		// Equal cost goes to the higher sector: with last at 1000, both 1100 and 950 cost 100, and
		// 1100 is the one that keeps the head moving forward.
		return s1 >= s2 ? rq1 : rq2;
	case BFQ_RQ2_WRAP:
		return rq1;
	case BFQ_RQ1_WRAP:
		return rq2;
	default:
		// Both lie too far behind, so the head must go back anyway; starting from the lower one
		// lets a single forward pass serve both.
		return s1 <= s2 ? rq1 : rq2;
	}
}

static struct request *bfq_check_fifo(struct bfq_queue *bfqq, struct request *last)
{
	// One look at the fifo per service slot: the flag is cleared when a queue is put in service,
	// and set by the first check whether or not a request had expired. This bounds how often
	// deadlines break the sector order.
	if (bfq_bfqq_fifo_expire(bfqq))
		return nullptr;
	bfq_mark_bfqq_fifo_expire(bfqq);
	if (list_empty(&bfqq->fifo))
		return nullptr;
	struct request *rq = rq_entry_fifo(bfqq->fifo.next);
	// The oldest request is passed over when it is the one now leaving the queue, or when its
	// deadline is still ahead.
	if (rq == last || ktime_get_ns() < rq->fifo_time)
		return nullptr;
	return rq;
}

static struct request *bfq_find_next_rq(struct bfq_data *bfqd, struct bfq_queue *bfqq, struct request *last)
{
	struct rb_node *rbnext = rb_next(&last->rb_node);
	struct rb_node *rbprev = rb_prev(&last->rb_node);
	struct request *next, *prev = nullptr;
	next = bfq_check_fifo(bfqq, last);
	if (next)
		return next;
	if (rbprev)
		prev = rb_entry_rq(rbprev);
	// The candidates are the neighbours of last in sector order. After the highest sector the
	// search wraps to the lowest; if last is the queue's sole request, both candidates stay null
	// and so does the result.
	if (rbnext) {
		next = rb_entry_rq(rbnext);
	} else {
		rbnext = rb_first(&bfqq->sort_list);
		if (rbnext && rbnext != &last->rb_node)
			next = rb_entry_rq(rbnext);
	}
	return bfq_choose_req(bfqd, next, prev, blk_rq_pos(last));
}

static void bfq_updated_next_req(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	struct bfq_entity *entity = &bfqq->entity;
	struct request *next_rq = bfqq->next_rq;
	// The budget of the in-service queue is not touched while it is being consumed; it is set
	// again when the queue expires.
	if (!next_rq || bfqq == bfqd->in_service_queue)
		return;
	// The budget must cover the next request, or the queue would be chosen and at once expired as
	// exhausted. With max_budget 4096 and a next request charged 5000, it becomes 5000. It also
	// never falls below the service already received.
	int new_budget = max(bfqq->max_budget, bfq_serv_to_charge(next_rq, bfqq));
	new_budget = max(new_budget, entity->service);
	if (entity->budget != new_budget) {
		entity->budget = new_budget;
		bfq_requeue_bfqq(bfqd, bfqq, false);
	}
}

extern "C" unsigned int bfq_wr_duration(struct bfq_data *bfqd)
{
	// A positive setting fixes the duration; zero leaves it to be computed from the rate.
	if (bfqd->bfq_wr_max_time > 0)
		return bfqd->bfq_wr_max_time;
	// rate_dur_prod is a reference rate times its duration, so a slower device gets a longer
	// period. On a rotational disk the starting rate is 9333 against the reference 14000, which
	// turns 7 s into about 10.5 s. The result is kept between 3 and 25 s.
	u64 dur = bfqd->rate_dur_prod;
	dur /= bfqd->peak_rate ? bfqd->peak_rate : 1;
	return (unsigned int)clamp(dur, (u64)msecs_to_jiffies(3000), (u64)msecs_to_jiffies(25000));
}

// Resumes interactive raising after a soft real-time spell. The start is set back to when the
// interactive period was left, so the spell does not lengthen it. Callers check beforehand that
// some of that period remains, and set prio_changed themselves.
static void switch_back_to_interactive_wr(struct bfq_queue *bfqq, struct bfq_data *bfqd)
{
	bfqq->wr_coeff = bfqd->bfq_wr_coeff;
	bfqq->wr_cur_max_time = bfq_wr_duration(bfqd);
	bfqq->last_wr_start_finish = bfqq->wr_start_at_switch_to_srt;
}

extern "C" void bfq_bfqq_end_wr(struct bfq_queue *bfqq)
{
	// Only a raised queue is counted among the raised busy ones.
	if (bfq_bfqq_busy(bfqq) && bfqq->wr_coeff > 1)
		bfqq->bfqd->wr_busy_queues--;
	bfqq->wr_coeff = 1;
	bfqq->wr_cur_max_time = 0;
	bfqq->last_wr_start_finish = jiffies;
	// The entity still carries the raised weight at this point; the flag has it recomputed.
	bfqq->entity.prio_changed = 1;
}

extern "C" void bfq_end_wr_async_queues(struct bfq_data *, struct bfq_group *bfqg)
{
	for (int i = 0; i < 2; i++)
		for (int j = 0; j < IOPRIO_BE_NR; j++)
			if (bfqg->async_bfqq[i][j])
				bfq_bfqq_end_wr(bfqg->async_bfqq[i][j]);
	if (bfqg->async_idle_bfqq)
		bfq_bfqq_end_wr(bfqg->async_idle_bfqq);
}

static void bfq_end_wr(struct bfq_data *bfqd)
{
	struct bfq_queue *bfqq;
	spin_lock_irq(&bfqd->lock);
	list_for_each_entry(bfqq, &bfqd->active_list, bfqq_list)
		bfq_bfqq_end_wr(bfqq);
	list_for_each_entry(bfqq, &bfqd->idle_list, bfqq_list)
		bfq_bfqq_end_wr(bfqq);
	bfq_end_wr_async(bfqd);
	spin_unlock_irq(&bfqd->lock);
}

/* Bursts of queue creations. */

static void bfq_reset_burst_list(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	struct bfq_queue *item;
	struct hlist_node *n;
	hlist_for_each_entry_safe(item, n, &bfqd->burst_list, burst_list_node)
		hlist_del_init(&item->burst_list_node);
	// A burst starts with this queue only if nothing else is busy. Otherwise the count begins at
	// zero and the queue is left out of the list.
	if (bfq_tot_busy_queues(bfqd) == 0) {
		hlist_add_head(&bfqq->burst_list_node, &bfqd->burst_list);
		bfqd->burst_size = 1;
	} else {
		bfqd->burst_size = 0;
	}
	bfqd->burst_parent_entity = bfqq->entity.parent;
}

static void bfq_add_to_burst(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	bfqd->burst_size++;
	// burst_size already includes bfqq, which is not on the list yet and so is marked separately.
	// Once the threshold is reached the list has served its purpose and is emptied: from then on
	// large_burst alone makes bfq_handle_burst mark the newcomers.
	if ((unsigned long)bfqd->burst_size == bfqd->bfq_large_burst_thresh) {
		struct bfq_queue *pos;
		struct hlist_node *n;
		bfqd->large_burst = true;
		hlist_for_each_entry(pos, &bfqd->burst_list, burst_list_node)
			bfq_mark_bfqq_in_large_burst(pos);
		bfq_mark_bfqq_in_large_burst(bfqq);
		hlist_for_each_entry_safe(pos, n, &bfqd->burst_list, burst_list_node)
			hlist_del_init(&pos->burst_list_node);
	} else {
		hlist_add_head(&bfqq->burst_list_node, &bfqd->burst_list);
	}
}

extern "C" void bfq_handle_burst(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	// Skips queues already counted or marked, and those split off a shared queue in the last 10
	// ms: these are new structures for processes that existed before, not new activity.
	if (!hlist_unhashed(&bfqq->burst_list_node) || bfq_bfqq_in_large_burst(bfqq) ||
	    time_is_after_eq_jiffies(bfqq->split_time + msecs_to_jiffies(10)))
		return;
	// A pause longer than the burst interval, or a queue under another parent group, ends the
	// current burst and opens a new one.
	if (time_is_before_jiffies(bfqd->last_ins_in_burst + bfqd->bfq_burst_interval) ||
	    bfqq->entity.parent != bfqd->burst_parent_entity) {
		bfqd->large_burst = false;
		bfq_reset_burst_list(bfqd, bfqq);
		goto end;
	}
	if (bfqd->large_burst) {
		bfq_mark_bfqq_in_large_burst(bfqq);
		goto end;
	}
	bfq_add_to_burst(bfqd, bfqq);
end:
	// The interval slides: with the default of 180 ms, queues created 100 ms apart stay in one
	// burst however long the series lasts.
	bfqd->last_ins_in_burst = jiffies;
}

/* Weight raising at arrival. */

static void bfq_update_bfqq_wr_on_rq_arrival(struct bfq_data *bfqd, struct bfq_queue *bfqq, unsigned int old_wr_coeff,
					     bool wr_or_deserves_wr, bool interactive, bool in_burst, bool soft_rt)
{
	// The choice rests on the coefficient from before this request: 1 means raising may begin now,
	// more than 1 means a running period may be extended, changed or ended.
	if (old_wr_coeff == 1 && wr_or_deserves_wr) {
		if (interactive) {
			bfqq->service_from_wr = 0;
			bfqq->wr_coeff = bfqd->bfq_wr_coeff;
			bfqq->wr_cur_max_time = bfq_wr_duration(bfqd);
		} else {
			// There was no interactive period before this one. The stamp far in the past makes
			// later checks find nothing left to switch back to.
			bfqq->wr_start_at_switch_to_srt = bfq_earliest_time();
			bfqq->wr_coeff = bfqd->bfq_wr_coeff * BFQ_SOFTRT_WEIGHT_FACTOR;
			bfqq->wr_cur_max_time = bfqd->bfq_wr_rt_max_time;
		}
		// At most 2/32 of the maximum, the size that __bfq_bfqq_recalc_budget gives raised queues
		// after a slot.
		bfqq->entity.budget = min(bfqq->entity.budget, 2 * bfq_min_budget(bfqd));
	} else if (old_wr_coeff > 1) {
		if (interactive) {
			bfqq->wr_coeff = bfqd->bfq_wr_coeff;
			bfqq->wr_cur_max_time = bfq_wr_duration(bfqd);
		} else if (in_burst) {
			bfqq->wr_coeff = 1;
		} else if (soft_rt) {
			// On a change from interactive to soft real-time, the start of the interactive period
			// is kept so that switch_back_to_interactive_wr can resume it. The line after this
			// block restarts the soft real-time window at each such arrival.
			if (bfqq->wr_cur_max_time != bfqd->bfq_wr_rt_max_time) {
				bfqq->wr_start_at_switch_to_srt = bfqq->last_wr_start_finish;
				bfqq->wr_cur_max_time = bfqd->bfq_wr_rt_max_time;
				bfqq->wr_coeff = bfqd->bfq_wr_coeff * BFQ_SOFTRT_WEIGHT_FACTOR;
			}
			bfqq->last_wr_start_finish = jiffies;
		}
	}
}

// budget_timeout serves as the time the queue went idle: __bfq_bfqq_expire and
// bfq_completed_request store jiffies in it once the queue is empty with nothing in flight.
static bool bfq_bfqq_idle_for_long_time(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	return bfqq->dispatched == 0 && time_is_before_jiffies(bfqq->budget_timeout + bfqd->bfq_wr_min_idle_time);
}

static bool bfq_bfqq_update_budg_for_activation(struct bfq_data *bfqd, struct bfq_queue *bfqq, bool arrived_in_time)
{
	struct bfq_entity *entity = &bfqq->entity;
	// A queue that had used 3000 of a budget of 8000 comes back with 5000, counted from a service
	// of zero. The result true also lets the caller consider preemption.
	if (bfq_bfqq_non_blocking_wait_rq(bfqq) && arrived_in_time && entity->budget - entity->service > 0) {
		// It left the device while waiting for this request: let it go on with the
		// budget it had, so that it does not lose its place for a short pause.
		entity->budget = min(entity->budget - entity->service, bfqq->max_budget);
		entity->service = 0;
		return true;
	}
	entity->service = 0;
	// A fresh budget must hold at least the next request, or bfq_select_queue would expire the
	// queue as exhausted before serving anything.
	entity->budget = max(bfqq->max_budget, bfq_serv_to_charge(bfqq->next_rq, bfqq));
	bfq_clear_bfqq_non_blocking_wait_rq(bfqq);
	return false;
}

static bool bfq_bfqq_higher_class_or_weight(struct bfq_queue *bfqq, struct bfq_queue *in_serv_bfqq)
{
	int bfqq_weight, in_serv_weight;
	// Lower class numbers come first: real time is 1, best effort 2 and idle 3.
	if (bfqq->ioprio_class < in_serv_bfqq->ioprio_class)
		return true;
	if (in_serv_bfqq->entity.parent == bfqq->entity.parent) {
		bfqq_weight = bfqq->entity.weight;
		in_serv_weight = in_serv_bfqq->entity.weight;
	} else {
		// Weights compare only between siblings. For queues under different parents the parents'
		// weights stand in, and a queue without a parent uses its own.
		bfqq_weight = bfqq->entity.parent ? bfqq->entity.parent->weight : bfqq->entity.weight;
		in_serv_weight = in_serv_bfqq->entity.parent ? in_serv_bfqq->entity.parent->weight
							     : in_serv_bfqq->entity.weight;
	}
	return bfqq_weight > in_serv_weight;
}

static void bfq_bfqq_handle_idle_busy_switch(struct bfq_data *bfqd, struct bfq_queue *bfqq, unsigned int old_wr_coeff,
					     struct request *, bool *interactive)
{
	// Arriving in time means within three idle slices of the last completion, 24 ms by default.
	bool soft_rt, in_burst, wr_or_deserves_wr, bfqq_wants_to_preempt,
		idle_for_long_time = bfq_bfqq_idle_for_long_time(bfqd, bfqq),
		arrived_in_time = ktime_get_ns() <= bfqq->ttime.last_end_request + bfqd->bfq_slice_idle * 3ULL;

	in_burst = bfq_bfqq_in_large_burst(bfqq);
	// A soft real-time queue sends a batch, waits for all of it, and comes back no sooner than the
	// rate limit allows. Hence nothing may be in flight and soft_rt_next_start must have passed.
	soft_rt = bfqd->bfq_wr_max_softrt_rate > 0 && !BFQQ_TOTALLY_SEEKY(bfqq) && !in_burst &&
		  time_is_before_jiffies(bfqq->soft_rt_next_start) && bfqq->dispatched == 0;
	*interactive = !in_burst && idle_for_long_time;
	// bic is null for a queue shared after a merge: it may keep raising that it already has, but
	// does not start its own.
	wr_or_deserves_wr = bfqd->low_latency && (bfqq->wr_coeff > 1 || (bfq_bfqq_sync(bfqq) && bfqq->bic &&
									 (*interactive || soft_rt)));

	// Sets the budget before the raising step below, which may cut it again, and before the queue
	// becomes busy.
	bfqq_wants_to_preempt = bfq_bfqq_update_budg_for_activation(bfqd, bfqq, arrived_in_time);

	// A queue that stayed away long enough is no longer part of the burst it came in.
	if (likely(!bfq_bfqq_just_created(bfqq)) && idle_for_long_time &&
	    time_is_before_jiffies(bfqq->budget_timeout + msecs_to_jiffies(10000))) {
		hlist_del_init(&bfqq->burst_list_node);
		bfq_clear_bfqq_in_large_burst(bfqq);
	}
	bfq_clear_bfqq_just_created(bfqq);

	if (!bfq_bfqq_IO_bound(bfqq)) {
		if (arrived_in_time) {
			// A queue gets its I/O-bound mark back after a run of timely activations, 120 by
			// default; a single late one starts the count over.
			bfqq->requests_within_timer++;
			if (bfqq->requests_within_timer >= bfqd->bfq_requests_within_timer)
				bfq_mark_bfqq_IO_bound(bfqq);
		} else {
			bfqq->requests_within_timer = 0;
		}
	}

	if (bfqd->low_latency) {
		// A split time in the future can only be an old stamp that jiffies has wrapped past. It is
		// moved to just outside the window, so that the test below passes.
		if (unlikely(time_is_after_jiffies(bfqq->split_time)))
			bfqq->split_time = jiffies - bfqd->bfq_wr_min_idle_time - 1;
		// For a while after a split, 2 s by default, the state restored by bfq_bfqq_resume_state
		// stands and arrivals do not change it.
		if (time_is_before_jiffies(bfqq->split_time + bfqd->bfq_wr_min_idle_time)) {
			bfq_update_bfqq_wr_on_rq_arrival(bfqd, bfqq, old_wr_coeff, wr_or_deserves_wr, *interactive,
							 in_burst, soft_rt);
			if (old_wr_coeff != bfqq->wr_coeff)
				bfqq->entity.prio_changed = 1;
		}
	}

	// Opens a new backlog period: bfq_bfqq_softrt_next_start divides the service received since
	// this moment by the rate limit.
	bfqq->last_idle_bklogged = jiffies;
	bfqq->service_from_backlogged = 0;
	bfq_clear_bfqq_softrt_update(bfqq);
	bfq_add_bfqq_busy(bfqd, bfqq);

	// Unused budget justifies preemption only against a queue that is raised no more than this
	// one; a better class or higher weight does so by itself. In both cases next_queue_may_preempt
	// must agree.
	if (bfqd->in_service_queue &&
	    ((bfqq_wants_to_preempt && bfqq->wr_coeff >= bfqd->in_service_queue->wr_coeff) ||
	     bfq_bfqq_higher_class_or_weight(bfqq, bfqd->in_service_queue)) &&
	    next_queue_may_preempt(bfqd))
		bfq_bfqq_expire(bfqd, bfqd->in_service_queue, false, BFQQE_PREEMPTED);
}

static void bfq_check_waker(struct bfq_data *bfqd, struct bfq_queue *bfqq, u64 now_ns)
{
	// A waker is suspected when another queue's request completed less than 200 us ago and this
	// queue, which thinks for long between requests, now issues one.
	if (!bfqd->last_completed_rq_bfqq || bfqd->last_completed_rq_bfqq == bfqq ||
	    bfq_bfqq_has_short_ttime(bfqq) || now_ns - bfqd->last_completion >= 200 * NSEC_PER_USEC)
		return;
	// It takes two sightings in a row. The first only records the candidate and clears the flag;
	// the second finds the same candidate and confirms it. A different candidate starts over, so a
	// chance coincidence does not give a queue a waker.
	if (bfqd->last_completed_rq_bfqq != bfqq->waker_bfqq) {
		bfqq->waker_bfqq = bfqd->last_completed_rq_bfqq;
		if (!hlist_unhashed(&bfqq->woken_list_node))
			hlist_del_init(&bfqq->woken_list_node);
		hlist_add_head(&bfqq->woken_list_node, &bfqd->last_completed_rq_bfqq->woken_list);
		bfq_clear_bfqq_has_waker(bfqq);
	} else if (!bfq_bfqq_has_waker(bfqq)) {
		bfq_mark_bfqq_has_waker(bfqq);
	}
}

static void bfq_add_request(struct request *rq)
{
	struct bfq_queue *bfqq = RQ_BFQQ(rq);
	struct bfq_data *bfqd = bfqq->bfqd;
	struct request *next_rq, *prev;
	// Taken before anything below can raise the queue, because the raising rules and the last step
	// here depend on the state before this arrival.
	unsigned int old_wr_coeff = bfqq->wr_coeff;
	bool interactive = false;

	bfqq->queued[bfq_rq_sync(rq)]++;
	bfqd->queued++;

	if (RB_EMPTY_ROOT(&bfqq->sort_list) && bfq_bfqq_sync(bfqq)) {
		u64 now_ns = ktime_get_ns();
		bfq_check_waker(bfqd, bfqq, now_ns);
		// An injection limit neither lowered nor reset for a second is out of date, so it is
		// learned again from scratch.
		if (time_is_before_eq_jiffies(bfqq->decrease_time_jif + msecs_to_jiffies(1000)))
			bfq_reset_inject_limit(bfqd, bfqq);
		// Starts timing how long this queue's request takes from arrival to completion. That is
		// useful with an empty device, which gives a baseline, or with injected requests in flight
		// and a baseline to compare with. bfq_dispatch_rq_from_bfqq later picks the request to
		// watch.
		if (bfqq == bfqd->in_service_queue &&
		    (bfqd->rq_in_driver == 0 || (bfqq->last_serv_time_ns > 0 && bfqd->rqs_injected && bfqd->rq_in_driver > 0)) &&
		    time_is_before_eq_jiffies(bfqq->decrease_time_jif + msecs_to_jiffies(10))) {
			bfqd->last_empty_occupied_ns = ktime_get_ns();
			bfqd->wait_dispatch = true;
			if (bfqd->rq_in_driver == 0)
				bfqd->rqs_injected = false;
		}
	}

	elv_rb_add(&bfqq->sort_list, rq);
	prev = bfqq->next_rq;
	// Comparing with the old choice is enough, as no other request in the queue has changed.
	next_rq = bfq_choose_req(bfqd, bfqq->next_rq, rq, bfqd->last_position);
	bfqq->next_rq = next_rq;
	if (prev != bfqq->next_rq && !bfqd->nonrot_with_queueing)
		bfq_pos_tree_add_move(bfqd, bfqq);

	if (!bfq_bfqq_busy(bfqq)) {
		bfq_bfqq_handle_idle_busy_switch(bfqd, bfqq, old_wr_coeff, rq, &interactive);
	} else {
		// An unraised queue has last_wr_start_finish refreshed at each arrival, so this tests for
		// a gap between requests, 500 ms by default. The queue is already busy, so its raising is
		// counted right here.
		if (bfqd->low_latency && old_wr_coeff == 1 && !bfq_rq_sync(rq) &&
		    time_is_before_jiffies(bfqq->last_wr_start_finish + bfqd->bfq_wr_min_inter_arr_async)) {
			bfqq->wr_coeff = bfqd->bfq_wr_coeff;
			bfqq->wr_cur_max_time = bfq_wr_duration(bfqd);
			bfqd->wr_busy_queues++;
			bfqq->entity.prio_changed = 1;
		}
		if (prev != bfqq->next_rq)
			bfq_updated_next_req(bfqd, bfqq);
	}
	// While a queue is raised the stamp marks the start of its period and must stay put. It moves
	// if the queue was or is now unraised, or if an interactive period just began anew.
	if (bfqd->low_latency && (old_wr_coeff == 1 || bfqq->wr_coeff == 1 || interactive))
		bfqq->last_wr_start_finish = jiffies;
}

static void bfq_remove_request(struct request_queue *q, struct request *rq)
{
	struct bfq_queue *bfqq = RQ_BFQQ(rq);
	struct bfq_data *bfqd = bfqq->bfqd;
	const int sync = bfq_rq_sync(rq);

	// The successor is picked first, since bfq_find_next_rq walks the tree from rq's own node,
	// which elv_rb_del is about to remove.
	if (bfqq->next_rq == rq) {
		bfqq->next_rq = bfq_find_next_rq(bfqd, bfqq, rq);
		bfq_updated_next_req(bfqd, bfqq);
	}
	// A request linked to itself is on no fifo, so there is nothing to take it off.
	if (rq->queuelist.prev != &rq->queuelist)
		list_del_init(&rq->queuelist);
	bfqq->queued[sync]--;
	bfqd->queued--;
	elv_rb_del(&bfqq->sort_list, rq);
	elv_rqhash_del(q, rq);
	if (q->last_merge == rq)
		q->last_merge = nullptr;
	if (RB_EMPTY_ROOT(&bfqq->sort_list)) {
		bfqq->next_rq = nullptr;
		// An in-service queue that runs empty stays busy, so that dispatch can decide whether to
		// idle for it. Any other one leaves, and with its budget at zero it starts afresh when it
		// returns.
		if (bfq_bfqq_busy(bfqq) && bfqq != bfqd->in_service_queue) {
			bfq_del_bfqq_busy(bfqd, bfqq, false);
			bfqq->entity.budget = bfqq->entity.service = 0;
		}
		// The tree is keyed by next_rq, which is now null; a lookup passing this node would
		// dereference it.
		if (bfqq->pos_root) {
			rb_erase(&bfqq->pos_node, bfqq->pos_root);
			bfqq->pos_root = nullptr;
		}
	} else if (!bfqd->nonrot_with_queueing) {
		bfq_pos_tree_add_move(bfqd, bfqq);
	}
	if (rq->cmd_flags & REQ_META)
		bfqq->meta_pending--;
}

/* Cooperating queues: processes whose I/O interleaves in nearby sectors share a queue. */

#define BFQ_MERGE_TIME_LIMIT msecs_to_jiffies(100)

static bool bfq_too_late_for_merging(struct bfq_queue *bfqq)
{
	// Before any service in this backlog period it is never too late; after that, 100 ms from
	// first_IO_time close the door.
	return bfqq->service_from_backlogged > 0 && time_is_before_jiffies(bfqq->first_IO_time + BFQ_MERGE_TIME_LIMIT);
}

// The tree is keyed by the sector of each queue's next_rq. On a miss, ret_parent is the last node
// visited and rb_link the empty link below it, ready for rb_link_node; the parent is null just
// when the tree is empty. So queues in it must have a next_rq.
static struct bfq_queue *bfq_rq_pos_tree_lookup(struct rb_root *root, sector_t sector, struct rb_node **ret_parent,
						struct rb_node ***rb_link)
{
	struct rb_node **p = &root->rb_node, *parent = nullptr;
	struct bfq_queue *bfqq = nullptr;
	while (*p) {
		parent = *p;
		bfqq = rb_entry(parent, struct bfq_queue, pos_node);
		if (sector > blk_rq_pos(bfqq->next_rq))
			p = &(*p)->rb_right;
		else if (sector < blk_rq_pos(bfqq->next_rq))
			p = &(*p)->rb_left;
		else
			break;
		bfqq = nullptr;
	}
	*ret_parent = parent;
	if (rb_link)
		*rb_link = p;
	return bfqq;
}

// The key is the position of next_rq, so a queue has to be taken out and put back whenever that
// request changes.
extern "C" void bfq_pos_tree_add_move(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	struct rb_node **p, *parent;
	if (bfqq->pos_root) {
		rb_erase(&bfqq->pos_node, bfqq->pos_root);
		bfqq->pos_root = nullptr;
	}
	if (bfqq == &bfqd->oom_bfqq || bfq_too_late_for_merging(bfqq) || bfqq->ioprio_class == IOPRIO_CLASS_IDLE ||
	    !bfqq->next_rq)
		return;
	bfqq->pos_root = &bfqq_group(bfqq)->rq_pos_tree;
	struct bfq_queue *__bfqq = bfq_rq_pos_tree_lookup(bfqq->pos_root, blk_rq_pos(bfqq->next_rq), &parent, &p);
	if (!__bfqq) {
		rb_link_node(&bfqq->pos_node, parent, p);
		rb_insert_color(&bfqq->pos_node, bfqq->pos_root);
	} else {
		// Until its next move the queue cannot be found as a partner, though it can still look for
		// one itself.
		bfqq->pos_root = nullptr; // another queue holds the key
	}
}

// The flag says what io_struct really points to; a wrong one would read a bio as a request.
static sector_t bfq_io_struct_pos(void *io_struct, bool request)
{
	if (request)
		return blk_rq_pos((struct request *)io_struct);
	return ((struct bio *)io_struct)->bi_iter.bi_sector;
}

static bool bfq_rq_close_to_sector(void *io_struct, bool request, sector_t sector)
{
	sector_t pos = bfq_io_struct_pos(io_struct, request);
	return (pos >= sector ? pos - sector : sector - pos) <= BFQQ_CLOSE_THR;
}

static struct bfq_queue *bfqq_find_close(struct bfq_data *, struct bfq_queue *bfqq, sector_t sector)
{
	struct rb_root *root = &bfqq_group(bfqq)->rq_pos_tree;
	struct rb_node *parent, *node;
	struct bfq_queue *__bfqq;
	if (RB_EMPTY_ROOT(root))
		return nullptr;
	__bfqq = bfq_rq_pos_tree_lookup(root, sector, &parent, nullptr);
	if (__bfqq)
		return __bfqq;
	if (!parent)
		return nullptr;
	__bfqq = rb_entry(parent, struct bfq_queue, pos_node);
	if (bfq_rq_close_to_sector(__bfqq->next_rq, true, sector))
		return __bfqq;
	// After a miss the parent lies next to the sector on one side, so only the neighbour on the
	// other side remains to be checked. With the parent at 1000 and the sector at 5000, that is
	// the following node.
	if (blk_rq_pos(__bfqq->next_rq) < sector)
		node = rb_next(&__bfqq->pos_node);
	else
		node = rb_prev(&__bfqq->pos_node);
	if (!node)
		return nullptr;
	__bfqq = rb_entry(node, struct bfq_queue, pos_node);
	if (bfq_rq_close_to_sector(__bfqq->next_rq, true, sector))
		return __bfqq;
	return nullptr;
}

static bool bfq_may_be_close_cooperator(struct bfq_queue *bfqq, struct bfq_queue *new_bfqq)
{
	if (bfq_too_late_for_merging(new_bfqq) || bfq_too_late_for_merging(bfqq))
		return false;
	if (bfqq->ioprio_class == IOPRIO_CLASS_IDLE || new_bfqq->ioprio_class == IOPRIO_CLASS_IDLE)
		return false;
	if (bfqq->ioprio_class != new_bfqq->ioprio_class)
		return false;
	// A shared queue that turns seeky is marked for splitting by __bfq_bfqq_expire, so merging
	// seeky queues would soon be undone.
	if (BFQQ_SEEKY(bfqq) || BFQQ_SEEKY(new_bfqq))
		return false;
	return bfq_bfqq_sync(bfqq) && bfq_bfqq_sync(new_bfqq);
}

static struct bfq_queue *bfq_setup_merge(struct bfq_queue *bfqq, struct bfq_queue *new_bfqq)
{
	struct bfq_queue *__bfqq;
	if (!bfqq_process_refs(new_bfqq))
		return nullptr;
	// The end of the target's own merge chain, unless the chain comes back here.
	while ((__bfqq = new_bfqq->new_bfqq)) {
		if (__bfqq == bfqq)
			return nullptr;
		new_bfqq = __bfqq;
	}
	// Counted after the walk, because new_bfqq may now be another queue than the one passed in. A
	// queue without process references can neither bring nor receive a process.
	int process_refs = bfqq_process_refs(bfqq);
	int new_process_refs = bfqq_process_refs(new_bfqq);
	if (process_refs == 0 || new_process_refs == 0)
		return nullptr;
	if (new_bfqq->entity.parent != bfqq->entity.parent)
		return nullptr;
	// This only plans the merge; bfq_merge_bfqqs later moves each process over. The references are
	// taken for all of them at once: three processes on bfqq add 3 to the target, so it cannot be
	// freed before the last has arrived.
	bfqq->new_bfqq = new_bfqq;
	new_bfqq->ref += process_refs;
	return new_bfqq;
}

static struct bfq_queue *bfq_setup_cooperator(struct bfq_data *bfqd, struct bfq_queue *bfqq, void *io_struct, bool request)
{
	struct bfq_queue *in_service_bfqq, *new_bfqq;
	// A planned merge is followed without further checks, as the references on the target are
	// already taken.
	if (bfqq->new_bfqq)
		return bfqq->new_bfqq;
	// Flash with its own queueing gains nothing from merging: the fast path.
	if (bfqd->nonrot_with_queueing || bfq_too_late_for_merging(bfqq) || !io_struct ||
	    unlikely(bfqq == &bfqd->oom_bfqq) || bfq_tot_busy_queues(bfqd) == 1)
		return nullptr;
	// The in-service queue is tried first, by the place where its last request ended: a process
	// working next to it can join without a seek.
	in_service_bfqq = bfqd->in_service_queue;
	if (in_service_bfqq && in_service_bfqq != bfqq && likely(in_service_bfqq != &bfqd->oom_bfqq) &&
	    bfq_rq_close_to_sector(io_struct, request, bfqd->in_serv_last_pos) &&
	    bfqq->entity.parent == in_service_bfqq->entity.parent && bfq_may_be_close_cooperator(bfqq, in_service_bfqq)) {
		new_bfqq = bfq_setup_merge(bfqq, in_service_bfqq);
		if (new_bfqq)
			return new_bfqq;
	}
	new_bfqq = bfqq_find_close(bfqd, bfqq, bfq_io_struct_pos(io_struct, request));
	// Finding itself means that no other queue is near, so there is nothing to merge.
	if (new_bfqq == bfqq)
		return nullptr;
	if (new_bfqq && likely(new_bfqq != &bfqd->oom_bfqq) && bfq_may_be_close_cooperator(bfqq, new_bfqq))
		return bfq_setup_merge(bfqq, new_bfqq);
	return nullptr;
}

static void bfq_bfqq_save_state(struct bfq_queue *bfqq)
{
	struct bfq_io_cq *bic = bfqq->bic;
	// A queue without a bic is shared already or has lost its process, so there is nobody to keep
	// the state for.
	if (!bic)
		return;
	struct bfq_data *bfqd = bfqq->bfqd;
	// The unraised weight. Raising is saved apart, and saving the raised weight would count it
	// twice on return.
	bic->saved_weight = (unsigned)bfqq->entity.orig_weight;
	bic->saved_ttime = bfqq->ttime;
	bic->saved_has_short_ttime = bfq_bfqq_has_short_ttime(bfqq);
	bic->saved_IO_bound = bfq_bfqq_IO_bound(bfqq);
	bic->saved_in_large_burst = bfq_bfqq_in_large_burst(bfqq);
	bic->was_in_burst_list = !hlist_unhashed(&bfqq->burst_list_node);
	if (unlikely(bfq_bfqq_just_created(bfqq) && !bfq_bfqq_in_large_burst(bfqq) && bfqd->low_latency)) {
		// Merged before its first activation: keep the raising it would have had.
		bic->saved_wr_coeff = bfqd->bfq_wr_coeff;
		bic->saved_wr_start_at_switch_to_srt = bfq_earliest_time();
		bic->saved_wr_cur_max_time = bfq_wr_duration(bfqd);
		bic->saved_last_wr_start_finish = jiffies;
	} else {
		bic->saved_wr_coeff = bfqq->wr_coeff;
		bic->saved_wr_start_at_switch_to_srt = bfqq->wr_start_at_switch_to_srt;
		bic->saved_last_wr_start_finish = bfqq->last_wr_start_finish;
		bic->saved_wr_cur_max_time = (unsigned)bfqq->wr_cur_max_time;
	}
}

static void bfq_merge_bfqqs(struct bfq_data *bfqd, struct bfq_io_cq *bic, struct bfq_queue *bfqq,
			    struct bfq_queue *new_bfqq)
{
	// Both are saved, because the target stops being private too and its owner may later be split
	// off again.
	bfq_bfqq_save_state(bfqq);
	bfq_bfqq_save_state(new_bfqq);
	if (bfq_bfqq_IO_bound(bfqq))
		bfq_mark_bfqq_IO_bound(new_bfqq);
	bfq_clear_bfqq_IO_bound(bfqq);
	// Raising passes to the target together with its dates, so the merge does not prolong it.
	// wr_busy_queues follows each queue that is busy, and so keeps matching the number of raised
	// busy ones.
	if (bfqq->wr_coeff > 1 && new_bfqq->wr_coeff == 1) {
		new_bfqq->wr_coeff = bfqq->wr_coeff;
		new_bfqq->wr_cur_max_time = bfqq->wr_cur_max_time;
		new_bfqq->last_wr_start_finish = bfqq->last_wr_start_finish;
		new_bfqq->wr_start_at_switch_to_srt = bfqq->wr_start_at_switch_to_srt;
		if (bfq_bfqq_busy(new_bfqq))
			bfqd->wr_busy_queues++;
		new_bfqq->entity.prio_changed = 1;
	}
	if (bfqq->wr_coeff > 1) {
		bfqq->wr_coeff = 1;
		bfqq->entity.prio_changed = 1;
		if (bfq_bfqq_busy(bfqq))
			bfqd->wr_busy_queues--;
	}
	bic_set_bfqq(bic, new_bfqq, true);
	bfq_mark_bfqq_coop(new_bfqq);
	new_bfqq->bic = nullptr; // shared now: no single owner
	new_bfqq->pid = -1;
	bfqq->bic = nullptr;
	// Gives up this process's hold on the old queue, which may free it. The hold on the new one
	// was taken in bfq_setup_merge.
	bfq_release_process_ref(bfqd, bfqq);
}

static struct bfq_queue *bfq_split_bfqq(struct bfq_io_cq *bic, struct bfq_queue *bfqq)
{
	// The last process left keeps the shared queue as its own. Any other is detached and gets
	// null, on which bfq_init_rq finds it a queue of its own.
	if (bfqq_process_refs(bfqq) == 1) {
		bfqq->pid = current->pid;
		bfq_clear_bfqq_coop(bfqq);
		bfq_clear_bfqq_split_coop(bfqq);
		return bfqq;
	}
	bic_set_bfqq(bic, nullptr, true);
	bfq_put_cooperator(bfqq);
	bfq_release_process_ref(bfqq->bfqd, bfqq);
	return nullptr;
}

static void bfq_bfqq_resume_state(struct bfq_queue *bfqq, struct bfq_data *bfqd, struct bfq_io_cq *bic,
				  bool bfq_already_existing)
{
	// Needed at the end to correct wr_busy_queues. A freshly created queue is not busy, so it is
	// not counted there.
	unsigned int old_wr_coeff = bfqq->wr_coeff;
	bool busy = bfq_already_existing && bfq_bfqq_busy(bfqq);
	if (bic->saved_has_short_ttime)
		bfq_mark_bfqq_has_short_ttime(bfqq);
	else
		bfq_clear_bfqq_has_short_ttime(bfqq);
	if (bic->saved_IO_bound)
		bfq_mark_bfqq_IO_bound(bfqq);
	else
		bfq_clear_bfqq_IO_bound(bfqq);
	// Not the live weight: with prio_changed set below, the change is applied later.
	bfqq->entity.new_weight = (int)bic->saved_weight;
	bfqq->ttime = bic->saved_ttime;
	bfqq->wr_coeff = (unsigned)bic->saved_wr_coeff;
	bfqq->wr_start_at_switch_to_srt = bic->saved_wr_start_at_switch_to_srt;
	bfqq->last_wr_start_finish = bic->saved_last_wr_start_finish;
	bfqq->wr_cur_max_time = bic->saved_wr_cur_max_time;
	// Raising that ran out while the queue was shared is not revived, and a large burst cancels
	// it. The exception is an expired soft real-time window inside an interactive period that
	// still has time left, which is resumed.
	if (bfqq->wr_coeff > 1 && (bfq_bfqq_in_large_burst(bfqq) ||
				   time_is_before_jiffies(bfqq->last_wr_start_finish + bfqq->wr_cur_max_time))) {
		if (bfqq->wr_cur_max_time == bfqd->bfq_wr_rt_max_time && !bfq_bfqq_in_large_burst(bfqq) &&
		    time_is_after_eq_jiffies(bfqq->wr_start_at_switch_to_srt + bfq_wr_duration(bfqd)))
			switch_back_to_interactive_wr(bfqq, bfqd);
		else
			bfqq->wr_coeff = 1;
	}
	bfqq->entity.prio_changed = 1;
	if (likely(!busy))
		return;
	if (old_wr_coeff == 1 && bfqq->wr_coeff > 1)
		bfqd->wr_busy_queues++;
	else if (old_wr_coeff > 1 && bfqq->wr_coeff == 1)
		bfqd->wr_busy_queues--;
}

static bool bfq_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
	struct bfq_data *bfqd = (struct bfq_data *)q->elevator->elevator_data;
	struct request *free = nullptr;
	struct bfq_io_cq *bic = nullptr;
	// queue_lock is released before bfqd->lock is taken, so the two are never nested here. A task
	// without an I/O context gets a null bic, and the merge checks then refuse.
	if (current->io_context) {
		spin_lock_irq(&q->queue_lock);
		bic = icq_to_bic(ioc_lookup_icq(current->io_context, q));
		spin_unlock_irq(&q->queue_lock);
	}
	spin_lock_irq(&bfqd->lock);
	if (bic) {
		bfq_bic_update_cgroup(bic, bio);
		bfqd->bio_bfqq = bic_to_bfqq(bic, op_is_sync(bio->bi_opf));
	} else {
		bfqd->bio_bfqq = nullptr;
	}
	bfqd->bio_bic = bic;
	bool ret = blk_mq_sched_try_merge(q, bio, nr_segs, &free);
	if (free)
		blk_mq_free_request(free); // never started: released without the lock
	// The bio's queue is valid only under this lock: merge checks made elsewhere (a
	// plug's, without the lock) must find none and merge nothing.
	bfqd->bio_bfqq = nullptr;
	bfqd->bio_bic = nullptr;
	spin_unlock_irq(&bfqd->lock);
	return ret;
}

static int bfq_request_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct bfq_data *bfqd = (struct bfq_data *)q->elevator->elevator_data;
	struct bfq_queue *bfqq = bfqd->bio_bfqq;
	if (!bfqq)
		return ELEVATOR_NO_MERGE;
	// Looks for a front merge, so for the request that starts where the bio ends: a bio covering
	// sectors 100 to 107 matches a request at 108.
	struct request *__rq = elv_rb_find(&bfqq->sort_list, bio_end_sector(bio));
	if (__rq && elv_bio_merge_ok(__rq, bio)) {
		*req = __rq;
		if (blk_discard_mergable(__rq))
			return ELEVATOR_DISCARD_MERGE;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

static void bfq_request_merged(struct request_queue *, struct request *req, enum elv_merge type)
{
	// Only a front merge lowers a request's start sector, which is its key in the tree. It has to
	// be sorted in again when it no longer lies after its predecessor.
	if (type == ELEVATOR_FRONT_MERGE && rb_prev(&req->rb_node) &&
	    blk_rq_pos(req) < blk_rq_pos(container_of(rb_prev(&req->rb_node), struct request, rb_node))) {
		struct bfq_queue *bfqq = RQ_BFQQ(req);
		if (!bfqq)
			return;
		struct bfq_data *bfqd = bfqq->bfqd;
		struct request *prev, *next_rq;
		elv_rb_del(&bfqq->sort_list, req);
		elv_rb_add(&bfqq->sort_list, req);
		prev = bfqq->next_rq;
		next_rq = bfq_choose_req(bfqd, bfqq->next_rq, req, bfqd->last_position);
		bfqq->next_rq = next_rq;
		if (prev != bfqq->next_rq) {
			bfq_updated_next_req(bfqd, bfqq);
			if (!bfqd->nonrot_with_queueing)
				bfq_pos_tree_add_move(bfqd, bfqq);
		}
	}
}

static void bfq_requests_merged(struct request_queue *q, struct request *rq, struct request *next)
{
	struct bfq_queue *bfqq = RQ_BFQQ(rq), *next_bfqq = RQ_BFQQ(next);
	if (!bfqq)
		goto remove;
	// The surviving request inherits the earlier deadline along with its place in the fifo;
	// otherwise the time the absorbed one had already waited would be lost.
	if (bfqq == next_bfqq && !list_empty(&rq->queuelist) && !list_empty(&next->queuelist) &&
	    next->fifo_time < rq->fifo_time) {
		list_del_init(&rq->queuelist);
		list_replace_init(&next->queuelist, &rq->queuelist);
		rq->fifo_time = next->fifo_time;
	}
	// Done before the removal below, so that bfq_remove_request does not search for another next
	// request while the merged one is the natural choice.
	if (bfqq->next_rq == next)
		bfqq->next_rq = rq;
remove:
	// The absorbed request leaves its queue here; its release at free time finds it
	// out of the sort tree and only drops its references.
	if (next_bfqq && !RB_EMPTY_NODE(&next->rb_node)) {
		bfq_remove_request(q, next);
		RB_CLEAR_NODE(&next->rb_node);
	}
}

static bool bfq_allow_bio_merge(struct request_queue *q, struct request *rq, struct bio *bio)
{
	struct bfq_data *bfqd = (struct bfq_data *)q->elevator->elevator_data;
	bool is_sync = op_is_sync(bio->bi_opf);
	// A synchronous bio put into an asynchronous request would have to wait as asynchronous I/O
	// does.
	if (is_sync && !bfq_rq_sync(rq))
		return false;
	struct bfq_queue *bfqq = bfqd->bio_bfqq;
	if (!bfqq)
		return false;
	// A merge of queues is carried out before the comparison, because rq may belong to the very
	// queue the process is joining. bio_bfqq is updated too, as one bio can be checked against
	// several requests.
	struct bfq_queue *new_bfqq = bfq_setup_cooperator(bfqd, bfqq, bio, false);
	if (new_bfqq) {
		bfq_merge_bfqqs(bfqd, bfqd->bio_bic, bfqq, new_bfqq);
		bfqq = new_bfqq;
		bfqd->bio_bfqq = bfqq;
	}
	return bfqq == RQ_BFQQ(rq);
}

/* Idling, injection and the rate of the device. */

static bool idling_boosts_thr_without_issues(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	// hw_tag is -1 until bfq_update_hw_tag decides, and !hw_tag is then false: an undecided device
	// is treated as one that queues internally.
	bool rot_without_queueing = !blk_queue_nonrot(bfqd->queue) && !bfqd->hw_tag;
	bool bfqq_sequential_and_IO_bound = !BFQQ_SEEKY(bfqq) && bfq_bfqq_IO_bound(bfqq) && bfq_bfqq_has_short_ttime(bfqq);
	// On a rotational disk without queueing, waiting pays for any queue. With just one of the two,
	// rotation or no internal queueing, it pays for sequential, I/O-bound queues with short think
	// times; on flash that queues it never does.
	bool idling_boosts_thr = rot_without_queueing || ((!blk_queue_nonrot(bfqd->queue) || !bfqd->hw_tag) &&
							  bfqq_sequential_and_IO_bound);
	// Idling for throughput is dropped while raised queues are busy, since the wait would add to
	// their latency.
	return bfqq_process_refs(bfqq) > 0 && idling_boosts_thr && bfqd->wr_busy_queues == 0;
}

extern "C" bool idling_needed_for_service_guarantees(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	// Without a process no further request can come, so idling would be pure loss.
	if (unlikely(!bfqq_process_refs(bfqq)))
		return false;
	// A raised queue needs the wait if unraised queues compete with it, or if at least four
	// requests of other queues are in the device: with 2 of its own in flight, that means 6 in
	// all.
	return (bfqq->wr_coeff > 1 && (bfqd->wr_busy_queues < (int)bfq_tot_busy_queues(bfqd) ||
				       bfqd->rq_in_driver >= bfqq->dispatched + 4)) ||
	       bfq_asymmetric_scenario(bfqd, bfqq);
}

extern "C" bool bfq_better_to_idle(struct bfq_queue *bfqq)
{
	struct bfq_data *bfqd = bfqq->bfqd;
	if (unlikely(!bfqq_process_refs(bfqq)))
		return false;
	if (unlikely(bfqd->strict_guarantees))
		return true;
	// These cases never idle, whatever the device: idling switched off, asynchronous queues, and
	// the idle class.
	if (bfqd->bfq_slice_idle == 0 || !bfq_bfqq_sync(bfqq) || bfqq->ioprio_class == IOPRIO_CLASS_IDLE)
		return false;
	return idling_boosts_thr_without_issues(bfqd, bfqq) || idling_needed_for_service_guarantees(bfqd, bfqq);
}

extern "C" void bfq_arm_slice_timer(struct bfq_data *bfqd)
{
	struct bfq_queue *bfqq = bfqd->in_service_queue;
	u32 sl;
	bfq_mark_bfqq_wait_request(bfqq);
	sl = bfqd->bfq_slice_idle;
	// A seeky queue gains little from idling in a symmetric scenario; a raised one is
	// waited for longer so that it keeps its low latency.
	if (BFQQ_SEEKY(bfqq) && bfqq->wr_coeff == 1 && !bfq_asymmetric_scenario(bfqd, bfqq))
		sl = min_t(u64, sl, BFQ_MIN_TT);
	else if (bfqq->wr_coeff > 1)
		sl = max_t(u32, sl, 20ULL * NSEC_PER_MSEC);
	// When the timer expires the queue, bfq_bfqq_is_slow measures up to this moment, so the wait
	// is not held against the queue's speed.
	bfqd->last_idling_start = ktime_get();
	bfqd->last_idling_start_jiffies = jiffies;
	hrtimer_start(&bfqd->idle_slice_timer, ns_to_ktime(sl), HRTIMER_MODE_REL);
}

extern "C" void bfq_reset_inject_limit(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	bfqq->last_serv_time_ns = 0;
	bfqd->waited_rq = nullptr;
	// Without a baseline a queue with short think time admits no injection, since a foreign
	// request could delay its next one. A slow thinker allows one from the start.
	bfqq->inject_limit = bfq_bfqq_has_short_ttime(bfqq) ? 0 : 1;
	bfqq->decrease_time_jif = jiffies;
}

extern "C" void bfq_update_inject_limit(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	// Called before bfq_completed_request lowers rq_in_driver, so the value 1 used below means
	// that the finished request was alone in the device.
	u64 tot_time_ns = ktime_get_ns() - bfqd->last_empty_occupied_ns;
	unsigned int old_limit = bfqq->inject_limit;
	if (bfqq->last_serv_time_ns > 0 && bfqd->rqs_injected) {
		// The tolerance is one and a half times the baseline. With 2 ms the threshold is 3 ms: a
		// completion after 3.5 ms with injected requests lowers the limit by one, and one after
		// 2.5 ms raises it, as long as it does not exceed the most requests seen in flight.
		u64 threshold = (bfqq->last_serv_time_ns * 3) >> 1;
		if (tot_time_ns >= threshold && old_limit > 0) {
			bfqq->inject_limit--;
			bfqq->decrease_time_jif = jiffies;
		} else if (tot_time_ns < threshold && old_limit <= (unsigned)bfqd->max_rq_in_driver) {
			bfqq->inject_limit++;
		}
	}
	// Sets the first baseline, or a better one when the time was shorter than any before. With the
	// first one, at least one injected request becomes allowed.
	if ((bfqq->last_serv_time_ns == 0 && bfqd->rq_in_driver == 1) || tot_time_ns < bfqq->last_serv_time_ns) {
		if (bfqq->last_serv_time_ns == 0)
			bfqq->inject_limit = max_t(unsigned int, bfqq->inject_limit, 1);
		bfqq->last_serv_time_ns = tot_time_ns;
	} else if (!bfqd->rqs_injected && bfqd->rq_in_driver == 1) {
		// Alone and without injection the time is a clean baseline, so it replaces the old one
		// even when longer; this is how a device that has become slower is followed.
		bfqq->last_serv_time_ns = tot_time_ns;
	}
	bfqd->waited_rq = nullptr;
	bfqd->rqs_injected = false;
}

extern "C" struct bfq_queue *bfq_choose_bfqq_for_injection(struct bfq_data *bfqd)
{
	struct bfq_queue *bfqq, *in_serv_bfqq = bfqd->in_service_queue;
	unsigned int limit = in_serv_bfqq->inject_limit;
	// A raised queue with short think time is protected: only other raised queues may then slip
	// requests in.
	bool in_serv_always_inject = in_serv_bfqq->wr_coeff == 1 || !bfq_bfqq_has_short_ttime(in_serv_bfqq);
	if (limit == 0 && in_serv_bfqq->last_serv_time_ns == 0 && bfq_bfqq_wait_request(in_serv_bfqq) &&
	    time_is_before_eq_jiffies(bfqd->last_idling_start_jiffies + nsecs_to_jiffies(bfqd->bfq_slice_idle)))
		limit = 1;
	if ((unsigned)bfqd->rq_in_driver >= limit)
		return nullptr;
	list_for_each_entry(bfqq, &bfqd->active_list, bfqq_list) {
		// The injected request must fit the budget left to its own queue, as it is charged there
		// and not to the in-service one.
		if (!RB_EMPTY_ROOT(&bfqq->sort_list) && (in_serv_always_inject || bfqq->wr_coeff > 1) &&
		    bfq_serv_to_charge(bfqq->next_rq, bfqq) <= bfqq->entity.budget - bfqq->entity.service) {
			// A large request of another queue on flash may hold the device long: at
			// most one such request is let in.
			if (blk_queue_nonrot(bfqd->queue) && blk_rq_sectors(bfqq->next_rq) >= BFQQ_SECT_THR_NONROT)
				limit = min_t(unsigned int, 1, limit);
			else
				limit = in_serv_bfqq->inject_limit;
			if ((unsigned)bfqd->rq_in_driver < limit) {
				bfqd->rqs_injected = true;
				return bfqq;
			}
		}
	}
	return nullptr;
}

static void bfq_reset_rate_computation(struct bfq_data *bfqd, struct request *rq)
{
	// rq, if given, becomes the first sample of a new interval. With null there is no sample, and
	// the next dispatch opens the interval.
	if (rq != nullptr) {
		bfqd->last_dispatch = bfqd->first_dispatch = ktime_get_ns();
		bfqd->peak_rate_samples = 1;
		bfqd->sequential_samples = 0;
		bfqd->tot_sectors_dispatched = bfqd->last_rq_max_size = (u32)blk_rq_sectors(rq);
	} else {
		bfqd->peak_rate_samples = 0;
	}
}

static void bfq_update_rate_reset(struct bfq_data *bfqd, struct request *rq)
{
	u32 rate, weight, divisor;
	if (bfqd->peak_rate_samples < BFQ_RATE_MIN_SAMPLES || bfqd->delta_from_first < BFQ_RATE_MIN_INTERVAL)
		goto reset_computation;
	// The device may finish well after the last dispatch. Dividing by the longer of the two spans
	// avoids taking the speed of filling its queue for the speed of serving it.
	bfqd->delta_from_first = max_t(u64, bfqd->delta_from_first, bfqd->last_completion - bfqd->first_dispatch);
	// Sectors per microsecond in fixed point: 200000 sectors in one second give 0.2 per
	// microsecond, stored as 13107.
	rate = (u32)((bfqd->tot_sectors_dispatched << BFQ_RATE_SHIFT) / (bfqd->delta_from_first / NSEC_PER_USEC));
	// A sample with less than three quarters sequential requests says little about the peak, so it
	// may only raise the estimate. Anything above 20 sectors/us, about 10 GB/s, is discarded.
	if ((bfqd->sequential_samples < (3 * (u32)bfqd->peak_rate_samples) >> 2 && rate <= bfqd->peak_rate) ||
	    rate > 20 << BFQ_RATE_SHIFT)
		goto reset_computation;
	// The more sequential and the longer the sample, the more it counts. Fully sequential over the
	// reference interval gives 9, capped to 8, and divisor 2: half old rate, half new. With half
	// of it sequential the weight is 4 and the divisor 6, so the new rate counts for a sixth.
	weight = (9 * bfqd->sequential_samples) / (u32)bfqd->peak_rate_samples;
	weight = (u32)min_t(u64, 8, weight * bfqd->delta_from_first / BFQ_RATE_REF_INTERVAL);
	divisor = 10 - weight;
	bfqd->peak_rate *= divisor - 1;
	bfqd->peak_rate /= divisor;
	rate /= divisor;
	bfqd->peak_rate += rate;
	// Never zero: a tiny rate could round down to it, and the peak rate is used as a divisor.
	bfqd->peak_rate = max_t(u32, 1, bfqd->peak_rate);
	// A budget set by the user is kept; otherwise the maximum follows the new rate.
	if (bfqd->bfq_user_max_budget == 0)
		bfqd->bfq_max_budget = (int)bfq_calc_max_budget(bfqd);
reset_computation:
	bfq_reset_rate_computation(bfqd, rq);
}

extern "C" void bfq_update_peak_rate(struct bfq_data *bfqd, struct request *rq)
{
	u64 now_ns = ktime_get_ns();
	if (bfqd->peak_rate_samples == 0) {
		bfq_reset_rate_computation(bfqd, rq);
		goto update_last_values;
	}
	// After more than 100 ms with nothing sent and nothing in flight, the interval is closed
	// before counting rq, so that the pause does not pass for slowness. rq then opens the next
	// interval.
	if (now_ns - bfqd->last_dispatch > 100 * NSEC_PER_MSEC && bfqd->rq_in_driver == 0)
		goto update_rate_and_reset;
	bfqd->peak_rate_samples++;
	// A sequential sample needs a device that is working or has only just finished; after a longer
	// gap the transfer would not show the full speed.
	if ((bfqd->rq_in_driver > 0 || now_ns - bfqd->last_completion < BFQ_MIN_TT) &&
	    !BFQ_RQ_SEEKY(bfqd, bfqd->last_position, rq))
		bfqd->sequential_samples++;
	bfqd->tot_sectors_dispatched += blk_rq_sectors(rq);
	// Every 32nd sample restarts the maximum, so one large request does not shape the pause check
	// in bfq_completed_request for ever.
	if (likely(bfqd->peak_rate_samples % 32))
		bfqd->last_rq_max_size = max_t(u32, (u32)blk_rq_sectors(rq), bfqd->last_rq_max_size);
	else
		bfqd->last_rq_max_size = (u32)blk_rq_sectors(rq);
	bfqd->delta_from_first = now_ns - bfqd->first_dispatch;
	if (bfqd->delta_from_first < BFQ_RATE_REF_INTERVAL)
		goto update_last_values;
update_rate_and_reset:
	bfq_update_rate_reset(bfqd, rq);
update_last_values:
	// Kept on each path, since the next request's seek distance and bfq_choose_req both start from
	// where this one ended.
	bfqd->last_position = blk_rq_pos(rq) + blk_rq_sectors(rq);
	if (RQ_BFQQ(rq) == bfqd->in_service_queue)
		bfqd->in_serv_last_pos = bfqd->last_position;
	bfqd->last_dispatch = now_ns;
}

extern "C" void bfq_update_hw_tag(struct bfq_data *bfqd)
{
	struct bfq_queue *bfqq = bfqd->in_service_queue;
	bfqd->max_rq_in_driver = max_t(int, bfqd->max_rq_in_driver, bfqd->rq_in_driver);
	// Once queueing is found it is taken as settled, and sampling ends.
	if (bfqd->hw_tag == 1)
		return;
	// With so few requests around, a small number in flight says nothing about what the device
	// could take.
	if (bfqd->rq_in_driver + bfqd->queued <= BFQ_HW_QUEUE_THRESHOLD)
		return;
	// The in-service queue may itself be the reason for the small load: bfq idles for it, so the
	// device is not being offered more. Such a sample is skipped.
	if (bfqq && bfq_bfqq_has_short_ttime(bfqq) &&
	    bfqq->dispatched + bfqq->queued[0] + bfqq->queued[1] < BFQ_HW_QUEUE_THRESHOLD &&
	    bfqd->rq_in_driver < BFQ_HW_QUEUE_THRESHOLD)
		return;
	if (bfqd->hw_tag_samples++ < BFQ_HW_QUEUE_SAMPLES)
		return;
	// Decided by the highest number in flight over the whole sampling round. If it falls short,
	// the counters restart and the question stays open.
	bfqd->hw_tag = bfqd->max_rq_in_driver > BFQ_HW_QUEUE_THRESHOLD;
	bfqd->max_rq_in_driver = 0;
	bfqd->hw_tag_samples = 0;
	bfqd->nonrot_with_queueing = blk_queue_nonrot(bfqd->queue) && bfqd->hw_tag;
}

extern "C" unsigned int bfq_update_depths(struct bfq_data *bfqd, struct sbitmap_queue *bt)
{
	unsigned int i, j, min_shallow = UINT_MAX;
	// Bits per word of the tag bitmap; the depths are shares of one word. With 64 bits,
	// asynchronous I/O gets 32 and synchronous writes 48, and while raised queues are busy 12 and
	// 24. The lower bound of 1 keeps tiny maps usable.
	const unsigned int w = 1U << bt->sb.shift;
	bfqd->word_depths[0][0] = max(w >> 1, 1U);
	bfqd->word_depths[0][1] = max((w * 3) >> 2, 1U);
	bfqd->word_depths[1][0] = max((w * 3) >> 4, 1U);
	bfqd->word_depths[1][1] = max((w * 6) >> 4, 1U);
	for (i = 0; i < 2; i++)
		for (j = 0; j < 2; j++)
			min_shallow = min(min_shallow, bfqd->word_depths[i][j]);
	// The bitmap has to be told the smallest depth it will be asked for, so the minimum of all
	// four goes back to bfq_init_hctx.
	return min_shallow;
}

/* Dispatch, expiration and budgets. */

static bool bfq_bfqq_budget_timeout(struct bfq_queue *bfqq) { return time_is_before_eq_jiffies(bfqq->budget_timeout); }

static bool bfq_may_expire_for_budg_timeout(struct bfq_queue *bfqq)
{
	// A queue being waited for is let past its time while less than a third of its budget is left:
	// with 9000 assigned and 7000 used, the remaining 2000 lie below 3000 and it may finish.
	return (!bfq_bfqq_wait_request(bfqq) || bfqq->entity.budget - bfqq->entity.service >= bfqq->entity.budget / 3) &&
	       bfq_bfqq_budget_timeout(bfqq);
}

static unsigned long bfq_bfqq_softrt_next_start(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	// The middle term is when the service received so far would be used up at the highest soft
	// real-time rate: 3500 sectors at 7000 per second mean half a second after the backlog began.
	// The last term lies beyond the idle slice, so that a process that merely pauses as long as
	// bfq idles is not taken for soft real-time.
	return max(max(bfqq->soft_rt_next_start,
		    bfqq->last_idle_bklogged + HZ * bfqq->service_from_backlogged / bfqd->bfq_wr_max_softrt_rate),
		    jiffies + nsecs_to_jiffies(bfqd->bfq_slice_idle) + 4);
}

static void bfq_set_budget_timeout(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	unsigned int timeout_coeff;
	// An interactive raised queue gets a longer slot in proportion: weight 3000 over 100 gives 30
	// times the base timeout. Soft real-time queues keep a single one.
	if (bfqq->wr_cur_max_time == bfqd->bfq_wr_rt_max_time)
		timeout_coeff = 1;
	else
		timeout_coeff = (unsigned)(bfqq->entity.weight / bfqq->entity.orig_weight);
	bfqd->last_budget_start = ktime_get();
	bfqq->budget_timeout = jiffies + bfqd->bfq_timeout * timeout_coeff;
}

static void __bfq_set_in_service_queue(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	if (bfqq) {
		bfq_clear_bfqq_fifo_expire(bfqq);
		bfqd->budgets_assigned = (bfqd->budgets_assigned * 7 + 256) / 8;
		if (time_is_before_jiffies(bfqq->last_wr_start_finish) && bfqq->wr_coeff > 1 &&
		    bfqq->wr_cur_max_time == bfqd->bfq_wr_rt_max_time && time_is_before_jiffies(bfqq->budget_timeout)) {
			// Time spent waiting for service does not eat the soft real-time window.
			if (time_after(bfqq->budget_timeout, bfqq->last_wr_start_finish))
				bfqq->last_wr_start_finish += jiffies - bfqq->budget_timeout;
			else
				bfqq->last_wr_start_finish = jiffies;
		}
		bfq_set_budget_timeout(bfqd, bfqq);
	}
	bfqd->in_service_queue = bfqq;
	bfqd->in_serv_last_pos = 0;
}

static struct bfq_queue *bfq_set_in_service_queue(struct bfq_data *bfqd)
{
	struct bfq_queue *bfqq = bfq_get_next_queue(bfqd);
	__bfq_set_in_service_queue(bfqd, bfqq);
	return bfqq;
}

static bool __bfq_bfqq_expire(struct bfq_data *bfqd, struct bfq_queue *bfqq, enum bfqq_expiration reason)
{
	// Only marks the shared queue. The split itself happens in bfq_init_rq, when one of its
	// processes sends the next request.
	if (bfq_bfqq_coop(bfqq) && BFQQ_SEEKY(bfqq))
		bfq_mark_bfqq_split_coop(bfqq);
	// An empty queue leaves the busy ones, unless it was preempted while idling protected its
	// share; then it is requeued and keeps its place.
	if (RB_EMPTY_ROOT(&bfqq->sort_list) &&
	    !(reason == BFQQE_PREEMPTED && idling_needed_for_service_guarantees(bfqd, bfqq))) {
		if (bfqq->dispatched == 0)
			bfqq->budget_timeout = jiffies; // when it became empty with nothing in flight
		bfq_del_bfqq_busy(bfqd, bfqq, true);
	} else {
		bfq_requeue_bfqq(bfqd, bfqq, true);
		if (unlikely(!bfqd->nonrot_with_queueing && !RB_EMPTY_ROOT(&bfqq->sort_list)))
			bfq_pos_tree_add_move(bfqd, bfqq);
	}
	// True means that bfqq lost its last reference here and must not be touched again.
	return __bfq_bfqd_reset_in_service(bfqd);
}

static void __bfq_bfqq_recalc_budget(struct bfq_data *bfqd, struct bfq_queue *bfqq, enum bfqq_expiration reason)
{
	struct request *next_rq;
	int budget, min_budget;
	min_budget = bfq_min_budget(bfqd);
	if (bfqq->wr_coeff == 1)
		budget = bfqq->max_budget;
	else
		budget = 2 * min_budget; // raised queues get small budgets: they are served often
	if (bfq_bfqq_sync(bfqq) && bfqq->wr_coeff == 1) {
		switch (reason) {
		// With requests in flight the process is only waiting for the device, so the budget
		// doubles. Otherwise it wasted the slot: with a minimum of 1000, a budget of 8000 drops to
		// 4000 and one of 5000 or less to 1000.
		case BFQQE_TOO_IDLE:
			if (bfqq->dispatched > 0)
				budget = min(budget * 2, bfqd->bfq_max_budget);
			else if (budget > 5 * min_budget)
				budget -= 4 * min_budget;
			else
				budget = min_budget;
			break;
		// Out of time with budget left may mean slow I/O, but a larger budget also means rarer
		// service, so it grows, though less than on exhaustion.
		case BFQQE_BUDGET_TIMEOUT:
			budget = min(budget * 2, bfqd->bfq_max_budget);
			break;
		// The queue used everything it was given, the clearest sign that it can use more, hence
		// the fastest growth.
		case BFQQE_BUDGET_EXHAUSTED:
			budget = min(budget * 4, bfqd->bfq_max_budget);
			break;
		// The queue ran dry, so what it consumed is the best guess of its need.
		case BFQQE_NO_MORE_REQUESTS:
			budget = max(min_budget, bfqq->entity.service);
			break;
		// The remaining reasons, such as preemption, say nothing about the queue's demand, so its
		// budget stays.
		default:
			return;
		}
	} else if (!bfq_bfqq_sync(bfqq)) {
		budget = bfqd->bfq_max_budget;
	}
	bfqq->max_budget = budget;
	// The device maximum caps the budget once enough budgets have been assigned for it to be
	// meaningful.
	if (bfqd->budgets_assigned >= BFQ_STATS_MIN_BUDGETS && !bfqd->bfq_user_max_budget)
		bfqq->max_budget = min(bfqq->max_budget, bfqd->bfq_max_budget);
	next_rq = bfqq->next_rq;
	if (next_rq)
		bfqq->entity.budget = max(bfqq->max_budget, bfq_serv_to_charge(next_rq, bfqq));
}

static bool bfq_bfqq_is_slow(struct bfq_data *bfqd, struct bfq_queue *bfqq, bool compensate,
			     enum bfqq_expiration, unsigned long *delta_ms)
{
	ktime_t delta_ktime;
	u32 delta_usecs;
	bool slow = BFQQ_SEEKY(bfqq);
	if (!bfq_bfqq_sync(bfqq)) {
		*delta_ms = 0;
		return false;
	}
	// When the idle timer expired the queue, time is taken up to the start of idling rather than
	// now.
	if (compensate)
		delta_ktime = bfqd->last_idling_start;
	else
		delta_ktime = ktime_get();
	delta_ktime = delta_ktime - bfqd->last_budget_start;
	delta_usecs = (u32)(delta_ktime / NSEC_PER_USEC);
	if (delta_usecs < 1000) {
		// Too short to say: charge a seeky queue for a minimal slot.
		if (blk_queue_nonrot(bfqd->queue))
			*delta_ms = 2;
		else
			*delta_ms = 8;
		return slow;
	}
	*delta_ms = delta_usecs / USEC_PER_MSEC;
	// Over 20 ms the service achieved is a better judge than the seek pattern and replaces it:
	// less than half the maximum budget counts as slow.
	if (delta_usecs > 20000)
		slow = bfqq->entity.service < bfqd->bfq_max_budget / 2;
	return slow;
}

extern "C" void bfq_bfqq_expire(struct bfq_data *bfqd, struct bfq_queue *bfqq, bool compensate, enum bfqq_expiration reason)
{
	bool slow;
	unsigned long delta = 0;
	struct bfq_entity *entity = &bfqq->entity;
	slow = bfq_bfqq_is_slow(bfqd, bfqq, compensate, reason, &delta);
	// A slow queue, or one out of time with a third or more of its budget unused, is charged for
	// the time it held the device instead of its few sectors, so that it cannot win bandwidth by
	// being slow. Raised queues are exempt.
	if (bfqq->wr_coeff == 1 &&
	    (slow || (reason == BFQQE_BUDGET_TIMEOUT && entity->budget - entity->service >= entity->budget / 3)))
		bfq_bfqq_charge_time(bfqd, bfqq, delta);
	// Idle after using at most a fifth of its budget, for example 1000 of 5000: such a process is
	// not limited by I/O.
	if (reason == BFQQE_TOO_IDLE && entity->service <= 2 * entity->budget / 10)
		bfq_clear_bfqq_IO_bound(bfqq);
	if (bfqd->low_latency && bfqq->wr_coeff == 1)
		bfqq->last_wr_start_finish = jiffies;
	// The next soft real-time start can be computed only when the batch is complete. With requests
	// still in flight it is left to bfq_completed_request, through the softrt_update flag.
	if (bfqd->low_latency && bfqd->bfq_wr_max_softrt_rate > 0 && RB_EMPTY_ROOT(&bfqq->sort_list)) {
		if (bfqq->dispatched == 0) {
			if (bfqq->wr_coeff != bfqd->bfq_wr_coeff)
				bfqq->soft_rt_next_start = bfq_bfqq_softrt_next_start(bfqd, bfqq);
		} else {
			bfq_mark_bfqq_softrt_update(bfqq);
		}
	}
	bfqd->rqs_injected = bfqd->wait_dispatch = false;
	bfqd->waited_rq = nullptr;
	// The new budget is set before the queue is put back among the others by the next call, which
	// may also free it.
	__bfq_bfqq_recalc_budget(bfqd, bfqq, reason);
	if (__bfq_bfqq_expire(bfqd, bfqq, reason))
		return; // freed
	// A queue that merely ran out of requests keeps entity->service, because
	// bfq_bfqq_update_budg_for_activation works out its remaining budget from it if the next
	// request comes in time.
	if (!bfq_bfqq_busy(bfqq) && reason != BFQQE_BUDGET_TIMEOUT && reason != BFQQE_BUDGET_EXHAUSTED)
		bfq_mark_bfqq_non_blocking_wait_rq(bfqq);
	else
		entity->service = 0;
	for (entity = entity->parent; entity; entity = entity->parent)
		entity->service = 0;
}

static void bfq_update_wr_data(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	struct bfq_entity *entity = &bfqq->entity;
	if (bfqq->wr_coeff > 1) {
		if (bfq_bfqq_in_large_burst(bfqq)) {
			bfq_bfqq_end_wr(bfqq);
		} else if (time_is_before_jiffies(bfqq->last_wr_start_finish + bfqq->wr_cur_max_time)) {
			// An ended soft real-time window falls back to the interactive period it interrupted
			// if that still has time left; any other ended period is over.
			if (bfqq->wr_cur_max_time != bfqd->bfq_wr_rt_max_time ||
			    time_is_before_jiffies(bfqq->wr_start_at_switch_to_srt + bfq_wr_duration(bfqd))) {
				bfq_bfqq_end_wr(bfqq);
			} else {
				switch_back_to_interactive_wr(bfqq, bfqd);
				bfqq->entity.prio_changed = 1;
			}
		}
		// Interactive raising is also limited by volume, so that a long sequential transfer does
		// not stay raised for the full time: 120000 sectors are about 59 MiB.
		if (bfqq->wr_coeff > 1 && bfqq->wr_cur_max_time != bfqd->bfq_wr_rt_max_time &&
		    bfqq->service_from_wr > 120000 /* sectors */)
			bfq_bfqq_end_wr(bfqq);
	}
	// Apply a change of raising at once, so that its timestamps show the new weight.
	if ((entity->weight > entity->orig_weight) != (bfqq->wr_coeff > 1))
		__bfq_entity_update_weight_prio(bfq_entity_service_tree(entity), entity, false);
}

static struct request *bfq_dispatch_rq_from_bfqq(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	// Never null here: bfq_select_queue returns a queue with a request ready, or no queue at all.
	struct request *rq = bfqq->next_rq;
	unsigned long service_to_charge = (unsigned long)bfq_serv_to_charge(rq, bfqq);
	bfq_bfqq_served(bfqq, (int)service_to_charge);
	// The first request sent after bfq_add_request started the clock becomes the watched one; its
	// completion feeds bfq_update_inject_limit.
	if (bfqq == bfqd->in_service_queue && bfqd->wait_dispatch) {
		bfqd->wait_dispatch = false;
		bfqd->waited_rq = rq;
	}
	bfqq->dispatched++;
	bfq_update_peak_rate(bfqd, rq);
	bfq_remove_request(bfqd->queue, rq);
	// An injected request belongs to a queue that is not in service, so there is no raising period
	// to check and no slot to end.
	if (bfqq != bfqd->in_service_queue)
		return rq;
	bfq_update_wr_data(bfqd, bfqq);
	// The idle class never holds the device while others wait.
	if (bfq_tot_busy_queues(bfqd) > 1 && bfqq->ioprio_class == IOPRIO_CLASS_IDLE)
		bfq_bfqq_expire(bfqd, bfqq, false, BFQQE_BUDGET_EXHAUSTED);
	return rq;
}

static struct bfq_queue *bfq_select_queue(struct bfq_data *bfqd)
{
	struct bfq_queue *bfqq;
	struct request *next_rq;
	enum bfqq_expiration reason = BFQQE_BUDGET_TIMEOUT;

	bfqq = bfqd->in_service_queue;
	if (!bfqq)
		goto new_queue;
	// A timeout does not end an empty queue that is worth idling for, since expiring it would
	// throw away the wait that protects its share.
	if (bfq_may_expire_for_budg_timeout(bfqq) && !(RB_EMPTY_ROOT(&bfqq->sort_list) && bfq_better_to_idle(bfqq)))
		goto expire;
check_queue:
	next_rq = bfqq->next_rq;
	if (next_rq) {
		// A request is never split across budgets: if it does not fit in what is left, the slot
		// ends before it.
		if (bfq_serv_to_charge(next_rq, bfqq) > bfqq->entity.budget - bfqq->entity.service) {
			reason = BFQQE_BUDGET_EXHAUSTED;
			goto expire;
		}
		if (bfq_bfqq_wait_request(bfqq)) {
			bfq_clear_bfqq_wait_request(bfqq);
			// The awaited request has come. If the timer's handler is already running, the cancel
			// just fails; waiting for it here would deadlock on bfqd->lock.
			hrtimer_try_to_cancel(&bfqd->idle_slice_timer);
		}
		goto keep_queue;
	}
	// The queue is empty but worth waiting for. Meanwhile the device may take, in this order,
	// asynchronous I/O of the same process, a request of the queue that wakes this one, or an
	// injected request. in_service_queue stays as it is throughout.
	if (bfq_bfqq_wait_request(bfqq) || (bfqq->dispatched != 0 && bfq_better_to_idle(bfqq))) {
		struct bfq_queue *async_bfqq = bfqq->bic && bfqq->bic->bfqq[0] && bfq_bfqq_busy(bfqq->bic->bfqq[0]) &&
							bfqq->bic->bfqq[0]->next_rq
						       ? bfqq->bic->bfqq[0]
						       : nullptr;
		struct bfq_queue *blocked_bfqq = bfq_bfqq_has_waker(bfqq) && bfqq->waker_bfqq &&
							  bfq_bfqq_busy(bfqq->waker_bfqq) && bfqq->waker_bfqq->next_rq
							 ? bfqq->waker_bfqq
							 : nullptr;
		// The asynchronous queue may be shared by many processes, so its next request must come
		// from this very one to be worth serving now.
		if (async_bfqq && RQ_BIC(async_bfqq->next_rq) == bfqq->bic &&
		    bfq_serv_to_charge(async_bfqq->next_rq, async_bfqq) <=
			    async_bfqq->entity.budget - async_bfqq->entity.service)
			bfqq = async_bfqq;
		else if (blocked_bfqq && bfq_serv_to_charge(blocked_bfqq->next_rq, blocked_bfqq) <=
						 blocked_bfqq->entity.budget - blocked_bfqq->entity.service)
			bfqq = blocked_bfqq;
		else if (!idling_boosts_thr_without_issues(bfqd, bfqq) &&
			 (bfqq->wr_coeff == 1 || bfqd->wr_busy_queues > 1 || !bfq_bfqq_has_short_ttime(bfqq)))
			bfqq = bfq_choose_bfqq_for_injection(bfqd);
		else
			bfqq = nullptr;
		// bfqq may be null here: nothing is dispatched and the device idles on purpose.
		goto keep_queue;
	}
	reason = BFQQE_NO_MORE_REQUESTS;
expire:
	bfq_bfqq_expire(bfqd, bfqq, false, reason);
new_queue:
	// The new queue goes through the same checks, which may expire it in turn; the loop ends with
	// a queue that can be served or with none.
	bfqq = bfq_set_in_service_queue(bfqd);
	if (bfqq)
		goto check_queue;
keep_queue:
	return bfqq;
}

static struct request *__bfq_dispatch_request(struct blk_mq_hw_ctx *hctx)
{
	struct bfq_data *bfqd = (struct bfq_data *)hctx->queue->elevator->elevator_data;
	struct request *rq = nullptr;
	struct bfq_queue *bfqq = nullptr;
	// Requests inserted at the head, passthrough requests and those without a queue bypass the
	// scheduling and go first.
	if (!list_empty(&bfqd->dispatch)) {
		rq = list_first_entry(&bfqd->dispatch, struct request, queuelist);
		list_del_init(&rq->queuelist);
		bfqq = RQ_BFQQ(rq);
		if (bfqq) {
			// Such a request skipped bfq_dispatch_rq_from_bfqq, so it is counted here to balance
			// the decrement at completion.
			bfqq->dispatched++;
			goto inc_in_driver_start_rq;
		}
		// Without a queue it is left out of rq_in_driver as well, since bfq_finish_requeue_request
		// returns early for it and would never count it down.
		goto start_rq;
	}
	if (bfq_tot_busy_queues(bfqd) == 0)
		goto exit;
	// Strict guarantees: one request in the device at a time, so that its own queueing
	// cannot reorder what bfq chose.
	if (bfqd->strict_guarantees && bfqd->rq_in_driver > 0)
		goto exit;
	bfqq = bfq_select_queue(bfqd);
	if (!bfqq)
		goto exit;
	rq = bfq_dispatch_rq_from_bfqq(bfqd, bfqq);
	if (rq) {
inc_in_driver_start_rq:
		bfqd->rq_in_driver++;
start_rq:
		// Tells bfq_finish_requeue_request that the request reached the device and must go through
		// completion accounting.
		rq->rq_flags |= RQF_STARTED;
	}
exit:
	return rq;
}

static struct request *bfq_dispatch_request(struct blk_mq_hw_ctx *hctx)
{
	struct bfq_data *bfqd = (struct bfq_data *)hctx->queue->elevator->elevator_data;
	spin_lock_irq(&bfqd->lock);
	struct request *rq = __bfq_dispatch_request(hctx);
	spin_unlock_irq(&bfqd->lock);
	return rq;
}

static bool bfq_has_work(struct blk_mq_hw_ctx *hctx)
{
	struct bfq_data *bfqd = (struct bfq_data *)hctx->queue->elevator->elevator_data;
	// Read without bfqd->lock, so the answer is only a hint; bfq_dispatch_request checks again
	// under the lock.
	return !list_empty_careful(&bfqd->dispatch) || bfq_tot_busy_queues(bfqd) > 0;
}

/* Completion. */

static void bfq_completed_request(struct bfq_queue *bfqq, struct bfq_data *bfqd)
{
	u64 now_ns;
	u32 delta_us;
	// Before the decrement, so that the maximum in flight includes the request that is just
	// completing.
	bfq_update_hw_tag(bfqd);
	bfqd->rq_in_driver--;
	bfqq->dispatched--;
	// An idle queue is counted in the weights tree until its last request returns. Removing it
	// drops a reference, but the request's own hold keeps bfqq valid until the caller releases it.
	if (!bfqq->dispatched && !bfq_bfqq_busy(bfqq)) {
		bfqq->budget_timeout = jiffies;
		bfq_weights_tree_remove(bfqd, bfqq);
	}
	now_ns = ktime_get_ns();
	bfqq->ttime.last_end_request = now_ns;
	delta_us = (u32)((now_ns - bfqd->last_completion) / NSEC_PER_USEC);
	// A long pause with small requests closes the rate observation: the device was
	// waiting for us, not the other way round.
	if (delta_us > BFQ_MIN_TT / NSEC_PER_USEC && (bfqd->last_rq_max_size << BFQ_RATE_SHIFT) / delta_us < 1 << 6)
		bfq_update_rate_reset(bfqd, nullptr);
	bfqd->last_completion = now_ns;
	bfqd->last_completed_rq_bfqq = bfqq;
	// Catches up on what bfq_bfqq_expire had to postpone while requests were in flight.
	if (bfq_bfqq_softrt_update(bfqq) && bfqq->dispatched == 0 && RB_EMPTY_ROOT(&bfqq->sort_list) &&
	    bfqq->wr_coeff != bfqd->bfq_wr_coeff)
		bfqq->soft_rt_next_start = bfq_bfqq_softrt_next_start(bfqd, bfqq);
	if (bfqd->in_service_queue == bfqq) {
		if (RB_EMPTY_ROOT(&bfqq->sort_list) && bfq_better_to_idle(bfqq)) {
			// With requests still in flight the timer is not needed yet: their completions come
			// through here again, and the last one arms it.
			if (bfqq->dispatched == 0)
				bfq_arm_slice_timer(bfqd);
			return;
		} else if (bfq_may_expire_for_budg_timeout(bfqq)) {
			bfq_bfqq_expire(bfqd, bfqq, false, BFQQE_BUDGET_TIMEOUT);
		} else if (RB_EMPTY_ROOT(&bfqq->sort_list) && (bfqq->dispatched == 0 || !bfq_better_to_idle(bfqq))) {
			bfq_bfqq_expire(bfqd, bfqq, false, BFQQE_NO_MORE_REQUESTS);
		}
	}
	// An empty device will bring no further completion to restart dispatching, so it is started
	// here.
	if (!bfqd->rq_in_driver)
		bfq_schedule_dispatch(bfqd);
}

static void bfq_finish_requeue_request_body(struct bfq_queue *bfqq)
{
	// Both go together, since bfqq_process_refs subtracts allocated from ref. The put comes last,
	// because it may free the queue.
	bfqq->allocated--;
	bfq_put_queue(bfqq);
}

static void bfq_finish_requeue_request(struct request *rq)
{
	struct bfq_queue *bfqq = RQ_BFQQ(rq);
	if (!rq->elv.icq || !bfqq)
		return;
	struct bfq_data *bfqd = bfqq->bfqd;
	if (likely(rq->rq_flags & RQF_STARTED)) {
		unsigned long flags;
		spin_lock_irqsave(&bfqd->lock, flags);
		// Must precede bfq_completed_request, which lowers the in-flight count that the injection
		// measurement reads.
		if (rq == bfqd->waited_rq)
			bfq_update_inject_limit(bfqd, bfqq);
		bfq_completed_request(bfqq, bfqd);
		bfq_finish_requeue_request_body(bfqq);
		spin_unlock_irqrestore(&bfqd->lock, flags);
	} else {
		// Never started: a request absorbed by a merge, whose caller holds the lock.
		if (!RB_EMPTY_NODE(&rq->rb_node))
			bfq_remove_request(rq->q, rq);
		bfq_finish_requeue_request_body(bfqq);
	}
	// A requeued request comes through insertion again, and bfq_init_rq picks a queue for it only
	// if these are null.
	rq->elv.priv[0] = nullptr;
	rq->elv.priv[1] = nullptr;
}

static enum hrtimer_restart bfq_idle_slice_timer(struct hrtimer *timer)
{
	struct bfq_data *bfqd = container_of(timer, struct bfq_data, idle_slice_timer);
	// Read without the lock, just to leave early. Only the comparison under the lock below shows
	// that it is still the queue in service.
	struct bfq_queue *bfqq = READ_ONCE(bfqd->in_service_queue);
	if (!bfqq)
		return HRTIMER_NORESTART;
	unsigned long flags;
	enum bfqq_expiration reason;
	spin_lock_irqsave(&bfqd->lock, flags);
	if (bfqq != bfqd->in_service_queue) {
		spin_unlock_irqrestore(&bfqd->lock, flags);
		return HRTIMER_NORESTART;
	}
	bfq_clear_bfqq_wait_request(bfqq);
	// Out of time comes first, even for a queue with requests. If a request arrived just before
	// the lock was taken, the queue is kept and dispatch simply restarted.
	if (bfq_bfqq_budget_timeout(bfqq))
		reason = BFQQE_BUDGET_TIMEOUT;
	else if (bfqq->queued[0] == 0 && bfqq->queued[1] == 0)
		reason = BFQQE_TOO_IDLE;
	else
		goto schedule_dispatch;
	bfq_bfqq_expire(bfqd, bfqq, true, reason);
schedule_dispatch:
	spin_unlock_irqrestore(&bfqd->lock, flags);
	bfq_schedule_dispatch(bfqd);
	return HRTIMER_NORESTART;
}

/* The queue of a request, and insertion. */

static void bfq_update_io_thinktime(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	// A moving average in which an old sample loses an eighth of its weight at each update.
	// Samples and total are both scaled by 256, so the ratio is right from the start: a first
	// think time of 4 ms gives a total of 32 * 4 ms over 32 samples, a mean of 4 ms.
	struct bfq_ttime *ttime = &bfqq->ttime;
	u64 elapsed = ktime_get_ns() - bfqq->ttime.last_end_request;
	// One long pause counts as at most two idle slices, 16 ms by default, so a few quick requests
	// can bring the mean down again.
	elapsed = min_t(u64, elapsed, 2ULL * bfqd->bfq_slice_idle);
	ttime->ttime_samples = (ttime->ttime_samples * 7 + 256) / 8;
	ttime->ttime_total = (7 * ttime->ttime_total + 256 * elapsed) / 8;
	ttime->ttime_mean = (ttime->ttime_total + 128) / ttime->ttime_samples;
}

static void bfq_update_io_seektime(struct bfq_data *bfqd, struct bfq_queue *bfqq, struct request *rq)
{
	// One bit per request, the newest lowest, so old behaviour shifts out. It must run before
	// bfq_rq_enqueued moves last_request_pos on to this request.
	bfqq->seek_history <<= 1;
	bfqq->seek_history |= BFQ_RQ_SEEKY(bfqd, bfqq->last_request_pos, rq);
	if (bfqq->wr_coeff > 1 && bfqq->wr_cur_max_time == bfqd->bfq_wr_rt_max_time && BFQQ_TOTALLY_SEEKY(bfqq))
		bfq_bfqq_end_wr(bfqq);
}

static void bfq_update_has_short_ttime(struct bfq_data *bfqd, struct bfq_queue *bfqq, struct bfq_io_cq *bic)
{
	bool has_short_ttime = true, state_changed;
	if (!bfq_bfqq_sync(bfqq) || bfqq->ioprio_class == IOPRIO_CLASS_IDLE || bfqd->bfq_slice_idle == 0)
		return;
	// Right after a split the restored value is kept, as the samples were gathered while the queue
	// was shared.
	if (time_is_after_eq_jiffies(bfqq->split_time + bfqd->bfq_wr_min_idle_time))
		return;
	// No process left using the I/O context, or a mean think time above the idle slice once enough
	// samples exist: in both cases waiting for the next request would rarely succeed.
	if (atomic_read(&bic->icq.ioc->active_ref) == 0 ||
	    (bfqq->ttime.ttime_samples > BFQ_SERVICE_TIME_MIN_SAMPLES && bfqq->ttime.ttime_mean > bfqd->bfq_slice_idle))
		has_short_ttime = false;
	state_changed = has_short_ttime != (bool)bfq_bfqq_has_short_ttime(bfqq);
	if (has_short_ttime)
		bfq_mark_bfqq_has_short_ttime(bfqq);
	else
		bfq_clear_bfqq_has_short_ttime(bfqq);
	// The starting injection limit depends on this flag, so a change resets it, but only while no
	// baseline has been measured.
	if (state_changed && bfqq->last_serv_time_ns == 0 &&
	    (time_is_before_eq_jiffies(bfqq->decrease_time_jif + msecs_to_jiffies(100)) || !has_short_ttime))
		bfq_reset_inject_limit(bfqd, bfqq);
}

static void bfq_rq_enqueued(struct bfq_data *bfqd, struct bfq_queue *bfqq, struct request *rq)
{
	if (rq->cmd_flags & REQ_META)
		bfqq->meta_pending++;
	bfqq->last_request_pos = blk_rq_pos(rq) + blk_rq_sectors(rq);
	if (bfqq == bfqd->in_service_queue && bfq_bfqq_wait_request(bfqq)) {
		// Small means the only request queued in its direction and under 32 sectors, that is 16
		// KiB.
		bool small_req = bfqq->queued[bfq_rq_sync(rq)] == 1 && blk_rq_sectors(rq) < 32;
		bool budget_timeout = bfq_bfqq_budget_timeout(bfqq);
		// A small request may grow by merging: keep idling for it, unless its queue is
		// out of time anyway.
		if (small_req && idling_boosts_thr_without_issues(bfqd, bfqq) && !budget_timeout)
			return;
		bfq_clear_bfqq_wait_request(bfqq);
		hrtimer_try_to_cancel(&bfqd->idle_slice_timer);
		if (budget_timeout)
			bfq_bfqq_expire(bfqd, bfqq, false, BFQQE_BUDGET_TIMEOUT);
	}
}

static void __bfq_insert_request(struct bfq_data *bfqd, struct request *rq)
{
	struct bfq_queue *bfqq = RQ_BFQQ(rq);
	// The statistics come first, because bfq_add_request acts on the think-time flag and the seek
	// history when it looks for a waker and decides on raising. bfq_rq_enqueued comes last, since
	// it may expire the queue and needs the request in place.
	bfq_update_io_thinktime(bfqd, bfqq);
	bfq_update_has_short_ttime(bfqd, bfqq, RQ_BIC(rq));
	bfq_update_io_seektime(bfqd, bfqq, rq);
	bfq_add_request(rq);
	rq->fifo_time = ktime_get_ns() + bfqd->bfq_fifo_expire[bfq_rq_sync(rq)];
	list_add_tail(&rq->queuelist, &bfqq->fifo);
	bfq_rq_enqueued(bfqd, bfqq, rq);
}

static void bfq_check_ioprio_change(struct bfq_io_cq *bic, struct bio *bio)
{
	struct bfq_data *bfqd = bic_to_bfqd(bic);
	struct bfq_queue *bfqq;
	int ioprio = bic->icq.ioc->ioprio;
	if (unlikely(!bfqd) || likely(bic->ioprio == ioprio))
		return;
	bic->ioprio = ioprio;
	// Asynchronous queues are shared by priority, so a new priority means moving to another queue.
	// The synchronous one belongs to the process and keeps its place, with the change left
	// pending.
	bfqq = bic_to_bfqq(bic, false);
	if (bfqq) {
		bfq_release_process_ref(bfqd, bfqq);
		bfqq = bfq_get_queue(bfqd, bio, false, bic);
		bic_set_bfqq(bic, bfqq, false);
	}
	bfqq = bic_to_bfqq(bic, true);
	if (bfqq)
		bfq_set_next_ioprio_data(bfqq, bic);
}

static struct bfq_queue *bfq_get_bfqq_handle_split(struct bfq_data *bfqd, struct bfq_io_cq *bic, struct bio *bio,
						   bool split, bool is_sync, bool *new_queue)
{
	struct bfq_queue *bfqq = bic_to_bfqq(bic, is_sync);
	// The fallback queue does not satisfy the lookup: each further request tries again to get a
	// proper queue.
	if (likely(bfqq && bfqq != &bfqd->oom_bfqq))
		return bfqq;
	if (new_queue)
		*new_queue = true;
	// Gives back the process's hold on the fallback queue before it is replaced.
	if (bfqq)
		bfq_put_queue(bfqq);
	bfqq = bfq_get_queue(bfqd, bio, is_sync, bic);
	bic_set_bfqq(bic, bfqq, is_sync);
	if (split && is_sync) {
		// A queue born from a split is not a new arrival, so it takes back the burst standing its
		// process had before the merge. If that burst has grown large since, the process counts as
		// part of it.
		if ((bic->was_in_burst_list && bfqd->large_burst) || bic->saved_in_large_burst) {
			bfq_mark_bfqq_in_large_burst(bfqq);
		} else {
			bfq_clear_bfqq_in_large_burst(bfqq);
			if (bic->was_in_burst_list)
				hlist_add_head(&bfqq->burst_list_node, &bfqd->burst_list);
		}
		bfqq->split_time = jiffies;
	}
	return bfqq;
}

static struct bfq_queue *bfq_init_rq(struct request *rq)
{
	struct request_queue *q = rq->q;
	struct bio *bio = rq->bio;
	struct bfq_data *bfqd = (struct bfq_data *)q->elevator->elevator_data;
	const bool is_sync = bfq_rq_sync(rq);
	struct bfq_queue *bfqq;
	bool new_queue = false;
	bool bfqq_already_existing = false, split = false;
	if (unlikely(!rq->elv.icq))
		return nullptr;
	if (rq->elv.priv[1])
		return RQ_BFQQ(rq); // already chosen on an earlier insertion
	struct bfq_io_cq *bic = icq_to_bic(rq->elv.icq);
	// Runs before the lookup, because a changed priority or group may replace the queues that the
	// bic points to.
	bfq_check_ioprio_change(bic, bio);
	bfq_bic_update_cgroup(bic, bio);
	bfqq = bfq_get_bfqq_handle_split(bfqd, bic, bio, false, is_sync, &new_queue);
	if (likely(!new_queue)) {
		// A shared queue turned seeky: its processes go their own ways again.
		if (bfq_bfqq_coop(bfqq) && bfq_bfqq_split_coop(bfqq)) {
			bic->saved_in_large_burst = bfq_bfqq_in_large_burst(bfqq);
			bfqq = bfq_split_bfqq(bic, bfqq);
			split = true;
			if (!bfqq)
				bfqq = bfq_get_bfqq_handle_split(bfqd, bic, bio, true, is_sync, nullptr);
			else
				bfqq_already_existing = true;
		}
	}
	// The request's hold: allocated and ref rise together and fall together in
	// bfq_finish_requeue_request_body.
	bfqq->allocated++;
	bfqq->ref++;
	rq->elv.priv[0] = bic;
	rq->elv.priv[1] = bfqq;
	// With a single process reference the queue has one owner, which is recorded; a shared queue
	// keeps a null bic.
	if (likely(bfqq != &bfqd->oom_bfqq) && bfqq_process_refs(bfqq) == 1) {
		bfqq->bic = bic;
		if (split)
			bfq_bfqq_resume_state(bfqq, bfqd, bic, bfqq_already_existing);
	}
	if (unlikely(bfq_bfqq_just_created(bfqq) && (bfqd->burst_size > 0 || bfq_tot_busy_queues(bfqd) == 0)))
		bfq_handle_burst(bfqd, bfqq);
	return bfqq;
}

static void bfq_insert_request(struct blk_mq_hw_ctx *hctx, struct request *rq, bool at_head)
{
	struct request_queue *q = hctx->queue;
	struct bfq_data *bfqd = (struct bfq_data *)q->elevator->elevator_data;
	struct bfq_queue *bfqq;
	spin_lock_irq(&bfqd->lock);
	// The request gets its queue before the merge attempt, so the merge callbacks find one on both
	// sides.
	bfqq = bfq_init_rq(rq);
	// True means that the request was absorbed by another one, so nothing is left to insert.
	if (blk_mq_sched_try_insert_merge(q, rq)) {
		spin_unlock_irq(&bfqd->lock);
		return;
	}
	blk_mq_sched_request_inserted(rq);
	if (!bfqq || at_head || blk_rq_is_passthrough(rq)) {
		if (at_head)
			list_add(&rq->queuelist, &bfqd->dispatch);
		else
			list_add_tail(&rq->queuelist, &bfqd->dispatch);
	} else {
		struct bfq_queue *new_bfqq = bfq_setup_cooperator(bfqd, bfqq, rq, true);
		if (new_bfqq) {
			// The request moves to the queue its process now shares.
			new_bfqq->allocated++;
			bfqq->allocated--;
			new_bfqq->ref++;
			// The process may have been moved already on behalf of an earlier request; its bic
			// then points elsewhere and must not be merged again.
			if (bic_to_bfqq(RQ_BIC(rq), true) == bfqq)
				bfq_merge_bfqqs(bfqd, RQ_BIC(rq), bfqq, new_bfqq);
			bfq_clear_bfqq_just_created(bfqq);
			bfq_put_queue(bfqq); // the request's reference
			rq->elv.priv[1] = new_bfqq;
		}
		__bfq_insert_request(bfqd, rq);
		if (rq_mergeable(rq)) {
			elv_rqhash_add(q, rq);
			if (!q->last_merge)
				q->last_merge = rq;
		}
	}
	spin_unlock_irq(&bfqd->lock);
}

static void bfq_insert_requests(struct blk_mq_hw_ctx *hctx, struct list_head *list, bool at_head)
{
	while (!list_empty(list)) {
		struct request *rq = list_first_entry(list, struct request, queuelist);
		list_del_init(&rq->queuelist);
		bfq_insert_request(hctx, rq, at_head);
	}
}

static void bfq_prepare_request(struct request *rq, struct bio *)
{
	// Starts out without a queue, so a request released before insertion makes
	// bfq_finish_requeue_request return at once.
	rq->elv.priv[0] = nullptr;
	rq->elv.priv[1] = nullptr;
}

static void bfq_exit_icq_bfqq(struct bfq_io_cq *bic, bool is_sync)
{
	struct bfq_queue *bfqq = bic_to_bfqq(bic, is_sync);
	if (!bfqq || !bfqq->bfqd)
		return;
	struct bfq_data *bfqd = bfqq->bfqd;
	unsigned long flags;
	spin_lock_irqsave(&bfqd->lock, flags);
	// The process is going away while requests or the service tree may keep the queue alive, so
	// its link to the bic has to go.
	bfqq->bic = nullptr;
	if (bfqq == bfqd->in_service_queue) {
		// Nobody is left to idle for, so the slot ends now and dispatching is restarted for the
		// others.
		__bfq_bfqq_expire(bfqd, bfqq, BFQQE_BUDGET_EXHAUSTED);
		bfq_schedule_dispatch(bfqd);
	}
	bfq_put_cooperator(bfqq);
	bfq_release_process_ref(bfqd, bfqq);
	bic_set_bfqq(bic, nullptr, is_sync);
	spin_unlock_irqrestore(&bfqd->lock, flags);
}

static void bfq_exit_icq(struct io_cq *icq)
{
	struct bfq_io_cq *bic = icq_to_bic(icq);
	bfq_exit_icq_bfqq(bic, true);
	bfq_exit_icq_bfqq(bic, false);
}

static void bfq_limit_depth(unsigned int op, struct blk_mq_alloc_data *data)
{
	struct bfq_data *bfqd = (struct bfq_data *)data->q->elevator->elevator_data;
	if (op_is_sync(op) && !op_is_write(op))
		return; // synchronous reads are never held back
	// The first index is 1 while raised queues are busy and the second is 1 for synchronous
	// writes: the smaller depths then leave more tags for the raised queues' reads.
	data->shallow_depth = bfqd->word_depths[!!bfqd->wr_busy_queues][op_is_sync(op)];
}

static int bfq_init_hctx(struct blk_mq_hw_ctx *hctx, unsigned int)
{
	struct bfq_data *bfqd = (struct bfq_data *)hctx->queue->elevator->elevator_data;
	struct blk_mq_tags *tags = hctx->sched_tags;
	unsigned int min_shallow = bfq_update_depths(bfqd, &tags->bitmap_tags);
	// Without the new minimum the bitmap's batched wake-ups could wait for more freed tags than a
	// shallow user can ever hold.
	sbitmap_queue_min_shallow_depth(&tags->bitmap_tags, min_shallow);
	return 0;
}

static void bfq_depth_updated(struct blk_mq_hw_ctx *hctx) { bfq_init_hctx(hctx, 0); }

/* Attach and detach. */

static void bfq_exit_queue(struct elevator_queue *e)
{
	struct bfq_data *bfqd = (struct bfq_data *)e->elevator_data;
	struct bfq_queue *bfqq, *n;
	// Waits for a running handler, so it must come before taking bfqd->lock, which that handler
	// needs. The timer is cancelled once more after the idle queues are gone, before bfqd is
	// freed.
	hrtimer_cancel(&bfqd->idle_slice_timer);
	spin_lock_irq(&bfqd->lock);
	list_for_each_entry_safe(bfqq, n, &bfqd->idle_list, bfqq_list)
		bfq_deactivate_bfqq(bfqd, bfqq, false, false);
	spin_unlock_irq(&bfqd->lock);
	hrtimer_cancel(&bfqd->idle_slice_timer);
	bfqg_and_blkg_put(bfqd->root_group); // the fallback queue's hold
	blkcg_deactivate_policy(bfqd->queue, &blkcg_policy_bfq);
	kfree(bfqd);
}

static int bfq_init_queue(struct request_queue *q, struct elevator_type *e)
{
	struct bfq_data *bfqd;
	struct elevator_queue *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	bfqd = (struct bfq_data *)kzalloc_node(sizeof(*bfqd), GFP_KERNEL, q->node);
	if (!bfqd) {
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	eq->elevator_data = bfqd;
	spin_lock_irq(&q->queue_lock);
	q->elevator = eq;
	spin_unlock_irq(&q->queue_lock);

	// The fallback queue: an async queue of the root group that never goes away.
	bfq_init_bfqq(bfqd, &bfqd->oom_bfqq, nullptr, 1, false);
	// A permanent hold: the count never returns to zero, whatever the processes and requests drop.
	bfqd->oom_bfqq.ref++;
	// Set by hand, since no bic was passed from which bfq_init_bfqq could derive a priority.
	bfqd->oom_bfqq.new_ioprio = IOPRIO_NORM;
	bfqd->oom_bfqq.new_ioprio_class = IOPRIO_CLASS_BE;
	bfqd->oom_bfqq.entity.new_weight = bfq_ioprio_to_weight(bfqd->oom_bfqq.new_ioprio);
	bfq_clear_bfqq_just_created(&bfqd->oom_bfqq);
	bfqd->oom_bfqq.entity.prio_changed = 1;

	bfqd->queue = q;
	INIT_LIST_HEAD(&bfqd->dispatch);
	hrtimer_init(&bfqd->idle_slice_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	bfqd->idle_slice_timer.function = bfq_idle_slice_timer;
	bfqd->queue_weights_tree = RB_ROOT;
	bfqd->num_groups_with_pending_reqs = 0;
	INIT_LIST_HEAD(&bfqd->active_list);
	INIT_LIST_HEAD(&bfqd->idle_list);
	INIT_HLIST_HEAD(&bfqd->burst_list);
	// Neither 0 nor 1, meaning undecided; bfq_update_hw_tag settles it from samples.
	bfqd->hw_tag = -1;
	bfqd->nonrot_with_queueing = blk_queue_nonrot(bfqd->queue);
	bfqd->bfq_max_budget = BFQ_DEFAULT_MAX_BUDGET;
	bfqd->bfq_fifo_expire[0] = bfq_fifo_expire[0];
	bfqd->bfq_fifo_expire[1] = bfq_fifo_expire[1];
	bfqd->bfq_back_max = bfq_back_max;
	bfqd->bfq_back_penalty = bfq_back_penalty;
	bfqd->bfq_slice_idle = (u32)bfq_slice_idle;
	bfqd->bfq_timeout = bfq_default_timeout;
	bfqd->bfq_requests_within_timer = 120;
	bfqd->bfq_large_burst_thresh = BFQ_LARGE_BURST_THRESH;
	bfqd->bfq_burst_interval = msecs_to_jiffies(180);
	bfqd->low_latency = true;
	bfqd->bfq_wr_coeff = 30;
	bfqd->bfq_wr_rt_max_time = (unsigned)msecs_to_jiffies(300);
	bfqd->bfq_wr_max_time = 0;
	bfqd->bfq_wr_min_idle_time = (unsigned)msecs_to_jiffies(2000);
	bfqd->bfq_wr_min_inter_arr_async = msecs_to_jiffies(500);
	bfqd->bfq_wr_max_softrt_rate = bfq_wr_max_softrt_rate;
	bfqd->rate_dur_prod = (u64)ref_rate[blk_queue_nonrot(bfqd->queue)] * ref_wr_duration[blk_queue_nonrot(bfqd->queue)];
	// Two thirds of the reference, 9333 or 22000, as a cautious start. Until the rate is measured,
	// raising on flash lasts 2.5 s * 33000 / 22000, or 3.75 s.
	bfqd->peak_rate = ref_rate[blk_queue_nonrot(bfqd->queue)] * 2 / 3;
	spin_lock_init(&bfqd->lock);

	bfqd->root_group = bfq_create_group_hierarchy(bfqd, q->node);
	if (!bfqd->root_group) {
		kfree(bfqd);
		kobject_put(&eq->kobj);
		spin_lock_irq(&q->queue_lock);
		q->elevator = nullptr;
		spin_unlock_irq(&q->queue_lock);
		return -ENOMEM;
	}
	bfq_init_root_group(bfqd->root_group, bfqd);
	// Only possible once the root group exists, so the fallback queue is completed last.
	bfq_init_entity(&bfqd->oom_bfqq.entity, bfqd->root_group);
	return 0;
}

/* Tunables. */

static struct bfq_data *bfqd_of(struct elevator_queue *e) { return (struct bfq_data *)e->elevator_data; }

static ssize_t bfq_var_show(unsigned int var, char *page) { return sprintf(page, "%u\n", var); }

static int bfq_var_store(unsigned long long *var, const char *page)
{
	unsigned long long new_val;
	int ret = kstrtoull(page, 10, &new_val);
	if (ret)
		return ret;
	*var = new_val;
	return 0;
}

// A decimal number bounded to [min, max]; a parse error leaves the setting as it is.
static int bfq_var_store_bounded(unsigned long long *var, const char *page, unsigned long long min, unsigned long long max)
{
	int ret = bfq_var_store(var, page);
	if (ret)
		return ret;
	*var = clamp(*var, min, max);
	return 0;
}

// Builds a show method. __CONV gives the unit kept inside: 0 prints the value as it is, 1 turns
// jiffies into milliseconds and 2 nanoseconds into milliseconds.
#define SHOW_FUNCTION(__FUNC, __VAR, __CONV)                                     \
	static ssize_t __FUNC(struct elevator_queue *e, char *page)              \
	{                                                                        \
		struct bfq_data *bfqd = bfqd_of(e);                              \
		u64 __data = (u64)(__VAR);                                       \
		if (__CONV == 1)                                                 \
			__data = jiffies_to_msecs((unsigned long)__data);        \
		else if (__CONV == 2)                                            \
			__data = __data / NSEC_PER_MSEC;                         \
		return bfq_var_show((unsigned int)__data, page);                 \
	}
SHOW_FUNCTION(bfq_fifo_expire_sync_show, bfqd->bfq_fifo_expire[1], 2)
SHOW_FUNCTION(bfq_fifo_expire_async_show, bfqd->bfq_fifo_expire[0], 2)
SHOW_FUNCTION(bfq_back_seek_max_show, bfqd->bfq_back_max, 0)
SHOW_FUNCTION(bfq_back_seek_penalty_show, bfqd->bfq_back_penalty, 0)
SHOW_FUNCTION(bfq_slice_idle_show, bfqd->bfq_slice_idle, 2)
SHOW_FUNCTION(bfq_max_budget_show, bfqd->bfq_user_max_budget, 0)
SHOW_FUNCTION(bfq_timeout_sync_show, bfqd->bfq_timeout, 1)
SHOW_FUNCTION(bfq_strict_guarantees_show, bfqd->strict_guarantees, 0)
SHOW_FUNCTION(bfq_low_latency_show, bfqd->low_latency, 0)
#undef SHOW_FUNCTION

static ssize_t bfq_slice_idle_us_show(struct elevator_queue *e, char *page)
{
	// The same setting as slice_idle, in finer units: a slice of 500 us reads 0 there and 500
	// here.
	return bfq_var_show((unsigned int)(bfqd_of(e)->bfq_slice_idle / NSEC_PER_USEC), page);
}

// Builds a store method: parse, clamp to [MIN, MAX], convert, assign. __CONV 2 takes milliseconds
// and 3 microseconds, both kept as nanoseconds. Clamping precedes the multiplication, so MAX has
// to be in the user's unit.
#define STORE_FUNCTION(__FUNC, __PTR, MIN, MAX, __CONV)                                          \
	static ssize_t __FUNC(struct elevator_queue *e, const char *page, size_t count)          \
	{                                                                                        \
		struct bfq_data *bfqd = bfqd_of(e);                                              \
		unsigned long long __data;                                                       \
		int ret = bfq_var_store_bounded(&__data, page, (MIN), (MAX));                    \
		if (ret)                                                                         \
			return ret;                                                              \
		if (__CONV == 2)                                                                 \
			*(__PTR) = __data * NSEC_PER_MSEC;                                       \
		else if (__CONV == 3)                                                            \
			*(__PTR) = __data * NSEC_PER_USEC;                                       \
		else                                                                             \
			*(__PTR) = __data;                                                       \
		return (ssize_t)count;                                                           \
	}
STORE_FUNCTION(bfq_fifo_expire_sync_store, &bfqd->bfq_fifo_expire[1], 1, INT_MAX, 2)
STORE_FUNCTION(bfq_fifo_expire_async_store, &bfqd->bfq_fifo_expire[0], 1, INT_MAX, 2)
STORE_FUNCTION(bfq_back_seek_max_store, &bfqd->bfq_back_max, 0, INT_MAX, 0)
STORE_FUNCTION(bfq_back_seek_penalty_store, &bfqd->bfq_back_penalty, 1, INT_MAX, 0)
// The idle slice is kept in 32-bit nanoseconds: the bounds are what fits, so that a long
// setting saturates instead of wrapping to an arbitrary shorter one.
STORE_FUNCTION(bfq_slice_idle_store, &bfqd->bfq_slice_idle, 0, U32_MAX / NSEC_PER_MSEC, 2)
STORE_FUNCTION(bfq_slice_idle_us_store, &bfqd->bfq_slice_idle, 0, U32_MAX / NSEC_PER_USEC, 3)
#undef STORE_FUNCTION

static ssize_t bfq_max_budget_store(struct elevator_queue *e, const char *page, size_t count)
{
	struct bfq_data *bfqd = bfqd_of(e);
	unsigned long long __data;
	int ret = bfq_var_store_bounded(&__data, page, 0, INT_MAX);
	if (ret)
		return ret;
	// Zero means automatic: the maximum is computed at once and then follows the peak rate,
	// because bfq_user_max_budget stays 0.
	if (__data == 0)
		bfqd->bfq_max_budget = (int)bfq_calc_max_budget(bfqd);
	else
		bfqd->bfq_max_budget = (int)__data;
	bfqd->bfq_user_max_budget = (int)__data;
	return (ssize_t)count;
}

static ssize_t bfq_timeout_sync_store(struct elevator_queue *e, const char *page, size_t count)
{
	struct bfq_data *bfqd = bfqd_of(e);
	unsigned long long __data;
	int ret = bfq_var_store_bounded(&__data, page, 1, INT_MAX);
	if (ret)
		return ret;
	bfqd->bfq_timeout = (unsigned int)msecs_to_jiffies((unsigned int)__data);
	// The automatic maximum is what the device serves in one timeout, so a new timeout changes it
	// too.
	if (bfqd->bfq_user_max_budget == 0)
		bfqd->bfq_max_budget = (int)bfq_calc_max_budget(bfqd);
	return (ssize_t)count;
}

static ssize_t bfq_strict_guarantees_store(struct elevator_queue *e, const char *page, size_t count)
{
	struct bfq_data *bfqd = bfqd_of(e);
	unsigned long long __data;
	int ret = bfq_var_store_bounded(&__data, page, 0, 1);
	if (ret)
		return ret;
	// Turning strict guarantees on lifts a shorter idle slice to 8 ms, as the guarantees rest on
	// idling. Turning them off again does not bring the old slice back.
	if (!bfqd->strict_guarantees && __data == 1 && bfqd->bfq_slice_idle < 8 * NSEC_PER_MSEC)
		bfqd->bfq_slice_idle = 8 * NSEC_PER_MSEC;
	bfqd->strict_guarantees = __data;
	return (ssize_t)count;
}

static ssize_t bfq_low_latency_store(struct elevator_queue *e, const char *page, size_t count)
{
	struct bfq_data *bfqd = bfqd_of(e);
	unsigned long long __data;
	int ret = bfq_var_store_bounded(&__data, page, 0, 1);
	if (ret)
		return ret;
	// Only the step from on to off ends the raising in progress; queues already raised would
	// otherwise keep their weight until their period ran out.
	if (__data == 0 && bfqd->low_latency != 0)
		bfq_end_wr(bfqd);
	bfqd->low_latency = __data;
	return (ssize_t)count;
}

// One name yields the attribute and both its methods, so each entry needs a matching
// bfq_<name>_show and bfq_<name>_store.
#define BFQ_ATTR(name) {{#name, 0644}, bfq_##name##_show, bfq_##name##_store}

constinit static struct elv_fs_entry bfq_attrs[] = {
	BFQ_ATTR(fifo_expire_sync),
	BFQ_ATTR(fifo_expire_async),
	BFQ_ATTR(back_seek_max),
	BFQ_ATTR(back_seek_penalty),
	BFQ_ATTR(slice_idle),
	BFQ_ATTR(slice_idle_us),
	BFQ_ATTR(max_budget),
	BFQ_ATTR(timeout_sync),
	BFQ_ATTR(strict_guarantees),
	BFQ_ATTR(low_latency),
	{{nullptr, 0}, nullptr, nullptr},
};

// Finishing and requeueing share one method, as both end the request's stay in the device and
// detach it from its queue.
constinit static struct elevator_type iosched_bfq_mq = {
	.icq_cache = nullptr,
	.ops =
		{
			.init_sched = bfq_init_queue,
			.exit_sched = bfq_exit_queue,
			.init_hctx = bfq_init_hctx,
			.exit_hctx = nullptr,
			.depth_updated = bfq_depth_updated,
			.allow_merge = bfq_allow_bio_merge,
			.bio_merge = bfq_bio_merge,
			.request_merge = bfq_request_merge,
			.request_merged = bfq_request_merged,
			.requests_merged = bfq_requests_merged,
			.limit_depth = bfq_limit_depth,
			.prepare_request = bfq_prepare_request,
			.finish_request = bfq_finish_requeue_request,
			.insert_requests = bfq_insert_requests,
			.dispatch_request = bfq_dispatch_request,
			.has_work = bfq_has_work,
			.completed_request = nullptr,
			.requeue_request = bfq_finish_requeue_request,
			.former_request = elv_rb_former_request,
			.next_request = elv_rb_latter_request,
			.init_icq = nullptr,
			.exit_icq = bfq_exit_icq,
		},
	.icq_size = sizeof(struct bfq_io_cq),
	.icq_align = __alignof__(struct bfq_io_cq),
	.elevator_attrs = bfq_attrs,
	.elevator_name = "bfq",
	.elevator_alias = nullptr,
	.elevator_features = 0,
	.elevator_owner = THIS_MODULE,
	.icq_cache_name = {},
	.list = {},
};

extern "C" int bfq_init(void)
{
	int ret = blkcg_policy_register(&blkcg_policy_bfq);
	if (ret)
		return ret;
	bfq_cgroup_files_set_policy(blkcg_policy_bfq.plid);
	ret = -ENOMEM;
	bfq_pool = kmem_cache_create("bfq_queue", sizeof(struct bfq_queue), __alignof__(struct bfq_queue), 0, nullptr);
	if (!bfq_pool)
		goto err_pol_unreg;
	// Reference raising durations: 7 s on a rotational disk, 2.5 s on flash.
	ref_wr_duration[0] = (int)msecs_to_jiffies(7000);
	ref_wr_duration[1] = (int)msecs_to_jiffies(2500);
	// Registered last, because from then on a device may attach and needs the pool, the policy and
	// the reference durations.
	ret = elv_register(&iosched_bfq_mq);
	if (ret)
		goto slab_kill;
	return 0;
// The labels undo the steps in reverse order, each falling through to the next.
slab_kill:
	kmem_cache_destroy(bfq_pool);
	bfq_pool = nullptr;
err_pol_unreg:
	blkcg_policy_unregister(&blkcg_policy_bfq);
	return ret;
}
