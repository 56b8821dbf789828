/* Trace events of ext4, system "ext4". fs/ext4/trace.cpp defines them. Every event records
 * its volume's device in the 32 bits user space reads as a dev_t (major in the top 12 bits,
 * minor in the low 20); an event about an inode takes the inode and records its number, and
 * the mode, owner and block count where the record has them.
 *
 * Flag words print by name: allocation request flags (the allocator's EXT4_MB_* hints),
 * block-mapping request flags (EXT4_GET_BLOCKS_*), mapping results (the buffer state bits
 * new, mapped, unwritten and boundary, as in struct ext4_map_blocks), block freeing flags
 * (EXT4_FREE_BLOCKS_*), fallocate modes (FALLOC_FL_*) and extent status letters (the status
 * word shifted down to bits 0 to 3). The fsmap records keep their own "dev %d:%d" form. */
#ifndef TRACE_EVENTS_EXT4_H
#define TRACE_EVENTS_EXT4_H

#include <ombri/fs.h>
#include <ombri/kdev_t.h>
#include <ombri/types.h>
#include <ombri/uidgid.h>

/* The block allocator's request, whose record the allocation event takes whole (the event
 * unit includes the allocator's header). */
struct ext4_allocation_context;

#undef TRACE_SYSTEM
// The undef before this line drops a value left by another trace header, since defining the macro
// again with a different value would draw a diagnostic. The definition has to come ahead of
// trace_event_define.h, so that the events below are declared under ext4.
#define TRACE_SYSTEM ext4
#include <ombri/trace_event_define.h>

// Two inode numbers are kept. ino belongs to the inode passed in, whose owner and mode are
// recorded with it; orig_ino is a bare number from the caller and nothing else is known about it
// here. The device word is split when printed: 0x00800001 >> 20 is 8 and 0x00800001 & 0xfffff is
// 1, giving dev 8,1. The text puts orig_ino before ino, the reverse of the record.
TRACE_EVENT(ext4_other_inode_update_time,
	TP_PROTO(struct inode *inode, unsigned long orig_ino),
	TP_ARGS(inode, orig_ino),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(unsigned long, orig_ino, ino_t)
		__field(uid_t, uid)
		__field(gid_t, gid)
		__field(__u16, mode)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->orig_ino = orig_ino;
		__entry->uid = __kuid_val(inode->i_uid);
		__entry->gid = __kgid_val(inode->i_gid);
		__entry->mode = inode->i_mode;
	),
	TP_printk("dev %d,%d orig_ino %lu ino %lu mode 0%o uid %u gid %u", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->orig_ino, (unsigned long)__entry->ino,
		  (unsigned int)__entry->mode, (unsigned int)__entry->uid, (unsigned int)__entry->gid));

// Owner, mode and block count are read from the inode as the event fires, so it has to fire before
// freeing clears them. The format supplies a leading 0 for the octal mode: an i_mode of 0x81a4, a
// regular file with rights 644, prints as mode 0100644.
TRACE_EVENT(ext4_free_inode,
	TP_PROTO(struct inode *inode),
	TP_ARGS(inode),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(uid_t, uid)
		__field(gid_t, gid)
		__field(__u64, blocks)
		__field(__u16, mode)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->uid = __kuid_val(inode->i_uid);
		__entry->gid = __kgid_val(inode->i_gid);
		__entry->blocks = (__u64)inode->i_blocks;
		__entry->mode = inode->i_mode;
	),
	TP_printk("dev %d,%d ino %lu mode 0%o uid %u gid %u blocks %llu", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned int)__entry->mode,
		  (unsigned int)__entry->uid, (unsigned int)__entry->gid, (unsigned long long)__entry->blocks));

// The inode passed is the directory, and the device comes from its superblock; the record has no
// number for the inode being asked for. mode arrives as an int and is narrowed to 16 bits, so
// anything above bit 15 is lost. 0x41ed, a directory with rights 755, prints as mode 040755.
TRACE_EVENT(ext4_request_inode,
	TP_PROTO(struct inode *dir, int mode),
	TP_ARGS(dir, mode),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, dir, ino_t)
		__field(__u16, mode)
	),
	TP_fast_assign(
		__entry->dev = (u32)dir->i_sb->s_dev;
		__entry->dir = dir->i_ino;
		__entry->mode = (__u16)mode;
	),
	TP_printk("dev %d,%d dir %lu mode 0%o", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->dir, (unsigned int)__entry->mode));

// Can be matched with ext4_request_inode through dir, and adds the number of the new inode. dir is
// a plain inode number here, while the request event takes the directory's inode itself, so the
// two calls are not written alike. mode is read from the new inode and so must already be set in
// it when the event fires.
TRACE_EVENT(ext4_allocate_inode,
	TP_PROTO(struct inode *inode, unsigned long dir),
	TP_ARGS(inode, dir),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(unsigned long, dir, ino_t)
		__field(__u16, mode)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->dir = dir;
		__entry->mode = inode->i_mode;
	),
	TP_printk("dev %d,%d ino %lu dir %lu mode 0%o", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned long)__entry->dir,
		  (unsigned int)__entry->mode));

// nlink is the link count at the moment of firing, cast to int for the record. nlink 0 means that
// no name refers to the inode any more, which tells the end of a deleted file from an inode that
// is merely leaving memory.
TRACE_EVENT(ext4_evict_inode,
	TP_PROTO(struct inode *inode),
	TP_ARGS(inode),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(int, nlink)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->nlink = (int)inode->i_nlink;
	),
	TP_printk("dev %d,%d ino %lu nlink %d", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->ino, (int)__entry->nlink));

// drop is the caller's decision, stored unchanged, so a zero and a nonzero answer can be told
// apart in the text. The link count is not recorded; look for it in ext4_evict_inode if the same
// inode goes on to be evicted.
TRACE_EVENT(ext4_drop_inode,
	TP_PROTO(struct inode *inode, int drop),
	TP_ARGS(inode, drop),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(int, drop)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->drop = drop;
	),
	TP_printk("dev %d,%d ino %lu drop %d", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->ino, (int)__entry->drop));

// Holds nothing but device and inode number. Despite its name the class also serves
// ext4_discard_preallocations, so a field added for one of the two events would appear in the
// other as well.
DECLARE_EVENT_CLASS(ext4_nfs_commit_metadata_class,
	TP_PROTO(struct inode *inode),
	TP_ARGS(inode),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
	),
	TP_printk("dev %d,%d ino %lu", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->ino));

DEFINE_EVENT(ext4_nfs_commit_metadata_class, ext4_nfs_commit_metadata, TP_PROTO(struct inode *inode), TP_ARGS(inode));
DEFINE_EVENT(ext4_nfs_commit_metadata_class, ext4_discard_preallocations, TP_PROTO(struct inode *inode), TP_ARGS(inode));

// ip is a code address kept as a plain number; %pS turns it into a symbol name with an offset only
// when the record is printed. It shows up as the caller, so the firing code should pass the
// address of the place that asked for the inode to be dirtied and not its own.
TRACE_EVENT(ext4_mark_inode_dirty,
	TP_PROTO(struct inode *inode, unsigned long ip),
	TP_ARGS(inode, ip),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(unsigned long, ip)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->ip = ip;
	),
	TP_printk("dev %d,%d ino %lu caller %pS", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->ino, (void *)__entry->ip));

// new_size is a signed 64-bit byte count, so sizes beyond 4 GiB are kept whole. The size before
// the truncation is not part of the record; a reader who needs both must take the old one from
// another event on the same inode.
TRACE_EVENT(ext4_begin_ordered_truncate,
	TP_PROTO(struct inode *inode, loff_t new_size),
	TP_ARGS(inode, new_size),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(loff_t, new_size)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->new_size = new_size;
	),
	TP_printk("dev %d,%d ino %lu new_size %lld", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->ino, (long long)__entry->new_size));

// pos and len are in bytes, so pos 8192 len 100 covers bytes 8192 to 8291. flags has no name table
// here and prints in decimal: a mask of 0x10 reads flags 16.
DECLARE_EVENT_CLASS(ext4__write_begin,
	TP_PROTO(struct inode *inode, loff_t pos, unsigned int len, unsigned int flags),
	TP_ARGS(inode, pos, len, flags),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(loff_t, pos)
		__field(unsigned int, len)
		__field(unsigned int, flags)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->pos = pos;
		__entry->len = len;
		__entry->flags = flags;
	),
	TP_printk("dev %d,%d ino %lu pos %lld len %u flags %u", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (long long)__entry->pos,
		  (unsigned int)__entry->len, (unsigned int)__entry->flags));

// Both events carry the same fields, so only the event name tells which of the two write paths was
// taken. Enable both to see the beginning of writes on either path.
DEFINE_EVENT(ext4__write_begin, ext4_write_begin, TP_PROTO(struct inode *inode, loff_t pos, unsigned int len, unsigned int flags), TP_ARGS(inode, pos, len, flags));
DEFINE_EVENT(ext4__write_begin, ext4_da_write_begin, TP_PROTO(struct inode *inode, loff_t pos, unsigned int len, unsigned int flags), TP_ARGS(inode, pos, len, flags));

// Mirrors ext4__write_begin with copied in the place of flags, so a begin and an end can be
// matched by ino and pos. copied may be smaller than len when the copy was cut short: len 4096
// copied 1000 leaves 3096 bytes that did not arrive.
DECLARE_EVENT_CLASS(ext4__write_end,
	TP_PROTO(struct inode *inode, loff_t pos, unsigned int len, unsigned int copied),
	TP_ARGS(inode, pos, len, copied),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(loff_t, pos)
		__field(unsigned int, len)
		__field(unsigned int, copied)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->pos = pos;
		__entry->len = len;
		__entry->copied = copied;
	),
	TP_printk("dev %d,%d ino %lu pos %lld len %u copied %u", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (long long)__entry->pos,
		  (unsigned int)__entry->len, (unsigned int)__entry->copied));

// Three events end a write while two begin one, so a journalled write's end has no begin event of
// its own name; match it by inode and position.
DEFINE_EVENT(ext4__write_end, ext4_write_end, TP_PROTO(struct inode *inode, loff_t pos, unsigned int len, unsigned int copied), TP_ARGS(inode, pos, len, copied));
DEFINE_EVENT(ext4__write_end, ext4_journalled_write_end, TP_PROTO(struct inode *inode, loff_t pos, unsigned int len, unsigned int copied), TP_ARGS(inode, pos, len, copied));
DEFINE_EVENT(ext4__write_end, ext4_da_write_end, TP_PROTO(struct inode *inode, loff_t pos, unsigned int len, unsigned int copied), TP_ARGS(inode, pos, len, copied));

