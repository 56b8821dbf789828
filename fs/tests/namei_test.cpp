// The path walk, mounts and path strings on the host: a library file system mounted below
// the first root and filled by hand, walked by kern_path and friends from kernel tasks.
#include "vfs_fixture.h"
#include "kernel_mkdir.h"
#include "../../kernel/tests/cred_fixture.h"

#include <memory>
#include <string>
#include <vector>

#include <ombri/fs_struct.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/nsproxy.h>
#include <ombri/proc_ns.h>
#include <ombri/task.h>
#include <ombri/time64.h>
#include <ombri/timekeeping.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/sched.h>
#include <ombri/slab.h>
#include <uapi/ombri/mount.h>
#include "../mount_internal.h"
#include <ombri/ring_buffer.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include "kernel_mkdir.h"

extern struct trace_event_call event_inodepath;

using namespace vfs_test;

namespace {

// A libtest instance mounted at a directory of the current name space.
struct mounted {
	libtest fs;
	struct vfsmount *mnt = nullptr;

	explicit mounted(const char *where)
	{
		mnt = vfs_create_mount(fs.fc);
		EXPECT_FALSE(IS_ERR(mnt));
		struct path path;
		EXPECT_EQ(kern_path(where, LOOKUP_FOLLOW, &path), 0);
		struct mountpoint_entry *mp = mountpoint_lock(&path);
		EXPECT_FALSE(IS_ERR(mp));
		EXPECT_EQ(mount_graft(real_mount(mnt), real_mount(path.mnt), mp), 0);
		mountpoint_unlock(mp);
		path_put(&path);
	}
	~mounted()
	{
		if (real_mount(mnt)->ns) {
			namespace_lock();
			lock_mount_hash();
			mount_umount_tree(real_mount(mnt), UMOUNT_SYNC);
			unlock_mount_hash();
			namespace_unlock_release();
		}
	}
};

std::string where(const struct path &p)
{
	char buf[256];
	char *s = d_path(&p, buf, sizeof(buf));
	return IS_ERR(s) ? "err" + std::to_string(PTR_ERR(s)) : s;
}

// kern_path's answer as the path it found, or "-errno".
std::string walk(const char *name, unsigned flags = LOOKUP_FOLLOW)
{
	struct path p;
	int err = kern_path(name, flags, &p);
	if (err)
		return std::to_string(err);
	std::string s = where(p);
	path_put(&p);
	return s;
}

struct dentry *link(libtest &fs, struct dentry *dir, const char *name, const std::string &body,
		    uid_t uid = 0)
{
	// The body lives as long as the inode may be walked: to the end of the program.
	static std::vector<std::unique_ptr<std::string>> kept;
	kept.push_back(std::make_unique<std::string>(body));
	char *text = kept.back()->data();
	struct dentry *d = fs.add(dir, name, S_IFLNK | 0777, text);
	d->d_inode->i_uid = KUIDT_INIT(uid);
	return d;
}

// Revalidation answers and counts, per dentry operations table.
std::atomic<int> reval_calls, reval_rcu_calls, weak_calls, weak_reval_flag_calls;
std::atomic<int> weak_stale_left;

int echild_revalidate(struct dentry *d, unsigned int flags)
{
	reval_calls++;
	if (flags & LOOKUP_RCU) {
		reval_rcu_calls++;
		return -ECHILD;
	}
	return 1;
}
int stale_once_weak_revalidate(struct dentry *d, unsigned int flags)
{
	weak_calls++;
	if (flags & LOOKUP_REVAL)
		weak_reval_flag_calls++;
	if (weak_stale_left > 0) {
		weak_stale_left--;
		return 0;
	}
	return 1;
}
const struct dentry_operations echild_ops = { .d_revalidate = echild_revalidate };
const struct dentry_operations weak_ops = { .d_weak_revalidate = stale_once_weak_revalidate };

struct dentry *add_with_ops(libtest &fs, struct dentry *dir, const char *name, umode_t mode,
			    const struct dentry_operations *ops, unsigned int i_flags = 0)
{
	struct dentry *d = d_alloc_name(dir, name);
	d_set_d_op(d, ops);
	struct inode *inode = fs.make_inode(mode);
	inode->i_flags |= i_flags;
	if (S_ISDIR(mode))
		inc_nlink(dir->d_inode);
	d_add(d, inode);
	return d;
}

TEST(Walk, TableOfNames)
{
	run_in_task([] {
		root_dir("t");
		mounted m("/t");
		libtest &fs = m.fs;
		struct dentry *a = fs.add(fs.root, "a", S_IFDIR | 0755);
		fs.add(a, "b", S_IFDIR | 0755);
		fs.add(a, "f", S_IFREG | 0644);
		// A chain of 41 links: l0 -> l1 -> ... -> l40 -> a.
		for (int i = 0; i <= 40; i++)
			link(fs, fs.root, ("l" + std::to_string(i)).c_str(), i == 40 ? "a" : "l" + std::to_string(i + 1));
		link(fs, fs.root, "abs", "/a");
		link(fs, fs.root, "three", "l38");

		struct {
			const char *name;
			unsigned flags;
			std::string want;
		} cases[] = {
			{ "////", 0, "/" },
			{ "/t/a/b/", 0, "/t/a/b" },
			{ "/t/a/f/", 0, std::to_string(-ENOTDIR) },
			{ "/t/a/f", 0, "/t/a/f" },
			{ "/t/a/x", 0, std::to_string(-ENOENT) },
			{ "/t/a/f/x", 0, std::to_string(-ENOTDIR) },
			// ".." at the task's root stays; at a mount's root it leaves the mount.
			{ "/..", 0, "/" },
			{ "/../../t", 0, "/t" },
			{ "/t/..", 0, "/" },
			{ "/t/a/../..", 0, "/" },
			{ "/t/./a/.", 0, "/t/a" },
			// 40 links are followed; the 41st is one too many.
			{ "/t/l1", LOOKUP_FOLLOW, "/t/a" },
			{ "/t/l0", LOOKUP_FOLLOW, std::to_string(-ELOOP) },
			{ "/t/l1/b", 0, "/t/a/b" },
			{ "/t/l0/b", 0, std::to_string(-ELOOP) },
			// Not following the last component stops on the link itself.
			{ "/t/l0", 0, "/t/l0" },
			{ "/t/three/f", 0, "/t/a/f" },
			// An absolute body without a caller root is the task's root: /a is not there.
			{ "/t/abs", LOOKUP_FOLLOW, std::to_string(-ENOENT) },
		};
		for (auto &c : cases)
			EXPECT_EQ(walk(c.name, c.flags), c.want) << c.name;

		// "////" leaves the walk at the root itself.
		struct path parent;
		struct qstr last;
		int type = -1;
		struct filename *n = filename_parent_lookup(AT_FDCWD, getname_kernel("////"), 0, &parent, &last, &type);
		ASSERT_FALSE(IS_ERR(n));
		EXPECT_EQ(type, LAST_ROOT);
		EXPECT_EQ(where(parent), "/");
		path_put(&parent);
		putname(n);

		// One link too many in a walk holding references gives back exactly what it took.
		int before = mnt_get_count(real_mount(m.mnt));
		struct path mp;
		EXPECT_EQ(kern_path_mountpoint(AT_FDCWD, "/t/l0", &mp, LOOKUP_FOLLOW), -ELOOP);
		EXPECT_EQ(kern_path_mountpoint(AT_FDCWD, "/t/l1", &mp, LOOKUP_FOLLOW), 0);
		EXPECT_EQ(mp.dentry, a);
		path_put(&mp);
		EXPECT_EQ(mnt_get_count(real_mount(m.mnt)), before);

		// Under a caller-given root an absolute body jumps to that root.
		struct path got;
		ASSERT_EQ(vfs_path_lookup(fs.root, m.mnt, "abs", LOOKUP_FOLLOW, &got), 0);
		EXPECT_EQ(got.dentry, a);
		path_put(&got);
	});
}

TEST(Walk, StackedMountsShowTheLaterOne)
{
	run_in_task([] {
		root_dir("s");
		mounted first("/s");
		first.fs.add(first.fs.root, "one", S_IFREG | 0644);
		{
			mounted second("/s");
			second.fs.add(second.fs.root, "two", S_IFREG | 0644);
			EXPECT_EQ(walk("/s/two"), "/s/two");
			EXPECT_EQ(walk("/s/one"), std::to_string(-ENOENT));
			struct path p;
			ASSERT_EQ(kern_path("/s", 0, &p), 0);
			EXPECT_EQ(p.mnt, second.mnt);
			path_put(&p);
		}
		// Unmounting the top one shows the one below again.
		EXPECT_EQ(walk("/s/one"), "/s/one");
	});
}

TEST(Walk, SearchPermissionAndProtectedLinks)
{
	run_in_task([] {
		cred_test::boot_once();
		root_dir("p");
		mounted m("/p");
		libtest &fs = m.fs;
		struct dentry *closed = fs.add(fs.root, "closed", S_IFDIR | 0700);
		fs.add(closed, "c", S_IFREG | 0644);
		struct dentry *sticky = fs.add(fs.root, "sticky", S_IFDIR | 01777);
		sticky->d_inode->i_uid = KUIDT_INIT(2000);
		fs.add(fs.root, "target", S_IFREG | 0644);
		link(fs, sticky, "theirs", "/p/target", 3000);
		link(fs, sticky, "owners", "/p/target", 2000);

		cred_test::become(1000, 1000);
		EXPECT_EQ(walk("/p/closed/c"), std::to_string(-EACCES));
		{
			// Searching is reading a directory: CAP_DAC_READ_SEARCH lets it through.
			struct cred *c = prepare_creds();
			cap_raise(c->cap_effective, CAP_DAC_READ_SEARCH);
			commit_creds(c);
			EXPECT_EQ(walk("/p/closed/c"), "/p/closed/c");
		}
		cred_test::become(1000, 1000);
		EXPECT_EQ(walk("/p/sticky/theirs"), "/p/target");
		sysctl_protected_symlinks = 1;
		EXPECT_EQ(walk("/p/sticky/theirs"), std::to_string(-EACCES));
		EXPECT_EQ(walk("/p/sticky/owners"), "/p/target");
		// Only the last component is protected: a link on the way is followed.
		EXPECT_EQ(walk("/p/sticky/theirs", 0), "/p/sticky/theirs");
		sysctl_protected_symlinks = 0;
		cred_test::become(0, 0);
	});
}

TEST(Walk, RevalidationRetries)
{
	run_in_task([] {
		root_dir("r");
		mounted m("/r");
		libtest &fs = m.fs;
		struct dentry *e = add_with_ops(fs, fs.root, "e", S_IFDIR | 0755, &echild_ops);
		fs.add(e, "in", S_IFREG | 0644);
		struct dentry *w = add_with_ops(fs, fs.root, "w", S_IFDIR | 0755, &weak_ops);
		fs.add(w, "x", S_IFDIR | 0755);

		// A file system that must sleep to revalidate still resolves, in ref walk.
		reval_calls = reval_rcu_calls = 0;
		EXPECT_EQ(walk("/r/e/in"), "/r/e/in");
		EXPECT_EQ(reval_rcu_calls.load(), 1);
		EXPECT_EQ(reval_calls.load(), 2);

		// A stale answer at the end of a jump costs exactly one more walk, with LOOKUP_REVAL.
		weak_calls = weak_reval_flag_calls = 0;
		weak_stale_left = 1;
		EXPECT_EQ(walk("/r/w/x/.."), "/r/w");
		EXPECT_EQ(weak_calls.load(), 2);
		EXPECT_EQ(weak_reval_flag_calls.load(), 1);
		// Stale every time: the third attempt's -ESTALE is the answer; no fourth.
		weak_calls = weak_reval_flag_calls = 0;
		weak_stale_left = 100;
		EXPECT_EQ(walk("/r/w/x/.."), std::to_string(-ESTALE));
		EXPECT_EQ(weak_calls.load(), 2);
		// Without a jump the weak check is not asked.
		weak_calls = 0;
		EXPECT_EQ(walk("/r/w"), "/r/w");
		EXPECT_EQ(weak_calls.load(), 0);
		weak_stale_left = 0;
	});
}

// Automount triggers and links share one budget of 40: an automount after 39 links is the
// 40th step and mounts, one after 40 links is the 41st and fails.
std::atomic<int> automounts;
libtest *automount_source;
struct vfsmount *on_demand(struct path *path)
{
	automounts++;
	struct vfsmount *mnt = vfs_create_mount(automount_source->fc);
	if (IS_ERR(mnt))
		return mnt;
	return mntget(mnt); // one for the tree, one for the walk
}
const struct dentry_operations automount_ops = { .d_automount = on_demand };

TEST(Walk, AutomountsShareTheLinkBudget)
{
	run_in_task([] {
		root_dir("am");
		mounted m("/am");
		libtest &fs = m.fs;
		libtest source;
		source.add(source.root, "x", S_IFREG | 0644);
		automount_source = &source;
		add_with_ops(fs, fs.root, "auto", S_IFDIR | 0755, &automount_ops, S_AUTOMOUNT);
		// c1 -> c2 -> ... -> c40 -> auto
		for (int i = 1; i <= 40; i++)
			link(fs, fs.root, ("c" + std::to_string(i)).c_str(), i == 40 ? "auto" : "c" + std::to_string(i + 1));

		automounts = 0;
		EXPECT_EQ(walk("/am/c1/x"), std::to_string(-ELOOP));
		EXPECT_EQ(automounts.load(), 0);
		EXPECT_EQ(walk("/am/c2/x"), "/am/auto/x");
		EXPECT_EQ(automounts.load(), 1);
		// Mounted now: the next walk crosses the mount and triggers nothing.
		EXPECT_EQ(walk("/am/c1/x"), "/am/auto/x");
		EXPECT_EQ(automounts.load(), 1);

		struct path p;
		ASSERT_EQ(kern_path("/am/auto", 0, &p), 0);
		EXPECT_TRUE(p.mnt->mnt_flags & MNT_SHRINKABLE);
		namespace_lock();
		lock_mount_hash();
		mount_umount_tree(real_mount(p.mnt), UMOUNT_SYNC);
		unlock_mount_hash();
		namespace_unlock_release();
		path_put(&p);
	});
}

TEST(Walk, NameLengths)
{
	run_in_task([] {
		cred_test::user_memory um;
		struct {
			size_t len;
			bool inline_;
			int err;
		} cases[] = {
			{ 4063, true, 0 },
			{ 4064, false, 0 },
			{ 4095, false, 0 },
			{ 4096, false, -ENAMETOOLONG },
		};
		for (auto &c : cases) {
			std::string s(c.len, 'n');
			auto u = um.str(s.c_str());
			struct filename *f = getname(u);
			struct filename *k = getname_kernel(s.c_str());
			for (struct filename *n : { f, k }) {
				if (c.err) {
					EXPECT_EQ(PTR_ERR(n), c.err) << c.len;
					continue;
				}
				ASSERT_FALSE(IS_ERR(n)) << c.len;
				EXPECT_EQ(n->name == n->iname, c.inline_) << c.len;
				EXPECT_EQ(strlen(n->name), c.len);
				putname(n);
			}
		}
		auto empty = um.str("");
		EXPECT_EQ(PTR_ERR(getname(empty)), -ENOENT);
		struct filename *e = getname_flags(empty, LOOKUP_EMPTY, nullptr);
		ASSERT_FALSE(IS_ERR(e));
		putname(e);
		EXPECT_EQ(PTR_ERR(getname(um.end<char>())), -EFAULT);
	});
}

TEST(Walk, DescriptorStartsAreRefusedUntilDescriptorsExist)
{
	run_in_task([] {
		struct path p;
		EXPECT_EQ(filename_lookup(3, getname_kernel("x"), 0, &p, nullptr), -EBADF);
		EXPECT_EQ(filename_lookup(3, getname_kernel("/"), 0, &p, nullptr), 0);
		path_put(&p);
	});
}

// --- mounts ---

void mount_type_once()
{
	static bool done;
	if (!done) {
		done = true;
		ASSERT_EQ(register_filesystem(&libtest_fs_type), 0);
	}
}

long user_mount(cred_test::user_memory &um, const char *dir, unsigned long flags, const char *type = "libtest")
{
	return ksys_mount(um.str("none"), um.str(dir), um.str(type), flags, nullptr);
}

TEST(Mounts, MagicFlagsActAsReadOnly)
{
	run_in_task([] {
		mount_type_once();
		cred_test::user_memory um;
		root_dir("ro");
		ASSERT_EQ(user_mount(um, "/ro", 0xC0ED0001UL), 0);
		struct path p;
		ASSERT_EQ(kern_path("/ro", 0, &p), 0);
		EXPECT_TRUE(p.mnt->mnt_flags & MNT_READONLY);
		EXPECT_TRUE(p.mnt->mnt_flags & MNT_RELATIME);
		EXPECT_EQ(mnt_want_write(p.mnt), -EROFS);
		path_put(&p);
		EXPECT_EQ(ksys_umount(um.str("/ro"), 0), 0);
		// Without the magic the high bits are not ignored: MS_NOUSER is refused.
		EXPECT_EQ(user_mount(um, "/ro", 0x80000001UL), -EINVAL);
		EXPECT_EQ(user_mount(um, "/ro", 0, "nosuchfs"), -ENODEV);
	});
}

TEST(Mounts, PropagationToAThreeMemberPeerGroup)
{
	run_in_task([] {
		mount_type_once();
		cred_test::user_memory um;
		root_dir("g1");
		root_dir("g2");
		root_dir("g3");
		ASSERT_EQ(user_mount(um, "/g1", 0), 0);
		ASSERT_EQ(ksys_mount(nullptr, um.str("/g1"), nullptr, MS_SHARED, nullptr), 0);
		ASSERT_EQ(ksys_mount(um.str("/g1"), um.str("/g2"), nullptr, MS_BIND, nullptr), 0);
		ASSERT_EQ(ksys_mount(um.str("/g1"), um.str("/g3"), nullptr, MS_BIND, nullptr), 0);

		struct path g1;
		ASSERT_EQ(kern_path("/g1", 0, &g1), 0);
		// A directory in the shared tree to mount on.
		struct dentry *sub = d_alloc_name(g1.dentry, "sub");
		struct inode *inode = new_inode(g1.dentry->d_sb);
		inode->i_ino = get_next_ino();
		inode->i_mode = S_IFDIR | 0755;
		inode->i_op = &simple_dir_inode_operations;
		d_add(sub, inode);
		dget(sub);

		struct mnt_namespace *ns = current->nsproxy->mnt_ns;
		unsigned before = ns->mounts;
		ASSERT_EQ(user_mount(um, "/g2/sub", 0), 0);
		// The new mount and one copy under each other peer.
		EXPECT_EQ(ns->mounts, before + 3);
		struct path s1, s3;
		ASSERT_EQ(kern_path("/g1/sub", 0, &s1), 0);
		ASSERT_EQ(kern_path("/g3/sub", 0, &s3), 0);
		EXPECT_NE(s1.mnt, g1.mnt);
		EXPECT_NE(s1.mnt, s3.mnt);
		EXPECT_EQ(s1.mnt->mnt_sb, s3.mnt->mnt_sb);
		EXPECT_EQ(real_mount(s1.mnt)->group_id, real_mount(s3.mnt)->group_id);

		// A busy copy holds the whole propagated unmount back.
		EXPECT_EQ(ksys_umount(um.str("/g2/sub"), 0), -EBUSY);
		path_put(&s3);
		path_put(&s1);
		EXPECT_EQ(ksys_umount(um.str("/g2/sub"), 0), 0);
		EXPECT_EQ(ns->mounts, before);
		EXPECT_EQ(walk("/g3/sub"), "/g3/sub");
		EXPECT_EQ(real_mount(g1.mnt)->vfs.mnt_sb, real_mount(g1.mnt)->vfs.mnt_root->d_sb);
		path_put(&g1);
		for (const char *d : { "/g3", "/g2", "/g1" })
			EXPECT_EQ(ksys_umount(um.str(d), MNT_DETACH), 0);
		EXPECT_EQ(ns->mounts, before - 3);
	});
}

TEST(Mounts, MountMaxRefusesARecursiveBindThatWouldExceedIt)
{
	run_in_task([] {
		mount_type_once();
		cred_test::user_memory um;
		root_dir("mm");
		root_dir("mm2");
		struct mnt_namespace *ns = current->nsproxy->mnt_ns;
		ASSERT_EQ(user_mount(um, "/mm", 0), 0);
		struct path p;
		ASSERT_EQ(kern_path("/mm", 0, &p), 0);
		struct dentry *sub = d_alloc_name(p.dentry, "in");
		struct inode *inode = new_inode(p.dentry->d_sb);
		inode->i_ino = get_next_ino();
		inode->i_mode = S_IFDIR | 0755;
		inode->i_op = &simple_dir_inode_operations;
		d_add(sub, inode);
		dget(sub);
		path_put(&p);
		ASSERT_EQ(user_mount(um, "/mm/in", 0), 0);
		// The tree at /mm has two mounts; the namespace holds them plus what it had.
		int saved = sysctl_mount_max;
		sysctl_mount_max = (int)ns->mounts + 1;
		EXPECT_EQ(ksys_mount(um.str("/mm"), um.str("/mm2"), nullptr, MS_BIND | MS_REC, nullptr), -ENOSPC);
		EXPECT_EQ(ns->pending_mounts, 0u);
		sysctl_mount_max = (int)ns->mounts + 2;
		EXPECT_EQ(ksys_mount(um.str("/mm"), um.str("/mm2"), nullptr, MS_BIND | MS_REC, nullptr), 0);
		sysctl_mount_max = saved;
		EXPECT_EQ(walk("/mm2/in"), "/mm2/in");
		for (const char *d : { "/mm2", "/mm" })
			EXPECT_EQ(ksys_umount(um.str(d), MNT_DETACH), 0);
	});
}

TEST(Mounts, ExpiryTakesTwoIdleRequests)
{
	run_in_task([] {
		mount_type_once();
		cred_test::user_memory um;
		root_dir("ex");
		ASSERT_EQ(user_mount(um, "/ex", 0), 0);
		EXPECT_EQ(ksys_umount(um.str("/ex"), MNT_EXPIRE), -EAGAIN);
		// Any use in between clears the mark.
		EXPECT_EQ(walk("/ex"), "/ex");
		struct path p;
		ASSERT_EQ(kern_path("/ex", 0, &p), 0);
		path_put(&p);
		EXPECT_EQ(ksys_umount(um.str("/ex"), MNT_EXPIRE), -EAGAIN);
		EXPECT_EQ(ksys_umount(um.str("/ex"), MNT_EXPIRE), 0);
		EXPECT_EQ(ksys_umount(um.str("/ex"), MNT_EXPIRE | MNT_DETACH), -EINVAL);
		EXPECT_EQ(ksys_umount(um.str("/ex"), 0x10), -EINVAL);
	});
}

// A file system whose per-mount data refuses the options: the mount (and the remount) that
// would carry it fails with the file system's answer instead of existing without it.
std::atomic<bool> refuse_data;
int refusing_update(void *data, struct fs_context *fc) { return refuse_data ? -EINVAL : 0; }
void *make_data() { return kzalloc(16, GFP_KERNEL); }
const struct super_operations data_sops = { .statfs = simple_statfs, .update_mnt_data = refusing_update };
int data_fill_super(struct super_block *sb, struct fs_context *fc)
{
	int err = libtest_fill_super(sb, fc);
	sb->s_op = &data_sops;
	return err;
}
int data_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, data_fill_super); }
const struct fs_context_operations data_context_ops = { .get_tree = data_get_tree };
int data_init_fs_context(struct fs_context *fc)
{
	fc->ops = &data_context_ops;
	return 0;
}
struct file_system_type datafs_type = {
	.name = "datafs",
	.init_fs_context = data_init_fs_context,
	.alloc_mnt_data = make_data,
	.kill_sb = kill_litter_super,
};

