// The clocksource registry: sources ordered by rating, the best handed to timekeeping, a
// separate non-stop source to time system suspend, and the boot and sysfs overrides.
#include <ombri/clocksource.h>
#include <asm/page.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/mutex.h>
#include <ombri/string.h>
#include <ombri/tick.h>
#include <ombri/time64.h>

// Keeps the registered sources in a list sorted by falling rating and hands timekeeping the first
// one that is usable. Registration, rating changes, unbinding and sysfs writes change the list or
// the override name under cs_registry_mutex and then go through cs_select, which does nothing
// before cs_boot_finish unless forced. A second choice, cs_suspend_source, measures time across a
// suspend from two readings of its counter. The timecounter functions at the end use none of this
// state; they extend a wrapping cycle counter into a running nanosecond count.
static LIST_HEAD(cs_registry);
static DEFINE_MUTEX(cs_registry_mutex);
static struct clocksource *cs_current;
static bool cs_boot_done;
static char cs_override_name[CS_NAME_LEN];
static struct clocksource *cs_suspend_source;
static u64 cs_suspend_start;

// Picks the largest shift up to 32 whose mult still lets maxsec worth of cycles be multiplied
// within 64 bits. For 1 GHz to nanoseconds over 600 s, 6e11 cycles need 8 bits above the low 32,
// so mult may have 24 bits: shift 24 gives 2^24, one bit too many, and shift 23 gives mult
// 8388608.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp;
	u32 sft, sftacc = 32;

	// The bits the largest cycle count over maxsec needs are bits mult cannot have.
	tmp = ((u64)maxsec * from) >> 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}
	for (sft = 32;; sft--) {
		tmp = (u64)to << sft;
		// Adding half the divisor rounds mult to the nearest value instead of down.
		tmp += from / 2;
		tmp /= from;
		if ((tmp >> sftacc) == 0 || sft == 1)
			break;
	}
	*mult = (u32)tmp;
	*shift = sft;
}

// The cycle limit uses the largest steered mult, so the product cannot overflow, and the
// conversion uses the smallest one, so the time is never overstated. The mask caps the count
// because a longer wait would wrap the counter.
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
	u64 max_cycles = ~0ULL / ((u64)mult + maxadj);
	max_cycles = min(max_cycles, mask);
	u64 max_nsecs = clocksource_cyc2ns(max_cycles, mult - maxadj, shift);
	if (max_cyc)
		*max_cyc = max_cycles;
	// Half of it: a margin for late ticks.
	return max_nsecs >> 1;
}

// The product is taken in 64 bits because mult times 11 can exceed 32. A mult of 8388608 gives
// 922746.
static u32 clocksource_max_adjustment(const struct clocksource *cs)
{
	return (u32)((u64)cs->mult * 11 / 100);
}

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	if (freq) {
		// Seconds until the counter wraps: a 32-bit mask at 24 MHz gives 178. Wider counters are
		// capped at 600 s, since a longer range would cost mult bits and therefore precision.
		u64 sec = cs->mask / freq / scale;
		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > UINT_MAX)
			sec = 600;
		// With freq in units of scale Hz, dividing the target and multiplying the seconds by scale
		// keeps both the ratio and the cycle count right.
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale, (u32)(sec * scale));
	}
	cs->maxadj = clocksource_max_adjustment(cs);
	// Timekeeping may steer mult by 11 %; that must not wrap.
	while (freq && ((cs->mult + cs->maxadj < cs->mult) || (cs->mult - cs->maxadj > cs->mult))) {
		// Halving mult and lowering shift together keeps the conversion ratio at the cost of one
		// bit of precision.
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = clocksource_max_adjustment(cs);
	}
	// With a frequency given, the loop has already ruled this out; the warning concerns a source
	// that brought its own mult.
	WARN_ONCE(cs->mult + cs->maxadj < cs->mult,
		  "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
	cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
	pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
		(unsigned long long)cs->mask, (unsigned long long)cs->max_cycles, (long long)cs->max_idle_ns);
}

