// Shrinkers: the scan arithmetic of one pass (priority, seeks, batches, deferred work, the
// kswapd exemption), registration and ids, the cgroup walk and its bitmap, and the
// list-LRU's placement, counting and walks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../drivers/of/tests/of_fixture.h"
#include "page_alloc_fixture.h"
#include <ombri/list_lru.h>
#include <ombri/memcontrol.h>
#include <ombri/reclaim.h>
#include <ombri/shrinker.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/vmstat.h>
#include <trace/events/vmscan.h>

using namespace page_alloc_test;

namespace {

// A cache of `objects` objects whose scan frees what it is asked to, recording each request.
struct fake_cache {
	struct shrinker shr = {};
	unsigned long objects = 0;
	std::vector<unsigned long> calls;
	// What the scan reports as really scanned (~0: as asked); SHRINK_STOP from the scan.
	unsigned long report_scanned = ~0UL;
	bool stop = false;
	bool empty = false; // count answers SHRINK_EMPTY

	static fake_cache *of(struct shrinker *s) { return container_of(s, fake_cache, shr); }
	static unsigned long count(struct shrinker *s, struct shrink_control *sc)
	{
		fake_cache *c = of(s);
		return c->empty ? SHRINK_EMPTY : c->objects;
	}
	static unsigned long scan(struct shrinker *s, struct shrink_control *sc)
	{
		fake_cache *c = of(s);
		c->calls.push_back(sc->nr_to_scan);
		if (c->stop)
			return SHRINK_STOP;
		if (c->report_scanned != ~0UL)
			sc->nr_scanned = c->report_scanned;
		unsigned long n = sc->nr_scanned < c->objects ? sc->nr_scanned : c->objects;
		c->objects -= n;
		return n;
	}
	fake_cache(unsigned long n, int seeks, unsigned flags = 0)
	{
		objects = n;
		shr.count_objects = count;
		shr.scan_objects = scan;
		shr.seeks = seeks;
		shr.flags = flags;
	}
	long deferred() { return atomic_long_read(&shr.nr_deferred[0]); }
	unsigned long scanned()
	{
		unsigned long s = 0;
		for (auto n : calls)
			s += n;
		return s;
	}
};

struct as_kswapd {
	as_kswapd() { current->flags |= PF_KSWAPD; }
	~as_kswapd() { current->flags &= ~PF_KSWAPD; }
};

class Shrinker : public slab_boot {};

unsigned long one_pass(fake_cache &c, int priority)
{
	struct shrink_control sc = { .gfp_mask = GFP_KERNEL, .nid = 0 };
	return shrink_one_shrinker(&sc, &c.shr, priority);
}

// One pass of one shrinker: the number handed to each scan call and what is carried over.
struct pass_case {
	const char *what;
	unsigned long objects;
	int seeks;
	int priority;
	long deferred_before;
	bool kswapd;
	std::vector<unsigned long> calls;
	long deferred_after;
};

// The scanned-object events of every CPU.
static long slabs_scanned()
{
	unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return (long)events[SLABS_SCANNED];
}

TEST_F(Shrinker, PassArithmetic)
{
	const pass_case cases[] = {
		// seeks 0: delta is half the cache at any priority; whole batches while the rest
		// (116) is below both a batch and the cache, and the rest is carried over.
		{ "seeks0 prio12", 1000, 0, 12, 0, false, { 128, 128, 128 }, 116 },
		{ "seeks0 prio0", 1000, 0, 0, 0, false, { 128, 128, 128 }, 116 },
		// ((8192 >> 12) * 4) / 2 = 4: nothing for a direct reclaimer, 4 for kswapd.
		{ "prio12 direct", 8192, 2, 12, 0, false, {}, 4 },
		{ "prio12 kswapd", 8192, 2, 12, 0, true, { 4 }, 0 },
		// A big carried-over count with a small delta scans at most half the cache (500).
		{ "deferred capped at half", 1000, 2, 12, 100000, false, { 128, 128, 128 }, 100000 - 384 },
		// A delta of at least a quarter of the cache is capped only at twice the cache
		// (200 of 1200); kswapd scans the last part batch too.
		{ "capped at twice", 100, 2, 0, 1000, true, { 128, 72 }, 1000 },
		// The target (96) covers the cache (64): a direct reclaimer scans it in one call.
		{ "whole cache", 64, 0, 0, 64, false, { 96 }, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake_cache fc(c.objects, c.seeks);
		ASSERT_EQ(register_shrinker(&fc.shr), 0);
		atomic_long_set(&fc.shr.nr_deferred[0], c.deferred_before);
		{
			as_kswapd *k = c.kswapd ? new as_kswapd : nullptr;
			one_pass(fc, c.priority);
			delete k;
		}
		EXPECT_EQ(fc.calls, c.calls);
		EXPECT_EQ(fc.deferred(), c.deferred_after);
		unregister_shrinker(&fc.shr);
		EXPECT_EQ(fc.shr.nr_deferred, nullptr);
	}
}

// A scan that says it looked at nothing, without SHRINK_STOP, used to keep the pass spinning
// on the same total for ever; the pass now ends and the work stays deferred. SHRINK_STOP
// ends it as well, with everything carried over.
TEST_F(Shrinker, ScanThatMakesNoProgressEndsThePass)
{
	for (bool stop : { false, true }) {
		SCOPED_TRACE(stop ? "SHRINK_STOP" : "nr_scanned 0");
		fake_cache fc(1000, 0);
		fc.stop = stop;
		fc.report_scanned = 0;
		ASSERT_EQ(register_shrinker(&fc.shr), 0);
		long before = slabs_scanned();
		EXPECT_EQ(one_pass(fc, 0), 0u);
		EXPECT_EQ(fc.calls.size(), 1u);
		EXPECT_EQ(fc.deferred(), 500);
		EXPECT_EQ(slabs_scanned(), before);
		unregister_shrinker(&fc.shr);
	}
}

TEST_F(Shrinker, ScannedObjectsAreCounted)
{
	fake_cache fc(1000, 0);
	ASSERT_EQ(register_shrinker(&fc.shr), 0);
	long before = slabs_scanned();
	EXPECT_EQ(one_pass(fc, 0), 384u);
	EXPECT_EQ(slabs_scanned() - before, 384);
	unregister_shrinker(&fc.shr);
}

// Deferred work near the top of a long overflows with the new delta: the pass scans the
// cache's size instead, says so, and keeps the old carried-over count.
TEST_F(Shrinker, NegativeTotalIsReplacedByTheCacheSize)
{
	fake_cache fc(256, 0);
	ASSERT_EQ(register_shrinker(&fc.shr), 0);
	atomic_long_set(&fc.shr.nr_deferred[0], LONG_MAX);
	of_test::log_capture log;
	one_pass(fc, 0);
	std::string text = log.text();
	EXPECT_NE(text.find("vmscan: shrink_slab: "), std::string::npos) << text;
	EXPECT_NE(text.find(" negative objects to delete nr=-"), std::string::npos) << text;
	// total 256 = the cache: one batch, as the rest (128) is below both a batch and the
	// cache; LONG_MAX - 128 carried over.
	EXPECT_EQ(fc.calls, (std::vector<unsigned long>{ 128 }));
	EXPECT_EQ(fc.deferred(), LONG_MAX - 128);
	unregister_shrinker(&fc.shr);
}

// Only registered shrinkers are visited, in registration order; an empty one counts as 0;
// trace events carry what the pass computed.
struct trace_rec {
	std::vector<std::string> starts;
	std::vector<long> new_scan;
};
void start_probe(void *data, struct shrinker *shr, struct shrink_control *sc, long nr, unsigned long items,
		 unsigned long long delta, unsigned long total, int prio)
{
	((trace_rec *)data)->starts.push_back(std::to_string(items) + "/" + std::to_string(delta) + "/" +
					      std::to_string(total));
}
void end_probe(void *data, struct shrinker *shr, int nid, int ret, long unused, long new_scan, long total)
{
	((trace_rec *)data)->new_scan.push_back(new_scan);
}

TEST_F(Shrinker, ShrinkSlabVisitsTheRegistry)
{
	fake_cache a(1000, 0), b(0, 2), c(512, 0), never(4096, 0);
	b.empty = true;
	ASSERT_EQ(register_shrinker(&a.shr), 0);
	ASSERT_EQ(register_shrinker(&b.shr), 0);
	ASSERT_EQ(register_shrinker(&c.shr), 0);
	trace_rec rec;
	ASSERT_EQ(register_trace_mm_shrink_slab_start(start_probe, &rec), 0);
	ASSERT_EQ(register_trace_mm_shrink_slab_end(end_probe, &rec), 0);
	EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, NULL, 0), 384u + 128u);
	unregister_trace_mm_shrink_slab_start(start_probe, &rec);
	unregister_trace_mm_shrink_slab_end(end_probe, &rec);
	EXPECT_EQ(rec.starts, (std::vector<std::string>{ "1000/500/500", "512/256/256" }));
	EXPECT_EQ(rec.new_scan, (std::vector<long>{ 116, 128 }));
	EXPECT_TRUE(never.calls.empty());
	// Unregistering a shrinker that never registered changes nothing.
	unregister_shrinker(&never.shr);
	free_prealloced_shrinker(&never.shr);
	for (auto *f : { &a, &b, &c })
		unregister_shrinker(&f->shr);
	EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, NULL, 0), 0u);
}

