// Scatterlists: walking entries, tables grown in page-sized chunks and chained through
// their last slot, tables over arrays of pages with physically consecutive pages merged,
// whole lists of fresh pages, the page and mapping iterators, and copies to and from a
// linear buffer. Pages are the memory map's; there is no highmem, so mapping a page is
// taking its linear address, but the atomic form keeps preemption off from next to stop
// so that its users cannot come to rely on sleeping.
#include <ombri/scatterlist.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/preempt.h>
#include <ombri/string.h>
#include <ombri/slab.h>

// Walks, builds, frees and copies through lists of memory segments that may be spread over several
// chained arrays. Tables are allocated and freed by the same chunk arithmetic, so both sides must
// be given the same max_ents and first-chunk size. The page iterator cuts entries into pages, and
// the mapping iterator adds an address and a byte count to each. Its order of calls is start, an
// optional skip, next until it fails or the caller has enough, then stop. The copy and zero
// functions are loops over it.
struct scatterlist *sg_next(struct scatterlist *sg)
{
	// The end mark is tested before stepping, as no slot need exist after the last entry. A chain
	// slot is never returned, only followed.
	if (sg_is_last(sg))
		return NULL;
	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}

int sg_nents(struct scatterlist *sg)
{
	int nents = 0;
	for (; sg; sg = sg_next(sg))
		nents++;
	return nents;
}

// Returns how many leading entries cover len bytes: for two entries of 4096 bytes, a len of 5000
// gives 2. A list shorter than len gives -EINVAL.
int sg_nents_for_len(struct scatterlist *sg, u64 len)
{
	if (!len)
		return 0;
	int nents = 0;
	u64 total = 0;
	for (; sg; sg = sg_next(sg)) {
		nents++;
		total += sg->length;
		if (total >= len)
			return nents;
	}
	return -EINVAL;
}

// nents must be at least 1, since the end mark goes into slot nents - 1.
void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}

// Walks the list because chained arrays cannot be indexed across. It halts with BUG_ON if nents
// does not lead to the marked end.
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	struct scatterlist *sg, *ret = NULL;
	unsigned int i;
	for_each_sg(sgl, sg, nents, i)
		ret = sg;
	BUG_ON(!sg_is_last(ret));
	return ret;
}

namespace {

// A chunk of exactly one page comes straight from the page allocator, so that large
// tables never need large contiguous allocations.
struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp)
{
	// The entry count alone tells which allocator was used, so sg_kfree must get the same nents as
	// the allocation.
	if (nents == SG_MAX_SINGLE_ALLOC) {
		struct page *page = alloc_page(gfp);
		return page ? (struct scatterlist *)page_address(page) : NULL;
	}
	return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp);
}

void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		__free_page(virt_to_page(sg));
	else
		kfree(sg);
}

} // namespace

// Repeats the chunk sizes of __sg_alloc_table from orig_nents alone. With max_ents 128 and 300
// entries, it frees chunks of 128, 128 and 46 slots, which held 127, 127 and 46 entries.
void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn)
{
	if (unlikely(!table->sgl))
		return;
	struct scatterlist *sgl = table->sgl;
	unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
	while (table->orig_nents) {
		unsigned int alloc_size = table->orig_nents;
		struct scatterlist *next = NULL;
		unsigned int sg_size;
		// A chunk followed by another holds one data entry less: its chain slot.
		if (alloc_size > curr_max_ents) {
			// The link to the next chunk is read now because it lives in the chunk that is about
			// to be freed.
			next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
			alloc_size = curr_max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}
		table->orig_nents -= sg_size;
		if (nents_first_chunk)
			nents_first_chunk = 0; // the caller's chunk is the caller's to free
		else
			free_fn(sgl, alloc_size);
		sgl = next;
		curr_max_ents = max_ents;
	}
	table->sgl = NULL;
}

