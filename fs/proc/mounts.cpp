// The mount listings of a process: "mounts", "mountinfo" and "mountstats" list the mounts
// of its namespace as seen from its root directory. An open file pins the namespace and the
// root; each read walks the namespace's list under namespace_rwsem.
#include "pid_entry.h"
#include "../mount_internal.h"

#include <ombri/fs_struct.h>
#include <ombri/kdev_t.h>
#include <ombri/nsproxy.h>
#include <ombri/poll.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/task.h>

namespace {

// Opening a listing looks up the task, takes references on its mount namespace and root directory,
// stores them in a proc_mounts_file with the function that prints one mount, and lets the task go.
// A read then runs the m_ callbacks, which hold namespace_rwsem from m_start to m_stop and pass
// each mount to the stored function. The three line printers share the helpers for device, type,
// mount point and options. Text they print themselves is escaped with kEscape, since blanks and
// newlines separate fields and lines. Release gives both references back.
const char kEscape[] = " \t\n\\";

// State of one open listing. It owns one reference on ns and one on root, from open until release.
struct proc_mounts_file {
	struct mnt_namespace *ns;
	struct path root;
	int (*show)(struct seq_file *m, struct vfsmount *mnt);
	u64 cached_event;
};

proc_mounts_file *mounts_of(struct seq_file *m) { return static_cast<proc_mounts_file *>(m->private_); }

void *m_start(struct seq_file *m, loff_t *pos)
{
	// Taken before the position is looked up and kept even when no entry is found, because m_stop
	// releases it unconditionally.
	down_read(&namespace_rwsem);
	return seq_list_start(&mounts_of(m)->ns->mount_list, *pos);
}

void *m_next(struct seq_file *m, void *v, loff_t *pos) { return seq_list_next(v, &mounts_of(m)->ns->mount_list, pos); }

void m_stop(struct seq_file *, void *) { up_read(&namespace_rwsem); }

int m_show(struct seq_file *m, void *v)
{
	// The iterator hands out the ns_link embedded in a mount_node, so list_entry steps back to the
	// node around it.
	struct mount_node *r = list_entry(static_cast<struct list_head *>(v), struct mount_node, ns_link);
	return mounts_of(m)->show(m, &r->vfs);
}

const struct seq_operations mounts_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

// The file system's own hook wins; otherwise the recorded name is printed, and none stands in when
// there is no name, so the field is not left empty.
int show_devname(struct seq_file *m, struct mount_node *r, const char *none)
{
	struct super_block *sb = r->vfs.mnt_sb;
	if (sb->s_op->show_devname)
		return sb->s_op->show_devname(m, r->vfs.mnt_root);
	if (r->devname)
		seq_escape(m, r->devname, kEscape);
	else
		seq_puts(m, none);
	return 0;
}

void show_type(struct seq_file *m, struct super_block *sb)
{
	seq_escape(m, sb->s_type->name, kEscape);
	// A type "fuse" with subtype "x" reads as "fuse.x".
	if (sb->s_subtype) {
		seq_putc(m, '.');
		seq_escape(m, sb->s_subtype, kEscape);
	}
}

struct flag_word {
	unsigned long flag;
	const char *word;
};

// Each word brings its own leading comma, so the caller must already have printed "ro" or "rw".
int show_sb_opts(struct seq_file *m, struct super_block *sb)
{
	static constexpr flag_word words[] = {
		{SB_SYNCHRONOUS, ",sync"},
		{SB_DIRSYNC, ",dirsync"},
		{SB_MANDLOCK, ",mand"},
		{SB_LAZYTIME, ",lazytime"},
	};
	for (const flag_word &w : words)
		if (sb->s_flags & w.flag)
			seq_puts(m, w.word);
	return security_sb_show_options(m, sb);
}

void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
	static constexpr flag_word words[] = {
		{MNT_NOSUID, ",nosuid"},     {MNT_NODEV, ",nodev"},		{MNT_NOEXEC, ",noexec"},
		{MNT_NOATIME, ",noatime"},   {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
	};
	for (const flag_word &w : words)
		if (mnt->mnt_flags & w.flag)
			seq_puts(m, w.word);
}

int show_fs_options(struct seq_file *m, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;
	// show_options2 is preferred because it also receives the mount, where show_options sees only
	// the root dentry.
	if (sb->s_op->show_options2)
		return sb->s_op->show_options2(mnt, m, mnt->mnt_root);
	if (sb->s_op->show_options)
		return sb->s_op->show_options(m, mnt->mnt_root);
	return 0;
}

// The mount point as the reader's root sees it; SEQ_SKIP when it lies outside.
int show_mountpoint(struct seq_file *m, struct vfsmount *mnt)
{
	struct path mnt_path = {mnt, mnt->mnt_root};
	return seq_path_root(m, &mnt_path, &mounts_of(m)->root, kEscape);
}

int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
	struct mount_node *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	int err = show_devname(m, r, "none");
	if (err)
		return err;
	seq_putc(m, ' ');
	// SEQ_SKIP comes back here as a non-zero result after the device name was written; seq_file
	// then drops the partial record, so the mount leaves no trace.
	err = show_mountpoint(m, mnt);
	if (err)
		return err;
	seq_putc(m, ' ');
	show_type(m, sb);
	seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	err = show_sb_opts(m, sb);
	if (err)
		return err;
	show_mnt_opts(m, mnt);
	err = show_fs_options(m, mnt);
	// The two zeros fill the last two of the six fields of an fstab line.
	seq_puts(m, " 0 0\n");
	return err;
}

