/* PLACEHOLDER for the LRU lists, until that work lands (it replaces this header and
 * mm/swap_placeholder.cpp and keeps the names). No LRU list exists yet: pages are never put
 * on one, so adding and moving them has nothing to do and draining finds nothing batched. */
#ifndef OMBRI_SWAP_H
#define OMBRI_SWAP_H

#include <ombri/types.h>

struct page;
struct address_space;

__BEGIN_DECLS
void lru_cache_add(struct page *page);
void mark_page_accessed(struct page *page);
void lru_add_drain(void);
void lru_add_drain_all(void);
void deactivate_file_page(struct page *page);
void rotate_reclaimable_page(struct page *page);
/* Reclaim's removal of a clean page nobody else holds: 1 when it went. */
int remove_mapping(struct address_space *mapping, struct page *page);
__END_DECLS

#endif