// The writeback settings are passed one by one, so their order in the call matters: nr_to_write
// and pages_skipped are both long, range_start and range_end are both loff_t, and swapping either
// pair still compiles. The two char values are cast to int so that they print as numbers and not
// as characters. writeback_index stands before sync_mode in the record but ends the text.
TRACE_EVENT(ext4_writepages,
	TP_PROTO(struct inode *inode, long nr_to_write, long pages_skipped, loff_t range_start, loff_t range_end, pgoff_t writeback_index, int sync_mode, char for_kupdate, char range_cyclic),
	TP_ARGS(inode, nr_to_write, pages_skipped, range_start, range_end, writeback_index, sync_mode, for_kupdate, range_cyclic),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(long, nr_to_write)
		__field(long, pages_skipped)
		__field(loff_t, range_start)
		__field(loff_t, range_end)
		__field(pgoff_t, writeback_index)
		__field(int, sync_mode)
		__field(char, for_kupdate)
		__field(char, range_cyclic)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->nr_to_write = nr_to_write;
		__entry->pages_skipped = pages_skipped;
		__entry->range_start = range_start;
		__entry->range_end = range_end;
		__entry->writeback_index = writeback_index;
		__entry->sync_mode = sync_mode;
		__entry->for_kupdate = for_kupdate;
		__entry->range_cyclic = range_cyclic;
	),
	TP_printk("dev %d,%d ino %lu nr_to_write %ld pages_skipped %ld range_start %lld range_end %lld sync_mode %d for_kupdate %d range_cyclic %d writeback_index %lu",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (long)__entry->nr_to_write, (long)__entry->pages_skipped, (long long)__entry->range_start,
		  (long long)__entry->range_end, (int)__entry->sync_mode, (int)__entry->for_kupdate,
		  (int)__entry->range_cyclic, (unsigned long)__entry->writeback_index));

// first_page counts pages and not bytes: with 4096-byte pages, page 10 begins at byte 40960.
// nr_to_write is a signed long, so a budget that has been overrun prints as a negative number.
TRACE_EVENT(ext4_da_write_pages,
	TP_PROTO(struct inode *inode, pgoff_t first_page, long nr_to_write, int sync_mode),
	TP_ARGS(inode, first_page, nr_to_write, sync_mode),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(pgoff_t, first_page)
		__field(long, nr_to_write)
		__field(int, sync_mode)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->first_page = first_page;
		__entry->nr_to_write = nr_to_write;
		__entry->sync_mode = sync_mode;
	),
	TP_printk("dev %d,%d ino %lu first_page %lu nr_to_write %ld sync_mode %d", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned long)__entry->first_page, (long)__entry->nr_to_write, (int)__entry->sync_mode));

// lblk is 64 bits wide here, whereas the mapping events further down hold logical blocks in 32.
// The result letters are joined without a separator and in the order of the table, not of the
// bits: 0x0060 prints NM and 0x1020 prints MU. A word with none of these bits set prints no
// letter.
TRACE_EVENT(ext4_da_write_pages_extent,
	TP_PROTO(struct inode *inode, __u64 lblk, __u32 len, __u32 flags),
	TP_ARGS(inode, lblk, len, flags),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(__u64, lblk)
		__field(__u32, len)
		__field(__u32, flags)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->lblk = lblk;
		__entry->len = len;
		__entry->flags = flags;
	),
	TP_printk("dev %d,%d ino %lu lblk %llu len %u flags %s", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned long long)__entry->lblk,
		  (unsigned int)__entry->len, __print_flags(__entry->flags, "", { 0x0040, "N" },
		  { 0x0020, "M" }, { 0x1000, "U" }, { 0x0400, "B" })));

// Closes the run that ext4_writepages opened. pages_skipped, writeback_index and sync_mode appear
// in both, so the difference between the two records shows what the run changed: a writeback_index
// of 100 before and 164 after is an advance of 64 pages. ret carries the outcome apart from the
// count, so pages may have been written even when ret is an error.
TRACE_EVENT(ext4_writepages_result,
	TP_PROTO(struct inode *inode, int ret, int pages_written, long pages_skipped, pgoff_t writeback_index, int sync_mode),
	TP_ARGS(inode, ret, pages_written, pages_skipped, writeback_index, sync_mode),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(int, ret)
		__field(int, pages_written)
		__field(long, pages_skipped)
		__field(pgoff_t, writeback_index)
		__field(int, sync_mode)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->ret = ret;
		__entry->pages_written = pages_written;
		__entry->pages_skipped = pages_skipped;
		__entry->writeback_index = writeback_index;
		__entry->sync_mode = sync_mode;
	),
	TP_printk("dev %d,%d ino %lu ret %d pages_written %d pages_skipped %ld sync_mode %d writeback_index %lu",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (int)__entry->ret, (int)__entry->pages_written, (long)__entry->pages_skipped,
		  (int)__entry->sync_mode, (unsigned long)__entry->writeback_index));

// index counts pages from the start of the file, while the write events give bytes. To compare
// them multiply by the page size: with 4096-byte pages, index 3 begins at byte 12288.
DECLARE_EVENT_CLASS(ext4__page_op,
	TP_PROTO(struct inode *inode, pgoff_t index),
	TP_ARGS(inode, index),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(pgoff_t, index)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->index = index;
	),
	TP_printk("dev %d,%d ino %lu page_index %lu", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->ino, (unsigned long)__entry->index));

// These three carry the same two facts about a page, so one filter on ino or index can be used for
// writing, reading and releasing alike.
DEFINE_EVENT(ext4__page_op, ext4_writepage, TP_PROTO(struct inode *inode, pgoff_t index), TP_ARGS(inode, index));
DEFINE_EVENT(ext4__page_op, ext4_readpage, TP_PROTO(struct inode *inode, pgoff_t index), TP_ARGS(inode, index));
DEFINE_EVENT(ext4__page_op, ext4_releasepage, TP_PROTO(struct inode *inode, pgoff_t index), TP_ARGS(inode, index));

// Adds a byte range inside the page to the page index. offset 0 with the length of a full page
// covers all of it; offset 1024 length 3072 in a 4096-byte page covers only the tail, and the
// first 1024 bytes stay outside the range.
DECLARE_EVENT_CLASS(ext4_invalidatepage_op,
	TP_PROTO(struct inode *inode, pgoff_t index, unsigned int offset, unsigned int length),
	TP_ARGS(inode, index, offset, length),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(pgoff_t, index)
		__field(unsigned int, offset)
		__field(unsigned int, length)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->index = index;
		__entry->offset = offset;
		__entry->length = length;
	),
	TP_printk("dev %d,%d ino %lu page_index %lu offset %u length %u", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned long)__entry->index,
		  (unsigned int)__entry->offset, (unsigned int)__entry->length));

// The journalled variant has its own event so that the two ways of dropping a page can be traced
// apart, though their text is the same.
DEFINE_EVENT(ext4_invalidatepage_op, ext4_invalidatepage, TP_PROTO(struct inode *inode, pgoff_t index, unsigned int offset, unsigned int length), TP_ARGS(inode, index, offset, length));
DEFINE_EVENT(ext4_invalidatepage_op, ext4_journalled_invalidatepage, TP_PROTO(struct inode *inode, pgoff_t index, unsigned int offset, unsigned int length), TP_ARGS(inode, index, offset, length));

// The range lies on the volume and not in a file, so the event takes the superblock and the record
// has no inode number. Both numbers are 64 bits wide. blk 1000 count 24 covers blocks 1000 to
// 1023.
TRACE_EVENT(ext4_discard_blocks,
	TP_PROTO(struct super_block *sb, __u64 blk, __u64 count),
	TP_ARGS(sb, blk, count),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(__u64, blk)
		__field(__u64, count)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->blk = blk;
		__entry->count = count;
	),
	TP_printk("dev %d,%d blk %llu count %llu", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long long)__entry->blk, (unsigned long long)__entry->count));

// The two starts are adjacent 64-bit arguments, so a call that swaps them still compiles. The text
// places the length between them, pstart, len, lstart, so do not read the printed values in
// argument order.
DECLARE_EVENT_CLASS(ext4__mb_new_pa,
	TP_PROTO(struct inode *inode, __u64 pa_pstart, __u64 pa_lstart, __u32 pa_len),
	TP_ARGS(inode, pa_pstart, pa_lstart, pa_len),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(__u64, pa_pstart)
		__field(__u64, pa_lstart)
		__field(__u32, pa_len)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->pa_pstart = pa_pstart;
		__entry->pa_lstart = pa_lstart;
		__entry->pa_len = pa_len;
	),
	TP_printk("dev %d,%d ino %lu pstart %llu len %u lstart %llu", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned long long)__entry->pa_pstart, (unsigned int)__entry->pa_len,
		  (unsigned long long)__entry->pa_lstart));

// The inode and the group variant share the layout, and both read inode->i_sb, so a group
// preallocation too must be traced with an inode at hand.
DEFINE_EVENT(ext4__mb_new_pa, ext4_mb_new_inode_pa, TP_PROTO(struct inode *inode, __u64 pa_pstart, __u64 pa_lstart, __u32 pa_len), TP_ARGS(inode, pa_pstart, pa_lstart, pa_len));
DEFINE_EVENT(ext4__mb_new_pa, ext4_mb_new_group_pa, TP_PROTO(struct inode *inode, __u64 pa_pstart, __u64 pa_lstart, __u32 pa_len), TP_ARGS(inode, pa_pstart, pa_lstart, pa_len));

// block is 64 bits wide and count 32. block 5000 count 16 stands for blocks 5000 to 5015. One
// release may show up as several records when the firing code reports it range by range, so add up
// the counts of an inode to get a total.
TRACE_EVENT(ext4_mb_release_inode_pa,
	TP_PROTO(struct inode *inode, __u64 block, __u32 count),
	TP_ARGS(inode, block, count),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(__u64, block)
		__field(__u32, count)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->block = block;
		__entry->count = count;
	),
	TP_printk("dev %d,%d ino %lu block %llu count %u", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned long long)__entry->block, (unsigned int)__entry->count));

// The counterpart for a group takes the superblock, so it has no inode number and a filter on ino
// cannot be used to find it. Its fields keep the names pa_pstart and pa_len of the creating
// events, while the inode release above calls them block and count.
TRACE_EVENT(ext4_mb_release_group_pa,
	TP_PROTO(struct super_block *sb, __u64 pa_pstart, __u32 pa_len),
	TP_ARGS(sb, pa_pstart, pa_len),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(__u64, pa_pstart)
		__field(__u32, pa_len)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->pa_pstart = pa_pstart;
		__entry->pa_len = pa_len;
	),
	TP_printk("dev %d,%d pstart %llu len %u", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long long)__entry->pa_pstart, (unsigned int)__entry->pa_len));

// Records only the demand. How much was really given up is not in the record; the release events
// of the same device show the ranges one at a time.
TRACE_EVENT(ext4_mb_discard_preallocations,
	TP_PROTO(struct super_block *sb, int needed),
	TP_ARGS(sb, needed),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(int, needed)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->needed = needed;
	),
	TP_printk("dev %d,%d needed %d", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (int)__entry->needed));

