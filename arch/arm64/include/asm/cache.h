/* Cache geometry. */
#ifndef ASM_ARM64_CACHE_H
#define ASM_ARM64_CACHE_H

/* The DMA-safe alignment: the largest writeback granule any CPU may have. */
#define ARCH_DMA_MINALIGN 128

#ifdef __cplusplus
extern "C"
#endif
	unsigned int coherency_max_size;

/* The largest line size the cache descriptions record, or else the writeback granule from
 * CTR_EL0 (CWG, log2 of words); an unreported granule is the architectural maximum. */
static inline int cache_line_size(void)
{
	if (coherency_max_size)
		return (int)coherency_max_size;
	unsigned long ctr;
	__asm__ volatile("mrs %0, ctr_el0" : "=r"(ctr));
	unsigned int cwg = (ctr >> 24) & 0xf;
	return cwg ? 4 << cwg : ARCH_DMA_MINALIGN;
}

/* Only the host port has a sanitizer to tell about handed-out bytes. */
static inline void slab_poison(const void *, unsigned long) {}
static inline void slab_unpoison(const void *, unsigned long) {}
#define SLAB_NO_SANITIZE

#endif
