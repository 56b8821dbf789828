// The steps of swap areas that swapon, swapoff and their tests reach across files.
#pragma once

#include <ombri/swap.h>

struct work_struct;
struct kobj_attribute;

__BEGIN_DECLS
/* Puts an area back in service after a failed swapoff, with the priority it had. */
void reinsert_swap_info(struct swap_info_struct *p);
/* The discard work of an area: runs the scheduled cluster discards. */
void swap_discard_work(struct work_struct *work);
void swap_free_cont_pages(struct swap_info_struct *si);
/* Frees a slot only the swap cache holds, whatever maps its page: 1 when it went. */
int swap_try_reclaim_slot(struct swap_info_struct *si, unsigned long offset);
/* /sys/kernel/mm/swap/vma_ra_enabled. */
extern struct kobj_attribute vma_ra_enabled_attr;
__END_DECLS
