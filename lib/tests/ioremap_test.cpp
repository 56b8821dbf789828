// Device ranges mapped into kernel tables in the host RAM window: blocks where size,
// alignment and the switches allow, pages otherwise, and tables replaced by blocks.
#include <gtest/gtest.h>

#include <asm/memory.h>
#include <asm/page.h>
#include <ombri/memblock.h>
#include <ombri/pgtable.h>
#include <ombri/string.h>

namespace {

constexpr phys_addr_t kRam = 0x40000000, kRamSize = 8 << 20;
constexpr unsigned long kVa = 0xffffffc040000000UL; // 1 GiB aligned
constexpr phys_addr_t kDev = 0x3fc00000000UL;      // 1 GiB aligned device window
constexpr u64 kProt = PROT_DEVICE_nGnRE_GLOBAL;

class IoremapPageRange : public ::testing::Test {
protected:
	struct memblock saved = memblock;
	void SetUp() override
	{
		host_phys_ram_init(kRam, kRamSize);
		memset(memblock.memory.regions, 0, memblock.memory.max * sizeof(struct memblock_region));
		memset(memblock.reserved.regions, 0, memblock.reserved.max * sizeof(struct memblock_region));
		memblock.memory.cnt = memblock.reserved.cnt = 1;
		memblock.memory.total_size = memblock.reserved.total_size = 0;
		ASSERT_EQ(memblock_add(kRam, kRamSize), 0);
		phys_addr_t top = memblock_phys_alloc(PAGE_SIZE, PAGE_SIZE);
		ASSERT_NE(top, 0u);
		kernel_pgd = (u64 *)__va(top);
		memset(kernel_pgd, 0, PAGE_SIZE);
		huge_iomap_pud_ok = huge_iomap_pmd_ok = 1;
	}
	void TearDown() override
	{
		huge_iomap_pud_ok = huge_iomap_pmd_ok = 0;
		kernel_pgd = nullptr;
		memblock = saved;
	}
	// What the MMU would find for va: the output address and the level (1, 2, 3), or 0.
	int walk(unsigned long va, phys_addr_t *pa)
	{
		u64 e = kernel_pgd[pgd_index(va)];
		if (pgtable_entry_is_block(e)) {
			*pa = (e & PTE_ADDR_MASK) + (va & (PGDIR_SIZE - 1));
			return 1;
		}
		if (!pgtable_entry_is_table(e))
			return 0;
		e = pgtable_entry_table(e)[pmd_index(va)];
		if (pgtable_entry_is_block(e)) {
			*pa = (e & PTE_ADDR_MASK) + (va & (PMD_SIZE - 1));
			return 2;
		}
		if (!pgtable_entry_is_table(e))
			return 0;
		e = pgtable_entry_table(e)[pte_index(va)];
		if ((e & 3) != PTE_TYPE_PAGE)
			return 0;
		EXPECT_EQ(e & ~PTE_ADDR_MASK, kProt);
		*pa = (e & PTE_ADDR_MASK) + (va & 0xfff);
		return 3;
	}
	size_t tables() { return (size_t)(memblock.reserved.total_size / PAGE_SIZE) - 1; }
};

TEST_F(IoremapPageRange, LevelsChosenBySizeAlignmentAndSwitches)
{
	const struct {
		const char *name;
		unsigned long va_off;
		phys_addr_t pa_off;
		unsigned long size;
		int huge;
		int first_level, last_level;
		size_t tables;
	} cases[] = {
		{"2 MiB aligned", 0, 0, 2 << 20, 1, 2, 2, 1},
		{"2 MiB + 4 KiB", 0, 0, (2 << 20) + 4096, 1, 2, 3, 2},
		{"2 MiB with blocks off", 0, 0, 2 << 20, 0, 3, 3, 2},
		{"misaligned physical", 0, 4096, 2 << 20, 1, 3, 3, 2},
		{"1 GiB aligned", 0, 0, 1UL << 30, 1, 1, 1, 0},
		{"1 GiB with blocks off", 0, 0, 1UL << 30, 0, 3, 3, 513},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		huge_iomap_pud_ok = huge_iomap_pmd_ok = c.huge;
		unsigned long va = kVa + c.va_off;
		phys_addr_t pa = kDev + c.pa_off;
		ASSERT_EQ(ioremap_page_range(va, va + c.size, pa, kProt), 0);
		phys_addr_t out = 0;
		EXPECT_EQ(walk(va, &out), c.first_level);
		EXPECT_EQ(out, pa);
		EXPECT_EQ(walk(va + c.size - 1, &out), c.last_level);
		EXPECT_EQ(out, pa + c.size - 1);
		EXPECT_EQ(walk(va + c.size, &out), 0);
		EXPECT_EQ(tables(), c.tables);
		TearDown();
	}
}

TEST_F(IoremapPageRange, BlockReplacesAnEmptiedTable)
{
	ASSERT_EQ(ioremap_page_range(kVa, kVa + 4096, kDev, kProt), 0);
	EXPECT_EQ(tables(), 2u);
	// Unmapped again, the page's table stays behind.
	u64 *pmd = &pgtable_entry_table(kernel_pgd[pgd_index(kVa)])[pmd_index(kVa)];
	pgtable_entry_table(*pmd)[pte_index(kVa)] = 0;

	ASSERT_EQ(ioremap_page_range(kVa, kVa + (2 << 20), kDev, kProt), 0);
	phys_addr_t out;
	EXPECT_EQ(walk(kVa + 0x1234, &out), 2);
	EXPECT_EQ(out, kDev + 0x1234);
	EXPECT_EQ(tables(), 1u); // the last-level table went back
}

TEST_F(IoremapPageRange, HugeEntriesChangeOnlyWhenSafe)
{
	u64 entry = 0;
	EXPECT_EQ(pmd_set_huge(&entry, kDev, kProt), 1);
	EXPECT_TRUE(pgtable_entry_is_block(entry));
	const u64 block = entry;
	// Another output address under a live entry needs break-before-make: refused.
	EXPECT_EQ(pmd_set_huge(&entry, kDev + (2 << 20), kProt), 0);
	EXPECT_EQ(pud_set_huge(&entry, kDev + (2 << 20), kProt), 0);
	EXPECT_EQ(entry, block);
	// Only permission bits may change in place.
	EXPECT_EQ(pmd_set_huge(&entry, kDev, kProt | PTE_RDONLY), 1);
	EXPECT_EQ(pmd_clear_huge(&entry), 1);
	EXPECT_EQ(entry, 0u);
	u64 table = 0x40001000 | PMD_TYPE_TABLE;
	EXPECT_EQ(pmd_clear_huge(&table), 0);
	EXPECT_EQ(pud_clear_huge(&table), 0);
	EXPECT_EQ(table, 0x40001000 | PMD_TYPE_TABLE);
}

TEST_F(IoremapPageRange, TableExhaustionIsReported)
{
	// Use up every free page of the window; the first table cannot be had.
	while (memblock_phys_alloc(PAGE_SIZE, PAGE_SIZE))
		;
	EXPECT_EQ(ioremap_page_range(kVa, kVa + 4096, kDev, kProt), -ENOMEM);
	EXPECT_EQ(kernel_pgd[pgd_index(kVa)], 0u);
}

} // namespace
