// Devices: their lifetime (initialise, add, delete, release), their place in sysfs (the parent
// chosen for them, the glue directories of classes, links and attribute files), their uevents
// and the device message family.
#include "base.h"

#include <ombri/kernfs.h>
#include <ombri/of_device.h>

#include <ombri/bug.h>
#include <ombri/delay.h>
#include <ombri/fs.h>
#include <ombri/fwnode.h>
#include <ombri/kasprintf.h>
#include <ombri/kstrtox.h>
#include <ombri/of.h>
#include <ombri/pm_runtime.h>
#include <ombri/printk.h>
#include <ombri/property.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sched/signal.h>
#include <ombri/user_namespace.h>

// Carries a device from initialisation, through its place in sysfs, to the release of its memory.
// device_initialize() starts the reference count, device_add() builds directory, links, files and
// memberships step by step, and device_del() takes them down; once counted, the object is freed
// through put_device() and device_release(). The private record dev->p links a device into its
// parent's child list and its class's device list. The order of devices_kset is the reverse of the
// shutdown order, so moving a device can also reorder that list. devices_init() has to run first,
// as it makes the roots that the rest hangs from.
struct kset *devices_kset;
struct kobject *dev_kobj;
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;
int (*platform_notify)(struct device *dev);
int (*platform_notify_remove)(struct device *dev);

namespace {

// Makes finding, creating and removing a glue directory exclusive, so cleanup_glue_dir() cannot
// delete one that get_device_parent() has just found.
DEFINE_MUTEX(glue_dir_mutex);
// Serialises changes between online and offline; online_store() takes it before the device's own
// lock.
DEFINE_MUTEX(device_hotplug_lock);
struct kobject *virtual_dir;

// A directory named after a class, placed between a parent and its class devices so that their
// names cannot clash with the parent's own entries. Membership in the class's glue_dir_set is what
// identifies it later.
struct class_glue_dir {
	struct kobject kobj;
	struct class_ *class_;
};

} // namespace

// Device object type: release, attribute dispatch, namespaces from the class.
extern "C" {

// Runs when the last reference goes. The first release callback found is used, in the order
// device, type, class. It may free dev, which is why p is read beforehand and freed afterwards.
static void device_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	struct device_private *p = dev->p;

	// Managed resources may still be attached, for instance to a device that never had a driver;
	// they are released while dev still exists.
	devres_drain_device(dev);
	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->class_ && dev->class_->dev_release)
		dev->class_->dev_release(dev);
	else
		WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed. See Documentation/kobject.txt.\n",
		     dev_name(dev));
	kfree(p);
}

// A class that sets ns_type must supply namespace_ too, since it is called without a test.
static const void *device_namespace(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	if (dev->class_ && dev->class_->ns_type)
		return dev->class_->namespace_(dev);
	return nullptr;
}

static void device_get_ownership(struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	struct device *dev = kobj_to_dev(kobj);
	if (dev->class_ && dev->class_->get_ownership)
		dev->class_->get_ownership(dev, uid, gid);
}

static ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *dev_attr = container_of(attr, struct device_attribute, attr);
	if (!dev_attr->show)
		return -EIO;
	// The buffer is one page, so a count of PAGE_SIZE or more is reported with the callback's
	// symbol; the count itself is passed on unchanged.
	ssize_t ret = dev_attr->show(kobj_to_dev(kobj), dev_attr, buf);
	if (ret >= (ssize_t)PAGE_SIZE)
		printk(KERN_ERR "dev_attr_show: %pS returned bad count\n", (void *)dev_attr->show);
	return ret;
}

static ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *dev_attr = container_of(attr, struct device_attribute, attr);
	if (!dev_attr->store)
		return -EIO;
	return dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count);
}

static const struct sysfs_ops dev_sysfs_ops = {dev_attr_show, dev_attr_store};

static const struct kobj_type device_ktype = {
	.release = device_release,
	.sysfs_ops = &dev_sysfs_ops,
	.namespace_ = device_namespace,
	.get_ownership = device_get_ownership,
};

// The devices set's uevents: only devices on a bus or in a class send them.
static int dev_uevent_filter(struct kset *, struct kobject *kobj)
{
	// The type is tested before the cast, because kobj_to_dev() is only valid for a kobject
	// embedded in a device.
	if (get_ktype(kobj) == &device_ktype) {
		struct device *dev = kobj_to_dev(kobj);
		return dev->bus || dev->class_;
	}
	return 0;
}

// The bus name wins over the class name when a device has both.
static const char *dev_uevent_name(struct kset *, struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return nullptr;
}

// Bus, class and type may each add variables, in that order; the result is that of the last
// callback present.
static int dev_uevent(struct kset *, struct kobject *kobj, struct kobj_uevent_env *env)
{
	struct device *dev = kobj_to_dev(kobj);
	int retval = 0;

	// Major 0 means that the device has no number and so no node to describe.
	if (MAJOR(dev->devt)) {
		add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
		add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
		// These defaults are left out of the event: a variable appears only where a devnode
		// callback changed its value. A mode of 0660, for example, gives DEVMODE=0660.
		umode_t mode = 0;
		kuid_t uid = GLOBAL_ROOT_UID;
		kgid_t gid = GLOBAL_ROOT_GID;
		const char *tmp;
		const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
		if (name) {
			add_uevent_var(env, "DEVNAME=%s", name);
			if (mode)
				add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
			if (!uid_eq(uid, GLOBAL_ROOT_UID))
				add_uevent_var(env, "DEVUID=%u", from_kuid(&init_user_ns, uid));
			if (!gid_eq(gid, GLOBAL_ROOT_GID))
				add_uevent_var(env, "DEVGID=%u", from_kgid(&init_user_ns, gid));
			// name may point at the device's own name, so only tmp, which holds the allocated
			// string or null, is freed.
			kfree(tmp);
		}
	}
	if (dev->type && dev->type->name)
		add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
	if (dev->driver)
		add_uevent_var(env, "DRIVER=%s", dev->driver->name);
	of_device_uevent(dev, env);
	if (dev->bus && dev->bus->uevent)
		retval = dev->bus->uevent(dev, env);
	if (dev->class_ && dev->class_->dev_uevent)
		retval = dev->class_->dev_uevent(dev, env);
	if (dev->type && dev->type->uevent)
		retval = dev->type->uevent(dev, env);
	return retval;
}

