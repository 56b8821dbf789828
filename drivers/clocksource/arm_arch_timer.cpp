// The ARM architected timer: the per-CPU system-register timers and the system counter.
#define pr_fmt(fmt) "arch_timer: " fmt

#include <asm/arch_timer.h>
#include <ombri/arm_arch_timer.h>
#include <ombri/clockchips.h>
#include <ombri/clocksource.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/kernel.h>
#include <ombri/of.h>
#include <ombri/of_irq.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/sched_clock.h>
#include <ombri/smp.h>

static u32 arch_timer_freq_hz;
static int arch_timer_ppi[ARCH_TIMER_MAX_TIMER_PPI];
static enum arch_timer_ppi_nr arch_timer_ppi_kind;
static bool arch_timer_stops_in_idle;
static bool arch_counter_suspend_stop;
static unsigned int arch_timers_present;
static bool evtstrm_enable = true;
static struct cpumask evtstrm_available;
static struct clock_event_device arch_timer_evt[NR_CPUS] __attribute__((aligned(64)));

u64 (*arch_timer_read_counter)(void) = arch_counter_get_cntvct;

static int arch_timer_access(void)
{
	return arch_timer_ppi_kind == ARCH_TIMER_VIRT_PPI ? ARCH_TIMER_VIRT_ACCESS : ARCH_TIMER_PHYS_ACCESS;
}

u32 arch_timer_get_rate(void)
{
	return arch_timer_freq_hz;
}

bool arch_timer_evtstrm_available(void)
{
	return cpumask_test_cpu(smp_processor_id(), &evtstrm_available);
}

struct clock_event_device *arch_timer_this_cpu_evt(void)
{
	return &arch_timer_evt[smp_processor_id()];
}

static irqreturn_t timer_handler(int access, struct clock_event_device *evt)
{
	u64 ctrl = arch_timer_reg_read_cp15(access, ARCH_TIMER_REG_CTRL);

	if (ctrl & ARCH_TIMER_CTRL_IT_STAT) {
		ctrl |= ARCH_TIMER_CTRL_IT_MASK;
		arch_timer_reg_write_cp15(access, ARCH_TIMER_REG_CTRL, ctrl);
		if (evt->event_handler)
			evt->event_handler(evt);
		return IRQ_HANDLED;
	}
	return IRQ_NONE;
}

static irqreturn_t arch_timer_handler_virt(int irq, void *dev_id)
{
	(void)irq;
	return timer_handler(ARCH_TIMER_VIRT_ACCESS, (struct clock_event_device *)dev_id);
}

static irqreturn_t arch_timer_handler_phys(int irq, void *dev_id)
{
	(void)irq;
	return timer_handler(ARCH_TIMER_PHYS_ACCESS, (struct clock_event_device *)dev_id);
}

static int timer_shutdown(int access)
{
	u64 ctrl = arch_timer_reg_read_cp15(access, ARCH_TIMER_REG_CTRL);
	arch_timer_reg_write_cp15(access, ARCH_TIMER_REG_CTRL, ctrl & ~(u64)ARCH_TIMER_CTRL_ENABLE);
	return 0;
}

static int arch_timer_shutdown_virt(struct clock_event_device *) { return timer_shutdown(ARCH_TIMER_VIRT_ACCESS); }
static int arch_timer_shutdown_phys(struct clock_event_device *) { return timer_shutdown(ARCH_TIMER_PHYS_ACCESS); }

static int set_next_event(int access, unsigned long evt)
{
	u64 ctrl = arch_timer_reg_read_cp15(access, ARCH_TIMER_REG_CTRL);
	ctrl |= ARCH_TIMER_CTRL_ENABLE;
	ctrl &= ~(u64)ARCH_TIMER_CTRL_IT_MASK;
	arch_timer_reg_write_cp15(access, ARCH_TIMER_REG_TVAL, evt);
	arch_timer_reg_write_cp15(access, ARCH_TIMER_REG_CTRL, ctrl);
	return 0;
}

static int arch_timer_set_next_event_virt(unsigned long evt, struct clock_event_device *)
{
	return set_next_event(ARCH_TIMER_VIRT_ACCESS, evt);
}

static int arch_timer_set_next_event_phys(unsigned long evt, struct clock_event_device *)
{
	return set_next_event(ARCH_TIMER_PHYS_ACCESS, evt);
}

