// Multi-mount protection on volumes made by mkfs.ext4 -O mmp: a clean block is claimed
// without waiting, the thread's block on the device names this host while mounted and is
// left clean at unmount (debugfs dump_mmp); a checker's sequence, a block outside the
// volume and a block with a bad signature or checksum fail the mount, and the volume is
// left as it was (e2fsck -fn).
#include <gtest/gtest.h>

#include "ext4_files.h"
#include "../ext4_mmp.h"

#include <ombri/utsname.h>

using namespace ext4_test;

namespace {

std::string mmp_image(const std::string &name, const std::string &extra = "")
{
	std::string img = make_image(name, "-b 4096 -O mmp -E mmp_update_interval=5" + extra, "32M");
	return img;
}

u64 mmp_block_of(const std::string &img)
{
	std::smatch m;
	std::string out = debugfs(img, "dump_mmp");
	EXPECT_TRUE(std::regex_search(out, m, std::regex("block_number: (\\d+)"))) << out;
	return m.empty() ? 0 : std::stoull(m[1]);
}

// Changes the image's MMP block in place, its checksum recomputed when asked.
void patch_mmp(const std::string &img, void (*change)(struct ext4_mmp_block *), bool fix_csum)
{
	u64 blk = mmp_block_of(img);
	std::vector<uint8_t> bytes = slurp(img);
	auto *es = (struct ext4_disk_super *)(bytes.data() + 1024);
	auto *mmp = (struct ext4_mmp_block *)(bytes.data() + blk * 4096);
	change(mmp);
	if (fix_csum)
		mmp->mmp_checksum = cpu_to_le32(ext4_mmp_csum(ext4_volume_csum_seed(es), mmp));
	spill(img, bytes);
}

TEST(Ext4Mmp, CleanBlockIsClaimedAndLeftCleanAtUnmount)
{
	std::string img = mmp_image("mmp-clean");
	u64 blk = mmp_block_of(img);
	ASSERT_GT(blk, 0u);
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_NE(EXT4_SB(fm.sb())->mmp_task, nullptr);
		// The thread's first write: a live sequence, this host's name, the device.
		auto b = fm.mi.disk.read(blk);
		auto *mmp = (const struct ext4_mmp_block *)b.data();
		EXPECT_EQ(le32_to_cpu(mmp->mmp_magic), EXT4_MMP_MAGIC);
		EXPECT_LE(le32_to_cpu(mmp->mmp_seq), EXT4_MMP_SEQ_MAX);
		EXPECT_EQ(std::string(mmp->mmp_node_name, strnlen(mmp->mmp_node_name, 64)),
			  std::string(init_uts_ns.name.nodename));
		EXPECT_EQ(std::string(mmp->mmp_device_name, strnlen(mmp->mmp_device_name, 32)), std::string(fm.sb()->s_id));
		EXPECT_EQ(le16_to_cpu(mmp->mmp_check_secs), 10u);
		EXPECT_EQ(ext4_mmp_check(EXT4_SB(fm.sb())->csum_seed, true, b.data()), 0);
		ASSERT_EQ(fm.write_new("f", "data"), 4);
		fm.finish();
	});
	std::string out = debugfs(img, "dump_mmp");
	EXPECT_NE(out.find("sequence: ff4d4d50"), std::string::npos) << out;
	EXPECT_NE(out.find(std::string("node_name: ") + init_uts_ns.name.nodename), std::string::npos) << out;
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
}

