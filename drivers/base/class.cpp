// Classes: registration with their directory under "class", their files, walks over their
// devices, class interfaces that follow them, and compatibility directories.
#include "base.h"

#include <ombri/bug.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Gives each registered class a subsys_private record, whose dir_set is the class's directory and
// whose reference count decides how long both records live. __class_register() ties the two
// together through cls->p and owner_class, and class_release() undoes this when the last reference
// goes. Devices hang on a klist that walks can cross without holding a lock between steps, while
// subsys_mutex keeps interface callbacks in step with devices that come and go. classes_init() has
// to run before a class is registered, because it makes the class_kset under which the directories
// go.
struct kset *class_kset;

namespace {

// The kobject is the one inside dir_set, so the class is found through owner_class; a file without
// a show callback answers -EIO.
ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *class_attr = container_of(attr, struct class_attribute, attr);
	struct subsys_private *cp = to_subsys_private(kobj);
	return class_attr->show ? class_attr->show(cp->owner_class, class_attr, buf) : -EIO;
}

ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *class_attr = container_of(attr, struct class_attribute, attr);
	struct subsys_private *cp = to_subsys_private(kobj);
	return class_attr->store ? class_attr->store(cp->owner_class, class_attr, buf, count) : -EIO;
}

// Runs when the last reference to dir_set goes, which can be after class_unregister() while an
// interface still holds the class.
void class_release(struct kobject *kobj)
{
	struct subsys_private *cp = to_subsys_private(kobj);
	struct class_ *cls = cp->owner_class;
	// The class's own release may free it: nothing of it is touched afterwards.
	cls->p = nullptr;
	if (cls->class_release)
		cls->class_release(cls);
	kfree(cp);
}

const struct kobj_ns_type_operations *class_child_ns_type(struct kobject *kobj)
{
	return to_subsys_private(kobj)->owner_class->ns_type;
}

const struct sysfs_ops class_sysfs_ops = {class_attr_show, class_attr_store};

const struct kobj_type class_ktype = {
	.release = class_release,
	.sysfs_ops = &class_sysfs_ops,
	.child_ns_type = class_child_ns_type,
};

// A place in device_list holds a device reference, given up when the klist node is released, so a
// walk standing on a removed device still has a live object.
void klist_class_dev_get(struct klist_node *n) { get_device(to_device_private_class(n)->dev); }
void klist_class_dev_put(struct klist_node *n) { put_device(to_device_private_class(n)->dev); }

struct class_ *class_get(struct class_ *cls)
{
	if (cls)
		kset_get(&cls->p->dir_set);
	return cls;
}

void class_put(struct class_ *cls)
{
	if (cls)
		kset_put(&cls->p->dir_set);
}

void class_create_release(struct class_ *cls) { kfree(cls); }

} // namespace

int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
	return cls ? sysfs_create_file_ns(&cls->p->dir_set.kobj, &attr->attr, ns) : -EINVAL;
}

void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
	if (cls)
		sysfs_remove_file_ns(&cls->p->dir_set.kobj, &attr->attr, ns);
}

int __class_register(struct class_ *cls, void *key)
{
	(void)key;
	auto *cp = (struct subsys_private *)kzalloc(sizeof(struct subsys_private), GFP_KERNEL);
	if (!cp)
		return -ENOMEM;
	klist_init(&cp->device_list, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&cp->interface_list);
	kset_init(&cp->glue_dir_set);
	mutex_init(&cp->subsys_mutex);
	int error = kobject_set_name(&cp->dir_set.kobj, "%s", cls->name);
	if (error) {
		kfree(cp);
		return error;
	}
	// Chooses where the major:minor links of this class's devices go when the class names no
	// directory of its own.
	if (!cls->dev_kobj)
		cls->dev_kobj = sysfs_dev_char_kobj;
	cp->dir_set.kobj.kset = class_kset;
	cp->dir_set.kobj.ktype = &class_ktype;
	// Both pointers must be set before kset_register(), which makes the directory visible: the
	// ktype's callbacks go through owner_class.
	cp->owner_class = cls;
	cls->p = cp;
	error = kset_register(&cp->dir_set);
	if (error) {
		kfree(cp->dir_set.kobj.name);
		kfree(cp);
		cls->p = nullptr;
		return error;
	}
	error = sysfs_create_groups(&cp->dir_set.kobj, cls->class_groups);
	if (error) {
		// Taken apart by hand, since dropping the reference would run class_release() and so free
		// a class made by __class_create(), which frees it itself on error.
		kobject_del(&cp->dir_set.kobj);
		kfree(cp->dir_set.kobj.name);
		cp->dir_set.kobj.name = nullptr;
		kfree(cp);
		cls->p = nullptr;
		return error;
	}
	return 0;
}

// Drops the reference from registration; a class made by __class_create() may be freed by the time
// this returns.
void class_unregister(struct class_ *cls)
{
	sysfs_remove_groups(&cls->p->dir_set.kobj, cls->class_groups);
	kset_unregister(&cls->p->dir_set);
}

