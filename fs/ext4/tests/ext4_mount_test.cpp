// Mounting images made by mkfs.ext4: options and their refusals with the lines they
// print, what the mount table shows, statfs against dumpe2fs, remount, freeze and thaw,
// the error policy on a mounted volume, inode loads with their checks, and unmounts that
// leave a volume e2fsck finds clean with the mount and error records dumpe2fs reads.
#include <gtest/gtest.h>

#include "ext4_fixture.h"

#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/timekeeping.h>

#include "../ext4_internal.h"
#include <ombri/ext4_jbd2.h>
#include <ombri/user_namespace.h>

using namespace ext4_test;

namespace {

std::string line_prefix(ramdisk &disk) { return "EXT4-fs (" + disk.name() + "): "; }

bool logged(rcu_log &log, const std::string &line) { return log.has(line); }

struct image_cache {
	std::string d1k, d4k, nojournal;
};
// The paths are kept in a function-local static, so mkfs runs on the first call and later tests in
// the process share its images. One test of d1k stands for all three paths, because they are
// filled in together. A caller that edits an image file directly should work on a copy_of()
// instead.
image_cache &images()
{
	static image_cache c;
	if (c.d1k.empty()) {
		c.d1k = make_image("m1k", "-b 1024", "32M");
		c.d4k = make_image("m4k", "-b 4096", "64M");
		c.nojournal = make_image("mnoj", "-b 4096 -O ^has_journal", "32M");
	}
	return c;
}

// A fresh copy of a cached image, so that each case starts from what mkfs wrote.
std::string copy_of(const std::string &img, const std::string &name)
{
	// The destination depends on the name alone, so a second copy under the same name overwrites
	// the first. The inode tests rely on this to restart from a pristine image in each case.
	std::string to = ext4_scratch(name);
	sh("cp " + img + " " + to);
	return to;
}

} // namespace

TEST(Ext4Mount, OptionsAcceptedAndRefusedWithTheirLines)
{
	image_cache &im = images();
	// Each row is one mount. The lines go through line_prefix(), which needs the name of that
	// row's disk, while the bare ones must match as they stand. Rows that expect an error list no
	// words for the mount table, since a refused mount has no superblock to show.
	const struct {
		const char *name;
		const std::string *img;
		const char *opts;
		int err;
		std::vector<std::string> lines;	 // lines with the volume's prefix
		std::vector<std::string> bare;	 // lines without it
		std::vector<std::string> shown;	 // words the mount table shows
		std::vector<std::string> hidden; // words it must not show
	} cases[] = {
		{"sb backup and errors", &im.d1k, "sb=8193,errors=panic", 0, {}, {}, {"sb=8193", "errors=panic"}, {}},
		{"bad sb word", &im.d1k, "sb=12x", 0, {}, {"EXT4-fs: Invalid sb specification: 12x"}, {}, {"sb=12x"}},
		{"defaults", &im.d4k, nullptr, 0, {"mounted filesystem with ordered data mode. Opts: "}, {}, {},
		 {"delalloc", "nodelalloc", "data=ordered", "commit=5"}},
		{"nodelalloc", &im.d4k, "nodelalloc", 0, {"mounted filesystem with ordered data mode. Opts: nodelalloc"}, {},
		 {"nodelalloc"}, {"delalloc"}},
		{"data=journal", &im.d4k, "data=journal", 0, {"mounted filesystem with journalled data mode. Opts: data=journal"},
		 {}, {"data=journal"}, {}},
		{"data=journal and delalloc", &im.d4k, "data=journal,delalloc", -EINVAL,
		 {"can't mount with both data=journal and delalloc"}, {}, {}, {}},
		{"commit=0 is 5 s", &im.d4k, "commit=0", 0, {}, {}, {}, {"commit=0", "commit=5"}},
		{"commit largest", &im.d4k, "commit=8589934", 0, {}, {}, {"commit=8589934"}, {}},
		{"commit one past", &im.d4k, "commit=8589935", -EINVAL,
		 {"Invalid commit interval 8589935, must be smaller than 8589934"}, {}, {}, {}},
		{"commit without journal", &im.nojournal, "commit=10", -EINVAL,
		 {"can't mount with commit=10, fs mounted w/o journal"}, {}, {}, {}},
		{"no journal defaults", &im.nojournal, nullptr, 0, {"mounted filesystem without journal. Opts: "}, {}, {}, {}},
		{"removed nobh", &im.d4k, "nobh", 0, {"Ignoring removed nobh option"}, {}, {}, {"nobh"}},
		{"unknown word", &im.d4k, "bogus_word", -EINVAL, {"Unrecognized mount option \"bogus_word\" or missing value"},
		 {}, {}, {}},
		{"readahead 0", &im.d4k, "inode_readahead_blks=0", 0, {}, {}, {"inode_readahead_blks=0"}, {}},
		{"readahead not a power of two", &im.d4k, "inode_readahead_blks=3000", -EINVAL,
		 {"EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31"}, {}, {}, {}},
		{"journal ioprio 7", &im.d4k, "journal_ioprio=7", 0, {}, {}, {}, {}},
		{"journal ioprio 8", &im.d4k, "journal_ioprio=8", -EINVAL, {"Invalid journal IO priority (must be 0-7)"}, {},
		 {}, {}},
		// mke2fs's images say continue: only a different policy is shown.
		{"errors=continue", &im.d4k, "errors=continue", 0, {}, {}, {}, {"errors=continue"}},
		{"errors=remount-ro", &im.d4k, "errors=remount-ro", 0, {}, {}, {"errors=remount-ro"}, {"errors=continue"}},
	};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			mounted_image mi(*c.img);
			// The log has to exist before the mount, because the expected lines are printed while
			// the options are parsed and the volume is brought up.
			rcu_log log;
			mount_of m(mi.disk.bdev, 0, c.opts);
			EXPECT_EQ(m.err, c.err);
			// After a refused mount this string is empty, so the loops below read no superblock
			// and any hidden word is trivially absent.
			std::string shown = m.sb ? m.shown() : "";
			for (const std::string &w : c.shown)
				EXPECT_TRUE(has_word(shown, w)) << w << " in \"" << shown << "\"";
			for (const std::string &w : c.hidden)
				EXPECT_FALSE(has_word(shown, w)) << w << " in \"" << shown << "\"";
			m.unmount();
			for (const std::string &l : c.lines)
				EXPECT_TRUE(logged(log, line_prefix(mi.disk) + l)) << l;
			for (const std::string &l : c.bare)
				EXPECT_TRUE(logged(log, l)) << l;
		}
	});
}

