// Generic power domains: powering off with the last member and on before the first, the
// tree of parents and children, the flags that keep a domain on, system-sleep callbacks
// called directly, and performance-state votes aggregated up the tree.
#include "genpd_fixture.h"

#include <ombri/pm_clock.h>
#include <ombri/pm_qos.h>

using namespace genpd_test;
using devmodel_test::captured;
using devmodel_test::test_bus;

namespace {

// Two members share the domain, so the first suspend and the last can be told apart. The journal
// collects hook and callback names in call order, so comparing the joined string checks the
// sequence as well as which calls ran.
TEST(Genpd, LastMemberSuspendPowersOffAndFirstResumePowersOn)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain dom("pd-a");
		ASSERT_EQ(dom.init(), 0);
		member a(&bus.bus, "gm-a", dom), b(&bus.bus, "gm-b", dom);
		a.d.active();
		b.d.active();
		EXPECT_EQ(dom.pd.device_count, 2u);
		journal.clear();
		// With one member still active the first suspend leaves the domain on.
		EXPECT_EQ(pm_runtime_suspend(a.dev()), 0);
		EXPECT_TRUE(dom.on_now());
		// Nor does a queued power-off while that member is active.
		genpd_off_work_queue(&dom.pd);
		// The power-off runs as work on pm_wq. Without the flush the check below could read the
		// domain before the work had run, and would prove nothing.
		flush_workqueue(pm_wq);
		EXPECT_TRUE(dom.on_now());
		EXPECT_EQ(pm_runtime_suspend(b.dev()), 0);
		EXPECT_FALSE(dom.on_now());
		EXPECT_EQ(joined(), "suspend gm-a, suspend gm-b, off pd-a");
		journal.clear();
		EXPECT_EQ(pm_runtime_get_sync(a.dev()), 0);
		EXPECT_TRUE(dom.on_now());
		EXPECT_EQ(joined(), "on pd-a, resume gm-a");
		// Drops just the usage count taken by pm_runtime_get_sync, with no idle check, so the
		// member stays active and the domain is not powered off again here.
		pm_runtime_put_noidle(a.dev());
	});
}

TEST(Genpd, NoPowerOffFlagKeepsDomainOn)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain dom("pd-flag");
		ASSERT_EQ(dom.init(), 0);
		member a(&bus.bus, "gf-a", dom), b(&bus.bus, "gf-b", dom);
		a.d.active();
		b.d.active();
		struct dev_pm_qos_request req = {};
		// The result has to be 1, which says the aggregated flags changed; 0 would mean the
		// request made no difference and the rest of the test would be empty.
		ASSERT_EQ(dev_pm_qos_add_request(a.dev(), &req, DEV_PM_QOS_FLAGS, PM_QOS_FLAG_NO_POWER_OFF), 1);
		EXPECT_EQ(pm_runtime_suspend(b.dev()), 0);
		EXPECT_EQ(pm_runtime_suspend(a.dev()), 0);
		// Both members are suspended by now, so no active member holds the domain on and the flag
		// alone has to stop this attempt.
		genpd_off_work_queue(&dom.pd);
		flush_workqueue(pm_wq);
		EXPECT_TRUE(dom.on_now());
		// Without the flag the queued power-off goes through.
		EXPECT_GE(dev_pm_qos_remove_request(&req), 0);
		// Removing the request is not relied on to start a power-off, so the test queues one
		// itself.
		genpd_off_work_queue(&dom.pd);
		flush_workqueue(pm_wq);
		EXPECT_FALSE(dom.on_now());
	});
}

