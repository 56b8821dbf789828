// PLACEHOLDER for the routing netlink core, which a later change builds with its kernel
// socket, lock and dispatcher. Until then: the handler table is kept for that dispatcher
// to read, and the sends go through the namespace's NETLINK_ROUTE kernel socket, which does
// not exist yet, so nothing is sent, exactly as no listener could tell apart.
#include <ombri/capability.h>
#include <ombri/export.h>
#include <ombri/mutex.h>
#include <ombri/net.h>
#include <ombri/net_namespace.h>
#include <ombri/netns_ids.h>
#include <ombri/rtnetlink.h>
#include <ombri/sock.h>

namespace {

constexpr int RTM_NR_MSGTYPES = 96;
struct rtnl_link rtnl_msg_handlers[NPROTO][RTM_NR_MSGTYPES];
DEFINE_MUTEX(rtnl_table_mutex);

} // namespace

int rtnl_register_module(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
			 rtnl_dumpit_func dumpit, unsigned int flags)
{
	if (protocol < 0 || protocol >= NPROTO || msgtype < RTM_BASE || msgtype - RTM_BASE >= RTM_NR_MSGTYPES)
		return -EINVAL;
	mutex_lock(&rtnl_table_mutex);
	struct rtnl_link *link = &rtnl_msg_handlers[protocol][msgtype - RTM_BASE];
	if (doit)
		link->doit = doit;
	if (dumpit)
		link->dumpit = dumpit;
	link->flags |= flags;
	mutex_unlock(&rtnl_table_mutex);
	return 0;
}
EXPORT_SYMBOL_GPL(rtnl_register_module);

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags)
{
	int err = rtnl_register_module(nullptr, protocol, msgtype, doit, dumpit, flags);
	if (err)
		printk(KERN_ERR "Unable to register rtnetlink message handler, protocol = %d, message type = %d\n",
		       protocol, msgtype);
}
EXPORT_SYMBOL_GPL(rtnl_register);

int rtnl_unregister(int protocol, int msgtype)
{
	if (protocol < 0 || protocol >= NPROTO || msgtype < RTM_BASE || msgtype - RTM_BASE >= RTM_NR_MSGTYPES)
		return -EINVAL;
	mutex_lock(&rtnl_table_mutex);
	rtnl_msg_handlers[protocol][msgtype - RTM_BASE] = {};
	mutex_unlock(&rtnl_table_mutex);
	return 0;
}
EXPORT_SYMBOL_GPL(rtnl_unregister);

const struct rtnl_link *rtnl_msg_handler(int protocol, int msgtype)
{
	if (protocol < 0 || protocol >= NPROTO || msgtype < RTM_BASE || msgtype - RTM_BASE >= RTM_NR_MSGTYPES)
		return nullptr;
	const struct rtnl_link *link = &rtnl_msg_handlers[protocol][msgtype - RTM_BASE];
	return link->doit || link->dumpit ? link : nullptr;
}

void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh, gfp_t flags)
{
	struct sock *rtnl = net->rtnl;
	if (!rtnl) {
		kfree_skb(skb);
		return;
	}
	int report = nlh ? nlmsg_report(nlh) : 0;
	nlmsg_notify(rtnl, skb, pid, group, report, flags);
}
EXPORT_SYMBOL(rtnl_notify);

int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid)
{
	struct sock *rtnl = net->rtnl;
	if (!rtnl) {
		kfree_skb(skb);
		return 0;
	}
	return nlmsg_unicast(rtnl, skb, pid);
}
EXPORT_SYMBOL(rtnl_unicast);

void rtnl_set_sk_err(struct net *net, u32 group, int error)
{
	struct sock *rtnl = net->rtnl;
	if (rtnl)
		netlink_set_err(rtnl, 0, group, error);
}
EXPORT_SYMBOL(rtnl_set_sk_err);

struct net *rtnl_get_net_ns_capable(struct sock *sk, int netnsid)
{
	struct net *net = get_net_ns_by_id(sock_net(sk), netnsid);
	if (!net)
		return (struct net *)ERR_PTR(-EINVAL);
	// The caller must be allowed to act on the namespace it names.
	if (!sk_ns_capable(sk, net->user_ns, CAP_NET_ADMIN)) {
		put_net(net);
		return (struct net *)ERR_PTR(-EACCES);
	}
	return net;
}
EXPORT_SYMBOL_GPL(rtnl_get_net_ns_capable);
