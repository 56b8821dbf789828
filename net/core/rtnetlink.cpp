// The routing netlink family's core: the table of handlers by family and message type, the
// dispatcher that checks the sender and runs a handler under the RTNL (or as a dump under
// it), the sends through the namespace's kernel socket, the registries of link kinds and
// of families' link extensions, and the announcements of device events.
#include "rtnetlink_internal.h"

#include <ombri/dst.h>

#include <ombri/capability.h>
#include <ombri/export.h>
#include <ombri/module.h>
#include <ombri/net.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/netns_ids.h>
#include <ombri/printk.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/wait.h>

namespace {

// One family's handlers, one slot per message type.
struct rtnl_handler_table {
	// Indexed by message type less RTM_BASE: RTM_GETLINK is 18 and RTM_BASE 16, so its handler
	// sits in slot 2.
	struct rtnl_handler *slot[RTM_NR_MSGTYPES];
};

// A family's table is made by its first registration; until then the entry is null and look-ups
// treat the family as having no handlers.
struct rtnl_handler_table *rtnl_handler_tables[RTNL_FAMILY_MAX + 1];

LIST_HEAD(rtnl_link_ops_list);

// Readers hold RCU; writers the RTNL.
struct rtnl_handler *rtnl_slot_rcu(int family, int type)
{
	struct rtnl_handler_table *tab = rcu_dereference(rtnl_handler_tables[family]);
	if (!tab)
		return nullptr;
	return rcu_dereference(tab->slot[type - RTM_BASE]);
}

// Merges a registration into the slot: a null `doit` or `dumpit` leaves the one already there, and
// flags are added, never cleared. The merge is done on a copy, so RCU readers see either the old
// record or the finished new one, not a mixture.
int rtnl_register_handler(struct module *owner, int family, int msgtype, rtnl_doit_func doit,
			  rtnl_dumpit_func dumpit, unsigned int flags)
{
	BUG_ON(family < 0 || family > RTNL_FAMILY_MAX);
	BUG_ON(msgtype < RTM_BASE || msgtype - RTM_BASE >= RTM_NR_MSGTYPES);
	int idx = msgtype - RTM_BASE;

	rtnl_lock();
	struct rtnl_handler_table *tab = rtnl_handler_tables[family];
	if (!tab) {
		tab = (struct rtnl_handler_table *)kzalloc(sizeof(*tab), GFP_KERNEL);
		if (!tab) {
			rtnl_unlock();
			return -ENOBUFS;
		}
		// Published while still empty, which is harmless: readers take a null slot as no handler.
		// If the record's allocation then fails, the table stays for the next registration.
		rcu_assign_pointer(rtnl_handler_tables[family], tab);
	}
	struct rtnl_handler *old = tab->slot[idx];
	struct rtnl_handler *h;
	if (old)
		h = (struct rtnl_handler *)kmemdup(old, sizeof(*old), GFP_KERNEL);
	else
		h = (struct rtnl_handler *)kzalloc(sizeof(*h), GFP_KERNEL);
	if (!h) {
		rtnl_unlock();
		return -ENOBUFS;
	}
	WARN_ON(h->owner && h->owner != owner);
	h->owner = owner;
	if (doit) {
		WARN_ON(h->doit && h->doit != doit);
		h->doit = doit;
	}
	if (dumpit) {
		WARN_ON(h->dumpit && h->dumpit != dumpit);
		h->dumpit = dumpit;
	}
	h->flags |= flags;
	rcu_assign_pointer(tab->slot[idx], h);
	rtnl_unlock();
	// Readers may still hold the old record, so it is freed only after a grace period.
	if (old)
		kfree_rcu(old, rcu);
	return 0;
}

// RTM_GETADDR, RTM_GETROUTE and RTM_GETNETCONF without a family: every family's dump in turn.
int rtnl_dump_families(struct sk_buff *skb, struct netlink_callback *cb)
{
	// Runs under the RTNL, the mutex that rtnl_net_init gives the socket for its dumps, so the
	// tables are read without RCU.
	int type = cb->nlh->nlmsg_type - RTM_BASE;
	int s_idx = cb->family;
	int ret = 0;
	// Entry 0 is PF_UNSPEC, where this function itself is registered; starting at 1 keeps it from
	// calling itself.
	if (s_idx == 0)
		s_idx = 1;
	int idx;
	for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
		if (idx < s_idx || idx == PF_PACKET)
			continue;
		struct rtnl_handler_table *tab = rtnl_handler_tables[idx];
		if (!tab)
			continue;
		struct rtnl_handler *h = tab->slot[type];
		if (!h || !h->dumpit)
			continue;
		// A family reached after the one resumed must start afresh, without the position its
		// predecessor left in `args`. The resumed family itself keeps them.
		if (idx > s_idx) {
			memset(&cb->args[0], 0, sizeof(cb->args));
			cb->prev_seq = 0;
			cb->seq = 0;
		}
		ret = h->dumpit(skb, cb);
		if (ret)
			break;
	}
	// If family 2 stops with a non-zero result, 2 is saved and the next call resumes there. After
	// a full pass RTNL_FAMILY_MAX + 1 is saved, so the next call skips every family and returns 0,
	// which ends the dump.
	cb->family = (u16)idx;
	return skb->len ? (int)skb->len : ret;
}

} // namespace

