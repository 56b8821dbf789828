// The timers of a dtc-built board over the host's GIC and timer register models: a per-CPU
// timer that stops in deep idle, with a counter erratum, and a memory-mapped frame that
// becomes the tick broadcast device; then broadcast at work for two sleeping CPUs.
#include <gtest/gtest.h>
#include <thread>

#include "../../of/tests/of_fixture.h"

#include <asm/arch_gicv3.h>
#include <asm/arch_timer.h>
#include <asm/cpufeature.h>
#include <asm/host.h>
#include <ombri/arm_arch_timer.h>
#include <ombri/clockchips.h>
#include <ombri/cpu_pm.h>
#include <ombri/clocksource.h>
#include <ombri/hrtimer.h>
#include <ombri/irqchip/arm-gic-v3.h>
#include <ombri/jiffies.h>
#include <ombri/radix-tree.h>
#include <ombri/tick.h>
#include <ombri/tick_device.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>
#include <ombri/timer_of.h>
#include <ombri/timer_probe.h>
#include <ombri/ioport.h>
#include <ombri/err.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/smp_ipi.h>
#include <ombri/syscore_ops.h>
#include <ombri/zrm_rtb.h>
#include "../../irqchip/tests/gic_model.h"
#include <ombri/cpu_logical_map.h>
#include "../arm_arch_timer_internal.h"

extern "C" {
extern struct cpumask tick_broadcast_oneshot_mask, tick_broadcast_pending_mask, tick_broadcast_force_mask,
	tick_broadcast_on_mask;
extern unsigned int nr_cpu_ids;
}

namespace {

using gic_model::reg32;

constexpr phys_addr_t kCntCtlBase = 0x40100000, kFrame0 = 0x40110000;

std::string boot_log;
struct cpumask ipi_mask;
unsigned int ipi_nr, ipi_calls;

void record_ipi(const struct cpumask *mask, unsigned int nr)
{
	cpumask_copy(&ipi_mask, mask);
	ipi_nr = nr;
	ipi_calls++;
}

// CPU 1's timer: the same kind of C3STOP device, whose programming the test records.
struct clock_event_device cpu1_timer;
unsigned int cpu1_programmed;
int cpu1_next(unsigned long, struct clock_event_device *) { cpu1_programmed++; return 0; }
int cpu1_off(struct clock_event_device *) { return 0; }

// Runs fn on a host thread playing CPU 1.
template <typename F> void on_cpu1(F fn)
{
	std::thread t([&] {
		host_play_cpu(1);
		fn();
	});
	t.join();
}

void advance_to(ktime_t when)
{
	ktime_t now = ktime_get();
	if (when > now)
		host_arch_timer.cntvct += (u64)(when - now + 15) / 16;
}

class TimerBoard : public of_test::live_tree {
protected:
	TimerBoard() : live_tree("timers") {}

	void SetUp() override
	{
		static bool booted;
		if (booted)
			return;
		booted = true;
		live_tree::SetUp();
		// The unflattened tree points into the blob: it outlives this test object.
		static std::vector<char> kept_blob;
		kept_blob = std::move(blob_);
		cpumask_set_cpu(1, &__cpu_possible_mask);
		cpumask_set_cpu(1, &__cpu_online_mask);
		nr_cpu_ids = 2;

		gic_model::reset();
		// After the model's radix tree cache: the tick's switch to tickless mode queues
		// work on the system queue.
		host_workqueue_early();
		__cpu_logical_map[0] = 0;
		__cpu_logical_map[1] = 1;
		struct device_node *gic = path("/interrupt-controller@8000000");
		ASSERT_NE(gic, nullptr);
		ASSERT_EQ(gic_model::boot(&gic->fwnode), 0);

		// The frame has no virtual timer; its access control keeps whatever is asked.
		reg32((u8 *)__va(kCntCtlBase), 0x08) = 0;
		reg32((u8 *)__va(kFrame0), 0x10) = 62500000;
		host_arch_timer.cntfrq = 62500000;
		host_arch_timer.cntvct = 1000000;
		host_cpu_local_caps = 1ULL << ARM64_WORKAROUND_858921;

		timekeeping_init();
		tick_init();
		init_timers();
		hrtimers_init();
		of_test::log_capture cap;
		jiffies_clocksource_init();
		timer_probe();
		tick_setup_hrtimer_broadcast();
		cs_boot_finish();
		boot_log = cap.text();
		set_smp_cross_call(record_ipi);
	}
	// The drivers keep pointers into the tree for the rest of the program.
	void TearDown() override {}

