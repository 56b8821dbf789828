/* Cache maintenance. */
#ifndef ASM_ARM64_CACHEFLUSH_H
#define ASM_ARM64_CACHEFLUSH_H

#include <ombri/types.h>

#define ARCH_DMA_MINALIGN 128

__BEGIN_DECLS
void flush_cache_all(void);
int __flush_icache_range(unsigned long start, unsigned long end);
void __flush_dcache_area(void *addr, size_t len);
void __clean_dcache_area_pou(void *addr, size_t len);
void __clean_dcache_area_poc(void *addr, size_t len);
void __clean_dcache_area_pop(void *addr, size_t len);
void __inval_dcache_area(void *addr, size_t len);
void __dma_flush_area(const void *addr, size_t len);
void __dma_map_area(const void *addr, size_t len, int dir);
void __dma_unmap_area(const void *addr, size_t len, int dir);
void cpu_do_suspend(u64 *ctx);
/* The kernel wrote a page user space may map: its lazy I-cache sync is due again. */
struct page;
void flush_dcache_page(struct page *page);
/* Code the kernel wrote at user addresses [start, end) of the current space: made coherent
 * for instruction fetch through the pages' kernel aliases. */
void flush_icache_user_range(unsigned long start, unsigned long end);
__END_DECLS

/* Every instruction cache of the inner-shareable domain, for an aliasing one. */
static inline void icache_inval_all_inner_shareable(void) { __asm__ __volatile__("ic ialluis" ::: "memory"); }

#endif
