// The overlay mount: its options, the layers it stacks, the work directory it clears and the
// root it builds, the inode cache and the type's start-up.
#include "overlayfs.h"

#include <ombri/exportfs.h>
#include <ombri/file.h>
#include <ombri/init.h>
#include <ombri/log2.h>
#include <ombri/namei.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/statfs.h>
#include <ombri/string.h>
#include <uapi/ombri/stat.h>

// Mounts a stack of directories as one file system and looks after what such a mount holds.
// ovl_init creates the inode cache and registers the type; a mount then runs ovl_fill_super, which
// parses the options, claims the upper and work directories, clones the lower layers and builds
// the root inode and dentry. The state shared by these steps is the ovl_fs in s_fs_info, filled
// bit by bit so that ovl_free_fs can release a half-built mount as well as a finished one. The
// upper must be set up before the lowers, because their file system ids are worked out against it.
struct kmem_cache *ovl_inode_cachep;

namespace {

// Counts lower directories only; an upper directory comes on top of the limit.
constexpr int kMaxStack = 500;
// An overlay may stack on another one, no deeper.
constexpr int kMaxStackDepth = 2;

// Cuts the next comma-separated option out of the string in place, so the caller must pass a
// writable copy. "a,,b" gives "a", "" and "b", then null; the empty piece is returned and left for
// the caller to skip. After the last piece *s becomes null, which ends the next call.
char *ovl_next_opt(char **s)
{
	char *p = *s;
	if (!p)
		return nullptr;
	char *c = p;
	while (*c && *c != ',')
		c++;
	*s = *c ? c + 1 : nullptr;
	*c = '\0';
	return p;
}

// Tries the overlay's own inode first, then the upper dentry, then the lower data dentry. If none
// matches, it warns and still returns the overlay dentry, so the caller does not get null.
struct dentry *ovl_d_real(struct dentry *dentry, const struct inode *inode)
{
	if (inode && d_inode(dentry) == inode)
		return dentry;
	if (!d_is_reg(dentry)) {
		if (!inode || inode == d_inode(dentry))
			return dentry;
		goto bug;
	}
	{
		struct dentry *real = ovl_upper_dentry(dentry);
		if (real && (inode == d_inode(real) || !inode))
			return real;
		real = ovl_lowerdata_dentry(dentry);
		if (!real)
			goto bug;
		if (!inode || inode == d_inode(real))
			return real;
	}
bug:
	WARN(1, "%s(%pd2, %lu): real dentry not found\n", __func__, dentry, inode ? inode->i_ino : 0);
	return dentry;
}

// Drops the reference held on each lower dentry and then the array itself. The layer pointers
// beside them are borrowed from ovl_fs and are not released here. Null is accepted.
void ovl_entry_free(struct ovl_entry *oe)
{
	if (!oe)
		return;
	for (unsigned int i = 0; i < oe->numlower; i++)
		dput(oe->lowerstack[i].dentry);
	kfree(oe);
}

void ovl_dentry_release(struct dentry *dentry) { ovl_entry_free(OVL_E(dentry)); }

struct inode *ovl_alloc_inode(struct super_block *sb)
{
	(void)sb;
	struct ovl_inode *oi = (struct ovl_inode *)kmem_cache_alloc(ovl_inode_cachep, GFP_KERNEL);
	if (!oi)
		return nullptr;
	// The constructor does not run again when the cache reuses an object, so these fields may
	// still hold a former inode's values and must be reset on each allocation.
	oi->cache = nullptr;
	oi->redirect = nullptr;
	oi->version = 0;
	oi->flags = 0;
	oi->__upperdentry = nullptr;
	oi->lower = nullptr;
	mutex_init(&oi->lock);
	return &oi->vfs_inode;
}

// Releases memory only. The references to other inodes and dentries were already given up in
// ovl_destroy_inode.
void ovl_free_inode(struct inode *inode)
{
	struct ovl_inode *oi = OVL_I(inode);
	kfree(oi->redirect);
	kmem_cache_free(ovl_inode_cachep, oi);
}

// Gives up the references to the layers' objects but keeps the ovl_inode itself, which
// ovl_free_inode returns to the cache later. The pointers are cleared because the object outlives
// this call.
void ovl_destroy_inode(struct inode *inode)
{
	struct ovl_inode *oi = OVL_I(inode);
	dput(oi->__upperdentry);
	iput(oi->lower);
	if (S_ISDIR(inode->i_mode))
		ovl_merged_dir_free(inode);
	else
		iput(oi->lowerdata);
	oi->__upperdentry = nullptr;
	oi->lower = nullptr;
	oi->cache = nullptr;
}

// Runs when the cache creates an object, not on each allocation, so only state that stays valid
// across a free and reuse belongs here. The rest is set in ovl_alloc_inode.
void ovl_inode_init_once(void *foo)
{
	struct ovl_inode *oi = (struct ovl_inode *)foo;
	inode_init_once(&oi->vfs_inode);
}

// Also serves as the error path of ovl_fill_super, so a field may still be null or zero. Lower
// layers are counted by numlower, which grows only once a layer is completely filled in.
void ovl_free_fs(struct ovl_fs *ofs)
{
	if (ofs->indexdir)
		dput(ofs->indexdir);
	dput(ofs->workdir);
	// The flag is cleared only if this mount set it; otherwise a failed mount would free a
	// directory that another mount is using. It must happen before the dput below, which may drop
	// the last reference to the inode.
	if (ofs->workdir_locked && ofs->workbasedir) {
		inode_lock(d_inode(ofs->workbasedir));
		d_inode(ofs->workbasedir)->i_state &= ~I_OVL_INUSE;
		inode_unlock(d_inode(ofs->workbasedir));
	}
	dput(ofs->workbasedir);
	// The upper root is reached through the private clone, so its in-use flag has to be cleared
	// before kern_unmount ends that clone.
	if (ofs->upperdir_locked && ofs->upper_mnt) {
		struct inode *root = d_inode(ofs->upper_mnt->mnt_root);
		inode_lock(root);
		root->i_state &= ~I_OVL_INUSE;
		inode_unlock(root);
	}
	iput(ofs->upper_layer.trap);
	// The layers' private clones belong to no name space: only an explicit unmount ends them.
	if (ofs->upper_mnt)
		kern_unmount(ofs->upper_mnt);
	for (unsigned int i = 0; i < ofs->numlower; i++) {
		iput(ofs->lower_layers[i].trap);
		kern_unmount(ofs->lower_layers[i].mnt);
	}
	kfree(ofs->lower_layers);
	kfree(ofs->lowerdir_opt);
	kfree(ofs->upperdir_opt);
	kfree(ofs->workdir_opt);
	if (ofs->creator_cred)
		put_cred(ofs->creator_cred);
	kfree(ofs);
}

void ovl_put_super(struct super_block *sb)
{
	struct ovl_fs *ofs = OVL_FS(sb);
	if (ofs)
		ovl_free_fs(ofs);
	sb->s_fs_info = nullptr;
}

int ovl_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct path path;
	// The figures come from the root's real path, whichever dentry was asked about; only the name
	// length and the magic number are then replaced by the overlay's own.
	ovl_real_path(dentry->d_sb->s_root, &path);
	int err = vfs_statfs(&path, buf);
	if (!err) {
		buf->f_namelen = ofs->namelen;
		buf->f_type = OVL_MAGIC;
	}
	return err;
}

