// Memory cgroups on the host, over a "cgroup2" mount with the real controller: the charge
// engine (the root, the per-CPU stock, the retry with the exact request, atomic and
// no-retry requests, forced charges, large requests), the high boundary's sleep, batched
// statistics and uncharge gathers, events up the hierarchy, thresholds, the group kill's
// choice, ids of removed groups, the control files and their refusals, and pressure levels.
#include "../../kernel/cgroup/tests/cgroup_fixture.h"
#include "../../fs/tests/file_fixture.h"
#include "../memcontrol_internal.h"

#include <atomic>
#include <string>
#include <vector>

#include <ombri/anon_inodes.h>
#include <ombri/eventfd.h>
#include <ombri/gfp.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mman.h>
#include <ombri/page_alloc.h>
#include <ombri/page-flags.h>
#include <ombri/rmap.h>
#include <ombri/smp.h>
#include <ombri/sock.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>
#include <trace/events/vmscan_entry.h>

extern "C" {
long sys_eventfd2(unsigned int, int);
long sys_close(unsigned int);
}

namespace {

using namespace cgroup_test;

// An event counter made through the system call, and the signals it has received.
struct counter {
	int fd;
	struct file *file = nullptr;
	struct eventfd_ctx *ctx = nullptr;
	counter()
	{
		fd = (int)sys_eventfd2(0, EFD_NONBLOCK);
		EXPECT_GE(fd, 0);
		if (fd < 0)
			return;
		file = fget((unsigned int)fd);
		ctx = eventfd_ctx_fileget(file);
	}
	~counter()
	{
		if (ctx)
			eventfd_ctx_put(ctx);
		if (file)
			fput(file);
		if (fd >= 0)
			sys_close((unsigned int)fd);
	}
	// The count since the last look (0 when none came).
	__u64 taken()
	{
		__u64 v = 0;
		loff_t pos = 0;
		ssize_t n = kernel_read(file, &v, sizeof(v), &pos);
		return n == 8 ? v : 0;
	}
};

struct MemCgroup : testing::Test {
	static void SetUpTestSuite()
	{
		with_memory_controller = true;
		boot();
		ASSERT_EQ(mem_cgroup_init(), 0);
		ASSERT_EQ(anon_inode_init(), 0);
		// Anonymous faults link their pages to an anon_vma; the address space's end gives
		// back its commit charge.
		anon_vma_init();
		mmap_init();
		// force_empty drains every CPU's page vectors on the queue the boot makes.
		proc_test::run_in_task([] {
			if (!mm_percpu_wq)
				mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
			ASSERT_NE(mm_percpu_wq, nullptr);
		});
	}
	static void run(std::function<void()> fn, unsigned int cpu = 1)
	{
		proc_test::run_in_task(
			[fn] {
				movable();
				file_test::own_files files;
				fn();
			},
			cpu);
	}
};

struct mem_cgroup *memcg_of(const std::string &path)
{
	struct cgroup *c = group(path);
	return c ? mem_cgroup_from_css(c->subsys[memory_cgrp_id]) : nullptr;
}

struct mem_cgroup *memcg_of_legacy(legacy_mount &l, const std::string &path)
{
	struct cgroup *c = group_below(&l.root()->cgrp, path);
	return c ? mem_cgroup_from_css(c->subsys[memory_cgrp_id]) : nullptr;
}

long usage(struct mem_cgroup *memcg) { return (long)page_counter_read(&memcg->memory); }

// A tree of groups with the controller handed down to every level.
struct tree {
	cgroup_mount m;
	std::vector<std::string> paths;
	explicit tree(std::vector<std::string> p) : paths(std::move(p))
	{
		EXPECT_EQ(m.write("cgroup.subtree_control", "+memory"), 7);
		for (auto &g : paths)
			EXPECT_EQ(cg_mkdir(g), 0) << g;
		// Leaves keep the controller to themselves, so that they may hold tasks.
		for (auto &g : paths)
			if (has_children(g))
				EXPECT_EQ(m.write(g + "/cgroup.subtree_control", "+memory"), 7) << g;
	}
	bool has_children(const std::string &g) const
	{
		for (auto &o : paths)
			if (o.compare(0, g.size() + 1, g + "/") == 0)
				return true;
		return false;
	}
	~tree()
	{
		for (auto &g : paths)
			charge_stock_drain_all(memcg_of(g));
		drain();
		remove_all(paths);
		m.write("cgroup.subtree_control", "-memory");
		drain();
	}
};

// Reclaim passes asked of the groups while it lives.
struct reclaim_probe {
	std::atomic<int> passes{0};
	static void probe(void *data, int order, gfp_t gfp) { static_cast<reclaim_probe *>(data)->passes++; }
	reclaim_probe() { EXPECT_EQ(register_trace_mm_vmscan_memcg_reclaim_begin(probe, this), 0); }
	~reclaim_probe()
	{
		unregister_trace_mm_vmscan_memcg_reclaim_begin(probe, this);
		tracepoint_synchronize_unregister();
	}
};

unsigned int stock_here(struct mem_cgroup **cached = nullptr) { return memcg_stock_pages(smp_processor_id(), cached); }

/* ---- charging ---- */

TEST_F(MemCgroup, RootIsNeverCharged)
{
	run([] {
		tree t({"p"});
		long before = usage(root_mem_cgroup);
		EXPECT_EQ(memcg_try_charge_pages(root_mem_cgroup, GFP_KERNEL, 5), 0);
		EXPECT_EQ(memcg_try_charge_pages(root_mem_cgroup, GFP_KERNEL, 100000), 0);
		EXPECT_EQ(usage(root_mem_cgroup), before);
	});
}

TEST_F(MemCgroup, ChargesComeInBatchesThroughTheStock)
{
	run([] {
		tree t({"p", "p/c"});
		struct mem_cgroup *p = memcg_of("p"), *c = memcg_of("p/c");
		charge_stock_drain_all(root_mem_cgroup);
		ASSERT_EQ(memcg_try_charge_pages(c, GFP_KERNEL, 1), 0);
		struct mem_cgroup *cached = nullptr;
		EXPECT_EQ(stock_here(&cached), 31u);
		EXPECT_EQ(cached, c);
		EXPECT_EQ(usage(c), 32);
		EXPECT_EQ(usage(p), 32);
		// Served from the stock: no counter moves.
		ASSERT_EQ(memcg_try_charge_pages(c, GFP_KERNEL, 31), 0);
		EXPECT_EQ(stock_here(), 0u);
		EXPECT_EQ(usage(c), 32);
		// 33 pages are more than a batch: charged directly, the stock untouched.
		ASSERT_EQ(memcg_try_charge_pages(c, GFP_KERNEL, 2), 0);
		EXPECT_EQ(stock_here(), 30u);
		EXPECT_EQ(usage(c), 64);
		ASSERT_EQ(memcg_try_charge_pages(c, GFP_KERNEL, 33), 0);
		EXPECT_EQ(stock_here(), 30u);
		EXPECT_EQ(usage(c), 97);
		// A refill for another group drains the first one's pages.
		ASSERT_EQ(memcg_try_charge_pages(p, GFP_KERNEL, 1), 0);
		EXPECT_EQ(stock_here(&cached), 31u);
		EXPECT_EQ(cached, p);
		EXPECT_EQ(usage(c), 67);
		EXPECT_EQ(usage(p), 67 + 32);
		page_counter_uncharge(&c->memory, 67);
		css_put_many(&c->css, 67);
		page_counter_uncharge(&p->memory, 1);
		css_put_many(&p->css, 1);
		charge_stock_drain_all(p);
		EXPECT_EQ(usage(p), 0);
	});
}

TEST_F(MemCgroup, AFailedBatchRetriesWithTheRequestBeforeReclaim)
{
	run([] {
		tree t({"p"});
		struct mem_cgroup *p = memcg_of("p");
		charge_stock_drain_all(root_mem_cgroup);
		ASSERT_EQ(page_counter_set_max(&p->memory, 5), 0);
		reclaim_probe r;
		ASSERT_EQ(memcg_try_charge_pages(p, GFP_KERNEL, 5), 0);
		EXPECT_EQ(usage(p), 5);
		EXPECT_EQ(stock_here(), 0u);
		EXPECT_EQ(r.passes, 0);
		EXPECT_EQ(atomic_long_read(&p->memory_events[MEMCG_MAX]), 0);
		page_counter_uncharge(&p->memory, 5);
		css_put_many(&p->css, 5);
	});
}

TEST_F(MemCgroup, OverTheLimit)
{
	run([] {
		tree t({"p", "p/c"});
		struct mem_cgroup *p = memcg_of("p"), *c = memcg_of("p/c");
		charge_stock_drain_all(root_mem_cgroup);
		ASSERT_EQ(page_counter_set_max(&p->memory, 40), 0);
		ASSERT_EQ(memcg_try_charge_pages(p, GFP_KERNEL, 40), 0);

		// Atomic requests go through above the limit.
		EXPECT_EQ(memcg_try_charge_pages(p, GFP_ATOMIC, 3), 0);
		EXPECT_EQ(usage(p), 43);
		// Without direct reclaim: refused at once.
		{
			reclaim_probe r;
			EXPECT_EQ(memcg_try_charge_pages(p, GFP_NOWAIT, 1), -ENOMEM);
			EXPECT_EQ(r.passes, 0);
		}
		// No retry: reclaim, one drain of the subtree's stocks, reclaim again, refused.
		page_counter_uncharge(&p->memory, 3);
		css_put_many(&p->css, 3);
		ASSERT_EQ(page_counter_set_max(&p->memory, 72), 0);
		ASSERT_EQ(memcg_try_charge_pages(c, GFP_KERNEL, 1), 0);  // 31 in this CPU's stock
		ASSERT_EQ(stock_here(), 31u);
		{
			reclaim_probe r;
			long max_events = atomic_long_read(&c->memory_events_local[MEMCG_MAX]);
			EXPECT_EQ(memcg_try_charge_pages(c, GFP_KERNEL | __GFP_NORETRY, 40), -ENOMEM);
			EXPECT_EQ(r.passes, 2);
			EXPECT_EQ(stock_here(), 0u);
			EXPECT_EQ(usage(p), 41);
			EXPECT_EQ(atomic_long_read(&p->memory_events_local[MEMCG_MAX]), 2);
			EXPECT_EQ(atomic_long_read(&c->memory_events_local[MEMCG_MAX]), max_events);
		}
		// Nothing may fail: charged above the limit after everything else was tried.
		EXPECT_EQ(memcg_try_charge_pages(c, GFP_KERNEL | __GFP_NOFAIL | __GFP_NORETRY, 40), 0);
		EXPECT_EQ(usage(p), 81);
		page_counter_uncharge(&c->memory, 41);
		css_put_many(&c->css, 41);
		page_counter_uncharge(&p->memory, 40);
		css_put_many(&p->css, 40);
	});
}

TEST_F(MemCgroup, KillerThatFindsNoVictimForcesTheChargeAndLargeRequestsFail)
{
	run([] {
		tree t({"p"});
		struct mem_cgroup *p = memcg_of("p");
		charge_stock_drain_all(root_mem_cgroup);
		ASSERT_EQ(page_counter_set_max(&p->memory, 0), 0);
		// 16 pages (order 4) fail without the killer.
		EXPECT_EQ(memcg_try_charge_pages(p, GFP_KERNEL, 16), -ENOMEM);
		EXPECT_EQ(atomic_long_read(&p->memory_events[MEMCG_OOM]), 0);
		EXPECT_EQ(usage(p), 0);
		// 8 pages (order 3) reach it; an empty group has no victim: forced through.
		EXPECT_EQ(memcg_try_charge_pages(p, GFP_KERNEL, 8), 0);
		EXPECT_EQ(atomic_long_read(&p->memory_events[MEMCG_OOM]), 1);
		EXPECT_EQ(usage(p), 8);
		page_counter_uncharge(&p->memory, 8);
		css_put_many(&p->css, 8);
	});
}

TEST_F(MemCgroup, HighBoundarySleep)
{
	run([] {
		tree t({"p"});
		struct mem_cgroup *p = memcg_of("p");
		struct {
			unsigned long high, usage;
			unsigned int nr_pages;
			unsigned long delay;
		} cases[] = {
			{1 << 20, 2 << 20, 100, 500},  // twice high: capped at two seconds
			{1 << 20, 2 << 20, 1, 500},
			{100000, 101000, 32, 1},       // 1% over: overage 10485, base delay 1
			{100000, 101000, 100, 3},
			{100000, 101000, 95, 2},
			{100000, 100000, 100, 0},      // at high: no sleep
			{0, 2, 32, 500},               // high 0 counts as 1
			{1UL << 50, (1UL << 50) + (1UL << 50) / 100, 100, 3},  // huge counts, same 1%
			{1UL << 50, (1UL << 50) + (1UL << 50) / 100, 32, 1},
		};
		for (auto &c : cases) {
			WRITE_ONCE(p->high, c.high);
			page_counter_charge(&p->memory, c.usage);
			EXPECT_EQ(memcg_high_delay_jiffies(p, c.nr_pages), c.delay) << c.high << " " << c.usage << " " << c.nr_pages;
			page_counter_uncharge(&p->memory, c.usage);
		}
		WRITE_ONCE(p->high, PAGE_COUNTER_MAX);

		// Charging above high asks the task to reclaim on its way out, by the batch.
		charge_stock_drain_all(root_mem_cgroup);
		WRITE_ONCE(p->high, 10);
		current->memcg_nr_pages_over_high = 0;
		current->thread_info.flags &= ~(1UL << TIF_NOTIFY_RESUME);
		ASSERT_EQ(memcg_try_charge_pages(p, GFP_KERNEL, 5), 0);
		EXPECT_EQ(current->memcg_nr_pages_over_high, 32u);
		EXPECT_TRUE(current->thread_info.flags & (1UL << TIF_NOTIFY_RESUME));
		current->memcg_nr_pages_over_high = 0;
		current->thread_info.flags &= ~(1UL << TIF_NOTIFY_RESUME);
		WRITE_ONCE(p->high, PAGE_COUNTER_MAX);
		page_counter_uncharge(&p->memory, 5);
		css_put_many(&p->css, 5);
	});
}

// Pages of the page allocator, committed to a group as file or anonymous pages.
struct committed_pages {
	std::vector<struct page *> pages;
	void add(struct mem_cgroup *memcg, bool anon)
	{
		struct page *page = alloc_page(GFP_KERNEL);
		ASSERT_NE(page, nullptr);
		if (anon)
			page->mapping = (struct address_space *)PAGE_MAPPING_ANON;
		ASSERT_EQ(memcg_try_charge_pages(memcg, GFP_KERNEL, 1), 0);
		mem_cgroup_commit_charge(page, memcg, false, false);
		pages.push_back(page);
	}
	~committed_pages()
	{
		for (struct page *page : pages) {
			if (page->mem_cgroup)
				mem_cgroup_uncharge(page);
			page->mapping = nullptr;
			__free_page(page);
		}
	}
};

TEST_F(MemCgroup, StatisticsReachTheTotalsEvery33Pages)
{
	run([] {
		tree t({"p", "p/c"});
		struct mem_cgroup *p = memcg_of("p"), *c = memcg_of("p/c");
		committed_pages pages;
		for (int i = 0; i < 32; i++)
			pages.add(c, true);
		EXPECT_EQ(memcg_page_state(c, MEMCG_RSS), 0u);
		EXPECT_EQ(memcg_page_state(p, MEMCG_RSS), 0u);
		pages.add(c, true);
		EXPECT_EQ(memcg_page_state(c, MEMCG_RSS), 33u);
		EXPECT_EQ(memcg_page_state(p, MEMCG_RSS), 33u);
		EXPECT_GE(memcg_page_state(root_mem_cgroup, MEMCG_RSS), 33u);
		EXPECT_EQ(memcg_page_state_local(c, MEMCG_RSS), 33u);
		EXPECT_EQ(memcg_page_state_local(p, MEMCG_RSS), 0u);
		EXPECT_EQ(memcg_page_state(c, MEMCG_CACHE), 0u);
	});
}

TEST_F(MemCgroup, UnchargingAListFlushesOnceForEachRunOfAGroup)
{
	run([] {
		tree t({"a", "b"});
		struct mem_cgroup *a = memcg_of("a"), *b = memcg_of("b");
		committed_pages pages;
		pages.add(a, false);
		pages.add(a, true);
		pages.add(b, false);
		pages.add(a, false);
		charge_stock_drain_all(root_mem_cgroup);
		EXPECT_EQ(usage(a), 3);
		EXPECT_EQ(usage(b), 1);
		LIST_HEAD(list);
		for (struct page *page : pages.pages)
			list_add_tail(&page->lru, &list);
		unsigned long before = memcg_uncharge_flushes;
		mem_cgroup_uncharge_list(&list);
		EXPECT_EQ(memcg_uncharge_flushes - before, 3u);
		EXPECT_EQ(usage(a), 0);
		EXPECT_EQ(usage(b), 0);
		for (struct page *page : pages.pages) {
			EXPECT_EQ(page->mem_cgroup, nullptr);
			list_del(&page->lru);
		}
	});
}

TEST_F(MemCgroup, MigrationChargesTheNewPageBesideTheOld)
{
	run([] {
		tree t({"p"});
		struct mem_cgroup *p = memcg_of("p");
		committed_pages pages;
		pages.add(p, false);
		charge_stock_drain_all(root_mem_cgroup);
		struct page *newpage = alloc_page(GFP_KERNEL);
		ASSERT_NE(newpage, nullptr);
		mem_cgroup_migrate(pages.pages[0], newpage);
		EXPECT_EQ(newpage->mem_cgroup, p);
		EXPECT_EQ(usage(p), 2);
		// Already charged: a second migration onto it changes nothing.
		mem_cgroup_migrate(pages.pages[0], newpage);
		EXPECT_EQ(usage(p), 2);
		mem_cgroup_uncharge(newpage);
		EXPECT_EQ(usage(p), 1);
		__free_page(newpage);
	});
}

TEST_F(MemCgroup, ProtectionIsSharedByWhatChildrenUse)
{
	run([] {
		tree t({"p", "p/a", "p/b"});
		struct mem_cgroup *p = memcg_of("p"), *a = memcg_of("p/a"), *b = memcg_of("p/b");
		struct {
			bool low; /* the low settings, else the min ones */
			unsigned long a_usage, b_usage;
			struct mem_cgroup *root;
			enum mem_cgroup_protection a_prot, b_prot;
			unsigned long a_effective;
		} cases[] = {
			// p protects 100 pages; each child asks for 80 and both use 50: 50 each.
			{false, 50, 50, nullptr, MEMCG_PROT_MIN, MEMCG_PROT_MIN, 50},
			// One page more on a: 100 x 51 / 101 = 50 for a, 49 for b, both exceed it.
			{false, 51, 50, nullptr, MEMCG_PROT_NONE, MEMCG_PROT_NONE, 50},
			// Reclaim below p: the children's own settings hold.
			{false, 51, 50, (struct mem_cgroup *)1, MEMCG_PROT_MIN, MEMCG_PROT_MIN, 80},
			{true, 50, 50, nullptr, MEMCG_PROT_LOW, MEMCG_PROT_LOW, 50},
			{true, 51, 50, nullptr, MEMCG_PROT_NONE, MEMCG_PROT_NONE, 50},
			// Usage above a child's setting protects none of it.
			{false, 81, 10, nullptr, MEMCG_PROT_NONE, MEMCG_PROT_MIN, 80},
		};
		for (auto &c : cases) {
			struct mem_cgroup *root = c.root ? p : nullptr;
			auto set = c.low ? page_counter_set_low : page_counter_set_min;
			set(&p->memory, 100);
			set(&a->memory, 80);
			set(&b->memory, 80);
			page_counter_charge(&a->memory, c.a_usage);
			page_counter_charge(&b->memory, c.b_usage);
			mem_cgroup_protected(root, p);
			EXPECT_EQ(mem_cgroup_protected(root, a), c.a_prot) << c.a_usage << " " << c.b_usage;
			EXPECT_EQ(mem_cgroup_protected(root, b), c.b_prot) << c.a_usage << " " << c.b_usage;
			EXPECT_EQ(c.low ? a->memory.elow : a->memory.emin, c.a_effective) << c.a_usage << " " << c.b_usage;
			page_counter_uncharge(&a->memory, c.a_usage);
			page_counter_uncharge(&b->memory, c.b_usage);
			for (struct mem_cgroup *m : {p, a, b}) {
				set(&m->memory, 0);
				m->memory.emin = m->memory.elow = 0;
			}
		}
		// Nothing used, nothing protected; the reclaim root itself is never protected.
		page_counter_set_min(&a->memory, 80);
		EXPECT_EQ(mem_cgroup_protected(nullptr, a), MEMCG_PROT_NONE);
		page_counter_charge(&a->memory, 1);
		EXPECT_EQ(mem_cgroup_protected(a, a), MEMCG_PROT_NONE);
		page_counter_uncharge(&a->memory, 1);
		page_counter_set_min(&a->memory, 0);
	});
}

// The running task as a process of a group: in it, with an address space of its own.
struct process_in {
	cgroup_mount &m;
	struct mm_struct *mm;
	unsigned int flags;
	process_in(cgroup_mount &mount, const std::string &group) : m(mount)
	{
		EXPECT_EQ(m.write(group + "/cgroup.procs", "0"), 1);
		mm = mm_alloc();
		EXPECT_NE(mm, nullptr);
		mm->owner = current;
		current->mm = mm;
		flags = current->flags;
		current->flags &= ~PF_KTHREAD;
	}
	~process_in()
	{
		current->flags = flags;
		current->mm = nullptr;
		mm->owner = nullptr;
		mmput(mm);
		EXPECT_EQ(m.write("cgroup.procs", "0"), 1);
	}
};

TEST_F(MemCgroup, AccountedPagesAreChargedToTheTasksGroup)
{
	run([] {
		tree t({"p"});
		struct mem_cgroup *p = memcg_of("p");
		EXPECT_GE(p->kmemcg_id, 0);
		EXPECT_GT(memcg_nr_cache_ids, p->kmemcg_id);
		EXPECT_TRUE(memcg_kmem_enabled());
		ASSERT_EQ(t.m.write("p/cgroup.procs", "0"), 1);
		// A kernel thread charges nobody, even from inside a group.
		struct page *page = alloc_pages(GFP_KERNEL | __GFP_ACCOUNT, 0);
		ASSERT_NE(page, nullptr);
		EXPECT_EQ(page->mem_cgroup, nullptr);
		__free_page(page);
		ASSERT_EQ(t.m.write("cgroup.procs", "0"), 1);
		{
			process_in in(t.m, "p");
			charge_stock_drain_all(root_mem_cgroup);
			page = alloc_pages(GFP_KERNEL | __GFP_ACCOUNT, 2);
			ASSERT_NE(page, nullptr);
			EXPECT_EQ(page->mem_cgroup, p);
			EXPECT_TRUE(PageKmemcg(page));
			EXPECT_EQ(usage(p) - (long)stock_here(), 4);
			struct page *plain = alloc_pages(GFP_KERNEL, 0);
			ASSERT_NE(plain, nullptr);
			EXPECT_EQ(plain->mem_cgroup, nullptr);
			__free_page(plain);
			__free_pages(page, 2);
			EXPECT_EQ(usage(p) - (long)stock_here(), 0);
			// A group that cannot take the pages: no page.
			charge_stock_drain_all(root_mem_cgroup);
			ASSERT_EQ(page_counter_set_max(&p->memory, 0), 0);
			EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_ACCOUNT | __GFP_NORETRY | __GFP_NOWARN, 0), nullptr);
			EXPECT_EQ(usage(p), 0);
			ASSERT_EQ(page_counter_set_max(&p->memory, PAGE_COUNTER_MAX), 0);
		}
	});
}

