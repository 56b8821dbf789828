#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "page_alloc_fixture.h"
#include <ombri/slab.h>
#include <ombri/slub_def.h>
#include <ombri/errno.h>
#include <ombri/string.h>
#include <ombri/cpumask.h>
#include <asm/host.h>
#include <trace/events/kmem.h>

using namespace page_alloc_test;

namespace {

// Runs fn(cpu) on host threads playing CPUs 0 to n - 1, and waits for all of them.
template <typename Fn> void as_cpus(int n, Fn fn)
{
	std::vector<std::thread> ts;
	for (int t = 0; t < n; t++)
		ts.emplace_back([&fn, t] {
			host_play_cpu(t);
			fn(t);
		});
	for (auto &t : ts)
		t.join();
}

class Slub : public slab_boot {
protected:
	static struct kmem_cache *cache_of(const void *p) { return virt_to_head_page(p)->slab_cache; }
};

TEST_F(Slub, KmallocSizeClasses)
{
	struct Case {
		size_t size;
		gfp_t flags;
		const char *cache;
	} cases[] = {
		{1, GFP_KERNEL, "kmalloc-128"},	  {128, GFP_KERNEL, "kmalloc-128"},
		{129, GFP_KERNEL, "kmalloc-256"}, {192, GFP_KERNEL, "kmalloc-256"},
		{8192, GFP_KERNEL, "kmalloc-8k"}, {300, GFP_KERNEL | __GFP_RECLAIMABLE, "kmalloc-rcl-512"},
	};
	for (const auto &c : cases) {
		void *p = kmalloc(c.size, c.flags);
		ASSERT_NE(p, nullptr) << c.size;
		EXPECT_STREQ(cache_of(p)->name, c.cache) << c.size;
		kfree(p);
	}
	EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
	kfree(ZERO_SIZE_PTR);
	EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
}

TEST_F(Slub, LargeKmallocIsAnOrderTwoBlockCountedAsSlab)
{
	long before = (long)global_node_page_state(NR_SLAB_UNRECLAIMABLE);
	void *p = kmalloc(8193, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	struct page *page = virt_to_head_page(p);
	EXPECT_FALSE(PageSlab(page));
	EXPECT_EQ(compound_order(page), 2u);
	EXPECT_EQ((long)global_node_page_state(NR_SLAB_UNRECLAIMABLE), before + 4);
	kfree(p);
	EXPECT_EQ((long)global_node_page_state(NR_SLAB_UNRECLAIMABLE), before);
}

TEST_F(Slub, CacheCreationFlagsAndLayout)
{
	EXPECT_EQ(kmem_cache_create("bad", 32, 0, 0x1, nullptr), nullptr);
	auto ctor = [](void *p) { memset(p, 0x5a, 24); };
	struct kmem_cache *s = kmem_cache_create("ctor24", 24, 0, 0, ctor);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->inuse, 24u);
	EXPECT_EQ(s->offset, 24u);
	EXPECT_EQ(s->size, 32u);
	// A constructed object is not zeroed on allocation.
	unsigned char *o = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(o[0], 0x5a);
	kmem_cache_free(s, o);
	kmem_cache_destroy(s);

	struct kmem_cache *k8 = kmalloc_caches[0][13];
	EXPECT_STREQ(k8->name, "kmalloc-8k");
	EXPECT_EQ(oo_order(k8->oo), 3u);
	EXPECT_EQ(oo_objects(k8->oo), 4u);
	EXPECT_EQ(k8->min_partial, 6u);
	struct kmem_cache *a = kmem_cache_create("twin", 32, 0, SLAB_HWCACHE_ALIGN | SLAB_RED_ZONE, nullptr);
	struct kmem_cache *b = kmem_cache_create("twin", 32, 0, SLAB_HWCACHE_ALIGN, nullptr);
	ASSERT_TRUE(a && b);
	EXPECT_NE(a, b);
	EXPECT_EQ(a->align, 32u);
	EXPECT_EQ(a->flags & SLAB_RED_ZONE, 0u);
	kmem_cache_destroy(a);
	kmem_cache_destroy(b);
}

TEST_F(Slub, FreePointerIsHardenedAndFreelistsAreShuffled)
{
	struct kmem_cache *s = kmem_cache_create("hard", 64, 0, 0, nullptr);
	ASSERT_NE(s, nullptr);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	void *b = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, b);
	kmem_cache_free(s, a);
	// a is now at the head of the CPU chain; its stored word must not be b's address.
	unsigned long stored;
	__asan_unpoison_memory_region(a, 8);
	memcpy(&stored, a, sizeof(stored));
	EXPECT_NE(stored, (unsigned long)b);
	EXPECT_EQ(stored, slub_freeptr_encode(s, b, (unsigned long)a));
	EXPECT_NE(slub_freeptr_encode(s, nullptr, (unsigned long)a), 0u);

