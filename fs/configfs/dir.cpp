// The configfs tree: entries beside the dentries, item and group directories with their
// attribute entries, mkdir and rmdir through the group operations, registration of
// subsystems and groups, pins by configfs_depend_item, lookup and directory listing.
//
// Lock order: directory inode locks (parent before child), configfs_link_mutex,
// configfs_entry_lock (innermost). Calls into a subsystem's group operations run under its
// su_mutex.
#include "configfs_internal.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/fsnotify.h>
#include <ombri/module.h>
#include <ombri/namei.h>
#include <ombri/printk.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Held while sibling lists change and while DROPPING and dependents are tested against each other.
// It is a spinlock, so GFP_KERNEL allocation and dir_emit stay outside it.
DEFINE_SPINLOCK(configfs_entry_lock);
DEFINE_MUTEX(configfs_link_mutex);
// Guards linking directly under the root group, which belongs to no subsystem and so has no
// su_mutex.
static DEFINE_MUTEX(configfs_subsys_mutex);

// Clears the entry's pointer back to the dentry, then drops the reference d_fsdata held. The
// pointer is compared first because a later lookup may have put a newer dentry in the entry.
static void configfs_d_release(struct dentry *dentry)
{
	struct configfs_entry *sd = (struct configfs_entry *)dentry->d_fsdata;
	if (!sd)
		return;
	spin_lock(&configfs_entry_lock);
	if (sd->entry_dentry == dentry)
		sd->entry_dentry = NULL;
	spin_unlock(&configfs_entry_lock);
	configfs_put(sd);
}

// always_delete_dentry keeps unused dentries out of the cache, so an attribute's dentry goes at
// its last dput and the next access comes through configfs_lookup again.
const struct dentry_operations configfs_dentry_ops = {
	.d_delete = always_delete_dentry,
	.d_release = configfs_d_release,
};

// Zero while CREATING is set. Lookup, mkdir and opendir turn that into -ENOENT, so a half-built
// directory cannot be entered through them.
int configfs_dirent_is_ready(struct configfs_entry *sd)
{
	spin_lock(&configfs_entry_lock);
	int ret = !(sd->type_bits & CONFIGFS_ENT_CREATING);
	spin_unlock(&configfs_entry_lock);
	return ret;
}

// A directory or link is named by its dentry, and is "" once that is gone. A binary attribute is
// read through the same cast as a plain one, which needs its plain attribute to sit at offset
// zero. Not for cursors, whose element is NULL.
const unsigned char *configfs_get_name(struct configfs_entry *sd)
{
	if (sd->type_bits & (CONFIGFS_ENT_DIR | CONFIGFS_ENT_LINK))
		return sd->entry_dentry ? sd->entry_dentry->d_name.name : (const unsigned char *)"";
	const struct configfs_attribute *attr = (const struct configfs_attribute *)sd->element;
	return (const unsigned char *)attr->ca_name;
}

// Puts the new entry at the head of the parent's list, so newer entries are listed first. Its one
// reference belongs to that list.
static struct configfs_entry *configfs_new_dirent(struct configfs_entry *parent_sd, void *element, int type,
						  struct configfs_unit *unit)
{
	struct configfs_entry *sd = (struct configfs_entry *)kmem_cache_zalloc(configfs_dir_cachep, GFP_KERNEL);
	if (!sd)
		return (struct configfs_entry *)ERR_PTR(-ENOMEM);
	atomic_set(&sd->refs, 1);
	INIT_LIST_HEAD(&sd->child_list);
	sd->element = element;
	sd->type_bits = type;
	spin_lock(&configfs_entry_lock);
	// Tested under the same lock as the marks of configfs_detach_prep: either the new entry is on
	// the list before the drop looks, or the drop is seen here and the parent gains nothing.
	if (parent_sd->type_bits & CONFIGFS_ENT_DROPPING) {
		spin_unlock(&configfs_entry_lock);
		kmem_cache_free(configfs_dir_cachep, sd);
		return (struct configfs_entry *)ERR_PTR(-ENOENT);
	}
	sd->unit = configfs_get_unit(unit);
	list_add(&sd->sibling_link, &parent_sd->child_list);
	spin_unlock(&configfs_entry_lock);
	return sd;
}

// -EEXIST when an entry of the parent already has the name.
static int configfs_dirent_exists(struct configfs_entry *parent_sd, const unsigned char *new_name)
{
	struct configfs_entry *sd;
	list_for_each_entry(sd, &parent_sd->child_list, sibling_link) {
		if (sd->element && !strcmp((const char *)configfs_get_name(sd), (const char *)new_name))
			return -EEXIST;
	}
	return 0;
}

int configfs_make_dirent(struct configfs_entry *parent_sd, struct dentry *dentry, void *element, umode_t mode,
			 int type, struct configfs_unit *unit)
{
	struct configfs_entry *sd = configfs_new_dirent(parent_sd, element, type, unit);
	if (IS_ERR(sd))
		return (int)PTR_ERR(sd);
	sd->entry_mode = mode;
	sd->entry_dentry = dentry;
	if (dentry)
		dentry->d_fsdata = configfs_get(sd);
	return 0;
}

static void configfs_init_dir(struct inode *inode)
{
	inode->i_op = &configfs_dir_inode_operations;
	inode->i_fop = &configfs_dir_operations;
	inc_nlink(inode); // "." as well as the parent's entry
}

// Takes the entry off its parent's list and drops the list's reference.
void configfs_remove_dirent(struct dentry *dentry)
{
	struct configfs_entry *sd = (struct configfs_entry *)dentry->d_fsdata;
	if (!sd)
		return;
	spin_lock(&configfs_entry_lock);
	list_del_init(&sd->sibling_link);
	spin_unlock(&configfs_entry_lock);
	// d_fsdata still holds its own reference, so the entry stays readable through the dentry until
	// configfs_d_release.
	configfs_put(sd);
}

// Makes the entry, then the inode, then ties the item to the dentry. The entry stays CREATING
// until the caller has finished the whole subtree and calls configfs_dir_set_ready.
static int configfs_create_dir(struct config_item *item, struct dentry *dentry, struct configfs_unit *unit)
{
	struct dentry *p = dentry->d_parent;
	struct configfs_entry *p_sd = (struct configfs_entry *)p->d_fsdata;
	// A default or registered group's dentry is made without a lookup, so a clash with an
	// attribute or another directory is caught here.
	int error = configfs_dirent_exists(p_sd, dentry->d_name.name);
	if (error)
		return error;
	umode_t mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
	error = configfs_make_dirent(p_sd, dentry, item, mode, CONFIGFS_ENT_DIR | CONFIGFS_ENT_CREATING, unit);
	if (error)
		return error;
	error = configfs_create(dentry, mode, configfs_init_dir);
	if (error) {
		configfs_remove_dirent(dentry);
		return error;
	}
	// The child's ".." counts as a link on the parent; remove_dir takes it off again.
	inc_nlink(d_inode(p));
	item->ci_dentry = dentry;
	return 0;
}

