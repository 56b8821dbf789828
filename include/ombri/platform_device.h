/* The platform bus: devices that sit directly on the system-on-chip, described by the device
 * tree or by code, with a name, an instance number and a list of resources. */
#ifndef OMBRI_PLATFORM_DEVICE_H
#define OMBRI_PLATFORM_DEVICE_H

#include <ombri/device.h>
#include <ombri/ioport.h>
#include <ombri/mod_devicetable.h>

/* Both special ids are negative, which leaves 0 and up for real instance numbers. Code that prints
   the id or uses it as an index has to sort these two out first. */
#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)

struct mfd_cell;
struct property_entry;

/* The generic struct device is embedded by value, so it shares this object's storage and lifetime:
   the whole structure must stay allocated for as long as anything still uses dev. Code that is
   handed only &pdev->dev gets back here through to_platform_device. */
struct platform_device {
	const char *name;
	int id;
	bool id_auto;
	struct device dev;
	u64 platform_dma_mask;
	/* Counts the entries in the resource array. The pointer carries no length of its own, so the
	   two fields must change together. */
	u32 num_resources;
	struct resource *resource;
	const struct platform_device_id *id_entry;
	char *driver_override;
	struct mfd_cell *mfd_cell;
	struct {
	} archdata;
};

/* Steps back from the address of dev to the start of the structure around it. It is valid only for
   a device that really is the dev member of a platform_device. Because dev is not the first
   member, a plain cast would give a wrong address. */
#define to_platform_device(x) container_of((x), struct platform_device, dev)

/* Gathers in one argument what platform_device_register_full needs. res goes with num_res and data
   with size_data, so a caller that sets one of a pair must set the other. */
struct platform_device_info {
	struct device *parent;
	struct fwnode_handle *fwnode;
	bool of_node_reused;
	const char *name;
	int id;
	const struct resource *res;
	unsigned int num_res;
	const void *data;
	size_t size_data;
	u64 dma_mask;
	const struct property_entry *properties;
};

/* The callbacks take a platform_device, while generic bus code knows only the embedded driver
   member. A bus-level hook therefore converts both of its arguments, with to_platform_driver and
   to_platform_device, before it can call one of these. */
struct platform_driver {
	int (*probe)(struct platform_device *);
	int (*remove)(struct platform_device *);
	void (*shutdown)(struct platform_device *);
	int (*suspend)(struct platform_device *, int state);
	int (*resume)(struct platform_device *);
	struct device_driver driver;
	const struct platform_device_id *id_table;
	bool prevent_deferred_probe;
};

/* Check drv for null before converting: driver lies after the callbacks, so a null pointer would
   not come out as null. */
#define to_platform_driver(drv) container_of((drv), struct platform_driver, driver)

__BEGIN_DECLS
extern struct device platform_bus;
extern struct bus_type platform_bus_type;

struct platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
int platform_device_add(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
int platform_add_devices(struct platform_device **devs, int num);
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo);
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name);
void *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index);
int platform_get_irq(struct platform_device *dev, unsigned int num);
int platform_get_irq_optional(struct platform_device *dev, unsigned int num);
int platform_irq_count(struct platform_device *dev);
int platform_get_irq_byname(struct platform_device *dev, const char *name);
int platform_get_irq_byname_optional(struct platform_device *dev, const char *name);
/* The platform_driver_register macro passes a null owner. Call this function directly when the
   driver has to name its module. */
int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
int __platform_driver_probe(struct platform_driver *driver, int (*probe)(struct platform_device *),
			    struct module *module);
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *), struct resource *res,
						 unsigned int n_res, const void *data, size_t size, struct module *module);
/* The const applies to the array of pointers, not to the drivers, which registration may modify. */
int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count, struct module *owner);
void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count);
struct device *platform_find_device_by_driver(struct device *start, const struct device_driver *drv);
__END_DECLS

#define platform_driver_register(drv) __platform_driver_register(drv, nullptr)
#define platform_driver_probe(drv, probe) __platform_driver_probe(drv, probe, nullptr)
#define platform_register_drivers(drivers, count) __platform_register_drivers(drivers, count, nullptr)

static inline void *platform_get_drvdata(const struct platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
/* Stores the pointer in the embedded device, so dev_get_drvdata on &pdev->dev returns the same
   value. There is one slot per device, and a second call replaces the first pointer. */
static inline void platform_set_drvdata(struct platform_device *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }

#endif
