// Path strings for people and programs: the path of a location as seen from a root, the
// path of a dentry inside its file system, names of objects without a path, and getcwd.
// The walks take no references: they run under RCU and are validated by the mount and
// rename sequence counts, repeating once with the locks held when either moved.
#include <ombri/path.h>

#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/namei.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>

#include "mount_internal.h"

static int prepend(char **buffer, int *buflen, const char *str, int namelen)
{
	*buflen -= namelen;
	if (*buflen < 0)
		return -ENAMETOOLONG;
	*buffer -= namelen;
	memcpy(*buffer, str, (size_t)namelen);
	return 0;
}

// The name may change under a concurrent rename: read length and pointer once, and stop at
// a NUL; the sequence check afterwards throws a torn result away.
static int path_prepend_name(char **buffer, int *buflen, const struct qstr *name)
{
	const char *dname = (const char *)READ_ONCE(name->name);
	u32 dlen = READ_ONCE(name->len);
	char *p;

	*buflen -= (int)dlen + 1;
	if (*buflen < 0)
		return -ENAMETOOLONG;
	p = *buffer -= dlen + 1;
	*p++ = '/';
	while (dlen--) {
		char c = *dname++;
		if (!c)
			break;
		*p++ = c;
	}
	return 0;
}

// 0 reached root; 1 top of a tree in a real namespace; 2 top of a detached or anonymous
// tree; 3 escaped its mount; -ENAMETOOLONG.
static int path_walk_up(const struct path *path, const struct path *root, char **buffer, int *buflen)
{
	struct dentry *dentry;
	struct vfsmount *vfsmnt;
	struct mount_node *mnt;
	int error = 0;
	unsigned seq, m_seq = 0;
	char *bptr;
	int blen;

	rcu_read_lock();
restart_mnt:
	// Lockless first; a second pass holds the lock (without disturbing other readers).
	if (m_seq & 1)
		spin_lock(&mount_seqlock.lock);
	else
		m_seq = read_seqbegin(&mount_seqlock);
	seq = 0;
restart:
	bptr = *buffer;
	blen = *buflen;
	error = 0;
	if (seq & 1)
		spin_lock(&rename_lock.lock);
	else
		seq = read_seqbegin(&rename_lock);
	dentry = path->dentry;
	vfsmnt = path->mnt;
	mnt = real_mount(vfsmnt);
	while (dentry != root->dentry || vfsmnt != root->mnt) {
		struct dentry *parent;

		if (dentry == vfsmnt->mnt_root || IS_ROOT(dentry)) {
			struct mount_node *parent_mnt = READ_ONCE(mnt->parent);
			struct mnt_namespace *mnt_ns;

			if (dentry != vfsmnt->mnt_root) {
				bptr = *buffer;
				blen = *buflen;
				error = 3;
				break;
			}
			if (mnt != parent_mnt) {
				dentry = READ_ONCE(mnt->mountpoint_dentry);
				mnt = parent_mnt;
				vfsmnt = &mnt->vfs;
				continue;
			}
			mnt_ns = READ_ONCE(mnt->ns);
			if (!IS_ERR_OR_NULL(mnt_ns) && !is_anon_ns(mnt_ns))
				error = 1;
			else
				error = 2;
			break;
		}
		parent = dentry->d_parent;
		error = path_prepend_name(&bptr, &blen, &dentry->d_name);
		if (error)
			break;
		dentry = parent;
	}
	if (!(seq & 1) && read_seqretry(&rename_lock, seq)) {
		seq = 1;
		goto restart;
	}
	if (seq & 1)
		spin_unlock(&rename_lock.lock);
	if (!(m_seq & 1) && read_seqretry(&mount_seqlock, m_seq)) {
		m_seq = 1;
		goto restart_mnt;
	}
	if (m_seq & 1)
		spin_unlock(&mount_seqlock.lock);
	rcu_read_unlock();
	if (error >= 0 && bptr == *buffer) {
		if (--blen < 0)
			error = -ENAMETOOLONG;
		else
			*--bptr = '/';
	}
	*buffer = bptr;
	*buflen = blen;
	return error;
}

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
	char *res = buf + buflen;
	int error;

	prepend(&res, &buflen, "\0", 1);
	error = path_walk_up(path, root, &res, &buflen);
	if (error < 0)
		return (char *)ERR_PTR(error);
	if (error > 0)
		return NULL;
	return res;
}

char *d_absolute_path(const struct path *path, char *buf, int buflen)
{
	struct path root = {};
	char *res = buf + buflen;
	int error;

	prepend(&res, &buflen, "\0", 1);
	error = path_walk_up(path, &root, &res, &buflen);
	if (error > 1)
		error = -EINVAL;
	if (error < 0)
		return (char *)ERR_PTR(error);
	return res;
}

