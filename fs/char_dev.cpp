// Character devices. Drivers reserve ranges of (major, minor) numbers here, by a fixed
// major or a dynamic one; each region sits in one of 255 chains by major, sorted by major
// and base minor, under char_regions_lock. A cdev binds file operations to a range through
// the number map, and the first open of a device inode finds its cdev there and hands the
// file to the driver.
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/char_dev.h>
#include <ombri/cdev.h>
#include <ombri/device.h>
#include <ombri/kmod.h>
#include <ombri/kobj_map.h>
#include <ombri/module.h>
#include <ombri/seq_file.h>
#include <ombri/spinlock.h>

#define CHRDEV_MAJOR_HASH_SIZE 255

struct char_region {
	struct char_region *next;
	unsigned int major;
	unsigned int baseminor;
	int minor_count;
	char name[64];
	struct cdev *cdev;
};

static struct char_region *char_regions[CHRDEV_MAJOR_HASH_SIZE];
DEFINE_MUTEX(char_regions_lock);

static inline unsigned major_to_index(unsigned major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

static int find_dynamic_major(void)
{
	int i;
	struct char_region *cd;

	for (i = CHRDEV_MAJOR_DYN_START; i >= CHRDEV_MAJOR_DYN_END; i--) {
		if (char_regions[i] == NULL)
			return i;
	}
	for (i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--) {
		for (cd = char_regions[major_to_index((unsigned)i)]; cd; cd = cd->next)
			if (cd->major == (unsigned)i)
				break;
		if (cd == NULL)
			return i;
	}
	return -EBUSY;
}

static struct char_region *char_region_register(unsigned int major, unsigned int baseminor, int minorct,
						const char *name)
{
	struct char_region *cd, *curr, *prev = NULL;
	int ret;
	unsigned i;
	size_t len;

	if (major >= CHRDEV_MAJOR_MAX) {
		pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
		       CHRDEV_MAJOR_MAX - 1);
		return (struct char_region *)ERR_PTR(-EINVAL);
	}
	if (minorct > MINORMASK + 1 - (int)baseminor) {
		pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a single major\n",
		       name, baseminor, baseminor + minorct - 1, 0, MINORMASK);
		return (struct char_region *)ERR_PTR(-EINVAL);
	}

	cd = (struct char_region *)kzalloc(sizeof(struct char_region), GFP_KERNEL);
	if (cd == NULL)
		return (struct char_region *)ERR_PTR(-ENOMEM);

	mutex_lock(&char_regions_lock);
	if (major == 0) {
		ret = find_dynamic_major();
		if (ret < 0) {
			pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
			goto out;
		}
		major = (unsigned)ret;
	}

	ret = -EBUSY;
	i = major_to_index(major);
	for (curr = char_regions[i]; curr; prev = curr, curr = curr->next) {
		if (curr->major < major)
			continue;
		if (curr->major > major)
			break;
		if (curr->baseminor + (unsigned)curr->minor_count <= baseminor)
			continue;
		if (curr->baseminor >= baseminor + (unsigned)minorct)
			break;
		goto out;
	}

	cd->major = major;
	cd->baseminor = baseminor;
	cd->minor_count = minorct;
	len = strnlen(name, sizeof(cd->name) - 1);
	memcpy(cd->name, name, len); // the record is zeroed: the NUL is there

	if (!prev) {
		cd->next = curr;
		char_regions[i] = cd;
	} else {
		cd->next = prev->next;
		prev->next = cd;
	}
	mutex_unlock(&char_regions_lock);
	return cd;
out:
	mutex_unlock(&char_regions_lock);
	kfree(cd);
	return (struct char_region *)ERR_PTR(ret);
}

static struct char_region *char_region_remove(unsigned major, unsigned baseminor, int minorct)
{
	struct char_region *cd = NULL, **cp;
	unsigned i = major_to_index(major);

	mutex_lock(&char_regions_lock);
	for (cp = &char_regions[i]; *cp; cp = &(*cp)->next)
		if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minor_count == minorct)
			break;
	if (*cp) {
		cd = *cp;
		*cp = cd->next;
	}
	mutex_unlock(&char_regions_lock);
	return cd;
}

// The end of the piece of [n, to) that lies in n's major.
static dev_t piece_end(dev_t n, dev_t to)
{
	dev_t next = MKDEV(MAJOR(n) + 1, 0);
	return next > to ? to : next;
}