// drop_slab repeats rounds until one frees 10 objects or fewer.
TEST_F(Shrinker, DropSlabRunsUntilARoundFreesTenOrFewer)
{
	fake_cache a(1000, 0);
	ASSERT_EQ(register_shrinker(&a.shr), 0);
	drop_slab();
	// Priority 0, seeks 0: rounds free 384 (116 deferred), 384 (40), 128 (28), then the
	// fourth's target of 80 is below a batch and the cache (104): it frees nothing.
	EXPECT_EQ(a.calls, std::vector<unsigned long>(7, 128));
	EXPECT_EQ(a.objects, 104u);
	EXPECT_EQ(a.deferred(), 80);
	unregister_shrinker(&a.shr);
}

// Cgroup-aware shrinkers get the lowest free id; the limit only grows.
TEST_F(Shrinker, IdsAreReusedAndTheLimitGrows)
{
	fake_cache a(0, 2, SHRINKER_MEMCG_AWARE), b(0, 2, SHRINKER_MEMCG_AWARE), c(0, 2, SHRINKER_MEMCG_AWARE);
	{
		// Publishing replaces the reservation marker in the id map without complaint.
		of_test::log_capture log;
		ASSERT_EQ(register_shrinker(&a.shr), 0);
		EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
	}
	ASSERT_EQ(prealloc_shrinker(&b.shr), 0);
	int first = a.shr.id;
	EXPECT_EQ(b.shr.id, first + 1);
	EXPECT_EQ(shrinker_id_limit, first + 2);
	free_prealloced_shrinker(&b.shr);
	EXPECT_EQ(b.shr.nr_deferred, nullptr);
	ASSERT_EQ(register_shrinker(&c.shr), 0);
	EXPECT_EQ(c.shr.id, first + 1);
	unregister_shrinker(&a.shr);
	unregister_shrinker(&c.shr);
	EXPECT_EQ(shrinker_id_limit, first + 2);
}