// A line looks like "25 20 8:1 / /data rw,nosuid shared:7 - ext4 /dev/sda1 rw,sync": ids of the
// mount and its parent, device, root within the file system, mount point, mount options,
// propagation tags, then the superblock's side.
int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts_file *p = mounts_of(m);
	struct mount_node *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	seq_printf(m, "%i %i %u:%u ", r->id, r->parent->id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
	int err = 0;
	if (sb->s_op->show_path) {
		err = sb->s_op->show_path(m, mnt->mnt_root);
		if (err)
			return err;
	} else {
		seq_dentry(m, mnt->mnt_root, kEscape);
	}
	seq_putc(m, ' ');
	err = show_mountpoint(m, mnt);
	if (err)
		return err;
	// Only the mount's own flag counts here; the superblock's state follows after the dash, so a
	// read-only mount of a writable file system shows "ro" first and "rw" later.
	seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
	show_mnt_opts(m, mnt);

	if (IS_MNT_SHARED(r))
		seq_printf(m, " shared:%i", r->group_id);
	// Not an alternative to the shared test: a mount that is both gets both tags.
	if (IS_MNT_SLAVE(r)) {
		int master = r->master->group_id;
		int dom = dominating_group_id(r, &p->root);
		seq_printf(m, " master:%i", master);
		// With master 5, a dominating group of 5 or 0 adds nothing, while 3 gives "master:5
		// propagate_from:3".
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (IS_MNT_UNBINDABLE(r))
		seq_puts(m, " unbindable");

	// The number of tags before this point varies, so the dash tells a parser where the fixed
	// fields resume.
	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	err = show_devname(m, r, "none");
	if (err)
		return err;
	seq_puts(m, sb_rdonly(sb) ? " ro" : " rw");
	err = show_sb_opts(m, sb);
	if (err)
		return err;
	err = show_fs_options(m, mnt);
	seq_putc(m, '\n');
	return err;
}

int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
	struct mount_node *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	seq_puts(m, "device ");
	int err = show_devname(m, r, "no device");
	if (err)
		return err;
	seq_puts(m, " mounted on ");
	err = show_mountpoint(m, mnt);
	if (err)
		return err;
	seq_putc(m, ' ');
	seq_puts(m, "with fstype ");
	show_type(m, sb);
	if (sb->s_op->show_stats) {
		seq_putc(m, ' ');
		err = sb->s_op->show_stats(m, mnt->mnt_root);
	}
	seq_putc(m, '\n');
	return err;
}

int mounts_open_with(struct inode *inode, struct file *file, int (*show)(struct seq_file *, struct vfsmount *))
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EINVAL;
	struct mnt_namespace *ns = nullptr;
	struct path root;
	// The task lock keeps nsproxy and fs in place until references on the namespace and the root
	// are held; after that the task is no longer needed.
	task_lock(task);
	struct nsproxy *nsp = task->nsproxy;
	if (!nsp || !nsp->mnt_ns) {
		task_unlock(task);
		put_task_struct(task);
		return -EINVAL;
	}
	ns = nsp->mnt_ns;
	get_mnt_ns(ns);
	if (!task->fs) {
		task_unlock(task);
		put_task_struct(task);
		put_mnt_ns(ns);
		return -ENOENT;
	}
	get_fs_root(task->fs, &root);
	task_unlock(task);
	put_task_struct(task);

	int ret = seq_open_private(file, &mounts_op, sizeof(struct proc_mounts_file));
	// A failed open gets no release call, so both references are dropped here.
	if (ret) {
		path_put(&root);
		put_mnt_ns(ns);
		return ret;
	}
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	// Starting from the current event count makes poll report only changes after the open.
	m->poll_event = (int)ns->event;
	struct proc_mounts_file *p = mounts_of(m);
	p->ns = ns;
	p->root = root;
	p->show = show;
	p->cached_event = ~0ULL;
	return 0;
}

int mounts_file_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	struct proc_mounts_file *p = mounts_of(m);
	// Both references are dropped first, since seq_release_private frees the structure that holds
	// them.
	path_put(&p->root);
	put_mnt_ns(p->ns);
	return seq_release_private(inode, file);
}

__poll_t mounts_file_poll(struct file *file, poll_table *wait)
{
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	struct mnt_namespace *ns = mounts_of(m)->ns;
	__poll_t res = EPOLLIN | EPOLLRDNORM;
	// Registering before the count is read means a change in between still wakes the poller.
	poll_wait(file, &ns->poll, wait);
	int event = (int)READ_ONCE(ns->event);
	// The new count is remembered, so each open file reports a change once; reading is possible at
	// any time and is reported regardless.
	if (m->poll_event != event) {
		m->poll_event = event;
		res |= EPOLLERR | EPOLLPRI;
	}
	return res;
}

int mounts_file_open(struct inode *inode, struct file *file) { return mounts_open_with(inode, file, show_vfsmnt); }
int mountinfo_file_open(struct inode *inode, struct file *file)
{
	return mounts_open_with(inode, file, show_mountinfo);
}
int mountstats_file_open(struct inode *inode, struct file *file)
{
	return mounts_open_with(inode, file, show_vfsstat);
}

} // namespace

const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_file_poll,
	.open = mounts_file_open,
	.release = mounts_file_release,
};

const struct file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_file_poll,
	.open = mountinfo_file_open,
	.release = mounts_file_release,
};

const struct file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mountstats_file_open,
	.release = mounts_file_release,
};