TEST(Mounts, PerMountDataTheFileSystemRefusesFailsTheMount)
{
	run_in_task([] {
		cred_test::user_memory um;
		ASSERT_EQ(register_filesystem(&datafs_type), 0);
		root_dir("dm");
		refuse_data = true;
		EXPECT_EQ(user_mount(um, "/dm", 0, "datafs"), -EINVAL);
		EXPECT_EQ(walk("/dm"), "/dm");
		refuse_data = false;
		ASSERT_EQ(user_mount(um, "/dm", 0, "datafs"), 0);
		struct path p;
		ASSERT_EQ(kern_path("/dm", 0, &p), 0);
		EXPECT_NE(p.mnt->data, nullptr);
		EXPECT_NE(p.mnt->mnt_sb->s_root, nullptr);
		refuse_data = true;
		EXPECT_EQ(ksys_mount(nullptr, um.str("/dm"), nullptr, MS_REMOUNT | MS_NOATIME, nullptr), -EINVAL);
		// The refused remount changed no mount flag.
		EXPECT_FALSE(p.mnt->mnt_flags & MNT_NOATIME);
		refuse_data = false;
		EXPECT_EQ(ksys_mount(nullptr, um.str("/dm"), nullptr, MS_REMOUNT | MS_NOATIME, nullptr), 0);
		EXPECT_TRUE(p.mnt->mnt_flags & MNT_NOATIME);
		path_put(&p);
		EXPECT_EQ(ksys_umount(um.str("/dm"), 0), 0);
		EXPECT_EQ(unregister_filesystem(&datafs_type), 0);
	});
}

