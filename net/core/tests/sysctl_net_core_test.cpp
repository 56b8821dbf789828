// net/core through a proc mount: each bounded row takes the last value inside its bounds and
// refuses the first outside, the handlers keep their derived state in step, and the
// per-namespace "somaxconn" is the reader's namespace's own, writable by its administrator.
#include <gtest/gtest.h>

#include "net_fixture.h"

#include <ombri/capability.h>
#include <ombri/jump_label.h>
#include <ombri/net_core.h>

using namespace net_test;

namespace {

const std::string core = "sys/net/core/";

// Writes text, then reads the row back: the write's result and the text read.
std::pair<long, std::string> write_read(proc_test::proc_mount &m, const std::string &row, const std::string &text)
{
	// The read follows even a refused write, so a caller sees in one result both the error and the
	// value that survived it.
	long n = m.write(core + row, text);
	return {n, m.read(core + row)};
}

} // namespace

TEST(NetCoreSysctl, BoundedRowsTakeTheirLastValueAndRefuseTheFirstOutside)
{
	run_in_task([] {
		proc_test::proc_mount m;
		struct step {
			const char *row, *text;
			long result; // bytes written, or the error
			const char *reads;
		};
		// The steps run in order on live settings, so each expected text depends on the ones
		// before. wmem_max refuses 4607 and still reads 229376, takes 4608, then is put back to
		// 229376 for the wmem_default step and the later tests. An accepted write returns the
		// length of its text, so "4608" gives 4 and "1" gives 1. A new step that changes a row
		// should end by restoring it.
		const step steps[] = {
			{"wmem_max", "4607", -EINVAL, "229376\n"},
			{"wmem_max", "4608", 4, "4608\n"},
			{"wmem_max", "229376", 6, "229376\n"},
			{"wmem_default", "4607", -EINVAL, "229376\n"},
			{"rmem_max", "2303", -EINVAL, "229376\n"},
			{"rmem_default", "2303", -EINVAL, "229376\n"},
			{"rmem_default", "2304", 4, "2304\n"},
			{"rmem_default", "229376", 6, "229376\n"},
			{"max_skb_frags", "18", -EINVAL, "17\n"},
			{"max_skb_frags", "0", -EINVAL, "17\n"},
			{"max_skb_frags", "1", 1, "1\n"},
			{"max_skb_frags", "17", 2, "17\n"},
			{"flow_limit_table_len", "3", -EINVAL, "4096\n"},
			{"flow_limit_table_len", "0", -EINVAL, "4096\n"},
			{"flow_limit_table_len", "8192", 4, "8192\n"},
			{"flow_limit_table_len", "4096", 4, "4096\n"},
			{"tstamp_allow_data", "2", -EINVAL, "1\n"},
			{"devconf_inherit_init_net", "3", -EINVAL, "0\n"},
			{"devconf_inherit_init_net", "2", 1, "2\n"},
			{"devconf_inherit_init_net", "0", 1, "0\n"},
			{"gro_normal_batch", "0", -EINVAL, "8\n"},
			{"busy_poll", "-1", -EINVAL, "0\n"},
			{"netdev_budget_usecs", "-1", -EINVAL, "8000\n"},
			{"somaxconn", "-1", -EINVAL, "4096\n"},
			{"somaxconn", "0", 1, "0\n"},
			{"somaxconn", "4096", 4, "4096\n"},
		};
		for (const step &s : steps) {
			auto [n, text] = write_read(m, s.row, s.text);
			EXPECT_EQ(n, s.result) << s.row << " " << s.text;
			EXPECT_EQ(text, s.reads) << s.row << " " << s.text;
		}
	});
}

