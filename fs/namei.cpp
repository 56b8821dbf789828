// Path-name lookup. A walk first runs without references or locks (RCU walk), validating
// what it read by sequence counts, and drops to a walk with references (ref walk) the
// moment something cannot be validated; a lookup whose file system reports a stale entry is
// walked once more with revalidation forced.
#include <ombri/audit.h>
#include <ombri/namei.h>

#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/filelock.h>
#include <ombri/fsnotify.h>
#include <ombri/mount.h>
#include <ombri/user_namespace.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>

#include "namei_internal.h"
#include "mount_internal.h"
#include "open_internal.h"

#define TRACE_EVENT_CREATE
#include <trace/events/namei.h>

// Resolves path names to a mount and entry, and opens or creates the file a name leads to. An
// entry point wraps the name in a filename, sets up a nameidata as the task's current walk and
// runs it up to three times: under RCU, with references after -ECHILD, and with forced
// revalidation after -ESTALE. Each run goes from walk_start through walk_components, which stops
// before the last component, to a handler for that component, which may return a link body to walk
// next. Position, root, link stack and flags live in the nameidata; walk_release must end each
// run, because it drops either the RCU read lock or the references taken.
int sysctl_protected_symlinks;
int sysctl_protected_hardlinks;
// For FIFOs and regular files, 0 turns the sticky-directory check off, 1 covers world-writable
// directories and 2 adds group-writable ones. See open_sticky_create_check.
int sysctl_protected_fifos;
int sysctl_protected_regular;

// STEP_FOLLOW follows a link even without LOOKUP_FOLLOW. STEP_MORE says that text remains after
// this component, so the link whose body is being walked must stay on the stack.
#define STEP_FOLLOW 1
#define STEP_MORE 2

// --- names ---

struct filename *getname_flags(const char __user *filename, int flags, int *empty)
{
	struct filename *result;
	char *kname;
	long len;

