// securityfs: what the create and remove calls make of the tree, the "lsm" file, and the
// integrity layer's directory and per-inode records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../fs/tests/vfs_fixture.h"
#include "../../fs/tests/mount_paths.h"
#include "../integrity/integrity.h"
#include "lsm_fixture.h"

#include <ombri/dcache.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fsnotify.h>
#include <ombri/fsnotify_backend.h>
#include <ombri/kobject.h>
#include <ombri/lsm_hooks.h>
#include <ombri/mount.h>
#include <ombri/securityfs.h>
#include <ombri/slab.h>
#include <ombri/sysfs.h>

using vfs_test::run_in_task;

extern "C" int ksysfs_init(void);
extern "C" struct lsm_info lsm_info_integrity;

namespace {

const struct file_operations no_ops = {};

// The file system with its "lsm" file and the integrity directory, as the boot makes them,
// and a mount of it to look through.
struct securityfs_mount : vfs_test::mount_paths {
	// The order matters: securityfs_init needs kernel_kobj, under which it makes its mount point,
	// and integrity_fs_init puts a directory into the file system that securityfs_init registers.
	// Each object then makes its own mount.
	securityfs_mount()
	{
		// The registration and the tree outlive the object, so they are made once per process; a
		// test has to remove what it creates.
		static bool up;
		if (!up) {
			up = true;
			if (!kernel_kobj)
				EXPECT_EQ(ksysfs_init(), 0);
			EXPECT_EQ(securityfs_init(), 0);
			EXPECT_EQ(integrity_fs_init(), 0);
			struct kernfs_node *kn = sysfs_get_dirent(kernel_kobj->sd, "security");
			EXPECT_NE(kn, nullptr) << "the mount point under /sys/kernel";
			sysfs_put(kn);
		}
		struct file_system_type *type = get_fs_type("securityfs");
		EXPECT_NE(type, nullptr);
		mnt = kern_mount(type);
		put_filesystem(type);
		EXPECT_FALSE(IS_ERR(mnt));
	}
	// Files opened through the mount must be put before this runs, at the end of the test's
	// lambda.
	~securityfs_mount() { kern_unmount(mnt); }
};

TEST(Securityfs, LsmFileAndIntegrityDirectory)
{
	run_in_task([] {
		securityfs_mount m;
		EXPECT_EQ(m.mnt->mnt_sb->s_magic, 0x73636673u);
		std::vector<std::string> root = m.list(".");
		EXPECT_NE(std::find(root.begin(), root.end(), "lsm"), root.end()) << testing::PrintToString(root);
		EXPECT_NE(std::find(root.begin(), root.end(), "integrity"), root.end());
		// The modules that registered hooks: integrity has none.
		EXPECT_EQ(m.read("lsm"), "capability");
		EXPECT_EQ(m.read("lsm", 3), "capability");
		struct file *f = m.open("lsm", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		char buf[16];
		// "capability" is 10 characters, at offsets 0 to 9. So a read at 10 or 11 gives 0 bytes,
		// and one at 9 gives a single byte, the final y, though the buffer holds 16.
		loff_t pos = 10;
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 0) << "at the end";
		pos = 11;
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 0) << "past the end";
		pos = 9;
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 1);
		EXPECT_EQ(buf[0], 'y');
		fput(f);
		EXPECT_EQ(d_inode(m.mnt->mnt_root)->i_mode & S_IFMT, S_IFDIR);
	});
}

