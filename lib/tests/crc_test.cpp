/*
 * Checks the CRC routines and the software bit counts against independent answers: catalogue check
 * values, bit-at-a-time references, zlib and the compiler's popcount. The 32-bit kernel routines
 * invert neither the start value nor the result, so tests that need the standard CRC pass ~0 and
 * invert what comes back. Random data comes from generators with fixed seeds, so a failure repeats
 * on the next run.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

// zlib's crc32 before the kernel headers rename the name for kernel code.
static unsigned long zlib_crc32(unsigned long crc, const unsigned char *p, unsigned int len)
{
	return crc32(crc, p, len);
}

#include <ombri/crc32.h>
#include <ombri/crc16.h>
#include <ombri/crc8.h>
#include <ombri/hweight.h>

// The customary check message for CRC catalogues. Callers pass a length of 9 to leave out the
// terminating zero.
static const unsigned char check[] = "123456789";

// Bit-at-a-time references, independent of the tables.
static u32 ref_crc32_reflected(u32 crc, const unsigned char *p, size_t len, u32 poly)
{
	// Each byte enters at the low end and leaves low bit first; whenever a one is shifted out, the
	// reflected polynomial is folded in.
	while (len--) {
		crc ^= *p++;
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	}
	return crc;
}

// The mirror image: bytes enter at the top and leave high bit first, so the polynomial is used in
// its normal order.
static u32 ref_crc32_msb(u32 crc, const unsigned char *p, size_t len)
{
	while (len--) {
		crc ^= (u32)*p++ << 24;
		for (int i = 0; i < 8; i++)
			crc = (crc << 1) ^ ((crc & 0x80000000u) ? CRC32_POLY_BE : 0);
	}
	return crc;
}

TEST(Crc, StandardCheckValues)
{
	EXPECT_EQ(~crc32_le_portable(~0u, check, 9), 0xCBF43926u);
	EXPECT_EQ(~crc32c_le_portable(~0u, check, 9), 0xE3069283u);
	EXPECT_EQ(~crc32_le(~0u, check, 9), 0xCBF43926u);
	EXPECT_EQ(~__crc32c_le(~0u, check, 9), 0xE3069283u);
	// crc32c itself hashes through the crypto API's transform: crypto/tests/hash_test.cpp.
	EXPECT_EQ(~crc32_be(~0u, check, 9), 0xFC891918u); // CRC-32/BZIP2
	EXPECT_EQ(crc16(0, check, 9), 0xBB3D);             // CRC-16/ARC
	EXPECT_EQ(crc_ccitt(0, check, 9), 0x2189);         // CRC-16/KERMIT
	EXPECT_EQ(crc_ccitt_false(0xffff, check, 9), 0x29B1);
}

TEST(Crc, ZeroLengthKeepsTheRunningValue)
{
	// Start values are not zero, so a routine that returns 0 for empty input would be caught.
	const u32 seed = 0x12345678;
	EXPECT_EQ(crc32_le_portable(seed, check, 0), seed);
	EXPECT_EQ(crc32c_le_portable(seed, check, 0), seed);
	EXPECT_EQ(crc32_be(seed, check, 0), seed);
	EXPECT_EQ(crc16(0x1234, check, 0), 0x1234);
	EXPECT_EQ(crc_ccitt(0x1234, check, 0), 0x1234);
	EXPECT_EQ(crc_ccitt_false(0x1234, check, 0), 0x1234);
	// crc8 works from a table the caller owns, which has to be filled for the chosen polynomial
	// first.
	u8 t[CRC8_TABLE_SIZE];
	crc8_populate_msb(t, 0x07);
	EXPECT_EQ(crc8(t, check, 0, 0x5a), 0x5a);
}

TEST(Crc, SliceBy8MatchesBitwiseAtEveryAlignmentAndLength)
{
	std::mt19937 rng(1);
	std::vector<unsigned char> buf(300);
	for (auto &b : buf)
		b = (unsigned char)rng();
	// Together the starts and lengths cover unaligned heads, whole 8-byte steps and short tails,
	// along with inputs too short for a single step.
	for (size_t off = 0; off < 8; off++) {
		for (size_t len = 0; len <= 100; len++) {
			const unsigned char *p = buf.data() + off;
			u32 seed = (u32)rng();
			ASSERT_EQ(crc32_le_portable(seed, p, len), ref_crc32_reflected(seed, p, len, CRC32_POLY_LE))
				<< off << " " << len;
			ASSERT_EQ(crc32c_le_portable(seed, p, len), ref_crc32_reflected(seed, p, len, CRC32C_POLY_LE));
			ASSERT_EQ(crc32_be(seed, p, len), ref_crc32_msb(seed, p, len));
		}
	}
}

// The exported routine may take the processor's own path (folding with carry-less
// multiplies on the host, CRC instructions on arm64) from some length on: it must give the
// table routine's answer for every length around the block sizes, every start alignment and
// any running value, and over long buffers.
TEST(Crc, ExportedRoutineMatchesPortableAtEveryAlignmentAndLength)
{
	std::mt19937 rng(3);
	// The 64 spare bytes leave room for the random offset, at most 63, in front of the longest
	// length of 1 << 20.
	std::vector<unsigned char> buf((1 << 20) + 64);
	for (auto &b : buf)
		b = (unsigned char)rng();
	for (size_t off = 0; off < 16; off++)
		for (size_t len = 0; len <= 600; len++) {
			const unsigned char *p = buf.data() + off;
			u32 seed = (u32)rng();
			ASSERT_EQ(crc32_le(seed, p, len), crc32_le_portable(seed, p, len)) << off << " " << len;
		}
	for (size_t len : {4096u, 4096u + 17, 65535u, 1u << 20}) {
		u32 seed = (u32)rng();
		size_t off = rng() % 64;
		EXPECT_EQ(crc32_le(seed, buf.data() + off, len), crc32_le_portable(seed, buf.data() + off, len)) << len;
	}
	// All ones and all zeros: lanes that carry nothing, or everything, at once.
	std::vector<unsigned char> ones(4096, 0xff), zeros(4096, 0);
	EXPECT_EQ(crc32_le(0, ones.data(), ones.size()), crc32_le_portable(0, ones.data(), ones.size()));
	EXPECT_EQ(crc32_le(~0u, zeros.data(), zeros.size()), crc32_le_portable(~0u, zeros.data(), zeros.size()));
}

TEST(Crc, AgreesWithZlibOnRandomBuffers)
{
	std::mt19937 rng(2);
	for (int round = 0; round < 50; round++) {
		size_t len = rng() % 5000;
		// One extra byte lets the data start at index 1, so the hashed block is not aligned, and
		// keeps the vector from being empty when len is 0.
		std::vector<unsigned char> buf(len + 1);
		for (auto &b : buf)
			b = (unsigned char)rng();
		u32 seed = (u32)rng();
		// zlib inverts on entry and exit; the kernel routine leaves that to the caller.
		EXPECT_EQ(~crc32_le(~seed, buf.data() + 1, len), zlib_crc32(seed, buf.data() + 1, (unsigned)len));
	}
}

TEST(Crc, ShiftCombinesAdjacentBlocks)
{
	std::mt19937 rng(3);
	std::vector<unsigned char> buf(4099);
	for (auto &b : buf)
		b = (unsigned char)rng();
	// Shifting over zero bytes must return the CRC unchanged.
	EXPECT_EQ(crc32_le_shift(0xdeadbeef, 0), 0xdeadbeefu);
	EXPECT_EQ(__crc32c_le_shift(0xdeadbeef, 0), 0xdeadbeefu);
	// 0 and 4099 make one of the two blocks empty. With 4099 the second CRC is 0 over no bytes,
	// and combining must give back the first.
	for (size_t split : { 0ul, 1ul, 3ul, 4ul, 7ul, 1000ul, 4098ul, 4099ul }) {
		size_t len2 = buf.size() - split;
		u32 a = crc32_le_portable(~0u, buf.data(), split);
		// The second block starts from 0, not ~0: the start value is already in the first CRC, and
		// counting it twice would spoil the combined result.
		u32 b = crc32_le_portable(0, buf.data() + split, len2);
		EXPECT_EQ(crc32_le_combine(a, b, len2), crc32_le_portable(~0u, buf.data(), buf.size())) << split;
		u32 c = crc32c_le_portable(~0u, buf.data(), split);
		u32 d = crc32c_le_portable(0, buf.data() + split, len2);
		EXPECT_EQ(__crc32c_le_combine(c, d, len2), crc32c_le_portable(~0u, buf.data(), buf.size()));
	}
}

TEST(Crc, SliceTablesHoldTheByteFollowedByZeros)
{
	for (unsigned int i = 0; i < 256; i += 17) {
		// The rest of the array is zero, so the first k + 1 bytes are the byte i followed by k
		// zeros, which is what t[k][i] holds.
		unsigned char msg[8] = { (unsigned char)i };
		for (int k = 0; k < 8; k++) {
			EXPECT_EQ(crc32_le_tables.t[k][i], ref_crc32_reflected(0, msg, k + 1, CRC32_POLY_LE));
			EXPECT_EQ(crc32c_le_tables.t[k][i], ref_crc32_reflected(0, msg, k + 1, CRC32C_POLY_LE));
		}
	}
	// Byte 1 placed at the top reaches bit 31 after seven shifts, and the eighth folds in the
	// polynomial once, so the entry is the polynomial itself. The table stores it byte-swapped.
	EXPECT_EQ(crc32_be_tables.t[0][1], __builtin_bswap32(0x04C11DB7));
}

TEST(Crc8, BothBitOrdersGiveTheirCatalogueCheckValues)
{
	u8 t[CRC8_TABLE_SIZE];
	crc8_populate_msb(t, 0x07); // CRC-8/SMBUS
	EXPECT_EQ(crc8(t, check, 9, 0), 0xF4);
	// 0x31 is 00110001 in binary; read backwards it is 10001100, or 0x8C.
	crc8_populate_lsb(t, 0x8C); // CRC-8/MAXIM-DOW, reflected 0x31
	EXPECT_EQ(crc8(t, check, 9, 0), 0xA1);
}

TEST(Hweight, CountsMatchTheBuiltin)
{
	EXPECT_EQ(__sw_hweight64(~0ull), 64u);
	EXPECT_EQ(__sw_hweight8(0xff), 8u);
	EXPECT_EQ(__sw_hweight16(0xffff), 16u);
	EXPECT_EQ(__sw_hweight32(0xffffffff), 32u);
	std::mt19937_64 rng(4);
	for (int i = 0; i < 1000; i++) {
		// The narrower counts take the low bits of the same value, so the reference is cast to the
		// same width.
		u64 v = rng();
		ASSERT_EQ(__sw_hweight64(v), (unsigned long)__builtin_popcountll(v));
		ASSERT_EQ(__sw_hweight32((u32)v), (unsigned)__builtin_popcount((u32)v));
		ASSERT_EQ(__sw_hweight16((u16)v), (unsigned)__builtin_popcount((u16)v));
		ASSERT_EQ(__sw_hweight8((u8)v), (unsigned)__builtin_popcount((u8)v));
	}
}
