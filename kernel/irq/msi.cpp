// MSI descriptors and generic MSI domains: a device's descriptors become stacked interrupts,
// and every change of routing below rewrites the message the device sends.
#include <ombri/msi.h>

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Turns a device's MSI descriptors into interrupts and keeps the message the device sends in step
// with the routing. msi_create_irq_domain fills in missing callbacks and stores the
// msi_domain_info in host_data, where the domain callbacks find it again. msi_domain_alloc_irqs
// prepares one alloc info, asks the irq domain core for a block of interrupts per descriptor,
// which comes back into msi_domain_alloc, and then activates the vectors if the domain wants that
// early. Activation and affinity changes both end in compose_and_write. msi_domain_free_irqs
// deactivates the vectors before it frees them.
struct msi_desc *alloc_msi_entry(struct device *dev, int nvec, const struct irq_affinity_desc *affinity)
{
	auto *desc = static_cast<struct msi_desc *>(kzalloc(sizeof(struct msi_desc), GFP_KERNEL));
	if (!desc)
		return NULL;
	// The entry starts unlinked, and adding it to the device's list is left to the caller. Its
	// zeroed irq means no interrupt yet, which msi_domain_free_irqs relies on.
	INIT_LIST_HEAD(&desc->list);
	desc->dev = dev;
	desc->nvec_used = (unsigned int)nvec;
	if (affinity) {
		desc->affinity = static_cast<struct irq_affinity_desc *>(
			kmemdup(affinity, (size_t)nvec * sizeof(*desc->affinity), GFP_KERNEL));
		if (!desc->affinity) {
			kfree(desc);
			return NULL;
		}
	}
	return desc;
}

// Does not unlink the entry, so it must be off the device's list first. NULL is accepted, as is an
// entry without an affinity copy.
void free_msi_entry(struct msi_desc *entry)
{
	if (!entry)
		return;
	kfree(entry->affinity);
	kfree(entry);
}

void __get_cached_msi_msg(struct msi_desc *entry, struct msi_msg *msg) { *msg = entry->msg; }

void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg)
{
	struct irq_data *d = irq_get_irq_data(irq);
	if (d && d->common->msi_desc)
		__get_cached_msi_msg(d->common->msi_desc, msg);
}

namespace {

struct msi_domain_info *info_of(struct irq_domain *domain)
{
	return static_cast<struct msi_domain_info *>(domain->host_data);
}

// A second (level) message only makes sense where both the domain and its chip take one.
void msi_check_level(struct irq_domain *domain, struct msi_msg *msg)
{
	struct msi_domain_info *info = info_of(domain);
	BUG_ON(!(info->flags & MSI_FLAG_LEVEL_CAPABLE) || !(info->chip->flags & IRQCHIP_SUPPORTS_LEVEL_MSI));
	(void)msg;
}

// Composes the message of one line and hands it to the device. msgs[1] is the level
// message (deassert), present only for level-capable domains.
int compose_and_write(struct irq_domain *domain, struct irq_data *d)
{
	// Both messages start as zero, because a non-zero field in msgs[1] is the only sign that a
	// level message was composed.
	struct msi_msg msgs[2] = {};
	int ret = irq_chip_compose_msi_msg(d, msgs);
	if (ret)
		return ret;
	if (msgs[1].address_lo || msgs[1].address_hi || msgs[1].data)
		msi_check_level(domain, &msgs[1]);
	if (d->chip && d->chip->irq_write_msi_msg)
		d->chip->irq_write_msi_msg(d, msgs);
	return 0;
}

int msi_domain_activate(struct irq_domain *domain, struct irq_data *d, bool reserve)
{
	(void)reserve;
	return compose_and_write(domain, d);
}

void msi_domain_deactivate(struct irq_domain *domain, struct irq_data *d)
{
	(void)domain;
	// An all-zero message overwrites the address and data that activation programmed into the
	// device.
	struct msi_msg msgs[2] = {};
	if (d->chip && d->chip->irq_write_msi_msg)
		d->chip->irq_write_msi_msg(d, msgs);
}

void msi_release_levels(struct irq_domain *domain, unsigned int virq, unsigned int nr)
{
	irq_domain_free_irqs_top(domain, virq, nr);
}

int msi_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	struct msi_domain_info *info = info_of(domain);
	struct msi_domain_ops *ops = info->ops;
	auto *ai = static_cast<msi_alloc_info_t *>(arg);
	unsigned long hwirq = ops->get_hwirq(info, ai);
	// Checked before the parent allocates, so a hwirq already in use returns with nothing to undo.
	if (irq_find_mapping(domain, hwirq) > 0)
		return -EEXIST;
	if (domain->parent) {
		int ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, arg);
		if (ret < 0)
			return ret;
	}
	// virq and hwirq advance together: a block of 4 at virq 40 and hwirq 8 pairs 43 with 11. If
	// msi_init fails at i = 2, msi_free runs for 40 and 41, then the levels of all four are
	// released.
	for (unsigned int i = 0; i < nr_irqs; i++) {
		int ret = ops->msi_init(domain, info, virq + i, hwirq + i, ai);
		if (ret < 0) {
			if (ops->msi_free)
				for (unsigned int j = 0; j < i; j++)
					ops->msi_free(domain, info, virq + j);
			msi_release_levels(domain, virq, nr_irqs);
			return ret;
		}
	}
	return 0;
}

