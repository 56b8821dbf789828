// The 64-bit vDSO's time calls: read the data page and the counter in the caller's own
// context, and make the system call only where the page cannot answer.
#include "vdso_clock.h"

#define NR_CLOCK_GETTIME 113
#define NR_CLOCK_GETRES 114
#define NR_GETTIMEOFDAY 169

static inline long vdso_syscall2(long nr, long a, long b)
{
	register long x8 __asm__("x8") = nr;
	register long x0 __asm__("x0") = a;
	register long x1 __asm__("x1") = b;
	__asm__ __volatile__("svc #0" : "+r"(x0) : "r"(x8), "r"(x1) : "memory");
	return x0;
}

static inline int vdso_counter_usable(__s32 mode)
{
	return mode == VDSO_CLOCKMODE_ARCHTIMER || mode == VDSO_CLOCKMODE_ARCHTIMER_NOCOMPAT;
}

static inline __u64 vdso_read_counter(const struct vdso_data *vd)
{
	__u64 cycles, tmp;
	// The ISB keeps the counter read from running ahead of the sequence read; the load
	// whose address depends on the value keeps the sequence re-check from running ahead
	// of the counter read.
	__asm__ __volatile__("isb\n"
			     "mrs %0, cntvct_el0\n"
			     "eor %1, %0, %0\n"
			     "add %1, %2, %1\n"
			     "ldr xzr, [%1]\n"
			     : "=r"(cycles), "=&r"(tmp)
			     : "r"(vd)
			     : "memory");
	return cycles;
}

struct timeval64 {
	long tv_sec;
	long tv_usec;
};

int __kernel_clock_gettime(int clock, struct __kernel_timespec *ts)
{
	__u64 sec, ns;
	if (!vdso_clock_gettime_common((__u32)clock, &sec, &ns))
		return (int)vdso_syscall2(NR_CLOCK_GETTIME, clock, (long)ts);
	ts->tv_sec = (__s64)sec;
	ts->tv_nsec = (__s64)ns;
	return 0;
}

int __kernel_gettimeofday(struct timeval64 *tv, struct timezone *tz)
{
	if (tv) {
		__u64 sec, ns;
		if (!vdso_read_hres(CLOCK_REALTIME, &sec, &ns))
			return (int)vdso_syscall2(NR_GETTIMEOFDAY, (long)tv, (long)tz);
		tv->tv_sec = (long)sec;
		tv->tv_usec = (long)((__u32)ns / 1000);
	}
	if (tz) {
		tz->tz_minuteswest = VDSO_READ(VDSO_DATA[CS_HRES_COARSE].tz_minuteswest);
		tz->tz_dsttime = VDSO_READ(VDSO_DATA[CS_HRES_COARSE].tz_dsttime);
	}
	return 0;
}

int __kernel_clock_getres(int clock, struct __kernel_timespec *res)
{
	__u32 ns = vdso_clock_getres_common((__u32)clock);
	if (!ns)
		return (int)vdso_syscall2(NR_CLOCK_GETRES, clock, (long)res);
	if (res) {
		res->tv_sec = 0;
		res->tv_nsec = ns;
	}
	return 0;
}

long __kernel_time(long *t)
{
	long sec = (long)vdso_time_seconds();
	if (t)
		*t = sec;
	return sec;
}
