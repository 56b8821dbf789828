// Per-process directories: one directory per process under the root, named by its
// thread-group id, and one per thread under its "task" directory. Nothing here is
// registered: inodes are made on lookup and listing from the live task list and the entry
// tables, hold only a reference on the task's pid, and look the task up again for every call.
#include "internal.h"
#include "pid_entry.h"

#include <ombri/security.h>
#include <ombri/cgroup.h>
#include <ombri/cpuset.h>

#include <ombri/mount.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/file.h>
#include <ombri/mm.h>
#include <ombri/fs_struct.h>
#include <ombri/mm_struct.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/ptrace.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched_coredump.h>
#include <ombri/seq_file.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>

// Serves lookups and listings for process directories, thread directories and the fixed set of
// names inside them. A numeric name is resolved to a task in the mount's pid namespace and turned
// into a directory inode; names below it are matched against a table of rows, each carrying a mode
// and its operations. Lookup and listing share the same instantiate functions, so both yield the
// same kind of inode. Revalidation refreshes ownership from the live task and drops entries whose
// task is gone. The hidepid rule is applied in directory permission checks, attribute queries and
// the root listing. The link counts must be computed by set_proc_pid_nlink before directories are
// made, because each inode copies its count.
static inline bool pid_alive(const struct task_struct *p) { return p->thread_pid != nullptr; }

// The process directory has 2 links plus its directories; a thread's likewise.
static unsigned int process_dir_nlink = 2;
static unsigned int thread_dir_nlink = 2;

// Listing positions beyond every possible process.
#define PROC_NUMBUF 13
// The two positions just below this offset belong to "self" and "thread-self"; a process with id n
// sits at n + TGID_OFFSET, so a position converts to an id and back by plain arithmetic.
#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 2)
#define PID_MAX_LISTED (4 * 1024 * 1024)

// The namespace belongs to the mount's super block, not to the reader, so the numbers shown depend
// on which mount is read.
struct pid_namespace *proc_pid_ns(const struct inode *inode)
{
	return static_cast<struct pid_namespace *>(inode->i_sb->s_fs_info);
}

// Root for kernel threads and for address spaces that may not be dumped; otherwise the
// task's effective ids. World-readable directories keep the effective ids regardless.
void proc_task_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
	kuid_t uid = GLOBAL_ROOT_UID;
	kgid_t gid = GLOBAL_ROOT_GID;
	// Kernel threads leave before the credentials are looked at, so the root ids stand for them
	// whatever the mode.
	if (task->flags & PF_KTHREAD) {
		*ruid = uid;
		*rgid = gid;
		return;
	}
	// The credentials may be replaced at any moment; the RCU section keeps this set readable while
	// both ids are copied out.
	rcu_read_lock();
	const struct cred *cred = __task_cred(task);
	uid = cred->euid;
	gid = cred->egid;
	rcu_read_unlock();
	// The whole mode is compared, type bits included. A 0555 directory such as "task" skips this
	// block, while "fd" at 0500 or a 0444 file goes through the dumpable test.
	if (mode != (S_IFDIR | S_IRUGO | S_IXUGO)) {
		// The task lock keeps task->mm from being detached while its dumpable setting is read. A
		// task that has already given up its mm is treated like a non-dumpable one.
		task_lock(task);
		struct mm_struct *mm = task->mm;
		if (!mm || get_dumpable(mm) != SUID_DUMP_USER) {
			uid = GLOBAL_ROOT_UID;
			gid = GLOBAL_ROOT_GID;
		}
		task_unlock(task);
	}
	*ruid = uid;
	*rgid = gid;
}

// Brings an existing inode back in line with its task. Credentials and the dumpable setting can
// change during the inode's life, so ownership stored at creation can't be relied on later.
void proc_task_inode_refresh(struct task_struct *task, struct inode *inode)
{
	proc_task_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
	inode->i_mode &= ~(S_ISUID | S_ISGID);
	security_task_to_inode(task, inode);
}

// Mode changes are refused because modes come from the entry tables. An owner change that passes
// setattr_prepare lasts until the next proc_task_inode_refresh, which overwrites both ids from the
// task.
int proc_task_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	if (attr->ia_valid & ATTR_MODE)
		return -EPERM;
	int error = setattr_prepare(dentry, attr);
	if (error)
		return error;
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

const struct inode_operations proc_def_inode_operations = {
	.setattr = proc_task_setattr,
};