	// A call that looks the same user name up twice records it once.
	result = audit_reusename(filename);
	if (result)
		return result;
	result = (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (unlikely(!result))
		return (struct filename *)ERR_PTR(-ENOMEM);
	kname = (char *)result->iname;
	result->name = kname;
	// The first try copies into the room behind the header. A result of exactly EMBEDDED_NAME_MAX
	// means no terminator was found within it, so the name has to be read again into a larger
	// space.
	len = strncpy_from_user(kname, filename, EMBEDDED_NAME_MAX);
	if (unlikely(len < 0)) {
		kmem_cache_free(names_cachep, result);
		return (struct filename *)ERR_PTR(len);
	}
	// Too long for the inline room: the whole object becomes the text, the header moves out.
	if (unlikely(len == EMBEDDED_NAME_MAX)) {
		// Room for the header and one byte of iname, so that iname still has an address of its
		// own. putname tells the two layouts apart by whether name points at it.
		const size_t size = __builtin_offsetof(struct filename, iname[1]);
		kname = (char *)result;
		result = (struct filename *)kzalloc(size, GFP_KERNEL);
		if (unlikely(!result)) {
			kmem_cache_free(names_cachep, kname);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		result->name = kname;
		len = strncpy_from_user(kname, filename, PATH_MAX);
		if (unlikely(len < 0)) {
			kmem_cache_free(names_cachep, kname);
			kfree(result);
			return (struct filename *)ERR_PTR(len);
		}
		if (unlikely(len == PATH_MAX)) {
			kmem_cache_free(names_cachep, kname);
			kfree(result);
			return (struct filename *)ERR_PTR(-ENAMETOOLONG);
		}
	}
	result->refcnt = 1;
	// An empty name is reported through *empty even when it is then refused with -ENOENT, so a
	// caller can tell it from a missing file.
	if (unlikely(!len)) {
		if (empty)
			*empty = 1;
		if (!(flags & LOOKUP_EMPTY)) {
			putname(result);
			return (struct filename *)ERR_PTR(-ENOENT);
		}
	}
	result->uptr = filename;
	result->aname = NULL;
	__audit_getname(result);
	return result;
}

struct filename *getname(const char __user *filename) { return getname_flags(filename, 0, NULL); }

// Builds the same two layouts as getname_flags so that putname can free either. len counts the
// terminator, so a text of PATH_MAX - 1 characters is the longest accepted.
struct filename *getname_kernel(const char *filename)
{
	struct filename *result;
	size_t len = strlen(filename) + 1;

	result = (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (unlikely(!result))
		return (struct filename *)ERR_PTR(-ENOMEM);
	if (len <= EMBEDDED_NAME_MAX) {
		result->name = (char *)result->iname;
	} else if (len <= PATH_MAX) {
		const size_t size = __builtin_offsetof(struct filename, iname[1]);
		struct filename *tmp = (struct filename *)kzalloc(size, GFP_KERNEL);
		if (unlikely(!tmp)) {
			kmem_cache_free(names_cachep, result);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		tmp->name = (char *)result;
		result = tmp;
	} else {
		kmem_cache_free(names_cachep, result);
		return (struct filename *)ERR_PTR(-ENAMETOOLONG);
	}
	memcpy((char *)result->name, filename, len);
	result->uptr = NULL;
	result->aname = NULL;
	result->refcnt = 1;
	return result;
}

// Frees on the last reference. When the text lies outside the header, it occupies the names_cachep
// object and the header came from kzalloc, so each goes back to its own allocator.
void putname(struct filename *name)
{
	BUG_ON(name->refcnt <= 0);
	if (--name->refcnt > 0)
		return;
	if (name->name != name->iname) {
		kmem_cache_free(names_cachep, (void *)name->name);
		kfree(name);
	} else {
		kmem_cache_free(names_cachep, name);
	}
}

// --- walk contexts ---

static void set_nameidata(struct nameidata *p, int dfd, struct filename *name)
{
	struct nameidata *old = current->nameidata;

	// Links start out in the inline slots; walk_push_link moves them to the heap when they run
	// out. nd->root is left untouched here, since callers that supply a root fill it in
	// beforehand.
	p->link_stack = p->link_inline;
	p->start_dfd = dfd;
	p->fname = name;
	p->link_depth = 0;
	p->outer = old;
	// Walks nested through link bodies and file systems share one link budget.
	p->links_followed = old ? old->links_followed : 0;
	current->nameidata = p;
}

// Hands the link count back to the outer walk, so links followed by a nested walk still count
// against its budget, and frees the stack if it moved to the heap.
static void restore_nameidata(void)
{
	struct nameidata *now = current->nameidata, *old = now->outer;

	current->nameidata = old;
	if (old)
		old->links_followed = now->links_followed;
	if (now->link_stack != now->link_inline)
		kfree(now->link_stack);
}

// A mount showing its whole file system contains every entry of it, so the ancestor walk is needed
// only for a mount of a subtree or a file system with several roots.
static bool path_within_mount(struct vfsmount *mnt, struct dentry *dentry)
{
	struct super_block *sb = mnt->mnt_sb;

	if (mnt->mnt_root == sb->s_root && !(sb->s_iflags & SB_I_MULTIROOT))
		return true;
	return is_subdir(dentry, mnt->mnt_root);
}

// Frees the link bodies, newest first. Clearing each call afterwards lets walk_release run this
// again after a failed pin has already done so.
static void drop_links(struct nameidata *nd)
{
	int i = (int)nd->link_depth;
	while (i--) {
		struct walk_link *last = nd->link_stack + i;
		do_delayed_call(&last->done);
		clear_delayed_call(&last->done);
	}
}

// Ends a run. In RCU walk nothing was referenced and only the read lock is dropped. Otherwise each
// path on the link stack, the position and a grabbed root are put; members cleared earlier mark
// references that were not taken.
static void walk_release(struct nameidata *nd)
{
	drop_links(nd);
	if (!(nd->flags & LOOKUP_RCU)) {
		path_put(&nd->position);
		for (u32 i = 0; i < nd->link_depth; i++)
			path_put(&nd->link_stack[i].link);
		if (nd->flags & LOOKUP_ROOT_GRABBED) {
			path_put(&nd->root);
			nd->flags &= ~LOOKUP_ROOT_GRABBED;
		}
	} else {
		nd->flags &= ~LOOKUP_RCU;
		rcu_read_unlock();
	}
	nd->link_depth = 0;
}

// Turns a path seen under RCU into a referenced one. False: what could not be pinned is
// cleared, so the release step drops only references that were taken.
static bool pin_path(struct nameidata *nd, struct path *path, unsigned seq)
{
	int res = mount_pin_rcu(path->mnt, nd->mount_seq);
	if (unlikely(res)) {
		// A positive result leaves no mount reference behind, so mnt is cleared as well. After a
		// negative one mnt stays set, because walk_release still has a reference to drop.
		if (res > 0)
			path->mnt = NULL;
		path->dentry = NULL;
		return false;
	}
	if (unlikely(!lockref_get_not_dead(&path->dentry->d_lockref))) {
		path->dentry = NULL;
		return false;
	}
	// Both references are held by now, so a changed sequence count reports failure but leaves the
	// path filled in for walk_release to put.
	return !read_seqcount_retry(&path->dentry->d_seq, seq);
}

static bool walk_pin_links(struct nameidata *nd)
{
	for (int i = 0; i < (int)nd->link_depth; i++) {
		struct walk_link *last = nd->link_stack + i;
		if (unlikely(!pin_path(nd, &last->link, last->seq))) {
			drop_links(nd);
			// The depth is cut to the entries that were tried, including the one that failed
			// half-way. With three links and a failure at index 1 it becomes 2, so walk_release
			// leaves the untouched third link alone.
			nd->link_depth = (u32)i + 1;
			return false;
		}
	}
	return true;
}

// A root passed in under LOOKUP_ROOT belongs to the caller and is not pinned. The grabbed flag is
// set before the attempt, so that a half-pinned root is still released.
static bool pin_root(struct nameidata *nd)
{
	if (!nd->root.mnt || (nd->flags & LOOKUP_ROOT))
		return true;
	nd->flags |= LOOKUP_ROOT_GRABBED;
	return pin_path(nd, &nd->root, nd->root_seq_snap);
}

// Turns the whole walk into one holding references: links, position, then root. The RCU flag goes
// first, so after a failure walk_release takes the reference branch and does not unlock RCU a
// second time. A false return has to end the run, normally with -ECHILD.
static bool walk_leave_rcu(struct nameidata *nd)
{
	BUG_ON(!(nd->flags & LOOKUP_RCU));
	nd->flags &= ~LOOKUP_RCU;
	if (unlikely(!walk_pin_links(nd)))
		goto out1;
	if (unlikely(!pin_path(nd, &nd->position, nd->position_seq)))
		goto out;
	if (unlikely(!pin_root(nd)))
		goto out;
	rcu_read_unlock();
	return true;
// The links failed before the position was pinned, so it is cleared to keep walk_release from
// putting references that were not taken.
out1:
	nd->position.mnt = NULL;
	nd->position.dentry = NULL;
out:
	if (!(nd->flags & LOOKUP_ROOT_GRABBED) && !(nd->flags & LOOKUP_ROOT))
		nd->root.mnt = NULL;
	rcu_read_unlock();
	return false;
}

// The same, also pinning a child just found (with its snapshot) under the position.
static bool walk_leave_rcu_child(struct nameidata *nd, struct dentry *dentry, unsigned seq)
{
	BUG_ON(!(nd->flags & LOOKUP_RCU));
	nd->flags &= ~LOOKUP_RCU;
	if (unlikely(!walk_pin_links(nd)))
		goto out2;
	{
		// The position is pinned piece by piece here, since its sequence count is checked last,
		// after the child's. The labels below clear exactly what had not been referenced when a
		// step failed.
		int res = mount_pin_rcu(nd->position.mnt, nd->mount_seq);
		if (unlikely(res)) {
			if (res > 0)
				goto out2;
			goto out1;
		}
	}
	if (unlikely(!lockref_get_not_dead(&nd->position.dentry->d_lockref)))
		goto out1;
	if (unlikely(!pin_root(nd)))
		goto out;
	if (unlikely(!lockref_get_not_dead(&dentry->d_lockref)))
		goto out;
	if (unlikely(read_seqcount_retry(&dentry->d_seq, seq)))
		goto out_dput;
	// The parent must not have moved since the child was found under it.
	if (unlikely(read_seqcount_retry(&nd->position.dentry->d_seq, nd->position_seq)))
		goto out_dput;
	rcu_read_unlock();
	return true;
out2:
	nd->position.mnt = NULL;
out1:
	nd->position.dentry = NULL;
out:
	if (!(nd->flags & LOOKUP_ROOT_GRABBED) && !(nd->flags & LOOKUP_ROOT))
		nd->root.mnt = NULL;
	rcu_read_unlock();
	return false;
out_dput:
	// The child's reference is dropped after leaving the RCU section, because dput may sleep.
	rcu_read_unlock();
	dput(dentry);
	return false;
}

// Positive means valid, 0 stale and negative an error; in RCU walk -ECHILD asks for a retry with
// references. An entry without the hook counts as valid.
static int dentry_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (unlikely(dentry->d_flags & DCACHE_OP_REVALIDATE))
		return dentry->d_op->d_revalidate(dentry, flags);
	return 1;
}

// The final position as the "inodepath" event shows it: tried in the stack buffer first,
// then in doubling heap buffers up to a page's worth.
static void walk_trace_inodepath(struct nameidata *nd)
{
	constexpr size_t first_size = 64, last_size = 4096;
	char stack_buf[first_size];
	char *buf = stack_buf, *heap = NULL;
	const char *text;
	size_t size = first_size;

	for (;;) {
		// Sizes run 64, 128 and so on up to 4096, seven tries at most. d_path puts the text at the
		// buffer's end and mangle_path escapes newlines while moving it to the start; if the
		// escaped text does not fit, the buffer is doubled just as for a path that is too long.
		char *p = d_path(&nd->position, buf, (int)size);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, "\n");
			if (end) {
				*end = '\0';
				text = buf;
				break;
			}
		} else if (PTR_ERR(p) != -ENAMETOOLONG) {
			snprintf(stack_buf, sizeof(stack_buf), "error:d_path_failed_%lu", (unsigned long)-PTR_ERR(p));
			text = stack_buf;
			break;
		}
		if (size >= last_size) {
			text = "error:d_path_name_too_long";
			break;
		}
		size *= 2;
		kfree(heap);
		heap = (char *)kmalloc(size, GFP_KERNEL);
		if (!heap) {
			text = "error:buf_alloc_failed";
			break;
		}
		buf = heap;
	}
	trace_inodepath(nd->position.dentry->d_inode, text);
	kfree(heap);
}

static int walk_finish_trace(struct nameidata *nd, int status)
{
	if (!status && trace_inodepath_enabled() && nd->position.dentry->d_inode)
		walk_trace_inodepath(nd);
	return status;
}

static int walk_finish_checks(struct nameidata *nd);

static int walk_finish(struct nameidata *nd) { return walk_finish_trace(nd, walk_finish_checks(nd)); }

// Closes a successful walk: afterwards the position holds references. The final entry gets a weak
// revalidation only if it was reached by a jump, such as a root, "..", a mount crossing or a
// jumping link, because an ordinary component was revalidated when it was looked up.
static int walk_finish_checks(struct nameidata *nd)
{
	struct dentry *dentry = nd->position.dentry;
	int status;

	if (nd->flags & LOOKUP_RCU) {
		// The root is of no more use, and clearing it makes pin_root skip it. A caller's root must
		// survive, since a retry starts from it again.
		if (!(nd->flags & LOOKUP_ROOT))
			nd->root.mnt = NULL;
		if (unlikely(!walk_leave_rcu(nd)))
			return -ECHILD;
	}
	if (likely(!(nd->flags & LOOKUP_JUMPED)))
		return 0;
	if (likely(!(dentry->d_flags & DCACHE_OP_WEAK_REVALIDATE)))
		return 0;
	status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
	if (status > 0)
		return 0;
	if (!status)
		status = -ESTALE;
	return status;
}

static int set_root(struct nameidata *nd)
{
	struct fs_struct *fs = current->fs;

	if (nd->flags & LOOKUP_RCU) {
		unsigned seq;
		// Repeats until the root and the snapshot of its entry were read without a change to fs in
		// between, so the two belong together.
		do {
			seq = read_seqcount_begin(&fs->seq);
			nd->root = fs->root;
			nd->root_seq_snap = read_seqcount_begin(&nd->root.dentry->d_seq);
		} while (read_seqcount_retry(&fs->seq, seq));
	} else {
		get_fs_root(fs, &nd->root);
		nd->flags |= LOOKUP_ROOT_GRABBED;
	}
	return 0;
}

// Moves the position to the root already in nd->root. In RCU walk the root's earlier snapshot is
// reused and must still hold; in ref walk the old position is put and the root gains a second
// reference for its new role.
static int walk_jump_root(struct nameidata *nd)
{
	if (nd->flags & LOOKUP_RCU) {
		struct dentry *d;
		nd->position = nd->root;
		d = nd->position.dentry;
		nd->position_inode = d->d_inode;
		nd->position_seq = nd->root_seq_snap;
		if (unlikely(read_seqcount_retry(&d->d_seq, nd->position_seq)))
			return -ECHILD;
	} else {
		path_put(&nd->position);
		nd->position = nd->root;
		path_get(&nd->position);
		nd->position_inode = nd->position.dentry->d_inode;
	}
	nd->flags |= LOOKUP_JUMPED;
	return 0;
}

// Called from a file system's get_link to move the walk straight to a path. It takes over the
// caller's references in *path and puts the old position, so the walk must already hold
// references.
void nd_jump_link(struct path *path)
{
	struct nameidata *nd = current->nameidata;

	path_put(&nd->position);
	nd->position = *path;
	nd->position_inode = nd->position.dentry->d_inode;
	nd->flags |= LOOKUP_JUMPED;
}

static void put_link(struct nameidata *nd)
{
	struct walk_link *last = nd->link_stack + --nd->link_depth;

	do_delayed_call(&last->done);
	if (!(nd->flags & LOOKUP_RCU))
		path_put(&last->link);
}

// --- permissions on the way ---

static int may_lookup(struct nameidata *nd)
{
	if (nd->flags & LOOKUP_RCU) {
		// Asks without blocking first. Only -ECHILD, meaning the answer needs sleeping, leads to
		// leaving RCU walk and asking again; a real refusal is returned at once.
		int err = inode_permission(nd->position_inode, MAY_EXEC | MAY_NOT_BLOCK);
		if (err != -ECHILD)
			return err;
		if (unlikely(!walk_leave_rcu(nd)))
			return -ECHILD;
	}
	return inode_permission(nd->position_inode, MAY_EXEC);
}

// With the protection on, a link in a sticky, world-writable directory is followed only if the
// walker owns it or the directory's owner does. A refusal seen in RCU walk becomes -ECHILD, so
// that the walk with references gives the verdict.
static int walk_may_follow_link(struct nameidata *nd)
{
	const struct inode *inode, *parent;
	kuid_t puid;

	if (!sysctl_protected_symlinks)
		return 0;
	inode = nd->link_target_inode;
	if (uid_eq(current_cred()->fsuid, inode->i_uid))
		return 0;
	parent = nd->position_inode;
	if ((parent->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
		return 0;
	puid = parent->i_uid;
	if (uid_valid(puid) && uid_eq(puid, inode->i_uid))
		return 0;
	if (nd->flags & LOOKUP_RCU)
		return -ECHILD;
	return -EACCES;
}

// --- mounts and managed entries ---

static int walk_trigger_automount(struct path *path, struct nameidata *nd, unsigned *need_mntput)
{
	struct vfsmount *mnt;
	int err;

	if (!path->dentry->d_op || !path->dentry->d_op->d_automount)
		return -EREMOTE;
	// A plain look at the entry (a stat) does not mount; only walking on or opening does.
	if (!(nd->flags & (LOOKUP_PARENT | LOOKUP_DIRECTORY | LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_AUTOMOUNT)) &&
	    path->dentry->d_inode)
		return -EISDIR;
	// The same budget as links: the 41st of either is one too many.
	if (++nd->links_followed > MAXSYMLINKS)
		return -ELOOP;
	mnt = path->dentry->d_op->d_automount(path);
	if (IS_ERR(mnt)) {
		// While more components follow, -EISDIR from the file system cannot mean "stop here and
		// use this directory", so it becomes -EREMOTE.
		if (PTR_ERR(mnt) == -EISDIR && (nd->flags & LOOKUP_PARENT))
			return -EREMOTE;
		return (int)PTR_ERR(mnt);
	}
	if (!mnt)
		return 0;
	// Gives path->mnt a reference of its own before trying to mount, so that the path_put after
	// success drops one that path really holds.
	if (!*need_mntput) {
		mntget(path->mnt);
		*need_mntput = 1;
	}
	err = mount_finish_automount(mnt, path);
	switch (err) {
	// Something was mounted here in the meantime. Returning 0 makes walk_cross_managed loop and
	// look up that mount.
	case -EBUSY:
		return 0;
	case 0:
		path_put(path);
		path->mnt = mnt;
		path->dentry = dget(mnt->mnt_root);
		return 0;
	default:
		return err;
	}
}

// Crosses mounts, transit managers and automount points in ref walk. Returns 1 (at the
// final place) or an error; on error the path is released.
static int walk_cross_managed(struct path *path, struct nameidata *nd)
{
	struct vfsmount *mnt = path->mnt;
	unsigned managed;
	// Tells whether path->mnt holds its own reference or borrows the one of the walk's position. A
	// borrowed one must not be put when a mount is crossed.
	unsigned need_mntput = 0;
	bool jumped = false;
	int ret = 0;

	while ((managed = __atomic_load_n(&path->dentry->d_flags, __ATOMIC_ACQUIRE)) & DCACHE_MANAGED_DENTRY) {
		if (managed & DCACHE_MANAGE_TRANSIT) {
			BUG_ON(!path->dentry->d_op);
			BUG_ON(!path->dentry->d_op->d_manage);
			ret = path->dentry->d_op->d_manage(path, false);
			if (ret < 0)
				break;
		}
		if (managed & DCACHE_MOUNTED) {
			struct vfsmount *mounted = mount_lookup_child(path);
			if (mounted) {
				dput(path->dentry);
				if (need_mntput)
					mntput(path->mnt);
				path->mnt = mounted;
				path->dentry = dget(mounted->mnt_root);
				need_mntput = 1;
				jumped = true;
				continue;
			}
		}
		// Reached when nothing is mounted here yet. After a successful trigger the loop starts
		// again, because the new mount's root may itself be covered.
		if (managed & DCACHE_NEED_AUTOMOUNT) {
			ret = walk_trigger_automount(path, nd, &need_mntput);
			if (ret < 0)
				break;
			jumped = true;
			continue;
		}
		break;
	}
	// Back on the starting mount with an extra reference taken for the automount: it is dropped,
	// as callers expect this mount to be borrowed.
	if (need_mntput && path->mnt == mnt)
		mntput(path->mnt);
	// -EISDIR from d_manage or the automount step means to stay on the entry itself, which counts
	// as success.
	if (ret == -EISDIR || !ret)
		ret = 1;
	if (jumped)
		nd->flags |= LOOKUP_JUMPED;
	if (unlikely(ret < 0)) {
		// The caller's references on the starting point stay with the caller.
		dput(path->dentry);
		if (path->mnt != nd->position.mnt)
			mntput(path->mnt);
	}
	return ret;
}

// The lockless version of walk_cross_managed. False means the crossing could not be finished under
// RCU, for instance because an automount is due; the callers then pin what they have and repeat it
// with references.
static bool walk_cross_mounts_rcu(struct nameidata *nd, struct path *path, struct inode **inode, unsigned *seqp)
{
	for (;;) {
		unsigned flags = READ_ONCE(path->dentry->d_flags);
		if (unlikely(flags & DCACHE_MANAGE_TRANSIT)) {
			int res = path->dentry->d_op->d_manage(path, true);
			if (res)
				return res == -EISDIR;
		}
		if (!(flags & DCACHE_MOUNTED))
			return !(flags & DCACHE_NEED_AUTOMOUNT);
		struct mount_node *mounted = mount_hash_find(path->mnt, path->dentry);
		if (!mounted)
			break;
		path->mnt = &mounted->vfs;
		path->dentry = mounted->vfs.mnt_root;
		nd->flags |= LOOKUP_JUMPED;
		*seqp = read_seqcount_begin(&path->dentry->d_seq);
		*inode = path->dentry->d_inode;
	}
	// A flagged entry without a mount in the hash may just be a mount changing meanwhile, so the
	// miss counts only if mount_seqlock has not moved since the walk began.
	return !read_seqretry(&mount_seqlock, nd->mount_seq) && !(path->dentry->d_flags & DCACHE_NEED_AUTOMOUNT);
}

// Goes down through stacked mounts to the topmost root, without automounts or d_manage. path must
// own both references, since each step puts them.
static void walk_descend_mounts(struct path *path)
{
	while (d_mountpoint(path->dentry)) {
		struct vfsmount *mounted = mount_lookup_child(path);
		if (!mounted)
			break;
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
	}
}

int follow_up(struct path *path)
{
	struct mount_node *mnt = real_mount(path->mnt);
	struct mount_node *parent;
	struct dentry *mountpoint;

	// The parent and mount point are read and referenced under the lock, so neither can go away
	// between the two. The old references are dropped after unlocking. A return of 0 means the
	// mount has no parent and path is unchanged.
	lock_mount_hash_excl();
	parent = mnt->parent;
	if (parent == mnt) {
		unlock_mount_hash_excl();
		return 0;
	}
	mntget(&parent->vfs);
	mountpoint = dget(mnt->mountpoint_dentry);
	unlock_mount_hash_excl();
	dput(path->dentry);
	path->dentry = mountpoint;
	mntput(path->mnt);
	path->mnt = &parent->vfs;
	return 1;
}

int follow_down_one(struct path *path)
{
	struct vfsmount *mounted = mount_lookup_child(path);

	if (mounted) {
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
		return 1;
	}
	return 0;
}

// Crosses every mount stacked on path and honours d_manage, where -EISDIR means to stay here. An
// automount point with nothing mounted on it ends the loop without being triggered.
int follow_down(struct path *path)
{
	unsigned managed;
	int ret;

	while ((managed = READ_ONCE(path->dentry->d_flags)) & DCACHE_MANAGED_DENTRY) {
		if (managed & DCACHE_MANAGE_TRANSIT) {
			BUG_ON(!path->dentry->d_op || !path->dentry->d_op->d_manage);
			ret = path->dentry->d_op->d_manage(path, false);
			if (ret < 0)
				return ret == -EISDIR ? 0 : ret;
		}
		if (managed & DCACHE_MOUNTED) {
			struct vfsmount *mounted = mount_lookup_child(path);
			if (!mounted)
				break;
			dput(path->dentry);
			mntput(path->mnt);
			path->mnt = mounted;
			path->dentry = dget(mounted->mnt_root);
			continue;
		}
		break;
	}
	return 0;
}

// --- dots ---

static int walk_dotdot_rcu(struct nameidata *nd)
{
	struct inode *inode = nd->position_inode;

	while (1) {
		// ".." at the walk's root stays there, which keeps a walk with a given root, or in a
		// changed root, from climbing above it.
		if (path_equal(&nd->position, &nd->root))
			break;
		if (nd->position.dentry != nd->position.mnt->mnt_root) {
			struct dentry *old = nd->position.dentry;
			struct dentry *parent = old->d_parent;
			unsigned seq;

			inode = parent->d_inode;
			// The parent's snapshot is taken before the child's count is rechecked, so the parent
			// link was still current when the snapshot began. The other order would leave a gap
			// for a rename.
			seq = read_seqcount_begin(&parent->d_seq);
			if (unlikely(read_seqcount_retry(&old->d_seq, nd->position_seq)))
				return -ECHILD;
			nd->position.dentry = parent;
			nd->position_seq = seq;
			if (unlikely(!path_within_mount(nd->position.mnt, parent)))
				return -ECHILD;
			break;
		} else {
			struct mount_node *mnt = real_mount(nd->position.mnt);
			struct mount_node *mparent = mnt->parent;
			struct dentry *mountpoint = mnt->mountpoint_dentry;
			struct inode *inode2 = mountpoint->d_inode;
			// The step up to the parent mount rests on mount_seqlock. After it the loop runs
			// again, because the mount point can itself be the root of another mount or the walk's
			// root.
			unsigned seq = read_seqcount_begin(&mountpoint->d_seq);
			if (unlikely(read_seqretry(&mount_seqlock, nd->mount_seq)))
				return -ECHILD;
			if (&mparent->vfs == nd->position.mnt)
				break;
			// We know that mountpoint was pinned.
			nd->position.dentry = mountpoint;
			nd->position.mnt = &mparent->vfs;
			inode = inode2;
			nd->position_seq = seq;
		}
	}
	// The directory reached may be covered by another mount, and ".." must land on top of it.
	while (unlikely(d_mountpoint(nd->position.dentry))) {
		struct mount_node *mounted = mount_hash_find(nd->position.mnt, nd->position.dentry);
		if (unlikely(read_seqretry(&mount_seqlock, nd->mount_seq)))
			return -ECHILD;
		if (!mounted)
			break;
		nd->position.mnt = &mounted->vfs;
		nd->position.dentry = mounted->vfs.mnt_root;
		inode = nd->position.dentry->d_inode;
		nd->position_seq = read_seqcount_begin(&nd->position.dentry->d_seq);
	}
	nd->position_inode = inode;
	return 0;
}

// Holds references throughout: dget_parent takes the new one before the old is dropped, and
// follow_up swaps both when leaving a mount. If follow_up finds no parent, the position stays at
// the top.
static int walk_dotdot(struct nameidata *nd)
{
	while (1) {
		if (path_equal(&nd->position, &nd->root))
			break;
		if (nd->position.dentry != nd->position.mnt->mnt_root) {
			struct dentry *old = nd->position.dentry;
			nd->position.dentry = dget_parent(nd->position.dentry);
			dput(old);
			// A bind mount of a directory that was renamed out from under its root.
			if (unlikely(!path_within_mount(nd->position.mnt, nd->position.dentry)))
				return -ENOENT;
			break;
		}
		if (!follow_up(&nd->position))
			break;
	}
	walk_descend_mounts(&nd->position);
	nd->position_inode = nd->position.dentry->d_inode;
	return 0;
}

// "." leaves the position as it is. The root is fetched only when the first ".." needs it, since
// many walks do without it.
static int walk_dots(struct nameidata *nd, int type)
{
	if (type == LAST_DOTDOT) {
		int error = 0;
		if (!nd->root.mnt) {
			error = set_root(nd);
			if (error)
				return error;
		}
		if (nd->flags & LOOKUP_RCU)
			return walk_dotdot_rcu(nd);
		return walk_dotdot(nd);
	}
	return 0;
}

// --- links ---

static int walk_push_link(struct nameidata *nd, struct path *link, unsigned seq)
{
	struct walk_link *last;

	// The test uses the count before this link, so 40 links pass when MAXSYMLINKS is 40 and the
	// next one fails with -ELOOP.
	if (unlikely(nd->links_followed++ >= MAXSYMLINKS)) {
		// The link's mount is the walk's own until the extra reference below is taken:
		// drop only what the lookup gave us.
		if (!(nd->flags & LOOKUP_RCU)) {
			dput(link->dentry);
			if (link->mnt != nd->position.mnt)
				mntput(link->mnt);
		}
		return -ELOOP;
	}
	if (!(nd->flags & LOOKUP_RCU)) {
		// A link on the position's mount arrived with a borrowed mount reference. The stack entry
		// needs its own, because put_link puts both parts of the path.
		if (link->mnt == nd->position.mnt)
			mntget(link->mnt);
	}
	// The third link outgrows the inline slots. The heap array has room for MAXSYMLINKS entries at
	// once, so the stack moves at most once per walk and the link budget keeps it from
	// overflowing.
	if (nd->link_stack == nd->link_inline && nd->link_depth == 2) {
		struct walk_link *p;
		if (nd->flags & LOOKUP_RCU) {
			p = (struct walk_link *)kmalloc_array(MAXSYMLINKS, sizeof(*p), GFP_ATOMIC);
			if (unlikely(!p)) {
				// Pin the link, leave RCU walk, and allocate where sleeping is allowed.
				if (unlikely(!pin_path(nd, link, seq))) {
					// The link could not be pinned, so the whole walk is given up: stack emptied,
					// position cleared and RCU left. walk_release then has no walk references to
					// drop, and the link's own are put below, outside the RCU section.
					drop_links(nd);
					nd->link_depth = 0;
					nd->flags &= ~LOOKUP_RCU;
					nd->position.mnt = NULL;
					nd->position.dentry = NULL;
					if (!(nd->flags & LOOKUP_ROOT))
						nd->root.mnt = NULL;
					rcu_read_unlock();
				} else if (likely(walk_leave_rcu(nd))) {
					p = (struct walk_link *)kmalloc_array(MAXSYMLINKS, sizeof(*p), GFP_KERNEL);
				}
				if (!p) {
					path_put(link);
					return -ECHILD;
				}
			}
		} else {
			p = (struct walk_link *)kmalloc_array(MAXSYMLINKS, sizeof(*p), GFP_KERNEL);
			if (unlikely(!p)) {
				path_put(link);
				return -ENOMEM;
			}
		}
		memcpy(p, nd->link_inline, sizeof(nd->link_inline));
		nd->link_stack = p;
	}
	last = nd->link_stack + nd->link_depth++;
	last->link = *link;
	clear_delayed_call(&last->done);
	last->seq = seq;
	nd->link_target_inode = link->dentry->d_inode;
	return 1;
}

// Reads the newest link on the stack. It returns the text still to be walked, NULL when the link
// needed no more walking and was popped, or an error.
static const char *walk_read_link(struct nameidata *nd)
{
	struct walk_link *last = nd->link_stack + nd->link_depth - 1;
	struct dentry *dentry = last->link.dentry;
	struct inode *inode = nd->link_target_inode;
	int error;
	const char *res;

	// Reading a link is an access to it; in RCU walk the update may sleep, so it first
	// turns the walk into a reference walk.
	if (!(nd->flags & LOOKUP_RCU)) {
		touch_atime(&last->link);
		cond_resched();
	} else if (atime_needs_update(&last->link, inode)) {
		if (unlikely(!walk_leave_rcu(nd)))
			return (const char *)ERR_PTR(-ECHILD);
		touch_atime(&last->link);
	}
	error = security_inode_follow_link(dentry, inode, nd->flags & LOOKUP_RCU);
	if (unlikely(error))
		return (const char *)ERR_PTR(error);

	nd->last_kind = LAST_BIND;
	// Some inodes keep their body in i_link; otherwise get_link supplies it and registers in
	// last->done how to free it. In RCU walk it is called with a NULL dentry to say it must not
	// block, and -ECHILD repeats the call with references.
	res = READ_ONCE(inode->i_link);
	if (!res) {
		const char *(*get)(struct dentry *, struct inode *, struct delayed_call *);
		get = inode->i_op->get_link;
		if (nd->flags & LOOKUP_RCU) {
			res = get(NULL, inode, &last->done);
			if (res == ERR_PTR(-ECHILD)) {
				if (unlikely(!walk_leave_rcu(nd)))
					return (const char *)ERR_PTR(-ECHILD);
				res = get(dentry, inode, &last->done);
			}
		} else {
			res = get(dentry, inode, &last->done);
		}
		if (IS_ERR(res))
			return res;
		// A NULL body means get_link moved the position itself through nd_jump_link.
		if (!res)
			goto all_done;
	}
	// An absolute body restarts at the root and its leading slashes are skipped. For a body of
	// just "/" nothing remains, so the jump alone was the whole link.
	if (*res == '/') {
		if (!nd->root.mnt)
			set_root(nd);
		if (unlikely(walk_jump_root(nd)))
			return (const char *)ERR_PTR(-ECHILD);
		while (unlikely(*++res == '/'))
			;
	}
	if (*res)
		return res;
all_done:
	// Nothing left to walk: the link only moved the position. Pop it.
	put_link(nd);
	return NULL;
}

// --- one component ---

static const char *walk_step(struct nameidata *nd, int flags, struct path *path, struct inode *inode,
			     unsigned seq)
{
	// This was the last component of the enclosing link's body, so that link is finished. It is
	// popped only now because nd->last pointed into its text during the lookup.
	if (!(flags & STEP_MORE) && nd->link_depth)
		put_link(nd);
	if (likely(!d_is_symlink(path->dentry)) || (!(flags & STEP_FOLLOW) && !(nd->flags & LOOKUP_FOLLOW))) {
		// The position takes over path's references. A mount shared by both is one borrowed
		// reference, so only a different old mount is put.
		if (!(nd->flags & LOOKUP_RCU)) {
			dput(nd->position.dentry);
			if (nd->position.mnt != path->mnt)
				mntput(nd->position.mnt);
		}
		nd->position.mnt = path->mnt;
		nd->position.dentry = path->dentry;
		nd->position_inode = inode;
		nd->position_seq = seq;
		return NULL;
	}
	// Confirms that the entry seen as a symlink still belongs to the snapshot before its inode is
	// used as one.
	if (nd->flags & LOOKUP_RCU) {
		if (read_seqcount_retry(&path->dentry->d_seq, seq))
			return (const char *)ERR_PTR(-ECHILD);
	}
	int err = walk_push_link(nd, path, seq);
	if (err < 0)
		return (const char *)ERR_PTR(err);
	if (!(nd->flags & LOOKUP_PARENT)) {
		// The last component's link: the protected-links rule applies before its body is read.
		err = walk_may_follow_link(nd);
		if (unlikely(err))
			return (const char *)ERR_PTR(err);
		// The body about to be walked has components of its own, so the walk is back to looking
		// for a parent.
		nd->flags |= LOOKUP_PARENT;
	}
	return walk_read_link(nd);
}

// 1 with *path set, 0 when the name is not cached (the caller asks the file system), or an
// error.
static int lookup_cached(struct nameidata *nd, struct path *path, struct inode **inode, unsigned *seqp)
{
	struct vfsmount *mnt = nd->position.mnt;
	struct dentry *dentry, *parent = nd->position.dentry;
	int status = 1;

	if (nd->flags & LOOKUP_RCU) {
		unsigned seq;
		bool negative;
		dentry = __d_lookup_rcu(parent, &nd->last, &seq);
		if (unlikely(!dentry)) {
			// Not cached. Asking the file system may sleep, so the position is pinned first and 0
			// then sends the caller there.
			if (!walk_leave_rcu(nd))
				return -ECHILD;
			return 0;
		}
		*inode = d_inode_rcu(dentry);
		negative = d_is_negative(dentry);
		// The child's count shows that its inode and sign belong together, the parent's that the
		// child was found under an unmoved directory. Only then may a negative entry be reported
		// as -ENOENT.
		if (unlikely(read_seqcount_retry(&dentry->d_seq, seq)))
			return -ECHILD;
		if (unlikely(read_seqcount_retry(&parent->d_seq, nd->position_seq)))
			return -ECHILD;
		*seqp = seq;
		status = dentry_revalidate(dentry, nd->flags);
		if (likely(status > 0)) {
			if (unlikely(negative))
				return -ENOENT;
			path->mnt = mnt;
			path->dentry = dentry;
			if (likely(walk_cross_mounts_rcu(nd, path, inode, seqp)))
				return 1;
		}
		// Either the entry needs more work or a mount could not be crossed under RCU. Position and
		// child are pinned, and the steps below go on from here instead of restarting the walk.
		if (!walk_leave_rcu_child(nd, dentry, seq))
			return -ECHILD;
		if (unlikely(status == -ECHILD))
			// The file system needs to sleep: ask it again with references.
			status = dentry_revalidate(dentry, nd->flags);
	} else {
		dentry = __d_lookup(parent, &nd->last);
		if (unlikely(!dentry))
			return 0;
		status = dentry_revalidate(dentry, nd->flags);
	}
	if (unlikely(status <= 0)) {
		// A stale entry is dropped from the cache and 0 returned, which has the caller ask the
		// file system afresh.
		if (!status)
			d_invalidate(dentry);
		dput(dentry);
		return status;
	}
	if (unlikely(d_is_negative(dentry))) {
		dput(dentry);
		return -ENOENT;
	}
	path->mnt = mnt;
	path->dentry = dentry;
	int err = walk_cross_managed(path, nd);
	if (likely(err > 0))
		*inode = d_inode(path->dentry);
	return err;
}

// Needs the directory's lock, shared or exclusive. d_alloc_parallel lets one task per name do the
// real lookup while others wait for its entry, so several names can be looked up at once under the
// shared lock.
static struct dentry *lookup_via_fs_locked(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *dentry, *old;
	struct inode *inode = dir->d_inode;
	DECLARE_WAIT_QUEUE_HEAD(wq);

	if (unlikely(IS_DEADDIR(inode)))
		return (struct dentry *)ERR_PTR(-ENOENT);
again:
	dentry = d_alloc_parallel(dir, name, &wq);
	if (IS_ERR(dentry))
		return dentry;
	// Another lookup already completed this entry, so it is revalidated, unless the caller forbids
	// it. A stale one is invalidated and the search repeated.
	if (unlikely(!d_in_lookup(dentry))) {
		if (!(flags & LOOKUP_NO_REVAL)) {
			int error = dentry_revalidate(dentry, flags);
			if (unlikely(error <= 0)) {
				if (!error) {
					d_invalidate(dentry);
					dput(dentry);
					goto again;
				}
				dput(dentry);
				dentry = (struct dentry *)ERR_PTR(error);
			}
		}
	} else {
		// NULL means the given entry was used. Anything else, a different entry or an error
		// pointer, replaces it.
		old = inode->i_op->lookup(inode, dentry, flags);
		d_lookup_done(dentry);
		if (unlikely(old)) {
			dput(dentry);
			dentry = old;
		}
	}
	return dentry;
}

static struct dentry *lookup_via_fs(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct inode *inode = dir->d_inode;
	struct dentry *result;

	inode_lock_shared(inode);
	result = lookup_via_fs_locked(name, dir, flags);
	inode_unlock_shared(inode);
	return result;
}

// Takes one step for nd->last. NULL means the position has moved; a string is the body of a link
// just pushed, to be walked next; an error pointer ends the walk.
static const char *walk_one_component(struct nameidata *nd, int flags)
{
	struct path path;
	struct inode *inode = NULL;
	unsigned seq = 0;
	int err;

	if (unlikely(nd->last_kind != LAST_NORM)) {
		if (!(flags & STEP_MORE) && nd->link_depth)
			put_link(nd);
		err = walk_dots(nd, nd->last_kind);
		return err ? (const char *)ERR_PTR(err) : NULL;
	}
	err = lookup_cached(nd, &path, &inode, &seq);
	if (unlikely(err <= 0)) {
		if (err < 0)
			return (const char *)ERR_PTR(err);
		path.dentry = lookup_via_fs(&nd->last, nd->position.dentry, nd->flags);
		if (IS_ERR(path.dentry))
			return (const char *)path.dentry;
		path.mnt = nd->position.mnt;
		err = walk_cross_managed(&path, nd);
		if (unlikely(err < 0))
			return (const char *)ERR_PTR(err);
		if (unlikely(d_is_negative(path.dentry))) {
			dput(path.dentry);
			if (path.mnt != nd->position.mnt)
				mntput(path.mnt);
			return (const char *)ERR_PTR(-ENOENT);
		}
		// Entries from this path hold references, and the sequence value matters only in RCU walk.
		seq = 0;
		inode = d_inode(path.dentry);
	}
	return walk_step(nd, flags, &path, inode, seq);
}

// --- the component loop ---

static int walk_components(const char *name, struct nameidata *nd)
{
	// Counts the names waiting to be resumed. For "a/l/b" with l leading to "x/y", stepping on l
	// saves "b" and raises depth to 1; at y the saved "b" is taken back, depth drops to 0 and l is
	// popped, and the loop ends with "b" in nd->last.
	int depth = 0;
	int err;

	while (*name == '/')
		name++;
	if (!*name)
		return 0;

	for (;;) {
		const char *link;
		u64 hash_len;
		int type;

		// Search permission is checked on every directory before a name is looked up in it,
		// including names from link bodies.
		err = may_lookup(nd);
		if (err)
			return err;

		hash_len = hash_name(nd->position.dentry, name);

		type = LAST_NORM;
		if (name[0] == '.') {
			switch (hashlen_len(hash_len)) {
			case 2:
				if (name[1] == '.') {
					type = LAST_DOTDOT;
					// ".." counts as a jump because it goes to an entry that was not looked up by
					// name, so walk_finish has to revalidate it weakly. An ordinary name clears
					// the flag again.
					nd->flags |= LOOKUP_JUMPED;
				}
				break;
			case 1:
				type = LAST_DOT;
			}
		}
		if (likely(type == LAST_NORM)) {
			struct dentry *parent = nd->position.dentry;
			nd->flags &= ~LOOKUP_JUMPED;
			if (unlikely(parent->d_flags & DCACHE_OP_HASH)) {
				struct qstr this_ = { { { .hash = hashlen_hash(hash_len), .len = hashlen_len(hash_len) } },
						      (const unsigned char *)name };
				// The file system may hash names by its own rules, so its result replaces the
				// generic hash before the cache is searched.
				err = parent->d_op->d_hash(parent, &this_);
				if (err < 0)
					return err;
				hash_len = this_.hash_len;
				name = (const char *)this_.name;
			}
		}

		nd->last.hash_len = hash_len;
		nd->last.name = (const unsigned char *)name;
		nd->last_kind = type;

		// The text is not cut up in place: nd->last points into it with a length, and the
		// character after the name tells whether a slash follows.
		name += hashlen_len(hash_len);
		if (!*name)
			goto OK;
		do {
			name++;
		} while (unlikely(*name == '/'));
		if (unlikely(!*name)) {
OK:
			// Pathname body, done.
			if (!depth)
				return 0;
			name = nd->link_stack[--depth].name;
			// Trailing symlink, done.
			if (!name)
				return 0;
			// Last component of the nested link body.
			link = walk_one_component(nd, STEP_FOLLOW);
		} else {
			// Not the last component.
			link = walk_one_component(nd, STEP_FOLLOW | STEP_MORE);
		}
		if (unlikely(link)) {
			if (IS_ERR(link))
				return (int)PTR_ERR(link);
			// A new link was pushed: walk its body, resuming name after it.
			nd->link_stack[depth++].name = name;
			name = link;
			continue;
		}
		if (unlikely(!d_can_lookup(nd->position.dentry))) {
			// Leaves RCU walk before saying -ENOTDIR, so the answer rests on a pinned position; if
			// pinning fails, the walk is repeated instead.
			if (nd->flags & LOOKUP_RCU) {
				if (!walk_leave_rcu(nd))
					return -ECHILD;
			}
			return -ENOTDIR;
		}
	}
}

static const char *walk_start(struct nameidata *nd, unsigned flags)
{
	const char *s = nd->fname->name;

	// An empty name has no components to gain from RCU walk, so it starts with references.
	if (!*s)
		flags &= ~LOOKUP_RCU;
	if (flags & LOOKUP_RCU)
		rcu_read_lock();

	nd->last_kind = LAST_ROOT;
	// A starting point counts as jumped to, since no lookup has revalidated it. LOOKUP_PARENT
	// stays set until the last component is reached.
	nd->flags = flags | LOOKUP_JUMPED | LOOKUP_PARENT;
	nd->link_depth = 0;

	if (flags & LOOKUP_ROOT) {
		struct dentry *root = nd->root.dentry;
		struct inode *inode = root->d_inode;
		if (*s && unlikely(!d_can_lookup(root)))
			return (const char *)ERR_PTR(-ENOTDIR);
		// The caller owns nd->root. In ref walk the position takes references of its own, and in
		// RCU walk both share one snapshot.
		nd->position = nd->root;
		nd->position_inode = inode;
		if (flags & LOOKUP_RCU) {
			nd->position_seq = read_seqcount_begin(&nd->position.dentry->d_seq);
			nd->root_seq_snap = nd->position_seq;
			nd->mount_seq = read_seqbegin(&mount_seqlock);
		} else {
			path_get(&nd->position);
		}
		return s;
	}

	nd->root.mnt = NULL;
	nd->position.mnt = NULL;
	nd->position.dentry = NULL;
	// The mount snapshot comes before root or working directory are read, so a mount change from
	// here on makes later checks fail.
	nd->mount_seq = read_seqbegin(&mount_seqlock);

	if (*s == '/') {
		set_root(nd);
		if (likely(!walk_jump_root(nd)))
			return s;
		return (const char *)ERR_PTR(-ECHILD);
	} else if (nd->start_dfd == AT_FDCWD) {
		struct fs_struct *fs = current->fs;
		if (flags & LOOKUP_RCU) {
			unsigned seq;
			// The working directory, its inode and its snapshot must belong to one state of fs, so
			// a concurrent chdir repeats the read.
			do {
				seq = read_seqcount_begin(&fs->seq);
				nd->position = fs->pwd;
				nd->position_inode = nd->position.dentry->d_inode;
				nd->position_seq = read_seqcount_begin(&nd->position.dentry->d_seq);
			} while (read_seqcount_retry(&fs->seq, seq));
		} else {
			get_fs_pwd(current->fs, &nd->position);
			nd->position_inode = nd->position.dentry->d_inode;
		}
		return s;
	}
	// From an open directory: the descriptor's file holds its path while the walk starts.
	struct fd f = fdget_raw((unsigned int)nd->start_dfd);
	if (!f.file)
		return (const char *)ERR_PTR(-EBADF);
	struct dentry *dentry = f.file->f_path.dentry;
	if (*s && unlikely(!d_can_lookup(dentry))) {
		fdput(f);
		return (const char *)ERR_PTR(-ENOTDIR);
	}
	nd->position = f.file->f_path;
	nd->position_inode = nd->position.dentry->d_inode;
	// fdput below may drop the last hold on the file. RCU walk relies on its read lock and the
	// snapshot from here on; ref walk takes references first.
	if (flags & LOOKUP_RCU)
		nd->position_seq = read_seqcount_begin(&nd->position.dentry->d_seq);
	else
		path_get(&nd->position);
	fdput(f);
	return s;
}

static const char *walk_last_component(struct nameidata *nd)
{
	// Trailing slashes ask for a directory and follow a final link. In "dir/" the name has length
	// 3 and the character after it is '/', not the terminator.
	if (nd->last_kind == LAST_NORM && nd->last.name[nd->last.len])
		nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
	nd->flags &= ~LOOKUP_PARENT;
	return walk_one_component(nd, nd->flags & LOOKUP_FOLLOW ? STEP_FOLLOW : 0);
}

static int walk_descend_start(struct nameidata *nd)
{
	if (nd->flags & LOOKUP_RCU) {
		struct path path = nd->position;
		struct inode *inode = nd->position_inode;
		unsigned seq = nd->position_seq;
		// Works on copies, so a crossing that fails under RCU leaves the position as it was for
		// walk_leave_rcu to pin.
		if (likely(walk_cross_mounts_rcu(nd, &path, &inode, &seq))) {
			nd->position = path;
			nd->position_inode = inode;
			nd->position_seq = seq;
			return 0;
		}
		if (!walk_leave_rcu(nd))
			return -ECHILD;
	}
	struct path path = nd->position;
	path_get(&path);
	int err = walk_cross_managed(&path, nd);
	if (err < 0)
		return err;
	path_put(&nd->position);
	nd->position = path;
	nd->position_inode = path.dentry->d_inode;
	return 0;
}

// One complete run. The result must be a directory if LOOKUP_DIRECTORY was asked for or added by a
// trailing slash. The walk state is released on every way out.
static int path_walk_at(struct nameidata *nd, unsigned flags, struct path *path)
{
	const char *s = walk_start(nd, flags);
	int err = 0;

	if (unlikely(flags & LOOKUP_DOWN) && !IS_ERR(s)) {
		err = walk_descend_start(nd);
		if (unlikely(err < 0))
			s = (const char *)ERR_PTR(err);
	}
	// Each round walks a text: the name, then the body of each trailing link in turn.
	while (!IS_ERR(s) && !(err = walk_components(s, nd)) && (s = walk_last_component(nd)) != NULL)
		;
	if (IS_ERR(s))
		err = (int)PTR_ERR(s);
	if (!err)
		err = walk_finish(nd);
	if (!err && (nd->flags & LOOKUP_DIRECTORY))
		if (!d_can_lookup(nd->position.dentry))
			err = -ENOTDIR;
	if (!err) {
		*path = nd->position;
		// The references have moved to *path; clearing the position keeps walk_release from
		// dropping them.
		nd->position.mnt = NULL;
		nd->position.dentry = NULL;
	}
	walk_release(nd);
	return err;
}

// Consumes name in every case, and accepts an error pointer so that a getname call can be passed
// in directly. A retry restarts from the beginning of the name, since a failed run keeps nothing
// but the link count.
int filename_lookup(int dfd, struct filename *name, unsigned flags, struct path *path, struct path *root)
{
	int retval;
	struct nameidata nd;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	if (unlikely(root)) {
		nd.root = *root;
		flags |= LOOKUP_ROOT;
	}
	set_nameidata(&nd, dfd, name);
	retval = path_walk_at(&nd, flags | LOOKUP_RCU, path);
	if (unlikely(retval == -ECHILD))
		retval = path_walk_at(&nd, flags, path);
	if (unlikely(retval == -ESTALE))
		retval = path_walk_at(&nd, flags | LOOKUP_REVAL, path);
	if (likely(!retval))
		audit_inode(name, path->dentry, (flags & LOOKUP_PARENT) ? AUDIT_INODE_PARENT : 0);
	restore_nameidata();
	putname(name);
	return retval;
}

// Stops before the last component, which stays in nd->last for the caller. The parent comes back
// referenced.
static int walk_parent_at(struct nameidata *nd, unsigned flags, struct path *parent)
{
	const char *s = walk_start(nd, flags);
	int err = IS_ERR(s) ? (int)PTR_ERR(s) : walk_components(s, nd);


	if (!err)
		err = walk_finish(nd);
	if (!err) {
		*parent = nd->position;
		nd->position.mnt = NULL;
		nd->position.dentry = NULL;
	}
	walk_release(nd);
	return err;
}

struct filename *filename_parent_lookup(int dfd, struct filename *name, unsigned int flags, struct path *parent,
					struct qstr *last, int *type)
{
	int retval;
	struct nameidata nd;

	if (IS_ERR(name))
		return name;
	set_nameidata(&nd, dfd, name);
	retval = walk_parent_at(&nd, flags | LOOKUP_RCU, parent);
	if (unlikely(retval == -ECHILD))
		retval = walk_parent_at(&nd, flags, parent);
	if (unlikely(retval == -ESTALE))
		retval = walk_parent_at(&nd, flags | LOOKUP_REVAL, parent);
	if (likely(!retval)) {
		// *last points into the text of name, so on success the name is returned and the caller
		// has to hold it for as long as last is used. On failure it is put here.
		audit_inode(name, parent->dentry, AUDIT_INODE_PARENT);
		*last = nd.last;
		*type = nd.last_kind;
	} else {
		putname(name);
		name = (struct filename *)ERR_PTR(retval);
	}
	restore_nameidata();
	return name;
}

int kern_path(const char *name, unsigned int flags, struct path *path)
{
	return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, NULL);
}

int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
		    struct path *path)
{
	// The walk borrows these references, so the caller must hold mnt and dentry throughout. An
	// absolute name and ".." are both bound to this root.
	struct path root = { mnt, dentry };
	return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, &root);
}

