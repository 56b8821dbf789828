// Neighbour parameter sets through their sysctl files: a device's written value stops
// following "default" while other devices still follow, the queue-length and reachable-time
// conversions, out-of-range writes refused, the probe-delay event, and the statistics file.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "neigh_fixture.h"

#include <ombri/netevent.h>

namespace {

using namespace neigh_test;

// The trailing slash lets a file name be appended directly.
const std::string dflt = "sys/net/ipv4/neigh/default/";

// A device with its own parameter set and sysctl directory, for the length of a scope. It has to
// be created inside run(), and after the mount so that it goes before the mount does.
struct device_set {
	tx_script s;
	struct net_device *dev;
	struct neigh_parms *p;
	explicit device_set(const char *name)
	{
		dev = up_device(name, &s);
		p = neigh_parms_alloc(dev, &test_tbl);
		// A constructor cannot use ASSERT, so a failure here is recorded and the construction goes
		// on.
		EXPECT_NE(p, nullptr);
		EXPECT_EQ(neigh_sysctl_register(dev, p, nullptr), 0);
	}
	~device_set()
	{
		// Undone in reverse order: the files refer to the set, and the set to the device.
		neigh_sysctl_unregister(p);
		neigh_parms_release(&test_tbl, p);
		gone(dev);
	}
	std::string dir() const { return std::string("sys/net/ipv4/neigh/") + dev->name + "/"; }
};

// Following is decided for each value separately. After t0's ucast_solicit is written as 5, a
// default of 7 reaches only t1, while t0 still takes the default's new mcast_solicit of 9.
TEST(NeighbourParms, DeviceValuesWrittenByHandStopFollowingTheDefault)
{
	run([] {
		proc_test::proc_mount m;
		device_set a("t0"), b("t1");
		EXPECT_EQ(m.read(a.dir() + "ucast_solicit"), "3\n");
		EXPECT_EQ(m.write(a.dir() + "ucast_solicit", "5"), 1);
		EXPECT_EQ(m.write(dflt + "ucast_solicit", "7"), 1);
		EXPECT_EQ(m.read(a.dir() + "ucast_solicit"), "5\n") << "written by hand";
		EXPECT_EQ(m.read(b.dir() + "ucast_solicit"), "7\n") << "still follows";
		EXPECT_EQ(NEIGH_VAR(a.p, UCAST_PROBES), 5);
		EXPECT_EQ(NEIGH_VAR(b.p, UCAST_PROBES), 7);
		// Other values of the written device still follow.
		EXPECT_EQ(m.write(dflt + "mcast_solicit", "9"), 1);
		EXPECT_EQ(m.read(a.dir() + "mcast_solicit"), "9\n");
		// The table-wide files are only in "default".
		EXPECT_EQ(m.read(dflt + "gc_thresh3"), "1024\n");
		struct proc_test::proc_mount::attrs st;
		EXPECT_EQ(m.stat(a.dir() + "gc_thresh3", &st), -ENOENT);
		EXPECT_EQ(m.stat(a.dir() + "base_reachable_time_ms", &st), 0);
		EXPECT_EQ(st.mode & 0777, 0644u);
	});
}

// The steps run in order on the default set, and each starts from what the previous ones left. A
// refused write is therefore checked by reading back the earlier value.
TEST(NeighbourParms, ConversionsAndBounds)
{
	run([] {
		proc_test::proc_mount m;
		// result is what the write returns, the bytes taken or a negative error; other is the file
		// read afterwards, often the same value in another unit. A packet counts 2154 bytes: 3
		// give 6462, and 5000 bytes read back as 2 packets, rounded down. 996974 packets are
		// 2147481996 bytes, the largest multiple that fits an int, so 996975 is refused.
		struct step {
			const char *file, *write;
			long result;
			const char *other, *reads;
		} const steps[] = {
			{"unres_qlen", "3", 1, "unres_qlen_bytes", "6462\n"},
			{"unres_qlen_bytes", "5000", 4, "unres_qlen", "2\n"},
			{"unres_qlen", "996974", 6, "unres_qlen_bytes", "2147481996\n"},
			{"unres_qlen", "996975", -EINVAL, "unres_qlen", "996974\n"},
			{"unres_qlen_bytes", "-1", -EINVAL, "unres_qlen_bytes", "2147481996\n"},
			{"ucast_solicit", "2147483647", 10, "ucast_solicit", "2147483647\n"},
			{"ucast_solicit", "-1", -EINVAL, "ucast_solicit", "2147483647\n"},
			{"retrans_time_ms", "1000", 4, "retrans_time", "100\n"},
			{"retrans_time", "50", 2, "retrans_time_ms", "500\n"},
			{"delay_first_probe_time", "2", 1, "delay_first_probe_time", "2\n"},
			{"gc_stale_time", "61", 2, "gc_stale_time", "61\n"},
			{"proxy_delay", "80", 2, "proxy_delay", "80\n"},
		};
		for (auto &s : steps) {
			EXPECT_EQ(m.write(dflt + s.file, s.write), s.result) << s.file << " " << s.write;
			EXPECT_EQ(m.read(dflt + s.other), s.reads) << s.file << " " << s.write;
		}
		// The stored values are ticks, 250 a second. The last retransmit write was 50 hundredths
		// of a second, so 125 ticks; the probe delay of 2 seconds is 500, and the proxy delay of
		// 80 hundredths is 200.
		EXPECT_EQ(NEIGH_VAR(&test_tbl.parms, RETRANS_TIME), 125);
		EXPECT_EQ(NEIGH_VAR(&test_tbl.parms, DELAY_PROBE_TIME), 500);
		EXPECT_EQ(NEIGH_VAR(&test_tbl.parms, PROXY_DELAY), 200);
	});
}

TEST(NeighbourParms, BaseReachableTimeTakesEffectAtOnce)
{
	run([] {
		proc_test::proc_mount m;
		// Drawn anew on every write, each inside [base/2, 3 base/2).
		for (int i = 0; i < 20; i++) {
			// Cleared first, as 0 lies outside the accepted range: a write that drew no new value
			// would fail the check.
			test_tbl.parms.reachable_time = 0;
			EXPECT_EQ(m.write(dflt + "base_reachable_time_ms", "30000"), 5);
			EXPECT_EQ(m.read(dflt + "base_reachable_time"), "30\n");
			// 30000 ms at 250 ticks a second, so the drawn value lies from 3750 up to 11250.
			EXPECT_EQ(NEIGH_VAR(&test_tbl.parms, BASE_REACHABLE_TIME), 7500);
			EXPECT_GE(test_tbl.parms.reachable_time, 3750);
			EXPECT_LT(test_tbl.parms.reachable_time, 11250);
		}
		EXPECT_EQ(m.write(dflt + "base_reachable_time", "2"), 1);
		EXPECT_EQ(m.read(dflt + "base_reachable_time_ms"), "2000\n");
		// No clearing is needed here, since the value left by the loop is at least 3750 and cannot
		// pass for one below 750.
		EXPECT_GE(test_tbl.parms.reachable_time, 250);
		EXPECT_LT(test_tbl.parms.reachable_time, 750);
		// The halving is integer division, so a base of 3 gives 1 to 3 and a base of 1 gives only
		// 0. A base of 0 must give 0.
		struct row {
			unsigned long base;
			unsigned long lo, hi; // inclusive
		} const rows[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 2}, {3, 1, 3}};
		for (auto &r : rows)
			for (int i = 0; i < 50; i++) {
				unsigned long t = neigh_rand_reach_time(r.base);
				EXPECT_GE(t, r.lo) << r.base;
				EXPECT_LE(t, r.hi) << r.base;
			}
	});
}

