// PLACEHOLDER for the scatterlist library, until the memory map and the scatterlist work
// land (that work deletes this file): walking entries and the page and mapping iterators,
// over pages that are their own linear-map addresses (see include/ombri/scatterlist.h).
// Mapping is taking the address, there being no highmem; the atomic form still keeps
// preemption off from next to stop, so that its users cannot come to rely on sleeping.
#include <ombri/scatterlist.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/preempt.h>
#include <ombri/string.h>

struct scatterlist *sg_next(struct scatterlist *sg)
{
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

namespace {

unsigned int sg_page_count(const struct scatterlist *sg)
{
	return (unsigned int)((sg->offset + sg->length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

} // namespace

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
			  unsigned int nents, unsigned long pgoffset)
{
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
	while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
		piter->sg_pgoffset -= sg_page_count(piter->sg);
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
	if (miter->__remaining)
		return true;
	if (!__sg_page_iter_next(&miter->piter))
		return false;
	struct scatterlist *sg = miter->piter.sg;
	unsigned long pgoffset = miter->piter.sg_pgoffset;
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
	miter->consumed = miter->length = miter->__remaining;
	if (miter->__flags & SG_MITER_ATOMIC)
		preempt_disable();
	miter->addr = (char *)sg_placeholder_page_address(miter->page) + miter->__offset;
	return true;
}

void sg_miter_stop(struct sg_mapping_iter *miter)
{
	WARN_ON(miter->consumed > miter->length);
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