int user_path_at_empty(int dfd, const char __user *name, unsigned flags, struct path *path, int *empty)
{
	return filename_lookup(dfd, getname_flags(name, (int)flags, empty), flags, path, NULL);
}

// --- mount-point lookups ---

static const char *walk_mountpoint_last(struct nameidata *nd)
{
	int error = 0;
	struct dentry *dir = nd->position.dentry;
	struct path path;

	if (nd->flags & LOOKUP_RCU) {
		// The last component is handled with references, because the lookups below may sleep.
		if (!walk_leave_rcu(nd))
			return (const char *)ERR_PTR(-ECHILD);
	}
	nd->flags &= ~LOOKUP_PARENT;
	if (unlikely(nd->last_kind != LAST_NORM)) {
		if (nd->link_depth)
			put_link(nd);
		error = walk_dots(nd, nd->last_kind);
		return error ? (const char *)ERR_PTR(error) : NULL;
	}
	// A cached entry is taken without revalidation, and LOOKUP_NO_REVAL asks the same of the slow
	// path, so the file system is not asked about an entry that is already known.
	path.dentry = d_lookup(dir, &nd->last);
	if (!path.dentry) {
		path.dentry = lookup_via_fs(&nd->last, dir, nd->flags | LOOKUP_NO_REVAL);
		if (IS_ERR(path.dentry))
			return (const char *)path.dentry;
	}
	if (d_is_negative(path.dentry)) {
		dput(path.dentry);
		return (const char *)ERR_PTR(-ENOENT);
	}
	path.mnt = nd->position.mnt;
	return walk_step(nd, 0, &path, path.dentry->d_inode, 0);
}

