/* The driver model: devices, the buses that match them to drivers, the classes that show them
 * to user space, and the calls that register, bind and remove them. Every piece of hardware,
 * every bus controller and every class device (a terminal, a disk) is a `device`; a device is
 * initialised, then added (visible in sysfs, on its bus and offered to its drivers), then
 * deleted and released when its last reference goes. */
#ifndef OMBRI_DEVICE_H
#define OMBRI_DEVICE_H

#include <ombri/types.h>
#include <ombri/compiler.h>
#include <ombri/kobject.h>
#include <ombri/klist.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/spinlock.h>
#include <ombri/notifier.h>
#include <ombri/refcount.h>
#include <ombri/rcupdate.h>
#include <ombri/gfp.h>
#include <ombri/err.h>
#include <ombri/device/bus.h>
#include <ombri/device/class.h>
#include <ombri/device/driver.h>
#include <ombri/device/links.h>
#include <ombri/completion.h>
#include <ombri/hrtimer.h>
#include <ombri/pm.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>

struct device_private;
struct wakeup_source;
struct wake_irq;
struct dev_pm_qos;
struct device_node;
struct fwnode_handle;
struct dev_pm_ops;
struct dev_pm_domain;
struct dma_map_ops;
struct module;
struct iommu_group;

/* Driver state of a device as device links see it. */
enum dl_dev_state {
	DL_DEV_NO_DRIVER = 0,
	DL_DEV_PROBING,
	DL_DEV_DRIVER_BOUND,
	DL_DEV_UNBINDING,
};

struct dev_links_info {
	struct list_head suppliers;
	struct list_head consumers;
	struct list_head needs_suppliers;
	struct list_head defer_hook;
	bool need_for_probe;
	enum dl_dev_state status;
};

/* The power record embedded in every device. Power management of devices is not built
 * here: nothing suspends, runtime PM stays disabled. */
/* The power record of a device: system-sleep state, wakeup, runtime PM and QoS. The
 * runtime fields are protected by `lock` unless atomic. */
struct dev_pm_info {
	pm_message_t power_state;
	unsigned int can_wakeup : 1;
	unsigned int async_suspend : 1;
	unsigned int in_dpm_list : 1;
	unsigned int is_prepared : 1;
	unsigned int is_suspended : 1;
	unsigned int is_noirq_suspended : 1;
	unsigned int is_late_suspended : 1;
	unsigned int no_pm : 1; /* takes no part in power management: never on the sleep list */
	unsigned int early_init : 1;
	unsigned int direct_complete : 1;
	u32 driver_flags;
	spinlock_t lock;
	struct list_head entry; /* in the system-sleep list */
	struct completion completion;
	struct wakeup_source *wakeup;
	unsigned int wakeup_path : 1;
	unsigned int syscore : 1;
	unsigned int no_pm_callbacks : 1;
	unsigned int must_resume : 1;
	unsigned int may_skip_resume : 1;
	struct hrtimer suspend_timer;
	u64 timer_expires;
	struct work_struct work;
	wait_queue_head_t wait_queue;
	struct wake_irq *wakeirq;
	atomic_t usage_count;
	atomic_t child_count;
	/* Nested disables; counted in a full word so that deep nesting never wraps to enabled. */
	unsigned int disable_depth;
	unsigned int idle_notification : 1;
	unsigned int request_pending : 1;
	unsigned int deferred_resume : 1;
	unsigned int runtime_auto : 1;
	unsigned int ignore_children : 1;
	unsigned int no_callbacks : 1;
	unsigned int irq_safe : 1;
	unsigned int use_autosuspend : 1;
	unsigned int timer_autosuspends : 1;
	unsigned int memalloc_noio : 1;
	unsigned int links_count;
	enum rpm_request request;
	enum rpm_status runtime_status;
	int runtime_error;
	int autosuspend_delay;
	u64 last_busy;
	u64 active_time;
	u64 suspended_time;
	u64 accounting_timestamp;
	struct pm_subsys_data *subsys_data;
	void (*set_latency_tolerance)(struct device *dev, s32 value);
	struct dev_pm_qos *qos;
};

