/* PLACEHOLDER for the backing devices, until that work lands (it replaces this header and
 * mm/backing_dev_placeholder.cpp and keeps the names): the fields of a device that the page
 * cache and readahead read, in the device's own order, and the questions they ask. No
 * device keeps congestion records yet, so none is ever congested. */
#ifndef OMBRI_BACKING_DEV_H
#define OMBRI_BACKING_DEV_H

#include <ombri/fs.h>
#include <ombri/kref.h>
#include <ombri/list.h>
#include <ombri/rbtree.h>

#define BDI_CAP_NO_ACCT_DIRTY 0x00000001
#define BDI_CAP_NO_WRITEBACK 0x00000002
#define BDI_CAP_NO_ACCT_WB 0x00000004
#define BDI_CAP_STABLE_WRITES 0x00000008
#define BDI_CAP_STRICTLIMIT 0x00000010
#define BDI_CAP_CGROUP_WRITEBACK 0x00000020
#define BDI_CAP_SYNCHRONOUS_IO 0x00000040
#define BDI_CAP_NO_ACCT_AND_WRITEBACK (BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB)

/* The block layer's default readahead window: 128 pages, 512 KiB. */
#define VM_READAHEAD_PAGES 128

typedef int(congested_fn)(void *, int);

struct backing_dev_info {
	u64 id;
	struct rb_node rb_node;
	struct list_head bdi_list;
	unsigned long ra_pages;
	unsigned long io_pages;
	congested_fn *congested_fn;
	void *congested_data;
	const char *name;
	struct kref refcnt;
	unsigned int capabilities;
};

static inline struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
	if (!inode)
		return &noop_backing_dev_info;
	return inode->i_sb->s_bdi;
}
static inline bool bdi_cap_account_dirty(const struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}
static inline bool bdi_cap_writeback_dirty(const struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}
static inline bool mapping_cap_account_dirty(struct address_space *mapping)
{
	return bdi_cap_account_dirty(inode_to_bdi(mapping->host));
}
static inline bool mapping_cap_writeback_dirty(struct address_space *mapping)
{
	return bdi_cap_writeback_dirty(inode_to_bdi(mapping->host));
}
static inline bool inode_read_congested(struct inode *inode) { return false; }
static inline bool inode_write_congested(struct inode *inode) { return false; }

#endif