TEST(Mounts, WriteAccessAgainstReadOnlyTransitions)
{
	run_in_task([] {
		root_dir("wa");
		mounted m("/wa");
		EXPECT_EQ(mnt_want_write(m.mnt), 0);
		EXPECT_EQ(mount_make_readonly(real_mount(m.mnt)), -EBUSY);
		EXPECT_FALSE(m.mnt->mnt_flags & MNT_READONLY);
		mnt_drop_write(m.mnt);
		EXPECT_EQ(mount_make_readonly(real_mount(m.mnt)), 0);
		EXPECT_EQ(mnt_want_write(m.mnt), -EROFS);
		EXPECT_EQ(mnt_clone_write(m.mnt), -EROFS);
	});
}

struct dentry *dentry_at(const char *name)
{
	struct path p;
	EXPECT_EQ(kern_path(name, 0, &p), 0);
	struct dentry *d = p.dentry;
	path_put(&p);
	return d;
}

TEST(Mounts, TimestampWarningForTimesEndingWithinThirtyYears)
{
	run_in_task([] {
		mount_type_once();
		cred_test::user_memory um;
		root_dir("tw");
		ASSERT_EQ(user_mount(um, "/tw", 0), 0);
		struct path p;
		ASSERT_EQ(kern_path("/tw", 0, &p), 0);
		struct super_block *sb = p.mnt->mnt_sb;
		time64_t now = ktime_get_real_seconds();
		const time64_t thirty_years = 946080000;
		struct {
			time64_t time_max;
			unsigned long flags;
			bool warns;
		} cases[] = {
			{now + thirty_years + 100, MS_REMOUNT | MS_BIND, false},
			{now + thirty_years - 100, MS_REMOUNT | MS_BIND, true},
			{now + thirty_years - 100, MS_REMOUNT, true},
			{now + thirty_years - 100, MS_REMOUNT | MS_BIND | MS_RDONLY, false},
		};
		for (auto &c : cases) {
			sb->s_time_max = c.time_max;
			std::string log = captured(
				[&] { EXPECT_EQ(ksys_mount(nullptr, um.str("/tw"), nullptr, c.flags, nullptr), 0); });
			struct tm tm;
			time64_to_tm(c.time_max, 0, &tm);
			char want[160];
			snprintf(want, sizeof(want),
				 "libtest filesystem being remounted at /tw supports timestamps until %04ld (0x%llx)\n",
				 tm.tm_year + 1900, (unsigned long long)c.time_max);
			EXPECT_EQ(count_of(log, want), c.warns ? 1u : 0u) << log;
		}
		// At the boundary itself nothing is said: the times must end before it.
		sb->s_time_max = ktime_get_real_seconds() + thirty_years;
		EXPECT_EQ(count_of(captured([&] {
			ksys_mount(nullptr, um.str("/tw"), nullptr, MS_REMOUNT | MS_BIND, nullptr);
		}), "supports timestamps"), 0u);
		sb->s_time_max = TIME64_MAX;
		path_put(&p);
		EXPECT_EQ(ksys_umount(um.str("/tw"), MNT_DETACH), 0);
	});
}

