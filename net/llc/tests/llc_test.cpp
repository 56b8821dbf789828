// LLC: SAPs and their receive functions, dispatch by frame class, the trim to the Ethernet
// length, the station SAP, STP and GARP demultiplexing, SNAP clients and UI sends, with
// frames received through the device core as a driver hands them in.
#include <gtest/gtest.h>

#include "../../core/tests/dev_datapath_fixture.h"

#include <ombri/bottom_half.h>
#include <ombri/llc.h>

using namespace dp_test;

namespace {

// What a receive function or handler was given.
struct seen {
	std::vector<std::vector<u8>> data; // from skb->data on
	std::vector<int> users;
	std::vector<bool> cloned;
	// Consumes the buffer, as a receive function must. The bytes, the user count and the clone
	// flag are copied out first because none can be read after the free.
	void take(struct sk_buff *skb)
	{
		data.emplace_back(skb->data, skb->data + skb->len);
		users.push_back(refcount_read(&skb->users));
		cloned.push_back(skb->cloned);
		kfree_skb(skb);
	}
};

seen sap_rcv_seen, class_seen, station_seen, snap_seen, stp_seen, garp_seen;

int sap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	sap_rcv_seen.take(skb);
	return 0;
}
void class_handler(struct llc_sap *, struct sk_buff *skb) { class_seen.take(skb); }
void station_handler(struct sk_buff *skb) { station_seen.take(skb); }
struct packet_type *snap_pt;
// The result 7 is unlike the 0 of the other receive functions, so a test can tell that the SNAP
// SAP passed the client's own result on.
int snap_client_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
	snap_pt = pt;
	snap_seen.take(skb);
	return 7;
}
void stp_rcv(const struct stp_proto *, struct sk_buff *skb, struct net_device *) { stp_seen.take(skb); }
void garp_rcv(const struct stp_proto *, struct sk_buff *skb, struct net_device *) { garp_seen.take(skb); }

// Assigns fresh records, so the counts checked after a frame belong to that frame alone.
void forget()
{
	for (seen *s : {&sap_rcv_seen, &class_seen, &station_seen, &snap_seen, &stp_seen, &garp_seen})
		*s = seen();
}

const unsigned char peer_mac[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x99};

// An 802.2 frame: addresses, the length field, the LLC header and the payload, padded to
// the Ethernet minimum as a wire frame is.
std::vector<u8> llc_frame(u8 dsap, u8 ssap, std::vector<u8> control, std::vector<u8> payload,
			  const unsigned char *dst = dev_mac, int length = -1)
{
	std::vector<u8> b(dst, dst + ETH_ALEN);
	b.insert(b.end(), peer_mac, peer_mac + ETH_ALEN);
	// A length of -1 means the true one: DSAP, SSAP, control and payload. One control byte and
	// four payload bytes give 7, stored as 0x00 0x07. Any other value is written as given, even
	// when it disagrees with the bytes that follow.
	unsigned int len = length >= 0 ? (unsigned int)length : (unsigned int)(2 + control.size() + payload.size());
	b.push_back((u8)(len >> 8));
	b.push_back((u8)len);
	b.push_back(dsap);
	b.push_back(ssap);
	b.insert(b.end(), control.begin(), control.end());
	b.insert(b.end(), payload.begin(), payload.end());
	// Padding that the receive path failed to cut would show up as 0xee bytes in the payload
	// comparisons.
	while (b.size() < ETH_ZLEN)
		b.push_back(0xee);
	return b;
}

void receive(struct net_device *dev, const std::vector<u8> &bytes)
{
	struct sk_buff *skb = frame(bytes, dev);
	// Sets the protocol and the packet type from the Ethernet header and moves skb->data past it,
	// which the receive core expects to be done already.
	skb->protocol = eth_type_trans(skb, dev);
	// The receive core expects to run with bottom halves off, as it would in a driver's softirq.
	local_bh_disable();
	netif_receive_skb(skb);
	local_bh_enable();
}