static const struct kset_uevent_ops device_uevent_ops = {dev_uevent_filter, dev_uevent_name, dev_uevent};

// Builds the variables an event would carry and prints them without sending anything.
static ssize_t uevent_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct kobject *top_kobj = &dev->kobj;
	// The nearest ancestor with a kset supplies the event callbacks, so the search climbs until it
	// finds one.
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return 0;
	struct kset *kset = top_kobj->kset;
	if (!kset->uevent_ops || !kset->uevent_ops->uevent)
		return 0;
	if (kset->uevent_ops->filter && !kset->uevent_ops->filter(kset, &dev->kobj))
		return 0;
	auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	ssize_t len = 0;
	// A failing callback leaves len at 0, and the file reads as empty.
	if (!kset->uevent_ops->uevent(kset, &dev->kobj, env))
		for (int i = 0; i < env->envp_idx; i++)
			len += sysfs_emit_at(buf, (int)len, "%s\n", env->envp[i]);
	kfree(env);
	return len;
}

static ssize_t uevent_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	int rc = kobject_synth_uevent(&dev->kobj, buf, count);
	if (rc) {
		dev_err(dev, "uevent: failed to send synthetic uevent\n");
		return rc;
	}
	return (ssize_t)count;
}

static ssize_t dev_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

static ssize_t online_show(struct device *dev, struct device_attribute *, char *buf)
{
	// device_online() and device_offline() change the flag under this lock.
	device_lock(dev);
	bool val = !dev->offline;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}

static ssize_t online_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	bool val;
	int ret = kstrtobool(buf, &val);
	if (ret < 0)
		return ret;
	// Must not block: the lock's holder may be removing this very file, and removal waits for
	// running writes to end.
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	ret = val ? device_online(dev) : device_offline(dev);
	unlock_device_hotplug();
	// Both calls answer 1 when the device was already in the wanted state; only negative values
	// are errors, so 1 also counts as a complete write.
	return ret < 0 ? ret : (ssize_t)count;
}

} // extern "C"

static struct device_attribute dev_attr_uevent = __ATTR(uevent, 0644, uevent_show, uevent_store);
static struct device_attribute dev_attr_dev = __ATTR(dev, 0444, dev_show, nullptr);
static struct device_attribute dev_attr_online = __ATTR(online, 0644, online_show, online_store);

namespace {

// A child's place in its parent's list holds a reference to the child, so a walk never stands on
// freed memory.
void klist_children_get(struct klist_node *n) { get_device(to_device_private_parent(n)->dev); }
void klist_children_put(struct klist_node *n) { put_device(to_device_private_parent(n)->dev); }

const struct kobj_ns_type_operations *class_dir_child_ns_type(struct kobject *kobj)
{
	return container_of(kobj, class_glue_dir, kobj)->class_->ns_type;
}
void class_dir_release(struct kobject *kobj) { kfree(container_of(kobj, class_glue_dir, kobj)); }

const struct kobj_type class_dir_ktype = {
	.release = class_dir_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.child_ns_type = class_dir_child_ns_type,
};

// Called with glue_dir_mutex held. The reference from kobject_init() passes to the device for
// which the directory was made.
struct kobject *class_dir_create_and_add(struct class_ *cls, struct kobject *parent_kobj)
{
	auto *dir = (class_glue_dir *)kzalloc(sizeof(class_glue_dir), GFP_KERNEL);
	if (!dir)
		return (struct kobject *)ERR_PTR(-ENOMEM);
	dir->class_ = cls;
	kobject_init(&dir->kobj, &class_dir_ktype);
	// Set before kobject_add(), which links the directory into this set, where later devices with
	// the same parent find it.
	dir->kobj.kset = &cls->p->glue_dir_set;
	int retval = kobject_add(&dir->kobj, parent_kobj, "%s", cls->name);
	if (retval) {
		// After kobject_init() the memory belongs to the reference count, so class_dir_release()
		// frees it.
		kobject_put(&dir->kobj);
		return (struct kobject *)ERR_PTR(retval);
	}
	return &dir->kobj;
}

// Chooses the directory for a device. A class device goes into a glue directory under its parent,
// or under "virtual" without one; if the parent is a class device too and the class has no
// namespaces, it goes straight into the parent. Others use the parent or the bus's root. A glue
// directory comes back with a reference that cleanup_glue_dir() drops; the rest come back without
// one.
struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
	if (dev->class_) {
		struct kobject *parent_kobj;
		if (parent == nullptr)
			parent_kobj = virtual_device_parent(dev);
		else if (parent->class_ && !dev->class_->ns_type)
			return &parent->kobj;
		else
			parent_kobj = &parent->kobj;
		if (!parent_kobj)
			return (struct kobject *)ERR_PTR(-ENOMEM);

		// Held over search and creation together: two devices added at once would otherwise both
		// find nothing, and the second directory would fail on its duplicate name.
		mutex_lock(&glue_dir_mutex);
		struct kobject *kobj = nullptr, *k;
		// Guards only the list walk; creating a directory may sleep and has to wait until this is
		// released.
		spin_lock(&dev->class_->p->glue_dir_set.list_lock);
		list_for_each_entry(k, &dev->class_->p->glue_dir_set.list, entry)
			if (k->parent == parent_kobj) {
				kobj = kobject_get(k);
				break;
			}
		spin_unlock(&dev->class_->p->glue_dir_set.list_lock);
		if (!kobj)
			kobj = class_dir_create_and_add(dev->class_, parent_kobj);
		mutex_unlock(&glue_dir_mutex);
		return kobj;
	}
	if (!parent && dev->bus && dev->bus->dev_root)
		return &dev->bus->dev_root->kobj;
	if (parent)
		return &parent->kobj;
	// Null leaves the choice to kobject_add(), which falls back to the directory of devices_kset.
	return nullptr;
}

// Tells a counted glue directory from a plain parent, so callers can pass either to
// cleanup_glue_dir().
bool live_in_glue_dir(struct kobject *kobj, struct device *dev)
{
	return kobj && dev->class_ && kobj->kset == &dev->class_->p->glue_dir_set;
}

