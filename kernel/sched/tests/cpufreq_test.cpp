// The frequency-update hooks: one per CPU, installed only whole and only once, taken away,
// and who may change a policy's frequency from one.
#include <gtest/gtest.h>
#include <string>

#include <ombri/cpufreq.h>
#include <ombri/rcupdate.h>
#include <ombri/sched/cpufreq.h>
#include <ombri/smp.h>

namespace {

// Both are written by governor_update. The first test zeroes calls just before it invokes the
// hook, so the count of 1 covers that call alone.
int calls;
unsigned int seen_flags;
void governor_update(struct update_util_data *, u64, unsigned int flags)
{
	calls++;
	seen_flags = flags;
}
void other_update(struct update_util_data *, u64, unsigned int) {}

// Runs fn with stderr captured and looks for the kernel's warning marker in the text. fn is a
// plain function pointer, so the lambdas passed in cannot capture and may name only globals and
// constants.
bool warns(void (*fn)())
{
	testing::internal::CaptureStderr();
	fn();
	std::string log = testing::internal::GetCapturedStderr();
	return log.find("WARNING: CPU:") != std::string::npos;
}

// Zeroed at start: hook0's func is filled in only by the add call that is given governor_update.
struct update_util_data hook0, hook1;

TEST(CpufreqHooks, AHookIsInstalledWholeAndOnlyOnce)
{
	ASSERT_EQ(cpufreq_update_util_hook(2), nullptr);
	EXPECT_TRUE(warns([] { cpufreq_add_update_util_hook(2, nullptr, governor_update); }));
	EXPECT_TRUE(warns([] { cpufreq_add_update_util_hook(2, &hook0, nullptr); }));
	EXPECT_EQ(cpufreq_update_util_hook(2), nullptr);

	EXPECT_FALSE(warns([] { cpufreq_add_update_util_hook(2, &hook0, governor_update); }));
	ASSERT_EQ(cpufreq_update_util_hook(2), &hook0);
	// The second one is refused and the first stays, calling its own function.
	EXPECT_TRUE(warns([] { cpufreq_add_update_util_hook(2, &hook1, other_update); }));
	ASSERT_EQ(cpufreq_update_util_hook(2), &hook0);
	calls = 0;
	// The read-side section covers both the lookup and the call, so the hook cannot be retired
	// between them.
	rcu_read_lock();
	struct update_util_data *d = cpufreq_update_util_hook(2);
	d->func(d, 1000, SCHED_CPUFREQ_WALT | SCHED_CPUFREQ_PL);
	rcu_read_unlock();
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(seen_flags, 0x30U);
	EXPECT_EQ(cpufreq_update_util_hook(1), nullptr);

	cpufreq_remove_update_util_hook(2);
	EXPECT_EQ(cpufreq_update_util_hook(2), nullptr);
	// Once gone, another governor's may come.
	EXPECT_FALSE(warns([] { cpufreq_add_update_util_hook(2, &hook1, other_update); }));
	EXPECT_EQ(cpufreq_update_util_hook(2), &hook1);
	cpufreq_remove_update_util_hook(2);
}

TEST(CpufreqHooks, APolicyIsUpdatedFromItsOwnCpusOrFromAnyHookedOneIfItAllows)
{
	// The hook goes on the CPU running the test, because the check is about the calling CPU; other
	// is any different one, 1 if self is 0, else 0.
	const int self = (int)smp_processor_id();
	const int other = self == 0 ? 1 : 0;
	const struct {
		// own_cpu puts self in policy.cpus, which suffices without a hook. Otherwise any_cpu and
		// hooked must both hold: { false, true, false } is refused.
		bool own_cpu, any_cpu, hooked, can;
	} cases[] = {
		{ true, false, false, true },
		{ true, true, false, true },
		{ false, false, false, false },
		{ false, false, true, false },
		{ false, true, false, false },
		{ false, true, true, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.own_cpu << c.any_cpu << c.hooked);
		struct cpufreq_policy policy = {};
		cpumask_set_cpu((unsigned)(c.own_cpu ? self : other), &policy.cpus);
		policy.dvfs_possible_from_any_cpu = c.any_cpu;
		if (c.hooked)
			cpufreq_add_update_util_hook(self, &hook0, governor_update);
		EXPECT_EQ(cpufreq_this_cpu_can_update(&policy), c.can);
		// Runs for rows without a hook too, and empties the slot so that the next hooked row's add
		// is not refused.
		cpufreq_remove_update_util_hook(self);
	}
}

} // namespace
