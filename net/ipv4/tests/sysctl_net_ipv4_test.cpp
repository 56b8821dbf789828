// The "net/ipv4" files: both tables' rows, the port range and the unprivileged start that
// bound each other, the parity message, the TTL bounds, the ping group range, TCP's name
// and key files over a registry holding Reno alone, and each namespace's own copy and port bitmaps.
#include <gtest/gtest.h>

#include "route_fixture.h"
#include "../../../fs/proc/tests/proc_fixture.h"
#include "../sysctl_net_ipv4.h"

#include <ombri/inetpeer.h>
#include <ombri/sysctl.h>

using namespace route_test;

namespace {

// Checks the first namespace's table twice: directly in memory, for row count, names and modes,
// and then through a mounted proc, for the default values as text.
TEST(Ipv4Sysctl, TablesHoldTheirRowsInOrder)
{
	route_test::run([](user_memory &) {
		struct ctl_table *t = init_net.ipv4.ipv4_hdr->ctl_table_arg;
		unsigned int n = 0;
		// The table has no stored length here, so the walk counts entries up to the one whose
		// procname is null.
		while (t[n].procname)
			n++;
		// 88 rows means the last index is 87, the udp_wmem_min row below. Adding or removing a row
		// changes this count and shifts the index of every row after it.
		EXPECT_EQ(n, 88u);
		// Spot checks by position. Position matters beyond this test: the namespace test below
		// takes the port range as row 14 by number.
		const struct {
			unsigned int row;
			const char *name;
			umode_t mode;
		} spots[] = {
			{0, "icmp_echo_ignore_all", 0644},     {6, "ping_group_range", 0644},
			{13, "ip_default_ttl", 0644},          {14, "ip_local_port_range", 0644},
			{15, "ip_local_reserved_ports", 0644}, {16, "ip_local_unbindable_ports", 0644},
			{33, "tcp_congestion_control", 0644},  {50, "tcp_fastopen_key", 0600},
			{52, "ip_unprivileged_port_start", 0644}, {85, "tcp_comp_sack_nr", 0644},
			{87, "udp_wmem_min", 0644},
		};
		for (auto &s : spots) {
			EXPECT_STREQ(t[s.row].procname, s.name) << s.row;
			EXPECT_EQ(t[s.row].mode, s.mode) << s.name;
		}
		proc_test::proc_mount pm;
		EXPECT_EQ(pm.read("sys/net/ipv4/ip_local_port_range"), "32768\t60999\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/ip_unprivileged_port_start"), "1024\n");
		// A low end of 1 above a high end of 0 is the empty range, so by default no group is in
		// it.
		EXPECT_EQ(pm.read("sys/net/ipv4/ping_group_range"), "1\t0\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/ip_default_ttl"), "64\n");
		// An empty port bitmap reads as a bare newline.
		EXPECT_EQ(pm.read("sys/net/ipv4/ip_local_reserved_ports"), "\n");
		// The global rows.
		EXPECT_EQ(pm.read("sys/net/ipv4/inet_peer_threshold"), std::to_string(inet_peer_threshold) + "\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/inet_peer_minttl"), "120\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/inet_peer_maxttl"), "600\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/icmp_msgs_per_sec"), "1000\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/fib_sync_mem"), "524288\n");
		EXPECT_EQ(pm.write("sys/net/ipv4/fib_sync_mem", "65535\n"), -EINVAL);
		struct proc_test::proc_mount::attrs st;
		ASSERT_EQ(pm.stat("sys/net/ipv4/tcp_available_congestion_control", &st), 0);
		// The mask drops the file type bits and leaves the permissions, which give read access to
		// everyone and write access to no one.
		EXPECT_EQ(st.mode & 0777, 0444);
	});
}

