/* Physical memory on the host port: a window of host memory plays RAM at a physical base
 * a test chooses (host_phys_ram_init); conversions work inside that window. */
#ifndef ASM_HOST_MEMORY_H
#define ASM_HOST_MEMORY_H

#include <ombri/types.h>

__BEGIN_DECLS
extern s64 physvirt_offset;
/* Backs [base, base + size) with zeroed host memory; returns its host address. Replaces
 * the window of an earlier call. */
void *host_phys_ram_init(phys_addr_t base, size_t size);
/* Whether [base, base + size) lies inside that window. */
bool host_phys_window_contains(phys_addr_t base, size_t size);
__END_DECLS

/* The kernel's virtual windows: reserved host address space, 1 GiB aligned, laid out as on
 * the phone (128 MiB of modules right below the vmalloc window), but smaller. */
__BEGIN_DECLS
extern unsigned long host_modules_vaddr;
__END_DECLS
#define MODULES_VADDR host_modules_vaddr
#define MODULES_END (host_modules_vaddr + (128UL << 20))
#define VMALLOC_START MODULES_END
#define VMALLOC_END (VMALLOC_START + (32UL << 30))
/* BPF images: the 128 MiB right below the modules, as on the phone. */
#define BPF_JIT_REGION_SIZE (128UL << 20)
#define BPF_JIT_REGION_START (MODULES_VADDR - BPF_JIT_REGION_SIZE)
#define BPF_JIT_REGION_END MODULES_VADDR

#define __phys_to_virt(x) ((unsigned long)((x) - physvirt_offset))
#define __virt_to_phys(x) ((phys_addr_t)((unsigned long)(x) + physvirt_offset))
#define __va(x) ((void *)__phys_to_virt((phys_addr_t)(x)))
#define __pa(x) __virt_to_phys(x)
static inline void *phys_to_virt(phys_addr_t x) { return __va(x); }
static inline phys_addr_t virt_to_phys(const volatile void *x) { return __pa(x); }

#endif
