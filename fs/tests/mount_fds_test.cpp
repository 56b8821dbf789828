// Mounts held by descriptors: open_tree opens a tree or a detached copy of it, fsmount
// turns a created context into a detached mount, and move_mount attaches either; a
// detached tree whose last descriptor closes is dissolved.
#include "file_fixture.h"
#include "kernel_mkdir.h"
#include "../../kernel/tests/cred_fixture.h"

#include <string>

#include <ombri/anon_inodes.h>
#include <ombri/fs_context.h>
#include <ombri/namei.h>
#include <ombri/fs_struct.h>
#include <ombri/nsproxy.h>
#include <ombri/proc_ns.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/mount.h>
#include <uapi/ombri/sched.h>
#include "../mount_internal.h"

using namespace vfs_test;
using namespace file_test;

extern "C" {
long sys_open_tree(int, const char *, unsigned int);
long sys_move_mount(int, const char *, int, const char *, unsigned int);
long sys_fsmount(int, unsigned int, unsigned int);
long sys_fsopen(const char *, unsigned int);
long sys_fsconfig(int, unsigned int, const char *, const void *, int);
long sys_read(unsigned int, char *, size_t);
long sys_close(unsigned int);
}

namespace {

// One case's machine: the library type registered, a private descriptor table, user
// memory, and a directory /<name> in the first root with a libtest mounted on it that has
// a directory "sub" carrying a second mount.
struct env {
	own_files t{256};
	cred_test::user_memory um;

