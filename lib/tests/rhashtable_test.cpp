// Resizable hash tables: sizing from the parameters, growth, shrinking, the rehash of a
// long chain, walks across a resize, duplicate lists, and the Jenkins hashes. The resize
// work waits on its queue (no workers run here) until the test runs it. Readers racing a
// resize on other CPUs need real grace periods, which the early-boot RCU form does not give;
// that test comes with RCU.
#include <gtest/gtest.h>
#include <set>
#include <vector>

#include "../../mm/tests/page_alloc_fixture.h"
#include <ombri/jhash.h>
#include <ombri/rhashtable.h>

using namespace page_alloc_test;

namespace {

// Carries both kinds of link: node for plain tables and lnode for tables with duplicate lists. A
// test tells the table through head_offset which one to use.
struct obj {
	u32 key;
	struct rhash_head node;
	struct rhlist_head lnode;
	int value;
};

// Describes where key and link sit inside obj. Hash and comparison are left to the table's
// defaults, and a hint of 0 asks for the default size.
rhashtable_params params_for(u16 hint = 0)
{
	rhashtable_params p = {};
	p.nelem_hint = hint;
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(struct obj, key);
	p.head_offset = offsetof(struct obj, node);
	return p;
}

class Rht : public slab_boot {
protected:
	// Tables store pointers to the links inside these elements, so the vector must not be resized
	// while a table is in use.
	std::vector<obj> objs = std::vector<obj>(2000);
	void SetUp() override
	{
		slab_boot::SetUp();
		for (size_t i = 0; i < objs.size(); i++) {
			// Keys run 3, 10, 17 and so on, all distinct. Later tests use 4 as a key that no
			// object has.
			objs[i].key = (u32)(i * 7 + 3);
			objs[i].value = (int)i;
		}
	}
	// True while the resize work is queued. Tests read it to see whether an insert or removal
	// asked for a resize, then run the work themselves.
	static bool pending(struct rhashtable *ht) { return ht->run_work.data & WORK_STRUCT_PENDING; }
};

TEST_F(Rht, SizesFromTheParameters)
{
	// A hint is scaled by 4/3 and rounded up to a power of two: 100 gives 133, then 256. Without a
	// hint the size is 64, raised to the minimum if that is larger. A minimum rounds up (100 to
	// 128), a maximum rounds down (1000 to 512), and the element limit is twice the maximum, or 1
	// << 31 without one.
	struct Case {
		u16 hint, min_size;
		unsigned max_size;
		unsigned size, min, maxsz, max_elems;
	} cases[] = {
		{ 100, 0, 0, 256, 4, 0, 1U << 31 },   { 0, 0, 0, 64, 4, 0, 1U << 31 },
		{ 0, 3, 0, 64, 4, 0, 1U << 31 },      { 0, 0, 1000, 64, 4, 512, 1024 },
		{ 0, 100, 0, 128, 128, 0, 1U << 31 }, { 3, 0, 0, 4, 4, 0, 1U << 31 },
		{ 0, 0, 1U << 30, 64, 4, 1U << 30, 1U << 31 },
		{ 0, 0, (1U << 30) - 1, 64, 4, 1U << 29, 1U << 30 },
	};
	for (const auto &c : cases) {
		rhashtable_params p = params_for(c.hint);
		p.min_size = c.min_size;
		p.max_size = c.max_size;
		struct rhashtable ht;
		ASSERT_EQ(0, rhashtable_init(&ht, &p));
		EXPECT_EQ(c.size, ht.tbl->size) << c.hint << " " << c.min_size << " " << c.max_size;
		EXPECT_EQ(c.min, ht.p.min_size);
		EXPECT_EQ(c.maxsz, ht.p.max_size);
		EXPECT_EQ(c.max_elems, ht.max_elems);
		rhashtable_destroy(&ht);
	}
	// With neither a key length nor an object hash function there is nothing to hash by. As init
	// fails, there is no table to destroy.
	rhashtable_params bad = {};
	struct rhashtable ht;
	EXPECT_EQ(-EINVAL, rhashtable_init(&ht, &bad));
}

TEST_F(Rht, HashChoiceByKeyLength)
{
	rhashtable_params p = params_for();
	// Six bytes are not whole 32-bit words, so the byte-wise hash is chosen and the stored length
	// stays in bytes.
	p.key_len = 6;
	struct rhashtable ht;
	ASSERT_EQ(0, rhashtable_init(&ht, &p));
	EXPECT_EQ(6u, ht.key_len);
	const u8 key[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	EXPECT_EQ(jhash(key, 6, 99), ht.p.hashfn(key, ht.key_len, 99));
	rhashtable_destroy(&ht);
	p.key_len = 8;
	ASSERT_EQ(0, rhashtable_init(&ht, &p));
	EXPECT_EQ(2u, ht.key_len) << "words";
	// The stored length is in the unit of the chosen hash, so it must be handed to hashfn as it
	// is: 2 words here, not 8 bytes.
	EXPECT_EQ(jhash2((const u32 *)key, 2, 99), ht.p.hashfn(key, ht.key_len, 99));
	rhashtable_destroy(&ht);
}

TEST(Jhash, KnownValues)
{
	EXPECT_EQ(0xdeadbeefu, jhash("", 0, 0));
	// With no input the start value comes back, which is 0xdeadbeef plus length plus seed. Twice
	// 0xdeadbeef, cut to 32 bits, is 0xbd5b7dde.
	EXPECT_EQ(0xbd5b7ddeu, jhash("", 0, 0xdeadbeef));
	EXPECT_EQ(0x17770551u, jhash("Four score and seven years ago", 30, 0));
	EXPECT_EQ(0xcd628161u, jhash("Four score and seven years ago", 30, 1));
	// Whole words hash alike either way on this byte order.
	alignas(4) const char text[] = "Four score and seven years ago..";
	// Lengths of 0 to 32 bytes cover inputs below, at and beyond the 12-byte block the hash mixes
	// at a time.
	for (u32 n = 0; n <= 8; n++)
		EXPECT_EQ(jhash(text, 4 * n, 7), jhash2((const u32 *)text, n, 7)) << n;
}

TEST_F(Rht, GrowsAboveThreeQuarters)
{
	rhashtable_params p = params_for();
	struct rhashtable ht;
	ASSERT_EQ(0, rhashtable_init(&ht, &p));
	for (int i = 0; i < 48; i++)
		ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &objs[i].node));
	EXPECT_FALSE(pending(&ht)) << "48 of 64 is not above 75%";
	ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &objs[48].node));
	EXPECT_TRUE(pending(&ht));
	// A refused duplicate is not added, and the check works while a resize is waiting.
	EXPECT_EQ(-EEXIST, rhashtable_lookup_insert_fast(&ht, &objs[48].node));
	// Until this runs the table keeps its 64 buckets, however many entries arrive.
	run_queued_work(&ht.run_work);
	EXPECT_EQ(128u, ht.tbl->size);
	EXPECT_EQ(nullptr, ht.tbl->future_tbl);
	for (int i = 0; i < 49; i++)
		EXPECT_EQ(&objs[i], rhashtable_lookup_fast(&ht, &objs[i].key)) << i;
	u32 missing = 4;
	EXPECT_EQ(nullptr, rhashtable_lookup_fast(&ht, &missing));
	// Many more, with the resizes run as they come: nothing is lost.
	for (int i = 49; i < 1500; i++) {
		ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &objs[i].node));
		if (pending(&ht))
			run_queued_work(&ht.run_work);
	}
	// 1024 buckets are outgrown above 768 entries, while 2048 hold up to 1536 before growing
	// again, so 1500 entries end here.
	EXPECT_EQ(2048u, ht.tbl->size);
	for (int i = 0; i < 1500; i++)
		ASSERT_EQ(&objs[i], rhashtable_lookup_fast(&ht, &objs[i].key)) << i;
	rhashtable_destroy(&ht);
}