// Makes the inode shared by table rows and task directories; callers then replace the default
// operations. The inode number is freshly drawn, so the same name may show a different number
// after its inode is dropped and made again. Returns null when allocation fails or the task has no
// pid any more.
struct inode *proc_task_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mode = mode;
	inode->i_ino = get_next_ino();
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	inode->i_op = &proc_def_inode_operations;
	struct proc_inode_info *ei = PROC_I(inode);
	ei->pid = get_task_pid(task, PIDTYPE_PID);
	// A task that is already being torn down may have lost its pid. Dropping the inode here frees
	// it before it is attached to any dentry.
	if (!ei->pid) {
		iput(inode);
		return nullptr;
	}
	proc_task_owner(task, mode, &inode->i_uid, &inode->i_gid);
	security_task_to_inode(task, inode);
	return inode;
}

namespace {

int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
	// The work below takes references and locks, which doesn't fit an RCU walk; -ECHILD makes the
	// path walk retry in reference mode.
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);
	// Zero tells the VFS that the cached entry is stale, so the name is looked up afresh. This
	// matters when a number is reused: the old inode still holds the old pid.
	if (!task)
		return 0;
	proc_task_inode_refresh(task, inode);
	put_task_struct(task);
	return 1;
}

// Asked when the last reference to the dentry goes. Nonzero means don't keep it cached, so entries
// of an exited task don't linger, while those of a live task stay for reuse.
int pid_delete_dentry(const struct dentry *dentry)
{
	return !pid_has_task(proc_pid(d_inode(dentry)), PIDTYPE_PID);
}

} // namespace

const struct dentry_operations pid_dentry_operations = {
	.d_revalidate = pid_revalidate,
	.d_delete = pid_delete_dentry,
};

// The hidepid rule: visible when the namespace hides less than `level`, to the namespace's
// group, and to whoever may read the task as a tracer would.
bool proc_task_visible(struct pid_namespace *pid, struct task_struct *task, int level)
{
	// With hide_pid at HIDEPID_NO_ACCESS (1), a query at level HIDEPID_INVISIBLE (2) passes since
	// 1 < 2, but one at level 1 goes on to the checks below. Such a process is therefore listed,
	// yet can't be entered.
	if (pid->hide_pid < level)
		return true;
	if (in_group_p(pid->pid_gid))
		return true;
	return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
}

// Applies the hidepid rule before the ordinary mode bits, which alone would let everyone into a
// 0555 directory.
int proc_task_dir_permission(struct inode *inode, int mask)
{
	struct pid_namespace *pid = proc_pid_ns(inode);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	bool visible = proc_task_visible(pid, task, HIDEPID_NO_ACCESS);
	put_task_struct(task);
	// When processes are to be invisible the error must match that of a missing name, otherwise
	// -EPERM would reveal that the id exists.
	if (!visible)
		return pid->hide_pid == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
	return generic_permission(inode, mask);
}

// Reports ownership computed from the task at this moment rather than the ids cached in the inode.
// If the task has gone, the call still succeeds and shows root.
int proc_task_dir_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct pid_namespace *pid = proc_pid_ns(inode);
	generic_fillattr(inode, stat);
	stat->uid = GLOBAL_ROOT_UID;
	stat->gid = GLOBAL_ROOT_GID;
	// The task is used without taking a reference, so the RCU section must cover its last use, and
	// the early return has to leave the section too.
	rcu_read_lock();
	struct task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (task) {
		if (!proc_task_visible(pid, task, HIDEPID_INVISIBLE)) {
			rcu_read_unlock();
			return -ENOENT;
		}
		proc_task_owner(task, inode->i_mode, &stat->uid, &stat->gid);
	}
	rcu_read_unlock();
	return 0;
}

