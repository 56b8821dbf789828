/* Classes of the driver model: devices grouped by what they do for user space (terminals,
 * input nodes, disks), whatever bus they sit on. */
#ifndef OMBRI_DEVICE_CLASS_H
#define OMBRI_DEVICE_CLASS_H

#include <ombri/types.h>
#include <ombri/kdev_t.h>
#include <ombri/kobject.h>
#include <ombri/klist.h>

struct device;
struct device_type;
struct module;
struct dev_pm_ops;
struct subsys_private;

/* "class" is taken by the language: the type is class_. */
struct class_ {
	const char *name;
	struct module *owner;
	const struct attribute_group **class_groups;
	const struct attribute_group **dev_groups;
	struct kobject *dev_kobj;
	int (*dev_uevent)(struct device *dev, struct kobj_uevent_env *env);
	char *(*devnode)(struct device *dev, umode_t *mode);
	void (*class_release)(struct class_ *cls);
	void (*dev_release)(struct device *dev);
	int (*shutdown_pre)(struct device *dev);
	const struct kobj_ns_type_operations *ns_type;
	const void *(*namespace_)(struct device *dev);
	void (*get_ownership)(struct device *dev, kuid_t *uid, kgid_t *gid);
	const struct dev_pm_ops *pm;
	struct subsys_private *p;
};

struct class_attribute {
	struct attribute attr;
	ssize_t (*show)(struct class_ *cls, struct class_attribute *attr, char *buf);
	ssize_t (*store)(struct class_ *cls, struct class_attribute *attr, const char *buf, size_t count);
};

struct class_attribute_string {
	struct class_attribute attr;
	char *str;
};

struct class_interface {
	struct list_head node;
	struct class_ *class_;
	int (*add_dev)(struct device *dev, struct class_interface *intf);
	void (*remove_dev)(struct device *dev, struct class_interface *intf);
};

struct class_dev_iter {
	struct klist_iter ki;
	const struct device_type *type;
};

struct class_compat {
	struct kobject *kobj;
};

__BEGIN_DECLS
extern struct kobject *sysfs_dev_char_kobj;
int __must_check __class_register(struct class_ *cls, void *key);
#define class_register(cls) __class_register(cls, nullptr)
void class_unregister(struct class_ *cls);
struct class_ *__class_create(struct module *owner, const char *name, void *key);
#define class_create(owner, name) __class_create(owner, name, nullptr)
void class_destroy(struct class_ *cls);
int __must_check class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
			 const struct device_type *type);
struct device *class_dev_iter_next(struct class_dev_iter *iter);
void class_dev_iter_exit(struct class_dev_iter *iter);
int class_for_each_device(struct class_ *cls, struct device *start, void *data, int (*fn)(struct device *dev, void *data));
struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
				 int (*match)(struct device *dev, const void *data));
int class_interface_register(struct class_interface *intf);
void class_interface_unregister(struct class_interface *intf);
ssize_t show_class_attr_string(struct class_ *cls, struct class_attribute *attr, char *buf);
struct class_compat *class_compat_register(const char *name);
void class_compat_unregister(struct class_compat *cls);
int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link);
void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link);
int device_match_name(struct device *dev, const void *name);
int device_match_devt(struct device *dev, const void *pdevt);
__END_DECLS

static inline int class_create_file(struct class_ *cls, const struct class_attribute *attr)
{
	return class_create_file_ns(cls, attr, nullptr);
}
static inline void class_remove_file(struct class_ *cls, const struct class_attribute *attr)
{
	class_remove_file_ns(cls, attr, nullptr);
}
static inline struct device *class_find_device_by_name(struct class_ *cls, const char *name)
{
	return class_find_device(cls, nullptr, name, device_match_name);
}
static inline struct device *class_find_device_by_devt(struct class_ *cls, dev_t devt)
{
	return class_find_device(cls, nullptr, &devt, device_match_devt);
}

#endif
