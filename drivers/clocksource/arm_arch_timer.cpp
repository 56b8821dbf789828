// The ARM architected timer: the per-CPU system-register timers and the system counter.
#define pr_fmt(fmt) "arch_timer: " fmt

#include <asm/arch_timer.h>
#include <ombri/cpu_pm.h>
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
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/bug.h>
#include <ombri/preempt.h>
#include <ombri/vdso_datapage.h>
#include <asm/cpufeature.h>
#include "arm_arch_timer_internal.h"
#include <ombri/timer_probe.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/smp_ipi.h>
#include <ombri/syscore_ops.h>
#include <ombri/zrm_rtb.h>

u32 arch_timer_freq_hz;
static int arch_timer_ppi[ARCH_TIMER_MAX_TIMER_PPI];
static enum arch_timer_ppi_nr arch_timer_ppi_kind;
static bool arch_timer_stops_in_idle;
static bool arch_counter_suspend_stop;
unsigned int arch_timers_present;
static bool evtstrm_enable = true;
static struct cpumask evtstrm_available;
// Each CPU's timer, in its per-CPU area: the interrupt hands each CPU its own copy.
static DEFINE_PER_CPU(struct clock_event_device, arch_timer_evt);
static u32 saved_cntkctl[NR_CPUS];
static struct arch_timer_kvm_info arch_timer_kvm_info;
// Whether counter reads must go through a CPU's erratum workaround, and whether the vDSO may
// read the counter directly (natively, and for 32-bit tasks).
static bool arch_timer_read_ool_enabled;
bool arch_timer_vdso_direct = true, arch_timer_vdso_direct_compat = true;

u64 (*arch_timer_read_counter)(void) = arch_counter_get_cntvct;

static int early_evtstrm_cfg(char *buf)
{
	return kstrtobool(buf, &evtstrm_enable);
}
early_param("clocksource.arm_arch_timer.evtstrm", early_evtstrm_cfg);

// Counter reads of the errata: each retries a bounded number of times and then warns once
// and keeps the last value, so a broken counter can never hang the reader.
template <u64 (*read)(void), int attempts> static u64 read_until_equal(void)
{
	u64 a, b = read();
	for (int i = 0; i < attempts; i++) {
		a = b;
		b = read();
		if (a == b)
			return b;
	}
	WARN_ON_ONCE(1);
	return b;
}

template <u64 (*read)(void), int attempts> static u64 read_until_close(void)
{
	u64 a, b = read();
	for (int i = 0; i < attempts; i++) {
		a = b;
		b = read();
		if (b - a < 32)
			return b;
	}
	WARN_ON_ONCE(1);
	return b;
}

// Bit 32 may be read torn: a second read that disagrees there is the torn one.
template <u64 (*read)(void)> static u64 read_bit32_stable(void)
{
	u64 a = read(), b = read();
	return ((a ^ b) >> 32) & 1 ? a : b;
}

static u64 read_ptval(void) { return arch_timer_reg_read_cp15(ARCH_TIMER_PHYS_ACCESS, ARCH_TIMER_REG_TVAL); }
static u64 read_vtval(void) { return arch_timer_reg_read_cp15(ARCH_TIMER_VIRT_ACCESS, ARCH_TIMER_REG_TVAL); }

DEFINE_PER_CPU(const struct arch_timer_erratum_workaround *, timer_unstable_counter_workaround);

static int erratum_set_next_event(int access, unsigned long evt);
static int erratum_set_next_event_virt(unsigned long evt, struct clock_event_device *)
{
	return erratum_set_next_event(ARCH_TIMER_VIRT_ACCESS, evt);
}
static int erratum_set_next_event_phys(unsigned long evt, struct clock_event_device *)
{
	return erratum_set_next_event(ARCH_TIMER_PHYS_ACCESS, evt);
}

const struct arch_timer_erratum_workaround ool_workarounds[4] = {
	{
		ate_match_dt, "fsl,erratum-a008585", "Freescale erratum a008585",
		read_until_equal<read_ptval, 200>, read_until_equal<read_vtval, 200>,
		read_until_equal<arch_counter_get_cntpct, 200>, read_until_equal<arch_counter_get_cntvct, 200>,
		erratum_set_next_event_phys, erratum_set_next_event_virt, false,
	},
	{
		ate_match_dt, "hisilicon,erratum-161010101", "HiSilicon erratum 161010101",
		read_until_close<read_ptval, 50>, read_until_close<read_vtval, 50>,
		read_until_close<arch_counter_get_cntpct, 50>, read_until_close<arch_counter_get_cntvct, 50>,
		erratum_set_next_event_phys, erratum_set_next_event_virt, false,
	},
	{
		ate_match_local_cap_id, (const void *)(uintptr_t)ARM64_WORKAROUND_858921, "ARM erratum 858921",
		nullptr, nullptr, read_bit32_stable<arch_counter_get_cntpct>, read_bit32_stable<arch_counter_get_cntvct>,
		nullptr, nullptr, false,
	},
	{
		ate_match_local_cap_id, (const void *)(uintptr_t)ARM64_WORKAROUND_1418040, "ARM erratum 1418040",
		nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true,
	},
};

