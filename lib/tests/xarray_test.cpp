#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "tree_fixture.h"
#include <asm/host.h>
#include <ombri/xarray.h>

using tree_fixture::FailAllocations;

namespace {

void *ptr(unsigned long v) { return (void *)(v << 2); }

struct xa_node *node_of(void *entry) { return (struct xa_node *)((unsigned long)entry - 2); }

} // namespace

TEST(Xarray, ValueEntriesAndAdvancedEntriesRefused)
{
	DEFINE_XARRAY(xa);
	EXPECT_EQ((unsigned long)xa_mk_value(5), 11u);
	EXPECT_EQ(xa_store(&xa, 3, xa_mk_value(5), GFP_KERNEL), nullptr);
	void *e = xa_load(&xa, 3);
	EXPECT_TRUE(xa_is_value(e));
	EXPECT_EQ(xa_to_value(e), 5u);

	// Internal shapes up to the retry entry are refused; the array is unchanged.
	void *r = xa_store(&xa, 4, xa_mk_internal(1), GFP_KERNEL);
	EXPECT_EQ(xa_err(r), -EINVAL);
	r = xa_store(&xa, 4, XA_RETRY_ENTRY, GFP_KERNEL);
	EXPECT_EQ(xa_err(r), -EINVAL);
	EXPECT_EQ(xa_load(&xa, 4), nullptr);
	xa_destroy(&xa);
	EXPECT_TRUE(xa_empty(&xa));
}

TEST(Xarray, HeadEntryThenGrowthAndShrinkBack)
{
	DEFINE_XARRAY(xa);
	xa_store(&xa, 0, ptr(1), GFP_KERNEL);
	EXPECT_EQ(xa.xa_head, ptr(1)); // no node for index 0 alone

	xa_store(&xa, 64, ptr(2), GFP_KERNEL);
	ASSERT_TRUE(xa_is_internal(xa.xa_head));
	struct xa_node *root = node_of(xa.xa_head);
	EXPECT_EQ(root->shift, 6);
	EXPECT_EQ(root->count, 2);
	struct xa_node *leaf0 = node_of(root->slots[0]), *leaf1 = node_of(root->slots[1]);
	EXPECT_EQ(leaf0->shift, 0);
	EXPECT_EQ(leaf0->slots[0], ptr(1));
	EXPECT_EQ(leaf1->slots[0], ptr(2));
	EXPECT_EQ(leaf1->parent, root);
	EXPECT_EQ(leaf1->offset, 1);

	// Erasing 64 collapses the tree back to the head entry.
	EXPECT_EQ(xa_erase(&xa, 64), ptr(2));
	EXPECT_EQ(xa.xa_head, ptr(1));
	EXPECT_EQ(xa_erase(&xa, 0), ptr(1));
	EXPECT_TRUE(xa_empty(&xa));

	// A deep tree empties to a null head (the leak checker sees any node left behind).
	xa_store(&xa, ULONG_MAX, ptr(3), GFP_KERNEL);
	xa_store(&xa, 1UL << 40, ptr(4), GFP_KERNEL);
	EXPECT_EQ(xa_load(&xa, ULONG_MAX), ptr(3));
	xa_erase(&xa, ULONG_MAX);
	xa_erase(&xa, 1UL << 40);
	EXPECT_EQ(xa.xa_head, nullptr);
}