TEST(Genpd, PoweredChildHoldsParentOn)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain parent("pd-p"), child("pd-c");
		ASSERT_EQ(parent.init(), 0);
		ASSERT_EQ(child.init(), 0);
		ASSERT_EQ(pm_genpd_add_subdomain(&parent.pd, &child.pd), 0);
		// The count follows children that are on, not links. It is 1 here because the child was
		// initialised on, drops to 0 when the child goes off though the link remains, and is 1
		// again after the resume.
		EXPECT_EQ(atomic_read(&parent.pd.sd_count), 1);
		// A second link between the two, and a domain linked to itself, are refused.
		EXPECT_EQ(pm_genpd_add_subdomain(&parent.pd, &child.pd), -EINVAL);
		EXPECT_EQ(pm_genpd_add_subdomain(&parent.pd, &parent.pd), -EINVAL);
		member m(&bus.bus, "gc-m", child);
		m.d.active();
		journal.clear();
		// The parent has no members of its own, so it is the powered child alone that makes this
		// attempt fail.
		genpd_off_work_queue(&parent.pd);
		flush_workqueue(pm_wq);
		EXPECT_TRUE(parent.on_now());
		// The child goes with its last member, the parent after it.
		EXPECT_EQ(pm_runtime_suspend(m.dev()), 0);
		EXPECT_EQ(joined(), "suspend gc-m, off pd-c, off pd-p");
		EXPECT_EQ(atomic_read(&parent.pd.sd_count), 0);
		journal.clear();
		EXPECT_EQ(pm_runtime_get_sync(m.dev()), 0);
		// Power-on mirrors power-off: the parent comes on before the child and goes off after it,
		// so the child does not run under a parent that is off.
		EXPECT_EQ(joined(), "on pd-p, on pd-c, resume gc-m");
		EXPECT_EQ(atomic_read(&parent.pd.sd_count), 1);
		pm_runtime_put_noidle(m.dev());
		// A parent with a child, or a child with members, is not removed.
		std::string log = captured([&] { EXPECT_EQ(pm_genpd_remove(&parent.pd), -EBUSY); });
		EXPECT_NE(log.find("PM: genpd_remove: unable to remove pd-p"), std::string::npos) << log;
		log = captured([&] { EXPECT_EQ(pm_genpd_remove_subdomain(&parent.pd, &child.pd), -EBUSY); });
		EXPECT_NE(log.find("PM: pd-p: unable to remove subdomain pd-c"), std::string::npos) << log;
	});
}

TEST(Genpd, FailedPowerOnUndoesEveryParentItPowered)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain p1("pd-p1"), p2("pd-p2"), child("pd-fc");
		// The second argument makes the domain start off. With the whole tree off and the parents'
		// child counts at 0, the resume has to power everything, and a reference left behind by
		// the undo would show up as a count above 0.
		ASSERT_EQ(p1.init(nullptr, true), 0);
		ASSERT_EQ(p2.init(nullptr, true), 0);
		ASSERT_EQ(child.init(nullptr, true), 0);
		ASSERT_EQ(pm_genpd_add_subdomain(&p1.pd, &child.pd), 0);
		ASSERT_EQ(pm_genpd_add_subdomain(&p2.pd, &child.pd), 0);
		member m(&bus.bus, "gfc-m", child);
		m.d.suspended_enabled();
		// In the first case both parents come on, the child's hook fails, and the parents go off
		// in reverse order, pd-p2 then pd-p1. In the second pd-p2 itself fails, so the child's
		// hook is not reached and only pd-p1 is undone. A hook that failed is still journalled,
		// but gets no matching off.
		struct {
			const char *what;
			// Points at the power-on result of the domain that is to fail. The loop sets it to
			// -EIO and back to 0, so one case does not leak into the next.
			int *ret;
			const char *log;
		} cases[] = {
			{"the child's own hook", &child.on_ret, "on pd-p1, on pd-p2, on pd-fc, off pd-p2, off pd-p1"},
			{"the second parent", &p2.on_ret, "on pd-p1, on pd-p2, off pd-p1"},
		};
		for (auto &c : cases) {
			*c.ret = -EIO;
			journal.clear();
			EXPECT_EQ(pm_runtime_resume(m.dev()), -EIO) << c.what;
			EXPECT_EQ(joined(), c.log) << c.what;
			EXPECT_FALSE(child.on_now() || p1.on_now() || p2.on_now()) << c.what;
			EXPECT_EQ(atomic_read(&p1.pd.sd_count), 0) << c.what;
			EXPECT_EQ(atomic_read(&p2.pd.sd_count), 0) << c.what;
			*c.ret = 0;
			// The failed callback is recorded on the device: clear it for the next case.
			m.d.dev->power.runtime_error = 0;
		}
	});
}

