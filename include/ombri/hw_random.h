/* Hardware random-number generators: drivers register a hwrng; the core keeps them by
 * quality, makes one current, and feeds the current one's output to the random pool from
 * the "hwrng" thread. */
#ifndef OMBRI_HW_RANDOM_H
#define OMBRI_HW_RANDOM_H

#include <ombri/types.h>
#include <ombri/list.h>
#include <ombri/kref.h>
#include <ombri/completion.h>


struct hwrng {
	const char *name;
	int (*init)(struct hwrng *rng);
	void (*cleanup)(struct hwrng *rng);
	int (*data_present)(struct hwrng *rng, int wait);
	int (*data_read)(struct hwrng *rng, u32 *data);
	int (*read)(struct hwrng *rng, void *data, size_t max, bool wait);
	unsigned long priv;
	unsigned short quality;

	/* The core's own. */
	struct list_head list;
	struct kref ref;
	struct completion cleanup_done;
};

struct device;
struct file;

__BEGIN_DECLS
int hwrng_register(struct hwrng *rng);
void hwrng_unregister(struct hwrng *rng);
/* Registered for as long as the device stays bound. */
int devm_hwrng_register(struct device *dev, struct hwrng *rng);
void devm_hwrng_unregister(struct device *dev, struct hwrng *rng);
int hwrng_modinit(void);

/* Module parameters: entropy per 1024 bits of the current generator, and the default for
 * generators that do not say. */
extern unsigned short current_quality;
extern unsigned short default_quality;

/* /dev/hwrng. */
int hwrng_dev_open(struct inode *inode, struct file *filp);
ssize_t hwrng_dev_read(struct file *filp, char __user *buf, size_t size, loff_t *offp);
extern const struct file_operations rng_chrdev_ops;

/* The misc device's attributes, over a page-sized buffer. */
ssize_t hwrng_attr_current_show(char *buf);
ssize_t hwrng_attr_current_store(const char *buf, size_t len);
ssize_t hwrng_attr_available_show(char *buf);
ssize_t hwrng_attr_selected_show(char *buf);
__END_DECLS

#endif
