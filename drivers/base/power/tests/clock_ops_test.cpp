// PM clocks: entries by connection id, by handle and from the device tree, switching the list
// in order and back, failures that leave entries behind, release newest first, the runtime
// callbacks and the bus notifier. The clock consumer calls are wrapped at link time: the
// test's clocks log every call and can fail.
#include "genpd_tree.h"

#include <ombri/clk.h>
#include <ombri/err.h>
#include <ombri/pm_clock.h>

using devmodel_test::captured;
using devmodel_test::test_bus;
using pm_test::journal;

namespace {

struct test_clk {
	const char *name;
	int enable_ret = 0, prepare_ret = 0;
};

test_clk clk_a{"A"}, clk_b{"B"}, clk_c{"C"}, clk_d{"D"}, clk_x{"X"};
test_clk *all_clks[] = {&clk_a, &clk_b, &clk_c, &clk_d, &clk_x};
struct clk *as_clk(test_clk *c) { return reinterpret_cast<struct clk *>(c); }
test_clk *mine(struct clk *clk)
{
	for (test_clk *c : all_clks)
		if (as_clk(c) == clk)
			return c;
	return nullptr;
}
// The four clocks of "/four-clocks" by index; a null slot cannot be found.
test_clk *by_index[4] = {&clk_a, &clk_b, nullptr, &clk_d};
// Whose subsystem data a release looks at.
struct device *watched;

void log(const char *what, struct clk *clk)
{
	std::string s = std::string(what) + " " + mine(clk)->name;
	if (watched && !watched->power.subsys_data)
		s += " (data gone)";
	journal.push_back(s);
}

} // namespace

extern "C" {
struct clk *__real_clk_get(struct device *dev, const char *id);
struct clk *__wrap_clk_get(struct device *dev, const char *id)
{
	// The device's default clock is D; "A", "B" and "C" are found by their names.
	if (!id)
		return as_clk(&clk_d);
	for (test_clk *c : {&clk_a, &clk_b, &clk_c})
		if (!strcmp(id, c->name))
			return as_clk(c);
	return static_cast<struct clk *>(ERR_PTR(-ENOENT));
}
struct clk *__wrap_of_clk_get(struct device_node *, int index)
{
	if (index < 0 || index >= 4 || !by_index[index])
		return static_cast<struct clk *>(ERR_PTR(-ENOENT));
	return as_clk(by_index[index]);
}
struct clk *__wrap_of_clk_get_by_name(struct device_node *, const char *name) { return __wrap_clk_get(nullptr, name); }
int __real_clk_prepare(struct clk *clk);
int __wrap_clk_prepare(struct clk *clk)
{
	if (!mine(clk))
		return __real_clk_prepare(clk);
	log("prepare", clk);
	return mine(clk)->prepare_ret;
}
void __real_clk_unprepare(struct clk *clk);
void __wrap_clk_unprepare(struct clk *clk)
{
	if (!mine(clk))
		return __real_clk_unprepare(clk);
	log("unprepare", clk);
}
int __real_clk_enable(struct clk *clk);
int __wrap_clk_enable(struct clk *clk)
{
	if (!mine(clk))
		return __real_clk_enable(clk);
	log("enable", clk);
	return mine(clk)->enable_ret;
}
void __real_clk_disable(struct clk *clk);
void __wrap_clk_disable(struct clk *clk)
{
	if (!mine(clk))
		return __real_clk_disable(clk);
	log("disable", clk);
}
void __real_clk_put(struct clk *clk);
void __wrap_clk_put(struct clk *clk)
{
	if (!mine(clk))
		return __real_clk_put(clk);
	log("put", clk);
}
}