int probe_time_events;
struct neigh_parms *probe_time_parms;
// Counts only the probe-delay event, since the chain carries other events too, and remembers which
// set it was for. NOTIFY_DONE lets the chain go on.
int count_event(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETEVENT_DELAY_PROBE_TIME_UPDATE) {
		probe_time_events++;
		probe_time_parms = (struct neigh_parms *)ptr;
	}
	return NOTIFY_DONE;
}

TEST(NeighbourParms, DelayProbeTimeWriteAnnouncesItself)
{
	run([] {
		proc_test::proc_mount m;
		// The block is on the stack, so it must be unregistered before the lambda returns. The
		// checks in between are all EXPECT, which do not leave early.
		struct notifier_block nb = {.notifier_call = count_event};
		EXPECT_EQ(register_netevent_notifier(&nb), 0);
		probe_time_events = 0;
		EXPECT_EQ(m.write(dflt + "delay_first_probe_time", "3"), 1);
		EXPECT_EQ(probe_time_events, 1);
		EXPECT_EQ(probe_time_parms, &test_tbl.parms);
		EXPECT_EQ(m.write(dflt + "gc_stale_time", "3"), 1);
		EXPECT_EQ(probe_time_events, 1) << "other values are quiet";
		EXPECT_EQ(unregister_netevent_notifier(&nb), 0);
	});
}

