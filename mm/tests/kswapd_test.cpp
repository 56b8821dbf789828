// The kswapd threads and the reclaim entry points on the simulated machine: the thread count
// setting (with a creation that fails), a node that becomes hopeless, a boosted balancing
// pass, and the throttling of a direct reclaimer while the reserve is low.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../../fs/tests/pagecache_fs.h"
#include "../../kernel/locking/tests/sleepers.h"
#include "../vmscan_internal.h"
#include "page_alloc_fixture.h"

#include <ombri/kthread.h>
#include <ombri/sysctl.h>
#include <ombri/vmstat.h>

using namespace pagecache_test;

namespace {

constexpr size_t kPage = 4096;

unsigned long events(enum vm_event_item item)
{
	unsigned long v[NR_VM_EVENT_ITEMS];
	all_vm_events(v);
	return v[item];
}

struct ctl_table *vm_row(const char *name)
{
	for (struct ctl_table *t = page_alloc_vm_table; t->procname; t++)
		if (!strcmp(t->procname, name))
			return t;
	return nullptr;
}

// A write of the setting as the proc file makes it.
int write_setting(const char *name, const char *text)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%s", text);
	size_t len = strlen(buf);
	loff_t pos = 0;
	struct ctl_table *t = vm_row(name);
	EXPECT_NE(t, nullptr) << name;
	return t->proc_handler(t, 1, buf, &len, &pos);
}

// kswapd threads through the creation hook: the ones a test refuses fail, and every thread
// that ends is recorded, in order.
struct thread_log {
	std::mutex lock;
	std::atomic<int> started{0};
	std::vector<std::string> ended;
	std::string refuse;
};
thread_log *tlog;

struct wrapped {
	int (*fn)(void *);
	void *data;
	char name[TASK_COMM_LEN];
};

int recording_thread(void *arg)
{
	auto *w = (wrapped *)arg;
	tlog->started++;
	int ret = w->fn(w->data);
	{
		std::lock_guard<std::mutex> g(tlog->lock);
		tlog->ended.push_back(w->name);
	}
	delete w;
	return ret;
}

struct task_struct *recording_create(int (*fn)(void *), void *data, int nid, const char *name)
{
	if (tlog->refuse == name)
		return (struct task_struct *)ERR_PTR(-ENOMEM);
	auto *w = new wrapped{fn, data, {}};
	snprintf(w->name, sizeof(w->name), "%s", name);
	return kthread_create_on_node(recording_thread, w, nid, "%s", name);
}

std::string comm_of(struct task_struct *t) { return t ? std::string(t->comm) : std::string("(none)"); }

TEST(Kswapd, ThreadCountFollowsTheSetting)
{
	vfs_test::run_in_task([] {
		thread_log log;
		tlog = &log;
		kswapd_create_hook = recording_create;
		struct kswapd_node *k = kswapd_of(0);
		ASSERT_EQ(kswapd_run(0), 0);
		EXPECT_EQ(comm_of(k->kswapd), "kswapd0:0");
		EXPECT_EQ(k->mkswapd[0], k->kswapd);

		std::string out = vfs_test::captured([] { EXPECT_EQ(write_setting("kswapd_threads", "4"), 0); });
		EXPECT_NE(out.find("vmscan: kswapd_thread count changed, old:1 new:4\n"), std::string::npos) << out;
		EXPECT_EQ(kswapd_threads_running, 4);
		for (int i = 1; i < 4; i++)
			EXPECT_EQ(comm_of(k->mkswapd[i]), "kswapd0:" + std::to_string(i));
		// A thread stopped before it first ran never enters its body: let them start.
		EXPECT_TRUE(wait_until([&] { return log.started.load() == 4; }));

		out = vfs_test::captured([] { EXPECT_EQ(write_setting("kswapd_threads", "1"), 0); });
		EXPECT_NE(out.find("vmscan: kswapd_thread count changed, old:4 new:1\n"), std::string::npos) << out;
		{
			std::lock_guard<std::mutex> g(log.lock);
			EXPECT_EQ(log.ended, (std::vector<std::string>{"kswapd0:3", "kswapd0:2", "kswapd0:1"}));
		}
		for (int i = 1; i < 4; i++)
			EXPECT_EQ(k->mkswapd[i], nullptr);

		// Out of bounds: refused, nothing changes.
		for (const char *bad : {"0", "17", "-1", "4x"}) {
			EXPECT_EQ(write_setting("kswapd_threads", bad), -EINVAL) << bad;
			EXPECT_EQ(kswapd_threads, 1) << bad;
			EXPECT_EQ(kswapd_threads_running, 1) << bad;
		}

		// The third thread cannot be made: two run, and setting and count say two.
		log.refuse = "kswapd0:2";
		out = vfs_test::captured([] { write_setting("kswapd_threads", "4"); });
		EXPECT_NE(out.find("vmscan: Failed to start kswapd2 on node 0\n"), std::string::npos) << out;
		EXPECT_NE(out.find("vmscan: kswapd_thread count changed, old:1 new:2\n"), std::string::npos) << out;
		EXPECT_EQ(kswapd_threads, 2);
		EXPECT_EQ(kswapd_threads_running, 2);
		EXPECT_EQ(comm_of(k->mkswapd[1]), "kswapd0:1");
		EXPECT_EQ(k->mkswapd[2], nullptr);
		EXPECT_EQ(k->mkswapd[3], nullptr);

		// A later raise fills the slots from the first empty one.
		log.refuse.clear();
		out = vfs_test::captured([] { write_setting("kswapd_threads", "3"); });
		EXPECT_NE(out.find("old:2 new:3\n"), std::string::npos) << out;
		EXPECT_EQ(comm_of(k->mkswapd[2]), "kswapd0:2");
		EXPECT_TRUE(wait_until([&] { return log.started.load() == 6; }));

		kswapd_stop(0);
		EXPECT_EQ(k->kswapd, nullptr);
		{
			std::lock_guard<std::mutex> g(log.lock);
			EXPECT_EQ(log.ended.size(), 6u);
		}
		EXPECT_EQ(write_setting("kswapd_threads", "1"), 0);
		kswapd_threads_running = 1;
		kswapd_create_hook = nullptr;
		tlog = nullptr;
	});
}

