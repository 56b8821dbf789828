// The journal against e2fsprogs, both ways, on images made by mkfs.ext4 -b 4096 -O
// has_journal,metadata_csum with 4 MiB and 64 MiB journals: the internal journal is opened
// over a test inode whose block map is the list `debugfs -R "stat <8>"` prints. What the
// kernel commits (and does not checkpoint) is listed by logdump and replayed by e2fsck;
// what debugfs writes with journal_write is replayed by our recovery to the bytes
// debugfs's own journal_run gives. An external journal from mke2fs -O journal_dev too.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "jbd2_images.h"

#include <ombri/fs.h>

using namespace jbd2_test;

namespace {

int commit_rewrites(journal_t *j, ramdisk &disk, const std::map<uint64_t, block> &writes)
{
	handle_t *h = jbd2_journal_start(j, (int)writes.size());
	if (IS_ERR(h))
		return (int)PTR_ERR(h);
	for (auto &[b, contents] : writes) {
		struct buffer_head *bh = __bread(disk.bdev, b, kBlock);
		EXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
		memcpy(bh->b_data, contents.data(), kBlock);
		EXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
		brelse(bh);
	}
	EXPECT_EQ(jbd2_journal_stop(h), 0);
	return jbd2_journal_force_commit(j);
}

block block_of(const std::vector<uint8_t> &img, uint64_t b)
{
	return block(img.begin() + (long)(b * kBlock), img.begin() + (long)((b + 1) * kBlock));
}

struct geometry {
	const char *journal_size;
	const char *fs_size;
	uint64_t goal;
};
const geometry kGeometries[] = {{"4", "32M", 6000}, {"64", "256M", 50000}};

} // namespace

TEST(Jbd2Peer, KernelCommitsAreListedByLogdumpAndReplayedByE2fsck)
{
	for (const geometry &g : kGeometries) {
		std::string img = scratch(std::string("k") + g.journal_size + ".img");
		ASSERT_EQ(sh(std::string("mkfs.ext4 -q -F -b 4096 -O has_journal,metadata_csum -J size=") + g.journal_size +
			     " " + img + " " + g.fs_size)
				  .status,
			  0);
		g_runs = journal_extents(img);
		ASSERT_FALSE(g_runs.empty());
		uint64_t jblocks = 0;
		for (auto &r : g_runs)
			jblocks += r.count;
		std::vector<uint64_t> free = free_blocks(img, g.goal);
		ASSERT_EQ(free.size(), 2u);
		std::vector<uint8_t> bytes = slurp(img);
		std::vector<uint8_t> snapshot;
		std::string devname;
		run([&] {
			ramdisk disk;
			devname = disk.name();
			image_to_disk(bytes, disk);
			inode_journal ij(disk, jblocks);
			ASSERT_NE(ij.j, nullptr);
			EXPECT_STREQ(ij.j->j_devname, (devname + "-8").c_str());
			ASSERT_EQ(jbd2_journal_load(ij.j), 0);
			EXPECT_STREQ(ij.j->j_task->comm, ("jbd2/" + devname + "-8").c_str());
			// What a file system with 64-bit block numbers and metadata checksums asks for.
			EXPECT_EQ(jbd2_journal_set_features(ij.j, 0, 0,
							    JBD2_FEATURE_INCOMPAT_64BIT | JBD2_FEATURE_INCOMPAT_CSUM_V3),
				  1);
			EXPECT_EQ(commit_rewrites(ij.j, disk, {{free[0], pattern(2, 0xa2)}, {free[1], pattern(2, 0xb2)}}), 0);
			EXPECT_EQ(commit_rewrites(ij.j, disk, {{0, renamed_superblock(block_of(bytes, 0), "ombri-jbd2")}}), 0);
			// The cut: the device as it is now, the transactions in the log only.
			snapshot = disk_to_image(bytes, disk);
			EXPECT_EQ(block_of(snapshot, free[0]), block_of(bytes, free[0]));
		});
		std::string snap = scratch(std::string("k") + g.journal_size + "-cut.img");
		spill(snap, snapshot);
		shell_result dump = sh("debugfs -R 'logdump -a' " + snap);
		// Transactions 2 and 3 (the clean log said 1), with their blocks.
		EXPECT_NE(dump.out.find("Found expected sequence 2, type 1 (descriptor block) at block 1"),
			  std::string::npos)
			<< dump.out;
		EXPECT_NE(dump.out.find("FS block " + std::to_string(free[0]) + " logged at journal block 2"),
			  std::string::npos)
			<< dump.out;
		EXPECT_NE(dump.out.find("FS block " + std::to_string(free[1]) + " logged at journal block 3"),
			  std::string::npos)
			<< dump.out;
		EXPECT_NE(dump.out.find("Found expected sequence 2, type 2 (commit block) at block 4"), std::string::npos);
		EXPECT_NE(dump.out.find("Found expected sequence 3, type 1 (descriptor block) at block 5"),
			  std::string::npos);
		EXPECT_NE(dump.out.find("FS block 0 logged at journal block 6"), std::string::npos);
		EXPECT_NE(dump.out.find("Found expected sequence 3, type 2 (commit block) at block 7"), std::string::npos);
		EXPECT_NE(dump.out.find("No magic number at block 8: end of journal."), std::string::npos) << dump.out;

		shell_result fix = sh("e2fsck -fy " + snap);
		EXPECT_LE(fix.status, 1) << fix.out;
		std::vector<uint8_t> fixed = slurp(snap);
		EXPECT_EQ(block_of(fixed, free[0]), pattern(2, 0xa2));
		EXPECT_EQ(block_of(fixed, free[1]), pattern(2, 0xb2));
		EXPECT_NE(sh("dumpe2fs -h " + snap).out.find("Filesystem volume name:   ombri-jbd2"), std::string::npos);
		shell_result check = sh("e2fsck -fn " + snap);
		EXPECT_EQ(check.status, 0) << check.out;
		unlink(img.c_str());
		unlink(snap.c_str());
	}
}

