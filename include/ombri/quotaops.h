/* PLACEHOLDER for the disk-quota charges; the "Disk quotas" work replaces it. Quota is never
 * on in this kernel, so a charge does what the quota core does with quota off: it only moves
 * the inode's byte count, and never fails. */
#pragma once

#include <ombri/fs.h>
#include <ombri/stat.h>

static inline int dquot_alloc_block(struct inode *inode, u64 nr)
{
	inode_add_bytes(inode, (loff_t)(nr << inode->i_blkbits));
	return 0;
}
static inline void dquot_alloc_block_nofail(struct inode *inode, u64 nr) { dquot_alloc_block(inode, nr); }
static inline void dquot_free_block(struct inode *inode, u64 nr)
{
	inode_sub_bytes(inode, (loff_t)(nr << inode->i_blkbits));
}
