// PLACEHOLDER for the swap-area extent list, until swap areas and swapon land (that work
// deletes this file): a swap file's slots mapped to disk pages, kept in slot order.
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/swapfile.h>

int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
		    sector_t start_block)
{
	if (!list_empty(&sis->extents)) {
		struct swap_extent *last = list_last_entry(&sis->extents, struct swap_extent, list);
		// Continues the last extent both in slots and on disk: one extent.
		if (last->start_page + last->nr_pages == start_page && last->start_block + last->nr_pages == start_block) {
			last->nr_pages += nr_pages;
			return 0;
		}
	}
	struct swap_extent *se = (struct swap_extent *)kmalloc(sizeof(*se), GFP_KERNEL);
	if (!se)
		return -ENOMEM;
	se->start_page = start_page;
	se->nr_pages = nr_pages;
	se->start_block = start_block;
	list_add_tail(&se->list, &sis->extents);
	sis->nr_extents++;
	return 1;
}

void destroy_swap_extents(struct swap_info_struct *sis)
{
	while (!list_empty(&sis->extents)) {
		struct swap_extent *se = list_first_entry(&sis->extents, struct swap_extent, list);
		list_del(&se->list);
		kfree(se);
	}
	sis->nr_extents = 0;
}
