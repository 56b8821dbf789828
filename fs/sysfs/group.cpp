// Sysfs attribute groups: sets of attributes in an object's directory or in a named
// subdirectory of it, each attribute shown only when the group says so, with the mode the
// group gives it; and links placed in such subdirectories.
#include "sysfs.h"

#include <ombri/fs.h>
#include <ombri/printk.h>

namespace {

// Only the bits an attribute file may carry through a group: read for all, write for owner
// and group, and the preallocation request.
constexpr umode_t kGroupModeMask = SYSFS_PREALLOC | 0664;

// Goes through both lists by name, including entries that were hidden or not reached, and ignores
// the result of each removal. That lets it undo a half-made group as well as remove a complete
// one.
void remove_files(struct kernfs_node *parent, const struct attribute_group *grp)
{
	if (grp->attrs)
		for (struct attribute *const *attr = grp->attrs; *attr; attr++)
			kernfs_remove_by_name(parent, (*attr)->name);
	if (grp->bin_attrs)
		for (struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
			kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
}

// Bits outside the mask are reported and dropped, and the file is still created: 0755 warns and
// becomes 0644.
umode_t checked_mode(const char *name, umode_t mode)
{
	WARN(mode & ~kGroupModeMask, "Attribute %s: Invalid permissions 0%o\n", name, mode);
	return mode & kGroupModeMask;
}

// Makes the text files first, then the binary ones. A failure in either list removes the files of
// both, so a group is not left half made.
int create_files(struct kernfs_node *parent, struct kobject *kobj, kuid_t uid, kgid_t gid,
		 const struct attribute_group *grp, int update)
{
	int error = 0, i;

	if (grp->attrs) {
		for (i = 0; grp->attrs[i] && !error; i++) {
			struct attribute *attr = grp->attrs[i];
			umode_t mode = attr->mode;
			// An update re-creates each file, since the mode or visibility may have changed.
			if (update)
				kernfs_remove_by_name(parent, attr->name);
			// The callback's answer replaces the attribute's own mode, and 0 means no file. During
			// an update the old file is already gone at this point, so an attribute that has
			// become hidden stays away.
			if (grp->is_visible) {
				mode = grp->is_visible(kobj, attr, i);
				if (!mode)
					continue;
			}
			mode = checked_mode(attr->name, mode);
			error = sysfs_add_file_mode_ns(parent, attr, false, mode, uid, gid, nullptr);
		}
		if (error) {
			remove_files(parent, grp);
			return error;
		}
	}
	if (grp->bin_attrs) {
		for (i = 0; grp->bin_attrs[i] && !error; i++) {
			struct bin_attribute *bin_attr = grp->bin_attrs[i];
			umode_t mode = bin_attr->attr.mode;
			if (update)
				kernfs_remove_by_name(parent, bin_attr->attr.name);
			// Binary attributes have their own callback, and i starts again at 0: it is the
			// position in bin_attrs, not a count across both lists.
			if (grp->is_bin_visible) {
				mode = grp->is_bin_visible(kobj, bin_attr, i);
				if (!mode)
					continue;
			}
			mode = checked_mode(bin_attr->attr.name, mode);
			error = sysfs_add_file_mode_ns(parent, &bin_attr->attr, true, mode, uid, gid, nullptr);
		}
		if (error)
			remove_files(parent, grp);
	}
	return error;
}

// An update needs the subdirectory of a named group to exist, while creation fails if the name is
// taken. A group without a name puts its files straight into the object's directory.
int create_or_update_group(struct kobject *kobj, const struct attribute_group *grp, int update)
{
	struct kernfs_node *kn;

	if (WARN_ON(!kobj || (!update && !kobj->sd)))
		return -EINVAL;
	// Updating an object that has no directory (yet) has nothing to update.
	if (update && !kobj->sd)
		return -EINVAL;
	if (!grp->attrs && !grp->bin_attrs) {
		WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
		     grp->name ? grp->name : "");
		return -EINVAL;
	}

	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);
	if (grp->name) {
		if (update) {
			kn = kernfs_find_and_get(kobj->sd, grp->name);
			if (!kn) {
				pr_warn("Can't update unknown attr grp name: %s/%s\n", kobject_name(kobj), grp->name);
				return -EINVAL;
			}
		} else {
			// The object becomes the directory's priv, just as for its main directory. The
			// attribute file code relies on this to find the object from a file's parent.
			kn = kernfs_create_dir_ns(kobj->sd, grp->name, S_IRWXU | S_IRUGO | S_IXUGO, uid, gid, kobj,
						  nullptr);
			if (IS_ERR(kn)) {
				if (PTR_ERR(kn) == -EEXIST)
					sysfs_warn_dup(kobj->sd, grp->name);
				return (int)PTR_ERR(kn);
			}
		}
	} else {
		kn = kobj->sd;
	}
	// Keeps the directory in memory throughout, including past the kernfs_remove on failure, so
	// that the put below still has a valid node.
	kernfs_get(kn);
	int error = create_files(kn, kobj, uid, gid, grp, update);
	// A failed update loses the named subdirectory too, not only a failed creation. Without a
	// name, kn is the object's own directory and must stay; create_files has already taken the
	// group's files out.
	if (error && grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
	// The subdirectory found for an update carried a reference of its own.
	if (grp->name && update)
		kernfs_put(kn);
	return error;
}

int create_or_update_groups(struct kobject *kobj, const struct attribute_group **groups, int update)
{
	if (!groups)
		return 0;
	int error = 0, i;
	for (i = 0; groups[i]; i++) {
		error = create_or_update_group(kobj, groups[i], update);
		// The failing group has cleaned up after itself, so undoing starts with the one before it:
		// a failure at index 2 removes 1, then 0. In an update this also removes groups that
		// existed before the call.
		if (error) {
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			break;
		}
	}
	return error;
}

// The named subdirectory of a group, with a reference.
struct kernfs_node *named_dir(struct kobject *kobj, const char *name) { return kernfs_find_and_get(kobj->sd, name); }

} // namespace

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return create_or_update_group(kobj, grp, 0);
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	return create_or_update_groups(kobj, groups, 0);
}

