/* TLB maintenance, broadcast to the inner-shareable domain: kernel addresses here, user
 * address spaces (by address and ASID) in tlbflush_user.h over the primitives below. */
#ifndef ASM_ARM64_TLBFLUSH_H
#define ASM_ARM64_TLBFLUSH_H

#include <asm/barrier.h>
#include <asm/cpufeature.h>
#include <ombri/types.h>

static inline void flush_tlb_all(void)
{
	dsb(ishst);
	__asm__ __volatile__("tlbi vmalle1is" ::: "memory");
	dsb(ish);
	isb();
}

/* By address for up to 512 pages, the whole TLB beyond. */
static inline void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	if ((end - start) >> 12 > 512) {
		flush_tlb_all();
		return;
	}
	dsb(ishst);
	for (unsigned long a = start & ~0xfffUL; a < end; a += 4096)
		__asm__ __volatile__("tlbi vaale1is, %0" :: "r"(a >> 12) : "memory");
	dsb(ish);
	isb();
}

/* Drops cached walks through a table entry that is going away. */
static inline void __flush_tlb_kernel_pgtable(unsigned long addr)
{
	dsb(ishst);
	__asm__ __volatile__("tlbi vaae1is, %0" :: "r"(addr >> 12) : "memory");
	dsb(ish);
}

/* User entries: stores to the tables complete before the invalidations, which complete
 * before anything that relies on them. */
static inline void tlbi_user_begin(void) { dsb(ishst); }
static inline void tlbi_user_end(void) { dsb(ish); }
/* With the kernel unmapped at EL0, user code runs under the odd ASID of the address
 * space's pair: its entries are dropped under both. */
static inline bool tlbi_user_asid_too(void) { return cpus_have_const_cap(ARM64_UNMAP_KERNEL_AT_EL0); }
static inline void tlbi_user_va(unsigned long asid, unsigned long addr, bool last_level)
{
	u64 arg = (addr >> 12) | ((u64)asid << 48);
	if (last_level)
		__asm__ __volatile__("tlbi vale1is, %0" :: "r"(arg) : "memory");
	else
		__asm__ __volatile__("tlbi vae1is, %0" :: "r"(arg) : "memory");
	if (!tlbi_user_asid_too())
		return;
	arg |= 1ULL << 48;
	if (last_level)
		__asm__ __volatile__("tlbi vale1is, %0" :: "r"(arg) : "memory");
	else
		__asm__ __volatile__("tlbi vae1is, %0" :: "r"(arg) : "memory");
}
static inline void tlbi_user_asid(unsigned long asid)
{
	__asm__ __volatile__("tlbi aside1is, %0" :: "r"((u64)asid << 48) : "memory");
	if (tlbi_user_asid_too())
		__asm__ __volatile__("tlbi aside1is, %0" :: "r"(((u64)asid | 1) << 48) : "memory");
}

#include <asm/tlbflush_user.h>

#endif