TEST(Genpd, InitAndLinkRefusals)
{
	pm_test::run([] {
		// Either always-on flag contradicts a domain that starts off, so both pairs are refused.
		// The last two rows show that neither the flag nor the off start is refused by itself.
		struct {
			unsigned int flags;
			bool is_off;
			int ret;
		} inits[] = {
			{GENPD_FLAG_ALWAYS_ON, true, -EINVAL},
			{GENPD_FLAG_RPM_ALWAYS_ON, true, -EINVAL},
			{GENPD_FLAG_ALWAYS_ON, false, 0},
			{0, true, 0},
		};
		for (auto &c : inits) {
			test_domain d("pd-init", c.flags);
			EXPECT_EQ(d.init(nullptr, c.is_off), c.ret) << c.flags << " " << c.is_off;
			if (c.ret) {
				// Refused before it joined the list: nothing to remove.
				d.removed = true;
				// No removal follows for a refused domain, so its states are freed by hand. kfree
				// accepts a null pointer, so this also holds if init set none.
				kfree(d.pd.states);
			}
		}
		EXPECT_EQ(pm_genpd_init(nullptr, nullptr, false), -EINVAL);

		test_domain parent("pd-sleepy"), child("pd-irqsafe", GENPD_FLAG_IRQ_SAFE);
		ASSERT_EQ(parent.init(), 0);
		ASSERT_EQ(child.init(), 0);
		// An IRQ-safe domain may be switched in atomic context, where it could not wait for a
		// parent whose power-on may sleep. The link is therefore refused when only the child has
		// the flag.
		std::string log = captured([&] { EXPECT_EQ(pm_genpd_add_subdomain(&parent.pd, &child.pd), -EINVAL); });
		EXPECT_NE(log.find("Parent pd-sleepy of subdomain pd-irqsafe must be IRQ safe"), std::string::npos) << log;
		EXPECT_NE(log.find("WARNING:"), std::string::npos) << log;
		// An off parent cannot take a powered child.
		test_domain off_parent("pd-offp");
		ASSERT_EQ(off_parent.init(nullptr, true), 0);
		test_domain on_child("pd-onc");
		ASSERT_EQ(on_child.init(), 0);
		EXPECT_EQ(pm_genpd_add_subdomain(&off_parent.pd, &on_child.pd), -EINVAL);
	});
}

// System sleep is not built here: the domain's sleep callbacks are called as its phases
// would call them.
void sleep_cycle(struct device *dev)
{
	EXPECT_EQ(genpd_member_prepare(dev), 0);
	EXPECT_EQ(genpd_member_suspend_noirq(dev), 0);
	// Splits the journal, so that callers can tell what ran on the way into sleep from what ran on
	// the way out.
	journal.push_back("asleep");
	EXPECT_EQ(genpd_member_resume_noirq(dev), 0);
	genpd_member_complete(dev);
}

TEST(Genpd, AlwaysOnFlags)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		// The flags differ in system sleep only. Both domains stay on through the runtime suspend
		// and the queued attempt, but the second goes off in the noirq phase and comes back on.
		// The leading "suspend gao-m" in both logs comes from the runtime suspend, not from the
		// sleep cycle.
		struct {
			unsigned int flags;
			const char *sleep_log;
		} cases[] = {
			{GENPD_FLAG_ALWAYS_ON, "suspend gao-m, asleep"},
			{GENPD_FLAG_RPM_ALWAYS_ON, "suspend gao-m, off pd-ao, asleep, on pd-ao"},
		};
		for (auto &c : cases) {
			test_domain dom("pd-ao", c.flags);
			ASSERT_EQ(dom.init(), 0);
			member m(&bus.bus, "gao-m", dom);
			m.d.active();
			journal.clear();
			EXPECT_EQ(pm_runtime_suspend(m.dev()), 0);
			genpd_off_work_queue(&dom.pd);
			flush_workqueue(pm_wq);
			EXPECT_TRUE(dom.on_now()) << c.flags;
			sleep_cycle(m.dev());
			// Completing a sleep can queue a power-off. It has to run before the check, or a
			// domain wrongly switched off afterwards would be missed.
			flush_workqueue(pm_wq);
			EXPECT_EQ(joined(), c.sleep_log) << c.flags;
			EXPECT_TRUE(dom.on_now()) << c.flags;
		}
	});
}