	static struct clock_event_device *cpu_dev(int cpu) { return tick_get_device(cpu)->device; }
	static struct clock_event_device *bc() { return tick_get_broadcast_device()->device; }
};

TEST_F(TimerBoard, ProbesTheTreeWithItsErratumAndFrame)
{
	const char *lines[] = {
		"arch_timer: Enabling global workaround for Freescale erratum a008585\n",
		"arch_timer: Can't enable workaround for ARM erratum 858921 (clashes with Freescale erratum a008585)\n",
		"arch_timer: CPU0: Trapping CNTVCT access\n",
		"arch_timer: cp15 and mmio timer(s) running at 62.50MHz (virt/phys).\n",
		"clocksource: Switched to clocksource arch_sys_counter\n",
	};
	for (const char *l : lines)
		EXPECT_NE(boot_log.find(l), std::string::npos) << l << boot_log;

	// No "always-on": the CPU's timer stops in deep idle and needs broadcast help.
	struct clock_event_device *local = cpu_dev(0);
	ASSERT_NE(local, nullptr);
	EXPECT_STREQ(local->name, "arch_sys_timer");
	EXPECT_EQ(local->rating, 450);
	EXPECT_EQ(local->features, CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP);
	EXPECT_EQ(local->broadcast, tick_broadcast);
	// User space may not read the counter past the workaround.
	EXPECT_EQ(host_arch_timer.cntkctl & ARCH_TIMER_USR_VCT_ACCESS_EN, 0u);

	// The erratum's programming goes through the compare value, from a stable counter read.
	ASSERT_EQ(clockevents_program_next(local, ktime_get() + 1000000, false), 0);
	EXPECT_EQ(host_arch_timer.cval[ARCH_TIMER_VIRT_ACCESS], host_arch_timer.cntvct + 62500);
	EXPECT_EQ(arch_timer_read_counter(), host_arch_timer.cntvct);

	// The frame, a shared device, loses to the CPU's own timer and serves as broadcast
	// device instead, over the bc_hrtimer fallback.
	ASSERT_NE(bc(), nullptr);
	EXPECT_STREQ(bc()->name, "arch_mem_timer");
	EXPECT_EQ(bc()->features, CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_DYNIRQ);
	EXPECT_EQ(bc()->rating, 400);
	EXPECT_TRUE(clockevent_state_shutdown(bc()));
	EXPECT_EQ(reg32((u8 *)__va(kCntCtlBase), 0x40), 0x3fu) << "frame 0's access asked for in full";

	// Only the virtual compare value is reported, and this frame's virtual timer is off.
	u32 lo, hi;
	arch_timer_mem_get_cval(&lo, &hi);
	EXPECT_EQ(lo, ~0u);
	EXPECT_EQ(hi, ~0u);
}

TEST_F(TimerBoard, SleepingCpusAreWokenByTheBroadcastDevice)
{
	// CPU 1 comes up with its own stopping timer; both CPUs go high resolution.
	on_cpu1([] {
		hrtimers_prepare_cpu(1);
		timers_prepare_cpu(1);
		cpu1_timer.name = "cpu1_timer";
		cpu1_timer.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP;
		cpu1_timer.rating = 450;
		cpu1_timer.irq = -1;
		cpu1_timer.cpumask = clockevents_cpu_mask(1);
		cpu1_timer.set_next_event = cpu1_next;
		cpu1_timer.set_state_shutdown = cpu1_off;
		cpu1_timer.set_state_oneshot_stopped = cpu1_off;
		clockevents_config_and_register(&cpu1_timer, 62500000, 15, 0x7fffffff);
		hrtimer_run_queues();
	});
	hrtimer_run_queues();
	ASSERT_EQ(cpu_dev(0)->event_handler, hrtimer_interrupt);
	ASSERT_EQ(cpu1_timer.event_handler, hrtimer_interrupt);
	EXPECT_TRUE(tick_broadcast_in_oneshot_mode());
	EXPECT_EQ(cpu1_timer.broadcast, tick_broadcast);

	// CPU 1 sleeps first: the broadcast device takes its event and its interrupt.
	ktime_t event = cpu1_timer.next_event;
	on_cpu1([] { EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), 0); });
	EXPECT_TRUE(clockevent_state_shutdown(&cpu1_timer));
	EXPECT_EQ(bc()->next_event, event);
	EXPECT_TRUE(cpumask_test_cpu(1, bc()->cpumask));
	EXPECT_EQ(cpumask_weight(bc()->cpumask), 1u);

	// CPU 0 sleeps with the same event: nothing to reprogram.
	cpu_dev(0)->next_event = event;
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), 0);
	EXPECT_TRUE(clockevent_state_shutdown(cpu_dev(0)));
	EXPECT_EQ(cpumask_weight(&tick_broadcast_oneshot_mask), 2u);

	// Fired early (before either event): the tie goes to the lower-numbered CPU.
	advance_to(event - 1000);
	on_cpu1([] { bc()->event_handler(bc()); });
	EXPECT_EQ(bc()->next_event, event);
	EXPECT_TRUE(cpumask_test_cpu(0, bc()->cpumask));
	EXPECT_EQ(cpumask_weight(bc()->cpumask), 1u);
	EXPECT_EQ(ipi_calls, 0u);

	// On time, on CPU 1: CPU 1 runs its own tick, CPU 0 gets the timer IPI.
	advance_to(event);
	unsigned int programmed = cpu1_programmed;
	on_cpu1([] { bc()->event_handler(bc()); });
	EXPECT_EQ(ipi_calls, 1u);
	EXPECT_EQ(ipi_nr, 4u);
	EXPECT_TRUE(cpumask_test_cpu(0, &ipi_mask));
	EXPECT_FALSE(cpumask_test_cpu(1, &ipi_mask));
	EXPECT_TRUE(cpumask_test_cpu(0, &tick_broadcast_pending_mask));
	EXPECT_FALSE(cpumask_test_cpu(1, &tick_broadcast_pending_mask));
	EXPECT_EQ(tick_receive_broadcast(), 0);

	// Waking: CPU 0 was sent its wake-up and leaves its timer alone; CPU 1 reprograms.
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT), 0);
	EXPECT_FALSE(cpumask_test_cpu(0, &tick_broadcast_pending_mask));
	EXPECT_TRUE(clockevent_state_oneshot(cpu_dev(0)));
	on_cpu1([] { EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT), 0); });
	EXPECT_TRUE(clockevent_state_oneshot(&cpu1_timer));
	EXPECT_GT(cpu1_programmed, programmed);
	EXPECT_TRUE(cpumask_empty(&tick_broadcast_oneshot_mask));

	// Woken by another interrupt after its event passed: no reprogramming (it would fire
	// at once, for ever); the next broadcast handles it.
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), 0);
	u64 cval = host_arch_timer.cval[ARCH_TIMER_VIRT_ACCESS];
	advance_to(cpu_dev(0)->next_event + 1000);
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT), 0);
	EXPECT_EQ(host_arch_timer.cval[ARCH_TIMER_VIRT_ACCESS], cval);
	EXPECT_TRUE(cpumask_test_cpu(0, &tick_broadcast_force_mask));
	ipi_calls = 0;
	on_cpu1([] { bc()->event_handler(bc()); });
	EXPECT_EQ(ipi_calls, 1u);
	EXPECT_TRUE(cpumask_test_cpu(0, &ipi_mask));
	EXPECT_TRUE(cpumask_empty(&tick_broadcast_force_mask));
	EXPECT_EQ(tick_receive_broadcast(), 0);
}

