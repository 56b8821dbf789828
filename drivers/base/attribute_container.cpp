// Attribute containers. Every operation runs under one registry mutex, which is held while
// the containers' match operations and the callers' steps run; the class devices of a
// container sit on a klist that holds a reference on each, so a walk survives removals.
#include <ombri/attribute_container.h>
#include <ombri/bug.h>
#include <ombri/mutex.h>
#include <ombri/slab.h>

namespace {

struct internal_container {
	struct klist_node node;
	struct attribute_container *cont;
	struct device classdev;
};

LIST_HEAD(attribute_container_list);
DEFINE_MUTEX(attribute_container_mutex);

void internal_container_klist_get(struct klist_node *n)
{
	get_device(&container_of(n, struct internal_container, node)->classdev);
}

void internal_container_klist_put(struct klist_node *n)
{
	put_device(&container_of(n, struct internal_container, node)->classdev);
}

void attribute_container_release(struct device *classdev)
{
	struct internal_container *ic = container_of(classdev, struct internal_container, classdev);
	struct device *dev = classdev->parent;
	kfree(ic);
	put_device(dev);
}

// The class devices of one container that belong to dev, in list order.
template <typename Fn> void for_each_classdev_of(struct attribute_container *cont, struct device *dev, Fn fn)
{
	struct klist_iter iter;
	klist_iter_init(&cont->containers, &iter);
	for (struct klist_node *n; (n = klist_next(&iter));) {
		struct internal_container *ic = container_of(n, struct internal_container, node);
		if (ic->classdev.parent == dev)
			fn(ic);
	}
	klist_iter_exit(&iter);
}

} // namespace

struct attribute_container *attribute_container_classdev_to_container(struct device *classdev)
{
	return container_of(classdev, struct internal_container, classdev)->cont;
}

int attribute_container_register(struct attribute_container *cont)
{
	INIT_LIST_HEAD(&cont->node);
	klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
	mutex_lock(&attribute_container_mutex);
	list_add_tail(&cont->node, &attribute_container_list);
	mutex_unlock(&attribute_container_mutex);
	return 0;
}

int attribute_container_unregister(struct attribute_container *cont)
{
	int retval = -EBUSY;
	mutex_lock(&attribute_container_mutex);
	spin_lock(&cont->containers.k_lock);
	if (list_empty(&cont->containers.k_list)) {
		list_del(&cont->node);
		retval = 0;
	}
	spin_unlock(&cont->containers.k_lock);
	mutex_unlock(&attribute_container_mutex);
	return retval;
}

void attribute_container_add_device(struct device *dev,
				    int (*fn)(struct attribute_container *, struct device *, struct device *))
{
	struct attribute_container *cont;
	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		auto *ic = (struct internal_container *)kzalloc(sizeof(struct internal_container), GFP_KERNEL);
		if (!ic) {
			dev_err(dev, "failed to allocate class container\n");
			continue;
		}
		ic->cont = cont;
		device_initialize(&ic->classdev);
		ic->classdev.parent = get_device(dev);
		ic->classdev.class_ = cont->class_;
		cont->class_->dev_release = attribute_container_release;
		dev_set_name(&ic->classdev, "%s", dev_name(dev));
		if (fn)
			fn(cont, dev, &ic->classdev);
		else
			attribute_container_add_class_device(&ic->classdev);
		klist_add_tail(&ic->node, &cont->containers);
	}
	mutex_unlock(&attribute_container_mutex);
}

void attribute_container_remove_device(struct device *dev,
				       void (*fn)(struct attribute_container *, struct device *, struct device *))
{
	struct attribute_container *cont;
	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		for_each_classdev_of(cont, dev, [&](struct internal_container *ic) {
			klist_del(&ic->node);
			if (fn) {
				fn(cont, dev, &ic->classdev);
			} else {
				attribute_container_remove_attrs(&ic->classdev);
				device_unregister(&ic->classdev);
			}
		});
	}
	mutex_unlock(&attribute_container_mutex);
}

void attribute_container_device_trigger(struct device *dev,
					int (*fn)(struct attribute_container *, struct device *, struct device *))
{
	struct attribute_container *cont;
	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (!cont->match(cont, dev))
			continue;
		if (attribute_container_no_classdevs(cont)) {
			fn(cont, dev, nullptr);
			continue;
		}
		for_each_classdev_of(cont, dev, [&](struct internal_container *ic) { fn(cont, dev, &ic->classdev); });
	}
	mutex_unlock(&attribute_container_mutex);
}

void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *))
{
	struct attribute_container *cont;
	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node)
		if (cont->match(cont, dev))
			fn(cont, dev);
	mutex_unlock(&attribute_container_mutex);
}

int attribute_container_add_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	BUG_ON(cont->attrs && cont->grp);
	if (cont->grp)
		return sysfs_create_group(&classdev->kobj, cont->grp);
	for (int i = 0; cont->attrs && cont->attrs[i]; i++) {
		int error = device_create_file(classdev, cont->attrs[i]);
		if (error)
			return error;
	}
	return 0;
}

int attribute_container_add_class_device(struct device *classdev)
{
	int error = device_add(classdev);
	if (error)
		return error;
	return attribute_container_add_attrs(classdev);
}

int attribute_container_add_class_device_adapter(struct attribute_container *cont, struct device *dev,
						 struct device *classdev)
{
	return attribute_container_add_class_device(classdev);
}

void attribute_container_remove_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	if (cont->grp) {
		sysfs_remove_group(&classdev->kobj, cont->grp);
		return;
	}
	for (int i = 0; cont->attrs && cont->attrs[i]; i++)
		device_remove_file(classdev, cont->attrs[i]);
}

void attribute_container_class_device_del(struct device *classdev)
{
	attribute_container_remove_attrs(classdev);
	device_del(classdev);
}

struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev)
{
	struct device *cdev = nullptr;
	struct klist_iter iter;
	klist_iter_init(&cont->containers, &iter);
	for (struct klist_node *n; (n = klist_next(&iter));) {
		struct internal_container *ic = container_of(n, struct internal_container, node);
		if (ic->classdev.parent == dev) {
			cdev = &ic->classdev;
			break;
		}
	}
	klist_iter_exit(&iter);
	return cdev;
}
