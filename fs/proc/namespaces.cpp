// The "ns" directory of a process: one link per kind of namespace, each leading to the
// namespace file of the task's namespace of that kind, and reading as its name text
// ("net:[4026531840]"). A reader must be allowed to look into the task as a tracer would.
#include "internal.h"
#include "pid_entry.h"

#include <ombri/cgroup.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/namei.h>
#include <ombri/nsfs.h>
#include <ombri/proc_ns.h>
#include <ombri/ptrace.h>
#include <ombri/sched.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <ombri/task.h>

namespace {

// In listing order.
const struct proc_ns_operations *const ns_entries[] = {
	&netns_operations,
	&utsns_operations,
	&mntns_operations,
	&cgroupns_operations,
};

const char *proc_ns_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *)
{
	// A null dentry means the path walk runs in RCU mode; -ECHILD makes the walker come back in
	// the mode that holds references.
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns_ops;
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return (const char *)ERR_PTR(-EACCES);
	int error = -EACCES;
	if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		struct path ns_path;
		error = ns_get_path(&ns_path, task, ns_ops);
		// The walk is moved straight to the namespace file, with no link text to resolve. The
		// error is then 0, and ERR_PTR(0) is the null that tells the walker so.
		if (!error)
			nd_jump_link(&ns_path);
	}
	put_task_struct(task);
	return (const char *)ERR_PTR(error);
}

// Reads as text what proc_ns_get_link follows, behind the same access check; the result is the
// length copied or an error.
int proc_ns_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns_ops;
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EACCES;
	int res = -EACCES;
	if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		char name[50];
		res = ns_get_name(name, sizeof(name), task, ns_ops);
		if (res >= 0)
			res = readlink_copy(buffer, buflen, name);
	}
	put_task_struct(task);
	return res;
}

const struct inode_operations proc_ns_link_inode_operations = {
	.get_link = proc_ns_get_link,
	.readlink = proc_ns_readlink,
	.setattr = proc_task_setattr,
};

// Shared by listing and lookup; ptr is an element of ns_entries.
struct dentry *proc_ns_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	auto *ns_ops = static_cast<const struct proc_ns_operations *>(ptr);
	struct inode *inode = proc_task_make_inode(dentry->d_sb, task, S_IFLNK | S_IRWXUGO);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	// The operations and the namespace kind are set before d_splice_alias makes the inode
	// reachable through the dentry.
	inode->i_op = &proc_ns_link_inode_operations;
	PROC_I(inode)->ns_ops = ns_ops;
	proc_task_inode_refresh(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	constexpr unsigned int n = sizeof(ns_entries) / sizeof(ns_entries[0]);
	if (dir_emit_dots(file, ctx)) {
		// Positions 0 and 1 are the dot entries, so position 2 is entry 0 and, with four entries,
		// position 6 ends the listing.
		for (unsigned int i = (unsigned int)ctx->pos - 2; i < n; i++) {
			const char *name = ns_entries[i]->name;
			if (!proc_listing_fill(file, ctx, name, (unsigned int)strlen(name), proc_ns_instantiate, task,
					       ns_entries[i]))
				break;
			// Advanced only after the entry was accepted, so a listing cut short by a full buffer
			// resumes at the same entry.
			ctx->pos++;
		}
	}
	put_task_struct(task);
	return 0;
}

struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct task_struct *task = get_proc_task(dir);
	// The answer both for a task that has gone and for a name that matches no entry.
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
	if (!task)
		return res;
	for (const struct proc_ns_operations *ops : ns_entries) {
		size_t len = strlen(ops->name);
		// d_name is compared by length first, so a mere prefix of an entry's name does not match.
		if (len == dentry->d_name.len && !memcmp(dentry->d_name.name, ops->name, len)) {
			res = proc_ns_instantiate(dentry, task, ops);
			break;
		}
	}
	put_task_struct(task);
	return res;
}

} // namespace

const struct file_operations proc_ns_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_ns_dir_readdir,
};

const struct inode_operations proc_ns_dir_inode_operations = {
	.lookup = proc_ns_dir_lookup,
	.setattr = proc_task_setattr,
};