TEST_F(TimerBoard, ForcedBroadcastCannotBeSwitchedOff)
{
	tick_broadcast_control(TICK_BROADCAST_FORCE);
	EXPECT_TRUE(cpumask_test_cpu(0, &tick_broadcast_on_mask));
	EXPECT_TRUE(cpumask_test_cpu(0, tick_get_broadcast_mask()));
	tick_broadcast_control(TICK_BROADCAST_OFF);
	EXPECT_TRUE(cpumask_test_cpu(0, &tick_broadcast_on_mask));
	EXPECT_TRUE(cpumask_test_cpu(0, tick_get_broadcast_mask()));
}

irqreturn_t soc_timer_irq(int, void *) { return IRQ_HANDLED; }

constexpr phys_addr_t kSocTimer = 0x40200000;

// Whether nobody holds the timer's window or its interrupt: both can be claimed afresh.
void expect_released(struct device_node *np, unsigned int irq)
{
	struct resource *r = request_mem_region(kSocTimer, 0x1000, "probe");
	EXPECT_NE(r, nullptr) << "window still claimed";
	if (r)
		release_mem_region(kSocTimer, 0x1000);
	if (irq) {
		static int cookie;
		EXPECT_EQ(request_irq(irq, soc_timer_irq, 0, "probe", &cookie), 0) << "interrupt still requested";
		free_irq(irq, &cookie);
	}
	(void)np;
}

