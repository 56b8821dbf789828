// Transport classes over attribute containers. An anonymous class's setup and remove hooks
// are one shared do-nothing operation, which also marks the class as having no class
// devices to add, delete or drop.
#include <ombri/transport_class.h>

namespace {

int anon_transport_dummy_function(struct transport_container *tc, struct device *dev, struct device *cdev)
{
	return 0;
}

// Holds only for a class_ embedded in a transport_class, so a container used here must have its
// class_ pointing at such a member.
struct transport_class *class_to_transport_class(struct class_ *cls)
{
	return container_of(cls, struct transport_class, class_);
}

// The test is by function address: a class with a null remove hook is not anonymous and still has
// its class devices added, deleted and dropped.
bool transport_anonymous(struct transport_class *tclass) { return tclass->remove == anon_transport_dummy_function; }

int transport_setup_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_class *tclass = class_to_transport_class(cont->class_);
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	// The hook's result is dropped, so a failing setup does not stop the phase. The class device
	// exists by now but enters sysfs only in transport_add_device.
	if (tclass->setup)
		tclass->setup(tcont, dev, classdev);
	return 0;
}

int transport_add_class_device(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	// An anonymous class's container is no transport container and has no class devices.
	if (transport_anonymous(class_to_transport_class(cont->class_)))
		return 0;
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	int error = attribute_container_add_class_device(classdev);
	// The group goes into the class device's sysfs directory, which exists only once the add has
	// succeeded.
	if (!error && tcont->statistics)
		error = sysfs_create_group(&classdev->kobj, tcont->statistics);
	return error;
}

int transport_configure(struct attribute_container *cont, struct device *dev, struct device *cdev)
{
	struct transport_class *tclass = class_to_transport_class(cont->class_);
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	// Anonymous classes get here too, with a null cdev, so their configure hook must cope with
	// that.
	if (tclass->configure)
		tclass->configure(tcont, dev, cdev);
	return 0;
}

int transport_remove_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	struct transport_class *tclass = class_to_transport_class(cont->class_);
	// The hook runs first, while the class device and its statistics are still in sysfs.
	if (tclass->remove)
		tclass->remove(tcont, dev, classdev);
	if (!transport_anonymous(tclass)) {
		// For an anonymous class tcont is mere pointer arithmetic, so statistics may be read only
		// behind the check above.
		if (tcont->statistics)
			sysfs_remove_group(&classdev->kobj, tcont->statistics);
		// This takes the device out of sysfs but keeps the reference that
		// transport_destroy_classdev drops later.
		attribute_container_class_device_del(classdev);
	}
	return 0;
}

void transport_destroy_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_class *tclass = class_to_transport_class(cont->class_);
	if (!transport_anonymous(tclass))
		put_device(classdev);
}

} // namespace

int transport_class_register(struct transport_class *tclass) { return class_register(&tclass->class_); }

void transport_class_unregister(struct transport_class *tclass) { class_unregister(&tclass->class_); }

int anon_transport_class_register(struct anon_transport_class *atc)
{
	// The embedded class is not registered; it is set so that class_to_transport_class can get
	// back to the hooks.
	atc->container.class_ = &atc->tclass.class_;
	attribute_container_set_no_classdevs(&atc->container);
	int error = attribute_container_register(&atc->container);
	if (error)
		return error;
	// Setup and remove hooks set by the caller are overwritten, while configure is kept.
	atc->tclass.setup = anon_transport_dummy_function;
	atc->tclass.remove = anon_transport_dummy_function;
	return 0;
}

void anon_transport_class_unregister(struct anon_transport_class *atc)
{
	if (unlikely(attribute_container_unregister(&atc->container)))
		BUG();
}

int transport_container_register(struct transport_container *tc) { return attribute_container_register(&tc->ac); }

void transport_container_unregister(struct transport_container *tc)
{
	// Unregistering is refused with -EBUSY while a class device is still listed, so
	// transport_destroy_device must come first for each device set up.
	if (unlikely(attribute_container_unregister(&tc->ac)))
		BUG();
}

void transport_setup_device(struct device *dev) { attribute_container_add_device(dev, transport_setup_classdev); }

void transport_add_device(struct device *dev) { attribute_container_device_trigger(dev, transport_add_class_device); }

void transport_configure_device(struct device *dev) { attribute_container_device_trigger(dev, transport_configure); }

void transport_remove_device(struct device *dev) { attribute_container_device_trigger(dev, transport_remove_classdev); }

void transport_destroy_device(struct device *dev) { attribute_container_remove_device(dev, transport_destroy_classdev); }
