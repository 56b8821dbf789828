// The PDC over a register model of its pin block and SPI configuration block, stacked on the
// GICv3's model, read from a dtc-built tree: pin ranges, trigger translation, enable banks and
// the inert levels of pins without an SPI.
#include "../../of/tests/of_fixture.h"

#include <string>

#include <asm/ioremap.h>
#include <ombri/interrupt.h>
#include <ombri/irqchip/arm-gic-v3.h>
#include <ombri/irqchip/bnqe-pdc.h>
#include <ombri/irqdesc.h>
#include <ombri/irqdomain.h>
#include <ombri/of_irq.h>
#include "gic_model.h"

namespace {

constexpr u32 PATTERN = 0xa5a5a5a5;	// bit 1 of every word clear, bits 0 and 2 set
alignas(4096) u8 pdc_regs[0x1000];
alignas(4096) u8 bad_regs[0x1000];
alignas(4096) u8 spi_cfg_page[0x1000];
u8 *const spi_cfg = spi_cfg_page + 0xf0;

u32 &reg(u8 *base, unsigned long off) { return *reinterpret_cast<u32 *>(base + off); }

std::vector<char> blob;
std::string boot_log;
struct device_node *gic_node, *pdc_node;

struct PdcBoard : testing::Environment {
	void SetUp() override
	{
		gic_model::reset();
		of_test::reset_of_state();
		blob = of_test::load_dtb("pdc");
		ASSERT_TRUE(early_init_dt_verify(blob.data()));
		of_test::give_test_ram();
		unflatten_device_tree();
		gic_node = of_find_node_by_path("/interrupt-controller@17a00000");
		pdc_node = of_find_node_by_path("/interrupt-controller@b220000");
		ASSERT_NE(gic_node, nullptr);
		ASSERT_NE(pdc_node, nullptr);
		ASSERT_EQ(gic_model::boot(&gic_node->fwnode), 0);
		for (unsigned long off = 0; off < sizeof(pdc_regs); off += 4)
			reg(pdc_regs, off) = PATTERN;
		for (unsigned long off = 0; off < 0x60; off += 4)
			reg(spi_cfg, off) = PATTERN;
		host_ioremap_model(0x0b220000, sizeof(pdc_regs), pdc_regs);
		host_ioremap_model(0x0b320000, sizeof(bad_regs), bad_regs);
		host_ioremap_model(0x17c00000, sizeof(spi_cfg_page), spi_cfg_page);
		of_test::log_capture cap;
		ASSERT_EQ(bnqe_pdc_probe(pdc_node, gic_node), 0);
		boot_log = cap.text();
	}
};
testing::Environment *const board = testing::AddGlobalTestEnvironment(new PdcBoard);

// The domain a two-cell specifier of the PDC's node finds for a bus token, as consumers
// search (a search without cells matches on the node alone).
struct irq_domain *find(enum irq_domain_bus_token token)
{
	struct irq_fwspec spec = {};
	spec.fwnode = &pdc_node->fwnode;
	spec.param_count = 2;
	return irq_find_matching_fwspec(&spec, token);
}

// The core keeps a record per level of the hierarchy; a level never allocated has no chip.
bool no_gic_level(struct irq_data *d)
{
	return !d->parent_data || !d->parent_data->domain || !d->parent_data->chip ||
	       d->parent_data->chip == &no_irq_chip;
}

unsigned int map(const char *path)
{
	return irq_of_parse_and_map(of_find_node_by_path(path), 0);
}

TEST(PdcDomains, WiredAndWakeupDomainsOnTheGic)
{
	EXPECT_EQ(boot_log, "");
	struct irq_domain *wired = find(DOMAIN_BUS_WIRED);
	struct irq_domain *any = find(DOMAIN_BUS_ANY);
	struct irq_domain *wakeup = find(DOMAIN_BUS_WAKEUP);
	ASSERT_NE(any, nullptr);
	ASSERT_NE(wakeup, nullptr);
	EXPECT_EQ(wired, nullptr) << "the PDC domain carries no bus token";
	EXPECT_NE(any, wakeup);
	EXPECT_EQ(any->parent, gicv3_data.domain);
	EXPECT_EQ(wakeup->parent, gicv3_data.domain) << "wake-up lines sit on the GIC, not on the PDC domain";
	EXPECT_EQ(any->revmap_size, 168u);
	EXPECT_EQ(wakeup->revmap_size, 256u);
	EXPECT_TRUE(irq_domain_bnqe_handle_wakeup(wakeup));
	EXPECT_FALSE(irq_domain_bnqe_handle_wakeup(any));
}

TEST(PdcMapping, PinsMapThroughTheirRange)
{
	const struct {
		const char *path;
		unsigned long pin, gic_intid;
	} cases[] = {
		{"/pin12", 12, 480 + 12 + 32},
		{"/pin33", 33, 480 + 33 + 32},
		{"/pin95", 95, 610 + 32},	// the second range starts at pin 94, SPI 609
		{"/pin126", 126, 768 + 32},
	};
	for (const auto &c : cases) {
		unsigned int virq = map(c.path);
		ASSERT_NE(virq, 0u) << c.path;
		struct irq_data *d = irq_get_irq_data(virq);
		EXPECT_EQ(d->hwirq, c.pin) << c.path;
		EXPECT_STREQ(d->chip->name, "PDC") << c.path;
		ASSERT_NE(d->parent_data, nullptr) << c.path;
		EXPECT_EQ(d->parent_data->hwirq, c.gic_intid) << c.path;
		EXPECT_EQ(d->parent_data->domain, gicv3_data.domain) << c.path;
	}
	// Two cells only, from a device-tree node.
	struct irq_domain *pdc = find(DOMAIN_BUS_ANY);
	struct irq_fwspec spec = {};
	spec.fwnode = &pdc_node->fwnode;
	spec.param_count = 3;
	spec.param[0] = 12;
	spec.param[1] = IRQ_TYPE_LEVEL_HIGH;
	unsigned long hw;
	unsigned int type;
	EXPECT_EQ(pdc->ops->translate(pdc, &spec, &hw, &type), -EINVAL);
	spec.param_count = 2;
	spec.param[1] = 0x108;	// the sense bits only
	EXPECT_EQ(pdc->ops->translate(pdc, &spec, &hw, &type), 0);
	EXPECT_EQ(hw, 12u);
	EXPECT_EQ(type, (unsigned)IRQ_TYPE_LEVEL_LOW);
}

TEST(PdcType, PdcTakesTheTriggerAndTheGicSeesHighOrRising)
{
	unsigned int virq = map("/pin12");
	// INTID 524: configuration word 32 (0xC80), bit pair 12; SPI 492: word 15, bit 12.
	const struct {
		unsigned int type;
		u32 cfg;
		u32 gic_cfg_bits;	// bits 25:24 of GICD_ICFGR word 32
		bool spi_level;
	} cases[] = {
		{IRQ_TYPE_EDGE_RISING, 6, 2, false},
		{IRQ_TYPE_EDGE_FALLING, 2, 2, false},
		{IRQ_TYPE_EDGE_BOTH, 7, 2, false},
		{IRQ_TYPE_LEVEL_HIGH, 4, 0, true},
		{IRQ_TYPE_LEVEL_LOW, 0, 0, true},
	};
	for (const auto &c : cases) {
		reg(pdc_regs, 0x110 + 48) = PATTERN;
		EXPECT_EQ(irq_set_irq_type(virq, c.type), 0) << c.type;
		EXPECT_EQ(reg(pdc_regs, 0x110 + 48), c.cfg) << c.type;
		EXPECT_EQ(gic_model::reg32(gic_model::dist, GICD_ICFGR + 0x80) >> 24 & 3, c.gic_cfg_bits) << c.type;
		EXPECT_EQ((reg(spi_cfg, 60) >> 12 & 1) != 0, c.spi_level) << c.type;
		EXPECT_EQ(reg(spi_cfg, 60) & ~(1u << 12), PATTERN & ~(1u << 12)) << "other SPIs' bits stay";
	}
	{
		of_test::log_capture cap;
		reg(pdc_regs, 0x110 + 48) = PATTERN;
		struct irq_data *d = irq_get_irq_data(virq);
		EXPECT_EQ(d->chip->irq_set_type(d, IRQ_TYPE_NONE), -EINVAL);
		EXPECT_EQ(reg(pdc_regs, 0x110 + 48), PATTERN);
		EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	}
}

TEST(PdcType, SpiWordBeyondTheBlockChangesNothing)
{
	// The 96-byte block holds SPIs 0-767 (INTIDs 32-799). Pin 126 is SPI 768: word 24 at
	// byte 96, the first past the block; pin 125 is SPI 767, bit 31 of the last word.
	unsigned int virq = map("/pin126");
	struct irq_data *d = irq_get_irq_data(virq);
	reg(pdc_regs, 0x110 + 4 * 126) = PATTERN;
	u32 gic_cfg = gic_model::reg32(gic_model::dist, GICD_ICFGR + (800 / 16) * 4);
	EXPECT_EQ(d->chip->irq_set_type(d, IRQ_TYPE_EDGE_FALLING), -EFAULT);
	EXPECT_EQ(reg(pdc_regs, 0x110 + 4 * 126), PATTERN) << "refused before the pin was configured";
	EXPECT_EQ(gic_model::reg32(gic_model::dist, GICD_ICFGR + (800 / 16) * 4), gic_cfg);

	unsigned int last = map("/pin125");
	reg(spi_cfg, 92) = 0;
	EXPECT_EQ(irq_set_irq_type(last, IRQ_TYPE_LEVEL_HIGH), 0);
	EXPECT_EQ(reg(spi_cfg, 92), 0x80000000u);
	EXPECT_EQ(reg(pdc_regs, 0x110 + 4 * 125), 4u);
	// Pin 95 is SPI 610: word 19, bit 2.
	unsigned int inside = map("/pin95");
	reg(spi_cfg, 76) = PATTERN;
	EXPECT_EQ(irq_set_irq_type(inside, IRQ_TYPE_EDGE_RISING), 0);
	EXPECT_EQ(reg(spi_cfg, 76), PATTERN & ~4u);
}

TEST(PdcEnable, PinBitsInTheirBankOnly)
{
	unsigned int virq = map("/pin33");
	struct irq_data *d = irq_get_irq_data(virq);
	reg(pdc_regs, 0x14) = PATTERN;
	d->chip->irq_enable(d);
	EXPECT_EQ(reg(pdc_regs, 0x14), PATTERN | 2u);
	EXPECT_EQ(reg(pdc_regs, 0x10), PATTERN);
	EXPECT_EQ(reg(pdc_regs, 0x18), PATTERN);
	d->chip->irq_disable(d);
	EXPECT_EQ(reg(pdc_regs, 0x14), PATTERN & ~2u);
	// Masking is the GIC's business: the enable bank stays.
	reg(pdc_regs, 0x14) = PATTERN;
	d->chip->irq_mask(d);
	d->chip->irq_unmask(d);
	EXPECT_EQ(reg(pdc_regs, 0x14), PATTERN);
}

TEST(PdcInert, PinsWithoutSpiAndGpiosWithoutPin)
{
	// Pin 130 lies in no range: one PDC level, nothing behind it, a warning once.
	unsigned int virq;
	{
		of_test::log_capture cap;
		virq = map("/pin130");
		EXPECT_NE(cap.text().find("PDC: pin 130 is outside every pin range, it stays inert\n"), std::string::npos)
			<< cap.text();
	}
	ASSERT_NE(virq, 0u);
	struct irq_data *d = irq_get_irq_data(virq);
	EXPECT_TRUE(no_gic_level(d)) << "pin 130";
	u8 before[sizeof(pdc_regs)];
	memcpy(before, pdc_regs, sizeof(before));
	EXPECT_EQ(irq_set_irq_type(virq, IRQ_TYPE_EDGE_FALLING), 0);
	d->chip->irq_enable(d);
	d->chip->irq_mask(d);
	d->chip->irq_eoi(d);
	EXPECT_EQ(memcmp(before, pdc_regs, sizeof(before)), 0) << "no register touched";

	// The wake-up domain: pin 200 has no SPI; the no-wake marker gives an inert level.
	struct irq_domain *wakeup = find(DOMAIN_BUS_WAKEUP);
	for (u32 pin : {200u, GPIO_NO_WAKE_IRQ}) {
		struct irq_fwspec spec = {};
		spec.fwnode = &pdc_node->fwnode;
		spec.param_count = 2;
		spec.param[0] = pin;
		spec.param[1] = IRQ_TYPE_EDGE_RISING;
		of_test::log_capture cap;
		int v = __irq_domain_alloc_irqs(wakeup, -1, 1, -1, &spec, false, NULL);
		ASSERT_GT(v, 0) << pin;
		EXPECT_EQ(cap.text(), "") << "warned once already";
		struct irq_data *w = irq_get_irq_data((unsigned int)v);
		EXPECT_EQ(w->hwirq, (unsigned long)pin);
		EXPECT_TRUE(no_gic_level(w)) << pin;
		EXPECT_EQ(w->chip->irq_set_type(w, IRQ_TYPE_LEVEL_LOW), 0) << pin;
		EXPECT_EQ(memcmp(before, pdc_regs, sizeof(before)), 0) << pin;
		irq_domain_free_irqs((unsigned int)v, 1);
	}
	// A wake-up pin in a range stacks on the GIC like any other.
	struct irq_fwspec spec = {};
	spec.fwnode = &pdc_node->fwnode;
	spec.param_count = 2;
	spec.param[0] = 95;
	spec.param[1] = IRQ_TYPE_LEVEL_HIGH;
	int v = __irq_domain_alloc_irqs(wakeup, -1, 1, -1, &spec, false, NULL);
	ASSERT_GT(v, 0);
	ASSERT_NE(irq_get_irq_data((unsigned int)v)->parent_data, nullptr);
	EXPECT_EQ(irq_get_irq_data((unsigned int)v)->parent_data->hwirq, 642u);
	irq_domain_free_irqs((unsigned int)v, 1);
}

// Runs last: a probe that fails takes the driver's pin ranges down.
TEST(PdcZLast, MalformedRangesAreRefused)
{
	of_test::log_capture cap;
	EXPECT_EQ(bnqe_pdc_probe(of_find_node_by_path("/interrupt-controller@b320000"), gic_node), -EINVAL);
	EXPECT_EQ(cap.text(), "/interrupt-controller@b320000: failed to init PDC pin-hwirq mapping\n");
	EXPECT_EQ(irq_find_matching_fwnode(&of_find_node_by_path("/interrupt-controller@b320000")->fwnode,
					   DOMAIN_BUS_ANY),
		  nullptr)
		<< "no domain left behind";
}

} // namespace
