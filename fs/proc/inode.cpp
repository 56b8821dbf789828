// Proc inodes: their cache and super block operations, the use guard that lets an entry be
// removed while files on it are open, and the guarded file operations every registered
// regular file gets.
#include "internal.h"

#include <ombri/completion.h>
#include <ombri/dcache.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/pagemap.h>
#include <ombri/pid.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>

namespace {

struct kmem_cache *proc_inode_cachep;
struct kmem_cache *pde_opener_cache;

struct inode *proc_alloc_inode(struct super_block *sb)
{
	auto *ei = static_cast<struct proc_inode_info *>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
	if (!ei)
		return nullptr;
	ei->pid = nullptr;
	ei->fd = 0;
	ei->op.proc_get_link = nullptr;
	ei->pde = nullptr;
	ei->sysctl = nullptr;
	ei->sysctl_entry = nullptr;
	INIT_HLIST_NODE(&ei->sibling_inodes);
	ei->ns_ops = nullptr;
	return &ei->vfs_inode;
}

void proc_free_inode(struct inode *inode) { kmem_cache_free(proc_inode_cachep, PROC_I(inode)); }

void proc_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	struct proc_inode_info *ei = PROC_I(inode);
	put_pid(ei->pid);
	ei->pid = nullptr;
	if (ei->pde) {
		proc_entry_put(ei->pde);
		ei->pde = nullptr;
	}
	if (ei->sysctl) {
		proc_sys_evict_inode(inode, ei->sysctl);
		ei->sysctl = nullptr;
	}
}

void init_once(void *foo)
{
	auto *ei = static_cast<struct proc_inode_info *>(foo);
	inode_init_once(&ei->vfs_inode);
}

// Runs the entry's release hook once, from close or from removal, whichever comes first.
// Called with openers_lock held; returns with it dropped.
void proc_opener_close(struct proc_dir_entry *pde, struct pde_opener *pdeo)
{
	if (pdeo->closing) {
		// The other closer frees the opener once the hook has run.
		DECLARE_COMPLETION_ONSTACK(c);
		pdeo->c = &c;
		spin_unlock(&pde->openers_lock);
		wait_for_completion(&c);
		return;
	}
	pdeo->closing = true;
	spin_unlock(&pde->openers_lock);
	struct file *file = pdeo->file;
	pde->fops->release(file_inode(file), file);
	spin_lock(&pde->openers_lock);
	list_del(&pdeo->lh);
	struct completion *c = pdeo->c;
	spin_unlock(&pde->openers_lock);
	if (c)
		complete(c);
	kmem_cache_free(pde_opener_cache, pdeo);
}

// One guarded call: the answer when the entry is going or the operation missing, else the
// creator's, with the entry held in use meanwhile.
template <typename R, typename Call> R guarded(struct file *file, R refused, Call call)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	if (!proc_entry_enter(pde))
		return refused;
	R rv = call(pde->fops);
	proc_entry_leave(pde);
	return rv;
}

loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
	return guarded<loff_t>(file, -EINVAL, [&](const struct file_operations *f) -> loff_t {
		return f->llseek ? f->llseek(file, offset, whence) : -EINVAL;
	});
}

ssize_t proc_reg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return guarded<ssize_t>(file, -EIO, [&](const struct file_operations *f) -> ssize_t {
		return f->read ? f->read(file, buf, count, ppos) : -EIO;
	});
}

ssize_t proc_reg_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return guarded<ssize_t>(file, -EIO, [&](const struct file_operations *f) -> ssize_t {
		return f->write ? f->write(file, buf, count, ppos) : -EIO;
	});
}

__poll_t proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
	return guarded<__poll_t>(file, DEFAULT_POLLMASK, [&](const struct file_operations *f) -> __poll_t {
		return f->poll ? f->poll(file, pts) : DEFAULT_POLLMASK;
	});
}

long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return guarded<long>(file, -ENOTTY, [&](const struct file_operations *f) -> long {
		return f->unlocked_ioctl ? f->unlocked_ioctl(file, cmd, arg) : -ENOTTY;
	});
}

long proc_reg_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return guarded<long>(file, -ENOTTY, [&](const struct file_operations *f) -> long {
		return f->compat_ioctl ? f->compat_ioctl(file, cmd, arg) : -ENOTTY;
	});
}

int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
	return guarded<int>(file, -EIO, [&](const struct file_operations *f) -> int {
		return f->mmap ? f->mmap(file, vma) : -EIO;
	});
}

unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr, unsigned long len,
					 unsigned long pgoff, unsigned long flags)
{
	return guarded<unsigned long>(
		file, (unsigned long)-EIO, [&](const struct file_operations *f) -> unsigned long {
			if (f->get_unmapped_area)
				return f->get_unmapped_area(file, orig_addr, len, pgoff, flags);
			if (current->mm && current->mm->get_unmapped_area)
				return current->mm->get_unmapped_area(file, orig_addr, len, pgoff, flags);
			return orig_addr;
		});
}

int proc_reg_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	if (!proc_entry_enter(pde))
		return -ENOENT;
	int (*open)(struct inode *, struct file *) = pde->fops->open;
	int (*release)(struct inode *, struct file *) = pde->fops->release;
	struct pde_opener *pdeo = nullptr;
	if (release) {
		pdeo = static_cast<struct pde_opener *>(kmem_cache_alloc(pde_opener_cache, GFP_KERNEL));
		if (!pdeo) {
			proc_entry_leave(pde);
			return -ENOMEM;
		}
	}
	int rv = open ? open(inode, file) : 0;
	if (release) {
		if (rv == 0) {
			pdeo->file = file;
			pdeo->closing = false;
			pdeo->c = nullptr;
			spin_lock(&pde->openers_lock);
			list_add(&pdeo->lh, &pde->openers);
			spin_unlock(&pde->openers_lock);
		} else {
			kmem_cache_free(pde_opener_cache, pdeo);
		}
	}
	proc_entry_leave(pde);
	return rv;
}

int proc_reg_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	spin_lock(&pde->openers_lock);
	struct pde_opener *pdeo;
	list_for_each_entry(pdeo, &pde->openers, lh) {
		if (pdeo->file == file) {
			proc_opener_close(pde, pdeo);
			return 0;
		}
	}
	spin_unlock(&pde->openers_lock);
	return 0;
}

const struct file_operations proc_reg_file_ops = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.compat_ioctl = proc_reg_compat_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
};

// For creators without a compat ioctl: the 32-bit call then finds none either.
const struct file_operations proc_reg_file_ops_no_compat = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
};

} // namespace

const struct super_operations proc_sops = {
	.alloc_inode = proc_alloc_inode,
	.free_inode = proc_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = proc_evict_inode,
	.statfs = simple_statfs,
	.show_options = proc_show_options,
};

void proc_init_kmemcache(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode_info), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_ACCOUNT | SLAB_PANIC, init_once);
	pde_opener_cache = kmem_cache_create("pde_opener", sizeof(struct pde_opener), 0, SLAB_ACCOUNT | SLAB_PANIC,
					     nullptr);
	proc_dir_entry_cache_init();
}

bool proc_entry_enter(struct proc_dir_entry *de)
{
	int users = atomic_read(&de->active_users);
	do {
		if (users < 0)
			return false;
	} while (!atomic_try_cmpxchg(&de->active_users, &users, users + 1));
	return true;
}

void proc_entry_leave(struct proc_dir_entry *de)
{
	if (atomic_dec_return(&de->active_users) == PDE_USERS_BIAS)
		complete(de->drained);
}

void proc_entry_drain(struct proc_dir_entry *de)
{
	DECLARE_COMPLETION_ONSTACK(c);
	de->drained = &c;
	// The bias makes the count negative: from here nobody enters, and the last caller
	// inside wakes us.
	if (atomic_add_return(PDE_USERS_BIAS, &de->active_users) != PDE_USERS_BIAS)
		wait_for_completion(&c);

	spin_lock(&de->openers_lock);
	while (!list_empty(&de->openers)) {
		struct pde_opener *pdeo = list_first_entry(&de->openers, struct pde_opener, lh);
		proc_opener_close(de, pdeo);
		spin_lock(&de->openers_lock);
	}
	spin_unlock(&de->openers_lock);
}

// Takes over the caller's reference on the entry (and drops it on failure).
struct inode *proc_entry_make_inode(struct super_block *sb, struct proc_dir_entry *de)
{
	struct inode *inode = new_inode(sb);
	if (!inode) {
		proc_entry_put(de);
		return nullptr;
	}
	inode->i_ino = de->ino;
	PROC_I(inode)->pde = de;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	if (pde_is_permanent_empty(de)) {
		make_empty_dir_inode(inode);
		return inode;
	}
	if (de->mode) {
		inode->i_mode = de->mode;
		inode->i_uid = de->uid;
		inode->i_gid = de->gid;
	}
	if (de->size)
		inode->i_size = de->size;
	if (de->nlink)
		set_nlink(inode, de->nlink);
	inode->i_op = de->iops;
	if (de->fops) {
		if (S_ISREG(inode->i_mode))
			inode->i_fop = de->fops->compat_ioctl ? &proc_reg_file_ops : &proc_reg_file_ops_no_compat;
		else
			inode->i_fop = de->fops;
	}
	return inode;
}
