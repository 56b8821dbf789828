// Regular files of ext4 volumes: the address-space operations (blocks are allocated when a
// write begins or a mapped page is first written, inside a handle, and the new range joins
// the transaction's ordered data), reads and writes through the page cache, mmap, fsync,
// truncation with its partial-block zeroing, setattr and getattr, and eviction, which frees
// an unlinked inode's blocks and number.
#include <ombri/quotaops.h>
#include <ombri/fscrypt.h>
#include <ombri/blk-mq.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/iomap.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/stat.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/uio.h>
#include <ombri/page_alloc.h>
#include <ombri/writeback.h>
#include <trace/events/ext4.h>

#include "xattr.h"
#include "ext4_dir.h"
#include "ext4_extents.h"
#include "ext4_io.h"
#include "mballoc.h"
#include "ext4_verity.h"

extern "C" int ext4_get_block_create(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create);

namespace {

int get_block_read(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	(void)create;
	return ext4_get_block_create(inode, iblock, bh, 0);
}
int get_block_write(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	return ext4_get_block_create(inode, iblock, bh, create);
}

// Credits to write one page; journalled data also logs the page's blocks.
int writepage_credits(struct inode *inode)
{
	int extents = ext4_has_incompat(inode->i_sb, EXT4_FEATURE_INCOMPAT_EXTENTS) ? 1 : 0;
	int credits = extents ? (int)ext_depth(inode) * 2 + 10 : 12;
	if (ext4_should_journal_data(inode))
		credits += (int)(PAGE_SIZE >> inode->i_blkbits);
	return credits;
}

int attach_jinode(struct inode *inode)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (!EXT4_SB(inode->i_sb)->journal || ei->i_jbd_inode)
		return 0;
	auto *jinode = (struct jbd2_inode *)kzalloc(sizeof(struct jbd2_inode), GFP_KERNEL);
	if (!jinode)
		return -ENOMEM;
	spin_lock(&inode->i_lock);
	if (!ei->i_jbd_inode) {
		jbd2_journal_init_jbd_inode(jinode, inode);
		ei->i_jbd_inode = jinode;
		jinode = nullptr;
	}
	spin_unlock(&inode->i_lock);
	kfree(jinode);
	return 0;
}

/* ---- journalled data: the page's buffers go through the journal like metadata ---- */

// Write access to a buffer about to change. A buffer the block preparation dirtied is
// cleaned first (the journal refuses dirty buffers it does not own) and dirtied again in
// the handle.
int do_journal_get_write_access(handle_t *handle, struct buffer_head *bh)
{
	if (!buffer_mapped(bh) || buffer_freed(bh))
		return 0;
	bool dirty = buffer_dirty(bh);
	if (dirty)
		clear_buffer_dirty(bh);
	int ret = ext4_journal_get_write_access(handle, bh);
	if (!ret && dirty)
		ret = ext4_handle_dirty_metadata(handle, nullptr, bh);
	return ret;
}

// A changed buffer of journalled data: up to date and dirty in the handle, without the
// marks of metadata.
int write_end_fn(handle_t *handle, struct buffer_head *bh)
{
	if (!buffer_mapped(bh) || buffer_freed(bh))
		return 0;
	set_buffer_uptodate(bh);
	int ret = ext4_handle_dirty_metadata(handle, nullptr, bh);
	clear_buffer_meta(bh);
	clear_buffer_prio(bh);
	return ret;
}

// fn on each buffer of the page overlapping [from, to) until one fails; *partial (when
// given) is set if a buffer outside the range is not up to date.
int ext4_for_page_buffers(handle_t *handle, struct buffer_head *head, unsigned from, unsigned to, int *partial,
			  int (*fn)(handle_t *, struct buffer_head *))
{
	int ret = 0;
	unsigned start = 0;
	struct buffer_head *bh = head;
	do {
		struct buffer_head *next = bh->b_this_page;
		unsigned end = start + (unsigned)bh->b_size;
		if (end <= from || start >= to) {
			if (partial && !buffer_uptodate(bh))
				*partial = 1;
		} else {
			ret = fn(handle, bh);
		}
		start = end;
		bh = next;
	} while (!ret && bh != head);
	return ret;
}

int get_bh_fn(handle_t *, struct buffer_head *bh)
{
	get_bh(bh);
	return 0;
}

int put_bh_fn(handle_t *, struct buffer_head *bh)
{
	put_bh(bh);
	return 0;
}

// Fresh buffers of [from, to) that a short copy left: on a page that is not up to date
// their part of the range is zeroed and journalled; all of them lose their new mark.
void ext4_journalled_zero_fresh(handle_t *handle, struct page *page, unsigned from, unsigned to)
{
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned start = 0;
	do {
		unsigned end = start + (unsigned)bh->b_size;
		if (buffer_new(bh) && end > from && start < to) {
			if (!PageUptodate(page)) {
				unsigned s = start > from ? start : from, e = end < to ? end : to;
				memset((char *)page_address(page) + s, 0, e - s);
				write_end_fn(handle, bh);
			}
			clear_buffer_new(bh);
		}
		start = end;
	} while ((bh = bh->b_this_page) != head);
}

// A page of journalled data dirtied through a mapping: its buffers are logged when
// writepage meets the mark.
int ext4_journalled_dirty_page(struct page *page)
{
	SetPageChecked(page);
	return __set_page_dirty_nobuffers(page);
}

// Invalidation of journalled data: the journal lets go of the buffers (or answers -EBUSY
// for a partial page whose buffers the committing transaction still holds).
int journalled_invalidate(struct page *page, unsigned int offset, unsigned int length)
{
	if (offset == 0 && length == PAGE_SIZE)
		ClearPageChecked(page);
	return jbd2_journal_invalidatepage(EXT4_SB(page->mapping->host->i_sb)->journal, page, offset, length);
}

