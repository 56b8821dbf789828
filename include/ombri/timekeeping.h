/* The system clocks: monotonic, raw monotonic, realtime, boot time and TAI, read from the
 * current clocksource, and the operations that set and steer them. */
#ifndef OMBRI_TIMEKEEPING_H
#define OMBRI_TIMEKEEPING_H

#include <ombri/ktime.h>

struct clocksource;
struct __kernel_timex;
struct timezone;

enum tk_offsets {
	TK_OFFS_REAL = 0,
	TK_OFFS_BOOT = 1,
	TK_OFFS_TAI = 2,
	TK_OFFS_MAX,
};

struct system_time_snapshot {
	u64 cycles;
	ktime_t real;
	ktime_t raw;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
};

struct system_device_crosststamp {
	ktime_t device;
	ktime_t sys_realtime;
	ktime_t sys_monoraw;
};

struct system_counterval_t {
	u64 cycles;
	struct clocksource *cs;
};

__BEGIN_DECLS
extern int timekeeping_suspended;

ktime_t ktime_get(void);
ktime_t ktime_get_with_offset(enum tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
ktime_t ktime_get_raw(void);
void ktime_get_real_ts64(struct timespec64 *ts);
void ktime_get_ts64(struct timespec64 *ts);
void ktime_get_raw_ts64(struct timespec64 *ts);
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
void ktime_get_coarse_ts64(struct timespec64 *ts);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
time64_t __ktime_get_real_seconds(void);
void getboottime64(struct timespec64 *ts);
u32 ktime_get_resolution_ns(void);
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
u64 ktime_get_real_fast_ns(void);
u64 random_get_entropy_fallback(void);

int do_settimeofday64(const struct timespec64 *ts);
void timekeeping_inject_sleeptime64(const struct timespec64 *delta);
int tk_inject_offset(const struct timespec64 *ts);
/* The first zone set after boot: a wall clock that ran on local time is moved to UTC. */
void tk_warp_to_local_time(const struct timezone *tz);
extern int persistent_clock_is_local;
void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot);
int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time,
						      struct system_counterval_t *system_counterval,
						      void *ctx),
				  void *ctx, struct system_time_snapshot *history,
				  struct system_device_crosststamp *xtstamp);
bool timekeeping_rtc_skipresume(void);
bool timekeeping_rtc_skipsuspend(void);
ktime_t tk_now_and_offsets(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai);
void tk_tick_update(void);
/* Whether time comes from a clocksource fine enough for one-shot timers. */
bool timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);
void tk_suspend(void);
void tk_resume(void);
void timekeeping_init(void);
int do_adjtimex(struct __kernel_timex *txc);
__END_DECLS

static inline ktime_t ktime_get_real(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }
static inline u64 ktime_get_ns(void) { return (u64)ktime_get(); }
static inline u64 ktime_get_real_ns(void) { return (u64)ktime_get_real(); }
static inline u64 ktime_get_raw_ns(void) { return (u64)ktime_get_raw(); }

#endif