TEST(Ext4Mount, OptionValuesReachTheVolume)
{
	image_cache &im = images();
	run([&] {
		{
			mounted_image mi(im.d1k);
			mount_of m(mi.disk.bdev, 0, "sb=8193,errors=panic");
			ASSERT_EQ(m.err, 0);
			// With 1 KiB blocks the first group starts at block 1 and holds 8192 blocks, so the
			// second group, with its backup superblock, starts at 1 + 8192 = 8193.
			EXPECT_EQ(m.fsi()->sb_block, 8193u);
			// The error policies share one mask, so the masked value is compared whole. This also
			// proves that no other policy bit was left set beside panic.
			EXPECT_EQ(m.fsi()->mount_opt & EXT4_MOUNT_ERRORS_MASK, (u32)EXT4_MOUNT_ERRORS_PANIC);
		}
		{
			mounted_image mi(im.d1k);
			mount_of m(mi.disk.bdev, 0, "sb=12x");
			ASSERT_EQ(m.err, 0);
			// A malformed sb= does not fail the mount. It is reported, and the block number stays
			// at its default of 1.
			EXPECT_EQ(m.fsi()->sb_block, 1u);
		}
		const struct {
			const char *opts;
			// The expected interval is in jiffies. commit=1 gives 1 * HZ, while commit=0 and no
			// option at all both give 5 * HZ.
			unsigned long commit;
			bool delalloc;
		} values[] = {
			{nullptr, 5 * HZ, true},
			{"commit=0", 5 * HZ, true},
			{"commit=1", 1 * HZ, true},
			{"commit=8589934", 8589934ul * HZ, true},
			{"data=journal", 5 * HZ, false},
			{"nodelalloc", 5 * HZ, false},
		};
		for (auto &v : values) {
			SCOPED_TRACE(v.opts ? v.opts : "(none)");
			mounted_image mi(im.d4k);
			mount_of m(mi.disk.bdev, 0, v.opts);
			ASSERT_EQ(m.err, 0);
			EXPECT_EQ(m.fsi()->commit_interval, v.commit);
			// The journal keeps its own copy of the interval, so both fields are checked: a value
			// parsed into the volume but not handed on would leave the journal committing at
			// another pace.
			EXPECT_EQ(m.fsi()->journal->j_commit_interval, v.commit);
			// No row asks for data=journal and nodelalloc together, yet both end without delayed
			// allocation: the first loses it as a side effect of the data mode, the second by
			// request.
			EXPECT_EQ((bool)(m.fsi()->mount_opt & EXT4_MOUNT_DELALLOC), v.delalloc);
		}
	});
}

TEST(Ext4Mount, DataJournalWarningIsPrintedOncePerBoot)
{
	image_cache &im = images();
	run([&] {
		const std::string warning =
			"EXT4-fs: Warning: mounting with data=journal disables delayed allocation and O_DIRECT support!";
		// The count is summed over two mounts, each with a log of its own, so a warning repeated
		// at the second mount would bring it to 2.
		int seen = 0;
		for (int i = 0; i < 2; i++) {
			mounted_image mi(im.d4k);
			rcu_log log;
			mount_of m(mi.disk.bdev, 0, "data=journal");
			ASSERT_EQ(m.err, 0);
			seen += log.count(warning);
		}
		// Once per boot: another test of this process may have printed it first.
		EXPECT_LE(seen, 1);
	});
}