namespace {

using genpd_test::described;

std::string take()
{
	std::string s = pm_test::joined();
	journal.clear();
	return s;
}

TEST(PmClk, AddByIdHandleAndDefault)
{
	pm_test::run([] {
		test_bus bus("pmclkbus");
		pm_test::pm_device d(&bus.bus, "clk-a");
		// Without subsystem data there is no list.
		EXPECT_EQ(pm_clk_add(d.dev, "A"), -EINVAL);
		ASSERT_EQ(pm_clk_create(d.dev), 0);
		journal.clear();
		EXPECT_EQ(pm_clk_add(d.dev, "nothere"), 0) << "a failed entry, still 0";
		EXPECT_EQ(pm_clk_add(d.dev, "A"), 0);
		EXPECT_EQ(pm_clk_add(d.dev, "A"), 0);
		EXPECT_EQ(pm_clk_add_clk(d.dev, as_clk(&clk_b)), 0);
		EXPECT_EQ(pm_clk_add(d.dev, nullptr), 0);
		EXPECT_EQ(pm_clk_add_clk(d.dev, static_cast<struct clk *>(ERR_PTR(-EIO))), -ENOENT);
		EXPECT_EQ(take(), "prepare A, prepare A, prepare B, prepare D");
		// The failed entry is skipped both ways.
		pm_clk_resume(d.dev);
		EXPECT_EQ(take(), "enable A, enable A, enable B, enable D");
		pm_clk_suspend(d.dev);
		EXPECT_EQ(take(), "disable D, disable B, disable A, disable A");
		pm_clk_resume(d.dev);
		take();
		// The first "A" goes; a null id takes the first entry without one, the handle's;
		// the failed entry goes without a clock call.
		pm_clk_remove(d.dev, "A");
		EXPECT_EQ(take(), "disable A, unprepare A, put A");
		pm_clk_remove(d.dev, nullptr);
		EXPECT_EQ(take(), "disable B, unprepare B, put B");
		pm_clk_remove(d.dev, "nothere");
		EXPECT_EQ(take(), "");
		pm_clk_remove(d.dev, "nothere");
		pm_clk_remove_clk(d.dev, as_clk(&clk_c));
		EXPECT_EQ(take(), "") << "no match, nothing happens";
		pm_clk_suspend(d.dev);
		EXPECT_EQ(take(), "disable D, disable A");
		watched = d.dev;
		pm_clk_destroy(d.dev);
		watched = nullptr;
		EXPECT_EQ(take(), "unprepare D (data gone), put D (data gone), unprepare A (data gone), put A (data gone)");
		EXPECT_EQ(d.dev->power.subsys_data, nullptr);
	});
}

TEST(PmClk, FailuresLeaveEntriesBehind)
{
	pm_test::run([] {
		test_bus bus("pmclkbus");
		pm_test::pm_device d(&bus.bus, "clk-f");
		ASSERT_EQ(pm_clk_create(d.dev), 0);
		clk_c.prepare_ret = -EIO;
		std::string out = captured([&] {
			EXPECT_EQ(pm_clk_add(d.dev, "C"), 0);
		});
		clk_c.prepare_ret = 0;
		EXPECT_NE(out.find("clk_prepare() failed"), std::string::npos) << out;
		EXPECT_EQ(pm_clk_add(d.dev, "B"), 0);
		EXPECT_EQ(pm_clk_add(d.dev, "A"), 0);
		journal.clear();
		clk_b.enable_ret = -ETIMEDOUT;
		for (int round = 0; round < 2; round++) {
			out = captured([&] { EXPECT_EQ(pm_clk_resume(d.dev), 0); });
			char want[96];
			snprintf(want, sizeof(want), "__pm_clk_enable: failed to enable clk %p, error -110", (void *)&clk_b);
			EXPECT_NE(out.find(want), std::string::npos) << out;
			pm_clk_suspend(d.dev);
			// The failed prepare is skipped; B failed to enable and is not disabled.
			EXPECT_EQ(take(), "enable B, enable A, disable A") << round;
		}
		clk_b.enable_ret = 0;
		pm_clk_destroy(d.dev);
		EXPECT_EQ(take(), "unprepare A, put A, unprepare B, put B");
	});
}

TEST(PmClk, DeviceTreeClocks)
{
	pm_test::run([] {
		test_bus bus("pmclkbus");
		described d(&bus.bus, "clk-of", "/four-clocks");
		ASSERT_EQ(pm_clk_create(d.dev), 0);
		EXPECT_EQ(pm_clk_add(d.dev, "C"), 0);
		journal.clear();
		// The third is missing: the two before it go again, latest first.
		EXPECT_EQ(of_pm_clk_add_clks(d.dev), -ENOENT);
		EXPECT_EQ(take(), "prepare A, prepare B, unprepare B, put B, unprepare A, put A");
		pm_clk_resume(d.dev);
		EXPECT_EQ(take(), "enable C") << "the list as it was";
		by_index[2] = &clk_x;
		EXPECT_EQ(of_pm_clk_add_clks(d.dev), 4);
		by_index[2] = nullptr;
		EXPECT_EQ(of_pm_clk_add_clk(d.dev, "A"), 0);
		EXPECT_EQ(of_pm_clk_add_clk(d.dev, "nothere"), -ENOENT);
		EXPECT_EQ(of_pm_clk_add_clk(d.dev, nullptr), -EINVAL);
		pm_clk_suspend(d.dev);
		EXPECT_EQ(take(), "prepare A, prepare B, prepare X, prepare D, prepare A, disable C");
		pm_clk_destroy(d.dev);
		take();
		// A node without clocks, and a device without a node.
		pm_test::pm_device bare(&bus.bus, "clk-bare");
		EXPECT_EQ(of_pm_clk_add_clks(bare.dev), -EINVAL);
		described none(&bus.bus, "clk-none", "/dev-none");
		EXPECT_EQ(of_pm_clk_add_clks(none.dev), -ENODEV);
	});
}

int drv_resume_ret;
int drv_runtime_suspend(struct device *) { journal.push_back("driver suspend"); return 0; }
int drv_runtime_resume(struct device *)
{
	journal.push_back("driver resume");
	return drv_resume_ret;
}
const struct dev_pm_ops drv_ops = {.runtime_suspend = drv_runtime_suspend, .runtime_resume = drv_runtime_resume};

TEST(PmClk, RuntimeCallbacks)
{
	pm_test::run([] {
		test_bus bus("pmclkbus");
		pm_test::pm_device d(&bus.bus, "clk-rt");
		ASSERT_EQ(pm_clk_create(d.dev), 0);
		EXPECT_EQ(pm_clk_add(d.dev, "A"), 0);
		struct device_driver drv = {};
		drv.pm = &drv_ops;
		d.dev->driver = &drv;
		journal.clear();
		drv_resume_ret = -EIO;
		EXPECT_EQ(pm_clk_runtime_resume(d.dev), -EIO);
		EXPECT_EQ(take(), "enable A, driver resume") << "the clocks stay on";
		drv_resume_ret = 0;
		EXPECT_EQ(pm_clk_runtime_suspend(d.dev), 0);
		EXPECT_EQ(take(), "driver suspend, disable A");
		d.dev->driver = nullptr;
		pm_clk_destroy(d.dev);
		take();
	});
}

TEST(PmClk, BusNotifier)
{
	pm_test::run([] {
		test_bus bus("pmclknb");
		struct dev_pm_domain domain = {};
		static const char *const two[] = {"nothere", "A", nullptr};
		struct pm_clk_notifier_block nb = {.pm_domain = &domain, .con_ids = two};
		pm_clk_add_notifier(&bus.bus, &nb);
		journal.clear();
		{
			pm_test::pm_device d(&bus.bus, "clknb-two");
			EXPECT_EQ(d.dev->pm_domain, &domain);
			EXPECT_EQ(take(), "prepare A") << "the missing first id does not stop the second";
			pm_clk_resume(d.dev);
			EXPECT_EQ(take(), "enable A");
		}
		EXPECT_EQ(take(), "disable A, unprepare A, put A");
		bus_unregister_notifier(&bus.bus, &nb.nb);

		static const char *const none[] = {nullptr};
		struct pm_clk_notifier_block dflt = {.pm_domain = &domain, .con_ids = none};
		pm_clk_add_notifier(&bus.bus, &dflt);
		{
			pm_test::pm_device d(&bus.bus, "clknb-default");
			EXPECT_EQ(take(), "prepare D") << "an empty list is the default clock";
			// A device moved to another domain keeps its list at deletion.
			struct dev_pm_domain other = {};
			d.dev->pm_domain = &other;
			EXPECT_EQ(pm_clk_bus_notify(&dflt.nb, BUS_NOTIFY_DEL_DEVICE, d.dev), 0);
			EXPECT_EQ(d.dev->pm_domain, &other);
			EXPECT_NE(d.dev->power.subsys_data, nullptr);
			d.dev->pm_domain = &domain;
		}
		EXPECT_EQ(take(), "unprepare D, put D");
		// A device that has a domain already is left alone.
		struct device *own = devmodel_test::new_device(&bus.bus, "clknb-own", nullptr);
		struct dev_pm_domain own_domain = {};
		own->pm_domain = &own_domain;
		EXPECT_EQ(device_add(own), 0);
		EXPECT_EQ(own->pm_domain, &own_domain);
		EXPECT_EQ(own->power.subsys_data, nullptr);
		EXPECT_EQ(take(), "");
		device_unregister(own);
		bus_unregister_notifier(&bus.bus, &dflt.nb);
		pm_clk_add_notifier(nullptr, &dflt);
		pm_clk_add_notifier(&bus.bus, nullptr);
	});
}

} // namespace
