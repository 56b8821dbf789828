// The 32-bit vDSO's time calls: the 64-bit image's reads over the same data page, with the
// 32-bit records and system-call numbers, and the counter only where the clock mode allows
// it for 32-bit processes.
#include "../vdso/vdso_clock.h"

#define NR_GETTIMEOFDAY 78
#define NR_CLOCK_GETTIME32 263
#define NR_CLOCK_GETRES32 264
#define NR_CLOCK_GETTIME64 403

static inline long vdso_syscall2(long nr, long a, long b)
{
	register long r7 __asm__("r7") = nr;
	register long r0 __asm__("r0") = a;
	register long r1 __asm__("r1") = b;
	__asm__ __volatile__("svc #0" : "+r"(r0) : "r"(r7), "r"(r1) : "memory");
	return r0;
}

static inline int vdso_counter_usable(__s32 mode)
{
	return mode == VDSO_CLOCKMODE_ARCHTIMER;
}

static inline __u64 vdso_read_counter(const struct vdso_data *vd)
{
	__u64 cycles;
	__u32 tmp;
	// As in the 64-bit image: ISB before the read, and an address dependency on the value
	// so that the sequence re-check cannot run ahead of it.
	__asm__ __volatile__("isb\n"
			     "mrrc p15, 1, %Q0, %R0, c14\n"
			     "eor %1, %Q0, %Q0\n"
			     "ldr %1, [%2, %1]\n"
			     : "=&r"(cycles), "=&r"(tmp)
			     : "r"(vd)
			     : "memory");
	return cycles;
}

struct old_timeval32 {
	__s32 tv_sec;
	__s32 tv_usec;
};

int __vdso_clock_gettime(int clock, struct old_timespec32 *ts)
{
	__u64 sec, ns;
	if (!vdso_clock_gettime_common((__u32)clock, &sec, &ns))
		return (int)vdso_syscall2(NR_CLOCK_GETTIME32, clock, (long)ts);
	ts->tv_sec = (__s32)sec;
	ts->tv_nsec = (__s32)ns;
	return 0;
}

int __vdso_clock_gettime64(int clock, struct __kernel_timespec *ts)
{
	__u64 sec, ns;
	if (!vdso_clock_gettime_common((__u32)clock, &sec, &ns))
		return (int)vdso_syscall2(NR_CLOCK_GETTIME64, clock, (long)ts);
	ts->tv_sec = (__s64)sec;
	ts->tv_nsec = (__s64)ns;
	return 0;
}

int __vdso_gettimeofday(struct old_timeval32 *tv, struct timezone *tz)
{
	if (tv) {
		__u64 sec, ns;
		if (!vdso_read_hres(CLOCK_REALTIME, &sec, &ns))
			return (int)vdso_syscall2(NR_GETTIMEOFDAY, (long)tv, (long)tz);
		tv->tv_sec = (__s32)sec;
		tv->tv_usec = (__s32)((__u32)ns / 1000);
	}
	if (tz) {
		tz->tz_minuteswest = VDSO_READ(VDSO_DATA[CS_HRES_COARSE].tz_minuteswest);
		tz->tz_dsttime = VDSO_READ(VDSO_DATA[CS_HRES_COARSE].tz_dsttime);
	}
	return 0;
}

int __vdso_clock_getres(int clock, struct old_timespec32 *res)
{
	__u32 ns = vdso_clock_getres_common((__u32)clock);
	if (!ns)
		return (int)vdso_syscall2(NR_CLOCK_GETRES32, clock, (long)res);
	if (res) {
		res->tv_sec = 0;
		res->tv_nsec = (__s32)ns;
	}
	return 0;
}

__s32 __vdso_time(__s32 *t)
{
	__s32 sec = (__s32)vdso_time_seconds();
	if (t)
		*t = sec;
	return sec;
}