// Describes what is asked for, before any block is chosen. The neighbours come as two pairs, lleft
// with pleft and lright with pright, the logical numbers in 32 bits and the physical ones in 64.
// Request flags are joined with a bar: 0x0420 prints HINT_DATA|DELALLOC_RESV. The same table of
// names is written out again in ext4_allocate_blocks and ext4_mballoc_alloc, so a new flag has to
// be added in all three.
TRACE_EVENT(ext4_request_blocks,
	TP_PROTO(struct inode *inode, unsigned int len, __u32 logical, __u32 lleft, __u32 lright, __u64 goal, __u64 pleft, __u64 pright, unsigned int flags),
	TP_ARGS(inode, len, logical, lleft, lright, goal, pleft, pright, flags),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(unsigned int, len)
		__field(__u32, logical)
		__field(__u32, lleft)
		__field(__u32, lright)
		__field(__u64, goal)
		__field(__u64, pleft)
		__field(__u64, pright)
		__field(unsigned int, flags)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->len = len;
		__entry->logical = logical;
		__entry->lleft = lleft;
		__entry->lright = lright;
		__entry->goal = goal;
		__entry->pleft = pleft;
		__entry->pright = pright;
		__entry->flags = flags;
	),
	TP_printk("dev %d,%d ino %lu flags %s len %u lblk %u goal %llu lleft %u lright %u pleft %llu pright %llu ",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  __print_flags(__entry->flags, "|", { 0x0001, "HINT_MERGE" }, { 0x0002, "HINT_RESV" },
		  { 0x0004, "HINT_MDATA" }, { 0x0008, "HINT_FIRST" }, { 0x0010, "HINT_BEST" },
		  { 0x0020, "HINT_DATA" }, { 0x0040, "HINT_NOPREALLOC" }, { 0x0080, "HINT_GRP_ALLOC" },
		  { 0x0100, "HINT_GOAL_ONLY" }, { 0x0200, "HINT_TRY_GOAL" }, { 0x0400, "DELALLOC_RESV" },
		  { 0x0800, "STREAM_ALLOC" }, { 0x1000, "USE_ROOT_BLKS" }, { 0x2000, "USE_RESV" }),
		  (unsigned int)__entry->len, (unsigned int)__entry->logical, (unsigned long long)__entry->goal,
		  (unsigned int)__entry->lleft, (unsigned int)__entry->lright,
		  (unsigned long long)__entry->pleft, (unsigned long long)__entry->pright));

// The request's fields once more, with block added for the place that was found. Setting it beside
// the ext4_request_blocks record shows what the allocator changed: len 16 there and len 8 here is
// a grant of half the wish, and a block that differs from goal means that the goal was not met.
// block is the second argument but is printed after len.
TRACE_EVENT(ext4_allocate_blocks,
	TP_PROTO(struct inode *inode, __u64 block, unsigned int len, __u32 logical, __u32 lleft, __u32 lright, __u64 goal, __u64 pleft, __u64 pright, unsigned int flags),
	TP_ARGS(inode, block, len, logical, lleft, lright, goal, pleft, pright, flags),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(__u64, block)
		__field(unsigned int, len)
		__field(__u32, logical)
		__field(__u32, lleft)
		__field(__u32, lright)
		__field(__u64, goal)
		__field(__u64, pleft)
		__field(__u64, pright)
		__field(unsigned int, flags)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->block = block;
		__entry->len = len;
		__entry->logical = logical;
		__entry->lleft = lleft;
		__entry->lright = lright;
		__entry->goal = goal;
		__entry->pleft = pleft;
		__entry->pright = pright;
		__entry->flags = flags;
	),
	TP_printk("dev %d,%d ino %lu flags %s len %u block %llu lblk %u goal %llu lleft %u lright %u pleft %llu pright %llu",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  __print_flags(__entry->flags, "|", { 0x0001, "HINT_MERGE" }, { 0x0002, "HINT_RESV" },
		  { 0x0004, "HINT_MDATA" }, { 0x0008, "HINT_FIRST" }, { 0x0010, "HINT_BEST" },
		  { 0x0020, "HINT_DATA" }, { 0x0040, "HINT_NOPREALLOC" }, { 0x0080, "HINT_GRP_ALLOC" },
		  { 0x0100, "HINT_GOAL_ONLY" }, { 0x0200, "HINT_TRY_GOAL" }, { 0x0400, "DELALLOC_RESV" },
		  { 0x0800, "STREAM_ALLOC" }, { 0x1000, "USE_ROOT_BLKS" }, { 0x2000, "USE_RESV" }),
		  (unsigned int)__entry->len, (unsigned long long)__entry->block,
		  (unsigned int)__entry->logical, (unsigned long long)__entry->goal,
		  (unsigned int)__entry->lleft, (unsigned int)__entry->lright,
		  (unsigned long long)__entry->pleft, (unsigned long long)__entry->pright));

// inode is read for device, number and mode, so it must be valid even if the blocks hold no file
// data. The mode helps to tell the blocks of a directory from those of a regular file. Flags are
// joined with a bar: 0x0009 prints METADATA|NO_QUOTA, and 0 prints no name.
TRACE_EVENT(ext4_free_blocks,
	TP_PROTO(struct inode *inode, __u64 block, unsigned long count, int flags),
	TP_ARGS(inode, block, count, flags),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(__u64, block)
		__field(unsigned long, count)
		__field(int, flags)
		__field(__u16, mode)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->block = block;
		__entry->count = count;
		__entry->flags = flags;
		__entry->mode = inode->i_mode;
	),
	TP_printk("dev %d,%d ino %lu mode 0%o block %llu count %lu flags %s", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned int)__entry->mode,
		  (unsigned long long)__entry->block, (unsigned long)__entry->count,
		  __print_flags(__entry->flags, "|", { 0x0001, "METADATA" }, { 0x0002, "FORGET" },
		  { 0x0004, "VALIDATED" }, { 0x0008, "NO_QUOTA" }, { 0x0010, "1ST_CLUSTER" },
		  { 0x0020, "LAST_CLUSTER" })));

// parent is an inode number that the caller has looked up; nothing here follows the inode to its
// directory. A nonzero datasync marks a request for the data alone, as fdatasync makes, where 0
// marks a full fsync.
TRACE_EVENT(ext4_sync_file_enter,
	TP_PROTO(struct inode *inode, unsigned long parent, int datasync),
	TP_ARGS(inode, parent, datasync),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(unsigned long, parent, ino_t)
		__field(int, datasync)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->parent = parent;
		__entry->datasync = datasync;
	),
	TP_printk("dev %d,%d ino %lu parent %lu datasync %d ", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned long)__entry->parent,
		  (int)__entry->datasync));

// Keeps only the inode and the result, so what the enter event knew, such as parent or datasync,
// has to be joined through ino. ret is signed, and a kernel error shows as a negative number: an
// I/O error prints ret -5.
DECLARE_EVENT_CLASS(ext4_sync_file_exit_class,
	TP_PROTO(struct inode *inode, int ret),
	TP_ARGS(inode, ret),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->ret = ret;
	),
	TP_printk("dev %d,%d ino %lu ret %d", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->ino, (int)__entry->ret));

// One layout ends two different operations. Match ext4_sync_file_exit with ext4_sync_file_enter
// and ext4_unlink_exit with ext4_unlink_enter.
DEFINE_EVENT(ext4_sync_file_exit_class, ext4_sync_file_exit, TP_PROTO(struct inode *inode, int ret), TP_ARGS(inode, ret));
DEFINE_EVENT(ext4_sync_file_exit_class, ext4_unlink_exit, TP_PROTO(struct inode *inode, int ret), TP_ARGS(inode, ret));

// Concerns a whole volume, hence the superblock and no inode. A wait of 0 asks for the sync to be
// started without waiting for it to finish; a nonzero one asks for completion.
TRACE_EVENT(ext4_sync_fs,
	TP_PROTO(struct super_block *sb, int wait),
	TP_ARGS(sb, wait),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(int, wait)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->wait = wait;
	),
	TP_printk("dev %d,%d wait %d", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (int)__entry->wait));

// The field is called data_blocks while the text labels it reserved_data_blocks. A filter on the
// event must use the field's name, and a search through the printed trace must use the label.
TRACE_EVENT(ext4_alloc_da_blocks,
	TP_PROTO(struct inode *inode, unsigned int data_blocks),
	TP_ARGS(inode, data_blocks),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(unsigned int, data_blocks)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->data_blocks = data_blocks;
	),
	TP_printk("dev %d,%d ino %lu reserved_data_blocks %u", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned int)__entry->data_blocks));

// Each extent prints as group/start/length@logical: group 3, start 100, length 8, logical 40 reads
// 3/100/8@40. The context holds three of them, as asked for, as aimed at and as found. The narrow
// fields cut what they are given: found keeps 16 bits, so 65537 would read blks 1, and flags keeps
// 16, enough for the names listed up to 0x2000. Since buddy is stored as 0, the text ends in
// broken 0; a nonzero order n would print 1 << n.
TRACE_EVENT(ext4_mballoc_alloc,
	TP_PROTO(const struct ext4_allocation_context *ac),
	TP_ARGS(ac),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(__u32, orig_logical)
		__field(int, orig_start)
		__field(__u32, orig_group)
		__field(int, orig_len)
		__field(__u32, goal_logical)
		__field(int, goal_start)
		__field(__u32, goal_group)
		__field(int, goal_len)
		__field(__u32, result_logical)
		__field(int, result_start)
		__field(__u32, result_group)
		__field(int, result_len)
		__field(__u16, found)
		__field(__u16, groups)
		__field(__u16, buddy)
		__field(__u16, flags)
		__field(__u16, tail)
		__field(__u8, cr)
	),
	TP_fast_assign(
		__entry->dev = (u32)ac->inode->i_sb->s_dev;
		__entry->ino = ac->inode->i_ino;
		__entry->orig_logical = ac->o_ex.fe_logical;
		__entry->orig_start = ac->o_ex.fe_start;
		__entry->orig_group = ac->o_ex.fe_group;
		__entry->orig_len = ac->o_ex.fe_len;
		__entry->goal_logical = ac->g_ex.fe_logical;
		__entry->goal_start = ac->g_ex.fe_start;
		__entry->goal_group = ac->g_ex.fe_group;
		__entry->goal_len = ac->g_ex.fe_len;
		__entry->result_logical = ac->b_ex.fe_logical;
		__entry->result_start = ac->b_ex.fe_start;
		__entry->result_group = ac->b_ex.fe_group;
		__entry->result_len = ac->b_ex.fe_len;
		__entry->found = (__u16)ac->found;
		// The allocator counts neither groups scanned, buddy orders nor tails.
		__entry->groups = 0;
		__entry->buddy = 0;
		__entry->flags = (__u16)ac->flags;
		__entry->tail = 0;
		__entry->cr = (__u8)ac->criteria;
	),
	TP_printk("dev %d,%d inode %lu orig %u/%d/%u@%u goal %u/%d/%u@%u result %u/%d/%u@%u blks %u grps %u cr %u flags %s tail %u broken %u",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned int)__entry->orig_group, (int)__entry->orig_start, (unsigned int)__entry->orig_len,
		  (unsigned int)__entry->orig_logical, (unsigned int)__entry->goal_group,
		  (int)__entry->goal_start, (unsigned int)__entry->goal_len,
		  (unsigned int)__entry->goal_logical, (unsigned int)__entry->result_group,
		  (int)__entry->result_start, (unsigned int)__entry->result_len,
		  (unsigned int)__entry->result_logical, (unsigned int)__entry->found,
		  (unsigned int)__entry->groups, (unsigned int)__entry->cr, __print_flags(__entry->flags, "|",
		  { 0x0001, "HINT_MERGE" }, { 0x0002, "HINT_RESV" }, { 0x0004, "HINT_MDATA" },
		  { 0x0008, "HINT_FIRST" }, { 0x0010, "HINT_BEST" }, { 0x0020, "HINT_DATA" },
		  { 0x0040, "HINT_NOPREALLOC" }, { 0x0080, "HINT_GRP_ALLOC" }, { 0x0100, "HINT_GOAL_ONLY" },
		  { 0x0200, "HINT_TRY_GOAL" }, { 0x0400, "DELALLOC_RESV" }, { 0x0800, "STREAM_ALLOC" },
		  { 0x1000, "USE_ROOT_BLKS" }, { 0x2000, "USE_RESV" }), (unsigned int)__entry->tail,
		  __entry->buddy ? 1 << __entry->buddy : 0));