	env()
	{
		static bool up;
		if (!up) {
			up = true;
			EXPECT_EQ(anon_inode_init(), 0);
			EXPECT_EQ(register_filesystem(&libtest_fs_type), 0);
		}
	}
	const char *u(const char *s) { return um.str(s); }
	long mount_at(const char *dir, unsigned long flags = 0)
	{
		return ksys_mount(um.str("none"), um.str(dir), um.str("libtest"), flags, nullptr);
	}
	// /<name> with a mount, "sub" on it with a mount of its own.
	void two_mounts(const char *name)
	{
		dput(root_dir(name));
		std::string top = std::string("/") + name;
		ASSERT_EQ(mount_at(top.c_str()), 0);
		kernel_mkdir(at(top.c_str()), "sub");
		ASSERT_EQ(mount_at((top + "/sub").c_str()), 0);
	}
	static struct dentry *at(const char *name)
	{
		struct path p;
		EXPECT_EQ(kern_path(name, 0, &p), 0);
		struct dentry *d = p.dentry;
		path_put(&p);
		return d;
	}
	static struct file *file_of(long fd) { return __fcheck_files(current->files, (unsigned int)fd); }
	static struct mount_node *mount_of(long fd) { return real_mount(file_of(fd)->f_path.mnt); }
	bool cloexec(long fd) { return test_bit((unsigned long)fd, files_fdtable(current->files)->close_on_exec); }
	// The mount a path names, or NULL.
	static struct vfsmount *mount_at_path(const char *name)
	{
		struct path p;
		if (kern_path(name, LOOKUP_FOLLOW, &p))
			return nullptr;
		struct vfsmount *m = p.mnt;
		path_put(&p);
		return m;
	}
	// A created libtest context's descriptor, ready for fsmount.
	long created_context()
	{
		long fd = sys_fsopen(um.str("libtest"), 0);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(sys_fsconfig((int)fd, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0), 0);
		return fd;
	}
	// Closes a detached tree's descriptor while holding its root, and tells whether the
	// close took the tree apart (its mounts left their namespace and were unmounted).
	bool close_dissolves(long fd)
	{
		struct vfsmount *m = mntget(file_of(fd)->f_path.mnt);
		EXPECT_EQ(sys_close((unsigned int)fd), 0);
		flush_delayed_fput();
		bool gone = !real_mount(m)->ns && (m->mnt_flags & MNT_UMOUNT);
		mntput(m);
		return gone;
	}
	static int mnt_namespaces_charged()
	{
		return atomic_read(&current->nsproxy->mnt_ns->ucounts->ucount[UCOUNT_MNT_NAMESPACES]);
	}
};

TEST(OpenTree, FlagRulesAndPlainPathFiles)
{
	run_in_task([] {
		env e;
		dput(root_dir("otp"));
		struct {
			unsigned int flags;
			long expect;
		} refused[] = {
			{2, -EINVAL},            // not an open_tree flag
			{0x4000, -EINVAL},       // nor this one, next to AT_RECURSIVE
			{AT_RECURSIVE, -EINVAL}, // only a copy takes the mounts below along
		};
		for (auto &c : refused)
			EXPECT_EQ(sys_open_tree(AT_FDCWD, e.u("/otp"), c.flags), c.expect) << c.flags;
		{
			cred_test::without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(sys_open_tree(AT_FDCWD, e.u("/otp"), OPEN_TREE_CLONE), -EPERM);
			// Without a copy nothing changes in any tree: anyone may hold a path.
			long fd = sys_open_tree(AT_FDCWD, e.u("/otp"), OPEN_TREE_CLOEXEC);
			ASSERT_GE(fd, 0);
			EXPECT_TRUE(e.cloexec(fd));
			EXPECT_TRUE(env::file_of(fd)->f_mode & FMODE_PATH);
			EXPECT_FALSE(env::file_of(fd)->f_mode & FMODE_NEED_UNMOUNT);
			auto buf = e.um.alloc<char>(8);
			EXPECT_EQ(sys_read((unsigned int)fd, buf, 8), -EBADF);
			EXPECT_EQ(sys_close((unsigned int)fd), 0);
		}
		// An empty path needs AT_EMPTY_PATH; with it the descriptor's own file is opened.
		long dirfd = sys_open_tree(AT_FDCWD, e.u("/otp"), 0);
		ASSERT_GE(dirfd, 0);
		EXPECT_EQ(sys_open_tree((int)dirfd, e.u(""), 0), -ENOENT);
		long again = sys_open_tree((int)dirfd, e.u(""), AT_EMPTY_PATH);
		ASSERT_GE(again, 0);
		EXPECT_FALSE(e.cloexec(again));
		EXPECT_EQ(env::file_of(again)->f_path.dentry, env::file_of(dirfd)->f_path.dentry);
		EXPECT_EQ(sys_close((unsigned int)again), 0);
		EXPECT_EQ(sys_close((unsigned int)dirfd), 0);
	});
}

TEST(OpenTree, CloneKeepsADetachedCopyThatCloseDissolves)
{
	run_in_task([] {
		env e;
		e.two_mounts("otc");
		struct vfsmount *top = env::mount_at_path("/otc");
		struct mnt_namespace *ns = current->nsproxy->mnt_ns;
		unsigned int mounts_before = ns->mounts;
		int charged = env::mnt_namespaces_charged();

		struct {
			unsigned int flags;
			unsigned int copies;
		} cases[] = {
			{OPEN_TREE_CLONE, 1},                // the top mount alone
			{OPEN_TREE_CLONE | AT_RECURSIVE, 2}, // with the mount on "sub"
		};
		for (auto &c : cases) {
			long fd = sys_open_tree(AT_FDCWD, e.u("/otc"), c.flags);
			ASSERT_GE(fd, 0) << c.flags;
			struct mount_node *copy = env::mount_of(fd);
			EXPECT_NE(&copy->vfs, top);
			EXPECT_EQ(copy->vfs.mnt_sb, top->mnt_sb);
			EXPECT_TRUE(env::file_of(fd)->f_mode & FMODE_NEED_UNMOUNT);
			ASSERT_TRUE(copy->ns && is_anon_ns(copy->ns));
			EXPECT_EQ(copy->ns->root, copy);
			EXPECT_EQ(copy->ns->mounts, c.copies) << c.flags;
			EXPECT_EQ(env::mnt_namespaces_charged(), charged + 1);
			// The caller's namespace did not change.
			EXPECT_EQ(ns->mounts, mounts_before);
			EXPECT_TRUE(e.close_dissolves(fd)) << c.flags;
			EXPECT_EQ(env::mnt_namespaces_charged(), charged);
		}

		// The per-user limit of mount namespaces counts detached trees: one below it
		// is enough, at it the copy is refused.
		int &limit = init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES];
		int saved = limit;
		limit = charged;
		EXPECT_EQ(sys_open_tree(AT_FDCWD, e.u("/otc"), OPEN_TREE_CLONE), -ENOSPC);
		limit = charged + 1;
		long fd = sys_open_tree(AT_FDCWD, e.u("/otc"), OPEN_TREE_CLONE);
		EXPECT_GE(fd, 0);
		limit = saved;
		EXPECT_TRUE(e.close_dissolves(fd));

		EXPECT_EQ(ksys_umount(e.u("/otc"), MNT_DETACH), 0);
	});
}

