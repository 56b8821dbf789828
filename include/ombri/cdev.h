/* Character devices: a driver's file operations bound to a range of device numbers. */
#ifndef OMBRI_CDEV_H
#define OMBRI_CDEV_H

#include <ombri/fs.h>
#include <ombri/kobject.h>
#include <ombri/list.h>

struct module;
struct device;

struct cdev {
	struct kobject kobj;
	struct module *owner;
	const struct file_operations *ops;
	struct list_head list; /* the inodes bound to it, under cdev_inode_lock */
	dev_t dev;
	unsigned int count;
};

__BEGIN_DECLS
extern const struct file_operations def_chr_fops;

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
struct cdev *cdev_alloc(void);
void cdev_put(struct cdev *p);
int cdev_add(struct cdev *p, dev_t dev, unsigned count);
void cdev_set_parent(struct cdev *p, struct kobject *kobj);
void cdev_del(struct cdev *p);
int cdev_device_add(struct cdev *cdev, struct device *dev);
void cdev_device_del(struct cdev *cdev, struct device *dev);
void cd_forget(struct inode *inode);
int char_dev_open(struct inode *inode, struct file *filp);

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
void chrdev_init(void);
/* The character half of /proc/devices: the names registered under one major. */
struct seq_file;
void chrdev_show(struct seq_file *f, off_t offset);
__END_DECLS

static inline int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	return __register_chrdev(major, 0, 256, name, fops);
}

static inline void unregister_chrdev(unsigned int major, const char *name)
{
	__unregister_chrdev(major, 0, 256, name);
}

#endif
