// PLACEHOLDER: see mm/contig_range_placeholder.h.
#include "contig_range_placeholder.h"
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/mmzone.h>

int alloc_contig_range(unsigned long, unsigned long, unsigned int, gfp_t) { return -EOPNOTSUPP; }

// The pages of a range each hold one reference of their own.
void free_contig_range(unsigned long pfn, unsigned int nr_pages)
{
	for (unsigned int i = 0; i < nr_pages; i++)
		__free_page(pfn_to_page(pfn + i));
}
