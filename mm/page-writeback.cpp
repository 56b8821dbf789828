// Dirty limits and write throttling: the vm dirty settings and their handlers, the
// thresholds of the global domain, each device's share of them, the bandwidth and
// dirty-rate estimates the throttle rests on, and the throttle itself.
#include <ombri/writeback.h>
#include <ombri/backing-dev.h>
#include <ombri/vmstat.h>
#include <ombri/bug.h>
#include <ombri/cpuhotplug.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/panic.h>
#include <ombri/rcupdate.h>
#include <ombri/sched/signal.h>
#include <ombri/wake_q.h>
#include <ombri/sysctl.h>

// A task that dirties page cache enters at balance_dirty_pages_ratelimited, which calls
// balance_dirty_pages once the task's count reaches its poll interval. Each pass there fills one
// dirty_limit_calc in a fixed order: available memory, domain thresholds, the device's share, then
// a position that scales the device's dirty_ratelimit into the task's rate and so its pause. Later
// steps read the fields that earlier ones left. The loop is closed by counters: dirtied and
// written pages are sampled at intervals and correct the device's bandwidth and rate.
// page_writeback_setup has to run first, since it initialises the domain that all this rests on.
int dirty_background_ratio = 10;
// A nonzero byte setting overrides the matching ratio; 0 leaves the ratio in force. The handlers
// clear one when the other is set.
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
// In hundredths of a second: 500 is five seconds.
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
// Doubles as a switch and a delay: nonzero stops the last background start in balance_dirty_pages,
// and laptop_io_completion uses the value as a number of jiffies.
int laptop_mode;
int block_dump;
struct wb_domain global_wb_domain;
// Holds only until writeback_set_ratelimit computes a value from the dirty threshold and the
// number of online CPUs.
unsigned long cpu_ratelimit_pages = 32;
// Sum of the min_ratio of the devices, changed under bdi_lock and kept below 100 by
// bdi_set_min_ratio.
unsigned int bdi_min_ratio;
DEFINE_PER_CPU(int, cpu_dirtied_count);
DEFINE_PER_CPU(int, dirty_throttle_leaks);

namespace {

constexpr unsigned long MAX_PAUSE = HZ / 5; // 200 ms
// 128 KB in pages: with 4 KB pages, 128 >> 2 = 32.
constexpr unsigned long DIRTY_POLL_THRESH = 128 >> (PAGE_SHIFT - 10);
constexpr unsigned long BANDWIDTH_INTERVAL = HZ / 5;

unsigned long min3(unsigned long a, unsigned long b, unsigned long c) { return min(a, min(b, c)); }
unsigned long max3(unsigned long a, unsigned long b, unsigned long c) { return max(a, max(b, c)); }
// Rates are scaled in fixed point with 10 fraction bits, so 1024 stands for 1.0.
constexpr int RATELIMIT_CALC_SHIFT = 10;
constexpr unsigned long VM_COMPLETIONS_PERIOD_LEN = 3 * HZ;

bool task_less_throttled(struct task_struct *tsk) { return (tsk->flags & PF_LESS_THROTTLE) || tsk->prio < MAX_RT_PRIO; }

// Subtraction that stops at 0, where an unsigned one would wrap to a huge count.
unsigned long clamp_positive(unsigned long a, unsigned long b) { return a > b ? a - b : 0; }

} // namespace

unsigned long dirtyable_memory_global(void)
{
	unsigned long x = global_zone_page_state(NR_FREE_PAGES);
	// The reserve comes off the free pages alone, before the file pages are added: a reserve
	// larger than the free memory must not eat into the file cache's part.
	x = clamp_positive(x, totalreserve_pages);
	x += global_node_page_state(NR_INACTIVE_FILE);
	x += global_node_page_state(NR_ACTIVE_FILE);
	return x + 1; // never 0
}

// Turns avail_pages, which the caller must have set, into limit_pages and bg_limit_pages. With 4
// KB pages, 1,000,000 available pages and a ratio of 20, ratio is 20 * 4096 / 100 = 819 and the
// limit 819 * 1,000,000 / 4096 = 199,951 pages.
void domain_dirty_thresholds(struct dirty_limit_calc *calc)
{
	const unsigned long available_memory = calc->avail_pages;
	struct dirty_limit_calc *gcalc = calc->global_calc;
	unsigned long bytes = vm_dirty_bytes;
	unsigned long bg_bytes = dirty_background_bytes;
	// The ratios in parts per page size, for precision.
	unsigned long ratio = ((unsigned long)vm_dirty_ratio * PAGE_SIZE) / 100;
	unsigned long bg_ratio = ((unsigned long)dirty_background_ratio * PAGE_SIZE) / 100;

	// A cgroup's limits are fractions of its own memory: byte settings become ratios.
	if (gcalc) {
		// Bytes divided by the global page count is already a ratio in parts per page size:
		// 409,600,000 bytes over 1,000,000 pages rounds up to 410 of 4096, about a tenth. The cap
		// at PAGE_SIZE keeps it from exceeding the whole.
		unsigned long global_avail = gcalc->avail_pages;
		if (bytes)
			ratio = min(DIV_ROUND_UP(bytes, global_avail), PAGE_SIZE);
		if (bg_bytes)
			bg_ratio = min(DIV_ROUND_UP(bg_bytes, global_avail), PAGE_SIZE);
		// With the byte values cleared, the lines below take the ratio branch.
		bytes = bg_bytes = 0;
	}

	unsigned long thresh = bytes ? DIV_ROUND_UP(bytes, PAGE_SIZE) : (ratio * available_memory) / PAGE_SIZE;
	unsigned long bg_thresh = bg_bytes ? DIV_ROUND_UP(bg_bytes, PAGE_SIZE) : (bg_ratio * available_memory) / PAGE_SIZE;
	if (bg_thresh >= thresh)
		bg_thresh = thresh / 2;
	// Such tasks get a quarter more plus 1/32 of the domain's limit. Both thresholds grow, and
	// only after the background one was forced below the other, so their order holds.
	if (task_less_throttled(current)) {
		bg_thresh += bg_thresh / 4 + global_wb_domain.dirty_limit / 32;
		thresh += thresh / 4 + global_wb_domain.dirty_limit / 32;
	}
	calc->limit_pages = thresh;
	calc->bg_limit_pages = bg_thresh;
}

