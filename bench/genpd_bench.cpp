// A runtime suspend and resume of a member whose power domain powers off and on with it
// each time (hooks that do nothing), against the same suspend and resume of an identical
// device in no domain. Run: build/host/bench_genpd; the ratio is the device alone / with
// its domain, so below 1.0 is what the domain's bookkeeping costs.
#include "bench_table.h"

#include <ombri/device.h>
#include <ombri/pm_domain.h>
#include <ombri/pm_runtime.h>
#include <ombri/timekeeping.h>

namespace {

int cb(struct device *) { return 0; }
const struct dev_pm_ops ops = {.runtime_suspend = cb, .runtime_resume = cb};
struct device_type type = {.name = "bench", .pm = &ops};
unsigned long offs;
int hook_on(struct generic_pm_domain *) { return 0; }
int hook_off(struct generic_pm_domain *)
{
	offs++;
	return 0;
}

struct device *bench_device(struct device *dev, const char *name)
{
	dev->init_name = name;
	dev->type = &type;
	spin_lock_init(&dev->power.lock);
	INIT_LIST_HEAD(&dev->links.suppliers);
	INIT_LIST_HEAD(&dev->links.consumers);
	pm_runtime_dev_setup(dev);
	// Held, so that no idle check is queued after a resume: the cycle is the work.
	pm_runtime_get_noresume(dev);
	pm_runtime_set_active(dev);
	pm_runtime_enable(dev);
	return dev;
}

void clock_once()
{
	static bool done;
	if (!done) {
		done = true;
		timekeeping_init();
	}
}

struct device *plain_device()
{
	clock_once();
	static struct device dev;
	static struct device *d = bench_device(&dev, "bench-plain");
	return d;
}

struct generic_pm_domain domain = {.name = "bench-pd", .power_off = hook_off, .power_on = hook_on};

struct device *member_device()
{
	clock_once();
	static struct device dev;
	static struct device *d;
	if (!d) {
		d = bench_device(&dev, "bench-member");
		if (pm_genpd_init(&domain, nullptr, false) || pm_genpd_add_device(&domain, d))
			d = nullptr;
	}
	return d;
}

void cycle(benchmark::State &state, struct device *dev)
{
	if (!dev) {
		state.SkipWithError("no device");
		return;
	}
	for (auto _ : state) {
		benchmark::DoNotOptimize(pm_runtime_put_sync_suspend(dev));
		benchmark::DoNotOptimize(pm_runtime_get_sync(dev));
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_genpd_member_suspend_resume(benchmark::State &state)
{
	struct device *dev = member_device();
	unsigned long before = offs;
	cycle(state, dev);
	if (dev && (domain.status != GPD_STATE_ACTIVE || offs - before != state.iterations()))
		state.SkipWithError("the domain did not follow");
}
BENCHMARK(BM_genpd_member_suspend_resume);

void BM_no_domain_suspend_resume(benchmark::State &state) { cycle(state, plain_device()); }
BENCHMARK(BM_no_domain_suspend_resume);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv,
				{
					{"runtime suspend + resume, domain off/on", "BM_genpd_member_suspend_resume",
					 "BM_no_domain_suspend_resume"},
				});
}
