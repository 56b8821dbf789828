/* Masks of memory nodes. This build has one node, node 0. */
#ifndef OMBRI_NODEMASK_H
#define OMBRI_NODEMASK_H

#include <ombri/bitmap.h>

#define MAX_NUMNODES_BITS 1
#define MAX_NUMNODES (1 << 0)

typedef struct nodemask {
	DECLARE_BITMAP(bits, MAX_NUMNODES_BITS);
} nodemask_t;

static inline bool node_isset(int node, const nodemask_t *mask)
{
	return node >= 0 && node < MAX_NUMNODES_BITS && test_bit((unsigned long)node, mask->bits);
}

__BEGIN_DECLS
/* The nodes that have memory. */
extern nodemask_t node_states_memory;
/* The first node of the mask after node, wrapping around; MAX_NUMNODES for an empty mask. */
int __next_node_in(int node, const nodemask_t *srcp);
__END_DECLS

#endif
