// Host tests of ext4 files and directories: a mkfs.ext4 image on a RAM disk, mounted with a
// vfsmount of its own, and the name operations by path from its root (the VFS's own calls,
// under the locks it takes), reads, writes and listings through open files.
#pragma once

#include "ext4_fixture.h"
#include "../../tests/mount_paths.h"

#include <ombri/file.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/fs_context.h>
#include <ombri/timekeeping.h>
#include <ombri/bvec.h>
#include <ombri/completion.h>
#include <ombri/page_alloc.h>
#include <ombri/uio.h>

namespace ext4_test {

// Deletion times and timestamps are wall-clock seconds, which e2fsck holds to be non-zero:
// the virtual clock starts at a date rather than at 0.
inline void set_wall_clock()
{
	if (ktime_get_real_seconds() < 1000000000) {
		struct timespec64 ts = {1767225600, 0};
		do_settimeofday64(&ts);
	}
}

struct files_mount : vfs_test::mount_paths {
	mounted_image mi;
	mount_of m;
	explicit files_mount(const std::string &img, const char *opts = nullptr, int flags = 0)
		: mi(img), m((set_wall_clock(), mi.disk.bdev), flags, opts)
	{
		if (m.err)
			return;
		struct fs_context fc = {};
		fc.fs_type = &ext4_fs_type;
		fc.root = m.sb->s_root;
		fc.source = m.sb->s_id;
		fc.sb_flags = SB_KERNMOUNT;
		mnt = vfs_create_mount(&fc);
		EXPECT_FALSE(IS_ERR(mnt));
	}
	struct super_block *sb() const { return m.sb; }
	// Unmounts and writes the disk back into the image file.
	void finish()
	{
		flush_delayed_fput();
		if (mnt && !IS_ERR(mnt))
			mntput(mnt);
		mnt = nullptr;
		m.unmount();
		mi.save();
	}
	~files_mount()
	{
		flush_delayed_fput();
		if (mnt && !IS_ERR(mnt))
			mntput(mnt);
		mnt = nullptr;
	}

