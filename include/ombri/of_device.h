/* Devices described by the device tree: matching them against drivers' tables, their module
 * alias and uevent variables, and DMA set-up from their nodes. */
#ifndef OMBRI_OF_DEVICE_H
#define OMBRI_OF_DEVICE_H

#include <ombri/types.h>

struct device;
struct device_node;
struct of_device_id;
struct kobj_uevent_env;

__BEGIN_DECLS
const struct of_device_id *of_match_device(const struct of_device_id *matches, const struct device *dev);
const void *of_device_get_match_data(const struct device *dev);
int of_device_modalias(struct device *dev, char *str, ssize_t len);
void of_device_uevent(struct device *dev, struct kobj_uevent_env *env);
int of_device_uevent_modalias(struct device *dev, struct kobj_uevent_env *env);
int of_dma_configure(struct device *dev, struct device_node *np, bool force_dma);
ssize_t of_device_build_modalias(struct device *dev, char *str, ssize_t len);
__END_DECLS


#endif
