// Per-device QoS: requests and their aggregates, notifiers, the constraints' end with the
// device, the user-space requests and ancestor requests.
#include "pm_fixture.h"

using namespace pm_test;
using devmodel_test::captured;
using devmodel_test::test_bus;

namespace {

struct latency_notifier {
	struct notifier_block nb = {};
	std::vector<unsigned long> seen;
	latency_notifier()
	{
		nb.notifier_call = [](struct notifier_block *nb, unsigned long value, void *) {
			reinterpret_cast<latency_notifier *>(nb)->seen.push_back(value);
			return 0;
		};
	}
};

TEST(DevPmQos, ResumeLatencyRequests)
{
	run([] {
		test_bus bus("qosbus");
		pm_device d(&bus.bus, "qos-a");
		// Never had a request: no object, the defaults.
		EXPECT_EQ(d.dev->power.qos, nullptr);
		EXPECT_EQ(dev_pm_qos_read_value(d.dev, DEV_PM_QOS_RESUME_LATENCY), S32_MAX);
		EXPECT_EQ(dev_pm_qos_flags(d.dev, PM_QOS_FLAG_NO_POWER_OFF), PM_QOS_FLAGS_UNDEFINED);
		EXPECT_EQ(dev_pm_qos_read_value(d.dev, DEV_PM_QOS_MAX_FREQUENCY), S32_MAX);
		EXPECT_EQ(dev_pm_qos_read_value(d.dev, DEV_PM_QOS_MIN_FREQUENCY), 0);

		latency_notifier n;
		ASSERT_EQ(dev_pm_qos_add_notifier(d.dev, &n.nb, DEV_PM_QOS_RESUME_LATENCY), 0);
		struct dev_pm_qos_request r1 = {}, r2 = {}, r3 = {};
		EXPECT_EQ(dev_pm_qos_add_request(d.dev, &r1, DEV_PM_QOS_RESUME_LATENCY, 100), 1);
		// Larger than the aggregate: nothing changes; smaller: the new aggregate is told.
		EXPECT_EQ(dev_pm_qos_add_request(d.dev, &r2, DEV_PM_QOS_RESUME_LATENCY, 101), 0);
		EXPECT_EQ(dev_pm_qos_add_request(d.dev, &r3, DEV_PM_QOS_RESUME_LATENCY, 99), 1);
		EXPECT_EQ(n.seen, (std::vector<unsigned long>{100, 99}));
		EXPECT_EQ(dev_pm_qos_read_value(d.dev, DEV_PM_QOS_RESUME_LATENCY), 99);
		// The same value again: 0 and no notifier.
		EXPECT_EQ(dev_pm_qos_update_request(&r3, 99), 0);
		EXPECT_EQ(n.seen.size(), 2u);
		// An already added request is refused.
		std::string log = captured([&] {
			EXPECT_EQ(dev_pm_qos_add_request(d.dev, &r3, DEV_PM_QOS_RESUME_LATENCY, 5), -EINVAL);
		});
		EXPECT_NE(log.find("__dev_pm_qos_add_request() called for already added request"), std::string::npos);
		EXPECT_EQ(dev_pm_qos_remove_request(&r3), 1);
		EXPECT_EQ(dev_pm_qos_read_value(d.dev, DEV_PM_QOS_RESUME_LATENCY), 100);
		EXPECT_FALSE(dev_pm_qos_request_active(&r3));

		// Flags: the OR of every request, masked.
		struct dev_pm_qos_request f = {};
		EXPECT_EQ(dev_pm_qos_add_request(d.dev, &f, DEV_PM_QOS_FLAGS, 0), 0);
		EXPECT_EQ(dev_pm_qos_flags(d.dev, PM_QOS_FLAG_NO_POWER_OFF), PM_QOS_FLAGS_NONE);
		EXPECT_EQ(dev_pm_qos_update_request(&f, PM_QOS_FLAG_NO_POWER_OFF), 1);
		EXPECT_EQ(dev_pm_qos_flags(d.dev, PM_QOS_FLAG_NO_POWER_OFF), PM_QOS_FLAGS_ALL);
		EXPECT_EQ(dev_pm_qos_flags(d.dev, PM_QOS_FLAG_NO_POWER_OFF | 2), PM_QOS_FLAGS_SOME);

		// The device goes away: the requests are inactive, nothing new is made.
		dev_pm_qos_constraints_destroy(d.dev);
		EXPECT_TRUE(IS_ERR(d.dev->power.qos));
		EXPECT_FALSE(dev_pm_qos_request_active(&r1));
		EXPECT_FALSE(dev_pm_qos_request_active(&f));
		EXPECT_EQ(n.seen.back(), (unsigned long)S32_MAX);
		struct dev_pm_qos_request late = {};
		EXPECT_EQ(dev_pm_qos_add_request(d.dev, &late, DEV_PM_QOS_RESUME_LATENCY, 10), -ENODEV);
		EXPECT_EQ(dev_pm_qos_add_notifier(d.dev, &n.nb, DEV_PM_QOS_RESUME_LATENCY), -ENODEV);
		log = captured([&] { EXPECT_EQ(dev_pm_qos_remove_request(&r1), -EINVAL); });
		EXPECT_NE(log.find("__dev_pm_qos_remove_request() called for unknown object"), std::string::npos) << log;
		EXPECT_EQ(dev_pm_qos_read_value(d.dev, DEV_PM_QOS_RESUME_LATENCY), S32_MAX);
	});
}

TEST(DevPmQos, UserRequestsAndAncestors)
{
	run([] {
		test_bus bus("qosbus");
		pm_device root(&bus.bus, "qos-root");
		pm_device mid(&bus.bus, "qos-mid", root.dev);
		pm_device leaf(&bus.bus, "qos-leaf", mid.dev);
		ASSERT_EQ(dev_pm_qos_expose_latency_limit(leaf.dev, 50), 0);
		struct dev_pm_qos_request *first = leaf.dev->power.qos->resume_latency_req;
		EXPECT_EQ(dev_pm_qos_expose_latency_limit(leaf.dev, 60), -EEXIST);
		EXPECT_EQ(leaf.dev->power.qos->resume_latency_req, first);
		EXPECT_EQ(dev_pm_qos_read_value(leaf.dev, DEV_PM_QOS_RESUME_LATENCY), 50);
		EXPECT_EQ(dev_pm_qos_expose_latency_limit(leaf.dev, -1), -EINVAL);
		dev_pm_qos_hide_latency_limit(leaf.dev);
		EXPECT_EQ(leaf.dev->power.qos->resume_latency_req, nullptr);
		EXPECT_EQ(dev_pm_qos_read_value(leaf.dev, DEV_PM_QOS_RESUME_LATENCY), S32_MAX);

		// No ancestor ignores its children: nowhere to put the request.
		struct dev_pm_qos_request req = {};
		EXPECT_EQ(dev_pm_qos_add_ancestor_request(leaf.dev, &req, DEV_PM_QOS_RESUME_LATENCY, 20), -ENODEV);
		EXPECT_FALSE(dev_pm_qos_request_active(&req));
		// The first one that does takes it, not the one above it.
		pm_suspend_ignore_children(mid.dev, true);
		pm_suspend_ignore_children(root.dev, true);
		EXPECT_EQ(dev_pm_qos_add_ancestor_request(leaf.dev, &req, DEV_PM_QOS_RESUME_LATENCY, 20), 1);
		EXPECT_EQ(req.dev, mid.dev);
		EXPECT_EQ(dev_pm_qos_read_value(mid.dev, DEV_PM_QOS_RESUME_LATENCY), 20);
		EXPECT_EQ(dev_pm_qos_remove_request(&req), 1);
		// Latency tolerance needs an ancestor with the callback.
		EXPECT_EQ(dev_pm_qos_add_ancestor_request(leaf.dev, &req, DEV_PM_QOS_LATENCY_TOLERANCE, 20), -ENODEV);
		EXPECT_FALSE(dev_pm_qos_request_active(&req));

		// User latency tolerance without a request: -1 is nothing to do, other negatives fail.
		EXPECT_EQ(dev_pm_qos_update_user_latency_tolerance(leaf.dev, -1), 0);
		EXPECT_EQ(dev_pm_qos_update_user_latency_tolerance(leaf.dev, -2), -EINVAL);
		EXPECT_EQ(dev_pm_qos_get_user_latency_tolerance(leaf.dev), -1);
		pm_suspend_ignore_children(mid.dev, false);
		pm_suspend_ignore_children(root.dev, false);
	});
}

} // namespace