TEST(Genpd, RemovingMemberDuringSleepIsRefusedWithNotifierKept)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain dom("pd-rm");
		ASSERT_EQ(dom.init(), 0);
		member m(&bus.bus, "grm-m", dom);
		m.d.active();
		// Prepare without a matching complete leaves the domain in the middle of a sleep, which is
		// what makes the removal below answer -EAGAIN. The complete further down ends that state
		// and the same removal then succeeds.
		EXPECT_EQ(genpd_member_prepare(m.dev()), 0);
		EXPECT_EQ(pm_genpd_remove_device(m.dev()), -EAGAIN);
		EXPECT_EQ(m.dev()->pm_domain, &dom.pd.domain);
		EXPECT_EQ(dom.pd.device_count, 1u);
		// The latency notifier still reaches the member's timing data.
		m.td().constraint_changed = false;
		// Both marks are cleared by hand, so finding them true after the request shows that the
		// notifier ran and reached the member as well as its domain.
		dom.pd.max_off_time_changed = false;
		struct dev_pm_qos_request req = {};
		ASSERT_GE(dev_pm_qos_add_request(m.dev(), &req, DEV_PM_QOS_RESUME_LATENCY, 100), 0);
		EXPECT_TRUE(m.td().constraint_changed);
		EXPECT_TRUE(dom.pd.max_off_time_changed);
		// The request lives on this stack frame and is linked into the device's constraints, so it
		// must be taken out before the scope ends.
		EXPECT_GE(dev_pm_qos_remove_request(&req), 0);
		genpd_member_complete(m.dev());
		flush_workqueue(pm_wq);
		EXPECT_EQ(pm_genpd_remove_device(m.dev()), 0);
		EXPECT_EQ(m.dev()->pm_domain, nullptr);
		// A device outside any generic domain.
		EXPECT_EQ(pm_genpd_remove_device(m.dev()), -EINVAL);
	});
}

TEST(Genpd, StatesWithoutGovernor)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain dom("pd-3st");
		struct genpd_power_state states[3] = {};
		dom.pd.states = states;
		dom.pd.state_count = 3;
		std::string log = captured([&] { ASSERT_EQ(dom.init(), 0); });
		EXPECT_NE(log.find("PM: pd-3st: no governor for states"), std::string::npos) << log;
		member m(&bus.bus, "g3-m", dom);
		m.d.active();
		EXPECT_EQ(pm_runtime_suspend(m.dev()), 0);
		EXPECT_EQ(pm_runtime_get_sync(m.dev()), 0);
		// The usage count from pm_runtime_get_sync keeps the member active, so the domain is on
		// when the sleep starts and the second recorded power-off must come from the sleep path.
		sleep_cycle(m.dev());
		pm_runtime_put_noidle(m.dev());
		// One index is recorded per power-off. With no governor to choose, run time takes the
		// first state, 0, and system sleep the deepest, 3 - 1 = 2.
		ASSERT_EQ(dom.off_states.size(), 2u);
		EXPECT_EQ(dom.off_states[0], 0u) << "run time";
		EXPECT_EQ(dom.off_states[1], 2u) << "system sleep";
		// The array is declared after dom and so goes out of scope before it; the pointer is
		// dropped so that dom's teardown is not left holding it.
		dom.pd.states = nullptr; // the test's own array
	});
}

TEST(Genpd, RestoreOfFirstMemberPowersOnAnOnDomain)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain dom("pd-restore");
		ASSERT_EQ(dom.init(), 0);
		member a(&bus.bus, "grs-a", dom), b(&bus.bus, "grs-b", dom);
		a.d.active();
		b.d.active();
		EXPECT_EQ(genpd_member_prepare(a.dev()), 0);
		EXPECT_EQ(genpd_member_prepare(b.dev()), 0);
		EXPECT_TRUE(dom.on_now());
		journal.clear();
		// The power-on hook runs although the domain was on just before: the first restore does
		// not go by the recorded state. The second member's restore adds to the suspended count,
		// which ends at 2, but calls no hook again.
		EXPECT_EQ(genpd_member_restore_noirq(a.dev()), 0);
		EXPECT_EQ(genpd_member_restore_noirq(b.dev()), 0);
		EXPECT_EQ(joined(), "on pd-restore");
		EXPECT_EQ(dom.pd.suspended_count, 2u);
		genpd_member_complete(a.dev());
		genpd_member_complete(b.dev());
		flush_workqueue(pm_wq);
	});
}

