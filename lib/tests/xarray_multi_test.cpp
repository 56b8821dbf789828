#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "tree_fixture.h"
#include <ombri/xarray.h>

using tree_fixture::FailAllocations;

namespace {

void *ptr(unsigned long v) { return (void *)(v << 2); }

struct xa_node *node_of(void *entry) { return (struct xa_node *)((unsigned long)entry - 2); }

bool is_sibling_of(void *slot, unsigned int offset) { return slot == xa_mk_internal(offset); }

// Stores entry over the 2^order indices of the block holding index, under the lock.
void *store_order(struct xarray *xa, unsigned long index, unsigned int order, void *entry)
{
	XA_STATE_ORDER(xas, xa, index, order);
	void *old;
	xa_lock_by_type(xa);
	do {
		old = xas_store(&xas, entry);
		if (entry && (xa->xa_flags & XA_FLAGS_TRACK_FREE))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} while (xas_nomem(&xas, GFP_KERNEL));
	xa_unlock_by_type(xa);
	return xas_error(&xas) ? xas.xa_node : old;
}

std::vector<unsigned long> present(struct xarray *xa, xa_mark_t filter = XA_PRESENT)
{
	std::vector<unsigned long> out;
	unsigned long index;
	void *entry;
	if (filter == XA_PRESENT) {
		xa_for_each(xa, index, entry)
			out.push_back(index);
	} else {
		xa_for_each_marked(xa, index, entry, filter)
			out.push_back(index);
	}
	return out;
}

} // namespace

TEST(XarrayMulti, SiblingSlotsAndLevels)
{
	DEFINE_XARRAY(xa);

	// Order 2 at 5: the aligned block 4..7, one leaf, three siblings.
	EXPECT_EQ(store_order(&xa, 5, 2, ptr(1)), nullptr);
	ASSERT_TRUE(xa_is_internal(xa.xa_head));
	struct xa_node *leaf = node_of(xa.xa_head);
	EXPECT_EQ(leaf->shift, 0);
	EXPECT_EQ(leaf->count, 4);
	EXPECT_EQ(leaf->nr_values, 0);
	EXPECT_EQ(leaf->slots[4], ptr(1));
	for (unsigned int o = 5; o <= 7; o++)
		EXPECT_TRUE(is_sibling_of(leaf->slots[o], 4)) << o;
	for (unsigned long i = 0; i < 10; i++)
		EXPECT_EQ(xa_load(&xa, i), i >= 4 && i <= 7 ? ptr(1) : nullptr) << i;
	xa_destroy(&xa);

	// A whole level at index 0 never sits in the head: it needs a node of shift 6.
	EXPECT_EQ(store_order(&xa, 0, 6, xa_mk_value(3)), nullptr);
	ASSERT_TRUE(xa_is_internal(xa.xa_head));
	struct xa_node *root = node_of(xa.xa_head);
	EXPECT_EQ(root->shift, 6);
	EXPECT_EQ(root->slots[0], xa_mk_value(3));
	EXPECT_EQ(root->nr_values, 1);
	EXPECT_EQ(xa_load(&xa, 63), xa_mk_value(3));
	EXPECT_EQ(xa_load(&xa, 64), nullptr);

	// Order 8 at 256: four slots of the shift-6 level, below a new root.
	store_order(&xa, 300, 8, ptr(2));
	root = node_of(xa.xa_head);
	EXPECT_EQ(root->shift, 6);
	EXPECT_EQ(root->slots[4], ptr(2));
	EXPECT_TRUE(is_sibling_of(root->slots[7], 4));
	EXPECT_EQ(xa_load(&xa, 255), nullptr);
	EXPECT_EQ(xa_load(&xa, 256), ptr(2));
	EXPECT_EQ(xa_load(&xa, 511), ptr(2));
	EXPECT_EQ(xa_load(&xa, 512), nullptr);
	EXPECT_EQ(present(&xa), (std::vector<unsigned long>{0, 256}));

	// Erasing through any covered index removes the whole entry.
	EXPECT_EQ(xa_erase(&xa, 400), ptr(2));
	EXPECT_EQ(xa_load(&xa, 256), nullptr);
	EXPECT_EQ(xa_erase(&xa, 17), xa_mk_value(3));
	EXPECT_TRUE(xa_empty(&xa));
}

