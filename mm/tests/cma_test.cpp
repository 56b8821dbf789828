// Contiguous memory areas: declaration rules and messages, activation into CMA page
// blocks, the release checks and the report; and the DMA layer's default area with its
// "cma" option.
#include <gtest/gtest.h>

#include <string>

#include "../../kernel/dma/tests/dma_fixture.h"
#include <ombri/cma.h>
#include <ombri/memblock.h>
#include <ombri/mmzone.h>
#include <ombri/page_alloc.h>
#include "../internal.h"

using namespace dma_test;

namespace {

constexpr phys_addr_t kBase = 0x80000000;
constexpr phys_addr_t k4MiB = 4 * kMiB;

int declare(phys_addr_t base, phys_addr_t size, phys_addr_t limit, phys_addr_t align, unsigned order_per_bit,
	    bool fixed, const char *name, struct cma **out)
{
	return cma_declare_contiguous(base, size, limit, align, order_per_bit, fixed, name, out);
}

unsigned long free_cma_pages(struct zone *zone)
{
	unsigned long n = 0;
	for (unsigned order = 0; order < MAX_ORDER; order++) {
		struct page *page;
		list_for_each_entry(page, &zone->free_area[order].free_list[MIGRATE_CMA], lru)
			n += 1UL << order;
	}
	return n;
}

} // namespace

