// The routing protocol's face of IPv4 addresses and settings: address requests and dumps,
// their change messages, netconf messages, and the IPv4 part of link messages.
#include "devinet_internal.h"

#include <ombri/errno.h>
#include <ombri/ip_fib.h>
#include <ombri/net_namespace.h>
#include <ombri/netlink_sock.h>
#include <ombri/netns_ids.h>
#include <ombri/nlmsg.h>
#include <ombri/printk.h>
#include <ombri/rtnetlink.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/string.h>
#include <uapi/ombri/netconf.h>
#include <uapi/ombri/socket.h>

namespace {

// Attributes are checked here before the handlers read them, so a label fits ifa_label with its
// end byte. For IFA_CACHEINFO the length is a minimum, which covers the struct copy in
// inet_addr_from_rtm().
const struct nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
	/* IFA_UNSPEC */ {},
	/* IFA_ADDRESS */ {.type = NLA_U32},
	/* IFA_LOCAL */ {.type = NLA_U32},
	/* IFA_LABEL */ {.type = NLA_STRING, .len = IFNAMSIZ - 1},
	/* IFA_BROADCAST */ {.type = NLA_U32},
	/* IFA_ANYCAST */ {},
	/* IFA_CACHEINFO */ {.type = NLA_UNSPEC, .len = sizeof(struct ifa_cacheinfo)},
	/* IFA_MULTICAST */ {},
	/* IFA_FLAGS */ {.type = NLA_U32},
	/* IFA_RT_PRIORITY */ {.type = NLA_U32},
	/* IFA_TARGET_NETNSID */ {.type = NLA_S32},
};

// What inet_ifaddr_fill() needs besides the address itself; a dump and a notification each build
// their own.
struct inet_fill_args {
	u32 portid;
	u32 seq;
	int event;
	unsigned int flags;
	// -1 when no other namespace was asked for. From zero up it is repeated in each message and
	// tells the dump to drop the namespace reference it took.
	int netnsid;
	int ifindex;
};

// An upper bound for one address message, with the optional attributes counted as present.
// IFA_TARGET_NETNSID is left out because notifications pass netnsid -1. An attribute added to
// inet_ifaddr_fill() needs its size here too, or inet_ifaddr_notify() can fail with -EMSGSIZE and
// warn.
size_t inet_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(4) /* IFA_ADDRESS */
	       + nla_total_size(4)                                      /* IFA_LOCAL */
	       + nla_total_size(4)                                      /* IFA_BROADCAST */
	       + nla_total_size(IFNAMSIZ)                               /* IFA_LABEL */
	       + nla_total_size(4)                                      /* IFA_FLAGS */
	       + nla_total_size(4)                                      /* IFA_RT_PRIORITY */
	       + nla_total_size(sizeof(struct ifa_cacheinfo));         /* IFA_CACHEINFO */
}

// Turns jiffies into hundredths of a second counted from INITIAL_JIFFIES: with HZ 250, a stamp 500
// ticks after the start gives 200.
inline u32 cstamp_delta(unsigned long cstamp)
{
	return (u32)((cstamp - INITIAL_JIFFIES) * 100 / HZ);
}

