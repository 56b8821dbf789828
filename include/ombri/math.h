/* Integer math helpers: GCD and LCM, powers and square roots, division by an invariant
 * divisor through a reciprocal, rational approximation, small-quotient division, BCD. */
#ifndef OMBRI_MATH_H
#define OMBRI_MATH_H

#include <ombri/types.h>

struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

struct reciprocal_value_adv {
	u32 m;
	u8 sh, exp;
	bool is_wide_m;
};

__BEGIN_DECLS
unsigned long gcd(unsigned long a, unsigned long b) __attribute__((__const__));
unsigned long lcm(unsigned long a, unsigned long b) __attribute__((__const__));
unsigned long lcm_not_zero(unsigned long a, unsigned long b) __attribute__((__const__));
u64 int_pow(u64 base, unsigned int exp);
unsigned long int_sqrt(unsigned long x);
struct reciprocal_value reciprocal_value(u32 d);
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator);
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
unsigned _bcd2bin(unsigned char val) __attribute__((__const__));
unsigned char _bin2bcd(unsigned val) __attribute__((__const__));
__END_DECLS

/* a / d for any 32-bit a, with R = reciprocal_value(d). */
static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
	u32 t = (u32)(((u64)a * R.m) >> 32);
	return (t + ((a - t) >> R.sh1)) >> R.sh2;
}

#define bcd2bin(x) _bcd2bin(x)
#define bin2bcd(x) _bin2bcd(x)

#endif