TEST(CmaDeclare, SizesAndRefusals)
{
	struct cma *a[4] = {};
	std::string log;
	boot(kBase, 256 * kMiB, [&] {
		log = captured([&] {
			// 5 MiB is rounded to the 4 MiB granule: 8 MiB.
			EXPECT_EQ(declare(0, 5 * kMiB, 0, 0, 0, false, "five", &a[0]), 0);
			EXPECT_EQ(declare(0, 0, 0, 0, 0, false, "zero", &a[1]), -EINVAL);
			EXPECT_EQ(declare(0, k4MiB, 0, 3 * kMiB, 0, false, "npot", &a[1]), -EINVAL);
			// 4 MiB is 1024 pages: a whole number of 2^10-page bits, not of 2^11.
			EXPECT_EQ(declare(0, k4MiB, 0, 0, 10, false, "opb10", &a[1]), 0);
			EXPECT_EQ(declare(0, k4MiB, 0, 0, 11, false, "opb11", &a[2]), -EINVAL);
			EXPECT_EQ(declare(kBase + kMiB, k4MiB, 0, 0, 0, true, "unaligned", &a[2]), -EINVAL);
			EXPECT_EQ(declare(kBase, 300 * kMiB, kBase + 256 * kMiB, 0, 0, false, "big", &a[2]), -EINVAL);
			// The image of this window is where a fixed area may not go twice.
			EXPECT_EQ(declare(kBase + 64 * kMiB, k4MiB, 0, 0, 0, true, "fixed", &a[2]), 0);
			EXPECT_EQ(declare(kBase + 64 * kMiB, k4MiB, 0, 0, 0, true, "again", &a[3]), -EBUSY);
		});
	});
	EXPECT_EQ(cma_get_size(a[0]), 8 * kMiB);
	EXPECT_EQ(cma_get_size(a[1]), k4MiB);
	EXPECT_EQ(a[1]->order_per_bit, 10u);
	EXPECT_EQ(cma_get_base(a[2]), kBase + 64 * kMiB);
	EXPECT_STREQ(cma_get_name(a[2]), "fixed");
	EXPECT_EQ(cma_area_count, 3u);
	EXPECT_EQ(totalcma_pages, (16 * kMiB) >> 12);
	char line[96];
	snprintf(line, sizeof(line), "cma: Reserved 8 MiB at 0x%016llx\n", (unsigned long long)cma_get_base(a[0]));
	EXPECT_NE(log.find(line), std::string::npos) << log;
	EXPECT_NE(log.find("cma: Region at 0x0000000080100000 must be aligned to 0x0000000000400000 bytes\n"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("cma: Size (0x0000000012c00000) of region at 0x0000000080000000 exceeds limit "
			   "(0x0000000090000000)\n"),
		  std::string::npos)
		<< log;
	// The failures after the argument checks say how much could not be reserved.
	EXPECT_EQ(count_of(log, "cma: Failed to reserve "), 3u) << log;
	EXPECT_NE(log.find("cma: Failed to reserve 300 MiB\n"), std::string::npos) << log;
	EXPECT_EQ(log.find("zero"), std::string::npos);
}

// Seventeen areas fit; the eighteenth finds no slot, however much memory is free.
TEST(CmaDeclare, EighteenthAreaFindsNoSlot)
{
	std::string log;
	boot(kBase, 256 * kMiB, [&] {
		struct cma *c;
		for (int i = 0; i < MAX_CMA_AREAS; i++)
			ASSERT_EQ(declare(0, k4MiB, 0, 0, 0, false, nullptr, &c), 0) << i;
		log = captured([&] {
			EXPECT_EQ(declare(0, k4MiB, 0, 0, 0, false, nullptr, &c), -ENOSPC);
			EXPECT_EQ(cma_init_reserved_mem(kBase, k4MiB, 0, nullptr, &c), -ENOSPC);
		});
	});
	EXPECT_EQ(count_of(log, "cma: Not enough slots for CMA reserved regions!\n"), 2u) << log;
	EXPECT_EQ(log.find("Failed to reserve"), std::string::npos) << log;
	// Areas without a name are numbered, and the name is the number alone.
	EXPECT_STREQ(cma_get_name(&cma_areas[0]), "cma0");
	EXPECT_STREQ(cma_get_name(&cma_areas[16]), "cma16");
}

TEST(CmaDeclare, ReservedMemRules)
{
	boot(kBase, 256 * kMiB, [] {
		struct cma *c = nullptr;
		phys_addr_t r = kBase + 128 * kMiB;
		// Not reserved in memblock yet: refused.
		EXPECT_EQ(cma_init_reserved_mem(r, k4MiB, 0, "r", &c), -EINVAL);
		ASSERT_EQ(memblock_reserve(r, 8 * kMiB + 4096), 0);
		EXPECT_EQ(cma_init_reserved_mem(r, 0, 0, "r", &c), -EINVAL);
		EXPECT_EQ(cma_init_reserved_mem(r + 4096, k4MiB, 0, "r", &c), -EINVAL);
		EXPECT_EQ(cma_init_reserved_mem(r, k4MiB + 4096, 0, "r", &c), -EINVAL);
		EXPECT_EQ(cma_init_reserved_mem(r, k4MiB, 11, "r", &c), -EINVAL);
		EXPECT_EQ(cma_init_reserved_mem(r, 8 * kMiB, 10, nullptr, &c), 0);
		EXPECT_EQ(c->base_pfn, r >> 12);
		EXPECT_EQ(c->count, 2048u);
		EXPECT_STREQ(c->name, "cma0");
	});
}

// Activation hands every page block to the allocator as a CMA block; an area whose blocks
// are not all in one zone is refused and stays empty.
TEST(CmaActivate, BlocksBecomeCmaOrTheAreaDies)
{
	struct cma *good, *split;
	boot(kBase, 256 * kMiB, [&] {
		ASSERT_EQ(declare(kBase + 64 * kMiB, 8 * kMiB, 0, 0, 0, true, "good", &good), 0);
		ASSERT_EQ(declare(kBase + 96 * kMiB, 8 * kMiB, 0, 0, 0, true, "split", &split), 0);
	});
	struct zone *zone = &contig_page_data.node_zones[ZONE_NORMAL];
	struct page *odd = pfn_to_page(split->base_pfn + 1500);
	set_page_zone(odd, ZONE_MOVABLE);
	std::string log = captured([] { ASSERT_EQ(cma_init_reserved_areas(), 0); });
	set_page_zone(odd, ZONE_NORMAL);
	EXPECT_NE(log.find("cma: CMA area split could not be activated\n"), std::string::npos) << log;
	EXPECT_EQ(count_of(log, "could not be activated"), 1u) << log;
	EXPECT_EQ(split->count, 0u);
	EXPECT_EQ(split->bitmap, nullptr);
	EXPECT_EQ(cma_alloc(split, 1, 0, false), nullptr);
	ASSERT_NE(good->bitmap, nullptr);
	for (unsigned long b = 0; b < 2; b++)
		EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(good->base_pfn + b * 1024)), MIGRATE_CMA) << b;
	// The good area's two blocks and the split area's first block (handed over before the
	// odd page was met) are free CMA pages now.
	EXPECT_EQ(free_cma_pages(zone), 3u * 1024);
}

