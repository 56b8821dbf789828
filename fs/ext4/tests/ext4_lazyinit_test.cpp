// Lazy inode-table initialisation: a volume mke2fs left with tables to zero registers a
// request with the "ext4lazyinit" thread at mount and drops it at unmount; a volume mounted
// without init_itable, or with every table zeroed, asks nothing of it.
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

} // namespace