TEST_F(TimerBoard, TimerOfSetsUpWhatTheFlagsNameAndUndoesItOnFailure)
{
	struct device_node *np = path("/soc-timer@40200000");
	ASSERT_NE(np, nullptr);

	// Nothing asked for: an error, though the name and node are filled in.
	static struct timer_of_desc none;
	EXPECT_EQ(timer_of_init(np, &none), -EINVAL);
	EXPECT_EQ(none.np, np);
	EXPECT_STREQ(none.clkevt.name, np->full_name);

	// Registers by index and the interrupt by name.
	static struct timer_of_desc to;
	to.flags = TOF_REGS | TOF_IRQ;
	to.intr.name = "timer";
	to.intr.handler = soc_timer_irq;
	to.clkevt.name = "soc_timer";
	ASSERT_EQ(timer_of_init(np, &to), 0);
	EXPECT_EQ(to.regs.base, __va(kSocTimer));
	EXPECT_GT(to.intr.irq, 0);
	EXPECT_EQ(to.clkevt.irq, to.intr.irq);
	EXPECT_STREQ(to.clkevt.name, "soc_timer") << "a driver's own name stays";
	unsigned int irq = (unsigned int)to.intr.irq;
	timer_of_teardown(&to);
	expect_released(np, irq);

	// A clock whose provider is not there yet: deferred quietly, the claimed window given
	// back so that the retry can claim it again.
	static struct timer_of_desc deferred;
	deferred.flags = TOF_REGS | TOF_CLOCK;
	deferred.regs.name = "soc-timer";
	of_test::log_capture quiet;
	EXPECT_EQ(timer_of_init(np, &deferred), -EPROBE_DEFER);
	EXPECT_EQ(quiet.text(), "");
	EXPECT_EQ(deferred.regs.base, nullptr);
	expect_released(np, 0);

	struct {
		const char *name;
		int percpu;
		const char *message;
	} failures[] = {
		// An SPI is no per-CPU interrupt: the request fails and nothing stays requested.
		{"timer", 1, "Failed to request irq "},
		{"missing", 0, "Failed to get interrupt missing for soc-timer@40200000\n"},
	};
	for (const auto &f : failures) {
		static struct timer_of_desc bad;
		bad = {};
		bad.flags = TOF_IRQ;
		bad.intr.name = f.name;
		bad.intr.percpu = f.percpu;
		bad.intr.handler = soc_timer_irq;
		of_test::log_capture cap;
		EXPECT_LT(timer_of_init(np, &bad), 0) << f.name;
		EXPECT_NE(cap.text().find(f.message), std::string::npos) << cap.text();
		EXPECT_EQ(bad.np, nullptr);
	}
	expect_released(np, irq);
}