bool proc_listing_fill(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
		       proc_instantiate_t instantiate, struct task_struct *task, const void *ptr)
{
	struct dentry *dir = file->f_path.dentry;
	struct qstr qname = QSTR_INIT(name, len);
	// Instantiating the child during listing puts it in the dentry cache, so the inode number
	// reported here is the one a following lookup finds while the entry stays cached.
	struct dentry *child = d_hash_and_lookup(dir, &qname);
	if (!child) {
		DECLARE_WAIT_QUEUE_HEAD(wq);
		// Directories are read with a shared lock, so several listings and lookups may want the
		// same name at once. One of them gets a dentry still in lookup and fills it; the others
		// wait and receive the finished one.
		child = d_alloc_parallel(dir, &qname, &wq);
		if (IS_ERR(child))
			goto end_instantiate;
		if (d_in_lookup(child)) {
			// Null means the child itself was filled in. Otherwise the result is either another
			// dentry to use in its place or an error, and the reference on the original child is
			// dropped in both cases.
			struct dentry *res = instantiate(child, task, ptr);
			d_lookup_done(child);
			if (unlikely(res)) {
				dput(child);
				child = res;
				if (IS_ERR(child))
					goto end_instantiate;
			}
		}
	}
	{
		struct inode *inode = d_inode(child);
		u64 ino = inode ? inode->i_ino : 1;
		// The file type bits of the mode, shifted down by 12, are the DT_ values: a directory's
		// 0040000 gives 4, DT_DIR, and a symbolic link's 0120000 gives 10, DT_LNK.
		unsigned type = inode ? inode->i_mode >> 12 : DT_UNKNOWN;
		dput(child);
		return dir_emit(ctx, name, (int)len, ino, type);
	}
end_instantiate:
	// Failure to instantiate doesn't stop the listing; the name is still emitted with a
	// placeholder inode number and unknown type. A false return thus means that the reader's
	// buffer took no more.
	return dir_emit(ctx, name, (int)len, 1, DT_UNKNOWN);
}

// ---- one row of an entry table ----

namespace {

// Turns one table row into an inode on the dentry. The row arrives as an untyped pointer because
// process and thread directories share the same callback type and pass null there.
struct dentry *pident_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	auto *p = static_cast<const struct pid_entry *>(ptr);
	struct inode *inode = proc_task_make_inode(dentry->d_sb, task, p->mode);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct proc_inode_info *ei = PROC_I(inode);
	if (S_ISDIR(inode->i_mode))
		set_nlink(inode, 2);
	// Rows without inode operations of their own keep the defaults set by proc_task_make_inode,
	// which still refuse mode changes.
	if (p->iop)
		inode->i_op = p->iop;
	if (p->fop)
		inode->i_fop = p->fop;
	ei->op = p->op;
	proc_task_inode_refresh(task, inode);
	// The dentry operations are set before the splice makes the entry visible to others, so it
	// can't be found without its revalidation. The splice takes over the inode reference, also on
	// failure.
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

// Adapter between seq_file and the show function of a ONE row. The task is looked up at read time,
// so a file opened before the task exited gives -ESRCH afterwards.
int proc_single_show(struct seq_file *m, void *v)
{
	struct inode *inode = static_cast<struct inode *>(m->private_);
	struct pid_namespace *ns = proc_pid_ns(inode);
	struct pid *pid = proc_pid(inode);
	struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	if (!task)
		return -ESRCH;
	int ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
	put_task_struct(task);
	return ret;
}

int proc_single_open(struct inode *inode, struct file *filp) { return single_open(filp, proc_single_show, inode); }

} // namespace

const struct file_operations proc_single_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_single_open,
	.release = single_release,
};

struct dentry *proc_entry_table_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *p,
				       const struct pid_entry *end)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
	if (!task)
		return res;
	for (; p < end; p++) {
		// Comparing lengths first keeps "stat" from matching "statm" or "status", and makes the
		// memcmp stay within both names.
		if (p->len != dentry->d_name.len)
			continue;
		if (!memcmp(dentry->d_name.name, p->name, p->len)) {
			res = pident_instantiate(dentry, task, p);
			break;
		}
	}
	put_task_struct(task);
	return res;
}

// Positions 0 and 1 are the dot entries and row i sits at position i + 2. Resuming at position 5
// starts with row 3, which is "ns" in the process table. Reordering rows would shift what a
// listing in progress resumes with.
int proc_entry_table_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents,
			     unsigned int nents)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		goto out;
	if (ctx->pos >= nents + 2)
		goto out;
	for (const struct pid_entry *p = ents + (ctx->pos - 2); p < ents + nents; p++) {
		if (!proc_listing_fill(file, ctx, p->name, p->len, pident_instantiate, task, p))
			break;
		// The position moves on only after the row was taken, so a row that didn't fit is offered
		// again on the next call.
		ctx->pos++;
	}
out:
	put_task_struct(task);
	return 0;
}

// ---- cwd, root and exe ----

