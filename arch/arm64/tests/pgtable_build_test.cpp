/*
 * Builds arm64 kernel page tables inside a 16 MiB window of simulated RAM and reads them back with
 * a software walk. The builder reaches memory through the callbacks in ops: new tables come from a
 * counter that moves up from the page after the top-level table, and __va turns their physical
 * addresses into host pointers. The fixture's walk follows the same entries and reports the
 * address, descriptor and level it ends at. The tests use it to check block, page and contiguous
 * mappings, then which changes to a live entry are accepted.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <asm/memory.h>

#include "../include/asm/pgtable-prot.h"
#include "../mm/pgtable_build.h"

namespace {

constexpr phys_addr_t kRam = 0x40000000;
constexpr size_t kRamSize = 16 << 20;
constexpr unsigned long kVa = 0xffffff8000000000UL;

phys_addr_t next_table;
int tables_allocated;

// Hands out consecutive pages and frees none. The largest test needs 1539 tables plus the top one,
// which fits the window's 4096 pages.
phys_addr_t alloc_table(int)
{
	phys_addr_t p = next_table;
	next_table += 4096;
	tables_allocated++;
	return p; // the RAM window starts zeroed
}
u64 *map_table(enum mmu_table_level, phys_addr_t phys) { return (u64 *)__va(phys); }
void unmap_table(enum mmu_table_level) {}
void set_top(u64 *e, u64 v) { *e = v; }

const struct mmu_table_ops ops = {alloc_table, map_table, unmap_table, set_top};

struct leaf {
	phys_addr_t pa;
	u64 desc;
	int level; // 1: 1 GiB block, 2: 2 MiB block, 3: page
};

class PgtableBuild : public ::testing::Test {
protected:
	u64 *pgd;
	void SetUp() override
	{
		host_phys_ram_init(kRam, kRamSize);
		pgd = (u64 *)__va(kRam);
		next_table = kRam + 4096;
		tables_allocated = 0;
	}
	// The walk the MMU would do.
	bool walk(unsigned long va, leaf *out)
	{
		// Nine bits of address index each level, starting at bit 30 here, so kVa itself falls in
		// entry 0.
		u64 e = pgd[(va >> 30) & 511];
		if (!(e & 1))
			return false;
		// Low bits 01 mark a block and 11 a table. A block gives the high address bits and va the
		// offset inside it.
		if ((e & 3) == 1) {
			*out = {(e & PTE_ADDR_MASK & ~((1UL << 30) - 1)) + (va & ((1UL << 30) - 1)), e, 1};
			return true;
		}
		e = ((u64 *)__va(e & PTE_ADDR_MASK))[(va >> 21) & 511];
		if (!(e & 1))
			return false;
		if ((e & 3) == 1) {
			*out = {(e & PTE_ADDR_MASK & ~((1UL << 21) - 1)) + (va & ((1UL << 21) - 1)), e, 2};
			return true;
		}
		e = ((u64 *)__va(e & PTE_ADDR_MASK))[(va >> 12) & 511];
		// At the last level only 11 is a valid page; 01, a block higher up, maps nothing here.
		if ((e & 3) != 3)
			return false;
		*out = {(e & PTE_ADDR_MASK) + (va & 4095), e, 3};
		return true;
	}
};

TEST_F(PgtableBuild, ThreeGiBAsBlocksOrAsPages)
{
	const phys_addr_t pa = 0x80000000;
	mmu_create_mapping(&ops, pgd, pa, kVa, 3UL << 30, PAGE_KERNEL, 0);
	EXPECT_EQ(tables_allocated, 0);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(pgd[i], (pa + ((u64)i << 30)) | (PAGE_KERNEL & ~PTE_TABLE_BIT)) << i;
	EXPECT_EQ(pgd[3], 0u);

	// Starts again with the allocation count at zero, so the next check counts only the second
	// mapping's tables.
	SetUp();
	mmu_create_mapping(&ops, pgd, pa, kVa, 3UL << 30, PAGE_KERNEL, MMU_NO_BLOCKS | MMU_NO_CONT);
	// Each GiB takes one table of 2 MiB entries and 512 tables of pages.
	EXPECT_EQ(tables_allocated, 3 + 3 * 512);
	for (unsigned long off = 0; off < (3UL << 30); off += 0x1234000) {
		leaf l;
		ASSERT_TRUE(walk(kVa + off, &l)) << std::hex << off;
		EXPECT_EQ(l.level, 3);
		EXPECT_EQ(l.pa, pa + off);
		EXPECT_EQ(l.desc & ~PTE_ADDR_MASK, PAGE_KERNEL);
	}
}

TEST_F(PgtableBuild, EveryPageTranslatesAndBlocksOnlyWhereAligned)
{
	// 1 MiB into a 2 MiB block, on both sides: blocks in the middle, pages at the ends.
	const phys_addr_t pa = 0x80100000;
	// The first 256 pages reach a 2 MiB boundary, two blocks cover the next 4 MiB, and 259 pages
	// remain.
	const unsigned long va = kVa + 0x40100000, size = (6UL << 20) + 0x3000;
	mmu_create_mapping(&ops, pgd, pa, va, size, PAGE_KERNEL, MMU_NO_CONT);
	std::map<int, int> levels;
	for (unsigned long off = 0; off < size; off += 4096) {
		leaf l;
		ASSERT_TRUE(walk(va + off, &l)) << std::hex << off;
		EXPECT_EQ(l.pa, pa + off);
		// Counts 4 KiB steps, not entries, so one 2 MiB block adds 512.
		levels[l.level]++;
		if (l.level == 2)
			EXPECT_EQ((va + off) & ~((1UL << 21) - 1), (va + off) - (l.pa & ((1UL << 21) - 1)));
	}
	EXPECT_EQ(levels[2], 2 * 512);             // the two whole 2 MiB blocks in the middle
	EXPECT_EQ(levels[3], 256 + 256 + 3);       // 1 MiB before, 1 MiB + 12 KiB after
	leaf l;
	EXPECT_FALSE(walk(va + size, &l));
	EXPECT_FALSE(walk(va - 4096, &l));
}

TEST_F(PgtableBuild, ContiguousHintsOnlyOnAlignedRuns)
{
	mmu_create_mapping(&ops, pgd, 0x80010000, kVa + 0x10000, 0x20000, PAGE_KERNEL, MMU_NO_BLOCKS);
	// This is also 64 KiB long but starts one page past a 64 KiB boundary, so it splits into 15
	// pages and 1 page and holds no whole run of 16.
	mmu_create_mapping(&ops, pgd, 0x80101000, kVa + 0x101000, 0x10000, PAGE_KERNEL, MMU_NO_BLOCKS);
	leaf l;
	for (unsigned long off = 0x10000; off < 0x30000; off += 4096) {
		ASSERT_TRUE(walk(kVa + off, &l));
		EXPECT_TRUE(l.desc & PTE_CONT) << std::hex << off;
	}
	for (unsigned long off = 0x101000; off < 0x111000; off += 4096) {
		ASSERT_TRUE(walk(kVa + off, &l));
		EXPECT_FALSE(l.desc & PTE_CONT) << std::hex << off;
	}
	// 32 MiB of 2 MiB blocks, aligned: all hinted.
	mmu_create_mapping(&ops, pgd, 0x82000000, kVa + 0x2000000, 32 << 20, PAGE_KERNEL, 0);
	ASSERT_TRUE(walk(kVa + 0x2000000, &l));
	EXPECT_EQ(l.level, 2);
	EXPECT_TRUE(l.desc & PTE_CONT);
}

TEST(PgtableSafety, LiveChangesThatNeedNoBreakBeforeMake)
{
	const u64 page = 0x80000000 | PAGE_KERNEL;
	struct {
		u64 old, new_;
		bool safe;
	} cases[] = {
		{0, page, true},
		{page, 0, true},
		{page, page | PTE_RDONLY, true},
		{page | PTE_NG, page | PTE_NG | PTE_PXN, true},
		{page, page | PTE_NG, true},
		{page | PTE_NG, page, false},             // non-global to global
		{page | PTE_CONT, page | PTE_CONT, false},
		{page, (page & ~PTE_ATTRINDX(7)) | PTE_ATTRINDX(MT_DEVICE_nGnRE), false},
		{page, page + 0x1000, false},             // another frame
	};
	for (auto &c : cases)
		EXPECT_EQ(mmu_attr_change_safe(c.old, c.new_), c.safe) << std::hex << c.old << " -> " << c.new_;
}

TEST_F(PgtableBuild, RemappingWithUnsafeAttributesIsFatal)
{
	mmu_create_mapping(&ops, pgd, 0x80000000, kVa, 0x4000, PAGE_KERNEL, MMU_NO_CONT);
	mmu_create_mapping(&ops, pgd, 0x80000000, kVa, 0x4000, PAGE_KERNEL_RO, MMU_NO_CONT); // only RDONLY and WRITE change
	// Clearing the execute-never bits of a live entry must be refused. The death test runs in a
	// child process, so the parent's tables stay as they were.
	EXPECT_DEATH(mmu_create_mapping(&ops, pgd, 0x80000000, kVa, 0x4000, PAGE_KERNEL_EXEC & ~PTE_PXN & ~PTE_UXN,
					MMU_NO_CONT),
		     "Kernel BUG at");
	// The physical address is 0x800 into a page while the virtual one is page-aligned, so no page
	// entry could map one to the other.
	EXPECT_DEATH(mmu_create_mapping(&ops, pgd, 0x80000800, kVa, 0x1000, PAGE_KERNEL, 0), "Kernel BUG at");
}

} // namespace