TEST(Genpd, SleepPowersOffOnlyAfterEveryMemberAndUpTheTree)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain parent("pd-sp"), child("pd-sc");
		ASSERT_EQ(parent.init(), 0);
		ASSERT_EQ(child.init(), 0);
		ASSERT_EQ(pm_genpd_add_subdomain(&parent.pd, &child.pd), 0);
		member a(&bus.bus, "gs-a", child), b(&bus.bus, "gs-b", child);
		a.d.active();
		b.d.active();
		journal.clear();
		EXPECT_EQ(genpd_member_prepare(a.dev()), 0);
		EXPECT_EQ(genpd_member_prepare(b.dev()), 0);
		EXPECT_EQ(genpd_member_suspend_noirq(a.dev()), 0);
		EXPECT_TRUE(child.on_now());
		EXPECT_EQ(genpd_member_suspend_noirq(b.dev()), 0);
		EXPECT_EQ(joined(), "off pd-sc, off pd-sp");
		journal.clear();
		// The first member to resume brings up the whole tree, whichever member it is. The second
		// finds the domain on, so the journal holds a single pair of power-ons.
		EXPECT_EQ(genpd_member_resume_noirq(b.dev()), 0);
		EXPECT_EQ(genpd_member_resume_noirq(a.dev()), 0);
		EXPECT_EQ(joined(), "on pd-sp, on pd-sc");
		// Runtime power-off waits for the last complete.
		EXPECT_EQ(pm_runtime_suspend(a.dev()), 0);
		EXPECT_EQ(pm_runtime_suspend(b.dev()), 0);
		EXPECT_TRUE(child.on_now());
		genpd_member_complete(a.dev());
		genpd_member_complete(b.dev());
		// The last complete only queues the power-off; the flush lets it run, and the parent
		// follows the child.
		flush_workqueue(pm_wq);
		EXPECT_FALSE(child.on_now());
		EXPECT_FALSE(parent.on_now());
	});
}

// The result dev_stop is to return. The hooks are plain function pointers with no context of their
// own, so it sits at namespace scope, and a test that changes it must set it back to 0.
int stop_ret;
int dev_stop(struct device *dev)
{
	journal.push_back(std::string("stop ") + dev_name(dev));
	return stop_ret;
}
int dev_start(struct device *dev)
{
	journal.push_back(std::string("start ") + dev_name(dev));
	return 0;
}

TEST(Genpd, MembersStoppedAndStartedAroundTheirCallbacks)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain dom("pd-ss");
		dom.pd.dev_ops = {.start = dev_start, .stop = dev_stop};
		ASSERT_EQ(dom.init(), 0);
		member m(&bus.bus, "gss-m", dom);
		m.d.active();
		// Raises the usage count without resuming, so that the put below brings it to 0 and
		// suspends at once. The pm_runtime_get_sync after it takes the count again, and it stays
		// held up to the pm_runtime_put_noidle.
		pm_runtime_get_noresume(m.dev());
		journal.clear();
		EXPECT_EQ(pm_runtime_put_sync_suspend(m.dev()), 0);
		EXPECT_EQ(pm_runtime_get_sync(m.dev()), 0);
		// The member's own callbacks run while it is started: stop comes after its suspend and
		// start before its resume. The domain goes off only after the stop and is on before the
		// start.
		EXPECT_EQ(joined(), "suspend gss-m, stop gss-m, off pd-ss, on pd-ss, start gss-m, resume gss-m");
		// A stop that fails resumes the device again and fails the suspend; the domain stays.
		stop_ret = -EIO;
		journal.clear();
		// Called directly, not through the runtime PM core, since the usage count is still held
		// and the core would record the failure in runtime_error and refuse later calls.
		EXPECT_EQ(genpd_member_runtime_suspend(m.dev()), -EIO);
		// No start appears before the resume: the stop failed, so there is nothing to start again.
		EXPECT_EQ(joined(), "suspend gss-m, stop gss-m, resume gss-m");
		EXPECT_TRUE(dom.on_now());
		stop_ret = 0;
		// In system sleep the running member is stopped and started by the domain.
		journal.clear();
		sleep_cycle(m.dev());
		EXPECT_EQ(joined(), "stop gss-m, off pd-ss, asleep, on pd-ss, start gss-m");
		pm_runtime_put_noidle(m.dev());
		// A domain of PM clocks stops and starts members with their clock lists.
		test_domain clk("pd-clk", GENPD_FLAG_PM_CLK);
		ASSERT_EQ(clk.init(), 0);
		// Nothing was assigned to dev_ops here; the flag alone makes init fill in both hooks.
		EXPECT_EQ(clk.pd.dev_ops.stop, pm_clk_suspend);
		EXPECT_EQ(clk.pd.dev_ops.start, pm_clk_resume);
	});
}

