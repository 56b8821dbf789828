/* The transport protocol and offload tables of IPv4: one slot per 8-bit protocol number,
 * global to every namespace, read under RCU and filled by compare-and-swap. */
#ifndef OMBRI_PROTOCOL_H
#define OMBRI_PROTOCOL_H

#include <ombri/netdev_datapath.h>
#include <ombri/skbuff.h>

#define MAX_INET_PROTOS 256

struct net_protocol {
	/* A negative return -p asks the caller to deliver the packet again as protocol p. */
	int (*handler)(struct sk_buff *skb);
	int (*err_handler)(struct sk_buff *skb, u32 info);
	unsigned int no_policy : 1, netns_ok : 1, icmp_strict_tag_validation : 1;
};

struct net_offload {
	struct offload_callbacks callbacks;
	unsigned int flags;
};

__BEGIN_DECLS
extern struct net_protocol *inet_protos[MAX_INET_PROTOS];
extern const struct net_offload *inet_offloads[MAX_INET_PROTOS];

int inet_add_protocol(const struct net_protocol *prot, unsigned char num);
int inet_del_protocol(const struct net_protocol *prot, unsigned char num);
int inet_add_offload(const struct net_offload *prot, unsigned char num);
int inet_del_offload(const struct net_offload *prot, unsigned char num);
__END_DECLS

#endif
