// Stacked domains: one line owns a chain of records, one per controller it passes, from
// the record embedded in the descriptor down to the root controller's.
#include "irqdomain_internal.h"

#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Keeps, for each line, a chain of irq_data records that mirrors a stack of domains joined by
// their parent pointers. Allocation builds one record per domain, lets the outermost domain's
// alloc fill them in and pass the request down through irq_domain_alloc_irqs_parent, and only then
// enters the levels in the reverse maps; freeing goes the opposite way. The record embedded in the
// descriptor stands for the outermost domain, so push and pop move contents in and out of it
// instead of replacing it. Activation runs from the root up, deactivation from the top down.
struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags, unsigned int size,
					       struct fwnode_handle *fwnode, const struct irq_domain_ops *ops,
					       void *host_data)
{
	struct irq_domain *domain = size ? irq_domain_create_linear(fwnode, size, ops, host_data)
					 : irq_domain_create_tree(fwnode, ops, host_data);
	if (domain) {
		domain->parent = parent;
		domain->flags |= flags;
	}
	return domain;
}

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	for (struct irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data)
		if (d->domain == domain)
			return d;
	return NULL;
}

int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq, unsigned long hwirq,
				  struct irq_chip *chip, void *chip_data)
{
	struct irq_data *d = irq_domain_get_irq_data(domain, virq);
	if (!d)
		return -ENOENT;
	d->hwirq = hwirq;
	// A missing chip becomes the no_irq_chip placeholder, the same object that irq_action_install
	// compares against to refuse a line nobody has set up.
	d->chip = chip ? chip : &no_irq_chip;
	d->chip_data = chip_data;
	return 0;
}

void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, unsigned long hwirq, struct irq_chip *chip,
			 void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name)
{
	(void)irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
	__irq_set_handler(virq, handler, 0, handler_name);
	irq_set_handler_data(virq, handler_data);
}

// Clears what the controller driver filled in but keeps domain and parent_data, so the chain can
// still be searched while the lower levels are being freed.
void irq_domain_reset_irq_data(struct irq_data *irq_data)
{
	irq_data->hwirq = 0;
	irq_data->chip = &no_irq_chip;
	irq_data->chip_data = NULL;
}

void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *d = irq_domain_get_irq_data(domain, virq + i);
		if (d)
			irq_domain_reset_irq_data(d);
	}
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_set_handler_data(virq + i, NULL);
		irq_set_handler(virq + i, NULL);
	}
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs,
				 void *arg)
{
	struct irq_domain *parent = domain->parent;
	if (!parent || !parent->ops || !parent->ops->alloc)
		return -ENOSYS;
	return parent->ops->alloc(parent, irq_base, nr_irqs, arg);
}

void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
	struct irq_domain *parent = domain->parent;
	// A root domain has no parent, so a free that was passed down level by level simply ends here,
	// whereas the matching alloc call reports -ENOSYS.
	if (!parent || !parent->ops || !parent->ops->free)
		return;
	// Lines whose chain no longer holds a parent record are skipped. irq_domain_pop_irq relies on
	// this: it cuts parent_data before calling free, so a callback that forwards here cannot
	// release the levels that are to stay.
	for (unsigned int i = 0; i < nr_irqs; i++)
		if (irq_domain_get_irq_data(parent, irq_base + i))
			parent->ops->free(parent, irq_base + i, 1);
}

namespace {
void free_parent_records(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *top = irq_get_irq_data(virq + i);
		if (!top)
			continue;
		// The top record is part of the descriptor and is only unlinked; the ones below it came
		// from kzalloc and are freed. A half-built chain works too, because new records are zeroed
		// and therefore end in a null parent_data.
		struct irq_data *d = top->parent_data;
		top->parent_data = NULL;
		top->domain = NULL;
		while (d) {
			struct irq_data *next = d->parent_data;
			kfree(d);
			d = next;
		}
	}
}