// Like path_walk_at, but without walk_finish and its weak revalidation. walk_mountpoint_last has
// left RCU walk by the end, so the position holds references, and the result is moved to the
// topmost mount stacked on it.
static int walk_mountpoint_at(struct nameidata *nd, unsigned flags, struct path *path)
{
	const char *s = walk_start(nd, flags);
	int err = 0;

	while (!IS_ERR(s) && !(err = walk_components(s, nd)) && (s = walk_mountpoint_last(nd)) != NULL)
		;
	if (IS_ERR(s))
		err = (int)PTR_ERR(s);
	if (!err) {
		*path = nd->position;
		nd->position.mnt = NULL;
		nd->position.dentry = NULL;
		walk_descend_mounts(path);
	}
	walk_release(nd);
	return err;
}

static int filename_mountpoint(int dfd, struct filename *name, struct path *path, unsigned int flags)
{
	struct nameidata nd;
	int error;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	set_nameidata(&nd, dfd, name);
	error = walk_mountpoint_at(&nd, flags | LOOKUP_RCU, path);
	if (unlikely(error == -ECHILD))
		error = walk_mountpoint_at(&nd, flags, path);
	if (unlikely(error == -ESTALE))
		error = walk_mountpoint_at(&nd, flags | LOOKUP_REVAL, path);
	restore_nameidata();
	putname(name);
	return error;
}

