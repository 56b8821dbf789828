// Sysfs links: relations between objects, as symbolic links between their directories.
#include "sysfs.h"

#include <ombri/kobject_ns.h>
#include <ombri/printk.h>
#include <ombri/string.h>

namespace {

int link_create_at(struct kernfs_node *parent, struct kobject *target_kobj, const char *name, bool warn)
{
	if (WARN_ON(!name || !parent))
		return -EINVAL;

	// The target's directory may be going away under its owner: read it once, under the
	// lock that its removal clears it with.
	struct kernfs_node *target = nullptr;
	spin_lock(&sysfs_symlink_target_lock);
	if (target_kobj->sd) {
		target = target_kobj->sd;
		kernfs_get(target);
	}
	spin_unlock(&sysfs_symlink_target_lock);
	if (!target)
		return -ENOENT;

	struct kernfs_node *kn = kernfs_create_link(parent, name, target);
	kernfs_put(target);
	if (!IS_ERR(kn))
		return 0;
	if (warn && PTR_ERR(kn) == -EEXIST)
		sysfs_warn_dup(parent, name);
	return (int)PTR_ERR(kn);
}

int link_create(struct kobject *kobj, struct kobject *target, const char *name, bool warn)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	if (!parent)
		return -EFAULT;
	return link_create_at(parent, target, name, warn);
}

} // namespace

int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name)
{
	return link_create_at(kn, target, name, true);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	return link_create(kobj, target, name, true);
}

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
	return link_create(kobj, target, name, false);
}

void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
	const void *ns = nullptr;
	// The target's tag names the link in a namespaced directory; read it with the target's
	// directory, which removal clears under the same lock.
	spin_lock(&sysfs_symlink_target_lock);
	if (targ->sd && kernfs_ns_enabled(kobj->sd))
		ns = targ->sd->ns;
	spin_unlock(&sysfs_symlink_target_lock);
	kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	kernfs_remove_by_name(parent, name);
}

int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old, const char *new_name,
			 const void *new_ns)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	const void *old_ns = nullptr;
	if (kernfs_ns_enabled(parent))
		old_ns = targ->sd ? targ->sd->ns : nullptr;

	struct kernfs_node *kn = kernfs_find_and_get_ns(parent, old, old_ns);
	if (!kn)
		return -ENOENT;
	int result = -EINVAL;
	if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
		result = kernfs_rename_ns(kn, parent, new_name, new_ns);
	kernfs_put(kn);
	return result;
}
