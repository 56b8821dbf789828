/*
 * Checks the bitmap routines against results worked out by hand, from single-word operations up to
 * text parsing and page-bounded printing. The tests build small maps, run a routine and compare
 * the return value together with the words or bits left behind. Lengths such as 65, 70, 130 and
 * 200 end inside a word, because partial tails are where these routines can go wrong. The expected
 * words assume an unsigned long of 64 bits.
 */
#include <gtest/gtest.h>
#include <set>
#include <string>

#include <ombri/bitmap.h>
#include <ombri/errno.h>
#include <ombri/slab.h>

namespace {

// Only bits below nbits are collected, so stray bits in the tail of the last word do not show up
// in a comparison.
std::set<unsigned> bits_of(const unsigned long *map, unsigned nbits)
{
	std::set<unsigned> s;
	unsigned long bit;
	for_each_set_bit(bit, map, nbits)
		s.insert((unsigned)bit);
	return s;
}

} // namespace

TEST(Bitmap, ZeroLengthAndTailMasking)
{
	// dst starts with junk so that a zero-length operation that still writes a word is noticed.
	unsigned long a[2] = { 0x5, 0x0 }, b[2] = { 0x2, 0x0 }, dst[2] = { 0xdead, 0xbeef };
	__bitmap_complement(dst, a, 0);
	__bitmap_or(dst, a, b, 0);
	__bitmap_xor(dst, a, b, 0);
	EXPECT_EQ(0xdeadUL, dst[0]);
	EXPECT_EQ(0u, __bitmap_weight(a, 0));
	EXPECT_EQ(0u, find_last_bit(a, 0));

	// At 65 bits the common bits at 65 and above do not count, and the tail is cleared.
	unsigned long x[2] = { 0, ~0UL << 1 }, y[2] = { 0, ~0UL << 1 };
	EXPECT_EQ(0, __bitmap_and(dst, x, y, 65));
	EXPECT_EQ(0UL, dst[1]);
	EXPECT_TRUE(__bitmap_equal(x, b + 1, 1));
	EXPECT_EQ(0u, __bitmap_weight(x, 65));
	// Bits 65 to 127 are set, which makes 63.
	EXPECT_EQ(63u, __bitmap_weight(x, 128));
	EXPECT_FALSE(__bitmap_intersects(x, y, 65));
	EXPECT_TRUE(__bitmap_intersects(x, y, 66));
	// An empty range is a subset of anything, although a has bits in word 0 that x lacks.
	EXPECT_TRUE(__bitmap_subset(a, x, 0));
	unsigned long c[2] = { 0x7, 0 };
	EXPECT_TRUE(__bitmap_or_equal(a, b, c, 70));
}

TEST(Bitmap, RangesShiftsAndSearches)
{
	DECLARE_BITMAP(map, 200);
	bitmap_zero(map, 200);
	// The arguments are start and length: bits 3 to 132 are set, across three words.
	bitmap_set(map, 3, 130);
	EXPECT_EQ(130u, bitmap_weight(map, 200));
	EXPECT_EQ(3u, find_first_bit(map, 200));
	EXPECT_EQ(132u, find_last_bit(map, 200));
	EXPECT_EQ(133u, find_next_zero_bit(map, 200, 3));
	// Clears 60 to 69, on both sides of the word boundary at 64.
	bitmap_clear(map, 60, 10);
	EXPECT_EQ(60u, find_next_zero_bit(map, 200, 3));
	EXPECT_EQ(70u, find_next_bit(map, 200, 60));
	// Nothing is set from 133 on, and "not found" is reported as the size.
	EXPECT_EQ(200u, find_next_bit(map, 200, 133));
	EXPECT_EQ(50u, find_next_bit(map, 50, 200)) << "offset past the size";

	DECLARE_BITMAP(other, 200);
	bitmap_zero(other, 200);
	__set_bit(100, other);
	__set_bit(65, other);
	// Bit 65 is set in other but was cleared from map above, so the first common bit is 100.
	EXPECT_EQ(100u, find_next_and_bit(map, other, 200, 0));

	// Shifts, in place too; bits shifted past nbits are gone.
	DECLARE_BITMAP(src, 130);
	DECLARE_BITMAP(dst, 130);
	bitmap_zero(src, 130);
	__set_bit(0, src);
	__set_bit(64, src);
	__set_bit(129, src);
	// 0 moves to 65 and 64 to 129, while 129 would land on 194 and is dropped.
	__bitmap_shift_left(dst, src, 65, 130);
	EXPECT_EQ((std::set<unsigned>{ 65, 129 }), bits_of(dst, 130));
	// 64 moves to 1 and 129 to 66, while bit 0 falls off the low end.
	__bitmap_shift_right(dst, src, 63, 130);
	EXPECT_EQ((std::set<unsigned>{ 1, 66 }), bits_of(dst, 130));
	__bitmap_shift_left(src, src, 1, 130);
	EXPECT_EQ((std::set<unsigned>{ 1, 65 }), bits_of(src, 130));
}

