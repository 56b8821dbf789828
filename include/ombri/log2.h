/* Base-2 logarithms and power-of-two rounding of unsigned values. */
#ifndef OMBRI_LOG2_H
#define OMBRI_LOG2_H

#include <ombri/bitops.h>

/* floor(log2(n)); n must be non-zero. */
static inline constexpr int ilog2(unsigned long n) { return 63 - __builtin_clzl(n); }
static inline constexpr bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }
/* The smallest power of two >= n (1 for 0 and 1). */
static inline constexpr unsigned long roundup_pow_of_two(unsigned long n)
{
	return n <= 1 ? 1UL : 1UL << (64 - __builtin_clzl(n - 1));
}
/* The largest power of two <= n; n must be non-zero. */
static inline constexpr unsigned long rounddown_pow_of_two(unsigned long n) { return 1UL << ilog2(n); }
/* ceil(log2(n)) for n >= 1. */
static inline constexpr int order_base_2(unsigned long n) { return n > 1 ? ilog2(n - 1) + 1 : 0; }

#endif