// The zone's watermarks as a test wants them, put back afterwards.
struct watermarks {
	struct zone *zone = &contig_page_data.node_zones[ZONE_NORMAL];
	unsigned long saved[NR_WMARK];
	unsigned long saved_boost;
	watermarks()
	{
		memcpy(saved, zone->_watermark, sizeof(saved));
		saved_boost = zone->watermark_boost;
	}
	~watermarks()
	{
		memcpy(zone->_watermark, saved, sizeof(saved));
		zone->watermark_boost = saved_boost;
	}
	// Every watermark far above what is free: nothing balances the node.
	void unreachable()
	{
		unsigned long free_pages = zone_page_state(zone, NR_FREE_PAGES);
		zone->_watermark[WMARK_MIN] = free_pages * 4;
		zone->_watermark[WMARK_LOW] = free_pages * 5;
		zone->_watermark[WMARK_HIGH] = free_pages * 6;
	}
};

// A direct reclaimer's throttle as a process meets it (kernel threads are never throttled).
bool throttled_as_process(gfp_t gfp, struct zonelist *zl)
{
	current->flags &= ~PF_KTHREAD;
	bool ret = throttle_direct_reclaimer(gfp, zl, nullptr);
	current->flags |= PF_KTHREAD;
	return ret;
}

// A kswapd pass from the calling task, as the thread runs it.
int as_kswapd(int order)
{
	current->flags |= PF_KSWAPD | PF_MEMALLOC | PF_SWAPWRITE;
	int ret = kswapd_balance_node(&contig_page_data, order, ZONE_NORMAL);
	current->flags &= ~(PF_KSWAPD | PF_MEMALLOC | PF_SWAPWRITE);
	return ret;
}

TEST(Kswapd, SixteenFruitlessPassesMakeTheNodeHopeless)
{
	vfs_test::run_in_task([] {
		host_exact_vmstat();
		// Four pages: a pass's last priority scans a quarter-page list's worth or more.
		one_medium_file mf(std::string(4 * kPage, 'h'));
		open_file f(mf.fs, mf.d);
		watermarks wm;
		wm.unreachable();
		contig_page_data.kswapd_failures = 0;
		for (int pass = 1; pass <= 16; pass++) {
			as_kswapd(0);
			EXPECT_EQ(contig_page_data.kswapd_failures, pass);
		}
		EXPECT_TRUE(pfmemalloc_reserve_ok(&contig_page_data));

		// One page reclaimed and the node counts again.
		memcpy(wm.zone->_watermark, wm.saved, sizeof(wm.saved));
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(f.read(i * (loff_t)kPage, 1), "h");
		lru_add_drain();
		wm.unreachable();
		as_kswapd(0);
		EXPECT_EQ(contig_page_data.kswapd_failures, 0);
		EXPECT_EQ(cached(mf.mapping, 0), nullptr);
	});
}