// A sock made by a task of a group is tied to the group, whose memory its buffers charge
// (and count as "sock"); a kernel thread's sock, like the root's, is tied to none.
TEST_F(MemCgroup, SocksChargeTheirMakersGroup)
{
	run([] {
		tree t({"p"});
		struct mem_cgroup *p = memcg_of("p");
		EXPECT_TRUE(mem_cgroup_sockets_enabled());
		auto *sk = static_cast<struct sock *>(kzalloc(sizeof(struct sock), GFP_KERNEL));
		ASSERT_NE(sk, nullptr);
		mem_cgroup_sk_alloc(sk);
		EXPECT_EQ(sk->sk_memcg, nullptr);
		{
			process_in in(t.m, "p");
			mem_cgroup_sk_alloc(sk);
			ASSERT_EQ(sk->sk_memcg, p);
			charge_stock_drain_all(root_mem_cgroup);
			EXPECT_TRUE(mem_cgroup_charge_skmem(sk->sk_memcg, 3));
			EXPECT_EQ(usage(p) - (long)stock_here(), 3);
			mem_cgroup_uncharge_skmem(sk->sk_memcg, 3);
			EXPECT_EQ(usage(p) - (long)stock_here(), 0);
		}
		mem_cgroup_sk_free(sk);
		EXPECT_EQ(sk->sk_memcg, nullptr);
		kfree(sk);
	});
}

