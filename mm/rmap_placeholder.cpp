// PLACEHOLDER for reverse mapping's page cleaning, until the reverse-mapping work lands (it
// deletes this file). No file page can be mapped yet (there is no file mmap), so no mapping
// of a page can be writable or dirty.
#include <ombri/mm.h>
#include <ombri/page-flags.h>

int page_mkclean(struct page *page) { return 0; }
