// Extended attributes: the per-name-space permission rules, the dispatch by prefix to a
// superblock's handlers, the system calls, and the in-memory attribute lists.
#include <ombri/audit.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/filelock.h>
#include <ombri/fs.h>
#include <ombri/fsnotify.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/user_namespace.h>
#include <ombri/posix_acl.h>
#include <ombri/xattr.h>

// Returns the part of a left after a_prefix, or NULL when a does not start with it. For
// "user.mime" and "user." it returns a pointer to "mime"; for two equal strings it points at the
// closing NUL, so a full match is not NULL.
static const char *strcmp_prefix(const char *a, const char *a_prefix)
{
	while (*a_prefix && *a == *a_prefix) {
		a++;
		a_prefix++;
	}
	return *a_prefix ? NULL : a;
}

// The handler for name and, through *name, the part of it the handler is given.
static const struct xattr_handler *xattr_find_handler(struct inode *inode, const char **name)
{
	// An inode without IOP_XATTR never reaches the handler table. A bad inode answers -EIO, so
	// that a broken object is not taken for one that merely lacks attribute support.
	if (!(inode->i_opflags & IOP_XATTR)) {
		if (unlikely(is_bad_inode(inode)))
			return (const struct xattr_handler *)ERR_PTR(-EIO);
		return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
	}
	const struct xattr_handler *const *handlers = (const struct xattr_handler *const *)inode->i_sb->s_xattr;
	// The table ends with a NULL entry and may be absent altogether. The first handler that fits
	// wins, so the order of the table matters where two could match.
	for (; handlers && *handlers; handlers++) {
		const struct xattr_handler *handler = *handlers;
		const char *n = strcmp_prefix(*name, xattr_prefix(handler));
		if (n) {
			// A handler without prefix matches a whole name and must leave nothing over; one with
			// a prefix must leave something. The XOR is true when that rule is broken: prefix
			// "user." with name "user." gives 0 ^ 1, and a full-name handler with text left over
			// gives 1 ^ 0.
			if (!handler->prefix ^ !*n) {
				// A prefix with nothing after it names nothing; a full name with more after it
				// is another name.
				if (*n)
					continue;
				return (const struct xattr_handler *)ERR_PTR(-EINVAL);
			}
			*name = n;
			return handler;
		}
	}
	return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
}

static bool has_prefix(const char *name, const char *prefix, size_t len) { return !strncmp(name, prefix, len); }

// Decides by name space whether the caller may read or write the attribute; 0 allows. The checks
// on the inode itself come first, so they also bind the name spaces that return early further
// down.
static int xattr_check_access(struct inode *inode, const char *name, int mask)
{
	if (mask & MAY_WRITE) {
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
			return -EPERM;
		// An id the inode cannot store would be written back with it.
		if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
			return -EPERM;
	}
	// The security module and the file system decide these themselves.
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
	    has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
		return 0;
	// An unprivileged reader is told nothing is there, not that something is hidden.
	if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
		if (!capable(CAP_SYS_ADMIN))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		return 0;
	}
	// User attributes belong to files and directories: on a device node or a FIFO they would
	// let anyone store data on an object its owner only lets them read.
	if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
		if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		// In a sticky directory many users may write, yet only its owner or a suitably capable
		// caller may change its user attributes. Reads are not limited by this.
		if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
		    !inode_owner_or_capable(inode))
			return -EPERM;
	}
	// Reached by user attributes that passed the checks above and by names with none of the known
	// prefixes: both follow the ordinary permission bits of the inode.
	return inode_permission(inode, mask);
}

// The bare set: no permission check, security hook or notification. Those belong to the callers
// further down. The lookup moves name forward, so the handler gets only what follows its prefix.
int __vfs_setxattr(struct dentry *dentry, struct inode *inode, const char *name, const void *value, size_t size,
		   int flags)
{
	const struct xattr_handler *handler = xattr_find_handler(inode, &name);
	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	if (!handler->set)
		return -EOPNOTSUPP;
	// An empty value sets an empty attribute; only a NULL value removes one.
	if (size == 0)
		value = "";
	return handler->set(handler, dentry, inode, name, value, size, flags);
}

