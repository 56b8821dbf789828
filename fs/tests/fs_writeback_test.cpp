// Writeback of a mapping and of dirty inodes over the test file system's medium: the
// dirty-page walk, the flusher's periodic pass by age and its background pass over a
// device's share, and a superblock's write-out.
#include "pagecache_fs.h"

#include <vector>

#include <ombri/backing-dev.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>
#include <ombri/writeback.h>

using namespace vfs_test;
using namespace pagecache_test;

namespace {

void writeback_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	ASSERT_EQ(default_bdi_init(), 0);
}

long node_dirty() { return atomic_long_read(&vm_node_stat[NR_FILE_DIRTY]); }
long node_written() { return atomic_long_read(&vm_node_stat[NR_WRITTEN]); }

// Records what the walk hands over, and cleans nothing more than the walk itself did.
int record_page(struct page *page, struct writeback_control *wbc, void *data)
{
	static_cast<std::vector<pgoff_t> *>(data)->push_back(page->index);
	unlock_page(page);
	return 0;
}

void redirty(struct address_space *mapping, pgoff_t n)
{
	for (pgoff_t i = 0; i < n; i++) {
		struct page *page = find_get_page(mapping, i);
		ASSERT_NE(page, nullptr);
		set_page_dirty_lock(page);
		put_page(page);
	}
}

TEST(FsWriteback, DirtyPageWalkStoresWhereACyclicPassStopped)
{
	writeback_up();
	run_in_task([] {
		pagecache_fs fs;
		struct dentry *d = fs.medium_file("walk");
		struct inode *inode = d->d_inode;
		struct address_space *mapping = inode->i_mapping;
		open_file f(fs, d);
		long dirty = node_dirty();
		ASSERT_EQ(f.write(0, std::string(4 * PAGE_SIZE, 'w')), (ssize_t)(4 * PAGE_SIZE));
		EXPECT_EQ(node_dirty(), dirty + 4);
		EXPECT_TRUE(mapping_tagged(mapping, PAGECACHE_TAG_DIRTY));
		EXPECT_TRUE(inode->i_state & I_DIRTY_PAGES);
		EXPECT_FALSE(list_empty(&inode->i_io_list)) << "a dirty hashed inode is on its structure's list";

		struct Case {
			const char *what;
			bool cyclic;
			pgoff_t start_index;
			long nr_to_write;
			loff_t range_end;
			std::vector<pgoff_t> written;
			pgoff_t index_after;
		} cases[] = {
			{"cyclic to the end wraps to 0", true, 2, 100, 0, {2, 3}, 0},
			{"cyclic cut short keeps the last page seen", true, 1, 2, 0, {1, 2}, 2},
			{"a part of the file leaves the index alone", false, 7, 100, 2 * PAGE_SIZE - 1, {0, 1}, 7},
			{"the whole file with pages to spare stores it", false, 7, 100, LLONG_MAX, {0, 1, 2, 3}, 3},
		};
		for (const Case &c : cases) {
			SCOPED_TRACE(c.what);
			redirty(mapping, 4);
			mapping->writeback_index = c.start_index;
			struct writeback_control wbc = {};
			wbc.sync_mode = WB_SYNC_NONE;
			wbc.nr_to_write = c.nr_to_write;
			wbc.range_cyclic = c.cyclic;
			wbc.range_start = 0;
			wbc.range_end = c.cyclic ? LLONG_MAX : c.range_end;
			std::vector<pgoff_t> seen;
			EXPECT_EQ(write_cache_pages(mapping, &wbc, record_page, &seen), 0);
			EXPECT_EQ(seen, c.written);
			EXPECT_EQ(mapping->writeback_index, c.index_after);
		}
		// What was handed over is clean and counted so.
		redirty(mapping, 4);
		struct writeback_control wbc = {};
		wbc.nr_to_write = 100;
		wbc.range_end = LLONG_MAX;
		std::vector<pgoff_t> seen;
		write_cache_pages(mapping, &wbc, record_page, &seen);
		EXPECT_EQ(node_dirty(), dirty);
		truncate_inode_pages(mapping, 0);
	});
}

