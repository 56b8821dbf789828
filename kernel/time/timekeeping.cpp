// Timekeeping: the selected clocksource turned into the system clocks. Writers work on
// the published timekeeper (or the shadow copy) under timekeeping_lock and the sequence
// count; readers retry on a changed count, NMI-safe readers use a two-copy latch.
#include <ombri/timekeeping.h>
#include <ombri/stop_machine.h>
#include <ombri/timekeeper_internal.h>
#include <ombri/clocksource.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/random.h>
#include <ombri/sched_clock.h>
#include <ombri/seqlock.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/tick.h>
#include <ombri/timex.h>

// Turns counter reads into monotonic, wall, boot, TAI and raw time, and keeps these clocks going
// across ticks, settings, suspends and clocksource changes. The tick path accumulates elapsed
// cycles in tk_shadow, steers the multiplier and copies the result over the live timekeeper;
// writers such as do_settimeofday64 change the live one and mirror it into the shadow. Either way
// tk_publish derives the bases to which readers add fresh cycles. Ordinary readers loop on
// timekeeper_core.seq, while the fast ones use latched copies. timekeeping_init must run before
// the ordinary readers, since it installs the first clocksource.
enum tk_action {
	TK_CLEAR_NTP = 1,
	// Copies the live timekeeper into tk_shadow. A writer that changed the live one needs this, or
	// the next tick would copy stale shadow state over its change.
	TK_MIRROR = 2,
	TK_CLOCK_WAS_SET = 4,
};
static constexpr unsigned int TK_UPDATE_ALL = TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET;

// TK_ADV_TICK gives up when less than one interval has passed; TK_ADV_FREQ carries on regardless,
// so that a new frequency is applied at once.
enum tk_advance_mode { TK_ADV_TICK, TK_ADV_FREQ };

static struct {
	seqcount_t seq;
	struct timekeeper timekeeper;
} timekeeper_core __aligned(64);

static DEFINE_RAW_SPINLOCK(timekeeping_lock);
// Working copy for tk_advance. The long accumulation runs here, outside the sequence count, so
// readers retry only during the short publish and copy.
static struct timekeeper tk_shadow;

// Two copies of a read base. The low bit of seq picks the copy a reader uses, so one of them is
// complete while the other is being rewritten.
struct tk_fast_reader {
	seqcount_t seq;
	struct tk_read_base base[2];
};

static struct tk_fast_reader fast_mono_reader, fast_raw_reader;

int timekeeping_suspended;
static bool persistent_clock_seen;
// True from tk_suspend until some source has accounted for the time asleep;
// timekeeping_rtc_skipresume reports the opposite.
static bool suspend_timing_pending;
static struct timespec64 suspend_wall_time;
static struct timespec64 suspend_drift_ref;

// While suspended, the fast readers see this clock: the counter as it was at suspend.
static u64 suspend_cycles;
static u64 suspended_clock_read(struct clocksource *cs)
{
	(void)cs;
	return suspend_cycles;
}
static struct clocksource suspended_clock = { .read = suspended_clock_read, .mask = ~0ULL };

#define tk_core_tk (&timekeeper_core.timekeeper)

static long tk_labs(long v)
{
	return v < 0 ? -v : v;
}

// The pointer is loaded once, so the read callback and its argument belong to the same clocksource
// even if the clock is being switched.
static u64 tk_clock_read(const struct tk_read_base *tkr)
{
	struct clocksource *clock = READ_ONCE(tkr->clock);
	return clock->read(clock);
}

// The mask makes the subtraction right across a counter wrap: with mask 0xff, cycle_last 250 and
// cycles 5 the delta is 11. The fraction is added before the shift so that no part of a nanosecond
// is lost: delta 100, mult 512, shift 8 and xtime_nsec 256 give (51200 + 256) >> 8 = 201 ns.
static u64 tk_cycles_to_ns(const struct tk_read_base *tkr, u64 cycles)
{
	u64 delta = (cycles - tkr->cycle_last) & tkr->mask;
	return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
}

static u64 tk_get_ns(const struct tk_read_base *tkr)
{
	return tk_cycles_to_ns(tkr, tk_clock_read(tkr));
}

// Wall time as of the last update, without reading the counter. Writers call tk_forward_now first
// when they need the present time.
static struct timespec64 tk_xtime(const struct timekeeper *tk)
{
	struct timespec64 ts = { (time64_t)tk->xtime_sec, (long)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift) };
	return ts;
}

// xtime_nsec holds nanoseconds shifted left by the clock's shift, so tkr_mono.shift must already
// be that of the current clocksource.
static void tk_set_xtime(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec = (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

// Moves whole seconds out of the shifted nanoseconds for both the wall and the raw clock. It does
// not call the NTP second handler, unlike tk_carry_seconds.
static void tk_normalize_xtime(struct timekeeper *tk)
{
	while (tk->tkr_mono.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_mono.shift)) {
		tk->tkr_mono.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec++;
	}
	while (tk->tkr_raw.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_raw.shift)) {
		tk->tkr_raw.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
		tk->raw_sec++;
	}
}

