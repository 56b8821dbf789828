// The configfs super block (one for the whole system), its inodes and their saved
// attributes, the units of registration and mkdir, and start-up.
#include "configfs_internal.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/mount.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/statfs.h>
#include <ombri/sysfs.h>

static struct vfsmount *configfs_mount;
static int configfs_mnt_count;
struct kmem_cache *configfs_dir_cachep;

struct configfs_entry configfs_top_entry = {
	.refs = ATOMIC_INIT(1),
	.sibling_link = LIST_HEAD_INIT(configfs_top_entry.sibling_link),
	.child_list = LIST_HEAD_INIT(configfs_top_entry.child_list),
	.element = &configfs_top_group.cg_item,
	.type_bits = CONFIGFS_ENT_ROOT,
};
struct config_group configfs_top_group;

struct configfs_unit *configfs_new_unit(void)
{
	struct configfs_unit *unit = (struct configfs_unit *)kmalloc(sizeof(*unit), GFP_KERNEL);
	if (unit) {
		atomic_set(&unit->unit_refs, 1);
		init_rwsem(&unit->frag_sem);
		unit->unit_dead = false;
	}
	return unit;
}

void configfs_put_unit(struct configfs_unit *unit)
{
	if (unit && atomic_dec_and_test(&unit->unit_refs))
		kfree(unit);
}

struct configfs_unit *configfs_get_unit(struct configfs_unit *unit)
{
	if (unit)
		atomic_inc(&unit->unit_refs);
	return unit;
}

struct configfs_entry *configfs_get(struct configfs_entry *sd)
{
	if (sd) {
		WARN_ON(!atomic_read(&sd->refs));
		atomic_inc(&sd->refs);
	}
	return sd;
}

void configfs_put(struct configfs_entry *sd)
{
	WARN_ON(!atomic_read(&sd->refs));
	if (!atomic_dec_and_test(&sd->refs))
		return;
	if (sd->type_bits & CONFIGFS_ENT_ROOT)
		return;
	configfs_put_unit(sd->unit);
	kfree(sd->entry_iattr);
	kmem_cache_free(configfs_dir_cachep, sd);
}

static void set_default_inode_attr(struct inode *inode, umode_t mode)
{
	inode->i_mode = mode;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
}

static void set_inode_attr(struct inode *inode, const struct iattr *iattr)
{
	inode->i_mode = iattr->ia_mode;
	inode->i_uid = iattr->ia_uid;
	inode->i_gid = iattr->ia_gid;
	inode->i_atime = iattr->ia_atime;
	inode->i_mtime = iattr->ia_mtime;
	inode->i_ctime = iattr->ia_ctime;
}