TEST(CmaRelease, OnlyTheAreasOwnRuns)
{
	struct cma *c;
	boot(kBase, 256 * kMiB, [&] { ASSERT_EQ(declare(kBase + 64 * kMiB, 8 * kMiB, 0, 0, 0, true, "rel", &c), 0); });
	ASSERT_EQ(cma_init_reserved_areas(), 0);
	EXPECT_FALSE(cma_release(nullptr, pfn_to_page(c->base_pfn), 1));
	EXPECT_FALSE(cma_release(c, nullptr, 1));
	EXPECT_FALSE(cma_release(c, pfn_to_page(c->base_pfn + c->count), 1));
	EXPECT_FALSE(cma_release(c, pfn_to_page(c->base_pfn - 1), 1));
	// A run starting inside but reaching past the end is refused whole.
	std::string log = captured([&] { EXPECT_FALSE(cma_release(c, pfn_to_page(c->base_pfn + c->count - 1), 2)); });
	EXPECT_EQ(count_of(log, "WARNING: CPU:"), 1u) << log;
	EXPECT_EQ(cma_alloc(c, 0, 0, false), nullptr);
	EXPECT_EQ(cma_alloc(c, c->count + 1, 0, false), nullptr);
	EXPECT_EQ(cma_alloc(nullptr, 1, 0, false), nullptr);

	// The report follows every allocation-failure report.
	host_jiffies += 3000;
	log = captured([] { warn_alloc(GFP_KERNEL, nullptr, "test failure"); });
	EXPECT_NE(log.find("test failure"), std::string::npos) << log;
	EXPECT_NE(log.find("cma: cma-0 pages: => 0 used of 2048 total pages\n"), std::string::npos) << log;
}

TEST(CmaForEach, StopsAtTheFirstAnswer)
{
	boot(kBase, 256 * kMiB, [] {
		struct cma *c;
		for (int i = 0; i < 3; i++)
			ASSERT_EQ(declare(0, k4MiB, 0, 0, 0, false, nullptr, &c), 0);
	});
	int seen = 0;
	auto count = [](struct cma *cma, void *data) { return ++*(int *)data == 2 ? 7 : 0; };
	EXPECT_EQ(cma_for_each_area(count, &seen), 7);
	EXPECT_EQ(seen, 2);
	EXPECT_STREQ(cma_get_name(&cma_areas[1]), "cma1");
	struct cma unnamed = {};
	EXPECT_STREQ(cma_get_name(&unnamed), "(undefined)");
}

// The DMA layer's default area: 16 MiB without the option, below 4 GiB when RAM goes past
// it, and the option's size, base and limit otherwise.
TEST(DmaDefaultArea, SizeAndPlacement)
{
	struct placement {
		const char *option;  // nullptr: no option
		phys_addr_t win_base;
		size_t win_size;
		phys_addr_t size, base;  // base 0: anywhere below max_end
		phys_addr_t max_end;
	} cases[] = {
		{nullptr, kBase, 256 * kMiB, 16 * kMiB, 0, kBase + 256 * kMiB},
		{nullptr, 0xF0000000, 512 * kMiB, 16 * kMiB, 0, k4GiB},
		{nullptr, 0xE0000000, 1024 * kMiB, 16 * kMiB, 0, k4GiB},
		{"32M", 0xF0000000, 512 * kMiB, 32 * kMiB, 0, k4GiB},
		{"8M@0x108000000", 0xF0000000, 512 * kMiB, 8 * kMiB, 0x108000000, 0x108800000},
		{"8M@0xF8000000-0x110000000", 0xF0000000, 512 * kMiB, 8 * kMiB, 0, 0x110000000},
		{"0", kBase, 256 * kMiB, 0, 0, 0},
	};
	for (auto &c : cases) {
		std::string log = captured([&] {
			boot(c.win_base, c.win_size, [&] {
				if (c.option) {
					char text[48];
					snprintf(text, sizeof(text), "%s", c.option);
					ASSERT_EQ(early_cma(text), 0);
				}
				dma_contiguous_reserve(0);
			});
		});
		const char *what = c.option ? c.option : "(none)";
		if (!c.size) {
			EXPECT_EQ(dma_contiguous_default_area, nullptr) << what;
			continue;
		}
		ASSERT_NE(dma_contiguous_default_area, nullptr) << what << log;
		phys_addr_t base = cma_get_base(dma_contiguous_default_area);
		EXPECT_EQ(cma_get_size(dma_contiguous_default_area), c.size) << what;
		if (c.base)
			EXPECT_EQ(base, c.base) << what;
		EXPECT_LE(base + c.size, c.max_end) << what;
		EXPECT_GE(base, c.win_base) << what;
		EXPECT_STREQ(cma_get_name(dma_contiguous_default_area), "reserved");
		char line[64];
		snprintf(line, sizeof(line), "cma: Reserved %llu MiB at 0x%016llx\n", (unsigned long long)(c.size >> 20),
			 (unsigned long long)base);
		EXPECT_NE(log.find(line), std::string::npos) << what << log;
	}
	std::string log = captured([] { EXPECT_EQ(early_cma(nullptr), -EINVAL); });
	EXPECT_NE(log.find("cma: Config string not provided\n"), std::string::npos) << log;
}