TEST(Bitmap, FreeAreasAndRegions)
{
	DECLARE_BITMAP(map, 128);
	bitmap_zero(map, 128);
	bitmap_set(map, 0, 5);
	// Bits 0 to 4 are taken; a mask of 7 asks for a multiple of 8, so the first candidate, 5, is
	// rounded up to 8.
	EXPECT_EQ(8u, bitmap_find_next_zero_area(map, 128, 0, 4, 7));
	EXPECT_EQ(5u, bitmap_find_next_zero_area(map, 128, 0, 4, 0));
	// With an offset of 1 it is index + 1 that must be a multiple of 8, which gives 7.
	EXPECT_EQ(7u, bitmap_find_next_zero_area_off(map, 128, 0, 4, 7, 1));
	EXPECT_GT(bitmap_find_next_zero_area(map, 128, 0, 200, 0), 128u) << "reports past the end";

	// Order 3 means 8 bits on an 8-bit boundary. The region at 0 is partly used, so 8 is found and
	// also marked as taken.
	EXPECT_EQ(8, bitmap_find_free_region(map, 128, 3));
	EXPECT_EQ(-EBUSY, bitmap_allocate_region(map, 4, 2));
	EXPECT_EQ(5u, bitmap_weight(map, 8)) << "a refused region changes nothing";
	EXPECT_EQ(64, bitmap_find_free_region(map, 128, 6));
	// The upper word was claimed just before and the lower one is partly used, so no aligned run
	// of 64 is left.
	EXPECT_EQ(-ENOMEM, bitmap_find_free_region(map, 128, 6));
	bitmap_release_region(map, 64, 6);
	EXPECT_EQ(0, bitmap_allocate_region(map, 64, 6));
	EXPECT_EQ(~0UL, map[1]);
}

TEST(Bitmap, ArraysOf32BitWords)
{
	u32 arr[3] = { 0xffffffff, 0xffffffff, 0xffffffff };
	unsigned long map[2] = { 0x12345678abcdef01UL, ~0UL };
	// 40 bits fill one 32-bit word and 8 bits of the next; arr[2] lies past the end and must keep
	// its value.
	bitmap_to_arr32(arr, map, 40);
	EXPECT_EQ(0xabcdef01u, arr[0]);
	EXPECT_EQ(0x78u, arr[1]) << "bits above 40 are cleared";
	EXPECT_EQ(0xffffffffu, arr[2]);
	u32 in[3] = { 1, 2, 0xffffffff };
	bitmap_from_arr32(map, in, 72);
	EXPECT_EQ(0x0000000200000001UL, map[0]);
	EXPECT_EQ(0xffUL, map[1]);
}

