// What a kmalloc+kfree pair costs in guest instructions under icount, one run: 32, 256 and
// 4096 bytes on the CPU's own slab with allocation-time zeroing off, as the host benchmark
// runs them, against the floor of the pair, its two swaps of the per-CPU (chain, tid) pair
// alone. The CPU's pair swap is the LSE compare-and-swap where the CPUs have it (cortex-a76)
// and the exclusive pair loop where not (cortex-a57); the line before the rows says which.
//   python3 tools/qemu-run --image build/image/Image-test --ktest slub_bench --cpu cortex-a76
//     --smp 1 --icount --timeout 600 --log F
#include <asm/alternative.h>
#include <asm/cmpxchg.h>
#include <ombri/irqflags.h>
#include <ombri/jump_label.h>
#include <ombri/ktest.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/slab.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"

namespace {

constexpr u64 kPairs = 20000;

// Read through a volatile so that the compiler folds no size class into the loop.
volatile size_t bench_size;

// Instructions for n pairs, interrupts off so that no tick lands in the count. The pair
// before the count takes the object the loop then takes and gives back each time, so
// every pair of the loop is the common case.
u64 count_pairs(u64 n, bool *all_given)
{
	size_t size = bench_size;
	kfree(kmalloc(size, GFP_KERNEL));
	unsigned long flags;
	local_irq_save(flags);
	bool given = true;
	u64 before = pmu_instructions();
	for (u64 i = 0; i < n; i++) {
		void *p = kmalloc(size, GFP_KERNEL);
		given &= p != nullptr;
		kfree(p);
	}
	u64 after = pmu_instructions();
	local_irq_restore(flags);
	*all_given = given;
	return after - before;
}

u64 per_pair(size_t size, bool *all_given)
{
	bench_size = size;
	bool a = false, b = false;
	u64 one = count_pairs(kPairs, &a), two = count_pairs(2 * kPairs, &b);
	*all_given = a && b;
	return two > one ? (two - one) / kPairs : 0;
}

struct alignas(16) bench_pair {
	unsigned long chain, tid;
};
bench_pair floor_pair;

// The floor: a take and a give of one object by the two swaps alone.
u64 floor_per_pair()
{
	auto run = [](u64 n) {
		bench_pair *p = &floor_pair;
		unsigned long object = (unsigned long)p, tid = 0;
		p->chain = object;
		p->tid = tid;
		u64 before = pmu_instructions();
		for (u64 i = 0; i < n; i++) {
			arch_cmpxchg_double_local(&p->chain, object, tid, 0, tid + NR_CPUS);
			arch_cmpxchg_double_local(&p->chain, 0, tid + NR_CPUS, object, tid + 2 * NR_CPUS);
			tid += 2 * NR_CPUS;
			barrier();
		}
		return pmu_instructions() - before;
	};
	unsigned long flags;
	local_irq_save(flags);
	u64 one = run(kPairs), two = run(2 * kPairs);
	local_irq_restore(flags);
	return two > one ? (two - one) / kPairs : 0;
}

void kmalloc_kfree_pair(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	bool zeroing = static_key_enabled(&init_on_alloc);
	if (zeroing)
		static_branch_disable(&init_on_alloc);
	static const size_t sizes[] = {32, 256, 4096};
	u64 cost[3];
	size_t slot[3];
	for (unsigned i = 0; i < 3; i++) {
		bool given = false;
		cost[i] = per_pair(sizes[i], &given);
		KTEST_EXPECT(t, given);
		void *p = kmalloc(sizes[i], GFP_KERNEL);
		slot[i] = ksize(p);
		kfree(p);
	}
	if (zeroing)
		static_branch_enable(&init_on_alloc);
	bool given = false;
	u64 zeroed32 = zeroing ? per_pair(32, &given) : 0;
	KTEST_EXPECT(t, !zeroing || given);
	u64 floor = floor_per_pair();
	bool lse = alternative_is_applied(ARM64_HAS_LSE_ATOMICS);
	printk("# kmalloc+kfree: per-CPU pair swap by %s; slots of %zu, %zu and %zu bytes; %llu instructions for "
	       "32 bytes with allocation-time zeroing on (as booted: %s)\n",
	       lse ? "the LSE pair compare-and-swap" : "the exclusive pair loop", slot[0], slot[1], slot[2],
	       (unsigned long long)zeroed32, zeroing ? "on" : "off");
	for (unsigned i = 0; i < 3; i++) {
		// The floor's share of what the pair costs.
		printk("bench-row\tkmalloc+kfree %u B, in-kernel (the two pair swaps alone)\t%llu insns\t%llu insns\t"
		       "%llu.%02llu\n",
		       (unsigned int)sizes[i], (unsigned long long)cost[i], (unsigned long long)floor,
		       (unsigned long long)(cost[i] ? floor / cost[i] : 0),
		       (unsigned long long)(cost[i] ? floor * 100 / cost[i] % 100 : 0));
		KTEST_EXPECT(t, cost[i] > floor);
	}
	KTEST_EXPECT(t, floor > 0);
	KTEST_EXPECT(t, !zeroing || zeroed32 > cost[0]);
}

const struct ktest_case slub_bench_cases[] = {KTEST_CASE(kmalloc_kfree_pair), {}};

} // namespace

KTEST_SUITE(slub_bench, slub_bench_cases);
