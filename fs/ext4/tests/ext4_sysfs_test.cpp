// Host tests of an ext4 volume's sysfs and proc files: mkfs.ext4 volumes mounted on RAM
// disks, their /sys/fs/ext4/<dev>/ files read and written through a sysfs mount and their
// /proc/fs/ext4/<dev>/ files through a proc mount, the figures held to dumpe2fs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ext4_fixture.h"
#include "../../proc/tests/proc_fixture.h"
#include "../../sysfs/tests/sysfs_mount.h"

#include <ombri/errno.h>
#include <ombri/kernfs.h>
#include <ombri/pid.h>
#include <ombri/timekeeping.h>

using namespace ext4_test;

namespace {

struct image_cache {
	std::string d4k, d1k, nojournal;
};
image_cache &images()
{
	static image_cache c;
	if (c.d4k.empty()) {
		// 64 MiB in 4 KiB blocks: 16384 clusters in one group.
		c.d4k = make_image("s4k", "-b 4096", "64M");
		// 32 MiB in 1 KiB blocks: four groups of 8192.
		c.d1k = make_image("s1k", "-b 1024", "32M");
		c.nojournal = make_image("snoj", "-b 4096 -O ^has_journal", "32M");
	}
	return c;
}

// Each body runs with proc's tree made first, so that ext4's start-up finds "fs" in proc.
void run_up(std::function<void()> fn)
{
	proc_test::machine_up();
	run(std::move(fn));
}

struct kobject *volume_dir(struct super_block *sb) { return &EXT4_SB(sb)->kobj; }

// The free blocks of each group as dumpe2fs lists them ("N free blocks").
std::vector<unsigned> dumpe2fs_group_free(const std::string &img)
{
	std::vector<unsigned> out;
	std::string text = sh("dumpe2fs " + img + " 2>/dev/null").out;
	std::regex line("\n  ([0-9]+) free blocks, ");
	for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
		out.push_back((unsigned)std::stoul((*it)[1]));
	return out;
}

} // namespace

TEST(Ext4Sysfs, TunablesTakeWhatTheyAllowAndRefuseTheRest)
{
	image_cache &im = images();
	run_up([&] {
		mounted_image mi(im.d4k);
		mount_of m(mi.disk.bdev, 0, nullptr);
		ASSERT_EQ(m.err, 0);
		sysfs_mount s;
		struct kobject *dir = volume_dir(m.sb);
		struct ext4_fs_info *fsi = m.fsi();

		struct write_case {
			const char *file, *text;
			ssize_t result;   // the write's result: the byte count or an error
			const char *then; // what the file reads afterwards
		};
		const write_case cases[] = {
			{"inode_readahead_blks", "4096", 4, "4096\n"},
			{"inode_readahead_blks", "3000", -EINVAL, "4096\n"},
			{"inode_readahead_blks", "0", 1, "0\n"},
			{"inode_readahead_blks", "1073741824", 10, "1073741824\n"},
			{"inode_readahead_blks", "2147483648", -EINVAL, "1073741824\n"},
			{"inode_readahead_blks", "many", -EINVAL, "1073741824\n"},
			// 16384 clusters: the count itself is refused, one less is taken.
			{"reserved_clusters", "16384", -EINVAL, "819\n"},
			{"reserved_clusters", "16383\n", 6, "16383\n"},
			{"reserved_clusters", "0x10", 4, "16\n"},
			{"mb_stats", " 1\n", 3, "1\n"},
			{"mb_max_to_scan", "0x20", 4, "32\n"},
			{"mb_min_to_scan", "ten", -EINVAL, "10\n"},
			{"mb_group_prealloc", "1024", 4, "1024\n"},
			{"extent_max_zeroout_kb", "64", 2, "64\n"},
			{"msg_ratelimit_burst", "3", 1, "3\n"},
			{"err_ratelimit_interval_ms", "250", 3, "250\n"},
			{"inode_goal", "1", 1, "1\n"},
		};
		// The reserve mount sets: 2% of the clusters.
		EXPECT_EQ(s.read(dir, "reserved_clusters"), "327\n");
		atomic64_set(&fsi->resv_clusters, 819);
		for (const write_case &c : cases) {
			EXPECT_EQ(s.write(dir, c.file, c.text), c.result) << c.file << " <- " << c.text;
			EXPECT_EQ(s.read(dir, c.file), c.then) << c.file << " after " << c.text;
		}
		// The values reach what uses them.
		EXPECT_EQ(fsi->inode_readahead_blks, 1073741824u);
		EXPECT_EQ(atomic64_read(&fsi->resv_clusters), 16);
		EXPECT_EQ(fsi->mb_max_to_scan, 32u);
		EXPECT_EQ(fsi->msg_ratelimit.burst, 3);
		EXPECT_EQ(fsi->err_ratelimit.interval, 250);

		struct read_case {
			const char *file, *text;
		};
		const read_case reads[] = {
			{"max_writeback_mb_bump", "128\n"},
			{"errors_count", "0\n"},
			{"first_error_time", "0"},
			{"last_error_time", "0"},
			{"delayed_allocation_blocks", "0\n"},
			{"sra_exceeded_retry_limit", "0\n"},
		};
		for (const read_case &c : reads)
			EXPECT_EQ(s.read(dir, c.file), c.text) << c.file;
		// Read-only files take no writes.
		EXPECT_LT(s.write(dir, "errors_count", "5"), 0);
		EXPECT_EQ(s.read(dir, "errors_count"), "0\n");

		ASSERT_NE(fsi->journal->j_task, nullptr);
		EXPECT_EQ(s.read(dir, "journal_task"), std::to_string(task_pid_vnr(fsi->journal->j_task)) + "\n");
		EXPECT_EQ(std::string(fsi->journal->j_task->comm), "jbd2/" + mi.disk.name() + "-8");
	});
}

