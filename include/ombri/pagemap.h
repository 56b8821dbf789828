/* The page cache: each file's pages in its address_space's index, keyed by page offset.
 * Look-ups are lock-free (RCU and a speculative reference, re-checked against the slot);
 * every store holds the index's lock with interrupts off, because writeback completion
 * changes marks from interrupt context. A page found and locked is re-checked against its
 * mapping: truncation shows as page->mapping becoming NULL. */
#ifndef OMBRI_PAGEMAP_H
#define OMBRI_PAGEMAP_H

#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/page-flags.h>
#include <ombri/wait.h>
#include <ombri/bitops.h>
#include <asm/page.h>

struct pagevec;
struct mm_struct;
struct file_ra_state;
struct writeback_control;

/* Mapping flags: bit numbers in address_space::flags. */
enum mapping_flags {
	AS_EIO = 0,		 /* an asynchronous write failed with an I/O error */
	AS_ENOSPC = 1,		 /* an asynchronous write failed for lack of space */
	AS_MM_ALL_LOCKS = 2,
	AS_UNEVICTABLE = 3,
	AS_EXITING = 4,		 /* the inode is being evicted */
	AS_NO_WRITEBACK_TAGS = 5,
};

/* Marks of the index. */
#define PAGECACHE_TAG_DIRTY XA_MARK_0
#define PAGECACHE_TAG_WRITEBACK XA_MARK_1
#define PAGECACHE_TAG_TOWRITE XA_MARK_2

/* Look-up flags of pagecache_get_page. */
#define FGP_ACCESSED 0x00000001
#define FGP_LOCK 0x00000002
#define FGP_CREAT 0x00000004
#define FGP_WRITE 0x00000008
#define FGP_NOFS 0x00000010
#define FGP_NOWAIT 0x00000020
#define FGP_FOR_MMAP 0x00000040

/* A readpage that unlocked a page because it was truncated: look the page up again. */
#define AOP_TRUNCATED_PAGE 0x80001
/* write_begin flags */
#define AOP_FLAG_NOFS 0x0002
/* write_begin of a zero-length write that only grows the file. */
#define AOP_FLAG_CONT_EXPAND 0x0001

/* The shared table of page wait queues. */
#define PAGE_WAIT_TABLE_BITS 8
#define PAGE_WAIT_TABLE_SIZE (1 << PAGE_WAIT_TABLE_BITS)

struct page_wait_key {
	struct page *page;
	int bit_nr;
	int page_match;
};

struct page_wait_entry {
	struct page *page;
	int bit_nr;
	struct wait_queue_entry wait;
};

static inline unsigned long dir_pages(struct inode *inode)
{
	return (unsigned long)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

__BEGIN_DECLS
extern struct wait_queue_head page_wait_table[PAGE_WAIT_TABLE_SIZE];
/* The queue a page's waiters sleep on. */
struct wait_queue_head *page_waitqueue(struct page *page);

/* Insertion and removal */
int add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp);
int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp);
int replace_page_cache_page(struct page *old, struct page *new_, gfp_t gfp);
void __delete_from_page_cache(struct page *page, void *shadow);
void delete_from_page_cache(struct page *page);
void delete_from_page_cache_batch(struct address_space *mapping, struct pagevec *pvec);

/* Look-up: every page comes back with a reference the caller drops with put_page. */
struct page *find_get_entry(struct address_space *mapping, pgoff_t offset);
struct page *find_lock_entry(struct address_space *mapping, pgoff_t offset);
struct page *pagecache_get_page(struct address_space *mapping, pgoff_t offset, int fgp_flags, gfp_t gfp);
unsigned find_get_entries(struct address_space *mapping, pgoff_t start, unsigned int nr_entries,
			  struct page **entries, pgoff_t *indices);
unsigned find_get_pages_range(struct address_space *mapping, pgoff_t *start, pgoff_t end, unsigned int nr_pages,
			      struct page **pages);
unsigned find_get_pages_contig(struct address_space *mapping, pgoff_t index, unsigned int nr_pages,
			       struct page **pages);
unsigned find_get_pages_range_tag(struct address_space *mapping, pgoff_t *index, pgoff_t end, xa_mark_t tag,
				  unsigned int nr_pages, struct page **pages);
pgoff_t page_cache_next_miss(struct address_space *mapping, pgoff_t index, unsigned long max_scan);
pgoff_t page_cache_prev_miss(struct address_space *mapping, pgoff_t index, unsigned long max_scan);
bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte);