TEST(Mounts, MoveAndPivotRoot)
{
	run_in_task([] {
		mount_type_once();
		cred_test::user_memory um;
		root_dir("mv1");
		root_dir("mv2");
		ASSERT_EQ(user_mount(um, "/mv1", 0), 0);
		kernel_mkdir(dentry_at("/mv1"), "sub");
		ASSERT_EQ(ksys_mount(um.str("/mv1"), um.str("/mv2"), nullptr, MS_MOVE, nullptr), 0);
		EXPECT_EQ(walk("/mv2/sub"), "/mv2/sub");
		EXPECT_EQ(walk("/mv1/sub"), std::to_string(-ENOENT));
		// Not into itself, and only a mount's root moves.
		EXPECT_EQ(ksys_mount(um.str("/mv2"), um.str("/mv2/sub"), nullptr, MS_MOVE, nullptr), -ELOOP);
		EXPECT_EQ(ksys_mount(um.str("/mv2/sub"), um.str("/mv1"), nullptr, MS_MOVE, nullptr), -EINVAL);

		// pivot_root from a root that is a mount of its own: /pv, with /pv/new on it.
		root_dir("pv");
		ASSERT_EQ(user_mount(um, "/pv", 0), 0);
		kernel_mkdir(dentry_at("/pv"), "new");
		ASSERT_EQ(user_mount(um, "/pv/new", 0), 0);
		kernel_mkdir(dentry_at("/pv/new"), "old");
		struct path saved_root, saved_pwd, pv;
		get_fs_root(current->fs, &saved_root);
		get_fs_pwd(current->fs, &saved_pwd);
		ASSERT_EQ(unshare_fs_struct(), 0);
		ASSERT_EQ(kern_path("/pv", 0, &pv), 0);
		set_fs_root(current->fs, &pv);
		set_fs_pwd(current->fs, &pv);

		EXPECT_EQ(ksys_mount(nullptr, nullptr, nullptr, 0, nullptr), -EFAULT);
		EXPECT_EQ(sys_pivot_root(um.str("/"), um.str("/new/old")), -EBUSY);
		EXPECT_EQ(sys_pivot_root(um.str("/new"), um.str("/new/old")), 0);
		// The old root now hangs below the new one, and root and cwd moved with it.
		struct path r, old;
		get_fs_root(current->fs, &r);
		EXPECT_NE(r.mnt, pv.mnt);
		EXPECT_EQ(r.dentry, r.mnt->mnt_root);
		ASSERT_EQ(kern_path("/old", 0, &old), 0);
		EXPECT_EQ(old.mnt, pv.mnt);
		auto buf = um.alloc<char>(64);
		EXPECT_EQ(sys_getcwd(buf, 64), 2);
		EXPECT_STREQ(buf.k, "/");
		path_put(&old);
		path_put(&r);
		path_put(&pv);

		set_fs_root(current->fs, &saved_root);
		set_fs_pwd(current->fs, &saved_pwd);
		path_put(&saved_root);
		path_put(&saved_pwd);
		EXPECT_EQ(ksys_umount(um.str("/pv"), MNT_DETACH), 0);
		EXPECT_EQ(ksys_umount(um.str("/mv2"), MNT_DETACH), 0);
	});
}

