// Lazy inode-table initialisation: a volume mke2fs left with tables to zero registers a
// request with the "ext4lazyinit" thread at mount and drops it at unmount; a volume mounted
// without init_itable, or with every table zeroed, asks nothing of it. The zeroing itself is
// driven step by step on the test's task, so that it needs no clock.
#include <gtest/gtest.h>

#include "ext4_files.h"
#include "../ext4_internal.h"

using namespace ext4_test;

namespace {

TEST(Ext4LazyInit, VolumesWithTablesToZeroRegister)
{
	std::string lazy = ext4_scratch("lazy.img");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=1 -b 1024 " + lazy + " 64M").status, 0);
	ASSERT_EQ(sh("dumpe2fs " + lazy + " 2>/dev/null | grep -c ITABLE_ZEROED").out, "0\n");
	std::string zeroed = make_image("zeroed.img", "-b 1024", "64M");
	run([&] {
		{
			files_mount fm(lazy, "noinit_itable");
			ASSERT_EQ(fm.m.err, 0);
			EXPECT_EQ(EXT4_SB(fm.sb())->li_request, nullptr);
			fm.finish();
		}
		{
			files_mount fm(zeroed);
			ASSERT_EQ(fm.m.err, 0);
			EXPECT_EQ(ext4_first_unzeroed_group(fm.sb()), EXT4_SB(fm.sb())->groups_count);
			EXPECT_EQ(EXT4_SB(fm.sb())->li_request, nullptr);
			fm.finish();
		}
		files_mount fm(lazy);
		ASSERT_EQ(fm.m.err, 0);
		struct super_block *sb = fm.sb();
		EXPECT_LT(ext4_first_unzeroed_group(sb), EXT4_SB(sb)->groups_count);
		EXPECT_NE(EXT4_SB(sb)->li_request, nullptr);
		// Read-only, the zeroing stops; writable again, it goes on.
		EXPECT_EQ(ext4_bdev::remount(sb, SB_RDONLY, nullptr), 0);
		EXPECT_EQ(EXT4_SB(sb)->li_request, nullptr);
		EXPECT_EQ(ext4_bdev::remount(sb, 0, nullptr), 0);
		EXPECT_NE(EXT4_SB(sb)->li_request, nullptr);
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(lazy, &report)) << report;
}

// The first block of a group's inode table, from dumpe2fs.
long table_block(const std::string &img, int group)
{
	std::string out = sh("dumpe2fs " + img + " 2>/dev/null").out;
	size_t at = out.find("Group " + std::to_string(group) + ":");
	if (at == std::string::npos)
		return -1;
	std::smatch m;
	std::string rest = out.substr(at);
	if (!std::regex_search(rest, m, std::regex("Inode table at (\\d+)")))
		return -1;
	return std::stol(m[1]);
}

TEST(Ext4LazyInit, EveryTableIsZeroed)
{
	std::string img = ext4_scratch("lazy-zero.img");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=1 -b 1024 " + img + " 64M").status, 0);
	std::string groups = sh("dumpe2fs " + img + " 2>/dev/null | grep -c '^Group [0-9]'").out;
	// Old bytes in a table no inode uses yet: what the zeroing must clear.
	long blk = table_block(img, 3);
	ASSERT_GT(blk, 0);
	ASSERT_EQ(sh("head -c 4096 /dev/urandom | dd of=" + img + " bs=1024 seek=" + std::to_string(blk) +
		     " conv=notrunc status=none")
			  .status,
		  0);
	auto table_bytes = [&] {
		return sh("dd if=" + img + " bs=1024 skip=" + std::to_string(blk) + " count=4 status=none | tr -d '\\000' | wc -c")
			.out;
	};
	ASSERT_NE(table_bytes(), "0\n");
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct super_block *sb = fm.sb();
		ASSERT_NE(EXT4_SB(sb)->li_request, nullptr);
		ASSERT_EQ(fm.write_new("meanwhile", "data"), 4);
		EXPECT_EQ(ext4_lazyinit_run_now(sb), 0);
		EXPECT_EQ(EXT4_SB(sb)->li_request, nullptr);
		EXPECT_EQ(ext4_first_unzeroed_group(sb), EXT4_SB(sb)->groups_count);
		EXPECT_EQ(ext4_lazyinit_run_now(sb), -ENOENT);
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	EXPECT_EQ(sh("dumpe2fs " + img + " 2>/dev/null | grep -c ITABLE_ZEROED").out, groups);
	EXPECT_EQ(table_bytes(), "0\n");
	EXPECT_EQ(debugfs(img, "cat /meanwhile"), "data");
	// A volume whose tables are all zeroed starts no request.
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		EXPECT_EQ(EXT4_SB(fm.sb())->li_request, nullptr);
		fm.finish();
	});
}

} // namespace
