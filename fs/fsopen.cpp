// Mount contexts driven from user space: fsopen makes one for a new superblock, fspick one
// for reconfiguring a mounted superblock, and fsconfig feeds parameters and commands to it
// through its "[fscontext]" file. Reading that file takes the context's messages out one
// at a time; closing it frees the context.
#include <ombri/security.h>
#include <ombri/anon_inodes.h>
#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/mount.h>
#include <ombri/mutex.h>
#include <ombri/namei.h>
#include <ombri/nsproxy.h>
#include <ombri/path.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/mount.h>

#include "mount_internal.h"

// Keys and string values are short: a longer one is refused rather than cut.
#define FSCONFIG_KEY_MAX 256
// The upper limit for aux in FSCONFIG_SET_BINARY, which bounds the kernel allocation a single call
// can ask for.
#define FSCONFIG_BINARY_MAX (1024 * 1024)

/* ---- the context file ---- */

static ssize_t fscontext_read(struct file *file, char __user *buf, size_t len, loff_t *pos)
{
	struct fs_context *fc = (struct fs_context *)file->private_data;
	struct fc_log *log = fc->log;
	// The mutex keeps readers apart from each other and from fsconfig, whose commands may add
	// messages to the same log.
	int ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret < 0)
		return ret;
	// head and tail run on without being reduced; equal values mean an empty log, and the reader
	// gets -ENODATA rather than an end of file.
	if (log->head == log->tail) {
		mutex_unlock(&fc->uapi_mutex);
		return -ENODATA;
	}
	// The ring has eight slots, and the low three bits of tail select one: a tail of 10 gives slot
	// 2, whose bit in need_free is 4.
	unsigned int index = log->tail & 7;
	char *p = log->buffer[index];
	bool need_free = log->need_free & (1 << index);
	// The message is taken out of the ring before the mutex is dropped. From here on this call
	// alone owns p, so the copy to user space, which may fault and sleep, runs without the lock.
	log->buffer[index] = NULL;
	log->need_free &= (u8) ~(1 << index);
	log->tail++;
	mutex_unlock(&fc->uapi_mutex);

	// A message that does not fit is lost: the reader asked for less than one message.
	size_t n = strlen(p);
	ssize_t err = -EMSGSIZE;
	if (n <= len) {
		// The count returned leaves out the terminating NUL, which is not copied either.
		err = copy_to_user(buf, p, n) ? -EFAULT : (ssize_t)n;
	}
	// need_free marks messages that were allocated; the others must not be passed to kfree.
	if (need_free)
		kfree(p);
	return err;
}

static int fscontext_release(struct inode *inode, struct file *file)
{
	struct fs_context *fc = (struct fs_context *)file->private_data;
	if (fc) {
		file->private_data = NULL;
		put_fs_context(fc);
	}
	return 0;
}

const struct file_operations fscontext_fops = {
	.llseek = no_llseek,
	.read = fscontext_read,
	.release = fscontext_release,
};

// The file takes the context over; on failure the caller still frees it.
static int fscontext_create_fd(struct fs_context *fc, unsigned int o_flags)
{
	return anon_inode_getfd("[fscontext]", &fscontext_fops, fc, (int)(O_RDWR | o_flags));
}

static int fscontext_alloc_log(struct fs_context *fc)
{
	fc->log = (struct fc_log *)kzalloc(sizeof(struct fc_log), GFP_KERNEL);
	if (!fc->log)
		return -ENOMEM;
	// The log starts with one user, this context.
	fc->log->usage = 1;
	fc->log->owner = fc->fs_type->owner;
	return 0;
}

// The log, the descriptor, and the context freed if either fails.
static long fscontext_open(struct fs_context *fc, unsigned int o_flags)
{
	int ret = fscontext_alloc_log(fc);
	if (!ret)
		ret = fscontext_create_fd(fc, o_flags);
	// A descriptor number is never negative, so a value below 0 is an error from either step. The
	// callers hand fc over for good and must not touch it after this call.
	if (ret < 0)
		put_fs_context(fc);
	return ret;
}

