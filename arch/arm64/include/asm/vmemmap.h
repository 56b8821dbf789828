/* The memory map: the descriptor of frame pfn is at vmemmap + pfn, the first descriptor
 * describing the first frame of the linear map. */
#ifndef ASM_ARM64_VMEMMAP_H
#define ASM_ARM64_VMEMMAP_H

#include <asm/memory.h>

struct page;

#define vmemmap ((struct page *)VMEMMAP_START - ((u64)memstart_addr >> PAGE_SHIFT))

#endif