TEST(XarrayMulti, NormalStoreOverMultiIndexEntry)
{
	DEFINE_XARRAY(xa);

	// At the entry's own level the old entry goes; the new one lands at its index.
	store_order(&xa, 4, 2, ptr(1));
	xa_store(&xa, 9, ptr(9), GFP_KERNEL);
	EXPECT_EQ(xa_store(&xa, 6, ptr(2), GFP_KERNEL), ptr(1));
	EXPECT_EQ(xa_load(&xa, 6), ptr(2));
	for (unsigned long i : {4UL, 5UL, 7UL})
		EXPECT_EQ(xa_load(&xa, i), nullptr) << i;
	EXPECT_EQ(xa_load(&xa, 9), ptr(9));
	EXPECT_EQ(node_of(xa.xa_head)->count, 2);

	// A smaller multi-index entry straddling part of an old one replaces all of it.
	store_order(&xa, 0, 3, ptr(3));
	EXPECT_EQ(store_order(&xa, 2, 1, ptr(4)), ptr(3));
	EXPECT_EQ(present(&xa), (std::vector<unsigned long>{2, 9}));
	EXPECT_EQ(xa_load(&xa, 3), ptr(4));
	EXPECT_EQ(node_of(xa.xa_head)->count, 3);

	// Re-storing the same entry with the same order changes nothing.
	EXPECT_EQ(store_order(&xa, 2, 1, ptr(4)), ptr(4));
	EXPECT_EQ(node_of(xa.xa_head)->count, 3);
	xa_destroy(&xa);

	// An entry met above the target's level is replaced in its slot: the index stored
	// reads back the new entry.
	store_order(&xa, 128, 7, ptr(5)); // 128..255: shift-6 slots 2 and 3
	EXPECT_EQ(xa_store(&xa, 200, ptr(6), GFP_KERNEL), ptr(5));
	EXPECT_EQ(xa_load(&xa, 200), ptr(6));
	EXPECT_EQ(xa_load(&xa, 192), ptr(6));
	EXPECT_EQ(xa_load(&xa, 128), nullptr);
	EXPECT_EQ(xa_erase(&xa, 255), ptr(6));
	EXPECT_TRUE(xa_empty(&xa));
}

TEST(XarrayMulti, StoreOverSubtreeFreesItAndReportsTheOldEntry)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i = 4096; i < 8192; i += 5)
		xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
	xa_store(&xa, 9000, ptr(1), GFP_KERNEL);

	// Order 12 over 4096..8191: a node of shift 6 and its leaves give way (ASan sees
	// any node left behind).
	EXPECT_EQ(store_order(&xa, 4096, 12, ptr(2)), xa_mk_value(4096));
	EXPECT_EQ(xa_load(&xa, 4100), ptr(2));
	EXPECT_EQ(xa_load(&xa, 9000), ptr(1));
	EXPECT_EQ(present(&xa), (std::vector<unsigned long>{4096, 9000}));

	// Erasing a range with an order cursor takes out whatever lies in it.
	for (unsigned long i = 64; i < 128; i += 3)
		xa_store(&xa, i, ptr(i), GFP_KERNEL);
	EXPECT_EQ(store_order(&xa, 64, 6, nullptr), ptr(64));
	EXPECT_EQ(present(&xa), (std::vector<unsigned long>{4096, 9000}));
	xa_erase(&xa, 4096);
	xa_erase(&xa, 9000);
	EXPECT_TRUE(xa_empty(&xa));
}

TEST(XarrayMulti, MarksAndSearches)
{
	DEFINE_XARRAY(xa);
	store_order(&xa, 8, 3, ptr(1)); // 8..15
	xa_store(&xa, 20, ptr(2), GFP_KERNEL);

	// A mark set through any index belongs to the entry.
	xa_set_mark(&xa, 13, XA_MARK_1);
	for (unsigned long i = 8; i < 16; i++)
		EXPECT_TRUE(xa_get_mark(&xa, i, XA_MARK_1)) << i;
	EXPECT_FALSE(xa_get_mark(&xa, 20, XA_MARK_1));

	// Searching from inside the entry finds it; stepping on skips the rest of it.
	unsigned long at = 11;
	EXPECT_EQ(xa_find(&xa, &at, ULONG_MAX, XA_PRESENT), ptr(1));
	EXPECT_EQ(at, 11u);
	EXPECT_EQ(xa_find_after(&xa, &at, ULONG_MAX, XA_PRESENT), ptr(2));
	EXPECT_EQ(at, 20u);
	at = 12;
	EXPECT_EQ(xa_find(&xa, &at, ULONG_MAX, XA_MARK_1), ptr(1));
	EXPECT_EQ(at, 12u);
	EXPECT_EQ(xa_find_after(&xa, &at, ULONG_MAX, XA_MARK_1), nullptr);
	EXPECT_EQ(present(&xa), (std::vector<unsigned long>{8, 20}));
	EXPECT_EQ(present(&xa, XA_MARK_1), (std::vector<unsigned long>{8}));
	void *dst[4];
	EXPECT_EQ(xa_extract(&xa, dst, 0, 100, 4, XA_PRESENT), 2u);

	// Stepping lands on the entry from each covered index; pausing skips the rest of it.
	XA_STATE(xas, &xa, 7);
	rcu_read_lock();
	EXPECT_EQ(xas_load(&xas), nullptr);
	EXPECT_EQ(__xas_next(&xas), ptr(1));
	EXPECT_EQ(__xas_next(&xas), ptr(1));
	EXPECT_EQ(xas.xa_index, 9u);
	xas_pause(&xas);
	EXPECT_EQ(xas.xa_index, 16u);
	EXPECT_EQ(xas_find(&xas, ULONG_MAX), ptr(2));
	EXPECT_EQ(xas.xa_index, 20u);
	xas_set(&xas, 16);
	EXPECT_EQ(xas_load(&xas), nullptr);
	EXPECT_EQ(__xas_prev(&xas), ptr(1));
	EXPECT_EQ(xas.xa_index, 15u);
	rcu_read_unlock();

	// Entries a multi-index store covers hand their marks to it.
	xa_set_mark(&xa, 20, XA_MARK_2);
	store_order(&xa, 16, 3, ptr(3)); // 16..23 over 20
	EXPECT_TRUE(xa_get_mark(&xa, 17, XA_MARK_2));
	EXPECT_TRUE(xa_get_mark(&xa, 9, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&xa, 17, XA_MARK_1));

	// Erase clears them, down to the array's summaries.
	xa_erase(&xa, 10);
	xa_erase(&xa, 23);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_2));
	EXPECT_TRUE(xa_empty(&xa));
}