int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags)
{
	return filename_mountpoint(dfd, getname_kernel(name), path, flags);
}

// The name is consumed by filename_mountpoint, which also passes on an error from getname.
int user_mountpoint_lookup(int dfd, const char __user *name, unsigned int flags, struct path *path)
{
	return filename_mountpoint(dfd, getname(name), path, flags);
}

// --- one-component lookups ---

static int lookup_one_prepare(const char *name, struct dentry *base, int len, struct qstr *this_)
{
	this_->name = (const unsigned char *)name;
	this_->len = (u32)len;
	this_->hash = full_name_hash(base, name, (unsigned)len);
	if (!len)
		return -EACCES;
	// Refuses "." and "..", while longer names starting with a dot pass: for "..." len is 3. Empty
	// names and names holding a slash or a zero byte are refused as well, as none of them names a
	// single entry in base.
	if (unlikely(name[0] == '.')) {
		if (len < 2 || (len == 2 && name[1] == '.'))
			return -EACCES;
	}
	while (len--) {
		unsigned int c = *(const unsigned char *)name++;
		if (c == '/' || c == '\0')
			return -EACCES;
	}
	if (base->d_flags & DCACHE_OP_HASH) {
		int err = base->d_op->d_hash(base, this_);
		if (err < 0)
			return err;
	}
	return inode_permission(base->d_inode, MAY_EXEC);
}

