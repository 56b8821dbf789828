// Kernfs attribute files: the open-file object through which a node's owner is read,
// written, polled and mapped, each call inside an active reference so that removal can wait
// for it; the open record shared by a node's open files; change notification.
#include "kernfs-internal.h"

#include <ombri/fsnotify.h>
#include <ombri/mm.h>
#include <ombri/seq_file.h>
#include <ombri/uaccess.h>
#include <ombri/workqueue.h>

// The record of a node's open files, shared by them and found by notification.
struct kernfs_open_node {
	atomic_t refcnt;
	atomic_t event;
	struct wait_queue_head poll;
	struct list_head files;
};

// attr.open and the record counts: taken with interrupts off, since notification may come
// from an interrupt.
static DEFINE_SPINLOCK(kernfs_open_node_lock);
// The files lists and the early release at removal.
static DEFINE_MUTEX(kernfs_open_node_mutex);

// Nodes waiting for their notification work, linked through attr.notify_next and ended by
// the list's own address, so that a NULL link means "not queued".
#define KERNFS_NOTIFY_EOL ((struct kernfs_node *)&kernfs_notify_list)
static DEFINE_SPINLOCK(kernfs_notify_lock);
static struct kernfs_node *kernfs_notify_list = KERNFS_NOTIFY_EOL;

namespace {

struct kernfs_open_file *kernfs_of(struct file *file)
{
	return static_cast<struct kernfs_open_file *>(static_cast<struct seq_file *>(file->private_data)->private_);
}

const struct kernfs_ops *kernfs_ops_of(struct kernfs_node *kn) { return kn->attr.ops; }

void seq_stop_active(struct seq_file *sf, void *v)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_);
	const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
	if (ops->seq_stop)
		ops->seq_stop(sf, v);
	kernfs_active_put(of->kn);
}

void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_);

	// Held until stop, which always runs after start, whatever start answered.
	mutex_lock(&of->mutex);
	if (!kernfs_active_get(of->kn))
		return ERR_PTR(-ENODEV);
	const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
	if (ops->seq_start) {
		void *next = ops->seq_start(sf, ppos);
		if (next == ERR_PTR(-ENODEV))
			seq_stop_active(sf, next);
		return next;
	}
	// One record, at position 0.
	return *ppos ? nullptr : reinterpret_cast<void *>(1);
}

void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_);
	const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
	if (ops->seq_next) {
		void *next = ops->seq_next(sf, v, ppos);
		if (next == ERR_PTR(-ENODEV))
			seq_stop_active(sf, next);
		return next;
	}
	++*ppos;
	return nullptr;
}

void kernfs_seq_stop(struct seq_file *sf, void *v)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_);
	if (v != ERR_PTR(-ENODEV))
		seq_stop_active(sf, v);
	mutex_unlock(&of->mutex);
}

int kernfs_seq_show(struct seq_file *sf, void *v)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_);
	of->event = atomic_read(&of->kn->attr.open->event);
	return of->kn->attr.ops->seq_show(sf, v);
}

const struct seq_operations kernfs_seq_ops = {
	.start = kernfs_seq_start,
	.stop = kernfs_seq_stop,
	.next = kernfs_seq_next,
	.show = kernfs_seq_show,
};

// The buffer of one read or write: the preallocated one under its mutex, or a new one.
char *buffer_get(struct kernfs_open_file *of, size_t len)
{
	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		return of->prealloc_buf;
	}
	return static_cast<char *>(kmalloc(len, GFP_KERNEL));
}

void buffer_put(struct kernfs_open_file *of, char *buf)
{
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
}

ssize_t kernfs_fop_read(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct kernfs_open_file *of = kernfs_of(file);
	if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read(file, user_buf, count, ppos);

	ssize_t len = (ssize_t)min_t(size_t, count, PAGE_SIZE);
	char *buf = buffer_get(of, (size_t)len);
	if (!buf)
		return -ENOMEM;

	mutex_lock(&of->mutex);
	if (!kernfs_active_get(of->kn)) {
		len = -ENODEV;
	} else {
		of->event = atomic_read(&of->kn->attr.open->event);
		const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
		len = ops->read ? ops->read(of, buf, (size_t)len, *ppos) : -EINVAL;
		kernfs_active_put(of->kn);
	}
	mutex_unlock(&of->mutex);

	if (len > 0) {
		if (copy_to_user(user_buf, buf, (size_t)len))
			len = -EFAULT;
		else
			*ppos += len;
	}
	buffer_put(of, buf);
	return len;
}

