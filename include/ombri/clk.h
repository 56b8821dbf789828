/* Clock consumers: looking up a device's input clock, turning it on and reading its rate.
 *
 * PLACEHOLDER until the clock framework lands (it replaces this header and deletes
 * drivers/clk/clk_placeholder.cpp). The only providers are "fixed-clock" nodes of the device
 * tree, which of_clk_init takes at start-up: they always run at their "clock-frequency".
 * A lookup of any other provider's clock asks the consumer to try again once its provider
 * has registered (-EPROBE_DEFER), which is what a consumer probing before its provider is
 * told. The operations accept the "no clock" handle (NULL) as a clock with nothing to do. */
#ifndef OMBRI_CLK_H
#define OMBRI_CLK_H

#include <ombri/types.h>

struct clk;
struct device;
struct device_node;
struct of_device_id;

__BEGIN_DECLS
void of_clk_init(const struct of_device_id *matches);
struct clk *of_clk_get(struct device_node *np, int index);
struct clk *of_clk_get_by_name(struct device_node *np, const char *name);
struct clk *clk_get(struct device *dev, const char *id);
int clk_prepare(struct clk *clk);
void clk_unprepare(struct clk *clk);
int clk_enable(struct clk *clk);
void clk_disable(struct clk *clk);
unsigned long clk_get_rate(struct clk *clk);
void clk_put(struct clk *clk);
__END_DECLS

#endif