const char *ovl_onoff(bool v) { return v ? "on" : "off"; }

int ovl_show_options(struct seq_file *m, struct dentry *dentry)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	seq_printf(m, ",lowerdir=%s", ofs->lowerdir_opt);
	// ovl_parse_opt refuses upperdir without workdir, so workdir_opt is set here. A workdir given
	// alone is accepted but not shown.
	if (ofs->upperdir_opt) {
		seq_printf(m, ",upperdir=%s", ofs->upperdir_opt);
		seq_printf(m, ",workdir=%s", ofs->workdir_opt);
	}
	if (ofs->config.default_permissions)
		seq_puts(m, ",default_permissions");
	seq_printf(m, ",redirect_dir=%s", ofs->config.redirect_dir ? "on" : ofs->config.redirect_follow ? "follow" : "off");
	seq_printf(m, ",index=%s", ovl_onoff(ofs->config.index));
	seq_printf(m, ",metacopy=%s", ovl_onoff(ofs->config.metacopy));
	seq_printf(m, ",override_creds=%s", ovl_onoff(ofs->config.override_creds));
	return 0;
}

// destroy_inode and free_inode split the end of an inode into dropping references and freeing
// memory. With generic_delete_inode an inode goes at its last reference instead of staying cached
// unused, where it would keep pinning objects in the layers.
const struct super_operations ovl_super_operations = {
	.alloc_inode = ovl_alloc_inode,
	.destroy_inode = ovl_destroy_inode,
	.free_inode = ovl_free_inode,
	.drop_inode = generic_delete_inode,
	.put_super = ovl_put_super,
	.statfs = ovl_statfs,
	.show_options = ovl_show_options,
};