void ext4_journalled_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
	trace_ext4_journalled_invalidatepage(page->mapping->host, page->index, offset, length);
	WARN_ON(journalled_invalidate(page, offset, length) < 0);
}

// The page's first len bytes into the journal in a handle of their own.
int ext4_journalled_writepage(struct page *page, unsigned len)
{
	struct address_space *mapping = page->mapping;
	struct inode *inode = mapping->host;
	bool inline_data = ext4_has_inline_data(inode);
	ClearPageChecked(page);
	if (inline_data) {
		BUG_ON(page->index != 0);
		BUG_ON(len > (unsigned)ext4_get_max_inline_size(inode));
	} else {
		// The buffers outlive a truncation while the page is unlocked.
		ext4_for_page_buffers(nullptr, page_buffers(page), 0, len, nullptr, get_bh_fn);
	}
	get_page(page);
	unlock_page(page);
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_WRITE_PAGE, writepage_credits(inode));
	int ret = 0;
	if (IS_ERR(handle)) {
		ret = (int)PTR_ERR(handle);
		if (!inline_data)
			ext4_for_page_buffers(nullptr, page_buffers(page), 0, len, nullptr, put_bh_fn);
		put_page(page);
		return ret;
	}
	lock_page(page);
	put_page(page);
	if (page->mapping != mapping) {
		// Truncated meanwhile: nothing is left to log.
		ext4_journal_stop(handle);
		goto out;
	}
	if (inline_data) {
		ret = ext4_write_inline_data_end(inode, 0, len, len, page);
		if (ret >= 0) {
			int err = ext4_mark_inode_dirty(handle, inode);
			ret = ret < 0 ? ret : err;
		}
	} else {
		ret = ext4_for_page_buffers(handle, page_buffers(page), 0, len, nullptr, do_journal_get_write_access);
		int err = ext4_for_page_buffers(handle, page_buffers(page), 0, len, nullptr, write_end_fn);
		if (!ret)
			ret = err;
	}
	if (ext4_handle_valid(handle))
		EXT4_I(inode)->i_fdatasync_tid = handle->h_transaction->t_tid;
	{
		int err = ext4_journal_stop(handle);
		if (!ret)
			ret = err;
	}
	ext4_set_inode_state(inode, EXT4_STATE_DATA_JOURNALLED);
out:
	if (!inline_data && page_has_buffers(page))
		ext4_for_page_buffers(nullptr, page_buffers(page), 0, len, nullptr, put_bh_fn);
	unlock_page(page);
	return ret;
}

// The tail of the block holding from zeroed through the journal, as a truncation of
// journalled data leaves it.
int journalled_zero_tail(handle_t *handle, struct inode *inode, loff_t from)
{
	unsigned bs = i_blocksize(inode);
	unsigned length = (unsigned)(from & (bs - 1));
	if (!length)
		return 0;
	length = bs - length;
	pgoff_t index = (pgoff_t)(from >> PAGE_SHIFT);
	unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
	struct page *page = grab_cache_page(inode->i_mapping, index);
	if (!page)
		return -ENOMEM;
	if (!page_has_buffers(page))
		create_empty_buffers(page, bs, 0);
	struct buffer_head *bh = page_buffers(page);
	sector_t iblock = (sector_t)index << (PAGE_SHIFT - inode->i_blkbits);
	for (unsigned pos = bs; offset >= pos; pos += bs) {
		bh = bh->b_this_page;
		iblock++;
	}
	int err = 0;
	if (!buffer_mapped(bh)) {
		err = ext4_get_block_create(inode, iblock, bh, 0);
		// A hole reads as zeroes already.
		if (err || !buffer_mapped(bh))
			goto unlock;
	}
	if (PageUptodate(page))
		set_buffer_uptodate(bh);
	if (!buffer_uptodate(bh)) {
		ll_rw_block(REQ_OP_READ, 0, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh)) {
			err = -EIO;
			goto unlock;
		}
	}
	err = do_journal_get_write_access(handle, bh);
	if (err)
		goto unlock;
	memset((char *)page_address(page) + offset, 0, length);
	err = ext4_handle_dirty_metadata(handle, inode, bh);
unlock:
	unlock_page(page);
	put_page(page);
	return err;
}

// A shrink to a size inside a page: buffers past it that the committing transaction holds
// cannot be dropped until it commits.
void ext4_wait_for_tail_page_commit(struct inode *inode, loff_t size)
{
	unsigned offset = (unsigned)(size & (PAGE_SIZE - 1));
	if (!offset || offset > PAGE_SIZE - i_blocksize(inode))
		return;
	journal_t *journal = EXT4_SB(inode->i_sb)->journal;
	for (;;) {
		struct page *page = find_lock_page(inode->i_mapping, (pgoff_t)(size >> PAGE_SHIFT));
		if (!page)
			return;
		int ret = journalled_invalidate(page, offset, (unsigned)PAGE_SIZE - offset);
		unlock_page(page);
		put_page(page);
		if (ret != -EBUSY)
			return;
		tid_t commit_tid = 0;
		read_lock(&journal->j_state_lock);
		if (journal->j_committing_transaction)
			commit_tid = journal->j_committing_transaction->t_tid;
		read_unlock(&journal->j_state_lock);
		if (commit_tid)
			jbd2_log_wait_commit(journal, commit_tid);
	}
}

int ext4_readpage(struct file *file, struct page *page)
{
	(void)file;
	trace_ext4_readpage(page->mapping->host, page->index);
	if (ext4_verity_read_path(page->mapping->host) || ext4_encrypted_contents(page->mapping->host))
		return ext4_read_pages(page->mapping, nullptr, page, 1, false);
	if (ext4_inode_flags(page->mapping->host) & EXT4_INLINE_DATA_FL) {
		int ret = ext4_inline_readpage(page->mapping->host, page);
		if (ret != -EAGAIN)
			return ret;
		// The flag without the attribute that holds the content: nothing to read.
		unlock_page(page);
		return -EFSCORRUPTED;
	}
	return block_read_full_page(page, get_block_read);
}

