/* Pieces of pages for block I/O. */
#ifndef OMBRI_BVEC_H
#define OMBRI_BVEC_H

#include <ombri/types.h>

struct page;

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

#endif