TEST(NetCoreSysctl, MalformedNumbersStoreNothing)
{
	run_in_task([] {
		proc_test::proc_mount m;
		// The rows cover different kinds of value, and each gets a negative number, 2^32 (one past
		// what 32 unsigned bits hold) and digits followed by letters. The last must fail as a
		// whole: storing the leading 12 would show in the second read.
		for (const char *row : {"wmem_max", "max_skb_frags", "flow_limit_table_len", "rps_sock_flow_entries",
					"somaxconn", "dev_weight"}) {
			std::string before = m.read(core + row);
			for (const char *text : {"-1", "4294967296", "12abc"}) {
				if (std::string(row) == "dev_weight" && std::string(text) == "-1")
					continue; // a plain integer: -1 is a number it holds
				EXPECT_EQ(m.write(core + row, text), -EINVAL) << row << " " << text;
				EXPECT_EQ(m.read(core + row), before) << row << " " << text;
			}
		}
		// The refused writes to rps_sock_flow_entries must not have allocated a table on the way
		// to their error.
		EXPECT_EQ(rps_sock_flow_table, nullptr);
	});
}

TEST(NetCoreSysctl, TheFlowTableIsRoundedUpAndItsSwitchesFollowIt)
{
	run_in_task([] {
		proc_test::proc_mount m;
		EXPECT_EQ(m.read(core + "rps_sock_flow_entries"), "0\n");
		// 5000 is rounded up to the next power of two, 2^13 = 8192, and the row reads back the
		// rounded size. The mask is that size less one, 8191, so masking a hash always gives a
		// valid index. The write still returns 4, the length of the text "5000".
		EXPECT_EQ(write_read(m, "rps_sock_flow_entries", "5000"), std::make_pair(4L, std::string("8192\n")));
		ASSERT_NE(rps_sock_flow_table, nullptr);
		EXPECT_EQ(rps_sock_flow_table->mask, 8191u);
		// The first and last entries are checked to show that the whole table was filled, with the
		// same value a forgotten entry goes back to below.
		EXPECT_EQ(rps_sock_flow_table->ents[0], 0xffffu);
		EXPECT_EQ(rps_sock_flow_table->ents[8191], 0xffffu);
		EXPECT_EQ(rps_cpu_mask, 3u); // four CPUs
		EXPECT_TRUE(static_key_enabled(&rps_needed));
		EXPECT_TRUE(static_key_enabled(&rfs_needed));
		// The same size keeps the table and forgets its entries.
		struct rps_sock_flow_table *same = rps_sock_flow_table;
		// A recorded CPU, there only to be seen wiped by the write of the same size.
		same->ents[5] = 2;
		EXPECT_EQ(write_read(m, "rps_sock_flow_entries", "8192"), std::make_pair(4L, std::string("8192\n")));
		EXPECT_EQ(rps_sock_flow_table, same);
		EXPECT_EQ(same->ents[5], 0xffffu);
		// 536870913 is 2^29 + 1. The refusal must leave the current table in place, hence the 8192
		// still read.
		EXPECT_EQ(write_read(m, "rps_sock_flow_entries", "536870913"),
			  std::make_pair((long)-EINVAL, std::string("8192\n")));
		// Zero drops the table and turns both switches off, which also leaves the state the
		// malformed-number test expects.
		EXPECT_EQ(write_read(m, "rps_sock_flow_entries", "0"), std::make_pair(1L, std::string("0\n")));
		EXPECT_EQ(rps_sock_flow_table, nullptr);
		EXPECT_FALSE(static_key_enabled(&rps_needed));
		EXPECT_FALSE(static_key_enabled(&rfs_needed));
	});
}

