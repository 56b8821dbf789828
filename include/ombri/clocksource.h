/* Clock sources: free-running counters that timekeeping reads, the registry that picks the
 * best one, and the timecounter drivers use for their own counters. */
#ifndef OMBRI_CLOCKSOURCE_H
#define OMBRI_CLOCKSOURCE_H

#include <ombri/types.h>
#include <ombri/list.h>

struct module;

#define CLOCK_SOURCE_IS_CONTINUOUS 0x01UL
#define CLOCK_SOURCE_MUST_VERIFY 0x02UL
#define CLOCK_SOURCE_WATCHDOG 0x10UL
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20UL
#define CLOCK_SOURCE_UNSTABLE 0x40UL
#define CLOCK_SOURCE_SUSPEND_NONSTOP 0x80UL
#define CLOCK_SOURCE_RESELECT 0x100UL

/* Longest clocksource name, terminator included. */
#define CS_NAME_LEN 32

#define CLOCKSOURCE_MASK(bits) ((u64)((bits) < 64 ? ((1ULL << (bits)) - 1) : ~0ULL))

/* What the vDSO needs to know of a source; interpreted by the vDSO data update. */
struct clocksource_archdata {
	int clock_mode;
};

struct clocksource {
	u64 (*read)(struct clocksource *cs);
	u64 mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	struct clocksource_archdata archdata;
	u64 max_cycles;
	const char *name;
	struct list_head list;
	int rating;
	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	unsigned long flags;
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	void (*mark_unstable)(struct clocksource *cs);
	void (*tick_stable)(struct clocksource *cs);
	struct module *owner;
};

struct cyclecounter {
	u64 (*read)(const struct cyclecounter *cc);
	u64 mask;
	u32 mult;
	u32 shift;
};

struct timecounter {
	const struct cyclecounter *cc;
	u64 cycle_last;
	u64 nsec;
	/* Fractional nanoseconds carried between reads. */
	u64 mask;
	u64 frac;
};

__BEGIN_DECLS
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);
void clocksource_change_rating(struct clocksource *cs, int rating);
int clocksource_unregister(struct clocksource *cs);
void clocksource_suspend(void);
void clocksource_resume(void);
void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles);
u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now);
struct clocksource *clocksource_default_clock(void);
void clocksource_touch_watchdog(void);
void clocksource_select_force(void);
int register_refined_jiffies(long cycles_per_second);
int jiffies_clocksource_init(void);
int cs_boot_finish(void);

/* The bodies of the clocksource0 files: current_clocksource (read and write),
 * unbind_clocksource (write) and available_clocksource (read). */
ssize_t current_clocksource_show(char *buf);
ssize_t current_clocksource_store(const char *buf, size_t count);
ssize_t unbind_clocksource_store(const char *buf, size_t count);
ssize_t available_clocksource_show(char *buf);

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(struct timecounter *tc);
u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp);

/* Timekeeping's side of a switch: 0 when it now runs on cs. */
int timekeeping_notify(struct clocksource *cs);
__END_DECLS

static inline int __clocksource_register(struct clocksource *cs) { return __clocksource_register_scale(cs, 1, 0); }
static inline int clocksource_register_hz(struct clocksource *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
static inline int clocksource_register_khz(struct clocksource *cs, u32 khz) { return __clocksource_register_scale(cs, 1000, khz); }

static inline u64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift)
{
	return (cycles * mult) >> shift;
}

#endif
