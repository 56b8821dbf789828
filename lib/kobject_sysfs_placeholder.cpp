// PLACEHOLDER until the kernfs-based sysfs lands (that work deletes this file and serves
// these calls from fs/sysfs/): the tree of names that objects and their attributes occupy,
// with the reference counts of its nodes. No file system shows it and no file can be opened,
// read or written; what it keeps is what the object code relies on: one name per directory
// (and namespace tag), directories under their parents, and removal of a directory with
// everything in it.
#include <ombri/kobject.h>

#include <ombri/bug.h>
#include <ombri/mm.h>
#include <ombri/sprintf.h>
#include <ombri/mutex.h>
#include <ombri/slab.h>
#include <ombri/string.h>

struct kernfs_node {
	struct kernfs_node *parent;
	struct list_head children;
	struct list_head sibling;
	const char *name;
	// Stays NULL unless the parent separates its children by namespace.
	const void *ns;
	// One for being in the tree, one for each child node, and one for each kernfs_get not yet put.
	int count;
	bool dir;
	bool ns_enabled;
	// Cleared on removal. References can keep a node allocated after that, but add_node accepts no
	// new children under it.
	bool linked;
};

// Held wherever nodes are linked, unlinked, renamed or counted.
static DEFINE_MUTEX(names_mutex);
// The initial count has no matching put, so balanced puts by children never bring this static node
// to the kfree in put_locked.
static struct kernfs_node names_root = {
	.parent = NULL,
	.children = LIST_HEAD_INIT(names_root.children),
	.sibling = LIST_HEAD_INIT(names_root.sibling),
	.name = "",
	.ns = NULL,
	.count = 1,
	.dir = true,
	.ns_enabled = false,
	.linked = true,
};

// Tags are compared only where the parent has them enabled; there, two children may share a name
// under different tags. Call with names_mutex held.
static struct kernfs_node *find_child(struct kernfs_node *parent, const char *name, const void *ns)
{
	struct kernfs_node *kn;
	list_for_each_entry(kn, &parent->children, sibling) {
		if (!strcmp(kn->name, name) && (!parent->ns_enabled || kn->ns == ns))
			return kn;
	}
	return NULL;
}

void kernfs_get(struct kernfs_node *kn)
{
	if (!kn)
		return;
	mutex_guard guard(&names_mutex);
	kn->count++;
}

// Freeing a node gives up its reference on the parent, which may free the parent in turn, so the
// loop climbs until a count stays above zero. Call with names_mutex held.
static void put_locked(struct kernfs_node *kn)
{
	while (kn && --kn->count == 0) {
		struct kernfs_node *parent = kn->parent;
		kfree_const(kn->name);
		kfree(kn);
		kn = parent;
	}
}

// Takes the mutex itself, so code already holding it uses put_locked instead.
void kernfs_put(struct kernfs_node *kn)
{
	if (!kn)
		return;
	mutex_guard guard(&names_mutex);
	put_locked(kn);
}

void kernfs_enable_ns(struct kernfs_node *kn)
{
	mutex_guard guard(&names_mutex);
	// Children added earlier were stored with a NULL tag and would no longer be found by their
	// own.
	WARN_ON(!kn->dir || !list_empty(&kn->children));
	kn->ns_enabled = true;
}

// A new node holds its parent; the tree holds the node until it is removed.
static int add_node(struct kernfs_node *parent, const char *name, bool dir, const void *ns,
		    struct kernfs_node **out)
{
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(kzalloc(sizeof(*kn), GFP_KERNEL));
	if (!kn)
		return -ENOMEM;
	kn->name = kstrdup_const(name, GFP_KERNEL);
	if (!kn->name) {
		kfree(kn);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&kn->children);
	kn->dir = dir;
	kn->ns = parent->ns_enabled ? ns : NULL;
	kn->count = 1;

	mutex_guard guard(&names_mutex);
	// The check and the insertion share one hold of the mutex, so two callers adding the same name
	// cannot both succeed. A removed parent gives -ENOENT, a taken name -EEXIST.
	if (!parent->linked || find_child(parent, name, kn->ns)) {
		int err = parent->linked ? -EEXIST : -ENOENT;
		kfree_const(kn->name);
		kfree(kn);
		return err;
	}
	kn->parent = parent;
	// Keeps the parent allocated until this node is freed, even if the parent is removed first.
	parent->count++;
	kn->linked = true;
	list_add_tail(&kn->sibling, &parent->children);
	if (out)
		*out = kn;
	return 0;
}

// Children go before their directory. Each recursive call unlinks the first child, so the loop
// ends with an empty list. Call with names_mutex held.
static void remove_locked(struct kernfs_node *kn)
{
	if (!kn || !kn->linked)
		return;
	while (!list_empty(&kn->children))
		remove_locked(list_first_entry(&kn->children, struct kernfs_node, sibling));
	kn->linked = false;
	list_del_init(&kn->sibling);
	// Drops only the tree's reference; the node stays allocated while others remain, such as the
	// one taken in create_dir.
	put_locked(kn);
}

static void remove_by_name(struct kernfs_node *parent, const char *name, const void *ns)
{
	if (!parent)
		return;
	mutex_guard guard(&names_mutex);
	// A name that is not there is no error: find_child gives NULL and remove_locked ignores it.
	remove_locked(find_child(parent, name, ns));
}

// No parent object means the root. A parent object without a directory gives NULL, which callers
// turn into -ENOENT.
static struct kernfs_node *parent_dir(struct kobject *parent)
{
	return parent ? parent->sd : &names_root;
}

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	if (WARN_ON(!kobj))
		return -EINVAL;
	struct kernfs_node *parent = parent_dir(kobj->parent);
	if (!parent)
		return -ENOENT;
	return add_node(parent, kobject_name(kobj), true, ns, &kobj->sd);
}