// The capability is checked in the user namespace that owns the caller's mount namespace, so an
// administrator of a container's own mount namespace passes.
static bool may_use_fscontext(void) { return ns_capable(current->nsproxy->mnt_ns->user_ns, CAP_SYS_ADMIN); }

SYSCALL_DEFINE2(fsopen, const char __user *, _fs_name, unsigned int, flags)
{
	if (!may_use_fscontext())
		return -EPERM;
	if (flags & ~FSOPEN_CLOEXEC)
		return -EINVAL;
	char *fs_name = strndup_user(_fs_name, PATH_MAX);
	if (IS_ERR(fs_name))
		return PTR_ERR(fs_name);
	struct file_system_type *fs_type = get_fs_type(fs_name);
	kfree(fs_name);
	if (!fs_type)
		return -ENODEV;
	struct fs_context *fc = fs_context_for_mount(fs_type, 0);
	// The reference from get_fs_type was needed only to make the context and is dropped whether or
	// not that worked.
	put_filesystem(fs_type);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	// The phase decides which fsconfig commands are accepted, so it is set before the descriptor
	// makes the context reachable.
	fc->phase = FS_CONTEXT_CREATE_PARAMS;
	return fscontext_open(fc, (flags & FSOPEN_CLOEXEC) ? O_CLOEXEC : 0);
}

SYSCALL_DEFINE3(fspick, int, dfd, const char __user *, path, unsigned int, flags)
{
	struct path target;
	unsigned int lookup_flags;

	if (!may_use_fscontext())
		return -EPERM;
	if (flags & ~(FSPICK_CLOEXEC | FSPICK_SYMLINK_NOFOLLOW | FSPICK_NO_AUTOMOUNT | FSPICK_EMPTY_PATH))
		return -EINVAL;
	// Following links and triggering automounts are the defaults; the flags below switch them off
	// one at a time.
	lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
	if (flags & FSPICK_SYMLINK_NOFOLLOW)
		lookup_flags &= ~LOOKUP_FOLLOW;
	if (flags & FSPICK_NO_AUTOMOUNT)
		lookup_flags &= ~LOOKUP_AUTOMOUNT;
	if (flags & FSPICK_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	int ret = user_path_at(dfd, path, lookup_flags, &target);
	if (ret < 0)
		return ret;
	// Only a whole superblock is reconfigured: the path must be the root of its mount.
	if (target.mnt->mnt_root != target.dentry) {
		path_put(&target);
		return -EINVAL;
	}
	struct fs_context *fc = fs_context_for_reconfigure(target.dentry, 0, 0);
	path_put(&target);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	return fscontext_open(fc, (flags & FSPICK_CLOEXEC) ? O_CLOEXEC : 0);
}

/* ---- fsconfig ---- */

// A context cleaned after reconfiguration takes the file system's own state back.
static int fs_context_reinit(struct fs_context *fc)
{
	int ret;
	if (fc->fs_type->init_fs_context)
		ret = fc->fs_type->init_fs_context(fc);
	else
		ret = legacy_context_init(fc);
	if (ret < 0) {
		fc->phase = FS_CONTEXT_FAILED;
		return ret;
	}
	// need_free tells fs_context_clean that there is state to free. It is set only after the
	// set-up worked, so a failed one is not freed by it.
	fc->need_free = true;
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	return 0;
}

// The superblock and its root stay.
void fs_context_clean(struct fs_context *fc)
{
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	// The cleared flag and pointers keep a second clean, or the final release of the context, from
	// freeing the same state again.
	fc->need_free = false;
	fc->fs_private = NULL;
	fc->s_fs_info = NULL;
	fc->sb_flags = 0;
	security_free_mnt_opts(&fc->security);
	kfree(fc->source);
	fc->source = NULL;
	fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
	// The next fsconfig command sees this phase and sets the file system's state up again through
	// fs_context_reinit.
	fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

// Makes the superblock, once per context. The phase passes from CREATE_PARAMS through CREATING to
// AWAITING_MOUNT. A missing capability is reported before the phase changes, so the context can
// still be used, but a failed vfs_get_tree leaves it in FAILED, where further commands get -EBUSY.
static int vfs_fsconfig_create(struct fs_context *fc)
{
	if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
		return -EBUSY;
	if (!fs_mount_capable(fc))
		return -EPERM;
	fc->phase = FS_CONTEXT_CREATING;
	int ret = vfs_get_tree(fc);
	if (ret) {
		fc->phase = FS_CONTEXT_FAILED;
		return ret;
	}
	// vfs_get_tree returns with s_umount held for writing; it is released here, as nothing more is
	// changed on the superblock.
	up_write(&fc->root->d_sb->s_umount);
	fc->phase = FS_CONTEXT_AWAITING_MOUNT;
	return 0;
}

// Applies the collected parameters to the mounted superblock. Unlike creation, a missing
// capability also ends in FAILED, because the phase has already moved on when it is checked.
// Success cleans the context, so the same descriptor can serve another round.
static int vfs_fsconfig_reconfigure(struct fs_context *fc)
{
	if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
		return -EBUSY;
	fc->phase = FS_CONTEXT_RECONFIGURING;
	struct super_block *sb = fc->root->d_sb;
	int ret = -EPERM;
	if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
		// super_reconfigure needs s_umount held for writing, which keeps the superblock from being
		// unmounted or reconfigured by others meanwhile.
		down_write(&sb->s_umount);
		ret = super_reconfigure(fc);
		up_write(&sb->s_umount);
	}
	if (ret) {
		fc->phase = FS_CONTEXT_FAILED;
		return ret;
	}
	fs_context_clean(fc);
	return 0;
}

// Runs one command with uapi_mutex held, which makes the phase check and the phase change one
// step. The two CMD commands act on the whole context, and the others add one parameter.
static int fsconfig_apply_locked(struct fs_context *fc, unsigned int cmd, struct fs_parameter *param)
{
	// The state is set up again for whichever command comes first, so a RECONFIGURE straight after
	// another one works with no new parameters.
	if (fc->phase == FS_CONTEXT_AWAITING_RECONF) {
		int ret = fs_context_reinit(fc);
		if (ret)
			return ret;
	}
	switch (cmd) {
	case FSCONFIG_CMD_CREATE:
		return vfs_fsconfig_create(fc);
	case FSCONFIG_CMD_RECONFIGURE:
		return vfs_fsconfig_reconfigure(fc);
	default:
		if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS)
			return -EBUSY;
		return vfs_parse_fs_param(fc, param);
	}
}

