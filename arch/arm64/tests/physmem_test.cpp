// Physical ranges the memory device may reach: RAM from memblock minus firmware's no-map
// regions, and mappings bounded by the physical address size.
#include <gtest/gtest.h>

#include <asm/memory.h>
#include <ombri/memblock.h>
#include <ombri/string.h>

extern "C" {
int valid_phys_addr_range(phys_addr_t addr, size_t size);
int valid_mmap_phys_addr_range(unsigned long pfn, size_t size);
}

namespace {

constexpr phys_addr_t kRam = 0x40000000, kRamSize = 0x40000000, kNoMap = 0x50000000, kNoMapSize = 2 << 20;

class Physmem : public ::testing::Test {
protected:
	struct memblock saved = memblock;
	void SetUp() override
	{
		memset(memblock.memory.regions, 0, memblock.memory.max * sizeof(struct memblock_region));
		// An empty memblock table still counts one zeroed entry, which the first add fills.
		memblock.memory.cnt = 1;
		memblock.memory.total_size = 0;
		ASSERT_EQ(memblock_add(kRam, kRamSize), 0);
		ASSERT_EQ(memblock_mark_nomap(kNoMap, kNoMapSize), 0);
	}
	void TearDown() override
	{
		// Wipes the test's regions before the saved counts come back.
		memset(memblock.memory.regions, 0, memblock.memory.max * sizeof(struct memblock_region));
		memblock = saved;
	}
};

TEST_F(Physmem, PhysicalRanges)
{
	EXPECT_TRUE(valid_phys_addr_range(kRam, 4096));
	// From the end of the no-map hole to the last byte of RAM: a range may touch both edges.
	EXPECT_TRUE(valid_phys_addr_range(kNoMap + kNoMapSize, kRam + kRamSize - kNoMap - kNoMapSize));
	EXPECT_FALSE(valid_phys_addr_range(kRam + kRamSize - 4096, 8192));
	EXPECT_FALSE(valid_phys_addr_range(kRam - 4096, 4096));
	EXPECT_FALSE(valid_phys_addr_range(kNoMap, 4096));

	// The last 4 KiB frame below 2^48. Its address plus 4095 is 2^48 - 1 and fits; plus 4096 it is
	// 2^48 and does not.
	const unsigned long top = (1UL << 36) - 1;
	EXPECT_TRUE(valid_mmap_phys_addr_range(top, 4095));
	EXPECT_FALSE(valid_mmap_phys_addr_range(top, 4096));
	EXPECT_FALSE(valid_mmap_phys_addr_range(0, 1UL << 48));
	EXPECT_FALSE(valid_mmap_phys_addr_range(1, ~0UL)); // the sum wraps
	// Shifted left by 12 this frame number becomes 2^64 and wraps to 0, so the sum alone would
	// look valid.
	EXPECT_FALSE(valid_mmap_phys_addr_range(1UL << 52, 0));
}

} // namespace
