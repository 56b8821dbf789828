/* The memory map on the host port: a reserved stretch of host address space in which the
 * descriptors of RAM are backed by pages of the RAM window itself (see host_mm.cpp). */
#ifndef ASM_HOST_VMEMMAP_H
#define ASM_HOST_VMEMMAP_H

struct page;

__BEGIN_DECLS
extern struct page *host_vmemmap;
__END_DECLS

#define vmemmap host_vmemmap

#endif
