// The boot's walk of the timer-probe table: every available node a timer driver declared
// itself for is probed once, in the order of the tree.
#include <ombri/of.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/timer_probe.h>

extern const struct of_device_id __start___timer_of_table[] __attribute__((__weak__));
extern const struct of_device_id __stop___timer_of_table[] __attribute__((__weak__));

void timer_probe(void)
{
	size_t n = (size_t)(__stop___timer_of_table - __start___timer_of_table);
	if (!__start___timer_of_table || !n)
		return;
	// Matching walks the table up to an empty entry, which the section has not got.
	auto *table = static_cast<struct of_device_id *>(kcalloc(n + 1, sizeof(struct of_device_id), GFP_KERNEL));
	if (!table)
		return;
	for (size_t i = 0; i < n; i++)
		table[i] = __start___timer_of_table[i];
	unsigned int timers = 0;
	const struct of_device_id *match;
	for (struct device_node *np = of_find_matching_node_and_match(NULL, table, &match); np;
	     np = of_find_matching_node_and_match(np, table, &match)) {
		if (!of_device_is_available(np))
			continue;
		auto init = (of_init_fn_1_ret)match->data;
		int ret = init(np);
		if (ret) {
			// Another node (or another kind of timer) may still give the system a tick.
			if (ret != -EPROBE_DEFER)
				pr_err("Failed to initialize '%pOF': %d\n", np, ret);
			continue;
		}
		timers++;
	}
	kfree(table);
	if (!timers)
		pr_crit("%s: no matching timers found\n", __func__);
}
