// zsmalloc on the host's simulated machine: size classes and their boundaries, objects that
// straddle pages, migration of zspage pages with an object freed meanwhile, compaction and
// the shrinker's count, and the report of a pool destroyed with objects in it.
#include "../../fs/tests/vfs_fixture.h"
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "page_alloc_fixture.h"
#include <ombri/compaction.h>
#include <ombri/gfp.h>
#include <ombri/migrate.h>
#include <ombri/page-isolation.h>
#include <ombri/pagemap.h>
#include <ombri/shrinker.h>
#include <ombri/workqueue.h>
#include <ombri/zsmalloc.h>

using namespace page_alloc_test;

namespace {

void in_machine_task(std::function<void()> fn)
{
	vfs_test::machine_up();
	static bool up;
	if (!up) {
		up = true;
		mm_internals_setup();
		host_exact_vmstat();
		// Page locks are slept on: the freeing worker waits for pages migration holds.
		pagecache_init();
		ASSERT_EQ(zs_init(), 0);
	}
	vfs_test::run_in_task(std::move(fn));
}

// The location a handle names: the frame and the object's index in its zspage.
unsigned long handle_pfn(unsigned long handle) { return (*(unsigned long *)handle >> 1) >> 27; }
unsigned long handle_index(unsigned long handle) { return (*(unsigned long *)handle >> 1) & ((1UL << 27) - 1); }

// Distance between two fresh objects of one size in an empty pool: the class size.
long class_size_of(size_t size)
{
	struct zs_pool *pool = zs_create_pool("classes");
	unsigned long a = zs_malloc(pool, size, GFP_KERNEL), b = zs_malloc(pool, size, GFP_KERNEL);
	long distance = -1;
	if (a && b && handle_pfn(a) == handle_pfn(b)) {
		char *pa = (char *)zs_map_object(pool, a, ZS_MM_RO);
		zs_unmap_object(pool, a);
		char *pb = (char *)zs_map_object(pool, b, ZS_MM_RO);
		zs_unmap_object(pool, b);
		distance = pb - pa;
	}
	zs_free(pool, a);
	zs_free(pool, b);
	zs_destroy_pool(pool);
	return distance;
}

TEST(Zsmalloc, SizesPickTheirClasses)
{
	in_machine_task([] {
		struct {
			size_t size;
			long class_size;
		} cases[] = {
			{1, 32}, {24, 32}, {25, 48}, {40, 48}, {41, 64}, {1000, 1024}, {1016, 1024}, {1017, 1088},
		};
		for (auto &c : cases)
			EXPECT_EQ(class_size_of(c.size), c.class_size) << "size " << c.size;

		struct zs_pool *pool = zs_create_pool("edges");
		EXPECT_EQ(zs_malloc(pool, 0, GFP_KERNEL), 0u);
		EXPECT_EQ(zs_malloc(pool, 4097, GFP_KERNEL), 0u);
		// A page-sized object has a page of its own and no handle inside it.
		unsigned long h = zs_malloc(pool, 4096, GFP_KERNEL);
		ASSERT_NE(h, 0u);
		EXPECT_EQ(zs_get_total_pages(pool), 1u);
		char *p = (char *)zs_map_object(pool, h, ZS_MM_WO);
		EXPECT_EQ((unsigned long)p % PAGE_SIZE, 0u);
		memset(p, 0x5a, 4096);
		zs_unmap_object(pool, h);
		p = (char *)zs_map_object(pool, h, ZS_MM_RO);
		EXPECT_EQ(p[0], 0x5a);
		EXPECT_EQ(p[4095], 0x5a);
		zs_unmap_object(pool, h);
		zs_free(pool, h);
		EXPECT_EQ(zs_get_total_pages(pool), 0u);
		zs_free(pool, 0);

		// The huge threshold: one byte below it still shares pages, at it an object is alone.
		EXPECT_EQ(zs_huge_class_size(pool), 3257u);
		struct zs_pool *other = zs_create_pool("other");
		EXPECT_EQ(zs_huge_class_size(other), zs_huge_class_size(pool));
		unsigned long below = zs_malloc(pool, 3256, GFP_KERNEL);
		EXPECT_EQ(zs_get_total_pages(pool), 4u) << "3264-byte class: 4 pages, 5 objects";
		unsigned long at = zs_malloc(other, 3257, GFP_KERNEL);
		EXPECT_EQ(zs_get_total_pages(other), 1u) << "one page, one object";
		zs_free(pool, below);
		zs_free(other, at);
		zs_destroy_pool(other);
		zs_destroy_pool(pool);
	});
}

// 3064 bytes take the 3072-byte class: 3 pages, 4 objects, the second from byte 3072 of
// the first page on into the second.
TEST(Zsmalloc, AStraddlingObjectIsWrittenBackUnlessMappedReadOnly)
{
	in_machine_task([] {
		struct zs_pool *pool = zs_create_pool("straddle");
		unsigned long first = zs_malloc(pool, 3064, GFP_KERNEL);
		unsigned long second = zs_malloc(pool, 3064, GFP_KERNEL);
		ASSERT_EQ(zs_get_total_pages(pool), 3u);
		ASSERT_EQ(handle_index(second), 1u);

		char *p = (char *)zs_map_object(pool, second, ZS_MM_WO);
		for (int i = 0; i < 3064; i++)
			p[i] = (char)(i % 251);
		zs_unmap_object(pool, second);
		// The bytes landed on both pages, after the handle word.
		char *page0 = (char *)page_address(pfn_to_page(handle_pfn(second)));
		EXPECT_EQ(page0[3072 + 8], 0);
		EXPECT_EQ(page0[4095], (char)((4095 - 3080) % 251));
		EXPECT_EQ(*(unsigned long *)(page0 + 3072), second | 1);

		p = (char *)zs_map_object(pool, second, ZS_MM_RO);
		EXPECT_EQ(p[3063], (char)(3063 % 251));
		p[0] = 'x';
		p[3063] = 'y';
		zs_unmap_object(pool, second);
		p = (char *)zs_map_object(pool, second, ZS_MM_RW);
		EXPECT_EQ(p[0], 0) << "a read-only mapping wrote back";
		EXPECT_EQ(p[3063], (char)(3063 % 251));
		p[3063] = 'z';
		zs_unmap_object(pool, second);
		p = (char *)zs_map_object(pool, second, ZS_MM_RO);
		EXPECT_EQ(p[3063], 'z');
		zs_unmap_object(pool, second);
		// The neighbour below was never touched.
		EXPECT_EQ(*(unsigned long *)page0, first | 1);
		zs_free(pool, first);
		zs_free(pool, second);
		zs_destroy_pool(pool);
	});
}

struct page *first_page_of(unsigned long handle) { return pfn_to_page(handle_pfn(handle)); }

TEST(Zsmalloc, MigratedPagesKeepTheirObjects)
{
	in_machine_task([] {
		struct zs_pool *pool = zs_create_pool("migrate");
		std::vector<unsigned long> handles;
		for (int i = 0; i < 200; i++) {
			unsigned long h = zs_malloc(pool, 100 + (size_t)i, GFP_KERNEL);
			ASSERT_NE(h, 0u);
			char *p = (char *)zs_map_object(pool, h, ZS_MM_WO);
			memset(p, i, 100 + (size_t)i);
			zs_unmap_object(pool, h);
			handles.push_back(h);
		}
		// Every page the objects start in goes through migration.
		LIST_HEAD(pages);
		std::vector<unsigned long> old_pfns;
		for (unsigned long h : handles) {
			struct page *page = first_page_of(h);
			if (PageIsolated(page))
				continue;
			ASSERT_EQ(isolate_movable_page(page, MIGRATE_SYNC), 0);
			list_add_tail(&page->lru, &pages);
			old_pfns.push_back(page_to_pfn(page));
		}
		// One mode the pool refuses: the pages stay, then the real move.
		EXPECT_EQ(migrate_pages(&pages, alloc_migrate_target, nullptr, 0, MIGRATE_SYNC_NO_COPY, MR_COMPACTION),
			  (int)old_pfns.size());
		EXPECT_TRUE(list_empty(&pages));
		for (unsigned long h : handles) {
			struct page *page = first_page_of(h);
			if (PageIsolated(page))
				continue;
			ASSERT_EQ(isolate_movable_page(page, MIGRATE_SYNC), 0);
			list_add_tail(&page->lru, &pages);
		}
		EXPECT_EQ(migrate_pages(&pages, alloc_migrate_target, nullptr, 0, MIGRATE_SYNC, MR_COMPACTION), 0);
		for (size_t i = 0; i < handles.size(); i++) {
			unsigned long pfn = handle_pfn(handles[i]);
			for (unsigned long old : old_pfns)
				ASSERT_NE(pfn, old) << "object " << i << " still on an old page";
			const char *p = (const char *)zs_map_object(pool, handles[i], ZS_MM_RO);
			bool intact = true;
			for (size_t b = 0; b < 100 + i; b++)
				intact &= p[b] == (char)i;
			zs_unmap_object(pool, handles[i]);
			EXPECT_TRUE(intact) << "object " << i;
		}
		for (unsigned long h : handles)
			zs_free(pool, h);
		EXPECT_EQ(zs_get_total_pages(pool), 0u);
		zs_destroy_pool(pool);
	});
}

TEST(Zsmalloc, FreeingTheLastObjectOfAnIsolatedZspageLeavesItToPutback)
{
	in_machine_task([] {
		struct zs_pool *pool = zs_create_pool("isolated");
		unsigned long h = zs_malloc(pool, 500, GFP_KERNEL);
		struct page *page = first_page_of(h);
		ASSERT_EQ(isolate_movable_page(page, MIGRATE_SYNC), 0);
		unsigned long pages = zs_get_total_pages(pool);
		zs_free(pool, h);
		EXPECT_EQ(zs_get_total_pages(pool), pages) << "freed under migration";
		lock_page(page);
		putback_movable_page(page);
		unlock_page(page);
		put_page(page);
		flush_scheduled_work();
		EXPECT_EQ(zs_get_total_pages(pool), 0u);
		zs_destroy_pool(pool);
	});
}

TEST(Zsmalloc, CompactionPacksSparseZspagesAndTheShrinkerCountsThem)
{
	in_machine_task([] {
		struct zs_pool *pool = zs_create_pool("compact");
		std::vector<unsigned long> handles;
		// 1000-byte objects: 1008-byte class, 4 per page.
		for (int i = 0; i < 64; i++) {
			unsigned long h = zs_malloc(pool, 1000, GFP_KERNEL);
			char *p = (char *)zs_map_object(pool, h, ZS_MM_WO);
			memset(p, i, 1000);
			zs_unmap_object(pool, h);
			handles.push_back(h);
		}
		ASSERT_EQ(zs_get_total_pages(pool), 16u);
		// Nothing to gain while every slot is used.
		EXPECT_EQ(zs_compact(pool), 0u);
		// Three of every four go: 16 objects are left, 4 pages' worth.
		for (int i = 0; i < 64; i++)
			if (i % 4) {
				zs_free(pool, handles[i]);
				handles[i] = 0;
			}
		EXPECT_EQ(zs_get_total_pages(pool), 16u);
		unsigned long freed = zs_compact(pool);
		EXPECT_EQ(freed, 12u);
		EXPECT_EQ(zs_get_total_pages(pool), 4u);
		struct zs_pool_stats stats;
		zs_pool_stats(pool, &stats);
		EXPECT_EQ(atomic_long_read(&stats.pages_compacted), 12);
		for (int i = 0; i < 64; i += 4) {
			const char *p = (const char *)zs_map_object(pool, handles[i], ZS_MM_RO);
			bool intact = true;
			for (int b = 0; b < 1000; b++)
				intact &= p[b] == (char)i;
			zs_unmap_object(pool, handles[i]);
			EXPECT_TRUE(intact) << "object " << i;
			zs_free(pool, handles[i]);
		}
		zs_destroy_pool(pool);
	});
}

TEST(Zsmalloc, DestroyingAPoolWithObjectsReportsTheClass)
{
	in_machine_task([] {
		struct zs_pool *pool = zs_create_pool("leaky");
		unsigned long h = zs_malloc(pool, 100, GFP_KERNEL);
		ASSERT_NE(h, 0u);
		std::string out = vfs_test::captured([&] { zs_destroy_pool(pool); });
		EXPECT_NE(out.find("zsmalloc: Freeing non-empty class with size 112b, fullness group 1\n"), std::string::npos)
			<< out;
	});
}

} // namespace
