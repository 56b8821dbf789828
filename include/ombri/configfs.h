/* Configfs: the file system through which user space makes and configures kernel objects.
 * A subsystem registers a top-level group; mkdir in a group asks its type for a new item or
 * group, the item type's attributes appear as files, and symlinks between items ask the
 * source's type whether the relation is allowed. */
#ifndef OMBRI_CONFIGFS_H
#define OMBRI_CONFIGFS_H

#include <ombri/kref.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/types.h>

/* Objects take part by embedding a config_item, or a config_group when they hold children, and
   ci_type ties each one to its attributes and callbacks. A group embeds its own item and a
   subsystem embeds its top group, so code handed an inner pointer steps outwards with
   container_of. The item's ci_kref also counts references to the group around it, since
   config_group_get and config_group_put both work through cg_item. Default groups hang from their
   parent on a separate list, default_groups, linked by group_entry. */
struct dentry;
struct module;
struct configfs_item_operations;
struct configfs_group_operations;
struct configfs_attribute;
struct configfs_bin_attribute;
struct configfs_subsystem;

#define CONFIGFS_ITEM_NAME_LEN 20

struct config_item_type {
	struct module *ct_owner;
	const struct configfs_item_operations *ct_item_ops;
	const struct configfs_group_operations *ct_group_ops;
	struct configfs_attribute **ct_attrs;
	struct configfs_bin_attribute **ct_bin_attrs;
};

struct config_item {
	/* Read the name through this pointer, as config_item_name does, not from ci_namebuf: the array
	   holds at most 19 characters and a terminator, and a separate pointer allows a name stored
	   elsewhere. */
	char *ci_name;
	char ci_namebuf[CONFIGFS_ITEM_NAME_LEN];
	struct kref ci_kref;
	struct list_head ci_entry;
	struct config_item *ci_parent;
	struct config_group *ci_group;
	const struct config_item_type *ci_type;
	struct dentry *ci_dentry;
};

struct config_group {
	struct config_item cg_item;
	struct list_head cg_children;
	struct configfs_subsystem *cg_subsys;
	struct list_head default_groups;
	/* This group's link on its parent's default_groups list. There is one link per group, so a
	   group can sit on only one such list at a time. */
	struct list_head group_entry;
};

struct configfs_item_operations {
	void (*release)(struct config_item *item);
	int (*allow_link)(struct config_item *src, struct config_item *target);
	void (*drop_link)(struct config_item *src, struct config_item *target);
};

struct configfs_group_operations {
	struct config_item *(*make_item)(struct config_group *group, const char *name);
	struct config_group *(*make_group)(struct config_group *group, const char *name);
	int (*commit_item)(struct config_item *item);
	void (*disconnect_notify)(struct config_group *group, struct config_item *item);
	void (*drop_item)(struct config_group *group, struct config_item *item);
};

struct configfs_attribute {
	const char *ca_name;
	struct module *ca_owner;
	umode_t ca_mode;
	/* No buffer length is passed, so the callback itself must keep its output within the page; the
	   binary read below is given a size. */
	ssize_t (*show)(struct config_item *item, char *page);
	ssize_t (*store)(struct config_item *item, const char *page, size_t count);
};

struct configfs_bin_attribute {
	struct configfs_attribute cb_attr;
	void *cb_private;
	size_t cb_max_size;
	ssize_t (*read)(struct config_item *item, void *buf, size_t size);
	ssize_t (*write)(struct config_item *item, const void *buf, size_t size);
};

struct configfs_subsystem {
	struct config_group su_group;
	struct mutex su_mutex;
};

__BEGIN_DECLS
void config_item_init_type_name(struct config_item *item, const char *name, const struct config_item_type *type);
void config_group_init_type_name(struct config_group *group, const char *name, const struct config_item_type *type);
void config_group_init(struct config_group *group);
/* The attribute has the compiler check the arguments against fmt. A name that comes from outside
   should be passed as an argument to "%s", or a % in it would be taken as a conversion. */
__attribute__((format(printf, 2, 3))) int config_item_set_name(struct config_item *item, const char *fmt, ...);
struct config_item *config_item_get(struct config_item *item);
struct config_item *config_item_get_unless_zero(struct config_item *item);
void config_item_put(struct config_item *item);
struct config_item *config_group_find_item(struct config_group *group, const char *name);

int configfs_register_subsystem(struct configfs_subsystem *subsys);
void configfs_unregister_subsystem(struct configfs_subsystem *subsys);
int configfs_register_group(struct config_group *parent_group, struct config_group *group);
void configfs_unregister_group(struct config_group *group);
struct config_group *configfs_register_default_group(struct config_group *parent_group, const char *name,
						     const struct config_item_type *item_type);
void configfs_unregister_default_group(struct config_group *group);
void configfs_remove_default_groups(struct config_group *group);

int configfs_depend_item(struct configfs_subsystem *subsys, struct config_item *target);
void configfs_undepend_item(struct config_item *target);
int configfs_depend_item_unlocked(struct configfs_subsystem *caller_subsys, struct config_item *target);
void configfs_undepend_item_unlocked(struct config_item *target);

int configfs_fs_init(void);
__END_DECLS

static inline struct config_group *to_config_group(struct config_item *item)
{
	/* container_of only subtracts an offset and cannot tell a plain item from a group's, so the
	   caller must know that item is some group's cg_item. The explicit test keeps NULL as NULL
	   even if cg_item stops being the first member. */
	return item ? container_of(item, struct config_group, cg_item) : (struct config_group *)NULL;
}
static inline struct config_group *config_group_get(struct config_group *group)
{
	/* The test comes before the member's address is formed. The item handed back is converted
	   again, so callers can take a reference and store the group in one expression. */
	return group ? to_config_group(config_item_get(&group->cg_item)) : (struct config_group *)NULL;
}
/* Gives back a reference taken with config_group_get; there is no NULL test here, unlike in the
   get. */
static inline void config_group_put(struct config_group *group) { config_item_put(&group->cg_item); }
/* Returns the item's own string, not a copy: it is good only while the item stays alive and is not
   renamed. */
static inline char *config_item_name(struct config_item *item) { return item->ci_name; }
static inline void configfs_add_default_group(struct config_group *new_group, struct config_group *group)
{
	/* The new group comes first and the parent second, the reverse of configfs_register_group.
	   This only links at the tail, keeping the order of addition; it takes no lock or reference,
	   and the parent's list head must already be initialised. */
	list_add_tail(&new_group->group_entry, &group->default_groups);
}

#endif
