// PLACEHOLDER for the link messages of the routing netlink family (its issue deletes this
// file). No routing netlink socket exists yet, so a link message has no listener and none
// is built: the first half builds nothing and the second has nothing to send.
#include <ombri/netdevice.h>
#include <ombri/rtnetlink.h>

struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event,
				       gfp_t flags, int *new_nsid, int new_ifindex)
{
	return nullptr;
}

void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags) {}

void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags) {}

void rtmsg_ifinfo_newnet(int type, struct net_device *dev, unsigned int change, gfp_t flags, int *new_nsid,
			 int new_ifindex)
{
}
