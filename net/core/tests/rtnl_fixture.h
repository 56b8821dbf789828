// Host tests of the routing netlink family: requests from a program's socket in the test's
// namespace through the real routing socket, their acknowledgements with the extended texts,
// listeners of the link group in any namespace, and a link kind of the tests' own ("tkind")
// with its own attribute, change and fill operations, slave operations, a link namespace and
// a driver whose virtual functions, ports and bridge operations answer from a script.
#pragma once

#include "../../netlink/tests/netlink_fixture.h"
#include "../rtnetlink_internal.h"

#include <string>
#include <vector>

#include <ombri/device/bus.h>
#include <ombri/dummy_netdev.h>
#include <ombri/etherdevice.h>
#include <ombri/net.h>
#include <ombri/netdevice.h>
#include <ombri/rtnetlink.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/if_arp.h>
#include <uapi/ombri/neighbour.h>

namespace rtnl_test {

using namespace nl_test;

// What came back for one request: the error of its acknowledgement (0 for a plain ack),
// its extended text, and every other message.
struct reply {
	int err = 1; // no acknowledgement seen
	std::string text;
	std::vector<message> msgs;
};

struct client {
	user_memory &um;
	long fd;
	u32 seq = 1;
	explicit client(user_memory &um_, bool strict = false, u32 groups = 0) : um(um_)
	{
		fd = nl_socket(NETLINK_ROUTE);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(nl_bind(um, (int)fd, 0, groups), 0);
		EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_EXT_ACK, 1), 0);
		EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_CAP_ACK, 1), 0);
		if (strict)
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, 1), 0);
	}
	~client() { sys_close((unsigned int)fd); }
	reply send(const std::vector<u8> &bytes)
	{
		reply r;
		for (auto &m : exchange(um, (int)fd, bytes)) {
			if (m.h.nlmsg_type == NLMSG_ERROR) {
				EXPECT_GE(m.payload.size(), 20u) << "an acknowledgement holds its error and header";
				if (m.payload.size() < 20)
					continue;
				r.err = m.error();
				// With the request capped: the error, the request's header, then the texts.
				r.text = as_str(attrs_of(m.payload, 4 + 16)[NLMSGERR_ATTR_MSG]);
			} else if (m.h.nlmsg_type == NLMSG_DONE) {
				EXPECT_GE(m.payload.size(), 4u) << "the end of a dump holds its status";
				if (m.payload.size() < 4)
					continue;
				memcpy(&r.err, m.payload.data(), 4);
				r.text = as_str(attrs_of(m.payload, 4)[NLMSGERR_ATTR_MSG]);
			} else {
				r.msgs.push_back(m);
			}
		}
		return r;
	}
	// A link request: the header, then what `fill` adds.
	reply link(u16 type, u16 flags, struct ifinfomsg ifm, std::function<void(msg_builder &)> fill = nullptr)
	{
		msg_builder m;
		m.msg(type, (u16)(NLM_F_REQUEST | NLM_F_ACK | flags), seq++).put(&ifm, sizeof(ifm));
		if (fill)
			fill(m);
		m.end();
		return send(m.b);
	}
	reply raw(u16 type, u16 flags, const void *hdr, size_t len, std::function<void(msg_builder &)> fill = nullptr)
	{
		msg_builder m;
		m.msg(type, (u16)(NLM_F_REQUEST | NLM_F_ACK | flags), seq++);
		if (len)
			m.put(hdr, len).pad();
		if (fill)
			fill(m);
		m.end();
		return send(m.b);
	}
};

inline struct ifinfomsg ifi(int index = 0, u8 family = AF_UNSPEC)
{
	struct ifinfomsg m = {};
	m.ifi_family = family;
	m.ifi_index = index;
	return m;
}

// The attributes after a link message's header.
inline std::map<int, std::vector<u8>> link_attrs(const message &m) { return attrs_of(m.payload, 16); }
inline int link_index(const message &m)
{
	struct ifinfomsg h;
	memcpy(&h, m.payload.data(), sizeof(h));
	return h.ifi_index;
}