TEST(Ext4Mount, NoloadOnAVolumeNeedingRecovery)
{
	image_cache &im = images();
	run([&] {
		// The flag is patched into the image file itself, so this works on a copy and leaves the
		// cached image, which other tests mount, without it.
		std::string img = copy_of(im.d4k, "needs-recovery");
		// The flag alone is set and the journal stays as mkfs left it. The volume claims to need
		// recovery although there is no transaction to replay, which is enough to reach the
		// refusal.
		patch_super(img, [](struct ext4_disk_super *es) {
			es->s_incompat_features =
				cpu_to_le32(le32_to_cpu(es->s_incompat_features) | EXT4_FEATURE_INCOMPAT_NEEDS_RECOVERY);
		});
		{
			mounted_image mi(img);
			rcu_log log;
			mount_of m(mi.disk.bdev, 0, "noload");
			EXPECT_EQ(m.err, -EINVAL);
			EXPECT_TRUE(logged(log, line_prefix(mi.disk) +
							"required journal recovery suppressed and not mounted read-only"));
		}
		{
			mounted_image mi(img);
			// The same image and option are accepted read-only, because nothing will be written
			// over the state that the skipped journal might still hold. The journal pointer stays
			// null to show that it was not loaded.
			mount_of m(mi.disk.bdev, SB_RDONLY, "noload");
			EXPECT_EQ(m.err, 0);
			EXPECT_EQ(m.fsi()->journal, nullptr);
		}
		{
			// Without noload the (empty) journal is loaded and the flag is cleared on the
			// way to a clean unmount.
			mounted_image mi(img);
			rcu_log log;
			{
				// The inner block ends the mount before the image is saved, so that e2fsck and
				// dumpe2fs read what the unmount wrote.
				mount_of m(mi.disk.bdev, 0, nullptr);
				ASSERT_EQ(m.err, 0);
				EXPECT_NE(m.fsi()->journal, nullptr);
			}
			EXPECT_TRUE(logged(log, line_prefix(mi.disk) + "recovery complete"));
			mi.save();
			EXPECT_EQ(sh("e2fsck -fn " + img).status, 0) << sh("e2fsck -fn " + img).out;
			EXPECT_EQ(dumpe2fs_field(img, "Filesystem features").find("needs_recovery"), std::string::npos);
		}
	});
}

TEST(Ext4Mount, StatfsAgreesWithDumpe2fs)
{
	const struct {
		const char *name, *opts, *size;
	} variants[] = {
		{"s1k", "-b 1024", "64M"},
		{"s4k", "-b 4096", "200M"},
		{"snoj", "-b 4096 -O ^has_journal", "64M"},
		{"sno64", "-b 4096 -O ^64bit", "64M"},
		{"sbig", "-b 4096 -O bigalloc -C 16384", "128M"},
		{"smeta", "-b 1024 -O meta_bg,^resize_inode", "64M"},
		{"sinline", "-b 4096 -O inline_data", "64M"},
	};
	for (auto &v : variants) {
		SCOPED_TRACE(v.name);
		std::string img = make_image(v.name, v.opts, v.size);
		std::string head = sh("dumpe2fs -h " + img + " 2>/dev/null").out;
		// Picks a number out of the header by its label. The label has to start a line, so it
		// cannot match inside a longer one. A label that is not found gives the largest 64-bit
		// value rather than 0, so a missing field fails the comparison instead of passing for an
		// empty count.
		auto num = [&](const char *label) {
			std::regex line(std::string("(^|\n)") + label + ":[ \t]*([0-9]+)");
			std::smatch m;
			return std::regex_search(head, m, line) ? std::stoull(m[2]) : ~0ull;
		};
		run([&] {
			mounted_image mi(img);
			// The header was read before this mount, and mounting read-only keeps the free counts
			// comparable with what mkfs recorded.
			mount_of m(mi.disk.bdev, SB_RDONLY, nullptr);
			ASSERT_EQ(m.err, 0);
			struct kstatfs st = {};
			EXPECT_EQ(ext4_volume_statfs(m.sb->s_root, &st), 0);
			// This is the number of blocks in a cluster: 16384 / 4096 = 4 for the bigalloc variant
			// and 1 for the others. The header gives the overhead in clusters but the block count
			// in blocks, hence the multiplication below.
			unsigned ratio = m.fsi()->cluster_ratio;
			EXPECT_EQ(st.f_type, 0xEF53);
			EXPECT_EQ((u64)st.f_bsize, num("Block size"));
			EXPECT_EQ(st.f_bfree, num("Free blocks"));
			EXPECT_EQ(st.f_ffree, num("Free inodes"));
			EXPECT_EQ(st.f_files, num("Inode count"));
			// mke2fs records the metadata's share; ours is counted from the layout.
			EXPECT_EQ(st.f_blocks + num("Overhead clusters") * ratio, num("Block count"));
			u64 reserved = num("Reserved block count");
			// Besides the blocks reserved for root, the volume holds back one fiftieth of its
			// clusters, at most 4096 of them. The bigalloc image has 128M / 4096 = 32768 blocks,
			// or 8192 clusters; 8192 / 50 gives 163 clusters, which is 652 blocks. Dividing by the
			// ratio first matters, because the rounding is done in whole clusters.
			u64 resv = std::min<u64>(num("Block count") / ratio / 50, 4096) * ratio;
			EXPECT_EQ(st.f_bavail, st.f_bfree - reserved - resv);
			EXPECT_EQ(st.f_namelen, 255);
		});
		// A writable mount and a clean unmount leave what e2fsck finds clean, counted.
		run([&] {
			mounted_image mi(img);
			{
				mount_of m(mi.disk.bdev, 0, nullptr);
				ASSERT_EQ(m.err, 0);
			}
			mi.save();
		});
		shell_result fsck = sh("e2fsck -fn " + img);
		EXPECT_EQ(fsck.status, 0) << fsck.out;
		// The read-only mount above was not saved to the image, so the writable one is the single
		// mount on record.
		EXPECT_EQ(dumpe2fs_field(img, "Mount count"), "1");
		EXPECT_EQ(dumpe2fs_field(img, "Filesystem state"), "clean");
	}
}

