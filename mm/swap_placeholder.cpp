// PLACEHOLDER for the LRU lists and page vectors, until that work lands (it deletes this
// file; see include/ombri/swap.h and pagevec.h). No page is ever put on an LRU list yet, so
// the list moves have nothing to do; an access is remembered in the page's referenced flag,
// the one part of aging that needs no list. The page-vector helpers are already whole.
#include <ombri/pagemap.h>
#include <ombri/pagevec.h>
#include <ombri/swap.h>
#include <ombri/gfp.h>

void lru_cache_add(struct page *page) {}
void mark_page_accessed(struct page *page)
{
	if (!PageReferenced(page))
		SetPageReferenced(page);
}
void lru_add_drain(void) {}
void lru_add_drain_all(void) {}
void deactivate_file_page(struct page *page) {}
void rotate_reclaimable_page(struct page *page) {}

// A page off every list: back to the allocator. The allocator drops one reference itself.
void __put_page(struct page *page)
{
	set_page_count(page, 1);
	__free_pages(page, compound_order(page));
}

void release_pages(struct page **pages, int nr)
{
	for (int i = 0; i < nr; i++)
		put_page(pages[i]);
}

void __pagevec_release(struct pagevec *pvec)
{
	release_pages(pvec->pages, (int)pagevec_count(pvec));
	pagevec_reinit(pvec);
}

unsigned pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, pgoff_t start,
				unsigned nr_entries, pgoff_t *indices)
{
	pvec->nr = (unsigned char)find_get_entries(mapping, start, nr_entries, pvec->pages, indices);
	return pagevec_count(pvec);
}

void pagevec_remove_exceptionals(struct pagevec *pvec)
{
	unsigned j = 0;
	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		if (!xa_is_value(page))
			pvec->pages[j++] = page;
	}
	pvec->nr = (unsigned char)j;
}

unsigned pagevec_lookup_range_tag(struct pagevec *pvec, struct address_space *mapping, pgoff_t *index,
				  pgoff_t end, xa_mark_t tag)
{
	pvec->nr = (unsigned char)find_get_pages_range_tag(mapping, index, end, tag, PAGEVEC_SIZE, pvec->pages);
	return pagevec_count(pvec);
}