TEST_F(Rht, ShrinksStrictlyBelowThirtyPercent)
{
	// 192 * 4 / 3 is exactly 256, which needs no rounding.
	rhashtable_params p = params_for(192);
	// Without this, removals would not queue a shrink.
	p.automatic_shrinking = true;
	struct rhashtable ht;
	ASSERT_EQ(0, rhashtable_init(&ht, &p));
	ASSERT_EQ(256u, ht.tbl->size);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &objs[i].node));
	EXPECT_FALSE(pending(&ht));
	// Removes 24 of the 100 entries and stops right on the threshold, so that the next removal
	// alone crosses it.
	for (int i = 99; i >= 76; i--)
		ASSERT_EQ(0, rhashtable_remove_fast(&ht, &objs[i].node));
	EXPECT_EQ(76, atomic_read(&ht.nelems));
	EXPECT_FALSE(pending(&ht)) << "256 * 3 / 10 = 76, and 76 is not below it";
	ASSERT_EQ(0, rhashtable_remove_fast(&ht, &objs[75].node));
	EXPECT_TRUE(pending(&ht));
	run_queued_work(&ht.run_work);
	EXPECT_EQ(128u, ht.tbl->size) << "75 * 3 / 2 = 112, rounded up";
	for (int i = 0; i < 75; i++)
		EXPECT_EQ(&objs[i], rhashtable_lookup_fast(&ht, &objs[i].key));
	EXPECT_EQ(nullptr, rhashtable_lookup_fast(&ht, &objs[75].key));
	EXPECT_EQ(-ENOENT, rhashtable_remove_fast(&ht, &objs[75].node));
	rhashtable_destroy(&ht);
}