namespace {

// The task's working directory or root, when it has file-system state.
int task_fs_path(struct dentry *dentry, struct path *path, bool root)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int result = -ENOENT;
	if (task) {
		// An exiting task detaches its fs under this lock, so holding it makes the null test and
		// the taking of the path one step. On success the caller owns the references in path.
		task_lock(task);
		if (task->fs) {
			if (root)
				get_fs_root(task->fs, path);
			else
				get_fs_pwd(task->fs, path);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}

int proc_cwd_link(struct dentry *dentry, struct path *path) { return task_fs_path(dentry, path, false); }
int proc_root_link(struct dentry *dentry, struct path *path) { return task_fs_path(dentry, path, true); }

int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	if (!task)
		return -ENOENT;
	struct file *exe_file = get_task_exe_file(task);
	put_task_struct(task);
	if (!exe_file)
		return -ENOENT;
	*exe_path = exe_file->f_path;
	// The path is referenced before the file is released, since the file may be what keeps the
	// mount and dentry alive.
	path_get(&exe_file->f_path);
	fput(exe_file);
	return 0;
}

} // namespace

// A vanished task counts as denied, so following or reading its links reports -EACCES rather than
// a missing process.
bool proc_link_access_allowed(struct inode *inode)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return false;
	bool allowed = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
	put_task_struct(task);
	return allowed;
}

namespace {

const char *proc_pid_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	// A null dentry marks an RCU walk; the retry comes back with a real one, which the row's link
	// function needs to find the task.
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	if (!proc_link_access_allowed(inode))
		return (const char *)ERR_PTR(-EACCES);
	struct path path;
	int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return (const char *)ERR_PTR(error);
	// Moves the walk straight to the target object instead of handing back text to be parsed, so
	// it also reaches a target whose name has been removed. The path's references pass to the
	// walk, hence no path_put here, and the null return says there is nothing left to follow.
	nd_jump_link(&path);
	return nullptr;
}

// Writes the path's text to user memory and returns its length, without a terminating null and cut
// to buflen when longer. The caller keeps its reference on path.
int do_proc_readlink(struct path *path, char __user *buffer, int buflen)
{
	char *tmp = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	char *pathname = d_path(path, tmp, (int)PAGE_SIZE);
	// Meaningful only if pathname is an error, where it becomes the return value; a good path
	// replaces it just below.
	int len = (int)PTR_ERR(pathname);
	if (!IS_ERR(pathname)) {
		// d_path builds the string at the end of the buffer with its null in the last byte. With a
		// 4096-byte page, "/usr" starts at offset 4091, giving 4096 - 1 - 4091 = 4.
		len = (int)(tmp + PAGE_SIZE - 1 - pathname);
		if (len > buflen)
			len = buflen;
		if (copy_to_user(buffer, pathname, (size_t)len))
			len = -EFAULT;
	}
	kfree(tmp);
	return len;
}

int proc_pid_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	if (!proc_link_access_allowed(inode))
		return -EACCES;
	struct path path;
	int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return error;
	error = do_proc_readlink(&path, buffer, buflen);
	// Unlike proc_pid_get_link, nothing takes over the references here, so they are dropped
	// whether or not the copy succeeded.
	path_put(&path);
	return error;
}

} // namespace

const struct inode_operations proc_pid_link_inode_operations = {
	.get_link = proc_pid_get_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_task_setattr,
};

// ---- the tables ----

namespace {

// Declared ahead because of a cycle: the tables name operations structures, and the functions
// behind those structures read the tables.
struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx);
struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_tid_base_readdir(struct file *file, struct dir_context *ctx);
struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_task_readdir(struct file *file, struct dir_context *ctx);
int proc_task_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);

const struct file_operations proc_task_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_task_readdir,
};

// "task" repeats the hidepid check of its parent, so reaching it by another route, such as an
// already open directory, is checked as well.
const struct inode_operations proc_task_inode_operations = {
	.lookup = proc_task_lookup,
	.permission = proc_task_dir_permission,
	.setattr = proc_task_setattr,
	.getattr = proc_task_getattr,
};

