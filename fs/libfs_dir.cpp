// Reading the directories of the dentry-tree file systems: the directory's own children are
// its entries, and each open directory keeps a cursor entry among them, parked just after
// the last name it returned, so a reader resumes where it stopped however the list changes.
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>
#include <ombri/namei.h>
#include <ombri/stat.h>

int dcache_dir_open(struct inode *inode, struct file *file)
{
	file->private_data = dentry_alloc_cursor(file->f_path.dentry);
	return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *inode, struct file *file)
{
	dput(static_cast<struct dentry *>(file->private_data));
	return 0;
}

// The count-th live name after p, with a reference, or NULL past the end; last's
// reference goes once the directory's lock is dropped.
static struct dentry *dcache_scan_live(struct dentry *cursor, struct list_head *p, loff_t count, struct dentry *last)
{
	struct dentry *dentry = cursor->d_parent, *found = nullptr;

	spin_lock(&dentry->d_lock);
	while ((p = p->next) != &dentry->d_subdirs) {
		struct dentry *d = list_entry(p, struct dentry, d_child);
		if (d->d_flags & DCACHE_DENTRY_CURSOR)
			continue;
		if (simple_positive(d) && !--count) {
			spin_lock(&d->d_lock);
			if (simple_positive(d))
				found = dget_dlock(d);
			spin_unlock(&d->d_lock);
			if (likely(found))
				break;
			// It died between the two looks: the next live one will do.
			count = 1;
		}
		if (need_resched()) {
			// Park the cursor here so the walk resumes at this place.
			list_move(&cursor->d_child, p);
			p = &cursor->d_child;
			spin_unlock(&dentry->d_lock);
			cond_resched();
			spin_lock(&dentry->d_lock);
		}
	}
	spin_unlock(&dentry->d_lock);
	dput(last);
	return found;
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
	struct dentry *dentry = file->f_path.dentry;

	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		return -EINVAL;
	}
	if (offset != file->f_pos) {
		struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
		struct dentry *to = nullptr;

		inode_lock_shared(dentry->d_inode);
		// Positions 0 and 1 are "." and ".."; the names follow from 2.
		if (offset > 2)
			to = dcache_scan_live(cursor, &dentry->d_subdirs, offset - 2, nullptr);
		spin_lock(&dentry->d_lock);
		if (to)
			list_move(&cursor->d_child, &to->d_child);
		else
			list_del_init(&cursor->d_child);
		spin_unlock(&dentry->d_lock);
		dput(to);
		file->f_pos = offset;
		inode_unlock_shared(dentry->d_inode);
	}
	return offset;
}

static unsigned long parent_ino(struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	unsigned long res = dentry->d_parent->d_inode->i_ino;
	spin_unlock(&dentry->d_lock);
	return res;
}

bool dir_emit_dots(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, parent_ino(file->f_path.dentry), DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

int dcache_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
	struct dentry *next = nullptr;
	struct list_head *p;

	if (!dir_emit_dots(file, ctx))
		return 0;
	if (ctx->pos == 2)
		p = &dentry->d_subdirs;
	else if (!list_empty(&cursor->d_child))
		p = &cursor->d_child;
	else
		return 0;

	while ((next = dcache_scan_live(cursor, p, 1, next)) != nullptr) {
		if (!dir_emit(ctx, (const char *)next->d_name.name, (int)next->d_name.len, d_inode(next)->i_ino,
			      d_inode(next)->i_mode >> 12))
			break;
		ctx->pos++;
		p = &next->d_child;
	}
	spin_lock(&dentry->d_lock);
	if (next)
		list_move_tail(&cursor->d_child, &next->d_child);
	else
		list_del_init(&cursor->d_child);
	spin_unlock(&dentry->d_lock);
	dput(next);
	return 0;
}

ssize_t generic_read_dir(struct file *filp, char __user *buf, size_t siz, loff_t *ppos) { return -EISDIR; }

int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync) { return 0; }

const struct file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.write = nullptr,
	.iterate_shared = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

// A directory that can never hold anything (a mount point kept empty on purpose): it
// finds nothing, takes no changes and lists only its dots.
static struct dentry *empty_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return (struct dentry *)ERR_PTR(-ENOENT);
}

static int empty_dir_setattr(struct dentry *dentry, struct iattr *attr) { return -EPERM; }

static int empty_dir_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
			     unsigned int query_flags)
{
	generic_fillattr(path->dentry->d_inode, stat);
	return 0;
}

static ssize_t empty_dir_listxattr(struct dentry *dentry, char *list, size_t size) { return -EOPNOTSUPP; }

static const struct inode_operations empty_dir_inode_ops = {
	.lookup = empty_dir_lookup,
	.permission = generic_permission,
	.setattr = empty_dir_setattr,
	.getattr = empty_dir_getattr,
	.listxattr = empty_dir_listxattr,
};

static loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence)
{
	return generic_file_llseek_size(file, offset, whence, 2, 2);
}

static int empty_dir_readdir(struct file *file, struct dir_context *ctx)
{
	dir_emit_dots(file, ctx);
	return 0;
}

static const struct file_operations empty_dir_file_ops = {
	.llseek = empty_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = empty_dir_readdir,
	.fsync = noop_fsync,
};

void make_empty_dir_inode(struct inode *inode)
{
	set_nlink(inode, 2);
	inode->i_mode = S_IFDIR | 0555;
	inode->i_uid = GLOBAL_ROOT_UID;
	inode->i_gid = GLOBAL_ROOT_GID;
	inode->i_rdev = 0;
	inode->i_size = 0;
	inode->i_blkbits = 12;
	inode->i_blocks = 0;
	inode->i_op = &empty_dir_inode_ops;
	inode->i_opflags &= ~IOP_XATTR;
	inode->i_fop = &empty_dir_file_ops;
}

bool is_empty_dir_inode(struct inode *inode)
{
	return inode->i_fop == &empty_dir_file_ops && inode->i_op == &empty_dir_inode_ops;
}
