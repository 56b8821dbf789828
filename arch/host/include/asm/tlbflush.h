/* The host port has no TLB: tables in its RAM window are read afresh on every walk. */
#ifndef ASM_HOST_TLBFLUSH_H
#define ASM_HOST_TLBFLUSH_H

static inline void flush_tlb_all(void) {}
static inline void flush_tlb_kernel_range(unsigned long start, unsigned long end) {}
static inline void __flush_tlb_kernel_pgtable(unsigned long addr) {}

#endif
