// What batching saves device unregistration, in guest instructions under icount, one run:
// 256 devices unregistered one by one (one close pass, one unlinking and two grace periods
// each) against the same 256 in one batch (unregister_netdevice_many), each including the
// end of unregistration when the RTNL is released. Registration is outside the counts.
//   tools/qemu-run --image build/image/Image-test --ktest netdev_unregister_bench --icount --smp 4
#include <ombri/ktest.h>
#include <ombri/netdevice.h>
#include <ombri/printk.h>
#include <ombri/rtnetlink.h>
#include <ombri/sprintf.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"

namespace {

constexpr int kDevices = 256;
const struct net_device_ops bench_ops = {};
struct net_device *devs[kDevices];

void bench_setup(struct net_device *dev)
{
	dev->netdev_ops = &bench_ops;
	dev->mtu = 1500;
}

bool make_devices(struct ktest *t)
{
	char name[IFNAMSIZ];
	for (int i = 0; i < kDevices; i++) {
		snprintf(name, sizeof(name), "bu%d", i);
		devs[i] = alloc_netdev(0, name, NET_NAME_USER, bench_setup);
		KTEST_EXPECT(t, devs[i] != nullptr);
		if (!devs[i] || register_netdev(devs[i]))
			return false;
	}
	return true;
}

void free_devices()
{
	for (auto *&d : devs) {
		free_netdev(d);
		d = nullptr;
	}
}

void one_by_one_against_one_batch(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	if (!make_devices(t))
		return;
	u64 before = pmu_instructions();
	for (auto *d : devs)
		unregister_netdev(d);
	u64 single = pmu_instructions() - before;
	free_devices();

	if (!make_devices(t))
		return;
	before = pmu_instructions();
	rtnl_lock();
	LIST_HEAD(kill);
	for (auto *d : devs)
		unregister_netdevice_queue(d, &kill);
	unregister_netdevice_many(&kill);
	rtnl_unlock();
	u64 batch = pmu_instructions() - before;
	free_devices();

	unsigned long long r = batch ? single * 100 / batch : 0;
	printk("bench-row\tunregistering 256 devices in one batch (ours) against one by one (peer)\t%llu insns\t%llu "
	       "insns\t%llu.%02llu\n",
	       (unsigned long long)batch, (unsigned long long)single, r / 100, r % 100);
	KTEST_EXPECT(t, single > 0 && batch > 0);
}

struct ktest_case netdev_unregister_bench_cases[] = {
	KTEST_CASE(one_by_one_against_one_batch),
	{},
};

} // namespace

KTEST_SUITE(netdev_unregister_bench, netdev_unregister_bench_cases);
