/* ARP: the IPv4 neighbour table, its start-up (a step of inet_init) and the packets it sends. */
#ifndef NET_IPV4_ARP_INTERNAL_H
#define NET_IPV4_ARP_INTERNAL_H

#include <ombri/compiler.h>
#include <ombri/types.h>

struct neigh_table;
struct net_device;
struct sk_buff;

__BEGIN_DECLS
extern struct neigh_table arp_tbl;
void arp_init(void);
int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir);
struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
			   const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
void arp_xmit(struct sk_buff *skb);
void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
void arp_ifdown(struct net_device *dev);
__END_DECLS

#endif
