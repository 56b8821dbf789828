// Memory pools: the two allocation rounds and their masks, the reserve's order, frees that
// refill the reserve first, resizing both ways, failed set-up, and the ready-made kinds.
#include <gtest/gtest.h>

#include <vector>

#include "page_alloc_fixture.h"
#include <ombri/mempool.h>
#include <ombri/slab.h>

using namespace page_alloc_test;

namespace {

// An allocator of numbered tokens that fails on request and logs what it was asked.
struct tokens {
	std::vector<gfp_t> masks;
	std::vector<long> freed;
	long next = 1;
	int fail_after = -1;  // successes left before it fails; -1 never fails
	static void *alloc(gfp_t gfp, void *data)
	{
		auto *t = (tokens *)data;
		t->masks.push_back(gfp);
		if (t->fail_after == 0)
			return nullptr;
		if (t->fail_after > 0)
			t->fail_after--;
		return (void *)t->next++;
	}
	static void free(void *element, void *data) { ((tokens *)data)->freed.push_back((long)element); }
};

class Mempool : public slab_boot {
protected:
	tokens t;
	mempool_t pool = {};
	void init(int min_nr) { ASSERT_EQ(mempool_init(&pool, min_nr, tokens::alloc, tokens::free, &t), 0); }
	void TearDown() override
	{
		if (mempool_initialized(&pool))
			mempool_exit(&pool);
		slab_boot::TearDown();
	}
};

TEST_F(Mempool, EmptyReserveWithoutReclaimFailsAfterTwoRounds)
{
	init(2);
	t.fail_after = 0;
	EXPECT_EQ(mempool_alloc(&pool, GFP_KERNEL), (void *)2) << "the reserve, last in first out";
	EXPECT_EQ(mempool_alloc(&pool, GFP_KERNEL), (void *)1);
	t.masks.clear();
	EXPECT_EQ(mempool_alloc(&pool, GFP_NOWAIT), nullptr);
	const gfp_t extra = __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	ASSERT_EQ(t.masks.size(), 2u);
	EXPECT_EQ(t.masks[0], (GFP_NOWAIT | extra));
	EXPECT_EQ(t.masks[1], (GFP_NOWAIT | extra));
	// A caller that may reclaim first tries without reclaim or I/O, then with them.
	t.masks.clear();
	mempool_free((void *)1, &pool);
	t.fail_after = 0;
	EXPECT_EQ(mempool_alloc(&pool, GFP_KERNEL), (void *)1);
	ASSERT_EQ(t.masks.size(), 1u);
	EXPECT_EQ(t.masks[0], ((GFP_KERNEL | extra) & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)));
}

TEST_F(Mempool, AllocatorFirstReserveAfter)
{
	init(2);
	EXPECT_EQ(mempool_alloc(&pool, GFP_KERNEL), (void *)3);
	EXPECT_EQ(pool.curr_nr, 2) << "a working allocator leaves the reserve alone";
	// A failed first round takes from the reserve before trying again with reclaim.
	t.fail_after = 0;
	t.masks.clear();
	EXPECT_EQ(mempool_alloc(&pool, GFP_KERNEL), (void *)2);
	EXPECT_EQ(pool.curr_nr, 1);
	EXPECT_EQ(t.masks.size(), 1u);
}

TEST_F(Mempool, FreesRefillTheReserveFirst)
{
	init(2);
	t.fail_after = 0;
	void *a = mempool_alloc(&pool, GFP_NOWAIT), *b = mempool_alloc(&pool, GFP_NOWAIT);
	ASSERT_EQ(pool.curr_nr, 0);
	mempool_free(a, &pool);
	mempool_free(b, &pool);
	EXPECT_TRUE(t.freed.empty());
	EXPECT_EQ(pool.curr_nr, 2);
	mempool_free((void *)99, &pool);
	EXPECT_EQ(t.freed, std::vector<long>{99}) << "a full reserve passes the element on at once";
	mempool_free(nullptr, &pool);
	EXPECT_EQ(t.freed.size(), 1u);
}

TEST_F(Mempool, ResizeBothWays)
{
	init(4);
	// Shrinking below what the reserve holds frees the surplus, newest first.
	EXPECT_EQ(mempool_resize(&pool, 2), 0);
	EXPECT_EQ(pool.min_nr, 2);
	EXPECT_EQ(pool.curr_nr, 2);
	EXPECT_EQ(t.freed, (std::vector<long>{4, 3}));
	// Growing fills the new room; a failure part of the way still succeeds.
	t.fail_after = 1;
	EXPECT_EQ(mempool_resize(&pool, 5), 0);
	EXPECT_EQ(pool.min_nr, 5);
	EXPECT_EQ(pool.curr_nr, 3);
	EXPECT_EQ(mempool_alloc(&pool, GFP_NOWAIT), (void *)5) << "the grown reserve keeps the old elements below";
	t.fail_after = -1;
	EXPECT_EQ(mempool_resize(&pool, 5), 0);
	EXPECT_EQ(pool.curr_nr, 2) << "an equal size changes nothing";
}

TEST_F(Mempool, FailedFillGivesBackWhatItGot)
{
	t.fail_after = 2;
	EXPECT_EQ(mempool_init(&pool, 3, tokens::alloc, tokens::free, &t), -ENOMEM);
	EXPECT_FALSE(mempool_initialized(&pool));
	EXPECT_EQ(t.freed, (std::vector<long>{2, 1}));
	t.fail_after = 0;
	EXPECT_EQ(mempool_create(1, tokens::alloc, tokens::free, &t), nullptr);
	mempool_destroy(nullptr);
}

TEST_F(Mempool, ReadyMadeKinds)
{
	mempool_t *km = mempool_create_kmalloc_pool(2, 100);
	ASSERT_NE(km, nullptr);
	void *buf = mempool_alloc(km, GFP_KERNEL);
	ASSERT_NE(buf, nullptr);
	memset(buf, 0xa5, 100);
	mempool_free(buf, km);
	mempool_destroy(km);

	mempool_t *pp = mempool_create_page_pool(1, 1);
	ASSERT_NE(pp, nullptr);
	auto *page = (struct page *)mempool_alloc(pp, GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	mempool_free(page, pp);
	mempool_destroy(pp);

	struct kmem_cache *cache = kmem_cache_create("mempool_test", 48, 8, 0, nullptr);
	ASSERT_NE(cache, nullptr);
	mempool_t *sp = mempool_create_slab_pool(3, cache);
	ASSERT_NE(sp, nullptr);
	void *obj = mempool_alloc(sp, GFP_KERNEL);
	ASSERT_NE(obj, nullptr);
	mempool_free(obj, sp);
	mempool_destroy(sp);
	kmem_cache_destroy(cache);
}

} // namespace
