// Flexible proportions. A new period ages only the global count; each source catches up
// with the periods it missed the next time it is counted or asked for its fraction.
#include <ombri/flex_proportions.h>
#include <ombri/cpumask.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>

// Measures what share of recent events came from one source, with older events halved for each
// period that passes. Counting an event first ages the source to the current period, then raises
// its own count and the global one; a fraction is the first over the second. The sequence count
// lets readers retry when a period change overlaps them. Sources come with a plain counter or a
// per-CPU one, and both kinds work against the same global state. The global count starts at 1, so
// the denominator begins nonzero.
int fprop_global_init(struct fprop_global *p, gfp_t gfp)
{
	p->period = 0;
	int err = percpu_counter_init(&p->events, 1, gfp);
	if (err)
		return err;
	seqcount_init(&p->sequence);
	return 0;
}

void fprop_global_destroy(struct fprop_global *p)
{
	percpu_counter_destroy(&p->events);
}

bool fprop_new_period(struct fprop_global *p, int periods)
{
	unsigned long flags;
	// A reader interrupting this CPU inside the write section would wait forever for the sequence
	// to become even.
	local_irq_save(flags);
	s64 events = percpu_counter_sum(&p->events);
	if (events <= 1) {
		local_irq_restore(flags);
		return false;
	}
	write_seqcount_begin(&p->sequence);
	// Subtract rather than set, so that events counted meanwhile are kept.
	if (periods < 64)
		events -= events >> periods;
	// With 100 events and 2 periods, events is now 100 - 25 = 75, and taking that away leaves 25.
	// From 64 periods on, the whole sum goes.
	percpu_counter_add(&p->events, -events);
	p->period += (unsigned int)periods;
	write_seqcount_end(&p->sequence);
	local_irq_restore(flags);
	return true;
}

int fprop_local_init_single(struct fprop_local_single *pl)
{
	pl->events = 0;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_single(struct fprop_local_single *pl) { (void)pl; }

namespace {

void fprop_reflect_period_single(struct fprop_global *p, struct fprop_local_single *pl)
{
	unsigned int period = p->period;
	if (pl->period == period)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pl->lock, flags);
	if (pl->period >= period) { // aged by somebody else meanwhile
		raw_spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}
	unsigned int d = period - pl->period;
	// Halves once per missed period: 40 events after 3 periods become 5. A shift by the word width
	// or more is undefined, hence the 0.
	pl->events = d < BITS_PER_LONG ? pl->events >> d : 0;
	pl->period = period;
	raw_spin_unlock_irqrestore(&pl->lock, flags);
}

// The per-CPU batch of the sources' counters.
s32 prop_batch() { return 8 * (1 + ilog2(num_possible_cpus())); }

void fprop_reflect_period_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	unsigned int period = p->period;
	if (pl->period == period)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pl->lock, flags);
	if (pl->period >= period) {
		raw_spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}
	unsigned int d = period - pl->period;
	if (d < 64) {
		s64 val = percpu_counter_read(&pl->events);
		// The rough value may be all slack: count exactly when it is that small.
		if (val < (s64)num_online_cpus() * prop_batch())
			val = percpu_counter_sum(&pl->events);
		// Adding the difference keeps increments made meanwhile: 40 aged by 2 periods adds -30 and
		// leaves 10.
		percpu_counter_add_batch(&pl->events, -val + (val >> d), prop_batch());
	} else {
		percpu_counter_set(&pl->events, 0);
	}
	pl->period = period;
	raw_spin_unlock_irqrestore(&pl->lock, flags);
}

// The fraction at most 1 and the denominator positive, despite per-CPU approximation.
void clamp_fraction(unsigned long *num, unsigned long *den)
{
	if (*den <= *num) {
		if (*num)
			*den = *num;
		else
			*den = 1;
	}
}

} // namespace

void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl)
{
	// Aging comes first, or the new event would be halved along with the old ones.
	fprop_reflect_period_single(p, pl);
	pl->events++;
	percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
			   unsigned long *numerator, unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;
	do {
		seq = read_seqcount_begin(&p->sequence);
		fprop_reflect_period_single(p, pl);
		num = (s64)pl->events;
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));
	*numerator = (unsigned long)num;
	*denominator = (unsigned long)den;
	clamp_fraction(numerator, denominator);
}

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp)
{
	int err = percpu_counter_init(&pl->events, 0, gfp);
	if (err)
		return err;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_percpu(struct fprop_local_percpu *pl)
{
	percpu_counter_destroy(&pl->events);
}

void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	fprop_reflect_period_percpu(p, pl);
	percpu_counter_add_batch(&pl->events, 1, prop_batch());
	percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
			   unsigned long *numerator, unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;
	// The retry keeps both counts from straddling a period change.
	do {
		seq = read_seqcount_begin(&p->sequence);
		fprop_reflect_period_percpu(p, pl);
		num = percpu_counter_read_positive(&pl->events);
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));
	*numerator = (unsigned long)num;
	*denominator = (unsigned long)den;
	clamp_fraction(numerator, denominator);
}

void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac)
{
	if (unlikely(max_frac < (int)FPROP_FRAC_BASE)) {
		unsigned long numerator, denominator;
		fprop_fraction_percpu(p, pl, &numerator, &denominator);
		// max_frac is a fixed-point share with FPROP_FRAC_SHIFT fraction bits. If it stands for
		// one half and the denominator is 1000, a source at 501 has its event dropped from both
		// counters, while one at 500 is still counted.
		if (numerator > ((denominator * (unsigned long)max_frac) >> FPROP_FRAC_SHIFT))
			return;
	}
	__fprop_inc_percpu(p, pl);
}