// Pages on the LRU lists of lruvec's list lru, counted by walking it.
unsigned long pages_on(struct lruvec *lruvec, enum lru_list lru)
{
	unsigned long n = 0;
	struct page *page;
	spin_lock_irq(&NODE_DATA(0)->lru_lock);
	list_for_each_entry(page, &lruvec->lists[lru], lru)
		n++;
	spin_unlock_irq(&NODE_DATA(0)->lru_lock);
	return n;
}

unsigned long lru_size(struct mem_cgroup *memcg, enum lru_list lru)
{
	return mem_cgroup_lru_size(mem_cgroup_lruvec(memcg, NODE_DATA(0)), lru, MAX_NR_ZONES - 1);
}

// Write faults of a process in a group: each new anonymous page is charged to the group
// and lives on the group's own list (not the root's) until the address space goes, which
// gives back both, and the tables it took. The faults count in the group's pgfault, one batch of 33 of the 40 so
// far on this CPU.
TEST_F(MemCgroup, FaultedPagesAreTheGroupsOnItsOwnLists)
{
	run([] {
		tree t({"p"});
		struct mem_cgroup *p = memcg_of("p");
		struct lruvec *lruvec = mem_cgroup_lruvec(p, NODE_DATA(0));
		unsigned long root_before = lru_size(root_mem_cgroup, LRU_ACTIVE_ANON);
		{
			process_in in(t.m, "p");
			in.mm->task_size = 1UL << 39;
			charge_stock_drain_all(root_mem_cgroup);
			constexpr unsigned long kBase = 0x10000000, kPages = 40;
			struct vm_area_struct *vma = vm_area_alloc(in.mm);
			ASSERT_NE(vma, nullptr);
			vma->vm_start = kBase;
			vma->vm_end = kBase + kPages * PAGE_SIZE;
			vma->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
			vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
			vma->vm_ops = nullptr; // anonymous
			ASSERT_EQ(insert_vm_struct(in.mm, vma), 0);
			down_read(&in.mm->mmap_sem);
			for (unsigned long i = 0; i < kPages; i++)
				EXPECT_EQ(handle_mm_fault(vma, kBase + i * PAGE_SIZE, FAULT_FLAG_WRITE | FAULT_FLAG_USER), 0u);
			up_read(&in.mm->mmap_sem);
			lru_add_drain();
			// The 40 pages, and the two tables below the top one that map them (accounted).
			EXPECT_EQ(usage(p) - (long)stock_here(), 42);
			EXPECT_EQ(lru_size(p, LRU_ACTIVE_ANON), kPages);
			EXPECT_EQ(pages_on(lruvec, LRU_ACTIVE_ANON), kPages);
			EXPECT_EQ(lru_size(root_mem_cgroup, LRU_ACTIVE_ANON), root_before);
			EXPECT_EQ(memcg_events(p, PGFAULT), 33u);
			EXPECT_FALSE(current->in_user_fault);
		}
		// Freed tables wait for a grace period.
		rcu_barrier();
		lru_add_drain();
		EXPECT_EQ(usage(p) - (long)stock_here(), 0);
		EXPECT_EQ(lru_size(p, LRU_ACTIVE_ANON), 0u);
		EXPECT_EQ(pages_on(lruvec, LRU_ACTIVE_ANON), 0u);
	});
}

