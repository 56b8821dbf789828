// The network start-up runs its steps level by level in one fixed order; within a level the
// order is the table's, not the link order of the files that hold the steps.
#include <gtest/gtest.h>

#include "net_fixture.h"

#include <cstring>

TEST(NetStartup, StepsRunInTheStackOrder)
{
	struct row {
		net_startup_level level;
		const char *name;
	};
	// The rows of the start-up order that this tree has, in that order.
	const row expected[] = {
		{NET_STARTUP_PURE, "net_namespace_core_init"},
		{NET_STARTUP_CORE, "socket_core_init"},
		{NET_STARTUP_CORE, "sock_inuse_init"},
		{NET_STARTUP_CORE, "net_defaults_setup"},
		{NET_STARTUP_CORE, "flow_dissectors_setup"},
		{NET_STARTUP_CORE, "netlink_proto_setup"},
		{NET_STARTUP_SUBSYS, "proto_proc_init"},
		{NET_STARTUP_SUBSYS, "net_device_core_init"},
		{NET_STARTUP_SUBSYS, "neigh_rtnl_init"},
		{NET_STARTUP_SUBSYS, "fib_notifier_setup"},
		{NET_STARTUP_SUBSYS, "flow_indr_table_init"},
		{NET_STARTUP_SUBSYS, "fib_rules_setup"},
		{NET_STARTUP_SUBSYS, "genl_setup"},
		{NET_STARTUP_SUBSYS, "nexthop_init"},
		{NET_STARTUP_FS, "sysctl_core_setup"},
		{NET_STARTUP_FS, "eth_offload_setup"},
		{NET_STARTUP_FS, "af_unix_init"},
		{NET_STARTUP_FS, "ipv4_offload_init"},
		{NET_STARTUP_FS, "inet_init"},
		{NET_STARTUP_DEVICE, "sysctl_ipv4_init"},
		{NET_STARTUP_DEVICE, "sock_diag_setup"},
		{NET_STARTUP_DEVICE, "llc_packet_setup"},
		{NET_STARTUP_DEVICE, "snap_setup"},
		{NET_STARTUP_DEVICE, "dummy_init_module"},
		{NET_STARTUP_DEVICE, "blackhole_dev_init"},
		{NET_STARTUP_DEVICE, "tun_init"},
		{NET_STARTUP_DEVICE, "veth_init"},
	};
	ASSERT_EQ(net_startup_steps, sizeof(expected) / sizeof(expected[0]));
	for (unsigned int i = 0; i < net_startup_steps; i++) {
		EXPECT_EQ(net_startup_table[i].level, expected[i].level) << i;
		EXPECT_STREQ(net_startup_table[i].name, expected[i].name) << i;
	}
	// The run follows the table: levels never go backwards.
	for (unsigned int i = 1; i < net_startup_steps; i++)
		EXPECT_LE(net_startup_table[i - 1].level, net_startup_table[i].level) << i;
}

TEST(NetStartup, TheInitialNamespaceIsReadyAfterStartUp)
{
	net_test::run_in_task([] {
		EXPECT_EQ(init_nsproxy.net_ns, &init_net);
		EXPECT_NE(init_net.ns.inum, 0u);
		EXPECT_EQ(init_net.ns.ops, &netns_operations);
		EXPECT_EQ(init_net.core.sysctl_somaxconn, 4096);
		// "lo" is the one device listed: the host machine starts with no dummy devices.
		EXPECT_EQ(init_net.dev_base_seq, 2u);
		EXPECT_NE(init_net.proc_net, nullptr);
		EXPECT_NE(init_net.core.sysctl_hdr, nullptr);
		EXPECT_EQ(net_namespace_list.next, &init_net.list);
		// Generic netlink and the routing protocol have their kernel sockets.
		EXPECT_NE(init_net.genl_sock, nullptr);
		EXPECT_NE(init_net.rtnl, nullptr);
	});
}
