// Host tests of EROFS volumes: images made by mkfs.erofs from trees the test lays out (or
// written block by block by a small image writer for shapes mkfs.erofs never makes), put
// on a RAM disk of the journal tests' machine, mounted as mount_bdev would, and read by
// path through a mount of the volume.
#pragma once

#include "../../../kernel/rcu/tests/rcu_log.h"
#include "../../jbd2/tests/jbd2_images.h"
#include "../../tests/mount_paths.h"

#include <regex>

#include <ombri/blkdev.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/mount.h>
#include <ombri/seq_file.h>
#include <ombri/workqueue.h>
#include <ombri/xattr.h>

#include "../internal.h"
#include "../zdata.h"
#include "erofs_bdev_mount.h"

namespace erofs_test {

using namespace jbd2_test;

struct scratch_sweeper {
	~scratch_sweeper()
	{
		sh("rm -rf " + scratch("erofs-") + "* /tmp/ombri-erofs-" + std::to_string(getpid()) + "-*");
	}
};
inline scratch_sweeper sweep_scratch_at_exit;

inline std::string erofs_scratch(const std::string &name) { return scratch("erofs-" + name); }

// A source tree laid out by shell commands run inside it, packed by mkfs.erofs.
inline std::string make_tree(const std::string &name, const std::string &commands)
{
	std::string dir = erofs_scratch(name + ".src");
	shell_result r = sh("rm -rf " + dir + " && mkdir -p " + dir + " && cd " + dir + " && " + commands);
	EXPECT_EQ(r.status, 0) << r.out;
	return dir;
}
// mkfs.erofs 1.5 cannot write chunked files onto tmpfs: `on_disk` images go to /tmp.
inline std::string mkfs(const std::string &name, const std::string &opts, const std::string &tree, bool on_disk = false)
{
	std::string img = on_disk ? "/tmp/ombri-erofs-" + std::to_string(getpid()) + "-" + name + ".img"
				  : erofs_scratch(name + ".img");
	shell_result r = sh("mkfs.erofs --quiet " + opts + " " + img + " " + tree);
	EXPECT_EQ(r.status, 0) << r.out;
	return img;
}

// The superblock fields a test patches, at their byte offsets in the image.
enum : size_t {
	kSbMagic = 1024,
	kSbBlkszbits = 1024 + 12,
	kSbRootNid = 1024 + 14,
	kSbInos = 1024 + 16,
	kSbVolumeName = 1024 + 64,
	kSbFeatureIncompat = 1024 + 80,
};
inline void put_le(std::vector<uint8_t> &img, size_t at, uint64_t v, unsigned bytes)
{
	for (unsigned i = 0; i < bytes; i++)
		img[at + i] = (uint8_t)(v >> (8 * i));
}

// Writes images block by block: a superblock, inodes at chosen node numbers (the metadata
// area starts at block 1, so nid n sits at 4096 + 32 n; shared attributes start at block
// 3), directory blocks and data.
struct image_writer {
	std::vector<uint8_t> img;
	explicit image_writer(unsigned blocks = 32, uint16_t root_nid = 0) : img((size_t)blocks * 4096, 0)
	{
		put_le(img, kSbMagic, 0xE0F5E1E2u, 4);
		img[kSbBlkszbits] = 12;
		put_le(img, kSbRootNid, root_nid, 2);
		put_le(img, kSbInos, 8, 8);
		put_le(img, 1024 + 36, blocks, 4);
		put_le(img, 1024 + 40, 1, 4); // meta_blkaddr
		put_le(img, 1024 + 44, 3, 4); // xattr_blkaddr
	}
	static size_t at(uint64_t nid) { return 4096 + 32 * nid; }
	// A compact inode; `format` is i_format as stored.
	void compact(uint64_t nid, uint16_t format, uint16_t mode, uint32_t size, uint32_t info, uint16_t xattr_count = 0,
		     uint16_t nlink = 1)
	{
		size_t a = at(nid);
		put_le(img, a, format, 2);
		put_le(img, a + 2, xattr_count, 2);
		put_le(img, a + 4, mode, 2);
		put_le(img, a + 6, nlink, 2);
		put_le(img, a + 8, size, 4);
		put_le(img, a + 16, info, 4);
	}
	void extended(uint64_t nid, uint16_t format, uint16_t mode, uint64_t size, uint32_t info, uint32_t uid,
		      uint32_t gid, uint64_t time, uint32_t nlink)
	{
		size_t a = at(nid);
		put_le(img, a, format | 1, 2);
		put_le(img, a + 4, mode, 2);
		put_le(img, a + 8, size, 8);
		put_le(img, a + 16, info, 4);
		put_le(img, a + 24, uid, 4);
		put_le(img, a + 28, gid, 4);
		put_le(img, a + 32, time, 8);
		put_le(img, a + 44, nlink, 4);
	}
	struct dirent_spec {
		std::string name;
		uint64_t nid;
		uint8_t type;
	};
	// One directory block at byte `where`: the entry table, then the names.
	void dir_block(size_t where, const std::vector<dirent_spec> &entries)
	{
		size_t nameoff = entries.size() * 12;
		for (size_t i = 0; i < entries.size(); i++) {
			put_le(img, where + 12 * i, entries[i].nid, 8);
			put_le(img, where + 12 * i + 8, nameoff, 2);
			img[where + 12 * i + 10] = entries[i].type;
			memcpy(&img[where + nameoff], entries[i].name.data(), entries[i].name.size());
			nameoff += entries[i].name.size();
		}
	}
	std::string save(const std::string &name)
	{
		std::string path = erofs_scratch(name + ".img");
		spill(path, img);
		return path;
	}
};

// The extents of a file as dump.erofs lists them: logical [lo, hi) from physical plo.
struct extent {
	uint64_t lo, hi, plo;
};

inline std::vector<extent> dump_extents(const std::string &img, const std::string &path)
{
	shell_result r = sh("dump.erofs -e --path=" + path + " " + img);
	std::vector<extent> out;
	std::regex row(R"(\n\s*\d+:\s*(\d+)\.\.\s*(\d+)\s*\|\s*\d+\s*:\s*(\d+)\.\.)");
	for (std::sregex_iterator it(r.out.begin(), r.out.end(), row), end; it != end; ++it)
		out.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3])});
	return out;
}

