// Dirty limits: the thresholds from the vm settings, the settings' handlers, the devices'
// ratio limits, the free run of a dirtier far below the limits and the pause of one above.
#include "writeback_fixture.h"
#include "../../fs/tests/pagecache_fs.h"

#include <ombri/log2.h>
#include <ombri/vmstat.h>

using namespace writeback_test;

namespace {

struct thresholds {
	unsigned long dirty, background;
};

thresholds thresholds_of(unsigned long avail)
{
	struct dirty_limit_calc calc = {};
	calc.domain = &global_wb_domain;
	calc.avail_pages = avail;
	domain_dirty_thresholds(&calc);
	return {calc.limit_pages, calc.bg_limit_pages};
}

TEST(DirtyLimits, ThresholdsFromRatiosAndBytes)
{
	writeback_up();
	settings_guard keep;
	struct Case {
		const char *what;
		int ratio, bg_ratio;
		unsigned long bytes, bg_bytes;
		unsigned long avail;
		thresholds expect;
	} cases[] = {
		// 20 % and 10 % are 819 and 409 parts of 4096: not 52,428 and 26,214.
		{"default ratios over 1 GiB", 20, 10, 0, 0, 262144, {52416, 26176}},
		{"bytes round up to pages", 20, 10, 8193, 4096, 262144, {3, 1}},
		{"background at the dirty threshold is halved", 20, 20, 0, 0, 262144, {52416, 26208}},
		{"background just below it stays", 20, 19, 0, 0, 262144, {52416, 49792}},
		{"bytes of background above the dirty bytes", 0, 0, 40960, 81920, 262144, {10, 5}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		vm_dirty_ratio = c.ratio;
		dirty_background_ratio = c.bg_ratio;
		vm_dirty_bytes = c.bytes;
		dirty_background_bytes = c.bg_bytes;
		thresholds t = thresholds_of(c.avail);
		EXPECT_EQ(t.dirty, c.expect.dirty);
		EXPECT_EQ(t.background, c.expect.background);
	}
}

TEST(DirtyLimits, RealTimeWritersGetAQuarterMorePlusAThirtySecondOfTheDomainLimit)
{
	writeback_up();
	settings_guard keep;
	unsigned long saved_limit = global_wb_domain.dirty_limit;
	global_wb_domain.dirty_limit = 3200;
	vfs_test::run_in_task([] {
		int saved_prio = current->prio;
		current->prio = 50;
		thresholds t = thresholds_of(262144);
		current->prio = saved_prio;
		EXPECT_EQ(t.dirty, 52416u + 13104 + 100);
		EXPECT_EQ(t.background, 26176u + 6544 + 100);
	});
	global_wb_domain.dirty_limit = saved_limit;
}

TEST(DirtyLimits, HandlersRefuseBadValuesAndClearTheirTwin)
{
	writeback_up();
	settings_guard keep;
	vm_dirty_bytes = 0;
	vm_dirty_ratio = 20;
	// Two pages is the least.
	EXPECT_EQ(write_setting("dirty_bytes", "8191"), -EINVAL);
	EXPECT_EQ(vm_dirty_bytes, 0u);
	EXPECT_EQ(vm_dirty_ratio, 20);
	EXPECT_EQ(write_setting("dirty_bytes", "8192"), 0);
	EXPECT_EQ(vm_dirty_bytes, 8192u);
	EXPECT_EQ(vm_dirty_ratio, 0);
	// Writing the same value again changes nothing, so the twin is left alone.
	vm_dirty_ratio = 15;
	EXPECT_EQ(write_setting("dirty_bytes", "8192"), 0);
	EXPECT_EQ(vm_dirty_ratio, 15);
	EXPECT_EQ(write_setting("dirty_ratio", "25"), 0);
	EXPECT_EQ(vm_dirty_bytes, 0u);
	EXPECT_EQ(write_setting("dirty_ratio", "101"), -EINVAL);
	EXPECT_EQ(vm_dirty_ratio, 25);

	dirty_background_bytes = 4096;
	EXPECT_EQ(write_setting("dirty_background_ratio", "5"), 0);
	EXPECT_EQ(dirty_background_bytes, 0u);
	EXPECT_EQ(write_setting("dirty_background_bytes", "0"), -EINVAL);
	EXPECT_EQ(dirty_background_ratio, 5);
	EXPECT_EQ(write_setting("dirty_background_bytes", "1"), 0);
	EXPECT_EQ(dirty_background_ratio, 0);
	EXPECT_EQ(write_setting("dirty_expire_centisecs", "-1"), -EINVAL);
	EXPECT_EQ(write_setting("dirty_expire_centisecs", "0"), 0);
	EXPECT_EQ(dirty_expire_interval, 0u);
}

// The rate limit per CPU follows the dirty threshold: 1/32 of it per online CPU, and 16
// at the least.
TEST(DirtyLimits, RatelimitFollowsTheDirtyThreshold)
{
	writeback_up();
	settings_guard keep;
	unsigned long saved = cpu_ratelimit_pages;
	vm_dirty_ratio = 0;
	vm_dirty_bytes = 4096UL * 32 * 17 * num_online_cpus();
	writeback_set_ratelimit();
	EXPECT_EQ(cpu_ratelimit_pages, 17u);
	EXPECT_EQ(global_wb_domain.dirty_limit, 32u * 17 * num_online_cpus());
	vm_dirty_bytes = 4096UL * 32 * 15 * num_online_cpus();
	writeback_set_ratelimit();
	EXPECT_EQ(cpu_ratelimit_pages, 16u);
	cpu_ratelimit_pages = saved;
}

TEST(DirtyLimits, PollIntervalIsTheSquareRootOfTheGap)
{
	struct Case {
		unsigned long dirty, thresh, interval;
	} cases[] = {
		{100, 100, 1}, {101, 100, 1}, {99, 100, 1}, {97, 100, 1}, {96, 100, 2},
		{85, 100, 2},  {84, 100, 4},  {0, 1UL << 20, 1024},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.dirty) + "/" + std::to_string(c.thresh));
		EXPECT_EQ(dirty_poll_interval(c.dirty, c.thresh), c.interval);
	}
}

