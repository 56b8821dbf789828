// EROFS inodes by node number: the compact and extended on-disk forms (an extended inode
// may straddle two metadata blocks), their operation tables, in-memory symlinks and
// getattr.
#include "erofs_trace.h"
#include "internal.h"

#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/splice.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <ombri/uidgid.h>
#include <ombri/user_namespace.h>

// Turns a node number into a live VFS inode. erofs_inode_by_nid finds or creates the inode by nid;
// a new one goes through erofs_fill_inode, which has erofs_read_inode decode the on-disk form and
// then picks operation tables by file type. The metadata page stays locked from the read until
// erofs_fill_inode is done, because a short symlink's text is copied out of that same block. If
// filling fails, erofs_inode_by_nid discards the half-built inode and returns the error as a
// pointer.
#define erofs_err(sb, fmt, ...) erofs_report_error(sb, __func__, fmt "\n", ##__VA_ARGS__)

namespace {

// i_info by file type: the first data block, a device number or nothing; false for a mode
// of no file type.
bool erofs_set_info(struct inode *inode, u32 info)
{
	// Relies on i_mode being set already, so both callers store the mode first. For a compressed
	// inode the word kept in raw_blkaddr is a block count, which erofs_read_inode uses further
	// down.
	switch (inode->i_mode & S_IFMT) {
	case S_IFREG:
	case S_IFDIR:
	case S_IFLNK:
		EROFS_I(inode)->raw_blkaddr = info;
		return true;
	case S_IFCHR:
	case S_IFBLK:
		inode->i_rdev = new_decode_dev(info);
		return true;
	case S_IFIFO:
	case S_IFSOCK:
		inode->i_rdev = 0;
		return true;
	default:
		return false;
	}
}

// Reads the inode's on-disk form. Returns the metadata block that holds the inode's end,
// locked, and the offset right after the inode within it.
struct page *erofs_read_inode(struct inode *inode, unsigned int *ofs)
{
	struct super_block *sb = inode->i_sb;
	struct erofs_mount_info *mi = EROFS_SB(sb);
	struct erofs_inode *vi = EROFS_I(inode);
	// The nid is a slot index: iloc shifts it by islotbits and adds the start of the metadata
	// area, giving a byte address that is split into block and offset.
	erofs_off_t inode_loc = iloc(mi, vi->nid);
	erofs_blk_t blkaddr = erofs_blknr(inode_loc);
	void *copied = nullptr;
	int err;

	*ofs = erofs_blkoff(inode_loc);
	struct page *page = erofs_read_meta_block(sb, blkaddr);
	if (IS_ERR(page)) {
		erofs_err(sb, "failed to get inode (nid: %llu) page, err %ld", (unsigned long long)vi->nid,
			  PTR_ERR(page));
		return page;
	}
	const u8 *kaddr = (const u8 *)page_address(page);
	const struct erofs_inode_v1 *dic = (const struct erofs_inode_v1 *)(kaddr + *ofs);
	// Read through the compact form before the version bit is known, so both forms must keep
	// i_advise in the same place.
	unsigned int ifmt = le16_to_cpu(dic->i_advise);
	// An unknown bit could change the meaning of the fields below, so the inode is refused instead
	// of being half understood.
	if (ifmt & ~EROFS_I_ALL) {
		erofs_err(sb, "unsupported i_format %u of nid %llu", ifmt, (unsigned long long)vi->nid);
		err = -EOPNOTSUPP;
		goto err_out;
	}
	// Shift the field down, then mask it to its width: a width of 3 bits, for example, gives the
	// mask 7.
	vi->datalayout = (u8)((ifmt >> EROFS_I_DATALAYOUT_BIT) & ((1u << EROFS_I_DATALAYOUT_BITS) - 1));
	if (vi->datalayout >= EROFS_INODE_LAYOUT_MAX) {
		erofs_err(sb, "unsupported datalayout %u of nid %llu", vi->datalayout, (unsigned long long)vi->nid);
		err = -EOPNOTSUPP;
		goto err_out;
	}

