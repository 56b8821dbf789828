// Configfs items and groups: names kept inline up to 19 characters, reference counting
// with the release at the last reference, and lookup of a group's children by name.
#include <ombri/configfs.h>

#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/kasprintf.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

static void config_item_init(struct config_item *item)
{
	kref_init(&item->ci_kref);
	INIT_LIST_HEAD(&item->ci_entry);
}

extern "C" int config_item_set_name(struct config_item *item, const char *fmt, ...)
{
	char *name = item->ci_namebuf;
	va_list args;
	va_start(args, fmt);
	int need = vsnprintf(item->ci_namebuf, CONFIGFS_ITEM_NAME_LEN, fmt, args);
	va_end(args);
	if (need >= CONFIGFS_ITEM_NAME_LEN) {
		// Too long for the inline buffer: format once more into a string of its own.
		va_start(args, fmt);
		name = kvasprintf(GFP_KERNEL, fmt, args);
		va_end(args);
		if (!name)
			return -EFAULT;
	}
	if (item->ci_name && item->ci_name != item->ci_namebuf)
		kfree(item->ci_name);
	item->ci_name = name;
	return 0;
}
EXPORT_SYMBOL(config_item_set_name);

extern "C" void config_item_init_type_name(struct config_item *item, const char *name, const struct config_item_type *type)
{
	config_item_set_name(item, "%s", name);
	item->ci_type = type;
	config_item_init(item);
}
EXPORT_SYMBOL(config_item_init_type_name);

extern "C" void config_group_init_type_name(struct config_group *group, const char *name, const struct config_item_type *type)
{
	config_item_set_name(&group->cg_item, "%s", name);
	group->cg_item.ci_type = type;
	config_group_init(group);
}
EXPORT_SYMBOL(config_group_init_type_name);

extern "C" void config_group_init(struct config_group *group)
{
	config_item_init(&group->cg_item);
	INIT_LIST_HEAD(&group->cg_children);
	INIT_LIST_HEAD(&group->default_groups);
}
EXPORT_SYMBOL(config_group_init);

extern "C" struct config_item *config_item_get(struct config_item *item)
{
	if (item)
		kref_get(&item->ci_kref);
	return item;
}
EXPORT_SYMBOL(config_item_get);

extern "C" struct config_item *config_item_get_unless_zero(struct config_item *item)
{
	if (item && !refcount_inc_not_zero(&item->ci_kref.refcount))
		item = NULL;
	return item;
}
EXPORT_SYMBOL(config_item_get_unless_zero);

static void config_item_teardown(struct config_item *item)
{
	const struct config_item_type *t = item->ci_type;
	struct config_group *s = item->ci_group;
	struct config_item *parent = item->ci_parent;
	if (item->ci_name != item->ci_namebuf)
		kfree(item->ci_name);
	item->ci_name = NULL;
	if (t && t->ct_item_ops && t->ct_item_ops->release)
		t->ct_item_ops->release(item);
	if (s)
		config_group_put(s);
	if (parent)
		config_item_put(parent);
}

static void config_item_release(struct kref *kref)
{
	config_item_teardown(container_of(kref, struct config_item, ci_kref));
}

extern "C" void config_item_put(struct config_item *item)
{
	if (item)
		kref_put(&item->ci_kref, config_item_release);
}
EXPORT_SYMBOL(config_item_put);

extern "C" struct config_item *config_group_find_item(struct config_group *group, const char *name)
{
	struct config_item *item;
	list_for_each_entry(item, &group->cg_children, ci_entry) {
		if (item->ci_name && !strcmp(item->ci_name, name))
			return config_item_get(item);
	}
	return NULL;
}
EXPORT_SYMBOL(config_group_find_item);