// The argument rules of each command, before anything is looked at.
static int fsconfig_check_args(unsigned int cmd, const void __user *_key, const void __user *_value, int aux)
{
	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		return (!_key || _value || aux) ? -EINVAL : 0;
	case FSCONFIG_SET_STRING:
		return (!_key || !_value || aux) ? -EINVAL : 0;
	case FSCONFIG_SET_BINARY:
		// aux is the length of the blob here, from 1 byte to 1 MiB.
		return (!_key || !_value || aux <= 0 || aux > FSCONFIG_BINARY_MAX) ? -EINVAL : 0;
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY:
		// aux is the directory to start from: AT_FDCWD or a descriptor.
		return (!_key || !_value || (aux != AT_FDCWD && aux < 0)) ? -EINVAL : 0;
	case FSCONFIG_SET_FD:
		return (!_key || _value || aux < 0) ? -EINVAL : 0;
	case FSCONFIG_CMD_CREATE:
	case FSCONFIG_CMD_RECONFIGURE:
		return (_key || _value || aux) ? -EINVAL : 0;
	default:
		return -EOPNOTSUPP;
	}
}

// The value of a set command in kernel memory, described by param.
static int fsconfig_build_param(unsigned int cmd, const void __user *_value, int aux, struct fs_parameter *param)
{
	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		param->type = fs_value_is_flag;
		return 0;
	case FSCONFIG_SET_STRING: {
		char *s = strndup_user((const char __user *)_value, FSCONFIG_KEY_MAX);
		if (IS_ERR(s))
			return (int)PTR_ERR(s);
		param->type = fs_value_is_string;
		param->string = s;
		param->size = strlen(s);
		return 0;
	}
	case FSCONFIG_SET_BINARY: {
		char *b = (char *)kmalloc((size_t)aux + 1, GFP_KERNEL);
		if (!b)
			return -ENOMEM;
		if (copy_from_user(b, _value, (unsigned long)aux)) {
			kfree(b);
			return -EFAULT;
		}
		// The extra byte ends the blob with a NUL, which size does not count: 16 bytes of data
		// take 17 and report 16.
		b[aux] = 0;
		param->type = fs_value_is_blob;
		param->blob = b;
		param->size = (size_t)aux;
		return 0;
	}
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY: {
		bool empty_ok = cmd == FSCONFIG_SET_PATH_EMPTY;
		struct filename *name =
			getname_flags((const char __user *)_value, empty_ok ? LOOKUP_EMPTY : 0, NULL);
		if (IS_ERR(name))
			return (int)PTR_ERR(name);
		param->type = empty_ok ? fs_value_is_filename_empty : fs_value_is_filename;
		param->name = name;
		param->dirfd = aux;
		param->size = strlen(name->name);
		return 0;
	}
	case FSCONFIG_SET_FD: {
		struct file *file = fget((unsigned int)aux);
		if (!file)
			return -EBADF;
		param->type = fs_value_is_file;
		param->file = file;
		// The number is kept beside the file, because fs_parse reads dirfd for a descriptor
		// option.
		param->dirfd = aux;
		return 0;
	}
	default:
		return 0;
	}
}