TEST(Genpd, LatenciesAreMeasuredOnTheVirtualClock)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain dom("pd-lat");
		ASSERT_EQ(dom.init(), 0);
		member m(&bus.bus, "glat-m", dom);
		m.d.active();
		pm_runtime_get_noresume(m.dev());
		m.d.s().takes_ns = 30000;
		dom.on_takes_ns = 70000;
		dom.off_takes_ns = 40000;
		EXPECT_EQ(pm_runtime_put_sync_suspend(m.dev()), 0);
		// Cleared after the suspend, so that finding it set below can be put down to the power-on.
		dom.pd.max_off_time_changed = false;
		EXPECT_EQ(pm_runtime_get_sync(m.dev()), 0);
		EXPECT_TRUE(dom.pd.max_off_time_changed) << "a slower power-on than known";
		// The latencies below are checked as lower bounds, because a measured interval may hold
		// more than the callback's own time.
		EXPECT_GE(m.td().suspend_latency_ns, 30000);
		EXPECT_GE(m.td().resume_latency_ns, 30000);
		EXPECT_GE(dom.pd.states[0].power_off_latency_ns, 40000);
		EXPECT_GE(dom.pd.states[0].power_on_latency_ns, 70000);
		// Faster runs keep the worst seen.
		m.d.s().takes_ns = 0;
		dom.on_takes_ns = dom.off_takes_ns = 0;
		s64 worst_on = dom.pd.states[0].power_on_latency_ns;
		EXPECT_EQ(pm_runtime_put_sync_suspend(m.dev()), 0);
		dom.pd.max_off_time_changed = false;
		EXPECT_EQ(pm_runtime_get_sync(m.dev()), 0);
		// A power-on that takes less than the stored worst, at least 70000 ns, changes nothing a
		// governor would have to work out again, so the mark stays clear and the stored value
		// stands.
		EXPECT_FALSE(dom.pd.max_off_time_changed);
		EXPECT_EQ(dom.pd.states[0].power_on_latency_ns, worst_on);
		pm_runtime_put_noidle(m.dev());
	});
}

TEST(Genpd, SystemCorePathWithoutLocks)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain dom("pd-sys");
		ASSERT_EQ(dom.init(), 0);
		member m(&bus.bus, "gsys-m", dom);
		journal.clear();
		pm_genpd_syscore_poweroff(m.dev());
		EXPECT_FALSE(dom.on_now());
		pm_genpd_syscore_poweron(m.dev());
		EXPECT_TRUE(dom.on_now());
		// Power-off and power-on must balance: a count left above 0 would make the domain look
		// partly suspended to the next sleep. The domain has one member, so a single call is
		// enough to switch it.
		EXPECT_EQ(dom.pd.suspended_count, 0u);
		EXPECT_EQ(joined(), "off pd-sys, on pd-sys");
		// A device in no domain is left alone.
		pm_test::pm_device outside(&bus.bus, "gsys-out");
		pm_genpd_syscore_poweroff(outside.dev);
		EXPECT_EQ(joined(), "off pd-sys, on pd-sys");
	});
}