// A page that went on an LRU list before its charge (it was the root's) moves to its
// group's list when the commit is told it may be on one; the sizes follow the page.
TEST_F(MemCgroup, CommitMovesAListedPageToTheGroupsList)
{
	run([] {
		tree t({"p"});
		struct mem_cgroup *p = memcg_of("p");
		struct page *page = alloc_page(GFP_KERNEL);
		ASSERT_NE(page, nullptr);
		unsigned long root_before = lru_size(root_mem_cgroup, LRU_INACTIVE_FILE);
		lru_cache_add(page);
		lru_add_drain();
		ASSERT_TRUE(PageLRU(page));
		EXPECT_EQ(lru_size(root_mem_cgroup, LRU_INACTIVE_FILE), root_before + 1);
		ASSERT_EQ(memcg_try_charge_pages(p, GFP_KERNEL, 1), 0);
		mem_cgroup_commit_charge(page, p, true, false);
		EXPECT_TRUE(PageLRU(page));
		EXPECT_EQ(lru_size(root_mem_cgroup, LRU_INACTIVE_FILE), root_before);
		EXPECT_EQ(lru_size(p, LRU_INACTIVE_FILE), 1u);
		EXPECT_EQ(pages_on(mem_cgroup_lruvec(p, NODE_DATA(0)), LRU_INACTIVE_FILE), 1u);
		// The last reference takes it off the group's list and gives the charge back.
		put_page(page);
		EXPECT_EQ(lru_size(p, LRU_INACTIVE_FILE), 0u);
		EXPECT_EQ(lru_size(root_mem_cgroup, LRU_INACTIVE_FILE), root_before);
		charge_stock_drain_all(root_mem_cgroup);
		EXPECT_EQ(usage(p), 0);
	});
}

