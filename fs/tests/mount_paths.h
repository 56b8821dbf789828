// Files of a mounted file system opened, read, written and listed by path from its root,
// for host tests of file systems whose files are made by the kernel (proc, sysfs).
#pragma once

#include <ombri/dcache.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <asm/uaccess.h>

#include <string>
#include <vector>

namespace vfs_test {

// A whole-text result: the text, or "error N".
inline std::string error_text(long n) { return "error " + std::to_string(n); }

struct mount_paths {
	struct vfsmount *mnt = nullptr;

	struct file *open(const std::string &path, int flags)
	{
		return file_open_root(mnt->mnt_root, mnt, path.c_str(), flags, 0);
	}
	std::string read(const std::string &path, size_t piece = 65536)
	{
		struct file *f = open(path, O_RDONLY);
		if (IS_ERR(f))
			return error_text(PTR_ERR(f));
		std::string text = read_file(f, piece);
		fput(f);
		return text;
	}
	static std::string read_file(struct file *f, size_t piece = 65536)
	{
		std::string text;
		std::vector<char> buf(piece);
		loff_t pos = 0;
		for (;;) {
			ssize_t n = kernel_read(f, buf.data(), piece, &pos);
			if (n < 0)
				return error_text(n);
			if (n == 0)
				return text;
			text.append(buf.data(), (size_t)n);
		}
	}
	ssize_t write(const std::string &path, const std::string &text, loff_t pos = 0)
	{
		struct file *f = open(path, O_WRONLY);
		if (IS_ERR(f))
			return PTR_ERR(f);
		ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
		fput(f);
		return n;
	}
	std::string readlink(const std::string &path)
	{
		struct path p;
		int err = vfs_path_lookup(mnt->mnt_root, mnt, path.c_str(), 0, &p);
		if (err)
			return error_text(err);
		// The link text goes to user memory: a window over a buffer of ours.
		static char buf[256];
		constexpr unsigned long kUserBuf = 0x10000000;
		host_user_window(kUserBuf, buf, sizeof(buf));
		int n = vfs_readlink(p.dentry, (char __user *)kUserBuf, sizeof(buf));
		path_put(&p);
		return n < 0 ? error_text(n) : std::string(buf, (size_t)n);
	}
	// The names a directory lists, in order, without "." and "..".
	std::vector<std::string> list(const std::string &path)
	{
		std::vector<std::string> names;
		struct file *f = open(path, O_RDONLY | O_DIRECTORY);
		if (IS_ERR(f)) {
			names.push_back(error_text(PTR_ERR(f)));
			return names;
		}
		struct collect {
			struct dir_context ctx;
			std::vector<std::string> *names;
		} c = {{}, &names};
		c.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned) -> int {
			std::string n(name, (size_t)len);
			if (n != "." && n != "..")
				container_of(ctx, struct collect, ctx)->names->push_back(n);
			return 0;
		};
		for (;;) {
			loff_t before = f->f_pos;
			c.ctx.pos = f->f_pos;
			int err = f->f_op->iterate_shared(f, &c.ctx);
			f->f_pos = c.ctx.pos;
			if (err < 0) {
				names.push_back(error_text(err));
				break;
			}
			if (f->f_pos == before)
				break;
		}
		fput(f);
		return names;
	}
};

} // namespace vfs_test