static void tk_xtime_add(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec += (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec += (u64)ts->tv_nsec << tk->tkr_mono.shift;
	tk_normalize_xtime(tk);
}

// Changes wall_to_monotonic and the offsets derived from it together. The negation has to be
// normalized: {-901 s, 400000000 ns} becomes {900 s, 600000000 ns}, so offs_real is 900.6 s.
// offs_tai is rebuilt because it sits on top of offs_real.
static void tk_store_wall_to_mono(struct timekeeper *tk, struct timespec64 wtm)
{
	struct timespec64 tmp;

	// offs_real is kept as the negated wall_to_monotonic; they must agree.
	set_normalized_timespec64(&tmp, -tk->wall_to_monotonic.tv_sec, -(s64)tk->wall_to_monotonic.tv_nsec);
	WARN_ON_ONCE(tk->offs_real != timespec64_to_ktime(tmp));
	tk->wall_to_monotonic = wtm;
	set_normalized_timespec64(&tmp, -wtm.tv_sec, -(s64)wtm.tv_nsec);
	tk->offs_real = timespec64_to_ktime(tmp);
	tk->offs_tai = tk->offs_real + ktime_set(tk->tai_offset, 0);
}

static void tk_set_tai_offset(struct timekeeper *tk, s32 tai_offset)
{
	tk->tai_offset = tai_offset;
	tk->offs_tai = tk->offs_real + ktime_set(tai_offset, 0);
}

// Adds time asleep to the boot clock's offset only. monotonic_to_boot is the same value as a
// timespec and must change with it.
static void tk_update_sleep_time(struct timekeeper *tk, ktime_t delta)
{
	tk->offs_boot += delta;
	tk->monotonic_to_boot = ktime_to_timespec64(tk->offs_boot);
}

// Rebuilds what depends on the clocksource: masks, cycle_last, interval lengths, shifts and
// multipliers. Callers that replace a running clock call tk_forward_now first, because cycles of
// the old counter mean nothing once cycle_last comes from the new one. NTP steering starts again
// from the clock's nominal mult.
static void tk_adopt_clocksource(struct timekeeper *tk, struct clocksource *clock)
{
	struct clocksource *old_clock = tk->tkr_mono.clock;

	++tk->cs_was_changed_seq;
	tk->tkr_mono.clock = clock;
	tk->tkr_mono.mask = clock->mask;
	tk->tkr_mono.cycle_last = tk_clock_read(&tk->tkr_mono);
	tk->tkr_raw.clock = clock;
	tk->tkr_raw.mask = clock->mask;
	tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

	// Cycles per NTP interval, rounded to the nearest.
	u64 ntpinterval = (u64)NTP_INTERVAL_LENGTH << clock->shift;
	// For example, ntpinterval 1000300 with mult 1000 gives 1000 cycles. Those are worth 1000000
	// shifted ns, and the remaining 300 is kept in xtime_remainder, so that the rounding can be
	// allowed for in the NTP error.
	u64 interval = (ntpinterval + clock->mult / 2) / clock->mult;
	// A counter slower than the NTP interval would round to zero cycles, and tk_ntp_adjust divides
	// by this value.
	if (!interval)
		interval = 1;
	tk->cycle_interval = interval;
	tk->xtime_interval = interval * clock->mult;
	tk->xtime_remainder = (s64)(ntpinterval - tk->xtime_interval);
	tk->raw_interval = interval * clock->mult;

	// The stored fractions are in units of the old shift and are rescaled to keep their value:
	// going from shift 8 to 10 multiplies them by 4. At boot there is no old clock and the
	// fractions are zero.
	if (old_clock) {
		int shift_change = (int)clock->shift - (int)old_clock->shift;
		if (shift_change < 0) {
			tk->tkr_mono.xtime_nsec >>= -shift_change;
			tk->tkr_raw.xtime_nsec >>= -shift_change;
		} else {
			tk->tkr_mono.xtime_nsec <<= shift_change;
			tk->tkr_raw.xtime_nsec <<= shift_change;
		}
	}
	tk->tkr_mono.shift = clock->shift;
	tk->tkr_raw.shift = clock->shift;
	tk->ntp_error = 0;
	// ntp_tick and ntp_error use NTP_SCALE_SHIFT fraction bits; this is the extra shift from clock
	// units to that scale.
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
	tk->tkr_mono.mult = clock->mult;
	tk->tkr_raw.mult = clock->mult;
	tk->ntp_err_mult = 0;
	tk->skip_second_overflow = 0;
}

// Accounts the cycles since the last accumulation, so that a writer starts from now.
static void tk_forward_now(struct timekeeper *tk)
{
	u64 cycle_now = tk_clock_read(&tk->tkr_mono);
	u64 delta = (cycle_now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;

	// Both bases take the same cycle_last, which lets one counter value be converted to wall and
	// raw time alike, as ktime_get_snapshot does. The delta has to be computed before this line.
	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;
	tk->tkr_mono.xtime_nsec += delta * tk->tkr_mono.mult;
	tk->tkr_raw.xtime_nsec += delta * tk->tkr_raw.mult;
	tk_normalize_xtime(tk);
}

static void tk_fast_publish(const struct tk_read_base *tkr, struct tk_fast_reader *tkf)
{
	// Readers move to the odd copy while the even one is rewritten, then back.
	raw_write_seqcount_latch(&tkf->seq);
	tkf->base[0] = *tkr;
	// base[0] is complete by now, so readers return to it while base[1] is brought up to date.
	raw_write_seqcount_latch(&tkf->seq);
	tkf->base[1] = tkf->base[0];
}

// NTP gives the leap time on the wall clock; subtracting offs_real makes it monotonic, as
// tk_now_and_offsets compares it. KTIME_MAX means none is pending and stays as it is, or it would
// turn into an ordinary time.
static void tk_update_leap_state(struct timekeeper *tk)
{
	tk->next_leap_ktime = ntp_next_leap_time();
	if (tk->next_leap_ktime != KTIME_MAX)
		tk->next_leap_ktime -= tk->offs_real;
}

// Derives the readers' fields from xtime_sec, wall_to_monotonic and the offsets, then hands them
// to the vsyscall data and the fast readers. Callers hold timekeeping_lock inside a
// timekeeper_core.seq write section.
static void tk_publish(struct timekeeper *tk, unsigned int action)
{
	if (action & TK_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_reset();
	}
	tk_update_leap_state(tk);

	u64 seconds = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	u32 nsec = (u32)tk->wall_to_monotonic.tv_nsec;
	// The base leaves out the fraction in xtime_nsec, which readers add along with their cycles.
	// With xtime_sec 1000 and wall_to_monotonic {-901 s, 400000000 ns} the base is 99.4 s.
	tk->tkr_mono.base = (ktime_t)(seconds * NSEC_PER_SEC + nsec);
	nsec += (u32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	// ktime_sec does include the fraction. Continuing the example, 0.7 s in xtime_nsec brings nsec
	// to 1100000000, so the seconds go from 99 to 100.
	if (nsec >= NSEC_PER_SEC)
		seconds++;
	tk->ktime_sec = seconds;
	tk->tkr_raw.base = (ktime_t)(tk->raw_sec * NSEC_PER_SEC);
	update_vsyscall(tk);

	// Must be set before the mono base is copied out, since ktime_get_real_fast_ns reads base_real
	// from that copy.
	tk->tkr_mono.base_real = tk->tkr_mono.base + tk->offs_real;
	tk_fast_publish(&tk->tkr_mono, &fast_mono_reader);
	tk_fast_publish(&tk->tkr_raw, &fast_raw_reader);
	if (action & TK_CLOCK_WAS_SET)
		tk->clock_was_set_seq++;
	// The source is the live timekeeper, so tk_advance, which passes the shadow itself, must not
	// ask for this: its fresh result would be overwritten. The set counter is raised beforehand so
	// that the shadow receives it too.
	if (action & TK_MIRROR)
		memcpy(&tk_shadow, tk_core_tk, sizeof(tk_shadow));
}

// Leap seconds arrive here: a non-zero answer of the NTP second handler steps the wall
// clock and the TAI offset, and the clock counts as set.
static unsigned int tk_carry_seconds(struct timekeeper *tk)
{
	u64 nsecps = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
	unsigned int clock_set = 0;

	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;
		// This second was already counted once and then borrowed back by tk_ntp_adjust. Calling
		// the NTP handler again would process the same second twice.
		if (unlikely(tk->skip_second_overflow)) {
			tk->skip_second_overflow = 0;
			continue;
		}
		int leap = ntp_second_tick((time64_t)tk->xtime_sec);
		if (unlikely(leap)) {
			// The wall clock steps by leap while wall_to_monotonic moves the other way, so
			// monotonic time does not jump. An inserted second has leap -1: the wall second
			// repeats and the TAI offset grows by one.
			tk->xtime_sec += (u64)(s64)leap;
			struct timespec64 ts = { leap, 0 };
			tk_store_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts));
			tk_set_tai_offset(tk, tk->tai_offset - leap);
			clock_set = TK_CLOCK_WAS_SET;
		}
	}
	return clock_set;
}

