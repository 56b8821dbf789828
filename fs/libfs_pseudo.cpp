// The mount context of pseudo file systems (namespace files, pipes, sockets, anonymous
// inodes): a single superblock with a private root that no user may mount.
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/pseudo_fs.h>
#include <ombri/cred.h>
#include <ombri/slab.h>

static int pseudo_fs_fill_super(struct super_block *s, struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = (struct pseudo_fs_context *)fc->fs_private;
	struct inode *root;

	s->s_maxbytes = 0x7fffffffffffffffLL;
	s->s_blocksize = 4096;
	s->s_blocksize_bits = 12;
	s->s_magic = ctx->magic;
	s->s_op = ctx->ops ?: &simple_default_super_ops;
	s->s_xattr = (const void *const *)ctx->xattr;
	s->s_time_gran = 1;
	root = new_inode(s);
	if (!root)
		return -ENOMEM;
	// The root's mode says only that it is a directory: no one walks into it.
	root->i_ino = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
	s->s_root = d_make_root(root);
	if (!s->s_root)
		return -ENOMEM;
	s->s_d_op = ctx->dops;
	return 0;
}

static int pseudo_fs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, pseudo_fs_fill_super); }

static void pseudo_fs_free(struct fs_context *fc) { kfree(fc->fs_private); }

static const struct fs_context_operations pseudo_fs_context_ops = {
	.free = pseudo_fs_free,
	.get_tree = pseudo_fs_get_tree,
};

struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic)
{
	struct pseudo_fs_context *ctx = (struct pseudo_fs_context *)kzalloc(sizeof(struct pseudo_fs_context), GFP_KERNEL);
	if (likely(ctx)) {
		ctx->magic = magic;
		fc->fs_private = ctx;
		fc->ops = &pseudo_fs_context_ops;
		fc->sb_flags |= SB_NOUSER;
		fc->global = true;
	}
	return ctx;
}

// Anonymous inodes have nothing to write back: their pages belong to no medium.
static const struct address_space_operations anon_aops = {};

struct inode *alloc_anon_inode(struct super_block *s)
{
	struct inode *inode = new_inode_pseudo(s);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_ino = get_next_ino();
	inode->i_mapping->a_ops = &anon_aops;
	// Fully dirty from the start, so writeback never queues it.
	inode->i_state = I_DIRTY;
	// No type bits: the file's own operations say what it is.
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_flags |= S_PRIVATE;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	return inode;
}
