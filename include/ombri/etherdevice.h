/* Helpers for Ethernet hardware addresses and the Ethernet link layer. */
#ifndef OMBRI_ETHERDEVICE_H
#define OMBRI_ETHERDEVICE_H

#include <ombri/netdevice.h>
#include <ombri/random.h>
#include <ombri/types.h>
#include <ombri/skbuff.h>
#include <ombri/string.h>
#include <uapi/ombri/if_ether.h>

struct sk_buff;
struct net_device;

__BEGIN_DECLS
bool mac_pton(const char *s, u8 *mac);

extern const struct header_ops eth_header_ops;
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	       const void *saddr, unsigned int len);
int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr);
__be16 eth_header_parse_protocol(const struct sk_buff *skb);
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
int eth_prepare_mac_addr_change(struct net_device *dev, void *p);
void eth_commit_mac_addr_change(struct net_device *dev, void *p);
int eth_mac_addr(struct net_device *dev, void *p);
int eth_validate_addr(struct net_device *dev);
int eth_change_mtu(struct net_device *dev, int new_mtu);
void ether_setup(struct net_device *dev);
/* GRO of Ethernet frames inside tunnels (the ETH_P_TEB offload); the fs-level start-up
 * step registers it. */
struct sk_buff *eth_gro_receive(struct list_head *head, struct sk_buff *skb);
int eth_gro_complete(struct sk_buff *skb, int nhoff);
int eth_offload_setup(void);
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
__END_DECLS

#define alloc_etherdev(sizeof_priv) alloc_etherdev_mqs(sizeof_priv, 1, 1)

static inline struct ethhdr *eth_hdr(const struct sk_buff *skb) { return (struct ethhdr *)skb_mac_header(skb); }

/* ORing the six bytes leaves 0 only if each is 0, so one set bit anywhere makes the result false. */
static inline bool is_zero_ether_addr(const u8 *addr)
{
	return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}
/* The lowest bit of the first byte marks a group address, so broadcast, starting with 0xff, also
   counts as multicast. */
static inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 0x01; }
static inline bool is_broadcast_ether_addr(const u8 *addr)
{
	/* The AND stays 0xff only if all six bytes are 0xff; a single 0xfe among them yields 0xfe and
	   false. */
	return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}
/* Broadcast needs no test of its own, since the multicast check already rejects it. */
static inline bool is_valid_ether_addr(const u8 *addr)
{
	return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}
/* Both pointers must have ETH_ALEN readable bytes. */
static inline bool ether_addr_equal(const u8 *a, const u8 *b) { return !memcmp(a, b, ETH_ALEN); }
/* A random, locally administered unicast address for the device, marked as random. */
static inline void eth_hw_addr_random(struct net_device *dev)
{
	get_random_bytes(dev->dev_addr, ETH_ALEN);
	/* Clears the group bit, without which about half of the random addresses would be multicast. */
	dev->dev_addr[0] &= 0xfe;
	/* Sets the locally administered bit, which also keeps the address from being all zero: a
	   random first byte of 0x01 becomes 0x00, then 0x02, so the result passes is_valid_ether_addr. */
	dev->dev_addr[0] |= 0x02;
	dev->addr_assign_type = NET_ADDR_RANDOM;
}
static inline void eth_broadcast_addr(u8 *addr) { memset(addr, 0xff, ETH_ALEN); }
static inline void eth_zero_addr(u8 *addr) { memset(addr, 0, ETH_ALEN); }
/* Being a memcpy, this needs dst and src not to overlap. */
static inline void ether_addr_copy(u8 *dst, const u8 *src) { memcpy(dst, src, ETH_ALEN); }

#endif
