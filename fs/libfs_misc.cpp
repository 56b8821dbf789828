// The rest of the file-system library: decoding of the plain 32-bit file handles, fsync
// for file systems without buffers, the addressability check of a block count, and the
// operations that have nothing to do.
#include <ombri/exportfs.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/pagemap.h>
#include <ombri/writeback.h>

struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
	struct inode *inode = NULL;
	if (fh_len < 2)
		return NULL;
	switch (fh_type) {
	case FILEID_INO32_GEN:
	case FILEID_INO32_GEN_PARENT:
		inode = get_inode(sb, fid->i32.ino, fid->i32.gen);
		break;
	}
	// A handle naming nothing that still exists is stale, not an error of the caller's.
	return d_obtain_alias(inode);
}

struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
	struct inode *inode = NULL;
	if (fh_len < 3)
		return NULL;
	switch (fh_type) {
	case FILEID_INO32_GEN_PARENT:
		// A three-word handle carries the parent's number without its generation.
		inode = get_inode(sb, fid->i32.parent_ino, fh_len > 3 ? fid->i32.parent_gen : 0);
		break;
	}
	return d_obtain_alias(inode);
}

int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	int err = file_write_and_wait_range(file, start, end);
	if (err)
		return err;

	int ret = 0;
	inode_lock(inode);
	// No buffer layer: the mapping has no buffers of its own to write.
	if ((inode->i_state & I_DIRTY_ALL) && !(datasync && !(inode->i_state & I_DIRTY_DATASYNC)))
		ret = sync_inode_metadata(inode, 1);
	inode_unlock(inode);
	err = file_check_and_advance_wb_err(file);
	return ret ? ret : err;
}

int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks)
{
	if (!num_blocks)
		return 0;
	if (blocksize_bits < 9 || blocksize_bits > 12)
		return -EINVAL;
	// The last block's first 512-byte sector must have a 64-bit number.
	if (num_blocks - 1 > (~0ULL >> (blocksize_bits - 9)))
		return -EFBIG;
	return 0;
}

int noop_set_page_dirty(struct page *page) { return 0; }

void noop_invalidatepage(struct page *page, unsigned int offset, unsigned int length) {}

ssize_t noop_direct_IO(struct kiocb *iocb, struct iov_iter *iter) { return 0; }

int simple_nosetlease(struct file *filp, long arg, struct file_lock **flp, void **priv) { return -EINVAL; }
