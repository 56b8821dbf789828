/* Routing netlink services other subsystems use: the table of message handlers per family
 * and type, and the sends through a namespace's NETLINK_ROUTE kernel socket. */
#ifndef OMBRI_RTNETLINK_H
#define OMBRI_RTNETLINK_H

#include <ombri/bug.h>
#include <ombri/netlink_sock.h>
#include <ombri/refcount.h>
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
/* The RTNL: every change to the configuration of network devices is made under it.
 * rtnl_unlock also ends the unregistrations pending on it (netdev_run_todo) and frees the
 * packets rtnl_kfree_skbs deferred, once the mutex is released; __rtnl_unlock only
 * releases it and frees those packets. */
void rtnl_lock(void);
int rtnl_lock_killable(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
void rtnl_unlock(void);
void __rtnl_unlock(void);
/* Decrements r; true with the RTNL held when it reached zero. */
bool refcount_dec_and_rtnl_lock(refcount_t *r);
/* Frees the chain head..tail (linked through next) after the holder releases the RTNL. */
void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail);
/* Ends the pending unregistrations, releasing the RTNL on the way. */
void netdev_run_todo(void);

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags);
int rtnl_register_module(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
			 rtnl_dumpit_func dumpit, unsigned int flags);
int rtnl_unregister(int protocol, int msgtype);
/* The handlers registered for (family, type), or none; what the dispatcher runs. */
const struct rtnl_link *rtnl_msg_handler(int protocol, int msgtype);

/* Announces a change of dev to the link listeners. */
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags);
/* Its two halves, and the form that tells the old namespace where a device went. */
struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event,
				       gfp_t flags, int *new_nsid, int new_ifindex);
void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags);
void rtmsg_ifinfo_newnet(int type, struct net_device *dev, unsigned int change, gfp_t flags, int *new_nsid,
			 int new_ifindex);
void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh, gfp_t flags);
int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid);
void rtnl_set_sk_err(struct net *net, u32 group, int error);
struct net *rtnl_get_net_ns_capable(struct sock *sk, int netnsid);
__END_DECLS

/* Code that must run under the RTNL says so; without it each call site warns once and goes on. */
#define ASSERT_RTNL()                                                                                   \
	do {                                                                                            \
		(void)WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__); \
	} while (0)

#endif
