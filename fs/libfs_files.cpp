// Two kinds of small control file for pseudo file systems: the transaction file, which takes
// one request per open file and then reads back its answer, and the number file, which
// shows one value through a get callback and takes a new one through a set callback.
#include <ombri/fs.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/kstrtox.h>
#include <ombri/mutex.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <asm/barrier.h>

/* ---- transaction files ---- */

static_assert(SIMPLE_TRANSACTION_LIMIT == 4088, "the answer shares one page with its size");

// Admits exactly one request per open file, whoever writes it.
static DEFINE_SPINLOCK(simple_transaction_lock);

char *simple_transaction_get(struct file *file, const char __user *buf, size_t size)
{
	if (size >= SIMPLE_TRANSACTION_LIMIT)
		return (char *)ERR_PTR(-EFBIG);
	auto *ar = (struct simple_transaction_argresp *)get_zeroed_page(GFP_KERNEL);
	if (!ar)
		return (char *)ERR_PTR(-ENOMEM);
	spin_lock(&simple_transaction_lock);
	if (file->private_data) {
		spin_unlock(&simple_transaction_lock);
		free_page((unsigned long)ar);
		return (char *)ERR_PTR(-EBUSY);
	}
	file->private_data = ar;
	spin_unlock(&simple_transaction_lock);
	if (copy_from_user(ar->data, buf, size))
		return (char *)ERR_PTR(-EFAULT);
	return ar->data;
}

void simple_transaction_set(struct file *file, size_t n)
{
	auto *ar = (struct simple_transaction_argresp *)file->private_data;
	BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
	// A reader on another CPU that sees the size sees the answer it covers.
	smp_mb();
	ar->size = (ssize_t)n;
}

ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos)
{
	auto *ar = (struct simple_transaction_argresp *)file->private_data;
	if (!ar)
		return 0;
	ssize_t n = READ_ONCE(ar->size);
	smp_rmb();
	return simple_read_from_buffer(buf, size, pos, ar->data, (size_t)n);
}

int simple_transaction_release(struct inode *inode, struct file *file)
{
	free_page((unsigned long)file->private_data);
	return 0;
}

/* ---- number files ---- */

struct simple_attr {
	int (*get)(void *, u64 *);
	int (*set)(void *, u64);
	char get_buf[24]; // enough for a u64 in any of the usual formats
	char set_buf[24];
	void *data;
	const char *fmt;
	struct mutex mutex;
};

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
		     const char *fmt)
{
	auto *attr = (struct simple_attr *)kzalloc(sizeof(struct simple_attr), GFP_KERNEL);
	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = inode->i_private;
	attr->fmt = fmt;
	mutex_init(&attr->mutex);
	file->private_data = attr;
	return nonseekable_open(inode, file);
}

int simple_attr_release(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	auto *attr = (struct simple_attr *)file->private_data;
	if (!attr->get)
		return -EACCES;
	ssize_t ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;
	size_t size;
	// A read that goes on from where the last one stopped sees the same text.
	if (*ppos && attr->get_buf[0]) {
		size = strlen(attr->get_buf);
	} else {
		u64 val;
		ret = attr->get(attr->data, &val);
		if (ret)
			goto out;
		size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
	}
	ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
	mutex_unlock(&attr->mutex);
	return ret;
}

static ssize_t simple_attr_write_xsigned(struct file *file, const char __user *buf, size_t len, bool is_signed)
{
	auto *attr = (struct simple_attr *)file->private_data;
	if (!attr->set)
		return -EACCES;
	ssize_t ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;
	// Only the first 23 characters count; the rest of a longer write is never read.
	size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
	u64 val;
	ret = -EFAULT;
	if (copy_from_user(attr->set_buf, buf, size))
		goto out;
	attr->set_buf[size] = '\0';
	if (is_signed)
		ret = kstrtoll(attr->set_buf, 0, (long long *)&val);
	else
		ret = kstrtoull(attr->set_buf, 0, (unsigned long long *)&val);
	if (ret)
		goto out;
	ret = attr->set(attr->data, val);
	if (ret == 0)
		ret = (ssize_t)len;
out:
	mutex_unlock(&attr->mutex);
	return ret;
}

ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	return simple_attr_write_xsigned(file, buf, len, false);
}

ssize_t simple_attr_write_signed(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	return simple_attr_write_xsigned(file, buf, len, true);
}
