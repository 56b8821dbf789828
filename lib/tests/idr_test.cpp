#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "tree_fixture.h"
#include <ombri/idr.h>

using tree_fixture::FailAllocations;

namespace {
void *ptr(unsigned long v) { return (void *)(v << 2); }
}

TEST(Idr, LowestFreeInRange)
{
	DEFINE_IDR(idr);
	EXPECT_EQ(idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(idr_alloc(&idr, ptr(2), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_alloc(&idr, ptr(3), 0, 0, GFP_KERNEL), 2);
	EXPECT_EQ(idr_alloc(&idr, ptr(5), 5, 6, GFP_KERNEL), 5);
	EXPECT_EQ(idr_alloc(&idr, ptr(5), 5, 6, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(idr_alloc(&idr, ptr(5), -1, 6, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(idr_find(&idr, 5), ptr(5));
	EXPECT_EQ(idr_remove(&idr, 1), ptr(2));
	EXPECT_EQ(idr_find(&idr, 1), nullptr);
	EXPECT_EQ(idr_alloc(&idr, ptr(7), 0, 0, GFP_KERNEL), 1);
	idr_destroy(&idr);
	EXPECT_TRUE(idr_is_empty(&idr));
	EXPECT_EQ(idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 0);
	idr_destroy(&idr);

	struct idr based;
	idr_init_base(&based, 1);
	EXPECT_EQ(idr_alloc(&based, ptr(1), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_find(&based, 1), ptr(1));
	EXPECT_EQ(idr_find(&based, 0), nullptr); // below the base: nothing
	EXPECT_EQ(idr_remove(&based, 0), nullptr);
	idr_destroy(&based);
}

TEST(Idr, CyclicWrapsToStart)
{
	DEFINE_IDR(idr);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(1), 1, 4, GFP_KERNEL), 1);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(1), 1, 4, GFP_KERNEL), 2);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(1), 1, 4, GFP_KERNEL), 3);
	idr_remove(&idr, 2);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(1), 1, 4, GFP_KERNEL), 2);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(1), 1, 4, GFP_KERNEL), -ENOSPC);
	idr_destroy(&idr);
}

