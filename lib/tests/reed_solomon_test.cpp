/*
 * Encodes random data into parity symbols, damages a copy at random distinct positions and checks
 * what the decoder repairs, reports or refuses. Most cases use 16 parity symbols over 8-bit data,
 * which gives room for 8 unknown errors or 16 known positions. Further cases cover the data mask,
 * the sharing of field tables between controls, the parameter limits and a field built from a
 * function. Each control is released with free_rs, and fixed seeds make the damage repeatable.
 */
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <vector>

#include <ombri/rslib.h>
#include <ombri/errno.h>
#include <ombri/string.h>

namespace {

struct block {
	std::vector<u8> data;
	std::vector<u16> par;
};

block encoded(rs_control *rs, int len, std::mt19937 &rng)
{
	// Parity starts as zeros, the state the encoder builds on.
	block b{ std::vector<u8>((size_t)len), std::vector<u16>((size_t)rs->codec->nroots) };
	for (auto &d : b.data)
		d = (u8)rng();
	EXPECT_EQ(encode_rs8(rs, b.data.data(), len, b.par.data(), 0), 0);
	return b;
}

// Distinct positions over data and parity, each symbol changed to a different value.
std::vector<int> corrupt(block &b, int n, std::mt19937 &rng)
{
	int total = (int)(b.data.size() + b.par.size());
	std::set<int> where;
	// The set drops repeated draws, so n must not exceed the total or this never ends.
	while ((int)where.size() < n)
		where.insert((int)(rng() % (unsigned)total));
	for (int p : where) {
		// A flip of 1 to 255 is never zero, so the symbol surely changes. Positions run through
		// data first: with 100 data bytes, 103 is parity symbol 3.
		u8 flip = (u8)(1 + rng() % 255);
		if (p < (int)b.data.size())
			b.data[(size_t)p] ^= flip;
		else
			b.par[(size_t)p - b.data.size()] ^= flip;
	}
	return std::vector<int>(where.begin(), where.end());
}

} // namespace

TEST(ReedSolomon, CorrectsUpToHalfTheRootsAndReportsOneMore)
{
	rs_control *rs = init_rs(8, 0x11d, 0, 1, 16);
	ASSERT_NE(rs, nullptr);
	std::mt19937 rng(21);
	for (int trial = 0; trial < 40; trial++) {
		// 239 data bytes plus 16 parity symbols fill the 255 symbols of the code.
		int len = trial % 2 ? 239 : 100; // full and shortened blocks
		block clean = encoded(rs, len, rng);
		for (int errors = 0; errors <= 9; errors++) {
			block b = clean;
			corrupt(b, errors, rng);
			int ret = decode_rs8(rs, b.data.data(), b.par.data(), len, nullptr, 0, nullptr, 0, nullptr);
			if (errors <= 8) {
				ASSERT_EQ(ret, errors) << trial;
				ASSERT_EQ(b.data, clean.data);
				ASSERT_EQ(b.par, clean.par);
			} else {
				// Nine errors could also land near another codeword, so the fixed seed matters for
				// this outcome.
				ASSERT_EQ(ret, -EBADMSG) << trial;
			}
		}
	}
	free_rs(rs);
}

TEST(ReedSolomon, ErasuresDoubleTheReach)
{
	rs_control *rs = init_rs(8, 0x11d, 0, 1, 16);
	std::mt19937 rng(22);
	block clean = encoded(rs, 200, rng);
	block b = clean;
	// An unknown error uses up two roots and a known position one, so 16 erasures fit.
	std::vector<int> where = corrupt(b, 16, rng);
	EXPECT_EQ(decode_rs8(rs, b.data.data(), b.par.data(), 200, nullptr, 16, where.data(), 0, nullptr), 16);
	EXPECT_EQ(b.data, clean.data);
	EXPECT_EQ(b.par, clean.par);

	// Reporting instead of correcting.
	b = clean;
	std::vector<int> errs = corrupt(b, 5, rng);
	block before = b;
	std::vector<int> pos(16);
	std::vector<u16> corr(16);
	// With a correction buffer given, the decoder leaves the data alone and fills in positions.
	// Only the first n entries count, and they are compared as sets because their order is not
	// relied on.
	int n = decode_rs8(rs, b.data.data(), b.par.data(), 200, nullptr, 0, pos.data(), 0, corr.data());
	ASSERT_EQ(n, 5);
	EXPECT_EQ(b.data, before.data);
	EXPECT_EQ(std::set<int>(pos.begin(), pos.begin() + 5), std::set<int>(errs.begin(), errs.end()));
	free_rs(rs);
}