// The security modules' attributes of the task, one file each.
const struct pid_entry attr_dir_stuff[] = {
	REG("current", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
	REG("prev", S_IRUGO, proc_pid_attr_operations),
	REG("exec", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
	REG("fscreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
	REG("keycreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
	REG("sockcreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
};

// Lookup and listing are given the same table, so a row added there appears in both without
// further changes.
struct dentry *proc_attr_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_entry_table_lookup(dir, dentry, attr_dir_stuff, attr_dir_stuff + ARRAY_SIZE(attr_dir_stuff));
}

int proc_attr_dir_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_entry_table_readdir(file, ctx, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}

const struct file_operations proc_attr_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_attr_dir_readdir,
};

const struct inode_operations proc_attr_dir_inode_operations = {
	.lookup = proc_attr_dir_lookup,
	.setattr = proc_task_setattr,
};

// The rows in listing order; rows whose files are not built here yet are left out.
const struct pid_entry tgid_base_stuff[] = {
	DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
	DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
	REG("environ", S_IRUSR, proc_environ_operations),
	REG("auxv", S_IRUSR, proc_auxv_operations),
	ONE("status", S_IRUGO, proc_status_show),
	ONE("personality", S_IRUSR, proc_pid_personality),
	ONE("limits", S_IRUGO, proc_pid_limits),
	REG("sched_boost", S_IRUGO | S_IWUGO, proc_sched_boost_operations),
	REG("sched_boost_period_ms", S_IRUGO | S_IWUGO, proc_sched_boost_period_operations),
	REG("sched_low_latency", S_IRUGO | S_IWUGO, proc_sched_low_latency_operations),
	REG("comm", S_IRUGO | S_IWUSR, proc_comm_operations),
	ONE("syscall", S_IRUSR, proc_pid_syscall),
	REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
	ONE("stat", S_IRUGO, proc_tgid_stat_show),
	ONE("statm", S_IRUGO, proc_statm_show),
	REG("maps", S_IRUGO, proc_pid_maps_operations),
	REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", S_IRUGO, proc_mounts_operations),
	REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	REG("mountstats", S_IRUSR, proc_mountstats_operations),
	REG("reclaim", S_IWUGO, proc_reclaim_operations),
	REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
	REG("smaps", S_IRUGO, proc_pid_smaps_operations),
	REG("smaps_rollup", S_IRUGO, proc_pid_smaps_rollup_operations),
	REG("pagemap", S_IRUSR, proc_pagemap_operations),
	DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
	ONE("wchan", S_IRUGO, proc_pid_wchan),
	ONE("stack", S_IRUSR, proc_pid_stack),
	REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
	ONE("schedstat", S_IRUGO, proc_pid_schedstat),
	ONE("cpuset", S_IRUGO, proc_cpuset_show),
	ONE("cgroup", S_IRUGO, proc_cgroup_show),
	ONE("oom_score", S_IRUGO, proc_oom_score),
	REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
	REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
	REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
	REG("sessionid", S_IRUGO, proc_sessionid_operations),
	REG("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
	ONE("io", S_IRUSR, proc_tgid_io_accounting),
	REG("timerslack_ns", S_IRUGO | S_IWUGO, proc_pid_set_timerslack_ns_operations),
};

// Has no "task" row, so thread directories don't nest, and its "stat" and "io" rows use the
// per-thread functions. Row order is listing order here too, and directory rows are counted by
// set_proc_pid_nlink.
const struct pid_entry tid_base_stuff[] = {
	DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
	REG("environ", S_IRUSR, proc_environ_operations),
	REG("auxv", S_IRUSR, proc_auxv_operations),
	ONE("status", S_IRUGO, proc_status_show),
	ONE("personality", S_IRUSR, proc_pid_personality),
	ONE("limits", S_IRUGO, proc_pid_limits),
	REG("comm", S_IRUGO | S_IWUSR, proc_comm_operations),
	ONE("syscall", S_IRUSR, proc_pid_syscall),
	REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
	ONE("stat", S_IRUGO, proc_tid_stat_show),
	ONE("statm", S_IRUGO, proc_statm_show),
	REG("maps", S_IRUGO, proc_pid_maps_operations),
	REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", S_IRUGO, proc_mounts_operations),
	REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
	REG("smaps", S_IRUGO, proc_pid_smaps_operations),
	REG("smaps_rollup", S_IRUGO, proc_pid_smaps_rollup_operations),
	REG("pagemap", S_IRUSR, proc_pagemap_operations),
	DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
	ONE("wchan", S_IRUGO, proc_pid_wchan),
	ONE("stack", S_IRUSR, proc_pid_stack),
	REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
	ONE("schedstat", S_IRUGO, proc_pid_schedstat),
	ONE("cpuset", S_IRUGO, proc_cpuset_show),
	ONE("cgroup", S_IRUGO, proc_cgroup_show),
	ONE("oom_score", S_IRUGO, proc_oom_score),
	REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
	REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
	REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
	REG("sessionid", S_IRUGO, proc_sessionid_operations),
	ONE("io", S_IRUSR, proc_tid_io_accounting),
};

// The address of this structure also serves as an identity: proc_tgid_dir_pid recognises an open
// process directory by it, so it must not be shared with other directories.
const struct file_operations proc_tgid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tgid_base_readdir,
};

const struct inode_operations proc_tgid_base_inode_operations = {
	.lookup = proc_tgid_base_lookup,
	.permission = proc_task_dir_permission,
	.setattr = proc_task_setattr,
	.getattr = proc_task_dir_getattr,
};

const struct file_operations proc_tid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tid_base_readdir,
};

const struct inode_operations proc_tid_base_inode_operations = {
	.lookup = proc_tid_base_lookup,
	.permission = proc_task_dir_permission,
	.setattr = proc_task_setattr,
	.getattr = proc_task_dir_getattr,
};

struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_entry_table_lookup(dir, dentry, tgid_base_stuff, tgid_base_stuff + ARRAY_SIZE(tgid_base_stuff));
}

int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_entry_table_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_entry_table_lookup(dir, dentry, tid_base_stuff, tid_base_stuff + ARRAY_SIZE(tid_base_stuff));
}

