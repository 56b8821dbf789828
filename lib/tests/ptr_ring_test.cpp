// Pointer rings: a full ring refuses, consumed slots come free only in batches, resizing
// keeps consumption order and hands the overflow back, and a failed multi-ring resize
// leaves every ring as it was.
#include <gtest/gtest.h>
#include <vector>

#include <asm/host_mm.h>
#include <ombri/errno.h>
#include <ombri/ptr_ring.h>
#include <ombri/slab.h>

namespace {

class PtrRing : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		destroyed.clear();
	}
	static inline std::vector<uintptr_t> destroyed;
	static void destroy(void *p) { destroyed.push_back((uintptr_t)p); }
	static void *item(uintptr_t n) { return (void *)(n << 4); }
	static uintptr_t num(void *p) { return (uintptr_t)p >> 4; }
};

TEST_F(PtrRing, EmptyRingRefusesEveryEntry)
{
	struct ptr_ring r;
	ASSERT_EQ(ptr_ring_init(&r, 0, GFP_KERNEL), 0);
	EXPECT_TRUE(ptr_ring_full(&r));
	EXPECT_EQ(ptr_ring_produce_bh(&r, item(1)), -ENOSPC);
	EXPECT_EQ(ptr_ring_consume_bh(&r), nullptr);
	EXPECT_TRUE(ptr_ring_empty_bh(&r));
	ptr_ring_cleanup(&r, destroy);
	EXPECT_TRUE(destroyed.empty());
}

// The last entry that fits and the first that does not, for a small ring (every slot
// zeroed at once) and a large one (batches of 16).
TEST_F(PtrRing, FillsToItsSizeAndFreesSlotsInBatches)
{
	struct row {
		int size;
		int batch;
	} rows[] = {{4, 1}, {31, 1}, {32, 16}, {500, 16}};
	for (const row &c : rows) {
		struct ptr_ring r;
		ASSERT_EQ(ptr_ring_init(&r, c.size, GFP_KERNEL), 0);
		EXPECT_EQ(r.batch, c.batch) << c.size;
		for (int i = 0; i < c.size; i++)
			ASSERT_EQ(ptr_ring_produce_bh(&r, item((uintptr_t)i + 1)), 0) << c.size << " " << i;
		EXPECT_TRUE(ptr_ring_full(&r));
		EXPECT_EQ(ptr_ring_produce_bh(&r, item(9999)), -ENOSPC) << c.size;
		// Consuming one less than a batch leaves the producer's slot occupied.
		for (int i = 0; i < c.batch - 1; i++)
			EXPECT_EQ(num(ptr_ring_consume_bh(&r)), (uintptr_t)i + 1);
		if (c.batch > 1)
			EXPECT_EQ(ptr_ring_produce_bh(&r, item(9999)), -ENOSPC) << "slots come free per batch";
		EXPECT_EQ(num(ptr_ring_consume_bh(&r)), (uintptr_t)c.batch);
		for (int i = 0; i < c.batch; i++)
			EXPECT_EQ(ptr_ring_produce_bh(&r, item(10000 + (uintptr_t)i)), 0) << c.size;
		EXPECT_EQ(ptr_ring_produce_bh(&r, item(9999)), -ENOSPC);
		// The rest comes out in order, the new entries last, across the wrap.
		for (int i = c.batch; i < c.size; i++)
			ASSERT_EQ(num(ptr_ring_consume_bh(&r)), (uintptr_t)i + 1);
		for (int i = 0; i < c.batch; i++)
			EXPECT_EQ(num(ptr_ring_consume_bh(&r)), 10000 + (uintptr_t)i);
		EXPECT_TRUE(ptr_ring_empty_bh(&r));
		ptr_ring_cleanup(&r, destroy);
	}
	EXPECT_TRUE(destroyed.empty());
}

