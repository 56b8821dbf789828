// Open-file objects: allocation against the system-wide limit, binding to a path, and the
// final release, which runs where it is safe: in the releasing task on its way back to user
// space, in a work item when the last reference falls in an interrupt or a kernel thread,
// or at once for kernel threads that ask for it.
#include <ombri/file.h>
#include "mount_internal.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/eventpoll.h>
#include <ombri/filelock.h>
#include <ombri/fsnotify.h>
#include <ombri/hardirq.h>
#include <ombri/kernel.h>
#include <ombri/llist.h>
#include <ombri/module.h>
#include <ombri/mount.h>
#include <ombri/page_alloc.h>
#include <ombri/percpu_counter.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/task_work.h>
#include <ombri/vmstat.h>
#include <ombri/workqueue.h>
#include <ombri/cdev.h>

struct files_stat_struct files_stat = {0, 0, 8192};

namespace {

struct kmem_cache *filp_cachep;
struct percpu_counter nr_files;
unsigned long last_reported_max;

// The fast count: the central value, which may lag the per-CPU slots, never below 0.
long nr_files_fast() { return (long)percpu_counter_read_positive(&nr_files); }

void file_free_rcu(struct rcu_head *head)
{
	struct file *f = container_of(head, struct file, f_u.fu_rcuhead);
	put_cred(f->f_cred);
	kmem_cache_free(filp_cachep, f);
}

void file_free(struct file *f)
{
	security_file_free(f);
	if (!(f->f_mode & FMODE_NOACCOUNT))
		percpu_counter_dec(&nr_files);
	// Lock-free look-ups may still be reading the object: it goes after a grace period.
	call_rcu(&f->f_u.fu_rcuhead, file_free_rcu);
}

void file_release_final(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct vfsmount *mnt = file->f_path.mnt;
	struct inode *inode = file->f_inode;
	fmode_t mode = file->f_mode;

	if (unlikely(!(mode & FMODE_OPENED)))
		goto out;
	if (!(mode & FMODE_NONOTIFY))
		fsnotify_close(file);
	// Unhook the file from every epoll instance that watches it, before it goes.
	eventpoll_release(file);
	locks_remove_file(file);
	if (unlikely(file->f_flags & FASYNC)) {
		if (file->f_op->fasync)
			file->f_op->fasync(-1, file, 0);
	}
	if (file->f_op->release)
		file->f_op->release(inode, file);
	// The reference a character device's open took on its cdev.
	if (unlikely(S_ISCHR(inode->i_mode) && inode->i_cdev && !(mode & FMODE_PATH)))
		cdev_put((struct cdev *)inode->i_cdev);
	module_put(file->f_op->owner);
	put_pid(file->f_owner.pid);
	if ((mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
		i_readcount_dec(inode);
	if (mode & FMODE_WRITER) {
		put_write_access(inode);
		__mnt_drop_write(mnt);
	}
	if (unlikely(mode & FMODE_NEED_UNMOUNT))
		detached_tree_dissolve(mnt);
	dput(dentry);
	mntput(mnt);
out:
	file_free(file);
}

// Files released by interrupts and kernel threads, newest first.
LLIST_HEAD(delayed_fput_list);

void delayed_fput(struct work_struct *)
{
	struct llist_node *node = llist_del_all(&delayed_fput_list);
	while (node) {
		struct llist_node *next = node->next;
		file_release_final(llist_entry(node, struct file, f_u.fu_llist));
		node = next;
	}
}

struct delayed_work delayed_fput_work;

// Task work runs the callback_head form of the entry; both have a next and a function.
static_assert(sizeof(struct rcu_head) == sizeof(struct callback_head), "one entry serves both");
static_assert(offsetof(struct rcu_head, func) == offsetof(struct callback_head, func), "one entry serves both");

void file_release_work(struct callback_head *work)
{
	file_release_final(container_of((struct rcu_head *)work, struct file, f_u.fu_rcuhead));
}

struct file *file_alloc_fail_limit()
{
	long count = nr_files_fast();
	if ((unsigned long)count > last_reported_max) {
		pr_info("VFS: file-max limit %lu reached\n", get_max_files());
		last_reported_max = (unsigned long)count;
	}
	return (struct file *)ERR_PTR(-ENFILE);
}

} // namespace

void flush_delayed_fput(void)
{
	delayed_fput(nullptr);
	// A run of the work that took the list just before may still be closing its files: a
	// flush returns only when every close queued before it has finished.
	flush_delayed_work(&delayed_fput_work);
}

struct file *file_alloc_init(int flags, const struct cred *cred)
{
	struct file *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
	if (unlikely(!f))
		return (struct file *)ERR_PTR(-ENOMEM);
	f->f_cred = get_cred(cred);
	int error = security_file_alloc(f);
	if (unlikely(error)) {
		put_cred(f->f_cred);
		kmem_cache_free(filp_cachep, f);
		return (struct file *)ERR_PTR(error);
	}
	atomic_long_set(&f->f_count, 1);
	rwlock_init(&f->f_owner.lock);
	spin_lock_init(&f->f_lock);
	mutex_init(&f->f_pos_lock);
	INIT_LIST_HEAD(&f->f_ep_links);
	INIT_LIST_HEAD(&f->f_tfile_llink);
	f->f_flags = (unsigned int)flags;
	// Not counted, so never subtracted at release either: only file_alloc_counted counts.
	f->f_mode = OPEN_FMODE(flags) | FMODE_NOACCOUNT;
	return f;
}

struct file *file_alloc_counted(int flags, const struct cred *cred)
{
	// The exact sum is costly: it is read only when the fast count says the limit is near.
	if (nr_files_fast() >= (long)files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
		if (percpu_counter_sum_positive(&nr_files) >= (s64)files_stat.max_files)
			return file_alloc_fail_limit();
	}
	struct file *f = file_alloc_init(flags, cred);
	if (!IS_ERR(f)) {
		percpu_counter_inc(&nr_files);
		f->f_mode &= ~FMODE_NOACCOUNT;
	}
	return f;
}

struct file *file_alloc_uncounted(int flags, const struct cred *cred) { return file_alloc_init(flags, cred); }

struct file *file_alloc_on_path(const struct path *path, int flags, const struct file_operations *fop)
{
	struct file *file = file_alloc_counted(flags, current_cred());
	if (IS_ERR(file))
		return file;
	file->f_path = *path;
	file->f_inode = path->dentry->d_inode;
	file->f_mapping = path->dentry->d_inode->i_mapping;
	file->f_wb_err = errseq_sample(&file->f_mapping->wb_err);
	if ((file->f_mode & FMODE_READ) && likely(fop->read || fop->read_iter))
		file->f_mode |= FMODE_CAN_READ;
	if ((file->f_mode & FMODE_WRITE) && likely(fop->write || fop->write_iter))
		file->f_mode |= FMODE_CAN_WRITE;
	file->f_mode |= FMODE_OPENED;
	file->f_op = fop;
	if ((file->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
		i_readcount_inc(path->dentry->d_inode);
	return file;
}

struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name, int flags,
			       const struct file_operations *fops)
{
	// Pseudo files show as their own name (deleted) unless the file system names them.
	static const struct dentry_operations anon_ops = {.d_dname = deleted_dname};
	struct qstr this_ = QSTR_INIT(name, (unsigned int)strlen(name));
	struct path path;

	path.dentry = dentry_alloc_pseudo(mnt->mnt_sb, &this_);
	if (!path.dentry)
		return (struct file *)ERR_PTR(-ENOMEM);
	if (!mnt->mnt_sb->s_d_op)
		d_set_d_op(path.dentry, &anon_ops);
	path.mnt = mntget(mnt);
	d_instantiate(path.dentry, inode);
	struct file *file = file_alloc_on_path(&path, flags, fops);
	if (IS_ERR(file)) {
		// The caller still owns its inode; the entry's reference goes with the path.
		ihold(inode);
		path_put(&path);
	}
	return file;
}

struct file *alloc_file_clone(struct file *base, int flags, const struct file_operations *fops)
{
	struct file *f = file_alloc_on_path(&base->f_path, flags, fops);
	if (!IS_ERR(f)) {
		path_get(&f->f_path);
		f->f_mapping = base->f_mapping;
	}
	return f;
}

void fput_many(struct file *file, unsigned int refs)
{
	if (!atomic_long_sub_and_test((long)refs, &file->f_count))
		return;
	struct task_struct *task = current;
	if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
		struct callback_head *work = (struct callback_head *)&file->f_u.fu_rcuhead;
		init_task_work(work, file_release_work);
		if (!task_work_add(task, work, TWA_RESUME))
			return;
		// The task is past its last task work (exiting): the work item takes it.
	}
	if (llist_add(&file->f_u.fu_llist, &delayed_fput_list))
		schedule_delayed_work(&delayed_fput_work, 1);
}

void fput(struct file *file) { fput_many(file, 1); }

void __fput_sync(struct file *file)
{
	if (atomic_long_dec_and_test(&file->f_count)) {
		BUG_ON(!(current->flags & PF_KTHREAD));
		file_release_final(file);
	}
}

unsigned long get_max_files(void) { return files_stat.max_files; }

int proc_nr_files(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	files_stat.nr_files = (unsigned long)nr_files_fast();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

namespace {
unsigned long files_max_min = 0, files_max_max = 9223372036854775807UL;
int nr_open_min = sysctl_nr_open_min, nr_open_max = sysctl_nr_open_max;
} // namespace

struct ctl_table files_sysctl_table[] = {
	{"file-nr", &files_stat, sizeof(files_stat), 0444, nullptr, proc_nr_files, nullptr, nullptr, nullptr},
	{"file-max", &files_stat.max_files, sizeof(files_stat.max_files), 0644, nullptr, proc_doulongvec_minmax, nullptr,
	 &files_max_min, &files_max_max},
	{"nr_open", &sysctl_nr_open, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &nr_open_min, &nr_open_max},
	{},
};

void files_init(void)
{
	filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
					nullptr);
	INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
	if (!percpu_counter_initialized(&nr_files))
		percpu_counter_init(&nr_files, 0, GFP_KERNEL);
}

void files_maxfiles_init(void)
{
	unsigned long total = totalram_pages();
	unsigned long memreserve = (total - global_zone_page_state(NR_FREE_PAGES)) * 3 / 2;

	memreserve = min(memreserve, total - 1);
	unsigned long n = ((total - memreserve) * (PAGE_SIZE / 1024)) / 10;
	files_stat.max_files = max(n, 8192UL);
}