TEST(Ext4Sysfs, JournalTaskWithoutAJournal)
{
	image_cache &im = images();
	run_up([&] {
		mounted_image mi(im.nojournal);
		mount_of m(mi.disk.bdev, 0, nullptr);
		ASSERT_EQ(m.err, 0);
		sysfs_mount s;
		EXPECT_EQ(s.read(volume_dir(m.sb), "journal_task"), "<none>\n");
	});
}

TEST(Ext4Sysfs, TriggerFsErrorRecordsAndAppliesThePolicy)
{
	image_cache &im = images();
	run_up([&] {
		std::string img = ext4_scratch("trigger");
		sh("cp " + im.d4k + " " + img);
		// After 2038: the error time needs the superblock's high byte.
		struct timespec64 when = {4102444800ll, 0};
		ASSERT_EQ(do_settimeofday64(&when), 0);
		mounted_image mi(img);
		{
			mount_of m(mi.disk.bdev, 0, "errors=continue");
			ASSERT_EQ(m.err, 0);
			sysfs_mount s;
			struct kobject *dir = volume_dir(m.sb);
			{
				// Root's ids without its capabilities: the file opens, the write is refused.
				proc_test::as_user no_admin(0);
				EXPECT_EQ(s.write(dir, "trigger_fs_error", "oops\n"), -EPERM);
			}
			EXPECT_EQ(s.read(dir, "errors_count"), "0\n");
			// Only a newline: nothing to report, and the write succeeds.
			EXPECT_EQ(s.write(dir, "trigger_fs_error", "\n"), 1);
			EXPECT_EQ(s.read(dir, "errors_count"), "0\n");
			rcu_log log;
			EXPECT_EQ(s.write(dir, "trigger_fs_error", "oops\n"), 5);
			EXPECT_TRUE(said(log, "EXT4-fs error (device " + mi.disk.name() + "): trigger_test_error:"))
				<< joined(log);
			EXPECT_TRUE(said(log, "oops")) << joined(log);
			EXPECT_FALSE(said(log, "oops\n")) << joined(log);
			EXPECT_EQ(s.read(dir, "errors_count"), "1\n");
			EXPECT_EQ(s.read(dir, "first_error_time"), "4102444800");
			EXPECT_EQ(s.read(dir, "last_error_time"), "4102444800");
			// errors=continue: the volume stays writable with its journal.
			EXPECT_FALSE(m.sb->s_flags & SB_RDONLY);
			EXPECT_FALSE(m.fsi()->journal->j_flags & JBD2_ABORT);
		}
		mi.save();
		EXPECT_EQ(dumpe2fs_field(img, "FS Error count"), "1");
		EXPECT_EQ(dumpe2fs_field(img, "First error function"), "trigger_test_error");

		// errors=remount-ro: the same write turns the volume read-only.
		mounted_image again(im.d4k);
		mount_of m(again.disk.bdev, 0, "errors=remount-ro");
		ASSERT_EQ(m.err, 0);
		sysfs_mount s;
		EXPECT_EQ(s.write(volume_dir(m.sb), "trigger_fs_error", "oops"), 4);
		EXPECT_TRUE(m.sb->s_flags & SB_RDONLY);
		EXPECT_TRUE(m.fsi()->journal->j_flags & JBD2_ABORT);
	});
}