int rtnl_register_module(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
			 rtnl_dumpit_func dumpit, unsigned int flags)
{
	return rtnl_register_handler(owner, protocol, msgtype, doit, dumpit, flags);
}
EXPORT_SYMBOL_GPL(rtnl_register_module);

// For callers that cannot handle failure: it is logged, and the message type stays without this
// handler.
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags)
{
	int err = rtnl_register_handler(nullptr, protocol, msgtype, doit, dumpit, flags);
	if (err)
		printk(KERN_ERR "Unable to register rtnetlink message handler, protocol = %d, message type = %d\n",
		       protocol, msgtype);
}
EXPORT_SYMBOL_GPL(rtnl_register);

int rtnl_unregister(int protocol, int msgtype)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	BUG_ON(msgtype < RTM_BASE || msgtype - RTM_BASE >= RTM_NR_MSGTYPES);
	rtnl_lock();
	struct rtnl_handler_table *tab = rtnl_handler_tables[protocol];
	if (!tab) {
		rtnl_unlock();
		return -ENOENT;
	}
	struct rtnl_handler *h = tab->slot[msgtype - RTM_BASE];
	rcu_assign_pointer(tab->slot[msgtype - RTM_BASE], nullptr);
	rtnl_unlock();
	if (h)
		kfree_rcu(h, rcu);
	return 0;
}
EXPORT_SYMBOL_GPL(rtnl_unregister);

void rtnl_unregister_all(int protocol)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	rtnl_lock();
	struct rtnl_handler_table *tab = rtnl_handler_tables[protocol];
	if (!tab) {
		rtnl_unlock();
		return;
	}
	// The table is unpublished before its slots are emptied, so new readers no longer find it;
	// those already inside see either a record or null in each slot.
	rcu_assign_pointer(rtnl_handler_tables[protocol], nullptr);
	for (int i = 0; i < RTM_NR_MSGTYPES; i++) {
		struct rtnl_handler *h = tab->slot[i];
		rcu_assign_pointer(tab->slot[i], nullptr);
		if (h)
			kfree_rcu(h, rcu);
	}
	rtnl_unlock();
	// Readers that found the table before it was unpublished may still walk it.
	synchronize_net();
	kfree(tab);
}
EXPORT_SYMBOL_GPL(rtnl_unregister_all);

// Link kinds.

