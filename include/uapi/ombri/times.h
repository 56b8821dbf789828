/* What times reports: clock ticks of USER_HZ. */
#ifndef UAPI_OMBRI_TIMES_H
#define UAPI_OMBRI_TIMES_H

typedef long __kernel_clock_t;

struct tms {
	__kernel_clock_t tms_utime;
	__kernel_clock_t tms_stime;
	__kernel_clock_t tms_cutime;
	__kernel_clock_t tms_cstime;
};

#endif