int ext4_readpages(struct file *file, struct address_space *mapping, struct list_head *pages, unsigned nr_pages)
{
	(void)file;
	if (ext4_inode_flags(mapping->host) & EXT4_INLINE_DATA_FL)
		return -EOPNOTSUPP;
	if (ext4_verity_read_path(mapping->host) || ext4_encrypted_contents(mapping->host))
		return ext4_read_pages(mapping, pages, nullptr, nr_pages, true);
	return mpage_readpages(mapping, pages, nr_pages, get_block_read);
}

// One page, never allocating: buffers that still need blocks (delayed or unwritten) wait
// for the writepages pass, which can start a transaction.
int ext4_writepage(struct page *page, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	trace_ext4_writepage(inode, page->index);
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags)) {
		block_invalidatepage(page, 0, PAGE_SIZE);
		unlock_page(page);
		return -EIO;
	}
	loff_t size = i_size_read(inode);
	int len = page->index == (pgoff_t)(size >> PAGE_SHIFT) ? (int)(size & ~PAGE_MASK) : (int)PAGE_SIZE;
	if (!page_has_buffers(page)) {
		ext4_warn(inode->i_sb, "page %lu does not have buffers attached", page->index);
		cancel_dirty_page(page);
		unlock_page(page);
		return 0;
	}
	struct buffer_head *head = page_buffers(page), *bh = head;
	bool keep_towrite = false;
	unsigned off = 0;
	do {
		if ((int)off < len && buffer_dirty(bh) && (buffer_delay(bh) || buffer_unwritten(bh))) {
			redirty_page_for_writepage(wbc, page);
			if ((current->flags & PF_MEMALLOC) || inode->i_sb->s_blocksize == PAGE_SIZE) {
				unlock_page(page);
				return 0;
			}
			keep_towrite = true;
			break;
		}
		off += (unsigned)bh->b_size;
	} while ((bh = bh->b_this_page) != head);
	if (PageChecked(page) && ext4_should_journal_data(inode))
		return ext4_journalled_writepage(page, (unsigned)len);
	struct ext4_bio_batch batch;
	ext4_bio_batch_init(&batch, wbc);
	batch.bb_io_end = ext4_io_end_alloc(inode, GFP_NOFS);
	if (!batch.bb_io_end) {
		redirty_page_for_writepage(wbc, page);
		unlock_page(page);
		return -ENOMEM;
	}
	int ret = ext4_bio_write_page(&batch, page, len, wbc, keep_towrite);
	ext4_bio_batch_submit(&batch);
	ext4_io_end_put_deferred(batch.bb_io_end);
	return ret;
}

} // namespace

extern "C" int ext4_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
				unsigned flags, struct page **pagep, void **fsdata)
{
	(void)file;
	(void)fsdata;
	struct inode *inode = mapping->host;
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags))
		return -EIO;
	trace_ext4_write_begin(inode, pos, len, flags);
	if (ext4_test_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE) || ext4_has_inline_data(inode)) {
		int ret = ext4_try_to_write_inline_data(mapping, inode, pos, len, flags, pagep);
		if (ret)
			return ret < 0 ? ret : 0;
	}
	// The flag without the attribute that holds the content.
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL)
		return -EFSCORRUPTED;
	int retries = 0, ret;
retry:
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_WRITE_PAGE, writepage_credits(inode));
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	ret = ext4_encrypted_contents(inode) ? ext4_encrypted_write_begin(mapping, pos, len, flags, pagep, get_block_write)
					  : block_write_begin(mapping, pos, len, flags, pagep, get_block_write);
	if (!ret && ext4_should_journal_data(inode)) {
		unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
		ret = ext4_for_page_buffers(handle, page_buffers(*pagep), from, from + len, nullptr,
					    do_journal_get_write_access);
		if (ret) {
			unlock_page(*pagep);
			put_page(*pagep);
			*pagep = nullptr;
		}
	}
	if (ret) {
		ext4_journal_stop(handle);
		// Blocks the failed write mapped past the end (before the one it could not get,
		// over quota or space) go again, or the file would own blocks past its size.
		if (pos + len > inode->i_size) {
			truncate_inode_pages(mapping, inode->i_size);
			ext4_truncate(inode);
		}
		if (ret == -ENOSPC && EXT4_SB(inode->i_sb)->journal && retries++ < 3) {
			jbd2_journal_force_commit_nested(EXT4_SB(inode->i_sb)->journal);
			goto retry;
		}
	}
	return ret;
}

extern "C" int ext4_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			      unsigned copied, struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	trace_ext4_write_end(inode, pos, len, copied);
	if (ext4_has_inline_data(inode))
		return ext4_inline_write_end(inode, pos, len, copied, page);
	handle_t *handle = ext4_journal_current_handle();
	loff_t old_size = inode->i_size;
	int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);
	bool grew = false;
	if (pos + ret > inode->i_size) {
		i_size_write(inode, pos + ret);
		grew = true;
	}
	if (pos + ret > EXT4_I(inode)->i_size_on_disk) {
		EXT4_I(inode)->i_size_on_disk = pos + ret;
		grew = true;
	}
	unlock_page(page);
	put_page(page);
	if (old_size < pos)
		pagecache_isize_extended(inode, old_size, pos);
	int err = 0;
	if (grew)
		err = ext4_mark_inode_dirty(handle, inode);
	int err2 = ext4_journal_stop(handle);
	if (!err)
		err = err2;
	if (pos + len > inode->i_size)
		truncate_inode_pages(mapping, inode->i_size);
	return err ? err : ret;
}