// Ignores both key and seed, so the entries share one chain and a rehash cannot spread them.
u32 one_bucket(const void *, u32, u32) { return 5; }

TEST_F(Rht, LongChainRehashesAtTheSameSize)
{
	rhashtable_params p = params_for();
	p.hashfn = one_bucket;
	struct rhashtable ht;
	ASSERT_EQ(0, rhashtable_init(&ht, &p));
	struct bucket_table *first = ht.tbl;
	// Sixteen entries in a chain are still accepted, and 16 of 64 is far from the growth limit, so
	// nothing is queued yet.
	for (int i = 0; i < 16; i++)
		ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &objs[i].node));
	EXPECT_EQ(nullptr, first->future_tbl);
	EXPECT_FALSE(pending(&ht));
	ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &objs[16].node)) << "the 17th in one bucket";
	// The insert attaches the new table itself, in order to have a place for its entry; moving the
	// older entries is left to the worker.
	ASSERT_NE(nullptr, first->future_tbl);
	EXPECT_EQ(64u, first->future_tbl->size) << "same size, new seed";
	EXPECT_TRUE(pending(&ht));
	// Until the worker has run, the entries are split over two tables and a lookup must go on to
	// the future one after a miss.
	EXPECT_EQ(&objs[16], rhashtable_lookup_fast(&ht, &objs[16].key)) << "found in the future table";
	EXPECT_EQ(&objs[3], rhashtable_lookup_fast(&ht, &objs[3].key)) << "found in the old one";
	run_queued_work(&ht.run_work);
	// Only the address in first is compared from here on, as the rehash has retired that table.
	EXPECT_NE(first, ht.tbl);
	EXPECT_EQ(64u, ht.tbl->size);
	for (int i = 0; i < 17; i++)
		EXPECT_EQ(&objs[i], rhashtable_lookup_fast(&ht, &objs[i].key)) << i;
	rhashtable_destroy(&ht);
}

