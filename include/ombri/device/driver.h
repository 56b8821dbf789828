/* Drivers of the driver model: each registers on one bus and is bound to the devices the bus
 * matches to it. */
#ifndef OMBRI_DEVICE_DRIVER_H
#define OMBRI_DEVICE_DRIVER_H

#include <ombri/types.h>
#include <ombri/kobject.h>

struct device;
struct bus_type;
struct module;
struct of_device_id;
struct dev_pm_ops;
struct driver_private;
struct device_node;
struct fwnode_handle;

/* PROBE_DEFAULT_STRATEGY is zero, so a driver whose static initialiser leaves probe_type out gets
   it without saying so. */
enum probe_type {
	PROBE_DEFAULT_STRATEGY,
	PROBE_PREFER_ASYNCHRONOUS,
	PROBE_FORCE_SYNCHRONOUS,
};

struct device_driver {
	const char *name;
	struct bus_type *bus;
	struct module *owner;
	const char *mod_name;
	bool suppress_bind_attrs;
	enum probe_type probe_type;
	const struct of_device_id *of_match_table;
	const void *acpi_match_table;
	int (*probe)(struct device *dev);
	void (*sync_state)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, int state);
	int (*resume)(struct device *dev);
	const struct attribute_group **groups;
	const struct attribute_group **dev_groups;
	const struct dev_pm_ops *pm;
	void (*coredump)(struct device *dev);
	/* Only a pointer to an incomplete type: code that includes nothing but this header can carry
	   it but cannot look inside. */
	struct driver_private *p;
};

/* The plain attribute is embedded as the first member, so code that is handed only &attr can get
   back to this structure and its two callbacks, which take the driver rather than a bare object. */
struct driver_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device_driver *driver, char *buf);
	ssize_t (*store)(struct device_driver *driver, const char *buf, size_t count);
};

/* The name is pasted: DRIVER_ATTR_RW(foo) defines a variable driver_attr_foo. The macro adds no
   storage class, so a file that wants the variable private writes static in front. */
#define DRIVER_ATTR_RW(_name) struct driver_attribute driver_attr_##_name = __ATTR_RW(_name)
#define DRIVER_ATTR_RO(_name) struct driver_attribute driver_attr_##_name = __ATTR_RO(_name)
#define DRIVER_ATTR_WO(_name) struct driver_attribute driver_attr_##_name = __ATTR_WO(_name)

__BEGIN_DECLS
int __must_check driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
struct device_driver *driver_find(const char *name, struct bus_type *bus);
int __must_check driver_create_file(struct device_driver *driver, const struct driver_attribute *attr);
void driver_remove_file(struct device_driver *driver, const struct driver_attribute *attr);
int __must_check driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
					int (*fn)(struct device *dev, void *));
struct device *driver_find_device(struct device_driver *drv, struct device *start, const void *data,
				  int (*match)(struct device *dev, const void *data));
int device_match_name(struct device *dev, const void *name);
int device_match_of_node(struct device *dev, const void *np);
__END_DECLS

static inline struct device *driver_find_device_by_name(struct device_driver *drv, const char *name)
{
	/* The name travels as the untyped data pointer and comes back as the second argument of
	   device_match_name, so the pointer type and the match function must be changed together. */
	return driver_find_device(drv, nullptr, name, device_match_name);
}
static inline struct device *driver_find_device_by_of_node(struct device_driver *drv, const struct device_node *np)
{
	/* Here data is the node itself, compared by device_match_of_node; pairing it with the name
	   matcher would compile just as well. */
	return driver_find_device(drv, nullptr, np, device_match_of_node);
}

#endif