TEST(Securityfs, CreateAndRemove)
{
	run_in_task([] {
		securityfs_mount m;
		int data;
		struct inode *root_inode = d_inode(m.mnt->mnt_root);
		unsigned int root_links = root_inode->i_nlink;
		struct dentry *dir = securityfs_create_dir("testdir", nullptr);
		ASSERT_FALSE(IS_ERR(dir));
		// A null parent means the root. The new directory's ".." counts as a link to it, and the
		// directory itself starts at 2, for its name and ".".
		EXPECT_EQ(root_inode->i_nlink, root_links + 1);
		EXPECT_EQ(d_inode(dir)->i_mode, S_IFDIR | 0755);
		EXPECT_EQ(d_inode(dir)->i_nlink, 2u);
		struct dentry *file = securityfs_create_file("file", 0600, dir, &data, &no_ops);
		ASSERT_FALSE(IS_ERR(file));
		struct inode *inode = d_inode(file);
		EXPECT_EQ(inode->i_mode, S_IFREG | 0600);
		EXPECT_EQ(inode->i_private, &data);
		EXPECT_EQ(inode->i_fop, &no_ops);
		EXPECT_EQ(d_inode(dir)->i_nlink, 2u) << "a file adds no link to its directory";
		// Type bits the caller gave are kept; other bits than the permissions are not.
		struct dentry *odd = securityfs_create_file("odd", 0170644 & ~S_IFMT, dir, nullptr, &no_ops);
		ASSERT_FALSE(IS_ERR(odd));
		// 0170644 with the type bits masked off is 0644, so the create call has to supply S_IFREG.
		EXPECT_EQ(d_inode(odd)->i_mode, S_IFREG | 0644);

		// The second create of one name fails and leaves the first in place.
		struct dentry *again = securityfs_create_file("file", 0644, dir, nullptr, &no_ops);
		EXPECT_EQ(PTR_ERR(again), -EEXIST);
		// Newest first.
		EXPECT_EQ(m.list("testdir"), (std::vector<std::string>{"odd", "file"}));
		EXPECT_EQ(d_inode(file), inode);
		EXPECT_EQ(inode->i_mode, S_IFREG | 0600);

		// A link keeps its own copy of the target.
		char target[] = "file";
		struct dentry *link = securityfs_create_symlink("link", dir, target, nullptr);
		ASSERT_FALSE(IS_ERR(link));
		EXPECT_EQ(d_inode(link)->i_mode, S_IFLNK | 0444);
		EXPECT_NE(d_inode(link)->i_link, target);
		target[0] = 'X';
		EXPECT_STREQ(d_inode(link)->i_link, "file");
		EXPECT_EQ(m.readlink("testdir/link"), "file");
		EXPECT_EQ(PTR_ERR(securityfs_create_symlink("link", dir, "other", nullptr)), -EEXIST);

		// A dentry already unhashed only loses its references.
		struct dentry *sub = securityfs_create_dir("sub", dir);
		ASSERT_FALSE(IS_ERR(sub));
		EXPECT_EQ(d_inode(dir)->i_nlink, 3u);
		struct inode *odd_inode = d_inode(odd);
		// The extra reference keeps the inode alive after the remove drops the dentry's, so that
		// i_nlink can still be read. The same is done for file and dir below.
		ihold(odd_inode);
		d_drop(odd);
		securityfs_remove(odd);
		EXPECT_EQ(odd_inode->i_nlink, 1u) << "not unlinked";
		iput(odd_inode);

		securityfs_remove(link);
		securityfs_remove(nullptr);
		// Null and error pointers are ignored, so a caller can pass on the result of a create that
		// failed.
		securityfs_remove((struct dentry *)ERR_PTR(-ENOMEM));
		securityfs_remove(sub);
		EXPECT_EQ(d_inode(dir)->i_nlink, 2u);
		ihold(inode);
		securityfs_remove(file);
		EXPECT_EQ(inode->i_nlink, 0u) << "unlinked";
		iput(inode);
		EXPECT_EQ(m.list("testdir"), (std::vector<std::string>{}));
		struct inode *dir_inode = d_inode(dir);
		ihold(dir_inode);
		// The directory goes last, when it is empty. Its own count falls to 0 and the root loses
		// the link that ".." added.
		securityfs_remove(dir);
		EXPECT_EQ(dir_inode->i_nlink, 0u);
		EXPECT_EQ(root_inode->i_nlink, root_links);
		iput(dir_inode);
	});
}

// A permission listener of the event bus: it refuses reads and opens of what it marks.
int listener_calls;
u32 listener_mask;
// Refuses each event with -EPERM, a value the module hooks never give here, so the caller's result
// tells who answered.
int refuse_access(struct fsnotify_group *, struct inode *, u32 mask, const void *, int, const struct qstr *, u32,
		  struct fsnotify_iter_info *)
{
	listener_calls++;
	listener_mask = mask;
	return -EPERM;
}
// The test allocates its mark with new, so it is freed with delete, once the last reference goes.
void free_listener_mark(struct fsnotify_mark *mark) { delete mark; }
const struct fsnotify_ops listener_ops = {.handle_event = refuse_access, .free_mark = free_listener_mark};