// A memory cgroup's record as reclaim and the list-LRU read it: its kernel-memory index,
// whether it is online, its shrinker bitmap.
struct mem_cgroup cgroup_record(int kmemcg_id, bool online, unsigned long *shrinker_map)
{
	struct mem_cgroup memcg = {};
	memcg.kmemcg_id = kmemcg_id;
	memcg.css.flags = online ? CSS_ONLINE : 0;
	memcg.shrinker_map = shrinker_map;
	return memcg;
}

// Cgroup reclaim visits only the shrinkers whose bit is set; an empty one loses its bit,
// a missing id is cleared; without kernel-memory accounting only non-slab shrinkers run.
TEST_F(Shrinker, CgroupReclaimFollowsTheBitmap)
{
	unsigned long map[2] = {};
	struct mem_cgroup root = cgroup_record(-1, true, nullptr);
	struct mem_cgroup child = cgroup_record(0, true, map);
	fake_cache full(1000, 0, SHRINKER_MEMCG_AWARE | SHRINKER_NONSLAB);
	fake_cache empty(0, 0, SHRINKER_MEMCG_AWARE | SHRINKER_NONSLAB);
	fake_cache slab(1000, 0, SHRINKER_MEMCG_AWARE);
	fake_cache gone(1000, 0, SHRINKER_MEMCG_AWARE);
	empty.empty = true;
	for (auto *f : { &full, &empty, &slab, &gone })
		ASSERT_EQ(register_shrinker(&f->shr), 0);
	int gone_id = gone.shr.id;
	unregister_shrinker(&gone.shr);
	for (auto *f : { &full, &empty, &slab })
		set_bit((unsigned long)f->shr.id, map);
	set_bit((unsigned long)gone_id, map);

	root_mem_cgroup = &root;
	EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, &child, 0), 384u);
	EXPECT_TRUE(test_bit((unsigned long)full.shr.id, map));
	EXPECT_FALSE(test_bit((unsigned long)empty.shr.id, map));
	EXPECT_TRUE(test_bit((unsigned long)slab.shr.id, map));
	EXPECT_FALSE(test_bit((unsigned long)gone_id, map));
	EXPECT_TRUE(slab.calls.empty());

	memcg_kmem_online = true;
	EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, &child, 0), 384u + 384u);
	memcg_kmem_online = false;
	// An offline cgroup is not reclaimed.
	child.css.flags &= ~CSS_ONLINE;
	EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, &child, 0), 0u);
	root_mem_cgroup = nullptr;
	for (auto *f : { &full, &empty, &slab })
		unregister_shrinker(&f->shr);
}