struct device_type {
	const char *name;
	const struct attribute_group **groups;
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	char *(*devnode)(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
	void (*release)(struct device *dev);
	const struct dev_pm_ops *pm;
};

struct device {
	struct kobject kobj;
	struct device *parent;
	struct device_private *p;
	const char *init_name;
	const struct device_type *type;
	struct bus_type *bus;
	struct device_driver *driver;
	void *platform_data;
	void *driver_data;
	struct mutex mutex;
	struct dev_links_info links;
	struct dev_pm_info power;
	struct dev_pm_domain *pm_domain;
	void *msi_domain;
	void *pins;
	struct list_head msi_list;
	const struct dma_map_ops *dma_ops;
	u64 *dma_mask;
	u64 coherent_dma_mask;
	u64 bus_dma_mask;
	unsigned long dma_pfn_offset;
	void *dma_parms;
	struct list_head dma_pools;
	void *dma_mem;
	void *cma_area;
	struct {
		void *iommu;
	} archdata;
	struct device_node *of_node;
	struct fwnode_handle *fwnode;
	dev_t devt;
	u32 id;
	spinlock_t devres_lock;
	struct list_head devres_head;
	struct class_ *class_;
	const struct attribute_group **groups;
	void (*release)(struct device *dev);
	struct iommu_group *iommu_group;
	void *iommu_fwspec;
	void *iommu_param;
	bool offline_disabled : 1;
	bool offline : 1;
	bool of_node_reused : 1;
	bool state_synced : 1;
	bool dma_coherent : 1;
	bool dma_coherent_hint_cached : 1;
};

struct device_link {
	struct device *supplier;
	struct list_head s_node;
	struct device *consumer;
	struct list_head c_node;
	struct device link_dev;
	enum device_link_state status;
	u32 flags;
	refcount_t rpm_active;
	struct kref kref;
	struct rcu_head rcu_head;
	bool supplier_preactivated;
};

struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};

struct dev_ext_attribute {
	struct device_attribute attr;
	void *var;
};

#define DEVICE_ATTR(_name, _mode, _show, _store) \
	struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO(_name)
#define DEVICE_ATTR_WO(_name) struct device_attribute dev_attr_##_name = __ATTR_WO(_name)
#define DEVICE_ATTR_RW(_name) struct device_attribute dev_attr_##_name = __ATTR_RW(_name)

/* How device_move orders the moved device against its new parent. */
enum dpm_order {
	DPM_ORDER_NONE,
	DPM_ORDER_DEV_AFTER_PARENT,
	DPM_ORDER_PARENT_BEFORE_DEV,
	DPM_ORDER_DEV_LAST,
};

static inline struct device *kobj_to_dev(struct kobject *kobj) { return container_of(kobj, struct device, kobj); }
static inline const char *dev_name(const struct device *dev)
{
	return dev->init_name ? dev->init_name : kobject_name(&dev->kobj);
}
static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline void *dev_get_platdata(const struct device *dev) { return dev->platform_data; }
static inline void device_lock(struct device *dev) { mutex_lock(&dev->mutex); }
static inline int device_trylock(struct device *dev) { return mutex_trylock(&dev->mutex); }
static inline void device_unlock(struct device *dev) { mutex_unlock(&dev->mutex); }
static inline struct device_node *dev_of_node(struct device *dev) { return dev->of_node; }
static inline bool device_supports_offline(struct device *dev)
{
	return dev->bus && dev->bus->offline && dev->bus->online;
}

__BEGIN_DECLS
extern struct kset *devices_kset;
extern struct kobject *sysfs_dev_char_kobj;
extern struct kobject *sysfs_dev_block_kobj;
extern struct kobject *dev_kobj;
extern int (*platform_notify)(struct device *dev);
extern int (*platform_notify_remove)(struct device *dev);