int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
	struct char_region *cd;
	dev_t to = from + count;
	dev_t n, next;

	for (n = from; n < to; n = next) {
		next = piece_end(n, to);
		cd = char_region_register(MAJOR(n), MINOR(n), (int)(next - n), name);
		if (IS_ERR(cd))
			goto fail;
	}
	return 0;
fail:
	// Take back the pieces already registered: a range is had whole or not at all.
	to = n;
	for (n = from; n < to; n = next) {
		next = piece_end(n, to);
		kfree(char_region_remove(MAJOR(n), MINOR(n), (int)(next - n)));
	}
	return (int)PTR_ERR(cd);
}

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
	struct char_region *cd = char_region_register(0, baseminor, (int)count, name);
	if (IS_ERR(cd))
		return (int)PTR_ERR(cd);
	*dev = MKDEV(cd->major, cd->baseminor);
	return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
	dev_t to = from + count;
	dev_t n, next;

	for (n = from; n < to; n = next) {
		next = piece_end(n, to);
		kfree(char_region_remove(MAJOR(n), MINOR(n), (int)(next - n)));
	}
}

/* ---- character-device objects ---- */

static struct kobj_map *char_number_map;
// Guards every inode's i_cdev and each cdev's list of inodes.
static DEFINE_SPINLOCK(cdev_inode_lock);

static struct cdev *cdev_try_get(struct cdev *p)
{
	struct module *owner = p->owner;

	if (owner && !try_module_get(owner))
		return NULL;
	if (kobject_get_unless_zero(&p->kobj))
		return p;
	module_put(owner);
	return NULL;
}

void cdev_put(struct cdev *p)
{
	if (p) {
		struct module *owner = p->owner;
		kobject_put(&p->kobj);
		module_put(owner);
	}
}

static void cd_forget_locked(struct inode *inode)
{
	list_del_init(&inode->i_devices);
	inode->i_cdev = NULL;
	inode->i_mapping = &inode->i_data;
}

void cd_forget(struct inode *inode)
{
	spin_lock(&cdev_inode_lock);
	cd_forget_locked(inode);
	spin_unlock(&cdev_inode_lock);
}

// The inodes still bound to a cdev that is going away forget it.
static void cdev_purge(struct cdev *cdev)
{
	spin_lock(&cdev_inode_lock);
	while (!list_empty(&cdev->list))
		cd_forget_locked(list_first_entry(&cdev->list, struct inode, i_devices));
	spin_unlock(&cdev_inode_lock);
}

static void cdev_default_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;

	cdev_purge(p);
	kobject_put(parent);
}

static void cdev_dynamic_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;

	cdev_purge(p);
	kfree(p);
	kobject_put(parent);
}

static const struct kobj_type ktype_cdev_default = {.release = cdev_default_release};
static const struct kobj_type ktype_cdev_dynamic = {.release = cdev_dynamic_release};

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	kobject_init(&cdev->kobj, &ktype_cdev_default);
	cdev->ops = fops;
}

struct cdev *cdev_alloc(void)
{
	struct cdev *p = (struct cdev *)kzalloc(sizeof(struct cdev), GFP_KERNEL);
	if (p) {
		INIT_LIST_HEAD(&p->list);
		kobject_init(&p->kobj, &ktype_cdev_dynamic);
	}
	return p;
}

static struct kobject *cdev_exact_match(dev_t dev, int *part, void *data)
{
	struct cdev *p = (struct cdev *)data;
	return &p->kobj;
}

// The lookup's reference: a cdev whose last reference is going cannot serve an open.
static int cdev_exact_lock(dev_t dev, void *data)
{
	struct cdev *p = (struct cdev *)data;
	return cdev_try_get(p) ? 0 : -1;
}

int cdev_add(struct cdev *p, dev_t dev, unsigned count)
{
	int error;

	p->dev = dev;
	p->count = count;
	error = kobj_map(char_number_map, dev, count, NULL, cdev_exact_match, cdev_exact_lock, p);
	if (error)
		return error;
	kobject_get(p->kobj.parent);
	return 0;
}

void cdev_set_parent(struct cdev *p, struct kobject *kobj)
{
	WARN_ON(!kobj->state_initialized);
	p->kobj.parent = kobj;
}