int put_cacheinfo(struct sk_buff *skb, unsigned long cstamp, unsigned long tstamp, u32 preferred, u32 valid)
{
	struct ifa_cacheinfo ci;
	ci.cstamp = cstamp_delta(cstamp);
	ci.tstamp = cstamp_delta(tstamp);
	ci.ifa_prefered = preferred;
	ci.ifa_valid = valid;
	return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

// Appends one whole address message or nothing: if an attribute does not fit, the message is
// cancelled and -EMSGSIZE returned, which makes a dump stop and go on in the next buffer.
int inet_ifaddr_fill(struct sk_buff *skb, struct in_ifaddr *ifa, struct inet_fill_args *args)
{
	struct ifaddrmsg *ifm;
	struct nlmsghdr *nlh;
	u32 preferred, valid;
	nlh = nlmsg_put(skb, args->portid, args->seq, args->event, sizeof(*ifm), (int)args->flags);
	if (!nlh)
		return -EMSGSIZE;
	ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	ifm->ifa_family = AF_INET;
	ifm->ifa_prefixlen = ifa->ifa_prefixlen;
	// The header has room for only eight flag bits; the full 32 go out as IFA_FLAGS.
	ifm->ifa_flags = (u8)ifa->ifa_flags;
	ifm->ifa_scope = ifa->ifa_scope;
	ifm->ifa_index = (u32)ifa->ifa_dev->dev->ifindex;
	if (args->netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, args->netnsid))
		goto nla_put_failure;
	// Stored lifetimes count from ifa_tstamp, so the message carries what is left: 100 preferred
	// and 200 valid seconds go out 30 seconds later as 70 and 170. One that has run out is sent as
	// 0.
	if (!(ifm->ifa_flags & IFA_F_PERMANENT) && !(ifa->ifa_flags & IFA_F_PERMANENT)) {
		preferred = ifa->ifa_preferred_lft;
		valid = ifa->ifa_valid_lft;
		// The valid lifetime is handled inside this test because an infinite preferred one goes
		// with an infinite valid one: inet_addr_from_rtm() refuses preferred above valid, and
		// infinity is the largest value.
		if (preferred != INFINITY_LIFE_TIME) {
			long tval = (long)((jiffies - ifa->ifa_tstamp) / HZ);
			if (preferred > tval)
				preferred -= (u32)tval;
			else
				preferred = 0;
			if (valid != INFINITY_LIFE_TIME) {
				if (valid > tval)
					valid -= (u32)tval;
				else
					valid = 0;
			}
		}
	} else {
		preferred = INFINITY_LIFE_TIME;
		valid = INFINITY_LIFE_TIME;
	}
	if ((ifa->ifa_address && nla_put_in_addr(skb, IFA_ADDRESS, ifa->ifa_address)) ||
	    (ifa->ifa_local && nla_put_in_addr(skb, IFA_LOCAL, ifa->ifa_local)) ||
	    (ifa->ifa_broadcast && nla_put_in_addr(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
	    (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
	    nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) ||
	    (ifa->ifa_rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->ifa_rt_priority)) ||
	    put_cacheinfo(skb, ifa->ifa_cstamp, ifa->ifa_tstamp, preferred, valid))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Builds an address, not yet on any list, from an RTM_NEWADDR request; the caller holds the RTNL
// and owns the result. Failures come back as ERR_PTR() values, not null. The lifetimes are written
// only if the request has IFA_CACHEINFO, so the caller must set them beforehand.
struct in_ifaddr *inet_addr_from_rtm(struct net *net, struct nlmsghdr *nlh, u32 *pvalid_lft, u32 *pprefered_lft,
				     struct netlink_ext_ack *extack)
{
	struct nlattr *tb[IFA_MAX + 1];
	struct in_ifaddr *ifa;
	struct ifaddrmsg *ifm;
	struct net_device *dev;
	struct in_device *in_dev;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*ifm))) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		err = -EINVAL;
		goto errout;
	}
	err = nlmsg_parse_deprecated(nlh, sizeof(*ifm), tb, IFA_MAX, ifa_ipv4_policy, extack);
	if (err < 0)
		goto errout;
	ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	// err is set ahead of each test, so the shared exit returns the code of the one that failed.
	// IFA_LOCAL is the only attribute a request must have.
	err = -EINVAL;
	if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
		goto errout;
	dev = __dev_get_by_index(net, (int)ifm->ifa_index);
	err = -ENODEV;
	if (!dev)
		goto errout;
	in_dev = __in_dev_get_rtnl(dev);
	err = -ENOBUFS;
	if (!in_dev)
		goto errout;
	ifa = inet_alloc_ifa();
	if (!ifa)
		goto errout;
	// A requester that sets addresses owns the device's settings from now on.
	ipv4_devconf_setall(in_dev);
	// ifa_dev below keeps a pointer to in_dev, so the address takes a reference of its own.
	in_dev_hold(in_dev);
	if (!tb[IFA_ADDRESS])
		tb[IFA_ADDRESS] = tb[IFA_LOCAL];
	INIT_HLIST_NODE(&ifa->hash);
	ifa->ifa_prefixlen = ifm->ifa_prefixlen;
	ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
	ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
	ifa->ifa_scope = ifm->ifa_scope;
	ifa->ifa_dev = in_dev;
	ifa->ifa_local = nla_get_in_addr(tb[IFA_LOCAL]);
	ifa->ifa_address = nla_get_in_addr(tb[IFA_ADDRESS]);
	if (tb[IFA_BROADCAST])
		ifa->ifa_broadcast = nla_get_in_addr(tb[IFA_BROADCAST]);
	if (tb[IFA_LABEL])
		nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
	else
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	if (tb[IFA_RT_PRIORITY])
		ifa->ifa_rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
	if (tb[IFA_CACHEINFO]) {
		struct ifa_cacheinfo ci;
		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		// A valid lifetime of zero, or a preferred one beyond it, is refused: 300 preferred with
		// 200 valid gives -EINVAL.
		if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
			err = -EINVAL;
			goto errout_free;
		}
		*pvalid_lft = ci.ifa_valid;
		*pprefered_lft = ci.ifa_prefered;
	}
	return ifa;