TEST_F(MemCgroup, KernelMemoryIdsSizeTheListArrays)
{
	run([] {
		tree t({"k0", "k1", "k2", "k3", "k4"});
		std::vector<int> ids;
		for (const char *g : {"k0", "k1", "k2", "k3", "k4"})
			ids.push_back(memcg_of(g)->kmemcg_id);
		int highest = -1;
		for (size_t i = 0; i < ids.size(); i++) {
			EXPECT_GE(ids[i], 0);
			for (size_t j = 0; j < i; j++)
				EXPECT_NE(ids[i], ids[j]);
			highest = ids[i] > highest ? ids[i] : highest;
		}
		// Five ids in use: the arrays are at least twice the highest's size.
		EXPECT_GE(highest, 4);
		EXPECT_GE(memcg_nr_cache_ids, 2 * (highest + 1));
	});
}

/* ---- events, files, thresholds ---- */

TEST_F(MemCgroup, ParentsCountTheirChildrensEventsLocallyNot)
{
	run([] {
		tree t({"p", "p/c"});
		struct mem_cgroup *c = memcg_of("p/c");
		charge_stock_drain_all(root_mem_cgroup);
		ASSERT_EQ(page_counter_set_max(&c->memory, 0), 0);
		EXPECT_EQ(memcg_try_charge_pages(c, GFP_KERNEL | __GFP_NORETRY, 1), -ENOMEM);
		EXPECT_EQ(t.m.read("p/c/memory.events"), "low 0\nhigh 0\nmax 2\noom 0\noom_kill 0\n");
		EXPECT_EQ(t.m.read("p/c/memory.events.local"), "low 0\nhigh 0\nmax 2\noom 0\noom_kill 0\n");
		EXPECT_EQ(t.m.read("p/memory.events"), "low 0\nhigh 0\nmax 2\noom 0\noom_kill 0\n");
		EXPECT_EQ(t.m.read("p/memory.events.local"), "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\n");
	});
}

TEST_F(MemCgroup, ControlFilesStoreOrRefuse)
{
	run([] {
		tree t({"p"});
		struct {
			const char *file, *text;
			long result;
			const char *reads;
		} cases[] = {
			{"memory.max", "32M", 3, "33554432\n"},
			{"memory.max", "10x", -EINVAL, "33554432\n"},
			{"memory.max", "1.5G", -EINVAL, "33554432\n"},
			{"memory.max", "-5", -EINVAL, "33554432\n"},
			{"memory.max", " ", -EINVAL, "33554432\n"},
			{"memory.max", "\n", -EINVAL, "33554432\n"},
			{"memory.max", "4097", 4, "4096\n"},
			{"memory.max", "16E", 3, "max\n"},
			{"memory.max", "33554432\n", 9, "33554432\n"},
			{"memory.max", "max", 3, "max\n"},
			{"memory.low", " 4096 ", 6, "4096\n"},
			{"memory.low", "max", 3, "max\n"},
			{"memory.min", "1G", 2, "1073741824\n"},
			{"memory.min", "0", 1, "0\n"},
			{"memory.high", "64M", 3, "67108864\n"},
			{"memory.high", "64Mi", -EINVAL, "67108864\n"},
			{"memory.oom.group", "2", -EINVAL, "0\n"},
			{"memory.oom.group", "-1", -EINVAL, "0\n"},
			{"memory.oom.group", "0x1", 3, "1\n"},
			{"memory.oom.group", "0", 1, "0\n"},
			{"memory.oom.group", "1\n", 2, "1\n"},
		};
		for (auto &c : cases) {
			std::string path = std::string("p/") + c.file;
			EXPECT_EQ(t.m.write(path, c.text), c.result) << c.file << " \"" << c.text << '"';
			EXPECT_EQ(t.m.read(path), c.reads) << c.file << " \"" << c.text << '"';
		}
		EXPECT_EQ(t.m.read("p/memory.current"), "0\n");
		// Not on the root.
		EXPECT_EQ(t.m.read("memory.max"), "error -2");
		EXPECT_EQ(t.m.read("memory.current"), "error -2");
	});
}

TEST_F(MemCgroup, StatisticsTextNamesInOrder)
{
	run([] {
		tree t({"p"});
		std::string text = t.m.read("p/memory.stat");
		const char *names[] = {"anon", "file", "kernel_stack", "slab", "sock", "shmem", "file_mapped",
				       "file_dirty", "file_writeback", "anon_thp", "inactive_anon", "active_anon",
				       "inactive_file", "active_file", "unevictable", "slab_reclaimable",
				       "slab_unreclaimable", "pgfault", "pgmajfault", "workingset_refault",
				       "workingset_activate", "workingset_nodereclaim", "pgrefill", "pgscan", "pgsteal",
				       "pgactivate", "pgdeactivate", "pglazyfree", "pglazyfreed"};
		std::vector<std::string> got;
		size_t pos = 0;
		while (pos < text.size()) {
			size_t nl = text.find('\n', pos);
			std::string line = text.substr(pos, nl - pos);
			got.push_back(line.substr(0, line.find(' ')));
			pos = nl + 1;
		}
		ASSERT_EQ(got.size(), 29u);
		for (size_t i = 0; i < 29; i++)
			EXPECT_EQ(got[i], names[i]) << i;
		// Bytes for pages: 33 anonymous pages read as 33 x 4096.
		committed_pages pages;
		for (int i = 0; i < 33; i++)
			pages.add(memcg_of("p"), true);
		EXPECT_NE(t.m.read("p/memory.stat").find("anon 135168\n"), std::string::npos);
	});
}

TEST_F(MemCgroup, RemovedGroupKeepsItsIdUntilItsLastPage)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(m.write("cgroup.subtree_control", "+memory"), 7);
		ASSERT_EQ(cg_mkdir("r"), 0);
		struct mem_cgroup *r = memcg_of("r");
		unsigned short id = mem_cgroup_id(r);
		ASSERT_NE(id, 0);
		EXPECT_EQ(mem_cgroup_from_id(id), r);
		struct page *page = alloc_page(GFP_KERNEL);
		ASSERT_NE(page, nullptr);
		ASSERT_EQ(memcg_try_charge_pages(r, GFP_KERNEL, 1), 0);
		mem_cgroup_commit_charge(page, r, false, false);
		charge_stock_drain_all(root_mem_cgroup);
		ASSERT_EQ(cg_rmdir("r"), 0);
		drain();
		EXPECT_EQ(mem_cgroup_from_id(id), r);
		EXPECT_FALSE(mem_cgroup_online(r));
		mem_cgroup_uncharge(page);
		drain();
		EXPECT_EQ(mem_cgroup_from_id(id), nullptr);
		__free_page(page);
		m.write("cgroup.subtree_control", "-memory");
		drain();
	});
}

