// Process identifiers: cyclic numbering with the reserved low numbers, exhaustion, the
// boot sizing and the task links.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../../lib/tests/console_text.h"
#include "../../lib/tests/tree_fixture.h"

#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/rcupdate.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>

namespace {

// A namespace of its own with a small number space, so that a test can fill it.
class Pids : public testing::Test {
protected:
	struct pid_namespace ns = {};
	int saved_max = pid_max;
	std::vector<struct pid *> held;

	void SetUp() override
	{
		idr_init(&ns.idr);
		ns.pid_allocated = PIDNS_ADDING;
		ns.pid_cachep = kmem_cache_create("pid-test", sizeof(struct pid), 8, 0, nullptr);
		ASSERT_NE(ns.pid_cachep, nullptr);
	}
	void TearDown() override
	{
		for (struct pid *p : held)
			if (p)
				free_pid(p);
		pid_max = saved_max;
		idr_destroy(&ns.idr);
		// Records let go of are freed after a grace period, before the cache and the
		// namespace go.
		rcu_barrier();
		kmem_cache_destroy(ns.pid_cachep);
	}
	int take()
	{
		struct pid *p = alloc_pid(&ns);
		if (IS_ERR(p))
			return (int)PTR_ERR(p);
		held.push_back(p);
		return pid_nr(p);
	}
	void give_back(int nr)
	{
		for (struct pid *&p : held)
			if (p && pid_nr(p) == nr) {
				free_pid(p);
				p = nullptr;
			}
	}
};

TEST_F(Pids, NumbersStartAtOneWrapToTheReservedFloorAndRunOut)
{
	pid_max = 310;
	EXPECT_EQ(take(), 1);
	for (int nr = 2; nr < 310; nr++)
		ASSERT_EQ(take(), nr);
	EXPECT_EQ(ns.pid_allocated, PIDNS_ADDING + 309);
	// Every number below pid_max is in use.
	EXPECT_EQ(take(), -EAGAIN);
	// After the wrap the search starts at 300: a free low number is not reused.
	give_back(5);
	give_back(305);
	EXPECT_EQ(take(), 305);
	EXPECT_EQ(take(), -EAGAIN);
	give_back(300);
	EXPECT_EQ(take(), 300);
}

TEST_F(Pids, RecordIsFoundOnlyOnceCompleteAndLinksItsTasks)
{
	struct pid *p = alloc_pid(&ns);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(find_pid_ns(pid_nr(p), &ns), p);
	EXPECT_EQ(find_pid_ns(0, &ns), nullptr);
	EXPECT_EQ(pid_nr_ns(nullptr, &ns), 0);
	EXPECT_EQ(pid_nr_ns(p, &ns), 1);
	EXPECT_EQ(pid_nr_ns(p, &init_pid_ns), 0);

	struct signal_struct sig = {};
	struct task_struct a = {}, b = {};
	a.signal = b.signal = &sig;
	a.thread_pid = get_pid(p);
	b.thread_pid = get_pid(p);
	attach_pid(&a, PIDTYPE_PID);
	attach_pid(&b, PIDTYPE_PID);
	// The newest link is first.
	EXPECT_EQ(pid_task(p, PIDTYPE_PID), &b);
	EXPECT_EQ(pid_task(p, PIDTYPE_TGID), nullptr);
	EXPECT_EQ(__task_pid_nr_ns(&a, PIDTYPE_PID, &ns), 1);
	detach_pid(&b, PIDTYPE_PID);
	EXPECT_EQ(pid_task(p, PIDTYPE_PID), &a);
	EXPECT_EQ(b.thread_pid, nullptr);
	EXPECT_EQ(__task_pid_nr_ns(&b, PIDTYPE_PID, &ns), 0);
	// The last detach frees the number; the references keep the record.
	detach_pid(&a, PIDTYPE_PID);
	EXPECT_EQ(find_pid_ns(1, &ns), nullptr);
	// Its only process gone before any other came, the namespace takes no more.
	EXPECT_EQ(ns.pid_allocated, 0u);
	EXPECT_EQ(take(), -ENOMEM);
	// The number's own reference goes after a grace period.
	rcu_barrier();
	EXPECT_EQ(refcount_read(&p->count), 2u);
	put_pid(p);
	put_pid(p);
}

TEST_F(Pids, DisabledNamespaceRefusesAndKeepsNoNumber)
{
	EXPECT_EQ(take(), 1);
	disable_pid_allocation(&ns);
	EXPECT_EQ(take(), -ENOMEM);
	EXPECT_EQ(find_pid_ns(2, &ns), nullptr);
	EXPECT_EQ(ns.pid_allocated, 1u);
}

TEST(PidBoot, NumberSpaceFollowsThePossibleCpus)
{
	struct Case {
		unsigned int cpus;
		int max, min;
	} cases[] = {{8, 32768, 301}, {32, 32768, 301}, {1, 32768, 301}};
	struct cpumask saved = __cpu_possible_mask;
	int saved_max = pid_max, saved_min = pid_max_min;
	for (const auto &c : cases) {
		cpumask_clear(&__cpu_possible_mask);
		for (unsigned int cpu = 0; cpu < c.cpus; cpu++)
			cpumask_set_cpu(cpu, &__cpu_possible_mask);
		pid_max = 32768;
		pid_max_min = 301;
		if (init_pid_ns.pid_cachep)
			kmem_cache_destroy(init_pid_ns.pid_cachep);
		testing::internal::CaptureStderr();
		pid_idr_init();
		std::string log = console_text::without_prefixes(testing::internal::GetCapturedStderr());
		EXPECT_EQ(pid_max, c.max) << c.cpus;
		EXPECT_EQ(pid_max_min, c.min) << c.cpus;
		EXPECT_EQ(log, "pid_max: default: " + std::to_string(c.max) + " minimum: " + std::to_string(c.min) + "\n");
	}
	__cpu_possible_mask = saved;
	pid_max = saved_max;
	pid_max_min = saved_min;
}

} // namespace
