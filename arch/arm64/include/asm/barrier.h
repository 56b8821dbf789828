/* Memory barriers of the arm64 port. */
#ifndef ASM_ARM64_BARRIER_H
#define ASM_ARM64_BARRIER_H

#ifndef __ASSEMBLY__
#include <ombri/types.h>

#define isb() __asm__ __volatile__("isb" ::: "memory")
#define dsb(opt) __asm__ __volatile__("dsb " #opt ::: "memory")
#define dmb(opt) __asm__ __volatile__("dmb " #opt ::: "memory")
#define sev() __asm__ __volatile__("sev" ::: "memory")
#define wfe() __asm__ __volatile__("wfe" ::: "memory")
#define wfi() __asm__ __volatile__("wfi" ::: "memory")

#define mb() dsb(sy)
#define rmb() dsb(ld)
#define wmb() dsb(st)
#define dma_rmb() dmb(oshld)
#define dma_wmb() dmb(oshst)
#define smp_mb() dmb(ish)
#define smp_rmb() dmb(ishld)
#define smp_wmb() dmb(ishst)
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()
/* Closes a sequentially consistent read-modify-write into a full barrier. Without LSE the
 * compiler builds one from an acquire exclusive load and a release exclusive store
 * (LDAXR/STLXR), and a later plain load may still be satisfied before that store is seen:
 * the store-buffering pattern that loses wake-ups. */
#define __smp_mb__after_rmw() smp_mb()
/* Waiting for another CPU to change a word: arm the exclusive monitor on it and sleep in
 * WFE unless it already differs from the value seen; a store to the cache line by another
 * CPU (or the timer's event stream) wakes the waiter. */
#define __CMPWAIT_CASE(w, sfx, sz) \
static inline void __cmpwait_##sz(volatile void *ptr, unsigned long val) \
{ \
	unsigned long tmp; \
	__asm__ __volatile__("sevl\n\twfe\n\tldxr" #sfx "\t%" #w "[tmp], %[v]\n\t" \
		"eor\t%" #w "[tmp], %" #w "[tmp], %" #w "[val]\n\tcbnz\t%" #w "[tmp], 1f\n\t" \
		"wfe\n1:" \
		: [tmp] "=&r"(tmp), [v] "+Q"(*(volatile u##sz *)ptr) \
		: [val] "r"(val)); \
}
__CMPWAIT_CASE(w, b, 8)
__CMPWAIT_CASE(w, h, 16)
__CMPWAIT_CASE(w, , 32)
__CMPWAIT_CASE(, , 64)
#undef __CMPWAIT_CASE

#define __cmpwait_relaxed(ptr, val) do { \
	switch (sizeof(*(ptr))) { \
	case 1: __cmpwait_8((ptr), (unsigned long)(val)); break; \
	case 2: __cmpwait_16((ptr), (unsigned long)(val)); break; \
	case 4: __cmpwait_32((ptr), (unsigned long)(val)); break; \
	default: __cmpwait_64((ptr), (unsigned long)(val)); break; \
	} \
} while (0)

#endif

#endif
