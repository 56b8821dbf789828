// Overlay mounts for host tests and fuzzing: a tmpfs mounted at a directory of the first
// root holding two lower directories, an upper and its work directory, and the overlay
// mounted beside them from a task with root's credentials; files made, read and listed by
// path, attributes set on the real objects directly.
#pragma once

#include "../../tests/dirtest_fs.h"
#include "../../../mm/tests/tmpfs_fixture.h"
#include "../../tests/mount_paths.h"
#include "../overlayfs.h"

#include <string>
#include <vector>

#include <ombri/file.h>
#include <ombri/ramfs.h>
#include <ombri/sched.h>
#include <ombri/task_work.h>
#include <uapi/ombri/fcntl.h>

extern "C" long sys_newfstatat(int dfd, const char *filename, void *statbuf, int flag);

namespace ovl_test {

using vfs_test::error_text;
using vfs_test::mount_paths;

struct overlay_fixture {
	cred_test::user_memory um;
	std::string base;
	bool mounted_ = false;

	explicit overlay_fixture(const char *name, const std::string &extra = "", bool populate = true) : base(std::string("/") + name)
	{
		tmpfs_test::tmpfs_up();
		cred_test::boot_once();
		cred_test::become(0, 0);
		static bool started;
		if (!started) {
			started = true;
			EXPECT_EQ(ovl_init(), 0);
			// ramfs serves as a layer without extended attributes or file handles.
			EXPECT_EQ(init_ramfs_fs(), 0);
		}
		dput(root_dir(name));
		EXPECT_EQ(ksys_mount(um.str("tmpfs"), um.str(base.c_str()), um.str("tmpfs"), 0, nullptr), 0);
		for (const char *d : {"l1", "l2", "u", "w", "m"})
			EXPECT_EQ(mkdir(d), 0) << d;
		(void)populate;
		(void)extra;
	}
	int mount(const std::string &extra = "", const std::string &upper = "u", const std::string &work = "w")
	{
		std::string opts = "lowerdir=" + base + "/l1:" + base + "/l2,upperdir=" + base + "/" + upper + ",workdir=" +
				   base + "/" + work + extra;
		int err = (int)ksys_mount(um.str("overlay"), um.str((base + "/m").c_str()), um.str("overlay"), 0,
					  um.str(opts.c_str()));
		mounted_ = !err;
		return err;
	}
	// A read-only overlay of the given directories, top first.
	int mount_lowers(const std::vector<std::string> &lowers, const std::string &extra = "")
	{
		std::string opts = "lowerdir=";
		for (size_t i = 0; i < lowers.size(); i++)
			opts += (i ? ":" : "") + base + "/" + lowers[i];
		opts += extra;
		int err = (int)ksys_mount(um.str("overlay"), um.str((base + "/m").c_str()), um.str("overlay"), 0,
					  um.str(opts.c_str()));
		mounted_ = !err;
		return err;
	}
	// Unmounts rel ("" for the layers' tmpfs) as a process does: the mount goes on the way back to user space, here at once
	// (a kernel task's unmounts finish later, from the system queue).
	long umount_now(const std::string &rel)
	{
		current->flags &= ~PF_KTHREAD;
		flush_delayed_fput();
		task_work_run();
		long err = ksys_umount(um.str((rel.empty() ? base : p(rel)).c_str()), 0);
		task_work_run();
		current->flags |= PF_KTHREAD;
		return err;
	}
	// Another file system mounted over one of the directories.
	int mount_on(const char *type, const std::string &rel)
	{
		int err = (int)ksys_mount(um.str(type), um.str(p(rel).c_str()), um.str(type), 0, nullptr);
		if (!err)
			inner_.push_back(rel);
		return err;
	}
	std::vector<std::string> inner_;
	// Unmounts everything; false when something stayed busy.
	bool finish()
	{
		if (finished_)
			return clean_;
		finished_ = true;
		// Closed files go at the task's next return: release them before unmounting.
		flush_delayed_fput();
		auto umount = [&](const std::string &where) {
			if (ksys_umount(um.str(where.c_str()), 0))
				clean_ = false;
			if (after_umount)
				after_umount();
		};
		if (mounted_)
			umount(base + "/m");
		for (auto it = inner_.rbegin(); it != inner_.rend(); ++it)
			umount(p(*it));
		umount(base);
		return clean_;
	}
	~overlay_fixture() { EXPECT_TRUE(finish()) << base; }
	bool finished_ = false, clean_ = true;
	// Run after each unmount (a caller whose unmounts finish on the way back to user space).
	void (*after_umount)() = nullptr;
	// chmod through the overlay's own setattr.
	int chmod(const std::string &rel, umode_t mode)
	{
		struct path path;
		int err = kern_path(p(rel).c_str(), 0, &path);
		if (err)
			return err;
		struct iattr attr = {};
		attr.ia_valid = ATTR_MODE | ATTR_CTIME;
		// chmod keeps the type bits, as the system call does.
		attr.ia_mode = (umode_t)(mode | (d_inode(path.dentry)->i_mode & S_IFMT));
		inode_lock(d_inode(path.dentry));
		err = notify_change(path.dentry, &attr, nullptr);
		inode_unlock(d_inode(path.dentry));
		path_put(&path);
		return err;
	}
	// The names listxattr gives, in order.
	std::vector<std::string> xattr_names(const std::string &rel)
	{
		std::vector<std::string> out;
		struct path path;
		if (kern_path(p(rel).c_str(), 0, &path))
			return {"error"};
		char buf[1024];
		ssize_t n = vfs_listxattr(path.dentry, buf, sizeof(buf));
		path_put(&path);
		for (ssize_t i = 0; i < n;) {
			out.push_back(buf + i);
			i += (ssize_t)strlen(buf + i) + 1;
		}
		return out;
	}
	std::string p(const std::string &rel) { return base + "/" + rel; }
	long mkdir(const std::string &rel, umode_t mode = 0755) { return sys_mkdirat(AT_FDCWD, um.str(p(rel).c_str()), mode); }
	long mknod(const std::string &rel, umode_t mode, unsigned dev = 0)
	{
		return sys_mknodat(AT_FDCWD, um.str(p(rel).c_str()), mode, dev);
	}
	long unlink(const std::string &rel, int flags = 0) { return sys_unlinkat(AT_FDCWD, um.str(p(rel).c_str()), flags); }
	long rename(const std::string &a, const std::string &b)
	{
		return sys_renameat2(AT_FDCWD, um.str(p(a).c_str()), AT_FDCWD, um.str(p(b).c_str()), 0);
	}
	int setxattr(const std::string &rel, const char *name, const void *value, size_t size)
	{
		struct path path;
		int err = kern_path(p(rel).c_str(), 0, &path);
		if (err)
			return err;
		err = vfs_setxattr(path.dentry, name, value, size, 0);
		path_put(&path);
		return err;
	}
	// The value of an attribute of a real object, or "error N".
	std::string getxattr(const std::string &rel, const char *name)
	{
		struct path path;
		int err = kern_path(p(rel).c_str(), 0, &path);
		if (err)
			return error_text(err);
		char buf[512];
		ssize_t n = __vfs_getxattr(path.dentry, d_inode(path.dentry), name, buf, sizeof(buf), XATTR_NOSECURITY);
		path_put(&path);
		return n < 0 ? error_text(n) : std::string(buf, (size_t)n);
	}
	int write(const std::string &rel, const std::string &text, int flags = O_WRONLY | O_CREAT)
	{
		struct file *f = filp_open(p(rel).c_str(), flags, 0644);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		loff_t pos = 0;
		ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
		filp_close(f, nullptr);
		return n < 0 ? (int)n : 0;
	}
	std::string read(const std::string &rel)
	{
		struct file *f = filp_open(p(rel).c_str(), O_RDONLY, 0);
		if (IS_ERR(f))
			return error_text(PTR_ERR(f));
		std::string text = mount_paths::read_file(f);
		filp_close(f, nullptr);
		return text;
	}
	// What stat reports, read from the native record at its offsets.
	struct st {
		u64 dev, ino;
		u32 mode, nlink, uid, gid;
		u64 rdev;
		s64 size;
	};
	struct st stat(const std::string &rel, int *err)
	{
		struct st r = {};
		auto buf = um.alloc<unsigned char>(128);
		*err = (int)sys_newfstatat(AT_FDCWD, um.str(p(rel).c_str()), buf, AT_SYMLINK_NOFOLLOW);
		if (*err)
			return r;
		memcpy(&r.dev, buf.k + 0, 8);
		memcpy(&r.ino, buf.k + 8, 8);
		memcpy(&r.mode, buf.k + 16, 4);
		memcpy(&r.nlink, buf.k + 20, 4);
		memcpy(&r.uid, buf.k + 24, 4);
		memcpy(&r.gid, buf.k + 28, 4);
		memcpy(&r.rdev, buf.k + 32, 8);
		memcpy(&r.size, buf.k + 48, 8);
		return r;
	}
	// name → (type, d_ino) as a directory lists them, in order.
	struct entry {
		std::string name;
		unsigned type;
		u64 ino;
	};
	std::vector<entry> list(const std::string &rel)
	{
		std::vector<entry> out;
		struct file *f = filp_open(p(rel).c_str(), O_RDONLY | O_DIRECTORY, 0);
		if (IS_ERR(f)) {
			out.push_back({error_text(PTR_ERR(f)), 0, 0});
			return out;
		}
		struct collect {
			struct dir_context ctx;
			std::vector<entry> *out;
		} c = {{}, &out};
		c.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned type) -> int {
			std::string n(name, (size_t)len);
			if (n != "." && n != "..")
				container_of(ctx, struct collect, ctx)->out->push_back({n, type, ino});
			return 0;
		};
		for (;;) {
			loff_t before = f->f_pos;
			int err = iterate_dir(f, &c.ctx);
			if (err < 0) {
				out.push_back({error_text(err), 0, 0});
				break;
			}
			if (f->f_pos == before)
				break;
		}
		filp_close(f, nullptr);
		return out;
	}
	std::vector<std::string> names(const std::string &rel)
	{
		std::vector<std::string> n;
		for (auto &e : list(rel))
			n.push_back(e.name);
		return n;
	}
};

} // namespace ovl_test
