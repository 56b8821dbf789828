// Attribute files: text attributes read through one page fetched by `show` once per open
// file (again after a write), written through `store` one call per write; binary
// attributes gathered whole in memory and handed to `write` once at close.
#include "configfs_internal.h"

#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <ombri/vmalloc.h>

struct configfs_file_buffer {
	size_t count;
	loff_t pos;
	char *page;
	const struct configfs_item_operations *ops;
	struct mutex mutex;
	int refill_needed;
	bool reading;
	bool writing;
	void *bin_data;
	size_t bin_data_size;
	size_t cb_max_size;
	struct config_item *item;
	struct module *owner;
	union {
		const struct configfs_attribute *attr;
		const struct configfs_bin_attribute *bin_attr;
	};
};

static struct configfs_unit *to_unit(struct file *file)
{
	struct configfs_entry *sd = (struct configfs_entry *)file->f_path.dentry->d_fsdata;
	return sd->unit;
}

static int fill_read_buffer(struct file *file, struct configfs_file_buffer *buffer)
{
	if (!buffer->page)
		buffer->page = (char *)get_zeroed_page(GFP_KERNEL);
	if (!buffer->page)
		return -ENOMEM;
	struct configfs_unit *unit = to_unit(file);
	ssize_t count = -ENOENT;
	down_read(&unit->frag_sem);
	if (!unit->unit_dead)
		count = buffer->attr->show(buffer->item, buffer->page);
	up_read(&unit->frag_sem);
	if (count < 0)
		return (int)count;
	if (WARN_ON_ONCE(count > (ssize_t)PAGE_SIZE))
		return -EIO;
	buffer->refill_needed = 0;
	buffer->count = (size_t)count;
	return 0;
}

static ssize_t configfs_read_file(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct configfs_file_buffer *buffer = (struct configfs_file_buffer *)file->private_data;
	ssize_t retval = 0;
	mutex_lock(&buffer->mutex);
	if (buffer->refill_needed) {
		retval = fill_read_buffer(file, buffer);
		if (retval)
			goto out;
	}
	retval = simple_read_from_buffer(buf, count, ppos, buffer->page, buffer->count);
out:
	mutex_unlock(&buffer->mutex);
	return retval;
}

static ssize_t configfs_write_file(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct configfs_file_buffer *buffer = (struct configfs_file_buffer *)file->private_data;
	mutex_lock(&buffer->mutex);
	ssize_t len;
	if (!buffer->page)
		buffer->page = (char *)get_zeroed_page(GFP_KERNEL);
	if (!buffer->page) {
		len = -ENOMEM;
		goto out;
	}
	// One page of text, NUL-terminated for the store.
	if (count >= PAGE_SIZE)
		count = PAGE_SIZE - 1;
	if (copy_from_user(buffer->page, buf, count)) {
		len = -EFAULT;
		goto out;
	}
	buffer->page[count] = 0;
	buffer->refill_needed = 1;
	len = (ssize_t)count;
	if (count) {
		struct configfs_unit *unit = to_unit(file);
		len = -ENOENT;
		down_read(&unit->frag_sem);
		if (!unit->unit_dead)
			len = buffer->attr->store(buffer->item, buffer->page, count);
		up_read(&unit->frag_sem);
	}
	if (len > 0)
		*ppos += len;
out:
	mutex_unlock(&buffer->mutex);
	return len;
}