int proc_tid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_entry_table_readdir(file, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

// A process or thread directory for the task.
struct dentry *task_dir_instantiate(struct dentry *dentry, struct task_struct *task,
				    const struct inode_operations *iops, const struct file_operations *fops,
				    unsigned int nlink)
{
	// Mode 0555 is exactly the one proc_task_owner exempts from the dumpable test, so a
	// non-dumpable process still shows its effective ids on its own directory.
	struct inode *inode = proc_task_make_inode(dentry->d_sb, task, S_IFDIR | S_IRUGO | S_IXUGO);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_op = iops;
	inode->i_fop = fops;
	// The immutable flag makes the VFS refuse changes to the directory itself; its contents come
	// from the table alone.
	inode->i_flags |= S_IMMUTABLE;
	set_nlink(inode, nlink);
	proc_task_inode_refresh(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_process_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	return task_dir_instantiate(dentry, task, &proc_tgid_base_inode_operations, &proc_tgid_base_operations,
				    process_dir_nlink);
}

struct dentry *proc_thread_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	return task_dir_instantiate(dentry, task, &proc_tid_base_inode_operations, &proc_tid_base_operations,
				    thread_dir_nlink);
}

// ---- "task" ----

struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct task_struct *leader = get_proc_task(dir);
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
	if (!leader)
		return result;
	unsigned int tid = proc_name_to_number((const char *)dentry->d_name.name, dentry->d_name.len);
	// proc_name_to_number returns ~0U for a name that isn't a usable number, and the result then
	// stays -ENOENT.
	if (tid != ~0U) {
		struct pid_namespace *ns = proc_pid_ns(dir);
		rcu_read_lock();
		struct task_struct *task = find_task_by_pid_ns((pid_t)tid, ns);
		// The reference must be taken before the RCU section ends, as the task could be freed
		// right after it.
		if (task)
			get_task_struct(task);
		rcu_read_unlock();
		if (task) {
			// The id was searched in the whole namespace, so a thread of another process can turn
			// up. It must not appear below this leader and falls through to -ENOENT.
			if (same_thread_group(leader, task))
				result = proc_thread_instantiate(dentry, task, nullptr);
			put_task_struct(task);
		}
	}
	put_task_struct(leader);
	return result;
}

// The thread at the listing's position: where the previous listing stopped when that thread
// is still in the group, else the leader advanced by the position.
struct task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos, struct pid_namespace *ns)
{
	struct task_struct *pos = nullptr, *task;
	unsigned long nr = (unsigned long)f_pos;
	if (nr != (unsigned long)f_pos)
		return nullptr;
	rcu_read_lock();
	task = pid_task(pid, PIDTYPE_PID);
	if (!task)
		goto fail;
	// The remembered thread is used only when the position isn't zero, so a listing that starts
	// over begins with the leader. The group check guards against an id that has since been reused
	// by another process.
	if (tid && nr) {
		pos = find_task_by_pid_ns(tid, ns);
		if (pos && same_thread_group(pos, task))
			goto found;
	}
	// Positions count from the leader as 0, so with three threads position 3 is already past the
	// end and the walk can be skipped.
	if (nr >= (unsigned long)task->signal->nr_threads)
		goto fail;
	// The thread list is circular. Meeting the leader again means the group shrank below the
	// position during the walk, and the listing ends.
	for (pos = task->group_leader; nr > 0; --nr) {
		pos = next_thread(pos);
		if (pos == task->group_leader)
			goto fail;
	}
found:
	// Still inside the RCU section, which is what keeps pos valid until it has its own reference.
	get_task_struct(pos);
	rcu_read_unlock();
	return pos;
fail:
	rcu_read_unlock();
	return nullptr;
}