void msi_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	struct msi_domain_info *info = info_of(domain);
	if (info->ops->msi_free)
		for (unsigned int i = 0; i < nr_irqs; i++)
			info->ops->msi_free(domain, info, virq + i);
	msi_release_levels(domain, virq, nr_irqs);
}

const struct irq_domain_ops msi_domain_ops_ = {
	.alloc = msi_domain_alloc,
	.free = msi_domain_free,
	.activate = msi_domain_activate,
	.deactivate = msi_domain_deactivate,
};

unsigned long msi_domain_ops_get_hwirq(struct msi_domain_info *info, msi_alloc_info_t *arg)
{
	(void)info;
	// The default callbacks do not choose a hwirq: msi_domain_ops_prepare zeroes it and
	// msi_domain_ops_set_desc stores only the descriptor. A domain with several descriptors needs
	// a callback that yields distinct numbers, as msi_domain_alloc rejects one already mapped.
	return arg->hwirq;
}

int msi_domain_ops_prepare(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *arg)
{
	(void)domain;
	(void)dev;
	(void)nvec;
	memset(arg, 0, sizeof(*arg));
	return 0;
}

void msi_domain_ops_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc) { arg->desc = desc; }

int msi_domain_ops_init(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
			unsigned long hwirq, msi_alloc_info_t *arg)
{
	(void)arg;
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, info->chip, info->chip_data);
	if (info->handler && info->handler_name) {
		__irq_set_handler(virq, info->handler, 0, info->handler_name);
		if (info->handler_data)
			irq_set_handler_data(virq, info->handler_data);
	}
	return 0;
}

int msi_domain_ops_check(struct irq_domain *domain, struct msi_domain_info *info, struct device *dev)
{
	(void)domain;
	(void)info;
	(void)dev;
	return 0;
}

struct msi_domain_ops msi_domain_ops_default = {
	.get_hwirq = msi_domain_ops_get_hwirq,
	.msi_init = msi_domain_ops_init,
	.msi_check = msi_domain_ops_check,
	.msi_prepare = msi_domain_ops_prepare,
	.set_desc = msi_domain_ops_set_desc,
};

// Without a table the domain takes the shared defaults; otherwise the gaps are filled in the
// caller's own table, which must therefore be writable. msi_free, msi_finish and handle_error get
// no default, so they are tested before each call.
void msi_domain_update_dom_ops(struct msi_domain_info *info)
{
	struct msi_domain_ops *ops = info->ops;
	if (!ops) {
		info->ops = &msi_domain_ops_default;
		return;
	}
	if (!ops->get_hwirq)
		ops->get_hwirq = msi_domain_ops_default.get_hwirq;
	if (!ops->msi_init)
		ops->msi_init = msi_domain_ops_default.msi_init;
	if (!ops->msi_check)
		ops->msi_check = msi_domain_ops_default.msi_check;
	if (!ops->msi_prepare)
		ops->msi_prepare = msi_domain_ops_default.msi_prepare;
	if (!ops->set_desc)
		ops->set_desc = msi_domain_ops_default.set_desc;
}

