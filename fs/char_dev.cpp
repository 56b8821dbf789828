// Character-device number regions: drivers reserve ranges of (major, minor) numbers here,
// by a fixed major or a dynamic one. Each region sits in one of 255 chains by major, sorted
// by major and base minor, under char_regions_lock.
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/char_dev.h>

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
