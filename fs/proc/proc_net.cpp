// The network directories of proc: each network namespace's own "net" directory, reached
// through the "net" directory of every process (and /proc/net, a link to /proc/self/net), so
// that one path shows the files of the reader's namespace. Network files hold their
// namespace while open.
#include "internal.h"
#include "pid_entry.h"

#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/mm.h>
#include <ombri/net_namespace.h>
#include <ombri/nsproxy.h>
#include <ombri/proc_fs.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/stat.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>

// Creates proc entries whose contents belong to one network namespace, and opens them against that
// namespace. The create functions store iterator operations or a show callback, with an optional
// write callback, in an entry before inserting it. An open finds the namespace through the entry's
// parent, takes a reference and leaves it in the seq file; the matching release gives it back. A
// process's own directory holds no entries: lookup, listing and link count are answered from the
// tree of that task's namespace, which the pernet callbacks build and remove.
struct net *PDE_NET(struct proc_dir_entry *pde) { return static_cast<struct net *>(pde->parent->data); }

// Fits files opened by proc_net_seq_open, whose private state begins with a seq_net_private. The
// single-show files keep the bare namespace pointer there and need seq_file_single_net instead.
struct net *seq_file_net(struct seq_file *seq) { return static_cast<struct seq_net_private *>(seq->private_)->net; }

struct net *seq_file_single_net(struct seq_file *seq) { return static_cast<struct net *>(seq->private_); }

namespace {

// A namespace that is going away opens no more files.
struct net *get_proc_net(const struct inode *inode) { return maybe_get_net(PDE_NET(PDE(inode))); }

ssize_t proc_net_simple_write(struct file *file, const char __user *ubuf, size_t size, loff_t *)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	if (!pde->write)
		return -EACCES;
	// The limit leaves room for the closing NUL within one page: with 4096-byte pages a write of
	// 4095 bytes is taken and one of 4096 is refused as a whole, not shortened.
	if (size == 0 || size > PAGE_SIZE - 1)
		return -EINVAL;
	char *buf = memdup_user_nul(ubuf, size);
	if (IS_ERR(buf))
		return PTR_ERR(buf);
	int ret = pde->write(file, buf, size);
	kfree(buf);
	// The callback answers 0 for success, which becomes "all bytes consumed"; any other value
	// reaches the writer unchanged.
	return ret == 0 ? (ssize_t)size : ret;
}

int proc_net_seq_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	if ((file->f_mode & FMODE_WRITE) && !de->write)
		return -EACCES;
	struct net *net = get_proc_net(inode);
	if (!net)
		return -ENXIO;
	// The namespace pointer is stored whatever the iterator asked for, so a state_size of 0 still
	// gets room for it. An iterator with a larger state must put a seq_net_private first, because
	// the same memory is read as both types.
	unsigned int state_size = de->state_size < sizeof(struct seq_net_private) ? sizeof(struct seq_net_private)
										    : de->state_size;
	auto *p = static_cast<struct seq_net_private *>(__seq_open_private(file, de->seq_ops, (int)state_size));
	if (!p) {
		// A failed open gets no release call, so the reference has to go back here.
		put_net(net);
		return -ENOMEM;
	}
	p->net = net;
	return 0;
}

int proc_net_seq_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);
	// The namespace pointer lives in the private state that seq_release_private frees, so it must
	// be read and put first.
	put_net(seq_file_net(seq));
	return seq_release_private(inode, file);
}

const struct file_operations proc_net_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_net_simple_write,
	.open = proc_net_seq_open,
	.release = proc_net_seq_release,
};

int proc_net_single_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	if ((file->f_mode & FMODE_WRITE) && !de->write)
		return -EACCES;
	struct net *net = get_proc_net(inode);
	if (!net)
		return -ENXIO;
	int err = single_open(file, de->show, net);
	if (err)
		put_net(net);
	return err;
}

int proc_net_single_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);
	// Fetched before single_release, which frees the seq_file holding the pointer.
	struct net *net = seq_file_single_net(seq);
	int err = single_release(inode, file);
	put_net(net);
	return err;
}

const struct file_operations proc_net_single_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_net_simple_write,
	.open = proc_net_single_open,
	.release = proc_net_single_release,
};

} // namespace

struct proc_dir_entry *proc_create_net_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					    const struct seq_operations *ops, unsigned int state_size, void *data)
{
	return proc_create_net_data_write(name, mode, parent, ops, nullptr, state_size, data);
}