static void cs_insert_by_rating(struct clocksource *cs)
{
	// Starting from the list head puts the source first when the list is empty or every other
	// rating is lower.
	struct list_head *entry = &cs_registry;
	struct clocksource *tmp;

	// After every source rated at least as high: equal ratings keep registration order.
	list_for_each_entry(tmp, &cs_registry, list) {
		if (tmp->rating < cs->rating)
			break;
		entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

static void cs_suspend_candidate(struct clocksource *cs)
{
	if (!(cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP))
		return;
	if (cs->suspend || cs->resume)
		pr_warn("clocksource: Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
	// The comparison is strict, so among equal ratings the source chosen first stays.
	if (!cs_suspend_source || cs->rating > cs_suspend_source->rating)
		cs_suspend_source = cs;
}

// The present choice remains the one to beat, so cs_unbind clears it beforehand. It also passes
// the departing source as skip, because that one is still on the list.
static void cs_suspend_reselect(const struct clocksource *skip)
{
	struct clocksource *cs;
	list_for_each_entry(cs, &cs_registry, list) {
		if (cs != skip)
			cs_suspend_candidate(cs);
	}
}

// Called with cs_registry_mutex held. The list order makes the first eligible source the best
// rated; skipcur leaves out the current one so that it can be unbound, and force allows a choice
// before boot has finished.
static void cs_select(bool skipcur, bool force)
{
	struct clocksource *best = NULL, *cs;

	if ((!force && !cs_boot_done) || list_empty(&cs_registry))
		return;
	bool oneshot = tick_oneshot_mode_active();
	list_for_each_entry(cs, &cs_registry, list) {
		if (skipcur && cs == cs_current)
			continue;
		if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		best = cs;
		break;
	}
	if (!best)
		return;

	if (cs_override_name[0]) {
		list_for_each_entry(cs, &cs_registry, list) {
			if (skipcur && cs == cs_current)
				continue;
			if (strcmp(cs->name, cs_override_name) != 0)
				continue;
			if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) {
				// An unstable override is dropped for good. Otherwise the name is kept, so a later
				// selection can still honour it once the source becomes usable.
				if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
					pr_warn("clocksource: Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
						cs->name);
					cs_override_name[0] = 0;
				} else {
					pr_info("clocksource: Override clocksource %s is not currently HRT compatible - deferring\n",
						cs->name);
				}
			} else {
				best = cs;
			}
			break;
		}
	}

	// cs_current moves only after timekeeping has accepted the source, which is how cs_unbind
	// learns whether the switch worked.
	if (cs_current != best && !timekeeping_notify(best)) {
		pr_info("clocksource: Switched to clocksource %s\n", best->name);
		cs_current = best;
	}
}

void clocksource_select_force(void)
{
	mutex_lock(&cs_registry_mutex);
	cs_select(false, true);
	mutex_unlock(&cs_registry_mutex);
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	__clocksource_update_freq_scale(cs, scale, freq);
	mutex_lock(&cs_registry_mutex);
	cs_insert_by_rating(cs);
	// Must precede cs_select, which in one-shot mode passes over sources without this flag.
	if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
		cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
	cs_select(false, false);
	cs_suspend_candidate(cs);
	mutex_unlock(&cs_registry_mutex);
	return 0;
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
	mutex_lock(&cs_registry_mutex);
	// The position in the list stands for the rating, so the source has to be unlinked and
	// inserted again.
	list_del(&cs->list);
	cs->rating = rating;
	cs_insert_by_rating(cs);
	cs_select(false, false);
	cs_suspend_reselect(NULL);
	mutex_unlock(&cs_registry_mutex);
}

// A current source can leave only if another takes over; otherwise it stays registered and the
// caller gets -EBUSY.
static int cs_unbind(struct clocksource *cs)
{
	if (cs == cs_current) {
		cs_select(true, false);
		if (cs_current == cs)
			return -EBUSY;
	}
	if (cs == cs_suspend_source) {
		cs_suspend_source = NULL;
		cs_suspend_reselect(cs);
	}
	// The entry is left pointing at itself, so a second clocksource_unregister finds it empty and
	// returns 0.
	list_del_init(&cs->list);
	return 0;
}

int clocksource_unregister(struct clocksource *cs)
{
	int ret = 0;

	mutex_lock(&cs_registry_mutex);
	if (!list_empty(&cs->list))
		ret = cs_unbind(cs);
	mutex_unlock(&cs_registry_mutex);
	return ret;
}

void clocksource_suspend(void)
{
	struct clocksource *cs;
	list_for_each_entry_reverse(cs, &cs_registry, list) {
		if (cs->suspend)
			cs->suspend(cs);
	}
}

void clocksource_resume(void)
{
	struct clocksource *cs;
	list_for_each_entry(cs, &cs_registry, list) {
		if (cs->resume)
			cs->resume(cs);
	}
}

void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles)
{
	if (!cs_suspend_source)
		return;
	// When timekeeping already runs on the suspend source, its own reading is used, and the source
	// is neither enabled here nor disabled afterwards.
	if (cs_suspend_source == cs) {
		cs_suspend_start = start_cycles;
		return;
	}
	if (cs_suspend_source->enable && cs_suspend_source->enable(cs_suspend_source)) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("clocksource: Failed to enable the non-suspend-able clocksource.\n");
		}
		return;
	}
	cs_suspend_start = cs_suspend_source->read(cs_suspend_source);
}