void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree);
}

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp,
		     sg_alloc_fn *alloc_fn)
{
	// With sgl NULL from the start, a failure on the first chunk leaves nothing for
	// __sg_free_table to do.
	memset(table, 0, sizeof(*table));
	if (nents == 0)
		return -EINVAL;
	struct scatterlist *prv = NULL;
	unsigned int left = nents;
	unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
	unsigned int prv_max_ents = 0;
	do {
		unsigned int sg_size, alloc_size = left;
		// A chunk that cannot hold all that is left gives up its last slot for the chain. Ten
		// entries with max_ents 4 take 3, 3 and 4, in three chunks of four slots.
		if (alloc_size > curr_max_ents) {
			alloc_size = curr_max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}
		left -= sg_size;
		struct scatterlist *sg;
		if (first_chunk) {
			sg = first_chunk;
			first_chunk = NULL;
		} else {
			sg = alloc_fn(alloc_size, gfp);
		}
		// If the second chunk fails with max_ents 4, orig_nents goes from 3 to 4. The free routine
		// then sees a single final chunk of four and does not follow its unset chain slot.
		if (unlikely(!sg)) {
			// The last good chunk's chain slot is counted too, so that the free
			// routine walks on to it and frees that chunk by its full size.
			if (prv)
				table->nents = ++table->orig_nents;
			return -ENOMEM;
		}
		sg_init_table(sg, alloc_size);
		table->nents = table->orig_nents += sg_size;
		if (prv)
			sg_chain(prv, prv_max_ents, sg);
		else
			table->sgl = sg;
		if (!left)
			sg_mark_end(&sg[sg_size - 1]);
		prv = sg;
		// Remembers where the chain slot of this chunk is, as a first chunk may differ in size
		// from the others.
		prv_max_ents = curr_max_ents;
		curr_max_ents = max_ents;
	} while (left);
	return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp)
{
	int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, NULL, 0, gfp, sg_kmalloc);
	// Chunks already built are released here, so after a failure the caller has no table to free.
	if (unlikely(ret))
		__sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree);
	return ret;
}

int __sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
				unsigned int offset, unsigned long size, unsigned int max_segment,
				gfp_t gfp)
{
	// max_segment must be a nonzero multiple of the page size, because entries grow by whole
	// pages.
	if (WARN_ON(!max_segment || (max_segment & ~PAGE_MASK)))
		return -EINVAL;
	if (!n_pages)
		return -EINVAL;
	// Physically consecutive pages share an entry, up to max_segment bytes.
	auto chunk_end = [&](unsigned int cur) {
		// Returns the index just past the last page that fits the entry starting at cur. Frames
		// 10, 11, 12 and 20 with a limit of two pages form the entries {10, 11}, {12} and {20}.
		unsigned long seg_len = PAGE_SIZE;
		unsigned int j = cur + 1;
		for (; j < n_pages; j++) {
			seg_len += PAGE_SIZE;
			if (seg_len > max_segment ||
			    page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1)
				break;
		}
		return j;
	};
	unsigned int chunks = 0;
	// Counting and filling use the same chunk_end, so the table has exactly as many entries as the
	// loop below sets.
	for (unsigned int cur = 0; cur < n_pages; cur = chunk_end(cur))
		chunks++;
	int ret = sg_alloc_table(sgt, chunks, gfp);
	if (unlikely(ret))
		return ret;
	struct scatterlist *s = sgt->sgl;
	unsigned int cur = 0;
	for (unsigned int i = 0; i < chunks; i++) {
		unsigned int j = chunk_end(cur);
		// Only the first entry starts at offset. With 4096-byte pages, two merged pages and offset
		// 100 leave room for 8092 bytes, and a smaller remaining size shortens the entry further.
		unsigned long chunk_size = ((unsigned long)(j - cur) << PAGE_SHIFT) - offset;
		unsigned long len = min(size, chunk_size);
		sg_set_page(s, pages[cur], (unsigned int)len, offset);
		size -= len;
		offset = 0;
		cur = j;
		s = sg_next(s);
	}
	return 0;
}

int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
			      unsigned int offset, unsigned long size, gfp_t gfp)
{
	return __sg_alloc_table_from_pages(sgt, pages, n_pages, offset, size,
					   SCATTERLIST_MAX_SEGMENT, gfp);
}

struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order, bool chainable,
				    gfp_t gfp, unsigned int *nent_p)
{
	unsigned long long chunk = (unsigned long long)PAGE_SIZE << order;
	// With 4096-byte chunks, a length of 5000 rounds up to 8192, giving two entries of 4096 and
	// 904 bytes.
	unsigned long long rounded = (length + chunk - 1) / chunk * chunk;
	if (rounded < length)
		return NULL; // the rounding wrapped
	unsigned long long nent_ll = rounded / chunk;
	if (nent_ll > 0xFFFFFFFFULL)
		return NULL;
	unsigned int nent = (unsigned int)nent_ll, nalloc = nent;
	if (chainable) {
		// One spare slot for the caller to chain through.
		if (nalloc + 1 < nalloc)
			return NULL;
		nalloc++;
	}
	// __GFP_DMA is dropped for the entry array only; the data pages below are still allocated with
	// it.
	struct scatterlist *sgl = (struct scatterlist *)kmalloc_array(
		nalloc, sizeof(struct scatterlist), (gfp & ~__GFP_DMA) | __GFP_ZERO);
	if (!sgl)
		return NULL;
	sg_init_table(sgl, nalloc);
	struct scatterlist *sg = sgl;
	while (length) {
		unsigned int elem_len = (unsigned int)min(length, chunk);
		struct page *page = alloc_pages(gfp, order);
		if (!page) {
			// Entries not yet filled have no page and are skipped by the free, which also releases
			// the array.
			sgl_free_order(sgl, (int)order);
			return NULL;
		}
		sg_set_page(sg, page, elem_len, 0);
		length -= elem_len;
		sg = sg_next(sg);
	}
	WARN_ONCE(length, "length = %lld\n", length);
	// The count reported leaves out the spare chain slot.
	if (nent_p)
		*nent_p = nent;
	return sgl;
}

struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p)
{
	return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

// The order must be the one the pages were allocated with. nents may exceed the list, as the walk
// stops when sg_next runs out, and entries without a page are passed over.
void sgl_free_n_order(struct scatterlist *sgl, int nents, int order)
{
	struct scatterlist *sg;
	int i;
	for_each_sg(sgl, sg, nents, i) {
		if (!sg)
			break;
		struct page *page = sg_page(sg);
		if (page)
			__free_pages(page, (unsigned int)order);
	}
	kfree(sgl);
}

void sgl_free_order(struct scatterlist *sgl, int order)
{
	// INT_MAX leaves it to the end mark to stop the walk.
	sgl_free_n_order(sgl, INT_MAX, order);
}

void sgl_free(struct scatterlist *sgl)
{
	sgl_free_order(sgl, 0);
}

namespace {

// The offset counts too: with 4096-byte pages, offset 4000 and length 200 touch two pages.
unsigned int sg_page_count(const struct scatterlist *sg)
{
	return (unsigned int)((sg->offset + sg->length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

} // namespace

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
			  unsigned int nents, unsigned long pgoffset)
{
	// A zero advance makes the first next stay on the starting page; later calls step by one.
	piter->__pg_advance = 0;
	piter->__nents = nents;
	piter->sg = sglist;
	piter->sg_pgoffset = (unsigned int)pgoffset;
}

bool __sg_page_iter_next(struct sg_page_iter *piter)
{
	if (!piter->__nents || !piter->sg)
		return false;
	piter->sg_pgoffset += piter->__pg_advance;
	piter->__pg_advance = 1;
	// Carries the page offset over whole entries, so page 5 of a list with entries of 2 and 4
	// pages is page 3 of the second. Entries that span no pages are skipped.
	while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
		piter->sg_pgoffset -= sg_page_count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}

namespace {

unsigned int sg_dma_page_count(const struct scatterlist *sg)
{
	return (unsigned int)((sg->offset + sg_dma_len(sg) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

} // namespace

// The same walk as __sg_page_iter_next, but measured by DMA length, which can differ from the
// entry's own length after mapping.
bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter)
{
	struct sg_page_iter *piter = &dma_iter->base;
	if (!piter->__nents || !piter->sg)
		return false;
	piter->sg_pgoffset += piter->__pg_advance;
	piter->__pg_advance = 1;
	while (piter->sg_pgoffset >= sg_dma_page_count(piter->sg)) {
		piter->sg_pgoffset -= sg_dma_page_count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags)
{
	memset(miter, 0, sizeof(*miter));
	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
	miter->__flags = flags;
}

namespace {

bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
	// Bytes left over from a partly consumed page are handed out before the iterator moves on.
	if (miter->__remaining)
		return true;
	if (!__sg_page_iter_next(&miter->piter))
		return false;
	struct scatterlist *sg = miter->piter.sg;
	unsigned long pgoffset = miter->piter.sg_pgoffset;
	// Only the entry's first page uses its offset. With 4096-byte pages, offset 5000 and length
	// 5000 start in page 1 at 904 with 3192 bytes, and page 2 then gives the other 1808.
	unsigned long offset = pgoffset ? 0 : sg->offset;
	// An entry offset of a page or more starts in a later page of the entry.
	pgoffset += offset >> PAGE_SHIFT;
	miter->piter.sg_pgoffset = (unsigned int)pgoffset;
	offset &= ~PAGE_MASK;
	miter->__offset = (unsigned int)offset;
	unsigned long pos = (pgoffset << PAGE_SHIFT) + offset; // from the entry's page
	unsigned long end = (unsigned long)sg->offset + sg->length;
	miter->__remaining = (unsigned int)min(end - pos, PAGE_SIZE - offset);
	return true;
}

} // namespace

// Moves forward without mapping anything, and returns false if the list ends before offset bytes
// are passed.
bool sg_miter_skip(struct sg_mapping_iter *miter, loff_t offset)
{
	sg_miter_stop(miter);
	while (offset) {
		if (!sg_miter_get_next_page(miter))
			return false;
		unsigned int consumed = (unsigned int)min((loff_t)miter->__remaining, offset);
		miter->__offset += consumed;
		miter->__remaining -= consumed;
		offset -= consumed;
	}
	return true;
}

bool sg_miter_next(struct sg_mapping_iter *miter)
{
	sg_miter_stop(miter);
	if (!sg_miter_get_next_page(miter))
		return false;
	miter->page = sg_page_iter_page(&miter->piter);
	// The whole piece counts as consumed unless the caller lowers `consumed` before the next call
	// or stop, in which case the rest is offered again.
	miter->consumed = miter->length = miter->__remaining;
	// In atomic mode the caller must not sleep until the following next or stop turns preemption
	// back on.
	if (miter->__flags & SG_MITER_ATOMIC)
		preempt_disable();
	miter->addr = (char *)page_address(miter->page) + miter->__offset;
	return true;
}

void sg_miter_stop(struct sg_mapping_iter *miter)
{
	WARN_ON(miter->consumed > miter->length);
	// A set addr marks a piece as held, so repeated stops do not advance twice or unbalance the
	// preemption count.
	if (miter->addr) {
		miter->__offset += (unsigned int)miter->consumed;
		miter->__remaining -= (unsigned int)miter->consumed;
		if (miter->__flags & SG_MITER_ATOMIC) {
			WARN_ON_ONCE(preemptible());
			preempt_enable();
		}
		miter->page = NULL;
		miter->addr = NULL;
		miter->length = 0;
		miter->consumed = 0;
	}
}

// Returns the bytes copied, which is less than buflen when the list ends first, and 0 when it ends
// within skip.
size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
		      long skip, bool to_buffer)
{
	unsigned int sg_flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);
	struct sg_mapping_iter miter;
	size_t offset = 0;
	sg_miter_start(&miter, sgl, nents, sg_flags);
	if (!sg_miter_skip(&miter, skip))
		return 0;
	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - offset);
		if (to_buffer)
			memcpy((char *)buf + offset, miter.addr, len);
		else
			memcpy(miter.addr, (char *)buf + offset, len);
		offset += len;
		miter.consumed = len;
	}
	// Needed when the loop ends because buflen was reached: the last piece is still held with
	// preemption off.
	sg_miter_stop(&miter);
	return offset;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			   size_t buflen)
{
	// The cast drops const, but with to_buffer false the buffer is only read.
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, 0, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			    size_t buflen, long skip)
{
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, skip, false);
}

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
			  long skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

// Follows the same steps as sg_copy_buffer, with memset in place of the copy, and returns the
// bytes zeroed.
size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, long skip)
{
	struct sg_mapping_iter miter;
	size_t offset = 0;
	sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC | SG_MITER_TO_SG);
	if (!sg_miter_skip(&miter, skip))
		return 0;
	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - offset);
		memset(miter.addr, 0, len);
		offset += len;
		miter.consumed = len;
	}
	sg_miter_stop(&miter);
	return offset;
}