TEST(Llc, SapsOpenOnceAndAreFoundWithAReference)
{
	net_test::run_in_task([] {
		struct llc_sap *sap = llc_sap_open(0x42, sap_rcv);
		ASSERT_NE(sap, nullptr);
		EXPECT_EQ(sap->state, LLC_SAP_STATE_ACTIVE);
		// The end marker of a nulls list is odd and carries the chain number: 5 * 2 + 1 = 11.
		EXPECT_EQ(sap->sk_laddr_hash[5].first, 11u) << "each chain ends in its own marker";
		EXPECT_EQ(llc_sap_open(0x42, sap_rcv), nullptr);
		struct llc_sap *found = llc_sap_find(0x42);
		EXPECT_EQ(found, sap);
		// One reference is held from the open and one from the find.
		EXPECT_EQ(refcount_read(&sap->refcnt), 2);
		llc_sap_put(found);
		EXPECT_EQ(llc_sap_find(0x44), nullptr);
		llc_sap_put(sap);
		// Lets any release put off to the end of a grace period finish before the SAP is looked up
		// again.
		synchronize_rcu();
		EXPECT_EQ(llc_sap_find(0x42), nullptr) << "closed with the last reference";
		sap = llc_sap_open(0x42, sap_rcv);
		EXPECT_NE(sap, nullptr) << "and can be opened again";
		llc_sap_put(sap);
		EXPECT_NE(llc_sap_find(LLC_SAP_SNAP), nullptr) << "start-up opened the SNAP SAP";
		llc_sap_put(llc_sap_find(LLC_SAP_SNAP));
	});
}

// Which of the SAP's receive function and the class handler sees a frame, by its control
// field; with a class handler the receive function gets a clone.
TEST(Llc, FramesGoToTheirClassHandlerAndACloneToTheSap)
{
	struct row {
		const char *what;
		std::vector<u8> control;
		bool sap_handler, conn_handler;
		int to_sap_rcv, to_class;
	} rows[] = {
		{"UI, no handlers", {0x03}, false, false, 1, 0},
		{"UI to a SAP handler", {0x03}, true, false, 1, 1},
		{"XID to a SAP handler", {0xAF}, true, false, 1, 1},
		{"TEST with the poll bit", {0xF3}, true, false, 1, 1},
		{"UI with only a connection handler", {0x03}, false, true, 1, 0},
		{"I frame to a connection handler", {0x00, 0x00}, false, true, 1, 1},
		{"SABME to a connection handler", {0x6F}, false, true, 1, 1},
		{"unknown U command", {0x23}, true, true, 1, 0},
	};
	net_test::run_in_task([&] {
		tx_script s;
		struct net_device *dev = up_device("llc0", &s);
		struct llc_sap *sap = llc_sap_open(0x50, sap_rcv);
		ASSERT_NE(sap, nullptr);
		for (const row &r : rows) {
			forget();
			// Handlers are installed for one row only and both kinds are removed at its end, so no
			// row depends on the one before it.
			if (r.sap_handler)
				llc_add_pack(LLC_DEST_SAP, class_handler);
			if (r.conn_handler)
				llc_add_pack(LLC_DEST_CONN, class_handler);
			receive(dev, llc_frame(0x50, 0x60, r.control, {1, 2, 3, 4}));
			EXPECT_EQ(sap_rcv_seen.data.size(), (size_t)r.to_sap_rcv) << r.what;
			EXPECT_EQ(class_seen.data.size(), (size_t)r.to_class) << r.what;
			std::vector<u8> payload = {1, 2, 3, 4};
			for (auto &d : sap_rcv_seen.data)
				EXPECT_EQ(d, payload) << r.what << ": data after the LLC header, cut to the length";
			for (auto &d : class_seen.data)
				EXPECT_EQ(d, payload) << r.what;
			// The receive function runs on a clone only when a class handler needs the frame as
			// well.
			if (r.to_class)
				EXPECT_TRUE(sap_rcv_seen.cloned[0]) << r.what;
			llc_remove_pack(LLC_DEST_SAP);
			llc_remove_pack(LLC_DEST_CONN);
		}
		llc_sap_put(sap);
		gone(dev);
	});
}