namespace {

// Clears every field, so global_calc is null and domain_dirty_thresholds applies byte settings as
// they are. wb may be null when only the domain's limits are wanted.
void global_calc_init(struct dirty_limit_calc *calc, struct bdi_writeback *wb)
{
	*calc = {};
	calc->domain = &global_wb_domain;
	calc->wb = wb;
	calc->wb_completions = wb ? &wb->completions : NULL;
}

} // namespace

// The result depends on the caller: a less throttled current task gets the raised limits.
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	struct dirty_limit_calc calc;
	global_calc_init(&calc, NULL);
	calc.avail_pages = dirtyable_memory_global();
	domain_dirty_thresholds(&calc);
	*pbackground = calc.bg_limit_pages;
	*pdirty = calc.limit_pages;
}

namespace {

// The per-node counterpart of dirtyable_memory_global. It may return 0, as nothing divides by it.
unsigned long node_dirtyable_memory(struct pglist_data *pgdat)
{
	unsigned long nr_pages = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = pgdat->node_zones + z;
		if (!populated_zone(zone))
			continue;
		nr_pages += zone_page_state(zone, NR_FREE_PAGES);
	}
	nr_pages = clamp_positive(nr_pages, pgdat->totalreserve_pages);
	nr_pages += node_page_state(pgdat, NR_INACTIVE_FILE);
	nr_pages += node_page_state(pgdat, NR_ACTIVE_FILE);
	return nr_pages;
}

} // namespace

// Holds the node to its proportional part of the dirty limit. At a ratio of 20, a node with 50,000
// dirtyable pages may hold 10,000 dirty, unstable or writeback pages, or 12,500 for a less
// throttled task.
bool node_dirty_ok(struct pglist_data *pgdat)
{
	unsigned long node_memory = node_dirtyable_memory(pgdat);
	unsigned long dirty;
	if (vm_dirty_bytes)
		dirty = DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE) * node_memory / dirtyable_memory_global();
	else
		dirty = (unsigned long)vm_dirty_ratio * node_memory / 100;
	if (task_less_throttled(current))
		dirty += dirty / 4;
	unsigned long nr_pages = node_page_state(pgdat, NR_FILE_DIRTY) + node_page_state(pgdat, NR_UNSTABLE_NFS) +
				 node_page_state(pgdat, NR_WRITEBACK);
	return nr_pages <= dirty;
}

/* ---- each device's share ---- */

namespace {

// Splits thresh by the device's recent part of all completions, after setting aside the guaranteed
// minimums. With thresh 1000, bdi_min_ratio and the device's min_ratio both 10, a completion
// fraction of 1/2 and no bandwidth scaling: 900, then 450, plus its own 100 gives 550, finally
// capped by max_ratio.
unsigned long wb_share_calc(struct dirty_limit_calc *calc, unsigned long thresh)
{
	struct bdi_writeback *wb = calc->wb;
	struct backing_dev_info *bdi = wb->bdi;
	unsigned long numerator, denominator;
	fprop_fraction_percpu(&calc->domain->completions, calc->wb_completions, &numerator, &denominator);

	unsigned long min_r = bdi->min_ratio, max_r = bdi->max_ratio;
	unsigned long this_bw = wb->avg_write_bandwidth, tot_bw = (unsigned long)atomic_long_read(&bdi->tot_write_bandwidth);
	// The minimum and maximum belong to the whole device, so this writer gets them in proportion
	// to its bandwidth. The test also rules out a zero divisor, as tot_bw is then above an
	// unsigned value. A maximum of 100 means no cap and stays unscaled.
	if (this_bw < tot_bw) {
		if (min_r)
			min_r = min_r * this_bw / tot_bw;
		if (max_r < 100)
			max_r = max_r * this_bw / tot_bw;
	}
	unsigned long share = (thresh * (100 - bdi_min_ratio)) / 100;
	share = (unsigned long)((u64)share * numerator / denominator);
	share += (thresh * min_r) / 100;
	return min(share, thresh * max_r / 100);
}

// Needs domain_dirty_thresholds to have run on the same calc.
void wb_dirty_thresholds(struct dirty_limit_calc *calc)
{
	struct bdi_writeback *wb = calc->wb;
	calc->wb_limit_pages = wb_share_calc(calc, calc->limit_pages);
	// Keeps the background limit in the same proportion as the domain's: a share of 550 out of
	// 1000 with a background of 500 gives 275.
	calc->wb_bg_limit_pages = calc->limit_pages ? calc->wb_limit_pages * calc->bg_limit_pages / calc->limit_pages : 0;
	// Near a small share the counters' per-CPU error would decide: read them exactly.
	if (calc->wb_limit_pages < 2 * wb_stat_error())
		calc->wb_dirty_pages = (unsigned long)(wb_stat_sum(wb, WB_RECLAIMABLE) + wb_stat_sum(wb, WB_WRITEBACK));
	else
		calc->wb_dirty_pages = (unsigned long)(wb_stat(wb, WB_RECLAIMABLE) + wb_stat(wb, WB_WRITEBACK));
}

} // namespace

unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh)
{
	struct dirty_limit_calc calc;
	global_calc_init(&calc, wb);
	return wb_share_calc(&calc, thresh);
}