TEST(Ext4Sysfs, FeaturesShowWhatThisKernelSupports)
{
	run_up([&] {
		ASSERT_EQ(mount_of::first_mount_setup(), 0);
		sysfs_mount s;
		struct kobject *root = ext4_sysfs_root();
		ASSERT_NE(root, nullptr);
		for (const char *have :
		     {"features/metadata_csum_seed", "features/lazy_itable_init", "features/batched_discard", "features/verity",
		      "features/encryption", "features/test_dummy_encryption_v2"})
			EXPECT_EQ(s.read(root, have), "supported\n") << have;
		// Volumes with a name encoding are refused; nothing claims the tables.
		// Online growth does not convert to meta groups yet.
		for (const char *absent : {"features/casefold", "features/encrypted_casefold", "features/meta_bg_resize"})
			EXPECT_EQ(s.read(root, absent), "error -2") << absent;
	});
}

TEST(Ext4Sysfs, ProcFilesAndTheirRemovalAtUnmount)
{
	image_cache &im = images();
	run_up([&] {
		mounted_image mi(im.d1k);
		std::string dev = mi.disk.name();
		std::vector<unsigned> group_free = dumpe2fs_group_free(im.d1k);
		ASSERT_EQ(group_free.size(), 4u);
		{
			mount_of m(mi.disk.bdev, 0, "errors=continue,inode_readahead_blks=64");
			ASSERT_EQ(m.err, 0);
			proc_test::proc_mount p;
			ASSERT_EQ(p.error, 0);

			std::vector<std::string> opts = proc_test::lines_of(p.read("fs/ext4/" + dev + "/options"));
			ASSERT_FALSE(opts.empty());
			EXPECT_EQ(opts[0], "rw");
			for (const char *want : {"errors=continue", "inode_readahead_blks=64", "commit=5", "data=ordered",
						 "resuid=0", "max_batch_time=15000"})
				EXPECT_NE(std::find(opts.begin(), opts.end(), want), opts.end()) << want;

			std::vector<std::string> groups = proc_test::lines_of(p.read("fs/ext4/" + dev + "/mb_groups"));
			ASSERT_EQ(groups.size(), 5u);
			EXPECT_EQ(groups[0], "#group: free  frags first [ 2^0   2^1   2^2   2^3   2^4   2^5   2^6   "
					     "2^7   2^8   2^9   2^10  2^11  2^12  2^13  ]");
			for (unsigned g = 0; g < 4; g++) {
				std::smatch f;
				ASSERT_TRUE(std::regex_search(groups[g + 1], f, std::regex("^#([0-9]+) *: ([0-9]+) ")))
					<< groups[g + 1];
				EXPECT_EQ(std::stoul(f[1]), g);
				EXPECT_EQ(std::stoul(f[2]), group_free[g]) << groups[g + 1];
			}

			std::string es = p.read("fs/ext4/" + dev + "/es_shrinker_info");
			EXPECT_EQ(es.rfind("stats:\n", 0), 0u) << es;

			// The proc entries are the files' own: a reader cannot write them.
			EXPECT_LT(p.write("fs/ext4/" + dev + "/options", "x"), 0);
		}
		// Unmount takes the volume's directories away.
		proc_test::proc_mount p;
		EXPECT_EQ(p.read("fs/ext4/" + dev + "/options").rfind("error", 0), 0u);
		struct kernfs_node *kn = kernfs_walk_and_get(ext4_sysfs_root()->sd, dev.c_str());
		EXPECT_EQ(kn, nullptr);
		if (kn)
			kernfs_put(kn);
		// The same disk mounts again under the same name.
		mount_of again(mi.disk.bdev, SB_RDONLY, nullptr);
		EXPECT_EQ(again.err, 0);
	});
}