TEST(NeighbourParms, StatisticsFileHasOneLinePerPossibleCpu)
{
	run([] {
		proc_test::proc_mount m;
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		auto k = addr_key(1);
		// The one entry in the table, created with a reference for the test. It gives the 00000001
		// that starts the row of every CPU, because the entry count belongs to the whole table.
		struct neighbour *n = __neigh_create(&test_tbl, k.data(), t0, true);
		ASSERT_FALSE(IS_ERR(n));
		std::string text = m.read("net/stat/test_cache");
		EXPECT_EQ(m.read("net/stat/test_cache", 40), text) << "read in pieces, each resuming at its line";
		auto lines = proc_test::lines_of(text);
		ASSERT_EQ(lines.size(), (size_t)num_possible_cpus() + 1) << text;
		EXPECT_EQ(lines[0], "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
				    "rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards table_fulls");
		const std::regex row("^00000001  [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8}  [0-9a-f]{8} [0-9a-f]{8}  [0-9a-f]{8}  "
				     "[0-9a-f]{8} [0-9a-f]{8}  [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8}$");
		unsigned long allocs = 0;
		for (size_t i = 1; i < lines.size(); i++) {
			EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
			// The allocs column starts at offset 10, after eight digits and two spaces. The rows
			// are added up because NEIGH_STAT() gives the total over the CPUs.
			allocs += std::stoul(lines[i].substr(10, 8), nullptr, 16);
		}
		EXPECT_EQ(allocs, (unsigned long)NEIGH_STAT(allocs)) << "each CPU's own, not summed";
		neigh_release(n);
		gone(t0);
	});
}

} // namespace

namespace {

// A listing built on the iterator, as a protocol's table listing is: one line per entry
// ("n <key> <state>") or proxy entry ("p <key>").
unsigned int listing_flags;
// The flags are read at each start, so listing_flags has to be set before the file is read and
// left alone until the reading ends.
void *listing_start(struct seq_file *seq, loff_t *pos) { return neigh_seq_start(seq, pos, &test_tbl, listing_flags); }
int listing_show(struct seq_file *seq, void *v)
{
	// The iterator's state is the private data of the open file, which is why the file is created
	// with the size of struct neigh_seq_state.
	struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "header\n");
	} else if (state->flags & NEIGH_SEQ_IS_PNEIGH) {
		// v is a bare pointer to either kind of entry; only the flag the iterator sets in its
		// state tells which cast is right.
		struct pneigh_entry *pn = (struct pneigh_entry *)v;
		seq_printf(seq, "p %u\n", pn->key[3]);
	} else {
		struct neighbour *n = (struct neighbour *)v;
		seq_printf(seq, "n %u %x\n", n->primary_key[3], n->nud_state);
	}
	return 0;
}
const struct seq_operations listing_ops = {
	.start = listing_start,
	.stop = neigh_seq_stop,
	.next = neigh_seq_next,
	.show = listing_show,
};

