/* What the fault, zap and fork paths share: the RSS member of a page and the batched
 * counter updates. */
#ifndef MM_MEMORY_INTERNAL_H
#define MM_MEMORY_INTERNAL_H

#include <ombri/mm.h>
#include <ombri/page-flags.h>

static inline int mm_counter_file(struct page *page)
{
	return PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES;
}
static inline int mm_counter(struct page *page)
{
	return PageAnon(page) ? MM_ANONPAGES : mm_counter_file(page);
}
static inline void add_mm_rss_vec(struct mm_struct *mm, const long *rss)
{
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		if (rss[i])
			add_mm_counter(mm, i, rss[i]);
}

/* A page that lost its last mapping, or was copied away from a locked area, while
 * mlocked: it is no longer held in memory and goes back to an evictable list. */
void page_mlock_drop(struct page *page);
/* The page (locked by the caller) is mapped in a locked area: it leaves the evictable
 * lists and counts in NR_MLOCK, once. */
void mlock_vma_page(struct page *page);
/* The page (locked by the caller) left a locked area: back to the evictable lists unless
 * another locked area still maps it. */
void munlock_vma_page(struct page *page);

#endif
