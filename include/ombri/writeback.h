/* PLACEHOLDER for the dirty accounting, mapping write-out and throttling, until that work
 * lands (it replaces this header and mm/page-writeback_placeholder.cpp and keeps the
 * names): the write-out request, the page state changes with their marks and counters, and
 * the generic write-out walk in its plainest form. No dirty limit exists yet, so no writer
 * is throttled. */
#ifndef OMBRI_WRITEBACK_H
#define OMBRI_WRITEBACK_H

#include <ombri/fs.h>
#include <ombri/page-flags.h>

struct page;
struct bdi_writeback;

enum writeback_sync_modes {
	WB_SYNC_NONE = 0,
	WB_SYNC_ALL = 1,
};

struct writeback_control {
	long nr_to_write;
	long pages_skipped;
	loff_t range_start;
	loff_t range_end;
	enum writeback_sync_modes sync_mode;
	unsigned for_kupdate : 1;
	unsigned for_background : 1;
	unsigned tagged_writepages : 1;
	unsigned for_reclaim : 1;
	unsigned range_cyclic : 1;
	unsigned for_sync : 1;
	unsigned no_cgroup_owner : 1;
	unsigned punt_to_cgroup : 1;
	struct bdi_writeback *wb;
	struct inode *inode;
	int wb_id;
	int wb_lcand_id;
	int wb_tcand_id;
	size_t wb_bytes;
	size_t wb_lcand_bytes;
	size_t wb_tcand_bytes;
};

/* The page was not written, is still locked and should be activated. */
#define AOP_WRITEPAGE_ACTIVATE 0x80000

__BEGIN_DECLS
int set_page_dirty(struct page *page);
int set_page_dirty_lock(struct page *page);
int __set_page_dirty_nobuffers(struct page *page);
void account_page_cleaned(struct page *page, struct address_space *mapping);
void __cancel_dirty_page(struct page *page);
int clear_page_dirty_for_io(struct page *page);
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);
int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
int generic_writepages(struct address_space *mapping, struct writeback_control *wbc);
void balance_dirty_pages_ratelimited(struct address_space *mapping);
void wait_for_stable_page(struct page *page);
void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end);
void page_writeback_init(void);
__END_DECLS

static inline void cancel_dirty_page(struct page *page)
{
	if (PageDirty(page))
		__cancel_dirty_page(page);
}

#endif