const struct rtnl_link_ops *rtnl_link_ops_find(const char *kind)
{
	const struct rtnl_link_ops *ops;
	list_for_each_entry(ops, &rtnl_link_ops_list, list) {
		if (!strcmp(ops->kind, kind))
			return ops;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(rtnl_link_ops_find);

// For callers that already hold the RTNL. Kinds are told apart by name, and a second one of the
// same name is refused with -EEXIST.
int __rtnl_link_register(struct rtnl_link_ops *ops)
{
	if (rtnl_link_ops_find(ops->kind))
		return -EEXIST;
	// A kind whose devices need nothing of their own to go is deleted as any device is.
	if (ops->setup && !ops->dellink)
		ops->dellink = unregister_netdevice_queue;
	list_add_tail(&ops->list, &rtnl_link_ops_list);
	return 0;
}
EXPORT_SYMBOL_GPL(__rtnl_link_register);

int rtnl_link_register(struct rtnl_link_ops *ops)
{
	// The attribute tables of link requests are sized for these limits.
	if (WARN_ON(ops->maxtype > RTNL_MAX_TYPE || ops->slave_maxtype > RTNL_SLAVE_MAX_TYPE))
		return -EINVAL;
	rtnl_lock();
	int err = __rtnl_link_register(ops);
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL_GPL(rtnl_link_register);

// The caller holds the RTNL. In each namespace the kind's devices are gathered on `list_kill` and
// unregistered as one batch; the kind leaves the list after its devices have been dealt with.
void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	struct net *net;
	for_each_net(net) {
		LIST_HEAD(list_kill);
		struct net_device *dev, *n;
		list_for_each_entry_safe(dev, n, &net->dev_base_head, dev_list) {
			if (dev->rtnl_link_ops == ops)
				ops->dellink(dev, &list_kill);
		}
		unregister_netdevice_many(&list_kill);
	}
	list_del(&ops->list);
}
EXPORT_SYMBOL_GPL(__rtnl_link_unregister);

namespace {

// Returns with the RTNL held once no namespace has unregistrations in flight, so that no
// device of a kind being removed is still on its way out.
void rtnl_wait_unregistering_done(void)
{
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	// Queued before the counts are read, so a wake-up that comes between the check and the sleep
	// is remembered and wait_woken returns at once.
	add_wait_queue(&netdev_unregistering_wq, &wait);
	for (;;) {
		bool unregistering = false;
		rtnl_lock();
		struct net *net;
		for_each_net(net) {
			if (net->dev_unreg_count > 0) {
				unregistering = true;
				break;
			}
		}
		// Leaves the loop with the RTNL still held, so no new unregistration can begin before the
		// caller acts.
		if (!unregistering)
			break;
		// Sleeping with the RTNL held would block the other tasks that need it. The counts are
		// read anew after each wake-up.
		__rtnl_unlock();
		wait_woken(&wait, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	}
	remove_wait_queue(&netdev_unregistering_wq, &wait);
}

} // namespace

void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	// Namespaces neither come nor go while the kind's devices are collected.
	down_write(&pernet_ops_rwsem);
	// Takes the RTNL that the rtnl_unlock below releases. pernet_ops_rwsem comes first and is
	// released last.
	rtnl_wait_unregistering_done();
	__rtnl_link_unregister(ops);
	rtnl_unlock();
	up_write(&pernet_ops_rwsem);
}
EXPORT_SYMBOL_GPL(rtnl_link_unregister);

// Families' link extensions.

LIST_HEAD(rtnl_af_ops_list);

// The caller must be in an RCU read section or hold the RTNL, and may use the result only that
// long.
const struct rtnl_af_ops *rtnl_af_ops_find(int family)
{
	const struct rtnl_af_ops *ops;
	list_for_each_entry_rcu(ops, &rtnl_af_ops_list, list) {
		if (ops->family == family)
			return ops;
	}
	return nullptr;
}

void rtnl_af_register(struct rtnl_af_ops *ops)
{
	rtnl_lock();
	list_add_tail_rcu(&ops->list, &rtnl_af_ops_list);
	rtnl_unlock();
}
EXPORT_SYMBOL_GPL(rtnl_af_register);

void rtnl_af_unregister(struct rtnl_af_ops *ops)
{
	rtnl_lock();
	list_del_rcu(&ops->list);
	rtnl_unlock();
	// Once this returns, no RCU reader can still see `ops`, so the caller may let it go. The wait
	// comes after the unlock, so it does not hold up other users of the RTNL.
	synchronize_rcu();
}
EXPORT_SYMBOL_GPL(rtnl_af_unregister);

// Sending.

int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo)
{
	struct sock *rtnl = net->rtnl;
	int err = 0;
	NETLINK_CB(skb).dst_group = group;
	// The broadcast and the unicast each consume a reference, so an echo needs a second one. The
	// broadcast passes over the socket `pid`, which gets its copy from the unicast; only that
	// send's error is returned.
	if (echo)
		refcount_inc(&skb->users);
	netlink_broadcast(rtnl, skb, pid, group, GFP_KERNEL);
	if (echo)
		err = netlink_unicast(rtnl, skb, pid, MSG_DONTWAIT);
	return err;
}
EXPORT_SYMBOL(rtnetlink_send);

int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid)
{
	int err = nlmsg_unicast(net->rtnl, skb, pid);
	// A positive result is success, which callers expect as 0.
	return err > 0 ? 0 : err;
}
EXPORT_SYMBOL(rtnl_unicast);