TEST(Jbd2Peer, DebugfsTransactionsReplayToTheBytesOfJournalRun)
{
	for (const geometry &g : kGeometries) {
		for (bool checksums : {false, true}) {
			std::string img = scratch(std::string("d") + g.journal_size + ".img");
			ASSERT_EQ(sh(std::string("mkfs.ext4 -q -F -b 4096 -O has_journal,metadata_csum -J size=") +
				     g.journal_size + " " + img + " " + g.fs_size)
					  .status,
				  0);
			std::vector<uint64_t> free = free_blocks(img, g.goal);
			ASSERT_EQ(free.size(), 2u);
			std::string data = scratch("data");
			std::vector<uint8_t> d;
			for (uint8_t f : {0x31, 0x32}) {
				block b = pattern(f, f);
				d.insert(d.end(), b.begin(), b.end());
			}
			spill(data, d);
			std::string a = std::to_string(free[0]), b = std::to_string(free[1]);
			// Transaction one logs both blocks, the second revokes the first block and
			// the third logs the second block again: the first must stay as mkfs left it.
			std::string script = std::string(checksums ? "jo -c\n" : "jo\n") + "jw -b " + a + "," + b + " " + data +
					     "\njw -r " + a + "\njw -b " + b + " " + data + "\njc\n";
			ASSERT_EQ(sh("printf '" + script + "' | debugfs -w " + img).status, 0);
			std::string theirs = scratch("theirs.img");
			ASSERT_EQ(sh("cp " + img + " " + theirs).status, 0);
			shell_result jr = sh("debugfs -w -R jr " + theirs);
			std::vector<uint8_t> peer = slurp(theirs), bytes = slurp(img);
			g_runs = journal_extents(img);
			uint64_t jblocks = 0;
			for (auto &r : g_runs)
				jblocks += r.count;
			std::vector<uint8_t> ours;
			run([&] {
				ramdisk disk;
				image_to_disk(bytes, disk);
				inode_journal ij(disk, jblocks);
				ASSERT_NE(ij.j, nullptr);
				EXPECT_EQ(jbd2_journal_load(ij.j), 0);
				ours = disk_to_image(bytes, disk);
			});
			EXPECT_EQ(block_of(peer, free[0]), block_of(bytes, free[0])) << jr.out;
			EXPECT_EQ(block_of(peer, free[1]), pattern(0x31, 0x31));
			for (uint64_t blk : free)
				EXPECT_EQ(block_of(ours, blk), block_of(peer, blk)) << g.journal_size << " " << checksums << " " << blk;
			unlink(img.c_str());
			unlink(theirs.c_str());
			unlink(data.c_str());
		}
	}
}