static void arch_timer_setup_device(struct clock_event_device *clk, unsigned int cpu)
{
	clk->features = CLOCK_EVT_FEAT_ONESHOT;
	if (arch_timer_stops_in_idle)
		clk->features |= CLOCK_EVT_FEAT_C3STOP;
	clk->name = "arch_sys_timer";
	clk->rating = 450;
	clk->cpumask = clockevents_cpu_mask(cpu);
	clk->irq = arch_timer_ppi[arch_timer_ppi_kind];
	if (arch_timer_access() == ARCH_TIMER_VIRT_ACCESS) {
		clk->set_state_shutdown = arch_timer_shutdown_virt;
		clk->set_state_oneshot_stopped = arch_timer_shutdown_virt;
		clk->set_next_event = arch_timer_set_next_event_virt;
	} else {
		clk->set_state_shutdown = arch_timer_shutdown_phys;
		clk->set_state_oneshot_stopped = arch_timer_shutdown_phys;
		clk->set_next_event = arch_timer_set_next_event_phys;
	}
	clk->set_state_shutdown(clk);
	clockevents_config_and_register(clk, arch_timer_freq_hz, 0xf, 0x7fffffff);
}

int arch_timer_evtstrm_index(u32 rate)
{
	// The stream fires on a transition of the chosen counter bit, so at most at half the
	// rate; round to the nearer power of two.
	u32 divider = rate / ARCH_TIMER_EVT_STREAM_FREQ / 2;
	int lsb = divider ? fls(divider) - 1 : -1;

	if (lsb > 0 && (divider & (1U << (lsb - 1))))
		lsb++;
	return lsb < 0 ? 0 : lsb > 15 ? 15 : lsb;
}

static void arch_timer_configure_evtstrm(unsigned int cpu)
{
	u32 cntkctl = arch_timer_get_cntkctl();

	cntkctl &= ~ARCH_TIMER_EVT_TRIGGER_MASK;
	cntkctl |= ((u32)arch_timer_evtstrm_index(arch_timer_freq_hz) << ARCH_TIMER_EVT_TRIGGER_SHIFT) |
		   ARCH_TIMER_VIRT_EVT_EN;
	arch_timer_set_cntkctl(cntkctl);
	cpumask_set_cpu(cpu, &evtstrm_available);
}

static void arch_counter_set_user_access(void)
{
	u32 cntkctl = arch_timer_get_cntkctl();

	cntkctl &= ~(ARCH_TIMER_USR_PT_ACCESS_EN | ARCH_TIMER_USR_VT_ACCESS_EN | ARCH_TIMER_VIRT_EVT_EN |
		     ARCH_TIMER_USR_VCT_ACCESS_EN | ARCH_TIMER_USR_PCT_ACCESS_EN);
	cntkctl |= ARCH_TIMER_USR_VCT_ACCESS_EN;
	arch_timer_set_cntkctl(cntkctl);
}

int arch_timer_starting_cpu(unsigned int cpu)
{
	struct clock_event_device *clk = &arch_timer_evt[cpu];
	u32 flags = IRQ_TYPE_LEVEL_LOW;
	struct irq_data *d;

	arch_timer_setup_device(clk, cpu);

	d = irq_get_irq_data((unsigned int)arch_timer_ppi[arch_timer_ppi_kind]);
	if (d)
		flags = irqd_get_trigger_type(d);
	if (flags != IRQ_TYPE_LEVEL_HIGH && flags != IRQ_TYPE_LEVEL_LOW) {
		pr_warn("WARNING: Invalid trigger for IRQ%d, assuming level low\n",
			arch_timer_ppi[arch_timer_ppi_kind]);
		pr_warn("WARNING: Please fix your firmware\n");
		flags = IRQ_TYPE_LEVEL_LOW;
	}
	enable_percpu_irq((unsigned int)arch_timer_ppi[arch_timer_ppi_kind], flags);

	arch_counter_set_user_access();
	if (evtstrm_enable)
		arch_timer_configure_evtstrm(cpu);
	return 0;
}

static u64 arch_counter_read_cs(struct clocksource *)
{
	return arch_timer_read_counter();
}