// A compressed file at nid 128 (block 2 of the metadata area) in a root directory.
inline image_writer compressed_file(uint16_t layout, uint32_t size, uint16_t xattr_count = 0)
{
	image_writer w;
	w.compact(0, 0, (S_IFDIR | 0755), 4096, 8, 0, 2);
	w.dir_block(8 * 4096, {{".", 0, 2}, {"..", 0, 2}, {"f", 128, 1}});
	w.compact(128, (uint16_t)(layout << 1), (S_IFREG | 0644), size, 0, xattr_count);
	return w;
}

// Full-index entry of cluster lcn; NONHEAD entries take (delta0, delta1) in place of the
// offset and block.
inline void full_entry(image_writer &w, unsigned lcn, unsigned type, unsigned clusterofs, uint32_t blk, uint16_t d0 = 0,
		uint16_t d1 = 0)
{
	size_t at = image_writer::at(128) + 32 + 16 + 8 * lcn;
	put_le(w.img, at, type, 2);
	put_le(w.img, at + 2, clusterofs, 2);
	if (type == 2) {
		put_le(w.img, at + 4, d0, 2);
		put_le(w.img, at + 6, d1, 2);
	} else {
		put_le(w.img, at + 4, blk, 4);
	}
}

// A volume mounted by erofs_bdev::mount_volume, with its path walks. `sb` is the mounted
// superblock, or null and `err`.
struct mount_of : vfs_test::mount_paths {
	struct super_block *sb = nullptr;
	int err = 0;
	mount_of(struct block_device *dev, const char *opts)
	{
		EXPECT_EQ(erofs_init(), 0);
		if (!mm_percpu_wq)
			mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
		struct super_block *s = erofs_bdev::mount_volume(dev->bd_dev, opts, &mnt);
		if (IS_ERR(s))
			err = (int)PTR_ERR(s);
		else
			sb = s;
	}
	struct erofs_mount_info *mi() const { return EROFS_SB(sb); }
	int remount(int *flags, const char *opts)
	{
		char *data = opts ? kstrdup(opts, GFP_KERNEL) : nullptr;
		down_write(&sb->s_umount);
		int e = sb->s_op->remount_fs(sb, flags, data);
		up_write(&sb->s_umount);
		kfree(data);
		return e;
	}
	void unmount()
	{
		// Files the test closed hold the mount until their delayed release has run.
		flush_delayed_fput();
		if (mnt && !IS_ERR(mnt))
			mntput(mnt);
		mnt = nullptr;
		if (sb)
			deactivate_super(sb);
		sb = nullptr;
	}
	~mount_of() { unmount(); }
	std::string shown()
	{
		char buf[1024] = {};
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf) - 1;
		sb->s_op->show_options(&m, sb->s_root);
		return std::string(buf, m.count);
	}
	// The path's dentry with a reference, or an error.
	struct dentry *walk(const std::string &path, int *e)
	{
		struct path p;
		*e = vfs_path_lookup(mnt->mnt_root, mnt, path.c_str(), 0, &p);
		if (*e)
			return nullptr;
		struct dentry *d = dget(p.dentry);
		path_put(&p);
		return d;
	}
	// Attribute names the path lists, or "error N".
	std::vector<std::string> xattr_names(const std::string &path)
	{
		int e;
		struct dentry *d = walk(path, &e);
		if (!d)
			return {vfs_test::error_text(e)};
		std::vector<char> buf(65536);
		ssize_t n = d->d_inode->i_op->listxattr(d, buf.data(), buf.size());
		dput(d);
		if (n < 0)
			return {vfs_test::error_text(n)};
		std::vector<std::string> names;
		for (size_t i = 0; i < (size_t)n; i += strlen(&buf[i]) + 1)
			names.push_back(&buf[i]);
		return names;
	}
	// An attribute's value through the volume's handlers, or "error N".
	std::string xattr(const std::string &path, const std::string &name)
	{
		int e;
		struct dentry *d = walk(path, &e);
		if (!d)
			return vfs_test::error_text(e);
		std::vector<char> buf(65536);
		ssize_t n = __vfs_getxattr(d, d->d_inode, name.c_str(), buf.data(), buf.size(), 0);
		dput(d);
		return n < 0 ? vfs_test::error_text(n) : std::string(buf.data(), (size_t)n);
	}
};

// The cluster records in a mounted volume's tree.
inline unsigned long tree_records(struct erofs_mount_info *mi)
{
	void *batch[64];
	unsigned long n = 0, found;
	pgoff_t from = 0;
	while ((found = radix_tree_gang_lookup(&mi->workstn_tree, batch, from, 64))) {
		n += found;
		from = ((struct erofs_workgroup *)batch[found - 1])->index + 1;
	}
	return n;
}

// An image on a RAM disk of its own.
struct disk_image {
	ramdisk disk;
	explicit disk_image(const std::vector<uint8_t> &img) { image_to_disk(img, disk); }
	explicit disk_image(const std::string &path) : disk_image(slurp(path)) {}
};

// Whether a line of the captured log holds the text.
inline bool has_line(rcu_log &log, const std::string &text)
{
	for (const std::string &l : log.lines())
		if (l.find(text) != std::string::npos)
			return true;
	return false;
}

} // namespace erofs_test