TEST(Ipv4Sysctl, PortRangeAndUnprivilegedStart)
{
	route_test::run([](user_memory &) {
		proc_test::proc_mount pm;
		const char *range = "sys/net/ipv4/ip_local_port_range";
		const char *start = "sys/net/ipv4/ip_unprivileged_port_start";
		// Each of these four pairs breaks one rule, and each must be refused as a whole, without
		// storing either end.
		EXPECT_EQ(pm.write(range, "40000 30000\n"), -EINVAL) << "upper below lower";
		EXPECT_EQ(pm.write(range, "1000 2000\n"), -EINVAL) << "below the unprivileged start 1024";
		EXPECT_EQ(pm.write(range, "0 2000\n"), -EINVAL) << "0 is out of bounds";
		EXPECT_EQ(pm.write(range, "30000 65536\n"), -EINVAL);
		int lo, hi;
		// Reads the pair back after the refusals; a handler that stored before checking would show
		// up here.
		inet_get_local_port_range(&init_net, &lo, &hi);
		EXPECT_EQ(lo, 32768);
		EXPECT_EQ(hi, 60999);
		// Same parity: accepted, and the message comes once per namespace.
		std::string log = vfs_test::captured([&] {
			// Both ends are even, so this pair triggers the message. A successful write returns
			// the bytes consumed: 5 + 1 + 5 + 1 = 12.
			EXPECT_EQ(pm.write(range, "32768 61000\n"), 12);
			EXPECT_EQ(pm.write(range, "32770 61000\n"), 12);
		});
		const std::string msg = "ip_local_port_range: prefer different parity for start/end values.";
		size_t at = log.find(msg);
		EXPECT_NE(at, std::string::npos) << log;
		// Searching from just past the first hit shows that the second same-parity write added no
		// message.
		EXPECT_EQ(log.find(msg, at + 1), std::string::npos) << log;
		// Puts the default pair back, since the steps below rely on the range beginning at 32768.
		EXPECT_EQ(pm.write(range, "32768 60999\n"), 12);
		inet_get_local_port_range(&init_net, &lo, &hi);
		EXPECT_EQ(lo, 32768);
		EXPECT_EQ(hi, 60999);

		// The start may rise to the range's first port and no further.
		EXPECT_EQ(pm.write(start, "32769\n"), -EINVAL);
		// Equality is allowed: the start may be the range's first port itself, while 32769 above
		// would have left port 32768 under it.
		EXPECT_EQ(pm.write(start, "32768\n"), 6);
		EXPECT_EQ(inet_prot_sock(&init_net), 32768);
		// The same bound seen from the other side: with the start at 32768, a range beginning one
		// port lower is refused.
		EXPECT_EQ(pm.write(range, "32767 60999\n"), -EINVAL) << "now below the start";
		EXPECT_EQ(pm.write(start, "65536\n"), -EINVAL);
		EXPECT_EQ(pm.write(start, "1024\n"), 5);
		EXPECT_EQ(inet_prot_sock(&init_net), 1024);
	});
}

