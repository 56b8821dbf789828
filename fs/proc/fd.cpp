// The "fd" and "fdinfo" directories of a process: one link per open descriptor naming the
// open file, and one small text file per descriptor with its position, flags and mount.
#include "pid_entry.h"

#include <ombri/bitops.h>
#include <ombri/dcache.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/namei.h>
#include <ombri/ptrace.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/sprintf.h>
#include <ombri/task.h>
#include "../mount_internal.h"
#include <uapi/ombri/fcntl.h>

namespace {

// The file of descriptor fd with a reference, and its close-on-exec bit; nullptr when closed.
struct file *task_fd_file(struct task_struct *task, unsigned int fd, bool *cloexec)
{
	// The files_struct gets a reference of its own, so the table stays while it is read even if
	// the task exits meanwhile.
	struct files_struct *files = get_files_struct(task);
	if (!files)
		return nullptr;
	spin_lock(&files->file_lock);
	struct file *file = __fcheck_files(files, fd);
	if (file) {
		// Under file_lock the table's own reference still stands, so the count is above zero and a
		// plain increment is enough. The caller owes an fput.
		atomic_long_inc(&file->f_count);
		if (cloexec)
			*cloexec = test_bit(fd, files_fdtable(files)->close_on_exec);
	}
	spin_unlock(&files->file_lock);
	put_files_struct(files);
	return file;
}

unsigned int proc_fd(const struct inode *inode) { return PROC_I(inode)->fd; }

// A link's mode follows how the file was opened: read and search for reading, write and
// search for writing.
void proc_fd_refresh(struct inode *inode, fmode_t f_mode)
{
	// Only the links change here; the regular files of fdinfo keep the mode they were made with. A
	// link to a file opened read-only ends up as 0500, one opened for both as 0700.
	if (S_ISLNK(inode->i_mode)) {
		inode->i_mode &= (umode_t)~0777;
		if (f_mode & FMODE_READ)
			inode->i_mode |= S_IRUSR | S_IXUSR;
		if (f_mode & FMODE_WRITE)
			inode->i_mode |= S_IWUSR | S_IXUSR;
	}
}

// A dentry stays valid as long as its descriptor number is open, even if it now names another
// file; the mode is therefore taken afresh from the current file each time. A vanished task or a
// closed descriptor gives 0, which makes the walk look the name up again.
int proc_fd_revalidate(struct dentry *dentry, unsigned int flags)
{
	// -ECHILD asks the path walk to come back in its reference-taking mode, as the work below
	// takes locks and references.
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return 0;
	struct file *file = task_fd_file(task, proc_fd(inode), nullptr);
	if (file) {
		proc_task_inode_refresh(task, inode);
		proc_fd_refresh(inode, file->f_mode);
		fput(file);
	}
	put_task_struct(task);
	// The reference is already gone, so the pointer serves only as a null test here.
	return file ? 1 : 0;
}

const struct dentry_operations tid_fd_dentry_operations = {
	.d_revalidate = proc_fd_revalidate,
	.d_delete = pid_dentry_operations.d_delete,
};

int proc_fd_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	if (!task)
		return -ENOENT;
	struct file *file = task_fd_file(task, proc_fd(d_inode(dentry)), nullptr);
	put_task_struct(task);
	if (!file)
		return -ENOENT;
	*path = file->f_path;
	// The path needs its own references before fput, which may drop the last one on the file and
	// with it the file's hold on mount and dentry.
	path_get(&file->f_path);
	fput(file);
	return 0;
}

struct fd_data {
	fmode_t mode;
	unsigned int fd;
};

// Shared by both directories. A null iops or fops leaves in place what proc_task_make_inode set,
// and the result is that of d_splice_alias or an error pointer.
struct dentry *instantiate_fd(struct dentry *dentry, struct task_struct *task, const struct fd_data *data,
			      umode_t mode, const struct inode_operations *iops, const struct file_operations *fops)
{
	struct inode *inode = proc_task_make_inode(dentry->d_sb, task, mode);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	// The number must be in the inode before the dentry is spliced in, because revalidation, link
	// and fdinfo reads all find their descriptor through it.
	PROC_I(inode)->fd = data->fd;
	if (iops)
		inode->i_op = iops;
	if (fops)
		inode->i_fop = fops;
	proc_task_inode_refresh(task, inode);
	proc_fd_refresh(inode, data->mode);
	d_set_d_op(dentry, &tid_fd_dentry_operations);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_fd_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	struct dentry *d = instantiate_fd(dentry, task, static_cast<const struct fd_data *>(ptr), S_IFLNK,
					  &proc_pid_link_inode_operations, nullptr);
	if (IS_ERR(d))
		return d;
	// d_splice_alias returns null when it used the given dentry and another dentry when it found
	// an existing one, so the inode is taken from whichever applies.
	struct inode *inode = d_inode(d ? d : dentry);
	PROC_I(inode)->op.proc_get_link = proc_fd_link;
	// Links report a size of 64, as tools expect of them.
	inode->i_size = 64;
	return d;
}