// Removes a pinned directory entry with its dentry.
static void remove_dir(struct dentry *d)
{
	struct dentry *parent = dget(d->d_parent);
	configfs_remove_dirent(d);
	if (d_really_is_positive(d)) {
		struct inode *inode = d_inode(d);
		drop_nlink(d_inode(parent));
		clear_nlink(inode);
		d_delete(d);
		dput(d); // the pin
	}
	dput(parent);
}

static void configfs_remove_dir(struct config_item *item)
{
	// The extra reference keeps the dentry usable after remove_dir drops the pin. An item that was
	// never attached has no dentry and nothing to remove.
	struct dentry *dentry = dget(item->ci_dentry);
	if (!dentry)
		return;
	remove_dir(dentry);
	dput(dentry);
}

// Drops the dentry of an unpinned (attribute) entry, if it has one.
void configfs_drop_dentry(struct configfs_entry *sd, struct dentry *parent)
{
	// The lock holds up configfs_d_release, so the dentry cannot be freed before a reference is
	// taken.
	spin_lock(&configfs_entry_lock);
	struct dentry *dentry = sd->entry_dentry;
	if (dentry) {
		spin_lock(&dentry->d_lock);
		if (simple_positive(dentry)) {
			dget_dlock(dentry);
			__d_drop(dentry);
			spin_unlock(&dentry->d_lock);
			spin_unlock(&configfs_entry_lock);
			clear_nlink(d_inode(dentry));
			// This dput may run configfs_d_release, which takes configfs_entry_lock, so both locks
			// are released first.
			dput(dentry);
			return;
		}
		spin_unlock(&dentry->d_lock);
	}
	spin_unlock(&configfs_entry_lock);
}

// Finds a child by name and takes it off the list, then unhashes its dentry. The inode lock keeps
// the list still during the walk; a name that is not there changes nothing.
void configfs_hash_and_remove(struct dentry *dir, const char *name)
{
	struct configfs_entry *parent_sd = (struct configfs_entry *)dir->d_fsdata;
	if (d_really_is_negative(dir))
		return;
	inode_lock(d_inode(dir));
	struct configfs_entry *sd, *tmp;
	list_for_each_entry_safe(sd, tmp, &parent_sd->child_list, sibling_link) {
		if (!sd->element)
			continue;
		if (!strcmp((const char *)configfs_get_name(sd), name)) {
			spin_lock(&configfs_entry_lock);
			list_del_init(&sd->sibling_link);
			spin_unlock(&configfs_entry_lock);
			configfs_drop_dentry(sd, dir);
			// The list's reference is dropped last, since configfs_drop_dentry still reads the
			// entry.
			configfs_put(sd);
			break;
		}
	}
	inode_unlock(d_inode(dir));
}

// Takes away the attribute entries only, leaving directories and links on the list. The _safe walk
// is needed because each put may free the entry it stands on.
static void detach_attrs(struct config_item *item)
{
	struct dentry *dentry = dget(item->ci_dentry);
	if (!dentry)
		return;
	struct configfs_entry *parent_sd = (struct configfs_entry *)dentry->d_fsdata;
	struct configfs_entry *sd, *tmp;
	list_for_each_entry_safe(sd, tmp, &parent_sd->child_list, sibling_link) {
		if (!sd->element || !(sd->type_bits & CONFIGFS_ENT_NOT_PINNED))
			continue;
		spin_lock(&configfs_entry_lock);
		list_del_init(&sd->sibling_link);
		spin_unlock(&configfs_entry_lock);
		configfs_drop_dentry(sd, dentry);
		configfs_put(sd);
	}
	dput(dentry);
}

// Creates plain attributes, then binary ones, from the type's NULL-terminated arrays. On the first
// failure the ones already made are removed, so the directory keeps all of them or none.
static int populate_attrs(struct config_item *item)
{
	const struct config_item_type *t = item->ci_type;
	int error = 0;
	if (!t)
		return -EINVAL;
	if (t->ct_attrs) {
		for (int i = 0; t->ct_attrs[i]; i++) {
			error = configfs_create_file(item, t->ct_attrs[i]);
			if (error)
				break;
		}
	}
	if (!error && t->ct_bin_attrs) {
		for (int i = 0; t->ct_bin_attrs[i]; i++) {
			error = configfs_create_bin_file(item, t->ct_bin_attrs[i]);
			if (error)
				break;
		}
	}
	if (error)
		detach_attrs(item);
	return error;
}

static int configfs_attach_group(struct config_item *parent_item, struct config_item *item, struct dentry *dentry,
				 struct configfs_unit *unit);
static void configfs_detach_group(struct config_item *item);

// Removes the default groups below group, deepest first, because configfs_detach_group comes back
// here for each child's own default groups.
static void detach_groups(struct config_group *group)
{
	struct dentry *dentry = dget(group->cg_item.ci_dentry);
	if (!dentry)
		return;
	struct configfs_entry *parent_sd = (struct configfs_entry *)dentry->d_fsdata;
	struct configfs_entry *sd, *tmp;
	list_for_each_entry_safe(sd, tmp, &parent_sd->child_list, sibling_link) {
		if (!sd->element || !(sd->type_bits & CONFIGFS_ENT_DEFAULT))
			continue;
		struct dentry *child = sd->entry_dentry;
		inode_lock(d_inode(child));
		configfs_detach_group((struct config_item *)sd->element);
		// S_DEAD makes the VFS refuse new entries in a directory that someone may still have open.
		d_inode(child)->i_flags |= S_DEAD;
		dont_mount(child);
		inode_unlock(d_inode(child));
		d_delete(child);
		// The reference from d_alloc_name in create_default_group; remove_dir has already dropped
		// the pin.
		dput(child);
	}
	dput(dentry);
}

