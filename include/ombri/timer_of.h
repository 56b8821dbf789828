/* Device-tree timer set-up: the register window, input clock and interrupt a timer driver
 * needs, gathered into one descriptor and undone together when one of them fails. */
#ifndef OMBRI_TIMER_OF_H
#define OMBRI_TIMER_OF_H

#include <ombri/clockchips.h>
#include <ombri/interrupt.h>
#include <ombri/types.h>

struct clk;
struct device_node;

#define TOF_REGS 0x1U
#define TOF_CLOCK 0x2U
#define TOF_IRQ 0x4U

struct timer_of_regs {
	void *base;
	const char *name;
	int index;
};

struct timer_of_irq {
	int irq;
	int index;
	int percpu;
	const char *name;
	unsigned long flags;
	irq_handler_t handler;
};

struct timer_of_clk {
	struct clk *clk;
	const char *name;
	int index;
	unsigned long rate;
	unsigned long period;
};

struct timer_of_desc {
	u32 flags;
	struct device_node *np;
	struct clock_event_device clkevt __aligned(64);
	struct timer_of_regs regs;
	struct timer_of_irq intr;
	struct timer_of_clk clk;
	void *private_data;
};

__BEGIN_DECLS
int __must_check timer_of_init(struct device_node *np, struct timer_of_desc *to);
void timer_of_teardown(struct timer_of_desc *to);
__END_DECLS

#endif
