/* Transport classes: a class with setup, configure and remove hooks over attribute
 * containers, with an optional statistics group; an anonymous class has the hooks alone. */
#ifndef OMBRI_TRANSPORT_CLASS_H
#define OMBRI_TRANSPORT_CLASS_H

#include <ombri/attribute_container.h>
#include <ombri/device.h>

struct transport_container;

struct transport_class {
	struct class_ class_;
	int (*setup)(struct transport_container *tc, struct device *dev, struct device *cdev);
	int (*configure)(struct transport_container *tc, struct device *dev, struct device *cdev);
	int (*remove)(struct transport_container *tc, struct device *dev, struct device *cdev);
};

/* Class and container are embedded by value, so one pointer reaches both and neither may outlive
   the object. */
struct anon_transport_class {
	struct transport_class tclass;
	struct attribute_container container;
};

struct transport_container {
	struct attribute_container ac;
	/* Held by pointer, so the group has to stay valid for as long as the container refers to it. */
	const struct attribute_group *statistics;
};

/* Steps back from the embedded ac to the structure around it. The argument must point to the ac of
   a real transport_container; the bare container inside an anon_transport_class would give a bogus
   pointer. */
#define attribute_container_to_transport_container(x) container_of(x, struct transport_container, ac)

__BEGIN_DECLS
int transport_class_register(struct transport_class *tclass);
void transport_class_unregister(struct transport_class *tclass);
int anon_transport_class_register(struct anon_transport_class *atc);
void anon_transport_class_unregister(struct anon_transport_class *atc);
int transport_container_register(struct transport_container *tc);
void transport_container_unregister(struct transport_container *tc);
void transport_setup_device(struct device *dev);
void transport_add_device(struct device *dev);
void transport_configure_device(struct device *dev);
void transport_remove_device(struct device *dev);
void transport_destroy_device(struct device *dev);
__END_DECLS

static inline void transport_register_device(struct device *dev)
{
	/* Setup precedes add, and neither reports failure to the caller. The configure step is not
	   called here directly. */
	transport_setup_device(dev);
	transport_add_device(dev);
}

static inline void transport_unregister_device(struct device *dev)
{
	/* Undoes registration in reverse order: remove answers add, then destroy answers setup. */
	transport_remove_device(dev);
	transport_destroy_device(dev);
}

#endif