// The end of a write of journalled data: the copied buffers are logged in the handle the
// write began; a short copy into a page that was not up to date keeps nothing.
extern "C" int ext4_journalled_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
					 unsigned copied, struct page *page, void *fsdata)
{
	(void)file;
	(void)fsdata;
	struct inode *inode = mapping->host;
	trace_ext4_journalled_write_end(inode, pos, len, copied);
	handle_t *handle = journal_current_handle();
	BUG_ON(!ext4_handle_valid(handle));
	if (ext4_has_inline_data(inode))
		return ext4_inline_write_end(inode, pos, len, copied, page);
	unsigned from = (unsigned)(pos & (PAGE_SIZE - 1)), to = from + len;
	loff_t old_size = inode->i_size;
	int ret = 0, partial = 0;
	if (copied < len && !PageUptodate(page)) {
		copied = 0;
		ext4_journalled_zero_fresh(handle, page, from, to);
	} else {
		if (copied < len)
			ext4_journalled_zero_fresh(handle, page, from + copied, to);
		ret = ext4_for_page_buffers(handle, page_buffers(page), from, from + copied, &partial, write_end_fn);
		if (!partial)
			SetPageUptodate(page);
	}
	bool grew = false;
	if (pos + copied > inode->i_size) {
		i_size_write(inode, pos + copied);
		grew = true;
	}
	if (pos + copied > EXT4_I(inode)->i_size_on_disk) {
		EXT4_I(inode)->i_size_on_disk = pos + copied;
		grew = true;
	}
	ext4_set_inode_state(inode, EXT4_STATE_DATA_JOURNALLED);
	EXT4_I(inode)->i_fdatasync_tid = handle->h_transaction->t_tid;
	unlock_page(page);
	put_page(page);
	if (old_size < pos)
		pagecache_isize_extended(inode, old_size, pos);
	if (grew) {
		int err = ext4_mark_inode_dirty(handle, inode);
		if (!ret)
			ret = err;
	}
	int err = ext4_journal_stop(handle);
	if (!ret)
		ret = err;
	if (pos + len > inode->i_size)
		truncate_inode_pages(mapping, inode->i_size);
	return ret ? ret : (int)copied;
}

namespace {

int ext4_set_page_dirty(struct page *page) { return __set_page_dirty_buffers(page); }

void ext4_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
	trace_ext4_invalidatepage(page->mapping->host, page->index, offset, length);
	block_invalidatepage(page, offset, length);
}

int ext4_releasepage(struct page *page, gfp_t gfp)
{
	trace_ext4_releasepage(page->mapping->host, page->index);
	// A page whose buffers writepage has yet to log keeps them.
	if (PageChecked(page))
		return 0;
	journal_t *journal = EXT4_SB(page->mapping->host->i_sb)->journal;
	return journal ? jbd2_journal_try_to_free_buffers(journal, page, gfp) : try_to_free_buffers(page);
}

// A failed write fault: the fault is retried, the task is out of memory, or it gets SIGBUS.
vm_fault_t mkwrite_result(int err)
{
	if (!err)
		return VM_FAULT_LOCKED;
	if (err == -EFAULT || err == -EAGAIN)
		return VM_FAULT_NOPAGE;
	return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
}

// Whether every buffer of the page's first len bytes has a block (or a reservation).
bool page_blocks_mapped(struct page *page, unsigned len)
{
	if (!page_has_buffers(page))
		return false;
	struct buffer_head *head = page_buffers(page), *bh = head;
	for (unsigned off = 0; off < len; off += (unsigned)bh->b_size, bh = bh->b_this_page)
		if (!buffer_mapped(bh))
			return false;
	return true;
}

// A failed allocation is tried again after a commit while one may free blocks.
bool mkwrite_retry(struct super_block *sb, int err, int *retries)
{
	journal_t *journal = EXT4_SB(sb)->journal;
	if (err != -ENOSPC || !journal || (*retries)++ >= 3)
		return false;
	jbd2_journal_force_commit_nested(journal);
	return true;
}

// A page of a shared mapping becomes writable. On a delayed-allocation inode the page's
// holes are only reserved, as a buffered write reserves them, and writeback allocates them;
// otherwise they get blocks now, in a handle, unless every block is there already.
vm_fault_t ext4_page_mkwrite(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vma->vm_file);
	struct address_space *mapping = inode->i_mapping;
	if (IS_IMMUTABLE(inode))
		return VM_FAULT_SIGBUS;
	sb_start_pagefault(inode->i_sb);
	file_update_time(vma->vm_file);
	down_read(&EXT4_I(inode)->i_mmap_sem);
	vm_fault_t ret;
	int err, retries = 0;
	// Content written through a mapping needs a block of its own.
	if (ext4_convert_inline_data(inode)) {
		ret = VM_FAULT_SIGBUS;
		goto out;
	}
	if (mapping->a_ops == &ext4_da_aops && !ext4_delalloc_too_full(inode->i_sb)) {
		do
			err = block_page_mkwrite(vma, vmf, ext4_da_prepare_block);
		while (mkwrite_retry(inode->i_sb, err, &retries));
		ret = mkwrite_result(err);
		goto out;
	}
	lock_page(page);
	{
		loff_t size = i_size_read(inode);
		if (page->mapping != mapping || page_offset(page) > size) {
			unlock_page(page);
			ret = VM_FAULT_NOPAGE;
			goto out;
		}
		unsigned len = page->index == (pgoff_t)(size >> PAGE_SHIFT) ? (unsigned)(size & ~PAGE_MASK) : PAGE_SIZE;
		if (page_blocks_mapped(page, len)) {
			wait_for_stable_page(page);
			ret = VM_FAULT_LOCKED;
			goto out;
		}
	}
	unlock_page(page);
	do {
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_WRITE_PAGE, writepage_credits(inode));
		if (IS_ERR(handle)) {
			ret = VM_FAULT_SIGBUS;
			goto out;
		}
		err = block_page_mkwrite(vma, vmf, get_block_write);
		// Journalled data: the page comes back locked with its buffers to log.
		if (!err && ext4_should_journal_data(inode)) {
			if (ext4_for_page_buffers(handle, page_buffers(page), 0, PAGE_SIZE, nullptr,
						  do_journal_get_write_access)) {
				unlock_page(page);
				ext4_journal_stop(handle);
				ret = VM_FAULT_SIGBUS;
				goto out;
			}
			ext4_set_inode_state(inode, EXT4_STATE_DATA_JOURNALLED);
		}
		ext4_journal_stop(handle);
	} while (mkwrite_retry(inode->i_sb, err, &retries));
	ret = mkwrite_result(err);