void sysfs_remove_dir(struct kobject *kobj)
{
	struct kernfs_node *kn = kobj->sd;
	// Cleared first, so a second call finds nothing to remove.
	kobj->sd = NULL;
	if (!kn)
		return;
	mutex_guard guard(&names_mutex);
	remove_locked(kn);
}

// Renaming and moving keep the node: only its name or parent changes, after the duplicate
// check at the destination.
static int relink(struct kobject *kobj, struct kernfs_node *new_parent, const char *new_name, const void *ns)
{
	struct kernfs_node *kn = kobj->sd;
	if (!kn || !new_parent)
		return -ENOENT;
	const char *name = kstrdup_const(new_name, GFP_KERNEL);
	if (!name)
		return -ENOMEM;

	mutex_guard guard(&names_mutex);
	const void *tag = new_parent->ns_enabled ? ns : NULL;
	struct kernfs_node *clash = find_child(new_parent, name, tag);
	// Finding the node itself is no clash, so renaming to the current name succeeds.
	if (clash && clash != kn) {
		kfree_const(name);
		return -EEXIST;
	}
	struct kernfs_node *old_parent = kn->parent;
	list_move_tail(&kn->sibling, &new_parent->children);
	kn->parent = new_parent;
	// Counted before the old parent is put: in a rename both are the same node, and its count must
	// not touch zero in between.
	new_parent->count++;
	put_locked(old_parent);
	kfree_const(kn->name);
	kn->name = name;
	kn->ns = tag;
	return 0;
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
	// A rename is a relink under the same parent. An object without a directory ends in -ENOENT.
	return relink(kobj, kobj->sd ? kobj->sd->parent : NULL, new_name, new_ns);
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns)
{
	return relink(kobj, parent_dir(new_parent_kobj), kobject_name(kobj), new_ns);
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	return add_node(kobj->sd, attr->name, false, ns, NULL);
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	remove_by_name(kobj->sd, attr->name, ns);
}

// Either array may be missing, and each ends at a NULL entry. Files that is_visible kept from
// being created are simply not found.
static void remove_group_files(struct kernfs_node *dir, const struct attribute_group *grp)
{
	for (struct attribute *const *attr = grp->attrs; attr && *attr; attr++)
		remove_by_name(dir, (*attr)->name, NULL);
	for (struct bin_attribute *const *bin = grp->bin_attrs; bin && *bin; bin++)
		remove_by_name(dir, (*bin)->attr.name, NULL);
}

static int create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	if (WARN_ON(!kobj || !kobj->sd) || (!grp->attrs && !grp->bin_attrs))
		return -EINVAL;
	// An unnamed group puts its files straight into the object's directory; a named one gets a
	// subdirectory, and dir is redirected to it.
	struct kernfs_node *dir = kobj->sd;
	if (grp->name) {
		int err = add_node(kobj->sd, grp->name, true, NULL, &dir);
		if (err)
			return err;
	}
	int err = 0;
	// A visibility callback returning 0 skips its file. The test of err ends this loop and the
	// next at the first failure.
	for (int i = 0; !err && grp->attrs && grp->attrs[i]; i++) {
		if (!grp->is_visible || grp->is_visible(kobj, grp->attrs[i], i))
			err = add_node(dir, grp->attrs[i]->name, false, NULL, NULL);
	}
	for (int i = 0; !err && grp->bin_attrs && grp->bin_attrs[i]; i++) {
		if (!grp->is_bin_visible || grp->is_bin_visible(kobj, grp->bin_attrs[i], i))
			err = add_node(dir, grp->bin_attrs[i]->attr.name, false, NULL, NULL);
	}
	if (err) {
		// Removing the subdirectory takes along whatever files were already made in it.
		if (grp->name)
			remove_by_name(kobj->sd, grp->name, NULL);
		else
			remove_group_files(dir, grp);
	}
	return err;
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return create_group(kobj, grp);
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	if (grp->name)
		remove_by_name(kobj->sd, grp->name, NULL);
	else
		remove_group_files(kobj->sd, grp);
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	for (int i = 0; groups && groups[i]; i++) {
		int err = create_group(kobj, groups[i]);
		if (err) {
			// create_group has cleaned up after the failed group, so only the earlier ones are
			// undone, newest first: a failure at index 2 removes 1, then 0.
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			return err;
		}
	}
	return 0;
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	for (int i = 0; groups && groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	return add_node(kobj->sd, attr->attr.name, false, NULL, NULL);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	remove_by_name(kobj->sd, attr->attr.name, NULL);
}

// Show functions format into the page they are handed; anything else is a caller's bug.
int sysfs_emit(char *buf, const char *fmt, ...)
{
	// buf must be the start of a page, because PAGE_SIZE is taken as the room available.
	if (WARN(!buf || offset_in_page(buf), "invalid sysfs_emit: buf:%p\n", buf))
		return 0;
	va_list args;
	va_start(args, fmt);
	// vscnprintf returns what was actually stored, without the NUL, so the result is at most
	// PAGE_SIZE - 1 even when the text was cut.
	int len = vscnprintf(buf, PAGE_SIZE, fmt, args);
	va_end(args);
	return len;
}

// Returns only the length added at this position, so callers sum the results to get the next one.
// With a page of 4096 bytes and at 4000, there is room for 95 characters and the NUL.
int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	if (WARN(!buf || offset_in_page(buf) || at < 0 || at >= (int)PAGE_SIZE,
		 "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;
	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf + at, PAGE_SIZE - (size_t)at, fmt, args);
	va_end(args);
	return len;
}