// The Ethernet length must hold the LLC header; the payload is cut to what it gives.
TEST(Llc, EthernetLengthBoundsTheFrame)
{
	struct row {
		int length;
		int delivered;
		// The length counts the three header bytes, so 3 leaves an empty payload and 4 leaves one
		// byte. The frame carries 3 + 43 = 46 bytes after the Ethernet header: 46 delivers all 43,
		// while 47 claims more than arrived and is dropped.
		size_t payload;
	} rows[] = {{2, 0, 0}, {3, 1, 0}, {4, 1, 1}, {46, 1, 43}, {47, 0, 0}};
	net_test::run_in_task([&] {
		tx_script s;
		struct net_device *dev = up_device("llc0", &s);
		struct llc_sap *sap = llc_sap_open(0x50, sap_rcv);
		for (const row &r : rows) {
			forget();
			// 14 + 3 + 43 bytes is exactly the Ethernet minimum of 60, so no padding is added that
			// could satisfy a length of 47.
			receive(dev, llc_frame(0x50, 0x60, {0x03}, std::vector<u8>(43, 0xab), dev_mac, r.length));
			ASSERT_EQ(sap_rcv_seen.data.size(), (size_t)r.delivered) << r.length;
			if (r.delivered)
				EXPECT_EQ(sap_rcv_seen.data[0].size(), r.payload) << r.length;
		}
		llc_sap_put(sap);
		gone(dev);
	});
}

TEST(Llc, StationFramesForeignNamespacesAndOtherHosts)
{
	net_test::run_in_task([] {
		tx_script s;
		struct net_device *dev = up_device("llc0", &s);
		struct llc_sap *sap = llc_sap_open(0x50, sap_rcv);
		forget();
		// DSAP 0 addresses the station itself rather than a SAP.
		receive(dev, llc_frame(0x00, 0x60, {0x03}, {9}));
		EXPECT_TRUE(station_seen.data.empty()) << "no station handler: dropped";
		llc_set_station_handler(station_handler);
		receive(dev, llc_frame(0x00, 0x60, {0x03}, {9}));
		EXPECT_EQ(station_seen.data.size(), 1u);
		llc_set_station_handler(nullptr);
		// 0x51 is the open SAP 0x50 with its lowest bit set, so this also shows that the lookup
		// compares the whole byte.
		receive(dev, llc_frame(0x51, 0x60, {0x03}, {9}));
		EXPECT_TRUE(sap_rcv_seen.data.empty()) << "no such SAP";
		const unsigned char other[ETH_ALEN] = {0x02, 1, 2, 3, 4, 5};
		// The destination is not the device's address, so eth_type_trans marks the frame as meant
		// for another host.
		receive(dev, llc_frame(0x50, 0x60, {0x03}, {9}, other));
		EXPECT_TRUE(sap_rcv_seen.data.empty()) << "for another host";
		struct net *net = net_test::new_net("llcns");
		tx_script s2;
		struct net_device *dev2 = up_device("llc1", &s2);
		rtnl_lock();
		EXPECT_EQ(dev_change_net_namespace(dev2, net, "llc1"), 0);
		// Moving a device to another namespace closes it, so it is opened again before it can
		// receive.
		EXPECT_EQ(dev_open(dev2, nullptr), 0);
		rtnl_unlock();
		receive(dev2, llc_frame(0x50, 0x60, {0x03}, {9}));
		EXPECT_TRUE(sap_rcv_seen.data.empty()) << "from another namespace";
		// The same frame through the first device arrives, so the empty results above come from
		// the filtering and not from a dead SAP.
		receive(dev, llc_frame(0x50, 0x60, {0x03}, {9}));
		EXPECT_EQ(sap_rcv_seen.data.size(), 1u);
		gone(dev2);
		put_net(net);
		llc_sap_put(sap);
		gone(dev);
	});
}

