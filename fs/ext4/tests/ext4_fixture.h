// Host tests of ext4 volumes: images made by mkfs.ext4 on the RAM disks (the journal
// tests' machine and disks), a VFS superblock over a disk for the volume readers, and the
// kernel log of a step as lines.
#pragma once

#include "../../../kernel/rcu/tests/rcu_log.h"
#include "../../jbd2/tests/jbd2_images.h"
#include "ext4_bdev_mount.h"

#include <map>

#include <ombri/blkdev.h>
#include <ombri/ext4.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/vmstat.h>
#include <ombri/workqueue.h>
#include <ombri/backing-dev.h>
#include <ombri/fs.h>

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

// A mount of a disk as mount_bdev makes it (ext4_bdev::mount_volume). `sb` is the mounted
// superblock, or null and `err`.
struct mount_of {
	struct super_block *sb = nullptr;
	int err = 0;
	// What a mount needs made once: the file-system type and its caches, and the memory
	// core's queue (unmount invalidates the device, which drains the per-CPU page lists
	// through it). Callers that count objects or threads make them before they count.
	static int first_mount_setup()
	{
		if (!mm_percpu_wq)
			mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
		return ext4_init_fs();
	}
	mount_of(struct block_device *dev, int flags, const char *opts, struct file_system_type *type = &ext4_fs_type)
	{
		EXPECT_EQ(first_mount_setup(), 0);
		struct super_block *s = ext4_bdev::mount_volume(dev->bd_dev, flags, opts, type);
		EXPECT_NE(s, ERR_PTR(-EBUSY)) << "the disk is mounted already";
		if (IS_ERR(s))
			err = (int)PTR_ERR(s);
		else
			sb = s;
	}
	struct ext4_fs_info *fsi() const { return EXT4_SB(sb); }
	int remount(int flags, const char *opts) { return ext4_bdev::remount(sb, flags, opts); }
	void unmount()
	{
		if (sb)
			deactivate_super(sb);
		sb = nullptr;
	}
	~mount_of() { unmount(); }
	// The mount table's option text (without the leading comma the printer puts first).
	std::string shown()
	{
		char buf[1024] = {};
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf) - 1;
		ext4_print_options(&m, sb, 0);
		std::string text(buf, m.count);
		return text.empty() ? text : text.substr(1);
	}
};

// An image on a RAM disk of its own, mounted with options; the image file as the device
// holds it afterwards.
struct mounted_image {
	ramdisk disk;
	std::string image;
	explicit mounted_image(const std::string &img) : image(img) { image_to_disk(slurp(img), disk); }
	void save() { spill(image, disk_to_image(slurp(image), disk)); }
};

inline std::vector<std::string> words_of(const std::string &text)
{
	std::vector<std::string> out;
	std::stringstream in(text);
	for (std::string w; std::getline(in, w, ',');)
		out.push_back(w);
	return out;
}
inline bool has_word(const std::string &text, const std::string &word)
{
	for (const std::string &w : words_of(text))
		if (w == word)
			return true;
	return false;
}

// The inode numbers of the root's files by name (debugfs "ls -p"), without lost+found.
inline std::map<std::string, unsigned long> files_of(const std::string &img)
{
	std::map<std::string, unsigned long> out;
	std::stringstream in(sh("debugfs -R 'ls -p /' " + img + " 2>/dev/null").out);
	for (std::string l; std::getline(in, l);) {
		std::vector<std::string> f;
		std::stringstream ls(l);
		for (std::string w; std::getline(ls, w, '/');)
			f.push_back(w);
		if (f.size() >= 6 && f[5] != "." && f[5] != ".." && f[5] != "lost+found")
			out[f[5]] = std::stoul(f[1]);
	}
	return out;
}

// A captured log as one text, and whether any line holds a part.
inline std::string joined(rcu_log &log)
{
	std::string out;
	for (const std::string &l : log.lines())
		out += l + "\n";
	return out;
}
inline bool said(rcu_log &log, const std::string &part)
{
	for (const std::string &l : log.lines())
		if (l.find(part) != std::string::npos)
			return true;
	return false;
}

} // namespace ext4_test
