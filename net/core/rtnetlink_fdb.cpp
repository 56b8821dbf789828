// Forwarding-database entries of bridge ports and devices, bridge-port link messages and
// statistics messages, with the default operations drivers without a forwarding database
// of their own use: their unicast and multicast address lists stand in for it.
#include "rtnetlink_internal.h"
#include "dev_internal.h"

#include <ombri/capability.h>
#include <ombri/etherdevice.h>
#include <ombri/export.h>
#include <ombri/net.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/if_arp.h>

namespace {

// Answers netlink requests about forwarding-database entries, bridge settings of links and
// interface statistics. A change is parsed once and then routed by the request's flags to the
// device's master, to the device itself or to both, and each flag is cleared when its part
// succeeds. The dumps walk the devices of the socket's namespace and keep their place in cb->args
// between calls. The fill functions append a message to a buffer the caller owns and cancel the
// whole message when it does not fit. Device lookups by index rely on the RTNL lock; the bridge
// link dump walks its list under RCU.
const struct nla_policy nda_policy[NDA_MAX + 1] = {
	/* NDA_UNSPEC */ {},
	/* NDA_DST */ {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
	/* NDA_LLADDR */ {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
	/* NDA_CACHEINFO */ {.type = NLA_UNSPEC},
	/* NDA_PROBES */ {.type = NLA_U32},
	/* NDA_VLAN */ {.type = NLA_U16},
	/* NDA_PORT */ {.type = NLA_U16},
	/* NDA_VNI */ {.type = NLA_U32},
	/* NDA_IFINDEX */ {.type = NLA_U32},
	/* NDA_MASTER */ {.type = NLA_U32},
	/* NDA_LINK_NETNSID */ {.type = NLA_S32},
	/* NDA_SRC_VNI */ {.type = NLA_U32},
	/* NDA_PROTOCOL */ {.type = NLA_U8},
};

// nlmsg_len counts the netlink header too, so the shortest request with a whole ndmsg is 16 + 12 =
// 28 bytes.
constexpr int NDMSG_REQ_LEN = NLMSG_HDRLEN + (int)sizeof(struct ndmsg);

// Link-local group addresses a bridge never forwards behave as unicast ones here.
bool fdb_is_uc(const unsigned char *addr)
{
	if (!is_multicast_ether_addr(addr))
		return true;
	// The prefix fixes the first five bytes and the mask tests the high half of the last:
	// 01:80:c2:00:00:0e gives 0x0e & 0xf0 = 0 and passes as unicast, while 01:80:c2:00:00:10 gives
	// 0x10 and stays multicast.
	static const u8 link_local[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
	return !memcmp(addr, link_local, 5) && (addr[5] & 0xf0) == 0;
}

// Turns the optional VLAN attribute into an id. A missing attribute yields 0, which stands for "no
// VLAN" throughout, so an explicit 0 is refused rather than confused with it. On failure *p_vid is
// left untouched.
int fdb_vid_parse(struct nlattr *vlan_attr, u16 *p_vid, struct netlink_ext_ack *extack)
{
	u16 vid = 0;
	if (vlan_attr) {
		if (nla_len(vlan_attr) != sizeof(u16)) {
			NL_SET_ERR_MSG(extack, "invalid vlan attribute size");
			return -EINVAL;
		}
		vid = *(u16 *)nla_data(vlan_attr);
		// Accepted ids are 1 to 4094. A value with higher bits set, such as 0x2001 (8193), fails
		// the same upper bound.
		if (!vid || vid >= 4095) {
			NL_SET_ERR_MSG(extack, "invalid vlan id");
			return -EINVAL;
		}
	}
	*p_vid = vid;
	return 0;
}

bool dev_is_bridge_port(const struct net_device *dev) { return dev->priv_flags & IFF_BRIDGE_PORT; }
bool dev_is_bridge(const struct net_device *dev) { return dev->priv_flags & IFF_EBRIDGE; }

} // namespace

// Appends one complete entry message or nothing: a failure after the header is in place cancels
// the message, so entries already in the buffer can still be sent. The notifier and the default
// dump both build their messages here.
int rtnl_fdb_fill_entry(struct sk_buff *skb, struct net_device *dev, const u8 *addr, u16 vid, u32 portid,
			u32 seq, int type, unsigned int flags, int nlflags, u16 ndm_state)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct ndmsg), nlflags);
	if (!nlh)
		return -EMSGSIZE;
	struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
	ndm->ndm_family = AF_BRIDGE;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	// ndm_flags is one byte wide, so only the low eight bits of flags reach the message.
	ndm->ndm_flags = (u8)flags;
	ndm->ndm_type = 0;
	ndm->ndm_ifindex = dev->ifindex;
	ndm->ndm_state = ndm_state;
	if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr))
		goto nla_put_failure;
	// A vid of 0 means no VLAN, and the attribute is then left out instead of being sent as 0.
	if (vid && nla_put(skb, NDA_VLAN, sizeof(u16), &vid))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}
EXPORT_SYMBOL(rtnl_fdb_fill_entry);

// Announces an entry change to the RTNLGRP_NEIGH listeners. There is no return value: when the
// message cannot be built, the error is set on the listeners' sockets so that they learn they
// missed an event.
void rtnl_fdb_notify(struct net_device *dev, const u8 *addr, u16 vid, int type, u16 ndm_state)
{
	struct net *net = dev_net(dev);
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(48, GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = rtnl_fdb_fill_entry(skb, dev, addr, vid, 0, 0, type, NTF_SELF, 0, ndm_state);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	// rtnl_notify takes over the buffer, so only the failed fill above frees it.
	rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// Stores the entry in the device's own address lists. The default dump reports what is in them
// without a VLAN and as permanent, so a request for a VLAN or for another state is refused before
// a list is touched.
int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		     u16 vid, u16 flags)
{
	int err = -EINVAL;
	// A state of 0 counts as unspecified and passes; any other must include NUD_PERMANENT. The
	// delete below is stricter and refuses 0 as well.
	if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
		pr_info("%s: FDB only supports static addresses\n", dev->name);
		return err;
	}
	if (vid) {
		pr_info("%s: vlans aren't supported yet for dev_uc|mc_add()\n", dev->name);
		return err;
	}
	// The choice of list has to match the one in ndo_dflt_fdb_del, or a delete would search the
	// wrong list.
	if (fdb_is_uc(addr))
		err = dev_uc_add_excl(dev, addr);
	else if (is_multicast_ether_addr(addr))
		err = dev_mc_add_excl(dev, addr);
	// Only a request that asked for a new entry minds finding the entry there already.
	if (err == -EEXIST && !(flags & NLM_F_EXCL))
		err = 0;
	return err;
}
EXPORT_SYMBOL(ndo_dflt_fdb_add);

