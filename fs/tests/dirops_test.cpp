// The directory operations through their system calls, on the dirtest file system: kinds
// and trailing slashes, rename's ancestry rules, removal of ".", ".." and "/", device
// nodes, the sticky and hard-link protections, link bodies and O_TMPFILE's linkability.
#include "dirtest_fs.h"

#include <string>

#include <ombri/capability.h>
#include <uapi/ombri/fcntl.h>

using namespace vfs_test;
using dirtest::mounted;

namespace {

long mkdir(mounted &m, const std::string &p, umode_t mode = 0755) { return sys_mkdirat(AT_FDCWD, m.p(p), mode); }
long mknod(mounted &m, const std::string &p, umode_t mode, unsigned dev = 0)
{
	return sys_mknodat(AT_FDCWD, m.p(p), mode, dev);
}
long unlinkat(mounted &m, const std::string &p, int flags = 0) { return sys_unlinkat(AT_FDCWD, m.p(p), flags); }
long rename(mounted &m, const std::string &a, const std::string &b, unsigned flags = 0)
{
	return sys_renameat2(AT_FDCWD, m.p(a), AT_FDCWD, m.p(b), flags);
}
long link(mounted &m, const std::string &a, const std::string &b, int flags = 0)
{
	return sys_linkat(AT_FDCWD, m.p(a), AT_FDCWD, m.p(b), flags);
}

} // namespace

TEST(DirOps, RenameAncestryKindsAndFlags)
{
	run_in_task([] {
		mounted m("ren");
		ASSERT_EQ(mkdir(m, "a"), 0);
		ASSERT_EQ(mkdir(m, "a/b"), 0);
		ASSERT_EQ(mkdir(m, "a/b/c"), 0);
		ASSERT_EQ(mknod(m, "f", S_IFREG | 0644), 0);
		ASSERT_EQ(mknod(m, "g", S_IFREG | 0644), 0);
		ASSERT_EQ(mkdir(m, "x"), 0);
		ASSERT_EQ(mknod(m, "x/in", S_IFREG | 0644), 0);
		ASSERT_EQ(mkdir(m, "y"), 0);

		struct {
			const char *from, *to;
			unsigned flags;
			long expect;
		} cases[] = {
			{"a", "a/b/c/a", 0, -EINVAL},          // into its own subdirectory
			{"a/b/c", "a", 0, -ENOTEMPTY},         // over a non-empty ancestor
			{"a", "a/b/c", RENAME_EXCHANGE, -EINVAL}, // exchanging with a descendant
			{"f", "g", RENAME_NOREPLACE, -EEXIST},
			{"f", "nope", RENAME_EXCHANGE, -ENOENT},
			{"f", "g/", RENAME_EXCHANGE, -ENOTDIR},
			{"f/", "h", 0, -ENOTDIR},
			{"f", "h/", 0, -ENOTDIR},
			{"nope", "h", 0, -ENOENT},
			{"f", "g", 8, -EINVAL},
			{"f", "g", RENAME_EXCHANGE | RENAME_NOREPLACE, -EINVAL},
			{"f", "g", RENAME_EXCHANGE | RENAME_WHITEOUT, -EINVAL},
			{".", "h", 0, -EBUSY},
			{"f", "..", 0, -EBUSY},
			{"f", "..", RENAME_NOREPLACE, -EEXIST},
			{"f", "x", 0, -EISDIR},
			{"y", "f", 0, -ENOTDIR},
			{"y", "x", 0, -ENOTEMPTY},
		};
		for (auto &c : cases)
			EXPECT_EQ(rename(m, c.from, c.to, c.flags), c.expect) << c.from << " -> " << c.to << " " << c.flags;

		// The library's rename knows no exchange: the file system's answer comes back.
		EXPECT_EQ(rename(m, "f", "a/b", RENAME_EXCHANGE), -EINVAL);

		// A plain rename replaces a file and keeps the moved inode; the old name is gone.
		struct inode *f = m.inode("f");
		EXPECT_EQ(rename(m, "f", "g"), 0);
		EXPECT_EQ(m.inode("g"), f);
		EXPECT_EQ(m.inode("f"), nullptr);
		// Moving a directory moves a link from the old parent to the new one.
		unsigned a_links = m.inode("a")->i_nlink, x_links = m.inode("x")->i_nlink;
		EXPECT_EQ(rename(m, "a/b", "x/b"), 0);
		EXPECT_EQ(m.inode("a")->i_nlink, a_links - 1);
		EXPECT_EQ(m.inode("x")->i_nlink, x_links + 1);
		{
			cred_test::without_capability no_mknod(CAP_MKNOD);
			EXPECT_EQ(rename(m, "g", "w", RENAME_WHITEOUT), -EPERM);
		}
	});
}