TEST(Jbd2Peer, ExternalJournalDeviceFromMke2fs)
{
	std::string ext = scratch("ext.img"), fsimg = scratch("fsx.img");
	// 8 MiB: of a 4 MiB device (1024 blocks from s_first = 2) too few are left for a log.
	ASSERT_EQ(sh("mke2fs -q -F -O journal_dev -b 4096 " + ext + " 8M").status, 0);
	ASSERT_EQ(sh("mkfs.ext4 -q -F -b 4096 " + fsimg + " 32M").status, 0);
	std::vector<uint64_t> free = free_blocks(fsimg, 7000);
	ASSERT_EQ(free.size(), 2u);
	std::vector<uint8_t> jbytes = slurp(ext), fbytes = slurp(fsimg), cut, replayed;
	run([&] {
		ramdisk jdisk, fdisk;
		image_to_disk(jbytes, jdisk);
		image_to_disk(fbytes, fdisk);
		// The journal's superblock follows the device's own in block 0; log blocks are
		// numbered as the device's.
		journal_t *j = jbd2_journal_init_dev(jdisk.bdev, fdisk.bdev, 1, 2048, (int)kBlock);
		ASSERT_NE(j, nullptr);
		EXPECT_STREQ(j->j_devname, jdisk.name().c_str());
		ASSERT_EQ(jbd2_journal_load(j), 0);
		EXPECT_EQ(commit_rewrites(j, fdisk, {{free[0], pattern(5, 0x5a)}, {free[1], pattern(5, 0x5b)}}), 0);
		cut = disk_to_image(jbytes, jdisk);
		// The journal device as it was at the cut recovers onto the untouched file system.
		ramdisk jcopy, fcopy;
		image_to_disk(cut, jcopy);
		image_to_disk(fbytes, fcopy);
		journal_t *j2 = jbd2_journal_init_dev(jcopy.bdev, fcopy.bdev, 1, 2048, (int)kBlock);
		ASSERT_NE(j2, nullptr);
		EXPECT_EQ(jbd2_journal_load(j2), 0);
		EXPECT_EQ(jbd2_journal_destroy(j2), 0);
		replayed = disk_to_image(fbytes, fcopy);
		EXPECT_EQ(jbd2_journal_destroy(j), 0);
	});
	std::string cutimg = scratch("ext-cut.img");
	spill(cutimg, cut);
	shell_result dump = sh("debugfs -R 'logdump -a -f " + cutimg + "' " + fsimg);
	EXPECT_NE(dump.out.find("Found expected sequence 2, type 1 (descriptor block) at block 2"), std::string::npos)
		<< dump.out;
	EXPECT_NE(dump.out.find("FS block " + std::to_string(free[0]) + " logged at journal block 3"), std::string::npos)
		<< dump.out;
	EXPECT_NE(dump.out.find("Found expected sequence 2, type 2 (commit block) at block 5"), std::string::npos)
		<< dump.out;
	EXPECT_EQ(block_of(replayed, free[0]), pattern(5, 0x5a));
	EXPECT_EQ(block_of(replayed, free[1]), pattern(5, 0x5b));
	unlink(ext.c_str());
	unlink(fsimg.c_str());
	unlink(cutimg.c_str());
}