	if ((ifmt >> EROFS_I_VERSION_BIT) & 1) {
		const struct erofs_inode_v2 *die;
		vi->inode_isize = sizeof(struct erofs_inode_v2);
		// An inode that ends exactly at the block's end still counts as whole. With 4096-byte
		// blocks and a 64-byte form, offset 4032 stays in one block, while offset 4064 takes 32
		// bytes from each block and leaves *ofs at 32.
		if (*ofs + vi->inode_isize <= EROFS_BLKSIZ) {
			*ofs += vi->inode_isize;
			die = (const struct erofs_inode_v2 *)dic;
		} else {
			// The inode runs into the next block: put its two halves together.
			const unsigned int gotten = EROFS_BLKSIZ - *ofs;
			copied = kmalloc(vi->inode_isize, GFP_NOFS);
			if (!copied) {
				err = -ENOMEM;
				goto err_out;
			}
			// The first half has to be saved before the page is released, since dic points into
			// it.
			memcpy(copied, dic, gotten);
			unlock_page(page);
			put_page(page);
			page = erofs_read_meta_block(sb, blkaddr + 1);
			// page is now an error pointer and the first page is already gone, so err_out, which
			// unlocks and puts page, can't be used here.
			if (IS_ERR(page)) {
				erofs_err(sb, "failed to get inode payload page (nid: %llu), err %ld",
					  (unsigned long long)vi->nid, PTR_ERR(page));
				kfree(copied);
				return page;
			}
			*ofs = vi->inode_isize - gotten;
			memcpy((u8 *)copied + gotten, page_address(page), *ofs);
			die = (const struct erofs_inode_v2 *)copied;
		}
		vi->xattr_isize = (u16)erofs_xattr_ibody_size(die->i_xattr_icount);
		inode->i_mode = le16_to_cpu(die->i_mode);
		if (!erofs_set_info(inode, le32_to_cpu(die->i_u)))
			goto bogus_mode;
		inode->i_uid = make_kuid(&init_user_ns, le32_to_cpu(die->i_uid));
		inode->i_gid = make_kgid(&init_user_ns, le32_to_cpu(die->i_gid));
		set_nlink(inode, le32_to_cpu(die->i_nlink));
		inode->i_mtime.tv_sec = inode->i_ctime.tv_sec = inode->i_atime.tv_sec =
			(time64_t)le64_to_cpu(die->i_ctime);
		inode->i_mtime.tv_nsec = inode->i_ctime.tv_nsec = inode->i_atime.tv_nsec =
			le32_to_cpu(die->i_ctime_nsec);
		inode->i_size = (loff_t)le64_to_cpu(die->i_size);
		// Cleared after the free because the size check below may still jump to err_out, which
		// frees copied again; kfree ignores a null pointer.
		kfree(copied);
		copied = nullptr;
	} else {
		vi->inode_isize = sizeof(struct erofs_inode_v1);
		*ofs += vi->inode_isize;
		vi->xattr_isize = (u16)erofs_xattr_ibody_size(dic->i_xattr_icount);
		inode->i_mode = le16_to_cpu(dic->i_mode);
		if (!erofs_set_info(inode, le32_to_cpu(dic->i_u)))
			goto bogus_mode;
		inode->i_uid = make_kuid(&init_user_ns, le16_to_cpu(dic->i_uid));
		inode->i_gid = make_kgid(&init_user_ns, le16_to_cpu(dic->i_gid));
		set_nlink(inode, le16_to_cpu(dic->i_nlink));
		// Compact inodes all carry the volume's build time.
		inode->i_mtime.tv_sec = inode->i_ctime.tv_sec = inode->i_atime.tv_sec = (time64_t)mi->build_time;
		// mi->build_time and build_time_nsec come from the superblock, which must therefore be
		// read before the first inode.
		inode->i_mtime.tv_nsec = inode->i_ctime.tv_nsec = inode->i_atime.tv_nsec = mi->build_time_nsec;
		inode->i_size = le32_to_cpu(dic->i_size);
	}
	// The size counts as signed in the VFS: a larger one is no size any file can have.
	if (inode->i_size < 0) {
		erofs_err(sb, "bogus i_size %lld @ nid %llu", (long long)inode->i_size, (unsigned long long)vi->nid);
		err = -EFSCORRUPTED;
		goto err_out;
	}
	if (erofs_inode_is_data_compressed(vi->datalayout)) {
		// i_info holds the count of compressed blocks here (read into raw_blkaddr above).
		u32 nblks = vi->raw_blkaddr;
		// i_blocks counts 512-byte sectors. With 4096-byte blocks, 5 compressed blocks give 5 << 3
		// = 40. A count of zero falls back to the size rounded up to whole blocks, as for plain
		// data: 5000 bytes become 8192, or 16 sectors. raw_blkaddr shares a union with the z_
		// fields, so the count must be taken before those are filled.
		if (nblks)
			inode->i_blocks = (blkcnt_t)nblks << (EROFS_BLKSIZ_BITS - 9);
		else
			inode->i_blocks = (blkcnt_t)(round_up((u64)inode->i_size, EROFS_BLKSIZ) >> 9);
	} else {
		inode->i_blocks = (blkcnt_t)(round_up((u64)inode->i_size, EROFS_BLKSIZ) >> 9);
	}
	return page;

bogus_mode:
	erofs_err(sb, "bogus i_mode (%o) @ nid %llu", inode->i_mode, (unsigned long long)vi->nid);
	err = -EFSCORRUPTED;
err_out:
	kfree(copied);
	unlock_page(page);
	put_page(page);
	return (struct page *)ERR_PTR(err);
}

// data is the metadata page and m_pofs the offset right after the inode. Inline text follows the
// inode's xattrs in that block, hence the step over xattr_isize.
int erofs_fill_symlink(struct inode *inode, void *data, unsigned int m_pofs)
{
	struct erofs_inode *vi = EROFS_I(inode);
	// Only a flat-inline text shorter than a block is kept in memory.
	if (vi->datalayout != EROFS_INODE_FLAT_INLINE || inode->i_size >= (loff_t)PAGE_SIZE) {
		inode->i_op = &erofs_symlink_iops;
		return 0;
	}
	char *lnk = (char *)kmalloc((size_t)inode->i_size + 1, GFP_KERNEL);
	if (!lnk)
		return -ENOMEM;
	m_pofs += vi->xattr_isize;
	// The text must end within this page: from offset 4000 in a 4096-byte page, 96 bytes fit and
	// 97 are refused as corruption.
	if ((u64)m_pofs + (u64)inode->i_size > PAGE_SIZE) {
		kfree(lnk);
		erofs_report_error(inode->i_sb, "erofs_fill_symlink", "inline data cross block boundary @ nid %llu\n",
				   (unsigned long long)vi->nid);
		return -EFSCORRUPTED;
	}
	memcpy(lnk, (const u8 *)data + m_pofs, (size_t)inode->i_size);
	lnk[inode->i_size] = '\0';
	// i_link and the fast table are set together, and only on success: erofs_free_inode frees
	// i_link when it sees that table.
	inode->i_link = lnk;
	inode->i_op = &erofs_fast_symlink_iops;
	return 0;
}

int erofs_fill_inode(struct inode *inode, bool is_dir)
{
	trace_erofs_fill_inode(inode, is_dir);
	unsigned int ofs;
	struct page *page = erofs_read_inode(inode, &ofs);
	if (IS_ERR(page))
		return (int)PTR_ERR(page);
	int err = 0;
	switch (inode->i_mode & S_IFMT) {
	case S_IFREG:
		inode->i_op = &erofs_generic_iops;
		inode->i_fop = &erofs_file_fops;
		break;
	case S_IFDIR:
		inode->i_op = &erofs_dir_iops;
		inode->i_fop = &erofs_dir_fops;
		break;
	case S_IFLNK:
		err = erofs_fill_symlink(inode, page_address(page), ofs);
		if (err)
			goto out_unlock;
		// page_get_link hands out the page's kernel address, so the symlink's pages must not come
		// from high memory.
		inode_nohighmem(inode);
		break;
	default:
		inode->i_op = &erofs_generic_iops;
		// Devices, pipes and sockets have no data blocks, so they skip the mapping setup below.
		init_special_inode(inode, inode->i_mode, inode->i_rdev);
		goto out_unlock;
	}
	if (erofs_inode_is_data_compressed(EROFS_I(inode)->datalayout)) {
		err = z_erofs_setup_inode(inode);
		goto out_unlock;
	}
	inode->i_mapping->a_ops = &erofs_raw_access_aops;
out_unlock:
	unlock_page(page);
	put_page(page);
	return err;
}

// Compares the whole nid, because the hash value given to iget5_locked is cut to unsigned long and
// different nids may share it where that type is narrower.
int erofs_ilookup_test_actor(struct inode *inode, void *opaque)
{
	return EROFS_I(inode)->nid == *(const erofs_nid_t *)opaque;
}

int erofs_iget_set_actor(struct inode *inode, void *opaque)
{
	const erofs_nid_t nid = *(const erofs_nid_t *)opaque;
	inode->i_ino = (unsigned long)nid;
	return 0;
}

} // namespace