// A kernel socket listening to the link group of one namespace.
struct listener {
	struct socket *sock = nullptr;
	explicit listener(struct net *net, u32 group = RTNLGRP_LINK)
	{
		EXPECT_EQ(sock_create_kern(net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
		struct sockaddr_nl a = {AF_NETLINK, 0, 0, 1U << (group - 1)};
		EXPECT_EQ(kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)), 0);
	}
	~listener() { sock_release(sock); }
	std::vector<message> take()
	{
		std::vector<message> out;
		static u8 buf[65536];
		for (;;) {
			struct msghdr msg = {};
			struct kvec v = {buf, sizeof(buf)};
			int n = kernel_recvmsg(sock, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
			if (n <= 0)
				break;
			for (auto &m : messages_of(std::vector<u8>(buf, buf + n)))
				out.push_back(m);
		}
		return out;
	}
};

// The tests' link kind: one attribute of its own (a u32 it keeps and reports), a scripted
// VF count through its parent's bus, VF, port and bridge operations, and a link namespace.
struct tkind_priv {
	u32 value;
	struct net *link_net;
	int fail_add_slave;
};

inline int tkind_vfs;
inline int tkind_num_vf(struct device *) { return tkind_vfs; }
inline struct bus_type tkind_bus = {.name = "tkind-bus", .num_vf = tkind_num_vf};
inline struct device tkind_parent = {.bus = &tkind_bus};

enum { TKIND_UNSPEC, TKIND_VALUE, TKIND_MAX = TKIND_VALUE };
inline const struct nla_policy tkind_policy[TKIND_MAX + 1] = {{}, {.type = NLA_U32}};

inline netdev_tx_t tkind_xmit(struct sk_buff *skb, struct net_device *) { kfree_skb(skb); return NETDEV_TX_OK; }
inline int tkind_get_vf_config(struct net_device *dev, int vf, struct ifla_vf_info *ivi)
{
	ivi->vf = (u32)vf;
	memset(ivi->mac, 0xab, 32);
	return 0;
}
// A port record as large as one gets: the longest profile, both ids, request and response.
inline int tkind_get_vf_port(struct net_device *, int vf, struct sk_buff *skb)
{
	char profile[40];
	memset(profile, 'p', 39);
	profile[39] = '\0';
	u8 uuid[16] = {};
	if (nla_put(skb, IFLA_PORT_PROFILE, 40, profile) || nla_put(skb, IFLA_PORT_INSTANCE_UUID, 16, uuid) ||
	    nla_put(skb, IFLA_PORT_HOST_UUID, 16, uuid) || nla_put_u8(skb, IFLA_PORT_REQUEST, 1) ||
	    nla_put_u16(skb, IFLA_PORT_RESPONSE, 1))
		return -EMSGSIZE;
	return 0;
}
inline int tkind_add_slave(struct net_device *dev, struct net_device *slave, struct netlink_ext_ack *)
{
	struct tkind_priv *p = (struct tkind_priv *)netdev_priv(dev);
	if (p->fail_add_slave)
		return p->fail_add_slave;
	return netdev_master_upper_dev_link(slave, dev, nullptr, nullptr, nullptr);
}
inline int tkind_del_slave(struct net_device *dev, struct net_device *slave)
{
	netdev_upper_dev_unlink(slave, dev);
	return 0;
}
inline const struct net_device_ops tkind_ops = {
	.ndo_start_xmit = tkind_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_get_vf_config = tkind_get_vf_config,
	.ndo_get_vf_port = tkind_get_vf_port,
	.ndo_add_slave = tkind_add_slave,
	.ndo_del_slave = tkind_del_slave,
};
inline void tkind_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &tkind_ops;
	dev->needs_free_netdev = true;
	memcpy(dev->dev_addr, "\x02\x00\x00\x00\x00\x07", 6);
}
inline int tkind_changelink(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
			    struct netlink_ext_ack *)
{
	if (data && data[TKIND_VALUE])
		((struct tkind_priv *)netdev_priv(dev))->value = *(u32 *)nla_data(data[TKIND_VALUE]);
	return 0;
}
inline int tkind_newlink(struct net *src, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
			 struct netlink_ext_ack *extack)
{
	tkind_changelink(dev, tb, data, extack);
	return register_netdevice(dev);
}
inline size_t tkind_get_size(const struct net_device *) { return (size_t)nla_total_size(4); }
inline int tkind_fill_info(struct sk_buff *skb, const struct net_device *dev)
{
	return nla_put_u32(skb, TKIND_VALUE, ((struct tkind_priv *)netdev_priv(dev))->value) ? -EMSGSIZE : 0;
}
inline size_t tkind_get_slave_size(const struct net_device *, const struct net_device *)
{
	return (size_t)nla_total_size(4);
}
inline int tkind_fill_slave_info(struct sk_buff *skb, const struct net_device *, const struct net_device *slave)
{
	return nla_put_u32(skb, TKIND_VALUE, (u32)slave->ifindex) ? -EMSGSIZE : 0;
}
inline struct net *tkind_get_link_net(const struct net_device *dev)
{
	struct net *n = ((struct tkind_priv *)netdev_priv(dev))->link_net;
	return n ? n : dev_net(dev);
}
// A port leaves its master before it goes.
inline void tkind_dellink(struct net_device *dev, struct list_head *head)
{
	struct net_device *master = netdev_master_upper_dev_get(dev);
	if (master)
		tkind_del_slave(master, dev);
	unregister_netdevice_queue(dev, head);
}
inline struct rtnl_link_ops tkind = {
	.kind = "tkind",
	.priv_size = sizeof(struct tkind_priv),
	.setup = tkind_setup,
	.maxtype = TKIND_MAX,
	.policy = tkind_policy,
	.newlink = tkind_newlink,
	.changelink = tkind_changelink,
	.dellink = tkind_dellink,
	.get_size = tkind_get_size,
	.fill_info = tkind_fill_info,
	.slave_maxtype = TKIND_MAX,
	.slave_policy = tkind_policy,
	.get_slave_size = tkind_get_slave_size,
	.fill_slave_info = tkind_fill_slave_info,
	.get_link_net = tkind_get_link_net,
};

