/* The device control handlers of variable-length and negotiated records, shared between
 * the dispatcher and the steering file. Each runs under the RTNL. */
#ifndef NET_CORE_ETHTOOL_INTERNAL_H
#define NET_CORE_ETHTOOL_INTERNAL_H

#include <ombri/ethtool.h>
#include <ombri/compiler.h>

namespace ethtool_cmds {
int get(void *dst, const void __user *src, size_t n);
int put(void __user *dst, const void *src, size_t n);
// One line in the log the first time a driver reports an empty set.
void warn_empty_set(const char *what);
} // namespace ethtool_cmds

int ethtool_get_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr);
int ethtool_set_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr);
int ethtool_get_rxfh_indir(struct net_device *dev, void __user *useraddr);
int ethtool_set_rxfh_indir(struct net_device *dev, void __user *useraddr);
int ethtool_get_rxfh(struct net_device *dev, void __user *useraddr);
int ethtool_set_rxfh(struct net_device *dev, void __user *useraddr);
int ethtool_get_tunable(struct net_device *dev, void __user *useraddr);
int ethtool_set_tunable(struct net_device *dev, void __user *useraddr);
int ethtool_phy_tunable(struct net_device *dev, void __user *useraddr);
int ethtool_set_per_queue(struct net_device *dev, void __user *useraddr, u32 sub_cmd);
int ethtool_get_link_ksettings(struct net_device *dev, void __user *useraddr);
int ethtool_set_link_ksettings(struct net_device *dev, void __user *useraddr);

#endif
