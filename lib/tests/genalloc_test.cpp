// The pool allocator: granule rounding, chunk order, the placement algorithms and misuse.
#include <gtest/gtest.h>
#include <vector>

#include <ombri/genalloc.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "../../mm/tests/page_alloc_fixture.h"

namespace {

// Chunk records and unpacking windows come from vmalloc.
::testing::Environment *const memory = ::testing::AddGlobalTestEnvironment(new page_alloc_test::memory_environment);

struct PoolDeleter {
	void operator()(struct gen_pool *p) const { gen_pool_destroy(p); }
};

TEST(Genalloc, GranulesAndChunkOrder)
{
	alignas(64) static u8 a[1024], b[1024];
	struct gen_pool *pool = gen_pool_create(5, -1);
	ASSERT_NE(nullptr, pool);
	ASSERT_EQ(0, gen_pool_add_virt(pool, (unsigned long)a, 0x1000, sizeof(a), -1));
	ASSERT_EQ(0, gen_pool_add_virt(pool, (unsigned long)b, 0x9000, sizeof(b), -1));
	EXPECT_EQ(2048u, gen_pool_size(pool));
	EXPECT_EQ(2048u, gen_pool_avail(pool));

	// B was added last and is tried first; 33 bytes take two 32-byte granules.
	unsigned long x = gen_pool_alloc(pool, 33);
	EXPECT_EQ((unsigned long)b, x);
	EXPECT_EQ(2048u - 64, gen_pool_avail(pool));
	unsigned long y = gen_pool_alloc(pool, 32);
	EXPECT_EQ((unsigned long)b + 64, y);
	EXPECT_EQ(0x9000u + 64, gen_pool_virt_to_phys(pool, y));
	EXPECT_EQ((phys_addr_t)-1, gen_pool_virt_to_phys(pool, (unsigned long)a - 1));
	EXPECT_TRUE(addr_in_gen_pool(pool, (unsigned long)a, 1024));
	EXPECT_FALSE(addr_in_gen_pool(pool, (unsigned long)a + 1, 1024));

	// B full: the next request goes to A.
	unsigned long z = gen_pool_alloc(pool, 1024 - 96);
	EXPECT_EQ((unsigned long)b + 96, z);
	EXPECT_EQ((unsigned long)a, gen_pool_alloc(pool, 1));
	EXPECT_EQ(0u, gen_pool_alloc(pool, 1024)) << "nothing fits";
	EXPECT_EQ(0u, gen_pool_alloc(pool, 0));

	gen_pool_free(pool, x, 33);
	EXPECT_EQ(x, gen_pool_alloc(pool, 64)) << "freed with its size, both granules come back";
	gen_pool_free(pool, x, 64);
	gen_pool_free(pool, y, 32);
	gen_pool_free(pool, z, 1024 - 96);
	gen_pool_free(pool, (unsigned long)a, 1);
	EXPECT_EQ(2048u, gen_pool_avail(pool));
	gen_pool_destroy(pool);
}

TEST(Genalloc, Algorithms)
{
	alignas(4096) static u8 mem[32 * 32];
	struct gen_pool *pool = gen_pool_create(5, -1);
	// Start the chunk one granule in, so that address alignment differs from bit alignment.
	ASSERT_EQ(0, gen_pool_add(pool, (unsigned long)mem + 32, 31 * 32, -1));
	unsigned long base = (unsigned long)mem + 32;

	// Holes: 8 granules at 0, 3 granules at 10.
	std::vector<unsigned long> held;
	unsigned long all = gen_pool_alloc(pool, 31 * 32);
	ASSERT_EQ(base, all);
	gen_pool_free(pool, base, 8 * 32);
	gen_pool_free(pool, base + 10 * 32, 3 * 32);
	EXPECT_EQ(base + 10 * 32, gen_pool_alloc_algo(pool, 3 * 32, gen_pool_best_fit, NULL));
	EXPECT_EQ(base, gen_pool_alloc_algo(pool, 3 * 32, gen_pool_best_fit, NULL)) << "only 8 left";
	gen_pool_free(pool, base, 3 * 32);
	gen_pool_free(pool, base + 10 * 32, 3 * 32);

	// A fixed offset must be whole granules.
	struct genpool_data_fixed fixed = { .offset = 64 };
	EXPECT_EQ(base + 64, gen_pool_alloc_algo(pool, 32, gen_pool_fixed_alloc, &fixed));
	EXPECT_EQ(0u, gen_pool_alloc_algo(pool, 32, gen_pool_fixed_alloc, &fixed)) << "taken";
	testing::internal::CaptureStderr();
	fixed.offset = 48;
	EXPECT_EQ(0u, gen_pool_alloc_algo(pool, 32, gen_pool_fixed_alloc, &fixed));
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("WARNING"));
	gen_pool_free(pool, base + 64, 32);

	// Aligned to 128 bytes as addresses: the chunk starts at 32 mod 128.
	struct genpool_data_align al = { .align = 128 };
	unsigned long p = gen_pool_alloc_algo(pool, 32, gen_pool_first_fit_align, &al);
	EXPECT_EQ(0u, p % 128);
	EXPECT_EQ((unsigned long)mem + 128, p);
	gen_pool_free(pool, p, 32);
	// Order-aligned: three granules go to a bit index that is a multiple of four.
	gen_pool_free(pool, base + 13 * 32, 18 * 32);
	unsigned long q = gen_pool_alloc_algo(pool, 3 * 32, gen_pool_first_fit_order_align, NULL);
	EXPECT_EQ(base, q);
	unsigned long r = gen_pool_alloc_algo(pool, 3 * 32, gen_pool_first_fit_order_align, NULL);
	EXPECT_EQ(base + 4 * 32, r);
	dma_addr_t dma = 1;
	memset(mem + 128, 0xff, 64);
	void *d = gen_pool_dma_zalloc_align(pool, 32, &dma, 64);
	EXPECT_EQ(mem + 128, d) << "the first 64-byte-aligned free granule";
	EXPECT_EQ(0, ((u8 *)d)[31]);
	EXPECT_EQ(0xff, ((u8 *)d)[32]);
	EXPECT_EQ(nullptr, gen_pool_dma_alloc(NULL, 32, &dma));
	gen_pool_free(pool, (unsigned long)d, 32);
	gen_pool_free(pool, q, 3 * 32);
	gen_pool_free(pool, r, 3 * 32);
	gen_pool_free(pool, base + 8 * 32, 2 * 32);
	EXPECT_EQ(31u * 32, gen_pool_avail(pool));
	gen_pool_destroy(pool);
}

TEST(GenallocDeath, Misuse)
{
	// The memory under the pools runs host threads: each case starts a fresh process.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	alignas(64) static u8 mem[256];
	struct gen_pool *pool = gen_pool_create(5, -1);
	ASSERT_EQ(0, gen_pool_add(pool, (unsigned long)mem, sizeof(mem), -1));
	unsigned long x = gen_pool_alloc(pool, 32);
	EXPECT_DEATH(gen_pool_free(pool, x + 32, 32), "BUG") << "never allocated";
	EXPECT_DEATH(gen_pool_free(pool, (unsigned long)mem + 4096, 32), "BUG");
	EXPECT_DEATH(gen_pool_destroy(pool), "BUG") << "still allocated";
	gen_pool_free(pool, x, 32);
	gen_pool_destroy(pool);
}

} // namespace