TEST(XarrayMulti, ConflictsInsideTheRange)
{
	DEFINE_XARRAY(xa);
	xa_store(&xa, 63, ptr(9), GFP_KERNEL);
	xa_store(&xa, 65, ptr(1), GFP_KERNEL);
	store_order(&xa, 72, 2, ptr(2));
	xa_store(&xa, 127, ptr(3), GFP_KERNEL);
	xa_store(&xa, 128, ptr(8), GFP_KERNEL);

	XA_STATE_ORDER(xas, &xa, 100, 6); // 64..127
	std::vector<void *> seen;
	xa_lock_by_type(&xa);
	for (void *e; (e = xas_find_conflict(&xas));)
		seen.push_back(e);
	EXPECT_EQ(seen, (std::vector<void *>{ptr(1), ptr(2), ptr(3)}));
	// The cursor is left ready for the store (nothing was at 64 itself).
	EXPECT_EQ(xas_store(&xas, ptr(4)), nullptr);
	xa_unlock_by_type(&xa);
	EXPECT_EQ(present(&xa), (std::vector<unsigned long>{63, 64, 128}));

	// A larger entry covering the range is a conflict too.
	XA_STATE_ORDER(inner, &xa, 70, 2);
	EXPECT_EQ(xas_find_conflict(&inner), ptr(4));
	EXPECT_EQ(xas_find_conflict(&inner), nullptr);
	XA_STATE_ORDER(empty, &xa, 200, 3);
	EXPECT_EQ(xas_find_conflict(&empty), nullptr);
	xa_destroy(&xa);
}

TEST(XarrayMulti, FailedStoreLeavesTheTreeAsItWas)
{
	DEFINE_XARRAY(xa);
	xa_store(&xa, 1, ptr(1), GFP_KERNEL);
	{
		FailAllocations fail;
		XA_STATE_ORDER(xas, &xa, 1UL << 20, 8);
		EXPECT_EQ(xas_store(&xas, ptr(2)), nullptr);
		EXPECT_EQ(xas_error(&xas), -ENOMEM);
		EXPECT_FALSE(xas_nomem(&xas, GFP_KERNEL));
	}
	EXPECT_EQ(xa_load(&xa, 1UL << 20), nullptr);
	EXPECT_EQ(xa_load(&xa, 1), ptr(1));
	EXPECT_EQ(node_of(xa.xa_head)->shift, 0);
	EXPECT_EQ(present(&xa), (std::vector<unsigned long>{1}));
	xa_destroy(&xa);
}

