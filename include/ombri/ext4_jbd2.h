/* ext4's journal glue: every metadata change of a volume goes through these wrappers, which
 * decide whether the volume is journalled at all, refuse work on a shut-down, read-only or
 * aborted volume, turn journal errors into the volume's error reports, and choose between
 * forgetting and revoking a freed block. A volume without a journal runs the same calls
 * with a per-task nesting count in place of a handle. */
#ifndef OMBRI_EXT4_JBD2_H
#define OMBRI_EXT4_JBD2_H

#include <ombri/ext4.h>
#include <ombri/jbd2.h>

/* Handle values below this are a journal-less volume's nesting counts. */
#define EXT4_NOJOURNAL_MAX_REF_COUNT ((unsigned long)4096)

/* Handle types. */
#define EXT4_HT_MISC 0
#define EXT4_HT_INODE 1
#define EXT4_HT_WRITE_PAGE 2
#define EXT4_HT_MAP_BLOCKS 3
#define EXT4_HT_TRUNCATE 5

/* Where a record's block is: its buffer (one reference), the record's byte offset, group. */
struct ext4_iloc {
	struct buffer_head *bh;
	unsigned long offset;
	u32 block_group;
};

static inline bool ext4_handle_valid(handle_t *handle)
{
	return (unsigned long)handle >= EXT4_NOJOURNAL_MAX_REF_COUNT;
}
static inline struct ext4_disk_inode *ext4_raw_inode_of(struct ext4_iloc *iloc)
{
	return (struct ext4_disk_inode *)(iloc->bh->b_data + iloc->offset);
}

__BEGIN_DECLS
int ext4_journal_check_start(struct super_block *sb);
handle_t *ext4_start_handle(struct super_block *sb, unsigned int line, int type, int blocks, int rsv_blocks);
int ext4_stop_handle(const char *where, unsigned int line, handle_t *handle);
int __ext4_journal_get_write_access(const char *where, unsigned int line, handle_t *handle, struct buffer_head *bh);
int __ext4_journal_get_create_access(const char *where, unsigned int line, handle_t *handle, struct buffer_head *bh);
int __ext4_forget(const char *where, unsigned int line, handle_t *handle, int is_metadata, struct inode *inode,
		  struct buffer_head *bh, u64 blocknr);
int __ext4_handle_dirty_metadata(const char *where, unsigned int line, handle_t *handle, struct inode *inode,
				 struct buffer_head *bh);
int __ext4_handle_dirty_super(const char *where, unsigned int line, handle_t *handle, struct super_block *sb);
/* The handle the task runs in: a journal handle, or on a volume without a journal its
 * nesting count (what write_end stops after write_begin started it). */
handle_t *ext4_journal_current_handle(void);
/* Whether a regular file's data goes through the journal. */
int ext4_should_journal_data(struct inode *inode);

/* The record of an inode in its table block, and writing an inode back into it. */
int __ext4_get_inode_loc(struct inode *inode, struct ext4_iloc *iloc, int in_mem);
int ext4_get_inode_loc(struct inode *inode, struct ext4_iloc *iloc);
int ext4_reserve_inode_write(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc);
int ext4_mark_iloc_dirty(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc);
int ext4_do_update_inode(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc);
int __ext4_mark_inode_dirty(handle_t *handle, struct inode *inode, const char *func, unsigned int line);
int ext4_write_inode(struct inode *inode, struct writeback_control *wbc);
void ext4_dirty_inode(struct inode *inode, int flags);
__END_DECLS

#define ext4_journal_start_sb(sb, type, nblocks) ext4_start_handle((sb), __LINE__, (type), (nblocks), 0)
#define ext4_journal_start(inode, type, nblocks) ext4_start_handle((inode)->i_sb, __LINE__, (type), (nblocks), 0)
#define ext4_journal_stop(handle) ext4_stop_handle(__func__, __LINE__, (handle))
#define ext4_journal_get_write_access(handle, bh) __ext4_journal_get_write_access(__func__, __LINE__, (handle), (bh))
#define ext4_journal_get_create_access(handle, bh) __ext4_journal_get_create_access(__func__, __LINE__, (handle), (bh))
#define ext4_forget(handle, is_metadata, inode, bh, block) \
	__ext4_forget(__func__, __LINE__, (handle), (is_metadata), (inode), (bh), (block))
#define ext4_handle_dirty_metadata(handle, inode, bh) __ext4_handle_dirty_metadata(__func__, __LINE__, (handle), (inode), (bh))
#define ext4_handle_dirty_super(handle, sb) __ext4_handle_dirty_super(__func__, __LINE__, (handle), (sb))
#define ext4_mark_inode_dirty(handle, inode) __ext4_mark_inode_dirty((handle), (inode), __func__, __LINE__)

#endif
