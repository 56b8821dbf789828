// The housekeeping options: which lists and flags "isolcpus=" and "nohz_full=" take, what
// they refuse with which message, and what the queries answer afterwards.
#include <gtest/gtest.h>
#include <string>

#include "../../../lib/tests/console_text.h"

#include <ombri/cpumask.h>
#include <ombri/jump_label.h>
#include <ombri/sched_isolation.h>

extern "C" {
extern struct static_key_false housekeeping_overridden;
extern struct cpumask housekeeping_mask;
extern unsigned int housekeeping_flags;
}

namespace {

using console_text::without_prefixes;

// Four CPUs, all present, and no restriction yet.
struct Housekeeping : testing::Test {
	void SetUp() override
	{
		struct cpumask four;
		cpumask_clear(&four);
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			cpumask_set_cpu(cpu, &four);
		init_cpu_possible(&four);
		init_cpu_present(&four);
		init_cpu_online(&four);
		nr_cpu_ids = 4;
		reset();
	}
	void reset()
	{
		housekeeping_flags = 0;
		cpumask_clear(&housekeeping_mask);
		static_branch_disable(&housekeeping_overridden);
	}
	// Runs one option handler over a copy of text; its log, less the prefixes.
	std::string run(int (*setup)(char *), const char *text, int *accepted)
	{
		std::string copy = text;
		testing::internal::CaptureStderr();
		*accepted = setup(copy.data());
		return without_prefixes(testing::internal::GetCapturedStderr());
	}
};

TEST_F(Housekeeping, OptionsTakeDomainListsAndRefuseTheTickless)
{
	const char *range = "Housekeeping: nohz_full= or isolcpus= incorrect CPU range\n";
	const char *nohz = "Housekeeping: nohz unsupported. Build with CONFIG_NO_HZ_FULL\n";
	const struct {
		bool isolcpus;
		const char *text;
		int accepted;
		unsigned int flags;
		unsigned long kept;
		const char *message;
	} cases[] = {
		{ true, "2-3", 1, HK_FLAG_DOMAIN, 0x3, "" },
		{ true, "domain,2-3", 1, HK_FLAG_DOMAIN, 0x3, "" },
		{ true, "domain,nohz,2-3", 0, 0, 0x3, nohz },
		{ true, "nohz,2-3", 0, 0, 0x3, nohz },
		{ false, "1", 0, 0, 0xd, nohz },
		{ true, "foo,2", 0, 0, 0, "isolcpus: Error, unknown flag\n" },
		{ true, "3", 1, HK_FLAG_DOMAIN, 0x7, "" },
		{ true, "4", 0, 0, 0, range },
		{ true, "2-", 0, 0, 0, range },
		{ true, "0-3", 1, HK_FLAG_DOMAIN, 0x1, "Housekeeping: must include one present CPU, using boot CPU:0\n" },
	};
	for (const auto &c : cases) {
		reset();
		int accepted = -1;
		std::string log = run(c.isolcpus ? housekeeping_isolcpus_setup : housekeeping_nohz_full_setup, c.text, &accepted);
		EXPECT_EQ(accepted, c.accepted) << c.text;
		EXPECT_EQ(housekeeping_flags, c.flags) << c.text;
		EXPECT_EQ(cpumask_bits(&housekeeping_mask)[0], c.kept) << c.text;
		EXPECT_EQ(log, c.message) << c.text;
	}
}

TEST_F(Housekeeping, QueriesFollowTheRestrictionOnceInitialised)
{
	// With no option every answer covers every CPU.
	housekeeping_init();
	EXPECT_FALSE(housekeeping_enabled(HK_FLAG_DOMAIN));
	EXPECT_EQ(housekeeping_cpumask(HK_FLAG_DOMAIN), cpu_possible_mask);
	EXPECT_TRUE(housekeeping_test_cpu(3, HK_FLAG_DOMAIN));
	int accepted = 0;
	run(housekeeping_isolcpus_setup, "0,2", &accepted);
	ASSERT_EQ(accepted, 1);
	EXPECT_TRUE(housekeeping_enabled(HK_FLAG_DOMAIN));
	// Until the boot's initialisation the queries still answer as before.
	EXPECT_TRUE(housekeeping_test_cpu(2, HK_FLAG_DOMAIN));
	housekeeping_init();
	const struct {
		int cpu;
		bool kept;
	} cpus[] = { { 0, false }, { 1, true }, { 2, false }, { 3, true } };
	for (const auto &c : cpus)
		EXPECT_EQ(housekeeping_test_cpu(c.cpu, HK_FLAG_DOMAIN), c.kept) << c.cpu;
	EXPECT_EQ(cpumask_bits(housekeeping_cpumask(HK_FLAG_DOMAIN))[0], 0xaUL);
	EXPECT_EQ(housekeeping_any_cpu(HK_FLAG_DOMAIN), 1);
	// Types not restricted stay everywhere.
	EXPECT_TRUE(housekeeping_test_cpu(0, HK_FLAG_TIMER));
	EXPECT_EQ(housekeeping_cpumask(HK_FLAG_WQ), cpu_possible_mask);
	// A second option must name the same CPUs.
	std::string log = run(housekeeping_isolcpus_setup, "0", &accepted);
	EXPECT_EQ(accepted, 0);
	EXPECT_EQ(log, "Housekeeping: nohz_full= must match isolcpus=\n");
	reset();
}

} // namespace
