// Type-information objects: ids from their own cyclic table, "btf" descriptors with their
// fdinfo, lookups by descriptor and by id, and the information record.
#include <ombri/anon_inodes.h>
#include <ombri/bpf.h>
#include <ombri/btf.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/idr.h>
#include <ombri/kernel.h>
#include <ombri/rcupdate.h>
#include <ombri/seq_file.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/fcntl.h>

#include "btf_internal.h"
#include "syscall_internal.h"

// An object lives by its reference count. btf_new_fd parses it, enters it in btf_idr and hands the
// first reference to a descriptor, whose release drops it. Once the id is in the table other tasks
// can find the object, so both lookups take their own reference before they let go of the file or
// the lock. The last btf_put removes the id and leaves the memory to an RCU callback.
static_assert(sizeof(struct bpf_btf_info) == 16, "bpf_btf_info layout");
// User space exchanges this record by its bytes, so the offsets must not move.
static_assert(__builtin_offsetof(struct bpf_btf_info, id) == 12, "bpf_btf_info layout");
static_assert(__builtin_offsetof(union bpf_attr, btf_log_level) == 24, "bpf_attr layout");

namespace {

DEFINE_IDR(btf_idr);
DEFINE_SPINLOCK(btf_idr_lock);

// Ids run from 1 to INT_MAX - 1, and 0 never names an object. The result is 0 or a negative error,
// not the id.
int btf_alloc_id(struct btf *btf)
{
	// The preload may sleep to set memory aside; under the spinlock the table can only allocate
	// with GFP_ATOMIC.
	idr_preload(GFP_KERNEL);
	spin_lock_bh(&btf_idr_lock);
	int id = idr_alloc_cyclic(&btf_idr, btf, 1, INT_MAX, GFP_ATOMIC);
	// Stored under the lock, so a lookup by id never meets an object whose id is unset.
	if (id > 0)
		btf->id = (u32)id;
	spin_unlock_bh(&btf_idr_lock);
	idr_preload_end();
	if (WARN_ON_ONCE(!id))
		return -ENOSPC;
	return id > 0 ? 0 : id;
}

// The last put may come from any context.
void btf_free_id(struct btf *btf)
{
	unsigned long flags;
	spin_lock_irqsave(&btf_idr_lock, flags);
	idr_remove(&btf_idr, btf->id);
	spin_unlock_irqrestore(&btf_idr_lock, flags);
}

void btf_free_rcu(struct rcu_head *rcu) { btf_impl::btf_free(container_of(rcu, struct btf, rcu)); }

int btf_release(struct inode *, struct file *filp)
{
	btf_put((struct btf *)filp->private_data);
	return 0;
}

void bpf_btf_show_fdinfo(struct seq_file *m, struct file *filp)
{
	const auto *btf = (const struct btf *)filp->private_data;
	seq_printf(m, "btf_id:\t%u\n", btf->id);
}

const struct file_operations btf_fops = {
	.release = btf_release,
	.show_fdinfo = bpf_btf_show_fdinfo,
};

int btf_install_fd(struct btf *btf) { return anon_inode_getfd("btf", &btf_fops, btf, O_RDONLY | O_CLOEXEC); }

} // namespace

void btf_get(struct btf *btf) { refcount_inc(&btf->refcnt); }

void btf_put(struct btf *btf)
{
	if (btf && refcount_dec_and_test(&btf->refcnt)) {
		// The id goes at once, so that no lookup by id finds a dying object; readers that
		// already hold the pointer finish before the memory goes.
		btf_free_id(btf);
		call_rcu(&btf->rcu, btf_free_rcu);
	}
}

bool btf_is_file(const struct file *file) { return file->f_op == &btf_fops; }

u32 btf_id(const struct btf *btf) { return btf->id; }

int btf_new_fd(const union bpf_attr *attr)
{
	struct btf *btf = btf_parse(bpf_sys::u64_to_uptr(attr->btf), attr->btf_size, attr->btf_log_level,
				    (char __user *)bpf_sys::u64_to_uptr(attr->btf_log_buf), attr->btf_log_size);
	if (IS_ERR(btf))
		return (int)PTR_ERR(btf);
	int ret = btf_alloc_id(btf);
	if (ret) {
		// Without an id nobody else can have reached the object, so it is freed directly, with no
		// grace period.
		btf_impl::btf_free(btf);
		return ret;
	}
	ret = btf_install_fd(btf);
	if (ret < 0)
		// The id is public already: the object goes the way of every last reference.
		btf_put(btf);
	return ret;
}

struct btf *btf_get_by_fd(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return (struct btf *)ERR_PTR(-EBADF);
	if (f.file->f_op != &btf_fops) {
		fdput(f);
		return (struct btf *)ERR_PTR(-EINVAL);
	}
	auto *btf = (struct btf *)f.file->private_data;
	// The file's reference keeps the object alive only until fdput, so the caller's own must be
	// taken first.
	refcount_inc(&btf->refcnt);
	fdput(f);
	return btf;
}

int btf_get_fd_by_id(u32 id)
{
	spin_lock_bh(&btf_idr_lock);
	auto *btf = (struct btf *)idr_find(&btf_idr, id);
	// A count of zero means the last put has begun but not yet removed the id; such an object must
	// not be revived.
	if (!btf || !refcount_inc_not_zero(&btf->refcnt))
		btf = (struct btf *)ERR_PTR(-ENOENT);
	spin_unlock_bh(&btf_idr_lock);
	if (IS_ERR(btf))
		return (int)PTR_ERR(btf);
	int fd = btf_install_fd(btf);
	if (fd < 0)
		btf_put(btf);
	return fd;
}

int btf_next_id(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	return bpf_sys::next_id(attr, uattr, &btf_idr, &btf_idr_lock);
}

int btf_get_info_by_fd(const struct btf *btf, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	struct bpf_btf_info info;
	// A shorter caller record fills only the front and the rest stays zero. With info_len 12, the
	// id at offset 12 is not written back.
	memset(&info, 0, sizeof(info));
	void __user *uinfo = bpf_sys::u64_to_uptr(attr->info.info);
	u32 info_copy = min_t(u32, sizeof(info), attr->info.info_len);
	if (copy_from_user(&info, uinfo, info_copy))
		return -EFAULT;
	void __user *ubtf = bpf_sys::u64_to_uptr(info.btf);
	u32 btf_copy = min_t(u32, btf->data_size, info.btf_size);
	if (copy_to_user(ubtf, btf->data, btf_copy))
		return -EFAULT;
	// The full size is reported even after a partial copy: a btf_size of 100 against 300 bytes of
	// data copies 100 and returns 300.
	info.btf_size = btf->data_size;
	info.id = btf->id;
	if (copy_to_user(uinfo, &info, info_copy) || put_user(info_copy, &uattr->info.info_len))
		return -EFAULT;
	return 0;
}