TEST_F(Rht, ReplaceTakesTheOldEntrysPlace)
{
	rhashtable_params p = params_for();
	p.hashfn = one_bucket; // one chain: the head, the middle and the tail are all replaced
	struct rhashtable ht;
	ASSERT_EQ(0, rhashtable_init(&ht, &p));
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(0, rhashtable_insert_fast(&ht, &objs[i].node));
	std::vector<obj> repl(3);
	for (int i = 0; i < 3; i++) {
		repl[i].key = objs[i].key;
		repl[i].value = 100 + i;
	}
	for (int i : { 2, 1, 0 }) // 2 heads the chain, 0 ends it
		ASSERT_EQ(0, rhashtable_replace_fast(&ht, &objs[i].node, &repl[i].node)) << i;
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(&repl[i], rhashtable_lookup_fast(&ht, &objs[i].key)) << i;
	EXPECT_EQ(3, atomic_read(&ht.nelems));
	// The hashes match, so the call gets as far as searching the chain, where the replaced entry
	// is not found.
	EXPECT_EQ(-ENOENT, rhashtable_replace_fast(&ht, &objs[0].node, &objs[3].node)) << "no longer in";
	rhashtable_destroy(&ht);

	// Keys that hash apart are refused (the key is its own hash here, so they do whatever
	// the seed); an entry replaced while its growth is pending moves with the rest.
	p = params_for();
	p.hashfn = [](const void *key, u32, u32) { return *(const u32 *)key; };
	ASSERT_EQ(0, rhashtable_init(&ht, &p));
	// The 49th entry passes 75% of 64, so a growth is queued before the replacements below.
	for (int i = 0; i < 49; i++)
		ASSERT_EQ(0, rhashtable_insert_fast(&ht, &objs[i].node));
	obj other = objs[5];
	other.key = objs[5].key + 1;
	// The bucket comparison comes before any change, so objs[5] is still linked after this and can
	// be replaced next.
	EXPECT_EQ(-EINVAL, rhashtable_replace_fast(&ht, &objs[5].node, &other.node));
	obj same = objs[5];
	// The new entry goes into the old table and has to survive the move. It must also outlive the
	// table, which the enclosing scope ensures.
	ASSERT_EQ(0, rhashtable_replace_fast(&ht, &objs[5].node, &same.node));
	run_queued_work(&ht.run_work);
	EXPECT_EQ(128u, ht.tbl->size);
	EXPECT_EQ(&same, rhashtable_lookup_fast(&ht, &objs[5].key));
	for (int i = 0; i < 49; i++)
		if (i != 5)
			EXPECT_EQ(&objs[i], rhashtable_lookup_fast(&ht, &objs[i].key)) << i;
	rhashtable_destroy(&ht);
}

TEST_F(Rht, BoundedByMaxElems)
{
	rhashtable_params p = params_for();
	p.max_size = 4;
	p.min_size = 4;
	struct rhashtable ht;
	ASSERT_EQ(0, rhashtable_init(&ht, &p));
	// A table may hold two entries per bucket of its maximum size: 4 * 2 = 8, and the ninth is
	// refused.
	EXPECT_EQ(8u, ht.max_elems);
	for (int i = 0; i < 8; i++)
		ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &objs[i].node)) << i;
	EXPECT_EQ(-E2BIG, rhashtable_lookup_insert_fast(&ht, &objs[8].node));
	rhashtable_destroy(&ht);
}

