// PLACEHOLDER for unmapping file pages from address spaces, until the page-range mapping
// work lands (it deletes this file). No file can be mapped into an address space yet (there
// is no file mmap), so no page-table entry maps a page-cache page: there is nothing to unmap.
#include <ombri/mm.h>
#include <ombri/page-flags.h>

void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows) {}
void unmap_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t nr, bool even_cows) {}
void unmap_mapping_page(struct page *page) { WARN_ON_ONCE(page_mapped(page)); }
