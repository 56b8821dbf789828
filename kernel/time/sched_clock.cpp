// The scheduler clock. Readers pick one of two snapshots by the parity of a sequence
// count, so an update that interrupts a reader on the same CPU never leaves it without a
// consistent copy.
#include <ombri/sched_clock.h>
#include <ombri/barrier.h>
#include <ombri/bug.h>
#include <ombri/clocksource.h>
#include <ombri/hrtimer.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/ktime.h>
#include <ombri/printk.h>
#include <ombri/seqlock.h>
#include <ombri/timekeeping.h>

// Turns a counter into nanoseconds: a reading is the epoch's nanoseconds plus the counter's masked
// advance since the epoch, scaled by mult and shift. sched_clock_register can swap in another
// counter that is no slower, and an hrtimer, first started by generic_sched_clock_init, keeps
// moving the epoch forward so the advance stays within range. Around suspend the reader is
// replaced by one that returns the epoch itself, which holds the clock still.
struct sched_clock_state {
	seqcount_t seq;
	struct sched_clock_snapshot snapshot[2];
	ktime_t wrap_interval;
	u64 rate;
	u64 (*actual_read)(void);
} __attribute__((aligned(64)));

static u64 jiffies_sched_read(void)
{
	return (u64)(jiffies - INITIAL_JIFFIES);
}

// The zero counter_mask makes the advance zero, so sched_clock returns 0 until the first
// registration installs a real mask.
static constinit struct sched_clock_state cd = {
	.seq = SEQCNT_ZERO(cd.seq),
	.snapshot = { { .epoch_ns = 0, .epoch_cycles = 0, .counter_mask = 0,
			.read_counter = jiffies_sched_read, .mult = NSEC_PER_SEC / HZ, .shift = 0 },
		      {} },
	.wrap_interval = 0,
	.rate = 0,
	.actual_read = jiffies_sched_read,
};

static struct hrtimer sched_clock_wrap_timer;

// -1 lets registration decide by rate, 1 MHz or more turning it on; registration leaves 0 alone.
int sched_clock_irqtime = -1;

static inline u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift)
{
	// With mult 1 << 28 and shift 24 a cycle is 16 ns, so 3 cycles give 48. The product has to fit
	// in 64 bits, which limits how far the epoch may lag.
	return (cyc * mult) >> shift;
}

u64 sched_clock(void)
{
	u64 res;
	unsigned int seq;

	do {
		seq = raw_read_seqcount(&cd.seq);
		const struct sched_clock_snapshot *rd = &cd.snapshot[seq & 1];
		// Masking after the subtraction keeps the advance right across a wrap: on an 8-bit
		// counter, epoch 250 and reading 4 give (4 - 250) & 255 = 10.
		u64 cyc = (rd->read_counter() - rd->epoch_cycles) & rd->counter_mask;
		res = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
	} while (read_seqcount_retry(&cd.seq, seq));
	return res;
}

// Readers move to the odd copy while the even one is rewritten, then back.
static void update_clock_read_data(const struct sched_clock_snapshot *rd)
{
	// The count is even on entry, so new readers pick copy 0 and copy 1 is free to change.
	cd.snapshot[1] = *rd;
	raw_write_seqcount_latch(&cd.seq);
	cd.snapshot[0] = *rd;
	raw_write_seqcount_latch(&cd.seq);
}

static void update_sched_clock(void)
{
	struct sched_clock_snapshot rd = cd.snapshot[0];
	u64 cyc = cd.actual_read();
	u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cycles) & rd.counter_mask, rd.mult, rd.shift);

	rd.epoch_ns = ns;
	rd.epoch_cycles = cyc;
	update_clock_read_data(&rd);
}

static enum hrtimer_restart sched_clock_poll(struct hrtimer *hrt)
{
	update_sched_clock();
	hrtimer_forward(hrt, ktime_get(), cd.wrap_interval);
	return HRTIMER_RESTART;
}

