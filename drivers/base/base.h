// What the pieces of the driver core share among themselves and show no one else.
#pragma once

#include <ombri/device.h>
#include <ombri/init.h>
#include <asm/page.h>
#include <ombri/klist.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>

struct subsys_private {
	struct kset dir_set;
	struct kset *bus_devices_set;
	struct list_head interface_list;
	struct mutex subsys_mutex;
	struct kset *bus_drivers_set;
	struct klist device_list;
	struct klist driver_list;
	struct blocking_notifier_head bus_notifier;
	unsigned int drivers_autoprobe : 1;
	struct bus_type *owner_bus;
	struct kset glue_dir_set;
	struct class_ *owner_class;
};

static inline struct subsys_private *to_subsys_private(struct kobject *kobj)
{
	return container_of(kobj, struct subsys_private, dir_set.kobj);
}

struct driver_private {
	struct kobject dir_obj;
	struct klist devices;
	struct klist_node bus_node;
	struct kobject *module_kobj;
	struct device_driver *owner_drv;
};

static inline struct driver_private *to_driver_private(struct kobject *kobj)
{
	return container_of(kobj, struct driver_private, dir_obj);
}

struct device_private {
	struct klist children;
	struct klist_node parent_node;
	struct klist_node driver_node;
	struct klist_node bus_node;
	struct klist_node class_node;
	struct list_head deferred_probe_entry;
	struct device_driver *async_probe_driver;
	struct device *dev;
	u8 gone : 1;
};

static inline struct device_private *to_device_private_parent(struct klist_node *n)
{
	return container_of(n, struct device_private, parent_node);
}
static inline struct device_private *to_device_private_driver(struct klist_node *n)
{
	return container_of(n, struct device_private, driver_node);
}
static inline struct device_private *to_device_private_bus(struct klist_node *n)
{
	return container_of(n, struct device_private, bus_node);
}
static inline struct device_private *to_device_private_class(struct klist_node *n)
{
	return container_of(n, struct device_private, class_node);
}

__BEGIN_DECLS
extern struct kset *bus_kset;
extern struct kset *system_kset;
extern struct kset *class_kset;

int device_private_init(struct device *dev);
struct kobject *virtual_device_parent(struct device *dev);

int bus_join_device(struct device *dev);
void bus_offer_device(struct device *dev);
void bus_leave_device(struct device *dev);
int bus_add_driver(struct device_driver *drv);
void bus_del_driver(struct device_driver *drv);
void bus_notify(struct device *dev, unsigned long event);
int bus_match_driver(struct device_driver *drv, struct device *dev);
ssize_t driver_override_write(struct device *dev, char **slot, const char *buf, size_t count, size_t limit);
ssize_t driver_override_read(struct device *dev, char *const *slot, char *buf);
struct subsys_private *bus_to_subsys(struct bus_type *bus);

int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups);
void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups);
void driver_detach(struct device_driver *drv);
void module_links_add(struct device_driver *drv);
void module_links_remove(struct device_driver *drv);

bool device_is_registered(struct device *dev);
void device_links_reorder_last(struct device *dev);

/* Device links (drivers/base/links.cpp). */
int links_check_suppliers(struct device *dev);
void links_driver_bound(struct device *dev);
void links_no_driver(struct device *dev);
void links_driver_cleanup(struct device *dev);
bool links_busy(struct device *dev);
void links_unbind_consumers(struct device *dev);
void links_purge(struct device *dev);
void fwlink_link_device(struct device *dev);
void device_reorder_last(struct device *dev);
int device_add_waiting_attr(struct device *dev);
void device_remove_waiting_attr(struct device *dev);
void device_links_supplier_sync_state_pause(void);
void device_links_supplier_sync_state_resume(void);
void fw_devlink_pause(void);
void fw_devlink_resume(void);
int devlink_class_init(void);

/* The read side of the device links' SRCU, for walks of a device's links that may sleep. */
int device_links_read_lock(void);
void device_links_read_unlock(int idx);

/* Power management's list of devices in the order they were added, moved by device links
 * (drivers/base/power/main.cpp). */
void device_pm_list_init(struct device *dev);
void device_pm_list_add(struct device *dev);
void device_pm_list_remove(struct device *dev);
void device_pm_list_move_before(struct device *deva, struct device *devb);
void device_pm_list_move_after(struct device *deva, struct device *devb);
void device_pm_list_move_last(struct device *dev);
bool device_pm_initialized(struct device *dev);

/* The "power" directory of a device (drivers/base/power/sysfs.cpp). */
int power_dir_add(struct device *dev);
void power_dir_remove(struct device *dev);
int wakeup_sysfs_add(struct device *dev);
void wakeup_sysfs_remove(struct device *dev);
int pm_qos_sysfs_add_resume_latency(struct device *dev);
void pm_qos_sysfs_remove_resume_latency(struct device *dev);
int pm_qos_sysfs_add_flags(struct device *dev);
void pm_qos_sysfs_remove_flags(struct device *dev);
int pm_qos_sysfs_add_latency_tolerance(struct device *dev);
void pm_qos_sysfs_remove_latency_tolerance(struct device *dev);
void rpm_sysfs_remove(struct device *dev);

/* Wake interrupts as runtime PM and system sleep arm them (drivers/base/power/wakeirq.cpp). */
void wake_irq_runtime_enable(struct device *dev, bool take_over);
void wake_irq_runtime_disable(struct device *dev);
void wake_irq_arm_for_sleep(struct wake_irq *wirq);
void wake_irq_disarm_after_sleep(struct wake_irq *wirq);
__END_DECLS
