// Links between items: made by symlink inside an item whose type allows the relation, the
// text a relative path from the link's directory up to the configfs root and down to the
// target; unlink tells the source's type before the target's link count falls.
#include "configfs_internal.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/slab.h>
#include <ombri/string.h>

static int item_depth(struct config_item *item)
{
	struct config_item *p = item;
	int depth = 0;
	do {
		depth++;
		p = p->ci_parent;
	} while (p && !configfs_is_root(p));
	return depth;
}

// Bytes of the names from below the root down to the item, joined by '/'.
static size_t item_path_length(struct config_item *item)
{
	size_t length = 0;
	for (struct config_item *p = item; p && !configfs_is_root(p); p = p->ci_parent)
		length += strlen(config_item_name(p)) + (length ? 1 : 0);
	return length;
}

// "../" for each level from the link's item up to the root, then the target's names; the
// text and its NUL must fit the page.
static int configfs_get_target_path(struct config_item *item, struct config_item *target, char *path)
{
	size_t depth = (size_t)item_depth(item);
	size_t names = item_path_length(target);
	size_t size = depth * 3 + names;
	if (size + 1 > PAGE_SIZE)
		return -ENAMETOOLONG;
	for (size_t i = 0; i < depth; i++)
		memcpy(path + 3 * i, "../", 3);
	size_t end = size;
	path[end] = '\0';
	for (struct config_item *p = target; p && !configfs_is_root(p); p = p->ci_parent) {
		size_t cur = strlen(config_item_name(p));
		end -= cur;
		memcpy(path + end, config_item_name(p), cur);
		if (end > depth * 3)
			path[--end] = '/';
	}
	return 0;
}

static void configfs_init_link(struct inode *inode) { inode->i_op = &configfs_symlink_inode_operations; }

static int create_link(struct config_item *parent_item, struct config_item *item, struct dentry *dentry)
{
	struct configfs_entry *target_sd = (struct configfs_entry *)item->ci_dentry->d_fsdata;
	struct configfs_entry *sd = (struct configfs_entry *)dentry->d_parent->d_fsdata;
	spin_lock(&configfs_entry_lock);
	if (target_sd->type_bits & (CONFIGFS_ENT_DROPPING | CONFIGFS_ENT_CREATING)) {
		spin_unlock(&configfs_entry_lock);
		return -ENOENT;
	}
	spin_unlock(&configfs_entry_lock);

	struct configfs_link_body *body = (struct configfs_link_body *)kzalloc(sizeof(*body), GFP_KERNEL);
	if (!body)
		return -ENOMEM;
	spin_lock(&configfs_entry_lock);
	target_sd->link_list++;
	spin_unlock(&configfs_entry_lock);
	int ret = configfs_get_target_path(parent_item, item, body->text);
	if (!ret) {
		// The link entry holds the target's entry until unlink.
		ret = configfs_make_dirent(sd, dentry, configfs_get(target_sd), S_IFLNK | S_IRWXUGO, CONFIGFS_ENT_LINK,
					   sd->unit);
		if (ret)
			configfs_put(target_sd);
	}
	if (!ret) {
		ret = configfs_create(dentry, S_IFLNK | S_IRWXUGO, configfs_init_link);
		if (!ret) {
			d_inode(dentry)->i_link = body->text;
			return 0;
		}
		configfs_remove_dirent(dentry);
		configfs_put(target_sd);
	}
	spin_lock(&configfs_entry_lock);
	target_sd->link_list--;
	spin_unlock(&configfs_entry_lock);
	kfree(body);
	return ret;
}

int configfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct configfs_entry *sd = (struct configfs_entry *)dentry->d_parent->d_fsdata;
	if (!configfs_dirent_is_ready(sd))
		return -ENOENT;
	struct config_item *parent_item = configfs_get_config_item(dentry->d_parent);
	const struct config_item_type *type = parent_item->ci_type;
	int ret = -EPERM;
	if (!type || !type->ct_item_ops || !type->ct_item_ops->allow_link)
		goto out_put;

	{
		// Resolving the target may walk back into configfs: not with our directory locked.
		inode_unlock(dir);
		struct path path;
		ret = kern_path(symname, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &path);
		inode_lock(dir);
		if (ret)
			goto out_put;
		struct config_item *target_item = NULL;
		if (path.dentry->d_sb != dentry->d_sb) {
			ret = -EPERM;
			goto out_path;
		}
		target_item = configfs_get_config_item(path.dentry);
		if (!target_item) {
			ret = -ENOENT;
			goto out_path;
		}
		if (d_really_is_positive(dentry) || d_unhashed(dentry)) {
			ret = -EEXIST;
		} else {
			ret = inode_permission(dir, MAY_WRITE | MAY_EXEC);
			if (!ret)
				ret = type->ct_item_ops->allow_link(parent_item, target_item);
			if (!ret) {
				mutex_lock(&configfs_link_mutex);
				ret = create_link(parent_item, target_item, dentry);
				mutex_unlock(&configfs_link_mutex);
				if (ret && type->ct_item_ops->drop_link)
					type->ct_item_ops->drop_link(parent_item, target_item);
			}
		}
		config_item_put(target_item);
	out_path:
		path_put(&path);
	}
out_put:
	config_item_put(parent_item);
	return ret;
}

int configfs_unlink(struct inode *dir, struct dentry *dentry)
{
	struct configfs_entry *sd = (struct configfs_entry *)dentry->d_fsdata;
	if (!(sd->type_bits & CONFIGFS_ENT_LINK))
		return -EPERM;
	struct config_item *parent_item = configfs_get_config_item(dentry->d_parent);
	const struct config_item_type *type = parent_item->ci_type;
	struct configfs_entry *target_sd = (struct configfs_entry *)sd->element;
	struct config_item *target = (struct config_item *)target_sd->element;

	spin_lock(&configfs_entry_lock);
	list_del_init(&sd->sibling_link);
	spin_unlock(&configfs_entry_lock);
	configfs_put(sd);
	// The pin on the link's dentry goes; the caller's reference keeps it until the end.
	drop_nlink(d_inode(dentry));
	d_delete(dentry);
	dput(dentry);

	// drop_link runs before the count falls, so the target cannot go in between.
	if (type && type->ct_item_ops && type->ct_item_ops->drop_link)
		type->ct_item_ops->drop_link(parent_item, target);
	spin_lock(&configfs_entry_lock);
	target_sd->link_list--;
	spin_unlock(&configfs_entry_lock);
	configfs_put(target_sd);
	config_item_put(parent_item);
	return 0;
}

const struct inode_operations configfs_symlink_inode_operations = {
	.get_link = simple_get_link,
	.setattr = configfs_setattr,
};