void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh, gfp_t flags)
{
	// With a request at hand, its echo flag decides whether the requester gets a copy as well.
	int report = nlh ? nlmsg_report(nlh) : 0;
	nlmsg_notify(net->rtnl, skb, pid, group, report, flags);
}
EXPORT_SYMBOL(rtnl_notify);

void rtnl_set_sk_err(struct net *net, u32 group, int error)
{
	netlink_set_err(net->rtnl, 0, group, error);
}
EXPORT_SYMBOL(rtnl_set_sk_err);

int rtnetlink_put_metrics(struct sk_buff *skb, u32 *metrics)
{
	// The shared metrics of routes that keep none of their own: nothing to report.
	if (metrics == dst_default_metrics.metrics)
		return 0;
	struct nlattr *mx = nla_nest_start_noflag(skb, RTA_METRICS);
	if (!mx)
		return -ENOBUFS;
	bool valid = false;
	// The array has no place for attribute 0, so index i holds metric i + 1: RTAX_MTU is 2 and is
	// read from metrics[1]. A metric of 0 counts as unset and is left out.
	for (int i = 0; i < RTAX_MAX; i++) {
		if (!metrics[i])
			continue;
		if (i == RTAX_CC_ALGO - 1) {
			// Congestion-control algorithms are named by key; none is registered yet,
			// so no key has a name and the metric is left out as an unknown one.
			continue;
		}
		u32 val = metrics[i];
		if (i == RTAX_FEATURES - 1) {
			// Only the known feature bits are reported; if none remains, the metric is treated as
			// unset.
			val &= RTAX_FEATURE_MASK;
			if (!val)
				continue;
		}
		if (nla_put_u32(skb, i + 1, val)) {
			nla_nest_cancel(skb, mx);
			return -EMSGSIZE;
		}
		valid = true;
	}
	if (!valid) {
		// Removes the empty nest, so that a route without metrics carries no RTA_METRICS at all.
		nla_nest_cancel(skb, mx);
		return 0;
	}
	// Gives the message length, so success is any result that is not negative.
	return nla_nest_end(skb, mx);
}
EXPORT_SYMBOL(rtnetlink_put_metrics);

// The result carries a reference for the caller to drop. Failure is an error pointer, never null:
// -EINVAL for an unknown id, -EACCES when the caller lacks the capability.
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

// Dispatch.

