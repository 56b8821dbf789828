// GICv2m MSI frames: a write of an SPI number to a frame's SETSPI register raises that SPI,
// so a block of a frame's SPIs serves as message-signalled interrupts.
#include <ombri/zrm_rtb_io.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/smp_ipi.h>
#include <ombri/syscore_ops.h>
#include <ombri/zrm_rtb.h>

#include <asm/ioremap.h>
#include <ombri/bitmap.h>
#include <ombri/errno.h>
#include <ombri/irqchip/arm-gic.h>
#include <ombri/irqdesc.h>
#include <ombri/log2.h>
#include <ombri/msi.h>
#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>

// Hands out SPIs of the discovered frames as message interrupts through an irq domain stacked on
// the GIC's. gicv2m_of_init walks the device tree, puts a v2m_frame on this list for each usable
// node, then creates one domain serving them all. An allocation searches the list for a free
// block, takes the lines from the parent domain and keeps the frame as chip data, where message
// composition and freeing find it again. v2m_lock guards the bitmaps; the frames are listed before
// the domain is created, and teardown empties the list if setup fails.
struct list_head v2m_frames = LIST_HEAD_INIT(v2m_frames);
struct irq_domain *gicv2m_domain;

namespace {

// Serialises allocation in the frames' bitmaps.
DEFINE_SPINLOCK(v2m_lock);

phys_addr_t doorbell_of(struct v2m_frame *v2m, unsigned long hwirq)
{
	// In address-only mode the SPI is part of the address, eight bytes apart from INTID 32 on:
	// INTID 40 gives (40 - 32) << 3, that is 0x40 above the frame's start.
	if (v2m->flags & GICV2M_GRAVITON_ADDRESS_ONLY)
		return v2m->res.start | ((hwirq - 32) << 3);
	return v2m->res.start + V2M_MSI_SETSPI_NS;
}

void gicv2m_compose_msi_msg(struct irq_data *data, struct msi_msg *msg)
{
	auto *v2m = static_cast<struct v2m_frame *>(irq_data_get_irq_chip_data(data));
	phys_addr_t addr = doorbell_of(v2m, data->hwirq);
	msg->address_hi = (u32)((u64)addr >> 32);
	msg->address_lo = (u32)addr;
	// An address-only frame takes the SPI from the address; the data is not looked at.
	msg->data = v2m->flags & GICV2M_GRAVITON_ADDRESS_ONLY ? 0 : (u32)data->hwirq;
	// With an offset of 32, INTID 72 is sent as 40.
	if (v2m->flags & GICV2M_NEEDS_SPI_OFFSET)
		msg->data -= v2m->spi_offset;
}

struct irq_chip gicv2m_irq_chip = {
	.name = "GICv2m",
	.irq_mask = irq_chip_mask_parent,
	.irq_unmask = irq_chip_unmask_parent,
	.irq_eoi = irq_chip_eoi_parent,
	.irq_set_affinity = irq_chip_set_affinity_parent,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_compose_msi_msg = gicv2m_compose_msi_msg,
};

// Builds a specifier in the form the parent's firmware node expects and allocates one line there.
// The caller has already reserved hwirq in a frame's bitmap and undoes that itself on an error.
int gicv2m_irq_gic_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	struct irq_fwspec fwspec = {};
	fwspec.fwnode = domain->parent->fwnode;
	if (is_of_node(fwspec.fwnode)) {
		// Three cells: 0 for an SPI, the number counted from the first SPI (INTID 72 goes in as
		// 40), and the trigger.
		fwspec.param_count = 3;
		fwspec.param[0] = 0;
		fwspec.param[1] = (u32)hwirq - 32;
		fwspec.param[2] = IRQ_TYPE_EDGE_RISING;
	} else if (is_fwnode_irqchip(fwspec.fwnode)) {
		fwspec.param_count = 2;
		fwspec.param[0] = (u32)hwirq;
		fwspec.param[1] = IRQ_TYPE_EDGE_RISING;
	} else {
		return -EINVAL;
	}
	int err = irq_domain_alloc_irqs_parent(domain, virq, 1, &fwspec);
	if (err)
		return err;
	// A message is an edge: the GIC must not wait for it to go away.
	struct irq_data *d = irq_domain_get_irq_data(domain->parent, virq);
	if (d->chip->irq_set_type)
		d->chip->irq_set_type(d, IRQ_TYPE_EDGE_RISING);
	return 0;
}

