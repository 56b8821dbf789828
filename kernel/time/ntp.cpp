// The NTP clock model. All state here is read and written under the timekeeping lock.
#include <ombri/timex.h>
#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/ktime.h>
#include <ombri/kstrtox.h>
#include <ombri/rtc.h>
#include <ombri/spinlock.h>
#include <ombri/timekeeping.h>
#include <ombri/workqueue.h>

// Models how long each tick should last so that the clock follows the frequency, phase and
// leap-second settings handed to adjtimex. Requests are checked by ntp_validate_timex, then
// applied by ntp_adjtimex_locked, which changes the shared state and rebuilds the tick length
// through ntp_recompute_tick. Once a second ntp_second_tick advances the leap state and folds one
// second's share of the pending slews into ntp_tick_len, which ntp_tick_length_read hands out.
// Separately, a delayed work item copies the time to the RTC while STA_UNSYNC is clear, and stops
// rescheduling itself once that bit is set.
unsigned long tick_usec = USEC_PER_SEC / USER_HZ;
unsigned long tick_nsec;

static int ntp_leap_state = TIME_OK;
static int ntp_status = STA_UNSYNC;
// Phase still to be slewed, ns per tick in 32.32 fixed point.
static s64 ntp_phase_offset;
static long ntp_time_constant = 2;
static long ntp_max_error = NTP_PHASE_LIMIT;
static long ntp_est_error = NTP_PHASE_LIMIT;
// Frequency offset, ns/s in 32.32 fixed point.
static s64 ntp_freq;
static time64_t ntp_ref_time;
// Microseconds of adjtime() correction still to be made; the sign gives the direction.
static long ntp_adjtime_remaining;
static s64 ntp_tick_adjust;
// Length of a tick in 32.32 ns without slewing; ntp_tick_len is this plus the current second's
// share of the phase and adjtime() corrections.
static u64 ntp_tick_len_base;
static u64 ntp_tick_len;
static time64_t ntp_leap_at = TIME64_MAX;