void cdev_del(struct cdev *p)
{
	kobj_unmap(char_number_map, p->dev, p->count);
	kobject_put(&p->kobj);
}

// A device with a number gets its cdev parented on it, so the device outlives every cdev
// reference an open file holds; the device then joins the driver core. Nothing stays added
// when either step fails.
int cdev_device_add(struct cdev *cdev, struct device *dev)
{
	int rc = 0;

	if (dev->devt) {
		cdev_set_parent(cdev, &dev->kobj);
		rc = cdev_add(cdev, dev->devt, 1);
		if (rc)
			return rc;
	}
	rc = device_add(dev);
	if (rc && dev->devt)
		cdev_del(cdev);
	return rc;
}

void cdev_device_del(struct cdev *cdev, struct device *dev)
{
	device_del(dev);
	if (dev->devt)
		cdev_del(cdev);
}

// A number nobody serves: a module may, once loaded, and the lookup tries again.
static struct kobject *char_probe_modules(dev_t dev, int *index, void *data)
{
	if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
		(void)request_module("char-major-%d", MAJOR(dev));
	return NULL;
}

void chrdev_init(void)
{
	char_number_map = kobj_map_init(char_probe_modules, &char_regions_lock);
	BUG_ON(!char_number_map);
}

int char_dev_open(struct inode *inode, struct file *filp)
{
	const struct file_operations *fops;
	struct cdev *p;
	struct cdev *found = NULL;
	int ret = 0;

	spin_lock(&cdev_inode_lock);
	p = (struct cdev *)inode->i_cdev;
	if (!p) {
		struct kobject *kobj;
		int idx;

		spin_unlock(&cdev_inode_lock);
		kobj = kobj_lookup(char_number_map, inode->i_rdev, &idx);
		if (!kobj)
			return -ENXIO;
		found = container_of(kobj, struct cdev, kobj);
		spin_lock(&cdev_inode_lock);
		// Another open may have bound the inode meanwhile.
		p = (struct cdev *)inode->i_cdev;
		if (!p) {
			inode->i_cdev = p = found;
			list_add(&inode->i_devices, &p->list);
			found = NULL;
		} else if (!cdev_try_get(p)) {
			ret = -ENXIO;
		}
	} else if (!cdev_try_get(p)) {
		ret = -ENXIO;
	}
	spin_unlock(&cdev_inode_lock);
	cdev_put(found);
	if (ret)
		return ret;

	ret = -ENXIO;
	fops = p->ops && try_module_get(p->ops->owner) ? p->ops : NULL;
	if (!fops)
		goto out_cdev_put;

	module_put(filp->f_op->owner);
	filp->f_op = fops;
	if (filp->f_op->open) {
		ret = filp->f_op->open(inode, filp);
		if (ret)
			goto out_cdev_put;
	}
	return 0;

out_cdev_put:
	cdev_put(p);
	return ret;
}

// Every character-device inode starts here; its first open finds the driver.
const struct file_operations def_chr_fops = {
	.llseek = noop_llseek,
	.open = char_dev_open,
};

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops)
{
	struct char_region *cd;
	struct cdev *cdev;
	int err = -ENOMEM;

	cd = char_region_register(major, baseminor, (int)count, name);
	if (IS_ERR(cd))
		return (int)PTR_ERR(cd);

	cdev = cdev_alloc();
	if (!cdev)
		goto out2;
	cdev->owner = fops->owner;
	cdev->ops = fops;
	kobject_set_name(&cdev->kobj, "%s", name);
	err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
	if (err)
		goto out;
	cd->cdev = cdev;
	return major ? 0 : (int)cd->major;
out:
	kobject_put(&cdev->kobj);
out2:
	kfree(char_region_remove(cd->major, baseminor, (int)count));
	return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
	struct char_region *cd = char_region_remove(major, baseminor, (int)count);
	if (cd && cd->cdev)
		cdev_del(cd->cdev);
	kfree(cd);
}

void chrdev_show(struct seq_file *f, off_t offset)
{
	mutex_lock(&char_regions_lock);
	for (struct char_region *cd = char_regions[major_to_index((unsigned)offset)]; cd; cd = cd->next)
		if (cd->major == (unsigned)offset)
			seq_printf(f, "%3d %s\n", cd->major, cd->name);
	mutex_unlock(&char_regions_lock);
}
