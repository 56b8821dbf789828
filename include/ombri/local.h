/* CPU-local counters: updated only by the CPU that owns them (and by interrupts and NMIs
 * nested on it), read by anyone. A full atomic is the simplest form that is also safe
 * against the compare-and-swap steps other CPUs make on the ring buffer's page counters. */
#ifndef OMBRI_LOCAL_H
#define OMBRI_LOCAL_H

#include <ombri/atomic.h>

typedef struct {
	atomic_long_t a;
} local_t;

#define LOCAL_INIT(i) { ATOMIC_LONG_INIT(i) }

static inline long local_read(const local_t *l) { return atomic_long_read(&l->a); }
static inline void local_set(local_t *l, long i) { atomic_long_set(&l->a, i); }
static inline void local_inc(local_t *l) { atomic_long_add_return(1, &l->a); }
static inline void local_dec(local_t *l) { atomic_long_sub_return(1, &l->a); }
static inline void local_add(long i, local_t *l) { atomic_long_add_return(i, &l->a); }
static inline void local_sub(long i, local_t *l) { atomic_long_sub_return(i, &l->a); }
static inline long local_add_return(long i, local_t *l) { return atomic_long_add_return(i, &l->a); }
static inline long local_cmpxchg(local_t *l, long old, long n) { return atomic_long_cmpxchg(&l->a, old, n); }

/* The 64-bit form, for counters a CPU updates under nested interrupts. */
typedef struct {
	atomic64_t a;
} local64_t;

static inline s64 local64_read(const local64_t *l) { return atomic64_read(&l->a); }
static inline void local64_set(local64_t *l, s64 i) { atomic64_set(&l->a, i); }
static inline void local64_add(s64 i, local64_t *l) { atomic64_add(i, &l->a); }
static inline void local64_sub(s64 i, local64_t *l) { atomic64_sub(i, &l->a); }
static inline s64 local64_add_return(s64 i, local64_t *l) { return atomic64_add_return(i, &l->a); }
static inline s64 local64_xchg(local64_t *l, s64 n) { return atomic64_xchg(&l->a, n); }
static inline s64 local64_cmpxchg(local64_t *l, s64 old, s64 n) { return atomic64_cmpxchg(&l->a, old, n); }

#endif
