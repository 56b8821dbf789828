/* Host tests of the device data path: devices of a driver whose transmit answers from a
 * script, frames built from bytes, and packet types that keep what they were given. */
#ifndef NET_CORE_TESTS_DEV_DATAPATH_FIXTURE_H
#define NET_CORE_TESTS_DEV_DATAPATH_FIXTURE_H

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "net_fixture.h"
#include "../../../lib/tests/console_text.h"

#include <ombri/bottom_half.h>
#include <ombri/etherdevice.h>
#include <ombri/netdevice.h>
#include <ombri/rtnetlink.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/if_link.h>

namespace dp_test {

// What the driver does with a packet it is given.
enum class tx_mode { consume, keep, busy, resend };

struct tx_script {
	tx_mode mode = tx_mode::consume;
	int select = -1;		// ndo_select_queue's answer; -1: no such operation's effect
	bool select_by_depth = false;	// answer the nesting depth instead
	int calls = 0;
	std::vector<int> queues;	// the queue of each call
	std::vector<int> nested_rc;	// what each resend got back
	std::vector<struct sk_buff *> kept;
	~tx_script()
	{
		for (auto *skb : kept)
			kfree_skb(skb);
	}
};

inline tx_script *script_of(struct net_device *dev) { return *(tx_script **)netdev_priv(dev); }

inline netdev_tx_t drv_xmit(struct sk_buff *skb, struct net_device *dev)
{
	tx_script *s = script_of(dev);
	s->calls++;
	s->queues.push_back(skb_get_queue_mapping(skb));
	switch (s->mode) {
	case tx_mode::consume:
		consume_skb(skb);
		return NETDEV_TX_OK;
	case tx_mode::keep:
		s->kept.push_back(skb);
		return NETDEV_TX_OK;
	case tx_mode::busy:
		// The caller keeps the packet: it is retried or dropped there.
		return NETDEV_TX_BUSY;
	case tx_mode::resend:
		s->nested_rc.push_back(dev_queue_xmit(skb));
		return NETDEV_TX_OK;
	}
	return NETDEV_TX_OK;
}

inline u16 drv_select(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev)
{
	tx_script *s = script_of(dev);
	if (s->select_by_depth)
		return (u16)(s->calls % dev->real_num_tx_queues);
	return s->select >= 0 ? (u16)s->select : netdev_pick_tx(dev, skb, sb_dev);
}

inline const struct net_device_ops *drv_ops()
{
	static struct net_device_ops o = [] {
		struct net_device_ops r = {};
		r.ndo_start_xmit = drv_xmit;
		r.ndo_select_queue = drv_select;
		return r;
	}();
	return &o;
}

inline const unsigned char dev_mac[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x01};

inline void drv_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = drv_ops();
	dev->priv_flags |= IFF_NO_QUEUE;
}

// A registered, open Ethernet device of the test driver with txqs transmit queues.
inline struct net_device *up_device(const char *name, tx_script *s, unsigned int txqs = 1, unsigned int rxqs = 1)
{
	struct net_device *dev = alloc_netdev_mqs(sizeof(tx_script *), name, NET_NAME_USER, drv_setup, txqs, rxqs);
	EXPECT_NE(dev, nullptr);
	*(tx_script **)netdev_priv(dev) = s;
	dev_net_set(dev, &init_net);
	rtnl_lock();
	EXPECT_EQ(register_netdevice(dev), 0);
	memcpy(dev->dev_addr, dev_mac, ETH_ALEN);
	EXPECT_EQ(dev_open(dev, nullptr), 0);
	rtnl_unlock();
	return dev;
}

inline void gone(struct net_device *dev)
{
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
	free_netdev(dev);
}

// A packet holding bytes, with head room for pushed headers.
inline struct sk_buff *frame(const std::vector<u8> &bytes, struct net_device *dev)
{
	struct sk_buff *skb = alloc_skb((unsigned int)bytes.size() + 64, GFP_KERNEL);
	EXPECT_NE(skb, nullptr);
	skb_reserve(skb, 64);
	if (!bytes.empty())
		memcpy(skb_put(skb, (unsigned int)bytes.size()), bytes.data(), bytes.size());
	skb->dev = dev;
	// As a sender leaves it: the network header after the link header.
	if (bytes.size() >= ETH_HLEN)
		skb_set_network_header(skb, ETH_HLEN);
	return skb;
}

