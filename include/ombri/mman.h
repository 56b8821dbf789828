/* Mapping memory into a task's address space. */
#ifndef OMBRI_MMAN_H
#define OMBRI_MMAN_H

#include <ombri/types.h>

__BEGIN_DECLS
long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		     unsigned long fd, unsigned long pgoff);
__END_DECLS

#endif
