// Path names as a program writes them, walked over a small tree: directories, a file, links
// (relative, absolute, looping, climbing) and a mount. The first byte chooses the lookup
// flags and the kind of lookup; the rest is the name. Whatever the name, the walk answers
// with a path or one of the walk's errors and gives back every reference it took.
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/workqueue.h>
#include <asm/host.h>
#include "../../fs/mount_internal.h"

namespace {

struct dentry *add(struct dentry *dir, const char *name, umode_t mode, const char *body = nullptr)
{
	struct dentry *d = d_alloc_name(dir, name);
	struct inode *inode = new_inode(dir->d_sb);
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	if (S_ISDIR(mode)) {
		inode->i_op = &simple_dir_inode_operations;
		set_nlink(inode, 2);
	} else if (S_ISLNK(mode)) {
		inode->i_op = &simple_symlink_inode_operations;
		inode->i_link = const_cast<char *>(body);
	}
	d_add(d, inode); // the creation reference pins it, as in an in-memory file system
	return d;
}

struct dentry *tree[16];
int ntree;
struct vfsmount *mounts[2];

void build_tree()
{
	struct path root;
	get_fs_root(current->fs, &root);
	struct dentry *r = root.dentry;
	struct dentry *a = add(r, "a", S_IFDIR | 0755);
	struct dentry *m = add(r, "m", S_IFDIR | 0755);
	tree[ntree++] = r;
	tree[ntree++] = a;
	tree[ntree++] = add(a, "b", S_IFDIR | 0755);
	tree[ntree++] = add(r, "f", S_IFREG | 0644);
	tree[ntree++] = add(r, "l", S_IFLNK | 0777, "a");
	tree[ntree++] = add(r, "loop", S_IFLNK | 0777, "loop");
	tree[ntree++] = add(a, "abs", S_IFLNK | 0777, "/a/b");
	tree[ntree++] = add(a, "up", S_IFLNK | 0777, "../..");
	tree[ntree++] = add(a, "empty", S_IFLNK | 0777, "");
	tree[ntree++] = m;

	// A second instance mounted at /m, with a link that leaves it.
	struct vfsmount *mnt = vfs_kern_mount(get_fs_type("rootfs"), 0, "fuzz", nullptr);
	FUZZ_CHECK(!IS_ERR(mnt));
	struct path at = { root.mnt, m };
	path_get(&at);
	struct mountpoint_entry *mp = mountpoint_lock(&at);
	FUZZ_CHECK(!IS_ERR(mp));
	FUZZ_CHECK(mount_graft(real_mount(mnt), real_mount(at.mnt), mp) == 0);
	mountpoint_unlock(mp);
	path_put(&at);
	tree[ntree++] = add(mnt->mnt_root, "out", S_IFLNK | 0777, "../a");
	tree[ntree++] = mnt->mnt_root;
	mounts[0] = root.mnt;
	mounts[1] = mnt;
	path_put(&root);
}

void counts(int *d, int *m)
{
	for (int i = 0; i < ntree; i++)
		d[i] = (int)d_count(tree[i]);
	for (int i = 0; i < 2; i++)
		m[i] = mnt_get_count(real_mount(mounts[i]));
}

bool allowed(int err)
{
	return err == 0 || err == -ENOENT || err == -ENOTDIR || err == -ELOOP || err == -ENAMETOOLONG;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	host_workqueue_early();
	fuzz::boot_slab();
	fuzz::quiet_console();
	vfs_caches_init();
	build_tree();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 8192)
		return -1;
	const uint8_t which = data[0];
	int d_before[16], m_before[2], d_after[16], m_after[2];
	counts(d_before, m_before);
	fuzz::heap_watch watch;
	{
		fuzz::text_input text(data + 1, size - 1);
		unsigned flags = which & (LOOKUP_FOLLOW | LOOKUP_DIRECTORY | LOOKUP_AUTOMOUNT);
		if (which & 0x80)
			flags |= LOOKUP_EMPTY;
		struct path p;
		int err;
		if (which & 0x40) {
			struct qstr last;
			int type;
			struct filename *n =
				filename_parent_lookup(AT_FDCWD, getname_kernel(text.str()), flags, &p, &last, &type);
			err = IS_ERR(n) ? (int)PTR_ERR(n) : 0;
			if (!err) {
				FUZZ_CHECK(type >= LAST_NORM && type <= LAST_BIND);
				FUZZ_CHECK(type != LAST_NORM || (last.len > 0 && last.len < PATH_MAX));
				path_put(&p);
				putname(n);
			}
		} else if (which & 0x20) {
			err = kern_path_mountpoint(AT_FDCWD, text.str(), &p, flags);
			if (!err)
				path_put(&p);
		} else {
			err = kern_path(text.str(), flags, &p);
			if (!err) {
				FUZZ_CHECK(p.mnt && p.dentry && d_really_is_positive(p.dentry));
				FUZZ_CHECK(!(flags & LOOKUP_DIRECTORY) || d_can_lookup(p.dentry));
				char buf[64];
				char *s = d_path(&p, buf, sizeof(buf));
				FUZZ_CHECK(IS_ERR(s) || (s >= buf && s < buf + sizeof(buf) && s[0] == '/'));
				path_put(&p);
			}
		}
		FUZZ_CHECK_MSG(allowed(err), "err %d", err);
		FUZZ_CHECK(current->nameidata == nullptr);
	}
	// What the walk let go of waits for a grace period: let it end before counting.
	rcu_barrier();
	watch.check();
	counts(d_after, m_after);
	for (int i = 0; i < ntree; i++)
		FUZZ_CHECK_MSG(d_before[i] == d_after[i], "dentry %d count %d -> %d", i, d_before[i], d_after[i]);
	for (int i = 0; i < 2; i++)
		FUZZ_CHECK_MSG(m_before[i] == m_after[i], "mount %d count %d -> %d", i, m_before[i], m_after[i]);
	return 0;
}