TEST(Ext4Mount, OlderTypesMountWhatTheirFormatsAllow)
{
	// The images that should mount have the newer features switched off. The ext2 and ext3 rows
	// differ in has_journal, which the ext3 image keeps. The images with default features are
	// refused by both older types.
	const struct {
		const char *name, *opts;
		struct file_system_type *type;
		int err;
		const char *line;
	} cases[] = {
		{"ext2 image as ext2", "-O ^has_journal,^extent,^flex_bg,^64bit,^metadata_csum,^huge_file,^dir_nlink,^extra_isize",
		 &ext2_fs_type, 0, "mounting ext2 file system using the ext4 subsystem"},
		{"ext4 image as ext2", "", &ext2_fs_type, -EINVAL, "couldn't mount as ext2 due to feature incompatibilities"},
		{"ext3 image as ext3", "-O ^extent,^flex_bg,^64bit,^metadata_csum,^huge_file,^dir_nlink,^extra_isize", &ext3_fs_type,
		 0, "mounting ext3 file system using the ext4 subsystem"},
		{"ext4 image as ext3", "", &ext3_fs_type, -EINVAL, "couldn't mount as ext3 due to feature incompatibilities"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string img = make_image("older", std::string("-b 4096 ") + c.opts, "32M");
		run([&] {
			mounted_image mi(img);
			rcu_log log;
			mount_of m(mi.disk.bdev, 0, nullptr, c.type);
			EXPECT_EQ(m.err, c.err);
			// The superblock exists just in the rows that mount. There delayed allocation must be
			// off, although it is on by default for the ext4 type.
			if (m.sb)
				EXPECT_FALSE(m.fsi()->mount_opt & EXT4_MOUNT_DELALLOC);
			m.unmount();
			EXPECT_TRUE(logged(log, line_prefix(mi.disk) + c.line)) << c.line;
		});
	}
}

TEST(Ext4Mount, RemountReadOnlyWritableAndDataModes)
{
	image_cache &im = images();
	run([&] {
		{
			mounted_image mi(im.d4k);
			mount_of m(mi.disk.bdev, 0, nullptr);
			ASSERT_EQ(m.err, 0);
			{
				rcu_log log;
				EXPECT_EQ(m.remount(0, "data=writeback"), -EINVAL);
				EXPECT_TRUE(logged(log, line_prefix(mi.disk) + "Cannot change data mode on remount"));
			}
			// The refused remount must leave the mode chosen at mount. The whole mask is compared,
			// because the data modes share these bits.
			EXPECT_EQ(m.fsi()->mount_opt & EXT4_MOUNT_DATA_FLAGS, (u32)EXT4_MOUNT_ORDERED_DATA);
			{
				rcu_log log;
				EXPECT_EQ(m.remount(SB_RDONLY, "errors=continue"), 0);
				EXPECT_TRUE(logged(log, line_prefix(mi.disk) + "re-mounted. Opts: errors=continue"));
			}
			EXPECT_TRUE(m.sb->s_flags & SB_RDONLY);
			EXPECT_TRUE(m.fsi()->mount_opt & EXT4_MOUNT_ERRORS_CONT);
			// Read-only with a journal: the flush leaves nothing to recover.
			EXPECT_FALSE(ext4_has_incompat(m.sb, EXT4_FEATURE_INCOMPAT_NEEDS_RECOVERY));
			// Passing no flags asks for a writable volume again. The recovery flag must return
			// with it, because from here on a crash could leave committed transactions that exist
			// in the journal alone.
			EXPECT_EQ(m.remount(0, nullptr), 0);
			EXPECT_FALSE(m.sb->s_flags & SB_RDONLY);
			EXPECT_TRUE(ext4_has_incompat(m.sb, EXT4_FEATURE_INCOMPAT_NEEDS_RECOVERY));
		}
		{
			mounted_image mi(im.nojournal);
			mount_of m(mi.disk.bdev, 0, nullptr);
			ASSERT_EQ(m.err, 0);
			rcu_log log;
			// The same option that is refused with a journal succeeds here. There is no data mode
			// to change, so it is ignored with a message instead of failing the remount.
			EXPECT_EQ(m.remount(0, "data=writeback"), 0);
			EXPECT_TRUE(logged(log, line_prefix(mi.disk) +
							"Remounting file system with no journal so ignoring journalled data option"));
		}
		{
			// A refused remount puts every value back.
			mounted_image mi(im.d4k);
			mount_of m(mi.disk.bdev, 0, nullptr);
			ASSERT_EQ(m.err, 0);
			u32 before = m.fsi()->mount_opt;
			// Two valid options stand before the unknown word, so parsing from left to right has
			// already changed the interval and the flags when it fails. The checks below show that
			// both are rolled back, in the volume and in the journal.
			EXPECT_EQ(m.remount(0, "commit=7,nodelalloc,bogus_word"), -EINVAL);
			EXPECT_EQ(m.fsi()->mount_opt, before);
			EXPECT_EQ(m.fsi()->commit_interval, 5ul * HZ);
			EXPECT_EQ(m.fsi()->journal->j_commit_interval, 5ul * HZ);
			// Both words are known options, so this refusal comes after parsing has succeeded, and
			// the flags must still be restored.
			EXPECT_EQ(m.remount(0, "data=journal,delalloc"), -EINVAL);
			EXPECT_EQ(m.fsi()->mount_opt, before);
		}
	});
}

TEST(Ext4Mount, FreezeClearsAndThawSetsNeedsRecovery)
{
	image_cache &im = images();
	run([&] {
		std::string img = copy_of(im.d4k, "freeze");
		mounted_image mi(img);
		mount_of m(mi.disk.bdev, 0, nullptr);
		ASSERT_EQ(m.err, 0);
		// Saves the ramdisk while the volume is still mounted and lets dumpe2fs read it. The test
		// therefore sees which flags have reached the device, not the superblock copy in memory.
		auto on_disk = [&] {
			mi.save();
			return dumpe2fs_field(img, "Filesystem features");
		};
		EXPECT_NE(on_disk().find("needs_recovery"), std::string::npos);
		EXPECT_EQ(ext4_freeze_volume(m.sb), 0);
		EXPECT_EQ(on_disk().find("needs_recovery"), std::string::npos);
		// A frozen volume is consistent as it stands.
		EXPECT_EQ(sh("e2fsck -fn " + img).status, 0);
		EXPECT_EQ(ext4_thaw_volume(m.sb), 0);
		EXPECT_NE(on_disk().find("needs_recovery"), std::string::npos);
		EXPECT_EQ(ext4_sync_fs(m.sb, 1), 0);
	});
}

TEST(Ext4Mount, UnmountLeavesACleanVolumeWithTheErrorRecorded)
{
	image_cache &im = images();
	run([&] {
		std::string img = copy_of(im.d4k, "errors");
		// The count is read from the copy rather than taken to be zero, so the later check is just
		// that this mount added one.
		unsigned long count_before = std::stoul(dumpe2fs_field(img, "Mount count"));
		// Error records carry the wall-clock time; dumpe2fs shows a first error only with one.
		struct timespec64 now = {1767225600, 0};
		// The clock is set before the error is raised, since the record takes its time at that
		// moment.
		ASSERT_EQ(do_settimeofday64(&now), 0);
		mounted_image mi(img);
		{
			mount_of m(mi.disk.bdev, 0, "errors=continue");
			ASSERT_EQ(m.err, 0);
			rcu_log log;
			// The function name passed here is stored in the superblock, and it is the text
			// dumpe2fs must print below as the first error function. With errors=continue the
			// volume stays writable and the journal keeps running, so the unmount can still finish
			// normally.
			__ext4_fs_error(m.sb, "trigger_test_error", 1, "%s", "oops");
			EXPECT_FALSE(m.sb->s_flags & SB_RDONLY);
			EXPECT_FALSE(m.fsi()->journal->j_flags & JBD2_ABORT);
		}
		mi.save();
		EXPECT_EQ(std::stoul(dumpe2fs_field(img, "Mount count")), count_before + 1);
		EXPECT_EQ(dumpe2fs_field(img, "FS Error count"), "1") << sh("dumpe2fs -h " + img).out;
		EXPECT_EQ(dumpe2fs_field(img, "First error function"), "trigger_test_error");
		// Unmounting marks the volume clean but does not wipe the error flag, so both show
		// together.
		EXPECT_EQ(dumpe2fs_field(img, "Filesystem state"), "clean with errors");
		// The volume holds its error record, and nothing else is wrong with it.
		shell_result fsck = sh("e2fsck -fn " + img);
		// Fix? is the question e2fsck prints before a repair, which -n answers with no. The text
		// is searched instead of the exit status, because the recorded error is expected here.
		EXPECT_EQ(fsck.out.find("Fix?"), std::string::npos) << fsck.out;
	});
}

TEST(Ext4Mount, RemountReadOnlyPolicyAbortsTheJournal)
{
	image_cache &im = images();
	run([&] {
		mounted_image mi(im.d4k);
		mount_of m(mi.disk.bdev, 0, "errors=remount-ro");
		ASSERT_EQ(m.err, 0);
		rcu_log log;
		// This is the same call as in the errors=continue test; the policy alone makes the
		// difference. Here the journal is aborted as well, so that nothing more is committed after
		// the error.
		__ext4_fs_error(m.sb, "trigger_test_error", 1, "%s", "oops");
		EXPECT_TRUE(m.sb->s_flags & SB_RDONLY);
		EXPECT_TRUE(m.fsi()->journal->j_flags & JBD2_ABORT);
		EXPECT_TRUE(logged(log, line_prefix(mi.disk) + "Remounting filesystem read-only"));
		// An aborted volume does not go writable again.
		EXPECT_EQ(m.remount(0, nullptr), -EROFS);
	});
}

TEST(Ext4Mount, UnmountWithALeakedOrphanDumpsAndGoesOn)
{
	image_cache &im = images();
	run([&] {
		mounted_image mi(im.d4k);
		mount_of m(mi.disk.bdev, 0, nullptr);
		ASSERT_EQ(m.err, 0);
		// lost+found, held by a reference nobody drops, on the in-memory orphan list.
		struct inode *leaked = ext4_iget(m.sb, 11, EXT4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(leaked));
		// The inode is put on the list in memory without touching the chain that starts in the
		// superblock. That is why the image can still be reported clean after the unmount.
		list_add(&EXT4_I(leaked)->i_orphan_link, &m.fsi()->orphan_list);
		rcu_log log;
		// The unmount is called explicitly so that its messages fall within the log's lifetime and
		// the leaked inode can be examined afterwards.
		m.unmount();
		EXPECT_TRUE(logged(log, "sb_info orphan list:"));
		auto dumped = log.starting("  inode " + mi.disk.name() + ":11 at ");
		EXPECT_EQ(dumped.size(), 1u);
		EXPECT_EQ(log.starting("WARNING: CPU:").size(), 1u);
		// Unmount went on to the end: the device is closed again and can be reopened.
		mi.save();
		EXPECT_EQ(dumpe2fs_field(mi.image, "Filesystem state"), "clean");
		// The leaked reference keeps the inode readable after the unmount. Its link must be
		// detached, because the list head is a member of the volume's own data and a link still
		// joined to it would point into memory that goes away with the mount.
		EXPECT_TRUE(list_empty(&EXT4_I(leaked)->i_orphan_link));
	});
}

TEST(Ext4Iget, NumbersAndRecordChecks)
{
	run([&] {
		std::string img = make_image("iget", "-b 4096 -I 256", "32M");
		sh("mkdir -p " + ext4_scratch("iget-d") + " && echo hello > " + ext4_scratch("iget-d") + "/f");
		std::string pristine = ext4_scratch("iget-pristine");
		// The -d option fills the new volume from the directory. Inode 11 is lost+found, so the
		// one file becomes inode 12, the number that the cases below edit and load.
		ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 4096 -I 256 -d " + ext4_scratch("iget-d") + " " +
			     pristine + " 32M")
				  .status,
			  0);
		const struct {
			const char *name;
			const char *debugfs; // edit of inode 12 (the file), or null
			unsigned long ino;
			unsigned flags;
			long err;
			std::string line; // with the volume's error prefix, after "comm ...: "
			// The extra part follows the 128-byte base record, so a 256-byte inode has room for
			// 128 bytes. The value 128 just fits, 132 would end at 260 and 2 is not a multiple of
			// 4. A stored 0 is loaded as 32, the default size.
			unsigned extra;	  // expected i_extra_isize on success
		} cases[] = {
			{"inode 1", nullptr, 1, 0, -EFSCORRUPTED, "iget: illegal inode #", 0},
			{"inode 1 by handle", nullptr, 1, EXT4_IGET_HANDLE, -ESTALE, "", 0},
			{"past the count", nullptr, 8193, 0, -EFSCORRUPTED, "iget: illegal inode #", 0},
			{"reserved without flag", nullptr, 7, 0, -EFSCORRUPTED, "iget: illegal inode #", 0},
			{"the file", nullptr, 12, 0, 0, "", 32},
			{"extra 0 loads as 32", "sif <12> extra_isize 0", 12, 0, 0, "", 32},
			{"extra 2", "sif <12> extra_isize 2", 12, 0, -EFSCORRUPTED, "iget: bad extra_isize 2 (inode size 256)", 0},
			{"extra 130", "sif <12> extra_isize 130", 12, 0, -EFSCORRUPTED,
			 "iget: bad extra_isize 130 (inode size 256)", 0},
			{"extra 128", "sif <12> extra_isize 128", 12, 0, 0, "", 128},
			{"extra 132", "sif <12> extra_isize 132", 12, 0, -EFSCORRUPTED,
			 "iget: bad extra_isize 132 (inode size 256)", 0},
			{"bogus mode", "sif <12> mode 0170000", 12, 0, -EFSCORRUPTED, "iget: bogus i_mode (170000)", 0},
			{"checksum 0", "sif <12> checksum 0", 12, 0, -EFSBADCRC, "iget: checksum invalid", 0},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			std::string work = copy_of(pristine, "iget-work");
			// The edit is judged by its output, because the status of the pipeline is that of
			// grep. Once the version banner is filtered out, any remaining text is a complaint
			// from debugfs.
			if (c.debugfs)
				ASSERT_EQ(sh("debugfs -w -R '" + std::string(c.debugfs) + "' " + work + " 2>&1 | grep -v '^debugfs '")
						  .out,
					  "");
			mounted_image mi(work);
			// With errors=continue a damaged inode is logged and returned as an error pointer, and
			// the mount itself carries on.
			mount_of m(mi.disk.bdev, SB_RDONLY, "errors=continue");
			ASSERT_EQ(m.err, 0);
			rcu_log log;
			struct inode *inode = ext4_iget(m.sb, c.ino, c.flags);
			if (c.err) {
				ASSERT_TRUE(IS_ERR(inode));
				EXPECT_EQ(PTR_ERR(inode), c.err);
			} else {
				ASSERT_FALSE(IS_ERR(inode));
				EXPECT_EQ(EXT4_I(inode)->i_extra_isize, c.extra);
				EXPECT_TRUE(S_ISREG(inode->i_mode));
				// The file holds hello and the newline that echo adds, which makes 6 bytes.
				EXPECT_EQ(inode->i_size, 6);
				iput(inode);
			}
			// Cases without an expected line start as found. For the others the device prefix and
			// the end of the line are compared, since the function, line number and task name in
			// between vary.
			bool found = c.line.empty();
			for (const std::string &l : log.lines())
				found |= l.rfind("EXT4-fs error (device " + mi.disk.name() + "): ", 0) == 0 &&
					 l.size() >= c.line.size() && l.compare(l.size() - c.line.size(), c.line.size(), c.line) == 0;
			EXPECT_TRUE(found) << c.line;
			// An empty expectation also means silence: a refused file handle returns -ESTALE
			// without reporting the volume as damaged.
			if (c.line.empty())
				EXPECT_TRUE(log.starting("EXT4-fs error").empty());
		}
		(void)img;
	});
}