// Uses the extent notation of ext4_mballoc_alloc but has no goal and no search figures. The two
// extents arrive as eight loose numbers in the order logical, start, group, length, which is not
// the printed order. orig 3/100/8@40 result 3/96/8@40 means that logical block 40 was asked for at
// start 100 of group 3 and got start 96.
TRACE_EVENT(ext4_mballoc_prealloc,
	TP_PROTO(struct inode *inode, __u32 orig_logical, int orig_start, __u32 orig_group, int orig_len, __u32 result_logical, int result_start, __u32 result_group, int result_len),
	TP_ARGS(inode, orig_logical, orig_start, orig_group, orig_len, result_logical, result_start, result_group, result_len),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(__u32, orig_logical)
		__field(int, orig_start)
		__field(__u32, orig_group)
		__field(int, orig_len)
		__field(__u32, result_logical)
		__field(int, result_start)
		__field(__u32, result_group)
		__field(int, result_len)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->orig_logical = orig_logical;
		__entry->orig_start = orig_start;
		__entry->orig_group = orig_group;
		__entry->orig_len = orig_len;
		__entry->result_logical = result_logical;
		__entry->result_start = result_start;
		__entry->result_group = result_group;
		__entry->result_len = result_len;
	),
	TP_printk("dev %d,%d inode %lu orig %u/%d/%u@%u result %u/%d/%u@%u", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned int)__entry->orig_group,
		  (int)__entry->orig_start, (unsigned int)__entry->orig_len,
		  (unsigned int)__entry->orig_logical, (unsigned int)__entry->result_group,
		  (int)__entry->result_start, (unsigned int)__entry->result_len,
		  (unsigned int)__entry->result_logical));

// The arguments come as start, group, length, while the text prints group/start/length: a call
// with 500, 2, 16 reads extent 2/500/16. There is no logical block, so the record tells where
// blocks lie on the volume but not which part of a file they held. inode is dereferenced and must
// not be null.
DECLARE_EVENT_CLASS(ext4__mballoc,
	TP_PROTO(struct inode *inode, int result_start, __u32 result_group, int result_len),
	TP_ARGS(inode, result_start, result_group, result_len),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(int, result_start)
		__field(__u32, result_group)
		__field(int, result_len)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->result_start = result_start;
		__entry->result_group = result_group;
		__entry->result_len = result_len;
	),
	TP_printk("dev %d,%d inode %lu extent %u/%d/%d ", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned int)__entry->result_group, (int)__entry->result_start, (int)__entry->result_len));

DEFINE_EVENT(ext4__mballoc, ext4_mballoc_discard, TP_PROTO(struct inode *inode, int result_start, __u32 result_group, int result_len), TP_ARGS(inode, result_start, result_group, result_len));
DEFINE_EVENT(ext4__mballoc, ext4_mballoc_free, TP_PROTO(struct inode *inode, int result_start, __u32 result_group, int result_len), TP_ARGS(inode, result_start, result_group, result_len));

// is_metadata is the caller's word and is not derived from mode. The two can differ in kind: a
// block of a regular file's extent tree is metadata although the mode shows a regular file.
TRACE_EVENT(ext4_forget,
	TP_PROTO(struct inode *inode, __u64 block, int is_metadata),
	TP_ARGS(inode, block, is_metadata),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(__u64, block)
		__field(int, is_metadata)
		__field(__u16, mode)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->block = block;
		__entry->is_metadata = is_metadata;
		__entry->mode = inode->i_mode;
	),
	TP_printk("dev %d,%d ino %lu mode 0%o is_metadata %d block %llu", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned int)__entry->mode,
		  (int)__entry->is_metadata, (unsigned long long)__entry->block));

// i_blocks and mode are read from the inode as the record is made, while the other counts are
// passed in. Where the event is fired therefore decides whether i_blocks is from before or after
// the change. The three passed numbers are all int, so the compiler does not catch two of them
// being swapped.
TRACE_EVENT(ext4_da_update_reserve_space,
	TP_PROTO(struct inode *inode, int used_blocks, int reserved_data_blocks, int quota_claim),
	TP_ARGS(inode, used_blocks, reserved_data_blocks, quota_claim),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(__u64, i_blocks)
		__field(int, used_blocks)
		__field(int, reserved_data_blocks)
		__field(int, quota_claim)
		__field(__u16, mode)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->i_blocks = (__u64)inode->i_blocks;
		__entry->used_blocks = used_blocks;
		__entry->reserved_data_blocks = reserved_data_blocks;
		__entry->quota_claim = quota_claim;
		__entry->mode = inode->i_mode;
	),
	TP_printk("dev %d,%d ino %lu mode 0%o i_blocks %llu used_blocks %d reserved_data_blocks %d quota_claim %d",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned int)__entry->mode, (unsigned long long)__entry->i_blocks, (int)__entry->used_blocks,
		  (int)__entry->reserved_data_blocks, (int)__entry->quota_claim));

// Has no field for the size of the step, unlike the update and release events around it. If the
// caller passes the running total, the difference between successive records of one inode gives
// the step: 12 and then 15 is a reservation of 3.
TRACE_EVENT(ext4_da_reserve_space,
	TP_PROTO(struct inode *inode, int reserved_data_blocks),
	TP_ARGS(inode, reserved_data_blocks),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(__u64, i_blocks)
		__field(int, reserved_data_blocks)
		__field(__u16, mode)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->i_blocks = (__u64)inode->i_blocks;
		__entry->reserved_data_blocks = reserved_data_blocks;
		__entry->mode = inode->i_mode;
	),
	TP_printk("dev %d,%d ino %lu mode 0%o i_blocks %llu reserved_data_blocks %d", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned int)__entry->mode,
		  (unsigned long long)__entry->i_blocks, (int)__entry->reserved_data_blocks));

// freed_blocks is the step and reserved_data_blocks the count beside it. Both are int and
// adjacent, so a swapped call compiles. Whether the second already has the first taken off depends
// on where the event is fired.
TRACE_EVENT(ext4_da_release_space,
	TP_PROTO(struct inode *inode, int freed_blocks, int reserved_data_blocks),
	TP_ARGS(inode, freed_blocks, reserved_data_blocks),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(__u64, i_blocks)
		__field(int, freed_blocks)
		__field(int, reserved_data_blocks)
		__field(__u16, mode)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->i_blocks = (__u64)inode->i_blocks;
		__entry->freed_blocks = freed_blocks;
		__entry->reserved_data_blocks = reserved_data_blocks;
		__entry->mode = inode->i_mode;
	),
	TP_printk("dev %d,%d ino %lu mode 0%o i_blocks %llu freed_blocks %d reserved_data_blocks %d",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned int)__entry->mode, (unsigned long long)__entry->i_blocks,
		  (int)__entry->freed_blocks, (int)__entry->reserved_data_blocks));

// Keyed by block group, not by inode. To relate a group to block numbers multiply by the blocks
// per group: with 32768 blocks in a group and the first data block at 0, group 3 begins at block
// 98304.
DECLARE_EVENT_CLASS(ext4__bitmap_load,
	TP_PROTO(struct super_block *sb, __u32 group),
	TP_ARGS(sb, group),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(__u32, group)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->group = group;
	),
	TP_printk("dev %d,%d group %u", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned int)__entry->group));

// Four kinds of bitmap reading share this layout, so the event's name is the only sign of which
// bitmap was loaded.
DEFINE_EVENT(ext4__bitmap_load, ext4_mb_bitmap_load, TP_PROTO(struct super_block *sb, __u32 group), TP_ARGS(sb, group));
DEFINE_EVENT(ext4__bitmap_load, ext4_mb_buddy_bitmap_load, TP_PROTO(struct super_block *sb, __u32 group), TP_ARGS(sb, group));
DEFINE_EVENT(ext4__bitmap_load, ext4_read_block_bitmap_load, TP_PROTO(struct super_block *sb, __u32 group), TP_ARGS(sb, group));
DEFINE_EVENT(ext4__bitmap_load, ext4_load_inode_bitmap, TP_PROTO(struct super_block *sb, __u32 group), TP_ARGS(sb, group));

// pos and len are in bytes. rw is printed as a number, in the kernel's numbering of 0 for a read
// and 1 for a write. Records the request only; its outcome is in ext4_direct_IO_exit.
TRACE_EVENT(ext4_direct_IO_enter,
	TP_PROTO(struct inode *inode, loff_t pos, unsigned long len, int rw),
	TP_ARGS(inode, pos, len, rw),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(loff_t, pos)
		__field(unsigned long, len)
		__field(int, rw)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->pos = pos;
		__entry->len = len;
		__entry->rw = rw;
	),
	TP_printk("dev %d,%d ino %lu pos %lld len %lu rw %d", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (long long)__entry->pos,
		  (unsigned long)__entry->len, (int)__entry->rw));

// Repeats pos, len and rw, so a record can be understood without its enter event. ret holds either
// an amount or a negative error: len 4096 with ret 512 is a transfer that stopped early. Because
// ret is an int and len an unsigned long, compare them only after checking the sign of ret.
TRACE_EVENT(ext4_direct_IO_exit,
	TP_PROTO(struct inode *inode, loff_t pos, unsigned long len, int rw, int ret),
	TP_ARGS(inode, pos, len, rw, ret),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(loff_t, pos)
		__field(unsigned long, len)
		__field(int, rw)
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->pos = pos;
		__entry->len = len;
		__entry->rw = rw;
		__entry->ret = ret;
	),
	TP_printk("dev %d,%d ino %lu pos %lld len %lu rw %d ret %d", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (long long)__entry->pos,
		  (unsigned long)__entry->len, (int)__entry->rw, (int)__entry->ret));

// mode is the fallocate mode here and not the file mode that other events print in octal. 0x03
// prints KEEP_SIZE|PUNCH_HOLE, the pair that fallocate requires together for a hole. A plain
// allocation has mode 0 and prints no name after the label. offset and len are in bytes.
DECLARE_EVENT_CLASS(ext4__fallocate_mode,
	TP_PROTO(struct inode *inode, loff_t offset, loff_t len, int mode),
	TP_ARGS(inode, offset, len, mode),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(loff_t, offset)
		__field(loff_t, len)
		__field(int, mode)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->offset = offset;
		__entry->len = len;
		__entry->mode = mode;
	),
	TP_printk("dev %d,%d ino %lu offset %lld len %lld mode %s", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (long long)__entry->offset,
		  (long long)__entry->len, __print_flags(__entry->mode, "|", { 0x01, "KEEP_SIZE" },
		  { 0x02, "PUNCH_HOLE" }, { 0x04, "NO_HIDE_STALE" }, { 0x08, "COLLAPSE_RANGE" },
		  { 0x10, "ZERO_RANGE" })));

