// Resizable hash tables on the host's simulated machine of four CPUs: readers on every CPU
// look keys up without locks while a writer inserts and removes and the resize worker grows
// and shrinks the table under them. Every key that is present for the whole of a lookup
// must be found, and nothing found may be freed (ASan watches the objects and the old
// bucket tables, which go only after a grace period).
#include "../../kernel/locking/tests/sleepers.h"
#include "../../mm/tests/page_alloc_fixture.h"

#include <atomic>
#include <chrono>
#include <vector>

#include <ombri/completion.h>
#include <ombri/rcupdate.h>
#include <ombri/rhashtable.h>
#include <ombri/slab.h>
#include <ombri/workqueue.h>

using namespace page_alloc_test;

namespace {

struct item {
	u32 key;
	struct rhash_head node;
	struct rcu_head rcu;
};

void free_item(struct rcu_head *head) { kfree(container_of(head, struct item, rcu)); }
void destroy_item(void *ptr, void *) { kfree(ptr); }

// Stable keys stay in the table throughout; churn keys come and go.
constexpr u32 kStable = 200, kChurn = 2000, kRounds = 3;
constexpr u32 stable_key(u32 i) { return i * 2 + 1; }
constexpr u32 churn_key(u32 i) { return i * 2 + 2; }

struct shared_state {
	struct rhashtable ht;
	// Per churn key: odd while the writer holds it in the table, even otherwise; the
	// writer moves it on after an insert returns and before a removal starts.
	std::atomic<u32> gen[kChurn];
	std::atomic<bool> writing{true};
	std::atomic<long> missed{0}, wrong{0}, lookups{0}, during_resize{0}, churn_checked{0};
	std::atomic<unsigned> resizes{0}, largest{0}, smallest{~0u};
};

struct item *new_item(u32 key)
{
	auto *it = (struct item *)kzalloc(sizeof(struct item), GFP_KERNEL);
	EXPECT_NE(it, nullptr);
	if (it)
		it->key = key;
	return it;
}

void reader(shared_state &s, unsigned int seed)
{
	u32 next = seed;
	while (s.writing.load(std::memory_order_acquire)) {
		for (u32 i = 0; i < kStable; i++) {
			u32 key = stable_key(i);
			rcu_read_lock();
			struct bucket_table *tbl = rcu_dereference(s.ht.tbl);
			if (rcu_dereference(tbl->future_tbl))
				s.during_resize++;
			auto *it = (struct item *)rhashtable_lookup(&s.ht, &key);
			if (!it)
				s.missed++;
			else if (it->key != key)
				s.wrong++;
			rcu_read_unlock();
			s.lookups++;

			// And one churn key, judged only if it stayed put across the lookup.
			next = next * 1103515245 + 12345;
			u32 c = (next >> 8) % kChurn;
			key = churn_key(c);
			u32 before = s.gen[c].load(std::memory_order_acquire);
			rcu_read_lock();
			it = (struct item *)rhashtable_lookup(&s.ht, &key);
			bool found = it != nullptr;
			if (it && it->key != key)
				s.wrong++;
			rcu_read_unlock();
			if ((before & 1) && s.gen[c].load(std::memory_order_acquire) == before) {
				s.churn_checked++;
				if (!found)
					s.missed++;
			}
		}
		host_yield();
	}
}

void note_size(shared_state &s, unsigned int &last)
{
	rcu_read_lock();
	unsigned int size = rcu_dereference(s.ht.tbl)->size;
	rcu_read_unlock();
	if (size != last) {
		s.resizes++;
		last = size;
	}
	if (size > s.largest)
		s.largest = size;
	if (size < s.smallest)
		s.smallest = size;
}

void writer(shared_state &s)
{
	std::vector<struct item *> held(kChurn, nullptr);
	unsigned int last = s.ht.tbl->size;
	// At least kRounds, and on until the table has resized six times and some reader has
	// looked up in the middle of a resize (on a loaded host the readers' threads may not
	// run during the first rounds), within a bound.
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	for (u32 round = 0; round < kRounds || ((s.resizes < 6 || s.during_resize.load() == 0) &&
						 std::chrono::steady_clock::now() < end);
	     round++) {
		for (u32 c = 0; c < kChurn; c++) {
			held[c] = new_item(churn_key(c));
			ASSERT_NE(held[c], nullptr);
			ASSERT_EQ(rhashtable_lookup_insert_fast(&s.ht, &held[c]->node), 0) << c;
			s.gen[c].fetch_add(1, std::memory_order_release);
			if (c % 32 == 0) {
				note_size(s, last);
				host_yield();
			}
		}
		for (u32 c = 0; c < kChurn; c++) {
			s.gen[c].fetch_add(1, std::memory_order_release);
			ASSERT_EQ(rhashtable_remove_fast(&s.ht, &held[c]->node), 0) << c;
			call_rcu(&held[c]->rcu, free_item);
			held[c] = nullptr;
			if (c % 32 == 0) {
				note_size(s, last);
				host_yield();
			}
		}
	}
	// The last shrink may still be queued: the table settles before the readers stop.
	flush_work(&s.ht.run_work);
	note_size(s, last);
}

TEST(RhashtableSmp, ReadersOnEveryCpuFindEveryPresentKeyThroughResizes)
{
	host_mm_init(kBase, 64 << 20);
	kmem_cache_init();
	ASSERT_EQ(workqueue_init(), 0);
	mm_internals_setup();

	static shared_state s;
	rhashtable_params p = {};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(struct item, key);
	p.head_offset = offsetof(struct item, node);
	p.automatic_shrinking = true;
	ASSERT_EQ(rhashtable_init(&s.ht, &p), 0);
	for (u32 i = 0; i < kStable; i++) {
		struct item *it = new_item(stable_key(i));
		ASSERT_NE(it, nullptr);
		ASSERT_EQ(rhashtable_insert_fast(&s.ht, &it->node), 0);
	}

	// Everybody waits at the gate until all are made: CPU 0's reader keeps this thread (CPU
	// 0's idle task) off its CPU until the writer is through.
	static DECLARE_COMPLETION(gate);
	sim_task readers[4], writer_task;
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		readers[cpu].start(cpu, [cpu] {
			wait_for_completion(&gate);
			reader(s, cpu * 7919 + 1);
		});
	writer_task.start(1, [] {
		wait_for_completion(&gate);
		writer(s);
		s.writing.store(false, std::memory_order_release);
	});
	complete_all(&gate);
	EXPECT_TRUE(writer_task.finish());
	for (auto &r : readers)
		EXPECT_TRUE(r.finish());

	EXPECT_EQ(s.missed.load(), 0) << "present keys not found";
	EXPECT_EQ(s.wrong.load(), 0) << "lookups that returned another key's object";
	EXPECT_GT(s.lookups.load(), 0);
	EXPECT_GT(s.churn_checked.load(), 0);
	// The table went through its growth and shrinking while the readers ran, and some
	// lookups began with a rehash in flight.
	EXPECT_GE(s.largest.load(), 2048u);
	EXPECT_LE(s.smallest.load(), 512u);
	EXPECT_GE(s.resizes.load(), 6u);
	EXPECT_GT(s.during_resize.load(), 0);
	EXPECT_EQ(atomic_read(&s.ht.nelems), (int)kStable);

	// Teardown sleeps (it cancels the resize work), and the freed objects' callbacks run.
	sim_task teardown;
	teardown.start(2, [] {
		rhashtable_free_and_destroy(&s.ht, destroy_item, nullptr);
		rcu_barrier();
	});
	EXPECT_TRUE(teardown.finish_ticking());
}

} // namespace
