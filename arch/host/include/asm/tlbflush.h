/* The host port has no TLB: tables in its RAM window are read afresh on every walk. User
 * invalidations are recorded, so tests can see which the memory manager asked for. */
#ifndef ASM_HOST_TLBFLUSH_H
#define ASM_HOST_TLBFLUSH_H

#include <ombri/types.h>

static inline void flush_tlb_all(void) {}
static inline void flush_tlb_kernel_range(unsigned long start, unsigned long end) {}
static inline void __flush_tlb_kernel_pgtable(unsigned long addr) {}

/* What the user invalidations did since the last reset. */
struct host_tlb_log {
	unsigned long asid_flushes;      /* whole address spaces */
	unsigned long va_flushes;        /* single addresses */
	unsigned long last_level_flushes;/* of those, last level only */
	unsigned long first_va, last_va; /* lowest and highest address invalidated */
	unsigned long sequences;         /* begin/end pairs */
};
__BEGIN_DECLS
extern struct host_tlb_log host_tlb_log;
void host_tlb_log_reset(void);
void host_tlbi_user_va(unsigned long asid, unsigned long addr, bool last_level);
void host_tlbi_user_asid(unsigned long asid);
__END_DECLS

static inline void tlbi_user_begin(void) {}
static inline void tlbi_user_end(void) { __atomic_add_fetch(&host_tlb_log.sequences, 1, __ATOMIC_RELAXED); }
static inline void tlbi_user_va(unsigned long asid, unsigned long addr, bool last_level)
{
	host_tlbi_user_va(asid, addr, last_level);
}
static inline void tlbi_user_asid(unsigned long asid) { host_tlbi_user_asid(asid); }

#include "../../../arm64/include/asm/tlbflush_user.h"

#endif
