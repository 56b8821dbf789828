// Benchmark under QEMU, one run: a program in the guest (usr/netdev_stats_bench.c) reads the
// whole of /proc/net/dev with 256 dummy devices registered, against one RTM_GETSTATS dump of
// the same devices' 64-bit counters (IFLA_STATS_LINK_64).
//   tools/qemu-run --image build/image/Image-test --ktest netdev_stats_bench --smp 4
#include <ombri/ktest.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/printk.h>
#include <ombri/rtnetlink.h>
#include <ombri/sprintf.h>

#include "../fs/tests/exec_program.h"

KTEST_INCBIN(netdev_stats_bench_a64, OMBRI_USR_DIR "/netdev_stats_bench.a64.exec");

namespace {

enum { SB_DONE, SB_PROC, SB_DUMP, SB_LINES, SB_MESSAGES, SB_ERRORS };
constexpr int kDevices = 256, kRounds = 50;

void proc_dev_against_the_stats_dump(struct ktest *t)
{
	const struct rtnl_link_ops *ops = rtnl_link_ops_find("dummy");
	KTEST_EXPECT(t, ops != nullptr);
	if (!ops)
		return;
	struct net_device *devs[kDevices] = {};
	int made = 0;
	rtnl_lock();
	for (; made < kDevices; made++) {
		char name[IFNAMSIZ];
		snprintf(name, sizeof(name), "sd%d", made);
		struct nlattr *tb[IFLA_MAX + 1] = {};
		struct net_device *dev = rtnl_create_link(&init_net, name, NET_NAME_USER, ops, tb, nullptr);
		if (IS_ERR(dev) || register_netdevice(dev))
			break;
		devs[made] = dev;
	}
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, made, kDevices);
	exec_program::results r;
	int status = exec_program::run_image(&r, "/netdev_stats_bench.a64", netdev_stats_bench_a64,
					     netdev_stats_bench_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, r.slot(SB_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, r.slot(SB_ERRORS), 0);
	// Two header lines and one line a device (lo and any the image made besides these).
	KTEST_EXPECT(t, r.slot(SB_LINES) >= 2 + kDevices + 1);
	KTEST_EXPECT(t, r.slot(SB_MESSAGES) >= kDevices + 1);
	LIST_HEAD(kill);
	rtnl_lock();
	for (int i = 0; i < made; i++)
		unregister_netdevice_queue(devs[i], &kill);
	unregister_netdevice_many(&kill);
	rtnl_unlock();
	s64 ours = r.slot(SB_PROC) / kRounds, peer = r.slot(SB_DUMP) / kRounds;
	if (ours <= 0 || peer <= 0)
		return;
	// The peer is the netlink dump: the ratio is its time over the file's.
	printk("bench-row\t/proc/net/dev of %lld devices, against one RTM_GETSTATS dump\t%lld ns\t%lld ns\t%lld.%02lld\n",
	       (long long)(r.slot(SB_LINES) - 2), (long long)ours, (long long)peer, (long long)(peer / ours),
	       (long long)(peer * 100 / ours % 100));
}

const struct ktest_case netdev_stats_bench_cases[] = {
	KTEST_CASE(proc_dev_against_the_stats_dump),
	{},
};

} // namespace

KTEST_SUITE(netdev_stats_bench, netdev_stats_bench_cases);