int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		     u16 vid)
{
	int err = -EINVAL;
	if (!(ndm->ndm_state & NUD_PERMANENT)) {
		pr_info("%s: FDB only supports static addresses\n", dev->name);
		return err;
	}
	// The list's own result goes back unchanged, so a failed removal is reported, unlike a
	// repeated add.
	if (fdb_is_uc(addr))
		err = dev_uc_del(dev, addr);
	else if (is_multicast_ether_addr(addr))
		err = dev_mc_del(dev, addr);
	return err;
}
EXPORT_SYMBOL(ndo_dflt_fdb_del);

namespace {

// Writes one message per address and carries the count on in *idx, so that the unicast and
// multicast lists share one numbering. Entries below cb->args[2] went out in an earlier buffer and
// are only counted. With args[2] = 3 and two unicast addresses, those are skipped as 0 and 1, the
// first multicast address as 2, and output starts with the second.
int nlmsg_populate_fdb(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev, int *idx,
		       struct netdev_hw_addr_list *list)
{
	u32 portid = NETLINK_CB(cb->skb).portid;
	u32 seq = cb->nlh->nlmsg_seq;
	struct netdev_hw_addr *ha;
	list_for_each_entry(ha, &list->list, list) {
		if (*idx < cb->args[2])
			goto skip;
		{
			int err = rtnl_fdb_fill_entry(skb, dev, ha->addr, 0, portid, seq, RTM_NEWNEIGH, NTF_SELF,
						      NLM_F_MULTI, NUD_PERMANENT);
			// *idx is left on the entry that did not fit, which is where the next call has to
			// resume.
			if (err < 0)
				return err;
		}
	skip:
		*idx += 1;
	}
	return 0;
}

} // namespace

int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
		      struct net_device *filter_dev, int *idx)
{
	// rtnl_fdb_dump_req carries on after errors other than -EMSGSIZE, so a device of another type
	// simply adds no entries of its own to the dump.
	if (dev->type != ARPHRD_ETHER)
		return -EINVAL;
	// One hold of the address lock covers both walks, so neither list can change between them and
	// the shared count stays consistent within this call.
	netif_addr_lock_bh(dev);
	int err = nlmsg_populate_fdb(skb, cb, dev, idx, &dev->uc);
	if (!err)
		err = nlmsg_populate_fdb(skb, cb, dev, idx, &dev->mc);
	netif_addr_unlock_bh(dev);
	return err;
}
EXPORT_SYMBOL(ndo_dflt_fdb_dump);

namespace {

// What add and delete requests share: the header, the device, the address and the VLAN.
struct fdb_req {
	// Points into the request message, so the flags fdb_change clears through it change in the
	// request itself.
	struct ndmsg *ndm;
	struct nlattr *tb[NDA_MAX + 1];
	// Looked up without taking a reference, so it may be used only while the lock protecting the
	// lookup is held.
	struct net_device *dev;
	// Also points into the request: the payload of NDA_LLADDR, checked to be ETH_ALEN bytes long.
	u8 *addr;
	// 0 when the request names no VLAN.
	u16 vid;
};

// Fills req step by step and stops at the first check that fails, so its fields can be relied on
// only after a return of 0. only_eth is the refusal text for devices that are not Ethernet, the
// one thing that differs between add and delete.
int fdb_req_parse(struct sk_buff *skb, struct nlmsghdr *nlh, struct fdb_req *req, const char *only_eth,
		  struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	if ((int)nlh->nlmsg_len < NDMSG_REQ_LEN) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	int err = nlmsg_parse_deprecated(nlh, sizeof(struct ndmsg), req->tb, NDA_MAX, nda_policy, extack);
	if (err < 0)
		return err;
	req->ndm = (struct ndmsg *)nlmsg_data(nlh);
	if (req->ndm->ndm_ifindex == 0) {
		NL_SET_ERR_MSG(extack, "invalid ifindex");
		return -EINVAL;
	}
	req->dev = __dev_get_by_index(net, req->ndm->ndm_ifindex);
	if (!req->dev) {
		NL_SET_ERR_MSG(extack, "unknown ifindex");
		return -ENODEV;
	}
	// The policy gives NDA_LLADDR only a maximum length of MAX_ADDR_LEN, so the exact Ethernet
	// length has to be checked before addr is read as six bytes.
	if (!req->tb[NDA_LLADDR] || nla_len(req->tb[NDA_LLADDR]) != ETH_ALEN) {
		NL_SET_ERR_MSG(extack, "invalid address");
		return -EINVAL;
	}
	if (req->dev->type != ARPHRD_ETHER) {
		NL_SET_ERR_MSG(extack, only_eth);
		return -EINVAL;
	}
	req->addr = (u8 *)nla_data(req->tb[NDA_LLADDR]);
	return fdb_vid_parse(req->tb[NDA_VLAN], &req->vid, extack);
}

} // namespace

namespace {

// Add and delete take the same road: the master's database for a bridge port when the flags
// say master (or nothing), then the device's own (or the default lists) when they say self.
int fdb_change(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack, bool add)
{
	struct fdb_req req = {};
	int err = fdb_req_parse(skb, nlh, &req,
				add ? "FDB add only supported for Ethernet devices"
				    : "FDB delete only supported for Ethernet devices",
				extack);
	if (err)
		return err;
	struct net_device *dev = req.dev;
	struct ndmsg *ndm = req.ndm;
	// dflt says whether the address lists may stand in for a missing operation. For a master they
	// may not: the defaults act on dev, which is the port, so falling back would put the address
	// into the port's own lists instead of the master's database.
	auto apply = [&](const struct net_device_ops *ops, bool dflt) {
		if (add) {
			if (ops && ops->ndo_fdb_add)
				return ops->ndo_fdb_add(ndm, req.tb, dev, req.addr, req.vid, nlh->nlmsg_flags, extack);
			return dflt ? ndo_dflt_fdb_add(ndm, req.tb, dev, req.addr, req.vid, nlh->nlmsg_flags) : -EOPNOTSUPP;
		}
		if (ops && ops->ndo_fdb_del)
			return ops->ndo_fdb_del(ndm, req.tb, dev, req.addr, req.vid);
		return dflt ? ndo_dflt_fdb_del(ndm, req.tb, dev, req.addr, req.vid) : -EOPNOTSUPP;
	};
	// Remains the result when neither branch below runs. With no flags on a device that is not a
	// bridge port, for example, the first test fails on the device and the second on the missing
	// NTF_SELF.
	err = -EOPNOTSUPP;
	if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && dev_is_bridge_port(dev)) {
		struct net_device *br_dev = netdev_master_upper_dev_get(dev);
		err = apply(br_dev ? br_dev->netdev_ops : nullptr, false);
		// A failure at the master ends the request, so with both flags set the device's own part
		// runs only after the master's has succeeded.
		if (err)
			return err;
		// If the self part fails after this, the flags left in the request name just the part that
		// is still undone.
		ndm->ndm_flags &= ~NTF_MASTER;
	}
	if (ndm->ndm_flags & NTF_SELF) {
		err = apply(dev->netdev_ops, true);
		if (!err) {
			// Only a change to the device's own entries is announced from here, and the message
			// carries NTF_SELF to say so.
			rtnl_fdb_notify(dev, req.addr, req.vid, add ? RTM_NEWNEIGH : RTM_DELNEIGH, ndm->ndm_state);
			ndm->ndm_flags &= ~NTF_SELF;
		}
	}
	return err;
}

} // namespace

