// Benchmark under QEMU with instruction counting, one run: a GIC distributor register read
// through the logging accessor with register reads let through the trace buffer (a record
// and the barrier after it) against the "_no_log" form. Needs the buffer's node:
//   tools/qemu-run --image build/image/Image-test --ktest zrm_rtb_bench --icount --dt-node /zrm-rtb
//     --dt-set-str /zrm-rtb:compatible:bnqe,zrm-rtb --dt-set /zrm-rtb:bnqe,rtb-size:0x10000
#include <asm/ioremap.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/timekeeping.h>
#include <ombri/zrm_rtb_io.h>

#include "../kernel/trace/zrm_rtb_internal.h"

namespace {

constexpr int kRounds = 10000;
// The virt machine's distributor, and its GICD_TYPER.
constexpr phys_addr_t kGicd = 0x08000000;
constexpr unsigned long kTyper = 0x4;

void logged_against_no_log(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, zrm_rtb.initialized, 1);
	if (!zrm_rtb.initialized)
		return;
	void *base = ioremap(kGicd, 0x10000);
	KTEST_EXPECT(t, base != nullptr);
	if (!base)
		return;
	const volatile void *reg = (const u8 *)base + kTyper;
	u32 saved = zrm_rtb.filter;
	zrm_rtb.filter = saved | 1u << LOGK_READL;
	u32 sum = 0;
	u64 start = ktime_get_ns();
	for (int i = 0; i < kRounds; i++)
		sum += logged_readl_relaxed(reg);
	u64 logged_ns = ktime_get_ns() - start;
	start = ktime_get_ns();
	for (int i = 0; i < kRounds; i++)
		sum -= readl_relaxed_no_log(reg);
	u64 plain_ns = ktime_get_ns() - start;
	zrm_rtb.filter = saved;
	iounmap(base);
	KTEST_EXPECT_EQ(t, sum, 0u);
	u64 ours = logged_ns / kRounds, peer = plain_ns / kRounds;
	if (!ours)
		return;
	// The peer is the unlogged read: the ratio is its time over the logged one's.
	printk("bench-row\tGICD_TYPER read, logged to the register trace buffer against the _no_log form\t%llu ns\t%llu ns\t%llu.%02llu\n",
	       (unsigned long long)ours, (unsigned long long)peer, (unsigned long long)(peer / ours),
	       (unsigned long long)(peer * 100 / ours % 100));
}

const struct ktest_case zrm_rtb_bench_cases[] = {
	KTEST_CASE(logged_against_no_log),
	{},
};

} // namespace

KTEST_SUITE(zrm_rtb_bench, zrm_rtb_bench_cases);
