// LRU scanning: the split of a scan between the four lists, when an inactive list counts as
// low, and what reclaim does with each kind of inactive page of a file over an in-memory
// medium.
#include <cstring>
#include <string>
#include <vector>

#include "../../fs/tests/pagecache_fs.h"
#include "../vmscan_internal.h"
#include "file_mapping.h"

#include <ombri/memcontrol.h>
#include <ombri/sysctl.h>
#include <ombri/vmstat.h>
#include <trace/events/vmscan_lru.h>

using namespace pagecache_test;

namespace {

constexpr size_t kPage = 4096;

/* ---- list sizes only: a node of counters, no pages ---- */

// A node whose list counters say what a row wants; its zones are unmanaged, so no size is
// taken off for zones above the reclaim index and no watermark makes the node look short.
struct counted_node {
	struct pglist_data pgdat = {};
	counted_node(unsigned long ia, unsigned long aa, unsigned long inf, unsigned long af)
	{
		spin_lock_init(&pgdat.lru_lock);
		pgdat.__lruvec.pgdat = &pgdat;
		atomic_long_set(&pgdat.vm_stat[NR_INACTIVE_ANON], (long)ia);
		atomic_long_set(&pgdat.vm_stat[NR_ACTIVE_ANON], (long)aa);
		atomic_long_set(&pgdat.vm_stat[NR_INACTIVE_FILE], (long)inf);
		atomic_long_set(&pgdat.vm_stat[NR_ACTIVE_FILE], (long)af);
	}
	struct lruvec *lruvec() { return &pgdat.__lruvec; }
};

// Swap as a test wants it, put back to none afterwards.
struct swap_pages {
	swap_pages(unsigned long total, long free_)
	{
		total_swap_pages = total;
		atomic_long_set(&nr_swap_pages, free_);
	}
	~swap_pages()
	{
		total_swap_pages = 0;
		atomic_long_set(&nr_swap_pages, 0);
	}
};

struct reclaim_control global_control(int priority)
{
	struct reclaim_control rc = {};
	rc.gfp_mask = GFP_KERNEL;
	rc.priority = (s8)priority;
	rc.reclaim_idx = MAX_NR_ZONES - 1;
	rc.allow_unmap = 1;
	rc.allow_swap = 1;
	rc.allow_write = 1;
	return rc;
}

TEST(ScanTargets, BalanceOfTheFourLists)
{
	struct row {
		const char *what;
		int swappiness;
		unsigned long swap_total;
		long swap_free;
		int priority;
		unsigned long want[4]; // inactive anon, active anon, inactive file, active file
	};
	const row rows[] = {
		{"proportional, free swap", 60, 100000, 100000, 10, {11, 5, 67, 33}},
		{"no swap: file only", 60, 0, 0, 10, {0, 0, 97, 48}},
		{"swap full: file only", 60, 100000, 0, 10, {0, 0, 97, 48}},
		{"swappiness 0, global", 0, 100000, 100000, 10, {0, 0, 96, 47}},
		{"priority 0: equal", 60, 100000, 100000, 0, {40000, 20000, 100000, 50000}},
		{"priority 1 is proportional", 60, 100000, 100000, 1, {5970, 2985, 34825, 17412}},
	};
	int saved = vm_swappiness;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		counted_node node(40000, 20000, 100000, 50000);
		swap_pages with_swap(r.swap_total, r.swap_free);
		vm_swappiness = r.swappiness;
		struct reclaim_control rc = global_control(r.priority);
		unsigned long nr[4], lru_pages;
		compute_scan_targets(node.lruvec(), NULL, &rc, nr, &lru_pages);
		for (int l = 0; l < 4; l++)
			EXPECT_EQ(nr[l], r.want[l]) << "list " << l;
	}
	vm_swappiness = saved;
}

TEST(ScanTargets, NoSwapAllowedScansFileOnly)
{
	counted_node node(40000, 20000, 100000, 50000);
	swap_pages with_swap(100000, 100000);
	struct reclaim_control rc = global_control(10);
	rc.allow_swap = 0;
	unsigned long nr[4], lru_pages;
	EXPECT_EQ(compute_scan_targets(node.lruvec(), NULL, &rc, nr, &lru_pages), SCAN_FILE);
	EXPECT_EQ(nr[0] + nr[1], 0u);
	EXPECT_EQ(lru_pages, 150000u);
}