/* Page lock and waits */
void unlock_page(struct page *page);
void __lock_page(struct page *page);
int __lock_page_killable(struct page *page);
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags);
void wait_on_page_bit(struct page *page, int bit_nr);
int wait_on_page_bit_killable(struct page *page, int bit_nr);
void put_and_wait_on_page_locked(struct page *page);
void add_page_wait_queue(struct page *page, struct wait_queue_entry *waiter);
void end_page_writeback(struct page *page);
void page_endio(struct page *page, bool is_write, int err);
/* Writeback state changes with their marks and counters (dirty accounting); true when the
 * flag changed. */
int test_set_page_writeback(struct page *page);
int test_clear_page_writeback(struct page *page);

/* Writeback and errors */
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_flush(struct address_space *mapping);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait_keep_errors(struct address_space *mapping);
int file_fdatawait_range(struct file *file, loff_t start_byte, loff_t end_byte);
int filemap_write_and_wait(struct address_space *mapping);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
int file_write_and_wait_range(struct file *file, loff_t lstart, loff_t lend);
int filemap_check_errors(struct address_space *mapping);
void __filemap_set_wb_err(struct address_space *mapping, int err);
int file_check_and_advance_wb_err(struct file *file);

/* Buffered read and write */
struct vm_area_struct;
/* Mapping a file's page cache */
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos);
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from);
int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  unsigned flags, struct page **pagep, void **fsdata);
int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			unsigned copied, struct page *page, void *fsdata);
struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned flags);
typedef int filler_t(void *, struct page *);
struct page *read_cache_page(struct address_space *mapping, pgoff_t index, filler_t *filler, void *data);
struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
int try_to_release_page(struct page *page, gfp_t gfp);

/* Readahead and access advice */
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *file,
			       pgoff_t index, unsigned long req_count);
void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *file,
				struct page *page, pgoff_t index, unsigned long req_count);
int force_page_cache_readahead(struct address_space *mapping, struct file *file, pgoff_t index,
			       unsigned long nr_to_read);
int read_cache_pages(struct address_space *mapping, struct list_head *pages, filler_t *filler, void *data);
int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
/* The cores of fadvise64 and readahead over a descriptor. */
int ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
ssize_t ksys_readahead(int fd, loff_t offset, size_t count);

/* Truncation and invalidation */
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(struct address_space *mapping);
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
int generic_error_remove_page(struct address_space *mapping, struct page *page);
/* Takes a locked page out of mapping as truncation does (unmapped, its private data and
 * dirty state dropped): 0, or -EIO when it belongs to another mapping by now. */
int truncate_inode_page(struct address_space *mapping, struct page *page);
void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length);

/* The in-memory file systems' data side */
int simple_readpage(struct file *file, struct page *page);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		       unsigned flags, struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned copied, struct page *page, void *fsdata);
int __set_page_dirty_no_writeback(struct page *page);

/* Start-up: the page wait table, then the dirty limits. */
void pagecache_init(void);
__END_DECLS

/* ---- mapping helpers ---- */

static inline void mapping_set_error(struct address_space *mapping, int error)
{
	if (likely(!error))
		return;
	__filemap_set_wb_err(mapping, error);
	if (error == -ENOSPC)
		set_bit(AS_ENOSPC, &mapping->flags);
	else
		set_bit(AS_EIO, &mapping->flags);
}
static inline void mapping_set_unevictable(struct address_space *mapping) { set_bit(AS_UNEVICTABLE, &mapping->flags); }
static inline bool mapping_unevictable(struct address_space *mapping)
{
	return mapping && test_bit(AS_UNEVICTABLE, &mapping->flags);
}
static inline void mapping_set_exiting(struct address_space *mapping) { set_bit(AS_EXITING, &mapping->flags); }
static inline bool mapping_exiting(struct address_space *mapping) { return test_bit(AS_EXITING, &mapping->flags); }
static inline void mapping_set_no_writeback_tags(struct address_space *mapping)
{
	set_bit(AS_NO_WRITEBACK_TAGS, &mapping->flags);
}
static inline bool mapping_use_writeback_tags(struct address_space *mapping)
{
	return !test_bit(AS_NO_WRITEBACK_TAGS, &mapping->flags);
}
static inline gfp_t mapping_gfp_mask(struct address_space *mapping) { return mapping->gfp_mask; }
static inline gfp_t mapping_gfp_constraint(struct address_space *mapping, gfp_t gfp)
{
	return mapping_gfp_mask(mapping) & gfp;
}
static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask) { m->gfp_mask = mask; }
/* Some area maps the file. */
static inline bool mapping_mapped(struct address_space *mapping) { return !RB_EMPTY_ROOT(&mapping->i_mmap.rb_root); }
/* Shared writable mappings exist: the data cache must be flushed around copies. */
static inline bool mapping_writably_mapped(struct address_space *mapping)
{
	return atomic_read(&mapping->i_mmap_writable) > 0;
}
static inline bool mapping_tagged(struct address_space *mapping, xa_mark_t tag)
{
	return xa_marked(&mapping->i_pages, tag);
}
static inline bool mapping_empty_of_entries(struct address_space *mapping)
{
	return !mapping->nrpages && !mapping->nrexceptional;
}

