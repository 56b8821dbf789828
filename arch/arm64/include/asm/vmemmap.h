/* The memory map: the descriptor of frame pfn is at vmemmap + pfn, the first descriptor
 * describing the first frame of the linear map. */
#ifndef ASM_ARM64_VMEMMAP_H
#define ASM_ARM64_VMEMMAP_H

#include <asm/memory.h>

struct page;

/* memstart_addr may lie below 0 once the linear map is randomised: the shift keeps its sign. */
#define vmemmap ((struct page *)VMEMMAP_START - (memstart_addr >> PAGE_SHIFT))

#endif