// No lookup runs for a default group, so a hashed negative dentry is added by hand for
// configfs_attach_group to fill. On success the dentry's reference is kept until the group is
// detached; on failure it is dropped here. DEFAULT makes rmdir refuse the directory by itself.
static int create_default_group(struct config_group *parent_group, struct config_group *group,
				struct configfs_unit *unit)
{
	struct dentry *parent = parent_group->cg_item.ci_dentry;
	if (!group->cg_item.ci_name)
		group->cg_item.ci_name = group->cg_item.ci_namebuf;
	int ret = -ENOMEM;
	struct dentry *child = d_alloc_name(parent, group->cg_item.ci_name);
	if (child) {
		d_add(child, NULL);
		ret = configfs_attach_group(&parent_group->cg_item, &group->cg_item, child, unit);
		if (!ret) {
			struct configfs_entry *sd = (struct configfs_entry *)child->d_fsdata;
			sd->type_bits |= CONFIGFS_ENT_DEFAULT;
		} else {
			d_drop(child);
			dput(child);
		}
	}
	return ret;
}

// Nested default groups follow by recursion through configfs_attach_group. If the third of three
// fails, it has cleaned up after itself and detach_groups removes the first two, which carry
// DEFAULT.
static int populate_groups(struct config_group *group, struct configfs_unit *unit)
{
	struct config_group *new_group;
	int ret = 0;
	list_for_each_entry(new_group, &group->default_groups, group_entry) {
		ret = create_default_group(group, new_group, unit);
		if (ret) {
			detach_groups(group);
			break;
		}
	}
	return ret;
}

extern "C" void configfs_remove_default_groups(struct config_group *group)
{
	struct config_group *g, *n;
	list_for_each_entry_safe(g, n, &group->default_groups, group_entry) {
		// Unlinked first, because the put may free the group.
		list_del(&g->group_entry);
		config_item_put(&g->cg_item);
	}
}
EXPORT_SYMBOL(configfs_remove_default_groups);

// Undoes link_obj, and does nothing for an item that has no group. The group is kept in a local
// because the first put may free the item.
static void unlink_obj(struct config_item *item)
{
	struct config_group *group = item->ci_group;
	if (group) {
		list_del_init(&item->ci_entry);
		item->ci_group = NULL;
		item->ci_parent = NULL;
		config_item_put(item); // the list's reference
		config_group_put(group);
	}
}

// The list holds a reference on the item and the item holds one on its group, so a parent cannot
// be freed while a child is linked. Callers hold the subsystem's su_mutex, or
// configfs_subsys_mutex when linking under the root.
static void link_obj(struct config_item *parent_item, struct config_item *item)
{
	item->ci_parent = parent_item;
	item->ci_group = config_group_get(to_config_group(parent_item));
	list_add_tail(&item->ci_entry, &item->ci_group->cg_children);
	config_item_get(item);
}

// Default groups go first. The walk uses group_entry, which unlink_obj leaves alone, so the list
// stays whole.
static void unlink_group(struct config_group *group)
{
	struct config_group *new_group;
	list_for_each_entry(new_group, &group->default_groups, group_entry)
		unlink_group(new_group);
	group->cg_subsys = NULL;
	unlink_obj(&group->cg_item);
}

// Links a group and, by recursion, its default groups. cg_subsys is set before the recursion
// because each default group takes it from its parent. Directly under the root the group is itself
// the su_group embedded in a subsystem, so container_of finds it.
static void link_group(struct config_group *parent_group, struct config_group *group)
{
	link_obj(&parent_group->cg_item, &group->cg_item);
	struct configfs_subsystem *subsys;
	if (parent_group->cg_subsys)
		subsys = parent_group->cg_subsys;
	else if (configfs_is_root(&parent_group->cg_item))
		subsys = container_of(group, struct configfs_subsystem, su_group);
	else
		subsys = NULL;
	group->cg_subsys = subsys;
	struct config_group *new_group;
	list_for_each_entry(new_group, &group->default_groups, group_entry)
		link_group(group, new_group);
}

// The directory comes first because the attribute entries hang below its entry.
static int configfs_attach_item(struct config_item *parent_item, struct config_item *item, struct dentry *dentry,
				struct configfs_unit *unit)
{
	int ret = configfs_create_dir(item, dentry, unit);
	if (ret)
		return ret;
	ret = populate_attrs(item);
	if (ret) {
		// The directory goes again; the item's dentry with it.
		remove_dir(dentry);
		d_delete(dentry);
	}
	return ret;
}

static void configfs_detach_item(struct config_item *item)
{
	detach_attrs(item);
	configfs_remove_dir(item);
}

// Attaches the group as an item, opens it to mkdir by USER_DIR, then builds its default groups.
// What is made here stays CREATING, so a failure takes it down before lookup or mkdir lets anyone
// in.
static int configfs_attach_group(struct config_item *parent_item, struct config_item *item, struct dentry *dentry,
				 struct configfs_unit *unit)
{
	int ret = configfs_attach_item(parent_item, item, dentry, unit);
	if (ret)
		return ret;
	struct configfs_entry *sd = (struct configfs_entry *)dentry->d_fsdata;
	sd->type_bits |= CONFIGFS_ENT_USER_DIR;
	// Children are added to this directory, so its own lock is taken; the caller already holds the
	// parent's, hence the nested class.
	inode_lock_nested(d_inode(dentry), I_MUTEX_CHILD);
	ret = populate_groups(to_config_group(item), unit);
	if (ret) {
		configfs_detach_item(item);
		d_inode(dentry)->i_flags |= S_DEAD;
		dont_mount(dentry);
	}
	inode_unlock(d_inode(dentry));
	if (ret)
		d_delete(dentry);
	return ret;
}

static void configfs_detach_group(struct config_item *item)
{
	detach_groups(to_config_group(item));
	configfs_detach_item(item);
}

// Under configfs_entry_lock: marks the entry and its default groups as being dropped.
// -EBUSY when links point at it, -ENOTEMPTY for an item made by mkdir or a link below it,
// -EAGAIN when a mkdir is attaching into a default group (handed back in *wait).
static int configfs_detach_prep(struct dentry *dentry, struct dentry **wait)
{
	struct configfs_entry *parent_sd = (struct configfs_entry *)dentry->d_fsdata;
	// Set before any check, so a refusal leaves marks behind, also in default groups already
	// visited: a caller that gives up must run configfs_detach_rollback. From here on
	// configfs_new_dirent refuses children.
	parent_sd->type_bits |= CONFIGFS_ENT_DROPPING;
	if (parent_sd->link_list)
		return -EBUSY;
	int ret = 0;
	struct configfs_entry *sd;
	list_for_each_entry(sd, &parent_sd->child_list, sibling_link) {
		// Attributes and open listings do not make a directory non-empty.
		if (!sd->element || (sd->type_bits & CONFIGFS_ENT_NOT_PINNED))
			continue;
		if (sd->type_bits & CONFIGFS_ENT_DEFAULT) {
			// Tested on default groups only: the top directory's own inode lock is held by whoever
			// removes it, so no mkdir can be running in that one.
			if (sd->type_bits & CONFIGFS_ENT_IN_MKDIR) {
				if (wait)
					*wait = dget(sd->entry_dentry);
				return -EAGAIN;
			}
			ret = configfs_detach_prep(sd->entry_dentry, wait);
			if (ret)
				return ret;
		} else {
			// Take a directory whose default group holds one item made by mkdir: the recursion
			// reaches the item here, and -ENOTEMPTY passes up through both levels.
			return -ENOTEMPTY;
		}
	}
	return ret;
}

