// The vDSO's data page: at every publication the timekeeper's clocks are copied here, where
// every process's vDSO reads them without a system call. The page is one sequence-counted
// record per clock base: readers retry while the count is odd or has changed.
#include <asm/barrier.h>
#include <ombri/clocksource.h>
#include <ombri/hrtimer.h>
#include <ombri/jiffies.h>
#include <ombri/spinlock.h>
#include <ombri/time64.h>
#include <ombri/timekeeper_internal.h>
#include <ombri/vdso_datapage.h>

static_assert(VDSO_COARSE_RES_NSEC == TICK_NSEC, "the vDSO's coarse resolution is the tick");

namespace {

// One page of its own: it is mapped into user space, so nothing else may share it.
union vdso_data_store {
	struct vdso_data data[CS_BASES];
	u8 page[4096];
};
alignas(4096) union vdso_data_store vdso_data_store;
// The two writers (the timekeeper's publication and settimeofday's zone) take turns:
// taken inside timekeeping_lock, never around it.
DEFINE_RAW_SPINLOCK(vdso_write_lock);

void vdso_write_begin(struct vdso_data *vd)
{
	for (int i = 0; i < CS_BASES; i++)
		WRITE_ONCE(vd[i].seq, vd[i].seq + 1);
	smp_wmb();
}

void vdso_write_end(struct vdso_data *vd)
{
	smp_wmb();
	for (int i = 0; i < CS_BASES; i++)
		WRITE_ONCE(vd[i].seq, vd[i].seq + 1);
}

// A base of seconds and shifted nanoseconds, with whole seconds carried out.
struct vdso_timestamp shifted_base(u64 sec, u64 nsec, u32 shift)
{
	u64 one_second = (u64)NSEC_PER_SEC << shift;
	while (nsec >= one_second) {
		nsec -= one_second;
		sec++;
	}
	return {sec, nsec};
}

void update_counter_fields(struct vdso_data *vd, const struct tk_read_base *tkr, s32 mode)
{
	vd->clock_mode = mode;
	vd->cycle_last = tkr->cycle_last;
	vd->mask = tkr->mask;
	vd->mult = tkr->mult;
	vd->shift = tkr->shift;
}

} // namespace

struct vdso_data *const vdso_data = vdso_data_store.data;

void update_vsyscall(struct timekeeper *tk)
{
	struct vdso_data *vd = vdso_data;
	struct vdso_data *hres = &vd[CS_HRES_COARSE], *raw = &vd[CS_RAW];
	const struct clocksource *clock = tk->tkr_mono.clock;
	s32 mode = clock ? clock->archdata.clock_mode : VDSO_CLOCKMODE_NONE;
	u32 shift = tk->tkr_mono.shift;
	u64 nsec = tk->tkr_mono.xtime_nsec;

	unsigned long flags;
	raw_spin_lock_irqsave(&vdso_write_lock, flags);
	vdso_write_begin(vd);
	update_counter_fields(hres, &tk->tkr_mono, mode);
	update_counter_fields(raw, &tk->tkr_raw, mode);

	hres->basetime[CLOCK_REALTIME] = {tk->xtime_sec, nsec};
	u64 mono_sec = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	hres->basetime[CLOCK_MONOTONIC] =
		shifted_base(mono_sec, nsec + ((u64)tk->wall_to_monotonic.tv_nsec << shift), shift);
	const struct vdso_timestamp &mono = hres->basetime[CLOCK_MONOTONIC];
	u64 boot = (u64)tk->offs_boot;
	hres->basetime[CLOCK_BOOTTIME] = shifted_base(mono.sec + boot / NSEC_PER_SEC,
						      mono.nsec + ((boot % NSEC_PER_SEC) << shift), shift);
	hres->basetime[CLOCK_TAI] = {tk->xtime_sec + (u64)(s64)tk->tai_offset, nsec};

	// The coarse clocks are the last tick's time in plain nanoseconds.
	hres->basetime[CLOCK_REALTIME_COARSE] = {tk->xtime_sec, nsec >> shift};
	hres->basetime[CLOCK_MONOTONIC_COARSE] =
		shifted_base(mono_sec, (nsec >> shift) + (u64)tk->wall_to_monotonic.tv_nsec, 0);

	raw->basetime[CLOCK_MONOTONIC_RAW] = {tk->raw_sec, tk->tkr_raw.xtime_nsec};
	hres->hrtimer_res = hrtimer_resolution;
	hres->tz_minuteswest = sys_tz.tz_minuteswest;
	hres->tz_dsttime = sys_tz.tz_dsttime;
	vdso_write_end(vd);
	raw_spin_unlock_irqrestore(&vdso_write_lock, flags);
}

void update_vsyscall_tz(void)
{
	struct vdso_data *vd = vdso_data;
	unsigned long flags;
	raw_spin_lock_irqsave(&vdso_write_lock, flags);
	vdso_write_begin(vd);
	vd[CS_HRES_COARSE].tz_minuteswest = sys_tz.tz_minuteswest;
	vd[CS_HRES_COARSE].tz_dsttime = sys_tz.tz_dsttime;
	vdso_write_end(vd);
	raw_spin_unlock_irqrestore(&vdso_write_lock, flags);
}