// Takes 2^shift intervals out of offset if that many fit, and otherwise returns offset unchanged
// so that the caller can try a smaller shift. cycle_last moves on by the same cycles that are
// turned into time, which keeps the readers' result continuous.
static u64 tk_accumulate_chunk(struct timekeeper *tk, u64 offset, int shift, unsigned int *clock_set)
{
	u64 interval = tk->cycle_interval << shift;

	if (offset < interval)
		return offset;
	offset -= interval;
	tk->tkr_mono.cycle_last += interval;
	tk->tkr_raw.cycle_last += interval;

	tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= tk_carry_seconds(tk);

	tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
	u64 snsec_per_sec = (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
	while (tk->tkr_raw.xtime_nsec >= snsec_per_sec) {
		tk->tkr_raw.xtime_nsec -= snsec_per_sec;
		tk->raw_sec++;
	}

	// The error grows by the time NTP wanted for these intervals and shrinks by what the clock
	// really advanced. A positive result means the clock is behind.
	tk->ntp_error += (s64)(tk->ntp_tick << shift);
	tk->ntp_error -= (s64)((tk->xtime_interval + (u64)tk->xtime_remainder) << (tk->ntp_error_shift + shift));
	return offset;
}

// Changes mult without a jump in the current time. The offset cycles not yet accumulated will be
// valued at the new mult, so the difference is taken from xtime_nsec: with offset 7 and mult going
// from 100 to 101, 7 * 101 - 7 is still 700. xtime_interval follows, as it is cycle_interval *
// mult.
static void tk_apply_adjustment(struct timekeeper *tk, s64 offset, s32 mult_adj)
{
	s64 interval = (s64)tk->cycle_interval;

	if (mult_adj == 0)
		return;
	if (mult_adj == -1) {
		interval = -interval;
		offset = -offset;
	} else if (mult_adj != 1) {
		interval *= mult_adj;
		offset *= mult_adj;
	}
	// A sum that wraps would leave a tiny mult and a nearly stopped clock, so the adjustment is
	// dropped and mult stays as it was.
	if (mult_adj > 0 && tk->tkr_mono.mult + (u32)mult_adj < (u32)mult_adj) {
		WARN_ON_ONCE(1);
		return;
	}
	tk->tkr_mono.mult += (u32)mult_adj;
	tk->xtime_interval += (u64)interval;
	tk->tkr_mono.xtime_nsec -= (u64)offset;
}

// Steers mult towards the NTP tick length, with the +1 that absorbs the accumulated error.
static void tk_ntp_adjust(struct timekeeper *tk, s64 offset)
{
	u32 mult;

	// With an unchanged tick length the division is avoided: taking off the previous correction
	// gives back the plain mult. If mult is 1001 with ntp_err_mult 1, the plain value is 1000, and
	// an error that is no longer positive yields an adjustment of -1.
	if (likely(tk->ntp_tick == ntp_tick_length_read())) {
		mult = tk->tkr_mono.mult - tk->ntp_err_mult;
	} else {
		tk->ntp_tick = ntp_tick_length_read();
		mult = (u32)(((tk->ntp_tick >> tk->ntp_error_shift) - (u64)tk->xtime_remainder) / tk->cycle_interval);
	}
	tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
	mult += tk->ntp_err_mult;
	tk_apply_adjustment(tk, offset, (s32)(mult - tk->tkr_mono.mult));

	struct clocksource *clock = tk->tkr_mono.clock;
	// Only warns, and only once; the multiplier is still used. A maxadj of zero turns the check
	// off.
	if (unlikely(clock->maxadj &&
		     tk_labs((long)tk->tkr_mono.mult - (long)clock->mult) > (long)clock->maxadj)) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name,
				(long)tk->tkr_mono.mult, (long)clock->mult + (long)clock->maxadj);
		}
	}
	// A lowered mult may take back more than the accumulated fraction: borrow a second.
	if (unlikely((s64)tk->tkr_mono.xtime_nsec < 0)) {
		tk->tkr_mono.xtime_nsec += (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec--;
		// The borrowed second will be crossed again soon; the flag keeps tk_carry_seconds from
		// running the NTP handler for it a second time.
		tk->skip_second_overflow = 1;
	}
}

// Returns -1 for zero, where __builtin_clzll is undefined. tk_advance can pass a zero offset in
// TK_ADV_FREQ mode.
static int tk_ilog2(u64 v)
{
	return v ? 63 - __builtin_clzll(v) : -1;
}

// Brings the timekeeper up to the present counter in whole intervals, applies NTP steering and
// publishes. While suspended it does nothing, since the suspend path has frozen the state.
static void tk_advance(enum tk_advance_mode mode)
{
	struct timekeeper *real_tk = tk_core_tk;
	struct timekeeper *tk = &tk_shadow;
	unsigned int clock_set = 0;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeping_lock, flags);
	if (unlikely(timekeeping_suspended))
		goto out;

	{
		u64 offset = (tk_clock_read(&tk->tkr_mono) - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
		if (offset < real_tk->cycle_interval && mode == TK_ADV_TICK)
			goto out;

		// Accumulate in chunks of 2^shift intervals: O(log n) steps after a long idle.
		int shift = tk_ilog2(offset) - tk_ilog2(tk->cycle_interval);
		// With cycle_interval 1000 and offset 5500 the shift starts at 12 - 9 = 3. 8000 does not
		// fit, 4000 does and leaves 1500, 2000 does not fit, 1000 does and leaves 500. Five
		// intervals are accounted in two chunks.
		shift = max(0, shift);
		// Keeps ntp_tick << shift within 63 bits when a chunk is added to the signed ntp_error.
		int maxshift = (63 - tk_ilog2(ntp_tick_length_read())) - 1;
		shift = min(shift, maxshift);
		while (offset >= tk->cycle_interval) {
			offset = tk_accumulate_chunk(tk, offset, shift, &clock_set);
			if (offset < tk->cycle_interval << shift)
				shift--;
		}
		// The remaining cycles, less than one interval, are still needed here to keep time
		// continuous when mult changes.
		tk_ntp_adjust(tk, (s64)offset);
		// Seconds may be complete after the adjustment as well, so the carry runs once more before
		// publishing.
		clock_set |= tk_carry_seconds(tk);
	}

	write_seqcount_begin(&timekeeper_core.seq);
	// clock_set is either zero or TK_CLOCK_WAS_SET and so serves directly as the action.
	tk_publish(tk, clock_set);
	memcpy(real_tk, tk, sizeof(*tk));
	write_seqcount_end(&timekeeper_core.seq);
out:
	raw_spin_unlock_irqrestore(&timekeeping_lock, flags);
	if (clock_set)
		hrtimer_clocks_changed_later();
}

