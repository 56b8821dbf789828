// The unpacker in host tests: archives written here byte by byte (so a test can make any
// damage it wants), and a tmpfs mount that a kernel task takes as its root and working
// directory while it unpacks and looks at the result.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "../../fs/tests/file_fixture.h"
#include "../../mm/tests/tmpfs_fixture.h"

#include <ombri/fs_struct.h>
#include <ombri/initramfs.h>
#include <ombri/namei.h>
#include <uapi/ombri/fcntl.h>

namespace initramfs_test {

// One member of a "newc" archive; what a test does not set is a plain regular file.
struct member {
	std::string name;
	unsigned mode = 0100644;
	std::string body;
	unsigned ino = 0; // 0: a fresh number
	unsigned nlink = 1;
	unsigned uid = 0, gid = 0;
	unsigned mtime = 0;
	unsigned rdevmajor = 0, rdevminor = 0;
	long namesize = -1; // -1: the name's length with its zero
	std::string magic = "070701";
};

class archive {
public:
	archive &add(member m)
	{
		static unsigned next_ino = 1000;
		unsigned ino = m.ino ? m.ino : next_ino++;
		unsigned long namesize = m.namesize < 0 ? m.name.size() + 1 : (unsigned long)m.namesize;
		unsigned long fields[13] = {ino, m.mode, m.uid, m.gid, m.nlink, m.mtime, m.body.size(), 3, 1,
					    m.rdevmajor, m.rdevminor, namesize, 0};
		bytes_ += m.magic;
		for (unsigned long f : fields) {
			char hex[9];
			snprintf(hex, sizeof(hex), "%08lX", f & 0xffffffffUL);
			bytes_ += hex;
		}
		// The name with its zero, or exactly namesize bytes of it when the test gave a size.
		std::string name = m.name + '\0';
		if (m.namesize >= 0)
			name.resize((size_t)m.namesize);
		bytes_ += name;
		pad();
		bytes_ += m.body;
		pad();
		return *this;
	}
	archive &trailer() { return add({.name = "TRAILER!!!", .mode = 0, .ino = 0}); }
	archive &raw(const std::string &s)
	{
		bytes_ += s;
		return *this;
	}
	const std::string &bytes() const { return bytes_; }

private:
	void pad()
	{
		while (bytes_.size() % 4)
			bytes_ += '\0';
	}
	std::string bytes_;
};

// gzip as Debian's gzip writes it (zlib's gzip wrapper).
inline std::string gzipped(const std::string &in)
{
	z_stream zs = {};
	EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
	std::string out(deflateBound(&zs, in.size()) + 32, '\0');
	zs.next_in = (Bytef *)in.data();
	zs.avail_in = (uInt)in.size();
	zs.next_out = (Bytef *)out.data();
	zs.avail_out = (uInt)out.size();
	EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
	out.resize(zs.total_out);
	deflateEnd(&zs);
	return out;
}

// Runs fn in a kernel task whose root and working directory are a fresh tmpfs, with a
// descriptor table of its own.
inline void in_fresh_root(std::function<void()> fn)
{
	vfs_test::run_in_task([&] {
		tmpfs_test::tmpfs_mount m;
		ASSERT_EQ(m.error, 0);
		file_test::own_files files;
		ASSERT_EQ(unshare_fs_struct(), 0);
		struct path saved_root, saved_pwd;
		get_fs_root(current->fs, &saved_root);
		get_fs_pwd(current->fs, &saved_pwd);
		struct path root = {m.mnt, m.root()};
		set_fs_root(current->fs, &root);
		set_fs_pwd(current->fs, &root);
		fn();
		set_fs_root(current->fs, &saved_root);
		set_fs_pwd(current->fs, &saved_pwd);
		path_put(&saved_root);
		path_put(&saved_pwd);
	});
}

// The unpacker's answer for a region: "" when it reported nothing.
inline std::string unpack(const std::string &region)
{
	std::vector<char> copy(region.begin(), region.end());
	char *err = initramfs_unpack(copy.data(), copy.size());
	return err ? err : "";
}

// What the inode of a name (not following a last link) holds; mode 0 when there is none.
struct entry {
	umode_t mode = 0;
	unsigned long ino = 0;
	unsigned nlink = 0;
	unsigned uid = 0, gid = 0;
	loff_t size = 0;
	time64_t mtime = 0;
	dev_t rdev = 0;
};
inline entry look(const std::string &path)
{
	struct path p;
	entry e;
	if (kern_path(path.c_str(), 0, &p))
		return e;
	struct inode *inode = p.dentry->d_inode;
	e = {inode->i_mode, inode->i_ino, inode->i_nlink, __kuid_val(inode->i_uid), __kgid_val(inode->i_gid),
	     inode->i_size, inode->i_mtime.tv_sec, inode->i_rdev};
	path_put(&p);
	return e;
}

// A file's bytes (at most 64 KiB), or "<error N>".
inline std::string contents(const std::string &path)
{
	struct file *f = filp_open(path.c_str(), O_RDONLY, 0);
	if (IS_ERR(f))
		return "<error " + std::to_string(PTR_ERR(f)) + ">";
	std::string out(65536, '\0');
	loff_t pos = 0;
	ssize_t n = kernel_read(f, out.data(), out.size(), &pos);
	fput(f);
	flush_delayed_fput();
	out.resize(n > 0 ? (size_t)n : 0);
	return out;
}

// The lowest free descriptor: 0 unless something was left open.
inline int lowest_free_fd()
{
	int fd = get_unused_fd_flags(0);
	if (fd >= 0)
		put_unused_fd((unsigned)fd);
	return fd;
}

} // namespace initramfs_test