static const struct arch_timer_erratum_workaround *this_cpu_workaround(void)
{
	return __this_cpu_read(timer_unstable_counter_workaround);
}

// A counter through this CPU's workaround when it replaces that read. Preemption stays off
// so that the workaround and the read belong to the same CPU.
template <u64 (*const arch_timer_erratum_workaround::*wa_read)(void), u64 (*plain)(void)>
static u64 arch_counter_get_stable(void)
{
	const struct arch_timer_erratum_workaround *wa;
	u64 v;

	preempt_disable();
	wa = this_cpu_workaround();
	v = wa && wa->*wa_read ? (wa->*wa_read)() : plain();
	preempt_enable();
	return v;
}

static u64 arch_counter_get_cntvct_stable(void)
{
	return arch_counter_get_stable<&arch_timer_erratum_workaround::read_cntvct_el0, arch_counter_get_cntvct>();
}

static u64 arch_counter_get_cntpct_stable(void)
{
	return arch_counter_get_stable<&arch_timer_erratum_workaround::read_cntpct_el0, arch_counter_get_cntpct>();
}

static int erratum_set_next_event(int access, unsigned long evt)
{
	u64 ctrl = arch_timer_reg_read_cp15(access, ARCH_TIMER_REG_CTRL);
	u64 cval;

	ctrl |= ARCH_TIMER_CTRL_ENABLE;
	ctrl &= ~(u64)ARCH_TIMER_CTRL_IT_MASK;
	// The timer value register is unreliable too: program the compare value instead.
	cval = evt + (access == ARCH_TIMER_VIRT_ACCESS ? arch_counter_get_cntvct_stable() : arch_counter_get_cntpct_stable());
	arch_timer_reg_write_cp15(access, ARCH_TIMER_REG_CVAL, cval);
	arch_timer_reg_write_cp15(access, ARCH_TIMER_REG_CTRL, ctrl);
	return 0;
}

static void arch_timer_update_vdso_mode(void);

static void arch_timer_enable_workaround(const struct arch_timer_erratum_workaround *wa, bool local)
{
	if (local) {
		__this_cpu_write(timer_unstable_counter_workaround, wa);
	} else {
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			per_cpu(timer_unstable_counter_workaround, cpu) = wa;
	}

	if (wa->read_cntvct_el0 || wa->read_cntpct_el0)
		arch_timer_read_ool_enabled = true;
	// The vDSO would read the raw counter past the workaround.
	if (wa->read_cntvct_el0) {
		arch_timer_vdso_direct = false;
		arch_timer_vdso_direct_compat = false;
	} else if (wa->disable_compat_vdso && arch_timer_vdso_direct_compat) {
		arch_timer_vdso_direct_compat = false;
	}
	// A CPU that matches late changes the mode of a registered counter: timekeeping's
	// next publication carries it to the data page.
	arch_timer_update_vdso_mode();
}

static bool arch_timer_workaround_matches(const struct arch_timer_erratum_workaround *wa, const void *arg)
{
	if (wa->match_type == ate_match_dt)
		return arg && of_property_read_bool((const struct device_node *)arg, (const char *)wa->id);
	return this_cpu_has_cap((int)(uintptr_t)wa->id);
}