int rtnl_fdb_add_req(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	return fdb_change(skb, nlh, extack, true);
}

int rtnl_fdb_del_req(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	// Checked before anything is parsed, so an unprivileged caller learns nothing about the device
	// from the error.
	if (!netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	return fdb_change(skb, nlh, extack, false);
}

// Looks up one entry and sends it to the requester. Without an interface index the request must
// name the bridge in NDA_MASTER; with one, the flags choose between the port's master and the
// device itself. The address lists do not stand in here: a device without ndo_fdb_get gives
// -EOPNOTSUPP.
int rtnl_fdb_get_req(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NDA_MAX + 1];
	struct net_device *dev = nullptr, *br_dev = nullptr;
	const struct net_device_ops *ops = nullptr;
	u8 *addr = nullptr;
	u16 vid = 0;
	int br_idx = 0;

	if ((int)nlh->nlmsg_len < NDMSG_REQ_LEN) {
		NL_SET_ERR_MSG(extack, "Invalid header for fdb get request");
		return -EINVAL;
	}
	struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
	if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_type) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for fdb get request");
		return -EINVAL;
	}
	if (ndm->ndm_flags & ~(NTF_MASTER | NTF_SELF)) {
		NL_SET_ERR_MSG(extack, "Invalid flags in header for fdb get request");
		return -EINVAL;
	}
	int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nda_policy, extack);
	if (err < 0)
		return err;
	for (int i = 0; i <= NDA_MAX; ++i) {
		if (!tb[i])
			continue;
		switch (i) {
		case NDA_MASTER:
			br_idx = (int)*(u32 *)nla_data(tb[i]);
			break;
		case NDA_LLADDR:
			if (nla_len(tb[i]) != ETH_ALEN) {
				NL_SET_ERR_MSG(extack, "Invalid address in fdb get request");
				return -EINVAL;
			}
			addr = (u8 *)nla_data(tb[i]);
			break;
		case NDA_VLAN:
			err = fdb_vid_parse(tb[i], &vid, extack);
			if (err)
				return err;
			break;
		// Accepted but not read here; the operation receives the whole tb and can look at it
		// there.
		case NDA_VNI:
			break;
		default:
			NL_SET_ERR_MSG(extack, "Unsupported attribute in fdb get request");
			return -EINVAL;
		}
	}
	if (!addr) {
		NL_SET_ERR_MSG(extack, "Missing lookup address for fdb get request");
		return -EINVAL;
	}
	if (ndm->ndm_ifindex == 0) {
		if (!br_idx) {
			NL_SET_ERR_MSG(extack, "No device specified");
			return -ENODEV;
		}
		br_dev = __dev_get_by_index(net, br_idx);
		if (!br_dev) {
			NL_SET_ERR_MSG(extack, "Invalid master ifindex");
			return -EINVAL;
		}
		ops = br_dev->netdev_ops;
	} else {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (!dev) {
			NL_SET_ERR_MSG(extack, "Unknown device ifindex");
			return -ENODEV;
		}
		// The index together with the flags already settles which database is searched, so a
		// separate master is refused even if it is the right one.
		if (br_idx) {
			NL_SET_ERR_MSG(extack, "Master and device are mutually exclusive");
			return -EINVAL;
		}
		// Flags of 0 mean the master, as in fdb_change. NTF_MASTER also wins when both bits are
		// set, because only one database can answer; the else branch is reached by NTF_SELF alone.
		if (!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) {
			if (!dev_is_bridge_port(dev)) {
				NL_SET_ERR_MSG(extack, "Device is not a bridge port");
				return -EINVAL;
			}
			br_dev = netdev_master_upper_dev_get(dev);
			if (!br_dev) {
				NL_SET_ERR_MSG(extack, "Master of device not found");
				return -EINVAL;
			}
			ops = br_dev->netdev_ops;
		} else {
			if (!(ndm->ndm_flags & NTF_SELF)) {
				NL_SET_ERR_MSG(extack, "Missing NTF_SELF");
				return -EINVAL;
			}
			ops = dev->netdev_ops;
		}
	}
	if (!br_dev && !dev) {
		NL_SET_ERR_MSG(extack, "No device specified");
		return -ENODEV;
	}
	if (!ops || !ops->ndo_fdb_get) {
		NL_SET_ERR_MSG(extack, "Fdb get operation not supported by device");
		return -EOPNOTSUPP;
	}
	struct sk_buff *reply = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!reply)
		return -ENOBUFS;
	// The operation is given the device whose database is searched, so a request that named a port
	// passes its bridge from here on.
	if (br_dev)
		dev = br_dev;
	err = ops->ndo_fdb_get(reply, tb, dev, addr, vid, NETLINK_CB(skb).portid, nlh->nlmsg_seq, extack);
	if (err)
		goto out;
	// rtnl_unicast takes over the reply whether or not it can be delivered, so only a failed
	// lookup frees it.
	return rtnl_unicast(reply, net, NETLINK_CB(skb).portid);
out:
	kfree_skb(reply);
	return err;
}

