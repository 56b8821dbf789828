/* Atomic integers. Operations that return a value are fully ordered; plain reads and
 * sets and the non-returning arithmetic are relaxed. Built on the compiler's atomics, which
 * become exclusive or LSE instructions on arm64; the compiler's sequentially consistent
 * form is not a full barrier there, so each fully ordered operation ends with one. A failed
 * compare-and-exchange is ordered too: callers need not tell the two cases apart. */
#ifndef OMBRI_ATOMIC_H
#define OMBRI_ATOMIC_H

#include <ombri/types.h>
#include <ombri/barrier.h>

/* Wraps an integer in a struct so that it can't be changed by ordinary arithmetic by mistake, then
   generates the same set of inline operations for each of three widths from one macro. The
   value-returning operations without an ordering suffix run the sequentially consistent builtin
   and then a barrier; the _relaxed, _acquire and _release forms leave that barrier out and give
   only the order they name. Reference counts, flags and retry loops all build on these. The macros
   at the end offer exchange and compare-and-exchange for objects that are not wrapped. */
typedef struct { int counter; } atomic_t;
typedef struct { s64 counter; } atomic64_t;
/* As wide as a pointer on arm64, which suits counts that may outgrow an int. It stays a type of
   its own even where long and s64 have the same size, so the operations of one can't be used on
   the other. */
typedef struct { long counter; } atomic_long_t;

/* For initialising at definition, before anything else can see the variable; a live counter is
   changed with the _set operations instead. */
#define ATOMIC_INIT(i) { (i) }
#define ATOMIC64_INIT(i) { (i) }
#define ATOMIC_LONG_INIT(i) { (i) }

/* The _return forms give the new value, the fetch_ forms the old: from 5, add_return(1) yields 6
   and fetch_add(1) yields 5. A failed builtin compare-and-exchange writes the value it found into
   `old`. So cmpxchg has succeeded exactly when its result equals the expected value, and
   add_unless can retry without reading again. With inc_not_zero on 3, if another CPU makes it 4
   first, the exchange fails, `c` becomes 4, is checked against 0 again, and 5 is stored. A counter
   already at 0 returns false with nothing written and no barrier. */