static ssize_t configfs_bin_read_file(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct configfs_file_buffer *buffer = (struct configfs_file_buffer *)file->private_data;
	ssize_t retval = 0;
	mutex_lock(&buffer->mutex);
	if (buffer->writing) {
		retval = -ETXTBSY;
		goto out;
	}
	buffer->reading = true;
	if (buffer->refill_needed) {
		struct configfs_unit *unit = to_unit(file);
		// The size first, then the contents.
		down_read(&unit->frag_sem);
		if (!unit->unit_dead)
			retval = buffer->bin_attr->read(buffer->item, NULL, 0);
		else
			retval = -ENOENT;
		up_read(&unit->frag_sem);
		if (retval <= 0)
			goto out;
		if (buffer->cb_max_size && (size_t)retval > buffer->cb_max_size) {
			retval = -EFBIG;
			goto out;
		}
		buffer->bin_data_size = (size_t)retval;
		buffer->bin_data = vmalloc(buffer->bin_data_size);
		if (!buffer->bin_data) {
			retval = -ENOMEM;
			goto out;
		}
		down_read(&unit->frag_sem);
		if (!unit->unit_dead)
			retval = buffer->bin_attr->read(buffer->item, buffer->bin_data, buffer->bin_data_size);
		else
			retval = -ENOENT;
		up_read(&unit->frag_sem);
		if (retval < 0) {
			vfree(buffer->bin_data);
			buffer->bin_data_size = 0;
			buffer->bin_data = NULL;
			goto out;
		}
		buffer->refill_needed = 0;
	}
	retval = simple_read_from_buffer(buf, count, ppos, buffer->bin_data, buffer->bin_data_size);
out:
	mutex_unlock(&buffer->mutex);
	return retval;
}

static ssize_t configfs_bin_write_file(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct configfs_file_buffer *buffer = (struct configfs_file_buffer *)file->private_data;
	ssize_t len = 0;
	mutex_lock(&buffer->mutex);
	if (buffer->reading) {
		len = -ETXTBSY;
		goto out;
	}
	buffer->writing = true;
	if (*ppos < 0 || (u64)*ppos + count < (u64)*ppos) {
		len = -EINVAL;
		goto out;
	}
	if ((size_t)*ppos + count > buffer->bin_data_size) {
		size_t new_size = (size_t)*ppos + count;
		if (buffer->cb_max_size && new_size > buffer->cb_max_size) {
			len = -EFBIG;
			goto out;
		}
		void *tbuf = vmalloc(new_size);
		if (!tbuf) {
			len = -ENOMEM;
			goto out;
		}
		if (buffer->bin_data) {
			memcpy(tbuf, buffer->bin_data, buffer->bin_data_size);
			vfree(buffer->bin_data);
		}
		memset((char *)tbuf + buffer->bin_data_size, 0, new_size - buffer->bin_data_size);
		buffer->bin_data = tbuf;
		buffer->bin_data_size = new_size;
	}
	len = simple_write_to_buffer(buffer->bin_data, buffer->bin_data_size, ppos, buf, count);
out:
	mutex_unlock(&buffer->mutex);
	return len;
}

static int __configfs_open_file(struct inode *inode, struct file *file, int type)
{
	struct dentry *dentry = file->f_path.dentry;
	struct configfs_entry *sd = (struct configfs_entry *)dentry->d_fsdata;
	struct configfs_file_buffer *buffer = (struct configfs_file_buffer *)kzalloc(sizeof(*buffer), GFP_KERNEL);
	if (!buffer)
		return -ENOMEM;
	struct configfs_unit *unit = sd->unit;
	int error = -ENOENT;
	down_read(&unit->frag_sem);
	if (unit->unit_dead)
		goto out_free_buffer;
	error = -EINVAL;
	buffer->item = configfs_get_config_item(dentry->d_parent);
	if (!buffer->item)
		goto out_free_buffer;
	buffer->attr = (const struct configfs_attribute *)sd->element;
	if (!buffer->attr)
		goto out_put_item;
	buffer->owner = buffer->attr->ca_owner;
	error = -ENODEV;
	if (!try_module_get(buffer->owner))
		goto out_put_item;
	error = -EACCES;
	if (!buffer->item->ci_type)
		goto out_put_module;
	buffer->ops = buffer->item->ci_type->ct_item_ops;
	if (file->f_mode & FMODE_WRITE) {
		if (!(inode->i_mode & S_IWUGO))
			goto out_put_module;
		if (type & CONFIGFS_ENT_ATTR && !buffer->attr->store)
			goto out_put_module;
		if (type & CONFIGFS_ENT_BIN_ATTR && !buffer->bin_attr->write)
			goto out_put_module;
	}
	if (file->f_mode & FMODE_READ) {
		if (!(inode->i_mode & S_IRUGO))
			goto out_put_module;
		if (type & CONFIGFS_ENT_ATTR && !buffer->attr->show)
			goto out_put_module;
		if (type & CONFIGFS_ENT_BIN_ATTR && !buffer->bin_attr->read)
			goto out_put_module;
	}
	mutex_init(&buffer->mutex);
	buffer->refill_needed = 1;
	buffer->reading = buffer->writing = false;
	if (type & CONFIGFS_ENT_BIN_ATTR)
		buffer->cb_max_size = buffer->bin_attr->cb_max_size;
	file->private_data = buffer;
	up_read(&unit->frag_sem);
	return 0;

out_put_module:
	module_put(buffer->owner);
out_put_item:
	config_item_put(buffer->item);
out_free_buffer:
	up_read(&unit->frag_sem);
	kfree(buffer);
	return error;
}