TEST_F(MemCgroup, GroupKillTakesTheHighestGroupBelowTheDomain)
{
	run([] {
		tree t({"g", "g/p", "g/p/c"});
		member task(t.m, "g/p/c");
		struct mem_cgroup *g = memcg_of("g"), *p = memcg_of("g/p"), *c = memcg_of("g/p/c");
		struct {
			bool g, p, c;
			struct mem_cgroup *domain, *want;
		} cases[] = {
			{false, false, false, nullptr, nullptr},
			{false, false, true, nullptr, c},
			{true, true, false, nullptr, g},
			{true, true, false, p, p},
			{true, false, false, p, nullptr},
			{true, false, true, c, c},
		};
		for (auto &k : cases) {
			g->oom_group = k.g;
			p->oom_group = k.p;
			c->oom_group = k.c;
			struct mem_cgroup *got = mem_cgroup_get_oom_group(task.task(), k.domain);
			EXPECT_EQ(got, k.want) << k.g << k.p << k.c;
			if (got)
				css_put(&got->css);
		}
		g->oom_group = p->oom_group = c->oom_group = false;
		task.leave();
	});
}

TEST_F(MemCgroup, KernelMemoryArraysGrowToTwiceTheIds)
{
	struct {
		int id, size, want;
	} cases[] = {
		{0, 0, 4}, {3, 4, 4}, {4, 4, 10}, {9, 10, 10}, {10, 10, 22}, {40000, 22, 65535},
	};
	for (auto &c : cases)
		EXPECT_EQ(memcg_cache_array_size_for(c.id, c.size), c.want) << c.id;
}

TEST_F(MemCgroup, ThresholdsSignalCrossingsBothWays)
{
	run([] {
		tree t({"p"});
		struct mem_cgroup *p = memcg_of("p");
		counter at, above;
		page_counter_charge(&p->memory, 100);
		// 100 pages: one at exactly the usage, one a page above.
		ASSERT_EQ(mem_cgroup_usage_register_event(p, at.ctx, "409600"), 0);
		ASSERT_EQ(mem_cgroup_usage_register_event(p, above.ctx, "101x"), -EINVAL);
		ASSERT_EQ(mem_cgroup_usage_register_event(p, above.ctx, "413696"), 0);
		mem_cgroup_threshold(p);
		EXPECT_EQ(at.taken(), 0u);
		EXPECT_EQ(above.taken(), 0u);
		page_counter_charge(&p->memory, 1);
		mem_cgroup_threshold(p);
		EXPECT_EQ(at.taken(), 0u);
		EXPECT_EQ(above.taken(), 1u);
		page_counter_uncharge(&p->memory, 2);
		mem_cgroup_threshold(p);
		EXPECT_EQ(at.taken(), 1u);
		EXPECT_EQ(above.taken(), 1u);
		mem_cgroup_threshold(p);
		EXPECT_EQ(at.taken(), 0u);
		// A removed listener hears nothing more; the other still does.
		mem_cgroup_usage_unregister_event(p, above.ctx);
		page_counter_charge(&p->memory, 2);
		mem_cgroup_threshold(p);
		EXPECT_EQ(at.taken(), 1u);
		EXPECT_EQ(above.taken(), 0u);
		mem_cgroup_usage_unregister_event(p, above.ctx);
		mem_cgroup_usage_unregister_event(p, at.ctx);
		EXPECT_EQ(p->thresholds.primary, nullptr);
		page_counter_uncharge(&p->memory, 101);
	});
}

TEST_F(MemCgroup, LegacyFiles)
{
	run([] {
		legacy_mount l({"memory"});
		ASSERT_EQ(l.error, 0);
		ASSERT_EQ(l.mkdir("a"), 0);
		// A child of a group that keeps no hierarchy has counters of its own: the
		// core warns once, at the first group two levels deep.
		std::string log = vfs_test::captured([&] {
			ASSERT_EQ(l.mkdir("a/b"), 0);
			ASSERT_EQ(l.mkdir("a/b/c"), 0);
			ASSERT_EQ(l.mkdir("a/b/d"), 0);
		});
		EXPECT_EQ(vfs_test::count_of(log, "created nested cgroup for controller \"memory\""), 1u) << log;
		EXPECT_EQ(vfs_test::count_of(log, "cgroup: \"memory\" requires setting use_hierarchy to 1 on the root\n"), 1u)
			<< log;
		EXPECT_EQ(memcg_of_legacy(l, "a/b/c")->memory.parent, nullptr);
		const std::string swappiness = l.read("a/memory.swappiness");
		struct {
			const char *file, *text;
			long result;
			const char *reads;
		} cases[] = {
			{"a/memory.limit_in_bytes", "-1", 2, "9223372036854771712\n"},
			{"a/memory.limit_in_bytes", "max", -EINVAL, "9223372036854771712\n"},
			{"a/memory.limit_in_bytes", "16M", 3, "16777216\n"},
			{"a/memory.limit_in_bytes", "\n", -EINVAL, "16777216\n"},
			{"memory.limit_in_bytes", "16M", -EINVAL, "9223372036854771712\n"},
			{"memory.soft_limit_in_bytes", "16M", 3, "16777216\n"},
			{"memory.soft_limit_in_bytes", "-1", 2, "9223372036854771712\n"},
			{"a/memory.soft_limit_in_bytes", "1G", 2, "1073741824\n"},
			{"a/memory.swappiness", "101", -EINVAL, swappiness.c_str()},
			{"a/memory.swappiness", "100", 3, "100\n"},
			{"a/memory.use_hierarchy", "2", -EINVAL, "0\n"},
			{"a/memory.use_hierarchy", "1", -EBUSY, "0\n"},
			{"a/b/c/memory.use_hierarchy", "1", 1, "1\n"},
			{"a/b/c/memory.use_hierarchy", "1", 1, "1\n"},
			{"a/memory.oom_control", "2", -EINVAL, "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n"},
			{"a/memory.oom_control", "1", 1, "oom_kill_disable 1\nunder_oom 0\noom_kill 0\n"},
			{"a/memory.oom_control", "0", 1, "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n"},
			{"memory.oom_control", "1", -EINVAL, "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n"},
			{"a/memory.failcnt", "x", 1, "0\n"},
			{"a/memory.max_usage_in_bytes", "0", 1, "0\n"},
			{"a/memory.force_empty", "0", 1, "error -22"},
			{"memory.force_empty", "0", -EINVAL, "error -22"},
			{"a/memory.kmem.limit_in_bytes", "8M", 2, "8388608\n"},
			{"a/memory.kmem.limit_in_bytes", "max", -EINVAL, "8388608\n"},
			{"memory.kmem.limit_in_bytes", "8M", -EINVAL, "9223372036854771712\n"},
			{"a/memory.kmem.failcnt", "x", 1, "0\n"},
			{"a/memory.kmem.max_usage_in_bytes", "0", 1, "0\n"},
			{"a/memory.kmem.tcp.limit_in_bytes", "-1", 2, "9223372036854771712\n"},
			{"a/memory.kmem.tcp.limit_in_bytes", "8K", 2, "8192\n"},
			{"memory.kmem.tcp.limit_in_bytes", "8K", -EINVAL, "9223372036854771712\n"},
			{"a/memory.kmem.tcp.failcnt", "x", 1, "0\n"},
			{"a/memory.move_charge_at_immigrate", "4", -EINVAL, "0\n"},
		};
		for (auto &c : cases) {
			EXPECT_EQ(l.write(c.file, c.text), c.result) << c.file << " \"" << c.text << '"';
			EXPECT_EQ(l.read(c.file), c.reads) << c.file << " \"" << c.text << '"';
		}
		EXPECT_EQ(l.read("a/memory.kmem.usage_in_bytes"), "0\n");
		EXPECT_EQ(l.read("a/memory.kmem.tcp.usage_in_bytes"), "0\n");
		// The deprecation warning comes once however often the limit is written.
		std::string warned = vfs_test::captured([&] {
			EXPECT_EQ(l.write("a/memory.kmem.limit_in_bytes", "-1"), 2);
			EXPECT_EQ(l.write("a/b/memory.kmem.limit_in_bytes", "-1"), 2);
		});
		EXPECT_EQ(vfs_test::count_of(warned, "kmem.limit_in_bytes is deprecated"), 0u) << warned;
		// The TCP limit set: a's sockets charge it, and a charge over it is forced and
		// reports pressure.
		{
			struct mem_cgroup *a = memcg_of_legacy(l, "a");
			EXPECT_TRUE(a->tcpmem_active);
			EXPECT_TRUE(mem_cgroup_charge_skmem(a, 2));
			EXPECT_FALSE(mem_cgroup_charge_skmem(a, 1));
			EXPECT_EQ(a->tcpmem_pressure, 1);
			EXPECT_EQ(l.read("a/memory.kmem.tcp.usage_in_bytes"), "12288\n");
			EXPECT_EQ(l.read("a/memory.kmem.tcp.failcnt"), "1\n");
			mem_cgroup_uncharge_skmem(a, 3);
			EXPECT_EQ(l.read("a/memory.kmem.tcp.usage_in_bytes"), "0\n");
		}
		std::string stat = l.read("a/memory.stat");
		EXPECT_EQ(stat.find("swap"), std::string::npos) << stat;
		EXPECT_NE(stat.find("\nhierarchical_memory_limit 16777216\n"), std::string::npos) << stat;
		EXPECT_EQ(stat.find("hierarchical_memsw_limit"), std::string::npos) << stat;
		EXPECT_EQ(stat.rfind("cache 0\n", 0), 0u) << stat;
		EXPECT_NE(stat.find("\ntotal_unevictable 0\n"), std::string::npos) << stat;
		for (const char *g : {"a/b/d", "a/b/c", "a/b", "a"})
			EXPECT_EQ(l.rmdir(g), 0) << g;
		drain();
	});
}

