/* Cache maintenance of the host port: its caches are coherent, so nothing is done, but the
 * instruction-cache maintenance of code the kernel wrote is counted and can be watched, so
 * that tests see whether (and when, against the page's mark) it was asked for. */
#ifndef ASM_HOST_CACHEFLUSH_H
#define ASM_HOST_CACHEFLUSH_H

#include <ombri/types.h>

struct page;
static inline void flush_dcache_page(struct page *page) {}
static inline void flush_icache_user_range(unsigned long start, unsigned long end) {}

__BEGIN_DECLS
int __flush_icache_range(unsigned long start, unsigned long end);
void __clean_dcache_area_pou(void *addr, size_t len);
void icache_inval_all_inner_shareable(void);
/* Calls of __flush_icache_range, and the watcher a test installs: called inside each, in
 * the middle of the maintenance, with the range. */
extern unsigned long host_icache_flushes;
extern void (*host_icache_flush_watch)(unsigned long start, unsigned long end);
__END_DECLS

#endif
