/*
 * Checks which inputs decide three values that TCP and port selection derive from addresses and
 * ports: initial sequence numbers, timestamp offsets and ephemeral port offsets. Each test calls
 * the IPv4 and IPv6 functions on fixed tuples, then varies the clock, a setting or the tuple and
 * compares the results. Two of them overwrite global state, the initial namespace's timestamp
 * setting and jiffies_64, and put the saved value back as their last step.
 */
#include <gtest/gtest.h>

#include "sock_fixture.h"

#include <ombri/byteorder.h>
#include <ombri/jiffies.h>
#include <ombri/net_namespace.h>
#include <ombri/secure_seq.h>
#include <ombri/timekeeping.h>

namespace {

using sock_test::run_in_task;

const __be32 a4 = cpu_to_be32(0xc0000201), b4 = cpu_to_be32(0xc6336402);
const __be32 a6[4] = { cpu_to_be32(0x20010db8), 0, 0, cpu_to_be32(1) };
const __be32 b6[4] = { cpu_to_be32(0x20010db8), 0, 0, cpu_to_be32(2) };
const __be16 p1000 = cpu_to_be16(1000), p80 = cpu_to_be16(80);

TEST(SecureSeq, SequenceNumbersMoveOnlyWithTheClock)
{
	run_in_task([] {
		for (int round = 0; round < 2; round++) {
			u64 t0 = ktime_get_real_ns();
			u32 s1 = secure_tcp_seq(a4, b4, p1000, p80);
			u32 s2 = secure_tcp_seq(a4, b4, p1000, p80);
			u32 v1 = secure_tcpv6_seq(a6, b6, p1000, p80);
			u32 v2 = secure_tcpv6_seq(a6, b6, p1000, p80);
			// Both clock readings are shifted before they are subtracted, which counts the 64 ns
			// boundaries crossed: from 63 to 64 is one step although only 1 ns has passed.
			u64 t1 = ktime_get_real_ns();
			// One step per 64 ns of the clock between the calls, nothing else.
			u32 steps = (u32)((t1 >> 6) - (t0 >> 6));
			// The unsigned difference stays right when the 32-bit number wraps between the two
			// calls.
			EXPECT_LE(s2 - s1, steps);
			EXPECT_LE(v2 - v1, steps);
			EXPECT_GT(v1 - s1 + 0u, steps) << "IPv4 and IPv6 differ for the same ports";
			// Another tuple lands elsewhere.
			EXPECT_GT(secure_tcp_seq(a4, b4, p80, p1000) - s1, steps + 1);
			EXPECT_GT(secure_tcpv6_seq(a6, b6, p80, p1000) - v1, steps + 1);
		}
	});
}

TEST(SecureSeq, TimestampOffsetsOnlyWhenTheNamespaceAsksForThem)
{
	run_in_task([] {
		int saved = init_net.ipv4.sysctl_tcp_timestamps;
		for (int setting : { 0, 2 }) {
			init_net.ipv4.sysctl_tcp_timestamps = setting;
			EXPECT_EQ(secure_tcp_ts_off(&init_net, a4, b4), 0u) << setting;
			EXPECT_EQ(secure_tcpv6_ts_off(&init_net, a6, b6), 0u) << setting;
		}
		init_net.ipv4.sysctl_tcp_timestamps = 1;
		u32 o4 = secure_tcp_ts_off(&init_net, a4, b4);
		u32 o6 = secure_tcpv6_ts_off(&init_net, a6, b6);
		EXPECT_EQ(secure_tcp_ts_off(&init_net, a4, b4), o4) << "stable for the pair";
		EXPECT_EQ(secure_tcpv6_ts_off(&init_net, a6, b6), o6);
		EXPECT_NE(secure_tcp_ts_off(&init_net, b4, a4), o4);
		EXPECT_NE(o4, 0u);
		init_net.ipv4.sysctl_tcp_timestamps = saved;
	});
}

TEST(SecureSeq, EphemeralPortOffsetChangesEveryTenSeconds)
{
	run_in_task([] {
		u64 saved = jiffies_64;
		// The start of one 2500-tick window, its last tick and the next window's first.
		u64 start = ((saved / 2500) + 1) * 2500;
		// The window after the current one is used, so its start is exact: from 6000 ticks, 6000 /
		// 2500 + 1 = 3 gives 7500, with 9999 as the last tick and 10000 in the next window.
		jiffies_64 = start;
		u64 p4 = secure_ipv4_port_ephemeral(a4, b4, p80);
		u64 p6 = secure_ipv6_port_ephemeral(a6, b6, p80);
		jiffies_64 = start + 2499;
		EXPECT_EQ(secure_ipv4_port_ephemeral(a4, b4, p80), p4);
		EXPECT_EQ(secure_ipv6_port_ephemeral(a6, b6, p80), p6);
		jiffies_64 = start + 2500;
		EXPECT_NE(secure_ipv4_port_ephemeral(a4, b4, p80), p4);
		EXPECT_NE(secure_ipv6_port_ephemeral(a6, b6, p80), p6);
		// Back in the first window, so the port is the only input that differs from p4.
		jiffies_64 = start;
		EXPECT_NE(secure_ipv4_port_ephemeral(a4, b4, cpu_to_be16(81)), p4);
		EXPECT_NE(p4, p6);
		jiffies_64 = saved;
	});
}

} // namespace