TEST(XarrayMulti, AllocatingArraySkipsCoveredIndices)
{
	DEFINE_XARRAY_ALLOC(xa);
	store_order(&xa, 0, 2, ptr(1)); // 0..3 taken
	u32 id;
	ASSERT_EQ(xa_alloc(&xa, &id, ptr(2), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 4u);
	xa_erase(&xa, 2);
	ASSERT_EQ(xa_alloc(&xa, &id, ptr(3), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0u);
	ASSERT_EQ(xa_alloc(&xa, &id, ptr(3), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	xa_destroy(&xa);
}

// Random multi-index stores and erases against a map of ranges: an entry of order k
// lives at tree level 6*(k/6); a store removes every entry it overlaps, and one met above
// its level is replaced in that level's slot.
TEST(XarrayMulti, RandomOperationsMatchRangeModel)
{
	struct Range {
		unsigned long last;
		void *entry;
		unsigned int level;
	};
	const unsigned long span = 1UL << 14;
	DEFINE_XARRAY(xa);
	std::map<unsigned long, Range> model;
	std::mt19937_64 rng(7);

	auto covering = [&](unsigned long i) -> std::map<unsigned long, Range>::iterator {
		auto it = model.upper_bound(i);
		if (it == model.begin())
			return model.end();
		--it;
		return it->second.last >= i ? it : model.end();
	};
	auto model_load = [&](unsigned long i) -> void * {
		auto it = covering(i);
		return it == model.end() ? nullptr : it->second.entry;
	};
	auto remove_overlapping = [&](unsigned long first, unsigned long last) -> unsigned int {
		unsigned int above = 0;
		auto it = covering(first);
		if (it == model.end())
			it = model.lower_bound(first);
		while (it != model.end() && it->first <= last) {
			if (it->second.level > above)
				above = it->second.level;
			it = model.erase(it);
		}
		return above;
	};

	for (int step = 0; step < 4000; step++) {
		unsigned int order = (unsigned int)(rng() % 14);
		if (rng() % 3 == 0)
			order = 0;
		unsigned long index = rng() % span;
		unsigned long size = 1UL << order;
		unsigned long first = index & ~(size - 1), last = first + size - 1;
		unsigned int level = order / 6 * 6;
		void *expect_old = model_load(first);

		if (rng() % 3 == 0) {
			void *old = store_order(&xa, index, order, nullptr);
			ASSERT_EQ(old, expect_old) << step;
			remove_overlapping(first, last);
		} else {
			void *e = (rng() & 1) ? xa_mk_value(rng() >> 2) : ptr(rng() >> 10 | 1);
			void *old = store_order(&xa, index, order, e);
			ASSERT_EQ(old, expect_old) << step;
			unsigned int above = remove_overlapping(first, last);
			auto it = covering(first);
			ASSERT_EQ(it, model.end());
			if (above > level) {
				level = above;
				first = index & ~((1UL << level) - 1);
				last = first + (1UL << level) - 1;
			}
			model[first] = Range{last, e, level};
		}

		for (int probe = 0; probe < 16; probe++) {
			unsigned long i = (probe < 8) ? first + rng() % (last - first + 1) : rng() % span;
			ASSERT_EQ(xa_load(&xa, i), model_load(i)) << step << " " << i;
		}
		if (step % 500 == 0) {
			std::vector<unsigned long> starts;
			for (auto &kv : model)
				starts.push_back(kv.first);
			ASSERT_EQ(present(&xa), starts) << step;
			for (unsigned long i = 0; i < span; i++)
				ASSERT_EQ(xa_load(&xa, i), model_load(i)) << step << " " << i;
		}
	}
	for (auto &kv : model)
		ASSERT_EQ(xa_erase(&xa, kv.second.last), kv.second.entry);
	EXPECT_TRUE(xa_empty(&xa));
}

// Readers under the RCU read lock, while a writer keeps re-cutting a range into entries of
// orders 0 to 4, only ever see an entry whose range holds the index read: never a sibling
// slot, never a neighbour's entry.
TEST(XarrayMulti, ConcurrentReaderSeesOnlyCoveringEntries)
{
	DEFINE_XARRAY(xa);
	const unsigned long n = 1024;
	// The value names the entry's first index and order.
	auto value = [](unsigned long first, unsigned int order) { return xa_mk_value(first << 4 | order); };
	for (unsigned long i = 0; i < n; i += 16)
		store_order(&xa, i, 4, value(i, 4));

	std::atomic<bool> done{false};
	std::atomic<long> bad{0}, reads{0};
	std::thread reader([&] {
		while (!done.load()) {
			rcu_read_lock();
			for (unsigned long i = 0; i < n; i++) {
				void *e = xa_load(&xa, i);
				if (!e)
					continue;
				unsigned long v = xa_to_value(e), first = v >> 4;
				if (!xa_is_value(e) || first > i || i >= first + (1UL << (v & 15)))
					bad++;
			}
			rcu_read_unlock();
			reads++;
		}
	});
	std::mt19937_64 rng(3);
	for (int round = 0; round < 3000 || reads.load() < 3; round++) {
		unsigned int order = (unsigned int)(rng() % 5);
		unsigned long first = (rng() % n) & ~((1UL << order) - 1);
		store_order(&xa, first, order, value(first, order));
	}
	done = true;
	reader.join();
	EXPECT_EQ(bad.load(), 0);
	xa_destroy(&xa);
}