TEST(Ipv4Sysctl, BoundedAndSpecialRows)
{
	route_test::run([](user_memory &) {
		proc_test::proc_mount pm;
		// The writes run in order on shared state, so a later row sees what earlier ones stored. A
		// positive result is the length of the text written, newline included: "17\n" gives 3.
		const struct {
			const char *file;
			const char *value;
			long result;
		} writes[] = {
			{"ip_default_ttl", "0\n", -EINVAL},
			{"ip_default_ttl", "256\n", -EINVAL},
			{"ip_default_ttl", "17\n", 3},
			{"ip_default_ttl", "64\n", 3},
			{"ip_forward_update_priority", "2\n", -EINVAL},
			{"ip_forward_update_priority", "0\n", 2},
			{"ip_forward_update_priority", "1\n", 2},
			{"tcp_syn_retries", "0\n", -EINVAL},
			{"tcp_tw_reuse", "3\n", -EINVAL},
			{"tcp_adv_win_scale", "-32\n", -EINVAL},
			{"tcp_adv_win_scale", "-31\n", 4},
			{"tcp_probe_interval", "17179870\n", -EINVAL},
			// Reno is the only algorithm registered.
			{"tcp_congestion_control", "cubic\n", -ENOENT},
			{"tcp_allowed_congestion_control", "reno cubic\n", -ENOENT},
			{"tcp_allowed_congestion_control", "reno\n", 5},
			{"tcp_congestion_control", "reno\n", 5},
			// Delayed-ACK tuning: 1 to 9 are refused and the value kept.
			{"tcp_delack_seg", "5\n", -EINVAL},
			{"tcp_delack_seg", "61\n", -EINVAL},
			{"tcp_delack_seg", "10\n", 3},
			{"tcp_delack_seg", "60\n", 3},
			{"tcp_use_userconfig", "2\n", -EINVAL},
			{"tcp_use_userconfig", "1\n", 2},
			{"tcp_fastopen_key", "1-2-3\n", -EINVAL},
			{"tcp_fastopen_key", "1-2-3-4,5-6-7\n", -EINVAL},
			{"tcp_fastopen_key", "1-2-3-4\n", -EOPNOTSUPP},
		};
		for (auto &w : writes) {
			std::string path = std::string("sys/net/ipv4/") + w.file;
			EXPECT_EQ(pm.write(path, w.value), w.result) << w.file << " " << w.value;
		}
		// The refused 0 and 256 left nothing behind, and the accepted 17 was followed by 64.
		EXPECT_EQ(init_net.ipv4.sysctl_ip_default_ttl, 64);
		EXPECT_EQ(pm.read("sys/net/ipv4/tcp_fastopen_key"), "00000000-00000000-00000000-00000000\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/tcp_available_congestion_control"), "reno\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/tcp_allowed_congestion_control"), "reno\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/tcp_congestion_control"), "reno\n");
		// 60 was the last accepted value; 5 and 61 were refused.
		EXPECT_EQ(pm.read("sys/net/ipv4/tcp_delack_seg"), "60\n");
		// Only a write of 0 to tcp_use_userconfig brings tcp_delack_seg back to 1.
		EXPECT_EQ(pm.write("sys/net/ipv4/tcp_delack_seg", "1\n"), -EINVAL);
		EXPECT_EQ(pm.read("sys/net/ipv4/tcp_delack_seg"), "60\n");
		// The table above left tcp_use_userconfig at 1, so this is a real change from 1 to 0.
		EXPECT_EQ(pm.write("sys/net/ipv4/tcp_use_userconfig", "0\n"), 2);
		EXPECT_EQ(pm.read("sys/net/ipv4/tcp_delack_seg"), "1\n");
		// A high end below the low one stores the empty range.
		EXPECT_EQ(pm.write("sys/net/ipv4/ping_group_range", "0 100\n"), 6);
		EXPECT_EQ(pm.read("sys/net/ipv4/ping_group_range"), "0\t100\n");
		// The reversed pair is not an error: the write returns its full 5 bytes, and only the read
		// below shows that 10 and 5 were replaced.
		EXPECT_EQ(pm.write("sys/net/ipv4/ping_group_range", "10 5\n"), 5);
		EXPECT_EQ(pm.read("sys/net/ipv4/ping_group_range"), "1\t0\n");
		// A detected blackhole count is reset by a write.
		atomic_set(&init_net.ipv4.tfo_active_disable_times, 3);
		EXPECT_EQ(pm.write("sys/net/ipv4/tcp_fastopen_blackhole_timeout_sec", "-1\n"), -EINVAL);
		// A refused write must not reset the count; only the accepted 0 below does.
		EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 3);
		EXPECT_EQ(pm.write("sys/net/ipv4/tcp_fastopen_blackhole_timeout_sec", "0\n"), 2);
		EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 0);
	});
}