// Whatever the handler did not take is released here.
static void fsconfig_put_param(struct fs_parameter *param)
{
	switch (param->type) {
	case fs_value_is_string:
		// A handler takes the value by clearing the pointer; kfree ignores null, while the name
		// and file cases test for it themselves.
		kfree(param->string);
		break;
	case fs_value_is_blob:
		kfree(param->blob);
		break;
	case fs_value_is_filename:
	case fs_value_is_filename_empty:
		if (param->name)
			putname(param->name);
		break;
	case fs_value_is_file:
		if (param->file)
			fput(param->file);
		break;
	default:
		break;
	}
	kfree(param->key);
}

SYSCALL_DEFINE5(fsconfig, int, fd, unsigned int, cmd, const char __user *, _key, const void __user *, _value, int,
		aux)
{
	struct fs_parameter param = {};

	if (fd < 0)
		return -EINVAL;
	int ret = fsconfig_check_args(cmd, _key, _value, aux);
	if (ret)
		return ret;

	// The descriptor is held until fdput, so a close by another thread cannot free the context in
	// the middle of the command.
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	ret = -EINVAL;
	// Only files made by fscontext_create_fd have an fs_context in private_data, so this test has
	// to come before the cast.
	if (f.file->f_op != &fscontext_fops)
		goto out_f;
	{
		struct fs_context *fc = (struct fs_context *)f.file->private_data;
		// The old-style mount entry takes only flags and strings.
		if (!fc->fs_type->init_fs_context && cmd >= FSCONFIG_SET_BINARY && cmd <= FSCONFIG_SET_FD) {
			ret = -EOPNOTSUPP;
			goto out_f;
		}
		if (_key) {
			char *key = strndup_user(_key, FSCONFIG_KEY_MAX);
			if (IS_ERR(key)) {
				ret = (int)PTR_ERR(key);
				goto out_f;
			}
			param.key = key;
		}
		// The user's data is copied in before the mutex is taken, so a slow page fault does not
		// hold up other users of the context.
		ret = fsconfig_build_param(cmd, _value, aux, &param);
		if (!ret) {
			ret = mutex_lock_interruptible(&fc->uapi_mutex);
			if (!ret) {
				ret = fsconfig_apply_locked(fc, cmd, &param);
				mutex_unlock(&fc->uapi_mutex);
			}
		}
		// Runs on failure as well, and after the mutex is dropped; it also frees the key.
		fsconfig_put_param(&param);
	}
out_f:
	fdput(f);
	return ret;
}