TEST(Walk, LockedParentsPtsAndLinkAccessTimes)
{
	run_in_task([] {
		mount_type_once();
		cred_test::user_memory um;
		root_dir("kpl");
		ASSERT_EQ(user_mount(um, "/kpl", 0), 0);
		struct dentry *dir = dentry_at("/kpl");
		struct dentry *f = kernel_mkdir(dir, "f");

		// kern_path_locked: the entry, positive or not, with its parent locked.
		struct path parent;
		struct dentry *d = kern_path_locked("/kpl/f", &parent);
		ASSERT_FALSE(IS_ERR(d));
		EXPECT_EQ(d, f);
		EXPECT_EQ(parent.dentry, dir);
		EXPECT_FALSE(inode_trylock(dir->d_inode));
		inode_unlock(dir->d_inode);
		dput(d);
		path_put(&parent);
		d = kern_path_locked("/kpl/none", &parent);
		ASSERT_FALSE(IS_ERR(d));
		EXPECT_TRUE(d_is_negative(d));
		inode_unlock(parent.dentry->d_inode);
		dput(d);
		path_put(&parent);
		for (const char *name : { "/", "/kpl/.", "/kpl/f/.." })
			EXPECT_EQ(PTR_ERR(kern_path_locked(name, &parent)), -EINVAL) << name;
		EXPECT_EQ(PTR_ERR(kern_path_locked("/kpl/no/x", &parent)), -ENOENT);

		// path_pts: from an entry to the "pts" beside it and what is mounted there.
		kernel_mkdir(f, "ptmx");
		struct path p;
		ASSERT_EQ(kern_path("/kpl/f/ptmx", 0, &p), 0);
		EXPECT_EQ(path_pts(&p), -ENOENT);
		path_put(&p);
		kernel_mkdir(f, "pts");
		ASSERT_EQ(user_mount(um, "/kpl/f/pts", 0), 0);
		ASSERT_EQ(kern_path("/kpl/f/ptmx", 0, &p), 0);
		struct vfsmount *kpl_mnt = p.mnt;
		ASSERT_EQ(path_pts(&p), 0);
		EXPECT_NE(p.mnt, kpl_mnt);
		EXPECT_EQ(p.dentry, p.mnt->mnt_root);
		path_put(&p);
		EXPECT_EQ(ksys_umount(um.str("/kpl/f/pts"), 0), 0);

		// Following a link reads it, in RCU walk as in reference walk.
		struct dentry *ln = d_alloc_name(dir, "ln");
		struct inode *inode = new_inode(dir->d_sb);
		inode->i_ino = get_next_ino();
		inode->i_mode = S_IFLNK | 0777;
		inode->i_op = &simple_symlink_inode_operations;
		inode->i_link = const_cast<char *>("f");
		d_add(ln, inode);
		// Older than the last change, so the relative rule updates it to now.
		inode->i_atime = { 1000, 0 };
		inode->i_mtime = inode->i_ctime = { 2000, 0 };
		EXPECT_EQ(walk("/kpl/ln"), "/kpl/f");
		struct timespec64 now = current_time(inode);
		EXPECT_EQ(inode->i_atime.tv_sec, now.tv_sec);
		EXPECT_NE(now.tv_sec, 1000);
		// Not on a mount that keeps no access times.
		ASSERT_EQ(ksys_mount(nullptr, um.str("/kpl"), nullptr, MS_REMOUNT | MS_BIND | MS_NOATIME, nullptr), 0);
		inode->i_atime = { 1000, 0 };
		EXPECT_EQ(walk("/kpl/ln"), "/kpl/f");
		EXPECT_EQ(inode->i_atime.tv_sec, 1000);
		EXPECT_EQ(ksys_umount(um.str("/kpl"), MNT_DETACH), 0);
	});
}