// Clears DROPPING on the entry and the default groups below it, including those
// configfs_detach_prep did not reach, where it changes nothing. Runs under configfs_entry_lock.
static void configfs_detach_rollback(struct dentry *dentry)
{
	struct configfs_entry *parent_sd = (struct configfs_entry *)dentry->d_fsdata;
	parent_sd->type_bits &= ~CONFIGFS_ENT_DROPPING;
	struct configfs_entry *sd;
	list_for_each_entry(sd, &parent_sd->child_list, sibling_link) {
		if (sd->type_bits & CONFIGFS_ENT_DEFAULT)
			configfs_detach_rollback(sd->entry_dentry);
	}
}

// Called under configfs_entry_lock once the subtree is complete, so the directory and its default
// groups become ready in one step.
static void configfs_dir_set_ready(struct configfs_entry *sd)
{
	sd->type_bits &= ~CONFIGFS_ENT_CREATING;
	struct configfs_entry *child;
	list_for_each_entry(child, &sd->child_list, sibling_link) {
		if (child->type_bits & CONFIGFS_ENT_CREATING)
			configfs_dir_set_ready(child);
	}
}

// Runs before the item is unlinked, so the callback still sees its parent; client_drop_item runs
// after.
static void client_disconnect_notify(struct config_item *parent_item, struct config_item *item)
{
	const struct config_item_type *type = parent_item->ci_type;
	if (type && type->ct_group_ops && type->ct_group_ops->disconnect_notify)
		type->ct_group_ops->disconnect_notify(to_config_group(parent_item), item);
}

// Gives up the reference the item was created with: drop_item takes over that duty where the type
// has it, otherwise the put happens here.
static void client_drop_item(struct config_item *parent_item, struct config_item *item)
{
	const struct config_item_type *type = parent_item->ci_type;
	if (type && type->ct_group_ops && type->ct_group_ops->drop_item)
		type->ct_group_ops->drop_item(to_config_group(parent_item), item);
	else
		config_item_put(item);
}

// Lets the parent's type create the object, links it into the item tree, then builds its
// directory. The failure labels undo these steps in reverse order. The VFS holds the parent's
// inode lock throughout.
static int configfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct configfs_entry *sd = (struct configfs_entry *)dentry->d_parent->d_fsdata;
	if (!configfs_dirent_is_ready(sd))
		return -ENOENT;
	// Only groups get USER_DIR, so nothing can be made inside a plain item.
	if (!(sd->type_bits & CONFIGFS_ENT_USER_DIR))
		return -EPERM;
	if (dentry->d_name.len > NAME_MAX)
		return -ENAMETOOLONG;

	struct configfs_unit *unit = configfs_new_unit();
	if (!unit)
		return -ENOMEM;
	int ret = 0;
	bool module_got = false;
	struct module *subsys_owner = NULL, *new_item_owner = NULL;
	struct config_group *group = NULL;
	struct config_item *item = NULL;
	char *name = NULL;

	struct config_item *parent_item = configfs_get_config_item(dentry->d_parent);
	const struct config_item_type *type = parent_item->ci_type;
	struct configfs_subsystem *subsys = to_config_group(parent_item)->cg_subsys;
	if (!type || !type->ct_group_ops || (!type->ct_group_ops->make_group && !type->ct_group_ops->make_item)) {
		ret = -EPERM;
		goto out_put;
	}
	if (!subsys->su_group.cg_item.ci_type) {
		ret = -EINVAL;
		goto out_put;
	}
	subsys_owner = subsys->su_group.cg_item.ci_type->ct_owner;
	// The callbacks may live in the subsystem's module, so it is held before they are called.
	if (!try_module_get(subsys_owner)) {
		ret = -EINVAL;
		goto out_put;
	}
	name = (char *)kmalloc(dentry->d_name.len + 1, GFP_KERNEL);
	if (!name) {
		ret = -ENOMEM;
		goto out_subsys_put;
	}
	// The extra byte copies the terminating zero of d_name.
	memcpy(name, dentry->d_name.name, dentry->d_name.len + 1);

	mutex_lock(&subsys->su_mutex);
	if (type->ct_group_ops->make_group) {
		group = type->ct_group_ops->make_group(to_config_group(parent_item), name);
		// NULL is folded into an error pointer so that one test covers both ways of failing.
		if (!group)
			group = (struct config_group *)ERR_PTR(-ENOMEM);
		if (!IS_ERR(group)) {
			// Linking comes before the directory is built, so the default groups have their
			// cg_subsys by the time their directories appear.
			link_group(to_config_group(parent_item), group);
			item = &group->cg_item;
		} else {
			ret = (int)PTR_ERR(group);
		}
	} else {
		item = type->ct_group_ops->make_item(to_config_group(parent_item), name);
		if (!item)
			item = (struct config_item *)ERR_PTR(-ENOMEM);
		if (!IS_ERR(item))
			link_obj(parent_item, item);
		else
			ret = (int)PTR_ERR(item);
	}
	mutex_unlock(&subsys->su_mutex);
	kfree(name);
	// The callback failed, so there is no item to unlink and only the subsystem's module is
	// released.
	if (ret)
		goto out_subsys_put;

	if (!item->ci_type) {
		ret = -EINVAL;
		goto out_unlink;
	}
	new_item_owner = item->ci_type->ct_owner;
	// The item's type may come from another module than the subsystem, so it is held separately.
	// module_got records whether the error path owes a put.
	if (!try_module_get(new_item_owner)) {
		ret = -EINVAL;
		goto out_unlink;
	}
	module_got = true;

	spin_lock(&configfs_entry_lock);
	// Marks the parent, not the new directory. An rmdir further up that finds this on a default
	// group gets -EAGAIN and waits, instead of tearing down a tree that is still growing.
	sd->type_bits |= CONFIGFS_ENT_IN_MKDIR;
	spin_unlock(&configfs_entry_lock);
	if (group)
		ret = configfs_attach_group(parent_item, item, dentry, unit);
	else
		ret = configfs_attach_item(parent_item, item, dentry, unit);
	// IN_MKDIR goes and the new subtree becomes ready under one hold of the lock, so
	// configfs_detach_prep sees either a running mkdir or its finished result.
	spin_lock(&configfs_entry_lock);
	sd->type_bits &= ~CONFIGFS_ENT_IN_MKDIR;
	if (!ret)
		configfs_dir_set_ready((struct configfs_entry *)dentry->d_fsdata);
	spin_unlock(&configfs_entry_lock);