TEST(Kswapd, HopelessNodeIsNotThrottledAndAReclaimerWithoutFsWaitsOneSecond)
{
	host_exact_vmstat();
	struct zonelist *zl = &contig_page_data.node_zonelists[0];
	watermarks wm;
	std::unique_ptr<one_medium_file> mf;
	// Reclaimable pages and a reserve far below its minimum.
	vfs_test::run_in_task([&] {
		mf = std::make_unique<one_medium_file>(std::string(4 * kPage, 't'));
		open_file f(mf->fs, mf->d);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(f.read(i * (loff_t)kPage, 1), "t");
		lru_add_drain();
	});
	// Tasks are made first: with the reserve gone, nothing could be allocated for them.
	contig_page_data.kswapd_failures = 16;
	unsigned long throttled = events(PGSCAN_DIRECT_THROTTLE);
	{
		sim_task t;
		std::atomic<bool> gave_up{true};
		t.start(1, [&] {
			wm.unreachable();
			gave_up = throttled_as_process(GFP_NOFS, zl);
			memcpy(wm.zone->_watermark, wm.saved, sizeof(wm.saved));
		});
		EXPECT_TRUE(t.finish());
		EXPECT_FALSE(gave_up);
	}
	EXPECT_EQ(events(PGSCAN_DIRECT_THROTTLE), throttled);

	contig_page_data.kswapd_failures = 0;
	{
		sim_task t;
		std::atomic<bool> waiting{false};
		t.start(1, [&] {
			wm.unreachable();
			waiting = true;
			EXPECT_FALSE(throttled_as_process(GFP_NOFS, zl));
			memcpy(wm.zone->_watermark, wm.saved, sizeof(wm.saved));
		});
		// Counted from the moment it sleeps on the queue.
		ASSERT_TRUE(wait_until([&] { return waitqueue_active(&kswapd_of(0)->pfmemalloc_wait); }));
		settle();
		// Nobody refills the reserve: the wait lasts its second, and no longer.
		for (int j = 0; j < 249; j++)
			jiffy_passes();
		settle();
		EXPECT_FALSE(t.done());
		bool ended = false;
		// The timer wheel rounds a one-second timeout up to its level's step of 8.
		for (int j = 0; j < 12 && !ended; j++) {
			jiffy_passes();
			auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
			while (!(ended = t.done()) && std::chrono::steady_clock::now() < until)
				host_yield();
		}
		EXPECT_TRUE(ended);
	}
	EXPECT_EQ(events(PGSCAN_DIRECT_THROTTLE), throttled + 1);
	vfs_test::run_in_task([&] { mf.reset(); });
}

TEST(Kswapd, BoostedBalancedNodeIsReclaimedWithoutWriting)
{
	vfs_test::run_in_task([] {
		host_exact_vmstat();
		watermarks wm;
		contig_page_data.kswapd_failures = 0;
		// Enough clean pages that the first priority takes two of them a round; the
		// second oldest is dirty and marked for kswapd on a node whose dirty pages hold
		// reclaim up, which an unboosted pass would write.
		constexpr size_t kPages = 9000;
		one_medium_file mf(std::string(kPages * kPage, 'b'));
		open_file f(mf.fs, mf.d);
		for (size_t i = 0; i < kPages; i++)
			ASSERT_EQ(f.read((loff_t)(i * kPage), 1), "b");
		struct page *dirty = cached(mf.mapping, 1);
		ClearPageReferenced(dirty);
		ASSERT_EQ(f.write((loff_t)kPage, "D"), 1);
		ClearPageReferenced(dirty);
		SetPageReclaim(dirty);
		lru_add_drain();
		ASSERT_FALSE(PageActive(dirty));
		set_bit(PGDAT_DIRTY, &contig_page_data.flags);
		long written = (long)node_page_state(&contig_page_data, NR_VMSCAN_WRITE);

		wm.zone->watermark_boost = 64;
		ASSERT_TRUE(kswapd_node_balanced(&contig_page_data, 0, ZONE_NORMAL));
		long file_before = (long)node_page_state(&contig_page_data, NR_FILE_PAGES);
		as_kswapd(0);
		EXPECT_LE((long)node_page_state(&contig_page_data, NR_FILE_PAGES), file_before - 64);
		EXPECT_EQ((long)node_page_state(&contig_page_data, NR_VMSCAN_WRITE), written);
		EXPECT_TRUE(PageDirty(dirty));
		EXPECT_EQ(wm.zone->watermark_boost, 0u);
		clear_bit(PGDAT_DIRTY, &contig_page_data.flags);
	});
}

} // namespace
