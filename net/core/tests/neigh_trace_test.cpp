// The "neigh" trace events, held to their layouts: records of the entry and table fields
// the events read, fired by hand.
#include <gtest/gtest.h>

#include "dev_datapath_fixture.h"
#include "trace_formats.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"

#include <ombri/neighbour.h>
#include <ombri/refcount.h>
#include <trace/events/neigh.h>

extern "C" struct trace_event_call event_neigh_create, event_neigh_update, event_neigh_update_done,
	event_neigh_timer_handler, event_neigh_event_send_done, event_neigh_event_send_dead,
	event_neigh_cleanup_and_release;

using namespace dp_test;

namespace {

const trace_formats::field_row fields[] = {
	{&event_neigh_create, "family", "u32", 8, 4, 0},
	{&event_neigh_create, "dev", "__data_loc char[]", 12, 4, 0},
	{&event_neigh_create, "entries", "int", 16, 4, 1},
	{&event_neigh_create, "created", "u8", 20, 1, 0},
	{&event_neigh_create, "gc_exempt", "u8", 21, 1, 0},
	{&event_neigh_create, "primary_key4", "u8[4]", 22, 4, 0},
	{&event_neigh_create, "primary_key6", "u8[16]", 26, 16, 0},
	{&event_neigh_update, "family", "u32", 8, 4, 0},
	{&event_neigh_update, "dev", "__data_loc char[]", 12, 4, 0},
	{&event_neigh_update, "lladdr", "u8[32]", 16, 32, 0},
	{&event_neigh_update, "lladdr_len", "u8", 48, 1, 0},
	{&event_neigh_update, "flags", "u8", 49, 1, 0},
	{&event_neigh_update, "nud_state", "u8", 50, 1, 0},
	{&event_neigh_update, "type", "u8", 51, 1, 0},
	{&event_neigh_update, "dead", "u8", 52, 1, 0},
	{&event_neigh_update, "refcnt", "int", 56, 4, 1},
	{&event_neigh_update, "primary_key4", "__u8[4]", 60, 4, 0},
	{&event_neigh_update, "primary_key6", "__u8[16]", 64, 16, 0},
	{&event_neigh_update, "confirmed", "unsigned long", 80, 8, 0},
	{&event_neigh_update, "updated", "unsigned long", 88, 8, 0},
	{&event_neigh_update, "used", "unsigned long", 96, 8, 0},
	{&event_neigh_update, "new_lladdr", "u8[32]", 104, 32, 0},
	{&event_neigh_update, "new_state", "u8", 136, 1, 0},
	{&event_neigh_update, "update_flags", "u32", 140, 4, 0},
	{&event_neigh_update, "pid", "u32", 144, 4, 0},
	{&event_neigh_update_done, "used", "unsigned long", 96, 8, 0},
	{&event_neigh_update_done, "err", "u32", 104, 4, 0},
	{&event_neigh_cleanup_and_release, "err", "u32", 104, 4, 0},
};

TEST(NeighTrace, EntriesShowTheirStatesAddressesAndKeys)
{
	net_test::run_in_task([] {
		trace_formats::expect_fields(fields);
		EXPECT_STREQ(event_neigh_update.class_->system, "neigh");
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		static struct neigh_table arp, nd;
		arp.family = AF_INET;
		atomic_set(&arp.gc_entries, 3);
		nd.family = AF_INET6;
		atomic_set(&nd.gc_entries, 0);
		// An entry with room for the longest key after it.
		alignas(8) static u8 entry_room[sizeof(struct neighbour) + 16];
		memset(entry_room, 0, sizeof(entry_room));
		struct neighbour &n = *(struct neighbour *)entry_room;
		n.tbl = &arp;
		n.confirmed = 100;
		n.updated = 200;
		n.used = 300;
		refcount_set(&n.refcnt, 2);
		n.nud_state = 0x02;
		n.flags = 0x80;
		n.dev = t0;
		const unsigned char ha[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
		memcpy(n.ha, ha, 6);
		const u8 v4[4] = {192, 168, 1, 7};
		memcpy(n.primary_key, v4, 4);
		u8 v6[16] = {0xfe, 0x80};
		v6[15] = 9;
		const u8 newer[6] = {0x02, 0, 0, 0, 0, 0x66};
		trace_test::event_recorder rec({&event_neigh_create, &event_neigh_update, &event_neigh_timer_handler});
		trace_neigh_create(&arp, t0, v4, &n, false);
		trace_neigh_create(&nd, nullptr, v6, nullptr, true);
		trace_neigh_update(&n, newer, 0x04, 0x3, 77);
		// Without a new address the record's copy is zeros, not what the ring held before.
		trace_neigh_update(&n, nullptr, 0x80, 0, 0);
		n.dev = nullptr;
		trace_neigh_timer_handler(&n, -110);
		EXPECT_EQ(rec.lines(), (std::vector<std::string>{
			"neigh_create: family 2 dev t0 entries 3 primary_key4 192.168.1.7 primary_key6 :: created 1 gc_exempt 0\n",
			"neigh_create: family 10 dev NULL entries 0 primary_key4 0.0.0.0 primary_key6 fe80::9 created 0 "
			"gc_exempt 1\n",
			"neigh_update: family 2 dev t0 lladdr 021122334455 flags 80 nud_state reachable type 00 dead 0 "
			"refcnt 2 primary_key4 192.168.1.7 primary_key6 ::ffff:192.168.1.7 confirmed 100 updated 200 "
			"used 300 new_lladdr 020000000066 new_state stale update_flags 03 pid 77\n",
			"neigh_update: family 2 dev t0 lladdr 021122334455 flags 80 nud_state reachable type 00 dead 0 "
			"refcnt 2 primary_key4 192.168.1.7 primary_key6 ::ffff:192.168.1.7 confirmed 100 updated 200 "
			"used 300 new_lladdr 000000000000 new_state permanent update_flags 00 pid 0\n",
			"neigh_timer_handler: family 2 dev NULL lladdr  flags 80 nud_state reachable type 00 dead 0 "
			"refcnt 2 primary_key4 192.168.1.7 primary_key6 ::ffff:192.168.1.7 confirmed 100 updated 200 "
			"used 300 err -110\n",
		}));
		gone(t0);
	});
}

} // namespace