bool wb_over_bg_thresh(struct bdi_writeback *wb)
{
	struct dirty_limit_calc calc;
	global_calc_init(&calc, wb);
	calc.avail_pages = dirtyable_memory_global();
	// Pages already under writeback are left out: starting background work could do nothing more
	// for them.
	calc.dirty_pages = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS);
	domain_dirty_thresholds(&calc);
	if (calc.dirty_pages > calc.bg_limit_pages)
		return true;
	// Even when the domain is below its background limit, one device may exceed its own part of
	// it.
	return (unsigned long)wb_stat(wb, WB_RECLAIMABLE) > wb_share_calc(&calc, calc.bg_limit_pages);
}

int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
	int ret = 0;
	spin_lock_bh(&bdi_lock);
	if (min_ratio > bdi->max_ratio) {
		ret = -EINVAL;
	} else {
		// Signed, since the new minimum may be lower. With a sum of 60, raising this device from
		// 20 to 50 gives 90 and passes; raising it to 70 gives 110 and is refused. A sum below 100
		// leaves wb_share_calc something to divide by completions.
		int delta = (int)min_ratio - (int)bdi->min_ratio;
		if ((int)bdi_min_ratio + delta < 100) {
			bdi_min_ratio = (unsigned int)((int)bdi_min_ratio + delta);
			bdi->min_ratio = min_ratio;
		} else {
			ret = -EINVAL;
		}
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
	if (max_ratio > 100)
		return -EINVAL;
	int ret = 0;
	spin_lock_bh(&bdi_lock);
	if (bdi->min_ratio > max_ratio) {
		ret = -EINVAL;
	} else {
		bdi->max_ratio = max_ratio;
		// The same maximum as a fraction, which __wb_writeout_inc passes on to cap the device's
		// completion count.
		bdi->max_prop_frac = (FPROP_FRAC_BASE * max_ratio) / 100;
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

/* ---- completion proportions ---- */

namespace {

void writeout_period_timer_fn(struct timer_list *t)
{
	struct wb_domain *dom = container_of(t, struct wb_domain, period_timer);
	// period_time is when the timer was due. A deferrable timer can run late: 7 seconds late with
	// a 3 second period means 2 missed periods, so the proportions age by 3 and the due time moves
	// on by 9 seconds, staying on its grid.
	int miss_periods = (int)((jiffies - dom->period_time) / VM_COMPLETIONS_PERIOD_LEN);
	if (fprop_new_period(&dom->completions, miss_periods + 1)) {
		dom->period_time += (unsigned long)miss_periods * VM_COMPLETIONS_PERIOD_LEN + VM_COMPLETIONS_PERIOD_LEN;
		// 0 is reserved for a stopped clock, so a due time that wraps to exactly 0 becomes 1.
		dom->period_time = dom->period_time ? dom->period_time : 1;
		mod_timer(&dom->period_timer, dom->period_time);
	} else {
		// Nothing happened: rest until the next completion.
		dom->period_time = 0;
	}
}

void wb_domain_writeout_inc(struct wb_domain *dom, struct fprop_local_percpu *completions,
			    unsigned int max_prop_frac)
{
	__fprop_inc_percpu_max(&dom->completions, completions, (int)max_prop_frac);
	if (!unlikely(dom->period_time)) {
		// The first event after an idle spell starts the aging clock.
		unsigned long when = jiffies + VM_COMPLETIONS_PERIOD_LEN;
		dom->period_time = when ? when : 1;
		mod_timer(&dom->period_timer, dom->period_time);
	}
}

} // namespace

// For callers that already run with interrupts off; wb_writeout_inc turns them off around it for
// the others.
void __wb_writeout_inc(struct bdi_writeback *wb)
{
	inc_wb_stat(wb, WB_WRITTEN);
	wb_domain_writeout_inc(&global_wb_domain, &wb->completions, wb->bdi->max_prop_frac);
}

void wb_writeout_inc(struct bdi_writeback *wb)
{
	unsigned long flags;
	local_irq_save(flags);
	__wb_writeout_inc(wb);
	local_irq_restore(flags);
}

// Zeroes the whole domain, so it must not be run on one in use. Returns nonzero when the
// completion counters cannot be set up.
int wb_domain_init(struct wb_domain *dom, gfp_t gfp)
{
	*dom = {};
	spin_lock_init(&dom->lock);
	timer_setup(&dom->period_timer, writeout_period_timer_fn, TIMER_DEFERRABLE);
	dom->dirty_limit_tstamp = jiffies;
	return fprop_global_init(&dom->completions, gfp);
}

void wb_domain_exit(struct wb_domain *dom)
{
	// The timer goes first, and its running callback is waited for, because that callback uses the
	// counters destroyed next.
	del_timer_sync(&dom->period_timer);
	fprop_global_destroy(&dom->completions);
}

/* ---- the throttle ---- */

long position_polynomial(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
	// Computes 1 + ((setpoint - dirty) / (limit - setpoint))^3 in 1024ths: flat around the
	// set-point, steep near the limit. With setpoint 1500, limit 2000 and dirty 1750, x is -510,
	// its cube scales to -127 and the result is 897, about 0.88. At the set-point it is exactly
	// 1024. The | 1 prevents a division by zero.
	long x = (long)(((long long)setpoint - (long long)dirty) * (1 << RATELIMIT_CALC_SHIFT) / (long long)((limit - setpoint) | 1));
	long pos_ratio = x;
	pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
	pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
	pos_ratio += 1 << RATELIMIT_CALC_SHIFT;
	// Far below the set-point the cube grows large, so the factor is held to 2.0; it never goes
	// negative.
	return clamp(pos_ratio, 0L, 2L << RATELIMIT_CALC_SHIFT);
}

// Far below the limits a task checks only every sqrt(gap) pages.
unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
	// Halving the logarithm gives a power of two near the square root: a gap of 1000 has ilog2 9,
	// so the interval is 1 << 4 = 16 pages. At or over the limit every page is checked.
	if (thresh > dirty)
		return 1UL << (ilog2(thresh - dirty) >> 1);
	return 1;
}

namespace {

unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh) { return (thresh + bg_thresh) / 2; }

// dirty_limit falls only gradually, so taking the larger value keeps a sudden drop of the
// threshold from stopping writers at once.
unsigned long hard_dirty_limit(struct wb_domain *dom, unsigned long thresh) { return max(thresh, dom->dirty_limit); }

// Leaves in position the factor, in 1024ths, applied to dirty_ratelimit; 0 means full stop. The
// device's limits and dirty count must already be filled in by wb_dirty_thresholds.
void wb_throttle_position(struct dirty_limit_calc *calc)
{
	struct bdi_writeback *wb = calc->wb;
	unsigned long write_bw = wb->avg_write_bandwidth;
	unsigned long freerun = dirty_freerun_ceiling(calc->limit_pages, calc->bg_limit_pages);
	unsigned long limit = hard_dirty_limit(calc->domain, calc->limit_pages);
	unsigned long wb_thresh = calc->wb_limit_pages;
	unsigned long wb_dirty = calc->wb_dirty_pages;

	calc->position = 0;
	if (unlikely(calc->dirty_pages >= limit))
		return;
	unsigned long setpoint = (freerun + limit) / 2;
	long long pos_ratio = position_polynomial(setpoint, calc->dirty_pages, limit);

	if (unlikely(wb->bdi->capabilities & BDI_CAP_STRICTLIMIT)) {
		// With under 8 dirty pages the device's own curve is too coarse to use, so only the global
		// one counts, doubled and capped at 2.0.
		if (wb_dirty < 8) {
			calc->position = (unsigned long)min(pos_ratio * 2, 2LL << RATELIMIT_CALC_SHIFT);
			return;
		}
		if (wb_dirty >= wb_thresh)
			return;
		unsigned long wb_setpoint = dirty_freerun_ceiling(wb_thresh, calc->wb_bg_limit_pages);
		// At either value the device's curve has no usable range; position stays 0.
		if (wb_setpoint == 0 || wb_setpoint == wb_thresh)
			return;
		long long wb_pos_ratio = position_polynomial(wb_setpoint, wb_dirty, wb_thresh);
		// The stricter of the two curves decides.
		calc->position = (unsigned long)min(pos_ratio, wb_pos_ratio);
		return;
	}

	// The device's own curve: a line through its share of the set-point, falling to zero
	// at x_intercept, with a reserve area below half its share.
	unsigned long wl = min(wb_thresh, calc->limit_pages);
	// At least an eighth of the room left below the limit, so that a device with a tiny share can
	// still build up: limit 2000 and dirty 1200 give at least 100 pages.
	wl = max(wl, (limit - calc->dirty_pages) / 8);
	// The device's part of the limit as a fraction with 16 fraction bits.
	unsigned long long x = ((unsigned long long)wl << 16) / (calc->limit_pages | 1);
	unsigned long wb_setpoint = (unsigned long)((unsigned long long)setpoint * x >> 16);
	// Width of the slope. When wl is the whole limit it is about 8 * write_bw; for a small share
	// it comes mostly from the share itself.
	unsigned long span = (unsigned long)(((unsigned long long)(calc->limit_pages - wl) + 8 * write_bw) * x >> 16);
	unsigned long x_intercept = wb_setpoint + span;
	// The line gives 1.0 at wb_setpoint and is followed down to a quarter; beyond that the factor
	// stays at a quarter. The test also keeps x_intercept - wb_dirty from wrapping.
	if (wb_dirty < x_intercept - span / 4)
		pos_ratio = (long long)((unsigned long long)pos_ratio * (x_intercept - wb_dirty) / (span | 1));
	else
		pos_ratio /= 4;
	unsigned long reserve = wl / 2;
	// Raises the rate of a device about to run dry. With wl 1600 the reserve is 800: 200 dirty
	// pages give a factor of 4, and 100 or fewer the top factor of 8, which also avoids dividing
	// by 0.
	if (wb_dirty < reserve) {
		if (wb_dirty > wl / 16)
			pos_ratio = pos_ratio * (long long)reserve / (long long)wb_dirty;
		else
			pos_ratio *= 8;
	}
	calc->position = (unsigned long)pos_ratio;
}

// Blends the new rate into the old by elapsed / period. At HZ 250 the period is 1024 jiffies: an
// old rate of 1000 pages a second and 512 pages written in 256 jiffies give (128,000 + 768,000) >>
// 10 = 875.
void wb_write_bandwidth_estimate(struct bdi_writeback *wb, unsigned long elapsed, unsigned long written)
{
	const unsigned long period = roundup_pow_of_two(3 * HZ);
	unsigned long avg = wb->avg_write_bandwidth;
	unsigned long old = wb->write_bandwidth;
	// An approximate counter can read lower than the last stamp; min() turns that into 0 pages,
	// not a wrapped difference.
	u64 bw = (u64)(written - min(written, wb->written_stamp)) * HZ;
	// The old rate would get a negative weight here, so it is dropped and the plain average taken.
	if (unlikely(elapsed > period)) {
		bw /= elapsed;
		avg = (unsigned long)bw;
	} else {
		bw += (u64)wb->write_bandwidth * (period - elapsed);
		bw >>= ilog2(period);
		// Follow the rate only when it moves consistently, to filter out noise.
		if (avg > old && old >= (unsigned long)bw)
			avg -= (avg - old) >> 3;
		if (avg < old && old <= (unsigned long)bw)
			avg += (old - avg) >> 3;
	}
	avg = max(avg, 1UL);
	// Only a device with dirty I/O is part of the total, which must move by exactly the change in
	// its average. The old average is therefore overwritten only after delta is taken.
	if (wb_has_dirty_io(wb)) {
		long delta = (long)avg - (long)wb->avg_write_bandwidth;
		WARN_ON_ONCE(atomic_long_add_return(delta, &wb->bdi->tot_write_bandwidth) <= 0);
	}
	wb->write_bandwidth = (unsigned long)bw;
	wb->avg_write_bandwidth = avg;
}

// Rises at once but falls by 1/32 of the gap per call: limit 3200 with threshold 1600 and 1000
// dirty pages becomes 3150.
void domain_limit_follow(struct dirty_limit_calc *calc)
{
	struct wb_domain *dom = calc->domain;
	unsigned long thresh = calc->limit_pages;
	unsigned long limit = dom->dirty_limit;
	if (limit < thresh) {
		limit = thresh;
	} else {
		// The limit does not fall towards a value below what is already dirty.
		thresh = max(thresh, calc->dirty_pages);
		if (limit > thresh)
			limit -= (limit - thresh) >> 5;
	}
	dom->dirty_limit = limit;
}

void domain_limit_refresh(struct dirty_limit_calc *calc, unsigned long now)
{
	struct wb_domain *dom = calc->domain;
	if (time_before(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL))
		return;
	spin_lock(&dom->lock);
	// Checked again under the lock: another CPU may have refreshed the limit since the first,
	// unlocked test.
	if (time_after_eq(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL)) {
		domain_limit_follow(calc);
		dom->dirty_limit_tstamp = now;
	}
	spin_unlock(&dom->lock);
}

void wb_dirty_ratelimit_update(struct dirty_limit_calc *calc, unsigned long dirtied, unsigned long elapsed)
{
	struct bdi_writeback *wb = calc->wb;
	unsigned long dirty = calc->dirty_pages;
	unsigned long freerun = dirty_freerun_ceiling(calc->limit_pages, calc->bg_limit_pages);
	unsigned long limit = hard_dirty_limit(calc->domain, calc->limit_pages);
	unsigned long setpoint = (freerun + limit) / 2;
	unsigned long write_bw = wb->avg_write_bandwidth;
	unsigned long dirty_ratelimit = wb->dirty_ratelimit;

	// elapsed cannot be 0: wb_bandwidth_update returns early below BANDWIDTH_INTERVAL.
	unsigned long dirty_rate = (dirtied - wb->dirtied_stamp) * HZ / elapsed;
	unsigned long task_ratelimit = (unsigned long)((u64)dirty_ratelimit * calc->position >> RATELIMIT_CALC_SHIFT) + 1;
	// The rate per task at which dirtying would match writing. Four tasks held to 100 pages a
	// second dirty 400; a device writing 200 gives 100 * 200 / 401 = 49 each. The | 1 covers an
	// interval in which nothing was dirtied.
	unsigned long balanced_dirty_ratelimit = (unsigned long)((u64)task_ratelimit * write_bw / (dirty_rate | 1));
	balanced_dirty_ratelimit = min(balanced_dirty_ratelimit, write_bw);

	// Judged by the device's own counts. Below 8 pages the set-point lies just above the dirty
	// count, so the rate can only be considered for a rise.
	if (unlikely(wb->bdi->capabilities & BDI_CAP_STRICTLIMIT)) {
		dirty = calc->wb_dirty_pages;
		if (calc->wb_dirty_pages < 8)
			setpoint = calc->wb_dirty_pages + 1;
		else
			setpoint = (calc->wb_limit_pages + calc->wb_bg_limit_pages) / 2;
	}

	unsigned long step = 0, x;
	if (dirty < setpoint) {
		// The rate rises only if the previous balanced rate, the new one and the task rate all lie
		// above it, and falls only if all lie below. From 100 with 140, 120 and 130, step is 20,
		// shift is 100 / 41 = 2, and the step becomes 5 / 8 rounded up: the new rate is 101.
		x = min3(wb->balanced_dirty_ratelimit, balanced_dirty_ratelimit, task_ratelimit);
		if (dirty_ratelimit < x)
			step = x - dirty_ratelimit;
	} else {
		x = max3(wb->balanced_dirty_ratelimit, balanced_dirty_ratelimit, task_ratelimit);
		if (dirty_ratelimit > x)
			step = dirty_ratelimit - x;
	}
	// Smaller steps the closer the rate is to its target: smooth, and no overshoot.
	unsigned long shift = dirty_ratelimit / (2 * step + 1);
	// Shifting by the word size or more is undefined, so that far down the step is simply 0.
	if (shift < BITS_PER_LONG)
		step = DIV_ROUND_UP(step >> shift, 8);
	else
		step = 0;
	if (dirty_ratelimit < balanced_dirty_ratelimit)
		dirty_ratelimit += step;
	else
		dirty_ratelimit -= step;
	// A rate of 0 would give every task a rate of 0 whatever its position.
	wb->dirty_ratelimit = max(dirty_ratelimit, 1UL);
	wb->balanced_dirty_ratelimit = balanced_dirty_ratelimit;
}

// Callers serialise this: balance_dirty_pages holds wb->list_lock around it. The stamps are
// renewed last because both estimates subtract the old ones. Without update_ratelimit the
// thresholds in gcalc are not read and may be unset.
void wb_bandwidth_update(struct dirty_limit_calc *gcalc, unsigned long start_time, bool update_ratelimit)
{
	struct bdi_writeback *wb = gcalc->wb;
	unsigned long now = jiffies;
	unsigned long elapsed = now - wb->bw_time_stamp;
	if (elapsed < BANDWIDTH_INTERVAL)
		return;
	unsigned long dirtied = (unsigned long)percpu_counter_read(&wb->stat[WB_DIRTIED]);
	unsigned long written = (unsigned long)percpu_counter_read(&wb->stat[WB_WRITTEN]);
	// After an idle spell the counts say nothing about the rates.
	if (!(elapsed > HZ && time_before(wb->bw_time_stamp, start_time))) {
		if (update_ratelimit) {
			domain_limit_refresh(gcalc, now);
			wb_dirty_ratelimit_update(gcalc, dirtied, elapsed);
		}
		wb_write_bandwidth_estimate(wb, elapsed, written);
	}
	wb->dirtied_stamp = dirtied;
	wb->written_stamp = written;
	wb->bw_time_stamp = now;
}

unsigned long wb_pause_max(struct bdi_writeback *wb, unsigned long wb_dirty)
{
	// At HZ 250 the divisor's power of two is 32: 3200 pages a second and 1000 dirty pages give
	// 1000 / 101 = 9, plus 1, so 10 jiffies. The increment rules out a zero pause.
	unsigned long bw = wb->avg_write_bandwidth;
	// Pause long enough for the device to write a fair part of what it holds.
	unsigned long t = wb_dirty / (1 + bw / roundup_pow_of_two(1 + HZ / 8));
	t++;
	return min(t, MAX_PAUSE);
}

// Returns the shortest pause worth sleeping for, and in nr_dirtied_pause the pages to dirty before
// the next check. At HZ 250, bandwidth 1600, both rates 100 and max_pause 50, t starts at 2 + 9 =
// 11 jiffies, worth only 4 pages; with 4 KB pages that is under 32, so t becomes 50 and pages 19,
// and 50 is returned.
long wb_pause_min(struct bdi_writeback *wb, long max_pause, unsigned long task_ratelimit,
		  unsigned long dirty_ratelimit, int *nr_dirtied_pause)
{
	// The difference of the logarithms grows by one each time the number of tasks sharing the
	// bandwidth doubles, and lengthens the target by about 10 ms.
	long hi = ilog2(max(wb->avg_write_bandwidth, 1UL));
	long lo = dirty_ratelimit ? ilog2(dirty_ratelimit) : -1;
	long t = max(1L, (long)(HZ / 100)); // 10 ms target
	if (hi > lo)
		t += (hi - lo) * (10 * HZ) / 1024;
	t = min(t, 1 + max_pause / 2);
	long pages = (long)(dirty_ratelimit * (unsigned long)t / roundup_pow_of_two(HZ));
	if (pages < (long)DIRTY_POLL_THRESH) {
		t = max_pause;
		pages = (long)(dirty_ratelimit * (unsigned long)t / roundup_pow_of_two(HZ));
		if (pages > (long)DIRTY_POLL_THRESH) {
			pages = (long)DIRTY_POLL_THRESH;
			// Safe to divide: pages above the threshold implies a nonzero dirty_ratelimit.
			t = (long)(HZ * DIRTY_POLL_THRESH / dirty_ratelimit);
		}
	}
	// The batch was sized by the base rate; if the task's actual rate would stretch it beyond
	// max_pause, it is cut to fit.
	long pause = HZ * pages / ((long)task_ratelimit + 1);
	if (pause > max_pause) {
		t = max_pause;
		pages = (long)(task_ratelimit * (unsigned long)t / roundup_pow_of_two(HZ));
	}
	*nr_dirtied_pause = (int)pages;
	return pages >= (long)DIRTY_POLL_THRESH ? 1 + t / 2 : t;
}

void balance_dirty_pages(struct bdi_writeback *wb, unsigned long pages_dirtied)
{
	struct dirty_limit_calc gcalc;
	global_calc_init(&gcalc, wb);
	struct dirty_limit_calc *calc = &gcalc;
	bool dirty_exceeded = false;
	unsigned long task_ratelimit, dirty_ratelimit;
	unsigned long nr_reclaimable;
	long period, pause, max_pause, min_pause;
	int nr_dirtied_pause;
	struct backing_dev_info *bdi = wb->bdi;
	bool strictlimit = bdi->capabilities & BDI_CAP_STRICTLIMIT;
	// Lets wb_bandwidth_update recognise a sample that began before this call, after an idle
	// spell.
	unsigned long start_time = jiffies;

	for (;;) {
		unsigned long now = jiffies;
		nr_reclaimable = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS);
		gcalc.avail_pages = dirtyable_memory_global();
		gcalc.dirty_pages = nr_reclaimable + global_node_page_state(NR_WRITEBACK);
		domain_dirty_thresholds(&gcalc);

		unsigned long dirty, thresh, bg_thresh;
		// A strict-limit device is held to its own share even while the domain is far below its
		// limits, so the share is needed before the free-run test.
		if (unlikely(strictlimit)) {
			wb_dirty_thresholds(&gcalc);
			dirty = gcalc.wb_dirty_pages;
			thresh = gcalc.wb_limit_pages;
			bg_thresh = gcalc.wb_bg_limit_pages;
		} else {
			dirty = gcalc.dirty_pages;
			thresh = gcalc.limit_pages;
			bg_thresh = gcalc.bg_limit_pages;
		}

		// Below the free-run ceiling nobody waits; the next check comes after a poll
		// interval that grows with the square root of the distance to the limit.
		if (dirty <= dirty_freerun_ceiling(thresh, bg_thresh)) {
			current->dirty_paused_when = now;
			current->nr_dirtied = 0;
			current->nr_dirtied_pause = (int)dirty_poll_interval(dirty, thresh);
			break;
		}

		// A waiting task writes nothing itself; the flusher must be running or the dirty count
		// would not fall.
		if (unlikely(!writeback_in_progress(wb)))
			wb_start_background_writeback(wb);

		if (!strictlimit)
			wb_dirty_thresholds(&gcalc);
		// The flag makes balance_dirty_pages_ratelimited check more often for this device.
		dirty_exceeded = (gcalc.wb_dirty_pages > gcalc.wb_limit_pages) &&
				 ((gcalc.dirty_pages > gcalc.limit_pages) || strictlimit);
		wb_throttle_position(&gcalc);
		if (dirty_exceeded && !wb->dirty_exceeded)
			wb->dirty_exceeded = 1;

		// An unlocked test keeps the lock out of most passes; wb_bandwidth_update looks at the
		// elapsed time again under it.
		if (time_is_before_jiffies(wb->bw_time_stamp + BANDWIDTH_INTERVAL)) {
			spin_lock(&wb->list_lock);
			wb_bandwidth_update(&gcalc, start_time, true);
			spin_unlock(&wb->list_lock);
		}

		dirty_ratelimit = wb->dirty_ratelimit;
		task_ratelimit = (unsigned long)((u64)dirty_ratelimit * calc->position >> RATELIMIT_CALC_SHIFT);
		max_pause = (long)wb_pause_max(wb, calc->wb_dirty_pages);
		min_pause = wb_pause_min(wb, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);

		// No rate means no period to compute: sleep the maximum, then go round again.
		if (unlikely(task_ratelimit == 0)) {
			period = max_pause;
			pause = max_pause;
		} else {
			// At HZ 250, 32 pages at 400 a second cost 20 jiffies; if 5 have passed since the last
			// pause, 15 remain.
			period = (long)(HZ * pages_dirtied / task_ratelimit);
			pause = period;
			// Time spent thinking since the last pause counts as paid.
			if (current->dirty_paused_when)
				pause -= (long)(now - current->dirty_paused_when);
			if (pause < min_pause) {
				if (pause < -HZ) {
					// More than a second of credit is not kept: a task idle that
					// long would otherwise dirty at full speed for as long.
					current->dirty_paused_when = now;
					current->nr_dirtied = 0;
				} else if (period) {
					// Too short to sleep: the cost is carried over by moving the reference time
					// forward, so the next pause comes out longer by this period.
					current->dirty_paused_when += (unsigned long)period;
					current->nr_dirtied = 0;
				} else if (current->nr_dirtied_pause <= (int)pages_dirtied) {
					// The batch cost less than a jiffy and cannot be billed. nr_dirtied is kept
					// and the interval raised, so that a larger batch is measured next time.
					current->nr_dirtied_pause += (int)pages_dirtied;
				}
				break;
			}
			if (unlikely(pause > max_pause)) {
				// The excess is carried over too: a pause of 70 with a maximum of 50 sleeps 50 and
				// sets dirty_paused_when 20 jiffies further ahead, which lengthens the next pause.
				now += (unsigned long)min(pause - max_pause, max_pause);
				pause = max_pause;
			}
		}

		// The state must be set before the sleep; killable lets a fatal signal end it.
		__set_current_state(TASK_KILLABLE);
		wb->dirty_sleep = now;
		io_schedule_timeout(pause);
		current->dirty_paused_when = now + (unsigned long)pause;
		current->nr_dirtied = 0;
		current->nr_dirtied_pause = nr_dirtied_pause;

		// One pause pays for the batch. Only a task with a rate of 0 stays in the loop.
		if (task_ratelimit)
			break;
		// A nearly clean device lets its writers go even when another one is stuck.
		if (calc->wb_dirty_pages <= wb_stat_error())
			break;
		// A killed task has to get out and exit even if the device makes no progress.
		if (fatal_signal_pending(current))
			break;
	}

	if (!dirty_exceeded && wb->dirty_exceeded)
		wb->dirty_exceeded = 0;
	if (writeback_in_progress(wb))
		return;
	// In laptop mode background writeback is started from here only when a task gets past the
	// free-run test above.
	if (laptop_mode)
		return;
	if (nr_reclaimable > gcalc.bg_limit_pages)
		wb_start_background_writeback(wb);
}

} // namespace