errout_free:
	inet_free_ifa(ifa);
errout:
	return (struct in_ifaddr *)ERR_PTR(err);
}

struct in_ifaddr *find_matching_ifa(struct in_ifaddr *ifa)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct in_ifaddr *ifa1;
	if (!ifa->ifa_local)
		return nullptr;
	in_dev_for_each_ifa_rtnl(ifa1, in_dev) {
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
		    ifa1->ifa_local == ifa->ifa_local)
			return ifa1;
	}
	return nullptr;
}

// Adds an address or, with NLM_F_REPLACE, updates the matching one. The request is first turned
// into a full candidate, so both cases pass the same checks. When inserting, the candidate is
// handed to inet_ifaddr_insert() and not touched again.
int inet_addr_rtm_new(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct in_ifaddr *ifa, *ifa_existing;
	u32 valid_lft = INFINITY_LIFE_TIME;
	u32 prefered_lft = INFINITY_LIFE_TIME;

	ASSERT_RTNL();
	ifa = inet_addr_from_rtm(net, nlh, &valid_lft, &prefered_lft, extack);
	if (IS_ERR(ifa))
		return (int)PTR_ERR(ifa);
	ifa_existing = find_matching_ifa(ifa);
	if (!ifa_existing) {
		inet_ifaddr_set_lifetime(ifa, valid_lft, prefered_lft);
		if (ifa->ifa_flags & IFA_F_MCAUTOJOIN) {
			// Multicast membership is IGMP's, not built yet.
			inet_free_ifa(ifa);
			return -EOPNOTSUPP;
		}
		return inet_ifaddr_insert(ifa, nlh, NETLINK_CB(skb).portid, extack);
	}
	// Read before the candidate is freed. From here on only the metric and the lifetimes of the
	// request are used; its label and broadcast are not copied to the existing address.
	u32 new_metric = ifa->ifa_rt_priority;
	inet_free_ifa(ifa);
	if (nlh->nlmsg_flags & NLM_F_EXCL || !(nlh->nlmsg_flags & NLM_F_REPLACE))
		return -EEXIST;
	ifa = ifa_existing;
	if (ifa->ifa_rt_priority != new_metric) {
		fib_modify_prefix_metric(ifa, new_metric);
		ifa->ifa_rt_priority = new_metric;
	}
	inet_ifaddr_set_lifetime(ifa, valid_lft, prefered_lft);
	// The new lifetimes may end sooner than the worker's next planned run.
	inet_ifaddr_lifetime_restart();
	inet_ifaddr_notify(RTM_NEWADDR, ifa, nlh, NETLINK_CB(skb).portid);
	return 0;
}