struct kobject *get_glue_dir(struct device *dev) { return dev->kobj.parent; }

void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
	if (!live_in_glue_dir(glue_dir, dev))
		return;
	mutex_lock(&glue_dir_mutex);
	// Each device in the directory accounts for two references, one from get_device_parent() and
	// one from kobject_add(). With two devices the count is 4; the first one's kobject_del() and
	// the put below leave 2, and the second's kobject_del() leaves 1, so the directory can go. The
	// mutex keeps a new user from arriving between this reading and the removal.
	unsigned int ref = kref_read(&glue_dir->kref);
	WARN_ON(ref == 0);
	// Only a glue directory with no device directory left in it goes.
	if (ref == 1 && !glue_dir->sd->dir.subdirs)
		kobject_del(glue_dir);
	kobject_put(glue_dir);
	mutex_unlock(&glue_dir_mutex);
}

// Links the device to its class and parent, and the class directory to the device. The labels undo
// finished links in reverse, so an error leaves none.
int device_add_class_symlinks(struct device *dev)
{
	// Device-tree nodes have no sysfs objects in this build, so there is no "of_node" link.
	int error;
	if (!dev->class_)
		return 0;
	error = sysfs_create_link(&dev->kobj, &dev->class_->p->dir_set.kobj, "subsystem");
	if (error)
		return error;
	if (dev->parent) {
		error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
		if (error)
			goto out_subsys;
	}
	error = sysfs_create_link(&dev->class_->p->dir_set.kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_device;
	return 0;
out_device:
	if (dev->parent)
		sysfs_remove_link(&dev->kobj, "device");
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
	return error;
}

void device_remove_class_symlinks(struct device *dev)
{
	if (!dev->class_)
		return;
	if (dev->parent)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
	// The link in the class directory may carry the device's namespace tag, so the device is
	// passed as well, and this runs before its kobject leaves sysfs.
	sysfs_delete_link(&dev->class_->p->dir_set.kobj, &dev->kobj, dev_name(dev));
}

// Adds class, type and device groups in that order, then the core's own files. The error labels
// fall through in reverse, so each removes its own step and all earlier ones.
int device_add_attrs(struct device *dev)
{
	struct class_ *cls = dev->class_;
	const struct device_type *type = dev->type;
	int error;

	if (cls) {
		error = device_add_groups(dev, cls->dev_groups);
		if (error)
			return error;
	}
	if (type) {
		error = device_add_groups(dev, type->groups);
		if (error)
			goto err_remove_class_groups;
	}
	error = device_add_groups(dev, dev->groups);
	if (error)
		goto err_remove_type_groups;
	if (device_supports_offline(dev) && !dev->offline_disabled) {
		error = device_create_file(dev, &dev_attr_online);
		if (error)
			goto err_remove_dev_groups;
	}
	error = device_add_waiting_attr(dev);
	if (error)
		goto err_remove_dev_online;
	return 0;

err_remove_dev_online:
	device_remove_file(dev, &dev_attr_online);
err_remove_dev_groups:
	device_remove_groups(dev, dev->groups);
err_remove_type_groups:
	if (type)
		device_remove_groups(dev, type->groups);
err_remove_class_groups:
	if (cls)
		device_remove_groups(dev, cls->dev_groups);
	return error;
}

void device_remove_attrs(struct device *dev)
{
	device_remove_waiting_attr(dev);
	// Done without asking whether the file was ever made: removing an absent one changes nothing.
	device_remove_file(dev, &dev_attr_online);
	device_remove_groups(dev, dev->groups);
	if (dev->type)
		device_remove_groups(dev, dev->type->groups);
	if (dev->class_)
		device_remove_groups(dev, dev->class_->dev_groups);
}

// A class can direct its numbers elsewhere, such as to sysfs_dev_block_kobj. If the answer is null
// no link is made, and that is not an error.
struct kobject *device_to_dev_kobj(struct device *dev)
{
	return dev->class_ ? dev->class_->dev_kobj : sysfs_dev_char_kobj;
}

int device_create_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	if (!kobj)
		return 0;
	// Even a 12-bit major with a 20-bit minor, 4095:1048575, needs only 13 bytes with its NUL.
	char devt_str[15];
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	if (!kobj)
		return;
	char devt_str[15];
	// The name is rebuilt from devt, which therefore must not change while the device is added.
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	sysfs_remove_link(kobj, devt_str);
}

// The software node is told first, and its failure keeps the platform hook from running; the
// hook's own answer is ignored.
int platform_notify_add(struct device *dev)
{
	int error = software_node_notify(dev, KOBJ_ADD);
	if (error)
		return error;
	if (platform_notify)
		platform_notify(dev);
	return 0;
}

void platform_notify_del(struct device *dev)
{
	if (!software_node_notify(dev, KOBJ_REMOVE) && platform_notify_remove)
		platform_notify_remove(dev);
}

} // namespace

struct kobject *virtual_device_parent(struct device *)
{
	// Made on first use. A failed attempt leaves null, so the next call tries again, and
	// get_device_parent() reports -ENOMEM.
	if (!virtual_dir)
		virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
	return virtual_dir;
}

bool device_is_registered(struct device *dev) { return dev->kobj.state_in_sysfs; }

int device_private_init(struct device *dev)
{
	dev->p = (struct device_private *)kzalloc(sizeof(struct device_private), GFP_KERNEL);
	if (!dev->p)
		return -ENOMEM;
	// The way back from a klist node to its device, used by the klist callbacks and by every walk.
	dev->p->dev = dev;
	klist_init(&dev->p->children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&dev->p->deferred_probe_entry);
	return 0;
}

// Starts the reference count: from here on the device must be given up with put_device(), never
// with a direct kfree(), even if device_add() is not called or fails.
void device_initialize(struct device *dev)
{
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	// Power code may have prepared this part before; doing it again would reset a lock and a qos
	// pointer already in use.
	if (!dev->power.early_init) {
		spin_lock_init(&dev->power.lock);
		dev->power.qos = nullptr;
		dev->power.early_init = true;
	}
	device_pm_list_init(dev);
	pm_runtime_dev_setup(dev);
	INIT_LIST_HEAD(&dev->msi_list);
	INIT_LIST_HEAD(&dev->links.consumers);
	INIT_LIST_HEAD(&dev->links.suppliers);
	INIT_LIST_HEAD(&dev->links.needs_suppliers);
	INIT_LIST_HEAD(&dev->links.defer_hook);
	dev->links.status = DL_DEV_NO_DRIVER;
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	return err;
}

