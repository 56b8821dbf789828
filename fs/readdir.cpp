// Directory reading: iterate_dir runs a directory's iterate operation under its inode lock,
// and the getdents calls turn the entries it emits into user records.
//
// A record's d_off is the position of the entry after it, which the walk only knows when
// that next entry (or the end) comes: each fill writes the previous record's d_off, and the
// call writes the last one's once the walk is over.
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fsnotify.h>
#include <ombri/kernel.h>
#include <ombri/rwsem.h>
#include <ombri/sched/signal.h>
#include <ombri/security.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>

struct ombri_dirent64 {
	u64 d_ino;
	s64 d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};
static_assert(__builtin_offsetof(struct ombri_dirent64, d_name) == 19, "dirent64 header");

/* The 32-bit record: the entry type sits in its last byte, after the name's padding. */
struct compat_ombri_dirent {
	u32 d_ino;
	u32 d_off;
	unsigned short d_reclen;
	char d_name[];
};
static_assert(__builtin_offsetof(struct compat_ombri_dirent, d_name) == 10, "32-bit dirent header");

int iterate_dir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	bool shared = file->f_op->iterate_shared != NULL;
	if (!shared && !file->f_op->iterate)
		return -ENOTDIR;
	int res = security_file_permission(file, MAY_READ);
	if (res)
		return res;
	res = shared ? down_read_killable(&inode->i_rwsem) : down_write_killable(&inode->i_rwsem);
	if (res)
		return res;
	res = -ENOENT;
	if (!IS_DEADDIR(inode)) {
		ctx->pos = file->f_pos;
		res = shared ? file->f_op->iterate_shared(file, ctx) : file->f_op->iterate(file, ctx);
		file->f_pos = ctx->pos;
		if (!(file->f_mode & FMODE_NONOTIFY))
			fsnotify_access(file);
		if (!(file->f_flags & O_NOATIME))
			touch_atime(&file->f_path);
	}
	if (shared)
		up_read(&inode->i_rwsem);
	else
		up_write(&inode->i_rwsem);
	return res;
}

// A name a directory may hand out: not empty, shorter than a path, without a separator.
// Anything else comes from a corrupt directory and must not reach user space.
static int verify_dirent_name(const char *name, int len)
{
	if (len <= 0 || len >= PATH_MAX)
		return -EIO;
	if (memchr(name, '/', (size_t)len))
		return -EIO;
	return 0;
}

// A field of a record in the user's buffer, by its offset: the buffer need not be aligned,
// so the records are never reached through member accesses.
#define DIRENT_FIELD(type, rec, member)                                                          \
	((decltype(((type *)0)->member) __user *)((rec) + __builtin_offsetof(type, member)))

// What both record formats share: where the next record goes, the previous one's length
// (0 before the first), the room left and the error that stopped the walk.
struct getdents_state {
	struct dir_context ctx;
	char __user *current_dir;
	int prev_reclen;
	int count;
	int error;
};

// The steps both record forms share: the name and fit checks, the form's own check (0 or
// its error), the signal check once a record is out, the form's fields, the name with its
// NUL at name_off, and the advance. Returns what stops the walk, kept in buf->error too.
template <typename WriteFields>
static int getdents_record(struct getdents_state *buf, const char *name, int namlen, int reclen, int own_error,
			   size_t name_off, WriteFields write_fields)
{
	buf->error = verify_dirent_name(name, namlen);
	if (buf->error)
		return buf->error;
	buf->error = -EINVAL;
	if (reclen > buf->count)
		return -EINVAL;
	if (own_error) {
		buf->error = own_error;
		return own_error;
	}
	if (buf->prev_reclen && signal_pending(current))
		return -EINTR;
	char __user *dirent = buf->current_dir;
	char nul = 0;
	if (write_fields(dirent, dirent - buf->prev_reclen) ||
	    copy_to_user(dirent + name_off, name, (unsigned long)namlen) ||
	    copy_to_user(dirent + name_off + namlen, &nul, 1)) {
		buf->error = -EFAULT;
		return -EFAULT;
	}
	buf->error = 0;
	buf->prev_reclen = reclen;
	buf->current_dir += reclen;
	buf->count -= reclen;
	return 0;
}