int sysfs_update_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	return create_or_update_groups(kobj, groups, 1);
}

int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return create_or_update_group(kobj, grp, 1);
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kobj->sd, *kn;

	if (grp->name) {
		kn = named_dir(kobj, grp->name);
		if (!kn) {
			WARN(!kn, KERN_WARNING "sysfs group '%s' not found for kobject '%s'\n", grp->name,
			     kobject_name(kobj));
			return;
		}
	} else {
		kn = parent;
		// Matches the reference that named_dir returns, so one put serves both cases.
		kernfs_get(kn);
	}
	remove_files(kn, grp);
	// Whatever else was placed in the subdirectory, such as merged attributes or links, goes with
	// it. For a group without a name only the listed files go.
	if (grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

// Adds attributes to a subdirectory that already exists, so the group must have a name and an
// attrs list ending in null. Neither bin_attrs nor is_visible is consulted, and the modes do not
// pass through checked_mode.
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = named_dir(kobj, grp->name);
	if (!parent)
		return -ENOENT;
	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);
	int error = 0, i;
	struct attribute *const *attr;
	for (i = 0, attr = grp->attrs; *attr && !error; i++, attr++)
		error = sysfs_add_file_mode_ns(parent, *attr, false, (*attr)->mode, uid, gid, nullptr);
	if (error) {
		while (--i >= 0)
			kernfs_remove_by_name(parent, (*--attr)->name);
	}
	kernfs_put(parent);
	return error;
}

// Takes out only the listed attributes and leaves the subdirectory with its other files. A missing
// subdirectory is accepted silently, unlike in sysfs_remove_group.
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = named_dir(kobj, grp->name);
	if (parent) {
		for (struct attribute *const *attr = grp->attrs; *attr; ++attr)
			kernfs_remove_by_name(parent, (*attr)->name);
		kernfs_put(parent);
	}
}

int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
			    const char *link_name)
{
	struct kernfs_node *parent = named_dir(kobj, group_name);
	if (!parent)
		return -ENOENT;
	// A name already in use is reported by the link code before the error comes back.
	int error = sysfs_create_link_sd(parent, target, link_name);
	kernfs_put(parent);
	return error;
}

void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name)
{
	struct kernfs_node *parent = named_dir(kobj, group_name);
	if (parent) {
		kernfs_remove_by_name(parent, link_name);
		kernfs_put(parent);
	}
}

// Links to an entry inside the target's directory, under the entry's own name, where
// sysfs_create_link points at an object's directory itself.
int __compat_only_sysfs_link_entry_to_kobj(struct kobject *kobj, struct kobject *target_kobj,
					   const char *target_name)
{
	struct kernfs_node *target;

	// Removal clears sd under this lock, so the reference is taken while the pointer is still
	// known to be valid.
	spin_lock(&sysfs_symlink_target_lock);
	target = target_kobj->sd;
	if (target)
		kernfs_get(target);
	spin_unlock(&sysfs_symlink_target_lock);
	if (!target)
		return -ENOENT;

	struct kernfs_node *entry = kernfs_find_and_get(target_kobj->sd, target_name);
	if (!entry) {
		kernfs_put(target);
		return -ENOENT;
	}
	struct kernfs_node *link = kernfs_create_link(kobj->sd, target_name, entry);
	int error = 0;
	if (IS_ERR(link)) {
		error = (int)PTR_ERR(link);
		if (error == -EEXIST)
			sysfs_warn_dup(kobj->sd, target_name);
	}
	kernfs_put(entry);
	kernfs_put(target);
	return error;
}
