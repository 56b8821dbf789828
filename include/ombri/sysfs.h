/* Kernel objects as a directory tree: the attribute records that objects hand to the sysfs
 * core, and the core's calls for directories, files, groups and links. An object's type
 * gives the show/store table; groups place attributes in the object's directory or in a
 * named subdirectory of it. */
#ifndef OMBRI_SYSFS_H
#define OMBRI_SYSFS_H

#include <ombri/types.h>
#include <ombri/compiler.h>
#include <ombri/errno.h>

struct kobject;
struct kernfs_node;
struct file;
struct vm_area_struct;

#define SYSFS_MAGIC 0x62656572

/* Asks for a buffer made at open time, so that every read calls show again. */
#define SYSFS_PREALLOC 010000

/* The common part of the richer attribute records, which embed it as a member named attr. A
   callback given a pointer to this part can step back to the enclosing record, provided the
   attribute really was embedded in one of that type. */
struct attribute {
	const char *name;
	umode_t mode;
};

struct bin_attribute {
	struct attribute attr;
	size_t size; /* 0: unbounded */
	void *private_;
	/* Unlike show in sysfs_ops, this is told where to start and how much is wanted, so it can
	   serve content larger than one buffer in pieces. */
	ssize_t (*read)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf,
			loff_t off, size_t count);
	ssize_t (*write)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf,
			 loff_t off, size_t count);
	int (*mmap)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr,
		    struct vm_area_struct *vma);
};

struct attribute_group {
	const char *name; /* NULL: the object's own directory */
	/* Returns a mode rather than yes or no, so the answer can differ in permissions from one
	   object to the next. The index is the attribute's place in attrs; binary attributes have
	   their own callback and are counted separately in bin_attrs. */
	umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int index);
	umode_t (*is_bin_visible)(struct kobject *kobj, struct bin_attribute *attr, int index);
	/* The group holds no count, so the array has to mark its own end with a null pointer. */
	struct attribute **attrs;
	struct bin_attribute **bin_attrs;
};

/* One pair of functions serves all the attributes of an object type, so each must work out from
   attr which value is meant. Only store is given a length; show must keep within the buffer by
   itself, which sysfs_emit helps with. */
struct sysfs_ops {
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

/* The name is turned into a string, so it must be written bare, without quotes. The record being
   initialised needs members attr, show and store, in that order for C++. */
#define __ATTR(_name, _mode, _show, _store) \
	{ .attr = { .name = #_name, .mode = (umode_t)(_mode) }, .show = _show, .store = _store }
/* Passing the name on to __ATTR expands it first if it is itself a macro, while the pasted _show
   name uses the original spelling, so the file name and the function name could then differ. */
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, NULL)
#define __ATTR_WO(_name) __ATTR(_name, 0200, NULL, _name##_store)
/* __ATTR_RW(foo) gives the file name "foo" with mode 0644 and needs foo_show and foo_store to be
   declared before this point. */
#define __ATTR_RW(_name) __ATTR(_name, 0644, _name##_show, _name##_store)

__BEGIN_DECLS
int __must_check sysfs_create_dir_ns(struct kobject *kobj, const void *ns);
void sysfs_remove_dir(struct kobject *kobj);
int __must_check sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns);
int __must_check sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj,
				   const void *new_ns);
int __must_check sysfs_create_mount_point(struct kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name);

int __must_check sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
int __must_check sysfs_create_files(struct kobject *kobj, const struct attribute *const *attr);
int __must_check sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode);
void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
/* The one removal call here that returns a result, so the caller should look at it before going on
   with work that depends on the removal. */
bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *attr);
int __must_check sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr,
					 const char *group);
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group);
/* Keep the node this returns: it is what sysfs_unbreak_active_protection takes to end the break. */
struct kernfs_node *sysfs_break_active_protection(struct kobject *kobj, const struct attribute *attr);
void sysfs_unbreak_active_protection(struct kernfs_node *kn);

int __must_check sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr);

int __must_check sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
int __must_check sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
void sysfs_delete_link(struct kobject *dir, struct kobject *targ, const char *name);
int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *target, const char *old_name,
			 const char *new_name, const void *new_ns);

int __must_check sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
int __must_check sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
int __must_check sysfs_update_groups(struct kobject *kobj, const struct attribute_group **groups);
int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
			    const char *link_name);
void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name);
int __compat_only_sysfs_link_entry_to_kobj(struct kobject *kobj, struct kobject *target_kobj,
					   const char *target_name);

void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);

/* The numbers tell the compiler that the format is argument 2 and its values start at 3, so
   mismatched types are reported at build time. */
__printf(2, 3) int sysfs_emit(char *buf, const char *fmt, ...);
/* Adds text at offset at: after a first call has written 5 characters, passing 5 continues right
   behind them. */
__printf(3, 4) int sysfs_emit_at(char *buf, int at, const char *fmt, ...);

int sysfs_init(void);

/* The node references the sysfs inlines below stand on. */
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
void kernfs_enable_ns(struct kernfs_node *kn);
void kernfs_notify(struct kernfs_node *kn);
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns);
__END_DECLS

/* For callers in atomic context: notify a node looked up earlier. */
static inline void sysfs_notify_dirent(struct kernfs_node *kn)
{
	kernfs_notify(kn);
}
static inline struct kernfs_node *sysfs_get_dirent(struct kernfs_node *parent, const char *name)
{
	/* The lookup takes a reference along with the node, so a caller must give it back with
	   sysfs_put when done. This suits sysfs_notify_dirent: look up once, keep the node, notify as
	   often as needed, then put it. */
	return kernfs_find_and_get_ns(parent, name, NULL);
}

static inline struct kernfs_node *sysfs_get(struct kernfs_node *kn)
{
	kernfs_get(kn);
	/* Handing the node back lets a caller take the reference and store the pointer in one
	   expression. */
	return kn;
}
static inline void sysfs_put(struct kernfs_node *kn)
{
	kernfs_put(kn);
}
static inline void sysfs_enable_ns(struct kernfs_node *kn)
{
	kernfs_enable_ns(kn);
}

static inline int __must_check sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
	/* Uses no namespace tag, and sysfs_remove_file does the same, so the two pair up; a file
	   created with a tag needs sysfs_remove_file_ns with that tag. */
	return sysfs_create_file_ns(kobj, attr, NULL);
}
static inline void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
	sysfs_remove_file_ns(kobj, attr, NULL);
}

#endif