namespace {

// Reads the bridge and port filters of a request from a strictly checked socket. The dump passes
// both in as 0, and a *br_idx the request does not set stays 0, meaning no filter. An NDA_IFINDEX
// attribute overrides the index in the header.
int fdb_dump_strict_check(const struct nlmsghdr *nlh, int *br_idx, int *brport_idx,
			  struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NDA_MAX + 1];
	if ((int)nlh->nlmsg_len < NDMSG_REQ_LEN) {
		NL_SET_ERR_MSG(extack, "Invalid header for fdb dump request");
		return -EINVAL;
	}
	const struct ndmsg *ndm = (const struct ndmsg *)nlmsg_data(nlh);
	if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_flags || ndm->ndm_type) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for fdb dump request");
		return -EINVAL;
	}
	// No policy is passed, so the parser checks no payload lengths and each case below must do so
	// before reading its u32.
	int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nullptr, extack);
	if (err < 0)
		return err;
	*brport_idx = ndm->ndm_ifindex;
	for (int i = 0; i <= NDA_MAX; ++i) {
		if (!tb[i])
			continue;
		switch (i) {
		case NDA_IFINDEX:
			if (nla_len(tb[i]) != sizeof(u32)) {
				NL_SET_ERR_MSG(extack, "Invalid IFINDEX attribute in fdb dump request");
				return -EINVAL;
			}
			*brport_idx = (int)*(u32 *)nla_data(tb[NDA_IFINDEX]);
			break;
		case NDA_MASTER:
			if (nla_len(tb[i]) != sizeof(u32)) {
				NL_SET_ERR_MSG(extack, "Invalid MASTER attribute in fdb dump request");
				return -EINVAL;
			}
			*br_idx = (int)*(u32 *)nla_data(tb[NDA_MASTER]);
			break;
		default:
			NL_SET_ERR_MSG(extack, "Unsupported attribute in fdb dump request");
			return -EINVAL;
		}
	}
	return 0;
}

// Reads the same two filters from requests that may carry an ifinfomsg instead of an ndmsg, told
// apart by length. Totals of 28 and 28 + 8 = 36 bytes are the ndmsg forms and leave both filters
// at 0, while a bare ifinfomsg makes 16 + 16 = 32 and goes on to the parser.
int fdb_dump_lenient_check(const struct nlmsghdr *nlh, int *br_idx, int *brport_idx,
			   struct netlink_ext_ack *extack)
{
	struct nlattr *tb[IFLA_MAX + 1];
	// Old requests: a bare neighbour header, or one with a padding attribute.
	if (nlh->nlmsg_len == (u32)NDMSG_REQ_LEN || nlh->nlmsg_len == (u32)NDMSG_REQ_LEN + 8)
		return 0;
	if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg)) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	int err = nlmsg_parse_deprecated(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy, extack);
	if (err < 0)
		return -EINVAL;
	const struct ifinfomsg *ifm = (const struct ifinfomsg *)nlmsg_data(nlh);
	*brport_idx = ifm->ifi_index;
	if (tb[IFLA_MASTER])
		*br_idx = (int)*(u32 *)nla_data(tb[IFLA_MASTER]);
	return 0;
}

} // namespace

// Walks the namespace's device hash and, for each device that passes the filters, writes first the
// entries its master's database holds for it and then its own. cb->args keeps the bucket, the
// device within it and the entry within that device from one call to the next.
int rtnl_fdb_dump_req(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_device *dev;
	struct net_device *br_dev = nullptr;
	const struct net_device_ops *ops = nullptr;
	const struct net_device_ops *cops = nullptr;
	struct net *net = sock_net(skb->sk);
	int brport_idx = 0, br_idx = 0;
	int h, s_h;
	int idx = 0, s_idx;
	int err = 0;
	int fidx = 0;

	if (cb->strict_check)
		err = fdb_dump_strict_check(cb->nlh, &br_idx, &brport_idx, cb->extack);
	else
		err = fdb_dump_lenient_check(cb->nlh, &br_idx, &brport_idx, cb->extack);
	if (err < 0)
		return err;
	if (br_idx) {
		br_dev = __dev_get_by_index(net, br_idx);
		if (!br_dev)
			return -ENODEV;
		ops = br_dev->netdev_ops;
	}
	s_h = (int)cb->args[0];
	s_idx = (int)cb->args[1];
	// s_idx applies only to the bucket where the last call stopped: with 3 and 2 saved, bucket 3
	// skips its devices 0 and 1, and bucket 4 starts at 0 again.
	for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
		idx = 0;
		struct hlist_head *head = &net->dev_index_head[h];
		hlist_for_each_entry(dev, head, index_hlist) {
			// Filtered devices are passed over without raising idx. The filters come from the same
			// request on each call, so the saved position still matches as long as the devices
			// have not changed.
			if (brport_idx && dev->ifindex != brport_idx)
				continue;
			if (!br_idx) {
				if (dev_is_bridge_port(dev)) {
					struct net_device *m = netdev_master_upper_dev_get(dev);
					cops = m ? m->netdev_ops : nullptr;
				}
			} else {
				if (dev != br_dev && !dev_is_bridge_port(dev))
					continue;
				// The chosen bridge passes because it is a bridge, and its ports because it is
				// their master. A plain port of another bridge is neither and is skipped.
				if (br_dev != netdev_master_upper_dev_get(dev) && !dev_is_bridge(dev))
					continue;
				cops = ops;
			}
			if (idx < s_idx)
				goto cont;
			if (dev_is_bridge_port(dev)) {
				if (cops && cops->ndo_fdb_dump) {
					// fidx runs on through the master's dump and the device's own, so the single
					// number saved in args[2] tells how far both have got.
					err = cops->ndo_fdb_dump(skb, cb, br_dev ? br_dev : netdev_master_upper_dev_get(dev),
								 dev, &fidx);
					// Only a full buffer stops the walk. Any other error costs the entries of this
					// step and the dump goes on.
					if (err == -EMSGSIZE)
						goto out;
				}
			}
			if (dev->netdev_ops->ndo_fdb_dump)
				err = dev->netdev_ops->ndo_fdb_dump(skb, cb, dev, nullptr, &fidx);
			else
				err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, &fidx);
			if (err == -EMSGSIZE)
				goto out;
			cops = nullptr;
			// The entry position counts within one device.
			cb->args[2] = 0;
			fidx = 0;
		cont:
			idx++;
		}
	}
out:
	// When the buffer is full, h and idx still name the device being dumped, so the next call
	// takes it up again at entry fidx. After a complete walk h equals NETDEV_HASHENTRIES, the next
	// call writes nothing, and its length of 0 ends the dump.
	cb->args[0] = h;
	cb->args[1] = idx;
	cb->args[2] = fidx;
	return (int)skb->len;
}

// Bridge-port link messages.