// Returns 0 without a suspend source or when the counter has not advanced past the start. At 1 GHz
// with mult 8388608, one hour is 3.6e12 cycles and the product about 3.0e19, already more than 64
// bits hold.
u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now)
{
	u64 now, nsec = 0;

	if (!cs_suspend_source)
		return 0;
	now = cs_suspend_source == cs ? cycle_now : cs_suspend_source->read(cs_suspend_source);
	if (now > cs_suspend_start) {
		u64 delta = (now - cs_suspend_start) & cs_suspend_source->mask;
		// A suspend may last longer than the 64-bit product allows.
		nsec = (u64)(((unsigned __int128)delta * cs_suspend_source->mult) >> cs_suspend_source->shift);
	}
	if (cs_suspend_source != cs && cs_suspend_source->disable)
		cs_suspend_source->disable(cs_suspend_source);
	return nsec;
}

// This build has no clocksource watchdog.
void clocksource_touch_watchdog(void) {}

int cs_boot_finish(void)
{
	mutex_lock(&cs_registry_mutex);
	// The default clock becomes current before selection is enabled, so timekeeping is notified
	// only if a different source wins.
	cs_current = clocksource_default_clock();
	cs_boot_done = true;
	cs_select(false, false);
	mutex_unlock(&cs_registry_mutex);
	return 0;
}
fs_initcall(cs_boot_finish);

// A name from user space or the command line: 1 to 31 characters, one newline dropped.
static ssize_t cs_get_name(const char *buf, char *dst, size_t cnt)
{
	// The original length is returned, newline included, so the writer sees its whole input
	// consumed.
	size_t ret = cnt;

	if (!cnt || cnt >= CS_NAME_LEN)
		return -EINVAL;
	if (buf[cnt - 1] == '\n')
		cnt--;
	if (cnt > 0)
		memcpy(dst, buf, cnt);
	dst[cnt] = 0;
	return (ssize_t)ret;
}

ssize_t current_clocksource_show(char *buf)
{
	mutex_lock(&cs_registry_mutex);
	ssize_t count = snprintf(buf, PAGE_SIZE, "%s\n", cs_current ? cs_current->name : "");
	mutex_unlock(&cs_registry_mutex);
	return count;
}