// The adjtime() slew: 500 µs per second at most, spread over the second's ticks.
static constexpr long MAX_TICKADJ = 500;
static constexpr s64 MAX_TICKADJ_SCALED = ((s64)MAX_TICKADJ * NSEC_PER_USEC << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;
static constexpr int SHIFT_PLL = 2;
static constexpr int SHIFT_FLL = 2;
static constexpr long MINSEC = 256;
static constexpr long MAXSEC = 2048;
// freq (scaled ppm, 16-bit fraction) from the internal 32.32 ns/s: (x >> 19) * 34359739 >> 32.
static constexpr int PPM_SCALE_INV_SHIFT = 19;
// One unit of freq is 65536000 internally, or 125 after the shift by 19; 125 * 34359739 =
// 4294967375, just above 2^32, so the last truncation gives back the value that was set.
static constexpr s64 PPM_SCALE_INV = 34359739;

static_assert(PPM_SCALE == 65536000, "frequency scale");
static_assert(MAX_TICKADJ_SCALED == (2000LL << 32), "adjtime slew per tick");

// Rounds towards zero for both signs: -5 shifted by 1 gives -2, where a plain shift gives -3.
// Positive and negative offsets thus decay alike.
static s64 ntp_shift_signed(s64 v, int s)
{
	return v < 0 ? -((-v) >> s) : v >> s;
}

// Needed after each change to tick_usec or ntp_freq. Only the change in base is added to
// ntp_tick_len, so a slew already under way in this second is kept. Negative adjustments work
// through unsigned wraparound.
static void ntp_recompute_tick(void)
{
	u64 second_length = (u64)(tick_usec * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT;

	second_length += (u64)ntp_tick_adjust;
	second_length += (u64)ntp_freq;
	tick_nsec = (unsigned long)((second_length / HZ) >> NTP_SCALE_SHIFT);
	u64 new_base = second_length / NTP_INTERVAL_FREQ;
	// The new length applies now, not at the next second.
	ntp_tick_len += new_base - ntp_tick_len_base;
	ntp_tick_len_base = new_base;
}

void ntp_reset(void)
{
	ntp_adjtime_remaining = 0;
	ntp_status |= STA_UNSYNC;
	ntp_max_error = NTP_PHASE_LIMIT;
	ntp_est_error = NTP_PHASE_LIMIT;
	ntp_recompute_tick();
	// Must follow the recompute, which preserves the running slew; this assignment drops it.
	ntp_tick_len = ntp_tick_len_base;
	ntp_phase_offset = 0;
	ntp_leap_at = TIME64_MAX;
}

// The frequency and tick_usec are set before ntp_reset because it derives the tick length from
// them. ntp_tick_adjust is left alone, so a boot parameter already parsed still counts.
void ntp_boot_init(void)
{
	ntp_leap_state = TIME_OK;
	ntp_status = STA_UNSYNC;
	ntp_time_constant = 2;
	ntp_freq = 0;
	ntp_ref_time = 0;
	tick_usec = USEC_PER_SEC / USER_HZ;
	ntp_reset();
}

u64 ntp_tick_length_read(void)
{
	return ntp_tick_len;
}

// Reports insertions only; a pending deletion gives KTIME_MAX and is handled by ntp_second_tick
// alone.
ktime_t ntp_next_leap_time(void)
{
	if (ntp_leap_state == TIME_INS && (ntp_status & STA_INS))
		return ktime_set(ntp_leap_at, 0);
	return KTIME_MAX;
}

// Returns the step for the caller to apply to the seconds: -1 repeats a second, 1 skips one, 0 is
// the normal case. Equality tests on secs mean that the leap second itself must be passed in for
// the leap to happen.
int ntp_second_tick(time64_t secs)
{
	int leap = 0;

	switch (ntp_leap_state) {
	case TIME_OK:
		if (ntp_status & STA_INS) {
			ntp_leap_state = TIME_INS;
			// The next UTC midnight: secs 100000 gives 100000 - 13600 + 86400 = 172800.
			ntp_leap_at = secs - secs % 86400 + 86400;
		} else if (ntp_status & STA_DEL) {
			ntp_leap_state = TIME_DEL;
			// The next 23:59:59: secs 100000 gives 86400 + 86399 = 172799. The + 1 makes a request
			// arriving in the last second of a day aim at the following day.
			ntp_leap_at = (secs + 1) - (secs + 1) % 86400 + 86399;
		}
		break;
	case TIME_INS:
		if (!(ntp_status & STA_INS)) {
			ntp_leap_at = TIME64_MAX;
			ntp_leap_state = TIME_OK;
		} else if (secs == ntp_leap_at) {
			leap = -1;
			// ntp_leap_at is kept for one more second, since ntp_adjtimex_locked compares against
			// it in TIME_OOP.
			ntp_leap_state = TIME_OOP;
			pr_notice("Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case TIME_DEL:
		if (!(ntp_status & STA_DEL)) {
			ntp_leap_at = TIME64_MAX;
			ntp_leap_state = TIME_OK;
		} else if (secs == ntp_leap_at) {
			leap = 1;
			ntp_leap_at = TIME64_MAX;
			ntp_leap_state = TIME_WAIT;
			pr_notice("Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case TIME_OOP:
		ntp_leap_at = TIME64_MAX;
		ntp_leap_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		// Waits for both request bits to be cleared; otherwise the same request would arm another
		// leap for the next day.
		if (!(ntp_status & (STA_INS | STA_DEL)))
			ntp_leap_state = TIME_OK;
		break;
	}

	// Without updates the error bound grows by the worst frequency error each second.
	ntp_max_error += MAXFREQ / NSEC_PER_USEC;
	if (ntp_max_error > NTP_PHASE_LIMIT) {
		ntp_max_error = NTP_PHASE_LIMIT;
		ntp_status |= STA_UNSYNC;
	}

	ntp_tick_len = ntp_tick_len_base;
	// With a time constant of 2 the shift is 4, so a sixteenth of the remainder goes each second.
	// A 1 ms offset is held as 4000 ns per tick, and the first second adds 250 ns to each of its
	// 250 ticks, 62.5 µs in all.
	s64 delta = ntp_shift_signed(ntp_phase_offset, SHIFT_PLL + (int)ntp_time_constant);
	ntp_phase_offset -= delta;
	ntp_tick_len += (u64)delta;

	// A request of 1200 µs takes three seconds: 500, 500, then 200 µs, the last as 800 ns per
	// tick.
	if (ntp_adjtime_remaining > MAX_TICKADJ) {
		ntp_adjtime_remaining -= MAX_TICKADJ;
		ntp_tick_len += (u64)MAX_TICKADJ_SCALED;
	} else if (ntp_adjtime_remaining < -MAX_TICKADJ) {
		ntp_adjtime_remaining += MAX_TICKADJ;
		ntp_tick_len -= (u64)MAX_TICKADJ_SCALED;
	} else if (ntp_adjtime_remaining) {
		ntp_tick_len += (u64)(((s64)ntp_adjtime_remaining * NSEC_PER_USEC / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT);
		ntp_adjtime_remaining = 0;
	}
	return leap;
}

// Keeping rtc0 in step: while the clock is synchronised, the system time is written to the
// RTC every 659 s, at the phase of the second the RTC asks for.
static constexpr long NTP_RTC_SYNC_INTERVAL_S = 659;
static constexpr s64 NTP_RTC_RETRY_STEP_NS = 100 * NSEC_PER_MSEC;
static struct delayed_work ntp_rtc_sync;
static DEFINE_SPINLOCK(ntp_rtc_sync_init_lock);
static bool ntp_rtc_sync_ready;

// The RTC work calls this without taking the timekeeping lock, hence the READ_ONCE.
static bool ntp_synced(void) { return !(READ_ONCE(ntp_status) & STA_UNSYNC); }

static void ntp_rtc_sync_work(struct work_struct *work)
{
	(void)work;
	// Returning here or on -ENODEV queues nothing, so the cycle ends until ntp_notify_cmos_timer
	// starts it again.
	if (!ntp_synced())
		return;
	struct timespec64 now;
	ktime_get_real_ts64(&now);
	struct timespec64 adjust = now;
	if (persistent_clock_is_local)
		adjust.tv_sec -= (time64_t)sys_tz.tz_minuteswest * 60;
	unsigned long target_nsec = 0;
	int rc = rtc_set_ntp_time(adjust, &target_nsec);
	if (rc == -ENODEV)
		return;
	// A missed phase is tried again within the second; a write waits the whole interval.
	s64 nsec = (s64)target_nsec - now.tv_nsec;
	// Brings the wait into the range above 0 up to one second: a target of 500 ms seen at 700 ms
	// gives -200 ms, then 800 ms.
	while (nsec <= 0)
		nsec += NSEC_PER_SEC;
	while (nsec > (s64)NSEC_PER_SEC)
		nsec -= NSEC_PER_SEC;
	// The timer wheel fires a delay of a second up to several ticks late, which is outside
	// the window the RTC accepts, so a retry aimed a whole second ahead could miss its phase
	// every time. Short steps stay on the wheel's exact level: wake early, aim again.
	if (rc && nsec > NTP_RTC_RETRY_STEP_NS)
		nsec = NTP_RTC_RETRY_STEP_NS;
	struct timespec64 next = {rc ? 0 : NTP_RTC_SYNC_INTERVAL_S, (long)nsec};
	// nsec can be exactly one second, which has to be carried into tv_sec.
	set_normalized_timespec64(&next, next.tv_sec, next.tv_nsec);
	queue_delayed_work(system_power_efficient_wq, &ntp_rtc_sync, timespec64_to_jiffies(&next));
}

void ntp_notify_cmos_timer(void)
{
	if (!ntp_synced())
		return;
	unsigned long flags;
	spin_lock_irqsave(&ntp_rtc_sync_init_lock, flags);
	// Initialise once only: doing it again could wipe a work item that is already queued.
	if (!ntp_rtc_sync_ready) {
		INIT_DELAYED_WORK(&ntp_rtc_sync, ntp_rtc_sync_work);
		ntp_rtc_sync_ready = true;
	}
	spin_unlock_irqrestore(&ntp_rtc_sync_init_lock, flags);
	queue_delayed_work(system_power_efficient_wq, &ntp_rtc_sync, 0);
}

int ntp_validate_timex(const struct __kernel_timex *txc)
{
	if (txc->modes & ADJ_ADJTIME) {
		// The adjtime() form carries no other mode bits.
		if (txc->modes != ADJ_OFFSET_SINGLESHOT && txc->modes != ADJ_OFFSET_SS_READ)
			return -EINVAL;
		if (!(txc->modes & ADJ_OFFSET_READONLY) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		// modes of 0 is a pure query and needs no privilege.
		if (txc->modes && !capable(CAP_SYS_TIME))
			return -EPERM;
		if ((txc->modes & ADJ_TICK) &&
		    (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ))
			return -EINVAL;
	}
	if (txc->modes & ADJ_SETOFFSET) {
		if (!capable(CAP_SYS_TIME))
			return -EPERM;
		// A negative offset carries its sign in tv_sec: -0.5 s is tv_sec -1 with tv_usec 500000.
		if (txc->time.tv_usec < 0)
			return -EINVAL;
		if (txc->modes & ADJ_NANO) {
			if (txc->time.tv_usec >= NSEC_PER_SEC)
				return -EINVAL;
		} else if (txc->time.tv_usec >= USEC_PER_SEC) {
			return -EINVAL;
		}
	}
	// ntp_adjtimex_modes multiplies by PPM_SCALE before it clamps, so values that would overflow
	// must be refused here.
	if ((txc->modes & ADJ_FREQUENCY) &&
	    (txc->freq < LLONG_MIN / PPM_SCALE || txc->freq > LLONG_MAX / PPM_SCALE))
		return -EINVAL;
	return 0;
}

// Frequency correction from a long gap between updates: a quarter of offset / secs, in 32.32 ns/s.
// Gaps under 256 s give 0, which also keeps a secs of 0 from the division; up to 2048 s STA_FLL is
// required, beyond that it applies regardless.
static s64 ntp_offset_fll(s64 offset, long secs)
{
	ntp_status &= ~STA_MODE;
	if (secs < MINSEC)
		return 0;
	if (!(ntp_status & STA_FLL) && secs <= MAXSEC)
		return 0;
	ntp_status |= STA_MODE;
	return (offset << (NTP_SCALE_SHIFT - SHIFT_FLL)) / secs;
}

static void ntp_phase_update(long offset, time64_t now)
{
	if (!(ntp_status & STA_PLL))
		return;
	if (!(ntp_status & STA_NANO)) {
		// Clamped before scaling so that the multiplication cannot overflow.
		offset = clamp(offset, -USEC_PER_SEC, USEC_PER_SEC);
		offset *= NSEC_PER_USEC;
	}
	offset = clamp(offset, -MAXPHASE, MAXPHASE);

	long secs = (long)(now - ntp_ref_time);
	// A zero interval cancels both frequency terms, leaving only the phase correction.
	if (ntp_status & STA_FREQHOLD)
		secs = 0;
	ntp_ref_time = now;

	s64 offset64 = offset;
	s64 freq_adj = ntp_offset_fll(offset64, secs);
	if (secs > (1L << (SHIFT_PLL + 1 + ntp_time_constant)))
		secs = 1L << (SHIFT_PLL + 1 + ntp_time_constant);
	// At time constant 2 this divides offset * secs by 4096: 1 ms after 16 s adds about 3906 ns/s.
	freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + ntp_time_constant));
	freq_adj = min(freq_adj + ntp_freq, MAXFREQ_SCALED);
	ntp_freq = max(freq_adj, -MAXFREQ_SCALED);
	ntp_phase_offset = (offset64 << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;
}

static void ntp_adj_status(const struct __kernel_timex *txc, time64_t now)
{
	// Turning the PLL off drops any pending leap second and the sync state.
	if ((ntp_status & STA_PLL) && !(txc->status & STA_PLL)) {
		ntp_leap_state = TIME_OK;
		ntp_status = STA_UNSYNC;
		ntp_leap_at = TIME64_MAX;
	}
	// Restart the interval, or the first offset would be measured against a stale reference time.
	if (!(ntp_status & STA_PLL) && (txc->status & STA_PLL))
		ntp_ref_time = now;
	ntp_status &= STA_RONLY;
	ntp_status |= txc->status & ~STA_RONLY;
}

// Order matters: status and the unit bits come first because the time constant and offset steps
// read STA_NANO and STA_PLL, and the constant precedes the offset that uses it. The tick length is
// rebuilt last, from the final values.
static void ntp_adjtimex_modes(const struct __kernel_timex *txc, time64_t now, s32 *time_tai)
{
	if (txc->modes & ADJ_STATUS)
		ntp_adj_status(txc, now);
	if (txc->modes & ADJ_NANO)
		ntp_status |= STA_NANO;
	if (txc->modes & ADJ_MICRO)
		ntp_status &= ~STA_NANO;
	if (txc->modes & ADJ_FREQUENCY) {
		ntp_freq = txc->freq * PPM_SCALE;
		ntp_freq = min(ntp_freq, MAXFREQ_SCALED);
		ntp_freq = max(ntp_freq, -MAXFREQ_SCALED);
	}
	if (txc->modes & ADJ_MAXERROR)
		ntp_max_error = (long)txc->maxerror;
	if (txc->modes & ADJ_ESTERROR)
		ntp_est_error = (long)txc->esterror;
	if (txc->modes & ADJ_TIMECONST) {
		long tc = (long)txc->constant;
		if (!(ntp_status & STA_NANO))
			tc += 4;
		ntp_time_constant = clamp(tc, 0L, (long)MAXTC);
	}
	if ((txc->modes & ADJ_TAI) && txc->constant >= 0 && txc->constant <= MAX_TAI_OFFSET)
		*time_tai = (s32)txc->constant;
	if (txc->modes & ADJ_OFFSET)
		ntp_phase_update((long)txc->offset, now);
	if (txc->modes & ADJ_TICK)
		tick_usec = (unsigned long)txc->tick;
	if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
		ntp_recompute_tick();
}

int ntp_adjtimex_locked(struct __kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai)
{
	int result;

	if ((txc->modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT) {
		long save_adjust = ntp_adjtime_remaining;
		if (!(txc->modes & ADJ_OFFSET_READONLY)) {
			ntp_adjtime_remaining = (long)txc->offset;
			ntp_recompute_tick();
		}
		// The caller gets the amount left before this call, even when a new one has just been set.
		txc->offset = save_adjust;
	} else {
		if (txc->modes)
			ntp_adjtimex_modes(txc, ts->tv_sec, time_tai);
		// Turns the per-tick phase back into a total: 4000 ns over 250 ticks reads as 1000000 ns.
		txc->offset = ntp_shift_signed(ntp_phase_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
		if (!(ntp_status & STA_NANO))
			txc->offset /= NSEC_PER_USEC;
	}

	result = ntp_leap_state;
	if (ntp_status & (STA_UNSYNC | STA_CLOCKERR))
		result = TIME_ERROR;

	txc->freq = ntp_shift_signed((ntp_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
	txc->maxerror = ntp_max_error;
	txc->esterror = ntp_est_error;
	txc->status = ntp_status;
	txc->constant = ntp_time_constant;
	txc->precision = 1;
	txc->tolerance = MAXFREQ_SCALED / PPM_SCALE;
	txc->tick = (s64)tick_usec;
	txc->tai = *time_tai;
	txc->ppsfreq = txc->jitter = txc->stabil = txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
	txc->shift = 0;
	txc->time.tv_sec = ts->tv_sec;
	txc->time.tv_usec = ts->tv_nsec;
	if (!(ntp_status & STA_NANO))
		txc->time.tv_usec = ts->tv_nsec / NSEC_PER_USEC;

	// Inside a leap second the reported time and TAI offset already show it.
	if (ts->tv_sec >= ntp_leap_at) {
		// The clock has reached the leap but ntp_second_tick has not handled it yet: 172800 is
		// reported as 172799 with TIME_OOP.
		if (ntp_leap_state == TIME_INS && (ntp_status & STA_INS)) {
			result = TIME_OOP;
			txc->tai++;
			txc->time.tv_sec--;
		}
		if (ntp_leap_state == TIME_DEL && (ntp_status & STA_DEL)) {
			result = TIME_WAIT;
			txc->tai--;
			txc->time.tv_sec++;
		}
		if (ntp_leap_state == TIME_OOP && ts->tv_sec == ntp_leap_at)
			result = TIME_WAIT;
	}
	return result;
}

// The parameter is in whole ns per second, shifted to 32.32 because ntp_recompute_tick adds it to
// the length of a second.
static int __init ntp_tick_adj_setup(char *str)
{
	int rc = kstrtos64(str, 0, &ntp_tick_adjust);
	if (rc)
		return rc;
	ntp_tick_adjust = (s64)((u64)ntp_tick_adjust << NTP_SCALE_SHIFT);
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);
