// mbcache: one entry per (key, value), key lookups that only hand out reusable entries,
// delete-or-get that never frees what somebody holds, the second chance a touched entry
// gets from reclaim, and entries that outlive their deletion while still held.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "vfs_fixture.h"
#include <ombri/mbcache.h>

using vfs_test::run_in_task;

namespace {

struct cache_fixture {
	struct mb_cache *cache;
	cache_fixture()
	{
		EXPECT_EQ(mbcache_init(), 0);
		cache = mb_cache_create(4);
	}
	~cache_fixture() { mb_cache_destroy(cache); }
	unsigned long count() const { return cache->c_entry_count; }
	// Values of the reusable entries a key walk finds, in chain order.
	std::vector<u64> walk(u32 key)
	{
		std::vector<u64> seen;
		for (struct mb_cache_entry *e = mb_cache_entry_find_first(cache, key); e;
		     e = mb_cache_entry_find_next(cache, e))
			seen.push_back(e->e_value);
		return seen;
	}
};

TEST(Mbcache, DuplicatePairIsBusyAndKeepsOneEntry)
{
	run_in_task([] {
		cache_fixture f;
		EXPECT_EQ(mb_cache_entry_create(f.cache, GFP_KERNEL, 7, 100, true), 0);
		EXPECT_EQ(mb_cache_entry_create(f.cache, GFP_KERNEL, 7, 100, true), -EBUSY);
		EXPECT_EQ(mb_cache_entry_create(f.cache, GFP_KERNEL, 7, 100, false), -EBUSY);
		EXPECT_EQ(f.count(), 1u);
		// Same key, other value and same value, other key are different pairs.
		EXPECT_EQ(mb_cache_entry_create(f.cache, GFP_KERNEL, 7, 101, true), 0);
		EXPECT_EQ(mb_cache_entry_create(f.cache, GFP_KERNEL, 8, 100, true), 0);
		EXPECT_EQ(f.count(), 3u);
		struct mb_cache_entry *e = mb_cache_entry_get(f.cache, 7, 100);
		ASSERT_NE(e, nullptr);
		// The table's reference and ours: an unused hashed entry sits at 1.
		EXPECT_EQ(atomic_read(&e->e_refcnt), 2);
		mb_cache_entry_put(f.cache, e);
		EXPECT_EQ(atomic_read(&e->e_refcnt), 1);
	});
}

TEST(Mbcache, KeyWalkSkipsNonReusableEntriesThatGetFinds)
{
	run_in_task([] {
		cache_fixture f;
		struct {
			u32 key;
			u64 value;
			bool reusable;
		} const rows[] = {{5, 1, true}, {5, 2, false}, {5, 3, true}, {5, 4, false}, {6, 9, true}};
		for (const auto &r : rows)
			ASSERT_EQ(mb_cache_entry_create(f.cache, GFP_KERNEL, r.key, r.value, r.reusable), 0);
		// New entries go to the head of their chain.
		EXPECT_EQ(f.walk(5), (std::vector<u64>{3, 1}));
		EXPECT_EQ(f.walk(6), (std::vector<u64>{9}));
		EXPECT_EQ(f.walk(77), (std::vector<u64>{}));
		for (const auto &r : rows) {
			struct mb_cache_entry *e = mb_cache_entry_get(f.cache, r.key, r.value);
			ASSERT_NE(e, nullptr) << r.value;
			EXPECT_EQ(e->e_value, r.value);
			mb_cache_entry_put(f.cache, e);
		}
		EXPECT_EQ(mb_cache_entry_get(f.cache, 5, 9), nullptr);
		// Every walk dropped what it took.
		for (const auto &r : rows) {
			struct mb_cache_entry *e = mb_cache_entry_get(f.cache, r.key, r.value);
			EXPECT_EQ(atomic_read(&e->e_refcnt), 2) << r.value;
			mb_cache_entry_put(f.cache, e);
		}
	});
}

TEST(Mbcache, DeleteOrGetReturnsAHeldEntryAndRemovesAnUnusedOne)
{
	run_in_task([] {
		cache_fixture f;
		ASSERT_EQ(mb_cache_entry_create(f.cache, GFP_KERNEL, 1, 10, true), 0);
		ASSERT_EQ(mb_cache_entry_create(f.cache, GFP_KERNEL, 1, 11, true), 0);
		// Another task holds (1, 10) across our call.
		std::atomic<int> phase{0};
		struct mb_cache_entry *held = nullptr;
		sim_task other;
		other.start(2, [&] {
			held = mb_cache_entry_get(f.cache, 1, 10);
			phase = 1;
			while (phase != 2)
				cond_resched();
			mb_cache_entry_put(f.cache, held);
		});
		while (phase != 1)
			cond_resched();
		ASSERT_NE(held, nullptr);
		struct mb_cache_entry *got = mb_cache_entry_delete_or_get(f.cache, 1, 10);
		EXPECT_EQ(got, held);
		EXPECT_EQ(atomic_read(&got->e_refcnt), 3); // table, the other task, us
		EXPECT_EQ(f.count(), 2u);
		mb_cache_entry_put(f.cache, got);
		phase = 2;
		ASSERT_TRUE(other.finish());
		struct mb_cache_entry *still = mb_cache_entry_get(f.cache, 1, 10);
		EXPECT_NE(still, nullptr);
		mb_cache_entry_put(f.cache, still);

		// Unused: removed, and gone from the list and the chain.
		EXPECT_EQ(mb_cache_entry_delete_or_get(f.cache, 1, 11), nullptr);
		EXPECT_EQ(f.count(), 1u);
		EXPECT_EQ(mb_cache_entry_get(f.cache, 1, 11), nullptr);
		EXPECT_EQ(f.walk(1), (std::vector<u64>{10}));
		// Absent.
		EXPECT_EQ(mb_cache_entry_delete_or_get(f.cache, 1, 12), nullptr);
	});
}

TEST(Mbcache, TouchedEntrySurvivesOneShrinkPass)
{
	run_in_task([] {
		cache_fixture f;
		for (u64 v = 1; v <= 3; v++)
			ASSERT_EQ(mb_cache_entry_create(f.cache, GFP_KERNEL, 2, v, true), 0);
		struct mb_cache_entry *e = mb_cache_entry_get(f.cache, 2, 1);
		mb_cache_entry_touch(f.cache, e);
		mb_cache_entry_put(f.cache, e);

		// Pass one over the whole list: 1 is touched (second chance), 2 and 3 go.
		EXPECT_EQ(mb_cache_shrink_entries(f.cache, 3), 2u);
		EXPECT_EQ(f.count(), 1u);
		e = mb_cache_entry_get(f.cache, 2, 1);
		ASSERT_NE(e, nullptr);
		EXPECT_FALSE(test_bit(MBE_REFERENCED_B, &e->e_flags));
		mb_cache_entry_put(f.cache, e);
		// Pass two: untouched now, it goes.
		EXPECT_EQ(mb_cache_shrink_entries(f.cache, 1), 1u);
		EXPECT_EQ(f.count(), 0u);
		EXPECT_EQ(mb_cache_entry_get(f.cache, 2, 1), nullptr);
	});
}

TEST(Mbcache, ShrinkLeavesEntriesInUseAndHonoursTheBatch)
{
	run_in_task([] {
		cache_fixture f;
		for (u64 v = 1; v <= 4; v++)
			ASSERT_EQ(mb_cache_entry_create(f.cache, GFP_KERNEL, 3, v, true), 0);
		struct mb_cache_entry *held = mb_cache_entry_get(f.cache, 3, 1);
		// A batch of 2 looks at two entries: the held head moves to the tail, 2 goes.
		EXPECT_EQ(mb_cache_shrink_entries(f.cache, 2), 1u);
		EXPECT_EQ(f.count(), 3u);
		EXPECT_EQ(mb_cache_shrink_entries(f.cache, 10), 2u);
		EXPECT_EQ(f.count(), 1u);
		EXPECT_EQ(held->e_value, 1u);
		mb_cache_entry_put(f.cache, held);
		// The shrinker's callbacks see the same cache.
		struct shrink_control sc = {};
		sc.gfp_mask = GFP_KERNEL;
		EXPECT_EQ(f.cache->c_shrink.count_objects(&f.cache->c_shrink, &sc), 1u);
		sc.nr_to_scan = 1;
		EXPECT_EQ(f.cache->c_shrink.scan_objects(&f.cache->c_shrink, &sc), 1u);
		EXPECT_EQ(f.count(), 0u);
	});
}

TEST(Mbcache, EntryDeletedWhileHeldStaysValidUntilThePut)
{
	run_in_task([] {
		cache_fixture f;
		ASSERT_EQ(mb_cache_entry_create(f.cache, GFP_KERNEL, 4, 40, true), 0);
		struct mb_cache_entry *e = mb_cache_entry_get(f.cache, 4, 40);
		mb_cache_entry_delete(f.cache, 4, 40);
		EXPECT_EQ(f.count(), 0u);
		EXPECT_EQ(mb_cache_entry_get(f.cache, 4, 40), nullptr);
		EXPECT_EQ(f.walk(4), (std::vector<u64>{}));
		// Ours is the only reference left; ASan catches a freed entry being read here.
		EXPECT_EQ(atomic_read(&e->e_refcnt), 1);
		EXPECT_EQ(e->e_key, 4u);
		EXPECT_EQ(e->e_value, 40u);
		// A walk that started on it before the delete moves on from the chain head.
		EXPECT_EQ(mb_cache_entry_create(f.cache, GFP_KERNEL, 4, 41, true), 0);
		atomic_inc(&e->e_refcnt);
		struct mb_cache_entry *next = mb_cache_entry_find_next(f.cache, e);
		ASSERT_NE(next, nullptr);
		EXPECT_EQ(next->e_value, 41u);
		mb_cache_entry_put(f.cache, next);
		mb_cache_entry_put(f.cache, e); // frees it
		mb_cache_entry_delete(f.cache, 4, 99); // absent: nothing happens
		EXPECT_EQ(f.count(), 1u);
	});
}

TEST(Mbcache, WaitUnusedReturnsWhenOtherHoldersLetGo)
{
	run_in_task([] {
		cache_fixture f;
		ASSERT_EQ(mb_cache_entry_create(f.cache, GFP_KERNEL, 9, 1, true), 0);
		struct mb_cache_entry *mine = mb_cache_entry_get(f.cache, 9, 1);
		struct mb_cache_entry *theirs = mb_cache_entry_get(f.cache, 9, 1);
		std::atomic<bool> waited{false};
		sim_task waiter;
		waiter.start(2, [&] {
			mb_cache_entry_wait_unused(mine);
			waited = true;
		});
		settle();
		EXPECT_FALSE(waited);
		mb_cache_entry_put(f.cache, theirs);
		ASSERT_TRUE(waiter.finish());
		EXPECT_TRUE(waited);
		mb_cache_entry_put(f.cache, mine);
	});
}

} // namespace