void arch_timer_apply_errata(enum arch_timer_erratum_match_type type, const void *arg)
{
	const struct arch_timer_erratum_workaround *wa = nullptr;

	for (const struct arch_timer_erratum_workaround &w : ool_workarounds) {
		if (w.match_type == type && arch_timer_workaround_matches(&w, arg)) {
			wa = &w;
			break;
		}
	}
	if (!wa)
		return;

	const struct arch_timer_erratum_workaround *cur = this_cpu_workaround();
	if (cur) {
		if (cur != wa)
			pr_warn("Can't enable workaround for %s (clashes with %s)\n", wa->desc, cur->desc);
		return;
	}
	bool local = type == ate_match_local_cap_id;
	arch_timer_enable_workaround(wa, local);
	pr_info("Enabling %s workaround for %s\n", local ? "local" : "global", wa->desc);
}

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
	return this_cpu_ptr(&arch_timer_evt);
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
	arch_timer_apply_errata(ate_match_local_cap_id, nullptr);
	const struct arch_timer_erratum_workaround *wa = this_cpu_workaround();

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
		clk->set_next_event = wa && wa->set_next_event_virt ? wa->set_next_event_virt : arch_timer_set_next_event_virt;
	} else {
		clk->set_state_shutdown = arch_timer_shutdown_phys;
		clk->set_state_oneshot_stopped = arch_timer_shutdown_phys;
		clk->set_next_event = wa && wa->set_next_event_phys ? wa->set_next_event_phys : arch_timer_set_next_event_phys;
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
	// Programs may wait for events with WFE and count on a wake-up from the stream.
	cpu_set_feature(KERNEL_HWCAP_EVTSTRM);
	compat_elf_hwcap |= COMPAT_HWCAP_EVTSTRM;
	cpumask_set_cpu(cpu, &evtstrm_available);
}

static void arch_counter_set_user_access(void)
{
	const struct arch_timer_erratum_workaround *wa = this_cpu_workaround();
	u32 cntkctl = arch_timer_get_cntkctl();

	cntkctl &= ~(ARCH_TIMER_USR_PT_ACCESS_EN | ARCH_TIMER_USR_VT_ACCESS_EN | ARCH_TIMER_VIRT_EVT_EN |
		     ARCH_TIMER_USR_VCT_ACCESS_EN | ARCH_TIMER_USR_PCT_ACCESS_EN);
	// User reads of a counter that needs the workaround trap and are emulated.
	if (wa && wa->read_cntvct_el0)
		pr_info("CPU%d: Trapping CNTVCT access\n", smp_processor_id());
	else
		cntkctl |= ARCH_TIMER_USR_VCT_ACCESS_EN;
	arch_timer_set_cntkctl(cntkctl);
}

