// The SoC's power-domain interrupt controller: it stays powered while the CPUs and their GIC
// are collapsed, detects each pin's edge or level itself, and forwards the pin to a fixed GIC
// SPI, which then always sees level-high or edge-rising.
#include "irqchip.h"
#include <ombri/zrm_rtb_io.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/smp_ipi.h>
#include <ombri/syscore_ops.h>
#include <ombri/zrm_rtb.h>

#include <asm/ioremap.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/irqchip/bnqe-pdc.h>
#include <ombri/irqdesc.h>
#include <ombri/irqdomain.h>
#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>

namespace {

constexpr unsigned long IRQ_ENABLE_BANK = 0x10;
constexpr unsigned long IRQ_i_CFG = 0x110;

enum pdc_irq_config_bits : u32 {
	PDC_LEVEL_LOW = 0b000,
	PDC_EDGE_FALLING = 0b010,
	PDC_LEVEL_HIGH = 0b100,
	PDC_EDGE_RISING = 0b110,
	PDC_EDGE_DUAL = 0b111,
};

struct pdc_spi_cfg {
	void *base;
	resource_size_t size;
};

// Enable banks and SPI configuration words are shared by many pins.
DEFINE_RAW_SPINLOCK(pdc_lock);
constinit void *pdc_base;
constinit struct pdc_pin_region *pdc_region;
constinit int pdc_region_cnt;
constinit struct pdc_spi_cfg *pdc_spi_cfg;

void pdc_reg_write(unsigned long reg, u32 i, u32 val) { logged_writel(val, (u8 *)pdc_base + reg + i * 4); }
u32 pdc_reg_read(unsigned long reg, u32 i) { return logged_readl((u8 *)pdc_base + reg + i * 4); }

void pdc_enable_intr(struct irq_data *d, bool on)
{
	u32 pin = (u32)d->hwirq;
	unsigned long flags;
	raw_spin_lock_irqsave(&pdc_lock, flags);
	u32 enable = pdc_reg_read(IRQ_ENABLE_BANK, pin / 32);
	enable = on ? enable | 1U << (pin % 32) : enable & ~(1U << (pin % 32));
	pdc_reg_write(IRQ_ENABLE_BANK, pin / 32, enable);
	raw_spin_unlock_irqrestore(&pdc_lock, flags);
}

void bnqe_pdc_enable(struct irq_data *d)
{
	pdc_enable_intr(d, true);
	irq_chip_enable_parent(d);
}

void bnqe_pdc_disable(struct irq_data *d)
{
	pdc_enable_intr(d, false);
	irq_chip_disable_parent(d);
}

int bnqe_pdc_set_type(struct irq_data *d, unsigned int type)
{
	u32 pdc_type;
	unsigned int gic_type;
	switch (type) {
	case IRQ_TYPE_EDGE_RISING: pdc_type = PDC_EDGE_RISING; gic_type = IRQ_TYPE_EDGE_RISING; break;
	case IRQ_TYPE_EDGE_FALLING: pdc_type = PDC_EDGE_FALLING; gic_type = IRQ_TYPE_EDGE_RISING; break;
	case IRQ_TYPE_EDGE_BOTH: pdc_type = PDC_EDGE_DUAL; gic_type = IRQ_TYPE_EDGE_RISING; break;
	case IRQ_TYPE_LEVEL_HIGH: pdc_type = PDC_LEVEL_HIGH; gic_type = IRQ_TYPE_LEVEL_HIGH; break;
	case IRQ_TYPE_LEVEL_LOW: pdc_type = PDC_LEVEL_LOW; gic_type = IRQ_TYPE_LEVEL_HIGH; break;
	default:
		WARN_ON(1);
		return -EINVAL;
	}
	// The SPI's word is found before anything is written: a refused call changes nothing.
	void *spi_word = NULL;
	u32 spi_bit = 0;
	if (pdc_spi_cfg) {
		struct irq_data *parent = d->parent_data;
		if (!parent || parent->hwirq < 32)
			return -EINVAL;
		unsigned long spi = parent->hwirq - 32;
		unsigned long offset = (spi / 32) * 4;
		if (offset + 4 > pdc_spi_cfg->size)
			return -EFAULT;
		spi_word = (u8 *)pdc_spi_cfg->base + offset;
		spi_bit = 1U << (spi % 32);
	}
	pdc_reg_write(IRQ_i_CFG, (u32)d->hwirq, pdc_type);
	if (spi_word) {
		unsigned long flags;
		raw_spin_lock_irqsave(&pdc_lock, flags);
		u32 val = logged_readl(spi_word);
		val = type & IRQ_TYPE_LEVEL_MASK ? val | spi_bit : val & ~spi_bit;
		logged_writel(val, spi_word);
		raw_spin_unlock_irqrestore(&pdc_lock, flags);
	}
	return irq_chip_set_type_parent(d, gic_type);
}

struct irq_chip bnqe_pdc_gic_chip = {
	.name = "PDC",
	.irq_enable = bnqe_pdc_enable,
	.irq_disable = bnqe_pdc_disable,
	.irq_mask = irq_chip_mask_parent,
	.irq_unmask = irq_chip_unmask_parent,
	.irq_eoi = irq_chip_eoi_parent,
	.irq_set_affinity = irq_chip_set_affinity_parent,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_set_type = bnqe_pdc_set_type,
	.irq_get_irqchip_state = irq_chip_get_parent_state,
	.irq_set_irqchip_state = irq_chip_set_parent_state,
	.irq_set_vcpu_affinity = irq_chip_set_vcpu_affinity_parent,
	.flags = IRQCHIP_SET_TYPE_MASKED | IRQCHIP_MASK_ON_SUSPEND | IRQCHIP_SKIP_SET_WAKE,
};

// A level with nothing behind it (a GPIO without a pin, a pin wired to no SPI): every
// operation succeeds without touching the PDC or the GIC.
void inert(struct irq_data *) {}
int inert_type(struct irq_data *, unsigned int) { return 0; }
int inert_affinity(struct irq_data *, const struct cpumask *, bool) { return 0; }
int inert_retrigger(struct irq_data *) { return 0; }
int inert_get_state(struct irq_data *, enum irqchip_irq_state, bool *) { return 0; }
int inert_set_state(struct irq_data *, enum irqchip_irq_state, bool) { return 0; }
int inert_vcpu(struct irq_data *, void *) { return 0; }

struct irq_chip bnqe_pdc_inert_chip = {
	.name = "PDC",
	.irq_enable = inert,
	.irq_disable = inert,
	.irq_mask = inert,
	.irq_unmask = inert,
	.irq_eoi = inert,
	.irq_set_affinity = inert_affinity,
	.irq_retrigger = inert_retrigger,
	.irq_set_type = inert_type,
	.irq_get_irqchip_state = inert_get_state,
	.irq_set_irqchip_state = inert_set_state,
	.irq_set_vcpu_affinity = inert_vcpu,
	.flags = IRQCHIP_SET_TYPE_MASKED | IRQCHIP_MASK_ON_SUSPEND | IRQCHIP_SKIP_SET_WAKE,
};

const struct pdc_pin_region *get_pin_region(u32 pin)
{
	for (int i = 0; i < pdc_region_cnt; i++)
		if (pin >= pdc_region[i].pin_base && pin < pdc_region[i].pin_base + pdc_region[i].cnt)
			return &pdc_region[i];
	return NULL;
}

int bnqe_pdc_translate(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type)
{
	(void)d;
	if (!is_of_node(fwspec->fwnode) || fwspec->param_count != 2)
		return -EINVAL;
	*hwirq = fwspec->param[0];
	*type = fwspec->param[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

int pdc_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *data, bool gpio)
{
	auto *fwspec = static_cast<struct irq_fwspec *>(data);
	unsigned long hwirq;
	unsigned int type;
	int ret = bnqe_pdc_translate(domain, fwspec, &hwirq, &type);
	if (ret)
		return ret;
	if (gpio && hwirq == GPIO_NO_WAKE_IRQ)
		return irq_domain_set_hwirq_and_chip(domain, virq, hwirq, &bnqe_pdc_inert_chip, NULL);
	const struct pdc_pin_region *region = get_pin_region((u32)hwirq);
	if (!region) {
		// Nothing can ever be delivered through this pin; say so once.
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("PDC: pin %lu is outside every pin range, it stays inert\n", hwirq);
		}
		return irq_domain_set_hwirq_and_chip(domain, virq, hwirq, &bnqe_pdc_inert_chip, NULL);
	}
	ret = irq_domain_set_hwirq_and_chip(domain, virq, hwirq, &bnqe_pdc_gic_chip, NULL);
	if (ret)
		return ret;
	struct irq_fwspec parent_fwspec = {};
	parent_fwspec.fwnode = domain->parent->fwnode;
	parent_fwspec.param_count = 3;
	parent_fwspec.param[0] = 0;
	parent_fwspec.param[1] = region->parent_base + (u32)hwirq - region->pin_base;
	parent_fwspec.param[2] = type & IRQ_TYPE_EDGE_BOTH ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_LEVEL_HIGH;
	(void)nr_irqs;
	return irq_domain_alloc_irqs_parent(domain, virq, 1, &parent_fwspec);
}

int bnqe_pdc_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *data)
{
	return pdc_alloc(domain, virq, nr_irqs, data, false);
}

