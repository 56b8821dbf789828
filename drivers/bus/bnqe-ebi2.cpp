// The external bus interface (EBI2) of older chips of the SoC vendor: parallel-bus devices on
// up to six chip selects. The probe turns the bus clocks on, enables and times the chip select
// of each child from its properties, then lets the device tree make the children.
#include <asm/io.h>
#include <ombri/bnqe-ebi2.h>
#include <ombri/clk.h>
#include <ombri/device.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/of.h>
#include <ombri/of_platform.h>
#include <ombri/platform_device.h>

namespace {

// Power-save mode lives in the XMEM configuration word; 0 turns it off.
constexpr unsigned long EBI2_XMEM_CFG = 0x0000;
constexpr u32 EBI2_CSN_MASK = 0x3ff;

struct cs_data {
	u32 enable_mask;
	u16 slow_cfg;
	u16 fast_cfg;
};

constexpr struct cs_data cs_info[] = {
	{0x003, 0x08, 0x28}, {0x00c, 0x0c, 0x2c}, {0x010, 0x10, 0x30},
	{0x020, 0x14, 0x34}, {0x0c0, 0x18, 0x38}, {0x300, 0x1c, 0x3c},
};

struct ebi2_xmem_prop {
	const char *prop;
	u32 max;
	bool slowreg;
	u16 shift;
};

constexpr struct ebi2_xmem_prop xmem_props[] = {
	{"bnqe,xmem-recovery-cycles", 15, true, 28},
	{"bnqe,xmem-write-hold-cycles", 15, true, 24},
	{"bnqe,xmem-write-delta-cycles", 255, true, 16},
	{"bnqe,xmem-read-delta-cycles", 255, true, 8},
	{"bnqe,xmem-write-wait-cycles", 15, true, 4},
	{"bnqe,xmem-read-wait-cycles", 15, true, 0},
	{"bnqe,xmem-address-hold-enable", 1, false, 5},
	{"bnqe,xmem-adv-to-oe-recovery-cycles", 3, false, 16},
	{"bnqe,xmem-read-hold-cycles", 15, false, 24},
};

void setup_one_chipselect(struct device_node *child, u32 csindex, void *ebi2_base, void *xmem)
{
	const struct cs_data *csd = &cs_info[csindex];
	u32 val = readl(ebi2_base);
	writel(val | csd->enable_mask, ebi2_base);
	u32 slowcfg = 0, fastcfg = 0;
	for (const struct ebi2_xmem_prop &xp : xmem_props) {
		u32 v;
		if (of_property_read_u32(child, xp.prop, &v))
			continue;
		if (v > xp.max) {
			pr_warn("too high value for %s: %u, capped at %u\n", xp.prop, v, xp.max);
			v = xp.max;
		}
		// The address-hold property is a flag: any value sets its bit.
		if (xp.max == 1 && !xp.slowreg)
			v = v ? 1 : 0;
		if (xp.slowreg)
			slowcfg |= v << xp.shift;
		else
			fastcfg |= v << xp.shift;
	}
	pr_info("CS%u: SLOW CFG 0x%08x, FAST CFG 0x%08x\n", csindex, slowcfg, fastcfg);
	// A timing left at zero is the controller's own default: not written.
	if (slowcfg)
		writel(slowcfg, (u8 *)xmem + csd->slow_cfg);
	if (fastcfg)
		writel(fastcfg, (u8 *)xmem + csd->fast_cfg);
}

int bnqe_ebi2_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct clk *ebi2xclk = clk_get(dev, "ebi2x");
	if (IS_ERR(ebi2xclk))
		return (int)PTR_ERR(ebi2xclk);
	int ret = clk_prepare(ebi2xclk);
	if (!ret) {
		ret = clk_enable(ebi2xclk);
		if (ret)
			clk_unprepare(ebi2xclk);
	}
	if (ret) {
		dev_err(dev, "could not enable EBI2X clk (%d)\n", ret);
		clk_put(ebi2xclk);
		return ret;
	}
	struct clk *ebi2clk = clk_get(dev, "ebi2");
	if (IS_ERR(ebi2clk)) {
		ret = (int)PTR_ERR(ebi2clk);
		goto err_disable_x;
	}
	ret = clk_prepare(ebi2clk);
	if (!ret) {
		ret = clk_enable(ebi2clk);
		if (ret)
			clk_unprepare(ebi2clk);
	}
	if (ret) {
		dev_err(dev, "could not enable EBI2 clk\n");
		clk_put(ebi2clk);
		goto err_disable_x;
	}
	{
		void *ebi2_base = devm_platform_ioremap_resource(pdev, 0);
		void *xmem = IS_ERR(ebi2_base) ? ebi2_base : devm_platform_ioremap_resource(pdev, 1);
		if (IS_ERR(xmem)) {
			// Every error leaves both clocks as it found them: off.
			ret = (int)PTR_ERR(xmem);
			goto err_disable_both;
		}
		writel(0, (u8 *)xmem + EBI2_XMEM_CFG);
		writel(readl(ebi2_base) & ~EBI2_CSN_MASK, ebi2_base);
		ret = bnqe_ebi2_setup_chipselects(dev->of_node, ebi2_base, xmem);
		if (ret < 0)
			goto err_disable_both;
		if (ret > 0)
			return of_platform_populate(dev->of_node, of_default_bus_match_table, NULL, dev);
		return 0;
	}

err_disable_both:
	clk_disable(ebi2clk);
	clk_unprepare(ebi2clk);
	clk_put(ebi2clk);
err_disable_x:
	clk_disable(ebi2xclk);
	clk_unprepare(ebi2xclk);
	clk_put(ebi2xclk);
	return ret;
}

const struct of_device_id bnqe_ebi2_of_match[] = {
	{.compatible = "bnqe,msm8660-ebi2"},
	{.compatible = "bnqe,apq8060-ebi2"},
	{},
};

struct platform_driver bnqe_ebi2_driver = {
	.probe = bnqe_ebi2_probe,
	.driver =
		{
			.name = "bnqe-ebi2",
			.of_match_table = bnqe_ebi2_of_match,
		},
};

int __init bnqe_ebi2_init(void) { return platform_driver_register(&bnqe_ebi2_driver); }
device_initcall(bnqe_ebi2_init);

} // namespace

int bnqe_ebi2_setup_chipselects(struct device_node *np, void *ebi2_base, void *xmem)
{
	int configured = 0;
	struct device_node *child;
	for_each_available_child_of_node(np, child) {
		u32 csindex;
		int ret = of_property_read_u32(child, "reg", &csindex);
		if (ret) {
			of_node_put(child);
			return ret;
		}
		if (csindex > 5) {
			pr_err("invalid chipselect %u, we only support 0-5\n", csindex);
			continue;
		}
		setup_one_chipselect(child, csindex, ebi2_base, xmem);
		configured++;
	}
	return configured;
}