// Both hooks return this, so the test can change the module's verdict without another boot.
int module_answer;
int answer_file_permission(struct file *, int) { return module_answer; }
int answer_file_open(struct file *) { return module_answer; }
struct security_hook_list permission_hooks[] = {
	LSM_HOOK_INIT(file_permission, answer_file_permission),
	LSM_HOOK_INIT(file_open, answer_file_open),
};
lsm_test::test_module gatekeeper("gatekeeper", LSM_ORDER_MUTABLE, 0);
LSM_TEST_INIT(gatekeeper)

TEST(FilePermission, ListenerAnswersAfterTheModules)
{
	run_in_task([] {
		securityfs_mount m;
		// Opened before the mark exists: with it in place the open itself would be refused.
		struct file *f = m.open("lsm", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(security_file_permission(f, MAY_READ), 0) << "nobody listens";

		static bool notify_up;
		if (!notify_up) {
			notify_up = true;
			ASSERT_EQ(fsnotify_init(), 0);
		}
		struct fsnotify_group *group = fsnotify_alloc_group(&listener_ops);
		ASSERT_FALSE(IS_ERR(group));
		auto *mark = new fsnotify_mark();
		fsnotify_init_mark(mark, group);
		// The mask is set before the mark is added, so that the inode starts to report these
		// events with it.
		mark->mask = FS_ACCESS_PERM | FS_OPEN_PERM;
		ASSERT_EQ(fsnotify_add_inode_mark(mark, file_inode(f), 0), 0);
		// Drops the creator's reference; the mark lives on through the one taken when it was
		// attached.
		fsnotify_put_mark(mark);

		listener_calls = 0;
		EXPECT_EQ(security_file_permission(f, MAY_READ), -EPERM);
		EXPECT_EQ(listener_mask & FS_ACCESS_PERM, FS_ACCESS_PERM);
		EXPECT_EQ(security_file_open(f), -EPERM);
		EXPECT_EQ(listener_mask & FS_OPEN_PERM, FS_OPEN_PERM);
		EXPECT_EQ(security_file_permission(f, MAY_WRITE), 0) << "no permission event for a write";
		// One call for the read and one for the open; the write raised none.
		EXPECT_EQ(listener_calls, 2);

		// A module that refuses first: the listener is not asked.
		gatekeeper.info.init = gatekeeper_init;
		gatekeeper.hooks = permission_hooks;
		// Has to match the number of entries in permission_hooks.
		gatekeeper.nhooks = 2;
		lsm_test::boot({lsm_test::capability_module(), gatekeeper.fresh()}, {.lsm = "gatekeeper"});
		module_answer = -EACCES;
		EXPECT_EQ(security_file_permission(f, MAY_READ), -EACCES);
		EXPECT_EQ(security_file_open(f), -EACCES);
		EXPECT_EQ(listener_calls, 2);
		module_answer = 0;
		EXPECT_EQ(security_file_permission(f, MAY_READ), -EPERM);
		EXPECT_EQ(listener_calls, 3);
		lsm_test::restore();

		fsnotify_destroy_group(group);
		// Marks are freed later, from a worker; without the wait free_listener_mark could run
		// after the test has gone on.
		fsnotify_wait_marks_destroyed();
		fput(f);
	});
}

TEST(Integrity, RecordsFollowTheFlag)
{
	// The record cache on the running slab allocator, where freed objects are used again:
	// the integrity module starts once more after it.
	vfs_test::machine_up();
	static struct kmem_cache *boot_cache = integrity_iint_cache_for_test();
	(void)boot_cache;
	// An earlier start may have left a pointer here; null lets the ordering decide again.
	lsm_info_integrity.enabled = nullptr;
	lsm_test::boot({lsm_test::capability_module(), &lsm_info_integrity});
	// Records are keyed by the inode's address and these inodes live on the stack, so each record
	// must be freed before the test returns.
	struct inode a = {}, b = {};
	EXPECT_EQ(integrity_iint_lookup(&a), nullptr);
	struct integrity_iint_cache *iint = integrity_inode_get(&a);
	ASSERT_NE(iint, nullptr);
	EXPECT_EQ(a.i_flags, 1024u) << "S_IMA";
	EXPECT_EQ(integrity_inode_get(&a), iint) << "one record per inode";
	EXPECT_EQ(integrity_iint_lookup(&a), iint);
	EXPECT_EQ(iint->inode, &a);
	for (int status : {(int)iint->file_status, (int)iint->mmap_status, (int)iint->bprm_status,
			   (int)iint->read_status, (int)iint->creds_status, (int)iint->xattr_status})
		EXPECT_EQ(status, 5);
	struct integrity_iint_cache *other = integrity_inode_get(&b);
	ASSERT_NE(other, nullptr);
	EXPECT_NE(other, iint);
	EXPECT_EQ(integrity_iint_lookup(&b), other);

	// Without the flag the tree is never looked at, not even to free.
	a.i_flags = 0;
	EXPECT_EQ(integrity_iint_lookup(&a), nullptr);
	integrity_inode_free(&a);
	// The flag is put back by hand; otherwise the record could not be found or freed, and the tree
	// would keep a pointer to a dead inode.
	a.i_flags = S_IMA;
	EXPECT_EQ(integrity_iint_lookup(&a), iint) << "still there";

	integrity_inode_free(&a);
	EXPECT_EQ(integrity_iint_lookup(&a), nullptr);
	EXPECT_EQ(integrity_iint_lookup(&b), other);

	// Freed records go back fresh: statuses unknown, no digest, counters zero. Records
	// handed out again after a free of many dirtied ones show it.
	constexpr int n = 32;
	struct inode many[n] = {};
	struct integrity_iint_cache *dirty[n];
	for (int i = 0; i < n; i++) {
		dirty[i] = integrity_inode_get(&many[i]);
		ASSERT_NE(dirty[i], nullptr);
		// Each value set here differs from that of a fresh record, so a field that is not reset
		// shows up below.
		dirty[i]->file_status = INTEGRITY_PASS;
		dirty[i]->xattr_status = INTEGRITY_FAIL;
		dirty[i]->version = 7;
		dirty[i]->flags = 3;
		// The record takes over the buffer: the test does not free it itself.
		dirty[i]->digest = kmalloc(32, GFP_KERNEL);
	}
	for (int i = 0; i < n; i++)
		integrity_inode_free(&many[i]);
	struct inode again[n] = {};
	// Counts matches between new records and the addresses of the freed ones. After the free,
	// dirty[] is only compared, never followed.
	int reused = 0;
	for (int i = 0; i < n; i++) {
		struct integrity_iint_cache *r = integrity_inode_get(&again[i]);
		ASSERT_NE(r, nullptr);
		for (int j = 0; j < n; j++)
			reused += r == dirty[j];
		EXPECT_EQ(r->inode, &again[i]);
		EXPECT_EQ(r->file_status, INTEGRITY_UNKNOWN);
		EXPECT_EQ(r->xattr_status, INTEGRITY_UNKNOWN);
		EXPECT_EQ(r->digest, nullptr);
		EXPECT_EQ(r->version, 0u);
		EXPECT_EQ(r->flags, 0u);
	}
	EXPECT_GT(reused, 0) << "no freed record came back: nothing was shown";
	for (int i = 0; i < n; i++)
		integrity_inode_free(&again[i]);
	integrity_inode_free(&b);
	EXPECT_EQ(integrity_iint_lookup(&b), nullptr);
}

TEST(Integrity, AuditOption)
{
	// "7" turns the flag on just as "1" does. Text that is no number leaves it as it was, which is
	// why "x" is tried from both starting values.
	struct {
		const char *text;
		bool before, after;
	} cases[] = {{"1", false, true}, {"0", true, false}, {"7", false, true}, {"x", true, true}, {"x", false, false}};
	for (const auto &c : cases) {
		char buf[8];
		snprintf(buf, sizeof(buf), "%s", c.text);
		integrity_audit_verbose = c.before;
		// The return is 1 even for "x", which changes nothing.
		EXPECT_EQ(integrity_audit_setup(buf), 1);
		EXPECT_EQ(integrity_audit_verbose, c.after) << c.text;
	}
	integrity_audit_verbose = false;
}

} // namespace