TEST(ScanTargets, RecentRotationsShiftTheBalance)
{
	// Half of the anonymous pages scanned came back: anonymous scanning halves against
	// the history-free split (ap = 60 * 101 / 51 = 118, fp = 140, denominator 259).
	counted_node node(40000, 20000, 100000, 50000);
	swap_pages with_swap(100000, 100000);
	node.lruvec()->reclaim_stat.recent_scanned[0] = 100;
	node.lruvec()->reclaim_stat.recent_rotated[0] = 50;
	struct reclaim_control rc = global_control(10);
	unsigned long nr[4], lru_pages;
	compute_scan_targets(node.lruvec(), NULL, &rc, nr, &lru_pages);
	EXPECT_EQ(nr[0], 17u);
	EXPECT_EQ(nr[1], 8u);
	EXPECT_EQ(nr[2], 52u);
	EXPECT_EQ(nr[3], 25u);
}

TEST(InactiveIsLow, FileAndAnonymousLists)
{
	struct row {
		const char *what;
		unsigned long inactive, active;
		bool file;
		unsigned long swap;
		long refaults_since; // WORKINGSET_ACTIVATE minus the snapshot
		bool low;
	};
	const row rows[] = {
		{"1 GiB, ratio 3, low", 60000, 202144, true, 0, 0, true},
		{"1 GiB, ratio 3, not low", 70000, 192144, true, 0, 0, false},
		{"below 1 GiB, ratio 1, low", 40000, 60000, true, 0, 0, true},
		{"below 1 GiB, equal lists are not low", 50000, 50000, true, 0, 0, false},
		{"a refault since the snapshot", 50000, 50000, true, 0, 1, true},
		{"a refault, but no active pages", 50000, 0, true, 0, 1, false},
		{"anonymous without swap", 1, 100000, false, 0, 0, false},
		{"anonymous with swap", 1, 100000, false, 1000, 0, true},
		{"anonymous ignores refaults", 50000, 50000, false, 1000, 1, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		counted_node node(r.file ? 0 : r.inactive, r.file ? 0 : r.active, r.file ? r.inactive : 0,
				  r.file ? r.active : 0);
		atomic_long_set(&node.pgdat.vm_stat[WORKINGSET_ACTIVATE], 7 + r.refaults_since);
		node.lruvec()->refaults = 7;
		swap_pages with_swap(r.swap, (long)r.swap);
		struct reclaim_control rc = global_control(DEF_PRIORITY);
		EXPECT_EQ(inactive_is_low(node.lruvec(), r.file, &rc, false), r.low);
	}
}

TEST(ScanTargets, SwappinessSettingRefusesOutOfRangeValues)
{
	struct ctl_table *t = vmscan_vm_table;
	ASSERT_STREQ(t->procname, "swappiness");
	struct row {
		const char *text;
		int ret;
		int value;
	};
	const row rows[] = {{"100", 0, 100}, {"101", -EINVAL, 100}, {"-1", -EINVAL, 100}, {"6x", -EINVAL, 100},
			    {"0", 0, 0}, {"60", 0, 60}};
	for (const row &r : rows) {
		char buf[16];
		snprintf(buf, sizeof(buf), "%s", r.text);
		size_t len = strlen(buf);
		loff_t pos = 0;
		EXPECT_EQ(t->proc_handler(t, 1, buf, &len, &pos), r.ret) << r.text;
		EXPECT_EQ(vm_swappiness, r.value) << r.text;
	}
}

/* ---- pages of a medium file ---- */

// What the last reclaim write asked of the file system.
struct seen_write {
	int calls = 0;
	enum writeback_sync_modes mode = WB_SYNC_ALL;
	long nr_to_write = 0;
	loff_t start = -1, end = -1;
	bool for_reclaim = false;
	int result = 0; // what writepage answers: 0 writes through the medium
};
seen_write *seen;

int recording_writepage(struct page *page, struct writeback_control *wbc)
{
	// The flushers and the sync of the unmount are no reclaim writes.
	if (!seen || !wbc->for_reclaim)
		return medium_writepage(page, wbc);
	seen->calls++;
	seen->mode = wbc->sync_mode;
	seen->nr_to_write = wbc->nr_to_write;
	seen->start = wbc->range_start;
	seen->end = wbc->range_end;
	seen->for_reclaim = wbc->for_reclaim;
	if (seen->result) {
		// Refused synchronously: the data stays in the page, which is clean now.
		unlock_page(page);
		return seen->result;
	}
	return medium_writepage(page, wbc);
}

// Buffers released by a truncation that ran meanwhile: the page leaves its file while
// its private data goes, and only the isolation's reference is left.
int truncating_releasepage(struct page *page, gfp_t gfp)
{
	struct address_space *mapping = page->mapping;
	ClearPagePrivate(page);
	set_page_private(page, 0);
	put_page(page); // the private data's reference
	xa_lock_irq(&mapping->i_pages);
	__delete_from_page_cache(page, NULL);
	xa_unlock_irq(&mapping->i_pages);
	put_page(page); // the cache's reference
	return 1;
}

const struct address_space_operations recording_aops = {
	.writepage = recording_writepage,
	.readpage = medium_readpage,
	.writepages = medium_writepages,
	.set_page_dirty = __set_page_dirty_nobuffers,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
	.releasepage = truncating_releasepage,
};

long node_count(enum node_stat_item item)
{
	long x = atomic_long_read(&contig_page_data.vm_stat[item]);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		x += contig_page_data.per_cpu_nodestats[cpu].vm_node_stat_diff[item];
	return x;
}

// The page at index of the file, taken off its list as a reclaim batch takes it.
struct page *isolated(struct address_space *mapping, pgoff_t index)
{
	lru_add_drain();
	struct page *page = find_get_page(mapping, index);
	EXPECT_NE(page, nullptr);
	EXPECT_EQ(isolate_lru_page(page), 0);
	put_page(page);
	// Read once, as far as reclaim can tell.
	ClearPageReferenced(page);
	return page;
}

struct verdict {
	unsigned long reclaimed;
	bool cached, active, reclaim_flag, dirty, writeback;
	struct reclaim_stat stat;
};

// One page through page-list reclaim; a survivor goes back to the LRU afterwards.
verdict reclaim_one(struct page *page, struct address_space *mapping, pgoff_t index, struct reclaim_control *rc)
{
	LIST_HEAD(list);
	list_add(&page->lru, &list);
	verdict v = {};
	v.reclaimed = reclaim_page_list(&list, &contig_page_data, rc, (enum ttu_flags)0, &v.stat, false);
	v.cached = cached(mapping, index) == page;
	if (!list_empty(&list)) {
		EXPECT_EQ(list.next, &page->lru);
		v.active = PageActive(page);
		v.reclaim_flag = PageReclaim(page);
		v.dirty = PageDirty(page);
		v.writeback = PageWriteback(page);
		list_del(&page->lru);
		putback_lru_page(page);
	}
	return v;
}

struct file_pages {
	pagecache_fs fs;
	medium *m = nullptr;
	struct dentry *d;
	struct address_space *mapping;
	open_file f;
	seen_write w;
	file_pages(size_t pages)
		: d(fs.medium_file_of("f", std::string(pages * kPage, 'r'), &m)), mapping(d->d_inode->i_mapping),
		  f(fs, d)
	{
		mapping->a_ops = &recording_aops;
		seen = &w;
		for (size_t i = 0; i < pages; i++)
			EXPECT_EQ(f.read(i * kPage, 1), "r");
	}
	~file_pages()
	{
		seen = nullptr;
		clear_bit(PGDAT_DIRTY, &contig_page_data.flags);
		current->flags &= ~PF_KSWAPD;
	}
	void dirty(pgoff_t index) { EXPECT_EQ(f.write((loff_t)(index * kPage), "d"), 1); }
};

TEST(ReclaimPageList, Verdicts)
{
	run_in_task([] {
		file_pages fp(4);
		struct reclaim_control rc = global_control(DEF_PRIORITY);

		// A clean page nobody maps goes.
		verdict v = reclaim_one(isolated(fp.mapping, 0), fp.mapping, 0, &rc);
		EXPECT_EQ(v.reclaimed, 1u);
		EXPECT_FALSE(v.cached);
		EXPECT_TRUE(xa_is_value(xa_load(&fp.mapping->i_pages, 0)));
		EXPECT_EQ(fp.mapping->nrexceptional, 1u);

		// A dirty page met by a direct reclaimer is not written: it is activated and
		// marked for kswapd.
		fp.dirty(1);
		long immediate = node_count(NR_VMSCAN_IMMEDIATE), written = node_count(NR_VMSCAN_WRITE);
		v = reclaim_one(isolated(fp.mapping, 1), fp.mapping, 1, &rc);
		EXPECT_EQ(v.reclaimed, 0u);
		EXPECT_TRUE(v.cached);
		EXPECT_TRUE(v.active);
		EXPECT_TRUE(v.reclaim_flag);
		EXPECT_TRUE(v.dirty);
		EXPECT_EQ(v.stat.nr_activate[1], 1u);
		EXPECT_EQ(v.stat.nr_unqueued_dirty, 1u);
		EXPECT_EQ(node_count(NR_VMSCAN_IMMEDIATE), immediate + 1);
		EXPECT_EQ(fp.w.calls, 0);

		// kswapd on a node whose pages are all dirty writes it.
		current->flags |= PF_KSWAPD;
		set_bit(PGDAT_DIRTY, &contig_page_data.flags);
		struct page *page = isolated(fp.mapping, 1);
		ClearPageActive(page);
		v = reclaim_one(page, fp.mapping, 1, &rc);
		EXPECT_EQ(fp.w.calls, 1);
		EXPECT_EQ(fp.w.mode, WB_SYNC_NONE);
		EXPECT_EQ(fp.w.nr_to_write, 32);
		EXPECT_EQ(fp.w.start, 0);
		EXPECT_EQ(fp.w.end, LLONG_MAX);
		EXPECT_TRUE(fp.w.for_reclaim);
		EXPECT_EQ(node_count(NR_VMSCAN_WRITE), written + 1);
		EXPECT_TRUE(v.cached);
		EXPECT_FALSE(v.dirty);
		flush_workqueue(system_wq);
		EXPECT_EQ(fp.m->writes, 1);
		EXPECT_EQ(fp.m->at(kPage, 1), "d");

		// A write that fails is reported by the next fsync.
		fp.dirty(2);
		page = isolated(fp.mapping, 2);
		SetPageReclaim(page);
		fp.w.result = -EIO;
		v = reclaim_one(page, fp.mapping, 2, &rc);
		EXPECT_EQ(fp.w.calls, 2);
		EXPECT_EQ(fp.f.fsync(), -EIO);
		EXPECT_EQ(fp.f.fsync(), 0);
		fp.w.result = 0;

		// Without the node's dirty mark even kswapd leaves the write to the flushers.
		clear_bit(PGDAT_DIRTY, &contig_page_data.flags);
		fp.dirty(3);
		page = isolated(fp.mapping, 3);
		SetPageReclaim(page);
		v = reclaim_one(page, fp.mapping, 3, &rc);
		EXPECT_EQ(fp.w.calls, 2);
		EXPECT_TRUE(v.active);
		EXPECT_TRUE(v.dirty);

		// A direct reclaimer never writes, even a page marked for kswapd on a node
		// whose dirty pages hold reclaim up.
		current->flags &= ~PF_KSWAPD;
		set_bit(PGDAT_DIRTY, &contig_page_data.flags);
		page = isolated(fp.mapping, 3);
		ClearPageActive(page);
		ASSERT_TRUE(PageReclaim(page));
		immediate = node_count(NR_VMSCAN_IMMEDIATE);
		v = reclaim_one(page, fp.mapping, 3, &rc);
		EXPECT_EQ(fp.w.calls, 2);
		EXPECT_TRUE(v.dirty);
		EXPECT_EQ(node_count(NR_VMSCAN_IMMEDIATE), immediate + 1);
	});
}

TEST(ReclaimPageList, WritebackAndAnonymousPagesAreActivated)
{
	run_in_task([] {
		file_pages fp(1);
		struct reclaim_control rc = global_control(DEF_PRIORITY);
		fp.m->hold_completions = true;
		fp.dirty(0);
		EXPECT_EQ(filemap_fdatawrite(fp.mapping), 0);
		verdict v = reclaim_one(isolated(fp.mapping, 0), fp.mapping, 0, &rc);
		EXPECT_TRUE(v.writeback);
		EXPECT_TRUE(v.active);
		EXPECT_TRUE(v.reclaim_flag);
		EXPECT_EQ(v.stat.nr_writeback, 1u);
		EXPECT_EQ(v.stat.nr_immediate, 0u);
		EXPECT_EQ(v.stat.nr_dirty, 1u);
		EXPECT_EQ(v.stat.nr_congested, 0u);
		// Met again by kswapd on a node bound by writeback: counted for its wait.
		current->flags |= PF_KSWAPD;
		set_bit(PGDAT_WRITEBACK, &contig_page_data.flags);
		struct page *page = isolated(fp.mapping, 0);
		v = reclaim_one(page, fp.mapping, 0, &rc);
		EXPECT_EQ(v.stat.nr_immediate, 1u);
		EXPECT_EQ(v.stat.nr_congested, 1u);
		clear_bit(PGDAT_WRITEBACK, &contig_page_data.flags);
		release_completions();
		flush_workqueue(system_wq);

		// An anonymous page finds no swap slot: it stays, activated.
		struct page *anon = alloc_page(GFP_KERNEL);
		ASSERT_NE(anon, nullptr);
		static struct anon_vma fake_anon;
		anon->mapping = (struct address_space *)((unsigned long)&fake_anon | PAGE_MAPPING_ANON);
		__SetPageSwapBacked(anon);
		LIST_HEAD(list);
		list_add(&anon->lru, &list);
		struct reclaim_stat stat;
		EXPECT_EQ(reclaim_page_list(&list, &contig_page_data, &rc, (enum ttu_flags)0, &stat, false), 0u);
		EXPECT_EQ(list.next, &anon->lru);
		EXPECT_TRUE(PageActive(anon));
		EXPECT_EQ(stat.nr_activate[0], 1u);
		list_del(&anon->lru);
		ClearPageActive(anon);
		__ClearPageSwapBacked(anon);
		anon->mapping = NULL;
		put_page(anon);
	});
}

TEST(ReclaimPageList, ReleasedBuffersOfATruncatedPageUnlockItOnce)
{
	run_in_task([] {
		file_pages fp(1);
		struct reclaim_control rc = global_control(DEF_PRIORITY);
		struct page *page = isolated(fp.mapping, 0);
		get_page(page);
		set_page_private(page, 1);
		SetPagePrivate(page);
		unsigned long freed_before = node_count(NR_FILE_PAGES);
		LIST_HEAD(list);
		list_add(&page->lru, &list);
		struct reclaim_stat stat;
		// A second unlock of the page trips the page lock's own check.
		EXPECT_EQ(reclaim_page_list(&list, &contig_page_data, &rc, (enum ttu_flags)0, &stat, false), 1u);
		EXPECT_TRUE(list_empty(&list));
		EXPECT_EQ((unsigned long)node_count(NR_FILE_PAGES), freed_before - 1);
		EXPECT_EQ(cached(fp.mapping, 0), nullptr);
	});
}

// A page of a mapped file, read through the mapping so that its entry is young.
TEST(AgeActiveList, ReferencedCodeStaysActiveReferencedDataIsDeactivated)
{
	struct aging_case {
		const char *what;
		unsigned long prot;
		bool stays_active;
	};
	const aging_case cases[] = {
		{"executable file page", PROT_READ | PROT_EXEC, true},
		{"data file page", PROT_READ, false},
	};
	for (const aging_case &c : cases) {
		SCOPED_TRACE(c.what);
		run_in_task([&] {
			one_medium_file mf(std::string(kPage, 'x'));
			struct file_operations fops = file_mapping::fops_with(generic_file_mmap);
			open_file of(mf.fs, mf.d);
			of->f_op = &fops;
			file_mapping::with_mm([&](struct mm_struct *) {
				ASSERT_EQ(file_mapping::map_file(of.get(), kPage, c.prot, MAP_PRIVATE),
					  (long)file_mapping::kAddr);
				EXPECT_EQ(file_mapping::user_char(file_mapping::kAddr), 'x');
				lru_add_drain();
				struct page *page = cached(mf.mapping, 0);
				ASSERT_NE(page, nullptr);
				// On the active list, referenced from its mapping since it was put there.
				ASSERT_EQ(isolate_lru_page(page), 0);
				SetPageActive(page);
				putback_lru_page(page);
				lru_add_drain();
				ASSERT_TRUE(PageActive(page) && PageLRU(page));
				struct reclaim_control rc = global_control(DEF_PRIORITY);
				age_active_list(SWAP_CLUSTER_MAX, &contig_page_data.__lruvec, &rc, LRU_ACTIVE_FILE);
				EXPECT_EQ(PageActive(page), c.stays_active);
				EXPECT_EQ(PageWorkingset(page), !c.stays_active);
				EXPECT_TRUE(PageLRU(page));
				ClearPageWorkingset(page);
				EXPECT_EQ(vm_munmap(file_mapping::kAddr, kPage), 0);
			});
		});
	}
}

TEST(ReclaimPageList, ContendedReverseMapKeepsThePageInactive)
{
	run_in_task([] {
		one_medium_file mf(std::string(kPage, 'c'));
		struct file_operations fops = file_mapping::fops_with(generic_file_mmap);
		open_file of(mf.fs, mf.d);
		of->f_op = &fops;
		file_mapping::with_mm([&](struct mm_struct *) {
			ASSERT_EQ(file_mapping::map_file(of.get(), kPage, PROT_READ, MAP_PRIVATE), (long)file_mapping::kAddr);
			EXPECT_EQ(file_mapping::user_char(file_mapping::kAddr), 'c');
			struct page *page = isolated(mf.mapping, 0);
			ASSERT_TRUE(page_mapped(page));
			struct reclaim_control rc = global_control(DEF_PRIORITY);
			// Someone changes the file's mappings: the walk cannot look without waiting.
			down_write(&mf.mapping->i_mmap_rwsem);
			verdict v = reclaim_one(page, mf.mapping, 0, &rc);
			up_write(&mf.mapping->i_mmap_rwsem);
			EXPECT_EQ(v.reclaimed, 0u);
			EXPECT_TRUE(v.cached);
			EXPECT_FALSE(v.active);
			EXPECT_EQ(v.stat.nr_ref_keep, 1u);
			EXPECT_TRUE(page_mapped(page));
			EXPECT_EQ(vm_munmap(file_mapping::kAddr, kPage), 0);
		});
	});
}

// Every isolation a pass makes, from the list event.
struct isolations {
	std::vector<unsigned long> taken;
};
void isolate_probe(void *data, int classzone, int order, unsigned long requested, unsigned long scanned,
		   unsigned long skipped, unsigned long taken, unsigned int mode, int lru)
{
	((isolations *)data)->taken.push_back(taken);
}

TEST(ReclaimLruvec, BatchesHoldAtMost32Pages)
{
	run_in_task([] {
		file_pages fp(100);
		lru_add_drain();
		isolations iso;
		ASSERT_EQ(register_trace_mm_vmscan_lru_isolate(isolate_probe, &iso), 0);
		struct reclaim_control rc = global_control(0);
		rc.reclaim_goal = 1000;
		unsigned long before = node_count(NR_FILE_PAGES);
		reclaim_lruvec(&contig_page_data, NULL, &rc);
		unregister_trace_mm_vmscan_lru_isolate(isolate_probe, &iso);
		ASSERT_FALSE(iso.taken.empty());
		unsigned long total = 0;
		for (unsigned long t : iso.taken) {
			EXPECT_LE(t, 32u);
			total += t;
		}
		EXPECT_GE(total, 100u);
		EXPECT_EQ(rc.nr_reclaimed, 100u);
		EXPECT_EQ((unsigned long)node_count(NR_FILE_PAGES), before - 100);
		EXPECT_EQ(node_count(NR_ISOLATED_FILE), 0);
	});
}

} // namespace
