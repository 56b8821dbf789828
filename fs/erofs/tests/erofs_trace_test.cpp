// The "erofs" trace system: the lines a mount, a look-up and reads of a plain and a
// compressed file leave, with the words the flags and types print.
#include <gtest/gtest.h>

#include "erofs_fixture.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"

#include <ombri/kdev_t.h>

using namespace erofs_test;

extern "C" {
extern struct trace_event_call event_erofs_lookup, event_erofs_fill_inode, event_erofs_readpage,
	event_erofs_readpages, event_erofs_map_blocks_flatmode_enter, event_z_erofs_map_blocks_iter_enter,
	event_erofs_map_blocks_flatmode_exit, event_z_erofs_map_blocks_iter_exit, event_erofs_destroy_inode;
}

namespace {

bool any_line(const std::vector<std::string> &lines, const std::string &start, const std::string &part)
{
	for (const std::string &l : lines)
		if (l.rfind(start, 0) == 0 && l.find(part) != std::string::npos)
			return true;
	return false;
}

} // namespace

TEST(ErofsTrace, EventsOfAMountLookupAndReads)
{
	std::string tree = make_tree("trace", "printf small > s && yes erofs | head -c 20000 > z && mkdir d");
	std::string plain = mkfs("trace-plain", "-T0", tree);
	std::string packed = mkfs("trace-z", "-T0 -zlz4", tree);
	run([&] {
		for (const std::string *img : {&plain, &packed}) {
			SCOPED_TRACE(*img);
			disk_image di(*img);
			std::string dev = "dev = (" + std::to_string(MAJOR(di.disk.bdev->bd_dev)) + "," +
					  std::to_string(MINOR(di.disk.bdev->bd_dev)) + ")";
			std::vector<std::string> lines;
			{
				trace_test::event_recorder rec(
					{&event_erofs_lookup, &event_erofs_fill_inode, &event_erofs_readpage,
					 &event_erofs_readpages, &event_erofs_map_blocks_flatmode_enter,
					 &event_z_erofs_map_blocks_iter_enter, &event_erofs_map_blocks_flatmode_exit,
					 &event_z_erofs_map_blocks_iter_exit, &event_erofs_destroy_inode});
				{
					mount_of m(di.disk.bdev, nullptr);
					ASSERT_EQ(m.err, 0);
					EXPECT_EQ(m.read("s"), "small");
					EXPECT_EQ(m.read("z").size(), 20000u);
					EXPECT_EQ(m.list("d"), std::vector<std::string>{});
					EXPECT_EQ(m.read("nothing"), "error -2");
				}
				// The inodes go back to their cache a grace period after the unmount.
				rcu_barrier();
				lines = rec.lines();
			}
			std::string root = std::to_string(le16_to_cpu(*(const __le16 *)&slurp(*img)[kSbRootNid]));
			EXPECT_TRUE(any_line(lines, "erofs_fill_inode: " + dev + ", nid = " + root + ", blkaddr 0 ofs ",
					     ", isdir 1"));
			EXPECT_TRUE(any_line(lines, "erofs_lookup: " + dev + ", pnid = " + root + ", name:nothing, flags:", ""));
			EXPECT_TRUE(any_line(lines, "erofs_fill_inode: " + dev, ", isdir 0"));
			// The small file's tail lies in the metadata area: mapped and meta.
			EXPECT_TRUE(any_line(lines, "erofs_map_blocks_flatmode_enter: " + dev, "la 0 llen 0 flags RAW"));
			EXPECT_TRUE(any_line(lines, "erofs_map_blocks_flatmode_exit: " + dev, "mflags MI ret 0"));
			EXPECT_TRUE(any_line(lines, "erofs_readpage: " + dev, ", DIR, index = 0, uptodate = 0 raw = 1"));
			EXPECT_TRUE(any_line(lines, "erofs_readpages: " + dev, "start = 0 nrpage = 1 raw = 1"));
			if (img == &packed) {
				EXPECT_TRUE(any_line(lines, "z_erofs_map_blocks_iter_enter: " + dev, " flags "));
				// One extent of known length for the whole file, read ahead at once.
				EXPECT_TRUE(any_line(lines, "z_erofs_map_blocks_iter_exit: " + dev,
						     "la 0 pa 4096 llen 20000 plen 4096 mflags MZ0x40000 ret 0"));
				EXPECT_TRUE(any_line(lines, "erofs_readpages: " + dev, "start = 0 nrpage = 5 raw = 0"));
			}
			EXPECT_TRUE(any_line(lines, "erofs_destroy_inode: " + dev + ", nid = " + root, ""));
		}
	});
}