// Makes an initialised device visible, one step at a time. An error undoes the finished steps in
// reverse but leaves the caller's own reference, which still has to be dropped with put_device().
int device_add(struct device *dev)
{
	struct device *parent;
	struct kobject *kobj, *glue_dir = nullptr;
	struct class_interface *class_intf;
	int error = -EINVAL;

	// A reference for the length of this call, dropped at done on success and failure alike.
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	if (!dev->p) {
		error = device_private_init(dev);
		if (error)
			goto done;
	}
	if (dev->init_name) {
		error = dev_set_name(dev, "%s", dev->init_name);
		// Cleared because dev_name() prefers init_name; the kobject now has its own copy of the
		// name, which a rename can change.
		dev->init_name = nullptr;
		if (error)
			goto name_error;
	}
	// A device without a name gets one from its bus: dev_name "container" with id 3 gives
	// "container3".
	if (!dev_name(dev) && dev->bus && dev->bus->dev_name) {
		error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
		if (error)
			goto name_error;
	}
	if (!dev_name(dev)) {
		error = -EINVAL;
		goto name_error;
	}

	// On success this reference stays with the device until device_del() drops it.
	parent = get_device(dev->parent);
	kobj = get_device_parent(dev, parent);
	if (IS_ERR(kobj)) {
		error = (int)PTR_ERR(kobj);
		goto parent_error;
	}
	if (kobj)
		dev->kobj.parent = kobj;

	// The null format keeps the name that was set above.
	error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
	if (error) {
		glue_dir = get_glue_dir(dev);
		goto Error;
	}
	error = platform_notify_add(dev);
	if (error)
		goto platform_error;
	error = device_create_file(dev, &dev_attr_uevent);
	if (error)
		goto attrError;
	error = device_add_class_symlinks(dev);
	if (error)
		goto SymlinkError;
	error = device_add_attrs(dev);
	if (error)
		goto AttrsError;
	error = bus_join_device(dev);
	if (error)
		goto BusError;
	error = power_dir_add(dev);
	if (error)
		goto DPMError;
	// Returns no status and so has no label of its own: DevAttrError undoes it together with
	// power_dir_add().
	device_pm_list_add(dev);

	if (MAJOR(dev->devt)) {
		error = device_create_file(dev, &dev_attr_dev);
		if (error)
			goto DevAttrError;
		error = device_create_sys_dev_entry(dev);
		if (error)
			goto SysEntryError;
	}
	// Sent once the files and links exist, so a listener that reacts at once finds them, and
	// before a driver is offered, so events from binding follow the add event.
	bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_ADD);

	// A firmware node records one device: the first to arrive takes it, and later ones sharing the
	// node leave it alone. This precedes bus_offer_device(), so fwlink_link_device() has done its
	// work before a driver can bind.
	if (dev->fwnode && !dev->fwnode->dev) {
		dev->fwnode->dev = dev;
		fwlink_link_device(dev);
	}
	// Nothing after this can fail, so no error path has to take back a device that already has a
	// driver.
	bus_offer_device(dev);
	if (parent)
		klist_add_tail(&dev->p->parent_node, &parent->p->children);
	if (dev->class_) {
		// class_interface_register() walks the devices under the same mutex, so each interface
		// hears of this device exactly once.
		mutex_lock(&dev->class_->p->subsys_mutex);
		klist_add_tail(&dev->p->class_node, &dev->class_->p->device_list);
		list_for_each_entry(class_intf, &dev->class_->p->interface_list, node)
			if (class_intf->add_dev)
				class_intf->add_dev(dev, class_intf);
		mutex_unlock(&dev->class_->p->subsys_mutex);
	}
done:
	put_device(dev);
	return error;

SysEntryError:
	device_remove_file(dev, &dev_attr_dev);
DevAttrError:
	device_pm_list_remove(dev);
	power_dir_remove(dev);
DPMError:
	bus_leave_device(dev);
BusError:
	device_remove_attrs(dev);
AttrsError:
	device_remove_class_symlinks(dev);
SymlinkError:
	device_remove_file(dev, &dev_attr_uevent);
attrError:
	platform_notify_del(dev);
platform_error:
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	glue_dir = get_glue_dir(dev);
	kobject_del(&dev->kobj);
Error:
	cleanup_glue_dir(dev, glue_dir);
parent_error:
	put_device(parent);
name_error:
	kfree(dev->p);
	// Cleared so that device_release() does not free the record again and a later device_add()
	// makes a new one.
	dev->p = nullptr;
	goto done;
}

// The device is initialised even when this fails, so the caller must then use put_device().
int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

struct device *get_device(struct device *dev)
{
	return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

// To be called with the device lock held. True goes only to the call that set the mark, which is
// how rival callers learn who removes the device.
bool kill_device(struct device *dev)
{
	if (dev->p->gone)
		return false;
	dev->p->gone = true;
	return true;
}

// Takes the device out of sight but does not free it: the memory lasts until the last
// put_device().
void device_del(struct device *dev)
{
	struct device *parent = dev->parent;
	struct class_interface *class_intf;

	// Waits for whoever is working on the device now; code that takes the lock later can see that
	// it is gone.
	device_lock(dev);
	kill_device(dev);
	device_unlock(dev);

	// The node may be recorded for another device that shares it, so it is cleared only if it
	// names this one.
	if (dev->fwnode && dev->fwnode->dev == dev)
		dev->fwnode->dev = nullptr;
	// Listeners hear of the removal while the device is still complete; BUS_NOTIFY_REMOVED_DEVICE
	// follows after it has left its bus.
	bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);
	power_dir_remove(dev);
	if (parent)
		klist_del(&dev->p->parent_node);
	if (MAJOR(dev->devt)) {
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &dev_attr_dev);
	}
	if (dev->class_) {
		device_remove_class_symlinks(dev);
		// Interfaces are told before the device leaves the list, in one locked step, so
		// class_interface_unregister() cannot report the same removal again.
		mutex_lock(&dev->class_->p->subsys_mutex);
		list_for_each_entry(class_intf, &dev->class_->p->interface_list, node)
			if (class_intf->remove_dev)
				class_intf->remove_dev(dev, class_intf);
		klist_del(&dev->p->class_node);
		mutex_unlock(&dev->class_->p->subsys_mutex);
	}
	device_remove_file(dev, &dev_attr_uevent);
	device_remove_attrs(dev);
	bus_leave_device(dev);
	device_pm_list_remove(dev);
	// Otherwise a device waiting for another probe could be retried after its removal.
	deferred_probe_del(dev);
	platform_notify_del(dev);
	links_purge(dev);
	bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
	// Sent before kobject_del(), because the event carries the device's path and needs its place
	// in the tree.
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	// kobject_del() clears the parent pointer, so the directory is fetched first; the reference
	// from get_device_parent() keeps it valid until the clean-up.
	struct kobject *glue_dir = get_glue_dir(dev);
	kobject_del(&dev->kobj);
	cleanup_glue_dir(dev, glue_dir);
	put_device(parent);
}