TEST(Idr, NullPointerAllocatesButIsNotFound)
{
	DEFINE_IDR(idr);
	EXPECT_EQ(idr_alloc(&idr, NULL, 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(idr_find(&idr, 0), nullptr);
	EXPECT_EQ(idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 1); // 0 is taken
	EXPECT_EQ(idr_replace(&idr, ptr(9), 0), nullptr);
	EXPECT_EQ(idr_find(&idr, 0), ptr(9));
	EXPECT_EQ(idr_replace(&idr, ptr(9), 7), ERR_PTR(-ENOENT));
	EXPECT_EQ(idr_replace(&idr, NULL, 1), ptr(1));
	EXPECT_EQ(idr_alloc(&idr, ptr(2), 0, 0, GFP_KERNEL), 2); // 1 still taken

	// Iteration skips the allocated NULL.
	std::vector<int> ids;
	idr_for_each(&idr, [](int id, void *p, void *data) {
		((std::vector<int> *)data)->push_back(id);
		return 0;
	}, &ids);
	EXPECT_EQ(ids, (std::vector<int>{0, 2}));
	int id = 1;
	EXPECT_EQ(idr_get_next(&idr, &id), ptr(2));
	EXPECT_EQ(id, 2);
	idr_destroy(&idr);
}

TEST(Idr, RandomOperationsMatchModel)
{
	DEFINE_IDR(idr);
	std::map<int, void *> model;
	std::mt19937 rng(4);
	for (int step = 0; step < 8000; step++) {
		int op = (int)(rng() % 3);
		if (op < 2) {
			int start = (int)(rng() % 3000);
			int end = (rng() % 4) ? start + (int)(rng() % 500) + 1 : 0;
			void *p = ptr(rng() % 1000 + 1);
			int expect = start;
			while (model.count(expect))
				expect++;
			if (end > 0 && expect >= end)
				expect = -ENOSPC;
			ASSERT_EQ(idr_alloc(&idr, p, start, end, GFP_KERNEL), expect);
			if (expect >= 0)
				model[expect] = p;
		} else if (!model.empty()) {
			auto it = model.lower_bound((int)(rng() % 3500));
			if (it == model.end())
				it = model.begin();
			ASSERT_EQ(idr_remove(&idr, (unsigned long)it->first), it->second);
			model.erase(it);
		}
	}
	int id = 0;
	void *entry;
	auto it = model.begin();
	idr_for_each_entry(&idr, entry, id) {
		ASSERT_NE(it, model.end());
		ASSERT_EQ(id, it->first);
		ASSERT_EQ(entry, it->second);
		++it;
	}
	EXPECT_EQ(it, model.end());
	idr_destroy(&idr);
}

TEST(Idr, PreloadServesNonSleepingAllocation)
{
	DEFINE_IDR(idr);
	// Fill enough to need several levels of nodes.
	idr_preload(GFP_KERNEL);
	{
		FailAllocations fail; // the slab is dry: only the preloaded nodes remain
		EXPECT_EQ(idr_alloc(&idr, ptr(1), 1 << 20, 0, GFP_NOWAIT), 1 << 20);
	}
	idr_preload_end();
	EXPECT_EQ(idr_find(&idr, 1 << 20), ptr(1));
	{
		FailAllocations fail;
		radix_tree_cpu_dead(0); // the pool is empty now or holds spares; either way it is dropped
		EXPECT_EQ(idr_alloc(&idr, ptr(2), 1 << 26, 0, GFP_NOWAIT), -ENOMEM);
	}
	EXPECT_EQ(idr_find(&idr, 1 << 26), nullptr);
	idr_destroy(&idr);
}

TEST(RadixTree, InsertLookupTagsAndIteration)
{
	RADIX_TREE(root, GFP_KERNEL);
	EXPECT_EQ(radix_tree_insert(&root, 0, ptr(1)), 0);
	EXPECT_EQ(root.xa_head, ptr(1)); // no node for index 0
	EXPECT_EQ(radix_tree_insert(&root, 1, ptr(2)), 0);
	EXPECT_TRUE(radix_tree_is_internal_node(root.xa_head));
	EXPECT_EQ(radix_tree_insert(&root, 1, ptr(3)), -EEXIST);
	EXPECT_EQ(radix_tree_insert(&root, 2, ptr(3)), 0);
	EXPECT_EQ(radix_tree_insert(&root, 4, ptr(5)), 0);
	EXPECT_EQ(radix_tree_insert(&root, 1000, ptr(6)), 0);

	// A contiguous walk stops at the hole after 2.
	struct radix_tree_iter iter;
	void **slot;
	std::vector<unsigned long> seen;
	radix_tree_for_each_contig(slot, &root, &iter, 0)
		seen.push_back(iter.index);
	EXPECT_EQ(seen, (std::vector<unsigned long>{0, 1, 2}));
	seen.clear();
	radix_tree_for_each_slot(slot, &root, &iter, 1)
		seen.push_back(iter.index);
	EXPECT_EQ(seen, (std::vector<unsigned long>{1, 2, 4, 1000}));

	radix_tree_tag_set(&root, 4, 1);
	radix_tree_tag_set(&root, 1000, 1);
	EXPECT_TRUE(radix_tree_tagged(&root, 1));
	EXPECT_EQ(radix_tree_tag_get(&root, 4, 1), 1);
	void *found[4];
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, found, 0, 4, 1), 2u);
	EXPECT_EQ(found[0], ptr(5));
	EXPECT_EQ(found[1], ptr(6));
	EXPECT_EQ(radix_tree_gang_lookup(&root, found, 2, 4), 3u);
	EXPECT_EQ(found[0], ptr(3));

	void **s = radix_tree_lookup_slot(&root, 2);
	ASSERT_NE(s, nullptr);
	radix_tree_replace_slot(&root, s, ptr(8));
	EXPECT_EQ(radix_tree_lookup(&root, 2), ptr(8));

	EXPECT_EQ(radix_tree_delete_item(&root, 4, ptr(99)), nullptr); // not that item
	EXPECT_EQ(radix_tree_delete(&root, 4), ptr(5));
	EXPECT_EQ(radix_tree_delete(&root, 1000), ptr(6));
	EXPECT_FALSE(radix_tree_tagged(&root, 1));

	radix_tree_for_each_slot(slot, &root, &iter, 0)
		radix_tree_iter_delete(&root, &iter, slot);
	EXPECT_TRUE(radix_tree_empty(&root));
}

