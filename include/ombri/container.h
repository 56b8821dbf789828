/* Container devices: the "container" system bus, whose devices go offline through an
 * operation of their own. */
#ifndef OMBRI_CONTAINER_H
#define OMBRI_CONTAINER_H

#include <ombri/device.h>

struct container_dev {
	struct device dev;
	int (*offline)(struct container_dev *cdev);
};

static inline struct container_dev *to_container_dev(struct device *dev)
{
	return container_of(dev, struct container_dev, dev);
}

extern struct bus_type container_subsys;

#endif