static int getdents64_fill(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
			   unsigned int d_type)
{
	struct getdents_state *buf = container_of(ctx, struct getdents_state, ctx);
	const size_t name_off = __builtin_offsetof(struct ombri_dirent64, d_name);
	int reclen = (int)ALIGN(name_off + (size_t)(namlen > 0 ? namlen : 0) + 1, sizeof(u64));
	return getdents_record(buf, name, namlen, reclen, 0, name_off, [&](char __user *dirent, char __user *prev) {
		return put_user((s64)offset, DIRENT_FIELD(struct ombri_dirent64, prev, d_off)) ||
		       put_user(ino, DIRENT_FIELD(struct ombri_dirent64, dirent, d_ino)) ||
		       put_user((unsigned short)reclen, DIRENT_FIELD(struct ombri_dirent64, dirent, d_reclen)) ||
		       put_user((unsigned char)d_type, DIRENT_FIELD(struct ombri_dirent64, dirent, d_type));
	});
}

static int compat_getdents_fill(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
				unsigned int d_type)
{
	struct getdents_state *buf = container_of(ctx, struct getdents_state, ctx);
	const size_t name_off = __builtin_offsetof(struct compat_ombri_dirent, d_name);
	// The name, its NUL and the type byte.
	int reclen = (int)ALIGN(name_off + (size_t)(namlen > 0 ? namlen : 0) + 2, sizeof(u32));
	u32 d_ino = (u32)ino;
	// The 32-bit records get the same name checks as the 64-bit ones, and an inode
	// number they cannot hold is an error, not a wrong number.
	return getdents_record(buf, name, namlen, reclen, d_ino != ino ? -EOVERFLOW : 0, name_off,
			       [&](char __user *dirent, char __user *prev) {
				       return put_user((u32)offset, DIRENT_FIELD(struct compat_ombri_dirent, prev, d_off)) ||
					      put_user(d_ino, DIRENT_FIELD(struct compat_ombri_dirent, dirent, d_ino)) ||
					      put_user((unsigned short)reclen,
						       DIRENT_FIELD(struct compat_ombri_dirent, dirent, d_reclen)) ||
					      put_user((unsigned char)d_type, (unsigned char __user *)dirent + reclen - 1);
			       });
}

// The outer steps of both calls; set_last_off writes the final position into the last
// record in the call's own format.
template <typename SetLastOff>
static long getdents_common(unsigned int fd, void __user *dirent, unsigned int count, filldir_t fill,
			    SetLastOff set_last_off)
{
	if (!access_ok(dirent, count))
		return -EFAULT;
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	struct getdents_state buf = {};
	buf.ctx.actor = fill;
	buf.current_dir = (char __user *)dirent;
	const int room = count > INT_MAX ? INT_MAX : (int)count;
	buf.count = room;
	long error = iterate_dir(f.file, &buf.ctx);
	if (error >= 0)
		error = buf.error;
	// Records written make the call a success whatever stopped the walk.
	if (buf.prev_reclen) {
		if (set_last_off(buf.current_dir - buf.prev_reclen, buf.ctx.pos))
			error = -EFAULT;
		else
			error = room - buf.count;
	}
	fdput_pos(f);
	return error;
}

long ksys_getdents64(unsigned int fd, void __user *dirent, unsigned int count)
{
	return getdents_common(fd, dirent, count, getdents64_fill, [](char __user *last, loff_t pos) {
		return put_user((s64)pos, DIRENT_FIELD(struct ombri_dirent64, last, d_off));
	});
}

SYSCALL_DEFINE3(getdents64, unsigned int, fd, void __user *, dirent, unsigned int, count)
{
	return ksys_getdents64(fd, dirent, count);
}

COMPAT_SYSCALL_DEFINE3(getdents, unsigned int, fd, void __user *, dirent, unsigned int, count)
{
	return getdents_common(fd, dirent, count, compat_getdents_fill, [](char __user *last, loff_t pos) {
		return put_user((u32)pos, DIRENT_FIELD(struct compat_ombri_dirent, last, d_off));
	});
}