void wb_update_bandwidth(struct bdi_writeback *wb, unsigned long start_time)
{
	struct dirty_limit_calc gcalc;
	global_calc_init(&gcalc, wb);
	// The calc holds no thresholds, so the rate limit must not be updated from it.
	wb_bandwidth_update(&gcalc, start_time, false);
}

void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
	struct inode *inode = mapping->host;
	struct backing_dev_info *bdi = inode_to_bdi(inode);
	if (!bdi_cap_account_dirty(bdi))
		return;
	struct bdi_writeback *wb = &bdi->wb;

	int ratelimit = current->nr_dirtied_pause;
	// 32 KB in pages, 8 with 4 KB pages, while the device is over its limit.
	if (wb->dirty_exceeded)
		ratelimit = min(ratelimit, 32 >> (PAGE_SHIFT - 10));

	// Both per-CPU pointers are valid only while the task cannot move to another CPU. Preemption
	// is back on before balance_dirty_pages, which may sleep.
	preempt_disable();
	// A task that dirties on many CPUs is forced through the check once a CPU saw enough.
	int *p = this_cpu_ptr(&cpu_dirtied_count);
	if (unlikely(current->nr_dirtied >= ratelimit))
		*p = 0;
	else if (unlikely(*p >= (int)cpu_ratelimit_pages)) {
		*p = 0;
		// 0 makes the last test true whatever the task's own count, and skips the leak step.
		ratelimit = 0;
	}
	// Pages dirtied by tasks that exited unthrottled are charged to whoever comes next.
	p = this_cpu_ptr(&dirty_throttle_leaks);
	if (*p > 0 && current->nr_dirtied < ratelimit) {
		// Takes only enough to reach the limit: with 50 leaked pages, a count of 10 and a limit of
		// 32, 22 are charged, 28 stay, and the check runs.
		int nr_pages_dirtied = min(*p, ratelimit - current->nr_dirtied);
		*p -= nr_pages_dirtied;
		current->nr_dirtied += nr_pages_dirtied;
	}
	preempt_enable();

	if (unlikely(current->nr_dirtied >= ratelimit))
		balance_dirty_pages(wb, (unsigned long)current->nr_dirtied);
}

