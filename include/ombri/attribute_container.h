/* Attribute containers: one driver hanging extra class devices, each with attributes of its
 * own, onto devices another driver owns; and the transport classes built on them. */
#ifndef OMBRI_ATTRIBUTE_CONTAINER_H
#define OMBRI_ATTRIBUTE_CONTAINER_H

#include <ombri/device.h>
#include <ombri/klist.h>
#include <ombri/list.h>

/* Ties a match callback to the class and attributes that extra devices get, and declares the calls
   that work on them. The add, remove and trigger calls take a device and a callback, which is
   handed the container, the device and, except in attribute_container_trigger, a class device. */
struct attribute_container {
	struct list_head node;
	struct klist containers;
	struct class_ *class_;
	const struct attribute_group *grp;
	struct device_attribute **attrs;
	int (*match)(struct attribute_container *cont, struct device *dev);
#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x01
	unsigned long flags;
};

static inline int attribute_container_no_classdevs(struct attribute_container *atc)
{
	/* Yields the masked bit, so test for nonzero rather than relying on a bool. */
	return atc->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

static inline void attribute_container_set_no_classdevs(struct attribute_container *atc)
{
	/* The OR keeps other bits (0x04 becomes 0x05) but is not atomic, so concurrent writers of
	   flags need their own exclusion. */
	atc->flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

__BEGIN_DECLS
int attribute_container_register(struct attribute_container *cont);
/* This can fail, and node and containers are embedded in cont, so keep its memory until 0 comes
   back. */
int __must_check attribute_container_unregister(struct attribute_container *cont);
void attribute_container_add_device(struct device *dev,
				    int (*fn)(struct attribute_container *, struct device *, struct device *));
void attribute_container_remove_device(struct device *dev,
				       void (*fn)(struct attribute_container *, struct device *, struct device *));
void attribute_container_device_trigger(struct device *dev,
					int (*fn)(struct attribute_container *, struct device *, struct device *));
void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *));
int attribute_container_add_attrs(struct device *classdev);
int attribute_container_add_class_device(struct device *classdev);
/* The signature matches the fn parameter of attribute_container_add_device, so this can be passed
   there directly. */
int attribute_container_add_class_device_adapter(struct attribute_container *cont, struct device *dev,
						 struct device *classdev);
void attribute_container_remove_attrs(struct device *classdev);
void attribute_container_class_device_del(struct device *classdev);
struct attribute_container *attribute_container_classdev_to_container(struct device *classdev);
struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev);
__END_DECLS

#endif
