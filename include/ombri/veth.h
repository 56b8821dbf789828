/* Virtual Ethernet pairs: two devices made together, each transmitting into the other. */
#ifndef OMBRI_VETH_H
#define OMBRI_VETH_H

#include <ombri/atomic.h>
#include <ombri/compiler.h>
#include <ombri/netdevice.h>
#include <ombri/types.h>

/* Counters of one receive queue, kept by the receive rings' poll. */
struct veth_rx_ring_stats {
	u64 xdp_packets;
	u64 xdp_bytes;
	u64 xdp_drops;
};

/* One per receive queue. Frames reach the stack directly until a receive program makes
 * the ring's poll take them. */
struct veth_rx_ring {
	struct net_device *dev;
	struct veth_rx_ring_stats stats;
	bool rx_notify_masked;
} __attribute__((aligned(64)));

struct veth_pair_priv {
	struct net_device *peer; /* RCU-published */
	atomic64_t dropped;
	struct bpf_prog *xdp_prog;
	struct veth_rx_ring *rings;
	unsigned int requested_headroom;
};
static_assert(sizeof(struct veth_pair_priv) == 40, "the link kind's private size");

__BEGIN_DECLS
/* Device-level start-up: the link kind "veth". */
int veth_init(void);
__END_DECLS

#endif
