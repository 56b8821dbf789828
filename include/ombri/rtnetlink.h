/* Routing netlink services other subsystems use: the table of message handlers per family
 * and type, and the sends through a namespace's NETLINK_ROUTE kernel socket. */
#ifndef OMBRI_RTNETLINK_H
#define OMBRI_RTNETLINK_H

#include <ombri/netlink_sock.h>
#include <uapi/ombri/rtnetlink.h>

typedef int (*rtnl_doit_func)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *);
typedef int (*rtnl_dumpit_func)(struct sk_buff *, struct netlink_callback *);

#define RTNL_FLAG_DOIT_UNLOCKED 1

/* One registered handler pair. */
struct rtnl_link {
	rtnl_doit_func doit;
	rtnl_dumpit_func dumpit;
	unsigned int flags;
};

__BEGIN_DECLS
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags);
int rtnl_register_module(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
			 rtnl_dumpit_func dumpit, unsigned int flags);
int rtnl_unregister(int protocol, int msgtype);
/* The handlers registered for (family, type), or none; what the dispatcher runs. */
const struct rtnl_link *rtnl_msg_handler(int protocol, int msgtype);

void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh, gfp_t flags);
int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid);
void rtnl_set_sk_err(struct net *net, u32 group, int error);
struct net *rtnl_get_net_ns_capable(struct sock *sk, int netnsid);
__END_DECLS

#endif
