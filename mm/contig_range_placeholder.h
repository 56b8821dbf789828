/* PLACEHOLDER: contiguous page-frame ranges for the contiguous memory areas, until the
 * page-isolation and contiguous-range work lands (it provides <ombri/page-isolation.h> and
 * deletes this header and mm/contig_range_placeholder.cpp). No range can be isolated and
 * migrated yet, so taking a range is refused as not supported. */
#ifndef MM_CONTIG_RANGE_PLACEHOLDER_H
#define MM_CONTIG_RANGE_PLACEHOLDER_H

#include <ombri/types.h>

__BEGIN_DECLS
int alloc_contig_range(unsigned long start, unsigned long end, unsigned int migratetype, gfp_t gfp);
void free_contig_range(unsigned long pfn, unsigned int nr_pages);
__END_DECLS

#endif