TEST(DirOps, RemovalKindsAndSpecialNames)
{
	run_in_task([] {
		mounted m("rm");
		ASSERT_EQ(mkdir(m, "d"), 0);
		ASSERT_EQ(mknod(m, "f", S_IFREG | 0644), 0);
		ASSERT_EQ(mkdir(m, "full"), 0);
		ASSERT_EQ(mknod(m, "full/x", S_IFREG | 0644), 0);

		struct {
			const char *path;
			int flags;
			long expect;
		} cases[] = {
			{"f", AT_REMOVEDIR, -ENOTDIR}, {"d", 0, -EISDIR},         {"f/", 0, -ENOTDIR},
			{"d/", 0, -EISDIR},            {"nope", 0, -ENOENT},      {"nope", AT_REMOVEDIR, -ENOENT},
			{"f", 0x100, -EINVAL},         {"d/.", AT_REMOVEDIR, -EINVAL}, {"d/..", AT_REMOVEDIR, -ENOTEMPTY},
			{"full", AT_REMOVEDIR, -ENOTEMPTY}, {".", 0, -EISDIR},
		};
		for (auto &c : cases)
			EXPECT_EQ(unlinkat(m, c.path, c.flags), c.expect) << c.path << " " << c.flags;
		EXPECT_EQ(sys_unlinkat(AT_FDCWD, m.um.str("/"), AT_REMOVEDIR), -EBUSY);

		// A negative entry left by a failed lookup is no child: the directory is empty.
		EXPECT_EQ(unlinkat(m, "d/ghost"), -ENOENT);
		EXPECT_EQ(unlinkat(m, "d", AT_REMOVEDIR), 0);
		EXPECT_EQ(m.inode("d"), nullptr);
		EXPECT_EQ(unlinkat(m, "f"), 0);
		EXPECT_EQ(unlinkat(m, "f"), -ENOENT);
	});
}

TEST(DirOps, TrailingSlashesAndNodeTypes)
{
	run_in_task([] {
		mounted m("mk");
		ASSERT_EQ(mkdir(m, "a"), 0);
		EXPECT_EQ(mkdir(m, "a/b/"), 0);
		EXPECT_EQ(m.inode("a/b") != nullptr, true);
		EXPECT_EQ(mknod(m, "a/c/", S_IFREG | 0644), -ENOENT);
		EXPECT_EQ(mkdir(m, "a/b"), -EEXIST);
		EXPECT_EQ(mkdir(m, "a/."), -EEXIST);
		EXPECT_EQ(mkdir(m, "a/.."), -EEXIST);
		EXPECT_EQ(mkdir(m, "nope/x"), -ENOENT);

		struct {
			umode_t mode;
			long expect;
		} types[] = {
			{S_IFDIR | 0755, -EPERM}, {0170000 | 0644, -EINVAL}, {S_IFLNK | 0777, -EINVAL},
			{S_IFIFO | 0644, 0},      {S_IFSOCK | 0644, 0},       {0644, 0},
		};
		int n = 0;
		for (auto &t : types) {
			std::string name = "t" + std::to_string(n++);
			EXPECT_EQ(mknod(m, name, t.mode), t.expect) << std::oct << t.mode;
			if (t.expect == 0)
				EXPECT_EQ(m.inode(name)->i_mode & S_IFMT, (t.mode & S_IFMT) ?: S_IFREG) << name;
		}
		// The user form of a device number: major in bits 8..19, minor split around it.
		EXPECT_EQ(mknod(m, "dev", S_IFCHR | 0600, 0x12345678), 0);
		EXPECT_EQ(m.inode("dev")->i_rdev, MKDEV(0x456u, 0x12378u));
		{
			cred_test::without_capability no_mknod(CAP_MKNOD);
			EXPECT_EQ(mknod(m, "dev2", S_IFBLK | 0600, 0x0801), -EPERM);
			EXPECT_EQ(mknod(m, "fifo2", S_IFIFO | 0600), 0);
		}
		// The process's umask comes off the mode of what it creates.
		current->fs->umask = 027;
		EXPECT_EQ(mkdir(m, "masked", 0777), 0);
		EXPECT_EQ(m.inode("masked")->i_mode, S_IFDIR | 0750);
		current->fs->umask = 022;
	});
}

