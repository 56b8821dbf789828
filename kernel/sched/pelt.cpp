// Load tracking: for every fair entity and queue, and for each CPU's real-time and deadline
// work, a geometrically decaying sum of the time runnable and running. Time counts in
// periods of 1024 units of 1024 ns; a period n periods back weighs y^n, y^8 = 1/2, so a
// sum halves every eight periods. Sums and averages only: the decay takes one shift and one
// multiply, and averages are recomputed only when a period ended.
#include "sched.h"

namespace {

// floor((2^32 - 1) * y^n) for n = 0..7.
constexpr u32 decay_table[8] = { 4294967295U, 3938502374U, 3611622601U, 3311872528U,
				 3037000499U, 2784941737U, 2553802832U, 2341847523U };

// 63 half-lives take any sum to zero.
constexpr u64 DECAY_LIMIT = 63 * 8;
constexpr unsigned int UTIL_AVG_UNCHANGED = 0x1;
// Changes of the estimate below 1% of a CPU's capacity are noise.
constexpr unsigned int UTIL_EST_MARGIN = 1024 / 100;
constexpr unsigned int UTIL_EST_WEIGHT_SHIFT = 2;

// A weight as the sums count it: the scaled weight without its fixed-point bits, at least
// 2 when there is any.
unsigned long load_of(unsigned long weight)
{
	unsigned long w = weight >> SCHED_FIXEDPOINT_SHIFT;
	return weight && w < 2 ? 2 : w;
}

u32 divider_of(const struct sched_avg *sa) { return PELT_DIVIDER_BASE + sa->period_contrib; }

// The contribution of delta units that end d3 units into the last of `periods` periods,
// the first of which had d1 units left.
u32 accumulate_segments(u64 periods, u32 d1, u32 d3)
{
	u32 c1 = (u32)pelt_decay_load((u64)d1, periods);
	u32 c2 = LOAD_AVG_MAX - (u32)pelt_decay_load(LOAD_AVG_MAX, periods) - 1024;
	return c1 + c2 + d3;
}

// The body of accumulate, for at least one unit of time or a clock that went back.
noinline u64 accumulate_units(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running)
{
	s64 signed_delta = (s64)(now - sa->last_update_time);
	// A clock that went back starts the account again from here.
	if (signed_delta < 0) {
		sa->last_update_time = now;
		return 0;
	}
	u64 delta = (u64)signed_delta >> 10;
	sa->last_update_time += delta << 10;
	if (!load)
		runnable = running = 0;
	u64 contrib = delta;
	u64 d = delta + sa->period_contrib;
	u64 periods = d / 1024;
	if (periods) {
		sa->load_sum = pelt_decay_load(sa->load_sum, periods);
		sa->runnable_load_sum = pelt_decay_load(sa->runnable_load_sum, periods);
		sa->util_sum = (u32)pelt_decay_load((u64)sa->util_sum, periods);
		contrib = accumulate_segments(periods, 1024 - sa->period_contrib, (u32)(d % 1024));
		d %= 1024;
	}
	sa->period_contrib = (u32)d;
	if (load)
		sa->load_sum += load * contrib;
	if (runnable)
		sa->runnable_load_sum += runnable * contrib;
	if (running)
		sa->util_sum += (u32)(contrib << SCHED_FIXEDPOINT_SHIFT);
	return periods;
}

// Accounts the time up to now: runnable with `load` (and `runnable`), running or not.
// Answers the number of periods that ended. One lock hold often updates the same sums
// twice; less than a unit since the last update is nothing to account, tested inline.
__attribute__((always_inline)) inline u64 accumulate(u64 now, struct sched_avg *sa, unsigned long load,
						     unsigned long runnable, int running)
{
	u64 delta = now - sa->last_update_time;
	if (delta < 1024)
		return 0;
	// Most updates end inside the period they began in: no decay, the units add as they
	// are. A clock that went back or a period that ended takes the full path.
	u64 units = delta >> 10;
	u64 d = units + sa->period_contrib;
	if ((s64)delta < 0 || d >= 1024)
		return accumulate_units(now, sa, load, runnable, running);
	sa->last_update_time += units << 10;
	sa->period_contrib = (u32)d;
	if (load) {
		sa->load_sum += load * units;
		if (runnable)
			sa->runnable_load_sum += runnable * units;
		if (running)
			sa->util_sum += (u32)(units << SCHED_FIXEDPOINT_SHIFT);
	}
	return 0;
}

void update_averages(struct sched_avg *sa, unsigned long load, unsigned long runnable)
{
	u32 divider = divider_of(sa);
	sa->load_avg = (unsigned long)(load * sa->load_sum / divider);
	sa->runnable_load_avg = (unsigned long)(runnable * sa->runnable_load_sum / divider);
	sa->util_avg = sa->util_sum / divider;
}

template <typename T> void sub_positive(T *v, T dec) { *v = *v > dec ? *v - dec : 0; }

unsigned int task_util_est(const struct sched_entity *se)
{
	const struct util_est &ue = se->avg.util_est;
	return (ue.ewma > ue.enqueued ? ue.ewma : ue.enqueued) | UTIL_AVG_UNCHANGED;
}

} // namespace

