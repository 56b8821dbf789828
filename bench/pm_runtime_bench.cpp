// The fast paths of device power management against the lock they take: a runtime-PM
// reference taken and dropped on an active device (pm_runtime_get_sync, pm_runtime_put_noidle)
// and a 0 ms wakeup event (one activation and deactivation with the combined counter), each
// against a spin_lock_irqsave/spin_unlock_irqrestore pair on the same power lock. Run:
// build/host/bench_pm_runtime; the ratios say how many lock pairs each path costs.
#include "bench_table.h"

#include <ombri/device.h>
#include <ombri/pm_runtime.h>
#include <ombri/pm_wakeup.h>
#include <ombri/timekeeping.h>

namespace {

void clock_once()
{
	static bool done;
	if (!done) {
		done = true;
		timekeeping_init();
	}
}

struct device *active_device()
{
	clock_once();
	static struct device dev;
	static bool done;
	if (!done) {
		done = true;
		dev.init_name = "bench";
		spin_lock_init(&dev.power.lock);
		INIT_LIST_HEAD(&dev.links.suppliers);
		INIT_LIST_HEAD(&dev.links.consumers);
		pm_runtime_dev_setup(&dev);
		pm_runtime_set_active(&dev);
		pm_runtime_enable(&dev);
	}
	return &dev;
}

struct wakeup_source *bench_source()
{
	static struct wakeup_source ws;
	static bool done;
	clock_once();
	if (!done) {
		done = true;
		ws.name = "bench";
		wakeup_source_add(&ws);
	}
	return &ws;
}

void BM_pm_runtime_get_put(benchmark::State &state)
{
	struct device *dev = active_device();
	for (auto _ : state) {
		benchmark::DoNotOptimize(pm_runtime_get_sync(dev));
		pm_runtime_put_noidle(dev);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_pm_runtime_get_put);

void BM_pm_wakeup_event_0ms(benchmark::State &state)
{
	struct wakeup_source *ws = bench_source();
	for (auto _ : state)
		pm_wakeup_ws_event(ws, 0, false);
	benchmark::DoNotOptimize(ws->event_count);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_pm_wakeup_event_0ms);

void BM_power_lock_pair(benchmark::State &state)
{
	struct device *dev = active_device();
	for (auto _ : state) {
		unsigned long flags;
		spin_lock_irqsave(&dev->power.lock, flags);
		benchmark::ClobberMemory();
		spin_unlock_irqrestore(&dev->power.lock, flags);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_power_lock_pair);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv,
				{
					{"pm_runtime_get_sync + put_noidle (active)", "BM_pm_runtime_get_put",
					 "BM_power_lock_pair"},
					{"pm_wakeup_ws_event 0 ms", "BM_pm_wakeup_event_0ms", "BM_power_lock_pair"},
				});
}