// Nodes that empty out and leave the tree hold the retry entry in slot 0 by the time they
// go, so that a reader still inside one restarts its walk.
// A load walks from the head for its index alone: each shape of tree, with the indices
// on both sides of its reach and the internal entries a reader meets in a slot.
TEST(Xarray, LoadsFromEveryShapeOfTree)
{
	struct probe {
		unsigned long index;
		void *expect;
	};
	struct shape {
		const char *name;
		std::vector<unsigned long> stored; // each index holds ptr(index + 1)
		std::vector<unsigned long> reserved; // a zero entry each
		std::vector<probe> probes;
	};
	const unsigned long top = 1UL << 18; // first index a root of shift 12 cannot reach
	const std::vector<shape> shapes = {
		{"empty", {}, {}, {{0, nullptr}, {1, nullptr}, {ULONG_MAX, nullptr}}},
		{"head entry", {0}, {}, {{0, ptr(1)}, {1, nullptr}, {64, nullptr}}},
		{"reserved head", {}, {0}, {{0, nullptr}, {1, nullptr}}},
		{"one leaf", {3, 63}, {}, {{3, ptr(4)}, {63, ptr(64)}, {0, nullptr}, {64, nullptr}}},
		{"three levels", {5, 4096 + 5}, {70},
		 {{5, ptr(6)}, {4096 + 5, ptr(4096 + 6)}, {70, nullptr}, {71, nullptr},
		  {top - 1, nullptr}, {top + 5, nullptr}, {top + 4096 + 5, nullptr}, {ULONG_MAX, nullptr}}},
		{"eleven levels", {1UL << 61, 1}, {},
		 {{1UL << 61, ptr((1UL << 61) + 1)}, {(1UL << 61) + 1, nullptr}, {ULONG_MAX, nullptr},
		  {1, ptr(2)}, {0, nullptr}}},
	};
	for (const shape &sh : shapes) {
		DEFINE_XARRAY(xa);
		for (unsigned long index : sh.stored)
			ASSERT_EQ(xa_store(&xa, index, ptr(index + 1), GFP_KERNEL), nullptr) << sh.name;
		for (unsigned long index : sh.reserved)
			ASSERT_EQ(xa_insert(&xa, index, NULL, GFP_KERNEL), 0) << sh.name;
		for (const probe &p : sh.probes)
			EXPECT_EQ(xa_load(&xa, p.index), p.expect) << sh.name << " at " << p.index;
		xa_destroy(&xa);
	}
}

// Stores and erases inside a leaf that stays: what each returns, the leaf's counts of
// entries and values after it, and what a load then sees.
TEST(Xarray, StoresAndErasesKeepTheLeafCounts)
{
	DEFINE_XARRAY(xa);
	ASSERT_EQ(xa_store(&xa, 0, ptr(9), GFP_KERNEL), nullptr);
	ASSERT_EQ(xa_store(&xa, 64, ptr(1), GFP_KERNEL), nullptr);
	ASSERT_EQ(xa_store(&xa, 65, xa_mk_value(5), GFP_KERNEL), nullptr);
	ASSERT_EQ(xa_insert(&xa, 66, NULL, GFP_KERNEL), 0); // reserved: a zero entry
	struct xa_node *root = node_of(xa.xa_head);
	ASSERT_EQ(root->shift, 6);
	struct xa_node *leaf = node_of(root->slots[1]);
	ASSERT_EQ(leaf->count, 3);
	ASSERT_EQ(leaf->nr_values, 1);

	struct step {
		const char *what;
		unsigned long index;
		bool erase;
		void *entry, *returns;
		unsigned int count, values;
		void *loads;
	};
	const step steps[] = {
		{"into an empty slot", 67, false, ptr(2), nullptr, 4, 1, ptr(2)},
		{"a value over a pointer", 67, false, xa_mk_value(7), ptr(2), 4, 2, xa_mk_value(7)},
		{"the same entry again", 67, false, xa_mk_value(7), xa_mk_value(7), 4, 2, xa_mk_value(7)},
		{"over the reserved index", 66, false, ptr(3), nullptr, 4, 2, ptr(3)},
		{"a pointer over a value", 65, false, ptr(4), xa_mk_value(5), 4, 1, ptr(4)},
		{"erase a value", 67, true, nullptr, xa_mk_value(7), 3, 0, nullptr},
		{"erase an empty slot", 67, true, nullptr, nullptr, 3, 0, nullptr},
		{"erase a pointer", 65, true, nullptr, ptr(4), 2, 0, nullptr},
	};
	for (const step &st : steps) {
		void *got = st.erase ? xa_erase(&xa, st.index) : xa_store(&xa, st.index, st.entry, GFP_KERNEL);
		EXPECT_EQ(got, st.returns) << st.what;
		EXPECT_EQ(leaf->count, st.count) << st.what;
		EXPECT_EQ(leaf->nr_values, st.values) << st.what;
		EXPECT_EQ(xa_load(&xa, st.index), st.loads) << st.what;
	}

	// A marked entry loses its marks with it: stored again, it has none.
	xa_set_mark(&xa, 64, XA_MARK_1);
	EXPECT_EQ(xa_erase(&xa, 64), ptr(1));
	EXPECT_EQ(xa_store(&xa, 64, ptr(5), GFP_KERNEL), nullptr);
	EXPECT_FALSE(xa_get_mark(&xa, 64, XA_MARK_1));
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
	EXPECT_EQ(leaf->count, 2);
	EXPECT_EQ(xa_store(&xa, 66, NULL, GFP_KERNEL), ptr(3)); // storing null erases
	EXPECT_EQ(leaf->count, 1);
	EXPECT_EQ(xa_load(&xa, 66), nullptr);

	// The leaf's last entry takes the leaf, and the root with it: index 0 alone is left,
	// back in the head.
	EXPECT_EQ(xa_erase(&xa, 64), ptr(5));
	EXPECT_EQ(xa.xa_head, ptr(9));
	EXPECT_EQ(xa_erase(&xa, 0), ptr(9));
	EXPECT_TRUE(xa_empty(&xa));

	// A root leaf that keeps only index 0 gives way to it even though entries remain.
	ASSERT_EQ(xa_store(&xa, 0, ptr(1), GFP_KERNEL), nullptr);
	ASSERT_EQ(xa_store(&xa, 5, ptr(2), GFP_KERNEL), nullptr);
	ASSERT_EQ(node_of(xa.xa_head)->shift, 0);
	EXPECT_EQ(xa_erase(&xa, 5), ptr(2));
	EXPECT_EQ(xa.xa_head, ptr(1));
	xa_destroy(&xa);
}