// A NULL result means "not cached". A stale entry gives the same answer, because its error is 0
// and ERR_PTR(0) is NULL; callers then do a fresh lookup.
static struct dentry *lookup_dcache(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *dentry = d_lookup(dir, name);
	if (dentry) {
		int error = dentry_revalidate(dentry, flags);
		if (unlikely(error <= 0)) {
			if (!error)
				d_invalidate(dentry);
			dput(dentry);
			return (struct dentry *)ERR_PTR(error);
		}
	}
	return dentry;
}

// The caller holds the directory's lock exclusively, so a plain d_alloc is enough: no other task
// can be adding the same name. The entry returned may be negative.
struct dentry *lookup_in_locked_dir(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *dentry = lookup_dcache(name, dir, flags);
	if (dentry)
		return dentry;
	struct inode *inode = dir->d_inode;
	if (unlikely(IS_DEADDIR(inode)))
		return (struct dentry *)ERR_PTR(-ENOENT);
	dentry = d_alloc(dir, name);
	if (unlikely(!dentry))
		return (struct dentry *)ERR_PTR(-ENOMEM);
	struct dentry *old = inode->i_op->lookup(inode, dentry, flags);
	if (unlikely(old)) {
		dput(dentry);
		dentry = old;
	}
	return dentry;
}

// On success the parent is locked and referenced in *path, and the caller has to unlock and put
// it. On an error both have been undone already. The entry may be negative, and a name ending in
// "." or ".." gives -EINVAL.
struct dentry *kern_path_locked(const char *name, struct path *path)
{
	struct qstr last;
	int type;
	struct filename *filename = filename_parent_lookup(AT_FDCWD, getname_kernel(name), 0, path, &last, &type);

	if (IS_ERR(filename))
		return (struct dentry *)filename;
	struct dentry *d;
	if (unlikely(type != LAST_NORM)) {
		path_put(path);
		d = (struct dentry *)ERR_PTR(-EINVAL);
	} else {
		inode_lock_nested(path->dentry->d_inode, I_MUTEX_PARENT);
		d = lookup_in_locked_dir(&last, path->dentry, 0);
		if (IS_ERR(d)) {
			inode_unlock(path->dentry->d_inode);
			path_put(path);
		}
	}
	// The name's text backs last: it goes only once the lookup is done.
	putname(filename);
	return d;
}