out:
	up_read(&EXT4_I(inode)->i_mmap_sem);
	sb_end_pagefault(inode->i_sb);
	return ret;
}

const struct vm_operations_struct ext4_file_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = ext4_page_mkwrite,
};

int ext4_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(file);
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags))
		return -EIO;
	int err = attach_jinode(inode);
	if (err)
		return err;
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
	vma->vm_ops = &ext4_file_vm_ops;
	return 0;
}

int ext4_file_open(struct inode *inode, struct file *filp)
{
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags))
		return -EIO;
	if (int refused = fscrypt_file_open(inode, filp))
		return refused;
	if ((filp->f_mode & FMODE_WRITE) || (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL)) {
		int err = attach_jinode(inode);
		if (err)
			return err;
	}
	int err = fsverity_file_open(inode, filp);
	if (err)
		return err;
	return dquot_file_open(inode, filp);
}

ssize_t ext4_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags))
		return -EIO;
	if (!iov_iter_count(to))
		return 0;
	if (iocb->ki_flags & IOCB_DIRECT) {
		if (ext4_dio_allowed(inode) && fscrypt_dio_supported(iocb, to))
			return ext4_dio_read(iocb, to);
		iocb->ki_flags &= ~IOCB_DIRECT;
	}
	return generic_file_read_iter(iocb, to);
}

ssize_t ext4_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags))
		return -EIO;
	if (iocb->ki_flags & IOCB_NOWAIT) {
		if (!inode_trylock(inode))
			return -EAGAIN;
	} else {
		inode_lock(inode);
	}
	ssize_t ret = generic_write_checks(iocb, from);
	if (ret > 0 && (iocb->ki_flags & IOCB_DIRECT) && (!ext4_dio_allowed(inode) || !fscrypt_dio_supported(iocb, from)))
		iocb->ki_flags &= ~IOCB_DIRECT;
	if (ret > 0 && (iocb->ki_flags & IOCB_DIRECT)) {
		ret = file_remove_privs(file);
		if (!ret)
			ret = file_update_time(file);
		if (!ret)
			ret = ext4_dio_dispatch(iocb, from);
	} else if (ret > 0) {
		ret = __generic_file_write_iter(iocb, from);
	}
	inode_unlock(inode);
	if (ret > 0 && (iocb->ki_flags & IOCB_DSYNC)) {
		int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1, (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
		if (err < 0)
			ret = err;
	}
	return ret;
}

// What a range of the file is, for reports: mapped, unwritten or a hole, never allocating.
int ext4_iomap_report(struct inode *inode, loff_t pos, loff_t length, unsigned flags, struct iomap *iomap)
{
	(void)flags;
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL) {
		int err = ext4_inline_iomap_report(inode, iomap);
		if (err != -EAGAIN)
			return err;
		return -EFSCORRUPTED;
	}
	unsigned bits = inode->i_blkbits;
	u64 last = ((u64)pos + (u64)length - 1) >> bits;
	struct ext4_map_blocks map = {};
	map.m_lblk = (u32)(pos >> bits);
	map.m_len = (u32)min_t(u64, last - map.m_lblk + 1, EXTENT_MAX_WRITTEN_LEN);
	int ret = ext4_map_blocks(nullptr, inode, &map, 0);
	if (ret < 0)
		return ret;
	iomap->bdev = inode->i_sb->s_bdev;
	iomap->offset = (loff_t)map.m_lblk << bits;
	iomap->flags = 0;
	if (ret == 0) {
		// A hole runs as far as the look-up said, or to the end of the range; blocks
		// written and waiting for delayed allocation are data.
		u32 len = map.m_len ? map.m_len : 1;
		struct extent_status es;
		ext4_es_find_range(inode, ext4_es_match_delayed, map.m_lblk, map.m_lblk + len - 1, &es);
		iomap->type = IOMAP_HOLE;
		iomap->addr = IOMAP_NULL_ADDR;
		if (es.es_len && es.es_lblk <= map.m_lblk) {
			iomap->type = IOMAP_DELALLOC;
			u32 avail = es.es_len - (map.m_lblk - es.es_lblk);
			len = avail < len ? avail : len;
		} else if (es.es_len) {
			len = es.es_lblk - map.m_lblk;
		}
		iomap->length = (u64)len << bits;
	} else {
		iomap->type = (map.m_flags & EXT4_MAP_UNWRITTEN) ? IOMAP_UNWRITTEN : IOMAP_MAPPED;
		iomap->addr = map.m_pblk << bits;
		iomap->length = (u64)ret << bits;
	}
	return 0;
}
const struct iomap_ops ext4_iomap_report_ops = {.iomap_begin = ext4_iomap_report};

