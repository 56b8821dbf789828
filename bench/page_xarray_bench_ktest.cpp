// Benchmark under QEMU with instruction counting, one run: the image's own cost of an
// order-0 page allocate/free pair (init_on_alloc off) and of an XArray load, in guest
// instructions, for setting beside the host benchmarks' times (bench/page_alloc_bench.cpp,
// bench/trees_bench.cpp) on the same work.
//   tools/qemu-run --image build/image/Image-test --ktest page_xarray_bench --icount
#include <ombri/gfp.h>
#include <ombri/jump_label.h>
#include <ombri/ktest.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/xarray.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"

namespace {

constexpr unsigned long kPairs = 20000;
constexpr unsigned long kKeys = 1UL << 16;

// Instructions per allocate/free pair, the first pairs (a refill of the per-CPU list) left out.
u64 page_pair()
{
	for (int i = 0; i < 64; i++)
		__free_pages(alloc_pages(GFP_KERNEL, 0), 0);
	u64 before = pmu_instructions();
	for (unsigned long i = 0; i < kPairs; i++) {
		struct page *p = alloc_pages(GFP_KERNEL, 0);
		__asm__ volatile("" : : "r"(p) : "memory");
		__free_pages(p, 0);
	}
	return (pmu_instructions() - before) / kPairs;
}

// A multiplicative step through the indices: the host benchmark's sparse keys are one index
// in sixteen below 2^20, its dense ones every index below 2^16, both in a scattered order.
unsigned long key(unsigned long i, bool dense)
{
	unsigned long k = (i * 40503UL) & (kKeys - 1);
	return dense ? k : k * 16 + (i & 15);
}

// Instructions per xa_load over every key of a filled array; 0 when a load was wrong.
u64 load(bool dense)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i = 0; i < kKeys; i++)
		if (xa_is_err(xa_store(&xa, key(i, dense), xa_mk_value(i), GFP_KERNEL)))
			return 0;
	unsigned long wrong = 0;
	u64 before = pmu_instructions();
	for (unsigned long i = 0; i < kKeys; i++)
		wrong += xa_load(&xa, key(i, dense)) != xa_mk_value(i);
	u64 used = pmu_instructions() - before;
	xa_destroy(&xa);
	// The freed nodes wait for a grace period: their frees must not fall into the next count.
	rcu_barrier();
	return wrong ? 0 : used / kKeys;
}

void page_pair_and_xarray_load(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	static_branch_disable(&init_on_alloc);
	u64 pair = page_pair();
	static_branch_enable(&init_on_alloc);
	u64 sparse = load(false), dense = load(true);
	pr_info("page/xarray bench: %llu instructions per order-0 pair, %llu per sparse load, %llu per dense load\n",
		(unsigned long long)pair, (unsigned long long)sparse, (unsigned long long)dense);
	// The rows `make bench` gathers; no peer runs in the image.
	printk("bench-row\tbuddy order-0 alloc+free, init_on_alloc off, in the image\t%llu insns\t-\t-\n",
	       (unsigned long long)pair);
	printk("bench-row\tXArray load, sparse indices, in the image\t%llu insns\t-\t-\n", (unsigned long long)sparse);
	printk("bench-row\tXArray load, dense indices, in the image\t%llu insns\t-\t-\n", (unsigned long long)dense);
	KTEST_EXPECT(t, pair && sparse && dense);
}

const struct ktest_case page_xarray_bench_cases[] = {KTEST_CASE(page_pair_and_xarray_load), {}};

} // namespace

KTEST_SUITE(page_xarray_bench, page_xarray_bench_cases);