// Replaces path with the "pts" entry beside it and whatever is mounted there. After the first
// check path holds the parent, so a missing child leaves a valid path for the caller to put.
int path_pts(struct path *path)
{
	struct dentry *parent = dget_parent(path->dentry);

	// The parent must be reachable inside the mount, or "pts" beside it is not ours.
	if (!path_within_mount(path->mnt, parent)) {
		dput(parent);
		return -ENOENT;
	}
	dput(path->dentry);
	path->dentry = parent;
	struct qstr this_ = QSTR_INIT("pts", 3);
	struct dentry *child = d_hash_and_lookup(parent, &this_);
	if (IS_ERR_OR_NULL(child))
		return -ENOENT;
	path->dentry = child;
	dput(parent);
	follow_down(path);
	return 0;
}

// Looks only in the cache and does not ask the file system; NULL means the name is not cached.
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct qstr this_;
	int err = lookup_one_prepare(name, base, len, &this_);

	if (err)
		return (struct dentry *)ERR_PTR(err);
	return lookup_dcache(&this_, base, 0);
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct dentry *dentry;
	struct qstr this_;
	int err;

	// The caller must hold the directory's lock, which lookup_via_fs_locked relies on.
	WARN_ON_ONCE(!rwsem_is_locked(&base->d_inode->i_rwsem));
	err = lookup_one_prepare(name, base, len, &this_);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	dentry = lookup_dcache(&this_, base, 0);
	if (dentry)
		return dentry;
	return lookup_via_fs_locked(&this_, base, 0);
}

// For callers that do not hold the directory's lock: it is taken, shared, only if the cache has no
// answer.
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len)
{
	struct qstr this_;
	struct dentry *ret;
	int err = lookup_one_prepare(name, base, len, &this_);

	if (err)
		return (struct dentry *)ERR_PTR(err);
	ret = lookup_dcache(&this_, base, 0);
	if (!ret)
		ret = lookup_via_fs(&this_, base, 0);
	return ret;
}

// --- opening by name ---

bool may_open_dev(const struct path *path)
{
	// Device nodes are refused if either the mount or its file system forbids them.
	return !(path->mnt->mnt_flags & MNT_NODEV) && !(path->mnt->mnt_sb->s_iflags & SB_I_NODEV);
}

static bool open_owner_or_capable(const struct inode *inode)
{
	struct user_namespace *ns = current_user_ns();
	if (uid_eq(current_fsuid(), inode->i_uid))
		return true;
	// The capability counts only if the file's owner is mapped in the caller's user namespace.
	return ns_capable(ns, CAP_FOWNER) && kuid_has_mapping(ns, inode->i_uid);
}

static int open_may(const struct path *path, int acc_mode, int flag)
{
	struct inode *inode = path->dentry->d_inode;
	int error;

	if (!inode)
		return -ENOENT;
	switch (inode->i_mode & S_IFMT) {
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & MAY_WRITE)
			return -EISDIR;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (!may_open_dev(path))
			return -EACCES;
		[[fallthrough]];
	case S_IFIFO:
	case S_IFSOCK:
		// Truncation means nothing for devices, FIFOs and sockets. Dropping the flag also keeps
		// the append-only test below from refusing them for it.
		flag &= ~O_TRUNC;
		break;
	}
	error = inode_permission(inode, MAY_OPEN | acc_mode);
	if (error)
		return error;
	// An append-only file is written only at its end and never shortened.
	if (IS_APPEND(inode)) {
		if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	if ((flag & O_NOATIME) && !open_owner_or_capable(inode))
		return -EPERM;
	return 0;
}

// The new file would be owned by the caller's fsuid and fsgid, so both have to be valid ids before
// the directory's permissions are asked.
static int open_may_create(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	const struct cred *cred = current_cred();
	if (!uid_valid(cred->fsuid) || !gid_valid(cred->fsgid))
		return -EOVERFLOW;
	int error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	return security_inode_create(dir, dentry, mode);
}

// O_CREAT meeting a file of someone else in a sticky directory: with the protections on, a
// user cannot be made to write into a FIFO or file another user planted there.
static int open_sticky_create_check(umode_t dir_mode, kuid_t dir_uid, struct inode *inode)
{
	// Passes when protection for this type is off, the directory is not sticky, or the file
	// belongs to the directory's owner or to the caller. What remains is refused in a
	// world-writable directory, and in a group-writable one at level 2.
	if ((!sysctl_protected_fifos && S_ISFIFO(inode->i_mode)) ||
	    (!sysctl_protected_regular && S_ISREG(inode->i_mode)) || likely(!(dir_mode & S_ISVTX)) ||
	    uid_eq(inode->i_uid, dir_uid) || uid_eq(current_fsuid(), inode->i_uid))
		return 0;
	if (likely(dir_mode & S_IWOTH) ||
	    ((dir_mode & S_IWGRP) && ((sysctl_protected_fifos >= 2 && S_ISFIFO(inode->i_mode)) ||
				      (sysctl_protected_regular >= 2 && S_ISREG(inode->i_mode)))))
		return -EACCES;
	return 0;
}

// Write access is taken for the duration of the truncation, so it fails on a file that currently
// denies writing, such as a running program. File locks and the security module can veto it too.
int open_truncate(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	int error = get_write_access(inode);
	if (error)
		return error;
	error = locks_verify_truncate(inode, filp, 0);
	if (!error)
		error = security_path_truncate(&filp->f_path);
	if (!error)
		error = do_truncate(filp->f_path.dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
	put_write_access(inode);
	return error;
}

struct dentry *vfs_tmpfile(struct dentry *dentry, umode_t mode, int open_flag)
{
	struct inode *dir = dentry->d_inode;
	int error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
	if (error)
		return (struct dentry *)ERR_PTR(error);
	if (!dir->i_op->tmpfile)
		return (struct dentry *)ERR_PTR(-EOPNOTSUPP);
	// The file has no name yet, so its entry carries "/", which no real directory entry can have.
	struct dentry *child = d_alloc(dentry, &slash_name);
	if (unlikely(!child))
		return (struct dentry *)ERR_PTR(-ENOMEM);
	// With POSIX ACLs the file system applies the umask itself, since a default ACL takes its
	// place.
	if (!IS_POSIXACL(dir))
		mode &= (umode_t)~current_umask();
	error = dir->i_op->tmpfile(dir, child, mode);
	if (error)
		goto out_err;
	error = -ENOENT;
	if (unlikely(!child->d_inode))
		goto out_err;
	// Without O_EXCL the file may be given a name later (linkat with AT_EMPTY_PATH).
	if (!(open_flag & O_EXCL)) {
		struct inode *inode = child->d_inode;
		spin_lock(&inode->i_lock);
		inode->i_state |= I_LINKABLE;
		spin_unlock(&inode->i_lock);
	}
	return child;
out_err:
	dput(child);
	return (struct dentry *)ERR_PTR(error);
}

// The entry for the last component, looked up or created in its locked directory. Without
// write access to the mount a creation is refused with -EROFS, but only where the entry
// does not exist: an existing one is still found (and O_EXCL then says -EEXIST).
static struct dentry *open_lookup_create(struct nameidata *nd, struct file *file, const struct open_request *op,
					 bool got_write)
{
	struct dentry *dir = nd->position.dentry;
	struct inode *dir_inode = dir->d_inode;
	int open_flag = op->req_flags;
	umode_t mode = op->req_mode;
	int error, create_error = 0;
	struct dentry *dentry, *res;
	DECLARE_WAIT_QUEUE_HEAD(wq);

	if (unlikely(IS_DEADDIR(dir_inode)))
		return (struct dentry *)ERR_PTR(-ENOENT);
	file->f_mode &= ~FMODE_CREATED;
	// Ends with a valid cached entry or one still in lookup, which this task has to complete. A
	// stale entry is invalidated and the search goes on with a new allocation.
	dentry = d_lookup(dir, &nd->last);
	for (;;) {
		if (!dentry) {
			dentry = d_alloc_parallel(dir, &nd->last, &wq);
			if (IS_ERR(dentry))
				return dentry;
		}
		if (d_in_lookup(dentry))
			break;
		error = dentry_revalidate(dentry, nd->flags);
		if (likely(error > 0))
			break;
		if (error)
			goto out_dput;
		d_invalidate(dentry);
		dput(dentry);
		dentry = NULL;
	}
	if (dentry->d_inode)
		return dentry;

	if (open_flag & O_CREAT) {
		if (!IS_POSIXACL(dir_inode))
			mode &= (umode_t)~current_umask();
		// A refusal is remembered, not returned: O_CREAT is dropped and the lookup still runs. If
		// it finds the file, the refusal does not matter; if not, create_error is the answer.
		if (unlikely(!got_write)) {
			create_error = -EROFS;
			open_flag &= ~O_CREAT;
		} else {
			create_error = open_may_create(dir_inode, dentry, mode);
			if (create_error)
				open_flag &= ~O_CREAT;
		}
	}
	// No file system here opens atomically, so the lookup below is the only way.
	if (d_in_lookup(dentry)) {
		res = dir_inode->i_op->lookup(dir_inode, dentry, nd->flags);
		d_lookup_done(dentry);
		if (unlikely(res)) {
			if (IS_ERR(res)) {
				error = (int)PTR_ERR(res);
				goto out_dput;
			}
			dput(dentry);
			dentry = res;
		}
	}
	if (!dentry->d_inode && (open_flag & O_CREAT)) {
		// Tells open_last_component that this open made the file, which then skips truncation and
		// access checks. A failed create returns an error before the flag is looked at.
		file->f_mode |= FMODE_CREATED;
		error = -EACCES;
		if (!dir_inode->i_op->create)
			goto out_dput;
		error = dir_inode->i_op->create(dir_inode, dentry, mode, open_flag & O_EXCL);
		if (error)
			goto out_dput;
		fsnotify_create(dir_inode, dentry);
	}
	if (unlikely(create_error) && !dentry->d_inode) {
		error = create_error;
		goto out_dput;
	}
	return dentry;
out_dput:
	dput(dentry);
	return (struct dentry *)ERR_PTR(error);
}

// Handles the last component of an open: NULL when the file is open (or failed: the error
// is returned as a pointer), or the body of a trailing link to walk next.
static const char *open_last_component(struct nameidata *nd, struct file *file, const struct open_request *op)
{
	struct dentry *dir = nd->position.dentry;
	// Owner and mode of the directory are saved now, because the position will have moved to the
	// file by the time the sticky check needs them.
	kuid_t dir_uid = nd->position_inode->i_uid;
	umode_t dir_mode = nd->position_inode->i_mode;
	int open_flag = op->req_flags;
	bool will_truncate = (open_flag & O_TRUNC) != 0;
	bool got_write = false;
	int acc_mode = op->req_access;
	struct dentry *dentry;
	struct inode *inode = NULL;
	struct path path;
	unsigned seq = 0;
	const char *res;
	int error;

	nd->flags &= ~LOOKUP_PARENT;
	nd->flags |= (u32)op->req_intent;

	if (nd->last_kind != LAST_NORM) {
		if (nd->link_depth)
			put_link(nd);
		error = walk_dots(nd, nd->last_kind);
		if (unlikely(error))
			return (const char *)ERR_PTR(error);
		goto finish_open;
	}
	if (!(open_flag & O_CREAT)) {
		if (nd->last.name[nd->last.len])
			nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
		error = lookup_cached(nd, &path, &inode, &seq);
		if (likely(error > 0))
			goto finish_lookup;
		if (error < 0)
			return (const char *)ERR_PTR(error);
		// A miss in lookup_cached has already left RCU walk, which taking the sleeping lock below
		// depends on.
		BUG_ON(nd->flags & LOOKUP_RCU);
	} else {
		// Creating needs a referenced parent, so the walk is finished here, before the last
		// component is even looked up. A trailing slash is refused, as open cannot create a
		// directory.
		error = walk_finish(nd);
		if (unlikely(error))
			return (const char *)ERR_PTR(error);
		audit_inode(nd->fname, dir, AUDIT_INODE_PARENT);
		if (unlikely(nd->last.name[nd->last.len]))
			return (const char *)ERR_PTR(-EISDIR);
	}

	// A failure is not reported yet: on a read-only mount an existing file may still be opened.
	// open_lookup_create turns it into -EROFS only if a file would have to be created.
	if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR))
		got_write = !mnt_want_write(nd->position.mnt);
	if (open_flag & O_CREAT)
		inode_lock(dir->d_inode);
	else
		inode_lock_shared(dir->d_inode);
	dentry = open_lookup_create(nd, file, op, got_write);
	if (open_flag & O_CREAT)
		inode_unlock(dir->d_inode);
	else
		inode_unlock_shared(dir->d_inode);
	if (IS_ERR(dentry)) {
		error = (int)PTR_ERR(dentry);
		goto out;
	}
	if (file->f_mode & FMODE_CREATED) {
		// Just made: nothing to truncate, and the creation checks stand for the access ones.
		will_truncate = false;
		acc_mode = 0;
		open_flag &= ~O_TRUNC;
		dput(nd->position.dentry);
		nd->position.dentry = dentry;
		goto finish_open_created;
	}
	// Write access served the creation only. It is given back before mounts are crossed, because
	// the file may turn out to be on another mount.
	if (got_write) {
		mnt_drop_write(nd->position.mnt);
		got_write = false;
	}
	path.mnt = nd->position.mnt;
	path.dentry = dentry;
	error = walk_cross_managed(&path, nd);
	if (unlikely(error < 0))
		return (const char *)ERR_PTR(error);
	if (unlikely(d_is_negative(path.dentry))) {
		dput(path.dentry);
		if (path.mnt != nd->position.mnt)
			mntput(path.mnt);
		return (const char *)ERR_PTR(-ENOENT);
	}
	// The name exists, whatever kind of entry it is, so O_CREAT with O_EXCL fails here, before a
	// link would be followed.
	if (unlikely((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT))) {
		dput(path.dentry);
		if (path.mnt != nd->position.mnt)
			mntput(path.mnt);
		return (const char *)ERR_PTR(-EEXIST);
	}
	inode = d_backing_inode(path.dentry);
	seq = 0;