TEST(Genpd, WakeupPathAndIrqSafeMembersKeepTheDomainOn)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		// A member on the wakeup path of an active-wakeup domain: the domain stays on
		// through system sleep for it.
		test_domain wake("pd-wake", GENPD_FLAG_ACTIVE_WAKEUP);
		ASSERT_EQ(wake.init(), 0);
		member w(&bus.bus, "gwk-m", wake);
		w.d.active();
		pm_runtime_get_noresume(w.dev());
		// Set by hand, because the system-sleep core that would normally mark the wakeup path does
		// not run in this test.
		w.dev()->power.wakeup_path = true;
		journal.clear();
		sleep_cycle(w.dev());
		EXPECT_EQ(joined(), "asleep");
		w.dev()->power.wakeup_path = false;
		pm_runtime_put_noidle(w.dev());

		// An IRQ-safe member of a domain that sleeps: the domain never follows it, and says
		// so once.
		test_domain sleepy("pd-sleeps");
		ASSERT_EQ(sleepy.init(), 0);
		member m(&bus.bus, "girq-m", sleepy);
		m.d.active();
		// An IRQ-safe member's runtime callbacks may run with interrupts off, where a domain whose
		// hooks can sleep must not be switched. The member itself still suspends.
		pm_runtime_irq_safe(m.dev());
		journal.clear();
		std::string log = captured([&] {
			EXPECT_EQ(pm_runtime_suspend(m.dev()), 0);
			genpd_off_work_queue(&sleepy.pd);
			flush_workqueue(pm_wq);
		});
		EXPECT_TRUE(sleepy.on_now());
		EXPECT_EQ(joined(), "suspend girq-m");
		// The capture spans both the suspend and the queued attempt, so a warning printed at each
		// would count 2.
		EXPECT_EQ(vfs_test::count_of(log, "PM domain pd-sleeps will not be powered off"), 1u) << log;
	});
}

TEST(GenpdPerformance, VotesAggregateToTheLargest)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain dom("pd-perf");
		dom.with_perf();
		ASSERT_EQ(dom.init(), 0);
		member a(&bus.bus, "gp-a", dom), b(&bus.bus, "gp-b", dom);
		// Each step builds on the votes before it, so the order matters. The domain takes the
		// larger vote: a=3 gives 3, b=5 gives max(3, 5) = 5, b=1 gives max(3, 1) = 3, and a=0
		// gives max(0, 1) = 1.
		struct {
			struct device *dev;
			unsigned int vote, domain_state;
		} steps[] = {{a.dev(), 3, 3}, {b.dev(), 5, 5}, {b.dev(), 1, 3}, {a.dev(), 0, 1}};
		for (auto &s : steps) {
			EXPECT_EQ(dev_pm_genpd_set_performance_state(s.dev, s.vote), 0);
			EXPECT_EQ(dom.pd.performance_state, s.domain_state) << dev_name(s.dev) << " " << s.vote;
		}
	});
}

TEST(GenpdPerformance, FailingParentRollsBack)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain p1("pd-pp1"), p2("pd-pp2"), child("pd-pc");
		p1.with_perf();
		p2.with_perf();
		child.with_perf();
		ASSERT_EQ(p1.init(), 0);
		ASSERT_EQ(p2.init(), 0);
		ASSERT_EQ(child.init(), 0);
		ASSERT_EQ(pm_genpd_add_subdomain(&p1.pd, &child.pd), 0);
		ASSERT_EQ(pm_genpd_add_subdomain(&p2.pd, &child.pd), 0);
		member m(&bus.bus, "gpc-m", child);
		// Brings the member, the child, both links and both parents to state 1, the level the
		// roll-back has to return to.
		EXPECT_EQ(dev_pm_genpd_set_performance_state(m.dev(), 1), 0);
		journal.clear();
		p2.perf_rets = {-EIO};
		std::string log = captured([&] { EXPECT_EQ(dev_pm_genpd_set_performance_state(m.dev(), 2), -EIO); });
		// Parents are set before the child. pd-pp1 accepts 2, pd-pp2 refuses it, and pd-pp1 is put
		// back to 1; the child's own hook is not reached.
		EXPECT_EQ(joined(), "perf pd-pp1 2, perf pd-pp2 2, perf pd-pp1 1");
		EXPECT_EQ(log.find("Failed to roll back"), std::string::npos) << log;
		EXPECT_EQ(child.pd.performance_state, 1u);
		EXPECT_EQ(p1.pd.performance_state, 1u);
		EXPECT_EQ(p2.pd.performance_state, 1u);
		struct gpd_link *l;
		// Each link stores what the child asks of that parent. A link left at 2 would feed the
		// failed request into the parent's next aggregation.
		list_for_each_entry(l, &child.pd.slave_links, slave_node)
			EXPECT_EQ(l->performance_state, 1u) << l->master->name;
		EXPECT_EQ(dev_gpd_data(m.dev())->performance_state, 1u);
		// A roll-back that fails too is reported.
		journal.clear();
		p2.perf_rets = {-EIO};
		// The results are used up one per hook call: the first lets pd-pp1 go to 2, the second
		// fails its return to 1. The caller still gets -EIO, the error that started the roll-back.
		p1.perf_rets = {0, -EBUSY};
		log = captured([&] { EXPECT_EQ(dev_pm_genpd_set_performance_state(m.dev(), 2), -EIO); });
		EXPECT_NE(log.find("PM: pd-pp1: Failed to roll back to 1 performance state"), std::string::npos) << log;
	});
}