#define __ATOMIC_OPS(pfx, atype, itype) \
static inline itype pfx##_read(const atype *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); } \
static inline itype pfx##_read_acquire(const atype *v) { return __atomic_load_n(&v->counter, __ATOMIC_ACQUIRE); } \
static inline void pfx##_set(atype *v, itype i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); } \
static inline void pfx##_set_release(atype *v, itype i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELEASE); } \
static inline void pfx##_add(itype i, atype *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); } \
static inline void pfx##_sub(itype i, atype *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); } \
static inline void pfx##_inc(atype *v) { pfx##_add(1, v); } \
static inline void pfx##_dec(atype *v) { pfx##_sub(1, v); } \
static inline void pfx##_and(itype i, atype *v) { __atomic_fetch_and(&v->counter, i, __ATOMIC_RELAXED); } \
static inline void pfx##_or(itype i, atype *v) { __atomic_fetch_or(&v->counter, i, __ATOMIC_RELAXED); } \
static inline itype pfx##_add_return(itype i, atype *v) { return __atomic_full(__atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST)); } \
static inline itype pfx##_sub_return(itype i, atype *v) { return __atomic_full(__atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST)); } \
static inline itype pfx##_add_return_relaxed(itype i, atype *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_RELAXED); } \
static inline itype pfx##_fetch_add(itype i, atype *v) { return __atomic_full(__atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST)); } \
static inline itype pfx##_fetch_sub(itype i, atype *v) { return __atomic_full(__atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST)); } \
static inline itype pfx##_fetch_sub_release(itype i, atype *v) { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELEASE); } \
static inline itype pfx##_fetch_or(itype i, atype *v) { return __atomic_full(__atomic_fetch_or(&v->counter, i, __ATOMIC_SEQ_CST)); } \
static inline itype pfx##_fetch_and(itype i, atype *v) { return __atomic_full(__atomic_fetch_and(&v->counter, i, __ATOMIC_SEQ_CST)); } \
static inline itype pfx##_inc_return(atype *v) { return pfx##_add_return(1, v); } \
static inline itype pfx##_dec_return(atype *v) { return pfx##_sub_return(1, v); } \
static inline bool pfx##_dec_and_test(atype *v) { return pfx##_sub_return(1, v) == 0; } \
static inline bool pfx##_inc_and_test(atype *v) { return pfx##_add_return(1, v) == 0; } \
static inline bool pfx##_sub_and_test(itype i, atype *v) { return pfx##_sub_return(i, v) == 0; } \
static inline itype pfx##_xchg(atype *v, itype i) { return __atomic_full(__atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST)); } \
static inline itype pfx##_cmpxchg(atype *v, itype old, itype i) \
{ __atomic_compare_exchange_n(&v->counter, &old, i, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED); __smp_mb__after_rmw(); return old; } \
static inline itype pfx##_cmpxchg_relaxed(atype *v, itype old, itype i) \
{ __atomic_compare_exchange_n(&v->counter, &old, i, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); return old; } \
static inline itype pfx##_cmpxchg_acquire(atype *v, itype old, itype i) \
{ __atomic_compare_exchange_n(&v->counter, &old, i, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED); return old; } \
static inline itype pfx##_cmpxchg_release(atype *v, itype old, itype i) \
{ __atomic_compare_exchange_n(&v->counter, &old, i, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED); return old; } \
static inline bool pfx##_try_cmpxchg(atype *v, itype *old, itype i) \
{ return __atomic_full(__atomic_compare_exchange_n(&v->counter, old, i, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)); } \
static inline bool pfx##_try_cmpxchg_relaxed(atype *v, itype *old, itype i) \
{ return __atomic_compare_exchange_n(&v->counter, old, i, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); } \
static inline bool pfx##_try_cmpxchg_acquire(atype *v, itype *old, itype i) \
{ return __atomic_compare_exchange_n(&v->counter, old, i, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED); } \
static inline bool pfx##_try_cmpxchg_release(atype *v, itype *old, itype i) \
{ return __atomic_compare_exchange_n(&v->counter, old, i, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED); } \
static inline bool pfx##_add_unless(atype *v, itype a, itype u) \
{ itype c = pfx##_read(v); do { if (c == u) return false; } while (!pfx##_try_cmpxchg(v, &c, c + a)); return true; } \
static inline bool pfx##_inc_not_zero(atype *v) { return pfx##_add_unless(v, 1, 0); }

/* Each line defines a whole family, such as atomic_add, atomic64_add and atomic_long_add. Inside
   the macro, order matters: the helpers that call others, like _inc on _add or _dec_and_test on
   _sub_return, come after what they call. The macro is undefined afterwards, so another width has
   to be added here. */
__ATOMIC_OPS(atomic, atomic_t, int)
__ATOMIC_OPS(atomic64, atomic64_t, s64)
__ATOMIC_OPS(atomic_long, atomic_long_t, long)
#undef __ATOMIC_OPS

/* Word-sized exchange and compare-and-exchange on plain objects. */
#define xchg(ptr, v) __atomic_full(__atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST))
#define xchg_relaxed(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_RELAXED)
#define cmpxchg(ptr, o, n) ({ \
	__typeof__(*(ptr)) __old = (o); \
	__atomic_compare_exchange_n((ptr), &__old, (n), false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED); \
	__smp_mb__after_rmw(); \
	__old; })
#define cmpxchg_relaxed(ptr, o, n) ({ \
	__typeof__(*(ptr)) __old = (o); \
	__atomic_compare_exchange_n((ptr), &__old, (n), false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
	__old; })
#define try_cmpxchg(ptr, po, n) \
	__atomic_full(__atomic_compare_exchange_n((ptr), (po), (n), false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))

#endif
