// The device files of /proc/net: "dev" of a namespace holding only "lo", its columns from
// the device's statistics, a read in small chunks through a crowded name hash, the
// per-CPU "softnet_stat" without an offline CPU, "ptype" seen from two namespaces, and the
// multicast list of "dev_mcast".
#include <set>
#include <string>
#include <vector>

#include "dev_datapath_fixture.h"
#include "dev_fixture.h"

#include <ombri/errno.h>
#include <ombri/nsproxy.h>
#include <uapi/ombri/sched.h>

// Called directly to move the running test task into a new network namespace.
extern "C" long ksys_unshare(unsigned long unshare_flags);

namespace {

using strings = std::vector<std::string>;

// The title lines as lines_of returns them, without newlines. Device lines start at index 2.
const char *const DEV_HEADER[] = {
	"Inter-|   Receive                                                |  Transmit",
	" face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
	"carrier compressed",
};

// Puts the task back in its earlier namespaces at the end of a block, also when an ASSERT leaves
// the block early.
struct keep_namespaces {
	struct nsproxy *saved;
	// The extra reference keeps the old proxy alive when unshare replaces it; the destructor hands
	// that reference back to the task.
	keep_namespaces() : saved(current->nsproxy) { get_nsproxy(saved); }
	~keep_namespaces() { switch_task_namespaces(current, saved); }
};

TEST(NetProcfs, ANamespaceWithOnlyLoopback)
{
	net_test::run_in_task([] {
		file_test::own_files files;
		proc_test::proc_mount m;
		{
			keep_namespaces keep;
			ASSERT_EQ(ksys_unshare(CLONE_NEWNET), 0);
			// The mount was made before the unshare, yet "net" follows the namespace of the task
			// that reads it.
			strings lines = proc_test::lines_of(m.read("net/dev"));
			ASSERT_EQ(lines.size(), 3u);
			EXPECT_EQ(lines[0], DEV_HEADER[0]);
			EXPECT_EQ(lines[1], DEV_HEADER[1]);
			EXPECT_EQ(lines[2], "    lo:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0");
			// This file has no title line, so a namespace without multicast addresses gives empty
			// text.
			EXPECT_EQ(m.read("net/dev_mcast"), "");
		}
		// The new namespace loses its last user when keep goes out of scope, so the flush has to
		// follow the block.
		net_test::flush_cleanup();
	});
}

TEST(NetProcfs, TheColumnsComeFromTheDevicesStatistics)
{
	net_test::run_in_task([] {
		file_test::own_files files;
		proc_test::proc_mount m;
		dev_test::script sc;
		struct net_device *dev = dev_test::registered("t0", &sc);
		auto &st = dev->stats;
		st.rx_bytes = 1;
		st.rx_packets = 2;
		st.rx_errors = 3;
		st.rx_dropped = 4;
		// Missed packets are added to the drop column: 4 + 100 = 104.
		st.rx_missed_errors = 100;
		st.rx_fifo_errors = 5;
		// The frame column is the sum of four errors: 1000 + 2000 + 3000 + 4000 = 10000. Round
		// values of different size would show which one was left out.
		st.rx_length_errors = 1000;
		st.rx_over_errors = 2000;
		st.rx_crc_errors = 3000;
		st.rx_frame_errors = 4000;
		st.rx_compressed = 6;
		st.multicast = 7;
		// Larger than 32 bits and wider than its column, so a cut in either the counter or the
		// text would show.
		st.tx_bytes = 12345678901ULL;
		st.tx_packets = 9;
		st.tx_errors = 10;
		st.tx_dropped = 11;
		st.tx_fifo_errors = 12;
		st.collisions = 13;
		// The carrier column sums these four: 10000 + 20000 + 30000 + 40000 = 100000.
		st.tx_carrier_errors = 10000;
		st.tx_aborted_errors = 20000;
		st.tx_window_errors = 30000;
		st.tx_heartbeat_errors = 40000;
		st.tx_compressed = 14;
		std::string text = m.read("net/dev");
		EXPECT_NE(text.find("    t0:       1       2    3  104    5 10000          6         7 12345678901       9   10   11   12    13  100000         14\n"),
			  std::string::npos)
			<< text;
		dev_test::gone({dev});
	});
}

TEST(NetProcfs, DevReadInSmallChunksResumesAtTheRightDevice)
{
	net_test::run_in_task([] {
		file_test::own_files files;
		proc_test::proc_mount m;
		// More devices than buckets: some bucket holds several.
		constexpr int N = 260;
		// Sized once, so the addresses given to the devices do not move.
		std::vector<dev_test::script> scripts(N);
		std::vector<struct net_device *> devs;
		for (int i = 0; i < N; i++)
			devs.push_back(dev_test::registered(("c" + std::to_string(i)).c_str(), &scripts[(size_t)i]));
		std::string whole = m.read("net/dev");
		// One device line is longer than 100 bytes, so reads end in the middle of lines and the
		// walk has to resume where it stopped.
		std::string chunked = m.read("net/dev", 100);
		EXPECT_EQ(chunked, whole);
		strings lines = proc_test::lines_of(chunked);
		// Two title lines, "lo" and the 260 devices make 263.
		ASSERT_EQ(lines.size(), (size_t)N + 3);
		std::set<std::string> names;
		for (size_t i = 2; i < lines.size(); i++)
			names.insert(lines[i].substr(0, lines[i].find(':')));
		EXPECT_EQ(names.size(), (size_t)N + 1) << "every device once";
		// Names are padded on the left to six characters, and the text before the colon keeps the
		// blanks.
		EXPECT_EQ(names.count("  c259"), 1u);
		rtnl_lock();
		for (auto *d : devs)
			unregister_netdevice(d);
		// Unregistration is completed by this unlock, so the devices may be freed only after it.
		rtnl_unlock();
		for (auto *d : devs)
			free_netdev(d);
	});
}

TEST(NetProcfs, SoftnetStatSkipsOfflineCpus)
{
	// The task runs on CPU 0 instead of the default CPU 1, which the test takes offline.
	net_test::run_in_task(
		[] {
			file_test::own_files files;
			proc_test::proc_mount m;
			per_cpu(softnet_data, 2).processed = 0x1234;
			per_cpu(softnet_data, 2).received_rps = 7;
			set_cpu_online(1, false);
			strings lines = proc_test::lines_of(m.read("net/softnet_stat"));
			// Back online before the first ASSERT, so a failure cannot leave the CPU offline for
			// later tests.
			set_cpu_online(1, true);
			ASSERT_EQ(lines.size(), 3u) << "CPUs 0, 2 and 3";
			// Row 1 belongs to CPU 2, since CPU 1 has no row.
			EXPECT_EQ(lines[1].substr(0, 8), "00001234");
			// Each column is eight hex digits and a blank, so column 9 starts at character 81, and
			// 17 characters cover it and the next. Eleven columns without the last blank make 98.
			EXPECT_EQ(lines[1].substr(9 * 9, 17), "00000007 00000000");
			EXPECT_EQ(lines[1].size(), 11u * 9 - 1);
			EXPECT_EQ(proc_test::lines_of(m.read("net/softnet_stat")).size(), 4u);
			per_cpu(softnet_data, 2).processed = 0;
			per_cpu(softnet_data, 2).received_rps = 0;
		},
		0);
}

TEST(NetProcfs, PtypeShowsATapOnlyInItsDevicesNamespace)
{
	net_test::run_in_task([] {
		file_test::own_files files;
		proc_test::proc_mount m;
		dev_test::script sc;
		struct net_device *dev = dev_test::registered("t0", &sc);
		// This handler is bound to t0, while the typed one below has no device and so shows in
		// both namespaces.
		dp_test::catcher tap(ETH_P_ALL, dev);
		tap.add();
		dp_test::catcher typed(0x88b5);
		typed.add();
		strings lines = proc_test::lines_of(m.read("net/ptype"));
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(lines[0], "Type Device      Function");
		auto has_prefix = [](const strings &l, const std::string &p) {
			// Searching from position 0 only makes this a prefix test; the function column after
			// it is not compared.
			for (const auto &s : l)
				if (s.rfind(p, 0) == 0)
					return true;
			return false;
		};
		EXPECT_TRUE(has_prefix(lines, "ALL  t0       ")) << lines.size();
		EXPECT_TRUE(has_prefix(lines, "88b5          "));
		{
			keep_namespaces keep;
			ASSERT_EQ(ksys_unshare(CLONE_NEWNET), 0);
			strings other = proc_test::lines_of(m.read("net/ptype"));
			EXPECT_FALSE(has_prefix(other, "ALL  t0")) << "a handler of another namespace's device";
			EXPECT_TRUE(has_prefix(other, "88b5"));
		}
		tap.remove();
		typed.remove();
		dev_test::gone({dev});
		net_test::flush_cleanup();
	});
}

TEST(NetProcfs, DevMcastListsEachAddressWithItsCounts)
{
	net_test::run_in_task([] {
		file_test::own_files files;
		proc_test::proc_mount m;
		dev_test::script sc;
		struct net_device *dev = dev_test::registered("t0", &sc);
		const unsigned char a[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
		rtnl_lock();
		// The same address added twice stays one entry: two users in all, one of them global,
		// which gives the "2" and "1" below.
		ASSERT_EQ(dev_mc_add_global(dev, a), 0);
		ASSERT_EQ(dev_mc_add(dev, a), 0);
		rtnl_unlock();
		std::string want = std::to_string(dev->ifindex);
		// The index column is four wide and aligned left, so the blanks go after the number.
		want.resize(4, ' ');
		want += " t0              2     1     01005e000001\n";
		EXPECT_EQ(m.read("net/dev_mcast"), want);
		dev_test::gone({dev});
	});
}

} // namespace