// A periodic pass writes the inodes dirtied at least dirty_expire_centisecs ago, and no
// younger one. The clock stands still on the host, so the ages are set by hand.
TEST(FsWriteback, PeriodicPassWritesOnlyExpiredInodes)
{
	writeback_up();
	run_in_task([] {
		pagecache_fs fs;
		medium *old_m, *young_m;
		struct dentry *old_d = fs.medium_file("old", &old_m), *young_d = fs.medium_file("young", &young_m);
		open_file old_f(fs, old_d), young_f(fs, young_d);
		ASSERT_EQ(old_f.write(0, std::string(PAGE_SIZE, 'o')), (ssize_t)PAGE_SIZE);
		ASSERT_EQ(young_f.write(0, std::string(PAGE_SIZE, 'y')), (ssize_t)PAGE_SIZE);
		struct bdi_writeback *wb = &fs.bdi->wb;
		ASSERT_EQ(inode_to_wb(old_d->d_inode), wb);
		ASSERT_TRUE(wb_has_dirty_io(wb));
		unsigned int saved_expire = dirty_expire_interval;
		dirty_expire_interval = 3000;
		// 30 s at 250 Hz: exactly that old is due, a jiffy younger is not.
		old_d->d_inode->dirtied_when = jiffies - 7500;
		young_d->d_inode->dirtied_when = jiffies - 7499;
		wb->last_old_flush = jiffies - msecs_to_jiffies(dirty_writeback_interval * 10);
		long written = node_written();

		wb_start_background_writeback(wb);
		flush_delayed_work(&wb->dwork);
		flush_workqueue(system_wq);
		dirty_expire_interval = saved_expire;

		EXPECT_EQ(old_m->bytes, std::vector<char>(PAGE_SIZE, 'o'));
		EXPECT_TRUE(young_m->bytes.empty());
		EXPECT_EQ(node_written(), written + 1);
		EXPECT_FALSE(old_d->d_inode->i_state & I_DIRTY);
		EXPECT_TRUE(list_empty(&old_d->d_inode->i_io_list)) << "a clean inode leaves the lists";
		EXPECT_TRUE(young_d->d_inode->i_state & I_DIRTY_PAGES);
		truncate_inode_pages(young_d->d_inode->i_mapping, 0);
	});
}

// sync writes every dirty inode of the superblock through its flusher and waits for the
// pages in flight: the medium holds the bytes and the counters are back where they were.
TEST(FsWriteback, SyncInodesWritesTheSuperblockAndWaits)
{
	writeback_up();
	run_in_task([] {
		pagecache_fs fs;
		medium *m;
		struct dentry *d = fs.medium_file("sync", &m);
		open_file f(fs, d);
		long dirty = node_dirty(), written = node_written();
		std::string data(8 * PAGE_SIZE, '\0');
		for (size_t i = 0; i < data.size(); i++)
			data[i] = (char)('a' + i % 23);
		ASSERT_EQ(f.write(0, data), (ssize_t)data.size());
		EXPECT_EQ(node_dirty(), dirty + 8);
		down_read(&fs.sb->s_umount);
		sync_inodes_sb(fs.sb);
		up_read(&fs.sb->s_umount);
		EXPECT_EQ(std::string(m->bytes.begin(), m->bytes.end()), data);
		EXPECT_EQ(node_dirty(), dirty);
		EXPECT_EQ(node_written(), written + 8);
		EXPECT_FALSE(mapping_tagged(d->d_inode->i_mapping, PAGECACHE_TAG_WRITEBACK));
		EXPECT_TRUE(list_empty(&d->d_inode->i_wb_list));
		truncate_inode_pages(d->d_inode->i_mapping, 0);
	});
}

