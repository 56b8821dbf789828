/* The clock reads both vDSO images share. Each image supplies vdso_counter_usable(mode) and
 * vdso_read_counter(vd) for its ABI; a read that answers false must be made by the system
 * call instead (the counter is not to be used, or gave an impossible value). */
#ifndef VDSO_CLOCK_H
#define VDSO_CLOCK_H

#include <ombri/vdso_datapage.h>

#define NSEC_PER_SEC 1000000000ULL

/* The data page sits just below the image; the linker script places this symbol there. A
 * host test of these reads names a page of its own instead. */
#ifndef VDSO_DATA
#define VDSO_DATA _vdso_data
extern const struct vdso_data _vdso_data[CS_BASES] __attribute__((visibility("hidden")));
#endif

static inline int vdso_counter_usable(__s32 mode);
static inline __u64 vdso_read_counter(const struct vdso_data *vd);

/* Every read between the sequence reads is volatile: plain loads may legally sink below the
 * re-check's fence, where they would read a half-written entry unnoticed. */
#define VDSO_READ(x) (*(const volatile __typeof__(x) *)&(x))

static inline __u32 vdso_read_begin(const struct vdso_data *vd)
{
	__u32 seq;
	// An odd count means the kernel is between its two barriers: wait for it to finish.
	while ((seq = __atomic_load_n(&vd->seq, __ATOMIC_ACQUIRE)) & 1)
		;
	return seq;
}

static inline int vdso_read_retry(const struct vdso_data *vd, __u32 seq)
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return __atomic_load_n(&vd->seq, __ATOMIC_RELAXED) != seq;
}

/* Seconds plus nanoseconds that may exceed a second: the carry by subtraction, as the
 * 32-bit image has no 64-bit division and the excess is a few seconds at most. The empty
 * statement keeps the compiler from folding the loop back into a division. */
static inline void vdso_normalise(__u64 *sec, __u64 *ns)
{
	__u64 n = *ns;
	while (n >= NSEC_PER_SEC) {
		n -= NSEC_PER_SEC;
		(*sec)++;
		__asm__("" : "+r"(n));
	}
	*ns = n;
}

static inline int vdso_clock_is_hres(__u32 clock)
{
	return clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC || clock == CLOCK_BOOTTIME || clock == CLOCK_TAI;
}

static inline int vdso_clock_is_coarse(__u32 clock)
{
	return clock == CLOCK_REALTIME_COARSE || clock == CLOCK_MONOTONIC_COARSE;
}

/* A clock read from the counter: the steered clocks from entry 0, the raw one from entry 1. */
static inline int vdso_read_hres(__u32 clock, __u64 *sec_out, __u64 *ns_out)
{
	const struct vdso_data *vd = &VDSO_DATA[clock == CLOCK_MONOTONIC_RAW ? CS_RAW : CS_HRES_COARSE];
	const struct vdso_timestamp *base = &vd->basetime[clock];
	__u64 sec, ns;
	__u32 seq;
	do {
		seq = vdso_read_begin(vd);
		if (!vdso_counter_usable(VDSO_READ(vd->clock_mode)))
			return 0;
		__u64 cycles = vdso_read_counter(vd);
		// The counter is 56 bits wide: a top bit set is a bad read, not a time.
		if ((__s64)cycles < 0)
			return 0;
		ns = VDSO_READ(base->nsec) +
		     ((cycles - VDSO_READ(vd->cycle_last)) & VDSO_READ(vd->mask)) * VDSO_READ(vd->mult);
		ns >>= VDSO_READ(vd->shift);
		sec = VDSO_READ(base->sec);
	} while (vdso_read_retry(vd, seq));
	vdso_normalise(&sec, &ns);
	*sec_out = sec;
	*ns_out = ns;
	return 1;
}

/* A coarse clock: the base time of the last tick, no counter. */
static inline void vdso_read_coarse(__u32 clock, __u64 *sec_out, __u64 *ns_out)
{
	const struct vdso_data *vd = &VDSO_DATA[CS_HRES_COARSE];
	const struct vdso_timestamp *base = &vd->basetime[clock];
	__u64 sec, ns;
	__u32 seq;
	do {
		seq = vdso_read_begin(vd);
		sec = VDSO_READ(base->sec);
		ns = VDSO_READ(base->nsec);
	} while (vdso_read_retry(vd, seq));
	*sec_out = sec;
	*ns_out = ns;
}

/* clock_gettime's fast part: 1 with the time read, 0 for the system call. */
static inline int vdso_clock_gettime_common(__u32 clock, __u64 *sec, __u64 *ns)
{
	if (clock > 15)
		return 0;
	if (vdso_clock_is_hres(clock) || clock == CLOCK_MONOTONIC_RAW)
		return vdso_read_hres(clock, sec, ns);
	if (vdso_clock_is_coarse(clock)) {
		vdso_read_coarse(clock, sec, ns);
		return 1;
	}
	return 0;
}

/* clock_getres's fast part: the resolution in nanoseconds, or 0 for the system call. */
static inline __u32 vdso_clock_getres_common(__u32 clock)
{
	if (clock > 15)
		return 0;
	if (vdso_clock_is_hres(clock) || clock == CLOCK_MONOTONIC_RAW)
		return VDSO_READ(VDSO_DATA[CS_HRES_COARSE].hrtimer_res);
	if (vdso_clock_is_coarse(clock))
		return VDSO_COARSE_RES_NSEC;
	return 0;
}

static inline __u64 vdso_time_seconds(void)
{
	// One word the kernel stores whole (on the 32-bit image two, whose high half changes
	// once in 136 years).
	return VDSO_READ(VDSO_DATA[CS_HRES_COARSE].basetime[CLOCK_REALTIME_COARSE].sec);
}

#endif