TEST(Xarray, EmptiedNodesLeaveWithARetryEntry)
{
	DEFINE_XARRAY(xa);
	const unsigned long deep = 64 * 64 + 5; // a leaf under an inner node of its own
	for (unsigned long index : { 0UL, 2 * 64 * 64UL, deep })
		ASSERT_EQ(xa_store(&xa, index, ptr(index + 1), GFP_KERNEL), nullptr);

	// Last view of each node the update callback was shown: its count and slot 0.
	static std::map<struct xa_node *, std::pair<unsigned, void *>> last;
	last.clear();
	XA_STATE(xas, &xa, deep);
	xas.xa_update = [](struct xa_node *n) { last[n] = { n->count, n->slots[0] }; };
	spin_lock(&xa.xa_lock);
	EXPECT_EQ(xas_store(&xas, NULL), ptr(deep + 1));
	spin_unlock(&xa.xa_lock);

	int gone = 0;
	for (auto &[node, seen] : last) {
		if (seen.first)
			continue;
		gone++;
		EXPECT_EQ(seen.second, XA_RETRY_ENTRY);
	}
	EXPECT_EQ(gone, 2); // the leaf and the inner node above it
	EXPECT_EQ(xa_load(&xa, 0), ptr(1));
	EXPECT_EQ(xa_load(&xa, 2 * 64 * 64), ptr(2 * 64 * 64 + 1));
	EXPECT_EQ(xa_load(&xa, deep), nullptr);
	xa_destroy(&xa);
}