int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u16 mode, u32 flags,
			    u32 mask, int nlflags, u32 filter_mask,
			    int (*vlan_fill)(struct sk_buff *skb, struct net_device *dev, u32 filter_mask))
{
	// Null for a device without a master, in which case IFLA_MASTER is left out below.
	struct net_device *br_dev = netdev_master_upper_dev_get(dev);
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(struct ifinfomsg), nlflags);
	if (!nlh)
		return -EMSGSIZE;
	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	ifm->ifi_family = AF_BRIDGE;
	ifm->__ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = 0;
	struct nlattr *br_afspec, *protinfo;
	// Each optional attribute is guarded by its own condition, so a missing master, an address
	// length of 0 or a device that is its own link just omits it. Only a put that fails leads to
	// the cancel.
	if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
	    nla_put_u8(skb, IFLA_OPERSTATE, rtnl_link_operstate(dev)) ||
	    (br_dev && nla_put_u32(skb, IFLA_MASTER, (u32)br_dev->ifindex)) ||
	    (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
	    (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev))))
		goto nla_put_failure;
	br_afspec = nla_nest_start_noflag(skb, IFLA_AF_SPEC);
	if (!br_afspec)
		goto nla_put_failure;
	if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF)) {
		nla_nest_cancel(skb, br_afspec);
		goto nla_put_failure;
	}
	// BRIDGE_MODE_UNDEF lets a caller without a mode leave the attribute out.
	if (mode != BRIDGE_MODE_UNDEF && nla_put_u16(skb, IFLA_BRIDGE_MODE, mode)) {
		nla_nest_cancel(skb, br_afspec);
		goto nla_put_failure;
	}
	// vlan_fill writes inside the IFLA_AF_SPEC nest, so it has to run before the nest is closed.
	// Any non-zero result from it drops the whole message and reaches the caller as -EMSGSIZE,
	// whatever the callback's own code was.
	if (vlan_fill && vlan_fill(skb, dev, filter_mask)) {
		nla_nest_cancel(skb, br_afspec);
		goto nla_put_failure;
	}
	nla_nest_end(skb, br_afspec);
	// nla_nest_start marks the attribute with NLA_F_NESTED, which the _noflag call used for
	// IFLA_AF_SPEC does not, so the two nests carry different type fields.
	protinfo = nla_nest_start(skb, IFLA_PROTINFO);
	if (!protinfo)
		goto nla_put_failure;
	{
		struct {
			int attr;
			u32 bit;
		} const port_bits[] = {
			{IFLA_BRPORT_MODE, 1U << 0},	       {IFLA_BRPORT_GUARD, 1U << 1},
			{IFLA_BRPORT_FAST_LEAVE, 1U << 3},     {IFLA_BRPORT_PROTECT, 1U << 2},
			{IFLA_BRPORT_LEARNING, 1U << 4},       {IFLA_BRPORT_LEARNING_SYNC, 1U << 6},
			{IFLA_BRPORT_UNICAST_FLOOD, 1U << 5}, {IFLA_BRPORT_PROXYARP, 1U << 7},
		};
		// mask selects the settings to report and flags holds their values; a bit outside mask
		// sends no attribute rather than a 0. With mask 0x3 and flags 0x1, IFLA_BRPORT_MODE goes
		// out as 1, IFLA_BRPORT_GUARD as 0, and the other six not at all.
		for (const auto &pb : port_bits) {
			if ((mask & pb.bit) && nla_put_u8(skb, pb.attr, !!(flags & pb.bit))) {
				nla_nest_cancel(skb, protinfo);
				goto nla_put_failure;
			}
		}
	}
	nla_nest_end(skb, protinfo);
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}
EXPORT_SYMBOL_GPL(ndo_dflt_bridge_getlink);

namespace {

// Validates a bridge link dump and extracts its one filter, IFLA_EXT_MASK. Strict requests must
// leave the tested header fields at 0 and may carry no other attribute. Without the attribute
// *filter_mask is not written, so the caller's 0 stands.
int bridge_dump_check(const struct nlmsghdr *nlh, bool strict_check, u32 *filter_mask,
		      struct netlink_ext_ack *extack)
{
	struct nlattr *tb[IFLA_MAX + 1];
	if (strict_check) {
		if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg)) {
			NL_SET_ERR_MSG(extack, "Invalid header for bridge link dump");
			return -EINVAL;
		}
		const struct ifinfomsg *ifm = (const struct ifinfomsg *)nlmsg_data(nlh);
		if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change || ifm->ifi_index) {
			NL_SET_ERR_MSG(extack, "Invalid values in header for bridge link dump request");
			return -EINVAL;
		}
		int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy,
							extack);
		if (err < 0)
			return err;
		for (int i = 0; i <= IFLA_MAX; ++i) {
			if (!tb[i])
				continue;
			if (i != IFLA_EXT_MASK) {
				NL_SET_ERR_MSG(extack, "Unsupported attribute in bridge link dump request");
				return -EINVAL;
			}
			*filter_mask = *(u32 *)nla_data(tb[i]);
		}
		return 0;
	}
	if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg)) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	// Old programs send what they like after the header: a parse failure filters nothing.
	if (nlmsg_parse_deprecated(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy, nullptr) >= 0 &&
	    tb[IFLA_EXT_MASK])
		*filter_mask = *(u32 *)nla_data(tb[IFLA_EXT_MASK]);
	return 0;
}

} // namespace

// Dumps what the drivers report for each link. The saved position in args[0] counts driver calls
// rather than devices, because one device can be described by its master and by itself.
int rtnl_bridge_port_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	u32 portid = NETLINK_CB(cb->skb).portid;
	u32 seq = cb->nlh->nlmsg_seq;
	u32 filter_mask = 0;
	int idx = 0;
	int err = bridge_dump_check(cb->nlh, cb->strict_check, &filter_mask, cb->extack);
	if (err < 0 && cb->strict_check)
		return err;
	if (err < 0)
		return err;
	struct net_device *dev;
	// The list is walked under RCU, hence the _rcu master lookup. The drivers' operations run
	// inside this read section and so must not sleep.
	rcu_read_lock();
	list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
		const struct net_device_ops *ops = dev->netdev_ops;
		struct net_device *br_dev = netdev_master_upper_dev_get_rcu(dev);
		// A port whose master and own driver both have the operation takes two positions, say 0
		// and 1. If the second does not fit, args[0] becomes 1 and the next call skips the
		// master's message but repeats the device's own.
		if (br_dev && br_dev->netdev_ops->ndo_bridge_getlink) {
			if (idx >= cb->args[0]) {
				err = br_dev->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask,
									    NLM_F_MULTI);
				// -EOPNOTSUPP only means there is nothing to report, and it still uses up a
				// position. On other errors the messages already in the buffer are sent and this
				// position is tried again in the next one; if the buffer is empty, trying again
				// would not help and the error is returned.
				if (err < 0 && err != -EOPNOTSUPP) {
					if (likely(skb->len))
						break;
					goto out_err;
				}
			}
			idx++;
		}
		if (ops->ndo_bridge_getlink) {
			if (idx >= cb->args[0]) {
				err = ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
				if (err < 0 && err != -EOPNOTSUPP) {
					if (likely(skb->len))
						break;
					goto out_err;
				}
			}
			idx++;
		}
	}
	err = (int)skb->len;