void device_initialize(struct device *dev);
int __must_check device_add(struct device *dev);
int __must_check device_register(struct device *dev);
void device_del(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
bool kill_device(struct device *dev);
__printf(2, 3) int dev_set_name(struct device *dev, const char *fmt, ...);
int device_rename(struct device *dev, const char *new_name);
int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order);
int device_offline(struct device *dev);
int device_online(struct device *dev);
int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data));
struct device *device_find_child_by_name(struct device *parent, const char *name);
struct device *__root_device_register(const char *name, struct module *owner);
#define root_device_register(name) __root_device_register(name, nullptr)
void root_device_unregister(struct device *root);
__printf(5, 0) struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt,
						 void *drvdata, const char *fmt, va_list vargs);
__printf(5, 6) struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
					   const char *fmt, ...);
__printf(6, 7) struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt,
						       void *drvdata, const struct attribute_group **groups,
						       const char *fmt, ...);
void device_destroy(struct class_ *cls, dev_t devt);
int __must_check device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr);
int __must_check device_create_bin_file(struct device *dev, const struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr);
int __must_check device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);
int __must_check devm_device_add_group(struct device *dev, const struct attribute_group *grp);
int __must_check devm_device_add_groups(struct device *dev, const struct attribute_group **groups);
void devm_device_remove_group(struct device *dev, const struct attribute_group *grp);
void devm_device_remove_groups(struct device *dev, const struct attribute_group **groups);
ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
const char *dev_driver_string(const struct device *dev);
const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp);
void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void device_set_of_node_from_dev(struct device *dev, const struct device *dev2);
int device_match_name(struct device *dev, const void *name);
int device_match_of_node(struct device *dev, const void *np);
int device_match_fwnode(struct device *dev, const void *fwnode);
int device_match_devt(struct device *dev, const void *pdevt);
int device_match_acpi_dev(struct device *dev, const void *adev);
int device_match_any(struct device *dev, const void *unused);
void device_shutdown(void);
void lock_device_hotplug(void);
void unlock_device_hotplug(void);
int lock_device_hotplug_sysfs(void);
bool trylock_device_hotplug(void);
static inline void lock_device_hotplug_assert(void) {}

/* Device messages: "<driver> <device>: text", with SUBSYSTEM= and DEVICE= in the record. */
__printf(3, 0) int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args);
__printf(3, 4) int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...);
__printf(3, 4) void dev_printk(const char *level, const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_emerg(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_alert(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_crit(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_err(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_warn(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_notice(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_info(const struct device *dev, const char *fmt, ...);

/* Binding (the driver core's engine; drivers/base/dd.cpp). */
int __must_check device_attach(struct device *dev);
void device_initial_probe(struct device *dev);
int __must_check driver_attach(struct device_driver *drv);
int driver_bind_device(struct device_driver *drv, struct device *dev);
int __must_check device_bind_driver(struct device *dev);
void device_release_driver(struct device *dev);
void device_driver_unbind(struct device *dev);
void device_release_driver_common(struct device *dev, struct device_driver *drv, struct device *parent);
void driver_unbind_all(struct device_driver *drv);
bool device_is_bound(struct device *dev);
int driver_probe_done(void);
void wait_for_device_probe(void);
void driver_deferred_probe_add(struct device *dev);
void deferred_probe_del(struct device *dev);
void deferred_probe_trigger(void);
int driver_deferred_probe_check_state(struct device *dev);
int driver_deferred_probe_check_state_continue(struct device *dev);
void probe_block_all(void);
void probe_unblock_all(void);
int deferred_probe_start(void);
extern int deferred_probe_timeout;
extern char async_probe_names[256];

/* Start-up of the driver core's top directories (drivers/base/init.cpp). */
int devices_init(void);
int buses_init(void);
int classes_init(void);
int platform_bus_init(void);
void cpu_dev_init(void);
void container_dev_init(void);
__END_DECLS

#define dev_emerg(dev, fmt, ...) _dev_emerg(dev, fmt, ##__VA_ARGS__)
#define dev_alert(dev, fmt, ...) _dev_alert(dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) _dev_crit(dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) _dev_notice(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
#define dev_WARN(dev, format, ...) WARN(1, "%s %s: " format, dev_driver_string(dev), dev_name(dev), ##__VA_ARGS__)
#define dev_dbg(dev, fmt, ...) do { if (0) _dev_info(dev, fmt, ##__VA_ARGS__); } while (0)

#include <ombri/device/devres.h>

#endif
