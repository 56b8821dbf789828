/* PLACEHOLDER for the swap-area record, until swap areas and swapon land (that work replaces
 * this header and mm/swapfile_placeholder.cpp with the full record and its lists). What is
 * here is the part a file system's swap_activate fills: the device, the page counts and the
 * file's extents in swap slots. */
#ifndef OMBRI_SWAPFILE_H
#define OMBRI_SWAPFILE_H

#include <ombri/list.h>
#include <ombri/types.h>

struct block_device;

/* nr_pages swap slots from start_page live at disk page start_block on. */
struct swap_extent {
	struct list_head list;
	unsigned long start_page;
	unsigned long nr_pages;
	sector_t start_block;
};

struct swap_info_struct {
	struct block_device *bdev; /* the device the area must lie on */
	unsigned int max;          /* in: the header's slot limit; out: slots usable */
	unsigned int pages;
	unsigned int highest_bit;
	struct list_head extents;  /* swap_extent, in slot order */
	int nr_extents;
};

__BEGIN_DECLS
/* Appends an extent, merged into the last one when it continues it on disk: 1 for a new
 * extent, 0 when merged, -ENOMEM. */
int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
		    sector_t start_block);
void destroy_swap_extents(struct swap_info_struct *sis);
__END_DECLS

#endif