// Sets without checking permission, for callers that have already decided it. It updates i_flags,
// so the inode lock that vfs_setxattr takes is expected to be held here.
int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;
	// The starting value means that nobody has handled the name yet. It survives when the inode
	// has no IOP_XATTR, and a handler may return it too; both cases lead to the security module's
	// fallback below.
	int error = -EAGAIN;
	bool issec = has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);

	// A security label may change what a write must strip: look again on the next write.
	if (issec)
		inode->i_flags &= ~S_NOSEC;
	if (inode->i_opflags & IOP_XATTR) {
		error = __vfs_setxattr(dentry, inode, name, value, size, flags);
		if (!error) {
			// Watchers and the security module are told only after the value has really been
			// stored.
			fsnotify_xattr(dentry);
			security_inode_post_setxattr(dentry, name, value, size, flags);
		}
	} else {
		if (unlikely(is_bad_inode(inode)))
			return -EIO;
	}
	if (error == -EAGAIN) {
		error = -EOPNOTSUPP;
		// Without a file system to store it, a security label may still be kept by the security
		// module, which is given the name without "security.". Other names end as -EOPNOTSUPP.
		if (issec) {
			const char *suffix = name + XATTR_SECURITY_PREFIX_LEN;
			error = security_inode_setsecurity(inode, suffix, value, size, flags);
			if (!error)
				fsnotify_xattr(dentry);
		}
	}
	return error;
}

// The checked set, to be called with the inode locked. If a delegation has to be broken first, the
// inode comes back through delegated_inode, and the caller must unlock, wait and call again.
int __vfs_setxattr_locked(struct dentry *dentry, const char *name, const void *value, size_t size, int flags,
			  struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_check_access(inode, name, MAY_WRITE);
	if (error)
		return error;
	error = security_inode_setxattr(dentry, name, value, size, flags);
	if (error)
		return error;
	// Breaking a delegation disturbs its holder, so it comes after both permission checks: a
	// refused caller causes no recall.
	error = try_break_deleg(inode, delegated_inode);
	if (error)
		return error;
	return __vfs_setxattr_noperm(dentry, name, value, size, flags);
}

int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;
	struct inode *delegated_inode = NULL;
	int error;

	// Each pass repeats the whole locked step, permission checks included, because the inode may
	// have changed while the lock was dropped for the wait.
	for (;;) {
		inode_lock(inode);
		error = __vfs_setxattr_locked(dentry, name, value, size, flags, &delegated_inode);
		inode_unlock(inode);
		// Without a delegation to wait for, error is the final result, success or failure.
		// Otherwise error only says that the set has not been done yet.
		if (!delegated_inode)
			return error;
		// The wait happens with the inode unlocked, since the holder may need that lock to give
		// the delegation back.
		error = break_deleg_wait(&delegated_inode);
		if (error)
			return error;
	}
}

// The security module's copy of a "security." value, when it keeps one.
static ssize_t xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size)
{
	void *buffer = NULL;
	ssize_t len;

	// A size query passes false, so the module allocates no copy and there is nothing to free.
	if (!value || !size)
		return security_inode_getsecurity(inode, name, &buffer, false);
	len = security_inode_getsecurity(inode, name, &buffer, true);
	if (len < 0)
		return len;
	// The cast is sound because negative lengths have already returned. A value that does not fit
	// gives -ERANGE and copies nothing, but the module's buffer is still freed.
	if ((size_t)len > size)
		len = -ERANGE;
	else
		memcpy(value, buffer, (size_t)len);
	kfree(buffer);
	return len;
}

// Reads a value, or just its length when size is 0. XATTR_NOSECURITY skips the permission check,
// the security hook and the module's own copy, and goes straight to the file system's handler.
ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size,
		       int flags)
{
	if (!(flags & XATTR_NOSECURITY)) {
		int error = xattr_check_access(inode, name, MAY_READ);
		if (error)
			return error;
		error = security_inode_getxattr(dentry, name);
		if (error)
			return error;
		if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
			ssize_t ret = xattr_getsecurity(inode, name + XATTR_SECURITY_PREFIX_LEN, value, size);
			// Only -EOPNOTSUPP means that the module does not serve this label, and then the file
			// system is asked. Any other result, errors included, is final.
			if (ret != -EOPNOTSUPP)
				return ret;
		}
	}
	const struct xattr_handler *handler = xattr_find_handler(inode, &name);
	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->get)
		return -EOPNOTSUPP;
	return handler->get(handler, dentry, inode, name, value, size);
}

ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
	return __vfs_getxattr(dentry, d_inode(dentry), name, value, size, 0);
}