// "name=on|off" for a boolean option; 1 matched, 0 another option, -EINVAL a bad value.
int ovl_parse_onoff(const char *opt, const char *name, bool *value)
{
	size_t len = strlen(name);
	// The '=' test keeps a longer name with the same beginning from matching. A bare "index" also
	// gives 0 and ends up as an unrecognized option in ovl_parse_opt.
	if (strncmp(opt, name, len) != 0 || opt[len] != '=')
		return 0;
	const char *v = opt + len + 1;
	if (!strcmp(v, "on"))
		*value = true;
	else if (!strcmp(v, "off"))
		*value = false;
	else
		return -EINVAL;
	return 1;
}

// Writes terminators into opt and stores copies of the directory names in ofs. On failure the
// names copied so far stay there for ovl_free_fs to release.
int ovl_parse_opt(char *opt, struct ovl_fs *ofs)
{
	struct ovl_config *config = &ofs->config;
	char *p;
	while ((p = ovl_next_opt(&opt)) != nullptr) {
		int r;
		if (!*p)
			continue;
		if (!strncmp(p, "lowerdir=", 9)) {
			// A repeated option replaces the earlier one, so the old copy is freed first; kfree
			// accepts the null of a first use.
			kfree(ofs->lowerdir_opt);
			ofs->lowerdir_opt = kstrdup(p + 9, GFP_KERNEL);
			if (!ofs->lowerdir_opt)
				return -ENOMEM;
		} else if (!strncmp(p, "upperdir=", 9)) {
			kfree(ofs->upperdir_opt);
			ofs->upperdir_opt = kstrdup(p + 9, GFP_KERNEL);
			if (!ofs->upperdir_opt)
				return -ENOMEM;
		} else if (!strncmp(p, "workdir=", 8)) {
			kfree(ofs->workdir_opt);
			ofs->workdir_opt = kstrdup(p + 8, GFP_KERNEL);
			if (!ofs->workdir_opt)
				return -ENOMEM;
		} else if (!strcmp(p, "default_permissions")) {
			config->default_permissions = true;
		} else if (!strncmp(p, "redirect_dir=", 13)) {
			// "off" has the same effect as "follow": no redirects are made, but existing ones are
			// followed. Only "nofollow" clears both settings.
			const char *v = p + 13;
			if (!strcmp(v, "on"))
				config->redirect_dir = config->redirect_follow = true;
			else if (!strcmp(v, "follow"))
				config->redirect_dir = false, config->redirect_follow = true;
			else if (!strcmp(v, "off") || !strcmp(v, "nofollow"))
				config->redirect_dir = false, config->redirect_follow = !strcmp(v, "off");
			else
				goto bad;
		} else if ((r = ovl_parse_onoff(p, "index", &config->index)) != 0 ||
			   (r = ovl_parse_onoff(p, "nfs_export", &config->nfs_export)) != 0 ||
			   (r = ovl_parse_onoff(p, "metacopy", &config->metacopy)) != 0 ||
			   (r = ovl_parse_onoff(p, "override_creds", &config->override_creds)) != 0) {
			// The chain above stops at the first nonzero result: 1 for a switch already stored, or
			// -EINVAL for a value such as "index=maybe".
			if (r < 0)
				goto bad;
		} else if (!strncmp(p, "xino=", 5)) {
			const char *v = p + 5;
			if (!strcmp(v, "off"))
				config->xino = 0;
			else if (!strcmp(v, "auto"))
				config->xino = 1;
			else if (!strcmp(v, "on"))
				config->xino = 2;
			else
				goto bad;
		} else {
			goto bad;
		}
		// Accepted options jump over the error exit below, which is reached only by goto.
		continue;
bad:
		pr_ovl_err("unrecognized mount option \"%s\" or missing value\n", p);
		return -EINVAL;
	}
	// A mount that follows redirects but does not make them, and "nofollow": both spelled out.
	if (!ofs->lowerdir_opt) {
		pr_ovl_err("missing 'lowerdir'\n");
		return -EINVAL;
	}
	if (ofs->upperdir_opt && !ofs->workdir_opt) {
		pr_ovl_err("missing 'workdir'\n");
		return -EINVAL;
	}
	// Only turning these on is refused; "index=off" and "nfs_export=off" pass.
	if (config->index || config->nfs_export) {
		pr_ovl_err("the inodes index is not kept by this system yet\n");
		return -EINVAL;
	}
	return 0;
}

