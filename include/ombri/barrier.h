/* Memory barriers, and waiting for a word that another CPU will change. */
#ifndef OMBRI_BARRIER_H
#define OMBRI_BARRIER_H

#include <ombri/types.h>
#include <asm/barrier.h>

/* Wait until cond_expr (over VAL, the value read) holds for *ptr; the acquire form orders
 * what follows after the read that satisfied it. Returns that value. */
#define smp_cond_load_relaxed(ptr, cond_expr) ({ \
	__typeof__(ptr) __PTR = (ptr); \
	__typeof__(*__PTR) VAL; \
	for (;;) { \
		VAL = __atomic_load_n(__PTR, __ATOMIC_RELAXED); \
		if (cond_expr) \
			break; \
		__cmpwait_relaxed(__PTR, VAL); \
	} \
	VAL; })
#define smp_cond_load_acquire(ptr, cond_expr) ({ \
	__typeof__(ptr) __PTR = (ptr); \
	__typeof__(*__PTR) VAL; \
	for (;;) { \
		VAL = __atomic_load_n(__PTR, __ATOMIC_ACQUIRE); \
		if (cond_expr) \
			break; \
		__cmpwait_relaxed(__PTR, VAL); \
	} \
	VAL; })

#endif
