// Power-domain governors: a member's effective constraint from its resume latency, its own
// latencies and its children; the state a domain may enter and the time left for its
// parents; the CPU governor's look at the next timer; the governor that never powers off.
#include "genpd_fixture.h"

#include <ombri/cpuidle.h>
#include <ombri/pm_qos.h>

using namespace genpd_test;
using devmodel_test::test_bus;

namespace {

constexpr s64 no_constraint_ns = 2147483647000;

TEST(GenpdGovernor, MemberDecision)
{
	pm_test::run([] {
		test_bus bus("gpgbus");
		test_domain dom("pd-gq");
		ASSERT_EQ(dom.init(&simple_qos_governor), 0);
		member m(&bus.bus, "gq-m", dom);
		struct {
			s32 latency_us; // < 0: no request
			s64 suspend_ns, resume_ns;
			bool ok;
			s64 effective_ns;
		} cases[] = {
			{100, 30000, 50000, true, 20000},
			{100, 30000, 69999, true, 1},
			{100, 30000, 70000, false, 0},
			{0, 0, 0, false, 0},
			{-1, 5000000, 5000000, true, no_constraint_ns},
		};
		for (auto &c : cases) {
			struct dev_pm_qos_request req = {};
			if (c.latency_us >= 0)
				ASSERT_GE(dev_pm_qos_add_request(m.dev(), &req, DEV_PM_QOS_RESUME_LATENCY, c.latency_us), 0);
			m.td().suspend_latency_ns = c.suspend_ns;
			m.td().resume_latency_ns = c.resume_ns;
			m.td().constraint_changed = true;
			EXPECT_EQ(simple_qos_governor.suspend_ok(m.dev()), c.ok) << c.latency_us << " " << c.resume_ns;
			EXPECT_EQ(m.td().effective_constraint_ns, c.effective_ns) << c.latency_us << " " << c.resume_ns;
			// Without a change the cached answer stands, whatever the latencies now say.
			m.td().resume_latency_ns = 0;
			EXPECT_EQ(simple_qos_governor.suspend_ok(m.dev()), c.ok);
			if (c.latency_us >= 0)
				EXPECT_GE(dev_pm_qos_remove_request(&req), 0);
		}
	});
}

TEST(GenpdGovernor, ChildrenLowerTheConstraint)
{
	pm_test::run([] {
		test_bus bus("gpgbus");
		test_domain dom("pd-gch");
		ASSERT_EQ(dom.init(&simple_qos_governor), 0);
		member m(&bus.bus, "gch-m", dom);
		pm_test::pm_device child(&bus.bus, "gch-child", m.dev());
		m.td().constraint_changed = true;
		EXPECT_TRUE(simple_qos_governor.suspend_ok(m.dev()));
		EXPECT_EQ(m.td().effective_constraint_ns, no_constraint_ns);
		// A child outside any domain gives its own resume latency.
		struct dev_pm_qos_request req = {};
		ASSERT_GE(dev_pm_qos_add_request(child.dev, &req, DEV_PM_QOS_RESUME_LATENCY, 50), 0);
		m.td().constraint_changed = true;
		EXPECT_TRUE(simple_qos_governor.suspend_ok(m.dev()));
		EXPECT_EQ(m.td().effective_constraint_ns, 50000);
		// Unless the member ignores its children.
		m.dev()->power.ignore_children = true;
		m.td().constraint_changed = true;
		EXPECT_TRUE(simple_qos_governor.suspend_ok(m.dev()));
		EXPECT_EQ(m.td().effective_constraint_ns, no_constraint_ns);
		m.dev()->power.ignore_children = false;
		EXPECT_GE(dev_pm_qos_remove_request(&req), 0);
	});
}

struct two_states {
	struct genpd_power_state states[2] = {
		{.power_off_latency_ns = 4000, .power_on_latency_ns = 6000},
		{.power_off_latency_ns = 15000, .power_on_latency_ns = 25000},
	};
	void give(test_domain &d)
	{
		d.pd.states = states;
		d.pd.state_count = 2;
	}
};

TEST(GenpdGovernor, DomainDecision)
{
	pm_test::run([] {
		test_bus bus("gpgbus");
		test_domain parent("pd-gdp"), dom("pd-gd");
		two_states st;
		st.give(dom);
		ASSERT_EQ(parent.init(&simple_qos_governor), 0);
		ASSERT_EQ(dom.init(&simple_qos_governor), 0);
		ASSERT_EQ(pm_genpd_add_subdomain(&parent.pd, &dom.pd), 0);
		member m(&bus.bus, "gd-m", dom);
		struct {
			s64 effective_ns;
			bool ok;
			unsigned int state;
			s64 max_off_ns;
		} cases[] = {
			{30000, true, 0, 24000},
			{40001, true, 1, 15001},
			{40000, true, 0, 34000},
			{10001, true, 0, 4001},
			{10000, false, 0, -1},
			{5000, false, 0, -1},
			{no_constraint_ns, true, 1, -1},
		};
		for (auto &c : cases) {
			m.td().effective_constraint_ns = c.effective_ns;
			dom.pd.max_off_time_changed = true;
			parent.pd.max_off_time_changed = false;
			EXPECT_EQ(simple_qos_governor.power_down_ok(&dom.pd.domain), c.ok) << c.effective_ns;
			EXPECT_EQ(dom.pd.state_idx, c.state) << c.effective_ns;
			EXPECT_EQ(dom.pd.max_off_time_ns, c.max_off_ns) << c.effective_ns;
			EXPECT_TRUE(parent.pd.max_off_time_changed) << "the parent decides anew";
			// Again without a change: the same answer and state, the parent untouched.
			parent.pd.max_off_time_changed = false;
			dom.pd.state_idx = 7;
			EXPECT_EQ(simple_qos_governor.power_down_ok(&dom.pd.domain), c.ok);
			EXPECT_EQ(dom.pd.state_idx, c.state);
			EXPECT_FALSE(parent.pd.max_off_time_changed);
		}
		// The parent sees its child's time: 24000 minus its own state's on latency.
		m.td().effective_constraint_ns = 30000;
		dom.pd.max_off_time_changed = true;
		EXPECT_TRUE(simple_qos_governor.power_down_ok(&dom.pd.domain));
		struct genpd_power_state pst = {.power_off_latency_ns = 1000, .power_on_latency_ns = 2000};
		struct genpd_power_state *saved = parent.pd.states;
		parent.pd.states = &pst;
		parent.pd.max_off_time_changed = true;
		EXPECT_TRUE(simple_qos_governor.power_down_ok(&parent.pd.domain));
		EXPECT_EQ(parent.pd.max_off_time_ns, 22000);
		pst.power_on_latency_ns = 23000;
		parent.pd.max_off_time_changed = true;
		EXPECT_FALSE(simple_qos_governor.power_down_ok(&parent.pd.domain));
		parent.pd.states = saved;
		dom.pd.states = nullptr;
		dom.pd.free_states = nullptr;
	});
}

TEST(GenpdGovernor, CpuDomainLooksAtTheNextTimer)
{
	pm_test::run([] {
		test_domain dom("pd-cpu", GENPD_FLAG_CPU_DOMAIN);
		// Residency plus off latency: 1 ms and 3 ms.
		struct genpd_power_state states[2] = {
			{.power_off_latency_ns = 100000, .power_on_latency_ns = 100000, .residency_ns = 900000},
			{.power_off_latency_ns = 500000, .power_on_latency_ns = 500000, .residency_ns = 2500000},
		};
		dom.pd.states = states;
		dom.pd.state_count = 2;
		ASSERT_EQ(dom.init(&pm_domain_cpu_gov), 0);
		unsigned int cpu = smp_processor_id();
		ASSERT_TRUE(cpu_online(cpu));
		cpumask_set_cpu(cpu, &dom.pd.cpus);
		struct cpuidle_device idle = {};
		per_cpu(cpuidle_devices, cpu) = &idle;
		struct {
			s64 timer_in_ns;
			bool ok;
			unsigned int state;
		} cases[] = {
			{2000000, true, 0}, {3000000, true, 1}, {2999999, true, 0}, {999999, false, 1}, {0, false, 1},
		};
		for (auto &c : cases) {
			idle.next_hrtimer = ktime_get() + c.timer_in_ns;
			dom.pd.max_off_time_changed = true;
			EXPECT_EQ(pm_domain_cpu_gov.power_down_ok(&dom.pd.domain), c.ok) << c.timer_in_ns;
			EXPECT_EQ(dom.pd.state_idx, c.state) << c.timer_in_ns;
		}
		// A CPU without an idle record is skipped: nothing wakes the domain.
		per_cpu(cpuidle_devices, cpu) = nullptr;
		dom.pd.max_off_time_changed = true;
		EXPECT_TRUE(pm_domain_cpu_gov.power_down_ok(&dom.pd.domain));
		EXPECT_EQ(dom.pd.state_idx, 1u);
		dom.pd.states = nullptr;
	});
}

TEST(GenpdGovernor, AlwaysOnGovernorLetsMembersSuspendOnly)
{
	pm_test::run([] {
		test_bus bus("gpgbus");
		test_domain dom("pd-gao");
		ASSERT_EQ(dom.init(&pm_domain_always_on_gov), 0);
		member a(&bus.bus, "gao-a", dom), b(&bus.bus, "gao-b", dom);
		a.d.active();
		b.d.active();
		journal.clear();
		EXPECT_EQ(pm_runtime_suspend(a.dev()), 0);
		EXPECT_EQ(pm_runtime_suspend(b.dev()), 0);
		genpd_off_work_queue(&dom.pd);
		flush_workqueue(pm_wq);
		EXPECT_TRUE(dom.on_now());
		EXPECT_EQ(joined(), "suspend gao-a, suspend gao-b");
	});
}

TEST(GenpdGovernor, RefusedMemberIsNotSuspended)
{
	pm_test::run([] {
		test_bus bus("gpgbus");
		test_domain dom("pd-gref");
		ASSERT_EQ(dom.init(&simple_qos_governor), 0);
		member m(&bus.bus, "gref-m", dom);
		m.d.active();
		struct dev_pm_qos_request req = {};
		ASSERT_GE(dev_pm_qos_add_request(m.dev(), &req, DEV_PM_QOS_RESUME_LATENCY, 0), 0);
		journal.clear();
		// Runtime PM refuses a latency of 0 itself; the domain's own callback refuses too.
		EXPECT_EQ(genpd_member_runtime_suspend(m.dev()), -EBUSY);
		EXPECT_EQ(joined(), "");
		EXPECT_TRUE(dom.on_now());
		// The constraint lifts: the notifier marks the member and it suspends, the domain
		// going off with it.
		EXPECT_GE(dev_pm_qos_remove_request(&req), 0);
		EXPECT_EQ(pm_runtime_suspend(m.dev()), 0);
		EXPECT_EQ(joined(), "suspend gref-m, off pd-gref");
	});
}

} // namespace
