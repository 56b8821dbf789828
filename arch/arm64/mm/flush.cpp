// Pages user space may execute: a write through the kernel's mapping clears their mark, so
// that the next executable mapping makes them coherent again (icache_sync.cpp); page copy
// and clear.
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/cachetype.h>
#include <asm/cpufeature.h>
#include <asm/pgtable-prot.h>
#include <ombri/bitops.h>
#include <ombri/mm.h>
#include <ombri/mmzone.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/string.h>

#define PG_dcache_clean PG_arch_1

__BEGIN_DECLS
void sync_icache_aliases(void *kaddr, unsigned long len);
void flush_dcache_page(struct page *page);
void copy_page(void *to, const void *from);
void clear_page(void *to);
void __cpu_copy_user_page(void *kto, const void *kfrom, unsigned long vaddr);
void __cpu_clear_user_page(void *kaddr, unsigned long vaddr);
__END_DECLS

void flush_dcache_page(struct page *page)
{
	// A plain read first: most pages were never made clean, and the atomic is not free.
	if (test_bit(PG_dcache_clean, &page->flags))
		clear_bit(PG_dcache_clean, &page->flags);
}

void flush_icache_user_range(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE) {
		struct page *page;
		if (get_user_pages_fast(addr, 1, 0, &page) != 1)
			continue;
		sync_icache_aliases(page_address(page), PAGE_SIZE);
		put_page(page);
	}
}

void copy_page(void *to, const void *from)
{
	memcpy(to, from, PAGE_SIZE);
}

void clear_page(void *to)
{
	memset(to, 0, PAGE_SIZE);
}

void __cpu_copy_user_page(void *kto, const void *kfrom, unsigned long vaddr)
{
	copy_page(kto, kfrom);
	flush_dcache_page(virt_to_page(kto));
}

void __cpu_clear_user_page(void *kaddr, unsigned long vaddr)
{
	clear_page(kaddr);
}