void tk_tick_update(void)
{
	tk_advance(TK_ADV_TICK);
}

// Indexed by enum tk_offsets, so the order must follow its enumerators. The index is not
// range-checked by the functions that use it.
static ktime_t *const tk_offsets[TK_OFFS_MAX] = {
	&timekeeper_core.timekeeper.offs_real,
	&timekeeper_core.timekeeper.offs_boot,
	&timekeeper_core.timekeeper.offs_tai,
};

// One consistent read of a clock: its base (plus an offset) and the ns since cycle_last.
static ktime_t tk_read_ktime(const struct tk_read_base *tkr, const ktime_t *offset)
{
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&timekeeper_core.seq);
		base = tkr->base + (offset ? *offset : 0);
		nsecs = tk_get_ns(tkr);
	} while (read_seqcount_retry(&timekeeper_core.seq, seq));
	return base + (ktime_t)nsecs;
}

// Seconds and nanoseconds are taken under one sequence count. timespec64_add_ns runs after the
// loop and carries the nanoseconds into seconds, because a late tick can leave more than a second
// of them.
static void tk_read_ts64(const struct tk_read_base *tkr, const u64 *secs, struct timespec64 *ts)
{
	unsigned int seq;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&timekeeper_core.seq);
		ts->tv_sec = (time64_t)*secs;
		nsecs = tk_get_ns(tkr);
	} while (read_seqcount_retry(&timekeeper_core.seq, seq));
	ts->tv_nsec = 0;
	timespec64_add_ns(ts, nsecs);
}

ktime_t ktime_get(void)
{
	WARN_ON(timekeeping_suspended);
	return tk_read_ktime(&tk_core_tk->tkr_mono, NULL);
}

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	WARN_ON(timekeeping_suspended);
	return tk_read_ktime(&tk_core_tk->tkr_mono, tk_offsets[offs]);
}

// Takes the time of the last update instead of reading the counter: cheaper, but behind by up to
// the time since then.
ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs)
{
	struct timekeeper *tk = tk_core_tk;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&timekeeper_core.seq);
		base = tk->tkr_mono.base + *tk_offsets[offs];
		nsecs = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
	} while (read_seqcount_retry(&timekeeper_core.seq, seq));
	return base + (ktime_t)nsecs;
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
	unsigned int seq;
	ktime_t tconv;

	do {
		seq = read_seqcount_begin(&timekeeper_core.seq);
		tconv = tmono + *tk_offsets[offs];
	} while (read_seqcount_retry(&timekeeper_core.seq, seq));
	return tconv;
}

ktime_t ktime_get_raw(void)
{
	return tk_read_ktime(&tk_core_tk->tkr_raw, NULL);
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
	WARN_ON(timekeeping_suspended);
	tk_read_ts64(&tk_core_tk->tkr_mono, &tk_core_tk->xtime_sec, ts);
}

// Wall time plus wall_to_monotonic. Both come from the same pass of the loop; a clock set between
// the two reads would otherwise show up as a jump in monotonic time.
void ktime_get_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = tk_core_tk;
	struct timespec64 tomono;
	unsigned int seq;
	u64 nsec;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&timekeeper_core.seq);
		ts->tv_sec = (time64_t)tk->xtime_sec;
		nsec = tk_get_ns(&tk->tkr_mono);
		tomono = tk->wall_to_monotonic;
	} while (read_seqcount_retry(&timekeeper_core.seq, seq));
	set_normalized_timespec64(ts, ts->tv_sec + tomono.tv_sec, (s64)tomono.tv_nsec + (s64)nsec);
}

void ktime_get_raw_ts64(struct timespec64 *ts)
{
	tk_read_ts64(&tk_core_tk->tkr_raw, &tk_core_tk->raw_sec, ts);
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&timekeeper_core.seq);
		*ts = tk_xtime(tk_core_tk);
	} while (read_seqcount_retry(&timekeeper_core.seq, seq));
}

void ktime_get_coarse_ts64(struct timespec64 *ts)
{
	struct timespec64 now, mono;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&timekeeper_core.seq);
		now = tk_xtime(tk_core_tk);
		mono = tk_core_tk->wall_to_monotonic;
	} while (read_seqcount_retry(&timekeeper_core.seq, seq));
	set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
}

// Needs no retry loop because tk_publish keeps the finished value in a single field. It advances
// with updates, not with the counter.
time64_t ktime_get_seconds(void)
{
	WARN_ON(timekeeping_suspended);
	return (time64_t)READ_ONCE(tk_core_tk->ktime_sec);
}

time64_t ktime_get_real_seconds(void)
{
	return (time64_t)READ_ONCE(tk_core_tk->xtime_sec);
}

time64_t __ktime_get_real_seconds(void)
{
	return (time64_t)tk_core_tk->xtime_sec;
}

// offs_real leads from monotonic to wall time and offs_boot from monotonic to boot time, so their
// difference is the wall time at which the boot clock read zero.
void getboottime64(struct timespec64 *ts)
{
	struct timekeeper *tk = tk_core_tk;
	*ts = ktime_to_timespec64(tk->offs_real - tk->offs_boot);
}

u32 ktime_get_resolution_ns(void)
{
	unsigned int seq;
	u32 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&timekeeper_core.seq);
		// Nanoseconds per cycle, rounded down: mult 2560 with shift 8 gives 10, and a counter
		// faster than 1 GHz gives 0.
		nsecs = tk_core_tk->tkr_mono.mult >> tk_core_tk->tkr_mono.shift;
	} while (read_seqcount_retry(&timekeeper_core.seq, seq));
	return nsecs;
}

