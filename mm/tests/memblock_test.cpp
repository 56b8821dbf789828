/*
 * Checks memblock's lists of memory and reserved ranges, with addresses worked out by hand and
 * with a random run compared page by page to a simple model. All tests change the one global
 * memblock, so the fixture puts back a saved copy and clears the region arrays before each of
 * them. A test registers ranges first, then calls the operation it is about, and compares the
 * arrays or the returned address. Allocations need memory added beforehand, and growing an array
 * also needs memblock_allow_resize.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <asm/memory.h>
#include <ombri/memblock.h>
#include <ombri/string.h>

namespace {

// The size is 64 MiB, or 0x4000000, so this RAM ends at 0x44000000.
constexpr phys_addr_t kRamBase = 0x40000000, kRamSize = 64 << 20;
// Copied before any test runs. The copy holds the pointers to the region arrays but not their
// contents, which is why SetUp clears those separately.
const struct memblock pristine = memblock;

// Every test starts from the boot state: both arrays empty and static, resizing refused.
class Memblock : public ::testing::Test {
protected:
	void SetUp() override
	{
		// This must come before the clearing below: a test that doubled an array left regions and
		// max describing the larger one, and the copy points them back at the static arrays.
		memblock = pristine;
		memset(memblock.memory.regions, 0, memblock.memory.max * sizeof(struct memblock_region));
		memset(memblock.reserved.regions, 0, memblock.reserved.max * sizeof(struct memblock_region));
		memblock_resize_allowed = false;
		memblock_memory_array_from_slab = memblock_reserved_array_from_slab = 0;
		memblock_mirror_present = false;
		memblock_debug = 0;
		host_phys_ram_init(kRamBase, kRamSize);
	}

	struct range {
		phys_addr_t base, size;
		unsigned flags;
		bool operator==(const range &o) const { return base == o.base && size == o.size && flags == o.flags; }
	};
	// Entries of size zero are skipped because an emptied array still keeps one placeholder entry,
	// so an empty list compares as empty.
	static std::vector<range> regions(const struct memblock_type &t)
	{
		std::vector<range> v;
		for (unsigned long i = 0; i < t.cnt; i++)
			if (t.regions[i].size)
				v.push_back({t.regions[i].base, t.regions[i].size, t.regions[i].flags});
		return v;
	}
	// The array invariants: sorted, disjoint, merged, and the total is the sum.
	static void check_invariants(const struct memblock_type &t)
	{
		phys_addr_t sum = 0;
		for (unsigned long i = 0; i < t.cnt; i++) {
			sum += t.regions[i].size;
			if (i) {
				const auto &a = t.regions[i - 1], &b = t.regions[i];
				ASSERT_LE(a.base + a.size, b.base) << t.name << " overlap at " << i;
				// Neighbours that touch are allowed only if their flags differ, as at the edge of
				// a no-map range.
				ASSERT_FALSE(a.base + a.size == b.base && a.flags == b.flags) << t.name << " unmerged at " << i;
			}
		}
		ASSERT_EQ(sum, t.total_size) << t.name;
		ASSERT_GE(t.cnt, 1u);
	}
};

TEST_F(Memblock, ReserveAcrossTwoRegionsAndTheGapMerges)
{
	ASSERT_EQ(0, memblock_reserve(0x1000, 0x1000));
	ASSERT_EQ(0, memblock_reserve(0x4000, 0x1000));
	// Covers 0x1800 to 0x4800, overlapping the end of the first region and the start of the
	// second. The union runs from 0x1000 to 0x5000, so overlapped bytes must not be counted twice
	// in the total.
	ASSERT_EQ(0, memblock_reserve(0x1800, 0x3000));
	EXPECT_EQ(regions(memblock.reserved), (std::vector<range>{{0x1000, 0x4000, 0}}));
	EXPECT_EQ(memblock.reserved.total_size, 0x4000u);
}

TEST_F(Memblock, AgreesWithAReferenceModel)
{
	// Pages 0..255 of a small address space; each op adds, removes, reserves or frees a run.
	constexpr unsigned pages = 256;
	std::vector<bool> mem(pages), res(pages);
	// The fixed seed repeats the same sequence on each run, so the op number in a failure message
	// can be reproduced.
	std::mt19937 rng(1234);
	for (int op = 0; op < 4000; op++) {
		unsigned first = rng() % pages, len = 1 + rng() % 16;
		// Cuts the run at the end of the model: a start of 250 with length 16 becomes length 6.
		if (first + len > pages)
			len = pages - first;
		phys_addr_t base = (phys_addr_t)first << 12, size = (phys_addr_t)len << 12;
		int kind = rng() % 4;
		int ret = kind == 0 ? memblock_add(base, size) : kind == 1 ? memblock_remove(base, size)
			  : kind == 2 ? memblock_reserve(base, size) : memblock_free(base, size);
		ASSERT_EQ(ret, 0);
		// Kinds 0 and 1 act on the memory model and 2 and 3 on the reserved one. The even kind of
		// each pair sets pages and the odd one clears them, so kind 3 clears reserved pages.
		for (unsigned p = first; p < first + len; p++)
			(kind < 2 ? mem : res)[p] = kind % 2 == 0;
		ASSERT_NO_FATAL_FAILURE(check_invariants(memblock.memory));
		ASSERT_NO_FATAL_FAILURE(check_invariants(memblock.reserved));
		// All pages are compared after each op, not just the run, so damage to a distant region
		// shows at once.
		for (unsigned p = 0; p < pages; p++) {
			ASSERT_EQ(memblock_is_memory((phys_addr_t)p << 12), mem[p]) << "op " << op << " page " << p;
			ASSERT_EQ(memblock_is_reserved((phys_addr_t)p << 12), res[p]) << "op " << op << " page " << p;
		}
	}
}

TEST_F(Memblock, FullArrayFailsUntilResizeIsAllowed)
{
	// Regions of 0x10000 at steps of 0x20000 leave gaps, so none merge and each takes an entry.
	// The 128 of them stay below offset 0x1000000, clear of the one added next.
	for (int i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
		ASSERT_EQ(0, memblock_add(kRamBase + (phys_addr_t)i * 0x20000, 0x10000));
	testing::internal::CaptureStderr();
	EXPECT_EQ(-ENOMEM, memblock_add(kRamBase + 0x2000000, 0x10000));
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("memblock: Failed to double memory array from 128 to 256 entries !"), std::string::npos) << out;
	// The failed add leaves the array as it was.
	EXPECT_EQ(memblock.memory.cnt, 128u);

	// Allowed, it doubles into free memory, which it then reserves.
	memblock_allow_resize();
	EXPECT_EQ(0, memblock_add(kRamBase + 0x2000000, 0x10000));
	EXPECT_EQ(memblock.memory.max, 256u);
	EXPECT_EQ(memblock.memory.cnt, 129u);
	phys_addr_t array = __pa(memblock.memory.regions);
	EXPECT_TRUE(memblock_is_region_memory(array, 256 * sizeof(struct memblock_region)));
	// The only reservation is the new array's own, since nothing else was reserved in this test.
	EXPECT_EQ(regions(memblock.reserved), (std::vector<range>{{array, 0x2000, 0}}));
	ASSERT_NO_FATAL_FAILURE(check_invariants(memblock.memory));
}

TEST_F(Memblock, ReservedArrayDoublesClearOfTheRangeBeingReserved)
{
	ASSERT_EQ(0, memblock_add(kRamBase, kRamSize));
	memblock_allow_resize();
	// Gaps of 0x1000 keep the ranges apart, so the loop passes the initial capacity and the array
	// must grow in the middle of a reserve.
	for (int i = 0; i < INIT_MEMBLOCK_RESERVED_REGIONS + 10; i++)
		ASSERT_EQ(0, memblock_reserve(kRamBase + (phys_addr_t)i * 0x2000, 0x1000)) << i;
	EXPECT_EQ(memblock.reserved.max, 2u * INIT_MEMBLOCK_RESERVED_REGIONS);
	ASSERT_NO_FATAL_FAILURE(check_invariants(memblock.reserved));
	phys_addr_t array = __pa(memblock.reserved.regions);
	// The new array lives in the same memory it describes, so it must be listed as reserved or a
	// later allocation could overwrite it.
	EXPECT_TRUE(memblock_is_reserved(array));
	EXPECT_TRUE(memblock_is_region_memory(array, memblock.reserved.max * sizeof(struct memblock_region)));
}

TEST_F(Memblock, AllocatesTopDownWithinLimitsAndBottomUpOnRequest)
{
	ASSERT_EQ(0, memblock_add(kRamBase, kRamSize));
	ASSERT_EQ(0, memblock_reserve(kRamBase + kRamSize - 0x3000, 0x3000));
	phys_addr_t a = memblock_phys_alloc(0x1000, 0x1000);
	// The top three pages are taken, so the highest free page starts four pages below the end.
	EXPECT_EQ(a, kRamBase + kRamSize - 0x4000);
	EXPECT_TRUE(memblock_is_reserved(a));

	memblock_set_current_limit(kRamBase + 0x100000);
	// Under the new limit the highest 0x10000-aligned start that leaves room for the block is
	// offset 0xf0000.
	EXPECT_EQ(memblock_phys_alloc(0x1000, 0x10000), kRamBase + 0xf0000);
	EXPECT_EQ(memblock_phys_alloc_range(0x800, 0x800, kRamBase + 0x8000, kRamBase + 0x9000), kRamBase + 0x8800u);
	// A block of 0x2000 cannot fit in a window of 0x1000, and 0 reports the failure.
	EXPECT_EQ(memblock_phys_alloc_range(0x2000, 0x1000, kRamBase + 0x8000, kRamBase + 0x9000), 0u);

	memblock.bottom_up = true;
	EXPECT_EQ(memblock_phys_alloc(0x1000, 0x4000), kRamBase);
	// The first block ends at offset 0x1000, and the next start with 0x4000 alignment is 0x4000.
	EXPECT_EQ(memblock_phys_alloc(0x1000, 0x4000), kRamBase + 0x4000);
	memblock.bottom_up = false;

	void *p = memblock_alloc(100, 64);
	ASSERT_NE(p, nullptr);
	for (int i = 0; i < 100; i++)
		EXPECT_EQ(((unsigned char *)p)[i], 0);
	// memblock_alloc returns a virtual pointer, so it is converted back before asking about the
	// physical range.
	EXPECT_TRUE(memblock_is_reserved(__pa(p)));
}

TEST_F(Memblock, NeverHandsOutPageZeroOrNomapMemory)
{
	ASSERT_EQ(0, memblock_add(0, 0x3000));
	EXPECT_EQ(memblock_find_in_range(0, 0x3000, 0x2000, 0x1000), 0x1000u);
	// Three pages would fit only at address 0, which is also the value for failure, so the first
	// page is never offered.
	EXPECT_EQ(memblock_find_in_range(0, 0x3000, 0x3000, 0x1000), 0u);

	ASSERT_EQ(0, memblock_add(kRamBase, 0x10000));
	ASSERT_EQ(0, memblock_mark_nomap(kRamBase + 0x8000, 0x8000));
	EXPECT_FALSE(memblock_is_map_memory(kRamBase + 0x8000));
	EXPECT_TRUE(memblock_is_map_memory(kRamBase + 0x7000));
	// The upper half is no-map, so the highest page on offer is the last one of the lower half.
	EXPECT_EQ(memblock_find_in_range(kRamBase, kRamBase + 0x10000, 0x1000, 0x1000), kRamBase + 0x7000);
	ASSERT_EQ(0, memblock_clear_nomap(kRamBase + 0x8000, 0x8000));
	// With the flag cleared both halves match again and merge. The entry is last because the array
	// is sorted by address.
	EXPECT_EQ(regions(memblock.memory).back(), (range{kRamBase, 0x10000, 0}));
}

TEST_F(Memblock, AlignmentZeroMeansACacheLine)
{
	ASSERT_EQ(0, memblock_add(kRamBase, 0x10000));
	// Free memory now ends at 0xfff0. A block of 0x10 could start at 0xffe0, and rounding that
	// down to 64 bytes gives 0xffc0.
	ASSERT_EQ(0, memblock_reserve(kRamBase + 0xfff0, 0x10));
	testing::internal::CaptureStderr();
	phys_addr_t a = memblock_phys_alloc_range(0x10, 0, kRamBase, kRamBase + 0x10000);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_EQ(a, kRamBase + 0xffc0);
	EXPECT_NE(out.find("Call trace"), std::string::npos) << "the stack is dumped: " << out;
}

TEST_F(Memblock, RegionQueries)
{
	ASSERT_EQ(0, memblock_reserve(0x10000, 0x1000));
	// Ranges are half-open: one that merely touches the reservation on either side does not count,
	// while sharing its last byte does.
	EXPECT_FALSE(memblock_is_region_reserved(0x11000, 0x1000));
	EXPECT_FALSE(memblock_is_region_reserved(0xf000, 0x1000));
	EXPECT_TRUE(memblock_is_region_reserved(0x10fff, 0x1000));

	ASSERT_EQ(0, memblock_add(0x100000, 0x100000));
	ASSERT_EQ(0, memblock_add(0x400000, 0x100000));
	EXPECT_TRUE(memblock_is_region_memory(0x100000, 0x100000));
	// Unlike the reserved query, which needs only an overlap, this one needs the whole range
	// inside memory, and the second page lies past 0x200000.
	EXPECT_FALSE(memblock_is_region_memory(0x1ff000, 0x2000));
	EXPECT_EQ(memblock_end_of_DRAM(), 0x500000u);
	EXPECT_EQ(memblock_max_addr(0x80000), 0x180000u);
	// The limit counts bytes of memory and skips holes: the first region uses up 0x100000 and the
	// remaining 0x80000 reach into the second. A limit above the total of 0x200000 gives
	// PHYS_ADDR_MAX.
	EXPECT_EQ(memblock_max_addr(0x180000), 0x480000u);
	EXPECT_EQ(memblock_max_addr(0x300000), PHYS_ADDR_MAX);
}

TEST_F(Memblock, TrimKeepsWholeUnitsAndDropsWhatVanishes)
{
	ASSERT_EQ(0, memblock_add(0x100800, 0x3000));
	ASSERT_EQ(0, memblock_add(0x200800, 0x800));
	// Starts round up and ends round down. 0x100800 to 0x103800 becomes 0x101000 to 0x103000, and
	// the second region's start rounds up to its own end, so it disappears.
	memblock_trim_memory(0x1000);
	EXPECT_EQ(regions(memblock.memory), (std::vector<range>{{0x101000, 0x2000, 0}}));
	EXPECT_EQ(memblock.memory.total_size, 0x2000u);
	memblock_trim_memory(0x10000);
	EXPECT_TRUE(regions(memblock.memory).empty());
	// The placeholder entry stays even when the last region is gone.
	EXPECT_EQ(memblock.memory.cnt, 1u);
	EXPECT_EQ(memblock.memory.total_size, 0u);
}

TEST_F(Memblock, SizesAreCappedAtTheTopOfTheAddressSpace)
{
	ASSERT_EQ(0, memblock_add(PHYS_ADDR_MAX - 0xfff, 0x10000));
	// The requested 0x10000 would wrap past the top, so the size is cut to the 0xfff left above
	// the base.
	EXPECT_EQ(regions(memblock.memory), (std::vector<range>{{PHYS_ADDR_MAX - 0xfff, 0xfff, 0}}));
	ASSERT_EQ(0, memblock_remove(PHYS_ADDR_MAX - 0x7ff, ~(phys_addr_t)0));
	EXPECT_EQ(regions(memblock.memory), (std::vector<range>{{PHYS_ADDR_MAX - 0xfff, 0x800, 0}}));
}

} // namespace

namespace {

TEST_F(Memblock, CappingKeepsTheWindowAndNoMapRegions)
{
	ASSERT_EQ(0, memblock_add(0x40000000, 0x40000000));
	ASSERT_EQ(0, memblock_add(0x90000000, 0x10000000));
	ASSERT_EQ(0, memblock_mark_nomap(0x90000000, 0x1000));
	ASSERT_EQ(0, memblock_reserve(0x41000000, 0x1000));
	ASSERT_EQ(0, memblock_reserve(0x70000000, 0x1000));
	// The limit of 0x20000000 is used up inside the first region, so the window ends at
	// 0x60000000. The no-map page beyond it survives, while the reservation at 0x70000000 is
	// dropped.
	memblock_mem_limit_remove_map(0x20000000);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<range>{{0x40000000, 0x20000000, 0}, {0x90000000, 0x1000, MEMBLOCK_NOMAP}}));
	EXPECT_EQ(regions(memblock.reserved), (std::vector<range>{{0x41000000, 0x1000, 0}}));
	ASSERT_NO_FATAL_FAILURE(check_invariants(memblock.memory));
}

} // namespace
