// PLACEHOLDER for the link messages of the routing netlink family (its issue deletes this
// file). No routing netlink socket exists yet, so a link message has no listener and none
// is built.
#include <ombri/rtnetlink.h>

void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags) {}