/* ---- settings ---- */

void writeback_set_ratelimit(void)
{
	unsigned long background_thresh, dirty_thresh;
	global_dirty_limits(&background_thresh, &dirty_thresh);
	// Set directly, up or down, without the gradual fall of domain_limit_follow.
	global_wb_domain.dirty_limit = dirty_thresh;
	// All CPUs together may dirty about 1/32 of the threshold between forced checks: 200,000 pages
	// on 8 CPUs give 781 each, and never fewer than 16.
	unsigned long ratelimit_pages = dirty_thresh / (num_online_cpus() * 32);
	if (ratelimit_pages < 16)
		ratelimit_pages = 16;
	cpu_ratelimit_pages = ratelimit_pages;
}

namespace {

int writeback_ratelimit_cpu_cb(unsigned int cpu)
{
	(void)cpu;
	writeback_set_ratelimit();
	// Always succeeds, so it never holds up a CPU coming or going.
	return 0;
}

int zero;
int one_hundred = 100;
unsigned long one_ul = 1;
unsigned long dirty_bytes_min = 2 * PAGE_SIZE;

} // namespace

struct ctl_table vm_writeback_table[] = {
	{"dirty_background_ratio", &dirty_background_ratio, sizeof(int), 0644, NULL, dirty_background_ratio_handler, nullptr,
	 &zero, &one_hundred},
	{"dirty_background_bytes", &dirty_background_bytes, sizeof(unsigned long), 0644, NULL,
	 dirty_background_bytes_handler, nullptr, &one_ul, NULL},
	{"dirty_ratio", &vm_dirty_ratio, sizeof(int), 0644, NULL, dirty_ratio_handler, nullptr, &zero, &one_hundred},
	{"dirty_bytes", &vm_dirty_bytes, sizeof(unsigned long), 0644, NULL, dirty_bytes_handler, nullptr, &dirty_bytes_min,
	 NULL},
	{"dirty_writeback_centisecs", &dirty_writeback_interval, sizeof(dirty_writeback_interval), 0644, NULL,
	 dirty_writeback_centisecs_handler, nullptr, NULL, NULL},
	{"dirty_expire_centisecs", &dirty_expire_interval, sizeof(dirty_expire_interval), 0644, NULL,
	 proc_dointvec_minmax, nullptr, &zero, NULL},
	{"dirtytime_expire_seconds", &dirtytime_expire_interval, sizeof(dirtytime_expire_interval), 0644, NULL,
	 dirtytime_interval_handler, nullptr, &zero, NULL},
	{},
};