ssize_t current_clocksource_store(const char *buf, size_t count)
{
	char name[CS_NAME_LEN];

	mutex_lock(&cs_registry_mutex);
	ssize_t ret = cs_get_name(buf, name, count);
	if (ret >= 0) {
		// The name is stored even if no source bears it yet; one registered later can still match.
		memcpy(cs_override_name, name, sizeof(name));
		cs_select(false, false);
	}
	mutex_unlock(&cs_registry_mutex);
	return ret;
}

ssize_t unbind_clocksource_store(const char *buf, size_t count)
{
	char name[CS_NAME_LEN];
	struct clocksource *cs;

	ssize_t ret = cs_get_name(buf, name, count);
	if (ret < 0)
		return ret;
	ret = -ENODEV;
	mutex_lock(&cs_registry_mutex);
	list_for_each_entry(cs, &cs_registry, list) {
		if (strcmp(cs->name, name))
			continue;
		ret = cs_unbind(cs);
		// The entry may have been unlinked, so the walk cannot continue from it.
		break;
	}
	mutex_unlock(&cs_registry_mutex);
	return ret ? ret : (ssize_t)count;
}

ssize_t available_clocksource_show(char *buf)
{
	struct clocksource *cs;
	ssize_t count = 0;

	mutex_lock(&cs_registry_mutex);
	bool oneshot = tick_oneshot_mode_active();
	list_for_each_entry(cs, &cs_registry, list) {
		if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		// snprintf returns the untruncated length, so count can pass the page; the clamp to zero
		// then stops further writing. The 2 bytes are held back for the newline and the
		// terminator.
		count += snprintf(buf + count, (size_t)max((ssize_t)PAGE_SIZE - count - 2, (ssize_t)0), "%s ", cs->name);
	}
	mutex_unlock(&cs_registry_mutex);
	count += snprintf(buf + count, (size_t)max((ssize_t)PAGE_SIZE - count, (ssize_t)0), "\n");
	return count;
}

static int __init boot_override_clocksource(char *str)
{
	mutex_lock(&cs_registry_mutex);
	if (str) {
		// Longer names are cut to fit. No selection happens here; cs_boot_finish applies the name.
		size_t len = strnlen(str, CS_NAME_LEN - 1);
		memcpy(cs_override_name, str, len);
		cs_override_name[len] = 0;
	}
	mutex_unlock(&cs_registry_mutex);
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int __init boot_override_clock(char *str)
{
	if (!strcmp(str, "pmtmr")) {
		pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		return boot_override_clocksource((char *)"acpi_pm");
	}
	pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
	// Covers the fraction bits below one nanosecond: a shift of 8 gives 255.
	tc->mask = (1ULL << cc->shift) - 1;
	tc->frac = 0;
}

// Carries the fraction over so that rounding does not add up. With mult 300, shift 8, 5 cycles and
// a fraction of 100, the sum is 1600: 6 ns are added and 64 is kept. It must be called at least
// once per counter wrap, as the mask hides whole turns.
u64 timecounter_read(struct timecounter *tc)
{
	u64 cycle_now = tc->cc->read(tc->cc);
	u64 delta = (cycle_now - tc->cycle_last) & tc->cc->mask;
	u64 ns = delta * tc->cc->mult + tc->frac;

	tc->frac = ns & tc->mask;
	tc->nsec += ns >> tc->cc->shift;
	tc->cycle_last = cycle_now;
	return tc->nsec;
}

// Leaves the timecounter unchanged. With an 8-bit counter, cycle_last 10 and stamp 250, the
// forward distance 240 exceeds 127, so the stamp is taken as 16 cycles earlier.
u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp)
{
	const struct cyclecounter *cc = tc->cc;
	u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;

	// More than half the counter ahead means the stamp is from before cycle_last.
	if (delta > cc->mask / 2) {
		delta = (tc->cycle_last - cycle_tstamp) & cc->mask;
		return tc->nsec - ((delta * cc->mult - tc->frac) >> cc->shift);
	}
	return tc->nsec + ((delta * cc->mult + tc->frac) >> cc->shift);
}