// The hole and zeroing events reuse the enter layout, so one fallocate call can leave several
// records with the same range and mode, told apart by event name.
DEFINE_EVENT(ext4__fallocate_mode, ext4_fallocate_enter, TP_PROTO(struct inode *inode, loff_t offset, loff_t len, int mode), TP_ARGS(inode, offset, len, mode));
DEFINE_EVENT(ext4__fallocate_mode, ext4_punch_hole, TP_PROTO(struct inode *inode, loff_t offset, loff_t len, int mode), TP_ARGS(inode, offset, len, mode));
DEFINE_EVENT(ext4__fallocate_mode, ext4_zero_range, TP_PROTO(struct inode *inode, loff_t offset, loff_t len, int mode), TP_ARGS(inode, offset, len, mode));

// Does not mirror the enter event: the position is called pos and not offset, and the length is a
// number of blocks and not of bytes. With 4096-byte blocks a request of 1048576 bytes corresponds
// to blocks 256. Convert before comparing the two.
TRACE_EVENT(ext4_fallocate_exit,
	TP_PROTO(struct inode *inode, loff_t pos, unsigned int blocks, int ret),
	TP_ARGS(inode, pos, blocks, ret),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(loff_t, pos)
		__field(unsigned int, blocks)
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->pos = pos;
		__entry->blocks = blocks;
		__entry->ret = ret;
	),
	TP_printk("dev %d,%d ino %lu pos %lld blocks %u ret %d", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (long long)__entry->pos,
		  (unsigned int)__entry->blocks, (int)__entry->ret));

// size is read from the inode when the event fires, and parent is the directory's number as the
// caller gives it. The exit event has neither, so both must be taken from this record and joined
// by ino.
TRACE_EVENT(ext4_unlink_enter,
	TP_PROTO(struct inode *inode, unsigned long parent),
	TP_ARGS(inode, parent),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(unsigned long, parent, ino_t)
		__field(loff_t, size)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->parent = parent;
		__entry->size = inode->i_size;
	),
	TP_printk("dev %d,%d ino %lu size %lld parent %lu", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (long long)__entry->size,
		  (unsigned long)__entry->parent));

// Entry and exit share this layout, so the difference in blocks is what the truncation gave back:
// 64 on entry and 24 on exit means 40 fewer, in the unit of i_blocks. Other changes to the inode
// between the two events would show up in the same difference.
DECLARE_EVENT_CLASS(ext4__truncate,
	TP_PROTO(struct inode *inode),
	TP_ARGS(inode),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(__u64, blocks)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->blocks = (__u64)inode->i_blocks;
	),
	TP_printk("dev %d,%d ino %lu blocks %llu", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->ino, (unsigned long long)__entry->blocks));

DEFINE_EVENT(ext4__truncate, ext4_truncate_enter, TP_PROTO(struct inode *inode), TP_ARGS(inode));
DEFINE_EVENT(ext4__truncate, ext4_truncate_exit, TP_PROTO(struct inode *inode), TP_ARGS(inode));

// Two ranges stand side by side. Only the u_ range has a physical block, so when the m_ range lies
// inside it the physical start of m_ has to be worked out: m_lblk 10 in an extent with u_lblk 8
// and u_pblk 1000 starts at 1000 + (10 - 8) = 1002. The third argument of __field_shown gives the
// type name ext4_lblk_t or ext4_fsblk_t beside the plain type that is stored.
TRACE_EVENT(ext4_ext_convert_to_initialized_enter,
	TP_PROTO(struct inode *inode, u32 m_lblk, unsigned int m_len, u32 u_lblk, unsigned int u_len, u64 u_pblk),
	TP_ARGS(inode, m_lblk, m_len, u_lblk, u_len, u_pblk),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, m_lblk, ext4_lblk_t)
		__field_shown(unsigned int, m_len, unsigned)
		__field_shown(u32, u_lblk, ext4_lblk_t)
		__field_shown(unsigned int, u_len, unsigned)
		__field_shown(u64, u_pblk, ext4_fsblk_t)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->m_lblk = m_lblk;
		__entry->m_len = m_len;
		__entry->u_lblk = u_lblk;
		__entry->u_len = u_len;
		__entry->u_pblk = u_pblk;
	),
	TP_printk("dev %d,%d ino %lu m_lblk %u m_len %u u_lblk %u u_len %u u_pblk %llu",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned int)__entry->m_lblk, (unsigned int)__entry->m_len, (unsigned int)__entry->u_lblk,
		  (unsigned int)__entry->u_len, (unsigned long long)__entry->u_pblk));

// Carries the m_ and u_ ranges under the same names as the enter event, so one filter suits both,
// and adds a third, i_, with its own physical block. The nine numbers after inode alternate
// between 32-bit and 64-bit types in a fixed order, and integer conversion lets a misplaced one
// through without an error.
TRACE_EVENT(ext4_ext_convert_to_initialized_fastpath,
	TP_PROTO(struct inode *inode, u32 m_lblk, unsigned int m_len, u32 u_lblk, unsigned int u_len, u64 u_pblk, u32 i_lblk, unsigned int i_len, u64 i_pblk),
	TP_ARGS(inode, m_lblk, m_len, u_lblk, u_len, u_pblk, i_lblk, i_len, i_pblk),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, m_lblk, ext4_lblk_t)
		__field_shown(unsigned int, m_len, unsigned)
		__field_shown(u32, u_lblk, ext4_lblk_t)
		__field_shown(unsigned int, u_len, unsigned)
		__field_shown(u64, u_pblk, ext4_fsblk_t)
		__field_shown(u32, i_lblk, ext4_lblk_t)
		__field_shown(unsigned int, i_len, unsigned)
		__field_shown(u64, i_pblk, ext4_fsblk_t)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->m_lblk = m_lblk;
		__entry->m_len = m_len;
		__entry->u_lblk = u_lblk;
		__entry->u_len = u_len;
		__entry->u_pblk = u_pblk;
		__entry->i_lblk = i_lblk;
		__entry->i_len = i_len;
		__entry->i_pblk = i_pblk;
	),
	TP_printk("dev %d,%d ino %lu m_lblk %u m_len %u u_lblk %u u_len %u u_pblk %llu i_lblk %u i_len %u i_pblk %llu ",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned int)__entry->m_lblk, (unsigned int)__entry->m_len, (unsigned int)__entry->u_lblk,
		  (unsigned int)__entry->u_len, (unsigned long long)__entry->u_pblk,
		  (unsigned int)__entry->i_lblk, (unsigned int)__entry->i_len,
		  (unsigned long long)__entry->i_pblk));

// flags holds request bits, meaning what the caller wants done about unmapped blocks. 0x0003
// prints CREATE|UNWRIT; 0 prints no name and stands for a lookup that allocates nothing. The table
// appears again in ext4__map_blocks_exit and ext4_ext_handle_unwritten_extents, so the three have
// to be kept alike.
DECLARE_EVENT_CLASS(ext4__map_blocks_enter,
	TP_PROTO(struct inode *inode, u32 lblk, unsigned int len, unsigned int flags),
	TP_ARGS(inode, lblk, len, flags),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, lblk, ext4_lblk_t)
		__field(unsigned int, len)
		__field(unsigned int, flags)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->lblk = lblk;
		__entry->len = len;
		__entry->flags = flags;
	),
	TP_printk("dev %d,%d ino %lu lblk %u len %u flags %s", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned int)__entry->lblk,
		  (unsigned int)__entry->len, __print_flags(__entry->flags, "|", { 0x0001, "CREATE" },
		  { 0x0002, "UNWRIT" }, { 0x0004, "DELALLOC" }, { 0x0008, "PRE_IO" }, { 0x0010, "CONVERT" },
		  { 0x0020, "METADATA_NOFAIL" }, { 0x0040, "NO_NORMALIZE" }, { 0x0080, "KEEP_SIZE" },
		  { 0x0200, "ZERO" })));

// Extent-mapped and indirect-mapped files fire separate events with one layout, so the event name
// shows which block map a file uses.
DEFINE_EVENT(ext4__map_blocks_enter, ext4_ext_map_blocks_enter, TP_PROTO(struct inode *inode, u32 lblk, unsigned int len, unsigned int flags), TP_ARGS(inode, lblk, len, flags));
DEFINE_EVENT(ext4__map_blocks_enter, ext4_ind_map_blocks_enter, TP_PROTO(struct inode *inode, u32 lblk, unsigned int len, unsigned int flags), TP_ARGS(inode, lblk, len, flags));

// Prints two flag words from two vocabularies: flags is the request, joined with a bar, and mflags
// is the outcome, in letters without a separator. With flags 0x0001, mflags 0x0060 and ret 8 the
// text has flags CREATE, mflags NM and ret 8. A positive ret counts mapped blocks and a negative
// one is an error; pblk is of use only when something was mapped.
DECLARE_EVENT_CLASS(ext4__map_blocks_exit,
	TP_PROTO(struct inode *inode, unsigned int flags, u64 pblk, u32 lblk, unsigned int len, unsigned int mflags, int ret),
	TP_ARGS(inode, flags, pblk, lblk, len, mflags, ret),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(unsigned int, flags)
		__field_shown(u64, pblk, ext4_fsblk_t)
		__field_shown(u32, lblk, ext4_lblk_t)
		__field(unsigned int, len)
		__field(unsigned int, mflags)
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->flags = flags;
		__entry->pblk = pblk;
		__entry->lblk = lblk;
		__entry->len = len;
		__entry->mflags = mflags;
		__entry->ret = ret;
	),
	TP_printk("dev %d,%d ino %lu flags %s lblk %u pblk %llu len %u mflags %s ret %d",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  __print_flags(__entry->flags, "|", { 0x0001, "CREATE" }, { 0x0002, "UNWRIT" },
		  { 0x0004, "DELALLOC" }, { 0x0008, "PRE_IO" }, { 0x0010, "CONVERT" },
		  { 0x0020, "METADATA_NOFAIL" }, { 0x0040, "NO_NORMALIZE" }, { 0x0080, "KEEP_SIZE" },
		  { 0x0200, "ZERO" }), (unsigned int)__entry->lblk, (unsigned long long)__entry->pblk,
		  (unsigned int)__entry->len, __print_flags(__entry->mflags, "", { 0x0040, "N" },
		  { 0x0020, "M" }, { 0x1000, "U" }, { 0x0400, "B" }), (int)__entry->ret));

DEFINE_EVENT(ext4__map_blocks_exit, ext4_ext_map_blocks_exit, TP_PROTO(struct inode *inode, unsigned int flags, u64 pblk, u32 lblk, unsigned int len, unsigned int mflags, int ret), TP_ARGS(inode, flags, pblk, lblk, len, mflags, ret));
DEFINE_EVENT(ext4__map_blocks_exit, ext4_ind_map_blocks_exit, TP_PROTO(struct inode *inode, unsigned int flags, u64 pblk, u32 lblk, unsigned int len, unsigned int mflags, int ret), TP_ARGS(inode, flags, pblk, lblk, len, mflags, ret));

