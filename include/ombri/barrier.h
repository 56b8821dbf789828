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

/* The value of a sequentially consistent read-modify-write of the compiler's atomics, made
 * a full barrier: on arm64 without LSE the compiler's form is an acquire exclusive load and
 * a release exclusive store, which a later plain access may still pass. */
#define __atomic_full(expr) ({ __auto_type __full_ret = (expr); __smp_mb__after_rmw(); __full_ret; })

/* A store followed by a full barrier: nothing after it is seen before the store is. */
#define smp_store_mb(var, value) do { \
	__atomic_store_n(&(var), (value), __ATOMIC_RELAXED); \
	smp_mb(); \
} while (0)

#endif