int arch_timer_starting_cpu(unsigned int cpu)
{
	struct clock_event_device *clk = per_cpu_ptr(&arch_timer_evt, cpu);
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

int arch_timer_dying_cpu(unsigned int cpu)
{
	struct clock_event_device *clk = per_cpu_ptr(&arch_timer_evt, cpu);

	cpumask_clear_cpu(cpu, &evtstrm_available);
	disable_percpu_irq((unsigned int)arch_timer_ppi[arch_timer_ppi_kind]);
	if (clk->set_state_shutdown)
		clk->set_state_shutdown(clk);
	return 0;
}

// The control register does not survive a CPU power-down: it is saved on the way in and
// restored on the way out (or when the power-down did not happen). Nor does the tick's own
// timer: its compare value and control go back too, so the event the clockevent core
// programmed still comes (at once, if its time passed while the CPU was off); without them
// the CPU would never tick again.
static u64 saved_timer_ctl[NR_CPUS], saved_timer_cval[NR_CPUS];

static int arch_timer_cpu_pm_notify(struct notifier_block *, unsigned long action, void *)
{
	unsigned int cpu = smp_processor_id();
	const int access = arch_timer_access();

	if (action == CPU_PM_ENTER) {
		saved_cntkctl[cpu] = arch_timer_get_cntkctl();
		cpumask_clear_cpu(cpu, &evtstrm_available);
		saved_timer_ctl[cpu] = arch_timer_reg_read_cp15(access, ARCH_TIMER_REG_CTRL);
		saved_timer_cval[cpu] = arch_timer_reg_read_cp15(access, ARCH_TIMER_REG_CVAL);
	} else if (action == CPU_PM_ENTER_FAILED || action == CPU_PM_EXIT) {
		arch_timer_set_cntkctl(saved_cntkctl[cpu]);
		if (saved_cntkctl[cpu] & ARCH_TIMER_VIRT_EVT_EN)
			cpumask_set_cpu(cpu, &evtstrm_available);
		arch_timer_reg_write_cp15(access, ARCH_TIMER_REG_CVAL, saved_timer_cval[cpu]);
		arch_timer_reg_write_cp15(access, ARCH_TIMER_REG_CTRL,
					  saved_timer_ctl[cpu] & (ARCH_TIMER_CTRL_ENABLE | ARCH_TIMER_CTRL_IT_MASK));
	}
	return NOTIFY_OK;
}

static struct notifier_block arch_timer_cpu_pm_notifier = {
	.notifier_call = arch_timer_cpu_pm_notify,
	.next = nullptr,
	.priority = 0,
};

struct arch_timer_kvm_info *arch_timer_get_kvm_info(void)
{
	return &arch_timer_kvm_info;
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

// What the vDSO may do with the counter: read CNTVCT_EL0 itself only where no workaround
// stands between the register and the time, and only the system-register counter.
static void arch_timer_update_vdso_mode(void)
{
	int mode = VDSO_CLOCKMODE_NONE;
	if ((arch_timers_present & ARCH_TIMER_TYPE_CP15) && arch_timer_vdso_direct)
		mode = arch_timer_vdso_direct_compat ? VDSO_CLOCKMODE_ARCHTIMER : VDSO_CLOCKMODE_ARCHTIMER_NOCOMPAT;
	WRITE_ONCE(clocksource_counter.archdata.clock_mode, mode);
}

void arch_timer_counter_register(unsigned int type)
{
	if (!(type & ARCH_TIMER_TYPE_CP15))
		arch_timer_read_counter = arch_counter_get_cntvct_mem;
	else if (!arch_timer_all_booted_el2() || arch_timer_ppi_kind == ARCH_TIMER_VIRT_PPI)
		arch_timer_read_counter = arch_timer_read_ool_enabled ? arch_counter_get_cntvct_stable : arch_counter_get_cntvct;
	else
		arch_timer_read_counter = arch_timer_read_ool_enabled ? arch_counter_get_cntpct_stable : arch_counter_get_cntpct;

	if (!arch_counter_suspend_stop)
		clocksource_counter.flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;
	arch_timer_update_vdso_mode();
	u64 start = arch_timer_read_counter();
	clocksource_register_hz(&clocksource_counter, arch_timer_freq_hz);
	arch_timer_kvm_info.timecounter_start = start;
	sched_clock_register(arch_timer_read_counter, 56, arch_timer_freq_hz);
}

static void arch_timer_banner(void)
{
	const bool both = arch_timers_present == (ARCH_TIMER_TYPE_CP15 | ARCH_TIMER_TYPE_MEM);
	pr_info("%s%s%s timer(s) running at %lu.%02luMHz (%s%s%s).\n",
		arch_timers_present & ARCH_TIMER_TYPE_CP15 ? "cp15" : "", both ? " and " : "",
		arch_timers_present & ARCH_TIMER_TYPE_MEM ? "mmio" : "",
		(unsigned long)arch_timer_freq_hz / 1000000, (unsigned long)(arch_timer_freq_hz / 10000) % 100,
		arch_timers_present & ARCH_TIMER_TYPE_CP15 ?
			(arch_timer_access() == ARCH_TIMER_VIRT_ACCESS ? "virt" : "phys") : "",
		both ? "/" : "",
		arch_timers_present & ARCH_TIMER_TYPE_MEM ? (arch_timer_mem_virtual() ? "virt" : "phys") : "");
}

static enum arch_timer_ppi_nr arch_timer_select_ppi(void)
{
	if (arch_timer_kernel_in_hyp_mode())
		return ARCH_TIMER_HYP_PPI;
	if (!arch_timer_all_booted_el2() && arch_timer_ppi[ARCH_TIMER_VIRT_PPI])
		return ARCH_TIMER_VIRT_PPI;
	return ARCH_TIMER_PHYS_NONSECURE_PPI;
}

static const char *const arch_timer_compatible[] = {"arm,armv8-timer", "arm,armv7-timer"};
static const char *const arch_timer_mem_compatible = "arm,armv7-timer-mem";

static struct device_node *arch_timer_find_node(unsigned int type)
{
	if (type == ARCH_TIMER_TYPE_MEM)
		return of_find_compatible_node(NULL, NULL, arch_timer_mem_compatible);
	for (const char *c : arch_timer_compatible) {
		struct device_node *np = of_find_compatible_node(NULL, NULL, c);
		if (np)
			return np;
	}
	return NULL;
}

// Whether a timer node of the kind not yet probed exists: the last of the two probes does
// the final step.
bool arch_timer_other_node_pending(void)
{
	if (arch_timers_present == (ARCH_TIMER_TYPE_CP15 | ARCH_TIMER_TYPE_MEM))
		return false;
	unsigned int other = arch_timers_present & ARCH_TIMER_TYPE_CP15 ? ARCH_TIMER_TYPE_MEM : ARCH_TIMER_TYPE_CP15;
	struct device_node *np = arch_timer_find_node(other);
	bool pending = np && of_device_is_available(np);
	of_node_put(np);
	return pending;
}

void arch_timer_finish_init(void)
{
	arch_timer_banner();
	arch_timer_counter_register(arch_timers_present);
	clocksource_select_force();
}

int arch_timer_register_percpu(void)
{
	// The per-CPU devices live in the per-CPU areas: nothing to allocate.
	int ppi = arch_timer_ppi[arch_timer_ppi_kind];
	irq_handler_t handler;
	switch (arch_timer_ppi_kind) {
	case ARCH_TIMER_VIRT_PPI: handler = arch_timer_handler_virt; break;
	case ARCH_TIMER_PHYS_SECURE_PPI:
	case ARCH_TIMER_PHYS_NONSECURE_PPI:
	case ARCH_TIMER_HYP_PPI: handler = arch_timer_handler_phys; break;
	default: BUG();
	}
	int err = request_percpu_irq((unsigned int)ppi, handler, "arch_timer", &arch_timer_evt);
	if (err) {
		pr_err("can't register interrupt %d (%d)\n", ppi, err);
		return err;
	}
	err = cpu_pm_register_notifier(&arch_timer_cpu_pm_notifier);
	if (err)
		goto out_free_irq;
	err = cpuhp_setup_state_nocalls(CPUHP_AP_ARM_ARCH_TIMER_STARTING, "clockevents/arm/arch_timer:starting",
					arch_timer_starting_cpu, arch_timer_dying_cpu);
	if (err)
		goto out_unreg_notify;
	// The state brings up every later CPU's timer as it starts; the probe runs before the
	// secondary CPUs, so the boot CPU is the one online now.
	arch_timer_starting_cpu(smp_processor_id());
	return 0;

out_unreg_notify:
	WARN_ON(cpu_pm_unregister_notifier(&arch_timer_cpu_pm_notifier));
out_free_irq:
	free_percpu_irq((unsigned int)ppi, &arch_timer_evt);
	return err;
}

int arch_timer_cpu_probe(struct device_node *np)
{
	if (arch_timers_present & ARCH_TIMER_TYPE_CP15) {
		pr_warn("multiple nodes in dt, skipping\n");
		return 0;
	}
	arch_timers_present |= ARCH_TIMER_TYPE_CP15;

	for (int i = ARCH_TIMER_PHYS_SECURE_PPI; i < ARCH_TIMER_MAX_TIMER_PPI; i++)
		arch_timer_ppi[i] = (int)irq_of_parse_and_map(np, i);
	arch_timer_kvm_info.virtual_irq = arch_timer_ppi[ARCH_TIMER_VIRT_PPI];
	if (arch_timer_kernel_in_hyp_mode())
		arch_timer_kvm_info.physical_irq = arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI];

	u32 freq = 0;
	if (of_property_read_u32(np, "clock-frequency", &freq) || !freq)
		freq = arch_timer_get_cntfrq();
	arch_timer_freq_hz = freq;
	if (!arch_timer_freq_hz)
		pr_warn("frequency not available\n");

	arch_timer_stops_in_idle = !of_property_read_bool(np, "always-on");
	arch_timer_apply_errata(ate_match_dt, np);
	arch_timer_ppi_kind = arch_timer_select_ppi();
	if (!arch_timer_ppi[arch_timer_ppi_kind]) {
		pr_err("No interrupt available, giving up\n");
		arch_timers_present &= ~ARCH_TIMER_TYPE_CP15;
		return -EINVAL;
	}
	// The counter runs fine without a frequency, but nothing can be converted.
	if (!arch_timer_freq_hz) {
		arch_timers_present &= ~ARCH_TIMER_TYPE_CP15;
		return -EINVAL;
	}
	arch_counter_suspend_stop = of_property_read_bool(np, "arm,no-tick-in-suspend");

	int err = arch_timer_register_percpu();
	if (err) {
		// Nothing of this timer is left behind, so a memory-mapped one may still finish.
		arch_timers_present &= ~ARCH_TIMER_TYPE_CP15;
		return err;
	}
	if (!arch_timer_other_node_pending())
		arch_timer_finish_init();
	return 0;
}
TIMER_OF_DECLARE(armv7_arch_timer, "arm,armv7-timer", arch_timer_cpu_probe);
TIMER_OF_DECLARE(armv8_arch_timer, "arm,armv8-timer", arch_timer_cpu_probe);