// The physical block comes before the logical one in the call but after it in the text. The types
// differ, 64 and 32 bits, yet a swapped call compiles and narrows the physical number without an
// error.
TRACE_EVENT(ext4_ext_load_extent,
	TP_PROTO(struct inode *inode, u64 pblk, u32 lblk),
	TP_ARGS(inode, pblk, lblk),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u64, pblk, ext4_fsblk_t)
		__field_shown(u32, lblk, ext4_lblk_t)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->pblk = pblk;
		__entry->lblk = lblk;
	),
	TP_printk("dev %d,%d ino %lu lblk %u pblk %llu", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned int)__entry->lblk,
		  (unsigned long long)__entry->pblk));

// Takes a superblock and a bare number, so it can fire where no struct inode is at hand. The
// number is stored unsigned but printed through %ld, which makes no difference until the top bit
// is set.
TRACE_EVENT(ext4_load_inode,
	TP_PROTO(struct super_block *sb, unsigned long ino),
	TP_ARGS(sb, ino),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->ino = ino;
	),
	TP_printk("dev %d,%d ino %ld", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (long)__entry->ino));

// Each label is followed by a comma and then its own number: blocks, 8 rsv_blocks, 0 caller means
// 8 blocks and 0 reserved ones. ip is resolved to a symbol at print time, which shows the code
// that asked for the handle.
TRACE_EVENT(ext4_journal_start,
	TP_PROTO(struct super_block *sb, unsigned long ip, int blocks, int rsv_blocks),
	TP_ARGS(sb, ip, blocks, rsv_blocks),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(unsigned long, ip)
		__field(int, blocks)
		__field(int, rsv_blocks)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->ip = ip;
		__entry->blocks = blocks;
		__entry->rsv_blocks = rsv_blocks;
	),
	TP_printk("dev %d,%d blocks, %d rsv_blocks, %d caller %pS", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (int)__entry->blocks, (int)__entry->rsv_blocks,
		  (void *)__entry->ip));

// Has one count where ext4_journal_start has two, so a script that reads both events cannot rely
// on the position of the caller in the text. As there, the number after the comma belongs to the
// label before it.
TRACE_EVENT(ext4_journal_start_reserved,
	TP_PROTO(struct super_block *sb, unsigned long ip, int blocks),
	TP_ARGS(sb, ip, blocks),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(unsigned long, ip)
		__field(int, blocks)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->ip = ip;
		__entry->blocks = blocks;
	),
	TP_printk("dev %d,%d blocks, %d caller %pS", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (int)__entry->blocks, (void *)__entry->ip));

// The device is split by MAJOR and MINOR when the record is made and kept as two ints, so this
// record has no dev field and filters need dev_major and dev_minor. start is counted inside the
// group: group 5, start 100, len 32 is the run from 100 to 131 of group 5.
DECLARE_EVENT_CLASS(ext4__trim,
	TP_PROTO(struct super_block *sb, __u32 group, int start, int len),
	TP_ARGS(sb, group, start, len),
	TP_STRUCT__entry(
		__field(int, dev_major)
		__field(int, dev_minor)
		__field(__u32, group)
		__field(int, start)
		__field(int, len)
	),
	TP_fast_assign(
		__entry->dev_major = (int)MAJOR(sb->s_dev);
		__entry->dev_minor = (int)MINOR(sb->s_dev);
		__entry->group = group;
		__entry->start = start;
		__entry->len = len;
	),
	TP_printk("dev %d,%d group %u, start %d, len %d", (int)__entry->dev_major, (int)__entry->dev_minor,
		  (unsigned int)__entry->group, (int)__entry->start, (int)__entry->len));

// The two events differ only in name. A single run and the range searched for free runs look alike
// in the text, so do not add up the lengths of both.
DEFINE_EVENT(ext4__trim, ext4_trim_extent, TP_PROTO(struct super_block *sb, __u32 group, int start, int len), TP_ARGS(sb, group, start, len));
DEFINE_EVENT(ext4__trim, ext4_trim_all_free, TP_PROTO(struct super_block *sb, __u32 group, int start, int len), TP_ARGS(sb, group, start, len));

// Some labels differ from the field names: lblk, pblk and len print as m_lblk, m_pblk and m_len,
// and newblk prints as newblock. flags is a request word, so 0x0010 prints CONVERT. allocated is
// unsigned in the record and printed signed, which is the same for values up to 2147483647.
TRACE_EVENT(ext4_ext_handle_unwritten_extents,
	TP_PROTO(struct inode *inode, int flags, u32 lblk, u64 pblk, unsigned int len, unsigned int allocated, u64 newblk),
	TP_ARGS(inode, flags, lblk, pblk, len, allocated, newblk),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(int, flags)
		__field_shown(u32, lblk, ext4_lblk_t)
		__field_shown(u64, pblk, ext4_fsblk_t)
		__field(unsigned int, len)
		__field(unsigned int, allocated)
		__field_shown(u64, newblk, ext4_fsblk_t)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->flags = flags;
		__entry->lblk = lblk;
		__entry->pblk = pblk;
		__entry->len = len;
		__entry->allocated = allocated;
		__entry->newblk = newblk;
	),
	TP_printk("dev %d,%d ino %lu m_lblk %u m_pblk %llu m_len %u flags %s allocated %d newblock %llu",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned int)__entry->lblk, (unsigned long long)__entry->pblk, (unsigned int)__entry->len,
		  __print_flags(__entry->flags, "|", { 0x0001, "CREATE" }, { 0x0002, "UNWRIT" },
		  { 0x0004, "DELALLOC" }, { 0x0008, "PRE_IO" }, { 0x0010, "CONVERT" },
		  { 0x0020, "METADATA_NOFAIL" }, { 0x0040, "NO_NORMALIZE" }, { 0x0080, "KEEP_SIZE" },
		  { 0x0200, "ZERO" }), (int)__entry->allocated, (unsigned long long)__entry->newblk));

// flags is a mapping result here, not a request as in the event above, and is printed with the
// letter table: 0x0020 is M here and METADATA_NOFAIL there. The record has no inode number,
// because the event is given only the superblock.
TRACE_EVENT(ext4_get_implied_cluster_alloc_exit,
	TP_PROTO(struct super_block *sb, unsigned int flags, u32 lblk, u64 pblk, unsigned int len, int ret),
	TP_ARGS(sb, flags, lblk, pblk, len, ret),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(unsigned int, flags)
		__field_shown(u32, lblk, ext4_lblk_t)
		__field_shown(u64, pblk, ext4_fsblk_t)
		__field(unsigned int, len)
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->flags = flags;
		__entry->lblk = lblk;
		__entry->pblk = pblk;
		__entry->len = len;
		__entry->ret = ret;
	),
	TP_printk("dev %d,%d m_lblk %u m_pblk %llu m_len %u m_flags %s ret %d", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned int)__entry->lblk, (unsigned long long)__entry->pblk,
		  (unsigned int)__entry->len, __print_flags(__entry->flags, "", { 0x0040, "N" },
		  { 0x0020, "M" }, { 0x1000, "U" }, { 0x0400, "B" }), (int)__entry->ret));

// start is the physical block that belongs to lblk: lblk 0 len 8 start 1000 maps blocks 0 to 7
// onto 1000 to 1007. It is stored in 64 bits, while the logical block takes 32.
TRACE_EVENT(ext4_ext_put_in_cache,
	TP_PROTO(struct inode *inode, u32 lblk, unsigned int len, u64 start),
	TP_ARGS(inode, lblk, len, start),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, lblk, ext4_lblk_t)
		__field(unsigned int, len)
		__field_shown(u64, start, ext4_fsblk_t)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->lblk = lblk;
		__entry->len = len;
		__entry->start = start;
	),
	TP_printk("dev %d,%d ino %lu lblk %u len %u start %llu", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned int)__entry->lblk,
		  (unsigned int)__entry->len, (unsigned long long)__entry->start));

// Records the answer of a lookup without the extent that gave it. To see which range satisfied it,
// look for an earlier ext4_ext_put_in_cache record of the same inode that covers lblk.
TRACE_EVENT(ext4_ext_in_cache,
	TP_PROTO(struct inode *inode, u32 lblk, int ret),
	TP_ARGS(inode, lblk, ret),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, lblk, ext4_lblk_t)
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->lblk = lblk;
		__entry->ret = ret;
	),
	TP_printk("dev %d,%d ino %lu lblk %u ret %d", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->ino, (unsigned int)__entry->lblk, (int)__entry->ret));

// found_blk is printed whatever found says, so ignore it when found is 0. reverse tells from which
// end the range from..to was searched, which matters when it holds more than one match: the block
// reported is then the nearest to that end.
TRACE_EVENT(ext4_find_delalloc_range,
	TP_PROTO(struct inode *inode, u32 from, u32 to, int reverse, int found, u32 found_blk),
	TP_ARGS(inode, from, to, reverse, found, found_blk),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, from, ext4_lblk_t)
		__field_shown(u32, to, ext4_lblk_t)
		__field(int, reverse)
		__field(int, found)
		__field_shown(u32, found_blk, ext4_lblk_t)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->from = from;
		__entry->to = to;
		__entry->reverse = reverse;
		__entry->found = found;
		__entry->found_blk = found_blk;
	),
	TP_printk("dev %d,%d ino %lu from %u to %u reverse %d found %d (blk = %u)", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned int)__entry->from,
		  (unsigned int)__entry->to, (int)__entry->reverse, (int)__entry->found,
		  (unsigned int)__entry->found_blk));

// Records only the question, a run of len blocks from lblk. There is no result field, so the
// record alone does not show how many clusters were counted.
TRACE_EVENT(ext4_get_reserved_cluster_alloc,
	TP_PROTO(struct inode *inode, u32 lblk, unsigned int len),
	TP_ARGS(inode, lblk, len),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, lblk, ext4_lblk_t)
		__field(unsigned int, len)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->lblk = lblk;
		__entry->len = len;
	),
	TP_printk("dev %d,%d ino %lu lblk %u len %u", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->ino, (unsigned int)__entry->lblk, (unsigned int)__entry->len));

// The length is 16 bits wide, like the length field of an extent on disk, and is widened only for
// printing. One record describes one extent, so a tree dump appears as a series of lines. lblk 0
// pblk 1000 len 8 ends at logical block 7 and physical block 1007.
TRACE_EVENT(ext4_ext_show_extent,
	TP_PROTO(struct inode *inode, u64 pblk, u32 lblk, unsigned short len),
	TP_ARGS(inode, pblk, lblk, len),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u64, pblk, ext4_fsblk_t)
		__field_shown(u32, lblk, ext4_lblk_t)
		__field(unsigned short, len)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->pblk = pblk;
		__entry->lblk = lblk;
		__entry->len = len;
	),
	TP_printk("dev %d,%d ino %lu lblk %u pblk %llu len %u", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned int)__entry->lblk,
		  (unsigned long long)__entry->pblk, (unsigned int)__entry->len));