int configfs_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct configfs_entry *sd = (struct configfs_entry *)dentry->d_fsdata;
	if (!sd)
		return -EINVAL;
	struct iattr *sd_iattr = sd->entry_iattr;
	if (!sd_iattr) {
		// The first change: what the entry had so far becomes its saved record, which
		// outlives the inode so that an inode made later shows the change too.
		sd_iattr = (struct iattr *)kzalloc(sizeof(*sd_iattr), GFP_KERNEL);
		if (!sd_iattr)
			return -ENOMEM;
		sd_iattr->ia_mode = sd->entry_mode;
		sd_iattr->ia_uid = GLOBAL_ROOT_UID;
		sd_iattr->ia_gid = GLOBAL_ROOT_GID;
		sd_iattr->ia_atime = sd_iattr->ia_mtime = sd_iattr->ia_ctime = current_time(inode);
		sd->entry_iattr = sd_iattr;
	}
	int error = simple_setattr(dentry, iattr);
	if (error)
		return error;
	unsigned int ia_valid = iattr->ia_valid;
	if (ia_valid & ATTR_UID)
		sd_iattr->ia_uid = iattr->ia_uid;
	if (ia_valid & ATTR_GID)
		sd_iattr->ia_gid = iattr->ia_gid;
	if (ia_valid & ATTR_ATIME)
		sd_iattr->ia_atime = iattr->ia_atime;
	if (ia_valid & ATTR_MTIME)
		sd_iattr->ia_mtime = iattr->ia_mtime;
	if (ia_valid & ATTR_CTIME)
		sd_iattr->ia_ctime = iattr->ia_ctime;
	if (ia_valid & ATTR_MODE) {
		umode_t mode = iattr->ia_mode;
		if (!in_group_p(inode->i_gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
			mode &= ~S_ISGID;
		sd_iattr->ia_mode = sd->entry_mode = mode;
	}
	return 0;
}

struct inode *configfs_new_inode(umode_t mode, struct configfs_entry *sd, struct super_block *s)
{
	struct inode *inode = new_inode(s);
	if (!inode)
		return NULL;
	inode->i_ino = get_next_ino();
	if (sd->entry_iattr)
		set_inode_attr(inode, sd->entry_iattr);
	else
		set_default_inode_attr(inode, mode);
	return inode;
}

int configfs_create(struct dentry *dentry, umode_t mode, void (*init)(struct inode *))
{
	if (!dentry)
		return -ENOENT;
	if (d_really_is_positive(dentry))
		return -EEXIST;
	struct configfs_entry *sd = (struct configfs_entry *)dentry->d_fsdata;
	struct inode *inode = configfs_new_inode(mode, sd, dentry->d_sb);
	if (!inode)
		return -ENOMEM;
	struct inode *p_inode = d_inode(dentry->d_parent);
	p_inode->i_mtime = p_inode->i_ctime = current_time(p_inode);
	init(inode);
	if (S_ISDIR(mode) || S_ISLNK(mode)) {
		// Directories and links always have a dentry: it is pinned until removal.
		d_instantiate(dentry, inode);
		dget(dentry);
	} else {
		d_add(dentry, inode);
	}
	return 0;
}

// A link's text lives as long as its inode.
static void configfs_evict_inode(struct inode *inode)
{
	clear_inode(inode);
	if (S_ISLNK(inode->i_mode)) {
		// A lock-free walk may still be reading the text: it goes after a grace period.
		kfree_rcu(container_of(inode->i_link, struct configfs_link_body, text), rcu);
		inode->i_link = NULL;
	}
}

static const struct super_operations configfs_ops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = configfs_evict_inode,
	.statfs = simple_statfs,
};

static int configfs_fill_super(struct super_block *sb, void *data, int silent)
{
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = CONFIGFS_MAGIC;
	sb->s_op = &configfs_ops;
	sb->s_time_gran = 1;

	struct inode *inode = configfs_new_inode(S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO, &configfs_top_entry, sb);
	if (!inode)
		return -ENOMEM;
	inode->i_op = &configfs_root_inode_operations;
	inode->i_fop = &configfs_dir_operations;
	inc_nlink(inode);
	struct dentry *root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	config_group_init(&configfs_top_group);
	configfs_top_group.cg_item.ci_dentry = root;
	root->d_fsdata = &configfs_top_entry;
	sb->s_root = root;
	sb->s_d_op = &configfs_dentry_ops;
	return 0;
}

static struct dentry *configfs_do_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	return mount_single(fs_type, flags, data, configfs_fill_super);
}

struct file_system_type configfs_fs_type = {
	.name = "configfs",
	.mount = configfs_do_mount,
	.kill_sb = kill_litter_super,
};

int configfs_mount_pin(void) { return simple_pin_fs(&configfs_fs_type, &configfs_mount, &configfs_mnt_count); }

void configfs_mount_unpin(void) { simple_release_fs(&configfs_mount, &configfs_mnt_count); }

extern "C" int configfs_fs_init(void)
{
	configfs_dir_cachep = kmem_cache_create("configfs_dir_cache", sizeof(struct configfs_entry), 0, 0, NULL);
	if (!configfs_dir_cachep)
		return -ENOMEM;
	int err = sysfs_create_mount_point(kernel_kobj, "config");
	if (err) {
		kmem_cache_destroy(configfs_dir_cachep);
		configfs_dir_cachep = NULL;
		return err;
	}
	err = register_filesystem(&configfs_fs_type);
	if (err) {
		pr_err("configfs: Unable to register filesystem!\n");
		sysfs_remove_mount_point(kernel_kobj, "config");
		kmem_cache_destroy(configfs_dir_cachep);
		configfs_dir_cachep = NULL;
	}
	return err;
}

// In the core level's second half, once the "kernel" directory of sysfs exists.
core_initcall_sync(configfs_fs_init);