// Entries come in hash order, which is not fixed, so the lines are sorted before they are
// compared. "header", "n" and "p" happen to sort in listing order, so a sorted comparison cannot
// show that proxy entries come last.
std::vector<std::string> sorted_lines(const std::string &text)
{
	auto lines = proc_test::lines_of(text);
	for (size_t i = 1; i < lines.size(); i++)
		for (size_t j = i; j > 0 && lines[j] < lines[j - 1]; j--) {
			std::string earlier = lines[j];
			lines[j] = lines[j - 1];
			lines[j - 1] = earlier;
		}
	return lines;
}

TEST(NeighbourParms, IteratorListsEntriesThenProxies)
{
	run([] {
		proc_test::proc_mount m;
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		ASSERT_NE(proc_create_net_data("test_neigh", 0444, init_net.proc_net, &listing_ops,
					       sizeof(struct neigh_seq_state), nullptr),
			  nullptr);
		for (unsigned int x : {1u, 2u, 3u}) {
			auto k = addr_key(x);
			struct neighbour *n = __neigh_create(&test_tbl, k.data(), t0, true);
			ASSERT_FALSE(IS_ERR(n));
			// Entry 2 is made noarp, printed as 40 in hexadecimal; the others are reachable,
			// printed as 2.
			neigh_update(n, peer_mac, x == 2 ? NUD_NOARP : NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN, 0);
			neigh_release(n);
		}
		auto k = addr_key(9);
		// The last argument of pneigh_lookup() asks for the entry to be created, which has to be
		// done under the rtnl lock.
		rtnl_lock();
		EXPECT_NE(pneigh_lookup(&test_tbl, &init_net, k.data(), nullptr, 1), nullptr);
		rtnl_unlock();
		struct row {
			unsigned int flags;
			std::vector<std::string> lines;
		} const rows[] = {
			{0, {"header", "n 1 2", "n 2 40", "n 3 2", "p 9"}},
			{NEIGH_SEQ_NEIGH_ONLY, {"header", "n 1 2", "n 2 40", "n 3 2"}},
			{NEIGH_SEQ_SKIP_NOARP, {"header", "n 1 2", "n 3 2", "p 9"}},
		};
		for (auto &r : rows) {
			listing_flags = r.flags;
			EXPECT_EQ(sorted_lines(m.read("net/test_neigh")), r.lines) << r.flags;
			// Read a few bytes at a time: each read starts again from its position.
			EXPECT_EQ(sorted_lines(m.read("net/test_neigh", 5)), r.lines) << r.flags;
		}
		// With every entry noarp, the skipping starts at the first one.
		for (unsigned int x : {1u, 2u, 3u}) {
			auto key = addr_key(x);
			struct neighbour *n = neigh_lookup(&test_tbl, key.data(), t0);
			ASSERT_NE(n, nullptr);
			neigh_update(n, peer_mac, NUD_NOARP, NEIGH_UPDATE_F_ADMIN, 0);
			neigh_release(n);
		}
		listing_flags = NEIGH_SEQ_SKIP_NOARP;
		EXPECT_EQ(sorted_lines(m.read("net/test_neigh")), (std::vector<std::string>{"header", "p 9"}));
		// Proxy entries come after every entry.
		listing_flags = 0;
		// Left unsorted on purpose: here the order itself is checked.
		auto lines = proc_test::lines_of(m.read("net/test_neigh"));
		EXPECT_EQ(lines.back(), "p 9");
		// The listing is removed while the table and the device it reads from are still there.
		remove_proc_entry("test_neigh", init_net.proc_net);
		gone(t0);
	});
}

} // namespace