out_err:
	rcu_read_unlock();
	cb->args[0] = idx;
	return err;
}

namespace {

// Announces the device's own bridge settings to the RTNLGRP_LINK listeners after a change. A
// device that cannot describe itself sends nothing and counts as success; a failure is set on the
// listeners' sockets as well as returned.
int rtnl_bridge_notify(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	int err = 0;
	if (!dev->netdev_ops->ndo_bridge_getlink)
		return 0;
	struct sk_buff *skb = nlmsg_new(152, GFP_ATOMIC);
	if (!skb) {
		err = -ENOMEM;
		goto errout;
	}
	err = dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0, 0);
	if (err < 0)
		goto errout;
	// A bridge device itself writes nothing.
	if (!skb->len) {
		kfree_skb(skb);
		return 0;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
	return 0;
errout:
	// -EMSGSIZE means the driver wrote more than the fixed buffer size above allows for, so that
	// size must grow along with what the drivers report.
	WARN_ON(err == -EMSGSIZE);
	kfree_skb(skb);
	if (err)
		rtnl_set_sk_err(net, RTNLGRP_LINK, err);
	return err;
}

// Set and delete route to the master, the device itself, or both, by the flags of the
// request's IFLA_BRIDGE_FLAGS.
int rtnl_bridge_port_change(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack, bool set)
{
	if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg))
		return -EINVAL;
	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_family != AF_BRIDGE)
		return -EPFNOSUPPORT;
	struct net *net = sock_net(skb->sk);
	struct net_device *dev = __dev_get_by_index(net, ifm->ifi_index);
	if (!dev) {
		NL_SET_ERR_MSG(extack, "unknown ifindex");
		return -ENODEV;
	}
	// The attribute is searched for in place and without a policy, so the length of the flags
	// inside it has to be checked by hand below.
	struct nlattr *br_spec = nla_find(nlmsg_attrdata(nlh, sizeof(struct ifinfomsg)),
					  nlmsg_attrlen(nlh, sizeof(struct ifinfomsg)), IFLA_AF_SPEC);
	struct nlattr *br_flags_attr = nullptr;
	u16 flags = 0;
	if (br_spec) {
		const struct nlattr *attr;
		int rem;
		nla_for_each_nested(attr, br_spec, rem)
		{
			if (nla_type(attr) == IFLA_BRIDGE_FLAGS) {
				if (nla_len(attr) < (int)sizeof(flags))
					return -EINVAL;
				// The request is the handler's to rewrite: what is left goes back into it.
				br_flags_attr = (struct nlattr *)attr;
				flags = *(u16 *)nla_data(attr);
				break;
			}
		}
	}
	// Remains the result when nothing handles the request: a master without the operation, or
	// flags with neither bit set.
	int err = -EOPNOTSUPP;
	bool have_flags = br_flags_attr != nullptr;
	// A request without the flags attribute leaves flags at 0 and goes to the master alone, since
	// the self branch needs its bit set.
	if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
		struct net_device *br_dev = netdev_master_upper_dev_get(dev);
		if (!br_dev)
			return -EOPNOTSUPP;
		if (set && br_dev->netdev_ops->ndo_bridge_setlink)
			err = br_dev->netdev_ops->ndo_bridge_setlink(dev, nlh, flags, extack);
		else if (!set && br_dev->netdev_ops->ndo_bridge_dellink)
			err = br_dev->netdev_ops->ndo_bridge_dellink(dev, nlh, flags);
		if (err)
			goto out;
		flags &= ~BRIDGE_FLAGS_MASTER;
	}
	// err may be 0 from the master by now, so a missing operation has to set -EOPNOTSUPP anew.
	if (flags & BRIDGE_FLAGS_SELF) {
		if (set && dev->netdev_ops->ndo_bridge_setlink)
			err = dev->netdev_ops->ndo_bridge_setlink(dev, nlh, flags, extack);
		else if (!set && dev->netdev_ops->ndo_bridge_dellink)
			err = dev->netdev_ops->ndo_bridge_dellink(dev, nlh, flags);
		else
			err = -EOPNOTSUPP;
		if (!err) {
			// Cleared before the notification, so if announcing fails the caller gets that error
			// while the flags still show the change as made.
			flags &= ~BRIDGE_FLAGS_SELF;
			err = rtnl_bridge_notify(dev);
		}
	}
	// With master and self both asked for and only the master done, the self bit is what gets
	// written back. A failure at the master jumps past this and leaves the attribute as it came.
	if (have_flags)
		memcpy(nla_data(br_flags_attr), &flags, sizeof(flags));
out:
	return err;
}

} // namespace

int rtnl_bridge_port_set(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	return rtnl_bridge_port_change(skb, nlh, extack, true);
}

int rtnl_bridge_port_del(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	return rtnl_bridge_port_change(skb, nlh, extack, false);
}

// Statistics messages.