void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate)
{
	u64 res, wrap, new_mask, new_epoch, cyc, ns;
	u32 new_mult, new_shift;
	unsigned long r, flags;
	char r_unit;
	struct sched_clock_snapshot rd;

	// A slower counter would coarsen a clock that already has a finer one.
	if (cd.rate > rate)
		return;

	local_irq_save(flags);

	clocks_calc_mult_shift(&new_mult, &new_shift, (u32)rate, NSEC_PER_SEC, 3600);
	new_mask = CLOCKSOURCE_MASK(bits);
	cd.rate = rate;
	wrap = clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, NULL);
	cd.wrap_interval = (ktime_t)wrap;

	// Continue from where the old counter stands so the clock never steps back.
	new_epoch = read();
	cyc = cd.actual_read();
	ns = cd.snapshot[0].epoch_ns +
	     cyc_to_ns((cyc - cd.snapshot[0].epoch_cycles) & cd.snapshot[0].counter_mask,
		       cd.snapshot[0].mult, cd.snapshot[0].shift);
	cd.actual_read = read;

	rd.read_counter = read;
	rd.mult = new_mult;
	rd.shift = new_shift;
	rd.counter_mask = new_mask;
	rd.epoch_cycles = new_epoch;
	rd.epoch_ns = ns;
	update_clock_read_data(&rd);

	// The function is null until generic_sched_clock_init has run, and that starts the timer
	// itself.
	if (sched_clock_wrap_timer.function)
		hrtimer_start(&sched_clock_wrap_timer, cd.wrap_interval, HRTIMER_MODE_REL_HARD);

	r = rate;
	if (r >= 4000000) {
		r /= 1000000;
		r_unit = 'M';
	} else if (r >= 1000) {
		r /= 1000;
		r_unit = 'k';
	} else {
		r_unit = ' ';
	}

	res = cyc_to_ns(1ULL, new_mult, new_shift);
	pr_info("sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n",
		bits, r, r_unit, res, wrap);

	if (sched_clock_irqtime > 0 || (sched_clock_irqtime == -1 && rate >= 1000000))
		sched_clock_irqtime = 1;

	local_irq_restore(flags);
}

void generic_sched_clock_init(void)
{
	// If no other counter has been registered, jiffies gets a 64-bit mask here and the clock
	// begins to move.
	if (cd.actual_read == jiffies_sched_read)
		sched_clock_register(jiffies_sched_read, 64, HZ);

	update_sched_clock();

	hrtimer_init(&sched_clock_wrap_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	sched_clock_wrap_timer.function = sched_clock_poll;
	hrtimer_start(&sched_clock_wrap_timer, cd.wrap_interval, HRTIMER_MODE_REL_HARD);
}

// While suspended the clock stands at the epoch of whichever copy the reader picked.
static u64 suspended_sched_clock_read(void)
{
	unsigned int seq = raw_read_seqcount(&cd.seq);
	return cd.snapshot[seq & 1].epoch_cycles;
}

int sched_clock_on_suspend(void)
{
	struct sched_clock_snapshot *rd = &cd.snapshot[0];

	update_sched_clock();
	pr_info("suspend ns:%17llu      suspend cycles:%17llu\n", rd->epoch_ns, rd->epoch_cycles);
	// The timer has to stop before the reader is swapped: its update reads the real counter and
	// would move the epoch.
	hrtimer_cancel(&sched_clock_wrap_timer);
	rd->read_counter = suspended_sched_clock_read;
	return 0;
}

void sched_clock_on_resume(void)
{
	struct sched_clock_snapshot *rd = &cd.snapshot[0];

	// The epoch takes the current count before the real reader returns. With 1000 cycles at
	// suspend and 9000 now, the 8000 in between are dropped and the clock goes on from the same
	// epoch_ns.
	rd->epoch_cycles = cd.actual_read();
	hrtimer_start(&sched_clock_wrap_timer, cd.wrap_interval, HRTIMER_MODE_REL_HARD);
	pr_info("resume cycles:%17llu\n", rd->epoch_cycles);
	rd->read_counter = cd.actual_read;
}