// Undoes device_register(), dropping the first reference as well; others may keep the object alive
// for longer.
void device_unregister(struct device *dev)
{
	device_del(dev);
	put_device(dev);
}

// Renames the link in the class directory, then the device itself. Links named by device number do
// not contain the name and stay as they are.
int device_rename(struct device *dev, const char *new_name)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	int error;
	char *old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!old_device_name) {
		error = -ENOMEM;
		goto out;
	}
	if (dev->class_) {
		error = sysfs_rename_link_ns(&dev->class_->p->dir_set.kobj, &dev->kobj, old_device_name, new_name,
					     kobject_namespace(&dev->kobj));
		if (error)
			goto out;
	}
	error = kobject_rename(&dev->kobj, new_name);
out:
	put_device(dev);
	kfree(old_device_name);
	return error;
}

namespace {

// device_shutdown() works from the tail of this list, so the device moved here becomes the next to
// be shut down.
void devices_kset_move_last(struct device *dev)
{
	spin_lock(&devices_kset->list_lock);
	list_move_tail(&dev->kobj.entry, &devices_kset->list);
	spin_unlock(&devices_kset->list_lock);
}

// Adding at the tail of devb's entry puts deva directly in front of it: in the order A, D, P,
// moving P before D gives A, P, D, and D is then shut down before P.
void devices_kset_move_before(struct device *deva, struct device *devb)
{
	spin_lock(&devices_kset->list_lock);
	list_move_tail(&deva->kobj.entry, &devb->kobj.entry);
	spin_unlock(&devices_kset->list_lock);
}

void devices_kset_move_after(struct device *deva, struct device *devb)
{
	spin_lock(&devices_kset->list_lock);
	list_move(&deva->kobj.entry, &devb->kobj.entry);
	spin_unlock(&devices_kset->list_lock);
}

} // namespace

void device_links_reorder_last(struct device *dev)
{
	// A device not in sysfs has no place in the set's list, and moving its entry would put it
	// there.
	if (device_is_registered(dev))
		devices_kset_move_last(dev);
	device_pm_list_move_last(dev);
}

// Moves the device's directory, child-list place and "device" link under a new parent. The two
// orders that name the parent need new_parent to be non-null, as its list entry is used directly.
int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order)
{
	int error;
	struct device *old_parent;
	struct kobject *new_parent_kobj;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	// Keeps power transitions out while the tree and the device order change.
	device_pm_lock();
	new_parent = get_device(new_parent);
	new_parent_kobj = get_device_parent(dev, new_parent);
	if (IS_ERR(new_parent_kobj)) {
		error = (int)PTR_ERR(new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	error = kobject_move(&dev->kobj, new_parent_kobj);
	if (error) {
		// Returns the glue directory's reference and removes the directory if it was made just for
		// this move; for a plain parent it does nothing.
		cleanup_glue_dir(dev, new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	old_parent = dev->parent;
	dev->parent = new_parent;
	// klist_remove() waits until no walk stands on the node, which klist_del() would not; the node
	// is about to be put on another list.
	if (old_parent)
		klist_remove(&dev->p->parent_node);
	if (new_parent)
		klist_add_tail(&dev->p->parent_node, &new_parent->p->children);
	if (dev->class_) {
		if (old_parent)
			sysfs_remove_link(&dev->kobj, "device");
		if (new_parent)
			error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
		if (error) {
			// Put everything back where it was; errors of this clean-up change nothing more.
			sysfs_remove_link(&dev->kobj, "device");
			if (old_parent)
				(void)sysfs_create_link(&dev->kobj, &old_parent->kobj, "device");
			if (!kobject_move(&dev->kobj, old_parent ? &old_parent->kobj : nullptr)) {
				if (new_parent)
					klist_remove(&dev->p->parent_node);
				dev->parent = old_parent;
				if (old_parent)
					klist_add_tail(&dev->p->parent_node, &old_parent->p->children);
			}
			cleanup_glue_dir(dev, new_parent_kobj);
			put_device(new_parent);
			goto out;
		}
	}
	switch (dpm_order) {
	case DPM_ORDER_NONE:
		break;
	case DPM_ORDER_DEV_AFTER_PARENT:
		devices_kset_move_after(dev, new_parent);
		break;
	case DPM_ORDER_PARENT_BEFORE_DEV:
		devices_kset_move_before(new_parent, dev);
		break;
	case DPM_ORDER_DEV_LAST:
		devices_kset_move_last(dev);
		break;
	}
	// The reference device_add() took on the old parent ends here; the one on the new parent stays
	// until device_del().
	put_device(old_parent);
out:
	device_pm_unlock();
	put_device(dev);
	return error;
}

namespace {

// Goes depth first, so one device still online anywhere below gives -EBUSY. A device that cannot
// go offline does not stand in the way.
int device_check_offline(struct device *dev, void *)
{
	int ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

} // namespace

// Answers 0 when the device went offline, 1 when it already was, and a negative error otherwise.
// Callers should hold the hotplug lock, as online_store() does, or a child could come online after
// the check below.
int device_offline(struct device *dev)
{
	if (dev->offline_disabled)
		return -EPERM;
	int ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = 1;
		} else {
			ret = dev->bus->offline(dev);
			// The event and the flag follow only when the bus succeeded, so a refusal leaves the
			// device online.
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
				dev->offline = true;
			}
		}
	}
	device_unlock(dev);
	return ret;
}

// Mirrors device_offline() with the same answers, but asks nothing of the children.
int device_online(struct device *dev)
{
	int ret = 0;
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = dev->bus->online(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_ONLINE);
				dev->offline = false;
			}
		} else {
			ret = 1;
		}
	}
	device_unlock(dev);
	return ret;
}

