// Writing a byte range of a file back: which pages a range covers, what the flags start and
// wait for, and the ranges, flags and file types refused.
#include "pagecache_fs.h"

#include <climits>

#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <uapi/ombri/fs.h>

using namespace vfs_test;
using namespace pagecache_test;

namespace {

bool under_writeback(struct address_space *mapping)
{
	return mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK);
}

bool dirty(struct address_space *mapping) { return mapping_tagged(mapping, PAGECACHE_TAG_DIRTY); }

TEST(SyncFileRange, WritesTheRangeAndWaitsAsAsked)
{
	run_in_task([] {
		pagecache_fs fs;
		medium *m;
		struct dentry *d = fs.medium_file("range", &m);
		struct address_space *mapping = d->d_inode->i_mapping;
		open_file f(fs, d);
		ASSERT_EQ(f.write(0, std::string(4 * PAGE_SIZE, 'r')), (ssize_t)(4 * PAGE_SIZE));

		// Only the page the range touches is started; the waits are not asked for, so the
		// write may still be in flight.
		m->hold_completions = true;
		EXPECT_EQ(sync_file_range(f.get(), PAGE_SIZE, PAGE_SIZE, SYNC_FILE_RANGE_WRITE), 0);
		EXPECT_EQ(m->writes, 1);
		EXPECT_TRUE(under_writeback(mapping));
		// The last byte of page 1 is the range's last byte: page 2 is left alone.
		EXPECT_EQ(sync_file_range(f.get(), PAGE_SIZE, PAGE_SIZE, SYNC_FILE_RANGE_WRITE), 0);
		EXPECT_EQ(m->writes, 1);
		// One byte more reaches page 2.
		EXPECT_EQ(sync_file_range(f.get(), PAGE_SIZE, PAGE_SIZE + 1, SYNC_FILE_RANGE_WRITE), 0);
		EXPECT_EQ(m->writes, 2);
		m->hold_completions = false;
		release_completions();

		// nbytes 0 runs to the end of the file; all three flags write and wait for everything.
		EXPECT_EQ(sync_file_range(f.get(), 0, 0, SYNC_FILE_RANGE_WRITE_AND_WAIT), 0);
		EXPECT_EQ(m->writes, 4);
		EXPECT_FALSE(under_writeback(mapping));
		EXPECT_FALSE(dirty(mapping));
		EXPECT_EQ(m->at(3 * PAGE_SIZE, 4), "rrrr");

		// A failed write-out is what the waiting step reports.
		ASSERT_EQ(f.write(0, "x"), 1);
		m->write_error = -EIO;
		EXPECT_EQ(sync_file_range(f.get(), 0, 1, SYNC_FILE_RANGE_WRITE_AND_WAIT), -EIO);
		m->write_error = 0;
		truncate_inode_pages(mapping, 0);
	});
}

TEST(SyncFileRange, RefusesBadFlagsRangesAndTypes)
{
	run_in_task([] {
		pagecache_fs fs;
		struct dentry *d = fs.medium_file("refused");
		open_file f(fs, d);
		struct {
			loff_t offset, nbytes;
			unsigned int flags;
			int expect;
		} cases[] = {
			{0, 0, 8, -EINVAL},
			{0, 0, 7 | 8, -EINVAL},
			{0, 0, 7, 0},
			{0, 0, 0, 0},
			{-1, 0, 0, -EINVAL},
			{0, -1, 0, -EINVAL},
			{LLONG_MAX - 10, 10, 0, 0},       // ends at the largest offset
			{LLONG_MAX - 10, 11, 0, -EINVAL}, // one past it overflows
			{LLONG_MAX, 0, 0, 0},
		};
		for (auto &c : cases)
			EXPECT_EQ(sync_file_range(f.get(), c.offset, c.nbytes, c.flags), c.expect)
				<< c.offset << " " << c.nbytes << " " << c.flags;

		// Devices of characters, pipes and sockets have no range to write.
		struct {
			umode_t mode;
			int expect;
		} types[] = {
			{S_IFCHR, -ESPIPE}, {S_IFIFO, -ESPIPE}, {S_IFSOCK, -ESPIPE},
			{S_IFDIR, 0},	    {S_IFLNK, 0},	{S_IFREG, 0},
		};
		umode_t saved = d->d_inode->i_mode;
		for (auto &t : types) {
			d->d_inode->i_mode = t.mode | 0644;
			EXPECT_EQ(sync_file_range(f.get(), 0, 0, SYNC_FILE_RANGE_WRITE_AND_WAIT), t.expect) << t.mode;
		}
		d->d_inode->i_mode = saved;

		EXPECT_EQ(ksys_sync_file_range(999, 0, 0, 0), -EBADF);
	});
}

} // namespace