// Resolves a layer's directory, following a symbolic link at its end. On success the caller owns
// the reference in path and must put it.
int ovl_mount_dir(const char *name, struct path *path)
{
	int err = kern_path(name, LOOKUP_FOLLOW, path);
	if (err) {
		pr_ovl_err("failed to resolve '%s': %i\n", name, err);
		return err;
	}
	if (!d_is_dir(path->dentry)) {
		pr_ovl_err("'%s' not a directory\n", name);
		path_put(path);
		return -ENOTDIR;
	}
	if (ovl_dentry_revalidates(path->dentry) || ovl_dentry_unsupported(path->dentry)) {
		pr_ovl_err("filesystem on '%s' not supported\n", name);
		path_put(path);
		return -EINVAL;
	}
	return 0;
}

// Claims a directory for one overlay mount. Test and set happen under the inode lock, so of two
// mounts racing for it only one gets true. The winner must clear the flag later, as ovl_free_fs
// does.
bool ovl_inuse_trylock(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	bool locked = false;
	inode_lock(inode);
	if (!(inode->i_state & I_OVL_INUSE)) {
		inode->i_state |= I_OVL_INUSE;
		locked = true;
	}
	inode_unlock(inode);
	return locked;
}

// Creates an empty "work" directory under the work base. If that fails, the mount goes on
// read-only with ofs->workdir left null and the result is still 0; only a refused write access to
// the upper mount is returned as an error.
int ovl_make_workdir(struct super_block *sb, struct ovl_fs *ofs, const struct path *workpath)
{
	struct inode *dir = d_inode(workpath->dentry);
	struct dentry *work;
	int err = mnt_want_write(ofs->upper_mnt);
	if (err)
		return err;
	inode_lock_nested(dir, I_MUTEX_PARENT);
	// Two passes at most. If the first finds an old "work", it removes it and looks the name up
	// again; if the second still finds one, the removal did not succeed and the loop ends with
	// -EEXIST. A name without an inode leads straight to creation.
	for (int retried = 0;; retried++) {
		work = lookup_one_len("work", workpath->dentry, 4);
		if (IS_ERR(work))
			break;
		if (d_inode(work)) {
			// Leftovers of an earlier mount go first.
			if (retried) {
				dput(work);
				work = (struct dentry *)ERR_PTR(-EEXIST);
				break;
			}
			ovl_work_entry_remove(dir, ofs->upper_mnt, work, 0);
			dput(work);
			continue;
		}
		struct ovl_cattr attr = {.hardlink = nullptr, .mode = S_IFDIR | 0};
		work = ovl_real_create(workpath->dentry, work, &attr);
		break;
	}
	inode_unlock(dir);
	if (IS_ERR(work)) {
		err = (int)PTR_ERR(work);
		pr_ovl_warn("failed to create directory %s/%s (errno: %i); mounting read-only\n", ofs->workdir_opt, "work",
			    err);
		mnt_drop_write(ofs->upper_mnt);
		sb->s_flags |= SB_RDONLY;
		return 0;
	}
	ofs->workdir = work;
	// What the upper offers: entry types, temporary files, extended attributes.
	// The work base holds "work" at least: a directory with an entry whose type shows.
	err = ovl_probe_entry_types(workpath);
	if (err == 0)
		pr_ovl_warn("upper fs needs to report d_type.\n");
	{
		// A temporary file has no name, so dropping the dentry is enough to discard the probe.
		struct dentry *temp = vfs_tmpfile(work, S_IFREG | 0, 0);
		ofs->tmpfile = !IS_ERR(temp);
		if (!IS_ERR(temp))
			dput(temp);
		else
			pr_ovl_warn("upper fs does not support tmpfile.\n");
	}
	{
		// Support is tested by really writing an attribute. It is removed again on success, so
		// that the work directory does not keep the mark.
		int xerr = vfs_setxattr(work, OVL_XATTR_OPAQUE, "0", 1, 0);
		if (xerr) {
			// The first mark written records the lack (with its own warning); the features
			// that need marks are off from the start.
			pr_ovl_warn("upper fs does not support xattr, falling back to redirect_dir=nofollow and metacopy=off.\n");
			ofs->config.redirect_dir = false;
			ofs->config.metacopy = false;
		} else {
			vfs_removexattr(work, OVL_XATTR_OPAQUE);
		}
	}
	mnt_drop_write(ofs->upper_mnt);
	return 0;
}