// Consumes the caller's reference on start and returns the next thread with one of its own, so the
// listing loop holds a single task at a time. Null means the list has wrapped round to the leader
// or start has exited and can't be followed.
struct task_struct *next_tid(struct task_struct *start)
{
	struct task_struct *pos = nullptr;
	rcu_read_lock();
	// A thread that has been unhashed no longer has trustworthy list links, so its successor must
	// not be read.
	if (pid_alive(start)) {
		pos = next_thread(start);
		if (thread_group_leader(pos))
			pos = nullptr;
		else
			get_task_struct(pos);
	}
	rcu_read_unlock();
	put_task_struct(start);
	return pos;
}

int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	if (!pid_has_task(proc_pid(inode), PIDTYPE_PID))
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		return 0;
	struct pid_namespace *ns = proc_pid_ns(inode);
	int tid = (int)file->f_version;
	// Cleared so that the remembered id serves one resume; it is set again only if this call stops
	// on a full buffer.
	file->f_version = 0;
	// With threads 100, 101 and 102, a buffer filling up at 101 leaves position 3 and version 101.
	// The next call asks for index 1 and gets 101 directly; if 101 has exited meanwhile, the walk
	// from the leader by one step lands on 102.
	for (struct task_struct *task = first_tid(proc_pid(inode), tid, ctx->pos - 2, ns); task;
	     task = next_tid(task), ctx->pos++) {
		char name[PROC_NUMBUF];
		tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
		int len = snprintf(name, sizeof(name), "%u", (unsigned int)tid);
		if (!proc_listing_fill(file, ctx, name, (unsigned int)len, proc_thread_instantiate, task, nullptr)) {
			// Start from here next time.
			file->f_version = (u64)tid;
			// Leaving by break skips next_tid, which would otherwise have dropped this reference.
			put_task_struct(task);
			break;
		}
	}
	return 0;
}

// Adds one link per thread directory on top of the 2 set when the inode was made, so a process
// with three threads shows 5.
int proc_task_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	generic_fillattr(inode, stat);
	struct task_struct *p = get_proc_task(inode);
	if (p) {
		stat->nlink += (unsigned int)p->signal->nr_threads;
		put_task_struct(p);
	}
	return 0;
}

} // namespace

// ---- the root's part ----

void set_proc_pid_nlink(void)
{
	// Starting again from 2 makes repeated calls harmless. The process table has six directory
	// rows, giving 8, and the thread table has five, giving 7.
	process_dir_nlink = 2;
	for (const struct pid_entry &e : tgid_base_stuff)
		if (S_ISDIR(e.mode))
			process_dir_nlink++;
	thread_dir_nlink = 2;
	for (const struct pid_entry &e : tid_base_stuff)
		if (S_ISDIR(e.mode))
			thread_dir_nlink++;
}

// Resolves a numeric name in the root. The id isn't required to be a group leader's: a plain
// thread's id also gets a process directory, though proc_pid_readdir lists leaders only.
struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int flags)
{
	unsigned int tgid = proc_name_to_number((const char *)dentry->d_name.name, dentry->d_name.len);
	if (tgid == ~0U)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct pid_namespace *ns = static_cast<struct pid_namespace *>(dentry->d_sb->s_fs_info);
	rcu_read_lock();
	struct task_struct *task = find_task_by_pid_ns((pid_t)tgid, ns);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct dentry *result = proc_process_instantiate(dentry, task, nullptr);
	put_task_struct(task);
	return result;
}

namespace {

// The next thread-group leader at or above tgid, with a reference.
struct task_struct *next_tgid(struct pid_namespace *ns, unsigned int *tgid)
{
	struct task_struct *task = nullptr;
	rcu_read_lock();
	for (;;) {
		// Finds the lowest pid in use at or above the wanted number, so gaps in the number range
		// cost nothing.
		struct pid *pid = find_ge_pid((int)*tgid, ns);
		if (!pid)
			break;
		*tgid = (unsigned int)pid_nr_ns(pid, ns);
		task = pid_task(pid, PIDTYPE_PID);
		// A pid may belong to a plain thread, or live on merely as a group or session id with no
		// task of its own; such numbers are passed over.
		if (task && has_group_leader_pid(task) && pid_has_task(pid, PIDTYPE_TGID)) {
			get_task_struct(task);
			break;
		}
		// Reset so that running out of pids on the next round returns null rather than a task that
		// was rejected and holds no reference.
		task = nullptr;
		(*tgid)++;
	}
	rcu_read_unlock();
	return task;
}

} // namespace