TEST(RadixTree, PreloadCoversInsertWhenSlabIsDry)
{
	RADIX_TREE(root, GFP_ATOMIC);
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	{
		FailAllocations fail;
		EXPECT_EQ(radix_tree_insert(&root, ULONG_MAX, ptr(1)), 0);
	}
	radix_tree_preload_end();
	EXPECT_EQ(radix_tree_lookup(&root, ULONG_MAX), ptr(1));
	radix_tree_delete(&root, ULONG_MAX);
	EXPECT_TRUE(radix_tree_empty(&root));
	radix_tree_cpu_dead(0); // spares go back to the cache (the leak checker watches)
}

TEST(Ida, ValueChunksBitmapsAndFree)
{
	DEFINE_IDA(ida);
	for (int i = 0; i < 63; i++)
		ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
	EXPECT_TRUE(xa_is_value(xa_load(&ida.xa, 0))); // no memory yet
	ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), 63);    // the 64th converts the chunk
	void *chunk = xa_load(&ida.xa, 0);
	ASSERT_FALSE(xa_is_value(chunk));
	EXPECT_EQ(((struct ida_bitmap *)chunk)->bitmap[0], ~0UL);

	EXPECT_EQ(ida_alloc_range(&ida, 1024, 2000, GFP_KERNEL), 1024);
	EXPECT_TRUE(xa_is_value(xa_load(&ida.xa, 1)));
	EXPECT_EQ(ida_alloc_range(&ida, 5, 5, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, 0x80000000u, ~0u, GFP_KERNEL), -ENOSPC);

	ida_free(&ida, 5);
	EXPECT_EQ(ida_alloc_range(&ida, 0, 100, GFP_KERNEL), 5);
	ida_free(&ida, 500);  // never allocated: warned, no change
	ida_free(&ida, 5000); // no such chunk
	ida_free(&ida, 1024);
	EXPECT_EQ(xa_load(&ida.xa, 1), nullptr); // the chunk is gone
	for (int i = 0; i < 64; i++)
		ida_free(&ida, i);
	EXPECT_TRUE(ida_is_empty(&ida));

	// A first identifier above 62 needs a bitmap straight away.
	EXPECT_EQ(ida_alloc_min(&ida, 100, GFP_KERNEL), 100);
	EXPECT_FALSE(xa_is_value(xa_load(&ida.xa, 0)));
	ida_destroy(&ida);
	EXPECT_TRUE(ida_is_empty(&ida));
}

TEST(Ida, FullChunksAndRandomModel)
{
	DEFINE_IDA(ida);
	for (int i = 0; i < 2100; i++)
		ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
	EXPECT_FALSE(xa_get_mark(&ida.xa, 0, XA_FREE_MARK)); // chunk 0 full
	ida_free(&ida, 700);
	EXPECT_TRUE(xa_get_mark(&ida.xa, 0, XA_FREE_MARK));
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 700);

	std::set<int> used;
	for (int i = 0; i < 2100; i++)
		used.insert(i);
	std::mt19937 rng(8);
	for (int step = 0; step < 6000; step++) {
		if (rng() % 2) {
			unsigned int min = rng() % 5000, max = min + rng() % 3000;
			int expect = (int)min;
			while (used.count(expect))
				expect++;
			if ((unsigned)expect > max)
				expect = -ENOSPC;
			ASSERT_EQ(ida_alloc_range(&ida, min, max, GFP_KERNEL), expect);
			if (expect >= 0)
				used.insert(expect);
		} else if (!used.empty()) {
			auto it = used.lower_bound((int)(rng() % 8000));
			if (it == used.end())
				it = used.begin();
			ida_free(&ida, (unsigned)*it);
			used.erase(it);
		}
	}
	ida_destroy(&ida);
	EXPECT_TRUE(ida_is_empty(&ida));
}

TEST(Ida, OutOfMemory)
{
	DEFINE_IDA(ida);
	{
		FailAllocations fail;
		EXPECT_EQ(ida_alloc_min(&ida, 100, GFP_KERNEL), -ENOMEM);
		EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 0); // a value entry at the head needs nothing
		EXPECT_EQ(ida_alloc_min(&ida, 5000, GFP_KERNEL), -ENOMEM);
	}
	EXPECT_EQ(xa_load(&ida.xa, 4), nullptr);
	ida_destroy(&ida);
}