// Reads a value into a buffer that grows as needed. *xattr_value may be NULL or a krealloc-able
// buffer of xattr_size bytes; the caller owns whatever it points to afterwards and frees it, also
// after an error. The security module's read hook is not called here.
ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value, size_t xattr_size,
			   gfp_t flags)
{
	struct inode *inode = dentry->d_inode;
	char *value = *xattr_value;
	int error = xattr_check_access(inode, name, MAY_READ);
	if (error)
		return error;
	const struct xattr_handler *handler = xattr_find_handler(inode, &name);
	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->get)
		return -EOPNOTSUPP;
	// A first call without a buffer only asks for the length, which then sizes the real read.
	error = handler->get(handler, dentry, inode, name, NULL, 0);
	if (error < 0)
		return error;
	if (!value || (size_t)error > xattr_size) {
		// One byte more than the value, zeroed below, leaves a NUL after a text value: 10 bytes of
		// data get an 11-byte buffer. On failure the old buffer stays valid and still belongs to
		// the caller.
		value = (char *)krealloc(*xattr_value, (size_t)error + 1, flags);
		if (!value)
			return -ENOMEM;
		memset(value, 0, (size_t)error + 1);
	}
	// The limit is the length just measured, not the buffer's full size, so a value that grew
	// between the two calls is left for the handler to refuse.
	error = handler->get(handler, dentry, inode, name, value, (size_t)error);
	*xattr_value = value;
	return error;
}

ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct inode *inode = d_inode(dentry);
	ssize_t error = security_inode_listxattr(dentry);
	if (error)
		return error;
	// The file system's own listing is preferred; only without one are the security module's names
	// listed alone.
	if (inode->i_op->listxattr && (inode->i_opflags & IOP_XATTR))
		return inode->i_op->listxattr(dentry, list, size);
	error = security_inode_listsecurity(inode, list, size);
	if (size && (size_t)error > size)
		error = -ERANGE;
	return error;
}

int __vfs_removexattr(struct dentry *dentry, const char *name)
{
	struct inode *inode = d_inode(dentry);
	const struct xattr_handler *handler = xattr_find_handler(inode, &name);
	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	if (!handler->set)
		return -EOPNOTSUPP;
	// The NULL value asks the handler to remove, and XATTR_REPLACE requires that the attribute
	// exists. An empty value would not do, since that stores an empty attribute.
	return handler->set(handler, dentry, inode, name, NULL, 0, XATTR_REPLACE);
}

// Counterpart of __vfs_setxattr_locked, with the same order of checks and the same contract: inode
// locked by the caller, and a retry when delegated_inode is filled in.
int __vfs_removexattr_locked(struct dentry *dentry, const char *name, struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_check_access(inode, name, MAY_WRITE);
	if (error)
		return error;
	error = security_inode_removexattr(dentry, name);
	if (error)
		return error;
	error = try_break_deleg(inode, delegated_inode);
	if (error)
		return error;
	error = __vfs_removexattr(dentry, name);
	if (!error)
		fsnotify_xattr(dentry);
	return error;
}

int vfs_removexattr(struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;
	struct inode *delegated_inode = NULL;
	int error;

	// The same lock, try, unlock and wait cycle as in vfs_setxattr.
	for (;;) {
		inode_lock(inode);
		error = __vfs_removexattr_locked(dentry, name, &delegated_inode);
		inode_unlock(inode);
		if (!delegated_inode)
			return error;
		error = break_deleg_wait(&delegated_inode);
		if (error)
			return error;
	}
}