TEST(Ext4Mount, JournalWrittenByDebugfsIsReplayedAtMount)
{
	for (bool readonly : {false, true}) {
		SCOPED_TRACE(readonly ? "read-only mount" : "writable mount");
		std::string img = make_image(readonly ? "replay-ro" : "replay-rw", "-b 4096", "64M");
		std::vector<uint64_t> free = free_blocks(img, 9000);
		ASSERT_EQ(free.size(), 2u);
		std::string data = ext4_scratch("replay-data");
		block d = pattern(0x5A, 0x5A);
		spill(data, d);
		// The script opens the journal with checksums, writes a transaction that carries the
		// pattern for the first free block, and closes the journal. The block's new contents then
		// exist in the journal alone, and the volume is flagged as needing recovery.
		std::string script = "jo -c\njw -b " + std::to_string(free[0]) + " " + data + "\njc\n";
		ASSERT_EQ(sh("printf '" + script + "' | debugfs -w " + img).status, 0);
		ASSERT_NE(dumpe2fs_field(img, "Filesystem features").find("needs_recovery"), std::string::npos);
		std::vector<uint8_t> before = slurp(img);
		// The block must not hold the pattern yet. Otherwise finding it there after the mount
		// would prove nothing about the replay.
		ASSERT_NE(std::vector<uint8_t>(before.begin() + (long)(free[0] * 4096), before.begin() + (long)((free[0] + 1) * 4096)), d);
		run([&] {
			mounted_image mi(img);
			rcu_log log;
			{
				// A read-only mount has to replay too, since the volume is not consistent until
				// the journal has been applied. Both variants are therefore held to the same final
				// contents.
				mount_of m(mi.disk.bdev, readonly ? SB_RDONLY : 0, nullptr);
				ASSERT_EQ(m.err, 0);
			}
			if (readonly) {
				EXPECT_TRUE(logged(log, line_prefix(mi.disk) + "INFO: recovery required on readonly filesystem"));
				EXPECT_TRUE(logged(log, line_prefix(mi.disk) + "write access will be enabled during recovery"));
			}
			EXPECT_TRUE(logged(log, line_prefix(mi.disk) + "recovery complete"));
			mi.save();
		});
		std::vector<uint8_t> after = slurp(img);
		EXPECT_EQ(std::vector<uint8_t>(after.begin() + (long)(free[0] * 4096), after.begin() + (long)((free[0] + 1) * 4096)), d);
		EXPECT_EQ(dumpe2fs_field(img, "Filesystem features").find("needs_recovery"), std::string::npos);
		shell_result fsck = sh("e2fsck -fn " + img);
		EXPECT_EQ(fsck.status, 0) << fsck.out;
	}
}