TEST(GenpdPerformance, ChildStatesTranslateThroughTables)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		test_domain parent("pd-tp"), child("pd-tc");
		parent.with_perf();
		child.with_perf();
		ASSERT_EQ(parent.init(), 0);
		ASSERT_EQ(child.init(), 0);
		ASSERT_EQ(pm_genpd_add_subdomain(&parent.pd, &child.pd), 0);
		// The child's state 1 needs the parent's 4, its state 2 the parent's 7.
		struct opp_table parent_table = {};
		// The index is the child's state and the value the parent state it requires. With a
		// state_count of 3 the valid child states are 0 to 2, so the vote for 3 below has no
		// entry.
		static const unsigned int needs[] = {0, 4, 7};
		struct opp_table child_table = {.required_table = &parent_table, .required_states = needs, .state_count = 3};
		parent.pd.opp_table = &parent_table;
		child.pd.opp_table = &child_table;
		member m(&bus.bus, "gtc-m", child);
		journal.clear();
		EXPECT_EQ(dev_pm_genpd_set_performance_state(m.dev(), 2), 0);
		EXPECT_EQ(dev_pm_genpd_set_performance_state(m.dev(), 1), 0);
		// The parent's hook comes before the child's when lowering as well as when raising: 7 then
		// 2 on the way up, 4 then 1 on the way down.
		EXPECT_EQ(joined(), "perf pd-tp 7, perf pd-tc 2, perf pd-tp 4, perf pd-tc 1");
		// A state the child's table does not know fails before any hook runs, vote kept.
		journal.clear();
		std::string log = captured([&] { EXPECT_EQ(dev_pm_genpd_set_performance_state(m.dev(), 3), -EINVAL); });
		EXPECT_NE(log.find("Couldn't find matching OPP"), std::string::npos) << log;
		EXPECT_EQ(joined(), "");
		EXPECT_EQ(dev_gpd_data(m.dev())->performance_state, 1u);
		EXPECT_EQ(parent.pd.performance_state, 4u);
		// Both tables are locals declared after the domains and go out of scope first, so the
		// pointers are cleared before the domains are torn down.
		child.pd.opp_table = nullptr;
		parent.pd.opp_table = nullptr;
	});
}

TEST(GenpdPerformance, Refusals)
{
	pm_test::run([] {
		test_bus bus("gpdbus");
		pm_test::pm_device outside(&bus.bus, "gpr-out");
		// The two refusals have different errors: -ENODEV for a device in no generic domain, and
		// -EINVAL below for a member whose domain was set up without performance hooks.
		EXPECT_EQ(dev_pm_genpd_set_performance_state(outside.dev, 1), -ENODEV);
		test_domain dom("pd-noperf");
		ASSERT_EQ(dom.init(), 0);
		member m(&bus.bus, "gpr-m", dom);
		EXPECT_EQ(dev_pm_genpd_set_performance_state(m.dev(), 1), -EINVAL);
	});
}

} // namespace