namespace {

// The cached entry of name below dir, taken out of the cache; dir itself stays referenced.
struct dentry *invalidate_child(struct dentry *dir, const char *name, bool keep)
{
	struct qstr q = QSTR_INIT(name, (unsigned int)strlen(name));
	struct dentry *d = d_hash_and_lookup(dir, &q);
	if (!d)
		return nullptr;
	// With keep set the entry stays cached and the caller gets the reference, which it must dput;
	// it serves to step down to a deeper name. Without it the entry and what is cached below it
	// are invalidated and the result is always null.
	if (keep)
		return d;
	d_invalidate(d);
	dput(d);
	return nullptr;
}

// Drops a task's cached directories from one mount. The root is tried first even for a plain
// thread, since proc_pid_lookup may have cached its id there. Names that were never cached are
// simply not found.
void flush_task_mnt(struct vfsmount *mnt, pid_t pid, pid_t tgid)
{
	char name[16];
	snprintf(name, sizeof(name), "%d", pid);
	invalidate_child(mnt->mnt_root, name, false);
	if (pid == tgid)
		return;
	// A thread's own directory sits in its leader's "task" directory.
	snprintf(name, sizeof(name), "%d", tgid);
	struct dentry *leader = invalidate_child(mnt->mnt_root, name, true);
	if (!leader)
		return;
	if (struct dentry *dir = invalidate_child(leader, "task", true)) {
		snprintf(name, sizeof(name), "%d", pid);
		invalidate_child(dir, name, false);
		dput(dir);
	}
	dput(leader);
}

} // namespace

// A task has one number per namespace level, from the outermost at 0 down to its own, and each of
// those namespaces may have a mount showing it. A task at level 1 is thus flushed from up to two
// mounts, each time under the number used there.
void proc_flush_task(struct task_struct *task)
{
	struct pid *pid = task_pid(task), *tgid = task_tgid(task);
	if (!pid || !tgid)
		return;
	for (unsigned int i = 0; i <= pid->level && i <= tgid->level; i++) {
		struct pid_namespace *ns = pid->numbers[i].ns;
		if (ns->proc_mnt)
			flush_task_mnt(ns->proc_mnt, pid->numbers[i].nr, tgid->numbers[i].nr);
	}
}

int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
	struct pid_namespace *ns = proc_pid_ns(file_inode(file));
	loff_t pos = ctx->pos;
	// A finished listing is parked at this position, so the call after the last entry returns at
	// once without searching.
	if (pos >= PID_MAX_LISTED + TGID_OFFSET)
		return 0;
	if (pos == TGID_OFFSET - 2) {
		struct inode *inode = d_inode(ns->proc_self);
		if (!dir_emit(ctx, "self", 4, inode->i_ino, DT_LNK))
			return 0;
		// The local and stored positions advance together, letting one call go on from "self" to
		// "thread-self" and then to the processes.
		ctx->pos = pos = pos + 1;
	}
	if (pos == TGID_OFFSET - 1) {
		struct inode *inode = d_inode(ns->proc_thread_self);
		if (!dir_emit(ctx, "thread-self", 11, inode->i_ino, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	unsigned int tgid = (unsigned int)(pos - TGID_OFFSET);
	// next_tgid raises tgid to the id it found; the increment then makes the next search start
	// just above it, also after a hidden process was skipped.
	for (struct task_struct *task; (task = next_tgid(ns, &tgid)) != nullptr; tgid++) {
		if (!proc_task_visible(ns, task, HIDEPID_INVISIBLE)) {
			put_task_struct(task);
			continue;
		}
		char name[11];
		// An unsigned 32-bit number has at most 10 digits, so 11 bytes hold it with its null.
		int len = snprintf(name, sizeof(name), "%u", tgid);
		// Stored before the entry is emitted: if process 1200 doesn't fit, the position is 1200 +
		// TGID_OFFSET and the next call searches from 1200 again. Since the position is an id and
		// not a count, processes that start or exit between calls don't shift the rest.
		ctx->pos = tgid + TGID_OFFSET;
		bool more = proc_listing_fill(file, ctx, name, (unsigned int)len, proc_process_instantiate, task, nullptr);
		put_task_struct(task);
		if (!more)
			return 0;
	}
	ctx->pos = PID_MAX_LISTED + TGID_OFFSET;
	return 0;
}

// Gives the pid behind an open process directory, or null for any other file, thread directories
// included. No reference is added, so the result is good only while the file stays open or the
// caller takes its own.
struct pid *proc_tgid_dir_pid(const struct file *file)
{
	if (file->f_op != &proc_tgid_base_operations)
		return nullptr;
	return proc_pid(file_inode(file));
}
