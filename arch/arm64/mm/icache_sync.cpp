// Instruction-cache coherence of pages user space executes: written through the kernel's
// mapping, a page is made coherent once, when first mapped executable, and again only after
// someone writes it (flush_dcache_page clears the mark). The maintenance is broadcast in the
// inner-shareable domain, so it runs on whichever CPU maps the page.
#include <asm/cacheflush.h>
#include <asm/cachetype.h>
#include <asm/cpufeature.h>
#include <asm/pgtable-prot.h>
#include <ombri/bitops.h>
#include <ombri/mm.h>
#include <ombri/mmzone.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>

#define PG_dcache_clean PG_arch_1

__BEGIN_DECLS
void sync_icache_aliases(void *kaddr, unsigned long len);
void __sync_icache_dcache(u64 pte);
__END_DECLS

void sync_icache_aliases(void *kaddr, unsigned long len)
{
	unsigned long addr = (unsigned long)kaddr;
	if (icache_is_aliasing()) {
		// Another virtual alias may hold the old instructions: invalidate everything.
		__clean_dcache_area_pou(kaddr, len);
		if (!cpus_have_const_cap(ARM64_HAS_CACHE_DIC))
			icache_inval_all_inner_shareable();
		dsb(ish);
	} else {
		__flush_icache_range(addr, addr + len);
	}
}

void __sync_icache_dcache(u64 pte)
{
	struct page *page = pfn_to_page((pte & PTE_ADDR_MASK) >> PAGE_SHIFT);
	// The mark says the maintenance is done, so it goes on only once it is: set first, a
	// second CPU mapping the page meanwhile would skip the maintenance and fetch code not yet
	// coherent. Two CPUs that both find it clear both clean, which is harmless.
	if (!test_bit(PG_dcache_clean, &page->flags)) {
		sync_icache_aliases(page_address(page), PAGE_SIZE << compound_order(page));
		// The maintenance ended with its own barriers; the mark is published after them.
		smp_mb__before_atomic();
		set_bit(PG_dcache_clean, &page->flags);
	}
}