loff_t ext4_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;
	loff_t maxbytes = inode->i_sb->s_maxbytes;
	if (whence == SEEK_HOLE || whence == SEEK_DATA) {
		inode_lock_shared(inode);
		loff_t r = whence == SEEK_HOLE ? iomap_seek_hole(inode, offset, &ext4_iomap_report_ops)
					       : iomap_seek_data(inode, offset, &ext4_iomap_report_ops);
		inode_unlock_shared(inode);
		if (r < 0)
			return r;
		return vfs_setpos(file, r, maxbytes);
	}
	return generic_file_llseek_size(file, offset, whence, maxbytes, i_size_read(inode));
}

int ext4_file_release(struct inode *inode, struct file *filp)
{
	(void)inode;
	(void)filp;
	return 0;
}

// Frees what lies past the size, on extent trees.
int truncate_blocks(struct inode *inode)
{
	if (!(S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode)))
		return 0;
	if (S_ISLNK(inode->i_mode) && (inode->i_op == &ext4_fast_symlink_inode_operations ||
					inode->i_op == &ext4_encrypted_fast_symlink_inode_operations))
		return 0;
	// Inline content holds no blocks; its attribute goes with the others.
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL)
		return 0;
	if (!(ext4_inode_flags(inode) & EXT4_EXTENTS_FL))
		return inode->i_blocks ? -EOPNOTSUPP : 0;
	unsigned bs = (unsigned)inode->i_sb->s_blocksize;
	u32 first = (u32)((inode->i_size + bs - 1) >> inode->i_blkbits);
	ext4_discard_preallocations(inode);
	return ext4_ext_remove_space(inode, first, EXTENT_LBLK_END - 1);
}

} // namespace

extern "C" {

int ext4_truncate(struct inode *inode)
{
	if (!(S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode)))
		return 0;
	trace_ext4_truncate_enter(inode);
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL) {
		int has_inline = 1;
		int err = ext4_inline_data_truncate(inode, &has_inline);
		if (has_inline)
			return err;
		if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL)
			return -EFSCORRUPTED;
	}
	if (inode->i_size & (inode->i_sb->s_blocksize - 1)) {
		const struct address_space_operations *aops = inode->i_mapping->a_ops;
		if (aops == &ext4_aops || aops == &ext4_da_aops || aops == &ext4_journalled_aops) {
			handle_t *handle = ext4_journal_start(inode, EXT4_HT_TRUNCATE, writepage_credits(inode));
			if (IS_ERR(handle))
				return (int)PTR_ERR(handle);
			const unsigned bs = i_blocksize(inode);
			int err = aops == &ext4_journalled_aops ? journalled_zero_tail(handle, inode, inode->i_size)
				  : ext4_encrypted_contents(inode)
					  ? ext4_encrypted_zero_range(inode, inode->i_size, bs - (unsigned)(inode->i_size & (bs - 1)))
					  : block_truncate_page(inode->i_mapping, inode->i_size, get_block_read);
			ext4_journal_stop(handle);
			if (err)
				return err;
		}
	}
	int err = truncate_blocks(inode);
	if (err)
		return err;
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_TRUNCATE, 3);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	inode->i_mtime = inode->i_ctime = current_time(inode);
	EXT4_I(inode)->i_size_on_disk = inode->i_size;
	err = ext4_mark_inode_dirty(handle, inode);
	if (inode->i_nlink)
		ext4_orphan_del(handle, inode);
	int err2 = ext4_journal_stop(handle);
	trace_ext4_truncate_exit(inode);
	return err ? err : err2;
}

int ext4_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags))
		return -EIO;
	int error = setattr_prepare(dentry, attr);
	if (error)
		return error;
	error = fsverity_prepare_setattr(dentry, attr);
	if (error)
		return error;
	// A new size of an encrypted file rewrites its last block, which needs the key.
	if ((attr->ia_valid & ATTR_SIZE) && ext4_encrypted_contents(inode)) {
		error = fscrypt_get_encryption_info(inode);
		if (error)
			return error;
		if (!inode->i_crypt_info)
			return -ENOKEY;
	}
	if (is_quota_modification(inode, attr)) {
		error = dquot_initialize(inode);
		if (error)
			return error;
	}
	if ((attr->ia_valid & ATTR_UID && !uid_eq(attr->ia_uid, inode->i_uid)) ||
	    (attr->ia_valid & ATTR_GID && !gid_eq(attr->ia_gid, inode->i_gid))) {
		// The inode's record and the quota structures of both owners, old and new.
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE,
						      sb_any_quota_active(inode->i_sb) ? 3 + 2 * (73 + 9) : 3);
		if (IS_ERR(handle))
			return (int)PTR_ERR(handle);
		error = dquot_transfer(inode, attr);
		if (error) {
			ext4_journal_stop(handle);
			return error;
		}
		if (attr->ia_valid & ATTR_UID)
			inode->i_uid = attr->ia_uid;
		if (attr->ia_valid & ATTR_GID)
			inode->i_gid = attr->ia_gid;
		error = ext4_mark_inode_dirty(handle, inode);
		ext4_journal_stop(handle);
		if (error)
			return error;
	}
	if ((attr->ia_valid & ATTR_SIZE) && S_ISREG(inode->i_mode)) {
		loff_t oldsize = inode->i_size;
		// Inline content never reaches past its capacity: a larger size takes block 0.
		if (ext4_has_inline_data(inode) && attr->ia_size > EXT4_I(inode)->i_inline_bytes) {
			error = ext4_convert_inline_data(inode);
			if (error)
				return error;
		}
		if (!(ext4_inode_flags(inode) & EXT4_EXTENTS_FL) && attr->ia_size > EXT4_SB(inode->i_sb)->bitmap_maxbytes)
			return -EFBIG;
		error = inode_newsize_ok(inode, attr->ia_size);
		if (error)
			return error;
		if (attr->ia_size == oldsize) {
			inode->i_mtime = inode->i_ctime = current_time(inode);
		} else {
			bool shrink = attr->ia_size < oldsize;
			// Direct I/O in flight finishes first; ordered data past the new size is
			// written before any handle, since writeback may start one of its own.
			inode_dio_wait(inode);
			if (shrink && EXT4_SB(inode->i_sb)->journal && EXT4_I(inode)->i_jbd_inode) {
				trace_ext4_begin_ordered_truncate(inode, attr->ia_size);
				error = jbd2_journal_begin_ordered_truncate(EXT4_SB(inode->i_sb)->journal,
									    EXT4_I(inode)->i_jbd_inode, attr->ia_size);
				if (error)
					return error;
			}
			handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 3);
			if (IS_ERR(handle))
				return (int)PTR_ERR(handle);
			if (shrink)
				error = ext4_orphan_add(handle, inode);
			inode->i_mtime = inode->i_ctime = current_time(inode);
			if (!shrink) {
				EXT4_I(inode)->i_size_on_disk = attr->ia_size;
				i_size_write(inode, attr->ia_size);
			}
			int rc = ext4_mark_inode_dirty(handle, inode);
			if (!error)
				error = rc;
			ext4_journal_stop(handle);
			if (error)
				return error;
			if (shrink) {
				if (ext4_should_journal_data(inode))
					ext4_wait_for_tail_page_commit(inode, attr->ia_size);
				truncate_pagecache(inode, attr->ia_size);
				i_size_write(inode, attr->ia_size);
				error = ext4_truncate(inode);
				if (error) {
					handle = ext4_journal_start(inode, EXT4_HT_INODE, 3);
					if (!IS_ERR(handle)) {
						ext4_orphan_del(handle, inode);
						ext4_journal_stop(handle);
					}
					return error;
				}
			} else {
				pagecache_isize_extended(inode, oldsize, attr->ia_size);
			}
		}
	}
	unsigned int rest = attr->ia_valid & ~(ATTR_SIZE | ATTR_UID | ATTR_GID);
	if (rest) {
		struct iattr a = *attr;
		a.ia_valid = rest;
		setattr_copy(inode, &a);
		mark_inode_dirty(inode);
	}
	return 0;
}