static void get_fs_root_rcu(struct fs_struct *fs, struct path *root)
{
	unsigned seq;

	do {
		seq = read_seqcount_begin(&fs->seq);
		*root = fs->root;
	} while (read_seqcount_retry(&fs->seq, seq));
}

char *d_path(const struct path *path, char *buf, int buflen)
{
	char *res = buf + buflen;
	struct path root;
	int error;

	// Pseudo files name themselves, unless they are mounted somewhere with a real path.
	if (path->dentry->d_op && path->dentry->d_op->d_dname && path->dentry != path->mnt->mnt_root)
		return path->dentry->d_op->d_dname(path->dentry, buf, buflen);

	rcu_read_lock();
	get_fs_root_rcu(current->fs, &root);
	if (unlikely(d_unlinked(path->dentry)))
		error = prepend(&res, &buflen, " (deleted)", 11);
	else
		error = prepend(&res, &buflen, "\0", 1);
	if (!error)
		error = path_walk_up(path, &root, &res, &buflen);
	rcu_read_unlock();
	if (error < 0)
		res = (char *)ERR_PTR(error);
	return res;
}

char *dynamic_dname(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...)
{
	va_list args;
	char temp[64];
	int sz;

	va_start(args, fmt);
	sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	if (sz > (int)sizeof(temp) || sz > buflen)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	buffer += buflen - sz;
	return (char *)memcpy(buffer, temp, (size_t)sz);
}

char *deleted_dname(struct dentry *dentry, char *buffer, int buflen)
{
	char *end = buffer + buflen;

	if (prepend(&end, &buflen, " (deleted)", 11) || prepend(&end, &buflen, (const char *)dentry->d_name.name,
								     (int)dentry->d_name.len) ||
	    prepend(&end, &buflen, "/", 1))
		end = (char *)ERR_PTR(-ENAMETOOLONG);
	return end;
}

static char *dentry_walk_up(struct dentry *d, char *buf, int buflen)
{
	struct dentry *dentry;
	char *end, *retval;
	int len, seq = 0;
	int error = 0;

	if (buflen < 2)
		goto Elong;
	rcu_read_lock();
restart:
	dentry = d;
	end = buf + buflen;
	len = buflen;
	prepend(&end, &len, "\0", 1);
	// The lone "/" of a root, overwritten by the first name of any other path.
	retval = end - 1;
	*retval = '/';
	if (seq & 1)
		spin_lock(&rename_lock.lock);
	else
		seq = (int)read_seqbegin(&rename_lock);
	while (!IS_ROOT(dentry)) {
		struct dentry *parent = dentry->d_parent;

		error = path_prepend_name(&end, &len, &dentry->d_name);
		if (error)
			break;
		retval = end;
		dentry = parent;
	}
	if (!(seq & 1) && read_seqretry(&rename_lock, (unsigned)seq)) {
		seq = 1;
		goto restart;
	}
	if (seq & 1)
		spin_unlock(&rename_lock.lock);
	rcu_read_unlock();
	if (error)
		goto Elong;
	return retval;
Elong:
	return (char *)ERR_PTR(-ENAMETOOLONG);
}

char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen) { return dentry_walk_up(dentry, buf, buflen); }

char *dentry_path(struct dentry *dentry, char *buf, int buflen)
{
	char *p = NULL;
	char *retval;

	if (d_unlinked(dentry)) {
		p = buf + buflen;
		if (prepend(&p, &buflen, "//deleted", 10) != 0)
			goto Elong;
		buflen++;
	}
	retval = dentry_walk_up(dentry, buf, buflen);
	if (!IS_ERR(retval) && p)
		*p = '/'; // restore the '/' the walk's NUL overwrote
	return retval;
Elong:
	return (char *)ERR_PTR(-ENAMETOOLONG);
}

SYSCALL_DEFINE2(getcwd, char __user *, buf, unsigned long, size)
{
	int error;
	struct path pwd, root;
	char *page = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);

	if (!page)
		return -ENOMEM;

	rcu_read_lock();
	get_fs_root_and_pwd_rcu(current->fs, &root, &pwd);

	error = -ENOENT;
	if (!d_unlinked(pwd.dentry)) {
		unsigned long len;
		char *cwd = page + PATH_MAX;
		int buflen = PATH_MAX;

		prepend(&cwd, &buflen, "\0", 1);
		error = path_walk_up(&pwd, &root, &cwd, &buflen);
		rcu_read_unlock();

		if (error < 0)
			goto out;
		// Outside the caller's root: say so rather than show a path that does not lead here.
		if (error > 0) {
			error = prepend(&cwd, &buflen, "(unreachable)", 13);
			if (error)
				goto out;
		}
		error = -ERANGE;
		len = (unsigned long)(PATH_MAX + page - cwd);
		if (len <= size) {
			error = (int)len;
			if (copy_to_user(buf, cwd, len))
				error = -EFAULT;
		}
	} else {
		rcu_read_unlock();
	}
out:
	kmem_cache_free(names_cachep, page);
	return error;
}
