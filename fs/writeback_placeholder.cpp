// PLACEHOLDER until the inode-writeback issue lands and deletes this file: its calls in
// their smallest correct form. Nothing writes inodes back in the background yet, so no
// inode is ever under writeback or on a writeback list. Metadata of a file system without
// write_inode lives in memory only: making it dirty leaves nothing to write, and the bits
// are not kept (a kept bit would keep the inode off the LRU for ever). A file system that
// has write_inode gets it called at once.
#include <ombri/fs.h>
#include "inode_internal.h"
#include "writeback_placeholder.h"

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

void inode_io_list_del(struct inode *inode) {}

// Every dirtying was written when it happened: no inode waits for a flusher or a sync.
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason) {}
void sync_inodes_sb(struct super_block *sb) {}
void wakeup_flusher_threads(enum wb_reason reason) {}
