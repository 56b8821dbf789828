/* The kernel's virtual layout and the conversions between physical and linear addresses. */
#ifndef ASM_ARM64_MEMORY_H
#define ASM_ARM64_MEMORY_H

#include <asm/boot.h>

#define PAGE_OFFSET _UL(0xffffff8000000000)
#define PAGE_END _UL(0xffffffc000000000)
#define BPF_JIT_REGION_START _UL(0xffffffc000000000)
/* The 128 MiB below the modules hold the images of BPF programs. */
#define BPF_JIT_REGION_SIZE (_UL(128) << 20)
#define BPF_JIT_REGION_END (BPF_JIT_REGION_START + BPF_JIT_REGION_SIZE)
#define MODULES_VADDR _UL(0xffffffc008000000)
#define MODULES_END _UL(0xffffffc010000000)
#define VMALLOC_START _UL(0xffffffc010000000)
#define VMALLOC_END _UL(0xfffffffebfff0000)
#define FIXADDR_START _UL(0xfffffffefe5f9000)
#define FIXADDR_TOP _UL(0xfffffffefea00000)
#define PCI_IO_START _UL(0xfffffffefec00000)
/* The isolation trampoline's three pages of text (the fixmap's FIX_ENTRY_TRAMP_TEXT1 to
 * TEXT3, upwards) and its data page just below them. */
#define TRAMP_VALIAS _UL(0xfffffffefe5fb000)
#define TRAMP_DATA_VALIAS _UL(0xfffffffefe5fa000)
#define VMEMMAP_START _UL(0xfffffffeffe00000)
#define PHYS_MASK ((_UL(1) << 48) - 1)

#ifndef __ASSEMBLY__
#include <ombri/types.h>

__BEGIN_DECLS
/* Physical address of the linear map's base minus PAGE_OFFSET. */
extern s64 physvirt_offset;
extern s64 memstart_addr;
__END_DECLS

#define PHYS_OFFSET ((phys_addr_t)memstart_addr)
#define __phys_to_virt(x) ((unsigned long)((x) - physvirt_offset))
#define __virt_to_phys(x) ((phys_addr_t)((unsigned long)(x) + physvirt_offset))
/* Image symbols are not in the linear map: they convert through the image's own offset. */
#define __pa_symbol(x) ((phys_addr_t)((unsigned long)(x) - kimage_voffset))
#define __va(x) ((void *)__phys_to_virt((phys_addr_t)(x)))
#define __pa(x) __virt_to_phys(x)
static inline void *phys_to_virt(phys_addr_t x) { return __va(x); }
static inline phys_addr_t virt_to_phys(const volatile void *x) { return __pa(x); }
#endif

#endif
