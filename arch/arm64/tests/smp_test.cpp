// The CPUs of a device tree: logical numbers, power-on methods and the possible mask.
#include <gtest/gtest.h>

#include <string>

#include "../../../drivers/of/tests/of_fixture.h"
#include "../../../lib/tests/console_text.h"
#include <ombri/cpu_logical_map.h>
#include <ombri/cpumask.h>

#include "../include/asm/cpu_ops.h"

extern "C" {
extern u64 spin_table_release_addr[NR_CPUS];
// The firmware method as the discovery sees it: a name to match, nothing to read.
const struct cpu_operations cpu_psci_ops = {.name = "psci"};
}

namespace {

class SmpCpus : public of_test::live_tree {
protected:
	SmpCpus() : live_tree("cpus") {}
	unsigned int saved_ids = nr_cpu_ids;
	struct cpumask saved_possible = __cpu_possible_mask;

	void SetUp() override
	{
		live_tree::SetUp();
		for (auto &id : __cpu_logical_map)
			id = CPU_HWID_INVALID;
		cpumask_clear(&__cpu_possible_mask);
		cpumask_set_cpu(0, &__cpu_possible_mask);
	}
	void TearDown() override
	{
		for (auto &id : __cpu_logical_map)
			id = CPU_HWID_INVALID;
		nr_cpu_ids = saved_ids;
		__cpu_possible_mask = saved_possible;
		live_tree::TearDown();
	}
	std::string run()
	{
		testing::internal::CaptureStderr();
		smp_init_cpus();
		return console_text::without_prefixes(testing::internal::GetCapturedStderr());
	}
};

// Invalid and duplicate ids still use up a logical number; CPUs whose method cannot be
// read or set up are not possible and lose their id.
TEST_F(SmpCpus, NodesBecomeLogicalCpusWithTheirMethods)
{
	__cpu_logical_map[0] = 0x0;
	std::string out = run();
	EXPECT_NE(out.find("/cpus/cpu@2: duplicate cpu reg properties in the DT\n"), std::string::npos) << out;
	EXPECT_NE(out.find("/cpus/cpu@1000000: invalid reg property\n"), std::string::npos) << out;
	EXPECT_NE(out.find("CPU 5: missing or invalid cpu-release-addr property\n"), std::string::npos) << out;
	EXPECT_NE(out.find("Unsupported enable-method: acpi\n"), std::string::npos) << out;
	EXPECT_NE(out.find("/cpus/cpu@103: missing enable-method property\n"), std::string::npos) << out;

	const u64 want[] = {0x0, 0x1, CPU_HWID_INVALID, CPU_HWID_INVALID, 0x100, CPU_HWID_INVALID,
			    CPU_HWID_INVALID, CPU_HWID_INVALID, 0x200};
	for (unsigned cpu = 0; cpu < 9; cpu++)
		EXPECT_EQ(__cpu_logical_map[cpu], want[cpu]) << cpu;
	std::string possible;
	for (unsigned cpu = 0; cpu < 10; cpu++)
		possible += cpumask_test_cpu(cpu, cpu_possible_mask) ? '1' : '0';
	EXPECT_EQ(possible, "1100100010");
	EXPECT_EQ(nr_cpu_ids, 9u);
	EXPECT_EQ(spin_table_release_addr[4], 0x8000fff8u);
}

TEST_F(SmpCpus, WithoutTheBootCpuNoSecondaryIsSetUp)
{
	__cpu_logical_map[0] = 0x300;
	std::string out = run();
	EXPECT_NE(out.find("missing boot CPU MPIDR, not enabling secondaries\n"), std::string::npos) << out;
	EXPECT_EQ(cpumask_weight(cpu_possible_mask), 1u);
}

} // namespace