TEST_F(PtrRing, ResizeKeepsConsumptionOrder)
{
	struct ptr_ring r;
	ASSERT_EQ(ptr_ring_init(&r, 8, GFP_KERNEL), 0);
	// Wrap the ring first: entries 1..8 in, 1..5 out, 9..13 in.
	for (uintptr_t i = 1; i <= 8; i++)
		ASSERT_EQ(ptr_ring_produce_bh(&r, item(i)), 0);
	for (uintptr_t i = 1; i <= 5; i++)
		ASSERT_EQ(num(ptr_ring_consume_bh(&r)), i);
	for (uintptr_t i = 9; i <= 13; i++)
		ASSERT_EQ(ptr_ring_produce_bh(&r, item(i)), 0);
	// Shrink to 5: 6..10 stay, 11..13 go to the destructor in order.
	ASSERT_EQ(ptr_ring_resize(&r, 5, GFP_KERNEL, destroy), 0);
	EXPECT_EQ(destroyed, (std::vector<uintptr_t>{(uintptr_t)item(11),
						 (uintptr_t)item(12), (uintptr_t)item(13)}));
	EXPECT_EQ(ptr_ring_produce_bh(&r, item(99)), -ENOSPC) << "5 entries fill 5 slots";
	// Grow to 7: two more fit after them.
	ASSERT_EQ(ptr_ring_resize(&r, 7, GFP_KERNEL, destroy), 0);
	EXPECT_EQ(ptr_ring_produce_bh(&r, item(14)), 0);
	EXPECT_EQ(ptr_ring_produce_bh(&r, item(15)), 0);
	EXPECT_EQ(ptr_ring_produce_bh(&r, item(99)), -ENOSPC);
	std::vector<uintptr_t> out;
	while (void *p = ptr_ring_consume_bh(&r))
		out.push_back(num(p));
	EXPECT_EQ(out, (std::vector<uintptr_t>{6, 7, 8, 9, 10, 14, 15}));
	ptr_ring_cleanup(&r, destroy);
}

TEST_F(PtrRing, CleanupHandsBackWhatIsQueued)
{
	struct ptr_ring r;
	ASSERT_EQ(ptr_ring_init(&r, 40, GFP_KERNEL), 0);
	for (uintptr_t i = 1; i <= 20; i++)
		ASSERT_EQ(ptr_ring_produce_bh(&r, item(i)), 0);
	for (uintptr_t i = 1; i <= 17; i++)
		ASSERT_EQ(num(ptr_ring_consume_bh(&r)), i);
	ptr_ring_cleanup(&r, destroy);
	EXPECT_EQ(destroyed, (std::vector<uintptr_t>{(uintptr_t)item(18), (uintptr_t)item(19), (uintptr_t)item(20)}));
}

TEST_F(PtrRing, ResizeBeyondTheLimitChangesNothing)
{
	struct ptr_ring a, b;
	ASSERT_EQ(ptr_ring_init(&a, 4, GFP_KERNEL), 0);
	ASSERT_EQ(ptr_ring_init(&b, 4, GFP_KERNEL), 0);
	ASSERT_EQ(ptr_ring_produce_bh(&a, item(1)), 0);
	struct ptr_ring *rings[] = {&a, &b};
	EXPECT_EQ(ptr_ring_resize_multiple(rings, 2, PTR_RING_MAX_SIZE + 1, GFP_KERNEL, destroy), -ENOMEM);
	EXPECT_EQ(a.size, 4);
	EXPECT_EQ(b.size, 4);
	EXPECT_EQ(ptr_ring_resize_multiple(rings, 2, PTR_RING_MAX_SIZE, GFP_KERNEL, destroy), 0);
	EXPECT_EQ(a.size, PTR_RING_MAX_SIZE);
	EXPECT_EQ(num(ptr_ring_consume_bh(&a)), 1u);
	ptr_ring_cleanup(&a, destroy);
	ptr_ring_cleanup(&b, destroy);
	EXPECT_TRUE(destroyed.empty());
}

} // namespace
