/* Pieces of pages for block I/O, and positions inside an array of them. */
#ifndef OMBRI_BVEC_H
#define OMBRI_BVEC_H

#include <ombri/types.h>
#include <ombri/bug.h>
#include <asm/page.h>

struct page;

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

struct bvec_iter {
	u64 bi_sector;		    /* device sector of the position, 512-byte units */
	unsigned int bi_size;	    /* bytes left */
	unsigned int bi_idx;	    /* current vector */
	unsigned int bi_bvec_done;  /* bytes consumed of the current vector */
};

/* The current vector as stored (it may span pages of a contiguous run). */
#define mp_bvec_iter_len(bvec, iter) \
	((unsigned int)((iter).bi_size < (bvec)[(iter).bi_idx].bv_len - (iter).bi_bvec_done \
				? (iter).bi_size \
				: (bvec)[(iter).bi_idx].bv_len - (iter).bi_bvec_done))
#define mp_bvec_iter_offset(bvec, iter) ((bvec)[(iter).bi_idx].bv_offset + (iter).bi_bvec_done)
#define mp_bvec_iter_page(bvec, iter) ((bvec)[(iter).bi_idx].bv_page)

/* The current position narrowed to one page. */
#define bvec_iter_page(bvec, iter) (mp_bvec_iter_page(bvec, iter) + (mp_bvec_iter_offset(bvec, iter) >> PAGE_SHIFT))
#define bvec_iter_offset(bvec, iter) (mp_bvec_iter_offset(bvec, iter) & (PAGE_SIZE - 1))
#define bvec_iter_len(bvec, iter) \
	((unsigned int)(mp_bvec_iter_len(bvec, iter) < PAGE_SIZE - bvec_iter_offset(bvec, iter) \
				? mp_bvec_iter_len(bvec, iter) \
				: PAGE_SIZE - bvec_iter_offset(bvec, iter)))
#define bvec_iter_bvec(bvec, iter) \
	((struct bio_vec){ bvec_iter_page(bvec, iter), bvec_iter_len(bvec, iter), (unsigned int)bvec_iter_offset(bvec, iter) })
#define mp_bvec_iter_bvec(bvec, iter) \
	((struct bio_vec){ mp_bvec_iter_page(bvec, iter), mp_bvec_iter_len(bvec, iter), (unsigned int)mp_bvec_iter_offset(bvec, iter) })

/* Moves iter bytes forward; false (with a one-time warning) when that passes the end, in
 * which case the position is emptied rather than walked off the array. */
static inline bool bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter, unsigned bytes)
{
	if (WARN_ONCE(bytes > iter->bi_size, "Attempted to advance past end of bvec iter\n")) {
		iter->bi_size = 0;
		return false;
	}
	while (bytes) {
		const struct bio_vec *cur = bv + iter->bi_idx;
		unsigned len = cur->bv_len - iter->bi_bvec_done;
		if (len > bytes)
			len = bytes;
		bytes -= len;
		iter->bi_size -= len;
		iter->bi_bvec_done += len;
		if (iter->bi_bvec_done == cur->bv_len) {
			iter->bi_bvec_done = 0;
			iter->bi_idx++;
		}
	}
	return true;
}

#endif
