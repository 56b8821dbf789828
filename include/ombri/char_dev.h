/* Character-device number regions. */
#ifndef OMBRI_CHAR_DEV_H
#define OMBRI_CHAR_DEV_H

#include <ombri/fs.h>
#include <ombri/mutex.h>

#define CHRDEV_MAJOR_MAX 512
/* Dynamic majors: 254 down to 234 first, then 511 down to 384. */
#define CHRDEV_MAJOR_DYN_START 254
#define CHRDEV_MAJOR_DYN_END 234
#define CHRDEV_MAJOR_DYN_EXT_START 511
#define CHRDEV_MAJOR_DYN_EXT_END 384

struct cdev;

__BEGIN_DECLS
extern struct mutex char_regions_lock;
int register_chrdev_region(dev_t from, unsigned count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
__END_DECLS

#endif