TEST(Walk, InodepathEventRecordsWhereTheWalkEnded)
{
	run_in_task([] {
		mount_type_once();
		cred_test::user_memory um;
		root_dir("ip");
		ASSERT_EQ(user_mount(um, "/ip", 0), 0);
		struct dentry *top = dentry_at("/ip");
		kernel_mkdir(top, "new\nline");
		// A path of over 5000 characters, 25 names of 200.
		struct dentry *deep = top;
		std::string long_name(200, 'd');
		for (int i = 0; i < 25; i++)
			deep = kernel_mkdir(deep, long_name.c_str());
		std::string mid(100, 'm');
		kernel_mkdir(top, mid.c_str());

		struct trace_array tr = {};
		struct trace_event_file file = {};
		tr.trace_buf.ring = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
		ASSERT_NE(tr.trace_buf.ring, nullptr);
		file.tr = &tr;
		file.event_call = &event_inodepath;
		if (!event_inodepath.event.type)
			ASSERT_EQ(trace_event_raw_init(&event_inodepath), 0);
		ASSERT_EQ(trace_event_reg(&event_inodepath, TRACE_REG_REGISTER, &file), 0);

		EXPECT_EQ(walk("/ip/new\nline"), "/ip/new\nline");
		EXPECT_EQ(walk(("/ip/" + mid).c_str()), "/ip/" + mid);
		struct path p;
		ASSERT_EQ(kern_path("/ip", 0, &p), 0);
		struct path end;
		ASSERT_EQ(vfs_path_lookup(deep, p.mnt, ".", 0, &end), 0);
		path_put(&end);
		unsigned long ino = deep->d_inode->i_ino, dev = p.mnt->mnt_sb->s_dev;
		path_put(&p);
		trace_event_reg(&event_inodepath, TRACE_REG_UNREGISTER, &file);

		if (list_empty(trace_get_fields(&event_inodepath)))
			ASSERT_EQ(event_inodepath.class_->define_fields(&event_inodepath), 0);
		int path_at = event_field_find(&event_inodepath, "path")->offset;
		int ino_at = event_field_find(&event_inodepath, "ino")->offset;
		int dev_at = event_field_find(&event_inodepath, "dev")->offset;
		// Walks of their own (the mount's lookups) come first; the last four are the test's.
		std::vector<std::string> paths;
		unsigned long last_ino = 0, last_dev = 0;
		// This task runs on CPU 1, whose buffer has its records.
		while (struct ring_buffer_event *e = ring_buffer_consume(tr.trace_buf.ring, 1, nullptr, nullptr)) {
			char *rec = (char *)ring_buffer_event_data(e);
			u32 loc;
			memcpy(&loc, rec + path_at, 4);
			paths.push_back(rec + (loc & 0xffff));
			memcpy(&last_ino, rec + ino_at, sizeof(long));
			memcpy(&last_dev, rec + dev_at, sizeof(long));
		}
		ring_buffer_free(tr.trace_buf.ring);
		ASSERT_GE(paths.size(), 4u);
		size_t n = paths.size();
		EXPECT_EQ(paths[n - 4], "/ip/new\\012line");
		EXPECT_EQ(paths[n - 3], "/ip/" + mid);
		EXPECT_EQ(paths[n - 2], "/ip");
		EXPECT_EQ(paths[n - 1], "error:d_path_name_too_long");
		EXPECT_EQ(last_ino, ino);
		EXPECT_EQ(last_dev, dev);
		EXPECT_EQ(ksys_umount(um.str("/ip"), MNT_DETACH), 0);
	});
}