struct class_ *__class_create(struct module *owner, const char *name, void *key)
{
	auto *cls = (struct class_ *)kzalloc(sizeof(struct class_), GFP_KERNEL);
	if (!cls)
		return (struct class_ *)ERR_PTR(-ENOMEM);
	// Only the pointer is kept, so the caller's string must outlive the class.
	cls->name = name;
	cls->owner = owner;
	cls->class_release = class_create_release;
	int retval = __class_register(cls, key);
	if (retval) {
		kfree(cls);
		return (struct class_ *)ERR_PTR(retval);
	}
	return cls;
}

void class_destroy(struct class_ *cls)
{
	if (IS_ERR_OR_NULL(cls))
		return;
	class_unregister(cls);
}

// The walk begins with the device after start, or with the first one when start is null.
void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
			 const struct device_type *type)
{
	klist_iter_init_node(&cls->p->device_list, &iter->ki, start ? &start->p->class_node : nullptr);
	iter->type = type;
}

// Passes over devices of other types; a null iter->type accepts all. The device is pinned only
// until the next step or class_dev_iter_exit().
struct device *class_dev_iter_next(struct class_dev_iter *iter)
{
	for (;;) {
		struct klist_node *knode = klist_next(&iter->ki);
		if (!knode)
			return nullptr;
		struct device *dev = to_device_private_class(knode)->dev;
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
}

// Needed after a walk that stops early: it lets go of the node the walk stands on.
void class_dev_iter_exit(struct class_dev_iter *iter) { klist_iter_exit(&iter->ki); }

// A non-zero answer from fn ends the walk and becomes the result.
int class_for_each_device(struct class_ *cls, struct device *start, void *data, int (*fn)(struct device *, void *))
{
	if (!cls)
		return -EINVAL;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return -EINVAL;
	}
	struct class_dev_iter iter;
	struct device *dev;
	int error = 0;
	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		error = fn(dev, data);
		if (error)
			break;
	}
	class_dev_iter_exit(&iter);
	return error;
}

struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
				 int (*match)(struct device *, const void *))
{
	if (!cls)
		return nullptr;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return nullptr;
	}
	struct class_dev_iter iter;
	struct device *dev;
	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter)))
		if (match(dev, data)) {
			// Taken before the walk ends, because the iterator's own hold on the device ends with
			// it; the caller owes a put_device().
			get_device(dev);
			break;
		}
	class_dev_iter_exit(&iter);
	return dev;
}

int class_interface_register(struct class_interface *class_intf)
{
	if (!class_intf || !class_intf->class_)
		return -ENODEV;
	struct class_ *parent = class_get(class_intf->class_);
	if (!parent)
		return -EINVAL;
	// device_add() holds the same mutex while it lists a device and calls the interfaces, so a
	// device is either met by this walk or announced there, never both and never missed.
	mutex_lock(&parent->p->subsys_mutex);
	list_add_tail(&class_intf->node, &parent->p->interface_list);
	if (class_intf->add_dev) {
		struct class_dev_iter iter;
		struct device *dev;
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		while ((dev = class_dev_iter_next(&iter)))
			class_intf->add_dev(dev, class_intf);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&parent->p->subsys_mutex);
	return 0;
}

void class_interface_unregister(struct class_interface *class_intf)
{
	struct class_ *parent = class_intf->class_;
	if (!parent)
		return;
	mutex_lock(&parent->p->subsys_mutex);
	list_del_init(&class_intf->node);
	if (class_intf->remove_dev) {
		struct class_dev_iter iter;
		struct device *dev;
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		while ((dev = class_dev_iter_next(&iter)))
			class_intf->remove_dev(dev, class_intf);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&parent->p->subsys_mutex);
	// Gives back the reference class_interface_register() took; parent may be gone after this.
	class_put(parent);
}

ssize_t show_class_attr_string(struct class_ *, struct class_attribute *attr, char *buf)
{
	auto *cs = container_of(attr, struct class_attribute_string, attr);
	return snprintf(buf, PAGE_SIZE, "%s\n", cs->str);
}

// Makes a bare directory beside the real classes, with no device list behind it. Failure answers
// null, not an error pointer.
struct class_compat *class_compat_register(const char *name)
{
	auto *cls = (struct class_compat *)kmalloc(sizeof(struct class_compat), GFP_KERNEL);
	if (!cls)
		return nullptr;
	cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
	if (!cls->kobj) {
		kfree(cls);
		return nullptr;
	}
	return cls;
}

void class_compat_unregister(struct class_compat *cls)
{
	kobject_put(cls->kobj);
	kfree(cls);
}

int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
	int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
	if (error)
		return error;
	if (device_link) {
		error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
		// A failed second link takes the first one with it, so an error leaves no link behind.
		if (error)
			sysfs_remove_link(cls->kobj, dev_name(dev));
	}
	return error;
}

// device_link must be null or not just as it was at creation, since it decides whether the
// "device" link is removed.
void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
	if (device_link)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(cls->kobj, dev_name(dev));
}

int __init classes_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	return class_kset ? 0 : -ENOMEM;
}
