/* The 32-bit user layouts and their conversions to and from the kernel's records. Every
 * copy checks the user range and fails with -EFAULT. */
#ifndef OMBRI_COMPAT_H
#define OMBRI_COMPAT_H

#include <ombri/time64.h>
#include <ombri/types.h>
#include <uapi/ombri/resource.h>
#include <uapi/ombri/time_types.h>
#include <ombri/signal_compat.h>

typedef s32 compat_long_t;
typedef u32 compat_ulong_t;
typedef s32 compat_time_t;
typedef u32 compat_uptr_t;

/* A 32-bit caller's pointer: the upper half is always clear. */
static inline void __user *compat_ptr(compat_uptr_t uptr) { return (void __user *)(unsigned long)uptr; }

struct old_timeval32 {
	compat_time_t tv_sec;
	s32 tv_usec;
};
static_assert(sizeof(struct old_timeval32) == 8, "compat timeval");

struct old_itimerval32 {
	struct old_timeval32 it_interval;
	struct old_timeval32 it_value;
};

/* A timer's expiry notice in the 32-bit layout. */
struct compat_sigevent {
	compat_sigval_t sigev_value;
	s32 sigev_signo;
	s32 sigev_notify;
	union {
		s32 _pad[(64 - 12) / sizeof(s32)];
		s32 _tid;
		struct {
			u32 _function;
			u32 _attribute;
		} _sigev_thread;
	} _sigev_un;
};
static_assert(sizeof(struct compat_sigevent) == 64, "compat sigevent");
static_assert(sizeof(struct old_timespec32) == 8, "compat timespec");
static_assert(sizeof(struct old_itimerspec32) == 16, "compat itimerspec");

struct compat_rusage {
	struct old_timeval32 ru_utime;
	struct old_timeval32 ru_stime;
	compat_long_t ru_maxrss;
	compat_long_t ru_ixrss;
	compat_long_t ru_idrss;
	compat_long_t ru_isrss;
	compat_long_t ru_minflt;
	compat_long_t ru_majflt;
	compat_long_t ru_nswap;
	compat_long_t ru_inblock;
	compat_long_t ru_oublock;
	compat_long_t ru_msgsnd;
	compat_long_t ru_msgrcv;
	compat_long_t ru_nsignals;
	compat_long_t ru_nvcsw;
	compat_long_t ru_nivcsw;
};
static_assert(sizeof(struct compat_rusage) == 72, "compat rusage");

#define BITS_PER_COMPAT_LONG (8 * sizeof(compat_ulong_t))
#define BITS_TO_COMPAT_LONGS(bits) (((bits) + BITS_PER_COMPAT_LONG - 1) / BITS_PER_COMPAT_LONG)

__BEGIN_DECLS
/* len bytes of scratch user memory below the 32-bit caller's stack pointer, valid for the
 * current system call; null when the length is 2^31 or more or the room is not there. */
void __user *compat_alloc_user_space(unsigned long len);
int compat_get_timeval(struct __kernel_old_timeval *tv, const struct old_timeval32 *utv);
int compat_put_timeval(const struct __kernel_old_timeval *tv, struct old_timeval32 *utv);
int get_old_timespec32(struct timespec64 *ts, const struct old_timespec32 *uts);
int put_old_timespec32(const struct timespec64 *ts, struct old_timespec32 *uts);
int get_old_itimerspec32(struct itimerspec64 *its, const struct old_itimerspec32 *uits);
int put_old_itimerspec32(const struct itimerspec64 *its, struct old_itimerspec32 *uits);
struct __kernel_timex;
struct old_timex32;
/* The 32-bit timex: every field widened with its sign on the way in, truncated to 32 bits
 * on the way out, the padding written as zero. */
int get_old_timex32(struct __kernel_timex *txc, const struct old_timex32 *utp);
int put_old_timex32(struct old_timex32 *utp, const struct __kernel_timex *txc);
int put_compat_rusage(const struct rusage *r, struct compat_rusage *ru);
long compat_get_bitmap(unsigned long *mask, const compat_ulong_t *umask, unsigned long bitmap_size);
long compat_put_bitmap(compat_ulong_t *umask, const unsigned long *mask, unsigned long bitmap_size);
__END_DECLS

#endif
