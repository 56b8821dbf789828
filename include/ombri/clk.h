/* Clock consumers: looking up a device's input clock, turning it on and reading its rate.
 *
 * PLACEHOLDER until the clock framework lands (it replaces this header and deletes
 * drivers/clk/clk_placeholder.cpp). No clock provider has registered yet, so every lookup
 * asks the consumer to try again once one has (-EPROBE_DEFER), which is what a consumer
 * probing before its provider is told. No clock handle exists; the operations accept only
 * the "no clock" handle (NULL), for which there is nothing to do. */
#ifndef OMBRI_CLK_H
#define OMBRI_CLK_H

#include <ombri/types.h>

struct clk;
struct device_node;

__BEGIN_DECLS
struct clk *of_clk_get(struct device_node *np, int index);
struct clk *of_clk_get_by_name(struct device_node *np, const char *name);
int clk_prepare(struct clk *clk);
void clk_unprepare(struct clk *clk);
int clk_enable(struct clk *clk);
void clk_disable(struct clk *clk);
unsigned long clk_get_rate(struct clk *clk);
void clk_put(struct clk *clk);
__END_DECLS

#endif