TEST(Xarray, MarksSurviveStoresAndClearOnErase)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i = 0; i < 300; i += 3)
		xa_store(&xa, i, ptr(i + 1), GFP_KERNEL);
	xa_set_mark(&xa, 30, XA_MARK_1);
	xa_set_mark(&xa, 297, XA_MARK_1);
	xa_set_mark(&xa, 31, XA_MARK_1); // not present: no mark
	EXPECT_TRUE(xa_get_mark(&xa, 30, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&xa, 31, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&xa, 30, XA_MARK_2));

	xa_store(&xa, 30, ptr(77), GFP_KERNEL);
	EXPECT_TRUE(xa_get_mark(&xa, 30, XA_MARK_1));

	unsigned long index = 0;
	EXPECT_EQ(xa_find(&xa, &index, ULONG_MAX, XA_MARK_1), ptr(77));
	EXPECT_EQ(index, 30u);
	EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_MARK_1), ptr(298));
	EXPECT_EQ(index, 297u);
	EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_MARK_1), nullptr);

	xa_erase(&xa, 30);
	xa_erase(&xa, 297);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
	xa_store(&xa, 30, ptr(5), GFP_KERNEL);
	EXPECT_FALSE(xa_get_mark(&xa, 30, XA_MARK_1));

	// No entry has mark 2: nothing found, index left alone.
	index = 12;
	EXPECT_EQ(xa_find(&xa, &index, ULONG_MAX, XA_MARK_2), nullptr);
	EXPECT_EQ(index, 12u);
	xa_destroy(&xa);
}