// Joins three things in one line: the extent as logical(physical), length; the range being
// removed; and the partial cluster carried along. extent [100(5000), 16]from 104 to 107 describes
// a cut within an extent that runs from 100 to 115. No space follows the bracket, so a parser must
// split there. pc_pclu is stored unsigned but printed signed, so a value with the top bit set
// shows as negative.
TRACE_EVENT(ext4_remove_blocks,
	TP_PROTO(struct inode *inode, u32 from, u32 to, u64 ee_pblk, u32 ee_lblk, unsigned short ee_len, u64 pc_pclu, u32 pc_lblk, int pc_state),
	TP_ARGS(inode, from, to, ee_pblk, ee_lblk, ee_len, pc_pclu, pc_lblk, pc_state),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, from, ext4_lblk_t)
		__field_shown(u32, to, ext4_lblk_t)
		__field_shown(u64, ee_pblk, ext4_fsblk_t)
		__field_shown(u32, ee_lblk, ext4_lblk_t)
		__field(unsigned short, ee_len)
		__field_shown(u64, pc_pclu, ext4_fsblk_t)
		__field_shown(u32, pc_lblk, ext4_lblk_t)
		__field(int, pc_state)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->from = from;
		__entry->to = to;
		__entry->ee_pblk = ee_pblk;
		__entry->ee_lblk = ee_lblk;
		__entry->ee_len = ee_len;
		__entry->pc_pclu = pc_pclu;
		__entry->pc_lblk = pc_lblk;
		__entry->pc_state = pc_state;
	),
	TP_printk("dev %d,%d ino %lu extent [%u(%llu), %u]from %u to %u partial [pclu %lld lblk %u state %d]",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned int)__entry->ee_lblk, (unsigned long long)__entry->ee_pblk,
		  (unsigned int)__entry->ee_len, (unsigned int)__entry->from, (unsigned int)__entry->to,
		  (long long)__entry->pc_pclu, (unsigned int)__entry->pc_lblk, (int)__entry->pc_state));

// Gives only the start of the removal; its end is in the ext4_ext_remove_space record of the same
// inode. The extent is written as logical(physical), length, and the partial cluster in the same
// three fields as in ext4_remove_blocks, so the cluster's state can be followed from one event to
// the next.
TRACE_EVENT(ext4_ext_rm_leaf,
	TP_PROTO(struct inode *inode, u32 start, u32 ee_lblk, u64 ee_pblk, short ee_len, u64 pc_pclu, u32 pc_lblk, int pc_state),
	TP_ARGS(inode, start, ee_lblk, ee_pblk, ee_len, pc_pclu, pc_lblk, pc_state),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, start, ext4_lblk_t)
		__field_shown(u32, ee_lblk, ext4_lblk_t)
		__field_shown(u64, ee_pblk, ext4_fsblk_t)
		__field(short, ee_len)
		__field_shown(u64, pc_pclu, ext4_fsblk_t)
		__field_shown(u32, pc_lblk, ext4_lblk_t)
		__field(int, pc_state)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->start = start;
		__entry->ee_lblk = ee_lblk;
		__entry->ee_pblk = ee_pblk;
		__entry->ee_len = ee_len;
		__entry->pc_pclu = pc_pclu;
		__entry->pc_lblk = pc_lblk;
		__entry->pc_state = pc_state;
	),
	TP_printk("dev %d,%d ino %lu start_lblk %u last_extent [%u(%llu), %u]partial [pclu %lld lblk %u state %d]",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned int)__entry->start, (unsigned int)__entry->ee_lblk,
		  (unsigned long long)__entry->ee_pblk, (unsigned int)__entry->ee_len,
		  (long long)__entry->pc_pclu, (unsigned int)__entry->pc_lblk, (int)__entry->pc_state));

// The text says index_pblk while the field is pblk, so filter on the latter. An index entry points
// to a block of the extent tree, so this number is a tree block and not one that holds file data.
TRACE_EVENT(ext4_ext_rm_idx,
	TP_PROTO(struct inode *inode, u64 pblk),
	TP_ARGS(inode, pblk),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u64, pblk, ext4_fsblk_t)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->pblk = pblk;
	),
	TP_printk("dev %d,%d ino %lu index_pblk %llu", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->ino, (unsigned long long)__entry->pblk));

// start is printed under the label since. depth is the height of the extent tree: at depth 0 the
// extents sit in the root itself, with no index level above them. This record opens the removal,
// and ext4_ext_remove_space_done closes it.
TRACE_EVENT(ext4_ext_remove_space,
	TP_PROTO(struct inode *inode, u32 start, u32 end, int depth),
	TP_ARGS(inode, start, end, depth),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, start, ext4_lblk_t)
		__field_shown(u32, end, ext4_lblk_t)
		__field(int, depth)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->start = start;
		__entry->end = end;
		__entry->depth = depth;
	),
	TP_printk("dev %d,%d ino %lu since %u end %u depth %d", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned int)__entry->start,
		  (unsigned int)__entry->end, (int)__entry->depth));

// Repeats start, end and depth so that it can be matched with its opening record, then adds what
// is left: the partial cluster that was not yet settled and the number of entries in the header.
// remaining_entries 0 shows that nothing is left at that level.
TRACE_EVENT(ext4_ext_remove_space_done,
	TP_PROTO(struct inode *inode, u32 start, u32 end, int depth, u64 pc_pclu, u32 pc_lblk, int pc_state, unsigned short eh_entries),
	TP_ARGS(inode, start, end, depth, pc_pclu, pc_lblk, pc_state, eh_entries),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, start, ext4_lblk_t)
		__field_shown(u32, end, ext4_lblk_t)
		__field(int, depth)
		__field_shown(u64, pc_pclu, ext4_fsblk_t)
		__field_shown(u32, pc_lblk, ext4_lblk_t)
		__field(int, pc_state)
		__field(unsigned short, eh_entries)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->start = start;
		__entry->end = end;
		__entry->depth = depth;
		__entry->pc_pclu = pc_pclu;
		__entry->pc_lblk = pc_lblk;
		__entry->pc_state = pc_state;
		__entry->eh_entries = eh_entries;
	),
	TP_printk("dev %d,%d ino %lu since %u end %u depth %d partial [pclu %lld lblk %u state %d] remaining_entries %u",
		  (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino,
		  (unsigned int)__entry->start, (unsigned int)__entry->end, (int)__entry->depth,
		  (long long)__entry->pc_pclu, (unsigned int)__entry->pc_lblk, (int)__entry->pc_state,
		  (unsigned int)__entry->eh_entries));

// The bracket holds start and length, not start and end: lblk 100 len 8 prints [100/8), which
// covers blocks 100 to 107. status is a char, so the caller must have shifted the status bits down
// first. Its letters follow the table's order without a separator: 0x01 prints W and 0x0a prints
// UH.
DECLARE_EVENT_CLASS(ext4__es_extent,
	TP_PROTO(struct inode *inode, u32 lblk, u32 len, u64 pblk, char status),
	TP_ARGS(inode, lblk, len, pblk, status),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, lblk, ext4_lblk_t)
		__field_shown(u32, len, ext4_lblk_t)
		__field_shown(u64, pblk, ext4_fsblk_t)
		__field(char, status)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->lblk = lblk;
		__entry->len = len;
		__entry->pblk = pblk;
		__entry->status = status;
	),
	TP_printk("dev %d,%d ino %lu es [%u/%u) mapped %llu status %s", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned int)__entry->lblk,
		  (unsigned int)__entry->len, (unsigned long long)__entry->pblk,
		  __print_flags(__entry->status, "", { 0x01, "W" }, { 0x02, "U" }, { 0x04, "D" },
		  { 0x08, "H" })));

// Storing, caching and finding an extent share this layout. For the find event the values describe
// the extent that was found and not the block asked for, which is in
// ext4_es_find_extent_range_enter.
DEFINE_EVENT(ext4__es_extent, ext4_es_insert_extent, TP_PROTO(struct inode *inode, u32 lblk, u32 len, u64 pblk, char status), TP_ARGS(inode, lblk, len, pblk, status));
DEFINE_EVENT(ext4__es_extent, ext4_es_cache_extent, TP_PROTO(struct inode *inode, u32 lblk, u32 len, u64 pblk, char status), TP_ARGS(inode, lblk, len, pblk, status));
DEFINE_EVENT(ext4__es_extent, ext4_es_find_extent_range_exit, TP_PROTO(struct inode *inode, u32 lblk, u32 len, u64 pblk, char status), TP_ARGS(inode, lblk, len, pblk, status));

// lblk and len have the type loff_t but count blocks, not bytes. As in the other extent status
// events the second number is a length, so [100/8) ends at block 107. No physical block or status
// is kept, as the range may span several extents or none.
TRACE_EVENT(ext4_es_remove_extent,
	TP_PROTO(struct inode *inode, loff_t lblk, loff_t len),
	TP_ARGS(inode, lblk, len),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(loff_t, lblk)
		__field(loff_t, len)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->lblk = lblk;
		__entry->len = len;
	),
	TP_printk("dev %d,%d ino %lu es [%lld/%lld)", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->ino, (long long)__entry->lblk, (long long)__entry->len));

// The opening half of a search, holding only the block looked for. The answer comes in the exit
// event, whose extent may begin before that block, so match the two by inode and order and not by
// equal lblk.
DECLARE_EVENT_CLASS(ext4__es_lblk,
	TP_PROTO(struct inode *inode, u32 lblk),
	TP_ARGS(inode, lblk),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, lblk, ext4_lblk_t)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->lblk = lblk;
	),
	TP_printk("dev %d,%d ino %lu lblk %u", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long)__entry->ino, (unsigned int)__entry->lblk));

DEFINE_EVENT(ext4__es_lblk, ext4_es_find_extent_range_enter, TP_PROTO(struct inode *inode, u32 lblk), TP_ARGS(inode, lblk));
DEFINE_EVENT(ext4__es_lblk, ext4_es_lookup_extent_enter, TP_PROTO(struct inode *inode, u32 lblk), TP_ARGS(inode, lblk));

// When found is 0 the text shows 0 for the physical block and nothing for the status, but the
// record still holds whatever was passed in pblk and status. Code that reads the raw fields must
// therefore test found first. lblk and len are printed in both cases, as start and length.
TRACE_EVENT(ext4_es_lookup_extent_exit,
	TP_PROTO(struct inode *inode, u32 lblk, u32 len, u64 pblk, char status, int found),
	TP_ARGS(inode, lblk, len, pblk, status, found),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, lblk, ext4_lblk_t)
		__field_shown(u32, len, ext4_lblk_t)
		__field_shown(u64, pblk, ext4_fsblk_t)
		__field(char, status)
		__field(int, found)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->lblk = lblk;
		__entry->len = len;
		__entry->pblk = pblk;
		__entry->status = status;
		__entry->found = found;
	),
	TP_printk("dev %d,%d ino %lu found %d [%u/%u) %llu %s", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (int)__entry->found,
		  (unsigned int)__entry->lblk, (unsigned int)__entry->len,
		  __entry->found ? __entry->pblk : 0ull, __entry->found ? __print_flags(__entry->status, "",
		  { 0x01, "W" }, { 0x02, "U" }, { 0x04, "D" }, { 0x08, "H" }) : ""));