static struct clocksource clocksource_counter = {
	.read = arch_counter_read_cs,
	.mask = CLOCKSOURCE_MASK(56),
	.name = "arch_sys_counter",
	.rating = 400,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

static void arch_counter_register(void)
{
	if (!arch_timer_all_booted_el2() || arch_timer_ppi_kind == ARCH_TIMER_VIRT_PPI)
		arch_timer_read_counter = arch_counter_get_cntvct;
	else
		arch_timer_read_counter = arch_counter_get_cntpct;

	if (!arch_counter_suspend_stop)
		clocksource_counter.flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;
	clocksource_register_hz(&clocksource_counter, arch_timer_freq_hz);
	sched_clock_register(arch_timer_read_counter, 56, arch_timer_freq_hz);
}

static void arch_timer_banner(void)
{
	pr_info("%s%s%s timer(s) running at %lu.%02luMHz (%s%s%s).\n",
		arch_timers_present & ARCH_TIMER_TYPE_CP15 ? "cp15" : "",
		arch_timers_present == (ARCH_TIMER_TYPE_CP15 | ARCH_TIMER_TYPE_MEM) ? " and " : "",
		arch_timers_present & ARCH_TIMER_TYPE_MEM ? "mmio" : "",
		(unsigned long)arch_timer_freq_hz / 1000000, (unsigned long)(arch_timer_freq_hz / 10000) % 100,
		arch_timers_present & ARCH_TIMER_TYPE_CP15 ?
			(arch_timer_access() == ARCH_TIMER_VIRT_ACCESS ? "virt" : "phys") : "",
		"", "");
}

static enum arch_timer_ppi_nr arch_timer_select_ppi(void)
{
	if (arch_timer_kernel_in_hyp_mode())
		return ARCH_TIMER_HYP_PPI;
	if (!arch_timer_all_booted_el2() && arch_timer_ppi[ARCH_TIMER_VIRT_PPI])
		return ARCH_TIMER_VIRT_PPI;
	return ARCH_TIMER_PHYS_NONSECURE_PPI;
}

int arch_timer_of_init(struct device_node *np)
{
	u32 freq = 0;
	int err;

	if (arch_timers_present & ARCH_TIMER_TYPE_CP15) {
		pr_warn("multiple nodes in dt, skipping\n");
		return 0;
	}
	arch_timers_present |= ARCH_TIMER_TYPE_CP15;

	for (int i = ARCH_TIMER_PHYS_SECURE_PPI; i < ARCH_TIMER_MAX_TIMER_PPI; i++)
		arch_timer_ppi[i] = (int)irq_of_parse_and_map(np, i);

	if (of_property_read_u32(np, "clock-frequency", &freq) || !freq)
		freq = arch_timer_get_cntfrq();
	arch_timer_freq_hz = freq;
	if (!arch_timer_freq_hz)
		pr_warn("frequency not available\n");

	arch_timer_stops_in_idle = !of_property_read_bool(np, "always-on");
	arch_timer_ppi_kind = arch_timer_select_ppi();
	arch_counter_suspend_stop = of_property_read_bool(np, "arm,no-tick-in-suspend");

	int ppi = arch_timer_ppi[arch_timer_ppi_kind];
	if (!ppi) {
		pr_err("No interrupt available, giving up\n");
		arch_timers_present &= ~ARCH_TIMER_TYPE_CP15;
		return -EINVAL;
	}

	// The counter runs fine without a frequency, but nothing can be converted.
	if (!arch_timer_freq_hz)
		return -EINVAL;

	err = request_percpu_irq((unsigned int)ppi,
				 arch_timer_access() == ARCH_TIMER_VIRT_ACCESS ? arch_timer_handler_virt :
										 arch_timer_handler_phys,
				 "arch_timer", arch_timer_evt);
	if (err) {
		pr_err("can't register interrupt %d (%d)\n", ppi, err);
		arch_timers_present &= ~ARCH_TIMER_TYPE_CP15;
		return err;
	}

	arch_timer_starting_cpu(smp_processor_id());

	arch_timer_banner();
	arch_counter_register();
	return 0;
}

void timer_probe(void)
{
	struct device_node *np = of_find_compatible_node(NULL, NULL, "arm,armv8-timer");

	if (np)
		arch_timer_of_init(np);
	of_node_put(np);
}