TEST(DirOps, StickyAndHardLinkProtections)
{
	run_in_task([] {
		mounted m("prot");
		ASSERT_EQ(mkdir(m, "tmp", 01777), 0);
		m.inode("tmp")->i_mode = S_IFDIR | 01777; // the umask took the write bits
		struct {
			const char *name;
			umode_t mode;
		} files[] = {{"setuid", 04755}, {"shared", 0666}, {"private", 0600}, {"setgid_noexec", 02666}};
		for (auto &f : files) {
			std::string p = std::string("tmp/") + f.name;
			ASSERT_EQ(mknod(m, p, S_IFREG), 0);
			m.inode(p)->i_mode = S_IFREG | f.mode;
			m.inode(p)->i_uid = KUIDT_INIT(2000);
		}

		cred_test::become(1000, 1000);
		// Another user's file in a sticky directory stays; one's own goes.
		EXPECT_EQ(unlinkat(m, "tmp/shared"), -EPERM);
		EXPECT_EQ(rename(m, "tmp/shared", "tmp/mine"), -EPERM);
		ASSERT_EQ(mknod(m, "tmp/own", S_IFREG | 0644), 0);
		EXPECT_EQ(unlinkat(m, "tmp/own"), 0);

		sysctl_protected_hardlinks = 0;
		EXPECT_EQ(link(m, "tmp/setuid", "tmp/l0"), 0);
		sysctl_protected_hardlinks = 1;
		struct {
			const char *src;
			long expect;
		} links[] = {
			{"tmp/setuid", -EPERM},          // set-user-id: no safe source
			{"tmp/private", -EPERM},         // not readable and writable by the caller
			{"tmp/shared", 0},               // another user's file the caller may read and write
			{"tmp/setgid_noexec", 0},        // set-group-id without group execute is no privilege
		};
		int n = 0;
		for (auto &l : links)
			EXPECT_EQ(link(m, l.src, "tmp/l" + std::to_string(++n)), l.expect) << l.src;
		EXPECT_EQ(link(m, "tmp/shared", "tmp/e", 0x2), -EINVAL);
		EXPECT_EQ(link(m, "tmp/shared", "tmp/e", AT_EMPTY_PATH), -ENOENT);
		cred_test::become(0, 0);
		// The owner's privilege over the file passes the protection.
		EXPECT_EQ(link(m, "tmp/setuid", "tmp/root_link"), 0);
		sysctl_protected_hardlinks = 0;
		EXPECT_EQ(m.inode("tmp/setuid")->i_nlink, 3u);
		EXPECT_EQ(link(m, "tmp", "tmp2"), -EPERM);
		EXPECT_EQ(link(m, "tmp/shared", "tmp/l3"), -EEXIST);
	});
}

TEST(DirOps, SymlinkBodiesAndReadlink)
{
	run_in_task([] {
		mounted m("sym");
		ASSERT_EQ(mknod(m, "target", S_IFREG | 0644), 0);
		ASSERT_EQ(sys_symlinkat(m.um.str("0123456789"), AT_FDCWD, m.p("ten")), 0);
		ASSERT_EQ(sys_symlinkat(m.um.str("target"), AT_FDCWD, m.p("t")), 0);
		EXPECT_EQ(sys_symlinkat(m.um.str("x"), AT_FDCWD, m.p("t")), -EEXIST);

		auto buf = m.um.alloc<char>(16);
		memset(buf.k, '#', 16);
		// A short buffer gets the first bytes and no NUL.
		EXPECT_EQ(sys_readlinkat(AT_FDCWD, m.p("ten"), buf, 3), 3);
		EXPECT_EQ(std::string(buf.k, 4), "012#");
		EXPECT_EQ(sys_readlinkat(AT_FDCWD, m.p("ten"), buf, 16), 10);
		EXPECT_EQ(sys_readlinkat(AT_FDCWD, m.p("ten"), buf, 0), -EINVAL);
		EXPECT_EQ(sys_readlinkat(AT_FDCWD, m.p("target"), buf, 16), -EINVAL);
		EXPECT_EQ(sys_readlinkat(AT_FDCWD, m.p("ten"), m.um.end<char>(), 16), -EFAULT);
		// Through the link: the target.
		EXPECT_EQ(m.inode("t", LOOKUP_FOLLOW), m.inode("target"));
		EXPECT_EQ(unlinkat(m, "ten"), 0);
		EXPECT_EQ(sys_readlinkat(AT_FDCWD, m.p("ten"), buf, 16), -ENOENT);
	});
}

TEST(DirOps, TmpfileIsLinkableUnlessExclusive)
{
	run_in_task([] {
		mounted m("tmpf");
		struct path dir;
		ASSERT_EQ(kern_path("/tmpf", 0, &dir), 0);
		for (int excl : {0, 1}) {
			struct dentry *child = vfs_tmpfile(dir.dentry, S_IFREG | 0600, excl ? O_EXCL : 0);
			ASSERT_FALSE(IS_ERR(child));
			EXPECT_EQ(child->d_inode->i_nlink, 0u);
			struct path parent;
			std::string name = excl ? "/tmpf/excl" : "/tmpf/named";
			struct dentry *d = kern_path_create(AT_FDCWD, name.c_str(), &parent, 0);
			ASSERT_FALSE(IS_ERR(d));
			EXPECT_EQ(vfs_link(child, parent.dentry->d_inode, d, nullptr), excl ? -ENOENT : 0);
			done_path_create(&parent, d);
			dput(child);
		}
		EXPECT_EQ(m.inode("named")->i_nlink, 1u);
		EXPECT_EQ(m.inode("excl"), nullptr);
		path_put(&dir);
	});
}