out_unlink:
	// On failure the item is linked but its directory is absent or already removed, so only the
	// item tree and the modules remain to undo.
	if (ret) {
		mutex_lock(&subsys->su_mutex);
		client_disconnect_notify(parent_item, item);
		if (group)
			unlink_group(group);
		else
			unlink_obj(item);
		client_drop_item(parent_item, item);
		mutex_unlock(&subsys->su_mutex);
		if (module_got)
			module_put(new_item_owner);
	}
out_subsys_put:
	// On success both modules stay held until configfs_rmdir puts them.
	if (ret)
		module_put(subsys_owner);
out_put:
	config_item_put(parent_item);
	configfs_put_unit(unit);
	return ret;
}

// Claims the subtree by marking it DROPPING, kills its unit, removes the directories, and last
// takes the item out of the item tree under su_mutex. A failure after marking clears the marks, so
// the directory stays usable.
static int configfs_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct configfs_entry *sd = (struct configfs_entry *)dentry->d_fsdata;
	if (sd->type_bits & CONFIGFS_ENT_DEFAULT)
		return -EPERM;
	struct config_item *parent_item = configfs_get_config_item(dentry->d_parent);
	struct configfs_subsystem *subsys = to_config_group(parent_item)->cg_subsys;
	if (!parent_item->ci_type) {
		config_item_put(parent_item);
		return -EINVAL;
	}

	int ret;
	do {
		struct dentry *wait = NULL;
		mutex_lock(&configfs_link_mutex);
		spin_lock(&configfs_entry_lock);
		// Checked under the lock that configfs_do_depend_item holds while it searches and counts,
		// so a pin is either seen here or refused because of DROPPING.
		if (sd->dependents) {
			ret = -EBUSY;
		} else {
			ret = configfs_detach_prep(dentry, &wait);
			if (ret)
				configfs_detach_rollback(dentry);
		}
		spin_unlock(&configfs_entry_lock);
		mutex_unlock(&configfs_link_mutex);
		if (ret) {
			if (ret != -EAGAIN) {
				config_item_put(parent_item);
				return ret;
			}
			// A mkdir is attaching into a default group: wait for it to finish.
			inode_lock(d_inode(wait));
			inode_unlock(d_inode(wait));
			// Drops the reference taken in configfs_detach_prep; the whole check then runs again,
			// as the finished mkdir may have left a child.
			dput(wait);
		}
	} while (ret == -EAGAIN);

	struct configfs_unit *unit = sd->unit;
	// Waits for readers of frag_sem to finish. A fatal signal ends the wait, and the removal is
	// called off.
	if (down_write_killable(&unit->frag_sem)) {
		spin_lock(&configfs_entry_lock);
		configfs_detach_rollback(dentry);
		spin_unlock(&configfs_entry_lock);
		config_item_put(parent_item);
		return -EINTR;
	}
	unit->unit_dead = true;
	up_write(&unit->frag_sem);

	// Taken while the dentry is still hashed; once the directory is removed
	// configfs_get_config_item would return NULL.
	struct config_item *item = configfs_get_config_item(dentry);
	config_item_put(parent_item);
	// The owners are read now because the item may be gone by the time the modules are put.
	struct module *subsys_owner = subsys->su_group.cg_item.ci_type->ct_owner;
	struct module *dead_item_owner = item->ci_type ? item->ci_type->ct_owner : NULL;

	if (sd->type_bits & CONFIGFS_ENT_USER_DIR) {
		configfs_detach_group(item);
		mutex_lock(&subsys->su_mutex);
		client_disconnect_notify(item->ci_parent, item);
		struct config_item *parent = item->ci_parent;
		unlink_group(to_config_group(item));
		client_drop_item(parent, item);
		mutex_unlock(&subsys->su_mutex);
	} else {
		configfs_detach_item(item);
		mutex_lock(&subsys->su_mutex);
		struct config_item *parent = item->ci_parent;
		client_disconnect_notify(parent, item);
		// unlink_obj drops the item's reference on its group, so the parent is held across
		// client_drop_item.
		config_item_get(parent);
		unlink_obj(item);
		client_drop_item(parent, item);
		config_item_put(parent);
		mutex_unlock(&subsys->su_mutex);
	}
	// The item goes before the modules, since its last put may call a release function in one of
	// them.
	config_item_put(item);
	module_put(dead_item_owner);
	module_put(subsys_owner);
	return 0;
}

static struct dentry *configfs_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);

const struct inode_operations configfs_dir_inode_operations = {
	.lookup = configfs_lookup,
	.unlink = configfs_unlink,
	.symlink = configfs_symlink,
	.mkdir = configfs_mkdir,
	.rmdir = configfs_rmdir,
	.setattr = configfs_setattr,
};

// No mkdir, rmdir or symlink here: the top level changes through subsystem registration.
const struct inode_operations configfs_root_inode_operations = {
	.lookup = configfs_lookup,
	.setattr = configfs_setattr,
};

static void configfs_init_file(struct inode *inode)
{
	inode->i_size = PAGE_SIZE;
	inode->i_fop = &configfs_file_operations;
}

static void configfs_init_bin_file(struct inode *inode)
{
	inode->i_size = 0;
	inode->i_fop = &configfs_bin_file_operations;
}

static const struct inode_operations configfs_file_inode_operations = {
	.setattr = configfs_setattr,
};

