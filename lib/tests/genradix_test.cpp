#include <gtest/gtest.h>
#include <map>
#include <random>

#include "tree_fixture.h"
#include <ombri/generic-radix-tree.h>
#include <ombri/slab.h>

using tree_fixture::FailAllocations;

namespace {
struct obj24 {
	unsigned long a, b, c;
};
unsigned long root_word(const struct __genradix *r) { return (unsigned long)r->root; }
} // namespace

TEST(Genradix, GrowthDepthAndOffsets)
{
	struct __genradix r = { NULL };
	EXPECT_EQ(__genradix_ptr(&r, 0), nullptr);
	char *p0 = (char *)__genradix_ptr_alloc(&r, 0, GFP_KERNEL);
	ASSERT_NE(p0, nullptr);
	EXPECT_EQ(root_word(&r) & 7, 0u); // one page, depth 0
	EXPECT_EQ(__genradix_ptr(&r, 4095), p0 + 4095);
	EXPECT_EQ(__genradix_ptr(&r, 4096), nullptr);

	char *p1 = (char *)__genradix_ptr_alloc(&r, 4096, GFP_KERNEL);
	ASSERT_NE(p1, nullptr);
	EXPECT_EQ(root_word(&r) & 7, 1u);
	void **top = (void **)(root_word(&r) & ~7UL);
	EXPECT_EQ(top[0], p0); // the old page is child 0
	EXPECT_EQ(__genradix_ptr(&r, 0), p0);

	// Far offsets build several levels; nothing between is allocated.
	char *far = (char *)__genradix_ptr_alloc(&r, 1UL << 40, GFP_KERNEL);
	ASSERT_NE(far, nullptr);
	EXPECT_EQ(__genradix_ptr(&r, 1UL << 40), far);
	EXPECT_EQ(__genradix_ptr(&r, 1UL << 30), nullptr);
	__genradix_free(&r);
	EXPECT_EQ(r.root, nullptr);

	GENRADIX(struct obj24) objs;
	genradix_init(&objs);
	EXPECT_EQ(__genradix_objs_per_page(&objs), 170u);
	EXPECT_EQ(__genradix_idx_to_offset(&objs, 170), 4096u);
	EXPECT_EQ(__genradix_idx_to_offset(&objs, 171), 4096u + 24);
	struct obj24 *o = genradix_ptr_alloc(&objs, 170, GFP_KERNEL);
	ASSERT_NE(o, nullptr);
	o->a = 7;
	EXPECT_EQ(genradix_ptr(&objs, 170)->a, 7u);
	genradix_free(&objs);
}

TEST(Genradix, IterationSkipsMissingPages)
{
	GENRADIX(struct obj24) objs;
	genradix_init(&objs);
	// Growing from empty keeps page 0 as the first child; drop it so that only page 3
	// (objects 510..679) exists.
	ASSERT_NE(genradix_ptr_alloc(&objs, 3 * 170 + 5, GFP_KERNEL), nullptr);
	void **top = (void **)(root_word(&objs.tree) & ~7UL);
	ASSERT_NE(top[0], nullptr);
	kfree(top[0]);
	top[0] = nullptr;
	struct genradix_iter iter = genradix_iter_init(&objs, 0);
	struct obj24 *o = genradix_iter_peek(&iter, &objs);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(iter.pos, 3u * 170);
	EXPECT_EQ(o, genradix_ptr(&objs, 3 * 170));
	size_t n = 0;
	genradix_for_each(&objs, iter, o)
		n++;
	EXPECT_EQ(n, 170u);
	genradix_free(&objs);

	// Preallocation covers every page of the range.
	GENRADIX(u64) nums;
	genradix_init(&nums);
	EXPECT_EQ(genradix_prealloc(&nums, 2000, GFP_KERNEL), 0);
	for (size_t i = 0; i <= 2000; i++)
		ASSERT_NE(genradix_ptr(&nums, i), nullptr);
	{
		FailAllocations fail;
		EXPECT_EQ(genradix_ptr_alloc(&nums, 1UL << 30, GFP_KERNEL), nullptr);
	}
	genradix_free(&nums);
}

TEST(Genradix, RandomWritesReadBack)
{
	GENRADIX(u64) nums;
	genradix_init(&nums);
	std::map<size_t, u64> model;
	std::mt19937_64 rng(2);
	for (int i = 0; i < 3000; i++) {
		size_t idx = (size_t)(rng() % (1UL << (rng() % 30 + 1)));
		u64 v = rng();
		u64 *p = genradix_ptr_alloc(&nums, idx, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		*p = v;
		model[idx] = v;
	}
	for (auto &kv : model)
		ASSERT_EQ(*genradix_ptr(&nums, kv.first), kv.second);
	genradix_free(&nums);
}