// hwirq is an INTID: with spi_start 64, INTID 70 clears from bit 6. The count is exact, not
// rounded up, because allocation already released the surplus of its region.
void gicv2m_unalloc_msi(struct v2m_frame *v2m, unsigned long hwirq, unsigned int nr_irqs)
{
	unsigned long flags;
	spin_lock_irqsave(&v2m_lock, flags);
	bitmap_clear(v2m->bm, (unsigned int)(hwirq - v2m->spi_start), nr_irqs);
	spin_unlock_irqrestore(&v2m_lock, flags);
}

// Takes the whole block from the first frame with room, then maps it line by line; a line that
// fails undoes the whole request.
int gicv2m_irq_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *args)
{
	(void)args;
	struct v2m_frame *v2m = NULL;
	int offset = -ENOSPC;
	// Rounds up: 3 interrupts give order 2, a region of 4 bits. Found at offset 8, bits 8 to 10
	// stay set and bit 11 is cleared again.
	int order = order_base_2(nr_irqs);
	unsigned long flags;
	spin_lock_irqsave(&v2m_lock, flags);
	struct v2m_frame *pos;
	list_for_each_entry(pos, &v2m_frames, entry) {
		offset = bitmap_find_free_region(pos->bm, pos->nr_spis, order);
		if (offset >= 0) {
			// The block starts naturally aligned; the SPIs past it in the power-of-two
			// region stay free, since the interrupt core frees a block one by one.
			bitmap_clear(pos->bm, (unsigned int)offset + nr_irqs, (1U << order) - nr_irqs);
			v2m = pos;
			break;
		}
	}
	// The set bits now hold the block, so the parent allocation can run without the spinlock.
	spin_unlock_irqrestore(&v2m_lock, flags);
	if (!v2m)
		return -ENOSPC;

	unsigned long hwirq = v2m->spi_start + (unsigned int)offset;
	for (unsigned int i = 0; i < nr_irqs; i++) {
		int err = gicv2m_irq_gic_domain_alloc(domain, virq + i, hwirq + i);
		if (err) {
			// Only the first i lines reached the parent, while the bitmap holds all nr_irqs, hence
			// the two counts.
			irq_domain_free_irqs_parent(domain, virq, i);
			gicv2m_unalloc_msi(v2m, hwirq, nr_irqs);
			return err;
		}
		irq_domain_set_hwirq_and_chip(domain, virq + i, hwirq + i, &gicv2m_irq_chip, v2m);
	}
	return 0;
}

void gicv2m_irq_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *d = irq_domain_get_irq_data(domain, virq);
	auto *v2m = static_cast<struct v2m_frame *>(irq_data_get_irq_chip_data(d));
	gicv2m_unalloc_msi(v2m, d->hwirq, nr_irqs);
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

const struct irq_domain_ops gicv2m_domain_ops = {
	.alloc = gicv2m_irq_domain_alloc,
	.free = gicv2m_irq_domain_free,
};

bool is_valid_spi(u32 base, u32 num)
{
	if (base < V2M_MIN_SPI) {
		pr_err("GICv2m: Invalid MSI base SPI (base:%u)\n", base);
		return false;
	}
	// An empty range is refused too, so the bitmap has at least one bit.
	if (num == 0 || base + num > V2M_MAX_SPI) {
		pr_err("GICv2m: Number of SPIs (%u) exceed maximum (%u)\n", num, V2M_MAX_SPI - V2M_MIN_SPI + 1);
		return false;
	}
	return true;
}

void gicv2m_teardown(void)
{
	struct v2m_frame *v2m, *tmp;
	// The _safe iterator fetches the next frame first, since this one is freed inside the loop.
	list_for_each_entry_safe(v2m, tmp, &v2m_frames, entry) {
		list_del(&v2m->entry);
		bitmap_free(v2m->bm);
		iounmap(v2m->base);
		kfree(v2m);
	}
}