// Lists the handlers' fixed names, each with its NUL. Handlers that have only a prefix are
// skipped, as they cannot tell which names exist, and so are those whose list callback says no for
// this dentry. Without a buffer only the total is counted.
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	const struct xattr_handler *const *handlers =
		(const struct xattr_handler *const *)dentry->d_sb->s_xattr;
	size_t remaining = buffer_size, size = 0;

	for (; handlers && *handlers; handlers++) {
		const struct xattr_handler *handler = *handlers;
		if (!handler->name || (handler->list && !handler->list(dentry)))
			continue;
		size_t len = strlen(handler->name) + 1;
		if (buffer) {
			if (len > remaining)
				return -ERANGE;
			memcpy(buffer, handler->name, len);
			buffer += len;
			remaining -= len;
		}
		size += len;
	}
	return (ssize_t)size;
}

// Undoes the step made by xattr_find_handler by moving back over the prefix. It works only on the
// pointer a handler was given, which still lies inside the full name; a copy of the suffix would
// lead outside its own memory.
const char *xattr_full_name(const struct xattr_handler *handler, const char *name)
{
	size_t prefix_len = strlen(xattr_prefix(handler));
	return name - prefix_len;
}

/* ---- the system calls ---- */

// A name from user space: empty or without a NUL in its 256 bytes is out of range.
static int xattr_name_from_user(const char __user *name, char kname[XATTR_NAME_MAX + 1])
{
	// The return value is the length without the NUL, or the full limit when no NUL was found. A
	// 255-byte name therefore passes and a longer one does not.
	long len = strncpy_from_user(kname, name, XATTR_NAME_MAX + 1);
	if (len == 0 || len == XATTR_NAME_MAX + 1)
		return -ERANGE;
	return len < 0 ? (int)len : 0;
}

static long setxattr(struct dentry *d, const char __user *name, const void __user *value, size_t size, int flags)
{
	char kname[XATTR_NAME_MAX + 1];
	void *kvalue = NULL;
	int error;

	// Unknown flag bits are refused before any user memory is read.
	if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
		return -EINVAL;
	error = xattr_name_from_user(name, kname);
	if (error)
		return error;
	// With size 0 the user pointer is never touched and kvalue stays NULL; __vfs_setxattr turns
	// that into an empty value, not a removal.
	if (size) {
		if (size > XATTR_SIZE_MAX)
			return -E2BIG;
		kvalue = kmalloc(size, GFP_KERNEL);
		if (!kvalue)
			return -ENOMEM;
		if (copy_from_user(kvalue, value, size)) {
			error = -EFAULT;
			goto out;
		}
	}
	// File capabilities: only someone who may give them, in the form they are stored in.
	if (!strcmp(kname, XATTR_NAME_CAPS)) {
		// The conversion gets the address of kvalue because it may put another buffer there, and
		// it returns the new length. Both must be used from here on, and the free at the end
		// releases whichever buffer is current.
		error = cap_convert_nscap(d, &kvalue, size);
		if (error < 0)
			goto out;
		size = (size_t)error;
	}
	error = vfs_setxattr(d, kname, kvalue, size, flags);
out:
	kfree(kvalue);
	return error;
}

static long getxattr(struct dentry *d, const char __user *name, void __user *value, size_t size)
{
	char kname[XATTR_NAME_MAX + 1];
	void *kvalue = NULL;
	ssize_t error = xattr_name_from_user(name, kname);
	if (error)
		return error;
	if (size) {
		// A larger buffer is allowed but gains nothing, so the size is cut to the limit and no
		// caller can force a huge allocation.
		if (size > XATTR_SIZE_MAX)
			size = XATTR_SIZE_MAX;
		// Zeroed, so that bytes a handler counts without writing them reach user space as zeros,
		// not as old heap contents.
		kvalue = kzalloc(size, GFP_KERNEL);
		if (!kvalue)
			return -ENOMEM;
	}
	error = vfs_getxattr(d, kname, kvalue, size);
	if (error > 0) {
		// For a size query error holds the length, but there is no buffer and nothing is copied.
		if (size && copy_to_user(value, kvalue, (size_t)error))
			error = -EFAULT;
	} else if (error == -ERANGE && size >= XATTR_SIZE_MAX) {
		// The file system holds more than any caller could be given.
		error = -E2BIG;
	}
	kfree(kvalue);
	return error;
}

