// The load average. Each CPU folds the change of its active count into one global sum on
// its own tick; the CPU that advances jiffies samples the sum ten ticks after each
// LOAD_FREQ period, once every CPU has folded. CPUs that stop their tick fold into one of
// two idle slots instead, picked so that a fold after the sample time feeds the next one.
#include "sched.h"

#include <ombri/atomic.h>
#include <ombri/barrier.h>
#include <ombri/loadavg.h>

unsigned long avenrun[3];
unsigned long load_avg_next_sample;

namespace {
long load_active_total;
long idle_fold_delta[2];
int idle_fold_index;

int idle_write_index(void)
{
	int i = READ_ONCE(idle_fold_index);
	smp_rmb();
	if (!time_before(jiffies, READ_ONCE(load_avg_next_sample)))
		i++;
	return i & 1;
}

long idle_fold_take(void)
{
	int i = READ_ONCE(idle_fold_index) & 1;
	if (!__atomic_load_n(&idle_fold_delta[i], __ATOMIC_RELAXED))
		return 0;
	return __atomic_full(__atomic_exchange_n(&idle_fold_delta[i], 0, __ATOMIC_SEQ_CST));
}

unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
	unsigned long result = 1UL << frac_bits;
	while (n) {
		if (n & 1) {
			result *= x;
			result += 1UL << (frac_bits - 1);
			result >>= frac_bits;
		}
		n >>= 1;
		if (!n)
			break;
		x *= x;
		x += 1UL << (frac_bits - 1);
		x >>= frac_bits;
	}
	return result;
}

unsigned long active_fixed(void)
{
	long active = __atomic_load_n(&load_active_total, __ATOMIC_RELAXED);
	return active > 0 ? (unsigned long)active * FIXED_1 : 0;
}
} // namespace

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = (avenrun[i] + offset) << shift;
}

// A rising average rounds up and a falling one down, so a constant load is reached exactly.
unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	unsigned long newload = load * exp + active * (FIXED_1 - exp);
	if (active >= load)
		newload += FIXED_1 - 1;
	return newload / FIXED_1;
}

unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n)
{
	return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}

long load_fold_active(struct rq *rq, long adjust)
{
	long nr_active = (long)rq->nr_running - adjust + (long)rq->nr_uninterruptible;
	long delta = 0;
	if (nr_active != rq->load_active_count) {
		delta = nr_active - rq->load_active_count;
		rq->load_active_count = nr_active;
	}
	return delta;
}

void load_fold_on_tick(struct rq *rq)
{
	if (time_before(jiffies, rq->load_sample_due))
		return;
	long delta = load_fold_active(rq, 0);
	if (delta)
		__atomic_add_fetch(&load_active_total, delta, __ATOMIC_RELAXED);
	rq->load_sample_due += LOAD_FREQ;
}

// A CPU going down folds its count at once: it takes no further ticks. Its caller, the
// dying CPU's stopper, is not counted.
void load_fold_dying_cpu(struct rq *rq)
{
	long delta = load_fold_active(rq, 1);
	if (delta)
		__atomic_add_fetch(&load_active_total, delta, __ATOMIC_RELAXED);
}

void calc_load_nohz_start(void)
{
	long delta = load_fold_active(this_rq(), 0);
	if (delta)
		__atomic_add_fetch(&idle_fold_delta[idle_write_index()], delta, __ATOMIC_RELAXED);
}

void calc_load_nohz_stop(void)
{
	struct rq *rq = this_rq();
	rq->load_sample_due = READ_ONCE(load_avg_next_sample);
	if (time_before(jiffies, rq->load_sample_due))
		return;
	if (time_before(jiffies, rq->load_sample_due + 10))
		rq->load_sample_due += LOAD_FREQ;
}

void calc_global_load(unsigned long ticks)
{
	(void)ticks;
	unsigned long sample = READ_ONCE(load_avg_next_sample);
	if (time_before(jiffies, sample + 10))
		return;
	long delta = idle_fold_take();
	if (delta)
		__atomic_add_fetch(&load_active_total, delta, __ATOMIC_RELAXED);
	unsigned long active = active_fixed();
	avenrun[0] = calc_load(avenrun[0], EXP_1, active);
	avenrun[1] = calc_load(avenrun[1], EXP_5, active);
	avenrun[2] = calc_load(avenrun[2], EXP_15, active);
	WRITE_ONCE(load_avg_next_sample, sample + LOAD_FREQ);
	// After a long tickless stretch the missed samples decay in one step.
	if (!time_before(jiffies, load_avg_next_sample + 10)) {
		unsigned long missed = jiffies - load_avg_next_sample - 10;
		unsigned int n = (unsigned int)(1 + missed / LOAD_FREQ);
		active = active_fixed();
		avenrun[0] = calc_load_n(avenrun[0], EXP_1, active, n);
		avenrun[1] = calc_load_n(avenrun[1], EXP_5, active, n);
		avenrun[2] = calc_load_n(avenrun[2], EXP_15, active, n);
		WRITE_ONCE(load_avg_next_sample, load_avg_next_sample + n * LOAD_FREQ);
	}
	// The new sample time is visible before the index flips.
	smp_wmb();
	WRITE_ONCE(idle_fold_index, idle_fold_index + 1);
}

void load_avg_init(void)
{
	load_avg_next_sample = jiffies + LOAD_FREQ;
	load_active_total = 0;
	idle_fold_delta[0] = idle_fold_delta[1] = 0;
	idle_fold_index = 0;
	avenrun[0] = avenrun[1] = avenrun[2] = 0;
}