TEST(Ext4Glue, InodeChangedInAHandleIsWhatDebugfsReads)
{
	std::string dir = ext4_scratch("glue-d");
	sh("mkdir -p " + dir + " && echo hello > " + dir + "/f");
	std::string img = ext4_scratch("glue.img");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 4096 -d " + dir + " " + img + " 32M").status, 0);
	run([&] {
		mounted_image mi(img);
		{
			mount_of m(mi.disk.bdev, 0, nullptr);
			ASSERT_EQ(m.err, 0);
			struct inode *inode = ext4_iget(m.sb, 12, EXT4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(inode));
			// The handle is started before the inode is changed and stopped after it is marked
			// dirty, so the new record belongs to one transaction. The end of the inner block then
			// unmounts the volume, which brings the record to the device before the save.
			handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 2);
			ASSERT_FALSE(IS_ERR(handle));
			// After 2038, with nanoseconds: the epoch bits of the extended part.
			inode->i_mtime = {0x1'2345'6789ll, 123456789};
			// The value 70000 does not fit in 16 bits (it is 65536 + 4464), so the high half of
			// the owner, stored in a separate field, must be written as well.
			inode->i_uid = make_kuid(&init_user_ns, 70000);
			inode->i_generation = 0xC0FFEE;
			EXPECT_EQ(ext4_mark_inode_dirty(handle, inode), 0);
			EXPECT_EQ(ext4_journal_stop(handle), 0);
			iput(inode);
		}
		mi.save();
	});
	shell_result st = sh("debugfs -R 'stat <12>' " + img);
	EXPECT_NE(st.out.find("Generation: 12648430"), std::string::npos) << st.out;
	EXPECT_NE(st.out.find("User: 70000"), std::string::npos) << st.out;
	// The low 32 bits of the seconds are 0x23456789, and the carry above them is epoch 1. The
	// extended word holds the nanoseconds shifted left by 2 with the epoch in the low bits:
	// 123456789 * 4 + 1 = 0x1d6f3455.
	EXPECT_NE(st.out.find("mtime: 0x23456789:1d6f3455"), std::string::npos) << st.out;
	shell_result fsck = sh("e2fsck -fn " + img);
	EXPECT_EQ(fsck.status, 0) << fsck.out;
}

