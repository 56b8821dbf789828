/* Turning device-tree nodes into devices: a platform device for an ordinary node, an AMBA
 * device for a PrimeCell, with buses' children populated below them. */
#ifndef OMBRI_OF_PLATFORM_H
#define OMBRI_OF_PLATFORM_H

#include <ombri/of_device.h>
#include <ombri/platform_device.h>

struct of_dev_auxdata {
	char *compatible;
	resource_size_t phys_addr;
	char *name;
	void *platform_data;
};

__BEGIN_DECLS
extern const struct of_device_id of_default_bus_match_table[];
int of_platform_populate(struct device_node *root, const struct of_device_id *matches,
			 const struct of_dev_auxdata *lookup, struct device *parent);
int of_platform_default_populate(struct device_node *root, const struct of_dev_auxdata *lookup,
				 struct device *parent);
int of_platform_bus_probe(struct device_node *root, const struct of_device_id *matches, struct device *parent);
struct platform_device *of_platform_device_create(struct device_node *np, const char *bus_id, struct device *parent);
struct platform_device *of_device_alloc(struct device_node *np, const char *bus_id, struct device *parent);
int of_device_add(struct platform_device *pdev);
int of_device_register(struct platform_device *pdev);
void of_device_unregister(struct platform_device *ofdev);
int of_platform_device_destroy(struct device *dev, void *data);
void of_platform_depopulate(struct device *parent);
int devm_of_platform_populate(struct device *dev);
void devm_of_platform_depopulate(struct device *dev);
struct platform_device *of_find_device_by_node(struct device_node *np);
struct platform_device *of_dev_get(struct platform_device *dev);
void of_dev_put(struct platform_device *dev);
int of_platform_default_populate_start(void);
int of_platform_sync_state_start(void);
__END_DECLS

#endif
