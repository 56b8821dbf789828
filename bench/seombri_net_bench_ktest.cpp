// Benchmark under QEMU with instruction counting, two boots: a 64-byte ping-pong over a
// Unix stream socket pair from a program confined by SEOmbri (the network test policy
// enforcing, the caches warm), against the same in a boot with "lsm=capability", where
// the program runs unconfined (usr/seombri_net_bench.c). Each boot prints its figure;
// tools/bench-run pairs the two into one row.
//   tools/qemu-run --image build/image/Image-test --ktest seombri_net_bench --smp 4 --icount
//   tools/qemu-run --image build/image/Image-test --ktest seombri_net_bench --smp 4 --icount --param lsm=capability
#include <ombri/ktest.h>
#include <ombri/types.h>
#include <ombri/fs.h>
#include <ombri/lsm_hooks.h>
#include <ombri/printk.h>
#include <ombri/string.h>

#include "../fs/tests/exec_program.h"

KTEST_INCBIN(seombri_net_bench_a64, OMBRI_USR_DIR "/seombri_net_bench.a64.exec");
KTEST_INCBIN(seombri_net_bench_policy, OMBRI_SEOMBRI_POLICY_DIR "/net-qemu.bin");

namespace {

enum { SB_DONE, SB_NS, SB_CONFINED, SB_ERRORS };
constexpr long kRounds = 2000;

bool seombri_running() { return lsm_names && strstr(lsm_names, "seombri"); }

void unix_ping_pong(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, exec_program::install("/seombri.bin", seombri_net_bench_policy,
						 (size_t)(seombri_net_bench_policy_end - seombri_net_bench_policy), 0644),
			0);
	exec_program::results r;
	int status = exec_program::run_image(&r, "/seombri_net_bench.a64", seombri_net_bench_a64,
					     seombri_net_bench_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, r.slot(SB_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, r.slot(SB_ERRORS), 0);
	// Confined exactly when SEOmbri runs in this boot.
	KTEST_EXPECT_EQ(t, r.slot(SB_CONFINED), seombri_running() ? 1 : 0);
	if (r.slot(SB_NS) > 0)
		printk("bench-half\tUnix stream 64-byte ping-pong, SEOmbri enforcing against lsm=capability\t%s\t%lld ns\n",
		       seombri_running() ? "ours" : "peer", (long long)(r.slot(SB_NS) / kRounds));
}

const struct ktest_case seombri_net_bench_cases[] = {
	KTEST_CASE(unix_ping_pong),
	{},
};

} // namespace

KTEST_SUITE(seombri_net_bench, seombri_net_bench_cases);