int bnqe_pdc_gpio_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *data)
{
	return pdc_alloc(domain, virq, nr_irqs, data, true);
}

int bnqe_pdc_gpio_domain_select(struct irq_domain *d, struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token)
{
	(void)d;
	(void)fwspec;
	return bus_token == DOMAIN_BUS_WAKEUP;
}

const struct irq_domain_ops bnqe_pdc_ops = {
	.alloc = bnqe_pdc_alloc,
	.free = irq_domain_free_irqs_common,
	.translate = bnqe_pdc_translate,
};

const struct irq_domain_ops bnqe_pdc_gpio_ops = {
	.select = bnqe_pdc_gpio_domain_select,
	.alloc = bnqe_pdc_gpio_alloc,
	.free = irq_domain_free_irqs_common,
};

int pdc_setup_pin_mapping(struct device_node *np)
{
	int n = of_property_count_elems_of_size(np, "bnqe,pdc-ranges", sizeof(u32));
	if (n <= 0 || n % 3)
		return -EINVAL;
	pdc_region_cnt = n / 3;
	pdc_region = static_cast<struct pdc_pin_region *>(kcalloc((size_t)pdc_region_cnt, sizeof(*pdc_region), GFP_KERNEL));
	if (!pdc_region) {
		pdc_region_cnt = 0;
		return -ENOMEM;
	}
	for (int i = 0; i < pdc_region_cnt; i++) {
		int ret = of_property_read_u32_index(np, "bnqe,pdc-ranges", (u32)(i * 3), &pdc_region[i].pin_base);
		if (!ret)
			ret = of_property_read_u32_index(np, "bnqe,pdc-ranges", (u32)(i * 3 + 1), &pdc_region[i].parent_base);
		if (!ret)
			ret = of_property_read_u32_index(np, "bnqe,pdc-ranges", (u32)(i * 3 + 2), &pdc_region[i].cnt);
		if (ret)
			return ret;
	}
	return 0;
}

