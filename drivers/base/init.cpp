// The driver model's start-up, before any driver registers: the top-level directories of
// sysfs with the device-tree view, the platform bus, the CPU and container subsystems.
#include "base.h"

#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/of.h>
#include <ombri/panic.h>
#include <ombri/printk.h>

// Each step stands alone: a directory that could not be made leaves the others be; only the
// CPU subsystem is vital.
void __init driver_init(void)
{
	(void)devices_init();
	(void)buses_init();
	(void)classes_init();
	(void)firmware_init();
	(void)hypervisor_init();
	of_core_init();
	(void)platform_bus_init();
	cpu_dev_init();
	container_dev_init();
	(void)devlink_class_init();
}
