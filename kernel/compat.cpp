// Conversions between the 32-bit user layouts and the kernel's records. Seconds and
// sub-second fields are sign-extended on the way in and truncated to 32 bits on the way out.
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/uaccess.h>
#include <asm/ptrace.h>
#include "../arch/arm64/include/asm/boot.h"

int compat_get_timeval(struct __kernel_old_timeval *tv, const struct old_timeval32 *utv)
{
	struct old_timeval32 v;
	if (copy_from_user(&v, utv, sizeof(v)))
		return -EFAULT;
	tv->tv_sec = v.tv_sec;
	tv->tv_usec = v.tv_usec;
	return 0;
}

int compat_put_timeval(const struct __kernel_old_timeval *tv, struct old_timeval32 *utv)
{
	struct old_timeval32 v = {(compat_time_t)tv->tv_sec, (s32)tv->tv_usec};
	return copy_to_user(utv, &v, sizeof(v)) ? -EFAULT : 0;
}

int get_old_timespec32(struct timespec64 *ts, const struct old_timespec32 *uts)
{
	struct old_timespec32 v;
	if (copy_from_user(&v, uts, sizeof(v)))
		return -EFAULT;
	ts->tv_sec = v.tv_sec;
	ts->tv_nsec = v.tv_nsec;
	return 0;
}

int put_old_timespec32(const struct timespec64 *ts, struct old_timespec32 *uts)
{
	struct old_timespec32 v = {(s32)ts->tv_sec, (s32)ts->tv_nsec};
	return copy_to_user(uts, &v, sizeof(v)) ? -EFAULT : 0;
}

int get_old_itimerspec32(struct itimerspec64 *its, const struct old_itimerspec32 *uits)
{
	struct old_itimerspec32 v;
	if (copy_from_user(&v, uits, sizeof(v)))
		return -EFAULT;
	its->it_interval = {v.it_interval.tv_sec, v.it_interval.tv_nsec};
	its->it_value = {v.it_value.tv_sec, v.it_value.tv_nsec};
	return 0;
}

int put_old_itimerspec32(const struct itimerspec64 *its, struct old_itimerspec32 *uits)
{
	struct old_itimerspec32 v = {{(s32)its->it_interval.tv_sec, (s32)its->it_interval.tv_nsec},
				     {(s32)its->it_value.tv_sec, (s32)its->it_value.tv_nsec}};
	return copy_to_user(uits, &v, sizeof(v)) ? -EFAULT : 0;
}

int put_compat_rusage(const struct rusage *r, struct compat_rusage *ru)
{
	struct compat_rusage v = {
		{(compat_time_t)r->ru_utime.tv_sec, (s32)r->ru_utime.tv_usec},
		{(compat_time_t)r->ru_stime.tv_sec, (s32)r->ru_stime.tv_usec},
		(compat_long_t)r->ru_maxrss,
		(compat_long_t)r->ru_ixrss,
		(compat_long_t)r->ru_idrss,
		(compat_long_t)r->ru_isrss,
		(compat_long_t)r->ru_minflt,
		(compat_long_t)r->ru_majflt,
		(compat_long_t)r->ru_nswap,
		(compat_long_t)r->ru_inblock,
		(compat_long_t)r->ru_oublock,
		(compat_long_t)r->ru_msgsnd,
		(compat_long_t)r->ru_msgrcv,
		(compat_long_t)r->ru_nsignals,
		(compat_long_t)r->ru_nvcsw,
		(compat_long_t)r->ru_nivcsw,
	};
	return copy_to_user(ru, &v, sizeof(v)) ? -EFAULT : 0;
}

// Kernel word i is user word 2i with user word 2i + 1 above it.
long compat_get_bitmap(unsigned long *mask, const compat_ulong_t *umask, unsigned long bitmap_size)
{
	unsigned long nr_compat_longs = BITS_TO_COMPAT_LONGS(bitmap_size);
	if (!access_ok(umask, nr_compat_longs * sizeof(compat_ulong_t)))
		return -EFAULT;
	for (unsigned long i = 0; i < nr_compat_longs; i += 2) {
		compat_ulong_t lo, hi = 0;
		if (get_user(lo, (compat_ulong_t *)umask + i))
			return -EFAULT;
		if (i + 1 < nr_compat_longs && get_user(hi, (compat_ulong_t *)umask + i + 1))
			return -EFAULT;
		mask[i / 2] = (unsigned long)lo | (unsigned long)hi << 32;
	}
	return 0;
}

long compat_put_bitmap(compat_ulong_t *umask, const unsigned long *mask, unsigned long bitmap_size)
{
	unsigned long nr_compat_longs = BITS_TO_COMPAT_LONGS(bitmap_size);
	if (!access_ok(umask, nr_compat_longs * sizeof(compat_ulong_t)))
		return -EFAULT;
	for (unsigned long i = 0; i < nr_compat_longs; i++) {
		compat_ulong_t w = (compat_ulong_t)(mask[i / 2] >> (32 * (i % 2)));
		if (put_user(w, umask + i))
			return -EFAULT;
	}
	return 0;
}

// Scratch space for a 32-bit call's translated arguments: below the caller's saved stack
// pointer, in its own memory, so that the driver reads and writes it as ordinary user
// memory and the caller's own stack data above it is left alone.
void __user *compat_alloc_user_space(unsigned long len)
{
	if (len >= (1UL << 31))
		return NULL;
	unsigned long sp = current_pt_regs()->regs[13];
	if (len > sp)
		return NULL;
	unsigned long ptr = (sp - len) & ~7UL;
	if (!access_ok((void __user *)ptr, len))
		return NULL;
	return (void __user *)ptr;
}
