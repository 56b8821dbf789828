// Integer math helpers.
#include <ombri/math.h>
#include <ombri/kernel.h>
#include <ombri/bug.h>

namespace {
inline int fls_long(unsigned long x) { return x ? 64 - __builtin_clzl(x) : 0; }
inline int fls32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }
}

// Binary GCD: the common power of two is the lowest set bit of a | b.
unsigned long gcd(unsigned long a, unsigned long b)
{
	unsigned long r = a | b;

	if (!a || !b)
		return r;

	b >>= __builtin_ctzl(b);
	if (b == 1)
		return r & -r;

	for (;;) {
		a >>= __builtin_ctzl(a);
		if (a == 1)
			return r & -r;
		if (a == b)
			return a << __builtin_ctzl(r);
		if (a < b)
			swap(a, b);
		a -= b;
	}
}

unsigned long lcm(unsigned long a, unsigned long b)
{
	if (a && b)
		return (a / gcd(a, b)) * b;
	return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
	unsigned long l = lcm(a, b);
	if (l)
		return l;
	return b ? b : a;
}

u64 int_pow(u64 base, unsigned int exp)
{
	u64 result = 1;
	while (exp) {
		if (exp & 1)
			result *= base;
		exp >>= 1;
		base *= base;
	}
	return result;
}

unsigned long int_sqrt(unsigned long x)
{
	unsigned long b, m, y = 0;

	if (x <= 1)
		return x;

	m = 1UL << ((fls_long(x) - 1) & ~1);
	while (m != 0) {
		b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return y;
}

struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value R;
	int l = fls32(d - 1); // ceil(log2(d)), 0 for d == 1
	u64 m = ((1ULL << 32) * ((1ULL << l) - d));
	m /= d;
	++m;
	R.m = (u32)m;
	R.sh1 = (u8)min(l, 1);
	R.sh2 = (u8)max(l - 1, 0);
	return R;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
	struct reciprocal_value_adv R;
	u32 l = (u32)fls32(d - 1), post_shift;
	u64 mlow, mhigh;

	WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d, "reciprocal_value_adv");

	// The caller must avoid l == 32, where 2^(32 + l) does not fit in 64 bits; the
	// result is then meaningless, but computed from 2^63 so that nothing overflows.
	u32 e = l < 32 ? 32 + l : 63;
	post_shift = l;
	mlow = (1ULL << e) / d;
	mhigh = ((1ULL << e) + (1ULL << (e - prec))) / d;
	for (; post_shift > 0; post_shift--) {
		u64 lo = mlow >> 1, hi = mhigh >> 1;
		if (lo >= hi)
			break;
		mlow = lo;
		mhigh = hi;
	}

	R.m = (u32)mhigh;
	R.sh = (u8)post_shift;
	R.exp = (u8)l;
	R.is_wide_m = mhigh > 0xffffffffU;
	return R;
}

// Continued-fraction expansion; the last convergent within both limits wins.
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator)
{
	unsigned long n = given_numerator, d = given_denominator;
	unsigned long n0 = 0, d1 = 0, n1 = 1, d0 = 1;

	for (;;) {
		unsigned long t, a;
		if (n1 > max_numerator || d1 > max_denominator) {
			n1 = n0;
			d1 = d0;
			break;
		}
		if (d == 0)
			break;
		a = n / d;
		t = d;
		d = n % d;
		n = t;
		t = n0 + a * n1;
		n0 = n1;
		n1 = t;
		t = d0 + a * d1;
		d0 = d1;
		d1 = t;
	}
	*best_numerator = n1;
	*best_denominator = d1;
}

// Cheaper than a 64-bit division when the quotient is known to be small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;
	while (dividend >= divisor) {
		// The compiler must not turn the loop back into a division.
		__asm__("" : "+rm"(dividend));
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}

unsigned _bcd2bin(unsigned char val) { return (val & 0x0f) + (val >> 4) * 10; }
unsigned char _bin2bcd(unsigned val) { return (unsigned char)(((val / 10) << 4) + val % 10); }
