/* Network devices: the calls other subsystems make to find one. */
#ifndef OMBRI_NETDEVICE_H
#define OMBRI_NETDEVICE_H

#include <ombri/types.h>
#include <uapi/ombri/if.h>

struct net;
struct net_device;

__BEGIN_DECLS
/* The device of net named name, or NULL; the caller holds the RCU read lock. */
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
/* The interface index of dev. */
int netdev_ifindex(const struct net_device *dev);
__END_DECLS

#endif