void msi_domain_update_chip_ops(struct msi_domain_info *info)
{
	struct irq_chip *chip = info->chip;
	BUG_ON(!chip || !chip->irq_mask || !chip->irq_unmask);
	if (!chip->irq_set_affinity)
		chip->irq_set_affinity = msi_domain_set_affinity;
	// A message cannot be raised again at the device: the controller below replays it where
	// the vector is routed now, not the tasklet on the CPU that took it last.
	if (!chip->irq_retrigger)
		chip->irq_retrigger = irq_chip_retrigger_hierarchy;
}

// Reservation mode leaves vectors inactive until their request: possible only where the
// device can mask each vector itself. No PCI layer asks the mask to be ignored here.
bool msi_check_reservation_mode(struct irq_domain *domain, struct msi_domain_info *info, struct device *dev)
{
	if (domain->bus_token != DOMAIN_BUS_PCI_MSI)
		return false;
	if (!(info->flags & MSI_FLAG_MUST_REACTIVATE))
		return false;
	if (list_empty(dev_to_msi_list(dev)))
		return false;
	struct msi_desc *desc = first_msi_entry(dev);
	// The first descriptor stands for the whole device: MSI-X counts as maskable, plain MSI needs
	// its mask bit.
	return desc->msi_attrib.is_msix || desc->msi_attrib.maskbit;
}

} // namespace

// The parent picks the new target first, then the message is composed again to match. Without a
// parent that can route, the result is -EINVAL and nothing is written.
int msi_domain_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_data *parent = data->parent_data;
	int ret = parent && parent->chip && parent->chip->irq_set_affinity
			  ? parent->chip->irq_set_affinity(parent, mask, force)
			  : -EINVAL;
	// IRQ_SET_MASK_OK_DONE means no rewrite is needed. Other non-negative results need one, and
	// its failure replaces the parent's result.
	if (ret >= 0 && ret != IRQ_SET_MASK_OK_DONE) {
		int wret = compose_and_write(data->domain, data);
		if (wret)
			return wret;
	}
	return ret;
}

struct irq_domain *msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
					 struct irq_domain *parent)
{
	if (info->flags & MSI_FLAG_USE_DEF_DOM_OPS)
		msi_domain_update_dom_ops(info);
	if (info->flags & MSI_FLAG_USE_DEF_CHIP_OPS)
		msi_domain_update_chip_ops(info);
	struct irq_domain *domain =
		irq_domain_create_hierarchy(parent, IRQ_DOMAIN_FLAG_MSI, 0, fwnode, &msi_domain_ops_, info);
	// A domain without a node of its own goes by its chip's name.
	if (domain && !fwnode && info->chip && info->chip->name) {
		if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
			kfree(domain->name);
		// The chip's name is only borrowed, so the flag must go or the name would later be freed
		// as the domain's own.
		domain->flags &= ~IRQ_DOMAIN_NAME_ALLOCATED;
		domain->name = info->chip->name;
	}
	return domain;
}

struct msi_domain_info *msi_get_domain_info(struct irq_domain *domain) { return info_of(domain); }

int msi_domain_prepare_irqs(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *args)
{
	struct msi_domain_info *info = info_of(domain);
	struct msi_domain_ops *ops = info->ops;
	int ret = ops->msi_check(domain, info, dev);
	if (ret == 0)
		ret = ops->msi_prepare(domain, dev, nvec, args);
	return ret;
}