	struct kmem_cache *t = kmem_cache_create("hard2", 64, 0, 0, nullptr);
	ASSERT_TRUE(s->random_seq && t->random_seq);
	unsigned int n = oo_objects(s->oo);
	EXPECT_NE(0, memcmp(s->random_seq, t->random_seq, n * sizeof(unsigned int)));
	kmem_cache_destroy(t);
	kmem_cache_destroy(s);
}

TEST_F(Slub, KreallocKeepsABlockThatFits)
{
	char *p = (char *)kmalloc(100, GFP_KERNEL);
	memset(p, 7, 100);
	EXPECT_EQ(krealloc(p, 120, GFP_KERNEL), p);
	char *q = (char *)krealloc(p, 1000, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(q[99], 7);
	kfree(q);
}

TEST_F(Slub, BulkFreeSkipsNullAndTakesMixedBlocks)
{
	struct kmem_cache *s = kmem_cache_create("bulk", 100, 0, 0, nullptr);
	void *objs[40];
	ASSERT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, 40, objs), 40);
	std::set<void *> distinct(objs, objs + 40);
	EXPECT_EQ(distinct.size(), 40u);
	objs[7] = nullptr;
	kmem_cache_free_bulk(s, 40, objs);
	void *mixed[3] = {kmalloc(64, GFP_KERNEL), kmalloc(20000, GFP_KERNEL), nullptr};
	kmem_cache_free_bulk(nullptr, 3, mixed);
	EXPECT_EQ(slub_cache_shutdown(s), 1); // the object left out is still in use
}

// Bulk allocation past several slabs, then a bulk free of an array that interleaves them:
// chains are cut slab by slab (the scan gives up after three strangers) and every object
// gets back, so the cache shuts down clean.
TEST_F(Slub, BulkOperationsSpanSlabs)
{
	struct kmem_cache *s = kmem_cache_create("bulk-span", 512, 0, 0, nullptr);
	unsigned int per_slab = oo_objects(s->oo);
	std::vector<void *> objs(5 * per_slab + 3);
	ASSERT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_ZERO, objs.size(), objs.data()), (int)objs.size());
	std::set<struct page *> slabs;
	for (void *p : objs) {
		slabs.insert(virt_to_head_page(p));
		for (unsigned k = 0; k < 512; k++)
			ASSERT_EQ(((unsigned char *)p)[k], 0);
		memset(p, 0x77, 512);
	}
	EXPECT_EQ(std::set<void *>(objs.begin(), objs.end()).size(), objs.size());
	EXPECT_GE(slabs.size(), 5u);
	std::mt19937 rng(7);
	std::shuffle(objs.begin(), objs.end(), rng);
	kmem_cache_free_bulk(s, objs.size(), objs.data());
	for (void *p : objs)
		EXPECT_EQ(p, nullptr);
	EXPECT_EQ(slub_cache_shutdown(s), 0);
}

TEST_F(Slub, ManySlabsComeAndGo)
{
	struct kmem_cache *s = kmem_cache_create("churn", 200, 0, 0, nullptr);
	std::vector<void *> objs;
	std::set<void *> seen;
	for (int i = 0; i < 5000; i++) {
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		ASSERT_TRUE(seen.insert(p).second);
		objs.push_back(p);
	}
	for (size_t i = 0; i < objs.size(); i += 2)
		kmem_cache_free(s, objs[i]);
	for (size_t i = 1; i < objs.size(); i += 2)
		kmem_cache_free(s, objs[i]);
	EXPECT_EQ(kmem_cache_shrink(s), 0);
	EXPECT_EQ(slub_cache_shutdown(s), 0);
	kmem_cache_destroy(s);
}