TEST(Llc, StpFramesGoToTheGarpApplicationOfTheirAddressOrTheGenericHandler)
{
	// The all-zero group address is what makes this the generic handler.
	struct stp_proto generic = {{0}, stp_rcv, nullptr};
	struct stp_proto garp = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x21}, garp_rcv, nullptr};
	const unsigned char bridges[ETH_ALEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
	const unsigned char gvrp[ETH_ALEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x21};
	const unsigned char gmrp[ETH_ALEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x20};
	// Shares its last byte, and so its slot, with the GVRP address but differs in the first byte.
	// Only the full address comparison keeps it from the GARP handler.
	const unsigned char fake_gvrp[ETH_ALEN] = {0x03, 0x80, 0xc2, 0x00, 0x00, 0x21};
	struct row {
		const char *what;
		const unsigned char *dst;
		u8 dsap, ssap, control;
		int to_stp, to_garp;
	} rows[] = {
		{"to the bridge group", bridges, 0x42, 0x42, 0x03, 1, 0},
		{"to the GVRP group", gvrp, 0x42, 0x42, 0x03, 0, 1},
		{"to a GARP group nobody serves", gmrp, 0x42, 0x42, 0x03, 0, 0},
		{"to another address ending in 0x21", fake_gvrp, 0x42, 0x42, 0x03, 0, 0},
		{"from another SAP", bridges, 0x42, 0x43, 0x03, 0, 0},
		{"not UI", bridges, 0x42, 0x42, 0xAF, 0, 0},
	};
	net_test::run_in_task([&] {
		tx_script s;
		struct net_device *dev = up_device("llc0", &s);
		ASSERT_EQ(stp_proto_register(&generic), 0);
		ASSERT_EQ(stp_proto_register(&garp), 0);
		for (const row &r : rows) {
			forget();
			receive(dev, llc_frame(r.dsap, r.ssap, {r.control}, {0, 0, 0}, r.dst));
			EXPECT_EQ(stp_seen.data.size(), (size_t)r.to_stp) << r.what;
			EXPECT_EQ(garp_seen.data.size(), (size_t)r.to_garp) << r.what;
		}
		stp_proto_unregister(&garp);
		// The find takes a reference that must be put back, or the SAP would outlive the last
		// unregister below.
		struct llc_sap *sap = llc_sap_find(0x42);
		ASSERT_NE(sap, nullptr) << "open while a user remains";
		llc_sap_put(sap);
		stp_proto_unregister(&generic);
		synchronize_rcu();
		EXPECT_EQ(llc_sap_find(0x42), nullptr);
		gone(dev);
	});
}

