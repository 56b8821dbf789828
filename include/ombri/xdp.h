/* XDP buffers and frames, the memory models behind them, and the queue records drivers
 * register. A frame's record sits at the start of its own memory. */
#ifndef OMBRI_XDP_H
#define OMBRI_XDP_H

#include <ombri/netdevice.h>
#include <ombri/rhashtable.h>
#include <ombri/types.h>

enum xdp_mem_type {
	MEM_TYPE_PAGE_SHARED = 0,
	MEM_TYPE_PAGE_ORDER0,
	MEM_TYPE_PAGE_POOL,
	MEM_TYPE_ZERO_COPY,
	MEM_TYPE_MAX,
};

/* The allocator of a zero-copy socket: frames go back to it by their handle. */
struct zero_copy_allocator {
	void (*free)(struct zero_copy_allocator *zca, unsigned long handle);
};

struct xdp_buff {
	void *data;
	void *data_end;
	void *data_meta;
	void *data_hard_start;
	unsigned long handle;
	struct xdp_rxq_info *rxq;
};

struct xdp_frame {
	void *data;
	u16 len;
	u16 headroom;
	u16 metasize;
	struct xdp_mem_info mem;
	struct net_device *dev_rx;
};
static_assert(sizeof(struct xdp_frame) == 32, "the frame's record");

struct xdp_mem_allocator {
	struct xdp_mem_info mem;
	union {
		void *allocator;
		struct zero_copy_allocator *zc_alloc;
	};
	struct rhash_head node;
	struct rcu_head rcu;
};
static_assert(sizeof(struct xdp_mem_allocator) == 40, "the allocator's record");

__BEGIN_DECLS
int xdp_rxq_info_reg_mem_model(struct xdp_rxq_info *xdp_rxq, enum xdp_mem_type type, void *allocator);
void xdp_rxq_info_unreg_mem_model(struct xdp_rxq_info *xdp_rxq);
void xdp_return_frame(struct xdp_frame *xdpf);
void xdp_return_frame_rx_napi(struct xdp_frame *xdpf);
void xdp_return_buff(struct xdp_buff *xdp);
void __xdp_release_frame(void *data, struct xdp_mem_info *mem);
struct xdp_frame *xdp_convert_zc_to_xdp_frame(struct xdp_buff *xdp);
__END_DECLS

#endif