TEST(MoveMount, AttachesADetachedTreeThatThenOutlivesItsDescriptor)
{
	run_in_task([] {
		env e;
		e.two_mounts("mms");
		kernel_mkdir(env::at("/mms"), "plain");
		dput(root_dir("mmt"));
		struct mnt_namespace *ns = current->nsproxy->mnt_ns;
		int charged = env::mnt_namespaces_charged();
		long fd = sys_open_tree(AT_FDCWD, e.u("/mms"), OPEN_TREE_CLONE | AT_RECURSIVE);
		ASSERT_GE(fd, 0);
		struct mount_node *copy = env::mount_of(fd);
		unsigned int mounts_before = ns->mounts;

		struct {
			int from_dfd;
			const char *from;
			const char *to;
			unsigned int flags;
			long expect;
		} refused[] = {
			{(int)fd, "", "/mmt", 0x08, -EINVAL},                     // outside the mask
			{(int)fd, "", "/mmt", 0x80, -EINVAL},                     // and above it
			{(int)fd, "", "/mmt", 0, -ENOENT},                        // an empty path not allowed
			{(int)fd, "", "", MOVE_MOUNT_F_EMPTY_PATH, -ENOENT},      // nor on the other side
			{AT_FDCWD, "/mms/plain", "/mmt", 0, -EINVAL},             // not a mount's root
			{AT_FDCWD, "/mms", "/mms/sub", 0, -ELOOP},                 // into its own subtree
		};
		for (auto &c : refused)
			EXPECT_EQ(sys_move_mount(c.from_dfd, e.u(c.from), AT_FDCWD, e.u(c.to), c.flags), c.expect)
				<< c.from << " -> " << c.to << " " << c.flags;
		{
			cred_test::without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(sys_move_mount((int)fd, e.u(""), AT_FDCWD, e.u("/mmt"), MOVE_MOUNT_F_EMPTY_PATH),
				  -EPERM);
		}

		ASSERT_EQ(sys_move_mount((int)fd, e.u(""), AT_FDCWD, e.u("/mmt"), MOVE_MOUNT_F_EMPTY_PATH), 0);
		// Both copies joined the namespace, the anonymous one is gone.
		EXPECT_EQ(copy->ns, ns);
		EXPECT_EQ(ns->mounts, mounts_before + 2);
		EXPECT_EQ(env::mnt_namespaces_charged(), charged);
		EXPECT_EQ(env::mount_at_path("/mmt"), &copy->vfs);
		EXPECT_EQ(env::mount_at_path("/mmt/sub")->mnt_sb, env::mount_at_path("/mms/sub")->mnt_sb);
		EXPECT_FALSE(e.close_dissolves(fd));
		EXPECT_EQ(copy->ns, ns);
		EXPECT_EQ(env::mount_at_path("/mmt"), &copy->vfs);

		// An attached mount moves on to another place as with MS_MOVE.
		dput(root_dir("mmu"));
		EXPECT_EQ(sys_move_mount(AT_FDCWD, e.u("/mmt"), AT_FDCWD, e.u("/mmu"), 0), 0);
		EXPECT_EQ(env::mount_at_path("/mmu"), &copy->vfs);
		EXPECT_EQ(ksys_umount(e.u("/mmu"), MNT_DETACH), 0);
		EXPECT_EQ(ksys_umount(e.u("/mms"), MNT_DETACH), 0);
	});
}

