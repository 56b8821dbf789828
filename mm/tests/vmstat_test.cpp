// The memory counters: per-CPU thresholds, the fold of a difference that crosses one, the
// vmstat report's values, and the fragmentation index.
#include "page_alloc_fixture.h"

#include <cstring>
#include <string>

#include <ombri/vmstat.h>
#include <ombri/writeback.h>

using namespace page_alloc_test;

namespace {

// Plants thresholds, differences and event counts straight into per-CPU slots and zone fields,
// runs a counter function and compares the outcome with numbers worked out by hand. Shared
// counters are read before and after and judged by their difference, since what one case folds
// stays in them for the next. The online CPU mask is global state that thresholds and event sums
// depend on, so tests set it through the fixture, which puts the saved mask back on teardown. Slot
// 0 belongs to the CPU the tests run on; slots 2 and 3 play CPUs that die.
class Vmstat : public slab_boot {
protected:
	struct cpumask saved_online = __cpu_online_mask;
	void TearDown() override
	{
		// Restored before the base class tears down, so that its cleanup sees the same CPUs as its
		// setup did.
		__cpu_online_mask = saved_online;
		slab_boot::TearDown();
	}
	// Brings CPUs 0 to n - 1 online and takes the others off; CPU 0, where the tests run, stays
	// online for any n of at least 1.
	void online_cpus(unsigned int n)
	{
		cpumask_clear(&__cpu_online_mask);
		for (unsigned int c = 0; c < n; c++)
			cpumask_set_cpu(c, &__cpu_online_mask);
	}
};

TEST_F(Vmstat, NormalThresholdGrowsWithCpusAndZoneSizeUpTo125)
{
	struct Case {
		unsigned int cpus;
		unsigned long zone_mib;
		int threshold;
	} cases[] = {
		{4, 1024, 30},     // 2 × fls(4) × (1 + fls(8))
		{8, 4096, 56},     // 2 × fls(8) × (1 + fls(32))
		{1, 100, 2},       // less than one 128 MiB unit
		{32, 32768, 120},  // 2 × 6 × (1 + 9): the last below the cap
		{32, 65536, 125},  // 2 × 6 × (1 + 10) = 132, capped
	};
	struct zone zone = {};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, " + std::to_string(c.zone_mib) + " MiB");
		online_cpus(c.cpus);
		// MiB to pages: with 4 KiB pages the shift is 8, so 1024 MiB become 262144 pages, the 8
		// units of 128 MiB behind fls(8) in the first row.
		atomic_long_set(&zone.managed_pages, (long)(c.zone_mib << (20 - PAGE_SHIFT)));
		EXPECT_EQ(calculate_normal_threshold(&zone), c.threshold);
	}
}

TEST_F(Vmstat, PressureThresholdIsTheWatermarkGapPerCpuBetween1And125)
{
	// The gap is divided by the 4 CPUs, rounded down and clamped: 3 / 4 = 0 is raised to 1, 400 /
	// 4 = 100 stands, 504 / 4 = 126 is cut to 125.
	struct Case {
		unsigned long gap;
		int threshold;
	} cases[] = {{0, 1}, {3, 1}, {400, 100}, {500, 125}, {504, 125}};
	online_cpus(4);
	struct zone zone = {};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.gap);
		zone._watermark[WMARK_MIN] = 1000;
		zone._watermark[WMARK_LOW] = 1000 + c.gap;
		EXPECT_EQ(calculate_pressure_threshold(&zone), c.threshold);
	}
}