ssize_t kernfs_fop_write(struct file *file, const char __user *user_buf, size_t count, loff_t *ppos)
{
	struct kernfs_open_file *of = kernfs_of(file);
	size_t len;

	// A file that asks for whole writes gets them whole or not at all; any other takes a
	// page at a time and leaves the rest for the caller's next call.
	if (of->atomic_write_len) {
		len = count;
		if (len > of->atomic_write_len)
			return -E2BIG;
	} else {
		len = min_t(size_t, count, PAGE_SIZE);
	}

	char *buf = buffer_get(of, len + 1);
	if (!buf)
		return -ENOMEM;
	ssize_t ret;
	if (copy_from_user(buf, user_buf, len)) {
		ret = -EFAULT;
		goto out;
	}
	buf[len] = '\0';

	mutex_lock(&of->mutex);
	if (!kernfs_active_get(of->kn)) {
		ret = -ENODEV;
	} else {
		const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
		ret = ops->write ? ops->write(of, buf, len, *ppos) : -EINVAL;
		kernfs_active_put(of->kn);
	}
	mutex_unlock(&of->mutex);
	if (ret > 0)
		*ppos += ret;
out:
	buffer_put(of, buf);
	return ret;
}

__poll_t kernfs_fop_poll(struct file *file, struct poll_table_struct *wait)
{
	struct kernfs_open_file *of = kernfs_of(file);
	struct kernfs_node *kn = of->kn;

	if (!kernfs_active_get(kn))
		return DEFAULT_POLLMASK | EPOLLERR | EPOLLPRI;
	const struct kernfs_ops *ops = kernfs_ops_of(kn);
	__poll_t ret = ops->poll ? ops->poll(of, wait) : kernfs_generic_poll(of, wait);
	kernfs_active_put(kn);
	return ret;
}

struct kernfs_open_file *vma_of(struct vm_area_struct *vma) { return kernfs_of(vma->vm_file); }

void kernfs_vma_open(struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = vma_of(vma);
	if (!of->vm_ops || !kernfs_active_get(of->kn))
		return;
	if (of->vm_ops->open)
		of->vm_ops->open(vma);
	kernfs_active_put(of->kn);
}

vm_fault_t kernfs_vma_fault(struct vm_fault *vmf)
{
	struct kernfs_open_file *of = vma_of(vmf->vma);
	vm_fault_t ret = VM_FAULT_SIGBUS;
	if (!of->vm_ops || !kernfs_active_get(of->kn))
		return ret;
	if (of->vm_ops->fault)
		ret = of->vm_ops->fault(vmf);
	kernfs_active_put(of->kn);
	return ret;
}

vm_fault_t kernfs_vma_page_mkwrite(struct vm_fault *vmf)
{
	struct file *file = vmf->vma->vm_file;
	struct kernfs_open_file *of = kernfs_of(file);
	if (!of->vm_ops || !kernfs_active_get(of->kn))
		return VM_FAULT_SIGBUS;
	vm_fault_t ret = 0;
	if (of->vm_ops->page_mkwrite)
		ret = of->vm_ops->page_mkwrite(vmf);
	else
		file_update_time(file);
	kernfs_active_put(of->kn);
	return ret;
}

int kernfs_vma_access(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	struct kernfs_open_file *of = vma_of(vma);
	if (!of->vm_ops || !kernfs_active_get(of->kn))
		return -EINVAL;
	int ret = of->vm_ops->access ? of->vm_ops->access(vma, addr, buf, len, write) : -EINVAL;
	kernfs_active_put(of->kn);
	return ret;
}

const struct vm_operations_struct kernfs_vm_ops = {
	.open = kernfs_vma_open,
	.fault = kernfs_vma_fault,
	.page_mkwrite = kernfs_vma_page_mkwrite,
	.access = kernfs_vma_access,
};

int kernfs_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = kernfs_of(file);
	if (!(of->kn->flags & KERNFS_HAS_MMAP))
		return -ENODEV;

	int rc = -ENODEV;
	mutex_lock(&of->mutex);
	if (!kernfs_active_get(of->kn))
		goto out_unlock;
	rc = kernfs_ops_of(of->kn)->mmap(of, vma);
	if (rc)
		goto out_put;
	// The owner put another file behind the mapping: it is no longer ours to wrap.
	if (vma->vm_file != file)
		goto out_put;
	rc = -EINVAL;
	if (of->mmapped && of->vm_ops != vma->vm_ops)
		goto out_put;
	// A close cannot be wrapped: it would run after removal with nothing to protect it.
	if (vma->vm_ops && vma->vm_ops->close)
		goto out_put;
	rc = 0;
	of->mmapped = true;
	of->vm_ops = vma->vm_ops;
	vma->vm_ops = &kernfs_vm_ops;
out_put:
	kernfs_active_put(of->kn);
out_unlock:
	mutex_unlock(&of->mutex);
	return rc;
}

