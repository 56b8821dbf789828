/* The vDSO's data page: the clocks as the timekeeper last published them, read by the vDSO
 * code of every process without a system call. The kernel writes it (kernel/time/vsyscall.cpp)
 * and the vDSO images read it, so this header uses only the user-space interface types. */
#ifndef OMBRI_VDSO_DATAPAGE_H
#define OMBRI_VDSO_DATAPAGE_H

#include <uapi/ombri/types.h>
#include <uapi/ombri/time_types.h>

/* What the vDSO may do with the counter: nothing (every read is a system call), read it in
 * both ABIs, or read it in 64-bit processes only (a counter erratum hides it from 32-bit
 * ones). */
#define VDSO_CLOCKMODE_NONE 0
#define VDSO_CLOCKMODE_ARCHTIMER 1
#define VDSO_CLOCKMODE_ARCHTIMER_NOCOMPAT 2

/* The data entries: the steered clocks (and their coarse forms), then the raw clock. */
#define CS_HRES_COARSE 0
#define CS_RAW 1
#define CS_BASES 2

/* Coarse clocks move once a tick (250 Hz); the kernel checks this against its tick. */
#define VDSO_COARSE_RES_NSEC 4000000

/* One clock's base: seconds, and nanoseconds shifted left by the entry's shift (plain
 * nanoseconds for the coarse clocks). */
struct vdso_timestamp {
	__u64 sec;
	__u64 nsec;
};

struct vdso_data {
	__u32 seq;        /* odd while the kernel rewrites the entry */
	__s32 clock_mode; /* VDSO_CLOCKMODE_*; NONE sends readers to the system call */
	__u64 cycle_last;
	__u64 mask;
	__u32 mult;
	__u32 shift;
	struct vdso_timestamp basetime[CLOCK_TAI + 1];
	__s32 tz_minuteswest;
	__s32 tz_dsttime;
	__u32 hrtimer_res;
	__u32 __unused;
};

#ifdef __cplusplus
/* The kernel's side: the page (kernel/time/vsyscall.cpp), which the vDSO maps read-only. */
extern "C" struct vdso_data *const vdso_data;

static_assert(sizeof(struct vdso_data) == 240, "one data entry is 240 bytes");
static_assert(__builtin_offsetof(struct vdso_data, basetime) == 32, "bases follow the counter fields");
static_assert(__builtin_offsetof(struct vdso_data, tz_minuteswest) == 224, "the zone follows the bases");
static_assert(CS_BASES * sizeof(struct vdso_data) <= 4096, "the entries fit the data page");
#endif

#endif