namespace {

// Five bits, one for each attribute rtnl_stats_fill_msg can fill; a new attribute there needs its
// bit here.
constexpr u32 STATS_VALID_MASK = 0x1f;

// An attribute is wanted when its bit is in mask and, if idxattr is not 0, when it is the one
// named there. Once the named attribute has been filled idxattr goes back to 0, so the ones after
// it pass again within the same message.
bool stats_attr_valid(u32 mask, int attrid, int idxattr)
{
	return (mask & IFLA_STATS_FILTER_BIT(attrid)) && (!idxattr || idxattr == attrid);
}

// One extended-statistics nest filled by a kind's operations (the device's own or its
// master's); the attribute stays recorded while it is being filled, so a dump can resume in it.
int rtnl_fill_linkxstats(struct sk_buff *skb, struct net_device *dev, const struct rtnl_link_ops *ops, int attrid,
			 int *idxattr, int *prividx)
{
	// A device kind without extended statistics adds no attribute, and that is no failure.
	if (!ops || !ops->fill_linkxstats)
		return 0;
	*idxattr = attrid;
	struct nlattr *attr = nla_nest_start_noflag(skb, attrid);
	if (!attr)
		return -EMSGSIZE;
	int err = ops->fill_linkxstats(skb, dev, prividx, attrid);
	nla_nest_end(skb, attr);
	if (err)
		return err;
	*idxattr = 0;
	return 0;
}

// Builds one statistics message, trying the attributes in the fixed order below. idxattr and
// prividx belong to the caller: both start at 0 for a get, and a dump passes in the values it
// saved. Every failure, including one from a driver, comes back as -EMSGSIZE.
int rtnl_stats_fill_msg(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq, u32 change,
			unsigned int flags, u32 filter_mask, int *idxattr, int *prividx)
{
	// The lookup of the master further down requires the RTNL lock, so the whole fill does.
	ASSERT_RTNL();
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct if_stats_msg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	struct if_stats_msg *ifsm = (struct if_stats_msg *)nlmsg_data(nlh);
	ifsm->family = PF_UNSPEC;
	ifsm->pad1 = 0;
	ifsm->pad2 = 0;
	ifsm->ifindex = (u32)dev->ifindex;
	ifsm->filter_mask = filter_mask;
	int s_prividx = *prividx;
	int err;

	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_64, *idxattr)) {
		struct nlattr *attr =
			nla_reserve_64bit(skb, IFLA_STATS_LINK_64, sizeof(struct rtnl_link_stats64), IFLA_STATS_UNSPEC);
		if (!attr)
			goto nla_put_failure;
		// Attributes are only 4-byte aligned: the counters are gathered aside.
		struct rtnl_link_stats64 sp = {};
		dev_get_stats(dev, &sp);
		memcpy(nla_data(attr), &sp, sizeof(sp));
	}
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS, *idxattr) &&
	    rtnl_fill_linkxstats(skb, dev, dev->rtnl_link_ops, IFLA_STATS_LINK_XSTATS, idxattr, prividx))
		goto nla_put_failure;
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS_SLAVE, *idxattr)) {
		// Here the master's kind describes its port. Without a master the operations are null and
		// the attribute is left out.
		struct net_device *master = netdev_master_upper_dev_get(dev);
		if (rtnl_fill_linkxstats(skb, dev, master ? master->rtnl_link_ops : nullptr,
					 IFLA_STATS_LINK_XSTATS_SLAVE, idxattr, prividx))
			goto nla_put_failure;
	}
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, *idxattr)) {
		*idxattr = IFLA_STATS_LINK_OFFLOAD_XSTATS;
		struct nlattr *attr = nla_nest_start_noflag(skb, IFLA_STATS_LINK_OFFLOAD_XSTATS);
		if (!attr)
			goto nla_put_failure;
		const struct net_device_ops *ops = dev->netdev_ops;
		bool filled = false;
		// Both operations must exist and the driver must confirm that it has these counters before
		// they are asked for.
		if (ops && ops->ndo_has_offload_stats && ops->ndo_get_offload_stats &&
		    ops->ndo_has_offload_stats(dev, IFLA_OFFLOAD_XSTATS_CPU_HIT)) {
			struct nlattr *hit = nla_reserve_64bit(skb, IFLA_OFFLOAD_XSTATS_CPU_HIT,
								sizeof(struct rtnl_link_stats64), IFLA_OFFLOAD_XSTATS_UNSPEC);
			if (!hit) {
				nla_nest_cancel(skb, attr);
				goto nla_put_failure;
			}
			struct rtnl_link_stats64 hits = {};
			err = ops->ndo_get_offload_stats(IFLA_OFFLOAD_XSTATS_CPU_HIT, dev, &hits);
			memcpy(nla_data(hit), &hits, sizeof(hits));
			if (err) {
				nla_nest_cancel(skb, attr);
				goto nla_put_failure;
			}
			filled = true;
		}
		// A nest that received no counters is taken out again, so a reader does not meet an empty
		// one.
		if (filled)
			nla_nest_end(skb, attr);
		else
			nla_nest_cancel(skb, attr);
		*idxattr = 0;
	}
	if (stats_attr_valid(filter_mask, IFLA_STATS_AF_SPEC, *idxattr)) {
		*idxattr = IFLA_STATS_AF_SPEC;
		struct nlattr *attr = nla_nest_start_noflag(skb, IFLA_STATS_AF_SPEC);
		if (!attr)
			goto nla_put_failure;
		const struct rtnl_af_ops *af_ops;
		// RCU keeps the registered families in place during the walk. Each jump out of the loop
		// must leave the read section first, as the failure label does not.
		rcu_read_lock();
		list_for_each_entry_rcu(af_ops, &rtnl_af_ops_list, list) {
			if (!af_ops->fill_stats_af)
				continue;
			struct nlattr *af = nla_nest_start_noflag(skb, af_ops->family);
			if (!af) {
				rcu_read_unlock();
				goto nla_put_failure;
			}
			err = af_ops->fill_stats_af(skb, dev);
			// -ENODATA means the family has nothing for this device: only its own nest is dropped
			// and the walk goes on. The outer nest stays in the message even if no family wrote
			// anything.
			if (err == -ENODATA) {
				nla_nest_cancel(skb, af);
			} else if (err < 0) {
				rcu_read_unlock();
				goto nla_put_failure;
			} else {
				nla_nest_end(skb, af);
			}
		}
		rcu_read_unlock();
		nla_nest_end(skb, attr);
		*idxattr = 0;
	}
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	// A dump resumes inside the attribute it stopped in only when the driver moved on.
	if (!*idxattr || s_prividx == *prividx)
		*idxattr = 0;
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Estimates the room a message with this mask needs, testing the same attributes as
// rtnl_stats_fill_msg. The two must change together, because rtnl_stats_get allocates by this
// figure. idxattr is passed as 0 so that every requested attribute counts.
size_t if_nlmsg_stats_size(const struct net_device *dev, u32 filter_mask)
{
	size_t size = 12;
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_64, 0))
		size += 200;
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS, 0)) {
		const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
		if (ops && ops->get_linkxstats_size)
			size += (size_t)nla_total_size((int)ops->get_linkxstats_size(dev, IFLA_STATS_LINK_XSTATS));
		else
			size += 4;
	}
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS_SLAVE, 0)) {
		struct net_device *master = netdev_master_upper_dev_get((struct net_device *)dev);
		const struct rtnl_link_ops *ops = master ? master->rtnl_link_ops : nullptr;
		if (ops && ops->get_linkxstats_size)
			size += (size_t)nla_total_size((int)ops->get_linkxstats_size(dev, IFLA_STATS_LINK_XSTATS_SLAVE));
		else
			size += 4;
	}
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, 0))
		size += 4 + (size_t)nla_total_size_64bit(sizeof(struct rtnl_link_stats64));
	if (stats_attr_valid(filter_mask, IFLA_STATS_AF_SPEC, 0)) {
		size += 4;
		const struct rtnl_af_ops *af_ops;
		rcu_read_lock();
		list_for_each_entry_rcu(af_ops, &rtnl_af_ops_list, list) {
			if (af_ops->get_stats_af_size)
				size += (size_t)nla_total_size((int)af_ops->get_stats_af_size(dev));
		}
		rcu_read_unlock();
	}
	return size;
}

