/* What the files of the routing netlink family share: the handlers the core registers and
 * the link message pieces the forwarding-database and statistics messages reuse. */
#ifndef NET_CORE_RTNETLINK_INTERNAL_H
#define NET_CORE_RTNETLINK_INTERNAL_H

#include <ombri/netlink_sock.h>
#include <ombri/rtnetlink.h>
#include <uapi/ombri/neighbour.h>

#define for_each_netdev_safe(net, d, n) list_for_each_entry_safe(d, n, &(net)->dev_base_head, dev_list)

__BEGIN_DECLS
int rtnl_link_get(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_link_dump(struct sk_buff *skb, struct netlink_callback *cb);
int rtnl_link_set(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_link_new(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_link_del(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
/* The smallest dump buffer that holds the largest link message a RTM_GETLINK dump makes. */
u16 rtnl_min_dump_size(struct sk_buff *skb, struct nlmsghdr *nlh);

int rtnl_fdb_add_req(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_fdb_del_req(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_fdb_get_req(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_fdb_dump_req(struct sk_buff *skb, struct netlink_callback *cb);
int rtnl_bridge_port_dump(struct sk_buff *skb, struct netlink_callback *cb);
int rtnl_bridge_port_set(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_bridge_port_del(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_stats_get(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_stats_dump(struct sk_buff *skb, struct netlink_callback *cb);

/* The operational state a message reports: down whenever the device is not started. */
u8 rtnl_link_operstate(const struct net_device *dev);
__END_DECLS

#endif
