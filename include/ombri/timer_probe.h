/* Boot-time timer drivers probed from the device tree: the table their entries go in. */
#ifndef OMBRI_TIMER_PROBE_H
#define OMBRI_TIMER_PROBE_H

#include <ombri/of.h>

typedef int (*of_init_fn_1_ret)(struct device_node *np);

/* A timer probe for nodes compatible with compat, run by timer_probe. */
#define TIMER_OF_DECLARE(tag, compat, fn) \
	static_assert(sizeof(of_init_fn_1_ret) == sizeof(&(fn)), "probe type"); \
	__attribute__((__used__, __retain__, __section__("__timer_of_table"), __aligned__(8))) \
	static const struct of_device_id __timer_of_table_##tag = { \
		.name = "", .type = "", .compatible = compat, .data = (const void *)(of_init_fn_1_ret)(fn)}

__BEGIN_DECLS
/* Runs the probe of every available node that an entry of the table matches, once per node. */
void timer_probe(void);
__END_DECLS

#endif