// A step past the threshold takes half a threshold more with it, so that a steady stream
// of steps folds only every 1.5 thresholds; a plain delta folds exactly what it has.
TEST_F(Vmstat, CrossingTheThresholdFoldsTheDifference)
{
	struct zone *zone = normal_zone();
	struct per_cpu_pageset *p = zone_pageset(zone, 0);
	// An increment at 30 makes 31, so 31 + 15 = 46 are folded and -15 stays behind: the sum is
	// still 31. The decrement mirrors this. Reaching exactly 30 folds nothing.
	struct Case {
		const char *what;
		s8 diff_before;
		void (*update)(struct zone *);
		long folded;
		s8 diff_after;
	} cases[] = {
		{"inc at threshold", 30, [](struct zone *z) { __inc_zone_state(z, NR_BOUNCE); }, 46, -15},
		{"inc below threshold", 29, [](struct zone *z) { __inc_zone_state(z, NR_BOUNCE); }, 0, 30},
		{"dec at -threshold", -30, [](struct zone *z) { __dec_zone_state(z, NR_BOUNCE); }, -46, 15},
		{"delta up to threshold", 0, [](struct zone *z) { __mod_zone_page_state(z, NR_BOUNCE, 30); }, 0, 30},
		{"delta past threshold", 0, [](struct zone *z) { __mod_zone_page_state(z, NR_BOUNCE, 31); }, 31, 0},
		{"any-context inc", 30, [](struct zone *z) { mod_zone_page_state(z, NR_BOUNCE, 1); }, 31, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		p->stat_threshold = 30;
		p->vm_stat_diff[NR_BOUNCE] = c.diff_before;
		long zone_before = atomic_long_read(&zone->vm_stat[NR_BOUNCE]);
		long global_before = atomic_long_read(&vm_zone_stat[NR_BOUNCE]);
		// The __ variants leave it to the caller to keep interrupts from touching the per-CPU
		// difference halfway through an update; the any-context variant merely runs inside the
		// same bracket.
		local_irq_disable();
		c.update(zone);
		local_irq_enable();
		EXPECT_EQ(atomic_long_read(&zone->vm_stat[NR_BOUNCE]) - zone_before, c.folded);
		EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_BOUNCE]) - global_before, c.folded);
		EXPECT_EQ(p->vm_stat_diff[NR_BOUNCE], c.diff_after);
	}
	p->vm_stat_diff[NR_BOUNCE] = 0;
}

// The node items fold the same way, into the node and the global counters.
TEST_F(Vmstat, NodeCountersFoldAtTheNodeThresholdAndOnTheCpusDeath)
{
	struct pglist_data *pgdat = &contig_page_data;
	struct per_cpu_nodestat *n = &pgdat->per_cpu_nodestats[0];
	n->stat_threshold = 30;
	n->vm_node_stat_diff[NR_DIRTIED] = 30;
	long before = atomic_long_read(&vm_node_stat[NR_DIRTIED]);
	local_irq_disable();
	__inc_node_state(pgdat, NR_DIRTIED);
	local_irq_enable();
	EXPECT_EQ(atomic_long_read(&vm_node_stat[NR_DIRTIED]) - before, 46);
	EXPECT_EQ(n->vm_node_stat_diff[NR_DIRTIED], -15);

	// A dead CPU's differences go to the shared counters.
	struct per_cpu_nodestat *dead = &pgdat->per_cpu_nodestats[3];
	// Differences of both signs, one on the node and one on the zone, so that the fold has to
	// cover both kinds of slot and may not skip a negative value.
	dead->vm_node_stat_diff[NR_DIRTIED] = 7;
	zone_pageset(normal_zone(), 3)->vm_stat_diff[NR_BOUNCE] = -4;
	long zone_before = atomic_long_read(&vm_zone_stat[NR_BOUNCE]);
	// Read again, because the increment above has already added 46.
	before = atomic_long_read(&vm_node_stat[NR_DIRTIED]);
	cpu_vm_stats_fold(3);
	EXPECT_EQ(atomic_long_read(&vm_node_stat[NR_DIRTIED]) - before, 7);
	EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_BOUNCE]) - zone_before, -4);
	EXPECT_EQ(dead->vm_node_stat_diff[NR_DIRTIED], 0);
	EXPECT_EQ(zone_pageset(normal_zone(), 3)->vm_stat_diff[NR_BOUNCE], 0);
	// Drops the -15 left by the increment, which would shift later counts of this item.
	n->vm_node_stat_diff[NR_DIRTIED] = 0;
}