namespace {

struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? to_device_private_parent(n)->dev : nullptr;
}

struct device *prev_device(struct klist_iter *i)
{
	struct klist_node *n = klist_prev(i);
	return n ? to_device_private_parent(n)->dev : nullptr;
}

} // namespace

namespace {

// The children in the order step walks them, until fn answers non-zero.
int for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data),
		   struct device *(*step)(struct klist_iter *i))
{
	// A parent that was never added has no private record and so no children.
	if (!parent->p)
		return 0;
	struct klist_iter i;
	struct device *child;
	int error = 0;
	klist_iter_init(&parent->p->children, &i);
	// error is tested first, so no further step is taken once fn has asked to stop.
	while (!error && (child = step(&i)))
		error = fn(child, data);
	klist_iter_exit(&i);
	return error;
}

} // namespace

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	return for_each_child(parent, data, fn, next_device);
}

// Children join at the tail, so this meets the newest first, which suits taking them down.
int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	return for_each_child(parent, data, fn, prev_device);
}

// The child comes back with a reference that the caller must drop, or null when none matched. One
// whose count has already reached zero is on its way out and is passed over.
struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data))
{
	if (!parent || !parent->p)
		return nullptr;
	struct klist_iter i;
	struct device *child;
	klist_iter_init(&parent->p->children, &i);
	while ((child = next_device(&i)))
		if (match(child, data) && kobject_get_unless_zero(&child->kobj))
			break;
	klist_iter_exit(&i);
	return child;
}

struct device *device_find_child_by_name(struct device *parent, const char *name)
{
	return device_find_child(parent, (void *)name,
				 [](struct device *dev, void *n) { return (int)!strcmp(dev_name(dev), (const char *)n); });
}

// Root devices: a device with no bus, class or parent, for code that needs a directory to
// hang its devices on.
namespace {

struct root_dev_record {
	struct device dev;
	struct module *owner;
};

void root_device_release(struct device *dev) { kfree(container_of(dev, root_dev_record, dev)); }

} // namespace

struct device *__root_device_register(const char *name, struct module *owner)
{
	auto *root = (root_dev_record *)kzalloc(sizeof(root_dev_record), GFP_KERNEL);
	if (!root)
		return (struct device *)ERR_PTR(-ENOMEM);
	int err = dev_set_name(&root->dev, "%s", name);
	if (err) {
		// The reference count has not started yet, so a plain kfree() is right here; after
		// device_register() below it has to be put_device().
		kfree(root);
		return (struct device *)ERR_PTR(err);
	}
	root->dev.release = root_device_release;
	err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return (struct device *)ERR_PTR(err);
	}
	// No module has a sysfs object in this build: built-in code owns its roots.
	root->owner = owner;
	return &root->dev;
}

void root_device_unregister(struct device *dev) { device_unregister(dev); }

namespace {

void device_create_release(struct device *dev) { kfree(dev); }

struct device *device_create_groups_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
					  const struct attribute_group **groups, const char *fmt, va_list args)
{
	if (IS_ERR_OR_NULL(cls))
		return (struct device *)ERR_PTR(-ENODEV);
	auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
	if (!dev)
		return (struct device *)ERR_PTR(-ENOMEM);
	device_initialize(dev);
	dev->devt = devt;
	dev->class_ = cls;
	dev->parent = parent;
	dev->groups = groups;
	// Set before anything below can fail, so that put_device() on the error path frees the memory.
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);
	int retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
	// Groups are already set, so their files exist when the add event goes out.
	if (!retval)
		retval = device_add(dev);
	if (retval) {
		put_device(dev);
		return (struct device *)ERR_PTR(retval);
	}
	return dev;
}

} // namespace

struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
				   const char *fmt, va_list vargs)
{
	return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
}

struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
	va_end(vargs);
	return dev;
}

struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
					 const struct attribute_group **groups, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
	va_end(vargs);
	return dev;
}

void device_destroy(struct class_ *cls, dev_t devt)
{
	struct device *dev = class_find_device_by_devt(cls, devt);
	if (dev) {
		// Drops only the reference from the search; the one from creation keeps dev alive for
		// device_unregister().
		put_device(dev);
		device_unregister(dev);
	}
}

// A null device counts as success here, whereas device_create_bin_file() answers -EINVAL.
int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	if (!dev)
		return 0;
	// The mode promises an access that nothing can serve: 0644 without store leaves 0200 set under
	// the mask and warns. The file is still made, and dev_attr_store() answers writes with -EIO.
	WARN(((attr->attr.mode & 0222) && !attr->store), "Attribute %s: write permission without 'store'\n",
	     attr->attr.name);
	WARN(((attr->attr.mode & 0444) && !attr->show), "Attribute %s: read permission without 'show'\n",
	     attr->attr.name);
	return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

// For a callback that removes its own file: the ordinary removal would wait for that very callback
// to return. True means that this call did the removal.
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr)
{
	return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

namespace {

// What a managed record remembers: one group or a list of them. The release function stored with
// the record tells which.
union device_attr_group_devres {
	const struct attribute_group *group;
	const struct attribute_group **groups;
};

int devm_attr_group_match(struct device *, void *res, void *data)
{
	// Both members are pointers in the same place, so comparing group also serves for records that
	// hold a list.
	return ((union device_attr_group_devres *)res)->group == data;
}
void devm_attr_group_remove(struct device *dev, void *res)
{
	sysfs_remove_group(&dev->kobj, ((union device_attr_group_devres *)res)->group);
}
void devm_attr_groups_remove(struct device *dev, void *res)
{
	device_remove_groups(dev, ((union device_attr_group_devres *)res)->groups);
}

} // namespace

int devm_device_add_group(struct device *dev, const struct attribute_group *grp)
{
	// Allocated before the files are made, so nothing can fail once they exist.
	auto *devres = (union device_attr_group_devres *)devres_alloc(devm_attr_group_remove, sizeof(union device_attr_group_devres), GFP_KERNEL);
	if (!devres)
		return -ENOMEM;
	int error = sysfs_create_group(&dev->kobj, grp);
	if (error) {
		devres_free(devres);
		return error;
	}
	devres->group = grp;
	devres_add(dev, devres);
	return 0;
}

int devm_device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	auto *devres = (union device_attr_group_devres *)devres_alloc(devm_attr_groups_remove, sizeof(union device_attr_group_devres), GFP_KERNEL);
	if (!devres)
		return -ENOMEM;
	int error = sysfs_create_groups(&dev->kobj, groups);
	if (error) {
		devres_free(devres);
		return error;
	}
	devres->groups = groups;
	devres_add(dev, devres);
	return 0;
}

