// Device-tree timer set-up: each resource the descriptor names is taken in turn, and a
// failure gives back what was taken, so the driver may retry (for a clock whose provider
// comes later) or give up without cleaning.
#include <ombri/timer_of.h>
#include <ombri/clk.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/of_irq.h>
#include <ombri/ioport.h>
#include <ombri/printk.h>
#include <asm/ioremap.h>

namespace {

int timer_of_irq_init(struct device_node *np, struct timer_of_desc *to)
{
	struct timer_of_irq *of_irq = &to->intr;
	int ret;

	if (of_irq->name) {
		of_irq->irq = ret = of_irq_get_byname(np, of_irq->name);
		if (ret < 0) {
			pr_err("Failed to get interrupt %s for %s\n", of_irq->name, np->full_name);
			return ret;
		}
	} else {
		of_irq->irq = (int)irq_of_parse_and_map(np, of_irq->index);
	}
	if (!of_irq->irq) {
		pr_err("Failed to map interrupt for %pOF\n", np);
		return -EINVAL;
	}

	if (of_irq->percpu)
		ret = request_percpu_irq((unsigned int)of_irq->irq, of_irq->handler, np->full_name, &to->clkevt);
	else
		ret = request_irq((unsigned int)of_irq->irq, of_irq->handler, of_irq->flags ? of_irq->flags : IRQF_TIMER,
				  np->full_name, &to->clkevt);
	if (ret) {
		pr_err("Failed to request irq %d for %pOF\n", of_irq->irq, np);
		return ret;
	}
	to->clkevt.irq = of_irq->irq;
	return 0;
}

void timer_of_irq_exit(struct timer_of_desc *to)
{
	if (to->intr.percpu)
		free_percpu_irq((unsigned int)to->intr.irq, &to->clkevt);
	else
		free_irq((unsigned int)to->intr.irq, &to->clkevt);
}

int timer_of_clk_init(struct device_node *np, struct timer_of_clk *of_clk)
{
	int ret;

	of_clk->clk = of_clk->name ? of_clk_get_by_name(np, of_clk->name) : of_clk_get(np, of_clk->index);
	if (IS_ERR(of_clk->clk)) {
		ret = (int)PTR_ERR(of_clk->clk);
		// The provider may simply not be there yet: the driver is retried quietly.
		if (ret != -EPROBE_DEFER)
			pr_err("Failed to get clock for %pOF\n", np);
		return ret;
	}

	ret = clk_prepare(of_clk->clk);
	if (!ret) {
		ret = clk_enable(of_clk->clk);
		if (ret)
			clk_unprepare(of_clk->clk);
	}
	if (ret) {
		pr_err("Failed for enable clock for %pOF\n", np);
		clk_put(of_clk->clk);
		return ret;
	}

	of_clk->rate = clk_get_rate(of_clk->clk);
	if (!of_clk->rate) {
		pr_err("Failed to get clock rate for %pOF\n", np);
		clk_disable(of_clk->clk);
		clk_unprepare(of_clk->clk);
		clk_put(of_clk->clk);
		return -EINVAL;
	}
	of_clk->period = DIV_ROUND_UP(of_clk->rate, HZ);
	return 0;
}

void timer_of_clk_exit(struct timer_of_clk *of_clk)
{
	of_clk->rate = 0;
	clk_disable(of_clk->clk);
	clk_unprepare(of_clk->clk);
	clk_put(of_clk->clk);
}

int timer_of_base_init(struct device_node *np, struct timer_of_regs *of_base)
{
	of_base->base = of_base->name ? of_io_request_and_map(np, of_base->index, of_base->name) :
					of_iomap(np, of_base->index);
	if (IS_ERR_OR_NULL(of_base->base)) {
		pr_err("Failed to iomap (%s:%s)\n", np->name, of_base->name);
		int ret = of_base->base ? (int)PTR_ERR(of_base->base) : -ENOMEM;
		of_base->base = NULL;
		return ret;
	}
	return 0;
}

// A window claimed by name is given back too: a driver retrying after a deferred clock
// would otherwise find its own claim in the way.
void timer_of_base_exit(struct device_node *np, struct timer_of_regs *of_base)
{
	struct resource res;

	iounmap(of_base->base);
	of_base->base = NULL;
	if (of_base->name && !of_address_to_resource(np, of_base->index, &res))
		release_mem_region(res.start, resource_size(&res));
}

} // namespace

int timer_of_init(struct device_node *np, struct timer_of_desc *to)
{
	int ret = -EINVAL;
	u32 done = 0;

	if (to->flags & TOF_REGS) {
		ret = timer_of_base_init(np, &to->regs);
		if (ret)
			goto out_fail;
		done |= TOF_REGS;
	}
	if (to->flags & TOF_CLOCK) {
		ret = timer_of_clk_init(np, &to->clk);
		if (ret)
			goto out_fail;
		done |= TOF_CLOCK;
	}
	if (to->flags & TOF_IRQ) {
		ret = timer_of_irq_init(np, to);
		if (ret)
			goto out_fail;
		done |= TOF_IRQ;
	}

	if (!to->clkevt.name)
		to->clkevt.name = np->full_name;
	to->np = np;
	return ret;

out_fail:
	// The interrupt comes last: nothing can fail after it.
	if (done & TOF_CLOCK)
		timer_of_clk_exit(&to->clk);
	if (done & TOF_REGS)
		timer_of_base_exit(np, &to->regs);
	return ret;
}

void timer_of_teardown(struct timer_of_desc *to)
{
	if (to->flags & TOF_IRQ)
		timer_of_irq_exit(to);
	if (to->flags & TOF_CLOCK)
		timer_of_clk_exit(&to->clk);
	if (to->flags & TOF_REGS)
		timer_of_base_exit(to->np, &to->regs);
}