static long listxattr(struct dentry *d, char __user *list, size_t size)
{
	char *klist = NULL;
	ssize_t error;

	if (size) {
		if (size > XATTR_LIST_MAX)
			size = XATTR_LIST_MAX;
		klist = (char *)kmalloc(size, GFP_KERNEL);
		if (!klist)
			return -ENOMEM;
	}
	error = vfs_listxattr(d, klist, size);
	if (error > 0) {
		// The names are built in kernel memory first and copied out in one go, so the listing code
		// below never touches user memory.
		if (size && copy_to_user(list, klist, (size_t)error))
			error = -EFAULT;
	} else if (error == -ERANGE && size >= XATTR_LIST_MAX) {
		// The buffer already had the largest size allowed, so -ERANGE would wrongly invite the
		// caller to try again with a bigger one.
		error = -E2BIG;
	}
	kfree(klist);
	return error;
}

static long removexattr(struct dentry *d, const char __user *name)
{
	char kname[XATTR_NAME_MAX + 1];
	int error = xattr_name_from_user(name, kname);
	if (error)
		return error;
	return vfs_removexattr(d, kname);
}

// Selects the operation in the shared bodies path_xattr and fd_xattr. Set and remove count as
// writes there and need write access to the mount.
enum xattr_op { XATTR_OP_SET, XATTR_OP_GET, XATTR_OP_LIST, XATTR_OP_REMOVE };

