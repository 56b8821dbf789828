// The cache levels on the processor itself: every CPU model QEMU offers reports a separate
// L1 and a unified L2 in CLIDR_EL1, and the virt machine's device tree names no cache node.
#include <ombri/cacheinfo.h>
#include <ombri/ktest.h>
#include <ombri/preempt.h>
#include <ombri/slab.h>
#include <ombri/smp.h>

namespace {

void levels_of_the_running_cpu(struct ktest *t)
{
	// The hooks read the registers of the CPU they run on: stay on it.
	preempt_disable();
	unsigned int cpu = smp_processor_id();
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	struct cpu_cacheinfo saved = *ci;
	int err = init_cache_level(cpu);
	unsigned int levels = ci->num_levels, leaves = ci->num_leaves;
	struct cacheinfo list[3] = {};
	int filled = -1;
	if (err == 0 && leaves == 3) {
		ci->info_list = list;
		filled = populate_cache_leaves(cpu);
	}
	*ci = saved;
	preempt_enable();

	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, levels, 2u);
	KTEST_EXPECT_EQ(t, leaves, 3u);
	KTEST_EXPECT_EQ(t, filled, 0);
	const struct {
		unsigned int level;
		enum cache_type type;
	} want[] = {{1, CACHE_TYPE_DATA}, {1, CACHE_TYPE_INST}, {2, CACHE_TYPE_UNIFIED}};
	for (unsigned int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, list[i].level, want[i].level);
		KTEST_EXPECT_EQ(t, (int)list[i].type, (int)want[i].type);
	}
}

const struct ktest_case cacheinfo_cases[] = {KTEST_CASE(levels_of_the_running_cpu), {}};

} // namespace

KTEST_SUITE(cacheinfo, cacheinfo_cases);