TEST(Llc, SnapFramesGoToTheClientOfTheirIdentifier)
{
	const unsigned char id[5] = {0x00, 0x00, 0x0c, 0x20, 0x00};
	net_test::run_in_task([&] {
		tx_script s;
		struct net_device *dev = up_device("llc0", &s);
		struct datalink_proto *client = register_snap_client(id, snap_client_rcv);
		ASSERT_NE(client, nullptr);
		// Three bytes of LLC header and five of identifier.
		EXPECT_EQ(client->header_length, 8);
		EXPECT_EQ(register_snap_client(id, snap_client_rcv), nullptr) << "one client per identifier";
		forget();
		receive(dev, llc_frame(0xAA, 0xAA, {0x03}, {0x00, 0x00, 0x0c, 0x20, 0x00, 0x77}));
		ASSERT_EQ(snap_seen.data.size(), 1u);
		EXPECT_EQ(snap_seen.data[0], (std::vector<u8>{0x77})) << "the data after the identifier";
		EXPECT_EQ(snap_pt->type, cpu_to_be16(ETH_P_SNAP));

		// The SAP's receive function itself: the result for an unknown identifier.
		struct llc_sap *sap = llc_sap_find(LLC_SAP_SNAP);
		ASSERT_NE(sap, nullptr);
		// The known and unknown identifiers differ only in their fifth byte, so all five must take
		// part in the match. The short one ends after three bytes and must be refused as well.
		const std::vector<u8> known = {0x00, 0x00, 0x0c, 0x20, 0x00, 0x01};
		const std::vector<u8> unknown = {0x00, 0x00, 0x0c, 0x20, 0x01, 0x01};
		const std::vector<u8> short_id = {0x00, 0x00, 0x0c};
		struct row {
			const std::vector<u8> *bytes;
			int rc;
		} rows[] = {{&known, 7}, {&unknown, 1}, {&short_id, 1}};
		for (const row &r : rows) {
			struct sk_buff *skb = frame(*r.bytes, dev);
			// These buffers start at the identifier, so the transport header is set there, where
			// the receive function looks for it.
			skb_reset_transport_header(skb);
			// A direct call bypasses the receive core, which would otherwise hold the RCU read
			// lock around it.
			rcu_read_lock();
			EXPECT_EQ(sap->rcv_func(skb, dev, nullptr, dev), r.rc);
			rcu_read_unlock();
		}
		llc_sap_put(sap);
		unregister_snap_client(client);
		forget();
		receive(dev, llc_frame(0xAA, 0xAA, {0x03}, {0x00, 0x00, 0x0c, 0x20, 0x00, 0x77}));
		EXPECT_TRUE(snap_seen.data.empty());
		gone(dev);
	});
}

// Clients send UI frames: the 802.2 header after the Ethernet header with the length, and
// SNAP's identifier after it.
TEST(Llc, ClientsSendUiFrames)
{
	const unsigned char id[5] = {0x08, 0x00, 0x07, 0x80, 0x9b};
	net_test::run_in_task([&] {
		tx_script s;
		// Sent buffers are kept in s.kept so that their bytes can be compared afterwards.
		s.mode = tx_mode::keep;
		struct net_device *dev = up_device("llc0", &s);
		struct datalink_proto *p = register_8022_client(0xE0, sap_rcv);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(register_8022_client(0xE0, sap_rcv), nullptr) << "the SAP is taken";
		struct datalink_proto *snap = register_snap_client(id, snap_client_rcv);
		ASSERT_NE(snap, nullptr);
		for (struct datalink_proto *dl : {p, snap}) {
			struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
			// The headers are pushed in front of the data. SNAP needs the most, 14 + 3 + 5 = 22
			// bytes, which fits in the 64 reserved.
			skb_reserve(skb, 64);
			memcpy(skb_put(skb, 4), "\x01\x02\x03\x04", 4);
			skb->dev = dev;
			EXPECT_EQ(dl->request(dl, skb, peer_mac), NET_XMIT_SUCCESS);
		}
		ASSERT_EQ(s.kept.size(), 2u);
		std::vector<u8> want(peer_mac, peer_mac + 6);
		want.insert(want.end(), dev_mac, dev_mac + 6);
		std::vector<u8> plain = want, snapped = want;
		// The length field is 3 + 4 = 7 here and 3 + 5 + 4 = 12 (0x0c) with the SNAP identifier
		// below. Neither counts the Ethernet header.
		plain.insert(plain.end(), {0x00, 0x07, 0xE0, 0xE0, 0x03, 1, 2, 3, 4});
		snapped.insert(snapped.end(), {0x00, 0x0c, 0xAA, 0xAA, 0x03, 0x08, 0x00, 0x07, 0x80, 0x9b, 1, 2, 3, 4});
		EXPECT_EQ(std::vector<u8>(s.kept[0]->data, s.kept[0]->data + s.kept[0]->len), plain);
		EXPECT_EQ(std::vector<u8>(s.kept[1]->data, s.kept[1]->data + s.kept[1]->len), snapped);
		unregister_snap_client(snap);
		unregister_8022_client(p);
		gone(dev);
	});
}

} // namespace