// --- list-LRU ---

struct item {
	struct list_head lru;
	int id;
	enum lru_status verdict;
	int visits;
};

enum lru_status by_verdict(struct list_head *l, struct list_lru_one *list, spinlock_t *lock, void *arg)
{
	item *it = container_of(l, item, lru);
	it->visits++;
	if (it->verdict == LRU_REMOVED || it->verdict == LRU_REMOVED_RETRY)
		list_lru_isolate(list, l);
	if (it->verdict == LRU_REMOVED_RETRY || it->verdict == LRU_RETRY) {
		spin_unlock(lock);
		spin_lock(lock);
	}
	return it->verdict;
}

std::vector<int> order(struct list_lru *lru)
{
	std::vector<int> ids;
	item *it;
	list_for_each_entry(it, &lru->node[0].lru.list, lru)
		ids.push_back(it->id);
	return ids;
}

class ListLru : public slab_boot {
protected:
	struct list_lru lru = {};
	item items[6] = {};
	void SetUp() override
	{
		slab_boot::SetUp();
		ASSERT_EQ(list_lru_init(&lru), 0);
		for (int i = 0; i < 6; i++) {
			INIT_LIST_HEAD(&items[i].lru);
			items[i].id = i;
			items[i].verdict = LRU_SKIP;
		}
	}
	void TearDown() override
	{
		list_lru_destroy(&lru);
		slab_boot::TearDown();
	}
	void add_all()
	{
		for (auto &it : items)
			ASSERT_TRUE(list_lru_add(&lru, &it.lru));
	}
};

TEST_F(ListLru, AddAndDeleteKeepCounts)
{
	EXPECT_TRUE(list_lru_add(&lru, &items[0].lru));
	EXPECT_TRUE(list_lru_add(&lru, &items[1].lru));
	// Already on a list: refused, no count changes.
	EXPECT_FALSE(list_lru_add(&lru, &items[0].lru));
	EXPECT_EQ(list_lru_count(&lru), 2u);
	EXPECT_EQ(list_lru_count_one(&lru, 0, NULL), 2u);
	EXPECT_TRUE(list_lru_del(&lru, &items[0].lru));
	EXPECT_FALSE(list_lru_del(&lru, &items[0].lru));
	EXPECT_EQ(list_lru_count_node(&lru, 0), 1u);
	EXPECT_TRUE(list_empty(&items[0].lru));
	EXPECT_TRUE(list_lru_del(&lru, &items[1].lru));
	EXPECT_EQ(list_lru_count(&lru), 0u);
}