inline void kinds_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	EXPECT_EQ(rtnl_link_register(&tkind), 0);
}

inline void run(std::function<void(user_memory &)> fn)
{
	nl_test::run([&](user_memory &um) {
		kinds_up();
		fn(um);
	});
}

// Creation through the request path, by kind and name; the device or none.
inline struct net_device *make_link(client &c, const char *kind, const char *name,
				    std::function<void(msg_builder &)> more = nullptr)
{
	reply r = c.link(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, ifi(), [&](msg_builder &m) {
		m.str(IFLA_IFNAME, name);
		if (more)
			more(m);
		m.nest(IFLA_LINKINFO).str(IFLA_INFO_KIND, kind).end_nest();
	});
	EXPECT_EQ(r.err, 0) << name << ": " << r.text;
	rtnl_lock();
	struct net_device *dev = __dev_get_by_name(&init_net, name);
	rtnl_unlock();
	return dev;
}

inline int del_link(client &c, const char *name)
{
	return c.link(RTM_DELLINK, 0, ifi(), [&](msg_builder &m) { m.str(IFLA_IFNAME, name); }).err;
}

// The names of the initial namespace's devices, in list order.
inline std::vector<std::string> device_names(struct net *net = &init_net)
{
	std::vector<std::string> out;
	rtnl_lock();
	struct net_device *dev;
	list_for_each_entry(dev, &net->dev_base_head, dev_list)
		out.push_back(dev->name);
	rtnl_unlock();
	return out;
}

} // namespace rtnl_test