int open_node_get(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	struct kernfs_open_node *on, *new_on = nullptr;

	for (;;) {
		mutex_lock(&kernfs_open_node_mutex);
		spin_lock_irq(&kernfs_open_node_lock);
		if (!kn->attr.open && new_on) {
			kn->attr.open = new_on;
			new_on = nullptr;
		}
		on = kn->attr.open;
		if (on) {
			atomic_inc(&on->refcnt);
			list_add_tail(&of->list, &on->files);
		}
		spin_unlock_irq(&kernfs_open_node_lock);
		mutex_unlock(&kernfs_open_node_mutex);
		if (on) {
			kfree(new_on);
			return 0;
		}
		new_on = static_cast<struct kernfs_open_node *>(kmalloc(sizeof(*new_on), GFP_KERNEL));
		if (!new_on)
			return -ENOMEM;
		atomic_set(&new_on->refcnt, 0);
		atomic_set(&new_on->event, 1);
		init_waitqueue_head(&new_on->poll);
		INIT_LIST_HEAD(&new_on->files);
	}
}

// Detaches of (NULL for the drain's temporary count) and frees the record with its last user.
void open_node_put(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	struct kernfs_open_node *on = kn->attr.open;

	mutex_lock(&kernfs_open_node_mutex);
	spin_lock_irq(&kernfs_open_node_lock);
	if (of)
		list_del(&of->list);
	if (atomic_dec_and_test(&on->refcnt))
		kn->attr.open = nullptr;
	else
		on = nullptr;
	spin_unlock_irq(&kernfs_open_node_lock);
	mutex_unlock(&kernfs_open_node_mutex);
	kfree(on);
}

int kernfs_fop_open(struct inode *inode, struct file *file)
{
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	struct kernfs_root *root = kernfs_root(kn);
	struct kernfs_open_file *of;
	int error = -EACCES;

	if (!kernfs_active_get(kn))
		return -ENODEV;

	const struct kernfs_ops *ops = kernfs_ops_of(kn);
	bool has_read = ops->seq_show || ops->read || ops->mmap;
	bool has_write = ops->write || ops->mmap;

	// Under this check the mode is the whole answer, for root too: a file without a write
	// bit has no store behind it.
	if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
		if ((file->f_mode & FMODE_WRITE) && (!(inode->i_mode & S_IWUGO) || !has_write))
			goto err_out;
		if ((file->f_mode & FMODE_READ) && (!(inode->i_mode & S_IRUGO) || !has_read))
			goto err_out;
	}

	error = -ENOMEM;
	of = static_cast<struct kernfs_open_file *>(kzalloc(sizeof(*of), GFP_KERNEL));
	if (!of)
		goto err_out;
	mutex_init(&of->mutex);
	mutex_init(&of->prealloc_mutex);
	of->kn = kn;
	of->file = file;
	of->atomic_write_len = ops->atomic_write_len;

	error = -EINVAL;
	if (ops->prealloc && ops->seq_show)
		goto err_free;
	if (ops->prealloc) {
		size_t len = of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;
		error = -ENOMEM;
		of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!of->prealloc_buf)
			goto err_free;
	}

	error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
	if (error)
		goto err_free;
	of->seq_file = static_cast<struct seq_file *>(file->private_data);
	of->seq_file->private_ = of;
	// seq_open takes positional writes away; attribute writes carry their offset.
	if (file->f_mode & FMODE_WRITE)
		file->f_mode |= FMODE_PWRITE;

	error = open_node_get(kn, of);
	if (error)
		goto err_seq_release;
	if (ops->open) {
		error = ops->open(of);
		if (error)
			goto err_put_node;
	}
	kernfs_active_put(kn);
	return 0;

err_put_node:
	open_node_put(kn, of);
err_seq_release:
	seq_release(inode, file);
err_free:
	kfree(of->prealloc_buf);
	kfree(of);
err_out:
	kernfs_active_put(kn);
	return error;
}

// Under kernfs_open_node_mutex: the owner's release runs once per open file, at close or
// at removal, whichever comes first.
void release_file(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	if (!of->released) {
		kn->attr.ops->release(of);
		of->released = true;
	}
}

int kernfs_fop_release(struct inode *inode, struct file *filp)
{
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	struct kernfs_open_file *of = kernfs_of(filp);

	if (kn->flags & KERNFS_HAS_RELEASE) {
		mutex_lock(&kernfs_open_node_mutex);
		release_file(kn, of);
		mutex_unlock(&kernfs_open_node_mutex);
	}
	open_node_put(kn, of);
	seq_release(inode, filp);
	kfree(of->prealloc_buf);
	kfree(of);
	return 0;
}