void devm_device_remove_group(struct device *dev, const struct attribute_group *grp)
{
	// Warns when no record matches, that is when the group was never added this way or has already
	// gone.
	WARN_ON(devres_release(dev, devm_attr_group_remove, devm_attr_group_match, (void *)grp));
}

void devm_device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
	WARN_ON(devres_release(dev, devm_attr_groups_remove, devm_attr_group_match, (void *)groups));
}

ssize_t device_show_ulong(struct device *, struct device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	return sysfs_emit(buf, "%lx\n", *(unsigned long *)ea->var);
}

ssize_t device_store_ulong(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	unsigned long long new_;
	// Base 0 lets the prefix decide, so 0xff and 255 store the same value; device_show_ulong()
	// prints it as ff, without a prefix.
	int ret = kstrtoull(buf, 0, &new_);
	if (ret)
		return ret;
	*(unsigned long *)ea->var = (unsigned long)new_;
	return (ssize_t)size;
}

ssize_t device_show_int(struct device *, struct device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	return sysfs_emit(buf, "%d\n", *(int *)ea->var);
}

ssize_t device_store_int(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	long long new_;
	int ret = kstrtoll(buf, 0, &new_);
	if (ret)
		return ret;
	// Parsed as a wider type so that the range can be tested: 2147483648 is refused here instead
	// of wrapping to a negative int.
	if (new_ > INT_MAX || new_ < INT_MIN)
		return -EINVAL;
	*(int *)ea->var = (int)new_;
	return (ssize_t)size;
}

ssize_t device_show_bool(struct device *, struct device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	return sysfs_emit(buf, "%d\n", *(bool *)ea->var);
}

ssize_t device_store_bool(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	// Writes straight into the variable, which keeps its old value when the text is not a boolean.
	if (kstrtobool(buf, (bool *)ea->var) < 0)
		return -EINVAL;
	return (ssize_t)size;
}

const char *dev_driver_string(const struct device *dev)
{
	// Read once, because a driver can be unbound at any moment: a second read after the test might
	// give null.
	struct device_driver *drv = READ_ONCE(dev->driver);
	return drv ? drv->name : dev->bus ? dev->bus->name : dev->class_ ? dev->class_->name : "";
}

// Finds the node's name, asking the type first and then the class. A callback may set only the
// mode and return null, and the search goes on. The caller frees *tmp, never the returned pointer,
// which may be the device's own name.
const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp)
{
	*tmp = nullptr;
	if (dev->type && dev->type->devnode) {
		*tmp = dev->type->devnode(dev, mode, uid, gid);
		if (*tmp)
			return *tmp;
	}
	if (dev->class_ && dev->class_->devnode) {
		*tmp = dev->class_->devnode(dev, mode);
		if (*tmp)
			return *tmp;
	}
	if (!strchr(dev_name(dev), '!'))
		return dev_name(dev);
	// A directory name cannot contain a slash, so '!' stands for it: "a!b" becomes the node "a/b".
	// This needs a copy, handed over through tmp.
	char *s = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!s)
		return nullptr;
	for (char *c = s; *c; c++)
		if (*c == '!')
			*c = '/';
	*tmp = s;
	return s;
}

namespace {

// A secondary node carries an error pointer in its own secondary field, as set_secondary_fwnode()
// writes it; a primary has null or a real node there.
bool fwnode_is_primary(struct fwnode_handle *fwnode) { return fwnode && !IS_ERR(fwnode->secondary); }

} // namespace

// Replaces the primary node and keeps the secondary. With P1 leading to S, setting P2 gives P2
// leading to S; setting null leaves S alone as the device's node.
void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	struct device *parent = dev->parent;
	struct fwnode_handle *fn = dev->fwnode;
	if (fwnode) {
		if (fwnode_is_primary(fn))
			fn = fn->secondary;
		if (fn) {
			WARN_ON(fwnode->secondary);
			fwnode->secondary = fn;
		}
		dev->fwnode = fwnode;
	} else if (fwnode_is_primary(fn)) {
		dev->fwnode = fn->secondary;
		// A node shared with the parent keeps its secondary, because the parent still reaches it
		// that way.
		if (!(parent && fn == parent->fwnode))
			fn->secondary = nullptr;
	} else {
		dev->fwnode = nullptr;
	}
}

void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	// The error pointer marks the node as secondary, which is what fwnode_is_primary() looks for.
	if (fwnode)
		fwnode->secondary = (struct fwnode_handle *)ERR_PTR(-ENODEV);
	if (fwnode_is_primary(dev->fwnode))
		dev->fwnode->secondary = fwnode;
	else
		dev->fwnode = fwnode;
}

void device_set_of_node_from_dev(struct device *dev, const struct device *dev2)
{
	dev->of_node = dev2->of_node;
	dev->of_node_reused = true;
}

// sysfs_streq() ignores a trailing newline, so a name written to a sysfs file matches as it is.
int device_match_name(struct device *dev, const void *name) { return sysfs_streq(dev_name(dev), (const char *)name); }
int device_match_of_node(struct device *dev, const void *np) { return dev->of_node == np; }
int device_match_fwnode(struct device *dev, const void *fwnode) { return dev->fwnode == fwnode; }
int device_match_devt(struct device *dev, const void *pdevt) { return dev->devt == *(const dev_t *)pdevt; }
int device_match_acpi_dev(struct device *, const void *adev) { return adev == nullptr; }
int device_match_any(struct device *, const void *) { return 1; }