extern "C" {

struct inode *erofs_inode_by_nid(struct super_block *sb, erofs_nid_t nid, bool is_dir)
{
	struct inode *inode = iget5_locked(sb, (unsigned long)nid, erofs_ilookup_test_actor, erofs_iget_set_actor, &nid);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	// I_NEW marks an inode this call created and holds locked; other lookups of it wait until
	// unlock_new_inode or iget_failed. An inode found in the cache is already filled and is
	// returned as it is.
	if (inode->i_state & I_NEW) {
		// Must come before the fill, as erofs_read_inode computes the on-disk position from this
		// field.
		EROFS_I(inode)->nid = nid;
		int err = erofs_fill_inode(inode, is_dir);
		if (err) {
			iget_failed(inode);
			return (struct inode *)ERR_PTR(err);
		}
		unlock_new_inode(inode);
	}
	return inode;
}

int erofs_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	(void)request_mask;
	(void)query_flags;
	struct inode *const inode = d_inode(path->dentry);
	if (erofs_inode_is_data_compressed(EROFS_I(inode)->datalayout))
		stat->attributes |= STATX_ATTR_COMPRESSED;
	stat->attributes |= STATX_ATTR_IMMUTABLE;
	// The mask names the bits this file system reports, so a clear compressed bit means "not
	// compressed" and not "unknown".
	stat->attributes_mask |= STATX_ATTR_COMPRESSED | STATX_ATTR_IMMUTABLE;
	generic_fillattr(inode, stat);
	return 0;
}

const struct inode_operations erofs_generic_iops = {
	.get_acl = erofs_get_acl,
	.getattr = erofs_getattr,
	.listxattr = erofs_listxattr,
};

// For symlinks whose text erofs_fill_symlink left on disk: page_get_link reads it through the page
// cache.
const struct inode_operations erofs_symlink_iops = {
	.get_link = page_get_link,
	.get_acl = erofs_get_acl,
	.getattr = erofs_getattr,
	.listxattr = erofs_listxattr,
};

// The address of this table also serves as a mark: an inode may use it only if its i_link is a
// kmalloc buffer of its own.
const struct inode_operations erofs_fast_symlink_iops = {
	.get_link = simple_get_link,
	.get_acl = erofs_get_acl,
	.getattr = erofs_getattr,
	.listxattr = erofs_listxattr,
};

// Regular files read through the page cache and never write.
const struct file_operations erofs_file_fops = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.mmap = generic_file_readonly_mmap,
	.splice_read = generic_file_splice_read,
};

} // extern "C"