TEST(Xarray, AllocatingArrays)
{
	DEFINE_XARRAY_ALLOC1(xa1);
	u32 id;
	for (int i = 0; i < 70; i++) {
		ASSERT_EQ(xa_alloc(&xa1, &id, ptr(i + 1), xa_limit_32b, GFP_KERNEL), 0);
		EXPECT_EQ(id, (u32)i + 1);
	}
	xa_erase(&xa1, 5);
	ASSERT_EQ(xa_alloc(&xa1, &id, ptr(9), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 5u);
	// Even when everything is erased, 0 is never handed out.
	for (unsigned long i = 1; i <= 70; i++)
		xa_erase(&xa1, i);
	EXPECT_TRUE(xa_empty(&xa1));
	ASSERT_EQ(xa_alloc(&xa1, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	xa_destroy(&xa1);

	DEFINE_XARRAY_ALLOC(xa);
	for (u32 want = 10; want <= 12; want++) {
		ASSERT_EQ(xa_alloc(&xa, &id, ptr(want), XA_LIMIT(10, 12), GFP_KERNEL), 0);
		EXPECT_EQ(id, want);
	}
	EXPECT_EQ(xa_alloc(&xa, &id, ptr(1), XA_LIMIT(10, 12), GFP_KERNEL), -EBUSY);
	ASSERT_EQ(xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0u);

	// A NULL entry reserves its index: it reads as NULL and cannot be inserted over.
	ASSERT_EQ(xa_alloc(&xa, &id, NULL, xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	EXPECT_EQ(xa_load(&xa, 1), nullptr);
	EXPECT_EQ(xa_insert(&xa, 1, ptr(3), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(xa_insert(&xa, 13, ptr(3), GFP_KERNEL), 0);
	// Storing NULL into an allocated index keeps it reserved; erasing frees it.
	xa_store(&xa, 13, NULL, GFP_KERNEL);
	EXPECT_EQ(xa_insert(&xa, 13, ptr(3), GFP_KERNEL), -EBUSY);
	xa_erase(&xa, 13);
	ASSERT_EQ(xa_alloc(&xa, &id, ptr(1), XA_LIMIT(13, 20), GFP_KERNEL), 0);
	EXPECT_EQ(id, 13u);

	// Refused on an array that does not track free indices.
	DEFINE_XARRAY(plain);
	EXPECT_EQ(xa_alloc(&plain, &id, ptr(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
	xa_destroy(&xa);
}

TEST(Xarray, CyclicAllocationWraps)
{
	DEFINE_XARRAY_ALLOC(xa);
	u32 id, next = 3;
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(1), XA_LIMIT(1, 3), &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 3u);
	EXPECT_EQ(next, 4u);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(1), XA_LIMIT(1, 3), &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 1u);
	EXPECT_EQ(next, 2u);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(1), XA_LIMIT(1, 3), &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 2u);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(1), XA_LIMIT(1, 3), &next, GFP_KERNEL), -EBUSY);

	// Wrapping the 32-bit space: the next success reports it.
	DEFINE_XARRAY_ALLOC(big);
	next = UINT_MAX;
	EXPECT_EQ(xa_alloc_cyclic(&big, &id, ptr(1), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, UINT_MAX);
	EXPECT_EQ(next, 0u);
	EXPECT_EQ(xa_alloc_cyclic(&big, &id, ptr(1), xa_limit_32b, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 0u);
	xa_destroy(&xa);
	xa_destroy(&big);
}

TEST(Xarray, OutOfMemoryChangesNothing)
{
	DEFINE_XARRAY(xa);
	xa_store(&xa, 0, ptr(1), GFP_KERNEL);
	{
		FailAllocations fail;
		void *r = xa_store(&xa, 1UL << 30, ptr(2), GFP_KERNEL);
		EXPECT_EQ(xa_err(r), -ENOMEM);
	}
	EXPECT_EQ(xa.xa_head, ptr(1));
	EXPECT_EQ(xa_load(&xa, 1UL << 30), nullptr);
	{
		// Part of the path can be built before memory runs out: it is taken down.
		FailAllocations fail(3);
		void *r = xa_store(&xa, 1UL << 36, ptr(2), GFP_KERNEL);
		EXPECT_EQ(xa_err(r), -ENOMEM);
	}
	EXPECT_EQ(xa.xa_head, ptr(1));
	xa_destroy(&xa);
}

TEST(Xarray, CursorStepsAndExtract)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i : {5UL, 63UL, 64UL, 200UL, 4096UL})
		xa_store(&xa, i, ptr(i), GFP_KERNEL);

	XA_STATE(xas, &xa, 62);
	EXPECT_EQ(xas_load(&xas), nullptr);
	EXPECT_EQ(__xas_next(&xas), ptr(63));
	EXPECT_EQ(__xas_next(&xas), ptr(64)); // crosses into the next leaf
	EXPECT_EQ(xas.xa_index, 64u);
	EXPECT_EQ(__xas_prev(&xas), ptr(63));
	EXPECT_EQ(__xas_prev(&xas), nullptr);
	EXPECT_EQ(xas.xa_index, 62u);

	// Pause and resume a walk.
	XA_STATE(walk, &xa, 0);
	std::vector<unsigned long> seen;
	for (void *e = xas_find(&walk, ULONG_MAX); e; e = xas_find(&walk, ULONG_MAX)) {
		seen.push_back(walk.xa_index);
		xas_pause(&walk);
	}
	EXPECT_EQ(seen, (std::vector<unsigned long>{5, 63, 64, 200, 4096}));

	void *dst[8];
	EXPECT_EQ(xa_extract(&xa, dst, 6, 4096, 8, XA_PRESENT), 4u);
	EXPECT_EQ(dst[0], ptr(63));
	EXPECT_EQ(dst[3], ptr(4096));
	EXPECT_EQ(xa_extract(&xa, dst, 0, 100, 2, XA_PRESENT), 2u);
	EXPECT_EQ(dst[1], ptr(63));

	// Range creation builds the leaves; storing into them needs no more memory.
	XA_STATE(range, &xa, 1UL << 20);
	range.xa_shift = 7; // 128 indices: two leaves
	xas_create_range(&range);
	EXPECT_EQ(xas_error(&range), 0);
	{
		FailAllocations fail;
		xa_store(&xa, (1UL << 20) + 127, ptr(9), GFP_KERNEL);
		xa_store(&xa, 1UL << 20, ptr(8), GFP_KERNEL);
	}
	EXPECT_EQ(xa_load(&xa, (1UL << 20) + 127), ptr(9));
	EXPECT_EQ(xa_load(&xa, 1UL << 20), ptr(8));
	xa_destroy(&xa);
}

// Random stores, erases, marks and searches against std::map.
TEST(Xarray, RandomOperationsMatchReferenceModel)
{
	DEFINE_XARRAY(xa);
	std::map<unsigned long, void *> model;
	std::map<unsigned long, bool> marked;
	std::mt19937_64 rng(1);
	auto pick = [&]() -> unsigned long {
		switch (rng() % 4) {
		case 0: return rng() % 64;
		case 1: return rng() % 5000;
		case 2: return rng() % (1UL << 20);
		default: return rng();
		}
	};
	for (int step = 0; step < 20000; step++) {
		unsigned long index = pick();
		int op = (int)(rng() % 10);
		if (op < 4) {
			void *e = (rng() & 1) ? xa_mk_value(rng() >> 2) : ptr(rng() >> 10 | 1);
			void *old = xa_store(&xa, index, e, GFP_KERNEL);
			auto it = model.find(index);
			ASSERT_EQ(old, it == model.end() ? nullptr : it->second);
			model[index] = e;
		} else if (op < 7 && !model.empty()) {
			auto it = model.lower_bound(index);
			if (it == model.end())
				it = model.begin();
			ASSERT_EQ(xa_erase(&xa, it->first), it->second);
			marked.erase(it->first);
			model.erase(it);
		} else if (op == 7 && !model.empty()) {
			auto it = model.lower_bound(index);
			if (it != model.end()) {
				xa_set_mark(&xa, it->first, XA_MARK_2);
				marked[it->first] = true;
			}
		} else {
			unsigned long at = index;
			void *e = xa_find(&xa, &at, ULONG_MAX, XA_PRESENT);
			auto it = model.lower_bound(index);
			if (it == model.end()) {
				ASSERT_EQ(e, nullptr);
			} else {
				ASSERT_EQ(e, it->second);
				ASSERT_EQ(at, it->first);
			}
			at = index;
			e = xa_find(&xa, &at, ULONG_MAX, XA_MARK_2);
			auto mt = marked.lower_bound(index);
			if (mt == marked.end()) {
				ASSERT_EQ(e, nullptr);
			} else {
				ASSERT_EQ(at, mt->first);
			}
		}
		ASSERT_EQ(xa_load(&xa, index), model.count(index) ? model[index] : nullptr);
	}
	for (auto &kv : model)
		ASSERT_EQ(xa_load(&xa, kv.first), kv.second);
	unsigned long index;
	void *entry;
	size_t n = 0;
	xa_for_each(&xa, index, entry) {
		ASSERT_TRUE(model.count(index));
		n++;
	}
	EXPECT_EQ(n, model.size());
	for (auto &kv : model)
		xa_erase(&xa, kv.first);
	EXPECT_TRUE(xa_empty(&xa));
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_2));
}

// A reader walking under the RCU read lock sees each index either before or after a
// concurrent store, never anything else. The writer also empties a high range each round,
// freeing its nodes under the reader: they wait for a grace period, so the reader never
// walks freed memory.
TEST(Xarray, ConcurrentReaderSeesOldOrNew)
{
	DEFINE_XARRAY(xa);
	const unsigned long n = 4096;
	for (unsigned long i = 0; i < n; i += 2)
		xa_store(&xa, i, xa_mk_value(i * 2), GFP_KERNEL);

	std::atomic<bool> done{false};
	std::atomic<long> bad{0}, reads{0};
	std::thread reader([&] {
		// A CPU of its own: the reader's nesting count is its own task's.
		host_play_cpu(1);
		while (!done.load()) {
			rcu_read_lock();
			for (unsigned long i = 0; i < n + 70000; i += 7) {
				void *e = xa_load(&xa, i);
				if (!e) {
					if (i % 2 == 0 && i < n)
						bad++;
					continue;
				}
				unsigned long v = xa_to_value(e);
				if (!xa_is_value(e) || (v != i * 2 && v != i * 2 + 1))
					bad++;
			}
			rcu_read_unlock();
			reads++;
		}
	});
	for (int round = 0; round < 4; round++) {
		for (unsigned long i = 0; i < n; i++)
			xa_store(&xa, i, xa_mk_value(i * 2 + (i % 2 ? 0 : (unsigned long)round % 2)), GFP_KERNEL);
		for (unsigned long i = n; i < n + 70000; i += 97)
			xa_store(&xa, i, xa_mk_value(i * 2 + 1), GFP_KERNEL);
		for (unsigned long i = n; i < n + 70000; i += 97)
			xa_erase(&xa, i);
	}
	while (reads.load() < 3)
		std::this_thread::yield();
	done = true;
	reader.join();
	EXPECT_EQ(bad.load(), 0);
	xa_destroy(&xa);
}
