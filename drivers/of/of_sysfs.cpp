// The live tree as a directory hierarchy under /sys/firmware/devicetree: "base" is the root
// node, a node's directory is named after its own name with the unit address, and every
// property is a read-only binary file of its raw value. Everything here runs under
// of_tree_mutex: at start-up in of_core_init, later from the property changes.
#include "of_private.h"

#include <ombri/init.h>
#include <ombri/kasprintf.h>
#include <ombri/kernfs.h>
#include <ombri/kobject.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>

#undef pr_fmt
#define pr_fmt(fmt) "OF: " fmt

struct kset *of_devicetree_kset;

namespace {

// Nodes live as long as the kernel: their objects have nothing to give back.
void of_node_release(struct kobject *) {}

const struct kobj_type of_node_ktype = {
	.release = of_node_release,
	.sysfs_ops = NULL,
	.default_attrs = NULL,
	.default_groups = NULL,
	.child_ns_type = NULL,
	.namespace_ = NULL,
	.get_ownership = NULL,
	.reserved = {},
};

ssize_t of_node_property_read(struct file *, struct kobject *, struct bin_attribute *bin_attr, char *buf,
			      loff_t offset, size_t count)
{
	// A "security-" file claims no size, so the value's own length is the only bound.
	struct property *pp = container_of(bin_attr, struct property, attr);
	if (offset < 0 || pp->length <= 0 || offset >= pp->length)
		return 0;
	size_t left = (size_t)(pp->length - offset);
	if (count > left)
		count = left;
	memcpy(buf, static_cast<const char *>(pp->value) + offset, count);
	return (ssize_t)count;
}

bool name_taken(struct kobject *dir, const char *name)
{
	struct kernfs_node *kn = sysfs_get_dirent(dir->sd, name);
	sysfs_put(kn);
	return kn != NULL;
}

// A fresh copy of the wanted name, or of "name#i" for the first of i = 1..16 free in the
// directory; after sixteen the last is used whatever happens. NULL without memory.
char *of_sysfs_unique_name(struct kobject *dir, const char *wanted)
{
	char *name = kstrdup(wanted, GFP_KERNEL);
	for (int i = 1; name && i <= 16 && dir->sd && name_taken(dir, name); i++) {
		kfree(name);
		name = kasprintf(GFP_KERNEL, "%s#%i", wanted, i);
	}
	if (name && strcmp(name, wanted) != 0)
		pr_warn("Duplicate name in %s, renamed to \"%s\"\n", kobject_name(dir), name);
	return name;
}

// A node's own name with its unit address: its full name after the last '/'.
const char *own_name(const struct device_node *np)
{
	const char *slash = strrchr(np->full_name, '/');
	return slash ? slash + 1 : np->full_name;
}

void remove_prop_file(struct device_node *np, struct property *pp)
{
	// A file that was never made (no memory for its name, a refused creation) has no name.
	if (!pp->attr.attr.name)
		return;
	sysfs_remove_bin_file(&np->kobj, &pp->attr);
	kfree(pp->attr.attr.name);
	pp->attr.attr.name = NULL;
}

} // namespace

bool of_node_sysfs_attached(const struct device_node *np)
{
	return np && np->kobj.state_in_sysfs;
}

int of_sysfs_add_prop(struct device_node *np, struct property *pp)
{
	if (!of_devicetree_kset || !of_node_sysfs_attached(np))
		return 0;
	bool secure = strncmp(pp->name, "security-", 9) == 0;
	char *name = of_sysfs_unique_name(&np->kobj, pp->name);
	int rc = -ENOMEM;
	if (name) {
		pp->attr = {};
		pp->attr.attr.name = name;
		pp->attr.attr.mode = secure ? 0400 : 0444;
		pp->attr.size = secure || pp->length < 0 ? 0 : (size_t)pp->length;
		pp->attr.read = of_node_property_read;
		rc = sysfs_create_bin_file(&np->kobj, &pp->attr);
		if (rc) {
			kfree(name);
			pp->attr.attr.name = NULL;
		}
	}
	WARN(rc, "error adding attribute %s to node %pOF\n", pp->name, np);
	return 0;
}

void of_sysfs_remove_prop(struct device_node *np, struct property *pp)
{
	if (of_devicetree_kset && of_node_sysfs_attached(np))
		remove_prop_file(np, pp);
}

void of_sysfs_update_prop(struct device_node *np, struct property *newprop, struct property *oldprop)
{
	if (!of_devicetree_kset || !of_node_sysfs_attached(np))
		return;
	if (oldprop)
		remove_prop_file(np, oldprop);
	of_sysfs_add_prop(np, newprop);
}

int of_sysfs_attach_node(struct device_node *np)
{
	if (!of_devicetree_kset)
		return 0;
	// A child of a node without a directory would land at the top of the set instead.
	if (np->parent && !of_node_sysfs_attached(np->parent))
		return -ENOENT;
	struct kobject *dir = np->parent ? &np->parent->kobj : &of_devicetree_kset->kobj;
	const char *own = np->parent ? own_name(np) : "base";
	char *name = of_sysfs_unique_name(dir, own);
	if (!name)
		return -ENOMEM;
	np->kobj.kset = of_devicetree_kset;
	kobject_init(&np->kobj, &of_node_ktype);
	int rc = kobject_add(&np->kobj, np->parent ? &np->parent->kobj : NULL, "%s", name);
	kfree(name);
	if (rc)
		return rc;
	for (struct property *pp = np->properties; pp; pp = pp->next)
		of_sysfs_add_prop(np, pp);
	return 0;
}

void of_sysfs_detach_node(struct device_node *np)
{
	if (!of_node_sysfs_attached(np))
		return;
	for (struct property *pp = np->properties; pp; pp = pp->next)
		remove_prop_file(np, pp);
	kobject_del(&np->kobj);
	kobject_put(&np->kobj);
}

void __init of_core_init(void)
{
	of_phandle_cache_build();
	{
		mutex_guard g(&of_tree_mutex);
		of_devicetree_kset = kset_create_and_add("devicetree", NULL, firmware_kobj);
		if (!of_devicetree_kset) {
			pr_err("failed to register existing nodes\n");
			return;
		}
		struct device_node *np;
		for_each_of_allnodes(np)
			(void)of_sysfs_attach_node(np);
	}
	if (of_root)
		proc_symlink("device-tree", NULL, "/sys/firmware/devicetree/base");
}
