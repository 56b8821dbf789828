// A register-map interrupt chip over a real device: QEMU's PL061 GPIO block (no driver binds
// it in this build) behind a memory-mapped map, its masked status, enable, clear and edge
// registers as the chip's banks and its own interrupt as the parent line. The runner asks
// QEMU for a power-down once the suite is armed, and QEMU pulses GPIO line 3 (the power
// button): high, and low again a little later.
#include <ombri/atomic.h>
#include <ombri/bitops.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/jiffies.h>
#include <ombri/irq.h>
#include <ombri/ktest.h>
#include <ombri/ktime.h>
#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/of_irq.h>
#include <ombri/printk.h>
#include <ombri/regmap.h>
#include <ombri/timekeeping.h>
#include <ombri/wait.h>
#include <asm/io.h>

namespace {

constexpr unsigned int GPIODIR = 0x400, GPIOIS = 0x404, GPIOIBE = 0x408, GPIOIEV = 0x40c, GPIOIE = 0x410,
		       GPIORIS = 0x414, GPIOMIS = 0x418, GPIOIC = 0x41c;
constexpr int POWER_LINE = 3;

#define PL061_EVENT(n) \
	{ 0, BIT(n), { 0, BIT(n), BIT(n), 0, 0, 0, IRQ_TYPE_EDGE_RISING | IRQ_TYPE_EDGE_FALLING } }

const struct regmap_irq pl061_events[] = {
	PL061_EVENT(0), PL061_EVENT(1), PL061_EVENT(2), PL061_EVENT(3),
	PL061_EVENT(4), PL061_EVENT(5), PL061_EVENT(6), PL061_EVENT(7),
};

struct regmap_irq_chip pl061_chip()
{
	struct regmap_irq_chip c = {};
	c.name = "pl061-events";
	c.status_base = GPIOMIS;
	c.mask_base = GPIOIE;
	c.mask_invert = true;
	c.ack_base = GPIOIC;
	c.type_base = GPIOIEV;
	c.num_type_reg = 1;
	c.num_regs = 1;
	c.irqs = pl061_events;
	c.num_irqs = 8;
	return c;
}

atomic_t presses;
DECLARE_WAIT_QUEUE_HEAD(press_wait);

irqreturn_t power_key(int, void *)
{
	atomic_inc(&presses);
	wake_up(&press_wait);
	return IRQ_HANDLED;
}

bool wait_presses(int n, unsigned int seconds)
{
	return wait_event_timeout(press_wait, atomic_read(&presses) >= n, (long)seconds * HZ) > 0;
}

unsigned int reg(struct regmap *map, unsigned int r)
{
	unsigned int v = ~0u;
	regmap_read(map, r, &v);
	return v;
}

void power_button_edges(struct ktest *t)
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "arm,pl061");
	KTEST_EXPECT(t, np != nullptr);
	if (!np)
		return;
	void *base = of_iomap(np, 0);
	unsigned int parent = irq_of_parse_and_map(np, 0);
	KTEST_EXPECT(t, base != nullptr);
	KTEST_EXPECT(t, parent != 0);
	if (!base || !parent)
		return;

	static const struct regmap_config config = {
		.name = "pl061",
		.reg_bits = 32,
		.reg_stride = 4,
		.val_bits = 32,
		.max_register = 0xffc,
	};
	struct regmap *map = regmap_init_mmio(nullptr, base, &config);
	KTEST_EXPECT(t, !IS_ERR(map));
	if (IS_ERR(map))
		return;

	// Inputs, edge-sensed on one edge, nothing pending. The trigger bank's defaults are
	// what it holds at registration: every line rising until asked otherwise.
	KTEST_EXPECT_EQ(t, regmap_update_bits(map, GPIODIR, BIT(POWER_LINE), 0), 0);
	KTEST_EXPECT_EQ(t, regmap_write(map, GPIOIS, 0), 0);
	KTEST_EXPECT_EQ(t, regmap_write(map, GPIOIBE, 0), 0);
	KTEST_EXPECT_EQ(t, regmap_write(map, GPIOIEV, 0xff), 0);
	KTEST_EXPECT_EQ(t, regmap_write(map, GPIOIC, 0xff), 0);

	static struct regmap_irq_chip chip = pl061_chip();
	struct regmap_irq_chip_data *data = nullptr;
	KTEST_EXPECT_EQ(t, regmap_add_irq_chip(map, (int)parent, 0, 0, &chip, &data), 0);
	if (!data) {
		regmap_exit(map);
		return;
	}
	KTEST_EXPECT_EQ(t, reg(map, GPIOIE), 0u);

	int virq = regmap_irq_get_virq(data, POWER_LINE);
	KTEST_EXPECT(t, virq > 0);
	atomic_set(&presses, 0);
	KTEST_EXPECT_EQ(t, request_threaded_irq((unsigned int)virq, nullptr, power_key,
						IRQF_TRIGGER_RISING | IRQF_ONESHOT, "power-key", &presses),
			0);
	KTEST_EXPECT_EQ(t, reg(map, GPIOIE), BIT(POWER_LINE));
	KTEST_EXPECT_EQ(t, reg(map, GPIOIEV) & 0xff, BIT(POWER_LINE));

	printk("ktest: armed\n");
	KTEST_EXPECT(t, wait_presses(1, 60));
	// The line goes low again a little later: no edge this event listens for.
	msleep(1000);
	KTEST_EXPECT_EQ(t, atomic_read(&presses), 1);
	KTEST_EXPECT_EQ(t, reg(map, GPIORIS) & 0xff, 0u);

	KTEST_EXPECT_EQ(t, irq_set_irq_type((unsigned int)virq, IRQ_TYPE_EDGE_FALLING), 0);
	KTEST_EXPECT_EQ(t, reg(map, GPIOIEV) & BIT(POWER_LINE), 0u);
	printk("ktest: armed again\n");
	KTEST_EXPECT(t, wait_presses(2, 60));
	msleep(500);
	KTEST_EXPECT_EQ(t, atomic_read(&presses), 2);
	KTEST_EXPECT_EQ(t, reg(map, GPIORIS) & 0xff, 0u);
	printk("ktest: power key ran %d times\n", atomic_read(&presses));

	free_irq((unsigned int)virq, &presses);
	regmap_del_irq_chip((int)parent, data);
	KTEST_EXPECT_EQ(t, reg(map, GPIOIE), 0u);
	regmap_exit(map);
}

const struct ktest_case regmap_irq_cases[] = {
	KTEST_CASE(power_button_edges),
	{},
};

} // namespace

KTEST_SUITE(regmap_irq, regmap_irq_cases);