TEST(Ext4Mmp, RefusedClaimsFailTheMount)
{
	struct refusal {
		const char *what;
		const char *superblock_change;
		void (*change)(struct ext4_mmp_block *);
		bool fix_csum;
		const char *message;
	} cases[] = {
		{"a checker holds the volume", nullptr, [](struct ext4_mmp_block *m) { m->mmp_seq = cpu_to_le32(EXT4_MMP_SEQ_FSCK); },
		 true, "fsck is running on the filesystem"},
		{"the block lies past the volume", "ssv mmp_block 99999999", nullptr, false, "Invalid MMP block in superblock"},
		{"a bad signature", nullptr, [](struct ext4_mmp_block *m) { m->mmp_magic = cpu_to_le32(0x12345678); }, true,
		 "Error -117 while reading MMP block"},
		{"a bad checksum", nullptr, [](struct ext4_mmp_block *m) { m->mmp_node_name[0] ^= 1; }, false,
		 "Error -74 while reading MMP block"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string img = mmp_image("mmp-refuse");
		if (c.superblock_change)
			ASSERT_EQ(sh(std::string("debugfs -w -R '") + c.superblock_change + "' " + img + " 2>&1").status, 0);
		if (c.change)
			patch_mmp(img, c.change, c.fix_csum);
		std::vector<uint8_t> before = slurp(img);
		run([&] {
			rcu_log log;
			files_mount fm(img);
			EXPECT_NE(fm.m.err, 0);
			EXPECT_TRUE(said(log, c.message)) << joined(log);
		});
		EXPECT_TRUE(slurp(img) == before) << "the refused mount wrote to the volume";
		// Read-only mounts take no claim.
		run([&] {
			files_mount fm(img, nullptr, SB_RDONLY);
			EXPECT_EQ(fm.m.err, 0);
		});
	}
}

// A block that is not an MMP block or fails its checksum is refused whatever its contents.
TEST(Ext4Mmp, BlockCheckTable)
{
	struct ext4_mmp_block good = {};
	good.mmp_magic = cpu_to_le32(EXT4_MMP_MAGIC);
	good.mmp_seq = cpu_to_le32(EXT4_MMP_SEQ_CLEAN);
	good.mmp_checksum = cpu_to_le32(ext4_mmp_csum(0x1234, &good));
	struct {
		const char *what;
		void (*change)(struct ext4_mmp_block *);
		bool csum;
		int err;
	} cases[] = {
		{"as written", [](struct ext4_mmp_block *) {}, true, 0},
		{"a changed node name", [](struct ext4_mmp_block *m) { m->mmp_node_name[3] ^= 1; }, true, -EFSBADCRC},
		{"a changed node name, no checksums", [](struct ext4_mmp_block *m) { m->mmp_node_name[3] ^= 1; }, false, 0},
		{"another signature", [](struct ext4_mmp_block *m) { m->mmp_magic = cpu_to_le32(0x004D4D51); }, false,
		 -EFSCORRUPTED},
		{"a zeroed block", [](struct ext4_mmp_block *m) { memset(m, 0, sizeof(*m)); }, true, -EFSCORRUPTED},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct ext4_mmp_block b = good;
		c.change(&b);
		EXPECT_EQ(ext4_mmp_check(0x1234, c.csum, &b), c.err);
	}
}

// How long a mounting host watches the block before claiming it.
TEST(Ext4Mmp, ClaimWaitTable)
{
	struct {
		const char *what;
		u16 s_interval, announced;
		u32 seq;
		int refused;
		unsigned wait;
	} cases[] = {
		{"a clean block", 5, 0, EXT4_MMP_SEQ_CLEAN, 0, 0},
		{"a live sequence every 5 s", 5, 0, 1234, 0, 11},
		{"an interval below the minimum", 1, 0, 1234, 0, 11},
		{"an announced check of 30 s", 5, 30, 1234, 0, 61},
		{"a long interval: at most a minute more", 200, 0, 1234, 0, 260},
		{"the largest live sequence", 5, 0, EXT4_MMP_SEQ_MAX, 0, 11},
		{"a checker", 5, 0, EXT4_MMP_SEQ_FSCK, 1, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct ext4_mmp_block b = {};
		b.mmp_magic = cpu_to_le32(EXT4_MMP_MAGIC);
		b.mmp_seq = cpu_to_le32(c.seq);
		b.mmp_check_secs = cpu_to_le16(c.announced);
		unsigned wait = 99;
		EXPECT_EQ(ext4_mmp_claim_wait(c.s_interval, &b, &wait), c.refused);
		EXPECT_EQ(wait, c.wait);
	}
}

} // namespace
