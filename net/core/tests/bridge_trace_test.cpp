// The "bridge" trace events, held to their layouts before the bridge exists: the test makes
// the records' fields the events read and defines the events itself.
#include <gtest/gtest.h>

#include "dev_datapath_fixture.h"
#include "trace_formats.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"

// The fields the events read, until the bridge's and the neighbour messages' own records
// exist.
struct ndmsg {
	u8 ndm_family, ndm_pad1;
	u16 ndm_pad2;
	s32 ndm_ifindex;
	u16 ndm_state;
	u8 ndm_flags, ndm_type;
};
struct net_bridge {
	// The device is reached through the bridge and printed as br_dev, apart from the port's own
	// device.
	struct net_device *dev;
};
struct net_bridge_port {
	struct net_device *dev;
};
struct net_bridge_fdb_entry {
	// Null for an entry that belongs to no port; the delete event then prints "dev null" in place
	// of a name.
	struct net_bridge_port *dst;
	// The nesting has to stay as it is, because the events read key.addr.addr and key.vlan_id by
	// these paths.
	struct {
		struct {
			unsigned char addr[ETH_ALEN];
		} addr;
		u16 vlan_id;
	} key;
};

#define TRACE_EVENT_CREATE
#include <trace/events/bridge.h>

using namespace dp_test;

namespace {

// The two numbers after the type are offset and size. In br_fdb_add the one-byte flags sit at 8,
// the 4-byte __data_loc word is aligned up to 12, the six address bytes fill 16 to 21 and vid
// follows at 22. A changed field order or type moves these numbers.
const trace_formats::field_row fields[] = {
	{&event_br_fdb_add, "ndm_flags", "u8", 8, 1, 0},
	{&event_br_fdb_add, "dev", "__data_loc char[]", 12, 4, 0},
	{&event_br_fdb_add, "addr", "unsigned char[6]", 16, 6, 0},
	{&event_br_fdb_add, "vid", "u16", 22, 2, 0},
	{&event_br_fdb_add, "nlh_flags", "u16", 24, 2, 0},
	{&event_br_fdb_external_learn_add, "br_dev", "__data_loc char[]", 8, 4, 0},
	{&event_br_fdb_external_learn_add, "dev", "__data_loc char[]", 12, 4, 0},
	{&event_br_fdb_external_learn_add, "addr", "unsigned char[6]", 16, 6, 0},
	{&event_br_fdb_external_learn_add, "vid", "u16", 22, 2, 0},
	{&event_fdb_delete, "br_dev", "__data_loc char[]", 8, 4, 0},
	{&event_fdb_delete, "vid", "u16", 22, 2, 0},
	{&event_br_fdb_update, "dev", "__data_loc char[]", 12, 4, 0},
	{&event_br_fdb_update, "addr", "unsigned char[6]", 16, 6, 0},
	{&event_br_fdb_update, "added_by_user", "bool", 24, 1, 0},
};

TEST(BridgeTrace, TheDatabaseEventsNameTheirDevicesAndAddresses)
{
	net_test::run_in_task([] {
		trace_formats::expect_fields(fields);
		EXPECT_STREQ(event_br_fdb_add.class_->system, "bridge");
		tx_script s0, s1;
		struct net_device *br0 = up_device("br0", &s0), *t1 = up_device("t1", &s1);
		struct net_bridge br = {br0};
		struct net_bridge_port port = {t1};
		const unsigned char mac[ETH_ALEN] = {0x02, 0xab, 0, 0, 0x0c, 0x01};
		struct ndmsg ndm = {};
		ndm.ndm_flags = 0x22;
		// Two entries with the same key: lost has no port, while kept is copied from it and then
		// given one, so the two delete lines differ only in the device.
		struct net_bridge_fdb_entry lost = {}, kept = {};
		memcpy(lost.key.addr.addr, mac, ETH_ALEN);
		lost.key.vlan_id = 9;
		kept = lost;
		kept.dst = &port;
		// Set up before the first trace call, so that the six calls below all fall within its
		// recording.
		trace_test::event_recorder rec(
			{&event_br_fdb_add, &event_br_fdb_external_learn_add, &event_fdb_delete, &event_br_fdb_update});
		// The vid prints in decimal, but both flag fields print as bare hex: 0x0601 as 0601 and
		// 0x22 as 22.
		trace_br_fdb_add(&ndm, t1, mac, 5, 0x0601);
		trace_br_fdb_external_learn_add(&br, &port, mac, 5);
		trace_br_fdb_external_learn_add(&br, nullptr, mac, 5);
		trace_fdb_delete(&br, &lost);
		trace_fdb_delete(&br, &kept);
		trace_br_fdb_update(&br, &port, mac, 7, true);
		// The whole vector is compared, so the order of the calls, the number of lines and the
		// exact text all count.
		EXPECT_EQ(rec.lines(), (std::vector<std::string>{
			"br_fdb_add: dev t1 addr 02:ab:00:00:0c:01 vid 5 nlh_flags 0601 ndm_flags 22\n",
			"br_fdb_external_learn_add: br_dev br0 port t1 addr 02:ab:00:00:0c:01 vid 5\n",
			"br_fdb_external_learn_add: br_dev br0 port null addr 02:ab:00:00:0c:01 vid 5\n",
			"fdb_delete: br_dev br0 dev null addr 02:ab:00:00:0c:01 vid 9\n",
			"fdb_delete: br_dev br0 dev t1 addr 02:ab:00:00:0c:01 vid 9\n",
			"br_fdb_update: br_dev br0 source t1 addr 02:ab:00:00:0c:01 vid 7 added_by_user 1\n",
		}));
		gone(t1);
		gone(br0);
	});
}

} // namespace
