// Runtime power management: the state machine of one device, the autosuspend timer on the
// virtual clock, parents and device-link suppliers, and time accounting.
#include "pm_fixture.h"

#include <ombri/device.h>

using namespace pm_test;
using devmodel_test::captured;
using devmodel_test::test_bus;

namespace {

TEST(RuntimePm, SuspendDuringResumeIsRefusedSyncAndQueuedAsync)
{
	run([] {
		test_bus bus("rpmbus");
		pm_device d(&bus.bus, "rpm-a");
		d.suspended_enabled();
		int sync_ret = 1, async_ret = 1;
		bool queued = false;
		d.s().during_resume = [&](struct device *dev) {
			EXPECT_EQ(dev->power.runtime_status, RPM_RESUMING);
			sync_ret = pm_runtime_suspend(dev);
			async_ret = __pm_runtime_suspend(dev, RPM_ASYNC);
			queued = dev->power.request_pending && dev->power.request == RPM_REQ_SUSPEND;
		};
		journal.clear();
		// The freezable pm_wq holds the request while the resume runs.
		freeze_workqueues_begin();
		EXPECT_EQ(pm_runtime_resume(d.dev), 0);
		EXPECT_EQ(sync_ret, -EAGAIN);
		EXPECT_EQ(async_ret, 0);
		EXPECT_TRUE(queued);
		EXPECT_TRUE(work_pending(&d.dev->power.work));
		// The queued request carries out the suspend once the resume is done.
		thaw_workqueues();
		flush_workqueue(pm_wq);
		EXPECT_EQ(d.dev->power.runtime_status, RPM_SUSPENDED);
		EXPECT_EQ(joined(), "resume rpm-a, suspend rpm-a");
	});
}

TEST(RuntimePm, IdleAnswersAndWhatFollows)
{
	run([] {
		test_bus bus("rpmbus");
		// A nonzero idle answer is returned and nothing suspends.
		pm_device with(&bus.bus, "rpm-idle", nullptr, &type_with_idle);
		with.active();
		with.s().idle = 5;
		journal.clear();
		EXPECT_EQ(pm_runtime_idle(with.dev), 5);
		EXPECT_EQ(with.dev->power.runtime_status, RPM_ACTIVE);
		EXPECT_EQ(joined(), "idle rpm-idle");
		// An idle answer of 0 goes on to the suspend.
		with.s().idle = 0;
		journal.clear();
		EXPECT_EQ(pm_runtime_idle(with.dev), 0);
		EXPECT_EQ(with.dev->power.runtime_status, RPM_SUSPENDED);
		EXPECT_EQ(joined(), "idle rpm-idle, suspend rpm-idle");

		// Without an idle callback the idle is an autosuspend attempt: with the delay not
		// passed, the timer is armed and the device stays active.
		pm_device without(&bus.bus, "rpm-noidle");
		without.active();
		// Held while it is set up, so that no change of the settings suspends it yet.
		pm_runtime_get_noresume(without.dev);
		pm_runtime_set_autosuspend_delay(without.dev, 100);
		pm_runtime_use_autosuspend(without.dev);
		pm_runtime_mark_last_busy(without.dev);
		pm_runtime_put_noidle(without.dev);
		journal.clear();
		EXPECT_EQ(pm_runtime_idle(without.dev), 0);
		EXPECT_EQ(without.dev->power.runtime_status, RPM_ACTIVE);
		EXPECT_NE(without.dev->power.timer_expires, 0u);
		EXPECT_TRUE(without.dev->power.timer_autosuspends);
		EXPECT_EQ(joined(), "");
	});
}

TEST(RuntimePm, ResumeLatencyZeroForbidsIdleAndSuspend)
{
	run([] {
		test_bus bus("rpmbus");
		pm_device d(&bus.bus, "rpm-qos", nullptr, &type_with_idle);
		d.active();
		struct dev_pm_qos_request req = {};
		// 1 is the smallest latency that still lets the device suspend.
		ASSERT_EQ(dev_pm_qos_add_request(d.dev, &req, DEV_PM_QOS_RESUME_LATENCY, 1), 1);
		EXPECT_EQ(pm_runtime_suspend(d.dev), 0);
		EXPECT_EQ(pm_runtime_get_sync(d.dev), 0);
		pm_runtime_put_noidle(d.dev);
		ASSERT_EQ(dev_pm_qos_update_request(&req, 0), 1);
		journal.clear();
		EXPECT_EQ(pm_runtime_idle(d.dev), -EPERM);
		EXPECT_EQ(pm_runtime_suspend(d.dev), -EPERM);
		EXPECT_EQ(joined(), "");
		EXPECT_EQ(d.dev->power.runtime_status, RPM_ACTIVE);
		EXPECT_EQ(dev_pm_qos_remove_request(&req), 1);
	});
}

TEST(RuntimePm, AsyncResumeDuringSuspendIsDeferred)
{
	run([] {
		test_bus bus("rpmbus");
		pm_device d(&bus.bus, "rpm-defer");
		d.active();
		int async_ret = 1;
		bool deferred = false;
		d.s().during_suspend = [&](struct device *dev) {
			// Held, so that nothing suspends it again once the deferred resume is done.
			pm_runtime_get_noresume(dev);
			async_ret = __pm_runtime_resume(dev, RPM_ASYNC);
			deferred = dev->power.deferred_resume;
		};
		journal.clear();
		EXPECT_EQ(pm_runtime_suspend(d.dev), -EAGAIN);
		EXPECT_EQ(async_ret, 0);
		EXPECT_TRUE(deferred);
		EXPECT_FALSE(d.dev->power.deferred_resume);
		EXPECT_EQ(d.dev->power.runtime_status, RPM_ACTIVE);
		EXPECT_EQ(joined(), "suspend rpm-defer, resume rpm-defer");
		pm_runtime_put_noidle(d.dev);
	});
}

TEST(RuntimePm, GetIfInUseAndErrorsOfCallbacks)
{
	run([] {
		test_bus bus("rpmbus");
		pm_device d(&bus.bus, "rpm-err");
		EXPECT_EQ(pm_runtime_get_if_in_use(d.dev), -EINVAL) << "disabled";
		d.active();
		EXPECT_EQ(pm_runtime_get_if_in_use(d.dev), 0);
		EXPECT_EQ(atomic_read(&d.dev->power.usage_count), 0);
		pm_runtime_get_noresume(d.dev);
		EXPECT_EQ(pm_runtime_get_if_in_use(d.dev), 1);
		EXPECT_EQ(atomic_read(&d.dev->power.usage_count), 2);
		pm_runtime_put_noidle(d.dev);
		pm_runtime_put_noidle(d.dev);

		// What the caller sees of a callback's error, what is kept, where the device stays.
		struct {
			int cb, caller, kept;
			enum rpm_status after;
		} cases[] = {
			{-EACCES, -EIO, -EACCES, RPM_ACTIVE},
			{-EIO, -EIO, -EIO, RPM_ACTIVE},
			{-EBUSY, -EBUSY, 0, RPM_ACTIVE},
			{-EAGAIN, -EAGAIN, 0, RPM_ACTIVE},
		};
		for (auto &c : cases) {
			d.s().suspend = c.cb;
			EXPECT_EQ(pm_runtime_suspend(d.dev), c.caller) << c.cb;
			EXPECT_EQ(d.dev->power.runtime_error, c.kept) << c.cb;
			EXPECT_EQ(d.dev->power.runtime_status, c.after) << c.cb;
			if (c.kept) {
				// A kept error freezes the machine until the status is set again.
				EXPECT_EQ(pm_runtime_resume(d.dev), -EINVAL);
				EXPECT_EQ(pm_runtime_set_active(d.dev), 0);
				EXPECT_EQ(d.dev->power.runtime_error, 0);
			}
		}
	});
}

TEST(RuntimePm, SetStatusRules)
{
	run([] {
		test_bus bus("rpmbus");
		pm_device parent(&bus.bus, "rpm-parent");
		pm_device child(&bus.bus, "rpm-child", parent.dev);
		parent.suspended_enabled();
		// An enabled, healthy device's status is not forced.
		EXPECT_EQ(pm_runtime_set_active(parent.dev), -EAGAIN);
		EXPECT_EQ(parent.dev->power.disable_depth, 0u);
		// A disabled device's depth is left as it was found.
		EXPECT_EQ(child.dev->power.disable_depth, 1u);
		std::string log = captured([&] { EXPECT_EQ(pm_runtime_set_active(child.dev), -EBUSY); });
		EXPECT_NE(log.find("runtime PM trying to activate child device rpm-child but parent (rpm-parent) is not "
				   "active\n"),
			  std::string::npos)
			<< log;
		EXPECT_EQ(child.dev->power.runtime_status, RPM_SUSPENDED);
		EXPECT_EQ(child.dev->power.disable_depth, 1u);
		EXPECT_EQ(atomic_read(&parent.dev->power.child_count), 0);
		// Under an active parent the child is counted.
		EXPECT_EQ(pm_runtime_get_sync(parent.dev), 0);
		EXPECT_EQ(pm_runtime_set_active(child.dev), 0);
		EXPECT_EQ(atomic_read(&parent.dev->power.child_count), 1);
		EXPECT_EQ(pm_runtime_set_suspended(child.dev), 0);
		EXPECT_EQ(atomic_read(&parent.dev->power.child_count), 0);
		pm_runtime_put_noidle(parent.dev);
	});
}

TEST(RuntimePm, EnableAndDisableDepth)
{
	run([] {
		test_bus bus("rpmbus");
		pm_device d(&bus.bus, "rpm-depth");
		d.active();
		std::string log = captured([&] { pm_runtime_enable(d.dev); });
		EXPECT_NE(log.find("Unbalanced pm_runtime_enable!"), std::string::npos) << log;
		EXPECT_EQ(d.dev->power.disable_depth, 0u);
		// Seven nested disables are quiet; the eighth warns and leaves the device disabled.
		for (unsigned int n = 1; n <= 8; n++) {
			log = captured([&] { pm_runtime_disable(d.dev); });
			EXPECT_FALSE(pm_runtime_enabled(d.dev)) << n;
			EXPECT_EQ(log.find("rpm-depth: runtime PM disabled 8 times") != std::string::npos, n == 8) << n << log;
		}
		// Balanced enables bring it back, only at the last.
		for (unsigned int n = 8; n >= 1; n--) {
			pm_runtime_enable(d.dev);
			EXPECT_EQ(pm_runtime_enabled(d.dev), n == 1) << n;
		}
	});
}

TEST(RuntimePm, AutosuspendTimer)
{
	run([] {
		test_bus bus("rpmbus");
		pm_device d(&bus.bus, "rpm-auto");
		d.active();
		pm_runtime_get_noresume(d.dev);
		pm_runtime_set_autosuspend_delay(d.dev, 100);
		pm_runtime_use_autosuspend(d.dev);
		pm_runtime_mark_last_busy(d.dev);
		u64 busy = d.dev->power.last_busy;
		advance_ns(30 * NSEC_PER_MSEC);
		journal.clear();
		EXPECT_EQ(pm_runtime_put_autosuspend(d.dev), 0);
		EXPECT_EQ(d.dev->power.timer_expires, busy + 100000000);
		EXPECT_EQ((u64)hrtimer_get_softexpires(&d.dev->power.suspend_timer), busy + 100000000);
		EXPECT_EQ((u64)(hrtimer_get_expires(&d.dev->power.suspend_timer) -
				hrtimer_get_softexpires(&d.dev->power.suspend_timer)),
			  25000000u);
		// Busy again: a later expiry leaves the armed timer where it is.
		advance_ns(10 * NSEC_PER_MSEC);
		pm_runtime_get_noresume(d.dev);
		pm_runtime_mark_last_busy(d.dev);
		EXPECT_EQ(pm_runtime_put_autosuspend(d.dev), 0);
		EXPECT_EQ(d.dev->power.timer_expires, busy + 100000000);
		// At the first expiry the delay from the new last use has not passed: the timer moves
		// on to it (the host runs a timer at its expiry, the slack is the latest it may run).
		pass_ms(60);
		EXPECT_EQ(d.dev->power.runtime_status, RPM_ACTIVE);
		EXPECT_EQ(d.dev->power.timer_expires, busy + 140000000);
		EXPECT_EQ(journal.size(), 0u);
		pass_ms(40);
		EXPECT_EQ(d.dev->power.runtime_status, RPM_SUSPENDED);
		EXPECT_EQ(joined(), "suspend rpm-auto");
	});
}

TEST(RuntimePm, NegativeDelayHoldsTheDevice)
{
	run([] {
		test_bus bus("rpmbus");
		pm_device d(&bus.bus, "rpm-neg");
		d.suspended_enabled();
		pm_runtime_use_autosuspend(d.dev);
		EXPECT_EQ(atomic_read(&d.dev->power.usage_count), 0);
		pm_runtime_set_autosuspend_delay(d.dev, -1);
		EXPECT_EQ(atomic_read(&d.dev->power.usage_count), 1);
		EXPECT_EQ(d.dev->power.runtime_status, RPM_ACTIVE);
		// A second negative delay takes no second reference.
		pm_runtime_set_autosuspend_delay(d.dev, -5);
		EXPECT_EQ(atomic_read(&d.dev->power.usage_count), 1);
		pm_runtime_set_autosuspend_delay(d.dev, 0);
		EXPECT_EQ(atomic_read(&d.dev->power.usage_count), 0);
		EXPECT_EQ(d.dev->power.runtime_status, RPM_SUSPENDED);
	});
}

TEST(RuntimePm, SuppliersResumeFirst)
{
	run([] {
		test_bus bus("rpmbus");
		pm_device sup(&bus.bus, "rpm-sup");
		pm_device off(&bus.bus, "rpm-sup-off");
		pm_device con(&bus.bus, "rpm-con");
		sup.suspended_enabled();
		con.suspended_enabled();
		// off keeps runtime PM disabled.
		struct device_link *l1 = device_link_add(con.dev, sup.dev, DL_FLAG_STATELESS | DL_FLAG_PM_RUNTIME);
		struct device_link *l2 = device_link_add(con.dev, off.dev, DL_FLAG_STATELESS | DL_FLAG_PM_RUNTIME);
		ASSERT_NE(l1, nullptr);
		ASSERT_NE(l2, nullptr);
		EXPECT_EQ(con.dev->power.links_count, 2u);
		journal.clear();
		EXPECT_EQ(pm_runtime_get_sync(con.dev), 0);
		pm_runtime_put_noidle(con.dev);
		EXPECT_EQ(joined(), "resume rpm-sup, resume rpm-con");
		EXPECT_EQ(refcount_read(&l1->rpm_active), 2u);
		EXPECT_EQ(atomic_read(&sup.dev->power.usage_count), 1);
		// The consumer's suspend gives the references back and lets the supplier idle.
		journal.clear();
		EXPECT_EQ(pm_runtime_suspend(con.dev), 0);
		flush_workqueue(pm_wq);
		EXPECT_EQ(joined(), "suspend rpm-con, suspend rpm-sup");
		EXPECT_EQ(refcount_read(&l1->rpm_active), 1u);

		// A supplier that fails fails the consumer's resume with its error; no callback of
		// the consumer runs.
		sup.s().resume = -ENXIO;
		journal.clear();
		EXPECT_EQ(pm_runtime_get_sync(con.dev), -ENXIO);
		pm_runtime_put_noidle(con.dev);
		EXPECT_EQ(joined(), "resume rpm-sup");
		EXPECT_EQ(con.dev->power.runtime_status, RPM_SUSPENDED);
		EXPECT_EQ(atomic_read(&sup.dev->power.usage_count), 0);
		EXPECT_EQ(refcount_read(&l1->rpm_active), 1u);
		device_link_del(l2);
		device_link_del(l1);
		EXPECT_EQ(con.dev->power.links_count, 0u);
	});
}

TEST(RuntimePm, IrqSafeChildLeavesParentAlone)
{
	run([] {
		test_bus bus("rpmbus");
		pm_device parent(&bus.bus, "rpm-irqp");
		pm_device child(&bus.bus, "rpm-irqc", parent.dev);
		parent.active();
		child.suspended_enabled();
		pm_runtime_irq_safe(child.dev);
		EXPECT_EQ(atomic_read(&parent.dev->power.usage_count), 1);
		journal.clear();
		EXPECT_EQ(pm_runtime_get_sync(child.dev), 0);
		pm_runtime_put_noidle(child.dev);
		EXPECT_EQ(joined(), "resume rpm-irqc");
		EXPECT_EQ(atomic_read(&parent.dev->power.child_count), 1);
		EXPECT_EQ(atomic_read(&parent.dev->power.usage_count), 1);
		EXPECT_EQ(pm_runtime_suspend(child.dev), 0);
		EXPECT_EQ(atomic_read(&parent.dev->power.child_count), 0);
	});
}

TEST(RuntimePm, SuspendedTimeStopsWhileDisabled)
{
	run([] {
		test_bus bus("rpmbus");
		pm_device d(&bus.bus, "rpm-time");
		d.suspended_enabled();
		u64 start = pm_runtime_suspended_time(d.dev);
		advance_ns(10 * NSEC_PER_MSEC);
		EXPECT_EQ(pm_runtime_suspended_time(d.dev) - start, 10000000u);
		pm_runtime_disable(d.dev);
		advance_ns(50 * NSEC_PER_MSEC);
		EXPECT_EQ(pm_runtime_suspended_time(d.dev) - start, 10000000u);
		pm_runtime_enable(d.dev);
		advance_ns(5 * NSEC_PER_MSEC);
		EXPECT_EQ(pm_runtime_suspended_time(d.dev) - start, 15000000u);
		EXPECT_EQ(pm_runtime_active_ns(d.dev), 0u);
	});
}

} // namespace