TEST(DirtyLimits, PositionCurveIsOneAtTheSetpointAndFallsAsTheCube)
{
	EXPECT_EQ(position_polynomial(1000, 1000, 2000), 1024);
	// Half-way up from the set-point: 1 - (1/2)^3.
	EXPECT_EQ(position_polynomial(1000, 1500, 2000), 1024 - 128);
}

TEST(DirtyLimits, DeviceRatios)
{
	writeback_up();
	vfs_test::run_in_task([] {
		struct backing_dev_info *a = bdi_alloc(GFP_KERNEL), *b = bdi_alloc(GFP_KERNEL);
		ASSERT_NE(a, nullptr);
		ASSERT_NE(b, nullptr);
		unsigned int sum = bdi_min_ratio;
		EXPECT_EQ(bdi_set_max_ratio(a, 101), -EINVAL);
		EXPECT_EQ(a->max_ratio, 100u);
		EXPECT_EQ(bdi_set_max_ratio(a, 100), 0);
		EXPECT_EQ(bdi_set_max_ratio(a, 50), 0);
		EXPECT_EQ(a->max_prop_frac, 512u);
		EXPECT_EQ(bdi_set_min_ratio(a, 51), -EINVAL);
		EXPECT_EQ(bdi_set_min_ratio(a, 50), 0);
		EXPECT_EQ(bdi_set_max_ratio(a, 49), -EINVAL);
		EXPECT_EQ(a->max_ratio, 50u);
		// The minimums of all devices stay below 100 together.
		EXPECT_EQ(bdi_set_min_ratio(b, 50 - sum), -EINVAL);
		EXPECT_EQ(bdi_set_min_ratio(b, 49 - sum), 0);
		EXPECT_EQ(bdi_min_ratio, 99u);
		EXPECT_EQ(bdi_set_min_ratio(b, 0), 0);
		EXPECT_EQ(bdi_set_min_ratio(a, 0), 0);
		EXPECT_EQ(bdi_min_ratio, sum);
		bdi_put(a);
		bdi_put(b);
	});
}