struct proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						  const struct seq_operations *ops, proc_write_t write,
						  unsigned int state_size, void *data)
{
	struct proc_dir_entry *p = proc_net_create_reg(name, mode, parent, data, &proc_net_seq_fops);
	if (!p)
		return nullptr;
	// Filled in before proc_net_insert puts the entry into its directory, so that no open finds it
	// without its operations.
	p->seq_ops = ops;
	p->state_size = state_size;
	p->write = write;
	return proc_net_insert(parent, p);
}

struct proc_dir_entry *proc_create_net_single(const char *name, umode_t mode, struct proc_dir_entry *parent,
					      int (*show)(struct seq_file *, void *), void *data)
{
	return proc_create_net_single_write(name, mode, parent, show, nullptr, data);
}

struct proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						    int (*show)(struct seq_file *, void *), proc_write_t write,
						    void *data)
{
	struct proc_dir_entry *p = proc_net_create_reg(name, mode, parent, data, &proc_net_single_fops);
	if (!p)
		return nullptr;
	p->show = show;
	p->write = write;
	return proc_net_insert(parent, p);
}

// ---- the per-process "net" directory ----

namespace {

// The network namespace of the directory's task, with a reference; NULL for a task that has
// no namespace set any more (it is exiting) or whose namespace is dying.
struct net *get_proc_task_net(struct inode *dir)
{
	struct net *net = nullptr;
	rcu_read_lock();
	struct task_struct *task = pid_task(proc_pid(dir), PIDTYPE_PID);
	if (task) {
		// RCU keeps the task's memory in place, and the task lock keeps nsproxy from changing
		// between the test and the reference. Once both are released, only the reference taken
		// here keeps the namespace usable, so each caller must put it.
		task_lock(task);
		struct nsproxy *ns = task->nsproxy;
		if (ns && ns->net_ns)
			net = maybe_get_net(ns->net_ns);
		task_unlock(task);
	}
	rcu_read_unlock();
	return net;
}

struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct net *net = get_proc_task_net(dir);
	struct dentry *de = (struct dentry *)ERR_PTR(-ENOENT);
	if (net) {
		de = proc_entry_lookup(net->proc_net, dir, dentry);
		put_net(net);
	}
	return de;
}

int proc_tgid_net_getattr(const struct path *path, struct kstat *stat, u32, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct net *net = get_proc_task_net(inode);
	generic_fillattr(inode, stat);
	if (net) {
		// Subdirectories are counted in the namespace's tree, not in the per-process inode;
		// without a namespace the inode's own count stays.
		stat->nlink = net->proc_net->nlink;
		put_net(net);
	}
	return 0;
}

int proc_tgid_net_readdir(struct file *file, struct dir_context *ctx)
{
	struct net *net = get_proc_task_net(file_inode(file));
	if (!net)
		return -EINVAL;
	int ret = proc_entry_readdir(net->proc_net, file, ctx);
	put_net(net);
	return ret;
}

// The namespace's "net" entry and its "stat" subdirectory, made with the namespace.
int proc_net_dir_create(struct net *net)
{
	struct proc_dir_entry *netd = proc_net_alloc_root(net);
	if (!netd)
		return -ENOMEM;
	kuid_t uid;
	kgid_t gid;
	net_ns_get_ownership(net, &uid, &gid);
	proc_set_user(netd, uid, gid);
	struct proc_dir_entry *stat = proc_net_mkdir(net, "stat", netd);
	if (!stat) {
		// net->proc_net is not set yet, so the root is released through the local pointer and the
		// namespace keeps no trace of the failed attempt.
		proc_net_free_root(netd);
		return -EEXIST;
	}
	net->proc_net = netd;
	net->proc_net_stat = stat;
	return 0;
}

void proc_net_dir_destroy(struct net *net)
{
	// The subdirectory goes before the root that contains it, the reverse of the order in
	// proc_net_dir_create.
	remove_proc_entry("stat", net->proc_net);
	proc_net_free_root(net->proc_net);
}

struct pernet_operations proc_net_ns_ops = {
	.init = proc_net_dir_create,
	.exit = proc_net_dir_destroy,
};

} // namespace

const struct inode_operations proc_net_inode_operations = {
	.lookup = proc_tgid_net_lookup,
	.getattr = proc_tgid_net_getattr,
};

const struct file_operations proc_net_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tgid_net_readdir,
};

int proc_net_init(void)
{
	proc_symlink("net", nullptr, "self/net");
	return register_pernet_subsys(&proc_net_ns_ops);
}
