// PLACEHOLDER until the inode-writeback issue lands and deletes this file: its calls in
// their smallest correct form. Nothing writes inodes back in the background yet, so no
// inode is ever under writeback or on a writeback list. Metadata of a file system without
// write_inode lives in memory only: making it dirty leaves nothing to write, and the bits
// are not kept (a kept bit would keep the inode off the LRU for ever). A file system that
// has write_inode gets it called at once.
#include <ombri/fs.h>
#include "inode_internal.h"
#include <ombri/writeback.h>
#include <ombri/backing-dev.h>
#include <ombri/sysctl.h>

unsigned int dirtytime_expire_interval = 12 * 60 * 60;

void __mark_inode_dirty(struct inode *inode, int flags)
{
	struct super_block *sb = inode->i_sb;
	if ((flags & (I_DIRTY_INODE | I_DIRTY_TIME)) && sb->s_op->dirty_inode)
		sb->s_op->dirty_inode(inode, flags & (I_DIRTY_INODE | I_DIRTY_TIME));
	if ((flags & (I_DIRTY_INODE | I_DIRTY_TIME)) && sb->s_op->write_inode)
		sb->s_op->write_inode(inode, NULL);
}

int write_inode_now(struct inode *inode, int sync)
{
	// every dirtying was written when it happened
	return 0;
}

void inode_wait_for_writeback(struct inode *inode) {}

void inode_io_list_remove(struct inode *inode) {}

// No inode is ever on a writeback list, so there is no flusher to wake and nothing to write.
void wb_workfn(struct work_struct *work) {}
void wb_start_background_writeback(struct bdi_writeback *wb) {}
void wakeup_flusher_threads(enum wb_reason reason) {}
void wakeup_flusher_threads_bdi(struct backing_dev_info *bdi, enum wb_reason reason) {}

int dirtytime_interval_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}