TEST_F(Vmstat, EventsAreSummedOverOnlineCpusAndADeadCpusMoveHere)
{
	// CPU 2 must be online for the 5 events planted in its slot to enter the sum; with the 2
	// counted on this CPU the total grows by 7.
	online_cpus(4);
	unsigned long before[NR_VM_EVENT_ITEMS];
	all_vm_events(before);
	per_cpu(vm_event_states, 2).event[PGFAULT] += 5;
	count_vm_events(PGFAULT, 2);
	unsigned long after[NR_VM_EVENT_ITEMS];
	all_vm_events(after);
	EXPECT_EQ(after[PGFAULT] - before[PGFAULT], 7u);

	unsigned long here = per_cpu(vm_event_states, 0).event[PGFAULT];
	unsigned long there = per_cpu(vm_event_states, 2).event[PGFAULT];
	// The fold moves events rather than copying them: a slot that kept its count would be summed
	// twice if the CPU came online again.
	vm_events_fold_cpu(2);
	EXPECT_EQ(per_cpu(vm_event_states, 2).event[PGFAULT], 0u);
	EXPECT_EQ(per_cpu(vm_event_states, 0).event[PGFAULT], here + there);
}

TEST_F(Vmstat, ReportHolds119ValuesInNameOrderWithPageInsAndOutsHalved)
{
	// The samples sit where one group of names meets the next: zone items end at 13, node items
	// fill 14 to 46, the two dirty limits 47 and 48, and events run from 49 to 118. An item added
	// to one group shifts the names after it.
	const struct {
		int index;
		const char *name;
	} names[] = {
		{0, "nr_free_pages"},      {13, "nr_free_cma"},        {14, "nr_inactive_anon"},
		{31, "nr_dirty"},          {46, "nr_unreclaimable_pages"}, {47, "nr_dirty_threshold"},
		{48, "nr_dirty_background_threshold"}, {49, "pgpgin"}, {50, "pgpgout"},
		{79, "pgrotated"},         {118, "speculative_pgfault_file"},
	};
	for (const auto &n : names)
		EXPECT_STREQ(vmstat_text[n.index], n.name);
	for (int i = 0; i < NR_VMSTAT_ITEMS; i++)
		ASSERT_NE(vmstat_text[i], nullptr) << i;

	count_vm_events(PGPGIN, 11);
	count_vm_events(PGPGOUT, 8);
	count_vm_events(PGROTATED, 3);
	unsigned long raw[NR_VM_EVENT_ITEMS];
	all_vm_events(raw);
	unsigned long v[NR_VMSTAT_ITEMS];
	vmstat_fill(v);
	const int ev = NR_VM_ZONE_STAT_ITEMS + NR_VM_NODE_STAT_ITEMS + NR_VM_WRITEBACK_STAT_ITEMS;
	// The halving is an integer division, so an odd count loses its remainder: 11 would be
	// reported as 5. Other events, such as PGROTATED, pass unchanged.
	EXPECT_EQ(v[ev + PGPGIN], raw[PGPGIN] / 2);
	EXPECT_EQ(v[ev + PGPGOUT], raw[PGPGOUT] / 2);
	EXPECT_EQ(v[ev + PGROTATED], raw[PGROTATED]);
	unsigned long bg, dirty;
	global_dirty_limits(&bg, &dirty);
	EXPECT_EQ(v[47], dirty);
	EXPECT_EQ(v[48], bg);
	EXPECT_GT(v[47], v[48]);
	EXPECT_EQ(v[0], global_zone_page_state(NR_FREE_PAGES));
}

TEST_F(Vmstat, FragmentationIndex)
{
	struct zone zone = {};
	// Nothing free at all.
	EXPECT_EQ(fragmentation_index(&zone, 2), 0);
	// 100 single pages, an order-2 request: 1000 - (1000 + 100 × 1000 / 4) / 100.
	zone.free_area[0].nr_free = 100;
	// Worked out: 100 × 1000 / 4 = 25000, plus 1000 is 26000, over 100 blocks is 260, and 1000 -
	// 260 = 740. Values near 1000 blame fragmentation, values near 0 a lack of memory.
	EXPECT_EQ(fragmentation_index(&zone, 2), 740);
	// A block of the order or larger exists: the allocation would succeed.
	zone.free_area[5].nr_free = 1;
	EXPECT_EQ(fragmentation_index(&zone, 2), -1000);
	EXPECT_EQ(fragmentation_index(&zone, 5), -1000);
	// Order 6 is larger than any free block, so the index is computed again: 100 + 32 = 132 free
	// pages in 101 blocks give 1000 - 3062 / 101 = 970.
	EXPECT_EQ(fragmentation_index(&zone, 6), 1000 - (1000 + 132 * 1000 / 64) / 101);
}

} // namespace