// A second namespace gets a copy whose rows point into it, and its own empty bitmaps.
TEST(Ipv4Sysctl, NamespacesHaveTheirOwnRowsAndPorts)
{
	route_test::run([](user_memory &) {
		proc_test::proc_mount pm;
		// The list mixes single ports and inclusive ranges, so this sets 8080, 9000, 9001 and
		// 9002.
		EXPECT_EQ(pm.write("sys/net/ipv4/ip_local_reserved_ports", "8080,9000-9002\n"), 15);
		EXPECT_EQ(pm.read("sys/net/ipv4/ip_local_reserved_ports"), "8080,9000-9002\n");
		EXPECT_TRUE(inet_is_local_reserved_port(&init_net, 9001));
		EXPECT_FALSE(inet_is_local_reserved_port(&init_net, 9003));
		EXPECT_EQ(pm.write("sys/net/ipv4/ip_local_unbindable_ports", "22\n"), 3);
		EXPECT_TRUE(inet_is_local_unbindable_port(&init_net, 22));

		// Created after the first namespace's bitmaps were filled, so ports carried over by
		// mistake would be seen below.
		struct net *net = net_test::new_net("sysctl");
		ASSERT_FALSE(IS_ERR(net));
		struct ctl_table *first = init_net.ipv4.ipv4_hdr->ctl_table_arg;
		struct ctl_table *t = net->ipv4.ipv4_hdr->ctl_table_arg;
		EXPECT_NE(t, first);
		// The bounds of the new namespace's own structure. Each row's data pointer must fall
		// inside them; one still pointing into init_net would let a write here change the first
		// namespace.
		char *lo = (char *)net, *hi = lo + sizeof(*net);
		for (unsigned int i = 0; t[i].procname; i++) {
			EXPECT_STREQ(t[i].procname, first[i].procname);
			EXPECT_TRUE((char *)t[i].data >= lo && (char *)t[i].data < hi) << t[i].procname;
		}
		EXPECT_NE(net->ipv4.sysctl_local_reserved_ports, nullptr);
		// The bitmaps are reached through pointers, so the address check above does not cover
		// them; sharing one would mix the two namespaces' ports.
		EXPECT_NE(net->ipv4.sysctl_local_reserved_ports, init_net.ipv4.sysctl_local_reserved_ports);
		EXPECT_FALSE(inet_is_local_reserved_port(net, 9001));
		EXPECT_FALSE(inet_is_local_unbindable_port(net, 22));
		int plo, phi;
		inet_get_local_port_range(net, &plo, &phi);
		EXPECT_EQ(plo, 32768);
		EXPECT_EQ(phi, 60999);
		// The namespace's own range handler sees its own pair.
		struct ctl_table *row = &t[14];
		char buf[32] = "40000 50000\n";
		size_t len = strlen(buf);
		loff_t pos = 0;
		// Calls the row's handler directly as a write (second argument 1). Success is 0 here, not
		// the byte count that writes through the mount return.
		EXPECT_EQ(row->proc_handler(row, 1, buf, &len, &pos), 0);
		inet_get_local_port_range(net, &plo, &phi);
		EXPECT_EQ(plo, 40000);
		// The first namespace still begins at 32768, so the write reached only the new one.
		inet_get_local_port_range(&init_net, &plo, &phi);
		EXPECT_EQ(plo, 32768);
		// Drops the test's reference and then runs the pending cleanup; net, t and row must not be
		// used after this.
		put_net(net);
		net_test::flush_cleanup();

		// A lone newline is an empty list and clears the whole bitmap, so the ports set at the top
		// do not stay in init_net.
		EXPECT_EQ(pm.write("sys/net/ipv4/ip_local_reserved_ports", "\n"), 1);
		EXPECT_EQ(pm.write("sys/net/ipv4/ip_local_unbindable_ports", "\n"), 1);
		EXPECT_FALSE(inet_is_local_reserved_port(&init_net, 9001));
	});
}

} // namespace