// Each verdict's effect on the order, the counts and the budget.
TEST_F(ListLru, WalkVerdicts)
{
	add_all();
	items[1].verdict = LRU_REMOVED;
	items[2].verdict = LRU_ROTATE;
	items[4].verdict = LRU_REMOVED;
	unsigned long budget = 10;
	EXPECT_EQ(list_lru_walk_one(&lru, 0, NULL, by_verdict, NULL, &budget), 2u);
	// The walk saw 0..5 once each (the rotated one reappears at the tail: visited again).
	EXPECT_EQ(order(&lru), (std::vector<int>{ 0, 3, 5, 2 }));
	EXPECT_EQ(budget, 10u - 7u);
	EXPECT_EQ(list_lru_count(&lru), 4u);
	EXPECT_EQ(lru.node[0].lru.nr_items, 4);

	// A removal that dropped the lock restarts from the head.
	items[3].verdict = LRU_REMOVED_RETRY;
	budget = 3;
	for (auto &it : items)
		it.visits = 0;
	EXPECT_EQ(list_lru_walk_node(&lru, 0, by_verdict, NULL, &budget), 1u);
	EXPECT_EQ(items[0].visits, 2);
	EXPECT_EQ(order(&lru), (std::vector<int>{ 0, 5, 2 }));
	EXPECT_EQ(list_lru_count(&lru), 3u);
}

// A callback that asks for a restart on every item ends when the budget does.
TEST_F(ListLru, RetryOnEveryItemEndsWithTheBudget)
{
	add_all();
	for (auto &it : items)
		it.verdict = LRU_RETRY;
	unsigned long budget = 25;
	EXPECT_EQ(list_lru_walk_one_irq(&lru, 0, NULL, by_verdict, NULL, &budget), 0u);
	EXPECT_EQ(budget, 0u);
	EXPECT_EQ(items[0].visits, 25);
	EXPECT_EQ(list_lru_count(&lru), 6u);
}

// The shrinker-facing forms take node, cgroup and budget from the control.
TEST_F(ListLru, ShrinkFormsUseTheControl)
{
	add_all();
	for (auto &it : items)
		it.verdict = LRU_REMOVED;
	struct shrink_control sc = { .gfp_mask = GFP_KERNEL, .nid = 0, .nr_to_scan = 4 };
	EXPECT_EQ(list_lru_shrink_count(&lru, &sc), 6u);
	EXPECT_EQ(list_lru_shrink_walk(&lru, &sc, by_verdict, NULL), 4u);
	EXPECT_EQ(sc.nr_to_scan, 0u);
	EXPECT_EQ(list_lru_walk(&lru, by_verdict, NULL, 100), 2u);
	EXPECT_EQ(list_lru_count(&lru), 0u);
}

// A cgroup-aware list-LRU grows with the index space; draining an empty cgroup changes no
// count and sets no bit; destroy is safe twice (as after a failed init).
TEST_F(ListLru, CgroupListsGrowAndDrain)
{
	struct list_lru mlru = {};
	fake_cache fc(0, 2, SHRINKER_MEMCG_AWARE);
	ASSERT_EQ(register_shrinker(&fc.shr), 0);
	ASSERT_EQ(list_lru_init_memcg(&mlru, &fc.shr), 0);
	EXPECT_EQ(mlru.shrinker_id, fc.shr.id);
	down_write(&memcg_cache_ids_sem);
	ASSERT_EQ(memcg_update_all_list_lrus(4), 0);
	memcg_nr_cache_ids = 4;
	up_write(&memcg_cache_ids_sem);

	unsigned long map[1] = {};
	struct mem_cgroup parent = cgroup_record(1, true, map);
	struct mem_cgroup child = cgroup_record(3, true, nullptr);
	EXPECT_EQ(list_lru_count_one(&mlru, 0, &child), 0u);
	ASSERT_TRUE(list_lru_add(&mlru, &items[0].lru)); // charged to nobody: the node's list
	memcg_drain_all_list_lrus(3, &parent);
	EXPECT_EQ(list_lru_count_one(&mlru, 0, &parent), 0u);
	EXPECT_EQ(list_lru_count_one(&mlru, 0, NULL), 1u);
	EXPECT_EQ(map[0], 0u);
	unsigned long budget = 10;
	EXPECT_EQ(list_lru_walk_node(&mlru, 0, by_verdict, NULL, &budget), 0u);
	EXPECT_EQ(budget, 9u);
	ASSERT_TRUE(list_lru_del(&mlru, &items[0].lru));

	list_lru_destroy(&mlru);
	EXPECT_EQ(mlru.node, nullptr);
	EXPECT_EQ(mlru.shrinker_id, -1);
	list_lru_destroy(&mlru);
	memcg_nr_cache_ids = 0;
	unregister_shrinker(&fc.shr);
}

} // namespace