void pdc_free_regions(void)
{
	kfree(pdc_region);
	pdc_region = NULL;
	pdc_region_cnt = 0;
}

} // namespace

int bnqe_pdc_probe(struct device_node *node, struct device_node *parent)
{
	pdc_base = of_iomap(node, 0);
	if (!pdc_base) {
		pr_err("%pOF: unable to map PDC registers\n", node);
		return -ENXIO;
	}
	struct irq_domain *parent_domain = irq_find_host(parent);
	if (!parent_domain) {
		pr_err("%pOF: unable to find PDC's parent domain\n", node);
		iounmap(pdc_base);
		pdc_base = NULL;
		return -ENXIO;
	}
	int ret = pdc_setup_pin_mapping(node);
	if (ret) {
		pr_err("%pOF: failed to init PDC pin-hwirq mapping\n", node);
		goto fail;
	}
	{
		struct irq_domain *pdc_domain = irq_domain_create_hierarchy(parent_domain, 0, PDC_MAX_IRQS, of_node_to_fwnode(node),
									    &bnqe_pdc_ops, NULL);
		if (!pdc_domain) {
			pr_err("%pOF: GIC domain add failed\n", node);
			ret = -ENOMEM;
			goto fail;
		}
		struct resource res;
		if (!of_address_to_resource(node, 1, &res)) {
			pdc_spi_cfg = static_cast<struct pdc_spi_cfg *>(kzalloc(sizeof(*pdc_spi_cfg), GFP_KERNEL));
			if (pdc_spi_cfg) {
				pdc_spi_cfg->size = resource_size(&res);
				pdc_spi_cfg->base = ioremap(res.start, pdc_spi_cfg->size);
			}
			if (!pdc_spi_cfg || !pdc_spi_cfg->base) {
				kfree(pdc_spi_cfg);
				pdc_spi_cfg = NULL;
				irq_domain_remove(pdc_domain);
				ret = -ENOMEM;
				goto fail;
			}
		}
		// The wake-up domain sits on the GIC directly: a GPIO's wake line is the pin's SPI.
		struct irq_domain *pdc_gpio_domain = irq_domain_create_hierarchy(
			parent_domain, IRQ_DOMAIN_FLAG_BNQE_PDC_WAKEUP, PDC_MAX_GPIO_IRQS, of_node_to_fwnode(node),
			&bnqe_pdc_gpio_ops, NULL);
		if (!pdc_gpio_domain) {
			pr_err("%pOF: PDC domain add failed for GPIO domain\n", node);
			irq_domain_remove(pdc_domain);
			if (pdc_spi_cfg) {
				iounmap(pdc_spi_cfg->base);
				kfree(pdc_spi_cfg);
				pdc_spi_cfg = NULL;
			}
			ret = -ENOMEM;
			goto fail;
		}
		irq_domain_update_bus_token(pdc_gpio_domain, DOMAIN_BUS_WAKEUP);
	}
	return 0;

fail:
	pdc_free_regions();
	iounmap(pdc_base);
	pdc_base = NULL;
	return ret;
}

IRQCHIP_DECLARE(bnqe_pdc, "bnqe,pdc", bnqe_pdc_probe);