u64 pelt_decay_load(u64 val, u64 n)
{
	if (n > DECAY_LIMIT)
		return 0;
	val >>= n / 8;
	return (u64)(((unsigned __int128)val * decay_table[n % 8]) >> 32);
}

int pelt_update_entity_blocked(u64 now, struct sched_entity *se)
{
	if (!accumulate(now, &se->avg, 0, 0, 0))
		return 0;
	update_averages(&se->avg, load_of(se->load.weight), load_of(se->runnable_weight));
	return 1;
}

int pelt_update_entity(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (!accumulate(now, &se->avg, !!se->on_rq, !!se->on_rq, cfs_rq->curr == se))
		return 0;
	update_averages(&se->avg, load_of(se->load.weight), load_of(se->runnable_weight));
	se->avg.util_est.enqueued &= ~UTIL_AVG_UNCHANGED;
	return 1;
}

int pelt_update_queue(u64 now, struct cfs_rq *cfs_rq)
{
	// The queue's sums are weighted by each entity already.
	if (!accumulate(now, &cfs_rq->avg, load_of(cfs_rq->load.weight), load_of(cfs_rq->runnable_weight),
			cfs_rq->curr != nullptr))
		return 0;
	update_averages(&cfs_rq->avg, 1, 1);
	return 1;
}

int pelt_update_rt(u64 now, struct rq *rq, int running)
{
	if (!accumulate(now, &rq->avg_rt, (unsigned long)running, (unsigned long)running, running))
		return 0;
	update_averages(&rq->avg_rt, 1, 1);
	return 1;
}

int pelt_update_dl(u64 now, struct rq *rq, int running)
{
	if (!accumulate(now, &rq->avg_dl, (unsigned long)running, (unsigned long)running, running))
		return 0;
	update_averages(&rq->avg_dl, 1, 1);
	return 1;
}

void pelt_update_rt_dl(struct rq *rq, struct task_struct *curr)
{
	u64 now = rq->clock_scaled - rq->pelt_idle_lost;
	pelt_update_rt(now, rq, curr->sched_class == &realtime_class);
	pelt_update_dl(now, rq, curr->sched_class == &deadline_class);
}

void pelt_record_removed(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	// Decayed first to where the queue's own sums stand.
	pelt_update_entity_blocked(cfs_rq->avg.last_update_time, se);
	unsigned long flags;
	raw_spin_lock_irqsave(&cfs_rq->removed.lock, flags);
	cfs_rq->removed.nr++;
	cfs_rq->removed.util_avg += se->avg.util_avg;
	cfs_rq->removed.load_avg += se->avg.load_avg;
	cfs_rq->removed.runnable_sum += (unsigned long)se->avg.load_sum;
	raw_spin_unlock_irqrestore(&cfs_rq->removed.lock, flags);
}

int pelt_fold_removed_slow(struct cfs_rq *cfs_rq)
{
	raw_spin_lock(&cfs_rq->removed.lock);
	unsigned long load = cfs_rq->removed.load_avg, util = cfs_rq->removed.util_avg;
	cfs_rq->removed.load_avg = cfs_rq->removed.util_avg = cfs_rq->removed.runnable_sum = 0;
	cfs_rq->removed.nr = 0;
	raw_spin_unlock(&cfs_rq->removed.lock);
	struct sched_avg *sa = &cfs_rq->avg;
	u32 divider = divider_of(sa);
	// The queue's sums may have decayed below what left: never below 0.
	sub_positive(&sa->load_avg, load);
	sub_positive(&sa->load_sum, (u64)load * divider);
	sub_positive(&sa->util_avg, util);
	sub_positive(&sa->util_sum, (u32)(util * divider));
	return 1;
}

void pelt_init_entity(struct sched_entity *se)
{
	se->avg = {};
	se->runnable_weight = se->load.weight;
	se->avg.load_avg = se->avg.runnable_load_avg = load_of(se->load.weight);
}

void util_est_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	cfs_rq->avg.util_est.enqueued += task_util_est(se);
}

void util_est_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se, bool task_sleep, unsigned long util,
		      unsigned long cap_orig)
{
	unsigned int est = task_util_est(se);
	unsigned int &queued = cfs_rq->avg.util_est.enqueued;
	queued = queued > est ? queued - est : 0;
	// Only a task going to sleep with averages that moved since it was queued teaches the
	// estimate anything.
	struct util_est &ue = se->avg.util_est;
	if (!task_sleep || (ue.enqueued & UTIL_AVG_UNCHANGED))
		return;
	unsigned int now = (unsigned int)util | UTIL_AVG_UNCHANGED;
	// A rise counts at once, so a task that grew gets its CPU at its next wake-up.
	if (ue.ewma < now) {
		ue.enqueued = now;
		ue.ewma = now;
		return;
	}
	int diff = (int)now - (int)ue.ewma;
	if ((unsigned int)(diff < 0 ? -diff : diff) < UTIL_EST_MARGIN)
		return;
	// Above a full CPU the figure is the CPU's, not the task's.
	if (util > cap_orig)
		return;
	// ewma + diff / 4, in the shifted form that stays exact for the fall.
	unsigned int ewma = (ue.ewma << UTIL_EST_WEIGHT_SHIFT) + (unsigned int)diff;
	ue.enqueued = now;
	ue.ewma = ewma >> UTIL_EST_WEIGHT_SHIFT;
}