// Pages still in flight from an earlier write-out and dirtied again: a walk that only
// starts I/O passes them by, a walk for data integrity waits for each and writes it.
TEST(FsWriteback, DirtyPageWalkWaitsForPagesInFlightOnlyInSyncMode)
{
	writeback_up();
	run_in_task([] {
		pagecache_fs fs;
		medium *m;
		struct dentry *d = fs.medium_file("inflight", &m);
		struct address_space *mapping = d->d_inode->i_mapping;
		open_file f(fs, d);
		ASSERT_EQ(f.write(0, std::string(2 * PAGE_SIZE, 'a')), (ssize_t)(2 * PAGE_SIZE));
		m->hold_completions = true;
		ASSERT_EQ(filemap_fdatawrite(mapping), 0);
		ASSERT_EQ(f.write(0, std::string(2 * PAGE_SIZE, 'b')), (ssize_t)(2 * PAGE_SIZE));
		for (pgoff_t i = 0; i < 2; i++) {
			struct page *page = find_get_page(mapping, i);
			ASSERT_NE(page, nullptr);
			EXPECT_TRUE(PageWriteback(page) && PageDirty(page)) << i;
			put_page(page);
		}

		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_NONE;
		wbc.nr_to_write = 100;
		wbc.range_end = LLONG_MAX;
		std::vector<pgoff_t> seen;
		EXPECT_EQ(write_cache_pages(mapping, &wbc, record_page, &seen), 0);
		EXPECT_TRUE(seen.empty());
		EXPECT_TRUE(mapping_tagged(mapping, PAGECACHE_TAG_DIRTY));

		// Each page is handed over only once its earlier write has ended.
		struct handed {
			std::vector<pgoff_t> index;
			std::vector<bool> in_flight;
		} sync_seen;
		auto record_in_flight = [](struct page *page, struct writeback_control *, void *data) {
			auto *h = static_cast<handed *>(data);
			h->index.push_back(page->index);
			h->in_flight.push_back(PageWriteback(page));
			unlock_page(page);
			return 0;
		};
		sim_task walker;
		walker.start(2, [&] {
			struct writeback_control all = {};
			all.sync_mode = WB_SYNC_ALL;
			all.nr_to_write = LONG_MAX;
			all.range_end = LLONG_MAX;
			EXPECT_EQ(write_cache_pages(mapping, &all, record_in_flight, &sync_seen), 0);
		});
		ASSERT_TRUE(wait_until([&] { return walker.task()->state == TASK_UNINTERRUPTIBLE; }));
		EXPECT_FALSE(walker.done());
		EXPECT_TRUE(sync_seen.index.empty());
		m->hold_completions = false;
		release_completions();
		ASSERT_TRUE(walker.finish());
		EXPECT_EQ(sync_seen.index, (std::vector<pgoff_t>{0, 1}));
		EXPECT_EQ(sync_seen.in_flight, (std::vector<bool>{false, false}));
		for (pgoff_t i = 0; i < 2; i++) {
			struct page *page = find_get_page(mapping, i);
			ASSERT_NE(page, nullptr);
			EXPECT_FALSE(PageDirty(page)) << i;
			put_page(page);
		}
		EXPECT_EQ(filemap_fdatawait_range(mapping, 0, LLONG_MAX), 0);
		truncate_inode_pages(mapping, 0);
	});
}

