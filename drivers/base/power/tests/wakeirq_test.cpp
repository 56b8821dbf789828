// Wake interrupts of devices on a recording interrupt chip: one record per device, the
// dedicated interrupt under runtime PM, armed and disarmed for a system sleep.
#include "pm_fixture.h"

#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>

using namespace pm_test;
using devmodel_test::captured;
using devmodel_test::test_bus;

namespace {

std::string chip_log;
void r_mask(struct irq_data *d) { chip_log += "mask "; (void)d; }
void r_unmask(struct irq_data *d) { chip_log += "unmask "; (void)d; }
int r_wake(struct irq_data *, unsigned int on)
{
	chip_log += on ? "wake-on " : "wake-off ";
	return 0;
}
struct irq_chip wake_chip = {.name = "WAKE", .irq_mask = r_mask, .irq_unmask = r_unmask, .irq_set_wake = r_wake};

unsigned int test_irq()
{
	int n = irq_alloc_desc_from(1, 0);
	EXPECT_GT(n, 0);
	irq_set_chip_and_handler((unsigned int)n, &wake_chip, handle_level_irq);
	return (unsigned int)n;
}

unsigned int depth_of(unsigned int irq) { return irq_to_desc(irq)->depth; }

TEST(WakeIrq, OneRecordPerDeviceWarnedOnce)
{
	run([] {
		test_bus bus("wirqbus");
		pm_device a(&bus.bus, "wirq-a");
		pm_device b(&bus.bus, "wirq-b");
		EXPECT_EQ(dev_pm_set_wake_irq(a.dev, -1), -EINVAL);
		ASSERT_EQ(dev_pm_set_wake_irq(a.dev, 30), 0);
		std::string log = captured([&] { EXPECT_EQ(dev_pm_set_wake_irq(a.dev, 31), -EEXIST); });
		EXPECT_NE(log.find(" wirq-a: wake irq already initialized"), std::string::npos) << log;
		ASSERT_EQ(dev_pm_set_wake_irq(b.dev, 32), 0);
		log = captured([&] { EXPECT_EQ(dev_pm_set_wake_irq(b.dev, 33), -EEXIST); });
		EXPECT_EQ(log.find("wake irq already initialized"), std::string::npos) << "once in the system's life";
		dev_pm_clear_wake_irq(a.dev);
		dev_pm_clear_wake_irq(b.dev);
		EXPECT_EQ(a.dev->power.wakeirq, nullptr);
		// A cleared device takes a new one.
		EXPECT_EQ(dev_pm_set_wake_irq(a.dev, 31), 0);
		dev_pm_clear_wake_irq(a.dev);
	});
}

TEST(WakeIrq, DedicatedUnderRuntimePmAndSleep)
{
	run([] {
		test_bus bus("wirqbus");
		pm_device d(&bus.bus, "wirq-ded");
		unsigned int irq = test_irq();
		chip_log.clear();
		ASSERT_EQ(dev_pm_set_dedicated_wake_irq(d.dev, (int)irq), 0);
		// Requested but off until runtime PM takes it over.
		EXPECT_EQ(depth_of(irq), 1u);
		EXPECT_STREQ(irq_to_desc(irq)->action->name, "wirq-ded:wakeup");
		ASSERT_EQ(device_init_wakeup(d.dev, true), 0);
		d.active();
		EXPECT_EQ(pm_runtime_suspend(d.dev), 0);
		EXPECT_EQ(depth_of(irq), 0u) << "on while runtime-suspended";
		EXPECT_EQ(pm_runtime_get_sync(d.dev), 0);
		EXPECT_EQ(depth_of(irq), 1u) << "off while active";
		pm_runtime_put_noidle(d.dev);

		// Armed for sleep while active: enabled and marked as a wake source.
		wakeup_sources_arm_wake_irqs();
		EXPECT_EQ(depth_of(irq), 0u);
		EXPECT_TRUE(irqd_is_wakeup_set(irq_get_irq_data(irq)));
		wakeup_sources_disarm_wake_irqs();
		EXPECT_EQ(depth_of(irq), 1u);
		EXPECT_FALSE(irqd_is_wakeup_set(irq_get_irq_data(irq)));

		// Runtime-suspended at the sleep: runtime PM enabled it already, arming does not
		// enable it a second time.
		EXPECT_EQ(pm_runtime_suspend(d.dev), 0);
		EXPECT_EQ(depth_of(irq), 0u);
		std::string log = captured([] { wakeup_sources_arm_wake_irqs(); });
		EXPECT_EQ(log.find("Unbalanced"), std::string::npos) << log;
		EXPECT_EQ(depth_of(irq), 0u);
		EXPECT_TRUE(irqd_is_wakeup_set(irq_get_irq_data(irq)));
		wakeup_sources_disarm_wake_irqs();
		EXPECT_EQ(depth_of(irq), 0u) << "still runtime-suspended: left on";
		EXPECT_FALSE(irqd_is_wakeup_set(irq_get_irq_data(irq)));

		dev_pm_clear_wake_irq(d.dev);
		EXPECT_EQ(irq_to_desc(irq)->action, nullptr);
		EXPECT_EQ(device_init_wakeup(d.dev, false), 0);
	});
}

} // namespace