// Searches attributes only. Directories have pinned dentries, so the dcache finds them before the
// VFS asks here; an attribute's dentry and inode are built on demand.
static struct dentry *configfs_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct configfs_entry *parent_sd = (struct configfs_entry *)dentry->d_parent->d_fsdata;
	if (!configfs_dirent_is_ready(parent_sd))
		return (struct dentry *)ERR_PTR(-ENOENT);
	if (dentry->d_name.len > NAME_MAX)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);

	struct configfs_entry *sd;
	list_for_each_entry(sd, &parent_sd->child_list, sibling_link) {
		if (!(sd->type_bits & CONFIGFS_ENT_NOT_PINNED))
			continue;
		if (strcmp((const char *)configfs_get_name(sd), (const char *)dentry->d_name.name))
			continue;
		const struct configfs_attribute *attr = (const struct configfs_attribute *)sd->element;
		umode_t mode = (attr->ca_mode & S_IALLUGO) | S_IFREG;
		// A saved mode (setattr) outlives this inode and comes back with the next one.
		struct inode *inode = configfs_new_inode(mode, sd, dentry->d_sb);
		if (!inode)
			return (struct dentry *)ERR_PTR(-ENOMEM);
		spin_lock(&configfs_entry_lock);
		sd->entry_dentry = dentry;
		spin_unlock(&configfs_entry_lock);
		// The dentry's own reference keeps the entry alive after it leaves the list, for as long
		// as a file is open on it.
		dentry->d_fsdata = configfs_get(sd);
		inode->i_op = &configfs_file_inode_operations;
		if (sd->type_bits & CONFIGFS_ENT_BIN_ATTR)
			configfs_init_bin_file(inode);
		else
			configfs_init_file(inode);
		d_add(dentry, inode);
		return NULL;
	}
	// No match: the negative dentry lets the VFS report -ENOENT or go on to mkdir.
	d_add(dentry, NULL);
	return NULL;
}

// Directory listing: a cursor entry in the children marks the place.
static int configfs_dir_open(struct inode *inode, struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct configfs_entry *parent_sd = (struct configfs_entry *)dentry->d_fsdata;
	inode_lock(d_inode(dentry));
	int err = -ENOENT;
	if (configfs_dirent_is_ready(parent_sd)) {
		// With no element and type 0, walks of the children pass over the cursor. In a directory
		// being dropped this fails and the open returns -ENOENT.
		struct configfs_entry *cursor = configfs_new_dirent(parent_sd, NULL, 0, NULL);
		if (IS_ERR(cursor)) {
			err = (int)PTR_ERR(cursor);
		} else {
			file->private_data = cursor;
			err = 0;
		}
	}
	inode_unlock(d_inode(dentry));
	return err;
}

static int configfs_dir_close(struct inode *inode, struct file *file)
{
	struct configfs_entry *cursor = (struct configfs_entry *)file->private_data;
	inode_lock(d_inode(file->f_path.dentry));
	spin_lock(&configfs_entry_lock);
	list_del_init(&cursor->sibling_link);
	spin_unlock(&configfs_entry_lock);
	inode_unlock(d_inode(file->f_path.dentry));
	configfs_put_unit(cursor->unit);
	// Freed directly because the cursor has only the reference it was made with.
	kmem_cache_free(configfs_dir_cachep, cursor);
	return 0;
}

// The top four bits of the mode are the DT_ value: S_IFDIR, 0040000, gives 4 (DT_DIR) and S_IFREG,
// 0100000, gives 8 (DT_REG).
static unsigned char dt_type(struct configfs_entry *sd) { return (unsigned char)((sd->entry_mode >> 12) & 15); }

// Positions 0 and 1 are the dots; names start at 2. The cursor sits just before the next entry to
// emit, so a listing goes on at the right place even when entries come or go between calls.
static int configfs_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct super_block *sb = dentry->d_sb;
	struct configfs_entry *parent_sd = (struct configfs_entry *)dentry->d_fsdata;
	struct configfs_entry *cursor = (struct configfs_entry *)file->private_data;
	struct list_head *p, *q = &cursor->sibling_link;

	if (!dir_emit_dots(file, ctx))
		return 0;
	spin_lock(&configfs_entry_lock);
	// After a rewind the cursor may stand anywhere, so the start of the names moves it back to the
	// head.
	if (ctx->pos == 2)
		list_move(q, &parent_sd->child_list);
	for (p = q->next; p != &parent_sd->child_list; p = p->next) {
		struct configfs_entry *next = list_entry(p, struct configfs_entry, sibling_link);
		if (!next->element)
			continue;
		// The name stays valid while we list: the parent's lock keeps the entry.
		const char *name = (const char *)configfs_get_name(next);
		int len = (int)strlen(name);
		// Read under the lock, as configfs_d_release may clear it. An attribute not in use has no
		// dentry, so ino stays 0 and iunique supplies a number below.
		struct dentry *d = next->entry_dentry;
		u64 ino = 0;
		if (d && d->d_inode)
			ino = d->d_inode->i_ino;
		// dir_emit can fault on the user's buffer and sleep, so the spinlock is released around
		// it.
		spin_unlock(&configfs_entry_lock);
		if (!ino)
			ino = iunique(sb, 2);
		// A full buffer leaves the cursor before this entry and the position unchanged, so the
		// next call starts with it.
		if (!dir_emit(ctx, name, len, ino, dt_type(next)))
			return 0;
		spin_lock(&configfs_entry_lock);
		// The cursor steps behind the entry just emitted and p becomes the cursor, so p->next is
		// the following entry: "cursor, a, b" turns into "a, cursor, b".
		list_move(q, p);
		p = q;
		ctx->pos++;
	}
	spin_unlock(&configfs_entry_lock);
	return 0;
}

// Sets the position and moves the cursor to match. A negative result, or a whence other than
// SEEK_SET and SEEK_CUR, gives -EINVAL.
static loff_t configfs_dir_lseek(struct file *file, loff_t offset, int whence)
{
	struct dentry *dentry = file->f_path.dentry;
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		return -EINVAL;
	}
	if (offset != file->f_pos) {
		file->f_pos = offset;
		// Below 2 the cursor can stay, because configfs_readdir puts it at the head on reaching
		// position 2.
		if (file->f_pos >= 2) {
			struct configfs_entry *sd = (struct configfs_entry *)dentry->d_fsdata;
			struct configfs_entry *cursor = (struct configfs_entry *)file->private_data;
			// Offset 5 gives n = 3: three entries with an element are passed, other cursors are
			// not counted, and the cursor goes in front of what follows. Past the end p stops at
			// the list head, which puts the cursor last.
			loff_t n = file->f_pos - 2;
			spin_lock(&configfs_entry_lock);
			list_del(&cursor->sibling_link);
			struct list_head *p = sd->child_list.next;
			while (n && p != &sd->child_list) {
				struct configfs_entry *next = list_entry(p, struct configfs_entry, sibling_link);
				if (next->element)
					n--;
				p = p->next;
			}
			list_add_tail(&cursor->sibling_link, p);
			spin_unlock(&configfs_entry_lock);
		}
	}
	return offset;
}