int dirty_background_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	// Only a successful write clears the byte setting, which would otherwise keep overriding the
	// new ratio.
	if (ret == 0 && write)
		dirty_background_bytes = 0;
	return ret;
}

int dirty_background_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		dirty_background_ratio = 0;
	return ret;
}

int dirty_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int old_ratio = vm_dirty_ratio;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
		writeback_set_ratelimit();
		vm_dirty_bytes = 0;
	}
	return ret;
}

int dirty_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned long old_bytes = vm_dirty_bytes;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	// Writing the value already in force changes nothing, neither the ratio nor the limits.
	if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
		writeback_set_ratelimit();
		vm_dirty_ratio = 0;
	}
	return ret;
}

int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	unsigned int old_interval = dirty_writeback_interval;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	// A new period applies at once; 0 turns periodic writeback off.
	if (ret == 0 && write && dirty_writeback_interval && dirty_writeback_interval != old_interval)
		wakeup_flusher_threads(WB_REASON_PERIODIC);
	return ret;
}

/* ---- laptop mode ---- */

void laptop_mode_timer_fn(struct timer_list *t)
{
	struct backing_dev_info *backing_dev_info = container_of(t, struct backing_dev_info, laptop_mode_wb_timer);
	wakeup_flusher_threads_bdi(backing_dev_info, WB_REASON_LAPTOP_TIMER);
}