// Fills stack with the resolved paths, which the caller puts, and ofs->lower_layers with private
// clones of them, which ovl_free_fs unmounts. On failure the layers finished so far remain in ofs
// for that cleanup.
int ovl_get_lower_layers(struct ovl_fs *ofs, char **dirs, unsigned int n, struct path *stack)
{
	ofs->lower_layers = (struct ovl_layer *)kcalloc(n, sizeof(struct ovl_layer), GFP_KERNEL);
	if (!ofs->lower_layers)
		return -ENOMEM;
	// The file systems met so far, one per lower layer at most (too many for the stack).
	struct super_block **fs_seen = (struct super_block **)kcalloc(n, sizeof(*fs_seen), GFP_KERNEL);
	if (!fs_seen)
		return -ENOMEM;
	unsigned int nfs = 0;
	for (unsigned int i = 0; i < n; i++) {
		int err = ovl_mount_dir(dirs[i], &stack[i]);
		if (err) {
			kfree(fs_seen);
			return err;
		}
		struct vfsmount *mnt = clone_private_mount(&stack[i]);
		if (IS_ERR(mnt)) {
			pr_ovl_err("failed to clone lowerpath\n");
			kfree(fs_seen);
			return (int)PTR_ERR(mnt);
		}
		// The layer's mount is read-only for the overlay.
		mnt->mnt_flags |= MNT_READONLY;
		struct ovl_layer *l = &ofs->lower_layers[ofs->numlower];
		l->mnt = mnt;
		// Index 0 belongs to the upper layer, so the lower ones start at 1 from the top.
		l->idx = (int)i + 1;
		l->trap = igrab(d_inode(stack[i].dentry));
		struct super_block *sb = stack[i].mnt->mnt_sb;
		// Id 0 means the upper's file system; others are numbered from 1 as they first appear.
		// With the upper on A and lowers on B, A, C, B the ids are 1, 0, 2, 1 and nfs ends at 2.
		// Without an upper, 0 is not given out.
		int fsid = 0;
		if (ofs->upper_mnt && sb == ofs->upper_mnt->mnt_sb)
			fsid = 0;
		else {
			unsigned int j;
			for (j = 0; j < nfs; j++)
				if (fs_seen[j] == sb)
					break;
			if (j == nfs)
				fs_seen[nfs++] = sb;
			fsid = (int)j + 1;
		}
		l->fsid = fsid;
		// Raised only now that the mount and trap are in place, since ovl_free_fs releases as many
		// layers as this counts.
		ofs->numlower++;
		long namelen = 255;
		if (namelen > ofs->namelen)
			ofs->namelen = namelen;
	}
	ofs->numlowerfs = nfs;
	kfree(fs_seen);
	return 0;
}

