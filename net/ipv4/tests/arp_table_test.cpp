// IPv4's neighbour table: devices without resolution get NUD_NOARP entries that send at
// once; on an Ethernet link an address nobody answers is asked for three times, its
// waiting packet is dropped when the entry fails, and a permanent entry names the link
// address.
#include <gtest/gtest.h>

#include "ip_fixture.h"
#include "../arp_internal.h"

#include <ombri/neighbour.h>

using namespace ip_test;

namespace {

struct sk_buff *frame_for(struct net_device *dev)
{
	// The tests pass this frame straight to n->output, past the transmit code that normally fills
	// in the device, so the device is set here.
	struct sk_buff *skb = ip_checked(dev, "10.0.0.1", "10.0.0.2");
	skb->dev = dev;
	return skb;
}

void noarp_setup(struct net_device *dev)
{
	// IFF_NOARP is added after c_setup, so a flags assignment in there cannot wipe it out.
	c_setup(dev);
	dev->flags |= IFF_NOARP;
}

TEST(ArpTable, NoResolutionWhereTheLinkNeedsNone)
{
	route_test::run([](user_memory &) {
		EXPECT_EQ(arp_tbl.family, AF_INET);
		EXPECT_EQ(arp_tbl.key_len, 4u);
		__be32 key = ip("10.0.0.2");
		struct net_device *na = make_dev("na0", noarp_setup);
		for (struct net_device *dev : {init_net.loopback_dev, na}) {
			// The final true asks for a reference, so each pass owns the entry until its
			// neigh_release.
			struct neighbour *n = __neigh_create(&arp_tbl, &key, dev, true);
			ASSERT_FALSE(IS_ERR_OR_NULL(n)) << dev->name;
			EXPECT_EQ(n->nud_state, NUD_NOARP) << dev->name;
			EXPECT_EQ(n->output, n->ops->connected_output) << dev->name;
			neigh_release(n);
		}
		capture cap;
		struct neighbour *n = neigh_lookup(&arp_tbl, &key, na);
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(n->output(n, frame_for(na)), 0);
		EXPECT_EQ(cap.frames.size(), 1u) << "sent at once";
		neigh_release(n);
		drop_dev(na);
	});
}

TEST(ArpTable, EthernetAsksThreeTimesThenDropsUntilAPermanentEntry)
{
	route_test::run([](user_memory &um) {
		client c(um);
		capture cap;
		struct net_device *c0 = make_dev("c0", c_setup);
		EXPECT_EQ(add_addr(c, c0, "10.0.0.1", 24), 0);
		__be32 key = ip("10.0.0.2");
		struct neighbour *n = __neigh_create(&arp_tbl, &key, c0, true);
		ASSERT_FALSE(IS_ERR_OR_NULL(n));
		EXPECT_EQ(n->nud_state, NUD_NONE);
		// The entry has no link address yet, so this first packet starts resolution and waits on
		// the entry.
		n->output(n, frame_for(c0));
		neigh_test::ticks(10 * HZ);
		EXPECT_EQ(n->nud_state, NUD_FAILED);
		ASSERT_EQ(cap.frames.size(), 3u) << "three requests, the waiting packet dropped";
		// Bytes 12 and 13 of an Ethernet frame hold the EtherType, high byte first: 0x08 and 0x06
		// give 0x0806, which is ETH_P_ARP.
		for (auto &f : cap.frames)
			EXPECT_EQ(f.bytes[12] << 8 | f.bytes[13], ETH_P_ARP);
		cap.frames.clear();
		static const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x42};
		EXPECT_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
		n->output(n, frame_for(c0));
		ASSERT_EQ(cap.frames.size(), 1u);
		// The destination address fills the first six bytes of the frame, so this shows the
		// entry's new address reached the header without another request.
		EXPECT_EQ(std::vector<u8>(cap.frames[0].bytes.begin(), cap.frames[0].bytes.begin() + 6),
			  std::vector<u8>(mac, mac + 6));
		neigh_release(n);
		drop_dev(c0);
	});
}

} // namespace