// Emptied slabs go back to the page allocator once the node keeps its floor of partial
// slabs; shrinking returns the rest.
TEST_F(Slub, EmptySlabsAreKeptOnlyUpToTheFloor)
{
	struct kmem_cache *s = kmem_cache_create("floor", 64, 0, 0, nullptr);
	ASSERT_NE(s, nullptr);
	ASSERT_EQ(oo_order(s->oo), 0u);
	ASSERT_EQ(s->min_partial, 5u);
	unsigned int per_slab = oo_objects(s->oo);
	long base = (long)global_node_page_state(NR_SLAB_UNRECLAIMABLE);
	std::vector<void *> objs;
	for (unsigned int i = 0; i < 20 * per_slab; i++)
		objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	EXPECT_EQ((long)global_node_page_state(NR_SLAB_UNRECLAIMABLE) - base, 20);
	for (void *p : objs)
		kmem_cache_free(s, p);
	// Each full slab that got an object back was parked on this CPU, counted as it was then
	// (one free object each), so the parked count never passed cpu_partial.
	struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, 0);
	ASSERT_NE(c->partial, nullptr);
	EXPECT_EQ(c->partial->pages, 19);
	EXPECT_EQ(s->node[0]->nr_partial, 0u);
	// Flushed to the node, the empties stay only up to the floor.
	slub_flush_cpu(s);
	EXPECT_EQ(c->partial, nullptr);
	EXPECT_EQ(s->node[0]->nr_partial, 5u);
	EXPECT_EQ((long)global_node_page_state(NR_SLAB_UNRECLAIMABLE) - base, 5);
	kmem_cache_shrink(s);
	EXPECT_EQ((long)global_node_page_state(NR_SLAB_UNRECLAIMABLE) - base, 0);
	EXPECT_EQ(s->node[0]->nr_partial, 0u);
	kmem_cache_destroy(s);
}

// A push finding more parked free objects than cpu_partial first moves them all to the node.
TEST_F(Slub, ParkedSlabsDrainPastTheLimit)
{
	struct kmem_cache *s = kmem_cache_create("big", 4096, 0, 0, nullptr);
	ASSERT_EQ(s->cpu_partial, 2u);
	unsigned int per_slab = oo_objects(s->oo);
	ASSERT_EQ(per_slab, 8u);
	std::vector<void *> objs;
	for (unsigned int i = 0; i < 5 * per_slab; i++)
		objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, 0);
	std::vector<void *> freed;
	for (unsigned int slab = 0; slab < 4; slab++) {
		for (unsigned int k = 0; k < 2; k++) {
			void *p = objs[slab * per_slab + k];
			ASSERT_NE(virt_to_head_page(p), c->page);
			kmem_cache_free(s, p);
			freed.push_back(p);
		}
		if (slab == 2) {
			EXPECT_EQ(c->partial->pages, 3);
			EXPECT_EQ(s->node[0]->nr_partial, 0u);
		}
	}
	EXPECT_EQ(c->partial->pages, 1);
	EXPECT_EQ(s->node[0]->nr_partial, 3u);
	for (void *p : objs)
		if (std::find(freed.begin(), freed.end(), p) == freed.end())
			kmem_cache_free(s, p);
	EXPECT_EQ(slub_cache_shutdown(s), 0);
}