TEST(Bitmap, ParseHexChunks)
{
	unsigned long map[2];
	// Chunks are 32 bits each with the highest first, so this is bit 32 alone: it fits in 33 bits
	// but not in 32.
	const char *s = "1,00000000";
	EXPECT_EQ(0, bitmap_parse(s, (unsigned)strlen(s), map, 33));
	EXPECT_EQ(1UL << 32, map[0]);
	EXPECT_EQ(-EOVERFLOW, bitmap_parse(s, (unsigned)strlen(s), map, 32));
	struct {
		const char *s;
		int ret;
	} bad[] = { { "12 34", -EINVAL }, { "123456789", -EOVERFLOW }, { "", -EINVAL }, { "1,,2", -EINVAL },
		    { "xyz", -EINVAL } };
	for (auto &c : bad)
		EXPECT_EQ(c.ret, bitmap_parse(c.s, (unsigned)strlen(c.s), map, 64)) << c.s;
	EXPECT_EQ(0, bitmap_parse(" ff\n", 4, map, 64));
	EXPECT_EQ(0xffUL, map[0]);
	EXPECT_EQ(0, bitmap_parse("0,0,ff", 6, map, 8)) << "leading zero chunks take no bits";
}

TEST(Bitmap, ParseRangeLists)
{
	// Neither initialised nor reset between cases, so each result depends on the parser clearing
	// the map first.
	unsigned long map[2];
	struct {
		const char *s;
		int ret;
		std::set<unsigned> bits;
	} cases[] = {
		{ "0-9:2/4", 0, { 0, 1, 4, 5, 8, 9 } },
		{ "5-3", -EINVAL, {} },
		{ "0-2:3/0", -EINVAL, {} },
		{ "0-2:3/2", -EINVAL, {} },
		{ "64", -ERANGE, {} },
		{ " 1 , 3\n", 0, { 1, 3 } },
		{ "1\n3", 0, { 1 } },
		{ "0-3:1/2\n5", 0, { 0, 2, 5 } },
		{ "4294967296", -EOVERFLOW, {} },
		{ "", 0, {} },
		{ "1,x", -EINVAL, { 1 } },
		{ "2-", -EINVAL, {} },
		{ "2:1/2", -EINVAL, {} },
		{ "7,1-2", 0, { 1, 2, 7 } },
		{ "0-63:1/32", 0, { 0, 32 } },
	};
	for (auto &c : cases) {
		EXPECT_EQ(c.ret, bitmap_parselist(c.s, map, 64)) << c.s;
		// The bits are compared after failures too: "1,x" is refused, yet bit 1, parsed before the
		// error, stays set.
		EXPECT_EQ(c.bits, bits_of(map, 64)) << c.s;
	}
	EXPECT_EQ(0, bitmap_parselist(NULL, map, 64));
}

TEST(Bitmap, PrintToPageBuffer)
{
	// The print routine gets no size and stops at the end of the page, so the buffer must be page
	// aligned. At 4092 the text "27\n" and its terminator fit exactly; at 4093 only two characters
	// do.
	char *page = (char *)aligned_alloc(4096, 4096);
	unsigned long map[2] = { 0x27, 0 };
	EXPECT_EQ(6, bitmap_print_to_pagebuf(true, page, map, 8));
	EXPECT_STREQ("0-2,5\n", page);
	EXPECT_EQ(3, bitmap_print_to_pagebuf(false, page + 4092, map, 8));
	EXPECT_STREQ("27\n", page + 4092);
	EXPECT_EQ(2, bitmap_print_to_pagebuf(false, page + 4093, map, 40)) << "bounded by the page";
	free(page);
}

TEST(Bitmap, MemweightAnyAlignment)
{
	alignas(8) unsigned char buf[40];
	for (int i = 0; i < 40; i++)
		buf[i] = (unsigned char)(i * 37);
	size_t want = 0;
	// Starting at each offset from an 8-byte boundary gives unaligned heads of different lengths.
	for (int off = 0; off < 8; off++) {
		want = 0;
		for (int i = off; i < 40; i++)
			want += (size_t)__builtin_popcount(buf[i]);
		EXPECT_EQ(want, memweight(buf + off, 40 - (size_t)off)) << off;
	}
	// 200 bits are three whole words and 8 bits, so empty and full must both handle a partial last
	// word.
	unsigned long *z = bitmap_zalloc(200, GFP_KERNEL);
	ASSERT_NE(nullptr, z);
	EXPECT_TRUE(bitmap_empty(z, 200));
	bitmap_fill(z, 200);
	EXPECT_TRUE(bitmap_full(z, 200));
	bitmap_free(z);
}