const struct file_operations configfs_dir_operations = {
	.llseek = configfs_dir_lseek,
	.read = generic_read_dir,
	.iterate_shared = configfs_readdir,
	.open = configfs_dir_open,
	.release = configfs_dir_close,
};

// Registration of groups and subsystems from kernel code.
extern "C" int configfs_register_group(struct config_group *parent_group, struct config_group *group)
{
	struct configfs_subsystem *subsys = parent_group->cg_subsys;
	struct configfs_unit *unit = configfs_new_unit();
	if (!unit)
		return -ENOMEM;
	// su_mutex is released before the inode lock is taken, since mkdir nests them the other way
	// round: inode lock outside, su_mutex inside.
	mutex_lock(&subsys->su_mutex);
	link_group(parent_group, group);
	mutex_unlock(&subsys->su_mutex);

	struct dentry *parent = parent_group->cg_item.ci_dentry;
	inode_lock_nested(d_inode(parent), I_MUTEX_PARENT);
	int ret = create_default_group(parent_group, group, unit);
	if (ret)
		goto err_out;
	spin_lock(&configfs_entry_lock);
	configfs_dir_set_ready((struct configfs_entry *)group->cg_item.ci_dentry->d_fsdata);
	spin_unlock(&configfs_entry_lock);
	inode_unlock(d_inode(parent));
	// Drops the maker's reference; the entries hold their own.
	configfs_put_unit(unit);
	return 0;
err_out:
	inode_unlock(d_inode(parent));
	mutex_lock(&subsys->su_mutex);
	// create_default_group has already removed the directory, so only the links are left to undo.
	unlink_group(group);
	mutex_unlock(&subsys->su_mutex);
	configfs_put_unit(unit);
	return ret;
}
EXPORT_SYMBOL(configfs_register_group);

// Taking frag_sem for writing waits for its readers; later ones find unit_dead set. Unlike rmdir
// this wait cannot be interrupted, as unregistering has no way to report failure.
static void configfs_kill_unit(struct configfs_entry *sd)
{
	struct configfs_unit *unit = sd->unit;
	if (unit) {
		down_write(&unit->frag_sem);
		unit->unit_dead = true;
		up_write(&unit->frag_sem);
	}
}

// Takes a registered group and its subtree out of the tree. Messages only for subsystems.
static void configfs_remove_registered(struct config_group *group, bool is_subsys)
{
	struct dentry *dentry = group->cg_item.ci_dentry;
	struct dentry *parent = group->cg_item.ci_parent->ci_dentry;
	struct configfs_entry *sd = (struct configfs_entry *)dentry->d_fsdata;
	// Done before the directories are locked, so the wait for readers does not hold up the tree.
	configfs_kill_unit(sd);

	inode_lock_nested(d_inode(parent), I_MUTEX_PARENT);
	inode_lock_nested(d_inode(dentry), I_MUTEX_CHILD);
	mutex_lock(&configfs_link_mutex);
	spin_lock(&configfs_entry_lock);
	// The result only decides the message. The DROPPING marks stay, since removal goes ahead
	// either way.
	if (configfs_detach_prep(dentry, NULL) && is_subsys)
		pr_err("configfs: Tried to unregister non-empty subsystem!\n");
	spin_unlock(&configfs_entry_lock);
	mutex_unlock(&configfs_link_mutex);
	configfs_detach_group(&group->cg_item);
	d_inode(dentry)->i_flags |= S_DEAD;
	dont_mount(dentry);
	d_drop(dentry);
	fsnotify_rmdir(d_inode(parent), dentry);
	inode_unlock(d_inode(dentry));
	inode_unlock(d_inode(parent));
	// The reference kept from d_alloc_name; the pin went in configfs_detach_group.
	dput(dentry);
}

extern "C" void configfs_unregister_group(struct config_group *group)
{
	// Read first, because unlink_group sets cg_subsys to NULL.
	struct configfs_subsystem *subsys = group->cg_subsys;
	configfs_remove_registered(group, false);
	mutex_lock(&subsys->su_mutex);
	unlink_group(group);
	mutex_unlock(&subsys->su_mutex);
}
EXPORT_SYMBOL(configfs_unregister_group);

// Allocates a group, registers it and returns it, or an error pointer. It must be given back with
// configfs_unregister_default_group, which frees it.
extern "C" struct config_group *configfs_register_default_group(struct config_group *parent_group, const char *name,
								const struct config_item_type *item_type)
{
	struct config_group *group = (struct config_group *)kzalloc(sizeof(*group), GFP_KERNEL);
	if (!group)
		return (struct config_group *)ERR_PTR(-ENOMEM);
	config_group_init_type_name(group, name, item_type);
	int ret = configfs_register_group(parent_group, group);
	if (ret) {
		kfree(group);
		return (struct config_group *)ERR_PTR(ret);
	}
	return group;
}
EXPORT_SYMBOL(configfs_register_default_group);

extern "C" void configfs_unregister_default_group(struct config_group *group)
{
	configfs_unregister_group(group);
	kfree(group);
}
EXPORT_SYMBOL(configfs_unregister_default_group);

// The same steps as configfs_register_group, but under the root, with configfs_subsys_mutex in
// place of su_mutex.
extern "C" int configfs_register_subsystem(struct configfs_subsystem *subsys)
{
	struct config_group *group = &subsys->su_group;
	struct configfs_unit *unit = configfs_new_unit();
	if (!unit)
		return -ENOMEM;
	// On success this pin lasts until configfs_unregister_subsystem; a failure below gives it
	// back.
	int err = configfs_mount_pin();
	if (err) {
		configfs_put_unit(unit);
		return err;
	}
	if (!group->cg_item.ci_name)
		group->cg_item.ci_name = group->cg_item.ci_namebuf;

	struct config_group *root = &configfs_top_group;
	mutex_lock(&configfs_subsys_mutex);
	link_group(root, group);
	mutex_unlock(&configfs_subsys_mutex);

	struct dentry *root_d = root->cg_item.ci_dentry;
	inode_lock_nested(d_inode(root_d), I_MUTEX_PARENT);
	err = -ENOMEM;
	struct dentry *dentry = d_alloc_name(root_d, group->cg_item.ci_name);
	if (dentry) {
		d_add(dentry, NULL);
		err = configfs_attach_group(&root->cg_item, &group->cg_item, dentry, unit);
		if (err) {
			d_drop(dentry);
			dput(dentry);
		} else {
			spin_lock(&configfs_entry_lock);
			configfs_dir_set_ready((struct configfs_entry *)dentry->d_fsdata);
			spin_unlock(&configfs_entry_lock);
		}
	}
	inode_unlock(d_inode(root_d));
	if (err) {
		mutex_lock(&configfs_subsys_mutex);
		unlink_group(group);
		mutex_unlock(&configfs_subsys_mutex);
		configfs_mount_unpin();
	}
	configfs_put_unit(unit);
	return err;
}
EXPORT_SYMBOL(configfs_register_subsystem);

