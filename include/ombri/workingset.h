/* Working-set detection: the shadow entries evicted file pages leave in their slots, the
 * refault distance they give when the page is read again, and the tracking of index nodes
 * that hold only shadows. */
#ifndef OMBRI_WORKINGSET_H
#define OMBRI_WORKINGSET_H

#include <ombri/list_lru.h>
#include <ombri/xarray.h>

struct page;
struct address_space;

__BEGIN_DECLS
bool shmem_mapping(struct address_space *mapping);
extern unsigned int shadow_bucket_order;
extern struct list_lru shadow_node_lru;
/* The shadow to store in the slot of a locked page reclaim takes out of its file. */
void *workingset_eviction(struct page *page);
/* A page replacing the shadow: activated when it was evicted recently enough. */
void workingset_refault(struct page *page, void *shadow);
/* A page was activated: one more tick of its eviction clock. */
void workingset_activation(struct page *page);
/* The index's node changed: on or off the shadow-node list (index lock held, irqs off). */
void workingset_update_node(struct xa_node *node);
/* The bucket order for a memory of that many pages (the bit length of pages - 1, less the
 * timestamp width), and its max_order through *max_order. */
unsigned int shadow_bucket_order_for(unsigned long pages, int *max_order);
int workingset_setup(void);
__END_DECLS

/* Tree operations of a file's index report node changes, except in tmpfs, whose pages leave
 * no shadows. */
static inline void mapping_set_update(struct xa_state *xas, struct address_space *mapping)
{
	if (!shmem_mapping(mapping))
		xas_set_update(xas, workingset_update_node);
}

#endif
