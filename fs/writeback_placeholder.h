// PLACEHOLDER until the inode-writeback issue lands: the declarations of what
// fs/writeback_placeholder.cpp serves for the sync calls. That work deletes both files and
// points the includes at the writeback header.
#pragma once

struct super_block;

enum wb_reason {
	WB_REASON_BACKGROUND = 0,
	WB_REASON_VMSCAN = 1,
	WB_REASON_SYNC = 2,
};

__BEGIN_DECLS
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void sync_inodes_sb(struct super_block *sb);
void wakeup_flusher_threads(enum wb_reason reason);
__END_DECLS