// The latch: a reader interrupted by an update (even an NMI) reads the copy not being written.
static u64 tk_fast_read(struct tk_fast_reader *tkf, bool real)
{
	unsigned int seq;
	u64 now;

	do {
		seq = READ_ONCE(tkf->seq.sequence);
		smp_rmb();
		// An odd count means base[0] is being written, so the reader takes base[1]; an even count
		// selects base[0]. The barriers keep the copy's reads between the two reads of the count.
		const struct tk_read_base *tkr = tkf->base + (seq & 1);
		now = (u64)(real ? tkr->base_real : tkr->base);
		// Before timekeeping starts there is no clock yet: time stands at its base.
		if (READ_ONCE(tkr->clock))
			now += tk_cycles_to_ns(tkr, tk_clock_read(tkr));
		smp_rmb();
	} while (READ_ONCE(tkf->seq.sequence) != seq);
	return now;
}

u64 ktime_get_mono_fast_ns(void) { return tk_fast_read(&fast_mono_reader, false); }
u64 ktime_get_raw_fast_ns(void) { return tk_fast_read(&fast_raw_reader, false); }
// offs_boot is added from the live timekeeper; it is not part of the latched copy.
u64 ktime_get_boot_fast_ns(void) { return ktime_get_mono_fast_ns() + (u64)READ_ONCE(tk_core_tk->offs_boot); }
u64 ktime_get_real_fast_ns(void) { return tk_fast_read(&fast_mono_reader, true); }

u64 random_get_entropy_fallback(void)
{
	// The raw counter value, not a time. Zero is returned while suspended and before
	// timekeeping_init has installed a clock.
	struct clocksource *clock = READ_ONCE(tk_core_tk->tkr_mono.clock);
	if (unlikely(timekeeping_suspended || !clock))
		return 0;
	return clock->read(clock);
}

int do_settimeofday64(const struct timespec64 *ts)
{
	struct timekeeper *tk = tk_core_tk;
	unsigned long flags;
	int ret = 0;

	if (!timespec64_valid_settod(ts))
		return -EINVAL;

	raw_spin_lock_irqsave(&timekeeping_lock, flags);
	write_seqcount_begin(&timekeeper_core.seq);
	// Brings xtime up to now; without it the delta would be measured from the last update and
	// monotonic time would shift by the difference.
	tk_forward_now(tk);
	{
		struct timespec64 xt = tk_xtime(tk);
		// Example: wall time 1000 s with wall_to_monotonic -900 s. Setting 150 s gives delta -850
		// s and a new wall_to_monotonic of -50 s, so monotonic time stays at 100 s. Setting 50 s
		// gives -950 s, which is below -900 s, and is refused.
		struct timespec64 ts_delta = timespec64_sub(*ts, xt);
		// Monotonic time never goes below zero.
		if (timespec64_compare(&tk->wall_to_monotonic, &ts_delta) > 0) {
			ret = -EINVAL;
		} else {
			tk_store_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts_delta));
			tk_set_xtime(tk, ts);
		}
	}
	// Runs after a refusal too, because tk_forward_now has already changed the live timekeeper and
	// the shadow has to match it.
	tk_publish(tk, TK_UPDATE_ALL);
	write_seqcount_end(&timekeeper_core.seq);
	raw_spin_unlock_irqrestore(&timekeeping_lock, flags);

	hrtimer_clocks_changed();
	if (!ret)
		add_device_randomness(ts, sizeof(*ts));
	return ret;
}

// Steps the wall clock by a relative amount. A negative step has negative seconds and a nanosecond
// part that is still within 0 to 999999999: minus half a second is {-1, 500000000}.
int tk_inject_offset(const struct timespec64 *ts)
{
	struct timekeeper *tk = tk_core_tk;
	unsigned long flags;
	int ret = 0;

	if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;

	raw_spin_lock_irqsave(&timekeeping_lock, flags);
	write_seqcount_begin(&timekeeper_core.seq);
	tk_forward_now(tk);
	{
		struct timespec64 tmp = timespec64_add(tk_xtime(tk), *ts);
		// Two limits: wall_to_monotonic must not turn positive, and the resulting wall time must
		// itself be one that could be set.
		if (timespec64_compare(&tk->wall_to_monotonic, ts) > 0 || !timespec64_valid_settod(&tmp)) {
			ret = -EINVAL;
		} else {
			tk_xtime_add(tk, ts);
			tk_store_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *ts));
		}
	}
	tk_publish(tk, TK_UPDATE_ALL);
	write_seqcount_end(&timekeeper_core.seq);
	raw_spin_unlock_irqrestore(&timekeeping_lock, flags);

	hrtimer_clocks_changed();
	return ret;
}

// Set when the first zone written after boot moved the wall clock from local time to UTC:
// the persistent clock, when this platform has one, then keeps local time.
int persistent_clock_is_local;

// Adds the zone's minutes west to a wall clock that holds local time: 300 minutes west moves it
// forward by 18000 s. do_sys_settimeofday64 calls this for the first zone set, and only when no
// time came with it.
void tk_warp_to_local_time(const struct timezone *tz)
{
	if (!tz->tz_minuteswest)
		return;
	persistent_clock_is_local = 1;
	struct timespec64 adjust = {(time64_t)tz->tz_minuteswest * 60, 0};
	// A warp that would take the wall clock below zero is refused and leaves it alone; the
	// zone stays set either way.
	(void)tk_inject_offset(&adjust);
}

static void __timekeeping_inject_sleeptime(struct timekeeper *tk, const struct timespec64 *delta)
{
	if (!timespec64_valid(delta) || delta->tv_sec >= KTIME_SEC_MAX) {
		// Under the timekeeping lock: the console path may read the clock.
		printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	// The wall clock moves on by the time asleep, wall_to_monotonic moves back by as much, and
	// offs_boot grows. Monotonic time therefore leaves out the sleep while boot time includes it.
	tk_xtime_add(tk, delta);
	tk_store_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
	tk_update_sleep_time(tk, timespec64_to_ktime(*delta));
}

// For a caller that learns the sleep length only after tk_resume. Clearing the pending flag makes
// timekeeping_rtc_skipresume return true from then on.
void timekeeping_inject_sleeptime64(const struct timespec64 *delta)
{
	struct timekeeper *tk = tk_core_tk;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeping_lock, flags);
	write_seqcount_begin(&timekeeper_core.seq);
	suspend_timing_pending = false;
	tk_forward_now(tk);
	__timekeeping_inject_sleeptime(tk, delta);
	tk_publish(tk, TK_UPDATE_ALL);
	write_seqcount_end(&timekeeper_core.seq);
	raw_spin_unlock_irqrestore(&timekeeping_lock, flags);
	hrtimer_clocks_changed();
}