TEST(Fsmount, AttributeFlagsBecomeMountFlags)
{
	run_in_task([] {
		env e;
		struct {
			unsigned int attr;
			int expect_flags; // or the error
		} cases[] = {
			{0, MNT_RELATIME},
			{MOUNT_ATTR_NOATIME, MNT_NOATIME},
			{MOUNT_ATTR_STRICTATIME, 0},
			{0x30, -EINVAL}, // no such access-time setting
			{0x40, -EINVAL},
			{0x70, -EINVAL},
			{MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NODIRATIME,
			 MNT_READONLY | MNT_NOSUID | MNT_NODEV | MNT_NOEXEC | MNT_NODIRATIME | MNT_RELATIME},
			{0xAF, MNT_READONLY | MNT_NOSUID | MNT_NODEV | MNT_NOEXEC | MNT_NODIRATIME}, // 0xFF less 0x50
			{0x100, -EINVAL}, // the first bit above the attribute byte
		};
		for (auto &c : cases) {
			long cfd = e.created_context();
			long fd = sys_fsmount((int)cfd, 0, c.attr);
			if (c.expect_flags < 0) {
				EXPECT_EQ(fd, c.expect_flags) << c.attr;
			} else {
				ASSERT_GE(fd, 0) << c.attr;
				struct mount_node *m = env::mount_of(fd);
				EXPECT_EQ(m->vfs.mnt_flags & 0xff, c.expect_flags) << c.attr;
				EXPECT_EQ(m->vfs.mnt_root, m->vfs.mnt_sb->s_root);
				ASSERT_TRUE(m->ns && is_anon_ns(m->ns));
				EXPECT_EQ(m->ns->mounts, 1u);
				EXPECT_TRUE(e.close_dissolves(fd)) << c.attr;
			}
			EXPECT_EQ(sys_close((unsigned int)cfd), 0);
		}
	});
}

TEST(Fsmount, TheDescriptorMustBeAContextAwaitingItsMount)
{
	run_in_task([] {
		env e;
		dput(root_dir("fsm"));
		EXPECT_EQ(sys_fsmount(200, 0, 0), -EBADF);
		{
			pseudo_files files;
			int other = files.install(&plain_fops);
			EXPECT_EQ(sys_fsmount(other, 0, 0), -EINVAL); // not a context
			EXPECT_EQ(sys_close((unsigned int)other), 0);
		}

		long fresh = sys_fsopen(e.u("libtest"), 0);
		ASSERT_GE(fresh, 0);
		EXPECT_EQ(sys_fsmount((int)fresh, 0, 0), -EINVAL); // nothing created yet
		EXPECT_EQ(sys_fsconfig((int)fresh, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0), 0);
		EXPECT_EQ(sys_fsmount((int)fresh, 2, 0), -EINVAL);
		{
			cred_test::without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(sys_fsmount((int)fresh, 0, 0), -EPERM);
		}
		long fd = sys_fsmount((int)fresh, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOEXEC);
		ASSERT_GE(fd, 0);
		EXPECT_TRUE(e.cloexec(fd));
		// The context is spent: it waits for a reconfiguration, not another mount.
		EXPECT_EQ(env::file_of(fresh)->private_data != nullptr, true);
		EXPECT_EQ(((struct fs_context *)env::file_of(fresh)->private_data)->phase, FS_CONTEXT_AWAITING_RECONF);
		EXPECT_EQ(sys_fsmount((int)fresh, 0, 0), -EBUSY);

		// Attached, the mount serves lookups and stays after both descriptors close.
		struct mount_node *m = env::mount_of(fd);
		ASSERT_EQ(sys_move_mount((int)fd, e.u(""), AT_FDCWD, e.u("/fsm"), MOVE_MOUNT_F_EMPTY_PATH), 0);
		EXPECT_EQ(env::mount_at_path("/fsm"), &m->vfs);
		EXPECT_TRUE(m->vfs.mnt_flags & MNT_NOEXEC);
		EXPECT_FALSE(e.close_dissolves(fd));
		EXPECT_EQ(sys_close((unsigned int)fresh), 0);
		EXPECT_EQ(env::mount_at_path("/fsm"), &m->vfs);
		EXPECT_EQ(ksys_umount(e.u("/fsm"), 0), 0);
	});
}

// A type a less privileged namespace may see whole, as proc and sysfs are, mounted by this
// test alone.
struct file_system_type visible_fs_type = {
	.name = "visibletest",
	.init_fs_context = libtest_init_fs_context,
	.kill_sb = kill_litter_super,
};

