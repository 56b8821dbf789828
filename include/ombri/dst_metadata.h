/* Metadata destinations: a destination that carries tunnel or hardware-port information
 * for a packet instead of a route. Their handlers drop what is sent through them. */
#ifndef OMBRI_DST_METADATA_H
#define OMBRI_DST_METADATA_H

#include <ombri/dst.h>
#include <ombri/dst_cache.h>

enum metadata_type {
	METADATA_IP_TUNNEL,
	METADATA_HW_PORT_MUX,
};

/* What a tunnel keeps about one packet's encapsulation; the tunnel code reads and fills
 * the key, the route cache is per destination. */
struct ip_tunnel_info {
	u8 key[64];
	struct dst_cache dst_cache;
	u8 options_len;
	u8 mode;
};

struct hw_port_info {
	struct net_device *lower_dev;
	u32 port_id;
};

struct metadata_dst {
	struct dst_entry dst;
	enum metadata_type type;
	union {
		struct ip_tunnel_info tun_info;
		struct hw_port_info port_info;
	} u;
};

__BEGIN_DECLS
struct metadata_dst *metadata_dst_alloc(u8 optslen, enum metadata_type type, gfp_t flags);
void metadata_dst_free(struct metadata_dst *md_dst);
struct metadata_dst __percpu *metadata_dst_alloc_percpu(u8 optslen, enum metadata_type type, gfp_t flags);
void metadata_dst_free_percpu(struct metadata_dst __percpu *md_dst);
__END_DECLS

#endif
