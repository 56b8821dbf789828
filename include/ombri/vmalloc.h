/* Virtually contiguous allocations. */
#ifndef OMBRI_VMALLOC_H
#define OMBRI_VMALLOC_H

#include <ombri/types.h>

__BEGIN_DECLS
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *addr);
__END_DECLS

#endif
