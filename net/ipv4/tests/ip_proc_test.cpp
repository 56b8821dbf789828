// The statistics files: "snmp" with its pairs of lines, Forwarding in its MIB-II encoding,
// the signed MaxConn, the IcmpMsg batches of 16; "netstat" with the 119 TcpExt and 18 IpExt
// names in order; "sockstat" with the reassembly queues; and a set-up that fails part way.
#include <gtest/gtest.h>

#include "ip_fixture.h"
#include "../proc_internal.h"
#include "../../../fs/proc/tests/proc_fixture.h"

#include <ombri/inet_frag.h>
#include <ombri/proc_fs.h>

#include <sstream>

using namespace ip_test;

namespace {

// A newline at the very end adds no empty element, so "a" and "b" with a newline each give 2
// lines. A blank line in the middle would be kept and would upset the line counts below.
std::vector<std::string> lines_of(const std::string &s)
{
	std::vector<std::string> out;
	std::istringstream in(s);
	std::string l;
	while (std::getline(in, l))
		out.push_back(l);
	return out;
}

// Splits on any run of white space. The label with its colon is word 0, so a line of 19 names has
// 20 words and the first name has index 1.
std::vector<std::string> words(const std::string &l)
{
	std::vector<std::string> out;
	std::istringstream in(l);
	std::string w;
	while (in >> w)
		out.push_back(w);
	return out;
}

// The value under name in a header line and the value line that follows it.
std::string value_of(const std::vector<std::string> &lines, const std::string &group, const std::string &name)
{
	// The bound is written as i + 1 < size so that an empty file does not wrap around. The step is
	// one line, not a pair; a value line tried as a header holds numbers and matches no name.
	for (size_t i = 0; i + 1 < lines.size(); i++) {
		auto h = words(lines[i]), v = words(lines[i + 1]);
		// The colon belongs to the comparison: "Udp" must not match "UdpLite:". Equal word counts
		// are needed before v is indexed with a position found in h.
		if (h.empty() || h[0] != group + ":" || h.size() != v.size())
			continue;
		for (size_t j = 1; j < h.size(); j++)
			if (h[j] == name)
				return v[j];
	}
	// No counter prints like this, so a missing name fails the caller's comparison instead of
	// passing for a count of 0.
	return "?";
}

TEST(IpProc, SnmpLayout)
{
	ip_test::run([](client &, devices &, struct net_device *) {
		proc_test::proc_mount pm;
		// Counts on two CPUs are summed.
		per_cpu_ptr(init_net.mib.ip_statistics, 0)->mibs[IPSTATS_MIB_INPKTS] += 3;
		per_cpu_ptr(init_net.mib.ip_statistics, 2)->mibs[IPSTATS_MIB_INPKTS] += 4;
		// Taken after the additions and just before the read, so counts already present do not
		// matter; expecting a plain 7 would tie the test to a fresh counter.
		u64 in = ip_stat(IPSTATS_MIB_INPKTS);
		std::string s = pm.read("net/snmp");
		ASSERT_EQ(s.rfind("Ip: Forwarding DefaultTTL InReceives InHdrErrors", 0), 0u) << s;
		ASSERT_GE(s.size(), 2u);
		EXPECT_EQ(s.back(), '\n');
		EXPECT_NE(s[s.size() - 2], '\n') << "one final newline";
		auto l = lines_of(s);
		ASSERT_EQ(l.size(), 10u) << "five pairs, no IcmpMsg without ICMP counts";
		// In MIB-II, 2 means not forwarding and 1 forwarding; a plain boolean would have printed 0
		// here.
		EXPECT_EQ(l[1].rfind("Ip: 2 64 ", 0), 0u) << l[1];
		EXPECT_EQ(value_of(l, "Ip", "InReceives"), std::to_string(in));
		EXPECT_EQ(words(l[0]).size(), 20u);
		EXPECT_EQ(l[2],
			  "Icmp: InMsgs InErrors InCsumErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs "
			  "InRedirects InEchos InEchoReps InTimestamps InTimestampReps InAddrMasks InAddrMaskReps "
			  "OutMsgs OutErrors OutDestUnreachs OutTimeExcds OutParmProbs OutSrcQuenchs OutRedirects "
			  "OutEchos OutEchoReps OutTimestamps OutTimestampReps OutAddrMasks OutAddrMaskReps");
		EXPECT_EQ(l[4],
			  "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails "
			  "EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors");
		// MaxConn of -1 means there is no fixed limit. It must be printed as signed, or it would
		// appear as a huge positive number.
		EXPECT_EQ(l[5].rfind("Tcp: 1 200 120000 -1 ", 0), 0u) << l[5];
		EXPECT_EQ(l[6],
			  "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors "
			  "IgnoredMulti");
		EXPECT_EQ(l[8].substr(0, 20), "UdpLite: InDatagrams");
		// Even lines are headers and odd ones their values, hence the step of 2. A name added
		// without its value shows up here.
		for (size_t i = 0; i < l.size(); i += 2)
			EXPECT_EQ(words(l[i]).size(), words(l[i + 1]).size()) << l[i];

		route_test::set_all(IPV4_DEVCONF_FORWARDING, 1);
		init_net.ipv4.sysctl_ip_default_ttl = 17;
		EXPECT_EQ(lines_of(pm.read("net/snmp"))[1].rfind("Ip: 1 17 ", 0), 0u);
		// init_net is a global, so forwarding and the TTL go back to the values that the first
		// read saw.
		route_test::set_all(IPV4_DEVCONF_FORWARDING, 0);
		init_net.ipv4.sysctl_ip_default_ttl = 64;
	});
}

TEST(IpProc, IcmpMsgBatches)
{
	ip_test::run([](client &, devices &, struct net_device *) {
		proc_test::proc_mount pm;
		u64 *msg = init_net.mib.icmpmsg_statistics->mibs;
		// A received echo request and a sent echo reply.
		msg[8] = 1;
		// Received types are counted at their own number and sent ones at 256 plus the type, so
		// echo reply, type 0, is at 256 when sent.
		msg[256 + 0] = 2;
		auto l = lines_of(pm.read("net/snmp"));
		ASSERT_EQ(l.size(), 12u);
		EXPECT_EQ(l[4], "IcmpMsg: InType8 OutType0");
		EXPECT_EQ(l[5], "IcmpMsg: 1 2");
		// Only the per-type array was written, so the named Icmp columns must be drawn from the
		// same counters.
		EXPECT_EQ(value_of(l, "Icmp", "InEchos"), "1");
		EXPECT_EQ(value_of(l, "Icmp", "OutEchoReps"), "2");
		EXPECT_EQ(l[6].rfind("Tcp:", 0), 0u);
		// 16 non-zero types make one pair, 17 two.
		for (int t = 0; t < 16; t++)
			msg[t] = (u64)t + 1;
		// Leaves exactly types 0 to 15 non-zero, a full batch of 16; the loop has overwritten the
		// earlier count of type 8 with 9.
		msg[256] = 0;
		l = lines_of(pm.read("net/snmp"));
		ASSERT_EQ(l.size(), 12u);
		EXPECT_EQ(words(l[4]).size(), 17u);
		EXPECT_EQ(words(l[4])[16], "InType15");
		msg[300] = 9;
		l = lines_of(pm.read("net/snmp"));
		ASSERT_EQ(l.size(), 14u);
		EXPECT_EQ(l[6], "IcmpMsg: OutType44");
		EXPECT_EQ(l[7], "IcmpMsg: 9");
		memset(msg, 0, sizeof(init_net.mib.icmpmsg_statistics->mibs));
	});
}

TEST(IpProc, NetstatNamesInOrder)
{
	ip_test::run([](client &, devices &, struct net_device *) {
		proc_test::proc_mount pm;
		// Made non-zero first, since a value of 0 could also come from a column that was never
		// filled.
		SNMP_ADD_STATS(init_net.mib.net_statistics, OMBRI_MIB_IPRPFILTER, 1);
		u64 rp = route_test::ext_stat(OMBRI_MIB_IPRPFILTER);
		std::string s = pm.read("net/netstat");
		ASSERT_EQ(s.rfind("TcpExt: SyncookiesSent SyncookiesRecv", 0), 0u);
		EXPECT_NE(s[s.size() - 2], '\n');
		auto l = lines_of(s);
		ASSERT_EQ(l.size(), 4u);
		auto tcp = words(l[0]), ip = words(l[2]);
		EXPECT_EQ(tcp.size(), 1u + 119);
		EXPECT_EQ(words(l[1]).size(), 1u + 119);
		// With the label at index 0, index 73 is the 73rd name and index 119 the last, so a name
		// inserted or lost before either one moves it and fails the test.
		EXPECT_EQ(tcp[73], "IPReversePathFilter");
		EXPECT_EQ(tcp[119], "TCPFastOpenPassiveAltKey");
		EXPECT_EQ(value_of(l, "TcpExt", "IPReversePathFilter"), std::to_string(rp));
		EXPECT_EQ(l[2],
			  "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts "
			  "InOctets OutOctets InMcastOctets OutMcastOctets InBcastOctets OutBcastOctets "
			  "InCsumErrors InNoECTPkts InECT1Pkts InECT0Pkts InCEPkts ReasmOverlaps");
		EXPECT_EQ(ip.size(), 1u + 18);
		EXPECT_EQ(words(l[3]).size(), 1u + 18);
	});
}

TEST(IpProc, SockstatShowsTheReassemblyQueues)
{
	ip_test::run([](client &, devices &d, struct net_device *) {
		proc_test::proc_mount pm;
		auto l = lines_of(pm.read("net/sockstat"));
		ASSERT_EQ(l.size(), 6u);
		EXPECT_EQ(l[0].rfind("sockets: used ", 0), 0u);
		EXPECT_EQ(l[1], "TCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0");
		EXPECT_EQ(l[2], "UDP: inuse 0 mem 0");
		EXPECT_EQ(l[3], "UDPLITE: inuse 0");
		EXPECT_EQ(l[4], "RAW: inuse 0");
		EXPECT_EQ(l[5], "FRAG: inuse 0 memory 0");
		// A lone first fragment holds a queue and its memory.
		inject(fragment(d.t0, 77, 0, 64, false));
		l = lines_of(pm.read("net/sockstat"));
		unsigned int inuse = 0;
		unsigned long mem = 0;
		ASSERT_EQ(sscanf(l[5].c_str(), "FRAG: inuse %u memory %lu", &inuse, &mem), 2) << l[5];
		EXPECT_EQ(inuse, 1u);
		// Compared with the queue directory's own counter, because the charge covers buffer
		// overhead beyond the 64 payload bytes and its exact size is not fixed here.
		EXPECT_EQ(mem, (unsigned long)atomic_long_read(&init_net.ipv4.fqdir->mem));
		EXPECT_GT(mem, 64u);
		// Its expiry frees both.
		u64 timeouts = ip_stat(IPSTATS_MIB_REASMTIMEOUT);
		// Runs the clock to the nominal expiry. The loop after it adds up to 2000 single ticks and
		// stops once the timeout counter moves, so a timer that never fires ends in a failure, not
		// a hang.
		neigh_test::ticks(init_net.ipv4.fqdir->timeout);
		// The timer wheel may run a far timer a little late.
		for (int i = 0; i < 2000 && ip_stat(IPSTATS_MIB_REASMTIMEOUT) == timeouts; i++)
			neigh_test::ticks(1);
		// Waits for pending RCU callbacks, so that a release put off past a grace period is done
		// before the file is read.
		rcu_barrier();
		EXPECT_EQ(lines_of(pm.read("net/sockstat"))[5], "FRAG: inuse 0 memory 0");
	});
}

// When "snmp" cannot be made the two before it go again and the set-up fails.
TEST(IpProc, FailedSetUpRemovesTheOthers)
{
	ip_test::run([](client &, devices &, struct net_device *) {
		struct net *net = net_test::new_net("proc");
		ASSERT_FALSE(IS_ERR(net));
		// The new namespace already has its files; they go first so that a foreign "snmp" can take
		// the name.
		ip_proc_exit_net(net);
		struct proc_dir_entry *taken =
			proc_create_net_single("snmp", 0444, net->proc_net, [](struct seq_file *, void *) { return 0; },
					       nullptr);
		ASSERT_NE(taken, nullptr);
		EXPECT_EQ(ip_proc_init_net(net), -ENOMEM);
		// Both names are free again: they can be made and removed.
		for (const char *name : {"sockstat", "netstat"}) {
			struct proc_dir_entry *e = proc_create_net_single(
				name, 0444, net->proc_net, [](struct seq_file *, void *) { return 0; }, nullptr);
			EXPECT_NE(e, nullptr) << name;
			remove_proc_entry(name, net->proc_net);
		}
		remove_proc_entry("snmp", net->proc_net);
		// With the placeholder gone the same set-up succeeds, and the namespace has its files
		// again before it is torn down.
		EXPECT_EQ(ip_proc_init_net(net), 0);
		put_net(net);
		net_test::flush_cleanup();
	});
}

} // namespace
