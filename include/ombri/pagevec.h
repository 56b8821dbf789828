/* A batch of page references, so that list changes take their lock once per batch. */
#ifndef OMBRI_PAGEVEC_H
#define OMBRI_PAGEVEC_H

#include <ombri/types.h>
#include <ombri/xarray.h>

/* 15 pointers: with the two counts the vector fills two cache lines. */
#define PAGEVEC_SIZE 15

struct page;
struct address_space;

struct pagevec {
	unsigned char nr;
	bool percpu_pvec_drained;
	struct page *pages[PAGEVEC_SIZE];
};

__BEGIN_DECLS
void __pagevec_release(struct pagevec *pvec);
void release_pages(struct page **pages, int nr);
void __pagevec_lru_add(struct pagevec *pvec);
unsigned pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, pgoff_t start,
				unsigned nr_entries, pgoff_t *indices);
void pagevec_remove_exceptionals(struct pagevec *pvec);
unsigned pagevec_lookup_range(struct pagevec *pvec, struct address_space *mapping, pgoff_t *start, pgoff_t end);
unsigned pagevec_lookup_range_tag(struct pagevec *pvec, struct address_space *mapping, pgoff_t *index,
				  pgoff_t end, xa_mark_t tag);
unsigned pagevec_lookup_range_nr_tag(struct pagevec *pvec, struct address_space *mapping, pgoff_t *index,
				     pgoff_t end, xa_mark_t tag, unsigned max_pages);
__END_DECLS

static inline void pagevec_init(struct pagevec *pvec)
{
	pvec->nr = 0;
	pvec->percpu_pvec_drained = false;
}
static inline void pagevec_reinit(struct pagevec *pvec) { pvec->nr = 0; }
static inline unsigned pagevec_count(struct pagevec *pvec) { return pvec->nr; }
static inline unsigned pagevec_space(struct pagevec *pvec) { return PAGEVEC_SIZE - pvec->nr; }
/* Appends; the space left, 0 when the vector is full. */
static inline unsigned pagevec_add(struct pagevec *pvec, struct page *page)
{
	pvec->pages[pvec->nr++] = page;
	return pagevec_space(pvec);
}
static inline void pagevec_release(struct pagevec *pvec)
{
	if (pagevec_count(pvec))
		__pagevec_release(pvec);
}

#endif
