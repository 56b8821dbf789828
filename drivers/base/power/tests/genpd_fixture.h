// Host tests of generic power domains: domains whose hooks log into the pm fixture's journal
// ("on D", "off D", "perf D 3"), answer chosen errors and may take time on the virtual clock,
// and members that leave their domain before their device goes.
#pragma once

#include "pm_fixture.h"

#include <ombri/pm_domain.h>
#include <ombri/pm_opp.h>

namespace genpd_test {

using pm_test::journal;

struct test_domain {
	struct generic_pm_domain pd = {};
	std::string nm;
	int on_ret = 0, off_ret = 0;
	u64 on_takes_ns = 0, off_takes_ns = 0;
	std::vector<int> perf_rets; // the performance hook's answers in turn; 0 once they run out
	std::vector<unsigned int> off_states; // state_idx at each power-off
	bool removed = false;

	static test_domain *of(struct generic_pm_domain *pd) { return container_of(pd, test_domain, pd); }
	static int on(struct generic_pm_domain *pd)
	{
		test_domain *d = of(pd);
		journal.push_back("on " + d->nm);
		pm_test::advance_ns(d->on_takes_ns);
		return d->on_ret;
	}
	static int off(struct generic_pm_domain *pd)
	{
		test_domain *d = of(pd);
		journal.push_back("off " + d->nm);
		d->off_states.push_back(pd->state_idx);
		pm_test::advance_ns(d->off_takes_ns);
		return d->off_ret;
	}
	static int perf(struct generic_pm_domain *pd, unsigned int state)
	{
		test_domain *d = of(pd);
		journal.push_back("perf " + d->nm + " " + std::to_string(state));
		if (d->perf_rets.empty())
			return 0;
		int r = d->perf_rets.front();
		d->perf_rets.erase(d->perf_rets.begin());
		return r;
	}

	// Not yet initialised: a case may set states or hooks first, then calls init.
	explicit test_domain(const char *name, unsigned int flags = 0)
	{
		nm = name;
		pd.name = nm.c_str();
		pd.flags = flags;
		pd.power_on = on;
		pd.power_off = off;
	}
	int init(struct dev_power_governor *gov = nullptr, bool is_off = false) { return pm_genpd_init(&pd, gov, is_off); }
	void with_perf() { pd.set_performance_state = perf; }
	~test_domain()
	{
		if (!removed && pd.lock_ops)
			EXPECT_EQ(pm_genpd_remove(&pd), 0) << nm;
	}
	bool on_now() const { return pd.status == GPD_STATE_ACTIVE; }
	void remove()
	{
		EXPECT_EQ(pm_genpd_remove(&pd), 0);
		removed = true;
	}
};

// A recording device of the test bus made a member of a domain; it leaves the domain before
// the device goes.
struct member {
	pm_test::pm_device d;
	member(struct bus_type *bus, const char *name, test_domain &dom, struct device *parent = nullptr)
		: d(bus, name, parent)
	{
		EXPECT_EQ(pm_genpd_add_device(&dom.pd, d.dev), 0);
	}
	~member()
	{
		if (d.dev->pm_domain) {
			pm_runtime_disable(d.dev);
			EXPECT_EQ(pm_genpd_remove_device(d.dev), 0);
		}
	}
	struct device *dev() { return d.dev; }
	struct gpd_timing_data &td() { return dev_gpd_data(d.dev)->td; }
};

inline std::string joined() { return pm_test::joined(); }

} // namespace genpd_test