int ext4_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	(void)request_mask;
	(void)query_flags;
	struct inode *inode = d_inode(path->dentry);
	stat->result_mask |= STATX_BTIME;
	stat->btime = EXT4_I(inode)->i_creation_time;
	generic_fillattr(inode, stat);
	return 0;
}

int ext4_sync_file(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	struct ext4_fs_info *fsi = EXT4_SB(inode->i_sb);
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &fsi->fs_flags))
		return -EIO;
	trace_ext4_sync_file_enter(inode, file->f_path.dentry->d_parent->d_inode->i_ino, datasync);
	if (sb_rdonly(inode->i_sb))
		return 0;
	int ret = file_write_and_wait_range(file, start, end);
	if (ret)
		return ret;
	// Journalled data is in the running transaction: committing it is the sync.
	if (fsi->journal && ext4_should_journal_data(inode)) {
		ret = ext4_force_commit_volume(inode->i_sb);
	} else if (!fsi->journal) {
		ret = sync_inode_metadata(inode, 1);
		if (!ret && (fsi->mount_opt & EXT4_MOUNT_BARRIER))
			ret = blkdev_issue_flush(inode->i_sb->s_bdev, GFP_KERNEL, nullptr);
	} else {
		tid_t commit_tid = datasync ? EXT4_I(inode)->i_fdatasync_tid : EXT4_I(inode)->i_fsync_tid;
		bool barrier = (fsi->mount_opt & EXT4_MOUNT_BARRIER) &&
			       !jbd2_trans_will_send_data_barrier(fsi->journal, commit_tid);
		ret = jbd2_complete_transaction(fsi->journal, commit_tid);
		if (!ret && barrier)
			ret = blkdev_issue_flush(inode->i_sb->s_bdev, GFP_KERNEL, nullptr);
	}
	int err = file_check_and_advance_wb_err(file);
	trace_ext4_sync_file_exit(inode, ret ? ret : err);
	return ret ? ret : err;
}

void ext4_set_aops(struct inode *inode)
{
	// Delayed allocation needs truncation to find every delayed block again, which only
	// extent trees offer here.
	bool delayed = (EXT4_SB(inode->i_sb)->mount_opt & EXT4_MOUNT_DELALLOC) && S_ISREG(inode->i_mode) &&
		       (ext4_inode_flags(inode) & EXT4_EXTENTS_FL) && !ext4_should_journal_data(inode);
	inode->i_mapping->a_ops = delayed			       ? &ext4_da_aops
				  : S_ISREG(inode->i_mode) && ext4_should_journal_data(inode) ? &ext4_journalled_aops
										     : &ext4_aops;
	if (S_ISREG(inode->i_mode)) {
		inode->i_op = &ext4_file_inode_operations;
		inode->i_fop = &ext4_file_operations;
	}
}

