// Benchmark under QEMU, one run: one RTM_GETLINK dump of 1,000 dummy devices against 1,000
// single RTM_GETLINK requests for the same devices, timed by the program in the guest
// (usr/rtnl_link_bench.c).
//   tools/qemu-run --image build/image/Image-test --ktest rtnl_link_bench --smp 4
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../fs/tests/exec_program.h"

KTEST_INCBIN(rtnl_link_bench_a64, OMBRI_USR_DIR "/rtnl_link_bench.a64.exec");

namespace {

enum { RB_DONE, RB_DUMP, RB_SINGLE, RB_DUMPED, RB_ERRORS, RB_MADE };

void dump_against_single_gets(struct ktest *t)
{
	exec_program::results r;
	int status = exec_program::run_image(&r, "/rtnl_link_bench.a64", rtnl_link_bench_a64, rtnl_link_bench_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, r.slot(RB_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, r.slot(RB_ERRORS), 0);
	KTEST_EXPECT_EQ(t, r.slot(RB_MADE), 1000);
	KTEST_EXPECT(t, r.slot(RB_DUMPED) >= 1000);
	s64 ours = r.slot(RB_DUMP), peer = r.slot(RB_SINGLE);
	if (ours <= 0 || peer <= 0)
		return;
	// The peer is the single requests: the ratio is their time over the dump's.
	printk("bench-row\tRTM_GETLINK of 1000 dummy devices, one dump against single requests\t%lld ns\t%lld ns\t%lld.%02lld\n",
	       (long long)ours, (long long)peer, (long long)(peer / ours), (long long)(peer * 100 / ours % 100));
}

const struct ktest_case rtnl_link_bench_cases[] = {
	KTEST_CASE(dump_against_single_gets),
	{},
};

} // namespace

KTEST_SUITE(rtnl_link_bench, rtnl_link_bench_cases);
