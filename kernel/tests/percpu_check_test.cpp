// The check of per-CPU use from code that could move: reported where the task is
// preemptible and may run on more than one CPU, once per site; silent where it cannot move
// (preemption or interrupts off, bound to one CPU, before the other CPUs start) and while
// the check is off.
#include <gtest/gtest.h>

#include <string>

#include <ombri/cpumask.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>
#include <ombri/smp.h>

namespace {

const char kReport[] = "BUG: per-CPU data used from preemptible code";

int reports(const std::string &log)
{
	int n = 0;
	for (size_t at = log.find(kReport); at != std::string::npos; at = log.find(kReport, at + 1))
		n++;
	return n;
}

class PercpuCheck : public ::testing::Test {
protected:
	int saved_allowed = current->nr_cpus_allowed;
	enum system_states saved_state = system_state;
	struct cpumask saved_online = *cpu_online_mask;
	void SetUp() override
	{
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			set_cpu_online(cpu, true);
		system_state = SYSTEM_RUNNING;
		current->nr_cpus_allowed = 4;
		percpu_use_checked = true;
	}
	void TearDown() override
	{
		percpu_use_checked = false;
		current->nr_cpus_allowed = saved_allowed;
		system_state = saved_state;
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			set_cpu_online(cpu, cpumask_test_cpu(cpu, &saved_online));
	}
};

// Each use from its own call site, so that the once-per-site rule does not hide a case (and
// never inlined: an unrolled loop would make one call site several).
[[gnu::noinline]] unsigned int use_a() { return smp_processor_id(); }
[[gnu::noinline]] unsigned int use_b() { return smp_processor_id(); }
[[gnu::noinline]] unsigned int use_c() { return smp_processor_id(); }
[[gnu::noinline]] unsigned int use_d() { return smp_processor_id(); }
[[gnu::noinline]] unsigned int use_e() { return smp_processor_id(); }
[[gnu::noinline]] unsigned int use_f() { return smp_processor_id(); }

TEST_F(PercpuCheck, ReportsOnlyWhereTheTaskCouldMove)
{
	struct row {
		const char *what;
		unsigned int (*use)();
		void (*before)();
		void (*after)();
		int reports;
	};
	const row rows[] = {
		{"preemptible", use_a, [] {}, [] {}, 1},
		{"preemption off", use_b, [] { preempt_disable(); }, [] { preempt_enable(); }, 0},
		{"interrupts off", use_c, [] { local_irq_disable(); }, [] { local_irq_enable(); }, 0},
		{"bound to one CPU", use_d, [] { current->nr_cpus_allowed = 1; }, [] { current->nr_cpus_allowed = 4; }, 0},
		{"before the other CPUs start", use_e, [] { system_state = SYSTEM_BOOTING; },
		 [] { system_state = SYSTEM_RUNNING; }, 0},
		{"one CPU online", use_f, [] { for (unsigned int c = 1; c < 4; c++) set_cpu_online(c, false); },
		 [] { for (unsigned int c = 1; c < 4; c++) set_cpu_online(c, true); }, 0},
	};
	for (const row &r : rows) {
		testing::internal::CaptureStderr();
		r.before();
		r.use();
		r.after();
		std::string log = testing::internal::GetCapturedStderr();
		EXPECT_EQ(reports(log), r.reports) << r.what << "\n" << log;
	}
}

[[gnu::noinline]] unsigned int use_twice() { return smp_processor_id(); }
[[gnu::noinline]] unsigned int use_off() { return smp_processor_id(); }

TEST_F(PercpuCheck, OncePerSiteAndNothingWhileOff)
{
	testing::internal::CaptureStderr();
	// Through a pointer the compiler cannot see through: one body, one call site.
	unsigned int (*volatile use)() = use_twice;
	for (int i = 0; i < 3; i++)
		use();
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_EQ(reports(log), 1) << log;
	percpu_use_checked = false;
	testing::internal::CaptureStderr();
	use_off();
	EXPECT_EQ(reports(testing::internal::GetCapturedStderr()), 0);
}

} // namespace