bool timekeeping_rtc_skipresume(void) { return !suspend_timing_pending; }
bool timekeeping_rtc_skipsuspend(void) { return persistent_clock_seen; }

// This platform has no persistent clock.
static void read_persistent_clock64(struct timespec64 *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}

// The wall time at boot, and how long the machine has run before timekeeping starts: the
// scheduler clock counts from the processor's counter, which ran before us.
static void read_persistent_wall_and_boot_offset(struct timespec64 *wall_time, struct timespec64 *boot_offset)
{
	read_persistent_clock64(wall_time);
	*boot_offset = ns_to_timespec64((s64)sched_clock());
}

// Gives the fast readers a base whose clock keeps returning the suspend-time counter, so they can
// go on without touching a stopped device. suspend_cycles is stored before the first base that
// uses it is published.
static void tk_fast_freeze(struct timekeeper *tk)
{
	static struct tk_read_base tkr_frozen;

	tkr_frozen = tk->tkr_mono;
	suspend_cycles = tk_clock_read(&tk->tkr_mono);
	tkr_frozen.clock = &suspended_clock;
	tkr_frozen.base_real = tkr_frozen.base + tk->offs_real;
	tk_fast_publish(&tkr_frozen, &fast_mono_reader);

	tkr_frozen = tk->tkr_raw;
	tkr_frozen.clock = &suspended_clock;
	tk_fast_publish(&tkr_frozen, &fast_raw_reader);
}

// Accounts time up to now, freezes the clocks, and only then suspends the tick, clocksource and
// clock-event devices, since the steps before still read the counter.
void tk_suspend(void)
{
	struct timekeeper *tk = tk_core_tk;
	struct timespec64 delta, delta_delta;
	unsigned long flags;

	read_persistent_clock64(&suspend_wall_time);
	if (suspend_wall_time.tv_sec || suspend_wall_time.tv_nsec)
		persistent_clock_seen = true;
	suspend_timing_pending = true;

	raw_spin_lock_irqsave(&timekeeping_lock, flags);
	write_seqcount_begin(&timekeeper_core.seq);
	tk_forward_now(tk);
	// From here tk_advance returns early and the readers that check this flag warn.
	timekeeping_suspended = 1;
	clocksource_start_suspend_timing(tk->tkr_mono.clock, tk->tkr_mono.cycle_last);
	if (persistent_clock_seen) {
		// Keeps repeated short suspends from drifting by up to a second each.
		delta = timespec64_sub(tk_xtime(tk), suspend_wall_time);
		delta_delta = timespec64_sub(delta, suspend_drift_ref);
		if (tk_labs(delta_delta.tv_sec) >= 2) {
			suspend_drift_ref = delta;
		} else {
			suspend_wall_time = timespec64_add(suspend_wall_time, delta_delta);
		}
	}
	tk_publish(tk, TK_MIRROR);
	// Has to follow tk_publish, which has just given the fast readers the live clock again.
	tk_fast_freeze(tk);
	write_seqcount_end(&timekeeper_core.seq);
	raw_spin_unlock_irqrestore(&timekeeping_lock, flags);

	tick_suspend_device();
	clocksource_suspend();
	clockevents_suspend();
}

// Resumes the devices first, because the counter is read right after. The sleep length comes from
// the clocksource's own suspend timing if that gives a value, else from the persistent clock; with
// neither, timing stays pending for timekeeping_inject_sleeptime64.
void tk_resume(void)
{
	struct timekeeper *tk = tk_core_tk;
	struct timespec64 ts_new, ts_delta = { 0, 0 };
	bool inject_sleeptime = false;
	unsigned long flags;

	read_persistent_clock64(&ts_new);
	clockevents_resume();
	clocksource_resume();

	raw_spin_lock_irqsave(&timekeeping_lock, flags);
	write_seqcount_begin(&timekeeper_core.seq);
	u64 cycle_now = tk_clock_read(&tk->tkr_mono);
	u64 nsec = clocksource_stop_suspend_timing(tk->tkr_mono.clock, cycle_now);
	if (nsec > 0) {
		ts_delta = ns_to_timespec64((s64)nsec);
		inject_sleeptime = true;
	} else if (timespec64_compare(&ts_new, &suspend_wall_time) > 0) {
		ts_delta = timespec64_sub(ts_new, suspend_wall_time);
		inject_sleeptime = true;
	}
	if (inject_sleeptime) {
		suspend_timing_pending = false;
		__timekeeping_inject_sleeptime(tk, &ts_delta);
	}
	// The time asleep went in as sleep time; the counter starts afresh from here.
	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;
	tk->ntp_error = 0;
	timekeeping_suspended = 0;
	// Also replaces the frozen bases of the fast readers with live ones. The clock counts as set
	// because the offsets may have changed.
	tk_publish(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&timekeeper_core.seq);
	raw_spin_unlock_irqrestore(&timekeeping_lock, flags);

	tick_resume();
	hrtimers_resume();
}

// With every other CPU halted in the full system, so no reader sees the switch half done.
static void tk_switch_clocksource(struct clocksource *cs)
{
	struct timekeeper *tk = tk_core_tk;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeping_lock, flags);
	write_seqcount_begin(&timekeeper_core.seq);
	tk_forward_now(tk);
	// No loadable modules exist, so no source can be on its way out.
	if (!cs->enable || cs->enable(cs) == 0) {
		struct clocksource *old = tk->tkr_mono.clock;
		tk_adopt_clocksource(tk, cs);
		if (old->disable)
			old->disable(old);
	}
	tk_publish(tk, TK_UPDATE_ALL);
	write_seqcount_end(&timekeeper_core.seq);
	raw_spin_unlock_irqrestore(&timekeeping_lock, flags);
}

static int tk_change_clocksource(void *data)
{
	tk_switch_clocksource(static_cast<struct clocksource *>(data));
	return 0;
}

// Returns 0 if the clock is in use afterwards and -1 if not: a failing enable leaves the old
// clocksource in place, which the final comparison detects.
int timekeeping_notify(struct clocksource *clock)
{
	struct timekeeper *tk = tk_core_tk;

	if (tk->tkr_mono.clock == clock)
		return 0;
	// Every other CPU is halted meanwhile, so none reads the clock half switched.
	stop_machine(tk_change_clocksource, clock, NULL);
	tick_clocksource_changed();
	return tk->tkr_mono.clock == clock ? 0 : -1;
}

