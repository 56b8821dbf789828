// The namespace's IPv4 statistics files: "sockstat" (sockets and memory per transport, and
// the reassembly queues), "netstat" (the extended TCP and IP counters) and "snmp" (the Ip,
// Icmp, IcmpMsg, Tcp, Udp and UdpLite groups). Each is one record: a header line of names
// and the line of values that follows it. A group's per-CPU counters are gathered in one
// walk over the possible CPUs; a counter is the sum over all of them.
#include "proc_internal.h"

#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/inet_frag.h>
#include <ombri/inetdevice.h>
#include <ombri/net.h>
#include <ombri/net_namespace.h>
#include <ombri/percpu.h>
#include <ombri/proc_fs.h>
#include <ombri/seq_file.h>
#include <ombri/snmp.h>
#include <ombri/string.h>

namespace {

// Prints a namespace's IPv4 counters as text for three /proc files. Tables pair each printed name
// with a counter's index, and both the header and the value line loop over the same table, which
// keeps the columns aligned. The show functions get the namespace from the seq_file, sum the
// per-CPU counters and print them; ICMP counts per type come from one shared array instead.
// ip_misc_proc_init() registers the per-namespace hooks that create and remove the files.
struct snmp_mib {
	const char *name;
	int entry;
};

#define SNMP_MIB_ITEM(_name, _entry) {_name, _entry}

// Array order is column order. Forwarding and DefaultTTL are settings rather than counters, so
// snmp_seq_show() prints them itself ahead of these.
const struct snmp_mib snmp4_ipstats_list[] = {
	SNMP_MIB_ITEM("InReceives", IPSTATS_MIB_INPKTS),
	SNMP_MIB_ITEM("InHdrErrors", IPSTATS_MIB_INHDRERRORS),
	SNMP_MIB_ITEM("InAddrErrors", IPSTATS_MIB_INADDRERRORS),
	SNMP_MIB_ITEM("ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS),
	SNMP_MIB_ITEM("InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS),
	SNMP_MIB_ITEM("InDiscards", IPSTATS_MIB_INDISCARDS),
	SNMP_MIB_ITEM("InDelivers", IPSTATS_MIB_INDELIVERS),
	SNMP_MIB_ITEM("OutRequests", IPSTATS_MIB_OUTPKTS),
	SNMP_MIB_ITEM("OutDiscards", IPSTATS_MIB_OUTDISCARDS),
	SNMP_MIB_ITEM("OutNoRoutes", IPSTATS_MIB_OUTNOROUTES),
	SNMP_MIB_ITEM("ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT),
	SNMP_MIB_ITEM("ReasmReqds", IPSTATS_MIB_REASMREQDS),
	SNMP_MIB_ITEM("ReasmOKs", IPSTATS_MIB_REASMOKS),
	SNMP_MIB_ITEM("ReasmFails", IPSTATS_MIB_REASMFAILS),
	SNMP_MIB_ITEM("FragOKs", IPSTATS_MIB_FRAGOKS),
	SNMP_MIB_ITEM("FragFails", IPSTATS_MIB_FRAGFAILS),
	SNMP_MIB_ITEM("FragCreates", IPSTATS_MIB_FRAGCREATES),
};

// These index the same ip_statistics block as the list above, but are shown in "netstat" under
// IpExt.
const struct snmp_mib snmp4_ipextstats_list[] = {
	SNMP_MIB_ITEM("InNoRoutes", IPSTATS_MIB_INNOROUTES),
	SNMP_MIB_ITEM("InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS),
	SNMP_MIB_ITEM("InMcastPkts", IPSTATS_MIB_INMCASTPKTS),
	SNMP_MIB_ITEM("OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS),
	SNMP_MIB_ITEM("InBcastPkts", IPSTATS_MIB_INBCASTPKTS),
	SNMP_MIB_ITEM("OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS),
	SNMP_MIB_ITEM("InOctets", IPSTATS_MIB_INOCTETS),
	SNMP_MIB_ITEM("OutOctets", IPSTATS_MIB_OUTOCTETS),
	SNMP_MIB_ITEM("InMcastOctets", IPSTATS_MIB_INMCASTOCTETS),
	SNMP_MIB_ITEM("OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS),
	SNMP_MIB_ITEM("InBcastOctets", IPSTATS_MIB_INBCASTOCTETS),
	SNMP_MIB_ITEM("OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS),
	// Not the IP group's own checksum counter but the extended one, under its IpExt name.
	SNMP_MIB_ITEM("InCsumErrors", IPSTATS_MIB_CSUMERRORS),
	SNMP_MIB_ITEM("InNoECTPkts", IPSTATS_MIB_NOECTPKTS),
	SNMP_MIB_ITEM("InECT1Pkts", IPSTATS_MIB_ECT1PKTS),
	SNMP_MIB_ITEM("InECT0Pkts", IPSTATS_MIB_ECT0PKTS),
	SNMP_MIB_ITEM("InCEPkts", IPSTATS_MIB_CEPKTS),
	SNMP_MIB_ITEM("ReasmOverlaps", IPSTATS_MIB_REASM_OVERLAPS),
};

// The eleven ICMP types of the Icmp group, in the order of their names.
const struct {
	const char *name;
	// The ICMP type number, which is also the index of its incoming counter. The outgoing one is
	// at index | 0x100, so Echos uses 8 for In and 264 for Out.
	int index;
} icmpmibmap[] = {
	{"DestUnreachs", 3}, {"TimeExcds", 11}, {"ParmProbs", 12}, {"SrcQuenchs", 4},
	{"Redirects", 5},    {"Echos", 8},      {"EchoReps", 0},   {"Timestamps", 13},
	{"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};

// MaxConn is picked out by its entry when printing because it needs a signed format; the other
// values print as unsigned.
const struct snmp_mib snmp4_tcp_list[] = {
	SNMP_MIB_ITEM("RtoAlgorithm", TCP_MIB_RTOALGORITHM),
	SNMP_MIB_ITEM("RtoMin", TCP_MIB_RTOMIN),
	SNMP_MIB_ITEM("RtoMax", TCP_MIB_RTOMAX),
	SNMP_MIB_ITEM("MaxConn", TCP_MIB_MAXCONN),
	SNMP_MIB_ITEM("ActiveOpens", TCP_MIB_ACTIVEOPENS),
	SNMP_MIB_ITEM("PassiveOpens", TCP_MIB_PASSIVEOPENS),
	SNMP_MIB_ITEM("AttemptFails", TCP_MIB_ATTEMPTFAILS),
	SNMP_MIB_ITEM("EstabResets", TCP_MIB_ESTABRESETS),
	SNMP_MIB_ITEM("CurrEstab", TCP_MIB_CURRESTAB),
	SNMP_MIB_ITEM("InSegs", TCP_MIB_INSEGS),
	SNMP_MIB_ITEM("OutSegs", TCP_MIB_OUTSEGS),
	SNMP_MIB_ITEM("RetransSegs", TCP_MIB_RETRANSSEGS),
	SNMP_MIB_ITEM("InErrs", TCP_MIB_INERRS),
	SNMP_MIB_ITEM("OutRsts", TCP_MIB_OUTRSTS),
	SNMP_MIB_ITEM("InCsumErrors", TCP_MIB_CSUMERRORS),
};

// Serves both Udp and UdpLite, which differ only in the counter block passed to udp_put().
const struct snmp_mib snmp4_udp_list[] = {
	SNMP_MIB_ITEM("InDatagrams", UDP_MIB_INDATAGRAMS),
	SNMP_MIB_ITEM("NoPorts", UDP_MIB_NOPORTS),
	SNMP_MIB_ITEM("InErrors", UDP_MIB_INERRORS),
	SNMP_MIB_ITEM("OutDatagrams", UDP_MIB_OUTDATAGRAMS),
	SNMP_MIB_ITEM("RcvbufErrors", UDP_MIB_RCVBUFERRORS),
	SNMP_MIB_ITEM("SndbufErrors", UDP_MIB_SNDBUFERRORS),
	SNMP_MIB_ITEM("InCsumErrors", UDP_MIB_CSUMERRORS),
	SNMP_MIB_ITEM("IgnoredMulti", UDP_MIB_IGNOREDMULTI),
};

// The extended counters' names, in the order of their block (entry i + 1 is name i).
const char *const snmp4_net_names[] = {
	"SyncookiesSent", "SyncookiesRecv", "SyncookiesFailed", "EmbryonicRsts", "PruneCalled", "RcvPruned",
	"OfoPruned", "OutOfWindowIcmps", "LockDroppedIcmps", "ArpFilter", "TW", "TWRecycled", "TWKilled",
	"PAWSActive", "PAWSEstab", "DelayedACKs", "DelayedACKLocked", "DelayedACKLost", "ListenOverflows",
	"ListenDrops", "TCPHPHits", "TCPPureAcks", "TCPHPAcks", "TCPRenoRecovery", "TCPSackRecovery",
	"TCPSACKReneging", "TCPSACKReorder", "TCPRenoReorder", "TCPTSReorder", "TCPFullUndo", "TCPPartialUndo",
	"TCPDSACKUndo", "TCPLossUndo", "TCPLostRetransmit", "TCPRenoFailures", "TCPSackFailures",
	"TCPLossFailures", "TCPFastRetrans", "TCPSlowStartRetrans", "TCPTimeouts", "TCPLossProbes",
	"TCPLossProbeRecovery", "TCPRenoRecoveryFail", "TCPSackRecoveryFail", "TCPRcvCollapsed",
	"TCPBacklogCoalesce", "TCPDSACKOldSent", "TCPDSACKOfoSent", "TCPDSACKRecv", "TCPDSACKOfoRecv",
	"TCPAbortOnData", "TCPAbortOnClose", "TCPAbortOnMemory", "TCPAbortOnTimeout", "TCPAbortOnLinger",
	"TCPAbortFailed", "TCPMemoryPressures", "TCPMemoryPressuresChrono", "TCPSACKDiscard",
	"TCPDSACKIgnoredOld", "TCPDSACKIgnoredNoUndo", "TCPSpuriousRTOs", "TCPMD5NotFound", "TCPMD5Unexpected",
	"TCPMD5Failure", "TCPSackShifted", "TCPSackMerged", "TCPSackShiftFallback", "TCPBacklogDrop",
	"PFMemallocDrop", "TCPMinTTLDrop", "TCPDeferAcceptDrop", "IPReversePathFilter", "TCPTimeWaitOverflow",
	"TCPReqQFullDoCookies", "TCPReqQFullDrop", "TCPRetransFail", "TCPRcvCoalesce", "TCPOFOQueue",
	"TCPOFODrop", "TCPOFOMerge", "TCPChallengeACK", "TCPSYNChallenge", "TCPFastOpenActive",
	"TCPFastOpenActiveFail", "TCPFastOpenPassive", "TCPFastOpenPassiveFail", "TCPFastOpenListenOverflow",
	"TCPFastOpenCookieReqd", "TCPFastOpenBlackhole", "TCPSpuriousRtxHostQueues", "BusyPollRxPackets",
	"TCPAutoCorking", "TCPFromZeroWindowAdv", "TCPToZeroWindowAdv", "TCPWantZeroWindowAdv",
	"TCPSynRetrans", "TCPOrigDataSent", "TCPHystartTrainDetect", "TCPHystartTrainCwnd",
	"TCPHystartDelayDetect", "TCPHystartDelayCwnd", "TCPACKSkippedSynRecv", "TCPACKSkippedPAWS",
	"TCPACKSkippedSeq", "TCPACKSkippedFinWait2", "TCPACKSkippedTimeWait", "TCPACKSkippedChallenge",
	"TCPWinProbe", "TCPKeepAlive", "TCPMTUPFail", "TCPMTUPSuccess", "TCPDelivered", "TCPDeliveredCE",
	"TCPAckCompressed", "TCPZeroWindowDrop", "TCPRcvQDrop", "TCPWqueueTooBig", "TCPFastOpenPassiveAltKey",
};
// Slot 0 of the block has no name, hence the -1. A counter added without its name, or the reverse,
// stops the build instead of shifting the columns.
static_assert(ARRAY_SIZE(snmp4_net_names) == __OMBRI_MIB_MAX - 1, "one name per extended counter");

// One walk over the CPUs for a group: buff[i] gathers the list's entry i.
template <size_t N>
void snmp_get_cpu_field_batch(u64 *buff, const struct snmp_mib (&list)[N], void __percpu *mib)
{
	// Callers pass uninitialised stack arrays and the loop only adds, so the sums must start at
	// zero.
	memset(buff, 0, N * sizeof(u64));
	int cpu;
	// Possible rather than online CPUs are visited, so that counts made on a CPU that has since
	// gone offline stay in the total. With the CPU loop outside, one CPU's block is read in full
	// before the next.
	for_each_possible_cpu(cpu)
		for (size_t i = 0; i < N; i++)
			buff[i] += snmp_get_cpu_field(mib, cpu, list[i].entry);
}

// Prints one header and value pair for up to a line's worth of counters; vals[j] belongs to
// type[j]. With a count of 0 it prints nothing, not even the group name.
void icmpmsg_put_line(struct seq_file *seq, const unsigned long *vals, const unsigned short *type, int count)
{
	if (!count)
		return;
	seq_puts(seq, "\nIcmpMsg:");
	// Bit 0x100 marks the outgoing half and the low byte is the ICMP type: index 0x108 prints as
	// OutType8, index 8 as InType8.
	for (int j = 0; j < count; ++j)
		seq_printf(seq, " %sType%u", type[j] & 0x100 ? "Out" : "In", type[j] & 0xff);
	seq_puts(seq, "\nIcmpMsg:");
	for (int j = 0; j < count; ++j)
		seq_printf(seq, " %lu", vals[j]);
}

// Shows only counters that are not zero, 16 to a pair of lines, so the columns vary from one read
// to the next. With 20 such counters it prints a pair of 16 and then a pair of 4. If all are zero,
// the group is absent.
void icmpmsg_put(struct seq_file *seq, struct net *net)
{
	// Also the size of both arrays below, so a full line must be printed before another entry is
	// stored.
	constexpr int PERLINE = 16;
	unsigned long vals[PERLINE];
	unsigned short type[PERLINE];
	int count = 0;
	// A plain shared array, not a per-CPU one, so each counter is read once and needs no summing.
	const u64 *mibs = net->mib.icmpmsg_statistics->mibs;
	for (int i = 0; i < ICMPMSG_MIB_MAX; i++) {
		// The value is read a single time, so the number tested against zero is the same one that
		// gets printed.
		unsigned long val = (unsigned long)READ_ONCE(mibs[i]);
		if (!val)
			continue;
		type[count] = (unsigned short)i;
		vals[count++] = val;
		if (count == PERLINE) {
			icmpmsg_put_line(seq, vals, type, count);
			// Starts refilling the arrays from the front after a full line.
			count = 0;
		}
	}
	// Prints the remainder. When the number of entries is an exact multiple of 16, count is 0 and
	// nothing is added.
	icmpmsg_put_line(seq, vals, type, count);
}

// Prints the fixed Icmp columns from two sources: message totals and errors from the per-CPU
// icmp_statistics, counts per type from the shared icmpmsg_statistics. Unlike the IcmpMsg group,
// zeros are shown, so the columns stay the same.
void icmp_put(struct seq_file *seq, struct net *net)
{
	const u64 *msg = net->mib.icmpmsg_statistics->mibs;
	seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
	for (auto &m : icmpmibmap)
		seq_printf(seq, " In%s", m.name);
	seq_puts(seq, " OutMsgs OutErrors");
	for (auto &m : icmpmibmap)
		seq_printf(seq, " Out%s", m.name);
	// The values must follow the order of the header built above: three incoming totals, incoming
	// types, two outgoing totals, outgoing types.
	seq_printf(seq, "\nIcmp: %lu %lu %lu", (unsigned long)snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_INMSGS),
		   (unsigned long)snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_INERRORS),
		   (unsigned long)snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_CSUMERRORS));
	for (auto &m : icmpmibmap)
		seq_printf(seq, " %lu", (unsigned long)READ_ONCE(msg[m.index]));
	seq_printf(seq, " %lu %lu", (unsigned long)snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_OUTMSGS),
		   (unsigned long)snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_OUTERRORS));
	// Setting bit 0x100 selects the outgoing counter of the same type.
	for (auto &m : icmpmibmap)
		seq_printf(seq, " %lu", (unsigned long)READ_ONCE(msg[m.index | 0x100]));
}

// The list's length is deduced from its array type, so the buffer and the loops fit whichever
// table is passed. The output starts with a newline that ends the previous group's line and leaves
// its own last line open.
template <size_t N>
void udp_put(struct seq_file *seq, const char *group, const struct snmp_mib (&list)[N], void __percpu *mib)
{
	u64 buff[N];
	seq_printf(seq, "\n%s:", group);
	for (auto &m : list)
		seq_printf(seq, " %s", m.name);
	seq_printf(seq, "\n%s:", group);
	snmp_get_cpu_field_batch(buff, list, mib);
	for (size_t i = 0; i < N; i++)
		seq_printf(seq, " %lu", (unsigned long)buff[i]);
}

// Writes the whole "snmp" file in one call. Each group after Ip begins with a newline, so groups
// can be added in the middle without extra separators.
int snmp_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	// Sized from the list, as snmp_get_cpu_field_batch() writes one sum per list entry.
	u64 buff64[ARRAY_SIZE(snmp4_ipstats_list)];

	seq_puts(seq, "Ip: Forwarding DefaultTTL");
	for (auto &m : snmp4_ipstats_list)
		seq_printf(seq, " %s", m.name);
	// Forwarding in its MIB-II encoding: 1 on, 2 off.
	seq_printf(seq, "\nIp: %d %d", IPV4_DEVCONF_ALL(net, FORWARDING) ? 1 : 2,
		   READ_ONCE(net->ipv4.sysctl_ip_default_ttl));
	snmp_get_cpu_field_batch(buff64, snmp4_ipstats_list, net->mib.ip_statistics);
	for (u64 v : buff64)
		seq_printf(seq, " %llu", (unsigned long long)v);

	icmp_put(seq, net);
	icmpmsg_put(seq, net);

	u64 tcp[ARRAY_SIZE(snmp4_tcp_list)];
	seq_puts(seq, "\nTcp:");
	for (auto &m : snmp4_tcp_list)
		seq_printf(seq, " %s", m.name);
	seq_puts(seq, "\nTcp:");
	// The sums go in before the loop because the batch walks the CPUs once for the whole group.
	snmp_get_cpu_field_batch(tcp, snmp4_tcp_list, net->mib.tcp_statistics);
	for (size_t i = 0; i < ARRAY_SIZE(snmp4_tcp_list); i++) {
		// MaxConn is signed: "no limit" shows as -1.
		if (snmp4_tcp_list[i].entry == TCP_MIB_MAXCONN)
			seq_printf(seq, " %ld", (long)tcp[i]);
		else
			seq_printf(seq, " %lu", (unsigned long)tcp[i]);
	}

	udp_put(seq, "Udp", snmp4_udp_list, net->mib.udp_statistics);
	udp_put(seq, "UdpLite", snmp4_udp_list, net->mib.udplite_statistics);
	// Ends the UdpLite value line, which udp_put() left open.
	seq_putc(seq, '\n');
	return 0;
}

// Writes the TcpExt and IpExt records. Zeros are printed too, so the column positions do not
// change between reads.
int netstat_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	seq_puts(seq, "TcpExt:");
	for (const char *name : snmp4_net_names)
		seq_printf(seq, " %s", name);
	seq_puts(seq, "\nTcpExt:");
	// The name at position i belongs to counter i + 1: "SyncookiesSent" is at position 0 and shows
	// entry 1. Unlike the groups in "snmp", each counter here is summed over the CPUs in a
	// separate call.
	for (size_t i = 0; i < ARRAY_SIZE(snmp4_net_names); i++)
		seq_printf(seq, " %lu", (unsigned long)snmp_fold_field(net->mib.net_statistics, (int)i + 1));
	seq_puts(seq, "\nIpExt:");
	for (auto &m : snmp4_ipextstats_list)
		seq_printf(seq, " %s", m.name);
	seq_puts(seq, "\nIpExt:");
	// Takes the index from the table, as these entries are not consecutive positions in a names
	// list. The values are printed as 64-bit numbers.
	for (auto &m : snmp4_ipextstats_list)
		seq_printf(seq, " %llu", (unsigned long long)snmp_fold_field(net->mib.ip_statistics, m.entry));
	seq_putc(seq, '\n');
	return 0;
}

// Writes one line per transport in a fixed order, after whatever socket_seq_show() contributes at
// the top.
int sockstat_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	// Zeroed first, so that a field inet_sockstat_read() does not set would show as 0 rather than
	// stack contents.
	struct inet_sockstat st = {};
	inet_sockstat_read(net, &st);
	socket_seq_show(seq);
	// Negative orphan and alloc readings are shown as 0: a value of -1 prints as 0, while 5 prints
	// as 5.
	seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", st.tcp_inuse,
		   st.tcp_orphans < 0 ? 0 : st.tcp_orphans, st.tcp_tw, st.tcp_alloc < 0 ? 0 : st.tcp_alloc, st.tcp_mem);
	seq_printf(seq, "UDP: inuse %d mem %ld\n", st.udp_inuse, st.udp_mem);
	seq_printf(seq, "UDPLITE: inuse %d\n", st.udplite_inuse);
	seq_printf(seq, "RAW: inuse %d\n", st.raw_inuse);
	// The namespace may have no reassembly state; the line is still printed then, with both values
	// at 0.
	struct fqdir *fqdir = net->ipv4.fqdir;
	seq_printf(seq, "FRAG: inuse %u memory %lu\n", fqdir ? (unsigned int)atomic_read(&fqdir->rhashtable.nelems) : 0,
		   fqdir ? (unsigned long)atomic_long_read(&fqdir->mem) : 0);
	return 0;
}

struct pernet_operations ip_proc_ops = {
	.init = ip_proc_init_net,
	.exit = ip_proc_exit_net,
};

} // namespace

// Creates the three files for one namespace, or none: a failure removes those already made and
// returns -ENOMEM.
int ip_proc_init_net(struct net *net)
{
	if (!proc_create_net_single("sockstat", 0444, net->proc_net, sockstat_seq_show, nullptr))
		goto out_sockstat;
	if (!proc_create_net_single("netstat", 0444, net->proc_net, netstat_seq_show, nullptr))
		goto out_netstat;
	if (!proc_create_net_single("snmp", 0444, net->proc_net, snmp_seq_show, nullptr))
		goto out_snmp;
	return 0;
// The labels fall through in reverse order of creation. If "snmp" fails, "netstat" and then
// "sockstat" are removed; if "sockstat" itself fails, there is nothing to undo.
out_snmp:
	remove_proc_entry("netstat", net->proc_net);
out_netstat:
	remove_proc_entry("sockstat", net->proc_net);
out_sockstat:
	return -ENOMEM;
}

// Runs only for a namespace whose init succeeded, so all three files exist. A file added to the
// init function needs its removal here and a label there.
void ip_proc_exit_net(struct net *net)
{
	remove_proc_entry("snmp", net->proc_net);
	remove_proc_entry("netstat", net->proc_net);
	remove_proc_entry("sockstat", net->proc_net);
}

// Registration runs the init hook for the namespaces that already exist and for each one created
// later. A failure of the hook is returned to the caller.
int ip_misc_proc_init(void) { return register_pernet_subsys(&ip_proc_ops); }
