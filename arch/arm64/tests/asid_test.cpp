// The ASID allocator on the host port's CPU model: widths, hand-out order, rollovers that
// keep what CPUs run, and the deferred per-CPU TLB flush.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../../../lib/tests/console_text.h"
#include "../mm/context.h"
#include <asm/asid.h>
#include <asm/processor.h>

namespace {

using console_text::without_prefixes;

constexpr u64 gen(int g) { return (u64)g << 8; }

class Asid : public ::testing::Test {
protected:
	unsigned saved_ids = nr_cpu_ids;
	std::vector<struct mm_struct *> mms;

	void SetUp() override
	{
		nr_cpu_ids = 4;
		for (unsigned c = 0; c < NR_CPUS; c++) {
			host_cpu_mmfr0[c] = 0; // 8-bit ASIDs
			host_local_tlb_flushes[c] = 0;
		}
		testing::internal::CaptureStderr();
		asid_allocator_init();
		EXPECT_EQ(without_prefixes(testing::internal::GetCapturedStderr()),
			  "ASID allocator initialised with 128 entries\n");
	}
	void TearDown() override
	{
		nr_cpu_ids = saved_ids;
		for (struct mm_struct *mm : mms)
			delete mm;
	}
	struct mm_struct *new_mm()
	{
		mms.push_back(new mm_struct{});
		return mms.back();
	}
	u64 run(struct mm_struct *mm, unsigned cpu)
	{
		host_cpu_id = cpu;
		check_and_switch_context(mm, cpu);
		host_cpu_id = 0;
		return (u64)atomic64_read(&mm->context.id);
	}
	// Runs fresh address spaces on CPU 0 until the generation moves on.
	void force_rollover()
	{
		u64 g = (u64)atomic64_read(&asid_gen_counter);
		while ((u64)atomic64_read(&asid_gen_counter) == g)
			run(new_mm(), 0);
	}
};

TEST(AsidWidth, ReadFromTheBootCpu)
{
	const struct {
		u64 mmfr0;
		unsigned bits;
		const char *out;
	} cases[] = {
		{0x00, 8, "ASID allocator initialised with 128 entries\n"},
		{0x20, 16, "ASID allocator initialised with 32768 entries\n"},
		{0x10, 8, "CPU0: Unknown ASID size (1); assuming 8-bit\nASID allocator initialised with 128 entries\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.out);
		host_cpu_mmfr0[0] = c.mmfr0;
		testing::internal::CaptureStderr();
		EXPECT_EQ(asid_allocator_init(), 0);
		EXPECT_EQ(without_prefixes(testing::internal::GetCapturedStderr()), c.out);
		EXPECT_EQ(asid_bit_count, c.bits);
		EXPECT_EQ((u64)atomic64_read(&asid_gen_counter), 1ULL << c.bits);
	}
	host_cpu_mmfr0[0] = 0;
}

TEST(AsidDeathTest, SecondaryWithFewerBitsParks)
{
	host_cpu_mmfr0[0] = 0x20;
	testing::internal::CaptureStderr();
	asid_allocator_init();
	testing::internal::GetCapturedStderr();
	host_cpu_mmfr0[1] = 0x00;
	EXPECT_DEATH(
		{
			host_cpu_id = 1;
			verify_cpu_asid_bits();
		},
		"CPU1: smaller ASID size\\(8\\) than boot CPU \\(16\\)");
	// Equal or wider is fine.
	host_cpu_mmfr0[1] = 0x20;
	host_cpu_id = 1;
	verify_cpu_asid_bits();
	host_cpu_id = 0;
	host_cpu_mmfr0[0] = host_cpu_mmfr0[1] = 0;
}

TEST_F(Asid, PairsHandedOutInOrderNeverZero)
{
	std::set<u64> seen;
	for (int i = 1; i <= 127; i++) {
		u64 id = run(new_mm(), 0);
		EXPECT_EQ(id, gen(1) | (u64)(2 * i));
		seen.insert(id & 0xff);
	}
	EXPECT_EQ(seen.size(), 127u);
	EXPECT_EQ(seen.count(0), 0u);
	// Switching back to a current address space changes nothing and flushes nothing.
	EXPECT_EQ(run(mms[5], 0), gen(1) | 12);
	EXPECT_EQ(host_local_tlb_flushes[0], 0u);

	// The 128th needs a new generation; index 0 is still not handed out.
	u64 id = run(new_mm(), 0);
	EXPECT_EQ(id >> 8, 2u);
	EXPECT_NE(id & 0xff, 0u);
	EXPECT_EQ(host_local_tlb_flushes[0], 1u);
}

TEST_F(Asid, RolloverKeepsWhatCpusRun)
{
	struct mm_struct *a = new_mm(), *b = new_mm(), *d = new_mm(), *c = new_mm();
	u64 a_id = run(a, 1), b_id = run(b, 2);
	run(d, 3);
	u64 c_id = run(c, 3);
	run(new_mm(), 3); // CPU 3 moves on: c's pair is reserved by no one
	force_rollover();
	// The switch that rolled over took the lowest free pair (d's); c's pair is free in
	// the new generation, so c keeps it.
	EXPECT_EQ(run(c, 0), gen(2) | (c_id & 0xff));

	// CPUs 1 and 2 have not switched since: their ASIDs survive a second rollover too.
	force_rollover();
	EXPECT_EQ(atomic64_read(&asid_gen_counter), (s64)gen(3));
	EXPECT_EQ(run(a, 1), gen(3) | (a_id & 0xff));
	EXPECT_EQ(run(b, 2), gen(3) | (b_id & 0xff));
}

TEST_F(Asid, TakenPairMovesToTheNextFree)
{
	struct mm_struct *a = new_mm();
	u64 a_id = run(a, 1);
	run(new_mm(), 1);
	force_rollover();
	// a's pair was the lowest free one: the switch that rolled over took it.
	EXPECT_EQ((u64)atomic64_read(&mms.back()->context.id), gen(2) | (a_id & 0xff));
	u64 moved = run(a, 1);
	EXPECT_EQ(moved >> 8, 2u);
	EXPECT_NE(moved & 0xff, a_id & 0xff);
	EXPECT_NE(moved & 0xff, 0u);
}

TEST_F(Asid, EachCpuFlushesOnceAfterRollover)
{
	struct mm_struct *mm[4];
	for (unsigned cpu = 0; cpu < 4; cpu++)
		run(mm[cpu] = new_mm(), cpu);
	force_rollover();
	for (unsigned cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(cpumask_test_cpu(cpu, &asid_tlb_flush_mask), cpu != 0) << cpu;
	for (int round = 0; round < 3; round++)
		for (unsigned cpu = 1; cpu < 4; cpu++)
			run(mm[cpu], cpu);
	for (unsigned cpu = 0; cpu < 4; cpu++) {
		EXPECT_EQ(host_local_tlb_flushes[cpu], 1u) << cpu;
		EXPECT_FALSE(cpumask_test_cpu(cpu, &asid_tlb_flush_mask));
	}
}

} // namespace