// An inode without links goes at its last reference: its blocks, then its number.
void ext4_evict_inode(struct inode *inode)
{
	trace_ext4_evict_inode(inode);
	struct ext4_inode_info *ei = EXT4_I(inode);
	bool delete_it = !inode->i_nlink && !is_bad_inode(inode) && !sb_rdonly(inode->i_sb);
	// Freeing the blocks and the inode gives them back to its quota.
	if (delete_it)
		dquot_initialize(inode);
	if (delete_it && EXT4_SB(inode->i_sb)->journal && ei->i_jbd_inode && S_ISREG(inode->i_mode))
		jbd2_complete_transaction(EXT4_SB(inode->i_sb)->journal, ei->i_fsync_tid);
	// Journalled data lives only in the journal until checkpointed: the pages stay in use
	// until their transaction commits and their blocks are written.
	if (!delete_it && inode->i_nlink && (S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) &&
	    inode->i_ino != EXT4_JOURNAL_INO && EXT4_SB(inode->i_sb)->journal && ext4_should_journal_data(inode) &&
	    inode->i_data.nrpages) {
		jbd2_complete_transaction(EXT4_SB(inode->i_sb)->journal, ei->i_fdatasync_tid);
		filemap_write_and_wait(&inode->i_data);
	}
	truncate_inode_pages_final(&inode->i_data);
	if (ext4_inode_flags(inode) & EXT4_EA_INODE_FL)
		ext4_xattr_inode_evict(inode);
	if (delete_it) {
		struct ext4_xattr_inode_array *ea_list = nullptr;
		inode->i_size = 0;
		int err = truncate_blocks(inode);
		if (err)
			ext4_warn(inode->i_sb, "couldn't truncate inode %lu (err %d)", inode->i_ino, err);
		// The record, the orphan list, and the attribute block with its bitmap and group.
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_TRUNCATE, 8 + 4);
		if (IS_ERR(handle)) {
			ext4_orphan_del(nullptr, inode);
			goto no_delete;
		}
		if (IS_SYNC(inode) && ext4_handle_valid(handle))
			handle->h_sync = 1;
		// The attributes go first: their entries in the record are cleared before its
		// last write.
		err = ext4_xattr_delete_inode(handle, inode, &ea_list, 0);
		if (err) {
			ext4_warn(inode->i_sb, "xattr delete (err %d)", err);
			ext4_journal_stop(handle);
			ext4_xattr_release_inode_list(ea_list);
			goto no_delete;
		}
		ei->i_size_on_disk = 0;
		ext4_orphan_del(handle, inode);
		ei->i_deletion_time = (u32)ktime_get_real_seconds();
		if (ext4_mark_inode_dirty(handle, inode)) {
			ext4_journal_stop(handle);
			goto no_delete;
		}
		ext4_free_inode(handle, inode);
		ext4_journal_stop(handle);
		ext4_xattr_release_inode_list(ea_list);
	} else if (!list_empty(&ei->i_orphan_link)) {
		ext4_orphan_del(nullptr, inode);
	}
no_delete:
	invalidate_inode_buffers(inode);
	ext4_discard_preallocations(inode);
	ext4_es_remove_extent(inode, 0, EXTENT_LBLK_END);
	if (ei->i_jbd_inode) {
		if (EXT4_SB(inode->i_sb)->journal)
			jbd2_journal_release_jbd_inode(EXT4_SB(inode->i_sb)->journal, ei->i_jbd_inode);
		kfree(ei->i_jbd_inode);
		ei->i_jbd_inode = nullptr;
	}
	fscrypt_put_encryption_info(inode);
	fscrypt_free_inode(inode);
	clear_inode(inode);
	fsverity_cleanup_inode(inode);
	dquot_drop(inode);
}

const struct address_space_operations ext4_aops = {
	.writepage = ext4_writepage,
	.readpage = ext4_readpage,
	.writepages = ext4_writepages,
	.set_page_dirty = ext4_set_page_dirty,
	.readpages = ext4_readpages,
	.write_begin = ext4_write_begin,
	.write_end = ext4_write_end,
	.bmap = ext4_bmap,
	.invalidatepage = ext4_invalidatepage,
	.releasepage = ext4_releasepage,
	.direct_IO = ext4_dio_dispatch,
	.is_partially_uptodate = block_is_partially_uptodate,
};

const struct address_space_operations ext4_journalled_aops = {
	.writepage = ext4_writepage,
	.readpage = ext4_readpage,
	.writepages = ext4_writepages,
	.set_page_dirty = ext4_journalled_dirty_page,
	.readpages = ext4_readpages,
	.write_begin = ext4_write_begin,
	.write_end = ext4_journalled_write_end,
	.bmap = ext4_bmap,
	.invalidatepage = ext4_journalled_invalidatepage,
	.releasepage = ext4_releasepage,
	.direct_IO = ext4_dio_dispatch,
	.is_partially_uptodate = block_is_partially_uptodate,
};

const struct address_space_operations ext4_da_aops = {
	.writepage = ext4_writepage,
	.readpage = ext4_readpage,
	.writepages = ext4_writepages,
	.set_page_dirty = ext4_set_page_dirty,
	.readpages = ext4_readpages,
	.write_begin = ext4_da_write_begin,
	.write_end = ext4_da_write_end,
	.bmap = ext4_bmap,
	.invalidatepage = ext4_invalidatepage,
	.releasepage = ext4_releasepage,
	.direct_IO = ext4_dio_dispatch,
	.is_partially_uptodate = block_is_partially_uptodate,
};

const struct file_operations ext4_file_operations = {
	.llseek = ext4_llseek,
	.read_iter = ext4_file_read_iter,
	.write_iter = ext4_file_write_iter,
	.unlocked_ioctl = ext4_ioctl,
	.compat_ioctl = ext4_compat_file_ioctl,
	.mmap = ext4_file_mmap,
	.mmap_supported_flags = 0,
	.open = ext4_file_open,
	.release = ext4_file_release,
	.fsync = ext4_sync_file,
	.fallocate = ext4_file_fallocate,
};

const struct inode_operations ext4_file_inode_operations = {
	.get_acl = ext4_acl_get,
	.setattr = ext4_setattr,
	.getattr = ext4_getattr,
	.listxattr = ext4_xattr_list_all,
	.set_acl = ext4_set_acl,
	.fiemap = ext4_inode_fiemap,
};

const struct inode_operations ext4_symlink_inode_operations = {
	.get_link = page_get_link,
	.setattr = ext4_setattr,
	.getattr = ext4_getattr,
	.listxattr = ext4_xattr_list_all,
};

} // extern "C"