namespace {

// Falls back to PF_UNSPEC when the family has no function of the wanted sort. A PF_BRIDGE
// RTM_GETLINK that is not a dump finds a record with only `dumpit` and so ends at rtnl_link_get.
// The record returned may still lack the function, so callers test it again.
struct rtnl_handler *rtnl_handler_lookup(int family, int type, bool dump)
{
	if (family > RTNL_FAMILY_MAX)
		family = PF_UNSPEC;
	struct rtnl_handler *h = rtnl_slot_rcu(family, type);
	if (!h || !(dump ? (void *)h->dumpit : (void *)h->doit)) {
		if (family == PF_UNSPEC)
			return h;
		h = rtnl_slot_rcu(PF_UNSPEC, type);
	}
	return h;
}

int rtnl_dispatch_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	int type = nlh->nlmsg_type;
	if (type > RTM_MAX)
		return -EOPNOTSUPP;
	// Too short to name a family: ignored, and reported as success.
	if (nlmsg_len(nlh) < (int)sizeof(struct rtgenmsg))
		return 0;
	int family = ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family;
	// Message types come in fours, in the order new, delete, get, set. RTM_GETLINK gives (18 - 16)
	// & 3 = 2, a get, which needs no capability here; the other three do.
	int kind = (type - RTM_BASE) & 3;
	if (kind != 2 && !netlink_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;

	bool dump = kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP);
	rcu_read_lock();
	struct rtnl_handler *h = rtnl_handler_lookup(family, type, dump);
	if (!h || !(dump ? (void *)h->dumpit : (void *)h->doit)) {
		rcu_read_unlock();
		return -EOPNOTSUPP;
	}
	// Copied out, like the function pointers below, because the record may be freed once the read
	// section ends. The module reference keeps the handler's code loaded while it runs.
	struct module *owner = h->owner;
	if (!try_module_get(owner)) {
		rcu_read_unlock();
		return -EPROTONOSUPPORT;
	}
	if (dump) {
		rtnl_dumpit_func dumpit = h->dumpit;
		rcu_read_unlock();
		u16 min_dump_alloc = 0;
		if (type == RTM_GETLINK)
			min_dump_alloc = rtnl_min_dump_size(skb, nlh);
		struct netlink_dump_control c = {};
		c.dump = dumpit;
		c.min_dump_alloc = min_dump_alloc;
		c.module = owner;
		int err = netlink_dump_start(net->rtnl, skb, nlh, &c);
		// netlink takes its own reference through `c.module` for a dump that goes on, so this one
		// can go.
		module_put(owner);
		return err;
	}
	int err = -EOPNOTSUPP;
	if (h->flags & RTNL_FLAG_DOIT_UNLOCKED) {
		rtnl_doit_func doit = h->doit;
		rcu_read_unlock();
		if (doit)
			err = doit(skb, nlh, extack);
		module_put(owner);
		return err;
	}
	// The RTNL is a mutex and may sleep, which is not allowed inside the read section.
	rcu_read_unlock();
	rtnl_lock();
	// The handler may have been replaced while neither RCU nor the RTNL was held.
	rcu_read_lock();
	h = rtnl_handler_lookup(family, type, false);
	// If the handler has gone in the meantime, `err` is still -EOPNOTSUPP and that is the answer.
	rtnl_doit_func doit = h ? h->doit : nullptr;
	rcu_read_unlock();
	if (doit)
		err = doit(skb, nlh, extack);
	rtnl_unlock();
	module_put(owner);
	return err;
}

// netlink_rcv_skb handles control messages, whose types lie below RTM_BASE, without calling the
// dispatcher, so subtracting RTM_BASE there cannot go negative.
void rtnl_input(struct sk_buff *skb) { netlink_rcv_skb(skb, rtnl_dispatch_msg); }

