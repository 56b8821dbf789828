/* GRO cells: a per-CPU queue and NAPI context for a device that receives outside any NAPI
 * context of its own (after decapsulation, say), so its packets still pass through GRO. */
#ifndef OMBRI_GRO_CELLS_H
#define OMBRI_GRO_CELLS_H

#include <ombri/netdevice.h>
#include <ombri/percpu.h>

struct gro_cell {
	struct sk_buff_head queue;
	struct napi_struct napi;
};

struct gro_cells {
	struct gro_cell __percpu *cells;
};

__BEGIN_DECLS
int gro_cells_init(struct gro_cells *gcells, struct net_device *dev);
int gro_cells_receive(struct gro_cells *gcells, struct sk_buff *skb);
void gro_cells_destroy(struct gro_cells *gcells);
__END_DECLS

#endif