TEST(NetCoreSysctl, FlowLimitRecordsFollowTheWrittenMask)
{
	run_in_task([] {
		proc_test::proc_mount m;
		EXPECT_EQ(m.read(core + "flow_limit_cpu_bitmap"), "0\n");
		// The mask is binary 101, so CPUs 0 and 2 get a record and CPU 1 between them must not.
		EXPECT_EQ(write_read(m, "flow_limit_cpu_bitmap", "5"), std::make_pair(1L, std::string("5\n")));
		EXPECT_NE(*sd_flow_limit_slot(0), nullptr);
		EXPECT_EQ(*sd_flow_limit_slot(1), nullptr);
		ASSERT_NE(*sd_flow_limit_slot(2), nullptr);
		// The bucket count is the flow_limit_table_len in force, so this relies on the bounded-row
		// test having put 4096 back.
		EXPECT_EQ((*sd_flow_limit_slot(2))->num_buckets, 4096u);
		// A mask that does not parse leaves the earlier one, and its records, standing.
		EXPECT_EQ(write_read(m, "flow_limit_cpu_bitmap", "x"), std::make_pair((long)-EINVAL, std::string("5\n")));
		EXPECT_EQ(write_read(m, "flow_limit_cpu_bitmap", "0"), std::make_pair(1L, std::string("0\n")));
		for (int cpu = 0; cpu < 4; cpu++)
			EXPECT_EQ(*sd_flow_limit_slot(cpu), nullptr) << cpu;
	});
}

TEST(NetCoreSysctl, HandlersKeepTheirDerivedState)
{
	run_in_task([] {
		proc_test::proc_mount m;
		// Five seconds of ticks at 250 Hz.
		EXPECT_EQ(m.read(core + "message_cost"), "5\n");
		EXPECT_EQ(net_ratelimit_state.interval, 1250);
		EXPECT_EQ(m.read(core + "message_burst"), "10\n");
		EXPECT_EQ(net_ratelimit_state.burst, 10);

		// With both biases at 1 the two derived weights equal dev_weight. A transmit bias of 3
		// then gives 32 x 3 = 96 and leaves the receive side at 32.
		EXPECT_EQ(m.write(core + "dev_weight", "32"), 2);
		EXPECT_EQ(dev_rx_weight, 32);
		EXPECT_EQ(dev_tx_weight, 32);
		EXPECT_EQ(m.write(core + "dev_weight_tx_bias", "3"), 1);
		EXPECT_EQ(dev_tx_weight, 96);
		EXPECT_EQ(dev_rx_weight, 32);
		// The bias goes back to 1 before the weight returns to 64, so the overflow cases below
		// start from 64 x 1.
		EXPECT_EQ(m.write(core + "dev_weight_tx_bias", "1"), 1);
		EXPECT_EQ(m.write(core + "dev_weight", "64"), 2);
		// A product past the int range is held at its end, not wrapped.
		EXPECT_EQ(m.write(core + "dev_weight_rx_bias", "33554432"), 8); // 64 x 2^25 = 2^31
		EXPECT_EQ(dev_rx_weight, 2147483647);
		// The largest bias whose product still fits: 64 x 33554431 = 2147483584, stored exactly.
		EXPECT_EQ(m.write(core + "dev_weight_rx_bias", "33554431"), 8);
		EXPECT_EQ(dev_rx_weight, 2147483584);
		// 64 x -33554433 = -2147483712 lies below the int range and is held at its lower end. The
		// expected value is spelled as a subtraction because 2147483648 is not an int literal.
		EXPECT_EQ(m.write(core + "dev_weight_rx_bias", "-33554433"), 9);
		EXPECT_EQ(dev_rx_weight, -2147483647 - 1);
		EXPECT_EQ(m.write(core + "dev_weight_rx_bias", "1"), 1);
		EXPECT_EQ(dev_rx_weight, 64);
		EXPECT_EQ(dev_tx_weight, 64);

		std::string key;
		// Builds the row's text form, 52 two-digit bytes with 51 colons between them.
		for (int i = 0; i < 52; i++)
			key += i ? ":00" : "00";
		EXPECT_EQ(m.read(core + "netdev_rss_key"), key + "\n");
		EXPECT_EQ(m.write(core + "netdev_rss_key", "11"), -EACCES);

		EXPECT_EQ(m.read(core + "default_qdisc"), "pfifo_fast\n");
		// An unknown scheduler name is refused with -ENOENT and the default stays as it was.
		EXPECT_EQ(write_read(m, "default_qdisc", "fq"), std::make_pair((long)-ENOENT, std::string("pfifo_fast\n")));
		EXPECT_EQ(m.write(core + "default_qdisc", "pfifo_fast"), 10);

		EXPECT_EQ(m.read(core + "high_order_alloc_disable"), "0\n");
		EXPECT_EQ(m.write(core + "high_order_alloc_disable", "1"), 1);
		EXPECT_TRUE(static_key_enabled(&net_high_order_alloc_disable_key));
		EXPECT_EQ(m.write(core + "high_order_alloc_disable", "0"), 1);
		EXPECT_FALSE(static_key_enabled(&net_high_order_alloc_disable_key));
	});
}

