/* The clock-adjustment interface: the timex record of adjtimex in its native and 32-bit
 * layouts, its mode bits, the clock status bits and the clock states it returns. */
#ifndef UAPI_OMBRI_TIMEX_H
#define UAPI_OMBRI_TIMEX_H

#include <uapi/ombri/types.h>

struct __kernel_timex_timeval {
	__s64 tv_sec;
	__s64 tv_usec;
};

struct __kernel_timex {
	__u32 modes;
	__s32 :32;
	__s64 offset;
	__s64 freq;
	__s64 maxerror;
	__s64 esterror;
	__s32 status;
	__s32 :32;
	__s64 constant;
	__s64 precision;
	__s64 tolerance;
	struct __kernel_timex_timeval time;
	__s64 tick;
	__s64 ppsfreq;
	__s64 jitter;
	__s32 shift;
	__s32 :32;
	__s64 stabil;
	__s64 jitcnt;
	__s64 calcnt;
	__s64 errcnt;
	__s64 stbcnt;
	__s32 tai;
	__s32 :32; __s32 :32; __s32 :32; __s32 :32;
	__s32 :32; __s32 :32; __s32 :32; __s32 :32;
	__s32 :32; __s32 :32; __s32 :32;
};

struct old_timex32 {
	__u32 modes;
	__s32 offset;
	__s32 freq;
	__s32 maxerror;
	__s32 esterror;
	__s32 status;
	__s32 constant;
	__s32 precision;
	__s32 tolerance;
	struct {
		__s32 tv_sec;
		__s32 tv_usec;
	} time;
	__s32 tick;
	__s32 ppsfreq;
	__s32 jitter;
	__s32 shift;
	__s32 stabil;
	__s32 jitcnt;
	__s32 calcnt;
	__s32 errcnt;
	__s32 stbcnt;
	__s32 tai;
	__s32 :32; __s32 :32; __s32 :32; __s32 :32;
	__s32 :32; __s32 :32; __s32 :32; __s32 :32;
	__s32 :32; __s32 :32; __s32 :32;
};

#ifdef __cplusplus
static_assert(sizeof(struct __kernel_timex) == 208, "native timex is 208 bytes");
static_assert(__builtin_offsetof(struct __kernel_timex, offset) == 8, "timex layout");
static_assert(__builtin_offsetof(struct __kernel_timex, status) == 40, "timex layout");
static_assert(__builtin_offsetof(struct __kernel_timex, constant) == 48, "timex layout");
static_assert(__builtin_offsetof(struct __kernel_timex, time) == 72, "timex layout");
static_assert(__builtin_offsetof(struct __kernel_timex, shift) == 112, "timex layout");
static_assert(__builtin_offsetof(struct __kernel_timex, stabil) == 120, "timex layout");
static_assert(__builtin_offsetof(struct __kernel_timex, tai) == 160, "timex layout");
static_assert(sizeof(struct old_timex32) == 128, "32-bit timex is 128 bytes");
static_assert(__builtin_offsetof(struct old_timex32, time) == 36, "32-bit timex layout");
static_assert(__builtin_offsetof(struct old_timex32, tai) == 80, "32-bit timex layout");
#endif

/* Modes. */
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_ADJTIME 0x8000
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_READONLY 0x2000
#define ADJ_OFFSET_SS_READ 0xA001

/* Status. */
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY (STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | \
		   STA_CLOCKERR | STA_NANO | STA_MODE | STA_CLK)

/* Clock states. */
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

#endif