// Monotonic time for the timer code, with the offsets copied only when the caller's sequence
// number is out of date. The caller keeps cwsseq and the offsets between calls.
ktime_t tk_now_and_offsets(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
	struct timekeeper *tk = tk_core_tk;
	unsigned int seq;
	ktime_t base;

	do {
		seq = read_seqcount_begin(&timekeeper_core.seq);
		base = tk->tkr_mono.base + (ktime_t)tk_get_ns(&tk->tkr_mono);
		if (*cwsseq != tk->clock_was_set_seq) {
			*cwsseq = tk->clock_was_set_seq;
			*offs_real = tk->offs_real;
			*offs_boot = tk->offs_boot;
			*offs_tai = tk->offs_tai;
		}
		// Timers see a pending leap second as soon as it is due.
		if (unlikely(base >= tk->next_leap_ktime))
			*offs_real = tk->offs_real - ktime_set(1, 0);
	} while (read_seqcount_retry(&timekeeper_core.seq, seq));
	return base;
}

void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot)
{
	struct timekeeper *tk = tk_core_tk;
	unsigned int seq;
	ktime_t base_raw, base_real;
	u64 nsec_raw, nsec_real, now;

	WARN_ON_ONCE(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&timekeeper_core.seq);
		// One counter read serves both clocks, so the real and raw times in the snapshot belong to
		// the same instant.
		now = tk_clock_read(&tk->tkr_mono);
		systime_snapshot->cs_was_changed_seq = tk->cs_was_changed_seq;
		systime_snapshot->clock_was_set_seq = tk->clock_was_set_seq;
		base_real = tk->tkr_mono.base + tk->offs_real;
		base_raw = tk->tkr_raw.base;
		nsec_real = tk_cycles_to_ns(&tk->tkr_mono, now);
		nsec_raw = tk_cycles_to_ns(&tk->tkr_raw, now);
	} while (read_seqcount_retry(&timekeeper_core.seq, seq));
	systime_snapshot->cycles = now;
	systime_snapshot->real = base_real + (ktime_t)nsec_real;
	systime_snapshot->raw = base_raw + (ktime_t)nsec_raw;
}

// a * mul / div through a 96-bit intermediate, without a 128-bit division.
static u64 mul_u64_u32_div(u64 a, u32 mul, u32 div)
{
	// Long division in 32-bit steps, with the remainder of the high part carried into the low one.
	// For a = 2^32, mul 3 and div 2: hi is 3, q_hi 1, the remainder 1 becomes 2^32 and gives 2^31,
	// so the result is 2^32 + 2^31.
	u64 lo = (a & 0xffffffffULL) * mul;
	u64 hi = (a >> 32) * mul + (lo >> 32);
	u64 q_hi = hi / div;
	u64 rest = ((hi % div) << 32) | (lo & 0xffffffffULL);
	return (q_hi << 32) + rest / div;
}

// base * mult / div without overflowing the intermediate product.
static int scale64_check_overflow(u64 mult, u64 div, u64 *base)
{
	// Splits base so that the products stay smaller. Base 1000, mult 3 and div 7 give q 142 and r
	// 6, then 426 + 18 / 7 = 428. If a product still overflows, base is left unchanged.
	u64 q = *base / div, r = *base % div, qm, rm;
	if (__builtin_mul_overflow(q, mult, &qm) || __builtin_mul_overflow(r, mult, &rm))
		return -EOVERFLOW;
	*base = qm + rm / div;
	return 0;
}

// On entry ts holds the times at the end of the history interval, and partial is the distance in
// cycles back from that end. With total 1000 and partial 800 the point lies nearer the history
// snapshot, so 200/1000 of the span is added to the snapshot's times.
static int adjust_historical_crosststamp(const struct system_time_snapshot *history, u64 partial, u64 total,
					 bool discontinuity, struct system_device_crosststamp *ts)
{
	struct timekeeper *tk = tk_core_tk;
	u64 corr_raw, corr_real;

	if (total == 0 || partial == 0)
		return 0;
	// Interpolate from the nearer end of the history interval.
	bool interp_forward = partial > total / 2;
	partial = interp_forward ? total - partial : partial;

	corr_raw = (u64)(ts->sys_monoraw - history->raw);
	int ret = scale64_check_overflow(partial, total, &corr_raw);
	if (ret)
		return ret;
	if (discontinuity) {
		// The wall clock was set inside the interval: derive its change from raw time.
		corr_real = mul_u64_u32_div(corr_raw, tk->tkr_mono.mult, tk->tkr_raw.mult);
	} else {
		corr_real = (u64)(ts->sys_realtime - history->real);
		ret = scale64_check_overflow(partial, total, &corr_real);
		if (ret)
			return ret;
	}
	if (interp_forward) {
		ts->sys_monoraw = history->raw + (ktime_t)corr_raw;
		ts->sys_realtime = history->real + (ktime_t)corr_real;
	} else {
		ts->sys_monoraw -= (ktime_t)corr_raw;
		ts->sys_realtime -= (ktime_t)corr_real;
	}
	return 0;
}

// Whether test lies strictly between before and after on a counter that may have wrapped.
static bool cycle_between(u64 before, u64 test, u64 after)
{
	if (before < after)
		return test > before && test < after;
	return test > before || test < after;
}

// Pairs a device timestamp with system time at the counter value the device code reports. A value
// inside the current update interval is converted directly; an older one is interpolated between
// the caller's history snapshot and the interval's start.
int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time,
						      struct system_counterval_t *system_counterval,
						      void *ctx),
				  void *ctx, struct system_time_snapshot *history,
				  struct system_device_crosststamp *xtstamp)
{
	struct system_counterval_t system_counterval;
	struct timekeeper *tk = tk_core_tk;
	u64 cycles, now, interval_start;
	unsigned int clock_was_set_seq = 0;
	ktime_t base_real, base_raw;
	u64 nsec_real, nsec_raw;
	u8 cs_was_changed_seq = 0;
	unsigned int seq;
	bool do_interp;
	int ret;

	do {
		seq = read_seqcount_begin(&timekeeper_core.seq);
		ret = get_time_fn(&xtstamp->device, &system_counterval, ctx);
		if (ret)
			return ret;
		// Cycles from another counter cannot be converted with this timekeeper's mult and
		// cycle_last.
		if (tk->tkr_mono.clock != system_counterval.cs)
			return -ENODEV;
		cycles = system_counterval.cycles;
		now = tk_clock_read(&tk->tkr_mono);
		interval_start = tk->tkr_mono.cycle_last;
		if (!cycle_between(interval_start, cycles, now)) {
			clock_was_set_seq = tk->clock_was_set_seq;
			cs_was_changed_seq = tk->cs_was_changed_seq;
			// Converts the start of the interval instead, which becomes the later end of the
			// interpolation.
			cycles = interval_start;
			do_interp = true;
		} else {
			do_interp = false;
		}
		base_real = tk->tkr_mono.base + tk->offs_real;
		base_raw = tk->tkr_raw.base;
		nsec_real = tk_cycles_to_ns(&tk->tkr_mono, cycles);
		nsec_raw = tk_cycles_to_ns(&tk->tkr_raw, cycles);
	} while (read_seqcount_retry(&timekeeper_core.seq, seq));

