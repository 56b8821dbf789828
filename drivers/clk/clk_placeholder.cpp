// PLACEHOLDER: the clock consumer interface before any clock provider exists (see
// <ombri/clk.h>); the clock framework deletes this file.
#include <ombri/clk.h>
#include <ombri/err.h>
#include <ombri/errno.h>

struct clk *of_clk_get(struct device_node *np, int index)
{
	(void)np;
	(void)index;
	return (struct clk *)ERR_PTR(-EPROBE_DEFER);
}

struct clk *of_clk_get_by_name(struct device_node *np, const char *name)
{
	(void)np;
	(void)name;
	return (struct clk *)ERR_PTR(-EPROBE_DEFER);
}

// Only the "no clock" handle reaches these: it has nothing to switch and no rate.
int clk_prepare(struct clk *clk) { (void)clk; return 0; }
void clk_unprepare(struct clk *clk) { (void)clk; }
int clk_enable(struct clk *clk) { (void)clk; return 0; }
void clk_disable(struct clk *clk) { (void)clk; }
unsigned long clk_get_rate(struct clk *clk) { (void)clk; return 0; }
void clk_put(struct clk *clk) { (void)clk; }