// An Ethernet frame of len bytes to the test device, of the given type.
inline std::vector<u8> eth_bytes(unsigned int len, u16 type = 0x88B5, const unsigned char *dst = dev_mac)
{
	std::vector<u8> b(len, 0x5a);
	memcpy(b.data(), dst, ETH_ALEN);
	const unsigned char src[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x99};
	memcpy(b.data() + 6, src, ETH_ALEN);
	b[12] = (u8)(type >> 8);
	b[13] = (u8)type;
	return b;
}

// A packet type that writes down what it was given and how many references the packet
// had when it got it.
struct catcher {
	struct packet_type pt = {};
	std::vector<struct net_device *> devs;
	std::vector<int> users;
	std::vector<int> pkt_types;
	std::vector<unsigned int> cpus;
	std::vector<ktime_t> stamps;
	bool keep = false;
	std::vector<struct sk_buff *> kept;

	static int rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
	{
		auto *c = (catcher *)((char *)pt - offsetof(catcher, pt));
		c->devs.push_back(dev);
		c->users.push_back(refcount_read(&skb->users));
		c->pkt_types.push_back(skb->pkt_type);
		c->cpus.push_back(raw_smp_processor_id());
		c->stamps.push_back(skb->tstamp);
		if (c->keep)
			c->kept.push_back(skb);
		else
			kfree_skb(skb);
		return NET_RX_SUCCESS;
	}
	catcher(u16 type, struct net_device *dev = nullptr)
	{
		pt.type = cpu_to_be16(type);
		pt.dev = dev;
		pt.func = rcv;
	}
	bool added = false;
	void add()
	{
		dev_add_pack(&pt);
		added = true;
	}
	void remove()
	{
		if (added)
			dev_remove_pack(&pt);
		added = false;
	}
	~catcher()
	{
		remove();
		for (auto *skb : kept)
			kfree_skb(skb);
	}
};

// The frames scapy wrote and dissected (dev_frames.py): name, the protocol classifying
// gives, the packet type, the outer VLAN id (-1: none), the protocol once that tag is
// gone, the TCP checksum scapy computes (-1: none) and the bytes.
struct fixture_frame {
	std::string name;
	unsigned int protocol = 0, untagged = 0;
	std::string pkt_type;
	int vlan = -1;
	int tcp_csum = -1;
	std::vector<u8> bytes;
};

inline std::vector<fixture_frame> fixture_frames()
{
	const char *dir = std::getenv("OMBRI_BINARY_DIR");
	std::ifstream in(std::string(dir ? dir : ".") + "/skb-fixtures/dev_frames.txt");
	std::vector<fixture_frame> out;
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		fixture_frame f;
		std::string proto, vlan, untagged, csum, hex;
		ls >> f.name >> proto >> f.pkt_type >> vlan >> untagged >> csum >> hex;
		f.protocol = (unsigned int)std::stoul(proto, nullptr, 16);
		f.untagged = (unsigned int)std::stoul(untagged, nullptr, 16);
		f.vlan = vlan == "-" ? -1 : std::stoi(vlan);
		f.tcp_csum = csum == "-" ? -1 : (int)std::stoul(csum, nullptr, 16);
		for (size_t i = 0; i + 1 < hex.size(); i += 2)
			f.bytes.push_back((u8)std::stoul(hex.substr(i, 2), nullptr, 16));
		out.push_back(f);
	}
	return out;
}

// A test offload of the local type: the first payload byte names the flow, a second byte
// of 0xFF asks not to be held; packets of one flow are never merged, so each is held on its
// own. A packet too short for the two bytes is not held.
inline struct sk_buff *flow_byte_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	const u8 *b = (const u8 *)skb_gro_header_slow(skb, off + 2, off);
	if (!b) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	struct sk_buff *p;
	list_for_each_entry(p, head, list) {
		if (NAPI_GRO_CB(p)->same_flow && p->data[skb_gro_offset(p)] != b[0])
			NAPI_GRO_CB(p)->same_flow = 0;
	}
	if (b[1] == 0xFF)
		NAPI_GRO_CB(skb)->flush = 1;
	return nullptr;
}

inline std::string captured() { return console_text::without_prefixes(testing::internal::GetCapturedStderr()); }

} // namespace dp_test

#endif