extern "C" void configfs_unregister_subsystem(struct configfs_subsystem *subsys)
{
	struct config_group *group = &subsys->su_group;
	struct dentry *dentry = group->cg_item.ci_dentry;
	struct dentry *root = configfs_top_group.cg_item.ci_dentry;
	// Catches a subsystem that was never attached, or a group that sits elsewhere in the tree,
	// before anything is taken apart.
	if (!dentry || dentry->d_parent != root) {
		pr_err("configfs: Tried to unregister non-subsystem!\n");
		return;
	}
	configfs_remove_registered(group, true);
	mutex_lock(&configfs_subsys_mutex);
	unlink_group(group);
	mutex_unlock(&configfs_subsys_mutex);
	configfs_mount_unpin();
}
EXPORT_SYMBOL(configfs_unregister_subsystem);

// Pins against removal. The search descends only into directories that are neither being
// dropped nor being created.
static int configfs_depend_prep(struct dentry *origin, struct config_item *target)
{
	struct configfs_entry *sd = (struct configfs_entry *)origin->d_fsdata;
	// The search only compares target and does not read it, so an item no longer in the tree
	// yields -ENOENT here.
	if (sd->element == target)
		return 0;
	struct configfs_entry *child;
	list_for_each_entry(child, &sd->child_list, sibling_link) {
		if ((child->type_bits & CONFIGFS_ENT_DIR) &&
		    !(child->type_bits & (CONFIGFS_ENT_DROPPING | CONFIGFS_ENT_CREATING))) {
			if (!configfs_depend_prep(child->entry_dentry, target))
				return 0;
		}
	}
	return -ENOENT;
}

static int configfs_do_depend_item(struct dentry *subsys_dentry, struct config_item *target)
{
	// Search and count share one hold of the lock. If rmdir marked the entry first, the search
	// does not enter it; if the count rises first, rmdir sees it and returns -EBUSY.
	spin_lock(&configfs_entry_lock);
	int ret = configfs_depend_prep(subsys_dentry, target);
	if (!ret) {
		struct configfs_entry *p = (struct configfs_entry *)target->ci_dentry->d_fsdata;
		p->dependents += 1;
	}
	spin_unlock(&configfs_entry_lock);
	return ret;
}

// Callers hold the root's inode lock, which keeps subsystem directories from coming or going.
static struct configfs_entry *configfs_find_subsys_dentry(struct configfs_entry *root_sd,
							  struct config_item *subsys_item)
{
	struct configfs_entry *p;
	list_for_each_entry(p, &root_sd->child_list, sibling_link) {
		if ((p->type_bits & CONFIGFS_ENT_DIR) && p->element == subsys_item)
			return p;
	}
	return NULL;
}

// Keeps rmdir from removing target until configfs_undepend_item. The caller must not already hold
// the root's inode lock, which is taken here. The mount is pinned for the search only; afterwards
// the count protects target.
extern "C" int configfs_depend_item(struct configfs_subsystem *subsys, struct config_item *target)
{
	int ret = configfs_mount_pin();
	if (ret)
		return ret;
	struct inode *root_inode = d_inode(configfs_top_group.cg_item.ci_dentry);
	inode_lock(root_inode);
	struct configfs_entry *subsys_sd = configfs_find_subsys_dentry(&configfs_top_entry, &subsys->su_group.cg_item);
	if (!subsys_sd)
		ret = -ENOENT;
	else
		ret = configfs_do_depend_item(subsys_sd->entry_dentry, target);
	inode_unlock(root_inode);
	configfs_mount_unpin();
	return ret;
}
EXPORT_SYMBOL(configfs_depend_item);

// Gives back one pin. Each call must match one successful configfs_depend_item, as ci_dentry is
// followed without a search and relies on the pin to stay valid.
extern "C" void configfs_undepend_item(struct config_item *target)
{
	spin_lock(&configfs_entry_lock);
	struct configfs_entry *sd = (struct configfs_entry *)target->ci_dentry->d_fsdata;
	WARN_ON(sd->dependents == 0);
	sd->dependents -= 1;
	spin_unlock(&configfs_entry_lock);
}
EXPORT_SYMBOL(configfs_undepend_item);

// Takes the root's inode lock only when target belongs to a subsystem other than the caller's;
// otherwise the spinlock is enough.
extern "C" int configfs_depend_item_unlocked(struct configfs_subsystem *caller_subsys, struct config_item *target)
{
	struct config_group *root = &configfs_top_group;
	if (configfs_is_root(target))
		return -EINVAL;
	struct configfs_subsystem *target_subsys;
	struct config_item *parent = target->ci_parent;
	// A target directly under the root is a subsystem's own su_group.
	if (configfs_is_root(parent))
		target_subsys = container_of(to_config_group(target), struct configfs_subsystem, su_group);
	else
		target_subsys = to_config_group(parent)->cg_subsys;
	int ret;
	// Another subsystem could be unregistered meanwhile, so the root is locked and the subsystem
	// must still be found under it. The caller's own subsystem must be kept registered by the
	// caller.
	if (target_subsys != caller_subsys) {
		struct inode *root_inode = d_inode(root->cg_item.ci_dentry);
		inode_lock(root_inode);
		struct configfs_entry *subsys_sd =
			configfs_find_subsys_dentry(&configfs_top_entry, &target_subsys->su_group.cg_item);
		if (!subsys_sd)
			ret = -ENOENT;
		else
			ret = configfs_do_depend_item(subsys_sd->entry_dentry, target);
		inode_unlock(root_inode);
		return ret;
	}
	return configfs_do_depend_item(target_subsys->su_group.cg_item.ci_dentry, target);
}
EXPORT_SYMBOL(configfs_depend_item_unlocked);

// Dropping a pin takes just the spinlock, so both variants can share the code.
extern "C" void configfs_undepend_item_unlocked(struct config_item *target) { configfs_undepend_item(target); }
EXPORT_SYMBOL(configfs_undepend_item_unlocked);