TEST_F(TimerBoard, UnbindingTheOnlyUsableTickDeviceIsRefused)
{
	char buf[64];
	ASSERT_GT(clockevents_current_device_show(0, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "arch_sys_timer\n");
	ASSERT_GT(clockevents_current_device_show(-1, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "arch_mem_timer\n");

	struct {
		const char *text;
		ssize_t result;
	} cases[] = {
		// No replacement: the software broadcast device cannot drive a CPU's tick.
		{"arch_sys_timer\n", -EBUSY},
		{"012345678901234567890123456789\n", -ENODEV}, // 31 bytes: a name, unknown
		{"01234567890123456789012345678901", -EINVAL},	// 32 bytes
		{"\n", -EINVAL},
		{"arch_mem_timer", -EBUSY}, // in use, but not as this CPU's tick device
		{"bc_hrtimer\n", 11},	    // unused: simply removed
		{"bc_hrtimer", -ENODEV},
	};
	for (const auto &c : cases)
		EXPECT_EQ(clockevents_unbind_device_store(0, c.text, strlen(c.text)), c.result) << c.text;
	EXPECT_EQ(cpu_dev(0)->event_handler, hrtimer_interrupt) << "the tick goes on";
}

// Last: CPU 1 goes away for good.
TEST_F(TimerBoard, ADeadCpuLosesItsTickDeviceAndItsBroadcastState)
{
	ASSERT_EQ(cpu_dev(1), &cpu1_timer);
	on_cpu1([] { tick_broadcast_control(TICK_BROADCAST_ON); });
	EXPECT_TRUE(cpumask_test_cpu(1, tick_get_broadcast_mask()));

	cpumask_clear_cpu(1, &__cpu_online_mask);
	tick_offline_cpu(1);
	EXPECT_FALSE(cpumask_test_cpu(1, tick_get_broadcast_mask()));
	EXPECT_FALSE(cpumask_test_cpu(1, &tick_broadcast_on_mask));
	tick_cleanup_dead_cpu(1);
	EXPECT_EQ(cpu_dev(1), nullptr);
	EXPECT_EQ(tick_get_device(1)->mode, TICKDEV_MODE_PERIODIC);
	EXPECT_TRUE(clockevent_state_detached(&cpu1_timer));
	EXPECT_EQ(cpu1_timer.event_handler, clockevents_noop_handler);
	// The broadcast device serves the others on.
	EXPECT_STREQ(bc()->name, "arch_mem_timer");
}


// A power-down resets the CPU's timer registers; the power-management notifier puts back
// what the tick had programmed, and the event-stream control with it.
TEST_F(TimerBoard, APowerDownGivesTheTickItsTimerBack)
{
	const int v = ARCH_TIMER_VIRT_ACCESS;
	const u64 ctrl = host_arch_timer.ctrl[v], cval = host_arch_timer.cval[v];
	const u32 kctl = host_arch_timer.cntkctl;
	// The tick's timer is armed, with its interrupt unmasked.
	ASSERT_EQ(ctrl & (ARCH_TIMER_CTRL_ENABLE | ARCH_TIMER_CTRL_IT_MASK), (u64)ARCH_TIMER_CTRL_ENABLE);
	ASSERT_EQ(cpu_pm_enter(), 0);
	// The firmware's reset values, which the restore must not keep.
	host_arch_timer.ctrl[v] = 0;
	host_arch_timer.cval[v] = 0x5a5a5a5a5a5aULL;
	host_arch_timer.cntkctl = 0;
	ASSERT_EQ(cpu_pm_exit(), 0);
	EXPECT_EQ(host_arch_timer.ctrl[v] & (ARCH_TIMER_CTRL_ENABLE | ARCH_TIMER_CTRL_IT_MASK), (u64)ARCH_TIMER_CTRL_ENABLE);
	EXPECT_EQ(host_arch_timer.cval[v], cval);
	EXPECT_EQ(host_arch_timer.cntkctl, kctl);
}

} // namespace