int alloc_parent_records(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *d = irq_get_irq_data(virq + i);
		d->domain = domain;
		// For a domain A on B on root C, the embedded record is given A, and this loop adds two
		// records, for B and then C.
		for (struct irq_domain *p = domain->parent; p; p = p->parent) {
			auto *rec = static_cast<struct irq_data *>(kzalloc(sizeof(struct irq_data), GFP_KERNEL));
			if (!rec) {
				free_parent_records(virq, i + 1);
				return -ENOMEM;
			}
			rec->irq = d->irq;
			// The levels share one common block, so a state flag set through one record is seen
			// through the others.
			rec->common = d->common;
			rec->domain = p;
			d->parent_data = rec;
			d = rec;
		}
	}
	return 0;
}

void insert_levels(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		for (struct irq_data *d = irq_get_irq_data(virq + i); d; d = d->parent_data) {
			struct irq_domain *domain = d->domain;
			domain->mapcount++;
			irq_domain_revmap_set(domain, d);
			if (!domain->name && d->chip)
				domain->name = d->chip->name;
		}
		// request_threaded_irq refuses a line while IRQ_NOREQUEST is set, so the flag goes only
		// after the line's levels are in their reverse maps.
		irq_clear_status_flags(virq + i, IRQ_NOREQUEST);
	}
}

void remove_levels(unsigned int virq)
{
	for (struct irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data) {
		d->domain->mapcount--;
		irq_domain_revmap_clear(d->domain, d->hwirq);
	}
}
} // namespace

int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
			    bool realloc, const struct irq_affinity_desc *affinity)
{
	if (!domain)
		domain = irq_get_default_host();
	if (!domain) {
		WARN(1, "domain is NULL; cannot allocate IRQ\n");
		return -EINVAL;
	}
	int virq;
	// With realloc and a base that is not negative, the caller's existing descriptors are reused.
	// The failure paths below repeat this test so that they free only descriptors allocated here.
	if (realloc && irq_base >= 0) {
		virq = irq_base;
	} else {
		virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
		if (virq < 0)
			return virq;
	}
	unsigned int first = (unsigned int)virq;
	int ret = alloc_parent_records(domain, first, nr_irqs);
	if (ret) {
		if (!(realloc && irq_base >= 0))
			irq_free_descs(first, nr_irqs);
		return ret;
	}
	{
		registry_guard g;
		ret = domain->ops && domain->ops->alloc ? domain->ops->alloc(domain, first, nr_irqs, arg) : -ENOSYS;
		if (ret >= 0) {
			// The levels are mapped after alloc has succeeded, because alloc is what gives them
			// the hwirq they are filed under.
			insert_levels(first, nr_irqs);
			return virq;
		}
	}
	free_parent_records(first, nr_irqs);
	if (!(realloc && irq_base >= 0))
		irq_free_descs(first, nr_irqs);
	return ret;
}

void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *data = irq_get_irq_data(virq);
	if (WARN(!data || !data->domain || !data->domain->ops || !data->domain->ops->free,
		 "NULL pointer, cannot free irq\n"))
		return;
	struct irq_domain *domain = data->domain;
	{
		registry_guard g;
		for (unsigned int i = 0; i < nr_irqs; i++) {
			// The order matters: new requests are refused, the handler is taken away, running
			// handlers are waited for, and only then do the reverse map entries disappear.
			irq_set_status_flags(virq + i, IRQ_NOREQUEST);
			irq_set_chip_and_handler(virq + i, NULL, NULL);
			synchronize_irq(virq + i);
			smp_mb();
			remove_levels(virq + i);
		}
		for (unsigned int i = 0; i < nr_irqs; i++)
			if (irq_domain_get_irq_data(domain, virq + i))
				domain->ops->free(domain, virq + i, 1);
	}
	// The records must outlive the free callbacks, which find their own level by walking this
	// chain.
	free_parent_records(virq, nr_irqs);
	irq_free_descs(virq, nr_irqs);
}

