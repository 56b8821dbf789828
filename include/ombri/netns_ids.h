/* The ids a network namespace gives its peers: small integers, local to the namespace that
 * hands them out, so that messages about an object whose partner lives in another namespace
 * can name that namespace. */
#ifndef OMBRI_NETNS_IDS_H
#define OMBRI_NETNS_IDS_H

#include <ombri/gfp.h>
#include <ombri/types.h>
#include <uapi/ombri/net_namespace.h>

struct net;
struct sk_buff;
struct nlmsghdr;
struct netlink_ext_ack;
struct netlink_callback;

__BEGIN_DECLS
int peernet2id(struct net *net, struct net *peer);
bool peernet_has_id(struct net *net, struct net *peer);
int peernet2id_alloc(struct net *net, struct net *peer, gfp_t gfp);
struct net *get_net_ns_by_id(struct net *net, int id);

/* Namespace cleanup: every live namespace drops its id for the dying one and says so. */
void unhash_nsid(struct net *net);

/* The handlers of the id messages. */
int rtnl_nsid_new(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_nsid_get(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_nsid_dump(struct sk_buff *skb, struct netlink_callback *cb);
__END_DECLS

#endif