// Deletes the first address on the device that fits the request. IFA_LOCAL, IFA_LABEL and
// IFA_ADDRESS each narrow the choice, and one that is absent rules nothing out.
int inet_addr_rtm_del(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct in_ifaddr __rcu **ifap;
	struct nlattr *tb[IFA_MAX + 1];
	struct in_device *in_dev;
	struct ifaddrmsg *ifm;
	struct in_ifaddr *ifa;
	int err;

	ASSERT_RTNL();
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*ifm))) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	err = nlmsg_parse_deprecated(nlh, sizeof(*ifm), tb, IFA_MAX, ifa_ipv4_policy, extack);
	if (err < 0)
		return err;
	ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	in_dev = inetdev_by_index(net, (int)ifm->ifa_index);
	if (!in_dev)
		return -ENODEV;
	// Walks by link rather than by entry, since inet_ifaddr_delete() takes the link to the address
	// it removes. The function returns right after a deletion and so does not step on from a
	// removed entry.
	for (ifap = &in_dev->ifa_list; (ifa = rtnl_dereference(*ifap)) != nullptr; ifap = &ifa->ifa_next) {
		if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_in_addr(tb[IFA_LOCAL]))
			continue;
		if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
			continue;
		if (tb[IFA_ADDRESS] &&
		    (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_in_addr(tb[IFA_ADDRESS]), ifa)))
			continue;
		inet_ifaddr_delete(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
		return 0;
	}
	NL_SET_ERR_MSG(extack, "ipv4: Address not found");
	return -EADDRNOTAVAIL;
}

// Checks a strict dump request and turns it into filters. Of the header fields tested, only the
// device index may be set, and IFA_TARGET_NETNSID is the one attribute accepted. With it, *tgt_net
// comes back with a reference that the caller must drop.
int inet_addr_dump_check(const struct nlmsghdr *nlh, struct inet_fill_args *fillargs, struct net **tgt_net,
			 struct sock *sk, struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	struct nlattr *tb[IFA_MAX + 1];
	struct ifaddrmsg *ifm;
	int err;
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*ifm))) {
		NL_SET_ERR_MSG(extack, "ipv4: Invalid header for address dump request");
		return -EINVAL;
	}
	ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
		NL_SET_ERR_MSG(extack, "ipv4: Invalid values in header for address dump request");
		return -EINVAL;
	}
	fillargs->ifindex = (int)ifm->ifa_index;
	if (fillargs->ifindex) {
		cb->answer_flags |= NLM_F_DUMP_FILTERED;
		fillargs->flags |= NLM_F_DUMP_FILTERED;
	}
	err = nlmsg_parse_deprecated_strict(nlh, sizeof(*ifm), tb, IFA_MAX, ifa_ipv4_policy, extack);
	if (err < 0)
		return err;
	for (int i = 0; i <= IFA_MAX; ++i) {
		if (!tb[i])
			continue;
		if (i == IFA_TARGET_NETNSID) {
			struct net *net;
			fillargs->netnsid = nla_get_s32(tb[i]);
			net = rtnl_get_net_ns_capable(sk, fillargs->netnsid);
			if (IS_ERR(net)) {
				// Back to -1, so that the caller does not drop a reference that was not taken.
				fillargs->netnsid = -1;
				NL_SET_ERR_MSG(extack, "ipv4: Invalid target network namespace id");
				return (int)PTR_ERR(net);
			}
			*tgt_net = net;
		} else {
			NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in dump request");
			return -EINVAL;
		}
	}
	return 0;
}

// Dumps the addresses of one device after skipping the first s_ip_idx. cb->args[2] gets the index
// of the first one not sent: if the third of five does not fit, 2 is stored and the next call
// begins with it. After a full pass it equals the number of addresses.
int in_dev_dump_addr(struct in_device *in_dev, struct sk_buff *skb, struct netlink_callback *cb, int s_ip_idx,
		     struct inet_fill_args *fillargs)
{
	struct in_ifaddr *ifa;
	int ip_idx = 0;
	int err;
	in_dev_for_each_ifa_rtnl(ifa, in_dev) {
		if (ip_idx < s_ip_idx) {
			ip_idx++;
			continue;
		}
		err = inet_ifaddr_fill(skb, ifa, fillargs);
		if (err < 0)
			goto done;
		nl_dump_check_consistent(cb, nlmsg_hdr(skb));
		ip_idx++;
	}
	err = 0;
done:
	cb->args[2] = ip_idx;
	return err;
}