// A device that has completed no write-out yet holds no share of the background threshold,
// so any dirty page of it is over its share: the flusher's first pass writes its inodes in
// the background however young they are. Once it has written, its share keeps young
// inodes waiting for their expiry.
TEST(FsWriteback, YoungInodesWaitOnlyOnADeviceWithAShare)
{
	writeback_up();
	run_in_task([] {
		pagecache_fs fs;
		medium *m;
		struct dentry *d = fs.medium_file("young", &m);
		struct inode *inode = d->d_inode;
		open_file f(fs, d);
		struct bdi_writeback *wb = &fs.bdi->wb;
		unsigned int saved_expire = dirty_expire_interval;
		dirty_expire_interval = 3000;
		unsigned long bg, thresh;
		global_dirty_limits(&bg, &thresh);
		// Enough pages for the device's approximate count to see them on every CPU layout.
		const size_t pages = 128;
		auto dirty_young = [&](char c) {
			ASSERT_EQ(f.write(0, std::string(pages * PAGE_SIZE, c)), (ssize_t)(pages * PAGE_SIZE));
			inode->dirtied_when = jiffies;
			wb->last_old_flush = jiffies - msecs_to_jiffies(dirty_writeback_interval * 10);
		};
		auto flusher_pass = [&] {
			wb_start_background_writeback(wb);
			flush_delayed_work(&wb->dwork);
			flush_workqueue(system_wq);
		};

		EXPECT_EQ(wb_calc_thresh(wb, bg), 0ul);
		dirty_young('1');
		EXPECT_TRUE(wb_over_bg_thresh(wb));
		flusher_pass();
		EXPECT_EQ(m->writes, (int)pages);
		EXPECT_EQ(m->at(0, 1), "1");
		EXPECT_FALSE(inode->i_state & I_DIRTY);

		ASSERT_GT(wb_calc_thresh(wb, bg), 2 * pages);
		dirty_young('2');
		EXPECT_FALSE(wb_over_bg_thresh(wb));
		flusher_pass();
		EXPECT_EQ(m->writes, (int)pages);
		EXPECT_EQ(m->at(0, 1), "1");
		EXPECT_TRUE(inode->i_state & I_DIRTY_PAGES);
		dirty_expire_interval = saved_expire;
		truncate_inode_pages(inode->i_mapping, 0);
	});
}

// The library's fsync writes the data, then the inode only when it is dirty for this kind
// of sync, and reports a write-back error once per file.
TEST(FsWriteback, GenericFsyncWritesTheInodeOnlyWhenTheSyncNeedsIt)
{
	writeback_up();
	run_in_task([] {
		pagecache_fs fs;
		medium *m;
		struct dentry *d = fs.medium_file("fsync", &m);
		struct inode *inode = d->d_inode;
		open_file f(fs, d);
		ASSERT_EQ(f.write(0, std::string(PAGE_SIZE, 's')), (ssize_t)PAGE_SIZE);
		// Only a time changed: dirty for a full sync, not for a data sync.
		mark_inode_dirty_sync(inode);
		ASSERT_TRUE(inode->i_state & I_DIRTY_SYNC);
		ASSERT_FALSE(inode->i_state & I_DIRTY_DATASYNC);
		EXPECT_EQ(__generic_file_fsync(&f.f, 0, LLONG_MAX, 1), 0);
		EXPECT_EQ(m->at(0, 1), "s");
		EXPECT_FALSE(mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY));
		EXPECT_TRUE(inode->i_state & I_DIRTY_SYNC);
		EXPECT_EQ(__generic_file_fsync(&f.f, 0, LLONG_MAX, 0), 0);
		EXPECT_FALSE(inode->i_state & I_DIRTY_ALL);

		// Dirty for data (a size the disk must know): a data sync writes the inode too.
		mark_inode_dirty(inode);
		ASSERT_TRUE(inode->i_state & I_DIRTY_DATASYNC);
		EXPECT_EQ(__generic_file_fsync(&f.f, 0, LLONG_MAX, 1), 0);
		EXPECT_FALSE(inode->i_state & I_DIRTY_ALL);

		m->write_error = -EIO;
		ASSERT_EQ(f.write(0, "u"), 1);
		EXPECT_EQ(__generic_file_fsync(&f.f, 0, LLONG_MAX, 0), -EIO);
		m->write_error = 0;
		EXPECT_EQ(__generic_file_fsync(&f.f, 0, LLONG_MAX, 0), 0);
		truncate_inode_pages(inode->i_mapping, 0);
	});
}

} // namespace