// In a namespace owned by a less privileged user namespace, a new mount of a type it may
// see whole must show no more than a whole mount of that type it already has, and takes
// that mount's read-only and access-time locks along.
TEST(Fsmount, ALessPrivilegedNamespaceMountsNoMoreThanItSees)
{
	run_in_task([] {
		env e;
		static bool registered;
		if (!registered) {
			registered = true;
			ASSERT_EQ(register_filesystem(&visible_fs_type), 0);
		}
		const unsigned long visible = SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
		auto visible_context = [&](unsigned long iflags) {
			long fd = sys_fsopen(e.u("visibletest"), 0);
			EXPECT_GE(fd, 0);
			EXPECT_EQ(sys_fsconfig((int)fd, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0), 0);
			((struct fs_context *)env::file_of(fd)->private_data)->root->d_sb->s_iflags |= iflags;
			return fd;
		};
		// The first namespace sees everything.
		long first = visible_context(visible);
		long fd = sys_fsmount((int)first, 0, 0);
		EXPECT_GE(fd, 0);
		EXPECT_TRUE(e.close_dissolves(fd));
		sys_close((unsigned int)first);

		static struct user_namespace child_ns;
		child_ns.parent = &init_user_ns;
		child_ns.level = 1;
		child_ns.owner = GLOBAL_ROOT_UID;
		for (int &limit : child_ns.ucount_max)
			limit = INT_MAX;
		struct mnt_namespace *old = current->nsproxy->mnt_ns;
		get_mnt_ns(old);
		ASSERT_EQ(unshare_fs_struct(), 0);
		struct mnt_namespace *ns = copy_mnt_ns(CLONE_NEWNS, old, &child_ns, nullptr);
		ASSERT_FALSE(IS_ERR(ns));
		ASSERT_EQ(mntns_operations.install(current->nsproxy, &ns->ns), 0);

		// A type that may be seen whole must run nothing and open no devices.
		long careless = visible_context(SB_I_USERNS_VISIBLE);
		std::string log = captured([&] { EXPECT_EQ(sys_fsmount((int)careless, 0, 0), -EPERM); });
		EXPECT_NE(log.find("Expected s_iflags to contain 0x6"), std::string::npos) << log;
		sys_close((unsigned int)careless);
		// Nothing of the type is seen here yet.
		long none = visible_context(visible);
		log = captured([&] { EXPECT_EQ(sys_fsmount((int)none, 0, 0), -EPERM); });
		EXPECT_NE(log.find("VFS: Mount too revealing"), std::string::npos) << log;
		sys_close((unsigned int)none);

		// A whole read-only mount of the type, with its access times locked.
		dput(root_dir("rvw"));
		ASSERT_EQ(ksys_mount(e.u("none"), e.u("/rvw"), e.u("visibletest"), MS_RDONLY, nullptr), 0);
		env::mount_at_path("/rvw")->mnt_flags |= MNT_LOCK_ATIME;
		struct {
			unsigned int attr;
			long expect; // 0: mounted, with both locks lent
		} cases[] = {
			{0, -EPERM},                                          // writable where it is read-only
			{MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOATIME, -EPERM},     // other access times
			{MOUNT_ATTR_RDONLY | MOUNT_ATTR_RELATIME, 0},
		};
		for (auto &c : cases) {
			long cfd = visible_context(visible);
			long mfd = -1;
			captured([&] { mfd = sys_fsmount((int)cfd, 0, c.attr); });
			if (c.expect) {
				EXPECT_EQ(mfd, c.expect) << c.attr;
			} else {
				ASSERT_GE(mfd, 0) << c.attr;
				int flags = env::mount_of(mfd)->vfs.mnt_flags;
				EXPECT_TRUE(flags & MNT_LOCK_READONLY);
				EXPECT_TRUE(flags & MNT_LOCK_ATIME);
				EXPECT_TRUE(e.close_dissolves(mfd));
			}
			sys_close((unsigned int)cfd);
		}
		EXPECT_EQ(ksys_umount(e.u("/rvw"), MNT_DETACH), 0);

		ASSERT_EQ(mntns_operations.install(current->nsproxy, &old->ns), 0);
		put_mnt_ns(ns);
		put_mnt_ns(old);
	});
}

} // namespace