// The dump's consistency mark: addresses and the device list.
inline u32 inet_base_seq(const struct net *net)
{
	// A change in just one of the parts gives another value, which lets nl_dump_check_consistent()
	// mark a dump whose data changed between calls.
	return (u32)__atomic_load_n(&net->ipv4.dev_addr_genid, __ATOMIC_RELAXED) ^ net->dev_base_seq;
}

// Sends the addresses over as many calls as they need. cb->args[0], [1] and [2] keep the hash
// bucket, the device's position in it and the address's position on the device, so a call resumes
// where the last buffer was full.
int inet_addr_rtm_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct inet_fill_args fillargs = {
		.portid = NETLINK_CB(cb->skb).portid,
		.seq = nlh->nlmsg_seq,
		.event = RTM_NEWADDR,
		.flags = NLM_F_MULTI,
		.netnsid = -1,
		.ifindex = 0,
	};
	struct net *net = sock_net(skb->sk);
	struct net *tgt_net = net;
	int h, s_h;
	int idx, s_idx;
	int s_ip_idx;
	struct net_device *dev;
	struct in_device *in_dev;
	struct hlist_head *head;
	int err = 0;

	s_h = (int)cb->args[0];
	s_idx = idx = (int)cb->args[1];
	s_ip_idx = (int)cb->args[2];

	if (cb->strict_check) {
		err = inet_addr_dump_check(nlh, &fillargs, &tgt_net, skb->sk, cb);
		if (err < 0)
			goto put_tgt_net;
		err = 0;
		// For a single device only args[2] is kept. Once the last address is sent, the next call
		// skips them all, adds nothing and returns 0, which ends the dump.
		if (fillargs.ifindex) {
			dev = __dev_get_by_index(tgt_net, fillargs.ifindex);
			if (!dev) {
				err = -ENODEV;
				goto put_tgt_net;
			}
			in_dev = __in_dev_get_rtnl(dev);
			if (in_dev) {
				err = in_dev_dump_addr(in_dev, skb, cb, s_ip_idx, &fillargs);
			}
			goto put_tgt_net;
		}
	}

	for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
		idx = 0;
		head = &tgt_net->dev_index_head[h];
		cb->seq = inet_base_seq(tgt_net);
		hlist_for_each_entry(dev, head, index_hlist) {
			if (idx < s_idx)
				goto cont;
			// The saved address position belongs to the device where the last call stopped. For
			// later devices it must be zero, or their first addresses would be left out.
			if (h > s_h || idx > s_idx)
				s_ip_idx = 0;
			in_dev = __in_dev_get_rtnl(dev);
			if (!in_dev)
				goto cont;
			err = in_dev_dump_addr(in_dev, skb, cb, s_ip_idx, &fillargs);
			if (err < 0)
				goto done;
		cont:
			idx++;
		}
	}
done:
	cb->args[0] = h;
	cb->args[1] = idx;
put_tgt_net:
	if (fillargs.netnsid >= 0)
		put_net(tgt_net);
	// A full buffer is not an error: the length written is returned, and err counts only if
	// nothing was.
	return skb->len ? skb->len : err;
}

// Mirrors the tests in inet_netconf_fill(), so the two must change together. NETCONFA_ALL counts
// all six settings; type 0, used for deletions, counts only the index.
int inet_netconf_msgsize_devconf(int type)
{
	int size = (int)NLMSG_ALIGN(sizeof(struct netconfmsg)) + nla_total_size(4); /* NETCONFA_IFINDEX */
	bool all = type == NETCONFA_ALL;
	if (all || type == NETCONFA_FORWARDING)
		size += nla_total_size(4);
	if (all || type == NETCONFA_RP_FILTER)
		size += nla_total_size(4);
	if (all || type == NETCONFA_MC_FORWARDING)
		size += nla_total_size(4);
	if (all || type == NETCONFA_BC_FORWARDING)
		size += nla_total_size(4);
	if (all || type == NETCONFA_PROXY_NEIGH)
		size += nla_total_size(4);
	if (all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN)
		size += nla_total_size(4);
	return size;
}

