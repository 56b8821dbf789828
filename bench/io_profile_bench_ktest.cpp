// Guest instructions under icount, one run: __memcpy_toio of 4 KiB into a device mapping
// of a no-map region ("ktest.iomem" names it) against memcpy of 4 KiB between normal
// buffers; and profile_hits on a hot slot (profiling switched on here, as the sysfs switch
// would) against an atomic_add on one global counter.
//   python3 tools/qemu-run --image build/image/Image-test --ktest io_profile_bench --smp 4
//     --icount --param ktest.iomem=0x6c000000 --dt-node /reserved-memory/iomem@6c000000 ...
//   (the region's properties as in arch/arm64/kernel/tests/tests.cmake)
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <asm/sections.h>
#include <ombri/atomic.h>
#include <ombri/irqflags.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/profile.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"

namespace {

constexpr u64 kRuns = 200;

template <typename F> u64 per_call(F fn)
{
	auto count = [&](u64 n) {
		unsigned long flags;
		local_irq_save(flags);
		u64 before = pmu_instructions();
		for (u64 i = 0; i < n; i++)
			fn();
		u64 after = pmu_instructions();
		local_irq_restore(flags);
		return after - before;
	};
	fn();
	u64 one = count(kRuns), two = count(2 * kRuns);
	return two > one ? (two - one) / kRuns : 0;
}

void row(const char *path, u64 ours, u64 peer)
{
	printk("bench-row\t%s\t%llu insns\t%llu insns\t%llu.%02llu\n", path, (unsigned long long)ours,
	       (unsigned long long)peer, (unsigned long long)(ours ? peer / ours : 0),
	       (unsigned long long)(ours ? peer * 100 / ours % 100 : 0));
}

void toio_against_memcpy(struct ktest *t)
{
	unsigned long long base = ktest_param_ull("ktest.iomem", 0);
	if (!pmu_present() || !base) {
		ktest_skip(t, "no PMU or no region (ktest.iomem)");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	volatile void *dev = ioremap(base, PAGE_SIZE);
	char *a = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL), *b = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	KTEST_EXPECT(t, dev && a && b);
	if (dev && a && b) {
		memset(a, 0x3c, PAGE_SIZE);
		u64 toio = per_call([&] { __memcpy_toio(dev, a, PAGE_SIZE); });
		u64 plain = per_call([&] {
			memcpy(b, a, PAGE_SIZE);
			barrier();
		});
		row("__memcpy_toio 4 KiB to device memory (memcpy 4 KiB)", toio, plain);
		KTEST_EXPECT(t, toio > 0 && plain > 0);
	}
	kfree(a);
	kfree(b);
	if (dev)
		iounmap(dev);
}

atomic_t global_counter;

void hits_against_atomic_add(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	if (!prof_on) {
		char option[] = "2";
		profile_setup(option);
		KTEST_EXPECT_EQ(t, profile_init(), 0);
		KTEST_EXPECT_EQ(t, create_proc_profile(), 0);
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	void *hot = (void *)((unsigned long)_stext + 0x100);
	u64 hits = per_call([&] { profile_hits(CPU_PROFILING, hot, 1); });
	u64 add = per_call([&] { atomic_add(1, &global_counter); });
	row("profile_hits on a hot slot (atomic_add on a global counter)", hits, add);
	KTEST_EXPECT(t, hits > 0 && add > 0);
}

const struct ktest_case io_profile_bench_cases[] = {
	KTEST_CASE(toio_against_memcpy),
	KTEST_CASE(hits_against_atomic_add),
	{},
};

} // namespace

KTEST_SUITE(io_profile_bench, io_profile_bench_cases);