int rtnl_group_bind(struct net *net, int group)
{
	// Multicast routing's cache reports carry packets of other users.
	if ((group == RTNLGRP_IPV4_MROUTE_R || group == RTNLGRP_IPV6_MROUTE_R) &&
	    !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	return 0;
}

int rtnl_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev((const struct netdev_notifier_info *)ptr);
	u32 ifla_event;
	switch (event) {
	case NETDEV_REBOOT:
		ifla_event = IFLA_EVENT_REBOOT;
		break;
	case NETDEV_FEAT_CHANGE:
		ifla_event = IFLA_EVENT_FEATURES;
		break;
	case NETDEV_BONDING_FAILOVER:
		ifla_event = IFLA_EVENT_BONDING_FAILOVER;
		break;
	case NETDEV_NOTIFY_PEERS:
		ifla_event = IFLA_EVENT_NOTIFY_PEERS;
		break;
	case NETDEV_RESEND_IGMP:
		ifla_event = IFLA_EVENT_IGMP_RESEND;
		break;
	case NETDEV_CHANGEINFODATA:
		ifla_event = IFLA_EVENT_BONDING_OPTIONS;
		break;
	// These changes are announced too, but the message names no particular cause.
	case NETDEV_CHANGEMTU:
	case NETDEV_CHANGEADDR:
	case NETDEV_CHANGENAME:
	case NETDEV_POST_TYPE_CHANGE:
	case NETDEV_CHANGEUPPER:
	case NETDEV_CHANGELOWERSTATE:
	case NETDEV_CHANGE_TX_QUEUE_LEN:
		ifla_event = 0;
		break;
	default:
		return NOTIFY_DONE;
	}
	// Devices still being registered or already on their way out are not announced from here.
	if (dev->reg_state != NETREG_REGISTERED)
		return NOTIFY_DONE;
	struct sk_buff *skb = rtmsg_ifinfo_build_skb(RTM_NEWLINK, dev, 0, ifla_event, GFP_KERNEL, nullptr, 0);
	if (skb)
		rtmsg_ifinfo_send(skb, dev, GFP_KERNEL);
	return NOTIFY_DONE;
}

struct notifier_block rtnetlink_dev_notifier = {
	.notifier_call = rtnl_netdev_event,
};

int rtnl_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = RTNLGRP_MAX;
	// Lets unprivileged sockets join the multicast groups; rtnl_group_bind then refuses the two
	// that need a capability.
	cfg.flags = NL_CFG_F_NONROOT_RECV;
	cfg.input = rtnl_input;
	// Makes netlink run the dumps under the RTNL, on which rtnl_dump_families relies.
	cfg.cb_mutex = &rtnl_mutex;
	cfg.bind = rtnl_group_bind;
	struct sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, &cfg);
	if (!sk)
		return -ENOMEM;
	net->rtnl = sk;
	return 0;
}

void rtnl_net_exit(struct net *net)
{
	netlink_kernel_release(net->rtnl);
	net->rtnl = nullptr;
}

struct pernet_operations rtnetlink_net_ops = {
	.init = rtnl_net_init,
	.exit = rtnl_net_exit,
};

} // namespace

void rtnetlink_init(void)
{
	// Creates the socket in each namespace before any handler is registered; a request that came
	// in between would get -EOPNOTSUPP.
	if (register_pernet_subsys(&rtnetlink_net_ops))
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	register_netdevice_notifier(&rtnetlink_dev_notifier);

	rtnl_register(PF_UNSPEC, RTM_GETLINK, rtnl_link_get, rtnl_link_dump, 0);
	rtnl_register(PF_UNSPEC, RTM_SETLINK, rtnl_link_set, nullptr, 0);
	rtnl_register(PF_UNSPEC, RTM_NEWLINK, rtnl_link_new, nullptr, 0);
	rtnl_register(PF_UNSPEC, RTM_DELLINK, rtnl_link_del, nullptr, 0);
	// Also reached through the fallback: a dump request for a family without its own dump lists
	// all families instead.
	rtnl_register(PF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_families, 0);
	rtnl_register(PF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_families, 0);
	rtnl_register(PF_UNSPEC, RTM_GETNETCONF, nullptr, rtnl_dump_families, 0);
	rtnl_register(PF_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add_req, nullptr, 0);
	rtnl_register(PF_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del_req, nullptr, 0);
	rtnl_register(PF_BRIDGE, RTM_GETNEIGH, rtnl_fdb_get_req, rtnl_fdb_dump_req, 0);
	rtnl_register(PF_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_port_dump, 0);
	rtnl_register(PF_BRIDGE, RTM_DELLINK, rtnl_bridge_port_del, nullptr, 0);
	rtnl_register(PF_BRIDGE, RTM_SETLINK, rtnl_bridge_port_set, nullptr, 0);
	rtnl_register(PF_UNSPEC, RTM_GETSTATS, rtnl_stats_get, rtnl_stats_dump, 0);
}