// Builds interrupts for virq numbers the descriptors already carry, so it calls the domain's alloc
// directly. With virq 40 and nvec 4, descriptors at 40 to 43 are handled and others skipped. Each
// descriptor visited needs a number and exactly one vector, even outside the range.
int msi_domain_populate_irqs(struct irq_domain *domain, struct device *dev, int virq, int nvec,
			     msi_alloc_info_t *arg)
{
	struct msi_domain_info *info = info_of(domain);
	struct msi_domain_ops *ops = info->ops;
	struct msi_desc *desc;
	int ret = 0;
	for_each_msi_entry(desc, dev) {
		if (WARN_ON(!desc->irq || desc->nvec_used != 1)) {
			ret = -EINVAL;
			break;
		}
		if (!((int)desc->irq >= virq && (int)desc->irq < virq + nvec))
			continue;
		ops->set_desc(arg, desc);
		ret = domain->ops->alloc(domain, desc->irq, 1, arg);
		if (ret)
			break;
		irq_set_msi_desc_off((unsigned int)desc->irq, 0, desc);
	}
	if (ret) {
		for_each_msi_entry(desc, dev) {
			if (desc->irq && (int)desc->irq >= virq && (int)desc->irq < virq + nvec)
				irq_domain_free_irqs_common(domain, desc->irq, 1);
		}
	}
	return ret;
}

int msi_domain_alloc_irqs(struct irq_domain *domain, struct device *dev, int nvec)
{
	struct msi_domain_info *info = info_of(domain);
	struct msi_domain_ops *ops = info->ops;
	msi_alloc_info_t arg = {};
	struct msi_desc *desc;
	int ret = msi_domain_prepare_irqs(domain, dev, nvec, &arg);
	if (ret)
		return ret;
	for_each_msi_entry(desc, dev) {
		ops->set_desc(&arg, desc);
		int virq = __irq_domain_alloc_irqs(domain, -1, desc->nvec_used, -1, &arg, false,
						   desc->affinity);
		// handle_error may replace -ENOSPC with its own result, and msi_finish then receives the
		// final value.
		if (virq < 0) {
			ret = -ENOSPC;
			if (ops->handle_error)
				ret = ops->handle_error(domain, desc, ret);
			if (ops->msi_finish)
				ops->msi_finish(&arg, ret);
			return ret;
		}
		for (unsigned int i = 0; i < desc->nvec_used; i++)
			irq_set_msi_desc_off((unsigned int)virq, i, desc);
	}
	if (ops->msi_finish)
		ops->msi_finish(&arg, 0);

	bool can_reserve = msi_check_reservation_mode(domain, info, dev);
	unsigned int i;
	for_each_msi_vector(desc, i, dev) {
		struct irq_data *irq_data = irq_domain_get_irq_data(domain, i);
		// The mark is cleared before the activation below, so the levels underneath see that this
		// vector may not merely be reserved.
		if (!can_reserve) {
			irqd_clear(irq_data, IRQD_CAN_RESERVE);
			if (domain->flags & IRQ_DOMAIN_MSI_NOMASK_QUIRK)
				irqd_set(irq_data, IRQD_MSI_NOMASK_QUIRK);
		}
		if (!(info->flags & MSI_FLAG_ACTIVATE_EARLY))
			continue;
		ret = irq_domain_activate_irq(irq_data, can_reserve);
		if (ret) {
			// One failed activation gives up all the device's interrupts, including the vectors
			// activated in earlier rounds.
			msi_domain_free_irqs(domain, dev);
			return ret;
		}
	}
	// Reserved vectors are activated for real when they are requested.
	if (can_reserve && (info->flags & MSI_FLAG_ACTIVATE_EARLY)) {
		for_each_msi_vector(desc, i, dev) {
			struct irq_data *irq_data = irq_domain_get_irq_data(domain, i);
			// With the flag cleared, the later activation does its work instead of being taken as
			// done.
			irqd_clear(irq_data, IRQD_ACTIVATED);
		}
	}
	return 0;
}

// All vectors are deactivated before the first is freed, since that step needs their irq_data.
// Zeroing desc->irq makes a second call skip the descriptor, so no block is freed twice.
void msi_domain_free_irqs(struct irq_domain *domain, struct device *dev)
{
	struct msi_desc *desc;
	unsigned int i;
	for_each_msi_vector(desc, i, dev) {
		struct irq_data *irq_data = irq_domain_get_irq_data(domain, i);
		if (irq_data && irqd_is_activated(irq_data))
			irq_domain_deactivate_irq(irq_data);
	}
	for_each_msi_entry(desc, dev) {
		if (desc->irq) {
			irq_domain_free_irqs(desc->irq, desc->nvec_used);
			desc->irq = 0;
		}
	}
}