	xtstamp->sys_realtime = base_real + (ktime_t)nsec_real;
	xtstamp->sys_monoraw = base_raw + (ktime_t)nsec_raw;
	if (do_interp) {
		// Interpolation needs a snapshot older than the device's counter value and taken on the
		// same clocksource; a clocksource change in between makes the cycle counts incomparable.
		if (!history || !cycle_between(history->cycles, system_counterval.cycles, cycles) ||
		    history->cs_was_changed_seq != cs_was_changed_seq)
			return -EINVAL;
		u64 partial = cycles - system_counterval.cycles;
		u64 total = cycles - history->cycles;
		// A clock set in between is tolerated: raw time is unaffected by it and the real-time part
		// is then derived from raw.
		bool discontinuity = history->clock_was_set_seq != clock_was_set_seq;
		ret = adjust_historical_crosststamp(history, partial, total, discontinuity, xtstamp);
		if (ret)
			return ret;
	}
	return 0;
}

int do_adjtimex(struct __kernel_timex *txc)
{
	struct timekeeper *tk = tk_core_tk;
	struct timespec64 ts;
	unsigned long flags;
	bool clock_set = false;
	int ret;

	ret = ntp_validate_timex(txc);
	if (ret)
		return ret;
	add_device_randomness(txc, sizeof(*txc));

	// Done before the locked section below because tk_inject_offset takes timekeeping_lock itself.
	if (txc->modes & ADJ_SETOFFSET) {
		struct timespec64 delta = { txc->time.tv_sec, (long)txc->time.tv_usec };
		// Without ADJ_NANO the field holds microseconds: 5 becomes 5000 ns.
		if (!(txc->modes & ADJ_NANO))
			delta.tv_nsec *= NSEC_PER_USEC;
		ret = tk_inject_offset(&delta);
		if (ret)
			return ret;
	}

	// Must be read before the write section starts; a sequence-count read inside it would wait for
	// the writer, which is this very CPU.
	ktime_get_real_ts64(&ts);
	add_device_randomness(&ts, sizeof(ts));

	raw_spin_lock_irqsave(&timekeeping_lock, flags);
	write_seqcount_begin(&timekeeper_core.seq);
	s32 orig_tai, tai;
	orig_tai = tai = tk->tai_offset;
	ret = ntp_adjtimex_locked(txc, &ts, &tai);
	if (tai != orig_tai) {
		tk_set_tai_offset(tk, tai);
		tk_publish(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
		clock_set = true;
	}
	// The call may have scheduled or cancelled a leap second, so the time that tk_now_and_offsets
	// compares with is refreshed here.
	tk_update_leap_state(tk);
	write_seqcount_end(&timekeeper_core.seq);
	raw_spin_unlock_irqrestore(&timekeeping_lock, flags);

	// A new frequency or tick length takes effect at once, not at the next tick.
	if (txc->modes & (ADJ_FREQUENCY | ADJ_TICK))
		tk_advance(TK_ADV_FREQ);
	if (clock_set)
		hrtimer_clocks_changed();
	ntp_notify_cmos_timer();
	return ret;
}

// Builds the first timekeeper on the default clocksource. Until this has run the live timekeeper
// has no clock, a case the fast readers and random_get_entropy_fallback check for.
void timekeeping_init(void)
{
	struct timekeeper *tk = tk_core_tk;
	struct timespec64 wall_time, boot_offset, wall_to_mono;
	unsigned long flags;

	read_persistent_wall_and_boot_offset(&wall_time, &boot_offset);
	if (timespec64_valid_settod(&wall_time) && timespec64_to_ns(&wall_time) > 0) {
		persistent_clock_seen = true;
	} else if (timespec64_to_ns(&wall_time) > 0) {
		pr_warn("Persistent clock returned invalid value");
		wall_time.tv_sec = 0;
		wall_time.tv_nsec = 0;
	}
	// Wall time must not start behind the boot offset, or wall_to_monotonic would be positive.
	// With a wall time of zero, a positive offset is dropped and monotonic time starts from zero.
	if (timespec64_compare(&wall_time, &boot_offset) < 0)
		boot_offset = (struct timespec64){ 0, 0 };
	wall_to_mono = timespec64_sub(boot_offset, wall_time);

	raw_spin_lock_irqsave(&timekeeping_lock, flags);
	write_seqcount_begin(&timekeeper_core.seq);
	// The zeros matter to what follows: a null clock tells tk_adopt_clocksource that there are no
	// fractions to rescale, and zero offsets satisfy the consistency check in
	// tk_store_wall_to_mono.
	memset(tk, 0, sizeof(*tk));
	timekeeping_suspended = 0;
	ntp_boot_init();
	struct clocksource *clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);
	tk_adopt_clocksource(tk, clock);
	// Comes after tk_adopt_clocksource, because the nanoseconds are stored with the shift set
	// there.
	tk_set_xtime(tk, &wall_time);
	tk->raw_sec = 0;
	tk_store_wall_to_mono(tk, wall_to_mono);
	tk_publish(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&timekeeper_core.seq);
	raw_spin_unlock_irqrestore(&timekeeping_lock, flags);
}

// How long the clock may go unread before its counter could wrap unnoticed.
u64 timekeeping_max_deferment(void)
{
	unsigned int seq;
	u64 ret;

	do {
		seq = read_seqcount_begin(&timekeeper_core.seq);
		// The clock pointer is followed inside the loop, so the result belongs to the clocksource
		// in use during a stable sequence count.
		ret = tk_core_tk->tkr_mono.clock->max_idle_ns;
	} while (read_seqcount_retry(&timekeeper_core.seq, seq));
	return ret;
}

bool timekeeping_valid_for_hres(void)
{
	unsigned int seq;
	bool ret;

	do {
		seq = read_seqcount_begin(&timekeeper_core.seq);
		// The masked flag becomes true for a nonzero bit on conversion to bool.
		ret = tk_core_tk->tkr_mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES;
	} while (read_seqcount_retry(&timekeeper_core.seq, seq));
	return ret;
}
