/* Trace events of the page cache, system "filemap". mm/filemap.cpp defines them. */
#ifndef TRACE_EVENTS_FILEMAP_H
#define TRACE_EVENTS_FILEMAP_H

#include <ombri/fs.h>
#include <ombri/mmzone.h>

/* Records pages entering and leaving the page cache and the steps of write-back error tracking,
   each tied to a file by device and inode number. The values are copied when the event fires,
   through the mapping to its host inode, so mapping and host must be valid at that moment. */
#define TRACE_SYSTEM filemap
#include <ombri/trace_event_define.h>

/* The device of a page's file: its superblock's, or the inode's own without one. */
static inline dev_t filemap_trace_dev(const struct inode *inode)
{
	return inode->i_sb ? inode->i_sb->s_dev : inode->i_rdev;
}

/* page->mapping is followed here, so an event of this class has to fire while the page is attached
   to its mapping: after it is set on adding, before it is cleared on deleting. The page pointer in
   the text is worked out again from the stored pfn. The shift by 12 turns the index into a byte
   offset in 4096-byte pages, so index 3 prints as ofs=12288. */
DECLARE_EVENT_CLASS(mm_filemap_op_page_cache,
	TP_PROTO(struct page *page),
	TP_ARGS(page),
	TP_STRUCT__entry(
		__field(unsigned long, pfn)
		__field(unsigned long, i_ino)
		__field(unsigned long, index)
		__field(dev_t, s_dev)
	),
	TP_fast_assign(
		__entry->pfn = page_to_pfn(page);
		__entry->i_ino = page->mapping->host->i_ino;
		__entry->index = page->index;
		__entry->s_dev = filemap_trace_dev(page->mapping->host);
	),
	TP_printk("dev %d:%d ino %lx page=%p pfn=%lu ofs=%lu", MAJOR(__entry->s_dev), MINOR(__entry->s_dev),
		  __entry->i_ino, (void *)pfn_to_page(__entry->pfn), __entry->pfn, __entry->index << 12));

DEFINE_EVENT(mm_filemap_op_page_cache, mm_filemap_add_to_page_cache,
	TP_PROTO(struct page *page),
	TP_ARGS(page));

DEFINE_EVENT(mm_filemap_op_page_cache, mm_filemap_delete_from_page_cache,
	TP_PROTO(struct page *page),
	TP_ARGS(page));

TRACE_EVENT(filemap_set_wb_err,
	TP_PROTO(struct address_space *mapping, errseq_t eseq),
	TP_ARGS(mapping, eseq),
	TP_STRUCT__entry(
		__field(unsigned long, i_ino)
		__field(dev_t, s_dev)
		__field(errseq_t, errseq)
	),
	TP_fast_assign(
		__entry->i_ino = mapping->host->i_ino;
		__entry->errseq = eseq;
		__entry->s_dev = filemap_trace_dev(mapping->host);
	),
	TP_printk("dev=%d:%d ino=0x%lx errseq=0x%x", MAJOR(__entry->s_dev), MINOR(__entry->s_dev), __entry->i_ino,
		  __entry->errseq));

/* The new value is read from the file when the event fires, so the caller must have saved the old
   one beforehand and fire this after any update. The underscore in new_ avoids the C++ keyword. */
TRACE_EVENT(file_check_and_advance_wb_err,
	TP_PROTO(struct file *file, errseq_t old),
	TP_ARGS(file, old),
	TP_STRUCT__entry(
		__field(struct file *, file)
		__field(unsigned long, i_ino)
		__field(dev_t, s_dev)
		__field(errseq_t, old)
		__field(errseq_t, new_)
	),
	TP_fast_assign(
		__entry->file = file;
		__entry->i_ino = file->f_mapping->host->i_ino;
		__entry->s_dev = filemap_trace_dev(file->f_mapping->host);
		__entry->old = old;
		__entry->new_ = file->f_wb_err;
	),
	TP_printk("file=%p dev=%d:%d ino=0x%lx old=0x%x new=0x%x", (void *)__entry->file, MAJOR(__entry->s_dev),
		  MINOR(__entry->s_dev), __entry->i_ino, __entry->old, __entry->new_));

#endif