// One body for the path forms: look up, take write access for changes, retry once on a
// stale handle.
static long path_xattr(const char __user *pathname, unsigned int lookup_flags, enum xattr_op op,
		       const char __user *name, void __user *value, size_t size, int flags)
{
	struct path path;
	long error;
	bool writes = op == XATTR_OP_SET || op == XATTR_OP_REMOVE;
retry:
	error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
	if (error)
		return error;
	if (writes) {
		// If write access is refused, the jump to out skips mnt_drop_write, which may only follow
		// a successful mnt_want_write.
		error = mnt_want_write(path.mnt);
		if (error)
			goto out;
	}
	switch (op) {
	case XATTR_OP_SET: error = setxattr(path.dentry, name, value, size, flags); break;
	case XATTR_OP_GET: error = getxattr(path.dentry, name, value, size); break;
	case XATTR_OP_LIST: error = listxattr(path.dentry, (char __user *)value, size); break;
	case XATTR_OP_REMOVE: error = removexattr(path.dentry, name); break;
	}
	if (writes)
		mnt_drop_write(path.mnt);
out:
	path_put(&path);
	// LOOKUP_REVAL makes the second lookup check cached names again. Once it is set the condition
	// is false, so there is at most one retry. The path was released above, and the retry takes a
	// new reference.
	if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

// The descriptor form: no lookup, hence no stale-handle retry, but the same write access around
// set and remove. The reference from fdget is dropped on every way out once a file was found.
static long fd_xattr(int fd, enum xattr_op op, const char __user *name, void __user *value, size_t size, int flags)
{
	struct fd f = fdget(fd);
	long error;
	bool writes = op == XATTR_OP_SET || op == XATTR_OP_REMOVE;

	if (!f.file)
		return -EBADF;
	audit_file(f.file);
	struct dentry *d = f.file->f_path.dentry;
	if (writes) {
		error = mnt_want_write(f.file->f_path.mnt);
		if (error)
			goto out;
	}
	switch (op) {
	case XATTR_OP_SET: error = setxattr(d, name, value, size, flags); break;
	case XATTR_OP_GET: error = getxattr(d, name, value, size); break;
	case XATTR_OP_LIST: error = listxattr(d, (char __user *)value, size); break;
	case XATTR_OP_REMOVE: error = removexattr(d, name); break;
	}
	if (writes)
		mnt_drop_write(f.file->f_path.mnt);
out:
	fdput(f);
	return error;
}

SYSCALL_DEFINE5(setxattr, const char __user *, pathname, const char __user *, name, const void __user *, value,
		size_t, size, int, flags)
{
	return path_xattr(pathname, LOOKUP_FOLLOW, XATTR_OP_SET, name, (void __user *)value, size, flags);
}
SYSCALL_DEFINE5(lsetxattr, const char __user *, pathname, const char __user *, name, const void __user *, value,
		size_t, size, int, flags)
{
	// Without LOOKUP_FOLLOW a final symbolic link is not followed, so the call acts on the link
	// itself. The other l-forms pass 0 for the same reason.
	return path_xattr(pathname, 0, XATTR_OP_SET, name, (void __user *)value, size, flags);
}
SYSCALL_DEFINE4(getxattr, const char __user *, pathname, const char __user *, name, void __user *, value, size_t,
		size)
{
	return path_xattr(pathname, LOOKUP_FOLLOW, XATTR_OP_GET, name, value, size, 0);
}
SYSCALL_DEFINE4(lgetxattr, const char __user *, pathname, const char __user *, name, void __user *, value, size_t,
		size)
{
	return path_xattr(pathname, 0, XATTR_OP_GET, name, value, size, 0);
}
SYSCALL_DEFINE3(listxattr, const char __user *, pathname, char __user *, list, size_t, size)
{
	return path_xattr(pathname, LOOKUP_FOLLOW, XATTR_OP_LIST, NULL, list, size, 0);
}
SYSCALL_DEFINE3(llistxattr, const char __user *, pathname, char __user *, list, size_t, size)
{
	return path_xattr(pathname, 0, XATTR_OP_LIST, NULL, list, size, 0);
}
SYSCALL_DEFINE2(removexattr, const char __user *, pathname, const char __user *, name)
{
	return path_xattr(pathname, LOOKUP_FOLLOW, XATTR_OP_REMOVE, name, NULL, 0, 0);
}
SYSCALL_DEFINE2(lremovexattr, const char __user *, pathname, const char __user *, name)
{
	return path_xattr(pathname, 0, XATTR_OP_REMOVE, name, NULL, 0, 0);
}

SYSCALL_DEFINE5(fsetxattr, int, fd, const char __user *, name, const void __user *, value, size_t, size, int,
		flags)
{
	return fd_xattr(fd, XATTR_OP_SET, name, (void __user *)value, size, flags);
}

SYSCALL_DEFINE4(fgetxattr, int, fd, const char __user *, name, void __user *, value, size_t, size)
{
	return fd_xattr(fd, XATTR_OP_GET, name, value, size, 0);
}

SYSCALL_DEFINE3(flistxattr, int, fd, char __user *, list, size_t, size)
{
	return fd_xattr(fd, XATTR_OP_LIST, NULL, list, size, 0);
}

SYSCALL_DEFINE2(fremovexattr, int, fd, const char __user *, name)
{
	return fd_xattr(fd, XATTR_OP_REMOVE, name, NULL, 0, 0);
}

/* ---- in-memory attribute lists ---- */

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
	size_t len;
	// A size close to the top of size_t would wrap to a small allocation that the copy below
	// overruns; the checked addition refuses it.
	if (__builtin_add_overflow(sizeof(struct simple_xattr), size, &len))
		return NULL;
	struct simple_xattr *new_xattr = (struct simple_xattr *)kmalloc(len, GFP_KERNEL);
	if (!new_xattr)
		return NULL;
	new_xattr->size = size;
	memcpy(new_xattr->value, value, size);
	return new_xattr;
}

static void simple_xattr_free(struct simple_xattr *xattr)
{
	kfree(xattr->name);
	kfree(xattr);
}

// Returns the length of the value, also when buffer is NULL and only the size is wanted. The copy
// is made under the lock, because a concurrent set may unlink and free the entry as soon as it is
// released.
int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
{
	struct simple_xattr *xattr;
	int ret = -ENODATA;

	spin_lock(&xattrs->lock);
	list_for_each_entry(xattr, &xattrs->head, list) {
		if (strcmp(name, xattr->name))
			continue;
		ret = (int)xattr->size;
		if (buffer) {
			if (size < xattr->size)
				ret = -ERANGE;
			else
				memcpy(buffer, xattr->value, xattr->size);
		}
		break;
	}
	spin_unlock(&xattrs->lock);
	return ret;
}

