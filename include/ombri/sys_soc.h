/* SoC identity: the system-on-chip's machine, family, revision, serial number and id as a
 * "soc%d" device on the "soc" bus, and matching against them by glob patterns. */
#ifndef OMBRI_SYS_SOC_H
#define OMBRI_SYS_SOC_H

#include <ombri/device.h>

struct soc_device_attribute {
	const char *machine;
	const char *family;
	const char *revision;
	const char *serial_number;
	const char *soc_id;
	const void *data;
	const struct attribute_group *custom_attr_group;
};

struct soc_device;

__BEGIN_DECLS
struct soc_device *soc_device_register(struct soc_device_attribute *soc_plat_dev_attr);
void soc_device_unregister(struct soc_device *soc_dev);
const struct soc_device_attribute *soc_device_match(const struct soc_device_attribute *matches);
struct device *soc_device_to_device(struct soc_device *soc);
int soc_bus_init(void);
__END_DECLS

#endif
