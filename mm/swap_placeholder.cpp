// PLACEHOLDER for swap, until it lands (that work deletes this file and the marked block of
// include/ombri/swap.h). No swap area exists: there are no swap pages, free or total, no
// slot can be found for an anonymous page, so reclaim keeps such pages (activated), and no
// page ever enters the swap cache, so nothing here frees a swap slot.
#include <ombri/swap.h>

unsigned long total_swap_pages;
atomic_long_t nr_swap_pages;

// No area to take a slot from: the caller activates the page and keeps it.
int add_to_swap(struct page *page) { return 0; }

// No page is in the swap cache, so there is never a slot to free.
int try_to_free_swap(struct page *page) { return 0; }
