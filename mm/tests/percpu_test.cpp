#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "page_alloc_fixture.h"
#include "../../lib/tests/console_text.h"
#include <asm/host.h>
#include <ombri/bitmap.h>
#include <ombri/cpumask.h>
#include <ombri/percpu.h>
#include <ombri/workqueue.h>
#include <ombri/slab.h>
#include <ombri/slub_def.h>
#include <ombri/string.h>

#include "../percpu_internal.h"

using namespace page_alloc_test;

DEFINE_PER_CPU(long, percpu_test_counter);

namespace {

constexpr unsigned kCpus = 4;

// Memory, the slab allocator and four possible CPUs, as boot leaves them; the balance
// work runs when queued (the work queue runs items at once).
class Percpu : public slab_boot {
protected:
	static int chunk_count()
	{
		int n = 0;
		for (int i = 0; i < percpu_slot_count; i++) {
			struct pcpu_chunk_rec *c;
			list_for_each_entry(c, &percpu_slots[i], slot_link)
				n++;
		}
		return n;
	}

	// The hints of every chunk against its bitmap: each block's edges and largest run are
	// what the bitmap holds; the chunk's largest run is free and at most the true one (a
	// small free next to a block edge may leave it short until the next rebuild), and the
	// whole map when the chunk is empty.
	static void check_hints()
	{
		for (int i = 0; i < percpu_slot_count; i++) {
			struct pcpu_chunk_rec *c;
			list_for_each_entry(c, &percpu_slots[i], slot_link) {
				int bits = pcpu_chunk_map_bits(c), best = 0, run = 0, free_bits = 0;
				for (int b = 0; b < bits; b++) {
					bool used = test_bit((unsigned long)b, c->alloc_bits);
					run = used ? 0 : run + 1;
					free_bits += !used;
					best = best > run ? best : run;
				}
				ASSERT_LE(c->chunk_hints.contig_len, best);
				for (int b = 0; b < c->chunk_hints.contig_len; b++)
					ASSERT_FALSE(test_bit((unsigned long)(c->chunk_hints.contig_start + b), c->alloc_bits));
				if (free_bits == bits)
					ASSERT_EQ(c->chunk_hints.contig_len, bits);
				ASSERT_EQ(c->free_byte_count, free_bits * 4);
				// A chunk that failed a request from a low slot waits in slot 0.
				ASSERT_TRUE(pcpu_chunk_slot(c) == i || i == 0) << pcpu_chunk_slot(c) << " in " << i;
				for (int blk = 0; blk < c->unit_page_count; blk++) {
					const struct pcpu_block_hints *h = &c->block_hints[blk];
					int base = blk * 1024, lead = 0, trail = 0, big = 0;
					run = 0;
					while (lead < 1024 && !test_bit((unsigned long)(base + lead), c->alloc_bits))
						lead++;
					while (trail < 1024 && !test_bit((unsigned long)(base + 1023 - trail), c->alloc_bits))
						trail++;
					for (int b = 0; b < 1024; b++) {
						run = test_bit((unsigned long)(base + b), c->alloc_bits) ? 0 : run + 1;
						big = big > run ? big : run;
					}
					ASSERT_EQ(h->free_at_start, lead) << "block " << blk;
					ASSERT_EQ(h->free_at_end, trail) << "block " << blk;
					ASSERT_EQ(h->contig_len, big) << "block " << blk;
				}
			}
		}
	}
};

TEST_F(Percpu, IllegalRequestsAreRefused)
{
	struct Case {
		size_t size, align;
		const char *text;
	} cases[] = {
		{0, 4, "illegal size (0) or align (4) for percpu allocation"},
		{32772, 4, "illegal size (32772) or align (4) for percpu allocation"},
		{8, 8192, "illegal size (8) or align (8192) for percpu allocation"},
		{8, 24, "illegal size (8) or align (24) for percpu allocation"},
	};
	for (const auto &c : cases) {
		testing::internal::CaptureStderr();
		EXPECT_EQ(__alloc_percpu(c.size, c.align), nullptr);
		std::string out = console_text::without_prefixes(testing::internal::GetCapturedStderr());
		EXPECT_NE(out.find(c.text), std::string::npos) << out;

		testing::internal::CaptureStderr();
		EXPECT_EQ(__alloc_percpu_gfp(c.size, c.align, GFP_KERNEL | __GFP_NOWARN), nullptr);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	}
	// The largest request and the largest alignment are served.
	void *big = __alloc_percpu(32768, 4096);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ((unsigned long)per_cpu_ptr(big, 1) % 4096, 0u);
	free_percpu(big);
}

TEST_F(Percpu, SmallRequestsAreRoundedAndAligned)
{
	char *a = (char *)__alloc_percpu(1, 1);
	char *b = (char *)__alloc_percpu(1, 1);
	ASSERT_TRUE(a && b);
	EXPECT_EQ((unsigned long)a % 4, 0u);
	// Where the first ones land depends on the holes the static variables leave; a run of
	// them shows the unit: the closest two are exactly 4 bytes apart.
	char *more[8];
	long closest = LONG_MAX;
	for (int i = 0; i < 8; i++) {
		more[i] = (char *)__alloc_percpu(1, 1);
		ASSERT_NE(more[i], nullptr);
		EXPECT_EQ((unsigned long)more[i] % 4, 0u);
		auto nearer = [&](const char *other) {
			long d = std::abs(more[i] - other);
			closest = d < closest ? d : closest;
		};
		nearer(a);
		nearer(b);
		for (int j = 0; j < i; j++)
			nearer(more[j]);
	}
	if (std::abs(b - a) < closest)
		closest = std::abs(b - a);
	EXPECT_EQ(closest, 4);
	for (char *m : more)
		free_percpu(m);
	void *c = __alloc_percpu(8, 16);
	for (unsigned cpu = 0; cpu < kCpus; cpu++)
		EXPECT_EQ((unsigned long)per_cpu_ptr(c, cpu) % 16, 0u);
	// Freeing gives back exactly the area: the neighbour keeps its bytes.
	*(char *)per_cpu_ptr(b, 2) = 0x5a;
	free_percpu(a);
	EXPECT_EQ(*(char *)per_cpu_ptr(b, 2), 0x5a);
	char *again = (char *)__alloc_percpu(4, 4);
	EXPECT_EQ(again, a);
	free_percpu(again);
	free_percpu(b);
	free_percpu(c);
	check_hints();
}

// Static variables: a copy per CPU, this CPU's reached through its offset.
TEST_F(Percpu, StaticVariablesHaveOneCopyPerCpu)
{
	std::set<long *> copies;
	for (unsigned cpu = 0; cpu < kCpus; cpu++) {
		per_cpu(percpu_test_counter, cpu) = 100 + cpu;
		copies.insert(&per_cpu(percpu_test_counter, cpu));
		unsigned long canonical = 0;
		EXPECT_TRUE(__is_kernel_percpu_address((unsigned long)&per_cpu(percpu_test_counter, cpu), &canonical));
		EXPECT_EQ(canonical, (unsigned long)&per_cpu(percpu_test_counter, 0));
	}
	EXPECT_EQ(copies.size(), kCpus);
	EXPECT_FALSE(is_kernel_percpu_address((unsigned long)&copies));
	std::thread t([] {
		host_play_cpu(2);
		EXPECT_EQ(__this_cpu_read(percpu_test_counter), 102);
		__this_cpu_inc(percpu_test_counter);
		EXPECT_EQ(this_cpu_ptr(&percpu_test_counter), &per_cpu(percpu_test_counter, 2));
	});
	t.join();
	EXPECT_EQ(per_cpu(percpu_test_counter, 2), 103);
	EXPECT_EQ(per_cpu(percpu_test_counter, 1), 101);
}

// Random sizes and alignments until several chunks exist; then most are freed, the
// balance work gives the surplus free chunks back, and the survivors stay intact.
TEST_F(Percpu, RandomAreasAreDistinctAlignedAndZeroedAcrossChunks)
{
	pcpu_enable_async_work();
	std::mt19937 rng(1234);
	struct Area {
		char *ptr;
		size_t size, align;
		unsigned char tag;
	};
	std::vector<Area> areas;
	unsigned char tag = 1;
	unsigned long free_before = zone_page_state(normal_zone(), NR_FREE_PAGES);

	auto alloc_some = [&](int n) {
		for (int i = 0; i < n; i++) {
			size_t size = 1 + rng() % (rng() % 8 ? 256 : 4096);
			size_t align = 1UL << (rng() % 9);
			char *p = (char *)__alloc_percpu(size, align);
			ASSERT_NE(p, nullptr) << size << " " << align;
			for (unsigned cpu = 0; cpu < kCpus; cpu++) {
				char *q = per_cpu_ptr(p, cpu);
				ASSERT_EQ((unsigned long)q % align, 0u);
				for (size_t k = 0; k < size; k++)
					ASSERT_EQ(q[k], 0) << "byte " << k << " of cpu " << cpu;
				memset(q, tag + cpu, size);
			}
			areas.push_back({p, size, align, tag});
			tag = (unsigned char)(tag % 200 + 1);
		}
	};
	auto check_all = [&] {
		std::map<char *, size_t> spans;
		for (const Area &a : areas)
			for (unsigned cpu = 0; cpu < kCpus; cpu++) {
				char *q = per_cpu_ptr(a.ptr, cpu);
				for (size_t k = 0; k < a.size; k++)
					ASSERT_EQ((unsigned char)q[k], (unsigned char)(a.tag + cpu));
				spans[q] = a.size;
			}
		char *end = nullptr;
		for (auto &[start, size] : spans) {
			ASSERT_LE(end, start);
			end = start + size;
		}
	};

	alloc_some(400);
	ASSERT_GE(chunk_count(), 3);
	check_all();
	check_hints();
	int peak = chunk_count();

	// Only the first chunk's areas survive: every later chunk becomes free, and all but
	// one of those go back with their pages.
	unsigned long first_lo = (unsigned long)percpu_first_chunk->base_addr;
	unsigned long first_hi = first_lo + (unsigned long)percpu_unit_size;
	std::shuffle(areas.begin(), areas.end(), rng);
	std::vector<Area> kept;
	for (const Area &a : areas) {
		unsigned long at = (unsigned long)per_cpu_ptr(a.ptr, 0) - pcpu_unit_offsets[0];
		if (at >= first_lo && at < first_hi)
			kept.push_back(a);
		else
			free_percpu(a.ptr);
	}
	areas = kept;
	ASSERT_FALSE(areas.empty());
	run_queued_work(&percpu_balance_work);
	check_all();
	check_hints();
	EXPECT_EQ(chunk_count(), 2);
	EXPECT_LT(chunk_count(), peak);

	alloc_some(200);
	check_all();
	check_hints();
	for (const Area &a : areas)
		free_percpu(a.ptr);
	areas.clear();
	run_queued_work(&percpu_balance_work);
	check_hints();
	// At most one free chunk stays, with the few empty pages the balance work keeps.
	EXPECT_LE(chunk_count(), 2);
	EXPECT_LE(free_before - zone_page_state(normal_zone(), NR_FREE_PAGES),
		  (unsigned long)(kCpus * percpu_unit_pages + 64));
}

// An atomic request finds no populated room: it fails, says so, and the balance work
// populates pages so that the next one succeeds.
TEST_F(Percpu, AtomicRequestsUseOnlyPopulatedPages)
{
	std::vector<void *> fill;
	while (percpu_first_chunk->free_byte_count >= 1024)
		fill.push_back(__alloc_percpu(1024, 4));
	EXPECT_EQ(__alloc_percpu_gfp(1024, 4, GFP_ATOMIC), nullptr);
	EXPECT_TRUE(percpu_atomic_failed);

	pcpu_enable_async_work();
	EXPECT_EQ(__alloc_percpu_gfp(1024, 4, GFP_ATOMIC), nullptr);
	// The balance work runs in a worker's task context, not in the failing caller's.
	run_queued_work(&percpu_balance_work);
	EXPECT_FALSE(percpu_atomic_failed);
	EXPECT_GE(percpu_empty_pop_pages, 4);
	void *p = __alloc_percpu_gfp(1024, 4, GFP_ATOMIC);
	ASSERT_NE(p, nullptr);
	EXPECT_NE(per_cpu_ptr_to_phys(per_cpu_ptr(p, 3)), 0u);
	free_percpu(p);
	for (void *q : fill)
		free_percpu(q);
	check_hints();
}

TEST_F(Percpu, FailedSleepingRequestsWarnTenTimes)
{
	// No page can be had for a new chunk's units.
	std::vector<void *> fill;
	while (percpu_first_chunk->free_byte_count >= 4096)
		fill.push_back(__alloc_percpu(4096, 4));
	std::vector<struct page *> hog;
	while (struct page *pg = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0))
		hog.push_back(pg);
	testing::internal::CaptureStderr();
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(__alloc_percpu(4096, 4), nullptr);
	std::string out = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	size_t n = 0;
	for (size_t at = 0; (at = out.find("percpu: allocation failed, size=4096 align=4 atomic=0, ", at)) != std::string::npos; at++)
		n++;
	EXPECT_EQ(n, 10u);
	EXPECT_NE(out.find("percpu: limit reached, disable warning"), std::string::npos);
	for (struct page *pg : hog)
		__free_page(pg);
	for (void *q : fill)
		free_percpu(q);
}

} // namespace