// Links the frame as the last step, so the error labels only have to unmap and free.
int gicv2m_init_one(struct fwnode_handle *fwnode, u32 spi_start, u32 nr_spis, const struct resource *res,
		    u32 flags)
{
	auto *v2m = static_cast<struct v2m_frame *>(kzalloc(sizeof(struct v2m_frame), GFP_KERNEL));
	if (!v2m) {
		pr_err("GICv2m: Failed to allocate struct v2m_data.\n");
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&v2m->entry);
	v2m->fwnode = fwnode;
	v2m->flags = flags;
	v2m->res = *res;
	int ret;
	v2m->base = ioremap(res->start, resource_size(res));
	if (!v2m->base) {
		pr_err("GICv2m: Failed to map GICv2m resource\n");
		ret = -ENOMEM;
		goto err_free;
	}
	// Both values must be nonzero to override TYPER.
	if (spi_start && nr_spis) {
		v2m->spi_start = spi_start;
		v2m->nr_spis = nr_spis;
	} else {
		// An address-only frame has no TYPER to tell its range.
		if (v2m->flags & GICV2M_GRAVITON_ADDRESS_ONLY) {
			ret = -EINVAL;
			goto err_unmap;
		}
		u32 typer = logged_readl((u8 *)v2m->base + V2M_MSI_TYPER);
		// The base is in bits 25 to 16 and the count in bits 9 to 0: 0x00400020 means 32 SPIs from
		// INTID 64.
		v2m->spi_start = (typer >> 16) & 0x3ff;
		v2m->nr_spis = typer & 0x3ff;
	}
	if (!is_valid_spi(v2m->spi_start, v2m->nr_spis)) {
		ret = -EINVAL;
		goto err_unmap;
	}
	switch (logged_readl((u8 *)v2m->base + V2M_MSI_IIDR)) {
	case V2M_MSI_IIDR_BRCM_NS2:
		// This frame numbers its messages from the first SPI, not from INTID 0.
		v2m->flags |= GICV2M_NEEDS_SPI_OFFSET;
		v2m->spi_offset = 32;
		break;
	case V2M_MSI_IIDR_XGENE:
		v2m->flags |= GICV2M_NEEDS_SPI_OFFSET;
		// Messages count from the frame's own first SPI here, so that SPI is sent as 0.
		v2m->spi_offset = v2m->spi_start;
		break;
	default:
		break;
	}
	v2m->bm = bitmap_zalloc(v2m->nr_spis, GFP_KERNEL);
	if (!v2m->bm) {
		ret = -ENOMEM;
		goto err_unmap;
	}
	list_add_tail(&v2m->entry, &v2m_frames);
	pr_info("GICv2m: range%pR, SPI[%d:%d]\n", res, (int)v2m->spi_start,
		(int)(v2m->spi_start + v2m->nr_spis - 1));
	return 0;

err_unmap:
	iounmap(v2m->base);
err_free:
	kfree(v2m);
	return ret;
}

int gicv2m_allocate_domains(struct irq_domain *parent)
{
	// Finding no frame is not an error; no domain is created.
	if (list_empty(&v2m_frames))
		return 0;
	struct v2m_frame *v2m = list_first_entry(&v2m_frames, struct v2m_frame, entry);
	struct irq_domain *inner = irq_domain_create_hierarchy(parent, 0, 0, v2m->fwnode, &gicv2m_domain_ops, v2m);
	if (!inner) {
		pr_err("GICv2m: Failed to create GICv2m domain\n");
		return -ENOMEM;
	}
	irq_domain_update_bus_token(inner, DOMAIN_BUS_NEXUS);
	// The PCI-MSI and platform-MSI domains stack on this one once those bus layers exist;
	// until then devices reach the frames through this nexus alone.
	gicv2m_domain = inner;
	return 0;
}

const struct of_device_id gicv2m_device_id[] = {{.compatible = "arm,gic-v2m-frame"}, {}};

} // namespace

int gicv2m_of_init(struct fwnode_handle *parent_handle, struct irq_domain *parent)
{
	int ret = 0;
	struct device_node *node = to_of_node(parent_handle);
	// of_find_matching_node drops the reference on the node it continues from, so only the early
	// exits put child themselves.
	for (struct device_node *child = of_find_matching_node(node, gicv2m_device_id); child;
	     child = of_find_matching_node(child, gicv2m_device_id)) {
		if (!of_find_property(child, "msi-controller", NULL))
			continue;
		struct resource res;
		if (of_address_to_resource(child, 0, &res)) {
			pr_err("GICv2m: Failed to allocate v2m resource.\n");
			ret = -EINVAL;
			of_node_put(child);
			break;
		}
		u32 spi_start = 0, nr_spis = 0;
		// Both properties are needed; with either absent, zeros make gicv2m_init_one read TYPER.
		if (!of_property_read_u32(child, "arm,msi-base-spi", &spi_start) &&
		    !of_property_read_u32(child, "arm,msi-num-spis", &nr_spis))
			pr_info("GICv2m: DT overriding V2M MSI_TYPER (base:%u, num:%u)\n", spi_start, nr_spis);
		else
			spi_start = nr_spis = 0;
		ret = gicv2m_init_one(&child->fwnode, spi_start, nr_spis, &res, 0);
		if (ret) {
			of_node_put(child);
			break;
		}
	}
	if (!ret)
		ret = gicv2m_allocate_domains(parent);
	if (ret)
		gicv2m_teardown();
	return ret;
}