// --- mount namespaces ---

// Moves the calling task, which owns its namespace set and fs record, into ns.
void enter_ns(struct mnt_namespace *ns)
{
	ASSERT_EQ(mntns_operations.install(current->nsproxy, &ns->ns), 0);
}

// The namespace's mount at name, as its own tree sees it; NULL when the walk fails.
struct mount_node *mount_in(struct mnt_namespace *ns, const char *name)
{
	struct path p;
	if (vfs_path_lookup(ns->root->vfs.mnt_root, &ns->root->vfs, name, 0, &p))
		return nullptr;
	struct mount_node *m = real_mount(p.mnt);
	path_put(&p);
	return m;
}

TEST(Namespaces, CopyOnUnshareHasTheShapeAndKeepsPrivateMountsApart)
{
	run_in_task([] {
		mount_type_once();
		cred_test::user_memory um;
		root_dir("nsa");
		root_dir("nsb");
		ASSERT_EQ(user_mount(um, "/nsa", 0), 0);
		kernel_mkdir(dentry_at("/nsa"), "x");
		ASSERT_EQ(user_mount(um, "/nsb", 0), 0);
		kernel_mkdir(dentry_at("/nsb"), "y");
		ASSERT_EQ(ksys_mount(nullptr, um.str("/nsb"), nullptr, MS_SHARED, nullptr), 0);
		struct mnt_namespace *old = current->nsproxy->mnt_ns;
		get_mnt_ns(old);
		unsigned old_mounts = old->mounts;

		ASSERT_EQ(ksys_unshare(CLONE_NEWNS), 0);
		struct mnt_namespace *ns = current->nsproxy->mnt_ns;
		ASSERT_NE(ns, old);
		EXPECT_FALSE(is_anon_ns(ns));
		EXPECT_EQ(ns->mounts, old_mounts);
		// Root and cwd moved onto the copies; the copies are new mounts of the same trees.
		struct path root;
		get_fs_root(current->fs, &root);
		EXPECT_EQ(real_mount(root.mnt)->ns, ns);
		path_put(&root);
		EXPECT_EQ(real_mount(current->fs->pwd.mnt)->ns, ns);
		struct mount_node *a_old = mount_in(old, "/nsa"), *a_new = mount_in(ns, "/nsa");
		ASSERT_NE(a_new, nullptr);
		EXPECT_NE(a_new, a_old);
		EXPECT_EQ(a_new->vfs.mnt_sb, a_old->vfs.mnt_sb);
		EXPECT_EQ(a_new->ns, ns);
		// The shared mount's copy is its peer, the private one's is not.
		struct mount_node *b_old = mount_in(old, "/nsb"), *b_new = mount_in(ns, "/nsb");
		EXPECT_EQ(b_new->group_id, b_old->group_id);
		EXPECT_TRUE(IS_MNT_SHARED(b_new));
		EXPECT_FALSE(IS_MNT_SHARED(a_new));
		EXPECT_FALSE(IS_MNT_LOCKED(a_new));

		// A mount below the private copy stays in this namespace...
		ASSERT_EQ(user_mount(um, "/nsa/x", 0), 0);
		EXPECT_EQ(ns->mounts, old_mounts + 1);
		EXPECT_EQ(old->mounts, old_mounts);
		EXPECT_EQ(mount_in(old, "/nsa/x"), a_old);
		// ...one below the shared copy reaches the other namespace too.
		ASSERT_EQ(user_mount(um, "/nsb/y", 0), 0);
		EXPECT_EQ(ns->mounts, old_mounts + 2);
		EXPECT_EQ(old->mounts, old_mounts + 1);
		struct mount_node *y_old = mount_in(old, "/nsb/y");
		EXPECT_NE(y_old, b_old);
		EXPECT_EQ(y_old->ns, old);
		// Unmounting propagates back the same way.
		EXPECT_EQ(ksys_umount(um.str("/nsb/y"), 0), 0);
		EXPECT_EQ(old->mounts, old_mounts);

		enter_ns(old);
		EXPECT_EQ(real_mount(current->fs->root.mnt)->ns, old);
		// Anonymous namespaces cannot be entered.
		struct mount_node *lone = mount_clone(a_old, a_old->vfs.mnt_root, CL_PRIVATE);
		ASSERT_FALSE(IS_ERR(lone));
		struct mnt_namespace *anon = create_mnt_ns(&lone->vfs);
		ASSERT_FALSE(IS_ERR(anon));
		EXPECT_TRUE(is_anon_ns(anon));
		EXPECT_EQ(mntns_operations.install(current->nsproxy, &anon->ns), -EINVAL);
		put_mnt_ns(anon);
		for (const char *d : { "/nsb", "/nsa" })
			EXPECT_EQ(ksys_umount(um.str(d), MNT_DETACH), 0);
		put_mnt_ns(old);
	});
}

