/* PLACEHOLDER for population, the slow pinning path's part that the area code calls, until
 * the pinning work lands (it deletes this header and mm/gup_placeholder.cpp). */
#ifndef MM_GUP_PLACEHOLDER_H
#define MM_GUP_PLACEHOLDER_H

#include <ombri/mm.h>

__BEGIN_DECLS
long vma_populate_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
__END_DECLS

static inline void mm_populate(unsigned long addr, unsigned long len)
{
	(void)__mm_populate(addr, len, 1);
}

#endif