// Writes one netconf message with a single setting or, for NETCONFA_ALL, all six. A null devconf
// gives a message with the index only, as RTM_DELNETCONF uses. If something does not fit, the
// message is cancelled and -EMSGSIZE returned.
int inet_netconf_fill(struct sk_buff *skb, int ifindex, struct ipv4_devconf *devconf, u32 portid, u32 seq,
		      int event, unsigned int flags, int type)
{
	struct nlmsghdr *nlh;
	struct netconfmsg *ncm;
	bool all = type == NETCONFA_ALL;
	nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	ncm = (struct netconfmsg *)nlmsg_data(nlh);
	ncm->ncm_family = AF_INET;
	if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) < 0)
		goto nla_put_failure;
	if (!devconf)
		goto out;
	if ((all || type == NETCONFA_FORWARDING) &&
	    nla_put_s32(skb, NETCONFA_FORWARDING, IPV4_DEVCONF(*devconf, FORWARDING)) < 0)
		goto nla_put_failure;
	if ((all || type == NETCONFA_RP_FILTER) &&
	    nla_put_s32(skb, NETCONFA_RP_FILTER, IPV4_DEVCONF(*devconf, RP_FILTER)) < 0)
		goto nla_put_failure;
	if ((all || type == NETCONFA_MC_FORWARDING) &&
	    nla_put_s32(skb, NETCONFA_MC_FORWARDING, IPV4_DEVCONF(*devconf, MC_FORWARDING)) < 0)
		goto nla_put_failure;
	if ((all || type == NETCONFA_BC_FORWARDING) &&
	    nla_put_s32(skb, NETCONFA_BC_FORWARDING, IPV4_DEVCONF(*devconf, BC_FORWARDING)) < 0)
		goto nla_put_failure;
	if ((all || type == NETCONFA_PROXY_NEIGH) &&
	    nla_put_s32(skb, NETCONFA_PROXY_NEIGH, IPV4_DEVCONF(*devconf, PROXY_ARP)) < 0)
		goto nla_put_failure;
	if ((all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
	    nla_put_s32(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, IPV4_DEVCONF(*devconf, IGNORE_ROUTES_WITH_LINKDOWN)) <
		    0)
		goto nla_put_failure;
out:
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

const struct nla_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
	/* NETCONFA_UNSPEC */ {},
	/* NETCONFA_IFINDEX */ {.type = NLA_UNSPEC, .len = 4},
	/* NETCONFA_FORWARDING */ {.type = NLA_UNSPEC, .len = 4},
	/* NETCONFA_RP_FILTER */ {.type = NLA_UNSPEC, .len = 4},
	/* NETCONFA_MC_FORWARDING */ {},
	/* NETCONFA_PROXY_NEIGH */ {.type = NLA_UNSPEC, .len = 4},
	/* NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN */ {.type = NLA_UNSPEC, .len = 4},
	/* NETCONFA_INPUT */ {},
	/* NETCONFA_BC_FORWARDING */ {},
};

// Parses a get request into tb. Without strict checking, extra attributes are let through and
// later ignored; with it, only NETCONFA_IFINDEX may be present. Whether the index is there at all
// is left to the caller.
int inet_netconf_valid_get_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
			       struct netlink_ext_ack *extack)
{
	int i, err;
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct netconfmsg))) {
		NL_SET_ERR_MSG(extack, "ipv4: Invalid header for netconf get request");
		return -EINVAL;
	}
	if (!netlink_strict_get_check(skb))
		return nlmsg_parse_deprecated(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv4_policy,
					      extack);
	err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv4_policy,
					    extack);
	if (err)
		return err;
	for (i = 0; i <= NETCONFA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case NETCONFA_IFINDEX:
			break;
		default:
			NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in netconf get request");
			return -EINVAL;
		}
	}
	return 0;
}

