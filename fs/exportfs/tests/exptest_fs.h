// A file system for handle decoding (host tests and the fuzz target) whose dentries the cache may lose: a table of names
// (number, parent number, name, directory or not) behind lookup, listing and the export
// operations, with dentries deleted at their last use and inodes at theirs, so that a
// handle decoded afterwards meets only disconnected aliases. It has no get_name: the name
// search is the default one, through the listing. A test may change the table from a hook
// run at the start of every lookup, as a rename in between would.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <ombri/dcache.h>
#include <ombri/exportfs.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/mount.h>
#include <ombri/namei.h>

namespace export_test {

// Serves lookups, listings and handle decoding from the rows that the_table points to, so that
// pointer must be set before the super block is filled and stay valid until the unmount is done.
// exptest_iget is the one place where a row becomes an inode: lookup, get_parent and, through the
// generation check of exptest_get_inode, both handle decoders reach it. Rows are read afresh on
// each call, so an edit shows at once in names and parents, while an inode in memory keeps its
// mode.
constexpr unsigned long kExptestMagic = 0x45585054;

// The root's row names itself as its parent, as in {1, 1, "", true}.
struct node {
	unsigned long ino;
	unsigned long parent;
	std::string name;
	bool dir;
};

struct table {
	std::vector<node> nodes;
	// A hook that looks up a name itself enters exptest_lookup again and is called again, so it
	// needs a flag of its own to stop.
	std::function<void(struct dentry *dir, struct dentry *dentry)> before_lookup;
	int lookups = 0;

	// The pointer leads into the vector, so it may be invalid once rows are added or removed.
	const node *find(unsigned long ino) const
	{
		for (const node &n : nodes)
			if (n.ino == ino)
				return &n;
		return nullptr;
	}
	// The first match wins. A row that is its own parent is passed over, so the root is not found
	// as its own child.
	const node *child(unsigned long parent, const std::string &name) const
	{
		for (const node &n : nodes)
			if (n.parent == parent && n.name == name && n.ino != parent)
				return &n;
		return nullptr;
	}
	node *edit(unsigned long ino)
	{
		for (node &n : nodes)
			if (n.ino == ino)
				return &n;
		return nullptr;
	}
};

inline table *the_table;

struct inode *exptest_iget(struct super_block *sb, unsigned long ino);

inline struct dentry *exptest_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	the_table->lookups++;
	if (the_table->before_lookup)
		the_table->before_lookup(dentry->d_parent, dentry);
	const node *n = the_table->child(dir->i_ino, std::string((const char *)dentry->d_name.name, dentry->d_name.len));
	struct inode *inode = n ? exptest_iget(dir->i_sb, n->ino) : nullptr;
	// A null inode makes the dentry negative. A directory that already has a disconnected alias
	// gets that alias moved into place and returned, which reconnecting relies on.
	return d_splice_alias(inode, dentry);
}

inline int exptest_iterate(struct file *file, struct dir_context *ctx)
{
	if (!dir_emit_dots(file, ctx))
		return 0;
	unsigned long dir = file_inode(file)->i_ino;
	// Positions 0 and 1 belong to the dots. With pos 3 the first child (i is 2) is passed over and
	// the second (i is 3) is emitted, leaving pos 4.
	loff_t i = 2;
	for (const node &n : the_table->nodes) {
		if (n.parent != dir || n.ino == dir)
			continue;
		if (i++ < ctx->pos)
			continue;
		// A refused entry leaves pos as it is, so the next call offers the same row again.
		if (!dir_emit(ctx, n.name.data(), (int)n.name.size(), n.ino, n.dir ? DT_DIR : DT_REG))
			return 0;
		ctx->pos++;
	}
	return 0;
}

inline const struct inode_operations exptest_dir_iops = {
	.lookup = exptest_lookup,
};
inline const struct file_operations exptest_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = exptest_iterate,
};

inline struct inode *exptest_iget(struct super_block *sb, unsigned long ino)
{
	const node *n = the_table->find(ino);
	if (!n)
		return nullptr;
	struct inode *inode = iget_locked(sb, ino);
	if (!inode)
		return nullptr;
	// An inode already in memory comes back set up; only one marked I_NEW is filled in, and others
	// wait for it until unlock_new_inode.
	if (!(inode->i_state & I_NEW))
		return inode;
	inode->i_generation = 7;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	if (n->dir) {
		inode->i_mode = S_IFDIR | 0755;
		inode->i_op = &exptest_dir_iops;
		inode->i_fop = &exptest_dir_fops;
		set_nlink(inode, 2);
	} else {
		inode->i_mode = S_IFREG | 0644;
	}
	unlock_new_inode(inode);
	return inode;
}

inline struct inode *exptest_get_inode(struct super_block *sb, u64 ino, u32 gen)
{
	struct inode *inode = exptest_iget(sb, (unsigned long)ino);
	// Generation 0 in a handle matches any inode. Otherwise it must be the 7 that exptest_iget
	// gives, so 8 is refused and the reference dropped.
	if (inode && gen && inode->i_generation != gen) {
		iput(inode);
		return (struct inode *)ERR_PTR(-ESTALE);
	}
	return inode;
}

inline struct dentry *exptest_fh_to_dentry(struct super_block *sb, struct fid *fid, int len, int type)
{
	return generic_fh_to_dentry(sb, fid, len, type, exptest_get_inode);
}
inline struct dentry *exptest_fh_to_parent(struct super_block *sb, struct fid *fid, int len, int type)
{
	return generic_fh_to_parent(sb, fid, len, type, exptest_get_inode);
}
// The parent number is the row's present one. If it is 42 and no row has that number, exptest_iget
// gives null, which d_obtain_alias turns into -ESTALE.
inline struct dentry *exptest_get_parent(struct dentry *child)
{
	const node *n = the_table->find(d_inode(child)->i_ino);
	if (!n)
		return (struct dentry *)ERR_PTR(-ESTALE);
	return d_obtain_alias(exptest_iget(child->d_sb, n->parent));
}

inline const struct export_operations exptest_export_ops = {
	.fh_to_dentry = exptest_fh_to_dentry,
	.fh_to_parent = exptest_fh_to_parent,
	.get_parent = exptest_get_parent,
};

inline const struct dentry_operations exptest_dentry_ops = {
	.d_delete = always_delete_dentry,
};
inline const struct super_operations exptest_super_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

inline int exptest_fill_super(struct super_block *sb, struct fs_context *fc)
{
	sb->s_magic = kExptestMagic;
	sb->s_op = &exptest_super_ops;
	sb->s_export_op = &exptest_export_ops;
	// Must come before d_make_root, since a dentry takes its operations from the super block when
	// it is allocated.
	sb->s_d_op = &exptest_dentry_ops;
	sb->s_root = d_make_root(exptest_iget(sb, 1));
	return sb->s_root ? 0 : -ENOMEM;
}
inline int exptest_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, exptest_fill_super); }
inline const struct fs_context_operations exptest_context_ops = {
	.get_tree = exptest_get_tree,
};
inline int exptest_init_fs_context(struct fs_context *fc)
{
	fc->ops = &exptest_context_ops;
	return 0;
}
inline struct file_system_type exptest_fs_type = {
	.name = "exptest",
	.init_fs_context = exptest_init_fs_context,
	.kill_sb = kill_anon_super,
};

} // namespace export_test