int ovl_fill_super(struct super_block *sb, void *data, int silent)
{
	(void)silent;
	struct path upperpath = {}, workpath = {};
	struct path *stack = nullptr;
	char **dirs = nullptr;
	unsigned int numlower = 0;
	char *lowertmp = nullptr;
	struct ovl_entry *oe;
	struct dentry *root_dentry;
	struct inode *root_inode;
	int err = -ENOMEM;
	struct ovl_fs *ofs = (struct ovl_fs *)kzalloc(sizeof(*ofs), GFP_KERNEL);
	if (!ofs)
		return -ENOMEM;
	sb->s_fs_info = ofs;
	ofs->creator_cred = prepare_creds();
	if (!ofs->creator_cred)
		goto out_err;
	// Defaults go in before parsing so that options can override them. The other switches start
	// off, as kzalloc zeroed them.
	ofs->config.redirect_follow = true;
	ofs->config.override_creds = true;
	ofs->namelen = 255;
	{
		// Parsing cuts the string up, so it works on a copy. Missing mount data becomes an empty
		// string, which then fails for lack of lowerdir.
		char *opts = kstrdup(data ? (const char *)data : "", GFP_KERNEL);
		if (!opts)
			goto out_err;
		err = ovl_parse_opt(opts, ofs);
		kfree(opts);
		if (err)
			goto out_err;
	}
	sb->s_stack_depth = 0;
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	if (ofs->upperdir_opt) {
		err = ovl_mount_dir(ofs->upperdir_opt, &upperpath);
		if (err)
			goto out_err;
		if (!ovl_inuse_trylock(upperpath.dentry)) {
			pr_ovl_err("upperdir is in-use by another mount\n");
			err = -EBUSY;
			goto out_err;
		}
		struct vfsmount *mnt = clone_private_mount(&upperpath);
		if (IS_ERR(mnt)) {
			err = (int)PTR_ERR(mnt);
			// upperdir_locked is not set yet, so ovl_free_fs would leave the claim in place; it
			// has to be undone by hand here.
			inode_lock(d_inode(upperpath.dentry));
			d_inode(upperpath.dentry)->i_state &= ~I_OVL_INUSE;
			inode_unlock(d_inode(upperpath.dentry));
			goto out_err;
		}
		ofs->upper_mnt = mnt;
		ofs->upperdir_locked = true;
		ofs->upper_layer = (struct ovl_layer){.mnt = mnt, .trap = igrab(d_inode(upperpath.dentry)), .idx = 0, .fsid = 0};
		sb->s_stack_depth = upperpath.mnt->mnt_sb->s_stack_depth;
		sb->s_time_gran = upperpath.mnt->mnt_sb->s_time_gran;

		err = ovl_mount_dir(ofs->workdir_opt, &workpath);
		if (err)
			goto out_err;
		err = -EINVAL;
		// Entries prepared in the work directory can be renamed into the upper only within one
		// mount. Mounts are compared, not file systems, so two bind mounts of the same file system
		// are refused.
		if (upperpath.mnt != workpath.mnt) {
			pr_ovl_err("workdir and upperdir must reside under the same mount\n");
			goto out_err;
		}
		// is_subdir is also true for a directory and itself, so naming the same directory twice is
		// refused. Both directions are tested because either could contain the other.
		if (is_subdir(workpath.dentry, upperpath.dentry) || is_subdir(upperpath.dentry, workpath.dentry)) {
			pr_ovl_err("workdir and upperdir must be separate subtrees\n");
			goto out_err;
		}
		if (!ovl_inuse_trylock(workpath.dentry)) {
			pr_ovl_err("workdir is in-use by another mount\n");
			err = -EBUSY;
			goto out_err;
		}
		// Takes its own reference, because workpath is put at the end of this function while
		// workbasedir is needed until unmount.
		ofs->workbasedir = dget(workpath.dentry);
		ofs->workdir_locked = true;
		err = ovl_make_workdir(sb, ofs, &workpath);
		if (err)
			goto out_err;
	}

	err = -ENOMEM;
	lowertmp = kstrdup(ofs->lowerdir_opt, GFP_KERNEL);
	if (!lowertmp)
		goto out_err;
	{
		// Colon-separated, top first; "\:" is a colon inside a name.
		for (char *s = lowertmp; *s;) {
			numlower++;
			while (*s && *s != ':') {
				if (*s == '\\' && s[1])
					s++;
				s++;
			}
			if (*s)
				s++;
		}
		if (!numlower || numlower > kMaxStack || lowertmp[0] == '\0') {
			pr_ovl_err("too many lower directories, limit is %d\n", kMaxStack);
			err = -EINVAL;
			goto out_err;
		}
		if (!ofs->upper_mnt && numlower < 2) {
			pr_ovl_err("at least 2 lowerdir are needed while upperdir nonexistent\n");
			err = -EINVAL;
			goto out_err;
		}
		dirs = (char **)kcalloc(numlower, sizeof(char *), GFP_KERNEL);
		stack = (struct path *)kcalloc(numlower, sizeof(struct path), GFP_KERNEL);
		if (!dirs || !stack)
			goto out_err;
		unsigned int k = 0;
		// Splits and unescapes in place: s reads and w writes, falling one byte behind for each
		// backslash dropped. "/a\:b:/c" becomes "/a:b" and "/c".
		char *s = lowertmp, *w = lowertmp;
		dirs[k++] = w;
		while (*s) {
			if (*s == '\\' && s[1]) {
				*w++ = s[1];
				s += 2;
			} else if (*s == ':') {
				*w++ = '\0';
				s++;
				dirs[k++] = w;
			} else {
				*w++ = *s++;
			}
		}
		*w = '\0';
	}
	err = ovl_get_lower_layers(ofs, dirs, numlower, stack);
	if (err)
		goto out_err;
	for (unsigned int i = 0; i < numlower; i++) {
		if (stack[i].mnt->mnt_sb->s_stack_depth > sb->s_stack_depth)
			sb->s_stack_depth = stack[i].mnt->mnt_sb->s_stack_depth;
	}
	// One more than the deepest layer. Over plain file systems at depth 0 the overlay gets 1, an
	// overlay over that gets 2 and is allowed, and a third gets 3 and is refused.
	sb->s_stack_depth++;
	err = -EINVAL;
	if (sb->s_stack_depth > kMaxStackDepth) {
		pr_ovl_err("maximum fs stacking depth exceeded\n");
		goto out_err;
	}
	{
		struct super_block *shared = ofs->upper_mnt ? ofs->upper_mnt->mnt_sb : stack[0].mnt->mnt_sb;
		bool same = true;
		for (unsigned int i = 0; i < numlower; i++)
			if (stack[i].mnt->mnt_sb != shared)
				same = false;
		// shared_sb is set only when every layer lies on one file system. Otherwise xino may
		// reserve bits: 2 lower file systems need ids 0 to 2, and ilog2(2) + 1 gives 2 bits; 4 of
		// them need 3 bits.
		ofs->same_sb_all = same;
		ofs->shared_sb = same ? shared : nullptr;
		// Layers on several file systems: the top bits of an inode number name the layer's
		// file system (the upper's is 0, the lower ones' 1 on), as many bits as the ids need.
		if (!same && ofs->config.xino && ofs->numlowerfs)
			ofs->xino_mode = ilog2(ofs->numlowerfs) + 1;
	}
	if (!ofs->upper_mnt)
		sb->s_flags |= SB_RDONLY;

	err = -ENOMEM;
	oe = ovl_layer_stack_alloc(numlower);
	if (!oe)
		goto out_err;
	oe->numlower = numlower;
	for (unsigned int i = 0; i < numlower; i++) {
		// The entry needs its own references, since the paths in stack are put below;
		// ovl_entry_free drops them. The layer pointers are plain borrowings, so lower_layers must
		// not move or go away while entries exist.
		oe->lowerstack[i].dentry = dget(stack[i].dentry);
		oe->lowerstack[i].layer = &ofs->lower_layers[i];
	}
	sb->s_magic = OVL_MAGIC;
	// Must be set before new_inode, which allocates through alloc_inode; without it the root inode
	// would not be embedded in an ovl_inode and OVL_I would point at the wrong memory.
	sb->s_op = &ovl_super_operations;
	sb->s_xattr = (const void *const *)ovl_xattr_handlers;
	// Must be set before d_make_root, because a dentry takes its operations from the superblock
	// when it is allocated.
	sb->s_d_op = &ovl_dentry_operations;
	sb->s_flags |= SB_POSIXACL;

	root_inode = new_inode(sb);
	if (root_inode)
		ovl_inode_init_ops(root_inode, S_IFDIR | 0755, 0);
	if (!root_inode) {
		ovl_entry_free(oe);
		goto out_err;
	}
	root_dentry = d_make_root(root_inode);
	if (!root_dentry) {
		// d_make_root has already dropped the inode on failure, so only the entry is left to free.
		ovl_entry_free(oe);
		goto out_err;
	}
	// From here the root dentry owns the entry, and ovl_dentry_release frees it.
	root_dentry->d_fsdata = oe;
	{
		struct dentry *upper = upperpath.dentry ? dget(upperpath.dentry) : nullptr;
		struct ovl_inode *oi = OVL_I(root_inode);
		oi->__upperdentry = upper;
		oi->lower = igrab(d_inode(stack[0].dentry));
		if (upper)
			ovl_stack_upper_alias_set(root_dentry);
		if (upper && ovl_dir_mark_is_set(upper, OVL_XATTR_IMPURE))
			ovl_inode_flag_set(OVL_IMPURE, root_inode);
		ovl_inode_flag_set(OVL_WHITEOUTS, root_inode);
		ovl_inode_flag_set(OVL_UPPERDATA, root_inode);
		struct inode *real = upper ? d_inode(upper) : d_inode(stack[0].dentry);
		root_inode->i_ino = real->i_ino;
		ovl_copyattr(real, root_inode);
		set_nlink(root_inode, 1);
		// Takes no reference of its own: the inode is kept alive by __upperdentry or, without an
		// upper, by oi->lower.
		root_inode->i_private = real;
	}
	sb->s_root = root_dentry;
	err = 0;
// Success passes through here too, since the paths and buffers are needed only during setup; err
// decides whether ofs goes as well. Paths not reached yet are zeroed, which path_put accepts.
out_err:
	for (unsigned int i = 0; stack && i < numlower; i++)
		path_put(&stack[i]);
	kfree(stack);
	kfree(dirs);
	kfree(lowertmp);
	path_put(&upperpath);
	path_put(&workpath);
	if (err) {
		ovl_free_fs(ofs);
		// Cleared so that ovl_put_super cannot find and free the same ovl_fs again.
		sb->s_fs_info = nullptr;
	}
	return err;
}

struct dentry *ovl_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *raw_data)
{
	(void)dev_name;
	// An overlay has no block device, so each mount gets a new anonymous superblock, which
	// kill_anon_super takes down again.
	return mount_nodev(fs_type, flags, raw_data, ovl_fill_super);
}

struct file_system_type ovl_fs_type = {
	.name = "overlay",
	.mount = ovl_mount,
	.kill_sb = kill_anon_super,
};

} // namespace

const struct dentry_operations ovl_dentry_operations = {
	.d_release = ovl_dentry_release,
	.d_real = ovl_d_real,
};

int ovl_init(void)
{
	// The cache must exist before the type is registered, as a mount may follow at once and
	// allocate its root inode from it. If registration fails, the cache is destroyed again.
	ovl_inode_cachep = kmem_cache_create("ovl_inode", sizeof(struct ovl_inode), 0,
					     SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_ACCOUNT, ovl_inode_init_once);
	if (!ovl_inode_cachep)
		return -ENOMEM;
	int err = register_filesystem(&ovl_fs_type);
	if (err) {
		kmem_cache_destroy(ovl_inode_cachep);
		ovl_inode_cachep = nullptr;
	}
	return err;
}
device_initcall(ovl_init);