TEST_F(Slub, ThreadsAsCpusLoseNoObject)
{
	struct kmem_cache *s = kmem_cache_create("threads", 48, 0, 0, nullptr);
	constexpr int kThreads = 4, kRounds = 20000;
	std::atomic<long> live{0};
	as_cpus(kThreads, [&](int t) {
		std::vector<void *> mine;
		for (int i = 0; i < kRounds; i++) {
			void *p = kmem_cache_alloc(s, GFP_KERNEL);
			if (!p)
				continue;
			*(long *)p = t;
			mine.push_back(p);
			live++;
			if (i % 3 == 0) {
				void *q = mine[mine.size() / 2];
				mine[mine.size() / 2] = mine.back();
				mine.pop_back();
				EXPECT_EQ(*(long *)q, t);
				kmem_cache_free(s, q);
				live--;
			}
		}
		for (void *p : mine) {
			kmem_cache_free(s, p);
			live--;
		}
	});
	EXPECT_EQ(live.load(), 0);
	EXPECT_EQ(slub_cache_shutdown(s), 0);
}

// Objects allocated on one CPU and freed on another, by threads playing four CPUs: every
// object is handed out to one owner at a time (a hand-out flag per 16 bytes of the RAM
// window catches a second owner), and in the end every slab goes back.
TEST_F(Slub, CrossCpuFreesLoseAndDuplicateNoObject)
{
	constexpr int kThreads = 4, kRounds = 30000;
	constexpr size_t kSizes[] = {32, 256, 4096};
	std::vector<std::atomic<unsigned char>> owned((64 << 20) / 16);
	long base = (long)global_node_page_state(NR_SLAB_UNRECLAIMABLE);
	auto flag = [&](void *p) -> std::atomic<unsigned char> & { return owned[(__pa(p) - kBase) / 16]; };
	std::atomic<long> allocs{0}, frees{0};
	// One hand-off slot per thread: what a thread leaves there its neighbour frees.
	std::atomic<void *> slots[kThreads] = {};
	as_cpus(kThreads, [&](int t) {
		std::vector<void *> mine;
		for (int i = 0; i < kRounds; i++) {
			void *p = kmalloc(kSizes[i % 3], GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			ASSERT_EQ(flag(p).exchange(1), 0) << "handed out twice: " << p;
			allocs++;
			mine.push_back(p);
			if (i % 2) {
				void *q = mine.back();
				mine.pop_back();
				void *old = slots[(t + 1) % kThreads].exchange(q);
				if (old) {
					ASSERT_EQ(flag(old).exchange(0), 1);
					kfree(old);
					frees++;
				}
			}
			if (mine.size() > 64) {
				void *q = mine.front();
				mine.erase(mine.begin());
				ASSERT_EQ(flag(q).exchange(0), 1);
				kfree(q);
				frees++;
			}
		}
		for (void *p : mine) {
			ASSERT_EQ(flag(p).exchange(0), 1);
			kfree(p);
			frees++;
		}
	});
	for (auto &slot : slots)
		if (void *p = slot.exchange(nullptr)) {
			ASSERT_EQ(flag(p).exchange(0), 1);
			kfree(p);
			frees++;
		}
	EXPECT_EQ(allocs.load(), frees.load());
	EXPECT_EQ(allocs.load(), (long)kThreads * kRounds);
	// Every slab comes back once the CPUs let go of theirs.
	for (int t = 0; t < kThreads; t++) {
		host_cpu_id = t;
		for (size_t size : kSizes)
			kmem_cache_shrink(kmalloc_slab(size, GFP_KERNEL));
	}
	host_cpu_id = 0;
	EXPECT_EQ((long)global_node_page_state(NR_SLAB_UNRECLAIMABLE) - base, 0);
}

// CPU 0 shrinks a cache over and over while CPUs 1 to 3 allocate and free from it: a
// shrink must leave other CPUs' slabs alone, which their fast paths change without a lock.
TEST_F(Slub, ShrinkWhileOtherCpusAllocateHandsOutNothingTwice)
{
	constexpr int kRounds = 20000;
	struct kmem_cache *s = kmem_cache_create("shrink-race", 64, 0, 0, nullptr);
	ASSERT_NE(s, nullptr);
	std::vector<std::atomic<unsigned char>> owned((64 << 20) / 16);
	auto flag = [&](void *p) -> std::atomic<unsigned char> & { return owned[(__pa(p) - kBase) / 16]; };
	std::atomic<int> running{3};
	long base = (long)global_node_page_state(NR_SLAB_UNRECLAIMABLE);
	as_cpus(4, [&](int cpu) {
		if (cpu == 0) {
			while (running.load())
				kmem_cache_shrink(s);
			return;
		}
		std::vector<void *> mine;
		for (int i = 0; i < kRounds; i++) {
			void *p = kmem_cache_alloc(s, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			ASSERT_EQ(flag(p).exchange(1), 0) << "handed out twice: " << p;
			mine.push_back(p);
			if (mine.size() > 40 || (i % 7) == 0) {
				void *q = mine[(size_t)i % mine.size()];
				mine.erase(mine.begin() + (long)((size_t)i % mine.size()));
				ASSERT_EQ(flag(q).exchange(0), 1);
				kmem_cache_free(s, q);
			}
		}
		for (void *p : mine) {
			ASSERT_EQ(flag(p).exchange(0), 1);
			kmem_cache_free(s, p);
		}
		running--;
	});
	for (int cpu = 0; cpu < 4; cpu++) {
		host_cpu_id = cpu;
		kmem_cache_shrink(s);
	}
	host_cpu_id = 0;
	EXPECT_EQ((long)global_node_page_state(NR_SLAB_UNRECLAIMABLE) - base, 0);
	kmem_cache_destroy(s);
}

// A task that reads its CPU's record on CPU 1 and is moved to CPU 2 before the swap, while
// CPU 1 gives its slab back with interrupts off: the swap must not land on CPU 1's record,
// or the task takes an object that the give-back returns to the slab as well.
namespace migrate {
thread_local bool move_me;
std::atomic<int> go{0};
void before_swap(struct kmem_cache *)
{
	if (!move_me)
		return;
	move_me = false;
	host_cpu_id = 2;
	go.fetch_add(1);
	// Land the swap somewhere inside CPU 1's give-back.
	for (int i = (int)(std::rand() % 64); i > 0; i--)
		__asm__ __volatile__("pause");
}
} // namespace migrate

TEST_F(Slub, TaskMovedBeforeTheSwapGetsNoObjectTwice)
{
	constexpr int kRounds = 3000;
	struct kmem_cache *s = kmem_cache_create("migrate-race", 64, 0, 0, nullptr);
	ASSERT_NE(s, nullptr);
	std::vector<std::atomic<unsigned char>> owned((64 << 20) / 16);
	auto flag = [&](void *p) -> std::atomic<unsigned char> & { return owned[(__pa(p) - kBase) / 16]; };
	std::atomic<int> done{0};
	migrate::go = 0;
	slub_test_before_swap = migrate::before_swap;
	as_cpus(2, [&](int t) {
		std::vector<void *> mine;
		auto take = [&] {
			void *p = kmem_cache_alloc(s, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			ASSERT_EQ(flag(p).exchange(1), 0) << "handed out twice: " << p;
			mine.push_back(p);
		};
		auto give_back_some = [&](size_t keep) {
			while (mine.size() > keep) {
				void *q = mine.front();
				mine.erase(mine.begin());
				ASSERT_EQ(flag(q).exchange(0), 1);
				kmem_cache_free(s, q);
			}
		};
		host_cpu_id = 1;
		for (int round = 1; round <= kRounds; round++) {
			if (t == 0) {
				// The task: on CPU 1 until the hook moves it to CPU 2; back on CPU 1
				// once CPU 1's own work of the round is over.
				migrate::move_me = true;
				take();
				if (migrate::move_me) {
					// Served by the slow path: no swap to move before.
					migrate::move_me = false;
					host_cpu_id = 2;
					migrate::go.fetch_add(1);
				}
				while (done.load() < round)
					;
				host_cpu_id = 1;
				give_back_some(32);
			} else {
				// CPU 1 while the task is away: its slab goes back, and a few objects
				// come from the slab it gave back.
				while (migrate::go.load() < round)
					;
				slub_flush_cpu(s);
				for (int i = 0; i < 4; i++)
					take();
				give_back_some(0);
				done.store(round);
			}
		}
		give_back_some(0);
	});
	slub_test_before_swap = nullptr;
	for (int cpu = 0; cpu < 4; cpu++) {
		host_cpu_id = cpu;
		kmem_cache_shrink(s);
	}
	host_cpu_id = 0;
	kmem_cache_destroy(s);
}

// Memory drained to the reserves: a slab the reserves paid for serves ordinary callers
// neither from the CPU slab nor from the node list; an entitled caller still gets it.
TEST_F(Slub, ReserveSlabsServeOnlyEntitledCallers)
{
	struct kmem_cache *s = kmem_cache_create("pfmem", 256, 0, 0, nullptr);
	ASSERT_NE(s, nullptr);
	struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, 0);
	std::vector<struct page *> drained;
	while (struct page *pg = alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 0))
		drained.push_back(pg);

	const gfp_t reserves = GFP_NOWAIT | __GFP_MEMALLOC, ordinary = GFP_NOWAIT | __GFP_NOWARN;
	std::vector<void *> objs{kmem_cache_alloc(s, reserves)};
	ASSERT_NE(objs[0], nullptr);
	struct page *rslab = virt_to_head_page(objs[0]);
	EXPECT_TRUE(PageActive(rslab));
	EXPECT_EQ(c->page, rslab);
	while (objs.size() < rslab->objects)
		objs.push_back(kmem_cache_alloc(s, reserves));
	// A free from another CPU leaves one object on the slab's own chain, out of the
	// CPU's reach without the slow path.
	host_cpu_id = 1;
	kmem_cache_free(s, objs.back());
	objs.pop_back();
	host_cpu_id = 0;
	ASSERT_EQ(c->freelist, nullptr);

	EXPECT_EQ(kmem_cache_alloc(s, ordinary), nullptr);
	EXPECT_EQ(c->page, nullptr);
	EXPECT_EQ(s->node[0]->nr_partial, 1u);
	EXPECT_EQ(kmem_cache_alloc(s, ordinary), nullptr);
	EXPECT_EQ(s->node[0]->nr_partial, 1u);
	objs.push_back(kmem_cache_alloc(s, reserves));
	ASSERT_NE(objs.back(), nullptr);
	EXPECT_EQ(virt_to_head_page(objs.back()), rslab);
	EXPECT_EQ(s->node[0]->nr_partial, 0u);

	for (struct page *pg : drained)
		__free_pages(pg, 0);
	void *plain = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(plain, nullptr);
	EXPECT_NE(virt_to_head_page(plain), rslab);
	EXPECT_FALSE(PageActive(virt_to_head_page(plain)));
	objs.push_back(plain);
	for (void *p : objs)
		kmem_cache_free(s, p);
	kmem_cache_destroy(s);
}

// A request with zone or unknown bits is fixed up, loudly, and still served.
TEST_F(Slub, UnexpectedGfpIsReportedAndFixedUp)
{
	struct kmem_cache *s = kmem_cache_create("badgfp", 64, 0, 0, nullptr);
	ASSERT_NE(s, nullptr);
	gfp_t invalid = __GFP_HIGHMEM | 0x10000000U, fixed = GFP_KERNEL;
	char want[160];
	snprintf(want, sizeof(want), "Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n",
		 invalid, &invalid, fixed, &fixed);
	::testing::internal::CaptureStderr();
	void *p = kmem_cache_alloc(s, GFP_KERNEL | invalid);
	std::string log = ::testing::internal::GetCapturedStderr();
	ASSERT_NE(p, nullptr);
	EXPECT_NE(log.find(std::string("] ") + want), std::string::npos) << log;
	EXPECT_NE(log.find("Call trace:"), std::string::npos) << log;
	kmem_cache_free(s, p);
	kmem_cache_destroy(s);
}

struct kmem_seen {
	std::string event;
	const void *ptr;
	size_t req, alloc;
	gfp_t gfp;
	unsigned long site;
};
std::vector<kmem_seen> kmem_events;
bool kmem_recording;

void kmem_alloc_probe(void *data, unsigned long site, const void *ptr, size_t req, size_t alloc, gfp_t gfp)
{
	if (kmem_recording)
		kmem_events.push_back({(const char *)data, ptr, req, alloc, gfp, site});
}

void kmem_free_probe(void *data, unsigned long site, const void *ptr)
{
	if (kmem_recording)
		kmem_events.push_back({(const char *)data, ptr, 0, 0, 0, site});
}

// The call site every event below must name.
noinline void kmem_traced_calls(struct kmem_cache *s, void **small, void **large, void **obj)
{
	*small = kmalloc(100, GFP_KERNEL);
	*large = kmalloc(8193, GFP_KERNEL | __GFP_ZERO);
	*obj = kmem_cache_alloc(s, GFP_NOWAIT);
	kfree(*small);
	kfree(*large);
	kmem_cache_free(s, *obj);
	// No tail call: the last free must return here too.
	asm volatile("" ::: "memory");
}

// Probes see each allocation and its free once, with the sizes and flags of the request and
// the caller as the call site.
TEST_F(Slub, KmemEventsSeeAllocationsAndFrees)
{
	char km[] = "kmalloc", kc[] = "kmem_cache_alloc", kf[] = "kfree", kcf[] = "kmem_cache_free";
	kmem_events.clear();
	ASSERT_EQ(register_trace_kmalloc(kmem_alloc_probe, km), 0);
	ASSERT_EQ(register_trace_kmem_cache_alloc(kmem_alloc_probe, kc), 0);
	ASSERT_EQ(register_trace_kfree(kmem_free_probe, kf), 0);
	ASSERT_EQ(register_trace_kmem_cache_free(kmem_free_probe, kcf), 0);
	struct kmem_cache *s = kmem_cache_create("traced", 100, 0, 0, nullptr);
	void *small, *large, *obj;
	// Probes record only here: the registrations themselves allocate.
	kmem_recording = true;
	kmem_traced_calls(s, &small, &large, &obj);
	kmem_recording = false;
	unregister_trace_kmalloc(kmem_alloc_probe, km);
	unregister_trace_kmem_cache_alloc(kmem_alloc_probe, kc);
	unregister_trace_kfree(kmem_free_probe, kf);
	unregister_trace_kmem_cache_free(kmem_free_probe, kcf);

	const kmem_seen want[] = {
		{"kmalloc", small, 100, 128, GFP_KERNEL, 0},
		{"kmalloc", large, 8193, 16384, GFP_KERNEL | __GFP_ZERO, 0},
		{"kmem_cache_alloc", obj, 100, s->size, GFP_NOWAIT, 0},
		{"kfree", small, 0, 0, 0, 0},
		{"kfree", large, 0, 0, 0, 0},
		{"kmem_cache_free", obj, 0, 0, 0, 0},
	};
	kmem_cache_destroy(s);
	ASSERT_EQ(kmem_events.size(), std::size(want));
	const unsigned long fn = (unsigned long)&kmem_traced_calls;
	for (size_t i = 0; i < std::size(want); i++) {
		const kmem_seen &got = kmem_events[i];
		EXPECT_EQ(got.event, want[i].event) << i;
		EXPECT_EQ(got.ptr, want[i].ptr) << i;
		EXPECT_EQ(got.req, want[i].req) << i;
		EXPECT_EQ(got.alloc, want[i].alloc) << i;
		EXPECT_EQ(got.gfp, want[i].gfp) << i;
		EXPECT_TRUE(got.site > fn && got.site < fn + 2048) << i << " " << std::hex << got.site << " " << fn;
	}
}

using SlubDeath = Slub;

TEST_F(SlubDeath, ImmediateDoubleFreeStops)
{
	EXPECT_DEATH(
		{
			void *p = kmalloc(64, GFP_KERNEL);
			kfree(p);
			kfree(p);
		},
		"");
}

TEST_F(SlubDeath, ReadAfterFreeIsCaught)
{
	EXPECT_DEATH(
		{
			volatile char *p = (volatile char *)kmalloc(64, GFP_KERNEL);
			kfree((void *)p);
			(void)p[20];
		},
		"use-after-poison|use-after-free");
}

} // namespace
