// Configfs's own tree of entries beside the VFS dentries, the units that one registration
// or mkdir makes, and what the files, links and the mount share.
#pragma once

#include <asm/page.h>
#include <ombri/atomic.h>
#include <ombri/configfs.h>
#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/list.h>
#include <ombri/rcupdate.h>
#include <ombri/rwsem.h>
#include <ombri/spinlock.h>

// One write to unit_dead marks a directory and the default groups created with it at once, since
// their entries share one unit.
struct configfs_unit {
	atomic_t unit_refs;
	// Writers set unit_dead under this, so a reader holding it sees the flag stay as it is until
	// it lets go.
	struct rw_semaphore frag_sem;
	bool unit_dead;
};

struct configfs_entry {
	// Starts at 1 for the parent's list; configfs_make_dirent and configfs_lookup take one more
	// for the dentry's d_fsdata.
	atomic_t refs;
	// Pins from configfs_depend_item, under configfs_entry_lock; rmdir of the entry fails with
	// -EBUSY while it is not zero.
	int dependents;
	struct list_head sibling_link;
	struct list_head child_list;
	int link_list;
	// A directory's config_item, an attribute's description, or for a link the entry it points at.
	// NULL marks a listing cursor, which must be skipped before asking for a name.
	void *element;
	int type_bits;
	umode_t entry_mode;
	// Pinned for a directory; for an attribute it is set by lookup and goes back to NULL when the
	// dentry is released.
	struct dentry *entry_dentry;
	struct iattr *entry_iattr;
	struct configfs_unit *unit;
};

#define CONFIGFS_ENT_ROOT 0x0001
#define CONFIGFS_ENT_DIR 0x0002
#define CONFIGFS_ENT_ATTR 0x0004
#define CONFIGFS_ENT_BIN_ATTR 0x0008
#define CONFIGFS_ENT_LINK 0x0020
#define CONFIGFS_ENT_USER_DIR 0x0040
#define CONFIGFS_ENT_DEFAULT 0x0080
#define CONFIGFS_ENT_DROPPING 0x0100
#define CONFIGFS_ENT_IN_MKDIR 0x0200
// A default group being built has DIR, USER_DIR, DEFAULT and CREATING, 0x04C2; clearing CREATING
// leaves 0x00C2 and opens it to lookup, mkdir and listing.
#define CONFIGFS_ENT_CREATING 0x0400
#define CONFIGFS_ENT_NOT_PINNED (CONFIGFS_ENT_ATTR | CONFIGFS_ENT_BIN_ATTR)

#define CONFIGFS_MAGIC 0x62656570

// A link's text, kept by its inode.
struct configfs_link_body {
	struct rcu_head rcu;
	char text[PAGE_SIZE];
};

extern spinlock_t configfs_entry_lock;
extern struct mutex configfs_link_mutex;
extern struct configfs_entry configfs_top_entry;
extern struct config_group configfs_top_group;
extern struct kmem_cache *configfs_dir_cachep;
extern struct file_system_type configfs_fs_type;

extern const struct file_operations configfs_dir_operations;
extern const struct file_operations configfs_file_operations;
extern const struct file_operations configfs_bin_file_operations;
extern const struct inode_operations configfs_dir_inode_operations;
extern const struct inode_operations configfs_root_inode_operations;
extern const struct inode_operations configfs_symlink_inode_operations;
extern const struct dentry_operations configfs_dentry_ops;

struct configfs_unit *configfs_new_unit(void);
void configfs_put_unit(struct configfs_unit *unit);
struct configfs_unit *configfs_get_unit(struct configfs_unit *unit);

int configfs_mount_pin(void);
void configfs_mount_unpin(void);

struct inode *configfs_new_inode(umode_t mode, struct configfs_entry *sd, struct super_block *s);
int configfs_create(struct dentry *dentry, umode_t mode, void (*init)(struct inode *));
int configfs_setattr(struct dentry *dentry, struct iattr *iattr);
const unsigned char *configfs_get_name(struct configfs_entry *sd);
void configfs_drop_dentry(struct configfs_entry *sd, struct dentry *parent);

int configfs_make_dirent(struct configfs_entry *parent_sd, struct dentry *dentry, void *element, umode_t mode,
			 int type, struct configfs_unit *unit);
int configfs_dirent_is_ready(struct configfs_entry *sd);
void configfs_remove_dirent(struct dentry *dentry);
void configfs_hash_and_remove(struct dentry *dir, const char *name);

int configfs_create_file(struct config_item *item, const struct configfs_attribute *attr);
int configfs_create_bin_file(struct config_item *item, const struct configfs_bin_attribute *bin_attr);

int configfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname);
int configfs_unlink(struct inode *dir, struct dentry *dentry);

struct configfs_entry *configfs_get(struct configfs_entry *sd);
void configfs_put(struct configfs_entry *sd);

static inline struct config_item *to_item(struct dentry *dentry)
{
	struct configfs_entry *sd = (struct configfs_entry *)dentry->d_fsdata;
	return (struct config_item *)sd->element;
}

// Returns the item with a reference the caller must put, or NULL once the dentry is unhashed.
// d_lock keeps the dentry from being unhashed between the test and the reference.
static inline struct config_item *configfs_get_config_item(struct dentry *dentry)
{
	struct config_item *item = NULL;
	spin_lock(&dentry->d_lock);
	if (!d_unhashed(dentry)) {
		struct configfs_entry *sd = (struct configfs_entry *)dentry->d_fsdata;
		// A link's element is the target's entry, so the item is one step further.
		if (sd->type_bits & CONFIGFS_ENT_LINK)
			item = config_item_get((struct config_item *)((struct configfs_entry *)sd->element)->element);
		else
			item = config_item_get((struct config_item *)sd->element);
	}
	spin_unlock(&dentry->d_lock);
	return item;
}

static inline bool configfs_is_root(struct config_item *item) { return item == &configfs_top_group.cg_item; }