	// The parent of a path, walked, and the last component's dentry looked up under the
	// parent's lock (kept locked when `keep_locked`).
	struct dentry *parent_and_child(const std::string &path, struct path *parent, int *err)
	{
		size_t slash = path.rfind('/');
		std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
		std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
		*err = vfs_path_lookup(mnt->mnt_root, mnt, dir.c_str(), 0, parent);
		if (*err)
			return nullptr;
		inode_lock_nested(parent->dentry->d_inode, I_MUTEX_PARENT);
		struct dentry *d = lookup_one_len(name.c_str(), parent->dentry, (int)name.size());
		if (IS_ERR(d)) {
			*err = (int)PTR_ERR(d);
			inode_unlock(parent->dentry->d_inode);
			path_put(parent);
			return nullptr;
		}
		return d;
	}
	template <typename F> int with_child(const std::string &path, F op)
	{
		struct path parent;
		int err;
		struct dentry *d = parent_and_child(path, &parent, &err);
		if (!d)
			return err;
		err = op(parent.dentry->d_inode, d);
		dput(d);
		inode_unlock(parent.dentry->d_inode);
		path_put(&parent);
		return err;
	}
	int mkdir(const std::string &p, umode_t mode = 0755)
	{
		return with_child(p, [&](struct inode *dir, struct dentry *d) { return vfs_mkdir(dir, d, mode); });
	}
	int create(const std::string &p, umode_t mode = 0644)
	{
		return with_child(p, [&](struct inode *dir, struct dentry *d) { return vfs_create(dir, d, mode, true); });
	}
	int mknod(const std::string &p, umode_t mode, dev_t dev)
	{
		return with_child(p, [&](struct inode *dir, struct dentry *d) { return vfs_mknod(dir, d, mode, dev); });
	}
	int symlink(const std::string &target, const std::string &p)
	{
		return with_child(p, [&](struct inode *dir, struct dentry *d) { return vfs_symlink(dir, d, target.c_str()); });
	}
	int unlink(const std::string &p)
	{
		return with_child(p, [&](struct inode *dir, struct dentry *d) {
			return d->d_inode ? vfs_unlink(dir, d, nullptr) : -ENOENT;
		});
	}
	int rmdir(const std::string &p)
	{
		return with_child(p, [&](struct inode *dir, struct dentry *d) {
			return d->d_inode ? vfs_rmdir(dir, d) : -ENOENT;
		});
	}
	int link(const std::string &from, const std::string &to)
	{
		struct path old;
		int err = vfs_path_lookup(mnt->mnt_root, mnt, from.c_str(), 0, &old);
		if (err)
			return err;
		err = with_child(to, [&](struct inode *dir, struct dentry *d) {
			return vfs_link(old.dentry, dir, d, nullptr);
		});
		path_put(&old);
		return err;
	}
	// Both names in the root directory or in directories named relative to it.
	int rename(const std::string &from, const std::string &to, unsigned flags = 0)
	{
		auto split = [](const std::string &p) {
			size_t s = p.rfind('/');
			return s == std::string::npos ? std::make_pair(std::string("."), p)
						      : std::make_pair(p.substr(0, s), p.substr(s + 1));
		};
		auto [fd, fn] = split(from);
		auto [td, tn] = split(to);
		struct path fp, tp;
		int err = vfs_path_lookup(mnt->mnt_root, mnt, fd.c_str(), 0, &fp);
		if (err)
			return err;
		err = vfs_path_lookup(mnt->mnt_root, mnt, td.c_str(), 0, &tp);
		if (err) {
			path_put(&fp);
			return err;
		}
		lock_rename(tp.dentry, fp.dentry);
		struct dentry *od = lookup_one_len(fn.c_str(), fp.dentry, (int)fn.size());
		struct dentry *nd = lookup_one_len(tn.c_str(), tp.dentry, (int)tn.size());
		if (IS_ERR(od) || IS_ERR(nd) || !od->d_inode)
			err = -ENOENT;
		else
			err = vfs_rename(fp.dentry->d_inode, od, tp.dentry->d_inode, nd, nullptr, flags);
		if (!IS_ERR(od))
			dput(od);
		if (!IS_ERR(nd))
			dput(nd);
		unlock_rename(tp.dentry, fp.dentry);
		path_put(&fp);
		path_put(&tp);
		return err;
	}
	// The inode of a path with a reference, or null.
	struct inode *inode_of(const std::string &p)
	{
		struct path pt;
		if (vfs_path_lookup(mnt->mnt_root, mnt, p.c_str(), 0, &pt))
			return nullptr;
		struct inode *inode = igrab(pt.dentry->d_inode);
		path_put(&pt);
		return inode;
	}
	// The file's size set through the inode's setattr, as truncate(2) sets it.
	int set_size(const std::string &p, loff_t size)
	{
		struct path pt;
		if (int err = vfs_path_lookup(mnt->mnt_root, mnt, p.c_str(), 0, &pt))
			return err;
		struct inode *in = d_inode(pt.dentry);
		struct iattr ia = {};
		ia.ia_valid = ATTR_SIZE;
		ia.ia_size = size;
		inode_lock(in);
		int err = in->i_op->setattr(pt.dentry, &ia);
		inode_unlock(in);
		path_put(&pt);
		return err;
	}
	ssize_t write_new(const std::string &p, const std::string &data)
	{
		struct file *f = open(p, O_WRONLY | O_CREAT | O_TRUNC);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		ssize_t n = kernel_write(f, data.data(), data.size(), &pos);
		fput(f);
		// The file lets its dentry go now, not at the task's exit.
		flush_delayed_fput();
		return n;
	}
};

// debugfs's answer to one request against an image.
inline std::string debugfs(const std::string &img, const std::string &req, bool writable = false)
{
	std::string out = sh(std::string("debugfs ") + (writable ? "-w " : "") + "-R '" + req + "' " + img + " 2>/dev/null").out;
	// The version banner goes first.
	if (out.compare(0, 8, "debugfs ") == 0)
		out.erase(0, out.find('\n') + 1);
	return out;
}
inline bool e2fsck_clean(const std::string &img, std::string *out = nullptr)
{
	shell_result r = sh("e2fsck -fn " + img + " 2>&1");
	if (out)
		*out = r.out;
	return r.status == 0;
}

struct aio_wait {
	struct kiocb kiocb;
	struct completion done;
	long result;
};

inline void aio_done(struct kiocb *iocb, long ret, long)
{
	struct aio_wait *w = container_of(iocb, struct aio_wait, kiocb);
	w->result = ret;
	complete(&w->done);
}

// One direct request over kernel pages: data goes out for a write, comes back for a read;
// asynchronous when async is set (waited for here).
inline ssize_t direct(struct file *f, unsigned dir, std::string &data, loff_t pos, bool async = false)
{
	size_t n = data.size(), npages = (n + PAGE_SIZE - 1) / PAGE_SIZE;
	std::vector<struct page *> pages;
	std::vector<struct bio_vec> vecs;
	for (size_t i = 0; i < npages; i++) {
		struct page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
		size_t len = n - i * PAGE_SIZE < PAGE_SIZE ? n - i * PAGE_SIZE : PAGE_SIZE;
		if (dir == WRITE)
			memcpy(page_address(p), data.data() + i * PAGE_SIZE, len);
		pages.push_back(p);
		vecs.push_back({p, (unsigned)len, 0});
	}
	struct iov_iter it;
	iov_iter_bvec(&it, dir, vecs.data(), vecs.size(), n);
	struct aio_wait w = {};
	init_completion(&w.done);
	w.kiocb.ki_filp = f;
	w.kiocb.ki_pos = pos;
	w.kiocb.ki_flags = IOCB_DIRECT;
	if (async)
		w.kiocb.ki_complete = aio_done;
	ssize_t r = dir == READ ? f->f_op->read_iter(&w.kiocb, &it) : f->f_op->write_iter(&w.kiocb, &it);
	if (r == -EIOCBQUEUED) {
		wait_for_completion(&w.done);
		r = w.result;
	}
	if (dir == READ && r > 0)
		for (size_t i = 0; i < npages; i++)
			memcpy(&data[i * PAGE_SIZE], page_address(pages[i]), n - i * PAGE_SIZE < PAGE_SIZE ? n - i * PAGE_SIZE : PAGE_SIZE);
	for (auto p : pages)
		__free_page(p);
	return r;
}

} // namespace ext4_test