int inet_netconf_rtm_get(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[NETCONFA_MAX + 1];
	struct ipv4_devconf *devconf;
	struct in_device *in_dev = nullptr;
	struct net_device *dev;
	struct sk_buff *skb;
	int ifindex;
	int err;

	err = inet_netconf_valid_get_req(in_skb, nlh, tb, extack);
	if (err)
		return err;
	if (!tb[NETCONFA_IFINDEX])
		return -EINVAL;
	ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
	switch (ifindex) {
	case NETCONFA_IFINDEX_ALL:
		devconf = net->ipv4.devconf_all;
		break;
	case NETCONFA_IFINDEX_DEFAULT:
		devconf = net->ipv4.devconf_dflt;
		break;
	default:
		dev = __dev_get_by_index(net, ifindex);
		if (dev)
			in_dev = __in_dev_get_rtnl(dev);
		// in_dev starts as null, so an unknown index and a device without IPv4 state end up here
		// alike.
		if (!in_dev)
			return -EINVAL;
		devconf = &in_dev->cnf;
		break;
	}
	skb = nlmsg_new((size_t)inet_netconf_msgsize_devconf(NETCONFA_ALL), GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	err = inet_netconf_fill(skb, ifindex, devconf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWNETCONF, 0,
				NETCONFA_ALL);
	if (err < 0) {
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// Dumps the devices first, then "all" and "default" as if they were two more buckets after the
// real ones. args[0] ends at NETDEV_HASHENTRIES + 2, so the next call adds nothing and its zero
// length ends the dump.
int inet_netconf_rtm_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	int h, s_h;
	int idx, s_idx;
	struct net_device *dev;
	struct in_device *in_dev;
	struct hlist_head *head;

	if (cb->strict_check) {
		struct netlink_ext_ack *extack = cb->extack;
		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct netconfmsg))) {
			NL_SET_ERR_MSG(extack, "ipv4: Invalid header for netconf dump request");
			return -EINVAL;
		}
		if (nlmsg_attrlen(nlh, sizeof(struct netconfmsg))) {
			NL_SET_ERR_MSG(extack, "ipv4: Invalid data after header in netconf dump request");
			return -EINVAL;
		}
	}
	s_h = (int)cb->args[0];
	s_idx = idx = (int)cb->args[1];
	for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
		idx = 0;
		head = &net->dev_index_head[h];
		cb->seq = inet_base_seq(net);
		hlist_for_each_entry(dev, head, index_hlist) {
			if (idx < s_idx)
				goto cont;
			in_dev = __in_dev_get_rtnl(dev);
			if (!in_dev)
				goto cont;
			if (inet_netconf_fill(skb, dev->ifindex, &in_dev->cnf, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq,
					      RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL) < 0)
				goto done;
			nl_dump_check_consistent(cb, nlmsg_hdr(skb));
		cont:
			idx++;
		}
	}
	if (h == NETDEV_HASHENTRIES) {
		if (inet_netconf_fill(skb, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all, NETLINK_CB(cb->skb).portid,
				      nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL) < 0)
			goto done;
		else
			h++;
	}
	if (h == NETDEV_HASHENTRIES + 1) {
		if (inet_netconf_fill(skb, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt,
				      NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI,
				      NETCONFA_ALL) < 0)
			goto done;
		else
			h++;
	}
done:
	cb->args[0] = h;
	cb->args[1] = idx;
	return skb->len;
}

// IFLA_INET_CONF, inside the AF_INET part of a link message.
enum { IFLA_INET_UNSPEC, IFLA_INET_CONF, IFLA_INET_MAX = IFLA_INET_CONF };

const struct nla_policy inet_af_policy[IFLA_INET_MAX + 1] = {
	/* IFLA_INET_UNSPEC */ {},
	/* IFLA_INET_CONF */ {.type = NLA_NESTED},
};

// The space inet_link_af_fill() reserves, four bytes per setting. A device without IPv4 state
// needs none, and fill then returns -ENODATA.
size_t inet_link_af_size(const struct net_device *dev, u32)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		return 0;
	return (size_t)nla_total_size(IPV4_DEVCONF_MAX * 4);
}

// Sends the settings as a plain array ordered by number: setting n stands at conf[n - 1].
int inet_link_af_fill(struct sk_buff *skb, const struct net_device *dev, u32)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct nlattr *nla;
	if (!in_dev)
		return -ENODATA;
	nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
	if (!nla)
		return -EMSGSIZE;
	u32 *conf = (u32 *)nla_data(nla);
	for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
		conf[i] = (u32)in_dev->cnf.data[i];
	return 0;
}