__BEGIN_DECLS
/* The swap address space of a page in the swap cache. */
struct address_space *swapcache_mapping(struct page *page);
__END_DECLS
/* The mapping a page belongs to, or NULL for anonymous and non-LRU movable pages. */
static inline struct address_space *page_mapping(struct page *page)
{
	page = compound_head(page);
	// A slab page's mapping slot holds its cache: it has no address space.
	if (unlikely(PageSlab(page)))
		return NULL;
	// A swap-cache page belongs to the swap address space of its slot.
	if (unlikely(PageSwapBacked(page) && ((page->flags >> PG_owner_priv_1) & 1)))
		return swapcache_mapping(page);
	unsigned long mapping = (unsigned long)page->mapping;
	if (mapping & PAGE_MAPPING_FLAGS)
		return NULL;
	return (struct address_space *)mapping;
}
static inline struct address_space *page_file_mapping(struct page *page) { return page->mapping; }
static inline loff_t page_offset(struct page *page) { return (loff_t)page->index << PAGE_SHIFT; }

static inline struct page *__page_cache_alloc(gfp_t gfp) { return alloc_pages(gfp, 0); }
static inline struct page *page_cache_alloc(struct address_space *x)
{
	return __page_cache_alloc(mapping_gfp_mask(x));
}
static inline gfp_t readahead_gfp_mask(struct address_space *x)
{
	return mapping_gfp_mask(x) | __GFP_NORETRY | __GFP_NOWARN;
}

/* ---- the look-up shorthands ---- */

static inline struct page *find_get_page(struct address_space *mapping, pgoff_t offset)
{
	return pagecache_get_page(mapping, offset, 0, 0);
}
static inline struct page *find_get_page_flags(struct address_space *mapping, pgoff_t offset, int fgp_flags)
{
	return pagecache_get_page(mapping, offset, fgp_flags, 0);
}
static inline struct page *find_lock_page(struct address_space *mapping, pgoff_t offset)
{
	return pagecache_get_page(mapping, offset, FGP_LOCK, 0);
}
static inline struct page *find_or_create_page(struct address_space *mapping, pgoff_t offset, gfp_t gfp)
{
	return pagecache_get_page(mapping, offset, FGP_LOCK | FGP_ACCESSED | FGP_CREAT, gfp);
}
static inline struct page *grab_cache_page_nowait(struct address_space *mapping, pgoff_t index)
{
	return pagecache_get_page(mapping, index, FGP_LOCK | FGP_CREAT | FGP_NOFS | FGP_NOWAIT,
				  mapping_gfp_mask(mapping));
}
static inline struct page *grab_cache_page(struct address_space *mapping, pgoff_t index)
{
	return find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
}
static inline struct page *read_mapping_page(struct address_space *mapping, pgoff_t index, void *data)
{
	return read_cache_page(mapping, index, NULL, data);
}
static inline unsigned find_get_pages(struct address_space *mapping, pgoff_t *start, unsigned int nr_pages,
				      struct page **pages)
{
	return find_get_pages_range(mapping, start, (pgoff_t)-1, nr_pages, pages);
}
static inline unsigned find_get_pages_tag(struct address_space *mapping, pgoff_t *index, xa_mark_t tag,
					  unsigned int nr_pages, struct page **pages)
{
	return find_get_pages_range_tag(mapping, index, (pgoff_t)-1, tag, nr_pages, pages);
}

/* ---- the page lock ---- */

static inline void lock_page(struct page *page)
{
	if (!trylock_page(page))
		__lock_page(page);
}
static inline int lock_page_killable(struct page *page)
{
	if (!trylock_page(page))
		return __lock_page_killable(page);
	return 0;
}
static inline int lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
	return trylock_page(page) || __lock_page_or_retry(page, mm, flags);
}
static inline void wait_on_page_locked(struct page *page)
{
	if (PageLocked(page))
		wait_on_page_bit(compound_head(page), PG_locked);
}
static inline int wait_on_page_locked_killable(struct page *page)
{
	if (!PageLocked(page))
		return 0;
	return wait_on_page_bit_killable(compound_head(page), PG_locked);
}
static inline void wait_on_page_writeback(struct page *page)
{
	if (PageWriteback(page))
		wait_on_page_bit(page, PG_writeback);
}
static inline void set_page_writeback(struct page *page) { test_set_page_writeback(page); }

#endif
