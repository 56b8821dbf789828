// Host tests of ext4 volumes: images made by mkfs.ext4 on the RAM disks (the journal
// tests' machine and disks), a VFS superblock over a disk for the volume readers, and the
// kernel log of a step as lines.
#pragma once

#include "../../../kernel/rcu/tests/rcu_log.h"
#include "../../jbd2/tests/jbd2_images.h"

#include <ombri/blkdev.h>
#include <ombri/ext4.h>
#include <ombri/slab.h>

namespace ext4_test {

using namespace jbd2_test;

// Scratch images live in /dev/shm for the process's life and go with it.
struct scratch_sweeper {
	~scratch_sweeper() { sh("rm -rf " + scratch("ext4-") + "*"); }
};
inline scratch_sweeper sweep_scratch_at_exit;

inline std::string ext4_scratch(const std::string &name) { return scratch("ext4-" + name); }

// mkfs.ext4 with the given options onto a scratch file; the file name.
inline std::string make_image(const std::string &name, const std::string &opts, const std::string &size)
{
	std::string img = ext4_scratch(name);
	shell_result r = sh("mkfs.ext4 -q -F -E lazy_itable_init=0 " + opts + " " + img + " " + size);
	EXPECT_EQ(r.status, 0) << r.out;
	return img;
}

// A zeroed VFS superblock and volume information over a device, with the rate limits a
// mount sets up.
inline struct super_block *new_volume_sb(struct block_device *bdev, bool readonly, const char *id)
{
	struct super_block *sb = (struct super_block *)kzalloc(sizeof(*sb), GFP_KERNEL);
	struct ext4_fs_info *fsi = (struct ext4_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
	ratelimit_state_init(&fsi->msg_ratelimit, 5 * HZ, 10);
	ratelimit_state_init(&fsi->warning_ratelimit, 5 * HZ, 10);
	ratelimit_state_init(&fsi->err_ratelimit, 5 * HZ, 10);
	fsi->sb = sb;
	sb->s_fs_info = fsi;
	sb->s_bdev = bdev;
	sb->s_flags = readonly ? SB_RDONLY : 0;
	memcpy(sb->s_id, id, strnlen(id, sizeof(sb->s_id) - 1));
	return sb;
}
inline void free_volume_sb(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	kfree(sb);
}

// A VFS superblock over a RAM disk holding an image, and the volume read from it.
struct volume {
	ramdisk disk;
	struct super_block *sb;
	struct ext4_fs_info *fsi;
	bool loaded = false;
	explicit volume(const std::string &image, bool readonly = false)
	{
		image_to_disk(slurp(image), disk);
		sb = new_volume_sb(disk.bdev, readonly, disk.name().c_str());
		fsi = EXT4_SB(sb);
	}
	int load(u64 sb_block = 1, int silent = 0)
	{
		int err = ext4_load_volume(sb, sb_block, silent);
		loaded = err == 0;
		return err;
	}
	~volume()
	{
		if (loaded)
			ext4_release_volume(sb);
		free_volume_sb(sb);
	}
};

// `dumpe2fs -h` field by its label.
inline std::string dumpe2fs_field(const std::string &image, const std::string &label)
{
	shell_result r = sh("dumpe2fs -h " + image);
	std::regex line("(^|\n)" + label + ":[ \t]*([^\n]*)");
	std::smatch m;
	return std::regex_search(r.out, m, line) ? std::string(m[2]) : std::string();
}

// Rewrites the superblock of an image file in place (and its checksum, when asked).
template <typename F> void patch_super(const std::string &image, F change, bool fix_csum = true)
{
	std::vector<uint8_t> img = slurp(image);
	auto *es = (struct ext4_disk_super *)(img.data() + 1024);
	change(es);
	if (fix_csum)
		es->s_checksum = cpu_to_le32(ext4_superblock_csum(es));
	spill(image, img);
}

} // namespace ext4_test