TEST_F(Rht, WalkAcrossAResizeRestartsOnce)
{
	rhashtable_params p = params_for();
	struct rhashtable ht;
	ASSERT_EQ(0, rhashtable_init(&ht, &p));
	for (int i = 0; i < 40; i++)
		ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &objs[i].node));
	struct rhashtable_iter it;
	rhashtable_walk_enter(&ht, &it);
	std::set<int> seen;
	EXPECT_EQ(0, rhashtable_walk_start_check(&it));
	for (int k = 0; k < 10; k++) {
		auto *o = (obj *)rhashtable_walk_next(&it);
		ASSERT_FALSE(IS_ERR_OR_NULL(o));
		seen.insert(o->value);
	}
	// Stopping leaves the iterator registered while its table may be replaced; a walk may not
	// pause across a resize without it.
	rhashtable_walk_stop(&it);
	// 40 + 10 = 50 entries exceed the limit of 48, which queues the growth.
	for (int i = 40; i < 50; i++)
		ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &objs[i].node));
	run_queued_work(&ht.run_work);
	ASSERT_EQ(128u, ht.tbl->size);
	// The error is a notice, not a failed start: the walk begins again in the new table and still
	// needs its stop. Entries already seen may come again, which the set absorbs.
	EXPECT_EQ(-EAGAIN, rhashtable_walk_start_check(&it));
	int again = 0;
	for (;;) {
		auto *o = (obj *)rhashtable_walk_next(&it);
		// An error pointer is not null, so it is tested first; only null means the end of the
		// walk.
		if (IS_ERR(o)) {
			again++;
			continue;
		}
		if (!o)
			break;
		seen.insert(o->value);
	}
	EXPECT_EQ(0, again) << "the retired table gave its -EAGAIN at the start";
	EXPECT_EQ(50u, seen.size());
	// Stop must come before exit, and exit before the table is destroyed.
	rhashtable_walk_stop(&it);
	rhashtable_walk_exit(&it);
	rhashtable_destroy(&ht);
}

TEST_F(Rht, DuplicateListsInAnRhltable)
{
	rhashtable_params p = params_for();
	p.head_offset = offsetof(struct obj, lnode);
	struct rhltable hlt;
	ASSERT_EQ(0, rhltable_init(&hlt, &p));
	for (int i = 0; i < 4; i++) {
		// The key is changed before the insert, because an entry's key must not change while a
		// table hashes it.
		objs[i].key = 42;
		ASSERT_EQ(0, rhltable_insert(&hlt, &objs[i].lnode));
	}
	// This object keeps its own key, 4 * 7 + 3 = 31, and so forms a second chain entry.
	ASSERT_EQ(0, rhltable_insert(&hlt, &objs[4].lnode));
	u32 key = 42;
	auto values = [&]() {
		std::vector<int> v;
		for (struct rhlist_head *l = rhltable_lookup(&hlt, &key); l; l = l->next)
			v.push_back(container_of(l, struct obj, lnode)->value);
		return v;
	};
	EXPECT_EQ((std::vector<int>{ 3, 2, 1, 0 }), values()) << "the newest heads the list";
	ASSERT_EQ(0, rhltable_remove(&hlt, &objs[1].lnode));
	EXPECT_EQ((std::vector<int>{ 3, 2, 0 }), values());
	// Object 3 is the one linked in the bucket itself, so its removal has to promote object 2
	// rather than just unlink a list member.
	ASSERT_EQ(0, rhltable_remove(&hlt, &objs[3].lnode));
	EXPECT_EQ((std::vector<int>{ 2, 0 }), values()) << "the next one takes the chain's place";
	EXPECT_EQ(2, atomic_read(&hlt.ht.nelems)) << "one chain entry per key";
	int freed = 0;
	// The callback has no captures, so the counter travels through arg. It only counts, since the
	// vector owns the objects: two left under 42 and one under 31.
	rhashtable_free_and_destroy(&hlt.ht, [](void *, void *arg) { (*(int *)arg)++; }, &freed);
	EXPECT_EQ(3, freed) << "every duplicate too";
}

} // namespace

