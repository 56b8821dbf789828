// PLACEHOLDER for the page-state services of the LRU lists and dirty accounting (the work
// that builds mm/swap.cpp and mm/page-writeback.cpp replaces this file). No page is on an
// LRU list yet and nothing accounts dirty pages, so the last reference frees the page, a
// page is dirtied through its mapping's own operation or by its flag, and an access marks
// it referenced.
#include <ombri/bitops.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/mm.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/sched.h>

#include "internal.h"

void __put_page(struct page *page)
{
	unsigned int order = compound_order(page);
	page->mapping = nullptr;
	__ClearPageSwapBacked(page);
	if (order)
		__free_pages_ok(page, order);
	else
		free_unref_page(page);
}

int set_page_dirty(struct page *page)
{
	struct address_space *mapping = PageAnon(page) ? nullptr : page->mapping;
	if (mapping && mapping->a_ops && mapping->a_ops->set_page_dirty)
		return mapping->a_ops->set_page_dirty(page);
	return !test_and_set_bit(PG_dirty, &page->flags);
}

void mark_page_accessed(struct page *page) { set_bit(PG_referenced, &page->flags); }

// The page lock, without the page wait queues: a holder is waited for by yielding.
void lock_page(struct page *page)
{
	while (test_and_set_bit(PG_locked, &page->flags))
		cond_resched();
}

void unlock_page(struct page *page) { clear_bit(PG_locked, &page->flags); }
