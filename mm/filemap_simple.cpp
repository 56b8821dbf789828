// The data side of in-memory file systems: pages that were never written read as zeros,
// writes go through the page cache alone, and dirty pages are never written back (the
// cache is the only copy).
#include <ombri/pagemap.h>
#include <ombri/page_alloc.h>
#include <ombri/string.h>
#include <ombri/writeback.h>
#include <asm/cacheflush.h>

namespace {

inline void zero_segments(struct page *page, unsigned start1, unsigned end1, unsigned start2, unsigned end2)
{
	char *kaddr = (char *)page_address(page);
	if (end1 > start1)
		memset(kaddr + start1, 0, end1 - start1);
	if (end2 > start2)
		memset(kaddr + start2, 0, end2 - start2);
	flush_dcache_page(page);
}

} // namespace

int __set_page_dirty_no_writeback(struct page *page)
{
	if (!PageDirty(page))
		return !TestSetPageDirty(page);
	return 0;
}

int simple_readpage(struct file *file, struct page *page)
{
	zero_segments(page, 0, PAGE_SIZE, 0, 0);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		       unsigned flags, struct page **pagep, void **fsdata)
{
	pgoff_t index = (pgoff_t)pos >> PAGE_SHIFT;
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	if (!PageUptodate(page) && len != PAGE_SIZE) {
		unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
		zero_segments(page, 0, from, from + len, PAGE_SIZE);
	}
	return 0;
}

int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned copied, struct page *page, void *fsdata)
{
	struct inode *inode = page->mapping->host;
	loff_t last_pos = pos + copied;

	// A short copy leaves a gap the write promised to cover: zero it.
	if (!PageUptodate(page)) {
		if (copied < len) {
			unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
			zero_segments(page, from + copied, from + len, 0, 0);
		}
		SetPageUptodate(page);
	}
	// No need for i_size_read(): the inode lock is held by every writer.
	if (last_pos > inode->i_size)
		i_size_write(inode, last_pos);
	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	return (int)copied;
}
