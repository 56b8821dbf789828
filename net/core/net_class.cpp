// Class "net": every registered device's directory, split by network namespace so that a
// sysfs mount shows the devices of the namespace it was made in, its uevent variables, and
// the release that frees the record once no driver-model reference holds it.
#include "dev_internal.h"

#include <ombri/capability.h>
#include <ombri/device.h>
#include <ombri/device/class.h>
#include <ombri/kobject.h>
#include <ombri/kobject_ns.h>
#include <ombri/net_namespace.h>
#include <ombri/nsproxy.h>
#include <ombri/sched.h>
#include <ombri/sock.h>
#include <ombri/task.h>

namespace {

// The capability is looked up in the user namespace that owns the caller's network namespace, not
// in the initial one, so the right to mount follows ownership of the namespace being shown.
bool net_current_may_mount(void)
{
	struct net *net = current->nsproxy->net_ns;
	return ns_capable(net->user_ns, CAP_SYS_ADMIN);
}

// Takes a passive count, which keeps the record's memory but does not stop the namespace from
// being torn down. net_ns_drop_tag gives the count back.
void *net_grab_current_ns(void)
{
	struct net *ns = current->nsproxy->net_ns;
	if (ns)
		refcount_inc(&ns->passive);
	return ns;
}

const void *net_netlink_ns(struct sock *sk) { return sock_net(sk); }

const void *net_initial_ns(void) { return &init_net; }

void net_ns_drop_tag(void *p)
{
	auto *ns = (struct net *)p;
	if (ns)
		net_drop_ns(ns);
}

const struct kobj_ns_type_operations net_ns_type_operations = {
	.type = KOBJ_NS_TYPE_NET,
	.current_may_mount = net_current_may_mount,
	.grab_current_ns = net_grab_current_ns,
	.netlink_ns = net_netlink_ns,
	.initial_ns = net_initial_ns,
	.drop_ns = net_ns_drop_tag,
};

struct net_device *to_net_dev(struct device *d) { return container_of(d, struct net_device, dev); }

// Stops at the first variable that does not fit and returns that error, so IFINDEX is tried only
// once INTERFACE is in.
int netdev_uevent(struct device *d, struct kobj_uevent_env *env)
{
	struct net_device *dev = to_net_dev(d);
	int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
	if (retval)
		return retval;
	return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

void netdev_release(struct device *d) { netdev_release_memory(to_net_dev(d)); }

// The tag that sorts a device's directory by namespace; it must be the same kind of pointer as
// net_grab_current_ns returns, a struct net.
const void *net_namespace(struct device *d) { return dev_net(to_net_dev(d)); }

void net_get_ownership(struct device *d, kuid_t *uid, kgid_t *gid)
{
	net_ns_get_ownership(dev_net(to_net_dev(d)), uid, gid);
}

} // namespace

struct class_ net_class = {
	.name = "net",
	.dev_uevent = netdev_uevent,
	.dev_release = netdev_release,
	.ns_type = &net_ns_type_operations,
	.namespace_ = net_namespace,
	.get_ownership = net_get_ownership,
};

int netdev_class_init(void)
{
	// The namespace type goes in before the class that points to it through ns_type, and
	// dev_groups is filled in before class_register makes the class usable.
	int err = kobj_ns_type_register(&net_ns_type_operations);
	if (err)
		return err;
	net_class.dev_groups = net_class_dev_groups;
	return class_register(&net_class);
}
