/* Scatterlists: a buffer made of pieces, each a page, an offset and a length.
 *
 * PLACEHOLDER: the entry record, its markers, walking, and the page and mapping iterators,
 * until the memory map and the scatterlist library land (that work replaces this header and
 * lib/scatterlist_placeholder.cpp). There is no memory map yet, so a `struct page *` here
 * is the linear-map address of the page itself, and mapping a page is taking that address.
 * Tables from the allocators, the page-array builders and the copy helpers are not here. */
#ifndef OMBRI_SCATTERLIST_H
#define OMBRI_SCATTERLIST_H

#include <ombri/types.h>
#include <ombri/bug.h>
#include <asm/page.h>

struct page;

struct scatterlist {
	unsigned long page_link;
	unsigned int offset;
	unsigned int length;
	dma_addr_t dma_address;
	unsigned int dma_length;
};
static_assert(sizeof(struct scatterlist) == 32, "128 entries to a page");

#define SG_CHAIN 0x01UL
#define SG_END 0x02UL
#define SG_PAGE_LINK_MASK (SG_CHAIN | SG_END)

struct sg_page_iter {
	struct scatterlist *sg;
	unsigned int sg_pgoffset;
	unsigned int __nents;
	int __pg_advance;
};

#define SG_MITER_ATOMIC (1 << 0)
#define SG_MITER_TO_SG (1 << 1)
#define SG_MITER_FROM_SG (1 << 2)

struct sg_mapping_iter {
	struct page *page;
	void *addr;
	size_t length;
	size_t consumed;
	struct sg_page_iter piter;
	unsigned int __offset;
	unsigned int __remaining;
	unsigned int __flags;
};

static inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_link & SG_CHAIN; }
static inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & SG_END; }
static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
	return (struct scatterlist *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}
static inline struct page *sg_page(const struct scatterlist *sg)
{
	return (struct page *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	BUG_ON((unsigned long)page & SG_PAGE_LINK_MASK);
	sg->page_link = (sg->page_link & SG_PAGE_LINK_MASK) | (unsigned long)page;
}
static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len,
			       unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}
static inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_link = (sg->page_link | SG_END) & ~SG_CHAIN;
}
static inline void sg_unmark_end(struct scatterlist *sg) { sg->page_link &= ~SG_END; }

/* The memory-map conversions of this placeholder (see the top of the file). */
static inline struct page *sg_placeholder_virt_to_page(const void *addr)
{
	return (struct page *)((unsigned long)addr & PAGE_MASK);
}
static inline void *sg_placeholder_page_address(const struct page *page)
{
	return (void *)page;
}
static inline struct page *sg_placeholder_nth_page(struct page *page, unsigned long n)
{
	return (struct page *)((unsigned long)page + n * PAGE_SIZE);
}

static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_set_page(sg, sg_placeholder_virt_to_page(buf), buflen,
		    (unsigned int)((unsigned long)buf & ~PAGE_MASK));
}
static inline void *sg_virt(const struct scatterlist *sg)
{
	return (char *)sg_placeholder_page_address(sg_page(sg)) + sg->offset;
}

__BEGIN_DECLS
struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
int sg_nents_for_len(struct scatterlist *sg, u64 len);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
			  unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags);
bool sg_miter_skip(struct sg_mapping_iter *miter, loff_t offset);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);
__END_DECLS

static inline struct page *sg_page_iter_page(struct sg_page_iter *piter)
{
	return sg_placeholder_nth_page(sg_page(piter->sg), piter->sg_pgoffset);
}

#endif
