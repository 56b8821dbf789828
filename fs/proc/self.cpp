// "self" and "thread-self": two links in every proc root that name the reader's own process
// directory and thread directory, as numbered in the mount's pid namespace.
#include "internal.h"

#include <ombri/dcache.h>
#include <ombri/namei.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>

namespace {

// Allotted once at boot and shared by the links of every proc super block.
unsigned int self_ino;
unsigned int thread_self_ino;

// The link text in a buffer of `size` bytes; under RCU walk it is allocated without sleeping.
char *link_buffer(struct dentry *dentry, size_t size)
{
	return static_cast<char *>(kmalloc(size, dentry ? GFP_KERNEL : GFP_ATOMIC));
}

// The number is that of the reading task in the mount's namespace, not in its own. Zero means the
// task has no number there, so the link leads nowhere and gives -ENOENT.
const char *proc_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	auto *ns = static_cast<struct pid_namespace *>(inode->i_sb->s_fs_info);
	pid_t tgid = __task_pid_nr_ns(current, PIDTYPE_TGID, ns);
	if (!tgid)
		return (const char *)ERR_PTR(-ENOENT);
	// Ten digits hold the largest 32-bit value, 4294967295, and one byte the ending zero.
	char *name = link_buffer(dentry, 11);
	// Without a dentry the walk is under RCU: -ECHILD makes the VFS retry in the mode that may
	// sleep, rather than fail.
	if (!name)
		return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
	snprintf(name, 11, "%u", (unsigned int)tgid);
	// The caller still reads the text after the return, so freeing it is left to the delayed call.
	set_delayed_call(done, kfree_link, name);
	return name;
}

const char *proc_thread_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	auto *ns = static_cast<struct pid_namespace *>(inode->i_sb->s_fs_info);
	pid_t tgid = __task_pid_nr_ns(current, PIDTYPE_TGID, ns);
	pid_t pid = __task_pid_nr_ns(current, PIDTYPE_PID, ns);
	if (!pid)
		return (const char *)ERR_PTR(-ENOENT);
	// Room for 10 digits, the 6 characters of "/task/", 10 digits and the ending zero: 27. Thread
	// 1203 of process 1200 gives "1200/task/1203".
	char *name = link_buffer(dentry, 27);
	if (!name)
		return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
	snprintf(name, 27, "%u/task/%u", (unsigned int)tgid, (unsigned int)pid);
	set_delayed_call(done, kfree_link, name);
	return name;
}

// The text is made at each read, so one inode serves all readers.
const struct inode_operations proc_self_inode_operations = {
	.get_link = proc_self_get_link,
};

const struct inode_operations proc_thread_self_inode_operations = {
	.get_link = proc_thread_self_get_link,
};

// One link in the new root, made under the root's lock.
int setup_link(struct super_block *s, const char *name, unsigned int ino, const struct inode_operations *iops,
	       struct dentry **slot, const char *failure)
{
	struct inode *root_inode = d_inode(s->s_root);
	// Stands for either allocation failing; only the full success path clears it.
	int ret = -ENOMEM;
	inode_lock(root_inode);
	struct dentry *link = d_alloc_name(s->s_root, name);
	if (link) {
		struct inode *inode = new_inode(s);
		if (inode) {
			inode->i_ino = ino;
			inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
			inode->i_mode = S_IFLNK | S_IRWXUGO;
			inode->i_uid = GLOBAL_ROOT_UID;
			inode->i_gid = GLOBAL_ROOT_GID;
			inode->i_op = iops;
			// Hands the inode to the dentry. The reference from d_alloc_name is kept through *slot
			// until proc_kill_sb drops it.
			d_add(link, inode);
			ret = 0;
		} else {
			dput(link);
		}
	}
	inode_unlock(root_inode);
	if (ret) {
		pr_err("%s", failure);
		return ret;
	}
	*slot = link;
	return 0;
}

} // namespace

// Needs s_fs_info and s_root set; the link is stored in the namespace.
int proc_setup_self(struct super_block *s)
{
	auto *ns = static_cast<struct pid_namespace *>(s->s_fs_info);
	return setup_link(s, "self", self_ino, &proc_self_inode_operations, &ns->proc_self,
			  "proc_fill_super: can't allocate /proc/self\n");
}

int proc_setup_thread_self(struct super_block *s)
{
	auto *ns = static_cast<struct pid_namespace *>(s->s_fs_info);
	return setup_link(s, "thread-self", thread_self_ino, &proc_thread_self_inode_operations,
			  &ns->proc_thread_self, "proc_fill_super: can't allocate /proc/thread_self\n");
}

void proc_self_init(void) { (void)proc_alloc_inum(&self_ino); }
void proc_thread_self_init(void) { (void)proc_alloc_inum(&thread_self_ino); }