// Shared by get and dump. The header length is always checked, since both go on to read the
// if_stats_msg; the remaining checks apply only to strictly checked sockets, so programs that
// leave stray bytes in the header still get an answer.
int rtnl_stats_check(const struct nlmsghdr *nlh, bool is_dump, bool strict_check,
		     struct netlink_ext_ack *extack)
{
	if (nlmsg_len(nlh) < (int)sizeof(struct if_stats_msg)) {
		NL_SET_ERR_MSG(extack, "Invalid header for stats dump");
		return -EINVAL;
	}
	if (!strict_check)
		return 0;
	const struct if_stats_msg *ifsm = (const struct if_stats_msg *)nlmsg_data(nlh);
	// The index is the get's key; a dump must leave it clear.
	if (ifsm->pad1 || ifsm->pad2 || (is_dump && ifsm->ifindex)) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for stats dump request");
		return -EINVAL;
	}
	if (nlmsg_attrlen(nlh, sizeof(*ifsm))) {
		NL_SET_ERR_MSG(extack, "Invalid attributes after stats header");
		return -EINVAL;
	}
	// Unknown bits are an error only here. On the lenient path the callers mask them off instead.
	if (ifsm->filter_mask >= IFLA_STATS_FILTER_BIT(IFLA_STATS_MAX + 1)) {
		NL_SET_ERR_MSG(extack, "Invalid stats requested through filter mask");
		return -EINVAL;
	}
	return 0;
}

} // namespace

int rtnl_stats_get(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	int idxattr = 0, prividx = 0;
	int err = rtnl_stats_check(nlh, false, netlink_strict_get_check(skb), extack);
	if (err)
		return err;
	struct if_stats_msg *ifsm = (struct if_stats_msg *)nlmsg_data(nlh);
	if (!ifsm->ifindex)
		return -EINVAL;
	struct net_device *dev = __dev_get_by_index(net, (int)ifsm->ifindex);
	if (!dev)
		return -ENODEV;
	// Tested before the unknown bits are removed. On the lenient path a mask of 0x20 passes,
	// becomes 0x20 & 0x1f = 0, and the reply is a header without statistics; the dump masks first
	// and refuses the same value.
	u32 filter_mask = ifsm->filter_mask;
	if (!filter_mask)
		return -EINVAL;
	// Bits past the known attributes ask for nothing.
	filter_mask &= STATS_VALID_MASK;
	struct sk_buff *nskb = nlmsg_new(if_nlmsg_stats_size(dev, filter_mask), GFP_KERNEL);
	if (!nskb)
		return -ENOBUFS;
	err = rtnl_stats_fill_msg(nskb, dev, RTM_NEWSTATS, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0,
				  ifsm->filter_mask & STATS_VALID_MASK, &idxattr, &prividx);
	// The buffer was sized for this same mask, so a failure points to an estimate that is too
	// small or to an operation that failed, since the fill returns one code for both.
	if (err) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
		return err;
	}
	return rtnl_unicast(nskb, net, NETLINK_CB(skb).portid);
}

// Writes one message per device of the namespace. args[0] and args[1] keep the bucket and the
// device within it; args[2] and args[3] keep the attribute and the driver's position that
// rtnl_stats_fill_msg reads and updates.
int rtnl_stats_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	int h, s_h, err, s_idx, s_idxattr, s_prividx;
	struct net *net = sock_net(skb->sk);
	unsigned int flags = NLM_F_MULTI;
	int idx = 0;
	s_h = (int)cb->args[0];
	s_idx = (int)cb->args[1];
	s_idxattr = (int)cb->args[2];
	s_prividx = (int)cb->args[3];
	// Set before the walk so that nl_dump_check_consistent can compare it with the previous call's
	// value and mark the messages with NLM_F_DUMP_INTR when devices changed between buffers.
	cb->seq = net->dev_base_seq;
	err = rtnl_stats_check(cb->nlh, true, cb->strict_check, extack);
	if (err)
		return err;
	struct if_stats_msg *ifsm = (struct if_stats_msg *)nlmsg_data(cb->nlh);
	u32 filter_mask = ifsm->filter_mask & STATS_VALID_MASK;
	if (!filter_mask) {
		NL_SET_ERR_MSG(extack, "Filter mask must be set for stats dump");
		return -EINVAL;
	}
	for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
		idx = 0;
		struct hlist_head *head = &net->dev_index_head[h];
		struct net_device *dev;
		hlist_for_each_entry(dev, head, index_hlist) {
			// Skipped devices still raise idx at the label below, so idx is always the position
			// within the bucket that can be saved.
			if (idx < s_idx)
				goto cont;
			err = rtnl_stats_fill_msg(skb, dev, RTM_NEWSTATS, NETLINK_CB(cb->skb).portid,
						  cb->nlh->nlmsg_seq, 0, flags, filter_mask, &s_idxattr, &s_prividx);
			// A message that does not fit waits for the next buffer.
			WARN_ON(err == -EMSGSIZE && !skb->len && s_idxattr == 0);
			if (err)
				goto out;
			// Both positions belong to a single device, so the next one starts again from its
			// first attribute.
			s_prividx = 0;
			s_idxattr = 0;
			nl_dump_check_consistent(cb, nlmsg_hdr(skb));
		cont:
			idx++;
		}
	}
out:
	cb->args[3] = s_prividx;
	cb->args[2] = s_idxattr;
	cb->args[1] = idx;
	cb->args[0] = h;
	// A fill that failed is not reported as an error; the length of what was written is returned,
	// and a call that writes nothing ends the dump.
	return (int)skb->len;
}