finish_lookup:
	// A trailing link returns its body and open_walk goes round again; the open is finished only
	// when the position is the file itself.
	res = walk_step(nd, 0, &path, inode, seq);
	if (unlikely(res))
		return res;
finish_open:
	error = walk_finish(nd);
	if (unlikely(error))
		return (const char *)ERR_PTR(error);
	if (open_flag & O_CREAT) {
		if (d_is_dir(nd->position.dentry))
			return (const char *)ERR_PTR(-EISDIR);
		error = open_sticky_create_check(dir_mode, dir_uid, d_backing_inode(nd->position.dentry));
		if (unlikely(error))
			return (const char *)ERR_PTR(error);
	}
	if ((nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->position.dentry))
		return (const char *)ERR_PTR(-ENOTDIR);
	if (!d_is_reg(nd->position.dentry))
		will_truncate = false;
	// Write access is taken on the mount the file was finally found on and held until the
	// truncation is over.
	if (will_truncate) {
		error = mnt_want_write(nd->position.mnt);
		if (error)
			return (const char *)ERR_PTR(error);
		got_write = true;
	}
finish_open_created:
	audit_inode(nd->fname, nd->position.dentry, 0);
	error = open_may(&nd->position, acc_mode, open_flag);
	if (error)
		goto out;
	file->f_path.mnt = nd->position.mnt;
	error = finish_open(file, nd->position.dentry, NULL);
	if (!error && will_truncate)
		error = open_truncate(file);
out:
	// File systems report failure with negative values; a positive one would not be recognised as
	// an error pointer, so it is replaced.
	if (unlikely(error > 0)) {
		WARN_ON(1);
		error = -EINVAL;
	}
	if (got_write)
		mnt_drop_write(nd->position.mnt);
	return error ? (const char *)ERR_PTR(error) : NULL;
}

// O_PATH only locates the file: the ordinary walk runs, and none of open_may's checks are made.
static int open_path_only(struct nameidata *nd, unsigned flags, struct file *file)
{
	struct path path;
	int error = path_walk_at(nd, flags, &path);
	if (!error) {
		file->f_path = path;
		error = vfs_dentry_open_common(file, d_backing_inode(path.dentry), NULL);
		path_put(&path);
	}
	return error;
}

static int open_tmpfile(struct nameidata *nd, unsigned flags, const struct open_request *op, struct file *file)
{
	struct path path;
	int error = path_walk_at(nd, flags | LOOKUP_DIRECTORY, &path);
	if (unlikely(error))
		return error;
	error = mnt_want_write(path.mnt);
	if (unlikely(error))
		goto out2;
	{
		struct dentry *child = vfs_tmpfile(path.dentry, op->req_mode, op->req_flags);
		error = (int)PTR_ERR(child);
		if (IS_ERR(child))
			goto out;
		// path now carries the new file's entry in place of the directory's, so the path_put at
		// the end drops the right one on success and on failure.
		dput(path.dentry);
		path.dentry = child;
		// An access mode of 0 skips the read and write checks, since the file was just made and
		// its mode may not grant the access asked for.
		error = open_may(&path, 0, op->req_flags);
		if (error)
			goto out;
		file->f_path.mnt = path.mnt;
		error = finish_open(file, child, NULL);
	}
out:
	mnt_drop_write(path.mnt);
out2:
	path_put(&path);
	return error;
}

// One attempt at an open with a fresh file, which is dropped again on failure, so a retry starts
// clean. The temporary-file and O_PATH forms release the walk inside path_walk_at, the ordinary
// form does it here.
static struct file *open_walk(struct nameidata *nd, const struct open_request *op, unsigned flags)
{
	struct file *file = file_alloc_counted(op->req_flags, current_cred());
	int error = 0;

	if (IS_ERR(file))
		return file;
	if (unlikely(file->f_flags & __O_TMPFILE)) {
		error = open_tmpfile(nd, flags, op, file);
	} else if (unlikely(file->f_flags & O_PATH)) {
		error = open_path_only(nd, flags, file);
	} else {
		const char *s = walk_start(nd, flags);
		while (!IS_ERR(s) && !(error = walk_components(s, nd)) &&
		       (s = open_last_component(nd, file, op)) != NULL)
			nd->flags &= ~(LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
		if (IS_ERR(s))
			error = (int)PTR_ERR(s);
		walk_release(nd);
	}
	if (likely(!error)) {
		// Success without FMODE_OPENED would hand out a file that was not opened, so it is turned
		// into an error.
		if (likely(file->f_mode & FMODE_OPENED))
			return file;
		WARN_ON(1);
		error = -EINVAL;
	}
	fput(file);
	// A file system's "stale while opening": retried by the callers' outer loop.
	if (error == -EOPENSTALE)
		error = (flags & LOOKUP_RCU) ? -ECHILD : -ESTALE;
	return (struct file *)ERR_PTR(error);
}

// pathname must not be an error pointer, since the walk reads its text straight away. It stays
// with the caller, unlike in filename_lookup, which consumes it.
struct file *filp_open_by_name(int dfd, struct filename *pathname, const struct open_request *op)
{
	struct nameidata nd;
	unsigned flags = (unsigned)op->req_lookup;

	set_nameidata(&nd, dfd, pathname);
	struct file *filp = open_walk(&nd, op, flags | LOOKUP_RCU);
	if (unlikely(filp == ERR_PTR(-ECHILD)))
		filp = open_walk(&nd, op, flags);
	if (unlikely(filp == ERR_PTR(-ESTALE)))
		filp = open_walk(&nd, op, flags | LOOKUP_REVAL);
	restore_nameidata();
	return filp;
}

struct file *filp_open_at_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       const struct open_request *op)
{
	struct nameidata nd;
	unsigned flags = (unsigned)op->req_lookup | LOOKUP_ROOT;

	// The given root itself is not followed if it is a link.
	if (d_is_symlink(dentry) && (op->req_intent & LOOKUP_OPEN))
		return (struct file *)ERR_PTR(-ELOOP);
	struct filename *filename = getname_kernel(name);
	if (IS_ERR(filename))
		return (struct file *)ERR_CAST(filename);
	nd.root.mnt = mnt;
	nd.root.dentry = dentry;
	// The descriptor is not used: with LOOKUP_ROOT set, walk_start takes nd.root and returns
	// before looking at it.
	set_nameidata(&nd, -1, filename);
	struct file *file = open_walk(&nd, op, flags | LOOKUP_RCU);
	if (unlikely(file == ERR_PTR(-ECHILD)))
		file = open_walk(&nd, op, flags);
	if (unlikely(file == ERR_PTR(-ESTALE)))
		file = open_walk(&nd, op, flags | LOOKUP_REVAL);
	restore_nameidata();
	putname(filename);
	return file;
}