void device_shutdown(void)
{
	// The first wait lets running probes end, the block stops new ones, and the second wait
	// catches those that began in between.
	wait_for_device_probe();
	probe_block_all();
	wait_for_device_probe();

	spin_lock(&devices_kset->list_lock);
	while (!list_empty(&devices_kset->list)) {
		// Taken afresh from the tail each time, because the list can change while the lock is
		// dropped. Later devices go first, so children normally precede their parents.
		struct device *dev = list_entry(devices_kset->list.prev, struct device, kobj.entry);
		get_device(dev);
		struct device *parent = get_device(dev->parent);
		// Taken off before the lock is dropped, so the loop cannot meet the device again; the two
		// references keep it and its parent alive meanwhile.
		list_del_init(&dev->kobj.entry);
		spin_unlock(&devices_kset->list_lock);

		// The parent is locked before the child and released after it; reversing the order could
		// deadlock with code that takes both.
		if (parent)
			device_lock(parent);
		device_lock(dev);
		if (dev->class_ && dev->class_->shutdown_pre) {
			if (initcall_debug)
				dev_info(dev, "shutdown_pre\n");
			dev->class_->shutdown_pre(dev);
		}
		// The bus's callback takes the place of the driver's; the two are never both called from
		// here.
		if (dev->bus && dev->bus->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->bus->shutdown(dev);
		} else if (dev->driver && dev->driver->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->driver->shutdown(dev);
		}
		device_unlock(dev);
		if (parent)
			device_unlock(parent);
		put_device(dev);
		put_device(parent);
		spin_lock(&devices_kset->list_lock);
	}
	spin_unlock(&devices_kset->list_lock);
}

void lock_device_hotplug(void) { mutex_lock(&device_hotplug_lock); }
void unlock_device_hotplug(void) { mutex_unlock(&device_hotplug_lock); }
bool trylock_device_hotplug(void) { return mutex_trylock(&device_hotplug_lock); }

// Answers 0 with the lock held. Otherwise it does not hold the lock, and the caller must return
// the error at once.
int lock_device_hotplug_sysfs(void)
{
	if (mutex_trylock(&device_hotplug_lock))
		return 0;
	// Let the writer's system call start again rather than sleep here with sysfs locked.
	msleep(5);
	// The restart code is acted on while signals are handled on the way back to user space, so the
	// flag sends the task that way.
	set_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

// Device messages.
namespace {

// Writes the fields for structured logs, divided by a NUL. Class "net" and device "eth0" without a
// number give SUBSYSTEM=net (13), the NUL (1) and DEVICE=+net:eth0 (16), so 30 is returned. 0
// means no header.
size_t create_syslog_header(const struct device *dev, char *hdr, size_t hdrlen)
{
	const char *subsys;
	if (dev->class_)
		subsys = dev->class_->name;
	else if (dev->bus)
		subsys = dev->bus->name;
	else
		return 0;
	size_t pos = (size_t)snprintf(hdr, hdrlen, "SUBSYSTEM=%s", subsys);
	// snprintf() returns the length it wanted, so a value that reaches the buffer size means the
	// text was cut.
	if (pos >= hdrlen)
		goto overflow;
	pos++; // the NUL between the two fields
	{
		int n;
		if (MAJOR(dev->devt))
			n = snprintf(hdr + pos, hdrlen - pos, "DEVICE=%c%u:%u", strcmp(subsys, "block") == 0 ? 'b' : 'c',
				     MAJOR(dev->devt), MINOR(dev->devt));
		else
			n = snprintf(hdr + pos, hdrlen - pos, "DEVICE=+%s:%s", subsys, dev_name(dev));
		if ((size_t)n >= hdrlen - pos)
			goto overflow;
		pos += (size_t)n;
	}
	return pos;
overflow:
	dev_WARN(dev, "device/subsystem name too long");
	return 0;
}

void dev_vprintk_level(const char *level, const struct device *dev, const char *fmt, va_list args)
{
	struct va_format vaf;
	va_list copy;
	// The nested format consumes its arguments, so it works on a copy and leaves the caller's list
	// alone.
	va_copy(copy, args);
	vaf.fmt = fmt;
	vaf.va = &copy;
	if (dev)
		dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), &vaf);
	else
		printk("%s(NULL device *): %pV", level, &vaf);
	va_end(copy);
}

} // namespace

// dev must not be null, because the header is read from it; dev_vprintk_level() tests for that
// first.
int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
{
	char hdr[128];
	size_t hdrlen = create_syslog_header(dev, hdr, sizeof(hdr));
	return vprintk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, fmt, args);
}

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = dev_vprintk_emit(level, dev, fmt, args);
	va_end(args);
	return r;
}

void dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	dev_vprintk_level(level, dev, fmt, args);
	va_end(args);
}

// A variadic function cannot pass its arguments on directly, so each level gets a wrapper that
// starts its own list.
#define DEFINE_DEV_LEVEL(func, kern_level)                           \
	void func(const struct device *dev, const char *fmt, ...)    \
	{                                                            \
		va_list args;                                        \
		va_start(args, fmt);                                 \
		dev_vprintk_level(kern_level, dev, fmt, args);       \
		va_end(args);                                        \
	}

DEFINE_DEV_LEVEL(_dev_emerg, KERN_EMERG)
DEFINE_DEV_LEVEL(_dev_alert, KERN_ALERT)
DEFINE_DEV_LEVEL(_dev_crit, KERN_CRIT)
DEFINE_DEV_LEVEL(_dev_err, KERN_ERR)
DEFINE_DEV_LEVEL(_dev_warn, KERN_WARNING)
DEFINE_DEV_LEVEL(_dev_notice, KERN_NOTICE)
DEFINE_DEV_LEVEL(_dev_info, KERN_INFO)

int __init devices_init(void)
{
	// device_initialize() puts devices into this set, so it must exist before the first of them.
	// Failures below undo the earlier objects in reverse.
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", nullptr);
	if (!dev_kobj)
		goto dev_kobj_err;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto block_kobj_err;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto char_kobj_err;
	return 0;
char_kobj_err:
	kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
	kobject_put(dev_kobj);
dev_kobj_err:
	kset_unregister(devices_kset);
	return -ENOMEM;
}
