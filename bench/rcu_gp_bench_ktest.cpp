// Benchmark under QEMU with instruction counting (-icount shift=0: one nanosecond of guest
// time per instruction), one run on 4 CPUs: a normal grace period (synchronize_rcu) against
// an expedited one (synchronize_rcu_expedited), each waited for 20 times in a row.
//   tools/qemu-run --image build/image/Image-test --smp 4 --ktest rcu_gp_bench --icount --timeout 300
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/timekeeping.h>

#include "../kernel/rcu/tree.h"

namespace {

constexpr int kRounds = 20;

u64 per_wait(void (*wait)(void))
{
	u64 start = ktime_get_ns();
	for (int i = 0; i < kRounds; i++)
		wait();
	return (ktime_get_ns() - start) / kRounds;
}

void normal_against_expedited(struct ktest *t)
{
	// In-kernel suites run inside the boot phase, where every grace period is expedited.
	rcu_unexpedite_gp();
	u64 normal = per_wait(synchronize_rcu);
	rcu_expedite_gp();
	u64 expedited = per_wait(synchronize_rcu_expedited);
	KTEST_EXPECT(t, expedited > 0);
	if (!expedited)
		return;
	pr_info("rcu_gp bench: synchronize_rcu %llu ns (guest instructions), synchronize_rcu_expedited %llu, ratio %llu.%02llu\n",
		normal, expedited, normal / expedited, normal * 100 / expedited % 100);
}

const struct ktest_case rcu_gp_bench_cases[] = {
	KTEST_CASE(normal_against_expedited),
	{},
};

} // namespace

KTEST_SUITE(rcu_gp_bench, rcu_gp_bench_cases);