// Checks the changes for inet_link_af_set(), which has no range check and relies on this one. Each
// nested attribute's type is a setting number from 1 to IPV4_DEVCONF_MAX; 0 would mean data[-1].
// dev may be null, and then only the format is checked.
int inet_link_af_validate(const struct net_device *dev, const struct nlattr *nla)
{
	const struct nlattr *a;
	struct nlattr *tb[IFLA_INET_MAX + 1];
	int err, rem;
	if (dev && !__in_dev_get_rtnl(dev))
		return -EAFNOSUPPORT;
	err = nla_parse_nested_deprecated(tb, IFLA_INET_MAX, nla, inet_af_policy, nullptr);
	if (err < 0)
		return err;
	if (tb[IFLA_INET_CONF]) {
		nla_for_each_nested(a, tb[IFLA_INET_CONF], rem) {
			int cfgid = nla_type(a);
			if (nla_len(a) < 4)
				return -EINVAL;
			if (cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX)
				return -EINVAL;
		}
	}
	return 0;
}

// Unlike the array that inet_link_af_fill() sends, changes arrive as one attribute per setting.
// ipv4_devconf_set() also marks each as written, so later changes of the default leave it alone.
int inet_link_af_set(struct net_device *dev, const struct nlattr *nla)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	const struct nlattr *a;
	struct nlattr *tb[IFLA_INET_MAX + 1];
	int rem;
	if (!in_dev)
		return -EAFNOSUPPORT;
	if (nla_parse_nested_deprecated(tb, IFLA_INET_MAX, nla, nullptr, nullptr) < 0)
		return -EINVAL;
	if (tb[IFLA_INET_CONF]) {
		nla_for_each_nested(a, tb[IFLA_INET_CONF], rem)
			ipv4_devconf_set(&in_dev->cnf, nla_type(a), (int)nla_get_u32(a));
	}
	return 0;
}

struct rtnl_af_ops inet_af_ops = {
	.list = {},
	.family = AF_INET,
	.fill_link_af = inet_link_af_fill,
	.get_link_af_size = inet_link_af_size,
	.validate_link_af = inet_link_af_validate,
	.set_link_af = inet_link_af_set,
	.fill_stats_af = nullptr,
	.get_stats_af_size = nullptr,
};

} // namespace

// Tells RTNLGRP_IPV4_IFADDR listeners of an address change. Given the request in nlh, the message
// repeats its sequence number, so the requester can recognise it. If no message can be built, the
// listeners' sockets get the error instead, a sign that they missed something.
void inet_ifaddr_notify(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
	struct inet_fill_args fillargs = {
		.portid = portid,
		.seq = nlh ? nlh->nlmsg_seq : 0,
		.event = event,
		.flags = 0,
		.netnsid = -1,
		.ifindex = 0,
	};
	struct sk_buff *skb;
	int err = -ENOBUFS;
	struct net *net = dev_net(ifa->ifa_dev->dev);
	skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = inet_ifaddr_fill(skb, ifa, &fillargs);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}

// Tells RTNLGRP_IPV4_NETCONF listeners about one block. Port and sequence number are 0 because the
// message answers no request. type picks the setting sent, and a deletion passes type 0 with a
// null devconf.
void inet_netconf_notify_devconf(struct net *net, int event, int type, int ifindex, struct ipv4_devconf *devconf)
{
	struct sk_buff *skb;
	int err = -ENOBUFS;
	skb = nlmsg_new((size_t)inet_netconf_msgsize_devconf(type), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = inet_netconf_fill(skb, ifindex, devconf, 0, 0, event, 0, type);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV4_NETCONF, err);
}

// Address changes have only a request handler and address reads only a dump handler; netconf reads
// have both.
void devinet_rtnl_register(void)
{
	rtnl_af_register(&inet_af_ops);
	rtnl_register(PF_INET, RTM_NEWADDR, inet_addr_rtm_new, nullptr, 0);
	rtnl_register(PF_INET, RTM_DELADDR, inet_addr_rtm_del, nullptr, 0);
	rtnl_register(PF_INET, RTM_GETADDR, nullptr, inet_addr_rtm_dump, 0);
	rtnl_register(PF_INET, RTM_GETNETCONF, inet_netconf_rtm_get, inet_netconf_rtm_dump, 0);
}