TEST(Ext4Glue, FreedBlocksAreForgottenOrRevokedByDataMode)
{
	// A regular file's data blocks: a directory's are journalled whatever the mode.
	std::string dir = ext4_scratch("forget-d");
	sh("mkdir -p " + dir + " && echo hello > " + dir + "/f");
	std::string img = ext4_scratch("forget.img");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 4096 -d " + dir + " " + img + " 64M").status, 0);
	const struct {
		const char *opts;
		// A revoke record keeps recovery from replaying an old journalled copy over a block that
		// has since been reused. Metadata needs one when file data bypasses the journal. With
		// data=journal the new contents are journalled too, and the later copy wins, so forgetting
		// the block is enough.
		bool data_revoked, meta_revoked;
	} modes[] = {
		{nullptr, false, true},
		{"data=writeback", false, true},
		{"data=journal", false, false},
	};
	for (auto &mode : modes) {
		SCOPED_TRACE(mode.opts ? mode.opts : "ordered");
		std::vector<uint64_t> free = free_blocks(img, 12000);
		ASSERT_EQ(free.size(), 2u);
		run([&] {
			mounted_image mi(img);
			mount_of m(mi.disk.bdev, 0, mode.opts);
			ASSERT_EQ(m.err, 0);
			struct inode *inode = ext4_iget(m.sb, 12, EXT4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(inode));
			ASSERT_TRUE(S_ISREG(inode->i_mode));
			struct buffer_head *data = sb_getblk(m.sb, free[0]), *meta = sb_getblk(m.sb, free[1]);
			// ext4_forget() gives up the reference it is handed. A second one is taken on each
			// buffer so that the revoked flags can still be read afterwards, and brelse() drops it
			// at the end.
			get_bh(data);
			get_bh(meta);
			handle_t *handle = ext4_journal_start(inode, EXT4_HT_MISC, 4);
			ASSERT_FALSE(IS_ERR(handle));
			EXPECT_EQ(ext4_forget(handle, 0, inode, data, free[0]), 0);
			EXPECT_EQ(ext4_forget(handle, 1, inode, meta, free[1]), 0);
			EXPECT_EQ(ext4_journal_stop(handle), 0);
			EXPECT_EQ((bool)buffer_revoked(data), mode.data_revoked);
			EXPECT_EQ((bool)buffer_revoked(meta), mode.meta_revoked);
			brelse(data);
			brelse(meta);
			iput(inode);
		});
	}
}