// Creates, replaces or, with a NULL value, removes an entry. XATTR_CREATE fails with -EEXIST on a
// present name, XATTR_REPLACE with -ENODATA on a missing one, and so does removing a missing name.
int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags)
{
	struct simple_xattr *xattr, *new_xattr = NULL;
	int err = 0;

	if (value) {
		// Both allocations may sleep, so they are made before the spinlock is taken, even if the
		// entry later turns out not to be needed.
		new_xattr = simple_xattr_alloc(value, size);
		if (!new_xattr)
			return -ENOMEM;
		new_xattr->name = kstrdup(name, GFP_KERNEL);
		if (!new_xattr->name) {
			kfree(new_xattr);
			return -ENOMEM;
		}
	}

	spin_lock(&xattrs->lock);
	list_for_each_entry(xattr, &xattrs->head, list) {
		if (!strcmp(name, xattr->name)) {
			if (flags & XATTR_CREATE) {
				// From here to out, xattr means the entry to free: the unused new one on an error,
				// the old one after a replacement or removal, or NULL after a plain insertion.
				xattr = new_xattr;
				err = -EEXIST;
			} else if (new_xattr) {
				list_replace(&xattr->list, &new_xattr->list);
			} else {
				list_del(&xattr->list);
			}
			goto out;
		}
	}
	if ((flags & XATTR_REPLACE) || !new_xattr) {
		xattr = new_xattr;
		err = -ENODATA;
	} else {
		list_add(&new_xattr->list, &xattrs->head);
		xattr = NULL;
	}
out:
	spin_unlock(&xattrs->lock);
	// The entry is off the list or was never on it, so it can be freed without the lock.
	if (xattr)
		simple_xattr_free(xattr);
	return err;
}

static bool xattr_is_trusted(const char *name) { return has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN); }

// Appends name with its NUL; -ERANGE once a buffer runs out.
static int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name)
{
	size_t len = strlen(name) + 1;
	if (*buffer) {
		if ((size_t)*remaining_size < len)
			return -ERANGE;
		memcpy(*buffer, name, len);
		*buffer += len;
	}
	*remaining_size -= (ssize_t)len;
	return 0;
}

// Lists ACL names first, then the stored ones, and returns the bytes used. Without a buffer the
// remaining size simply goes below zero: with size 0 and the single name "user.a", it ends at -7
// and the result is 7.
ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer, size_t size)
{
	// The check is made without an audit record, since listing names is no attempt to use the
	// privilege. It only decides whether trusted names are shown.
	bool trusted = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
	struct simple_xattr *xattr;
	ssize_t remaining_size = (ssize_t)size;
	int err = 0;

	if (IS_POSIXACL(inode)) {
		// ACLs are kept on the inode and not in the list, so their names are added here. The
		// uncached marker is not a real ACL and must not be listed.
		if (inode->i_acl && !is_uncached_acl(inode->i_acl)) {
			err = xattr_list_one(&buffer, &remaining_size, XATTR_NAME_POSIX_ACL_ACCESS);
			if (err)
				return err;
		}
		if (inode->i_default_acl && !is_uncached_acl(inode->i_default_acl)) {
			err = xattr_list_one(&buffer, &remaining_size, XATTR_NAME_POSIX_ACL_DEFAULT);
			if (err)
				return err;
		}
	}

	spin_lock(&xattrs->lock);
	list_for_each_entry(xattr, &xattrs->head, list) {
		// Administrator-only names stay out of an unprivileged listing.
		if (!trusted && xattr_is_trusted(xattr->name))
			continue;
		err = xattr_list_one(&buffer, &remaining_size, xattr->name);
		if (err)
			break;
	}
	spin_unlock(&xattrs->lock);
	return err ? err : (ssize_t)size - remaining_size;
}

// Adds a finished entry, name included, and hands its ownership to the list. Duplicates are not
// looked for; as entries go in at the head, simple_xattr_get would find the newer one first.
void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr)
{
	spin_lock(&xattrs->lock);
	list_add(&new_xattr->list, &xattrs->head);
	spin_unlock(&xattrs->lock);
}

// Frees every entry without taking the lock, so nobody else may still be using the list.
void simple_xattrs_free(struct simple_xattrs *xattrs)
{
	struct simple_xattr *xattr, *node;
	// The safe form of the loop remembers the next entry beforehand, because the current one is
	// freed in the body.
	list_for_each_entry_safe(xattr, node, &xattrs->head, list) {
		list_del(&xattr->list);
		simple_xattr_free(xattr);
	}
}