void notify_workfn(struct work_struct *work)
{
	for (;;) {
		spin_lock_irq(&kernfs_notify_lock);
		struct kernfs_node *kn = kernfs_notify_list;
		if (kn == KERNFS_NOTIFY_EOL) {
			spin_unlock_irq(&kernfs_notify_lock);
			return;
		}
		kernfs_notify_list = kn->attr.notify_next;
		kn->attr.notify_next = nullptr;
		spin_unlock_irq(&kernfs_notify_lock);

		struct kernfs_root *root = kernfs_root(kn);
		mutex_lock(&kernfs_tree_mutex);
		struct kernfs_super_info *info;
		list_for_each_entry(info, &root->supers, node) {
			struct inode *inode = ilookup(info->sb, kn->id.ino);
			if (!inode)
				continue;
			struct qstr name = QSTR_INIT(kn->name, (unsigned)strlen(kn->name));
			struct kernfs_node *parent = kernfs_get_parent(kn);
			if (parent) {
				struct inode *p_inode = ilookup(info->sb, parent->id.ino);
				if (p_inode) {
					fsnotify(p_inode, FS_MODIFY | FS_EVENT_ON_CHILD, inode, FSNOTIFY_EVENT_INODE,
						 &name, 0);
					iput(p_inode);
				}
				kernfs_put(parent);
			}
			fsnotify(inode, FS_MODIFY, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
			iput(inode);
		}
		mutex_unlock(&kernfs_tree_mutex);
		kernfs_put(kn);
	}
}

DECLARE_WORK(kernfs_notify_work, notify_workfn);

} // namespace

__poll_t kernfs_generic_poll(struct kernfs_open_file *of, struct poll_table_struct *wait)
{
	struct kernfs_open_node *on = of->kn->attr.open;
	poll_wait(of->file, &on->poll, wait);
	// A changed count means a notification came since this file last read.
	if (of->event != atomic_read(&on->event))
		return DEFAULT_POLLMASK | EPOLLERR | EPOLLPRI;
	return DEFAULT_POLLMASK;
}

void kernfs_notify(struct kernfs_node *kn)
{
	unsigned long flags;

	if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
		return;

	spin_lock_irqsave(&kernfs_open_node_lock, flags);
	if (struct kernfs_open_node *on = kn->attr.open) {
		atomic_inc(&on->event);
		wake_up_interruptible(&on->poll);
	}
	spin_unlock_irqrestore(&kernfs_open_node_lock, flags);

	// Notifications that come while the node waits for the work are merged into one.
	spin_lock_irqsave(&kernfs_notify_lock, flags);
	if (!kn->attr.notify_next) {
		kernfs_get(kn);
		kn->attr.notify_next = kernfs_notify_list;
		kernfs_notify_list = kn;
		schedule_work(&kernfs_notify_work);
	}
	spin_unlock_irqrestore(&kernfs_notify_lock, flags);
}

void kernfs_open_files_drain(struct kernfs_node *kn)
{
	if (!(kn->flags & (KERNFS_HAS_MMAP | KERNFS_HAS_RELEASE)))
		return;

	spin_lock_irq(&kernfs_open_node_lock);
	struct kernfs_open_node *on = kn->attr.open;
	if (on)
		atomic_inc(&on->refcnt);
	spin_unlock_irq(&kernfs_open_node_lock);
	if (!on)
		return;

	mutex_lock(&kernfs_open_node_mutex);
	struct kernfs_open_file *of;
	list_for_each_entry(of, &on->files, list) {
		struct inode *inode = file_inode(of->file);
		if (kn->flags & KERNFS_HAS_MMAP)
			unmap_mapping_range(inode->i_mapping, 0, 0, 1);
		if (kn->flags & KERNFS_HAS_RELEASE)
			release_file(kn, of);
	}
	mutex_unlock(&kernfs_open_node_mutex);
	open_node_put(kn, nullptr);
}

struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode,
					 kuid_t uid, kgid_t gid, loff_t size, const struct kernfs_ops *ops,
					 void *priv, const void *ns, void *key)
{
	struct kernfs_node *kn =
		kernfs_node_make(parent, name, (umode_t)((mode & S_IALLUGO) | S_IFREG), uid, gid, KERNFS_FILE);
	if (IS_ERR(kn))
		return kn;
	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;
	if (ops->seq_show)
		kn->flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_HAS_MMAP;
	if (ops->release)
		kn->flags |= KERNFS_HAS_RELEASE;

	int rc = kernfs_node_add(kn);
	if (rc) {
		kernfs_put(kn);
		return (struct kernfs_node *)ERR_PTR(rc);
	}
	return kn;
}

const struct file_operations kernfs_file_fops = {
	.llseek = generic_file_llseek,
	.read = kernfs_fop_read,
	.write = kernfs_fop_write,
	.poll = kernfs_fop_poll,
	.mmap = kernfs_fop_mmap,
	.open = kernfs_fop_open,
	.release = kernfs_fop_release,
	.fsync = noop_fsync,
};