// nr_to_scan is the amount asked for and cache_cnt the amount there is to work on. Both are plain
// ints passed by the caller; nothing here bounds one by the other, so nr_to_scan may be the
// larger.
DECLARE_EVENT_CLASS(ext4__es_shrink_scan,
	TP_PROTO(struct super_block *sb, int nr_to_scan, int cache_cnt),
	TP_ARGS(sb, nr_to_scan, cache_cnt),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(int, nr_to_scan)
		__field(int, cache_cnt)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->nr_to_scan = nr_to_scan;
		__entry->cache_cnt = cache_cnt;
	),
	TP_printk("dev %d,%d nr_to_scan %d cache_cnt %d", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (int)__entry->nr_to_scan, (int)__entry->cache_cnt));

// The count event only asks how much could be shrunk and has no exit record.
// ext4_es_shrink_scan_enter is the one to pair with ext4_es_shrink_scan_exit.
DEFINE_EVENT(ext4__es_shrink_scan, ext4_es_shrink_count, TP_PROTO(struct super_block *sb, int nr_to_scan, int cache_cnt), TP_ARGS(sb, nr_to_scan, cache_cnt));
DEFINE_EVENT(ext4__es_shrink_scan, ext4_es_shrink_scan_enter, TP_PROTO(struct super_block *sb, int nr_to_scan, int cache_cnt), TP_ARGS(sb, nr_to_scan, cache_cnt));

// Reports nr_shrunk where the enter record has nr_to_scan. Comparing cache_cnt on both sides gives
// a cross-check: 500 on entry and 380 on exit is a drop of 120, though entries added or removed
// elsewhere in between also count in it.
TRACE_EVENT(ext4_es_shrink_scan_exit,
	TP_PROTO(struct super_block *sb, int nr_shrunk, int cache_cnt),
	TP_ARGS(sb, nr_shrunk, cache_cnt),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(int, nr_shrunk)
		__field(int, cache_cnt)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->nr_shrunk = nr_shrunk;
		__entry->cache_cnt = cache_cnt;
	),
	TP_printk("dev %d,%d nr_shrunk %d cache_cnt %d", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (int)__entry->nr_shrunk, (int)__entry->cache_cnt));

// offset and len are bytes, unlike the block numbers of the extent status events. offset 8192 len
// 4096 covers bytes 8192 to 12287, which is logical block 2 when blocks are 4096 bytes.
DECLARE_EVENT_CLASS(ext4_range,
	TP_PROTO(struct inode *inode, loff_t offset, loff_t len),
	TP_ARGS(inode, offset, len),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field(loff_t, offset)
		__field(loff_t, len)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->offset = offset;
		__entry->len = len;
	),
	TP_printk("dev %d,%d ino %lu offset %lld len %lld", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (long long)__entry->offset,
		  (long long)__entry->len));

// Collapsing and inserting have the same fields but move the rest of the file in opposite
// directions, so the event name is needed to read the record.
DEFINE_EVENT(ext4_range, ext4_collapse_range, TP_PROTO(struct inode *inode, loff_t offset, loff_t len), TP_ARGS(inode, offset, len));
DEFINE_EVENT(ext4_range, ext4_insert_range, TP_PROTO(struct inode *inode, loff_t offset, loff_t len), TP_ARGS(inode, offset, len));

// Sums up one pass of the shrinker. scan_time is printed as it is passed, without a conversion or
// a unit. nr_skipped and retried say how hard the pass had to look: a low nr_shrunk beside a high
// nr_skipped means that much was passed over. The text has a comma after nr_shrunk only.
TRACE_EVENT(ext4_es_shrink,
	TP_PROTO(struct super_block *sb, int nr_shrunk, unsigned long long scan_time, int nr_skipped, int retried),
	TP_ARGS(sb, nr_shrunk, scan_time, nr_skipped, retried),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(int, nr_shrunk)
		__field(unsigned long long, scan_time)
		__field(int, nr_skipped)
		__field(int, retried)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->nr_shrunk = nr_shrunk;
		__entry->scan_time = scan_time;
		__entry->nr_skipped = nr_skipped;
		__entry->retried = retried;
	),
	TP_printk("dev %d,%d nr_shrunk %d, scan_time %llu nr_skipped %d retried %d", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (int)__entry->nr_shrunk,
		  (unsigned long long)__entry->scan_time, (int)__entry->nr_skipped, (int)__entry->retried));

// The fields of ext4__es_extent with allocated added. A class fixes the argument list for its
// events, so the extra argument calls for a separate event and a second copy of the status table.
// allocated is a bool and prints as 0 or 1; a delayed extent shows status D, from bit 0x04.
TRACE_EVENT(ext4_es_insert_delayed_block,
	TP_PROTO(struct inode *inode, u32 lblk, u32 len, u64 pblk, char status, bool allocated),
	TP_ARGS(inode, lblk, len, pblk, status, allocated),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned long, ino, ino_t)
		__field_shown(u32, lblk, ext4_lblk_t)
		__field_shown(u32, len, ext4_lblk_t)
		__field_shown(u64, pblk, ext4_fsblk_t)
		__field(char, status)
		__field(bool, allocated)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->lblk = lblk;
		__entry->len = len;
		__entry->pblk = pblk;
		__entry->status = status;
		__entry->allocated = allocated;
	),
	TP_printk("dev %d,%d ino %lu es [%u/%u) mapped %llu status %s allocated %d", (int)(__entry->dev >> 20),
		  (int)(__entry->dev & 0xfffff), (unsigned long)__entry->ino, (unsigned int)__entry->lblk,
		  (unsigned int)__entry->len, (unsigned long long)__entry->pblk,
		  __print_flags(__entry->status, "", { 0x01, "W" }, { 0x02, "U" }, { 0x04, "D" },
		  { 0x08, "H" }), (int)__entry->allocated));

// keydev comes in the encoding of user space and is decoded on recording: 0x0801 has major 8 and
// minor 1 and is stored as 0x00800001. dev is already in the kernel's form and is copied as it is,
// so MAJOR and MINOR can be applied to both when printing. owner is stored unsigned and printed
// signed, so a value with the top bit set shows as negative.
DECLARE_EVENT_CLASS(ext4_fsmap_class,
	TP_PROTO(struct super_block *sb, u32 keydev, u32 agno, u64 bno, u64 len, u64 owner),
	TP_ARGS(sb, keydev, agno, bno, len, owner),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(u32, keydev, dev_t)
		__field(u32, agno)
		__field(u64, bno)
		__field(u64, len)
		__field(u64, owner)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->keydev = (u32)new_decode_dev(keydev);
		__entry->agno = agno;
		__entry->bno = bno;
		__entry->len = len;
		__entry->owner = owner;
	),
	TP_printk("dev %d:%d keydev %d:%d agno %u bno %llu len %llu owner %lld\n", MAJOR(__entry->dev),
		  MINOR(__entry->dev), MAJOR(__entry->keydev), MINOR(__entry->keydev),
		  (unsigned int)__entry->agno, (unsigned long long)__entry->bno,
		  (unsigned long long)__entry->len, (long long)__entry->owner));

// The two key events show the bounds of a query and the mapping event a result. With one layout
// for them, a mapping can be checked field by field against the low and the high key.
DEFINE_EVENT(ext4_fsmap_class, ext4_fsmap_low_key, TP_PROTO(struct super_block *sb, u32 keydev, u32 agno, u64 bno, u64 len, u64 owner), TP_ARGS(sb, keydev, agno, bno, len, owner));
DEFINE_EVENT(ext4_fsmap_class, ext4_fsmap_high_key, TP_PROTO(struct super_block *sb, u32 keydev, u32 agno, u64 bno, u64 len, u64 owner), TP_ARGS(sb, keydev, agno, bno, len, owner));
DEFINE_EVENT(ext4_fsmap_class, ext4_fsmap_mapping, TP_PROTO(struct super_block *sb, u32 keydev, u32 agno, u64 bno, u64 len, u64 owner), TP_ARGS(sb, keydev, agno, bno, len, owner));

// Resembles ext4_fsmap_class but has no group number and adds flags, printed in hex. The last four
// arguments are all 64-bit integers, so a call that swaps two of them compiles without complaint.
DECLARE_EVENT_CLASS(ext4_getfsmap_class,
	TP_PROTO(struct super_block *sb, u32 keydev, u64 block, u64 len, u64 owner, u64 flags),
	TP_ARGS(sb, keydev, block, len, owner, flags),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(u32, keydev, dev_t)
		__field(u64, block)
		__field(u64, len)
		__field(u64, owner)
		__field(u64, flags)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		/* Records name their device as user space reads it. */
		__entry->keydev = (u32)new_decode_dev(keydev);
		__entry->block = block;
		__entry->len = len;
		__entry->owner = owner;
		__entry->flags = flags;
	),
	TP_printk("dev %d:%d keydev %d:%d block %llu len %llu owner %lld flags 0x%llx\n", MAJOR(__entry->dev),
		  MINOR(__entry->dev), MAJOR(__entry->keydev), MINOR(__entry->keydev),
		  (unsigned long long)__entry->block, (unsigned long long)__entry->len,
		  (long long)__entry->owner, (unsigned long long)__entry->flags));

// As with the fsmap events above, two of these give the limits and one gives a record between
// them; a mapping event may fire many times for one pair of keys.
DEFINE_EVENT(ext4_getfsmap_class, ext4_getfsmap_low_key, TP_PROTO(struct super_block *sb, u32 keydev, u64 block, u64 len, u64 owner, u64 flags), TP_ARGS(sb, keydev, block, len, owner, flags));
DEFINE_EVENT(ext4_getfsmap_class, ext4_getfsmap_high_key, TP_PROTO(struct super_block *sb, u32 keydev, u64 block, u64 len, u64 owner, u64 flags), TP_ARGS(sb, keydev, block, len, owner, flags));
DEFINE_EVENT(ext4_getfsmap_class, ext4_getfsmap_mapping, TP_PROTO(struct super_block *sb, u32 keydev, u64 block, u64 len, u64 owner, u64 flags), TP_ARGS(sb, keydev, block, len, owner, flags));

// flags is printed as a decimal number without names. The event concerns the whole volume, so only
// the device tells which file system was shut down.
TRACE_EVENT(ext4_shutdown,
	TP_PROTO(struct super_block *sb, unsigned int flags),
	TP_ARGS(sb, flags),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field_shown(unsigned int, flags, unsigned)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->flags = flags;
	),
	TP_printk("dev %d,%d flags %u", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned int)__entry->flags));

// Only the pointer to the function name is stored, not its text, and the pointer is followed when
// the record is printed. The string must therefore outlive the record; a name such as __func__ has
// static storage and meets this, while a buffer on the stack would not. Strings elsewhere that may
// go away are copied with __string and __assign_str.
TRACE_EVENT(ext4_error,
	TP_PROTO(struct super_block *sb, const char * function, unsigned int line),
	TP_ARGS(sb, function, line),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(const char *, function)
		__field_shown(unsigned int, line, unsigned)
	),
	TP_fast_assign(
		__entry->dev = (u32)sb->s_dev;
		__entry->function = function;
		__entry->line = line;
	),
	TP_printk("dev %d,%d function %s line %u", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  __entry->function, (unsigned int)__entry->line));

#endif