TEST(Namespaces, ALessPrivilegedCopyIsLockedAndOnlyReceives)
{
	run_in_task([] {
		mount_type_once();
		cred_test::user_memory um;
		root_dir("lk");
		root_dir("lks");
		ASSERT_EQ(user_mount(um, "/lk", MS_RDONLY), 0);
		ASSERT_EQ(user_mount(um, "/lks", 0), 0);
		kernel_mkdir(dentry_at("/lks"), "z");
		ASSERT_EQ(ksys_mount(nullptr, um.str("/lks"), nullptr, MS_SHARED, nullptr), 0);
		struct mnt_namespace *old = current->nsproxy->mnt_ns;
		unsigned old_mounts = old->mounts;

		// A namespace owned by root's child user namespace.
		static struct user_namespace child_ns;
		child_ns.parent = &init_user_ns;
		child_ns.level = 1;
		child_ns.owner = GLOBAL_ROOT_UID;
		// Its namespace counts start unlimited, as a new user namespace's do.
		for (int &limit : child_ns.ucount_max)
			limit = INT_MAX;
		struct mnt_namespace *ns = copy_mnt_ns(CLONE_NEWNS, old, &child_ns, nullptr);
		// Entering a namespace moves root and cwd: this task's must be its own.
		ASSERT_EQ(unshare_fs_struct(), 0);
		ASSERT_FALSE(IS_ERR(ns));
		EXPECT_EQ(ns->user_ns, &child_ns);
		EXPECT_EQ(ns->mounts, old_mounts);
		struct mount_node *lk = mount_in(ns, "/lk"), *lks = mount_in(ns, "/lks");
		EXPECT_TRUE(IS_MNT_LOCKED(lk));
		EXPECT_TRUE(lk->vfs.mnt_flags & MNT_LOCK_READONLY);
		EXPECT_TRUE(lk->vfs.mnt_flags & MNT_LOCK_ATIME);
		EXPECT_TRUE(IS_MNT_LOCKED(ns->root));
		// What was shared arrives as a slave of it.
		EXPECT_FALSE(IS_MNT_SHARED(lks));
		EXPECT_EQ(lks->master, mount_in(old, "/lks"));

		// Mounts made in the first namespace reach the copy; its own do not go back.
		ASSERT_EQ(user_mount(um, "/lks/z", 0), 0);
		EXPECT_EQ(ns->mounts, old_mounts + 1);
		EXPECT_NE(mount_in(ns, "/lks/z"), lks);

		enter_ns(ns);
		// The locked mounts stay where they are: no unmount, and the read-only lock holds.
		EXPECT_EQ(ksys_umount(um.str("/lk"), 0), -EINVAL);
		EXPECT_EQ(ksys_umount(um.str("/lk"), MNT_DETACH), -EINVAL);
		EXPECT_EQ(ksys_mount(nullptr, um.str("/lk"), nullptr, MS_REMOUNT | MS_BIND, nullptr), -EPERM);
		// A mount received later keeps its flags locked but not its place: the copy's
		// owner may take it away, and the first namespace keeps its own.
		struct mount_node *z = mount_in(ns, "/lks/z");
		EXPECT_TRUE(z->vfs.mnt_flags & MNT_LOCK_ATIME);
		EXPECT_FALSE(IS_MNT_LOCKED(z));
		EXPECT_EQ(ksys_umount(um.str("/lks/z"), 0), 0);
		EXPECT_EQ(ns->mounts, old_mounts);
		root_dir("own");
		ASSERT_EQ(user_mount(um, "/own", 0), 0);
		EXPECT_EQ(old->mounts, old_mounts + 1);
		EXPECT_EQ(ksys_umount(um.str("/own"), 0), 0);
		enter_ns(old);

		put_mnt_ns(ns);
		EXPECT_EQ(ksys_umount(um.str("/lks/z"), 0), 0);
		for (const char *d : { "/lks", "/lk" })
			EXPECT_EQ(ksys_umount(um.str(d), MNT_DETACH), 0);
		EXPECT_EQ(old->mounts, old_mounts - 2);
	});
}

TEST(Namespaces, MountSubtreeFindsTheEntryAndDropsTheMount)
{
	run_in_task([] {
		mount_type_once();
		libtest fs;
		struct dentry *dir = fs.add(fs.root, "deep", S_IFDIR | 0755);
		fs.add(dir, "er", S_IFDIR | 0755);
		struct vfsmount *mnt = vfs_create_mount(fs.fc);
		ASSERT_FALSE(IS_ERR(mnt));
		int active = atomic_read(&fs.sb->s_active);
		struct dentry *d = mount_subtree(mnt, "deep/er");
		ASSERT_FALSE(IS_ERR(d));
		EXPECT_STREQ((const char *)d->d_name.name, "er");
		EXPECT_EQ(d->d_sb, fs.sb);
		// The caller's own active reference, with s_umount held for it.
		EXPECT_GT(atomic_read(&fs.sb->s_active), active);
		EXPECT_FALSE(down_read_trylock(&fs.sb->s_umount));
		up_write(&fs.sb->s_umount);
		dput(d);
		deactivate_super(fs.sb);

		mnt = vfs_create_mount(fs.fc);
		EXPECT_EQ(PTR_ERR(mount_subtree(mnt, "deep/none")), -ENOENT);
	});
}

// --- path strings ---

TEST(Getcwd, SizesAndUnreachable)
{
	run_in_task([] {
		cred_test::user_memory um;
		root_dir("cwd");
		mounted m("/cwd");
		struct dentry *d = m.fs.add(m.fs.root, "deep", S_IFDIR | 0755);
		struct path here = { m.mnt, d };
		struct path saved_pwd, saved_root;
		get_fs_pwd(current->fs, &saved_pwd);
		get_fs_root(current->fs, &saved_root);
		// Our own record, so the chroot below touches no other task.
		ASSERT_EQ(unshare_fs_struct(), 0);
		set_fs_pwd(current->fs, &here);

		const std::string want = "/cwd/deep";
		auto buf = um.alloc<char>(64);
		EXPECT_EQ(sys_getcwd(buf, want.size() + 1), (long)want.size() + 1);
		EXPECT_EQ(std::string(buf.k), want);
		EXPECT_EQ(sys_getcwd(buf, want.size()), -ERANGE);
		EXPECT_EQ(sys_getcwd(um.end<char>(), 64), -EFAULT);

		// A root elsewhere: the directory is outside it.
		struct dentry *elsewhere = root_dir("elsewhere");
		struct path newroot = { saved_root.mnt, elsewhere };
		set_fs_root(current->fs, &newroot);
		EXPECT_EQ(sys_getcwd(buf, 64), (long)strlen("(unreachable)/cwd/deep") + 1);
		EXPECT_EQ(std::string(buf.k), "(unreachable)/cwd/deep");

		char small[4];
		EXPECT_EQ(PTR_ERR(d_path(&here, small, 1)), -ENAMETOOLONG);
		EXPECT_EQ(PTR_ERR(dentry_path_raw(d, small, 1)), -ENAMETOOLONG);
		char big[64];
		EXPECT_STREQ(dentry_path_raw(m.fs.root, big, sizeof(big)), "/");
		EXPECT_STREQ(dentry_path_raw(d, big, sizeof(big)), "/deep");

		set_fs_root(current->fs, &saved_root);
		set_fs_pwd(current->fs, &saved_pwd);
		path_put(&saved_pwd);
		path_put(&saved_root);
	});
}

} // namespace