TEST(NetCoreSysctl, AnAdministratorOfTheNamespaceGetsTheOwnersBits)
{
	run_in_task([] {
		proc_test::proc_mount m;
		for (const char *row : {"somaxconn", "wmem_max", "netdev_rss_key"}) {
			proc_test::proc_mount::attrs st;
			ASSERT_EQ(m.stat(core + row, &st), 0) << row;
			EXPECT_EQ(st.uid, 0u) << row;
			EXPECT_EQ(st.gid, 0u) << row;
		}
		{
			proc_test::as_user user(1000);
			// Raises the capability in the task's current credentials, which the type marks const.
			// It lasts only as long as this user scope: the next one, with the same uid, is
			// refused.
			cap_raise(const_cast<struct cred *>(current->cred)->cap_effective, CAP_NET_ADMIN);
			EXPECT_EQ(m.write(core + "somaxconn", "1000"), 4);
			// Writes the value already in force, so the permission is tested without changing the
			// limit.
			EXPECT_EQ(m.write(core + "wmem_max", "229376"), 6);
			// A read-only row stays read-only: its owner has no write bit to copy.
			EXPECT_EQ(m.write(core + "netdev_rss_key", "1"), -EACCES);
		}
		EXPECT_EQ(init_net.core.sysctl_somaxconn, 1000);
		{
			proc_test::as_user user(1000);
			// Without the capability, uid 1000 has only the bits of other users: it can read the
			// row but not write it.
			EXPECT_EQ(m.write(core + "somaxconn", "2000"), -EACCES);
			EXPECT_EQ(m.read(core + "somaxconn"), "1000\n");
		}
		EXPECT_EQ(m.write(core + "somaxconn", "4096"), 4);
	});
}

TEST(NetCoreSysctl, ANewNamespaceHasItsOwnSomaxconn)
{
	run_in_task([] {
		proc_test::proc_mount m;
		struct nsproxy *saved = current->nsproxy;
		// The extra reference keeps the old namespace set alive after unshare moves the task off
		// it, and switch_task_namespaces hands it back to the task at the end.
		get_nsproxy(saved);
		ASSERT_EQ(ksys_unshare(CLONE_NEWNET), 0);
		struct net *mine = current->nsproxy->net_ns;
		ASSERT_NE(mine, &init_net);
		EXPECT_EQ(m.read(core + "somaxconn"), "4096\n");
		EXPECT_EQ(m.write(core + "somaxconn", "128"), 3);
		EXPECT_EQ(m.read(core + "somaxconn"), "128\n");
		EXPECT_EQ(mine->core.sysctl_somaxconn, 128);
		EXPECT_EQ(init_net.core.sysctl_somaxconn, 4096);
		// The global rows are the initial namespace's alone.
		EXPECT_EQ(m.read(core + "wmem_max"), "error -2");
		// From here mine may no longer be used, since the task has let go of the set that held
		// that namespace.
		switch_task_namespaces(current, saved);
		EXPECT_EQ(m.read(core + "somaxconn"), "4096\n");
		flush_cleanup();
	});
}