TEST(Ext4Glue, VolumeWithoutJournalCountsNestedHandles)
{
	image_cache &im = images();
	run([&] {
		mounted_image mi(im.nojournal);
		mount_of m(mi.disk.bdev, 0, nullptr);
		ASSERT_EQ(m.err, 0);
		// Without a journal this field holds a nesting count instead of a pointer to a handle. The
		// checks are relative to its starting value: the outer start makes it one more, the inner
		// start two more, and the two stops bring it back.
		void *before = current->journal_info;
		handle_t *outer = ext4_journal_start_sb(m.sb, EXT4_HT_MISC, 1);
		handle_t *inner = ext4_journal_start_sb(m.sb, EXT4_HT_MISC, 1);
		EXPECT_EQ((unsigned long)outer, (unsigned long)before + 1);
		EXPECT_EQ((unsigned long)inner, (unsigned long)before + 2);
		// The handle returned here is the small count itself, so it must be told apart from a real
		// handle before anything dereferences it.
		EXPECT_FALSE(ext4_handle_valid(inner));
		EXPECT_EQ(ext4_journal_stop(inner), 0);
		EXPECT_EQ(ext4_journal_stop(outer), 0);
		EXPECT_EQ(current->journal_info, before);
		// A read-only volume starts nothing.
		EXPECT_EQ(m.remount(SB_RDONLY, nullptr), 0);
		// The refused start returns an error pointer and adds nothing to the count, so no stop is
		// paired with it.
		EXPECT_EQ(PTR_ERR(ext4_journal_start_sb(m.sb, EXT4_HT_MISC, 1)), -EROFS);
	});
}