namespace {

// Leaves every other page of RAM allocated, so that single pages can still be had in
// atomic context and nothing larger can.
class fragmented_ram {
	std::vector<struct page *> held;

public:
	fragmented_ram()
	{
		// RAM is drained completely before anything is returned, so no larger free block is left
		// over.
		std::vector<struct page *> all;
		while (struct page *pg = alloc_pages(GFP_ATOMIC | __GFP_MEMALLOC | __GFP_NOWARN, 0))
			all.push_back(pg);
		for (size_t i = 0; i < all.size(); i++) {
			// An odd page can only merge with the even page just below it. That one stays held, so
			// the freed pages remain single.
			if (page_to_pfn(all[i]) & 1)
				__free_pages(all[i], 0);
			else
				held.push_back(all[i]);
		}
	}
	// Returns the pages even when an assertion leaves the test early; after an explicit release
	// the list is empty and nothing is freed twice.
	~fragmented_ram() { release(); }
	void release()
	{
		for (struct page *pg : held)
			__free_pages(pg, 0);
		held.clear();
	}
};

} // namespace

TEST_F(Rht, AtomicGrowthUsesANestedTableAndTheWorkerFlattensIt)
{
	rhashtable_params p = params_for(384); // 512 buckets
	struct rhashtable ht;
	ASSERT_EQ(0, rhashtable_init(&ht, &p));
	ASSERT_EQ(512u, ht.tbl->size);
	// 512 entries pass 75% of 512 buckets, which queues the worker, but are not yet above 100%,
	// where an insert acts by itself.
	for (int i = 0; i < 512; i++)
		ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &objs[i].node));
	ASSERT_TRUE(pending(&ht)) << "the resize waits for its worker";

	fragmented_ram frag;
	// Past 100% the insert itself asks for the double table, in atomic context: the
	// 8 KiB flat array cannot be had, pages of 512 buckets can.
	for (int i = 512; i < 900; i++)
		ASSERT_EQ(0, rhashtable_lookup_insert_fast(&ht, &objs[i].node)) << i;
	// The first entries remain in the flat table of 512 and later ones go here, so the lookups
	// below cover both. At 900 entries this one is not full, so no third table follows.
	struct bucket_table *nested = ht.tbl->future_tbl;
	ASSERT_NE(nullptr, nested);
	EXPECT_EQ(1024u, nested->size);
	EXPECT_EQ(1u, nested->nest) << "two first-level slots over pages of 512";
	EXPECT_EQ(nullptr, nested->future_tbl);
	for (int i = 0; i < 900; i++)
		ASSERT_EQ(&objs[i], rhashtable_lookup_fast(&ht, &objs[i].key)) << i;
	// The duplicate check has to look through the whole row of tables.
	EXPECT_EQ(-EEXIST, rhashtable_lookup_insert_fast(&ht, &objs[700].node));
	// Back under 75% of 1024, so the worker's only reason to run is the nested table.
	for (int i = 600; i < 900; i++)
		ASSERT_EQ(0, rhashtable_remove_fast(&ht, &objs[i].node)) << i;
	u32 missing = 4;
	EXPECT_EQ(nullptr, rhashtable_lookup_fast(&ht, &missing)) << "an absent nested page reads empty";

	// With memory back, the worker moves everything into a flat table of the same size.
	frag.release();
	// One run may not be enough, since the old table and the nested one both have to be emptied.
	// The limit of four keeps a resize that fails from looping for ever.
	for (int round = 0; round < 4 && (ht.tbl->nest || ht.tbl->future_tbl || ht.tbl->size != 1024); round++)
		run_queued_work(&ht.run_work);
	EXPECT_EQ(1024u, ht.tbl->size);
	EXPECT_EQ(0u, ht.tbl->nest);
	EXPECT_EQ(nullptr, ht.tbl->future_tbl);
	EXPECT_EQ(600, atomic_read(&ht.nelems));
	for (int i = 0; i < 900; i++)
		ASSERT_EQ(i < 600 ? &objs[i] : nullptr, rhashtable_lookup_fast(&ht, &objs[i].key)) << i;
	rhashtable_destroy(&ht);
}