int irq_domain_push_irq(struct irq_domain *domain, int virq, void *arg)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)virq);
	if (!desc)
		return -EINVAL;
	if (WARN_ON(desc->action))
		return -EBUSY;
	if (domain == NULL)
		return -EINVAL;
	if (WARN_ON(!irq_domain_is_hierarchy(domain)))
		return -EINVAL;
	struct irq_data *top = &desc->irq_data;
	// The new domain has to sit directly on the line's present outermost domain, otherwise the
	// record chain would no longer match the parent chain.
	if (domain->parent != top->domain)
		return -EINVAL;
	auto *child = static_cast<struct irq_data *>(kzalloc(sizeof(struct irq_data), GFP_KERNEL));
	if (!child)
		return -ENOMEM;

	registry_guard g;
	// The old top moves into the new record; the embedded one becomes the new level.
	*child = *top;
	top->parent_data = child;
	top->domain = domain;
	top->mask = 0;
	top->hwirq = 0;
	top->chip = NULL;
	top->chip_data = NULL;
	int rv = domain->ops->alloc ? domain->ops->alloc(domain, (unsigned int)virq, 1, arg) : -ENOSYS;
	// Any nonzero result undoes the push here, while __irq_domain_alloc_irqs accepts positive
	// results from alloc.
	if (rv) {
		*top = *child;
		kfree(child);
		return rv;
	}
	if (child->hwirq >= child->domain->revmap_size)
		irq_domain_revmap_set(child->domain, child);
	domain->mapcount++;
	irq_domain_revmap_set(domain, top);
	return 0;
}

int irq_domain_pop_irq(struct irq_domain *domain, int virq)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)virq);
	if (!desc || !domain)
		return -EINVAL;
	struct irq_data *top = &desc->irq_data;
	if (WARN_ON(desc->action))
		return -EBUSY;
	struct irq_data *level = irq_domain_get_irq_data(domain, (unsigned int)virq);
	if (!level)
		return -EINVAL;
	// Only the outermost level can be popped, and the next check refuses the last one, since the
	// embedded record then has nothing to take over.
	if (WARN_ON(level != top))
		return -EINVAL;
	struct irq_data *parent = top->parent_data;
	if (WARN_ON(!parent))
		return -EINVAL;

	registry_guard g;
	top->parent_data = NULL;
	domain->mapcount--;
	irq_domain_revmap_clear(domain, top->hwirq);
	if (domain->ops->free)
		domain->ops->free(domain, (unsigned int)virq, 1);
	*top = *parent;
	if (top->hwirq >= top->domain->revmap_size)
		irq_domain_revmap_set(top->domain, top);
	kfree(parent);
	return 0;
}

namespace {
void deactivate_levels(struct irq_data *irq_data)
{
	for (struct irq_data *d = irq_data; d; d = d->parent_data)
		if (d->domain && d->domain->ops && d->domain->ops->deactivate)
			d->domain->ops->deactivate(d->domain, d);
}

int activate_levels(struct irq_data *irq_data, bool reserve)
{
	if (!irq_data || !irq_data->domain)
		return 0;
	// Parents come first, so a level is activated only once everything below it works. With top,
	// middle and root, a failure in middle deactivates root again, and top's activate is not
	// called.
	int ret = activate_levels(irq_data->parent_data, reserve);
	struct irq_domain *domain = irq_data->domain;
	if (!ret && domain->ops && domain->ops->activate) {
		ret = domain->ops->activate(domain, irq_data, reserve);
		if (ret)
			deactivate_levels(irq_data->parent_data);
	}
	return ret;
}
} // namespace

int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve)
{
	if (irqd_is_activated(irq_data))
		return 0;
	int ret = activate_levels(irq_data, reserve);
	// The flag makes repeated calls harmless and stays clear after a failure, so a later call
	// tries the whole chain again.
	if (!ret)
		irqd_set(irq_data, IRQD_ACTIVATED);
	return ret;
}

void irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	if (!irqd_is_activated(irq_data))
		return;
	deactivate_levels(irq_data);
	irqd_clear(irq_data, IRQD_ACTIVATED);
}