// A descriptor for a file of a mount, in the task's own table.
int open_fd(vfs_test::mount_paths &mp, const std::string &path)
{
	struct file *f = mp.open(path, O_RDONLY);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(f);
		return fd;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

TEST_F(MemCgroup, EventControlTexts)
{
	run([] {
		legacy_mount l({"memory"});
		ASSERT_EQ(l.error, 0);
		ASSERT_EQ(l.mkdir("a"), 0);
		ASSERT_EQ(l.mkdir("b"), 0);
		struct mem_cgroup *a = memcg_of_legacy(l, "a");
		counter e;
		int usage_fd = open_fd(l, "a/memory.usage_in_bytes");
		int stat_fd = open_fd(l, "a/memory.stat");
		int pressure_fd = open_fd(l, "a/memory.pressure_level");
		int oom_fd = open_fd(l, "a/memory.oom_control");
		int other_fd = open_fd(l, "b/memory.usage_in_bytes");
		int closed_fd = open_fd(l, "a/memory.failcnt");
		for (int fd : {usage_fd, stat_fd, pressure_fd, oom_fd, other_fd, closed_fd})
			ASSERT_GE(fd, 0);
		ASSERT_EQ(sys_close((unsigned int)closed_fd), 0);
		auto text = [&](int efd, int cfd, const char *args) {
			return std::to_string(efd) + " " + std::to_string(cfd) + (args ? std::string(" ") + args : "");
		};
		struct {
			std::string text;
			long result;
		} cases[] = {
			{"5", -EINVAL},
			{"\n", -EINVAL},
			{" 5 6", -EINVAL},
			{"x 5 6", -EINVAL},
			{std::to_string(e.fd) + " x", -EINVAL},
			{std::to_string(e.fd) + "," + std::to_string(usage_fd) + " 1M", -EINVAL},
			{text(closed_fd, usage_fd, "1M"), -EBADF},
			{text(e.fd, closed_fd, "1M"), -EBADF},
			{text(usage_fd, usage_fd, "1M"), -EINVAL},  // not an event counter
			{text(e.fd, stat_fd, "1M"), -EINVAL},
			{text(e.fd, other_fd, "1M"), -EINVAL},     // another group's file
			{text(e.fd, usage_fd, nullptr), -EINVAL},  // no threshold
			{text(e.fd, usage_fd, "1x"), -EINVAL},
			{text(e.fd, pressure_fd, "medium,bogus"), -EINVAL},
			{text(e.fd, pressure_fd, nullptr), -EINVAL},
		};
		for (auto &c : cases)
			EXPECT_EQ(l.write("a/cgroup.event_control", c.text), c.result) << '"' << c.text << '"';
		EXPECT_TRUE(list_empty(&a->event_list));
		EXPECT_TRUE(list_empty(&a->vmpressure.events));
		EXPECT_EQ(a->thresholds.primary, nullptr);

		std::string t = text(e.fd, usage_fd, "16M");
		EXPECT_EQ(l.write("a/cgroup.event_control", t), (long)t.size());
		t = text(e.fd, pressure_fd, "medium");
		EXPECT_EQ(l.write("a/cgroup.event_control", t), (long)t.size());
		t = text(e.fd, oom_fd, nullptr);
		EXPECT_EQ(l.write("a/cgroup.event_control", t), (long)t.size());
		ASSERT_NE(a->thresholds.primary, nullptr);
		EXPECT_EQ(a->thresholds.primary->entries[0].threshold, 4096u);
		EXPECT_FALSE(list_empty(&a->vmpressure.events));
		EXPECT_FALSE(list_empty(&a->oom_notify));
		// The group going away takes its registrations down, each with one signal.
		for (int fd : {usage_fd, stat_fd, pressure_fd, oom_fd, other_fd})
			sys_close((unsigned int)fd);
		flush_delayed_fput();
		EXPECT_EQ(l.rmdir("a"), 0);
		EXPECT_EQ(l.rmdir("b"), 0);
		drain();
		flush_scheduled_work();
		EXPECT_EQ(e.taken(), 3u);
		drain();
	});
}

TEST_F(MemCgroup, ClosingTheCounterEndsTheRegistration)
{
	run([] {
		legacy_mount l({"memory"});
		ASSERT_EQ(l.error, 0);
		ASSERT_EQ(l.mkdir("a"), 0);
		struct mem_cgroup *a = memcg_of_legacy(l, "a");
		int usage_fd = open_fd(l, "a/memory.usage_in_bytes");
		{
			counter e;
			std::string t = std::to_string(e.fd) + " " + std::to_string(usage_fd) + " 16M";
			EXPECT_EQ(l.write("a/cgroup.event_control", t), (long)t.size());
			EXPECT_NE(a->thresholds.primary, nullptr);
		}
		flush_delayed_fput();
		flush_scheduled_work();
		EXPECT_TRUE(list_empty(&a->event_list));
		EXPECT_EQ(a->thresholds.primary, nullptr);
		sys_close((unsigned int)usage_fd);
		flush_delayed_fput();
		EXPECT_EQ(l.rmdir("a"), 0);
		drain();
	});
}

/* ---- pressure ---- */

TEST_F(MemCgroup, PressureRegistrationWords)
{
	run([] {
		tree t({"p"});
		struct mem_cgroup *p = memcg_of("p");
		counter e;
		struct {
			const char *args;
			int result;
		} cases[] = {
			{"low", 0}, {"medium", 0}, {"critical", 0}, {"critical,hierarchy", 0}, {"low,local", 0},
			{"medium,default", 0}, {"medium,bogus", -EINVAL}, {"bogus", -EINVAL}, {"medium,", -EINVAL},
			{"", -EINVAL}, {"Low", -EINVAL}, {"critical,hierarchyX", -EINVAL},
		};
		for (auto &c : cases) {
			EXPECT_EQ(vmpressure_register_event(p, e.ctx, c.args), c.result) << c.args;
			if (!c.result)
				vmpressure_unregister_event(p, e.ctx);
		}
		EXPECT_TRUE(list_empty(&p->vmpressure.events));
	});
}

TEST_F(MemCgroup, PressureWindowsReachTheirListeners)
{
	run([] {
		tree t({"a", "a/b"});
		struct mem_cgroup *a = memcg_of("a"), *b = memcg_of("a/b");
		counter on_a, on_b;
		ASSERT_EQ(vmpressure_register_event(b, on_b.ctx, "critical,local"), 0);
		ASSERT_EQ(vmpressure_register_event(a, on_a.ctx, "low"), 0);
		auto window = [](struct mem_cgroup *memcg, unsigned long reclaimed) {
			vmpressure(GFP_KERNEL, memcg, true, 512, reclaimed);
			flush_work(&memcg->vmpressure.work);
		};
		// A critical window of b: b's listener speaks, a's default one is passed over.
		window(b, 0);
		EXPECT_EQ(on_b.taken(), 1u);
		EXPECT_EQ(on_a.taken(), 0u);
		// A low window of b: b's listener waits for critical ones, and with nothing
		// said below, a's default listener hears it.
		window(b, 512);
		EXPECT_EQ(on_b.taken(), 0u);
		EXPECT_EQ(on_a.taken(), 1u);
		// A window of a itself: only a.
		window(a, 0);
		EXPECT_EQ(on_a.taken(), 1u);
		EXPECT_EQ(on_b.taken(), 0u);
		// In hierarchy mode a hears b's critical window too.
		vmpressure_unregister_event(a, on_a.ctx);
		ASSERT_EQ(vmpressure_register_event(a, on_a.ctx, "low,hierarchy"), 0);
		window(b, 0);
		EXPECT_EQ(on_b.taken(), 1u);
		EXPECT_EQ(on_a.taken(), 1u);
		// Requests that could not be served from reclaimable memory say nothing.
		vmpressure(GFP_NOWAIT, b, true, 512, 0);
		flush_work(&b->vmpressure.work);
		EXPECT_EQ(on_b.taken(), 0u);
		vmpressure_unregister_event(a, on_a.ctx);
		vmpressure_unregister_event(b, on_b.ctx);
	});
}

TEST_F(MemCgroup, PressureLevels)
{
	struct {
		unsigned long scanned, reclaimed;
		enum vmpressure_levels level;
	} cases[] = {
		{512, 512, VMPRESSURE_LOW}, {512, 600, VMPRESSURE_LOW}, {512, 100, VMPRESSURE_MEDIUM},
		{512, 205, VMPRESSURE_LOW}, {512, 204, VMPRESSURE_MEDIUM}, {512, 26, VMPRESSURE_MEDIUM},
		{512, 25, VMPRESSURE_CRITICAL}, {512, 0, VMPRESSURE_CRITICAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(vmpressure_calc_level(c.scanned, c.reclaimed), c.level) << c.scanned << " " << c.reclaimed;
}

} // namespace

// Groups over their soft limits sit in the tree by how far over they are, the furthest
// rightmost; soft-limit reclaim takes order-0 requests only and, with nothing on the
// groups' lists to give, stops after a few groups; a group back under its soft limit
// leaves the tree at its next update.
TEST_F(MemCgroup, SoftLimitTreeOrdersGroupsByExcess)
{
	run([] {
		legacy_mount l({"memory"});
		ASSERT_EQ(l.error, 0);
		ASSERT_EQ(l.mkdir("a"), 0);
		ASSERT_EQ(l.mkdir("b"), 0);
		struct mem_cgroup *a = memcg_of_legacy(l, "a"), *b = memcg_of_legacy(l, "b");
		EXPECT_EQ(l.write("a/memory.soft_limit_in_bytes", "0"), 1);
		EXPECT_EQ(l.write("b/memory.soft_limit_in_bytes", "4K"), 2);
		EXPECT_EQ(memcg_soft_limit_largest(), nullptr);
		{
			committed_pages pages;
			// A group's first page event on a CPU looks at the tree.
			pages.add(a, true);
			EXPECT_TRUE(a->nodeinfo[0].on_tree);
			EXPECT_EQ(a->nodeinfo[0].usage_in_excess, (unsigned long)usage(a));
			EXPECT_EQ(memcg_soft_limit_largest(), a);
			ASSERT_EQ(memcg_try_charge_pages(b, GFP_KERNEL, 100), 0);
			pages.add(b, true);
			EXPECT_EQ(b->nodeinfo[0].usage_in_excess, (unsigned long)usage(b) - 1);
			EXPECT_GT(b->nodeinfo[0].usage_in_excess, a->nodeinfo[0].usage_in_excess);
			EXPECT_EQ(memcg_soft_limit_largest(), b);
			unsigned long scanned = 0;
			EXPECT_EQ(mem_cgroup_soft_limit_reclaim(NODE_DATA(0), 1, GFP_KERNEL, &scanned), 0u);
			EXPECT_EQ(memcg_soft_limit_largest(), b);
			EXPECT_EQ(mem_cgroup_soft_limit_reclaim(NODE_DATA(0), 0, GFP_KERNEL, &scanned), 0u);
			EXPECT_EQ(memcg_soft_limit_largest(), b);
			EXPECT_EQ(b->nodeinfo[0].usage_in_excess, (unsigned long)usage(b) - 1);
			// b's limit raised above its usage: it leaves, a is the furthest over.
			EXPECT_EQ(l.write("b/memory.soft_limit_in_bytes", "1G"), 2);
			mem_cgroup_update_tree(b);
			EXPECT_FALSE(b->nodeinfo[0].on_tree);
			mem_cgroup_update_tree(a);
			EXPECT_EQ(memcg_soft_limit_largest(), a);
			mem_cgroup_cancel_pages(b, 100);
			charge_stock_drain_all(a);
			charge_stock_drain_all(b);
		}
		// A freed group leaves the tree with it.
		EXPECT_EQ(l.rmdir("a"), 0);
		EXPECT_EQ(l.rmdir("b"), 0);
		drain();
		rcu_barrier();
		drain();
		EXPECT_EQ(memcg_soft_limit_largest(), nullptr);
	});
}
