// PLACEHOLDER: the clock consumer interface before the clock framework exists (see
// <ombri/clk.h>); the clock framework deletes this file. Fixed clocks are the one provider:
// a record per "fixed-clock" node, made at start-up and never freed, is its handle.
#include <ombri/clk.h>
#include <ombri/device.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/of.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <trace/events/power.h>

struct clk {
	struct device_node *np;
	unsigned long rate;
	struct clk *next;
};

namespace {

struct clk *fixed_clocks;

struct clk *fixed_clock_of(struct device_node *np)
{
	for (struct clk *c = fixed_clocks; c; c = c->next)
		if (c->np == np)
			return c;
	return nullptr;
}

} // namespace

// A fixed clock runs from power-on; it gets no device, so its consumers' supplier links are
// not left waiting for a driver.
void __init of_clk_init(const struct of_device_id *)
{
	struct device_node *np = nullptr;
	while ((np = of_find_compatible_node(np, nullptr, "fixed-clock"))) {
		if (!of_device_is_available(np) || fixed_clock_of(np))
			continue;
		u32 rate;
		if (of_property_read_u32(np, "clock-frequency", &rate))
			continue;
		auto *c = (struct clk *)kzalloc(sizeof(struct clk), GFP_KERNEL);
		if (!c)
			return;
		c->np = np;
		c->rate = rate;
		c->next = fixed_clocks;
		fixed_clocks = c;
		of_node_set_flag(np, OF_POPULATED);
	}
}

// A provider that is not a fixed clock has not registered: its consumers wait for it. The
// first entry is found without its provider's cell count, which only a registered
// provider would be asked for.
struct clk *of_clk_get(struct device_node *np, int index)
{
	if (!of_find_property(np, "clocks", nullptr))
		return (struct clk *)ERR_PTR(-ENOENT);
	struct device_node *provider;
	if (index == 0) {
		provider = of_parse_phandle(np, "clocks", 0);
	} else {
		struct of_phandle_args clkspec;
		provider = of_parse_phandle_with_args(np, "clocks", "#clock-cells", index, &clkspec) ? nullptr
													: clkspec.np;
	}
	struct clk *c = provider ? fixed_clock_of(provider) : nullptr;
	of_node_put(provider);
	return c ? c : (struct clk *)ERR_PTR(-EPROBE_DEFER);
}

struct clk *of_clk_get_by_name(struct device_node *np, const char *name)
{
	int index = 0;
	if (name) {
		index = of_property_match_string(np, "clock-names", name);
		if (index < 0)
			return (struct clk *)ERR_PTR(-ENOENT);
	}
	return of_clk_get(np, index);
}

// Without a device-tree node a device has no described clock: it runs without one.
struct clk *clk_get(struct device *dev, const char *id)
{
	if (!dev || !dev->of_node)
		return (struct clk *)ERR_PTR(-ENOENT);
	return of_clk_get_by_name(dev->of_node, id);
}

// A fixed clock cannot be switched: it is on whatever its consumers ask.
int clk_prepare(struct clk *) { return 0; }
void clk_unprepare(struct clk *) {}
// Fixed clocks never stop, but users of the interface still see their enables and disables.
int clk_enable(struct clk *clk)
{
	if (clk)
		trace_clock_enable(clk->np->full_name, 1, raw_smp_processor_id());
	return 0;
}
void clk_disable(struct clk *clk)
{
	if (clk)
		trace_clock_disable(clk->np->full_name, 0, raw_smp_processor_id());
}
unsigned long clk_get_rate(struct clk *clk) { return clk ? clk->rate : 0; }
void clk_put(struct clk *) {}