// Below the midpoint of the two thresholds a dirtier never sleeps: its count starts over
// and its next check comes after the square root of the gap to the dirty threshold.
TEST(DirtyLimits, BelowTheFreeRunCeilingNobodySleeps)
{
	writeback_up();
	vfs_test::run_in_task([] {
		struct backing_dev_info *bdi = bdi_alloc(GFP_KERNEL);
		ASSERT_NE(bdi, nullptr);
		struct super_block sb = {};
		sb.s_bdi = bdi;
		struct inode inode = {};
		inode.i_sb = &sb;
		struct address_space mapping = {};
		mapping.host = &inode;

		unsigned long bg, thresh;
		global_dirty_limits(&bg, &thresh);
		unsigned long dirty = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS) +
				      global_node_page_state(NR_WRITEBACK);
		ASSERT_LE(dirty, (thresh + bg) / 2);
		unsigned long gap = thresh - dirty;
		current->nr_dirtied = current->nr_dirtied_pause = 32;
		unsigned long before = jiffies;
		balance_dirty_pages_ratelimited(&mapping);
		EXPECT_EQ(current->nr_dirtied, 0);
		EXPECT_EQ(current->nr_dirtied_pause, 1 << (ilog2(gap) / 2));
		EXPECT_EQ(current->dirty_paused_when, before);

		// A device that counts nothing is never throttled.
		bdi->capabilities = BDI_CAP_NO_ACCT_DIRTY;
		current->nr_dirtied = 1000;
		balance_dirty_pages_ratelimited(&mapping);
		EXPECT_EQ(current->nr_dirtied, 1000);
		current->nr_dirtied = 0;
		bdi_put(bdi);
	});
}

// Above the free-run ceiling a writer is paused: it sleeps killably, after starting the
// device's background writeback, until the write-out brings the dirty count down.
TEST(DirtyLimits, AWriterAboveTheFreeRunCeilingSleepsWhileTheDeviceWrites)
{
	writeback_up();
	vfs_test::run_in_task([] {
		settings_guard guard;
		pagecache_test::pagecache_fs fs;
		pagecache_test::medium *m;
		struct dentry *d = fs.medium_file("throttled", &m);
		pagecache_test::open_file f(fs, d);
		// A dirty limit of 64 pages and a background one of 32: free run up to 48.
		ASSERT_EQ(write_setting("dirty_bytes", "262144"), 0);
		ASSERT_EQ(write_setting("dirty_background_bytes", "131072"), 0);
		unsigned long bg, thresh;
		global_dirty_limits(&bg, &thresh);
		ASSERT_EQ(thresh, 64ul);
		ASSERT_EQ(bg, 32ul);
		struct bdi_writeback *wb = &fs.bdi->wb;
		unsigned long slept_at = wb->dirty_sleep;

		const size_t pages = 128;
		ssize_t written = 0;
		// The write-out stays in flight until the pause is seen: a flusher that kept up with
		// the writer (its thread descheduled on a loaded host) would spare it the pause.
		m->hold_completions = true;
		sim_task writer;
		writer.start(2, [&] { written = f.write(0, std::string(pages * PAGE_SIZE, 't')); });
		ASSERT_TRUE(wait_until([&] { return writer.task()->state == TASK_KILLABLE || writer.done(); }));
		EXPECT_FALSE(writer.done()) << "the writer went through without a pause";
		m->hold_completions = false;
		pagecache_test::release_completions();
		ASSERT_TRUE(writer.finish_ticking());
		EXPECT_EQ(written, (ssize_t)(pages * PAGE_SIZE));
		EXPECT_NE(wb->dirty_sleep, slept_at);
		// The pause started the write-out: the medium has bytes no flush asked for.
		EXPECT_GT(m->writes, 0);
		EXPECT_EQ(filemap_write_and_wait(d->d_inode->i_mapping), 0);
		EXPECT_EQ(m->at(pages * PAGE_SIZE - 1, 1), "t");
		truncate_inode_pages(d->d_inode->i_mapping, 0);
	});
}

} // namespace
