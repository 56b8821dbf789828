/*
 * Checks integer helpers against fixed values and against an independent reference where there is
 * one: std::gcd, native division, or 128-bit products. The random loops use fixed seeds, so a
 * failure can be repeated with the same operands.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include <ombri/math.h>

namespace {

TEST(Math, GcdAndLcm)
{
	struct { unsigned long a, b, gcd; } cases[] = {
		{ 0, 5, 5 }, { 5, 0, 5 }, { 0, 0, 0 }, { 12, 18, 6 }, { 7, 7, 7 }, { 8, 12, 4 },
		{ 1, 99, 1 }, { 1UL << 40, 3UL << 38, 1UL << 38 }, { 17, 289, 17 },
	};
	for (auto &c : cases)
		EXPECT_EQ(gcd(c.a, c.b), c.gcd) << c.a << ", " << c.b;
	std::mt19937_64 rng(134);
	for (int i = 0; i < 2000; i++) {
		// The random right shift of 0 to 63 varies the operand widths; unshifted values would
		// nearly all be close to 64 bits.
		unsigned long a = rng() >> (rng() % 64), b = rng() >> (rng() % 64);
		ASSERT_EQ(gcd(a, b), std::gcd(a, b)) << a << ", " << b;
	}
	EXPECT_EQ(lcm(4, 6), 12u);
	EXPECT_EQ(lcm(0, 6), 0u);
	// A zero operand makes lcm zero, whereas lcm_not_zero returns the other operand.
	EXPECT_EQ(lcm_not_zero(0, 6), 6u);
	EXPECT_EQ(lcm_not_zero(6, 0), 6u);
}

TEST(Math, PowersAndRoots)
{
	EXPECT_EQ(int_pow(3, 0), 1u);
	EXPECT_EQ(int_pow(3, 5), 243u);
	EXPECT_EQ(int_pow(2, 64), 0u) << "wraps";
	for (unsigned long x : {0UL, 1UL, 2UL, 3UL, 4UL, 15UL, 16UL, 17UL, 1000000UL, ~0UL, 1UL << 63}) {
		unsigned long r = int_sqrt(x);
		// r is the floor of the root when r * r <= x < (r + 1) * (r + 1). The products need 128
		// bits: for x = ~0UL, r + 1 is 2^32 and its square is 2^64.
		EXPECT_LE((unsigned __int128)r * r, x) << x;
		EXPECT_GT((unsigned __int128)(r + 1) * (r + 1), x) << x;
	}
	EXPECT_EQ(int_sqrt(15), 3u);
	EXPECT_EQ(int_sqrt(16), 4u);
}

TEST(Math, ReciprocalDivideMatchesDivision)
{
	struct reciprocal_value r3 = reciprocal_value(3);
	// 2^32 / 3 is 1431655765.33, and rounding up gives 0x55555556.
	EXPECT_EQ(r3.m, 0x55555556u);
	EXPECT_EQ(r3.sh1, 1);
	EXPECT_EQ(r3.sh2, 1);
	EXPECT_EQ(reciprocal_divide(10, r3), 3u);
	std::mt19937 rng(7);
	for (u32 d : {1u, 2u, 3u, 7u, 10u, 1000u, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
		struct reciprocal_value r = reciprocal_value(d);
		for (int i = 0; i < 2000; i++) {
			u32 a = rng();
			ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
		}
		ASSERT_EQ(reciprocal_divide(0xffffffffu, r), 0xffffffffu / d);
	}

	struct reciprocal_value_adv adv = reciprocal_value_adv(10, 32);
	EXPECT_EQ(adv.exp, 4);
	EXPECT_FALSE(adv.is_wide_m);
	// With the multiplier and shift: a / 10 == (a * m) >> (32 + sh).
	for (u32 a : {0u, 9u, 10u, 99u, 12345678u, 0xffffffffu})
		EXPECT_EQ((u32)(((u64)a * adv.m) >> (32 + adv.sh)), a / 10) << a;
}

TEST(Math, RationalApproximationTakesLastConvergentWithinLimits)
{
	// The convergents of 3/7 are 0/1, 1/2 and 3/7. With limits 3 and 5 the answer is 1/2 even
	// though 2/5 lies nearer, because 2/5 is no convergent. For 1000/1 with a limit of 255 the
	// starting pair 1/0 is what remains.
	struct { unsigned long n, d, maxn, maxd, bn, bd; } cases[] = {
		{ 3, 7, 1, 10, 1, 2 },
		{ 3, 7, 3, 5, 1, 2 },
		{ 3, 7, 3, 7, 3, 7 },
		{ 3, 7, 0, 10, 0, 1 },
		{ 1000, 1, 255, 255, 1, 0 },
		{ 44100, 48000, 1000, 1000, 147, 160 },
	};
	for (auto &c : cases) {
		unsigned long bn, bd;
		rational_best_approximation(c.n, c.d, c.maxn, c.maxd, &bn, &bd);
		EXPECT_EQ(bn, c.bn) << c.n << "/" << c.d;
		EXPECT_EQ(bd, c.bd) << c.n << "/" << c.d;
	}
}

TEST(Math, SubtractionDivisionAndBcd)
{
	u64 rem;
	EXPECT_EQ(iter_div_u64_rem(3500000000ULL, 1000000000u, &rem), 3u);
	EXPECT_EQ(rem, 500000000u);
	EXPECT_EQ(iter_div_u64_rem(5, 7, &rem), 0u);
	EXPECT_EQ(rem, 5u);
	// Each decimal digit takes four bits: 59 becomes 5 << 4 | 9, which is 0x59. Two digits end at
	// 99, hence the loop bound below.
	EXPECT_EQ(_bin2bcd(59), 0x59);
	EXPECT_EQ(_bcd2bin(0x59), 59u);
	for (unsigned v = 0; v < 100; v++)
		ASSERT_EQ(_bcd2bin(_bin2bcd(v)), v);
}

} // namespace