static int configfs_release(struct inode *inode, struct file *filp)
{
	struct configfs_file_buffer *buffer = (struct configfs_file_buffer *)filp->private_data;
	module_put(buffer->owner);
	if (buffer->page)
		free_pages((unsigned long)buffer->page, 0);
	config_item_put(buffer->item);
	kfree(buffer);
	return 0;
}

static int configfs_open_file(struct inode *inode, struct file *filp)
{
	return __configfs_open_file(inode, filp, CONFIGFS_ENT_ATTR);
}

static int configfs_open_bin_file(struct inode *inode, struct file *filp)
{
	return __configfs_open_file(inode, filp, CONFIGFS_ENT_BIN_ATTR);
}

static int configfs_release_bin_file(struct inode *inode, struct file *file)
{
	struct configfs_file_buffer *buffer = (struct configfs_file_buffer *)file->private_data;
	if (buffer->writing) {
		struct configfs_unit *unit = to_unit(file);
		down_read(&unit->frag_sem);
		if (!unit->unit_dead) {
			ssize_t ret = buffer->bin_attr->write(buffer->item, buffer->bin_data, buffer->bin_data_size);
			// Close cannot report it: the log keeps what the subsystem refused.
			if (ret < 0)
				pr_err("configfs: write of %zu bytes to \"%s\" failed: %zd\n", buffer->bin_data_size,
				       buffer->bin_attr->cb_attr.ca_name, ret);
		}
		up_read(&unit->frag_sem);
	}
	vfree(buffer->bin_data);
	buffer->bin_data = NULL;
	buffer->bin_data_size = 0;
	configfs_release(inode, file);
	return 0;
}

const struct file_operations configfs_file_operations = {
	.llseek = generic_file_llseek,
	.read = configfs_read_file,
	.write = configfs_write_file,
	.open = configfs_open_file,
	.release = configfs_release,
};

const struct file_operations configfs_bin_file_operations = {
	.llseek = NULL, // binary contents are not seekable
	.read = configfs_bin_read_file,
	.write = configfs_bin_write_file,
	.open = configfs_open_bin_file,
	.release = configfs_release_bin_file,
};

static int configfs_create_attr_entry(struct config_item *item, const struct configfs_attribute *attr, int type)
{
	struct dentry *dir = item->ci_dentry;
	struct configfs_entry *parent_sd = (struct configfs_entry *)dir->d_fsdata;
	umode_t mode = (attr->ca_mode & S_IALLUGO) | S_IFREG;
	inode_lock_nested(d_inode(dir), I_MUTEX_NORMAL);
	int error = configfs_make_dirent(parent_sd, NULL, (void *)attr, mode, type, parent_sd->unit);
	inode_unlock(d_inode(dir));
	return error;
}

int configfs_create_file(struct config_item *item, const struct configfs_attribute *attr)
{
	return configfs_create_attr_entry(item, attr, CONFIGFS_ENT_ATTR);
}

int configfs_create_bin_file(struct config_item *item, const struct configfs_bin_attribute *bin_attr)
{
	return configfs_create_attr_entry(item, &bin_attr->cb_attr, CONFIGFS_ENT_BIN_ATTR);
}
