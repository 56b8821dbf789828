// Swap accounting of memory cgroups on the host, with accounting started as the boot
// starts it: the per-slot records across record pages, the unified hierarchy's swap
// counter with its limit, events and fullness, the legacy hierarchy's move of a page's
// charge to memory+swap at swap-out (to a live ancestor for a removed group), swap-in
// charging to the recorded group, ids kept alive by records, and "swapaccount=".
#include "../../kernel/cgroup/tests/cgroup_fixture.h"
#include "../../fs/tests/file_fixture.h"
#include "../memcontrol_internal.h"

#include <string>
#include <vector>

#include <ombri/gfp.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/page-flags.h>
#include <ombri/pagemap.h>
#include <ombri/smp.h>
#include <ombri/swap.h>
#include <ombri/swap_cgroup.h>
#include <ombri/swapfile.h>

namespace {

using namespace cgroup_test;

// Records of a device of this type exist only in these tests: no real area uses it.
constexpr int kType = 7;

struct MemCgroupSwap : testing::Test {
	static void SetUpTestSuite()
	{
		with_memory_controller = true;
		boot();
		ASSERT_EQ(mem_cgroup_init(), 0);
		ASSERT_EQ(mem_cgroup_swap_init(), 0);
		ASSERT_EQ(do_swap_account, 1);
	}
	static void run(std::function<void()> fn)
	{
		proc_test::run_in_task([fn] {
			movable();
			file_test::own_files files;
			fn();
		});
	}
};

struct mem_cgroup *memcg_at(struct cgroup *c) { return c ? mem_cgroup_from_css(c->subsys[memory_cgrp_id]) : nullptr; }

// A group's swap statistic, its pending per-CPU parts included.
long swap_stat(struct mem_cgroup *memcg)
{
	long x = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		x += per_cpu(memcg->vmstats_percpu->stat[MEMCG_SWAP], cpu) + per_cpu(memcg->vmstats_local->stat[MEMCG_SWAP], cpu);
	return x;
}

swp_entry_t slot(pgoff_t offset) { return swp_entry(kType, offset); }

// A device's records for the length of a test.
struct records {
	explicit records(unsigned long pages) { EXPECT_EQ(swap_cgroup_swapon(kType, pages), 0); }
	~records() { swap_cgroup_swapoff(kType); }
};

// An anonymous page committed to memcg.
struct anon_page {
	struct page *page;
	explicit anon_page(struct mem_cgroup *memcg)
	{
		page = alloc_page(GFP_KERNEL);
		EXPECT_NE(page, nullptr);
		page->mapping = (struct address_space *)PAGE_MAPPING_ANON;
		EXPECT_EQ(memcg_try_charge_pages(memcg, GFP_KERNEL, 1), 0);
		mem_cgroup_commit_charge(page, memcg, false, false);
	}
	~anon_page()
	{
		if (page->mem_cgroup)
			mem_cgroup_uncharge(page);
		page->mapping = nullptr;
		__free_page(page);
	}
};

TEST_F(MemCgroupSwap, RecordsCrossIntoTheNextPage)
{
	run([] {
		struct {
			unsigned long pages, table;
		} sizes[] = {{1, 1}, {2048, 1}, {2049, 2}, {4097, 3}};
		for (auto &s : sizes) {
			records r(s.pages);
			EXPECT_EQ(swap_cgroup_table_length(kType), s.table) << s.pages;
		}
		EXPECT_EQ(swap_cgroup_table_length(kType), 0u);
		records r(4097);
		EXPECT_EQ(swap_cgroup_record(slot(2047), 9, 3), 0);
		unsigned short want[] = {0, 9, 9, 9, 0};
		for (pgoff_t i = 0; i < 5; i++)
			EXPECT_EQ(lookup_swap_cgroup_id(slot(2046 + i)), want[i]) << 2046 + i;
		// The previous id of the first record comes back; a compare-exchange needs it.
		EXPECT_EQ(swap_cgroup_record(slot(2048), 4, 1), 9);
		EXPECT_EQ(swap_cgroup_cmpxchg(slot(2048), 9, 5), 0);
		EXPECT_EQ(lookup_swap_cgroup_id(slot(2048)), 4);
		EXPECT_EQ(swap_cgroup_cmpxchg(slot(2048), 4, 5), 4);
		EXPECT_EQ(lookup_swap_cgroup_id(slot(2048)), 5);
		// The table's last slot, and none past it (the device's own bound guards it).
		EXPECT_EQ(swap_cgroup_record(slot(3 * 2048 - 1), 6, 1), 0);
		EXPECT_EQ(lookup_swap_cgroup_id(slot(3 * 2048 - 1)), 6);
		EXPECT_EQ(swap_cgroup_record(slot(3 * 2048), 6, 1), 0);
		EXPECT_EQ(lookup_swap_cgroup_id(slot(3 * 2048)), 0);
	});
}

TEST_F(MemCgroupSwap, UnifiedSwapCounterLimitEventsAndFullness)
{
	run([] {
		records r(4096);
		cgroup_mount m;
		ASSERT_EQ(m.write("cgroup.subtree_control", "+memory"), 7);
		ASSERT_EQ(cg_mkdir("p"), 0);
		struct mem_cgroup *p = memcg_at(group("p"));
		EXPECT_EQ(m.read("p/memory.swap.max"), "max\n");
		EXPECT_EQ(m.read("p/memory.swap.current"), "0\n");
		EXPECT_EQ(m.write("p/memory.swap.max", "10x"), -EINVAL);
		EXPECT_EQ(m.write("p/memory.swap.max", " 12288 "), 7);
		EXPECT_EQ(m.read("p/memory.swap.max"), "12288\n");
		{
			anon_page a(p), b(p), c(p), d(p);
			lock_page(a.page);
			EXPECT_EQ(mem_cgroup_try_charge_swap(a.page, slot(10)), 0);
			EXPECT_EQ(m.read("p/memory.swap.current"), "4096\n");
			EXPECT_EQ(lookup_swap_cgroup_id(slot(10)), mem_cgroup_id(p));
			// One of three pages in use: not full; two: twice the use reaches the limit.
			EXPECT_FALSE(mem_cgroup_swap_full(a.page));
			EXPECT_EQ(mem_cgroup_try_charge_swap(b.page, slot(11)), 0);
			EXPECT_TRUE(mem_cgroup_swap_full(a.page));
			// The limit itself is taken; one past it is refused, counted, not recorded.
			EXPECT_EQ(mem_cgroup_try_charge_swap(c.page, slot(12)), 0);
			EXPECT_EQ(mem_cgroup_try_charge_swap(d.page, slot(13)), -ENOMEM);
			EXPECT_EQ(lookup_swap_cgroup_id(slot(13)), 0);
			EXPECT_EQ(m.read("p/memory.swap.current"), "12288\n");
			EXPECT_EQ(m.read("p/memory.swap.events"), "max 1\nfail 1\n");
			// No slot to be had: a failure, not a limit.
			EXPECT_EQ(mem_cgroup_try_charge_swap(d.page, swp_entry_t{0}), 0);
			EXPECT_EQ(m.read("p/memory.swap.events"), "max 1\nfail 2\n");
			EXPECT_EQ(swap_stat(p), 3);
			// The free swap the group may still take, under the global count.
			long saved = atomic_long_read(&nr_swap_pages);
			atomic_long_set(&nr_swap_pages, 1000);
			EXPECT_EQ(mem_cgroup_get_nr_swap_pages(p), 0);
			EXPECT_EQ(m.write("p/memory.swap.max", "28672"), 5);
			EXPECT_EQ(mem_cgroup_get_nr_swap_pages(p), 4);
			atomic_long_set(&nr_swap_pages, 3);
			EXPECT_EQ(mem_cgroup_get_nr_swap_pages(p), 3);
			EXPECT_FALSE(mem_cgroup_swap_full(a.page));
			atomic_long_set(&nr_swap_pages, saved);
			for (pgoff_t off : {10, 11, 12})
				mem_cgroup_uncharge_swap(slot(off), 1);
			// A slot freed twice gives back nothing the second time.
			mem_cgroup_uncharge_swap(slot(11), 1);
			EXPECT_EQ(m.read("p/memory.swap.current"), "0\n");
			EXPECT_EQ(lookup_swap_cgroup_id(slot(10)), 0);
			EXPECT_EQ(swap_stat(p), 0);
			unlock_page(a.page);
		}
		charge_stock_drain_all(root_mem_cgroup);
		drain();
		ASSERT_EQ(cg_rmdir("p"), 0);
		m.write("cgroup.subtree_control", "-memory");
		drain();
	});
}

// A removed group's slot keeps the group (and its id) until the slot is freed; a page
// back from swap is charged to the group its slot names, not the faulting task's.
TEST_F(MemCgroupSwap, RecordsKeepRemovedGroupsAndChargeSwapIns)
{
	run([] {
		records r(64);
		cgroup_mount m;
		ASSERT_EQ(m.write("cgroup.subtree_control", "+memory"), 7);
		ASSERT_EQ(cg_mkdir("q"), 0);
		ASSERT_EQ(cg_mkdir("r"), 0);
		struct mem_cgroup *q = memcg_at(group("q"));
		struct mem_cgroup *r2 = memcg_at(group("r"));
		unsigned short rid = mem_cgroup_id(r2);
		{
			anon_page a(r2);
			EXPECT_EQ(mem_cgroup_try_charge_swap(a.page, slot(3)), 0);
		}
		charge_stock_drain_all(root_mem_cgroup);
		ASSERT_EQ(cg_rmdir("r"), 0);
		drain();
		EXPECT_EQ(mem_cgroup_from_id(rid), r2);
		mem_cgroup_uncharge_swap(slot(3), 1);
		drain();
		EXPECT_EQ(mem_cgroup_from_id(rid), nullptr);

		// Swap-in: the slot names q; the task charging is a kernel thread (the root's).
		struct page *page = alloc_page(GFP_KERNEL);
		ASSERT_NE(page, nullptr);
		EXPECT_EQ(swap_cgroup_record(slot(5), mem_cgroup_id(q), 1), 0);
		SetPageSwapBacked(page);
		SetPageSwapCache(page);
		set_page_private(page, slot(5).val);
		struct mem_cgroup *memcg = nullptr;
		ASSERT_EQ(mem_cgroup_try_charge(page, nullptr, GFP_KERNEL, &memcg, false), 0);
		EXPECT_EQ(memcg, q);
		mem_cgroup_cancel_charge(page, memcg, false);
		// A slot of no group: the task's.
		EXPECT_EQ(swap_cgroup_record(slot(5), 0, 1), mem_cgroup_id(q));
		ASSERT_EQ(mem_cgroup_try_charge(page, nullptr, GFP_KERNEL, &memcg, false), 0);
		EXPECT_EQ(memcg, root_mem_cgroup);
		ClearPageSwapCache(page);
		ClearPageSwapBacked(page);
		set_page_private(page, 0);
		__free_page(page);
		charge_stock_drain_all(root_mem_cgroup);
		drain();
		ASSERT_EQ(cg_rmdir("q"), 0);
		m.write("cgroup.subtree_control", "-memory");
		drain();
	});
}

// Legacy: swap-out moves the page's charge out of memory and leaves it in memory+swap
// until the slot goes; a removed group's share goes to its nearest live ancestor.
TEST_F(MemCgroupSwap, LegacySwapOutKeepsTheMemorySwapCharge)
{
	run([] {
		records r(64);
		legacy_mount l({"memory"});
		ASSERT_EQ(l.error, 0);
		ASSERT_EQ(l.mkdir("h"), 0);
		ASSERT_EQ(l.write("h/memory.use_hierarchy", "1"), 1);
		ASSERT_EQ(l.mkdir("h/c"), 0);
		struct mem_cgroup *h = memcg_at(l.group("h"));
		struct mem_cgroup *c = memcg_at(l.group("h/c"));
		// The memory+swap files, and their bound against the memory limit.
		EXPECT_EQ(l.write("h/c/memory.limit_in_bytes", "16M"), 3);
		EXPECT_EQ(l.write("h/c/memory.memsw.limit_in_bytes", "8M"), -EINVAL);
		EXPECT_EQ(l.write("h/c/memory.memsw.limit_in_bytes", "32M"), 3);
		EXPECT_EQ(l.read("h/c/memory.memsw.limit_in_bytes"), "33554432\n");
		EXPECT_EQ(l.write("memory.memsw.limit_in_bytes", "32M"), -EINVAL);
		// Pages charged, less what this CPU's stock holds of them.
		auto pages = [](struct page_counter *pc) {
			struct mem_cgroup *cached = nullptr;
			unsigned int stock = memcg_stock_pages(smp_processor_id(), &cached);
			bool mine = cached && (&cached->memory == pc || &cached->memsw == pc ||
					       (cached->memory.parent == pc || cached->memsw.parent == pc));
			return (long)page_counter_read(pc) - (mine ? (long)stock : 0);
		};
		{
			anon_page a(c), b(c);
			charge_stock_drain_all(root_mem_cgroup);
			EXPECT_EQ(pages(&c->memory), 2);
			EXPECT_EQ(pages(&c->memsw), 2);
			unsigned long flags;
			local_irq_save(flags);
			mem_cgroup_swapout(a.page, slot(1));
			local_irq_restore(flags);
			EXPECT_EQ(a.page->mem_cgroup, nullptr);
			EXPECT_EQ(pages(&c->memory), 1);
			EXPECT_EQ(pages(&c->memsw), 2);
			EXPECT_EQ(lookup_swap_cgroup_id(slot(1)), mem_cgroup_id(c));
			EXPECT_EQ(swap_stat(c), 1);
			mem_cgroup_uncharge_swap(slot(1), 1);
			EXPECT_EQ(pages(&c->memsw), 1);
			EXPECT_EQ(swap_stat(c), 0);

			// c removed with b still charged: b's slot is h's, and so is its charge.
			ASSERT_EQ(l.rmdir("h/c"), 0);
			drain();
			local_irq_save(flags);
			mem_cgroup_swapout(b.page, slot(2));
			local_irq_restore(flags);
			EXPECT_EQ(lookup_swap_cgroup_id(slot(2)), mem_cgroup_id(h));
			EXPECT_EQ(pages(&h->memory), 0);
			EXPECT_EQ(pages(&h->memsw), 1);
			EXPECT_EQ(swap_stat(h), 1);
			mem_cgroup_uncharge_swap(slot(2), 1);
			EXPECT_EQ(pages(&h->memsw), 0);
		}
		drain();
		EXPECT_EQ(l.rmdir("h"), 0);
		drain();
	});
}

TEST_F(MemCgroupSwap, SwapAccountOption)
{
	struct {
		const char *text;
		int before, after;
	} cases[] = {{"0", 1, 0}, {"1", 0, 1}, {"2", 1, 1}, {"2", 0, 0}, {"", 1, 1}, {"yes", 0, 0}};
	for (auto &c : cases) {
		really_do_swap_account = c.before;
		char buf[8] = {};
		memcpy(buf, c.text, strlen(c.text));
		EXPECT_EQ(setup_swap_account(buf), 1);
		EXPECT_EQ(really_do_swap_account, c.after) << '"' << c.text << '"';
	}
	really_do_swap_account = 1;
}

} // namespace
