/* Cache maintenance of the host port: its caches are coherent, nothing to do. */
#ifndef ASM_HOST_CACHEFLUSH_H
#define ASM_HOST_CACHEFLUSH_H

struct page;
static inline void flush_dcache_page(struct page *page) {}
static inline void flush_icache_user_range(unsigned long start, unsigned long end) {}

#endif