TEST(ReedSolomon, InvertedDataMask)
{
	rs_control *rs = init_rs(8, 0x11d, 0, 1, 16);
	std::mt19937 rng(23);
	std::vector<u8> data(64);
	for (auto &d : data)
		d = (u8)rng();
	std::vector<u16> par(16), par_plain(16);
	std::vector<u8> inverted = data;
	for (auto &d : inverted)
		d ^= 0xff;
	// The mask is XORed onto each data byte, so this must equal encoding the inverted copy without
	// one.
	ASSERT_EQ(encode_rs8(rs, data.data(), 64, par.data(), 0xff), 0);
	ASSERT_EQ(encode_rs8(rs, inverted.data(), 64, par_plain.data(), 0), 0);
	EXPECT_EQ(par, par_plain);
	data[3] ^= 0x40;
	EXPECT_EQ(decode_rs8(rs, data.data(), par.data(), 64, nullptr, 0, nullptr, 0xff, nullptr), 1);
	free_rs(rs);
}

TEST(ReedSolomon, CodecsAreSharedAndParametersChecked)
{
	rs_control *a = init_rs(8, 0x11d, 0, 1, 16), *b = init_rs(8, 0x11d, 0, 1, 16);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->codec, b->codec);
	EXPECT_EQ(a->codec->users, 2);
	free_rs(a);
	EXPECT_EQ(b->codec->users, 1);
	std::mt19937 rng(24);
	block blk = encoded(b, 50, rng); // the shared tables survived
	blk.data[0] ^= 1;
	EXPECT_EQ(decode_rs8(b, blk.data.data(), blk.par.data(), 50, nullptr, 0, nullptr, 0, nullptr), 1);

	int nn = 255, nroots = 16;
	std::vector<u8> d(256);
	std::vector<u16> p(16);
	// The longest data is 255 - 16 = 239 bytes; 240 is refused.
	EXPECT_EQ(encode_rs8(b, d.data(), nn - nroots + 1, p.data(), 0), -ERANGE);
	EXPECT_EQ(decode_rs8(b, d.data(), p.data(), nn - nroots + 1, nullptr, 0, nullptr, 0, nullptr), -ERANGE);
	EXPECT_EQ(decode_rs8(b, d.data(), p.data(), 0, nullptr, 0, nullptr, 0, nullptr), -ERANGE);
	free_rs(b);
	free_rs(nullptr);

	EXPECT_EQ(init_rs(8, 0x11b, 0, 1, 16), nullptr); // AES polynomial: irreducible, not primitive
	EXPECT_EQ(init_rs(0, 0x3, 0, 1, 1), nullptr);
	EXPECT_EQ(init_rs(17, 0x1002d, 0, 1, 4), nullptr);
	// With 8-bit symbols the first root and the root count must stay below 256, and the root step
	// must be above 0.
	EXPECT_EQ(init_rs(8, 0x11d, 256, 1, 16), nullptr);
	EXPECT_EQ(init_rs(8, 0x11d, 0, 0, 16), nullptr);
	EXPECT_EQ(init_rs(8, 0x11d, 0, 1, 256), nullptr);
}

static int next_power(int x)
{
	// Multiplication by alpha in GF(2^4) with x^4 + x + 1, starting from 1.
	if (x == 0)
		return 1;
	x <<= 1;
	// Bit 4 is out of the field and is folded back: 8 shifts to 16, and 16 ^ 19 gives 3.
	if (x & 0x10)
		x ^= 0x13;
	return x;
}

TEST(ReedSolomon, GeneratorFunctionField)
{
	rs_control *f = init_rs_non_canonical(4, next_power, 1, 1, 4);
	rs_control *p = init_rs(4, 0x13, 1, 1, 4);
	ASSERT_TRUE(f && p);
	// Equal tables are not enough for sharing: a codec made from a function stays apart from one
	// made from a polynomial.
	EXPECT_NE(f->codec, p->codec);
	for (int i = 0; i <= 15; i++)
		EXPECT_EQ(f->codec->alpha_to[i], p->codec->alpha_to[i]);
	free_rs(f);
	free_rs(p);
}