void laptop_io_completion(struct backing_dev_info *info)
{
	// Each completion pushes the timer back, so it fires only after laptop_mode jiffies without
	// one.
	mod_timer(&info->laptop_mode_wb_timer, jiffies + (unsigned long)laptop_mode);
}

void laptop_sync_completion(void)
{
	// RCU keeps the list walkable while devices come and go.
	rcu_read_lock();
	struct backing_dev_info *bdi;
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
		del_timer(&bdi->laptop_mode_wb_timer);
	rcu_read_unlock();
}

/* ---- start-up ---- */

void page_writeback_setup(void)
{
	static bool done;
	// A second run would zero a domain whose timer and counters are in use.
	if (done)
		return;
	done = true;
	if (wb_domain_init(&global_wb_domain, GFP_KERNEL))
		panic("page_writeback_setup: no memory for the global dirty domain");
	// The callback does the same whichever CPU it names: once for the CPUs already online.
	cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/writeback:online", writeback_ratelimit_cpu_cb, NULL);
	// Has to follow wb_domain_init, which zeroes the dirty_limit set here.
	writeback_set_ratelimit();
	// A CPU that has gone lowers the online count, so the per-CPU limit is worked out again.
	cpuhp_setup_state(CPUHP_MM_WRITEBACK_DEAD, "mm/writeback:dead", NULL, writeback_ratelimit_cpu_cb);
}