// The descriptor is looked up again at each read, not at open, so the text describes the file that
// holds the number now, and the read fails with -ENOENT once it is closed.
int seq_fdinfo_show(struct seq_file *m, void *v)
{
	struct inode *inode = static_cast<struct inode *>(m->private_);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	bool cloexec = false;
	struct file *file = task_fd_file(task, proc_fd(inode), &cloexec);
	put_task_struct(task);
	if (!file)
		return -ENOENT;
	// Close-on-exec belongs to the descriptor and not to the open file, so its bit is merged into
	// a copy of the flags.
	unsigned int f_flags = file->f_flags;
	if (cloexec)
		f_flags |= O_CLOEXEC;
	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", (long long)file->f_pos, f_flags,
		   real_mount(file->f_path.mnt)->id);
	// After an overflow seq_file discards the text and calls again with a larger buffer, so the
	// file's own lines would be wasted work.
	if (!seq_has_overflowed(m) && file->f_op->show_fdinfo)
		file->f_op->show_fdinfo(m, file);
	fput(file);
	return 0;
}

int seq_fdinfo_open(struct inode *inode, struct file *file) { return single_open(file, seq_fdinfo_show, inode); }

const struct file_operations proc_fdinfo_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = seq_fdinfo_open,
	.release = single_release,
};

struct dentry *proc_fdinfo_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	return instantiate_fd(dentry, task, static_cast<const struct fd_data *>(ptr), S_IFREG | S_IRUSR, nullptr,
			      &proc_fdinfo_file_operations);
}

// A name that is no number, a closed descriptor and a vanished task all give -ENOENT. The file is
// held just long enough to copy its mode; revalidation deals with a later close.
struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry, proc_instantiate_t instantiate)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
	struct fd_data data;
	data.fd = proc_name_to_number((const char *)dentry->d_name.name, dentry->d_name.len);
	if (!task)
		return result;
	if (data.fd != ~0U) {
		struct file *file = task_fd_file(task, data.fd, nullptr);
		if (file) {
			data.mode = file->f_mode;
			fput(file);
			result = instantiate(dentry, task, &data);
		}
	}
	put_task_struct(task);
	return result;
}

// Positions 0 and 1 are the dot entries and descriptor fd sits at position fd + 2, so a listing
// resumed at position 7 goes on with descriptor 5. Closed numbers advance the position too, which
// keeps that relation.
int proc_readfd_common(struct file *file, struct dir_context *ctx, proc_instantiate_t instantiate)
{
	struct task_struct *p = get_proc_task(file_inode(file));
	if (!p)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		goto out;
	{
		struct files_struct *files = get_files_struct(p);
		if (!files)
			goto out;
		for (unsigned int fd = (unsigned int)(ctx->pos - 2);; fd++, ctx->pos++) {
			rcu_read_lock();
			// The table is fetched anew on each pass, since it may be replaced by a larger one
			// whenever the RCU read section is left.
			if (fd >= files_fdtable(files)->max_fds) {
				rcu_read_unlock();
				break;
			}
			struct file *f = __fcheck_files(files, fd);
			if (!f) {
				rcu_read_unlock();
				continue;
			}
			// No reference is taken on the file, so its mode is copied before rcu_read_unlock,
			// after which f must not be touched.
			struct fd_data data = {f->f_mode, fd};
			rcu_read_unlock();
			// The largest unsigned int, 4294967295, has ten digits; the extra byte is the
			// terminator.
			char name[10 + 1];
			int len = snprintf(name, sizeof(name), "%u", fd);
			// When the entry does not fit, the position stays on this descriptor and the next call
			// starts with it.
			if (!proc_listing_fill(file, ctx, name, (unsigned int)len, instantiate, p, &data))
				break;
			cond_resched();
		}
		put_files_struct(files);
	}
out:
	put_task_struct(p);
	return 0;
}

int proc_readfd(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

int proc_readfdinfo(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

// Where the generic check refuses, a thread of the process itself may still look.
int proc_fd_permission(struct inode *inode, int mask)
{
	int rv = generic_permission(inode, mask);
	if (rv == 0)
		return 0;
	// RCU keeps the task from being freed during the comparison without a reference. If it is
	// already gone, the refusal stands.
	rcu_read_lock();
	struct task_struct *p = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (p && same_thread_group(p, current))
		rv = 0;
	rcu_read_unlock();
	return rv;
}

} // namespace

const struct file_operations proc_fd_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readfd,
};

const struct inode_operations proc_fd_inode_operations = {
	.lookup = proc_lookupfd,
	.permission = proc_fd_permission,
	.setattr = proc_task_setattr,
};

const struct file_operations proc_fdinfo_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readfdinfo,
};

const struct inode_operations proc_fdinfo_inode_operations = {
	.lookup = proc_lookupfdinfo,
	.permission = proc_fd_permission,
	.setattr = proc_task_setattr,
};
