// Interrupt domains: the registry, the reverse maps, flat mappings and the specifier
// translators. Stacked domains live in irqdomain_hierarchy.cpp.
#include "../../drivers/of/of_private.h"
#undef pr_fmt
// Printing macros expand pr_fmt where they are used, so defining it after of_private.h still gives
// the messages in this file their prefix.
#define pr_fmt(fmt) "irq: " fmt

#include "irqdomain_internal.h"

#include <ombri/errno.h>
#include <ombri/kasprintf.h>
#include <ombri/memblock.h>
#include <ombri/slab.h>
#include <ombri/string.h>

LIST_HEAD(irq_domain_registry);
DEFINE_MUTEX(irq_domain_registry_mutex);

namespace {
// Stands in when a caller names no domain. NULL until irq_set_default_host is called, and again
// once that domain is removed.
struct irq_domain *irq_domain_default;
// Numbers the domains that have no usable name; the first becomes "unknown-1".
atomic_t unknown_domains;

struct fwnode_handle *irqchip_fwnode_get(struct fwnode_handle *fwnode) { return fwnode; }
} // namespace

// Only the identity matters: a domain's node is recognised by this table's address.
const struct fwnode_operations irqchip_fwnode_ops = {
	.get = irqchip_fwnode_get,
};

// Makes a firmware node for an interrupt chip that has none of its own. A name "timer" with id 3
// gives "timer-3"; other types are named after the address pa points to. The pointer pa itself is
// stored, not the address behind it.
struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa)
{
	auto *fwid = static_cast<struct irqchip_fwnode_id *>(kzalloc(sizeof(struct irqchip_fwnode_id), GFP_KERNEL));
	char *n;
	switch (type) {
	case IRQCHIP_FWNODE_NAMED:
		n = kasprintf(GFP_KERNEL, "%s", name);
		break;
	case IRQCHIP_FWNODE_NAMED_ID:
		n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
		break;
	default:
		n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
		break;
	}
	// Both allocations are tried before either is checked; kfree accepts NULL, so one test covers
	// each case.
	if (!fwid || !n) {
		kfree(fwid);
		kfree(n);
		return NULL;
	}
	fwid->type = type;
	fwid->name = n;
	fwid->pa = pa;
	fwid->fwnode.ops = &irqchip_fwnode_ops;
	return &fwid->fwnode;
}

// Domains of the unnamed type borrow this node's name string, so the node must outlive them.
void irq_domain_free_fwnode(struct fwnode_handle *fwnode)
{
	if (WARN_ON(!is_fwnode_irqchip(fwnode)))
		return;
	auto *fwid = container_of(fwnode, struct irqchip_fwnode_id, fwnode);
	kfree(fwid->name);
	kfree(fwid);
}

namespace {
// The device-tree path with '/' turned into ':', so the name can be a file name.
char *domain_name_from_node(struct device_node *np)
{
	of_internal::of_path path(np);
	char *name = kstrdup(path.str(), GFP_KERNEL);
	if (name)
		for (char *p = name; *p; p++)
			if (*p == '/')
				*p = ':';
	return name;
}

// Sets the domain's fwnode and name from the firmware node. It returns false only when copying a
// given name fails. For an unknown node type, or a device-tree name that could not be built, it
// returns true with the name unset, and __irq_domain_add then makes one up.
bool domain_name_fwnode(struct irq_domain *domain, struct fwnode_handle *fwnode)
{
	if (is_fwnode_irqchip(fwnode)) {
		auto *fwid = container_of(fwnode, struct irqchip_fwnode_id, fwnode);
		domain->fwnode = fwnode;
		switch (fwid->type) {
		case IRQCHIP_FWNODE_NAMED:
		case IRQCHIP_FWNODE_NAMED_ID:
			domain->name = kstrdup(fwid->name, GFP_KERNEL);
			if (!domain->name)
				return false;
			domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
			break;
		default:
			// Shared with the node, not copied, so IRQ_DOMAIN_NAME_ALLOCATED stays clear and
			// irq_domain_remove leaves the string alone.
			domain->name = fwid->name;
			break;
		}
	} else if (is_of_node(fwnode)) {
		char *name = domain_name_from_node(to_of_node(fwnode));
		if (name) {
			domain->name = name;
			domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
		}
		domain->fwnode = fwnode;
	}
	return true;
}
} // namespace

// Creates and registers a domain. Hardware numbers below size use the linear table, larger ones
// the radix tree, and hwirq_max is the first number refused. Returns NULL when memory runs out.
struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, int size, unsigned long hwirq_max,
				    int direct_max, const struct irq_domain_ops *ops, void *host_data)
{
	// The linear table sits directly behind the structure: with 4-byte ints, a size of 32 adds 128
	// bytes. kzalloc clears it, and 0 in a slot means unmapped.
	size_t bytes = sizeof(struct irq_domain) + sizeof(unsigned int) * (size_t)(size > 0 ? size : 0);
	auto *domain = static_cast<struct irq_domain *>(kzalloc(bytes, GFP_KERNEL));
	if (!domain)
		return NULL;
	if (!domain_name_fwnode(domain, fwnode)) {
		kfree(domain);
		return NULL;
	}
	if (!domain->name) {
		if (fwnode)
			pr_err("Invalid fwnode type for irqdomain\n");
		domain->name = kasprintf(GFP_KERNEL, "unknown-%d", atomic_inc_return(&unknown_domains));
		if (!domain->name) {
			kfree(domain);
			return NULL;
		}
		domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	}
	INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
	mutex_init(&domain->revmap_tree_mutex);
	domain->ops = ops;
	domain->host_data = host_data;
	domain->hwirq_max = hwirq_max;
	domain->revmap_size = (unsigned int)(size > 0 ? size : 0);
	domain->revmap_direct_max_irq = (unsigned int)direct_max;
	// This flag later decides whether mappings are created and disposed of through the hierarchy
	// functions or through the flat ones here.
	if (ops && ops->alloc)
		domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;

	// Registration comes last, so a search never meets a half-filled domain.
	registry_guard g;
	list_add(&domain->link, &irq_domain_registry);
	return domain;
}

// The caller must have disposed of the mappings first. The warning covers only the tree, so
// numbers left in the linear table go unnoticed.
void irq_domain_remove(struct irq_domain *domain)
{
	{
		registry_guard g;
		WARN_ON(!radix_tree_empty(&domain->revmap_tree));
		list_del(&domain->link);
		// Otherwise later calls without a domain would use freed memory.
		if (irq_domain_default == domain)
			irq_domain_default = NULL;
	}
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(domain->name);
	kfree(domain);
}

// Changes the token and appends its value to the name: "intc" with a token of value 3 becomes
// "intc-3". The early return keeps a repeated call from adding the suffix again. If memory runs
// out the token is changed all the same and the old name stays.
void irq_domain_update_bus_token(struct irq_domain *domain, enum irq_domain_bus_token bus_token)
{
	if (domain->bus_token == bus_token)
		return;
	registry_guard g;
	domain->bus_token = bus_token;
	char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, (int)bus_token);
	if (!name)
		return;
	// The new name was built from the old one, so the old one can only be freed now, and only if
	// the domain owned it.
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(domain->name);
	domain->name = name;
	domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
}

// With first_irq 0 nothing is mapped here and numbers are assigned on demand by
// irq_create_mapping. Otherwise hardware numbers 0 to size - 1 are tied to first_irq onwards.
struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size, unsigned int first_irq,
					 const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain *domain = irq_domain_add_linear(of_node, size, ops, host_data);
	if (!domain)
		return NULL;
	if (first_irq > 0) {
		// A failure is taken to mean that the descriptors exist already, so the association goes
		// ahead and checks each of them.
		if (irq_alloc_descs((int)first_irq, first_irq, size, NUMA_NO_NODE) < 0)
			pr_info("Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
		irq_domain_associate_many(domain, first_irq, 0, (int)size);
	}
	return domain;
}

// Maps a fixed block on descriptors that must already exist. The table starts at hardware number
// 0: first_hwirq 16 and size 8 give 24 slots, of which 16 to 23 are filled.
struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size, unsigned int first_irq,
					 unsigned long first_hwirq, const struct irq_domain_ops *ops,
					 void *host_data)
{
	struct irq_domain *domain = __irq_domain_add(of_node_to_fwnode(of_node), (int)(first_hwirq + size),
						     first_hwirq + size, 0, ops, host_data);
	if (domain)
		irq_domain_associate_many(domain, first_irq, first_hwirq, (int)size);
	return domain;
}

// Picks the domain for a specifier. A domain's select has the first say if there are parameters,
// then its match; without either, node and token are compared. New domains go to the head of the
// list, so among several that fit the newest wins.
struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token)
{
	struct fwnode_handle *fwnode = fwspec->fwnode;
	registry_guard g;
	struct irq_domain *h;
	list_for_each_entry(h, &irq_domain_registry, link) {
		bool rc;
		if (h->ops && h->ops->select && fwspec->param_count)
			rc = h->ops->select(h, fwspec, bus_token);
		else if (h->ops && h->ops->match)
			rc = h->ops->match(h, to_of_node(fwnode), bus_token);
		else
			rc = fwnode != NULL && h->fwnode == fwnode &&
			     (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
		if (rc)
			return h;
	}
	return NULL;
}

// True only if every MSI domain has remapping somewhere on its way up through the parents. With no
// MSI domain at all the answer is also true.
bool irq_domain_check_msi_remap(void)
{
	registry_guard g;
	struct irq_domain *h;
	list_for_each_entry(h, &irq_domain_registry, link) {
		if (!(h->flags & IRQ_DOMAIN_FLAG_MSI))
			continue;
		bool remap = false;
		for (struct irq_domain *d = h; d; d = d->parent)
			if (d->flags & IRQ_DOMAIN_FLAG_MSI_REMAP)
				remap = true;
		if (!remap)
			return false;
	}
	return true;
}

void irq_set_default_host(struct irq_domain *domain)
{
	irq_domain_default = domain;
}

struct irq_domain *irq_get_default_host(void)
{
	return irq_domain_default;
}

// Records the way back from hardware number to interrupt. The linear table stores the number,
// while the tree stores the irq_data pointer, so a tree entry has to be cleared before its
// descriptor is freed.
void irq_domain_revmap_set(struct irq_domain *domain, struct irq_data *data)
{
	if (data->hwirq < domain->revmap_size) {
		// Pairs with the acquire load in irq_find_mapping: whoever reads the number also sees the
		// irq_data fields written before it.
		__atomic_store_n(&domain->linear_revmap[data->hwirq], data->irq, __ATOMIC_RELEASE);
		return;
	}
	mutex_lock(&domain->revmap_tree_mutex);
	// A slot left by an earlier level (push and pop move records) is taken over.
	void **slot = radix_tree_lookup_slot(&domain->revmap_tree, data->hwirq);
	if (slot)
		radix_tree_replace_slot(&domain->revmap_tree, slot, data);
	else
		WARN_ON(radix_tree_insert(&domain->revmap_tree, data->hwirq, data));
	mutex_unlock(&domain->revmap_tree_mutex);
}

void irq_domain_revmap_clear(struct irq_domain *domain, unsigned long hwirq)
{
	if (hwirq < domain->revmap_size) {
		__atomic_store_n(&domain->linear_revmap[hwirq], 0U, __ATOMIC_RELEASE);
		return;
	}
	mutex_lock(&domain->revmap_tree_mutex);
	radix_tree_delete(&domain->revmap_tree, hwirq);
	mutex_unlock(&domain->revmap_tree_mutex);
}

namespace {
// Takes a flat mapping apart but keeps the descriptor; irq_dispose_mapping frees it afterwards.
// irq_data must still belong to this domain.
void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq)
{
	struct irq_data *irq_data = irq_get_irq_data(irq);
	if (WARN(!irq_data || irq_data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", irq))
		return;
	// Saved now because the field is zeroed below, before the reverse map is cleared.
	unsigned long hwirq = irq_data->hwirq;
	// The order matters: first no new requests, then no handler, then a wait for handlers still
	// running on other CPUs. Only after that may the domain's unmap release what they use.
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(irq, NULL, NULL);
	synchronize_irq(irq);
	if (domain->ops && domain->ops->unmap)
		domain->ops->unmap(domain, irq);
	smp_mb();
	irq_data->domain = NULL;
	irq_data->hwirq = 0;
	domain->mapcount--;
	irq_domain_revmap_clear(domain, hwirq);
}
} // namespace

// Ties an allocated, still unassociated descriptor to a hardware number. On an error the
// descriptor stays allocated, and freeing it is up to the caller.
int irq_domain_associate(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (int)hwirq, domain->name))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;

	{
		registry_guard g;
		// Filled in before the map callback, which may look them up through the interrupt number;
		// a failed callback has them reset.
		irq_data->hwirq = hwirq;
		irq_data->domain = domain;
		if (domain->ops && domain->ops->map) {
			int ret = domain->ops->map(domain, virq, hwirq);
			if (ret != 0) {
				// -EPERM is a refusal that a domain may give quietly; other errors are logged.
				if (ret != -EPERM)
					pr_info("%s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name,
						hwirq, virq, ret);
				irq_data->domain = NULL;
				irq_data->hwirq = 0;
				return ret;
			}
			if (!domain->name && irq_data->chip)
				domain->name = irq_data->chip->name;
		}
		domain->mapcount++;
		irq_domain_revmap_set(domain, irq_data);
	}
	// Drivers may request the line only from here on, when the chip set-up and the reverse map are
	// complete.
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

// Results are ignored on purpose of continuing: one number that fails does not stop the rest of
// the range.
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
			       int count)
{
	for (int i = 0; i < count; i++)
		(void)irq_domain_associate(domain, irq_base + (unsigned int)i, hwirq_base + (unsigned long)i);
}

// Creates a mapping in which the hardware number equals the interrupt number. Returns 0 on
// failure.
unsigned int irq_create_direct_mapping(struct irq_domain *domain)
{
	if (!domain)
		domain = irq_domain_default;
	int virq = irq_alloc_desc_from(1, NUMA_NO_NODE);
	if (virq <= 0)
		return 0;
	// irq_find_mapping tries the identity rule only below this limit. With a limit of 64, number
	// 63 is accepted and 64 is given back.
	if ((unsigned int)virq >= domain->revmap_direct_max_irq) {
		pr_err("ERROR: no free irqs available below %i maximum\n", domain->revmap_direct_max_irq);
		irq_free_desc((unsigned int)virq);
		return 0;
	}
	if (irq_domain_associate(domain, (unsigned int)virq, (unsigned long)virq)) {
		irq_free_desc((unsigned int)virq);
		return 0;
	}
	return (unsigned int)virq;
}

// A virq >= 0 asks for exactly that number. Otherwise the search starts near the hardware number,
// which tends to keep the two alike: with nr_irqs 64, hwirq 100 starts at 36, while hwirq 128
// gives 0 and is moved to 1, since 0 means no interrupt.
int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
			   const struct irq_affinity_desc *affinity)
{
	if (virq >= 0)
		return __irq_alloc_descs(virq, (unsigned int)virq, cnt, node, THIS_MODULE, affinity);
	unsigned int hint = (unsigned int)(hwirq % (unsigned long)nr_irqs);
	if (hint == 0)
		hint = 1;
	int ret = __irq_alloc_descs(-1, hint, cnt, node, THIS_MODULE, affinity);
	// Nothing was found from the hint upwards, so the lower numbers get a chance. With a hint of 1
	// the second search would be the same as the first.
	if (ret <= 0 && hint > 1)
		ret = __irq_alloc_descs(-1, 1, cnt, node, THIS_MODULE, affinity);
	return ret;
}

// Returns the existing number if the hardware interrupt is mapped already, so repeated calls
// agree. Otherwise it allocates a descriptor and associates it, freeing it again if that fails. 0
// means failure.
unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	if (!domain)
		domain = irq_domain_default;
	if (!domain) {
		WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping_affinity", hwirq);
		return 0;
	}
	unsigned int virq = irq_find_mapping(domain, hwirq);
	if (virq)
		return virq;
	int v = irq_domain_alloc_descs(-1, 1, hwirq, NUMA_NO_NODE, NULL);
	if (v <= 0)
		return 0;
	if (irq_domain_associate(domain, (unsigned int)v, hwirq)) {
		irq_free_desc((unsigned int)v);
		return 0;
	}
	return (unsigned int)v;
}

int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
			       int count)
{
	int ret = irq_alloc_descs((int)irq_base, irq_base, (unsigned int)count, NUMA_NO_NODE);
	if (ret < 0)
		return ret;
	irq_domain_associate_many(domain, irq_base, hwirq_base, count);
	return 0;
}

// Translates a hardware number, returning 0 if it is unmapped. It tries the identity rule, then
// the linear table, then the tree.
unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	if (!domain)
		domain = irq_domain_default;
	if (!domain)
		return 0;
	if (hwirq < domain->revmap_direct_max_irq) {
		struct irq_data *data = irq_get_irq_data((unsigned int)hwirq);
		// The match may sit at any level of a stacked interrupt, so the parents are checked too.
		// Without a match the search goes on below.
		for (; data; data = data->parent_data)
			if (data->domain == domain && data->hwirq == hwirq)
				return (unsigned int)hwirq;
	}
	if (hwirq < domain->revmap_size)
		return __atomic_load_n(&domain->linear_revmap[hwirq], __ATOMIC_ACQUIRE);
	// The tree holds pointers into descriptors that are freed after an RCU grace period, so the
	// number must be copied out before the read section ends.
	rcu_read_lock();
	auto *data = static_cast<struct irq_data *>(radix_tree_lookup(&domain->revmap_tree, hwirq));
	unsigned int virq = data ? data->irq : 0;
	rcu_read_unlock();
	return virq;
}

void of_phandle_args_to_fwspec(struct device_node *np, const u32 *args, unsigned int count,
			       struct irq_fwspec *fwspec)
{
	fwspec->fwnode = np ? &np->fwnode : NULL;
	fwspec->param_count = (int)count;
	// Cells beyond the size of param are dropped, which keeps the copy inside the array.
	for (unsigned int i = 0; i < count && i < IRQ_DOMAIN_IRQ_SPEC_PARAMS; i++)
		fwspec->param[i] = args[i];
}

namespace {
const char *fwspec_node_name(const struct irq_fwspec *fwspec)
{
	return is_of_node(fwspec->fwnode) ? to_of_node(fwspec->fwnode)->full_name : "<no-node>";
}

// Turns specifier cells into a hardware number and trigger type. translate is preferred over the
// older xlate form; a domain with neither takes the first cell as the number and leaves the type
// open. Nonzero means an error.
int irq_domain_translate_spec(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq,
			      unsigned int *type)
{
	if (d->ops && d->ops->translate)
		return d->ops->translate(d, fwspec, hwirq, type);
	if (d->ops && d->ops->xlate)
		return d->ops->xlate(d, to_of_node(fwspec->fwnode), fwspec->param, (unsigned int)fwspec->param_count,
				     hwirq, type);
	*hwirq = fwspec->param[0];
	*type = IRQ_TYPE_NONE;
	return 0;
}

void store_trigger(unsigned int virq, unsigned int type)
{
	struct irq_data *d = irq_get_irq_data(virq);
	// irqd_set only adds bits, so without this the old trigger type would mix with the new one.
	irqd_clear(d, IRQD_TRIGGER_MASK);
	irqd_set(d, (type & IRQ_TYPE_SENSE_MASK) | IRQD_DEFAULT_TRIGGER_SET);
}
} // namespace

// Goes from a firmware specifier to an interrupt number: find the domain, translate the cells,
// then reuse or create the mapping. Returns 0 at the first step that fails.
unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec)
{
	struct irq_domain *domain;
	if (fwspec->fwnode) {
		// A node can have several domains, so the one for wired interrupts is preferred and any
		// other is second choice.
		domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
		if (!domain)
			domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
	} else {
		domain = irq_domain_default;
	}
	if (!domain) {
		pr_warn("no irq domain found for %s !\n", fwspec_node_name(fwspec));
		return 0;
	}
	unsigned long hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	if (irq_domain_translate_spec(domain, fwspec, &hwirq, &type))
		return 0;
	if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
		type &= IRQ_TYPE_SENSE_MASK;

	unsigned int virq = irq_find_mapping(domain, hwirq);
	if (virq) {
		struct irq_data *d = irq_get_irq_data(virq);
		// An existing mapping is reused if the caller has no wish or the same one. A type not set
		// so far is filled in below; two different types are a conflict and give 0.
		if (type == IRQ_TYPE_NONE || type == irqd_get_trigger_type(d))
			return virq;
		if (irqd_get_trigger_type(d) == IRQ_TYPE_NONE) {
			store_trigger(virq, type);
			return virq;
		}
		pr_warn("type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, fwspec_node_name(fwspec));
		return 0;
	}

	if (irq_domain_is_hierarchy(domain)) {
		int v = irq_domain_alloc_irqs(domain, 1, NUMA_NO_NODE, fwspec);
		if (v <= 0)
			return 0;
		virq = (unsigned int)v;
	} else {
		virq = irq_create_mapping(domain, hwirq);
		if (!virq)
			return 0;
	}
	if (!irq_get_irq_data(virq)) {
		if (irq_domain_is_hierarchy(domain))
			irq_domain_free_irqs(virq, 1);
		else
			irq_dispose_mapping(virq);
		return 0;
	}
	store_trigger(virq, type);
	return virq;
}

unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
	struct irq_fwspec fwspec;
	of_phandle_args_to_fwspec(irq_data->np, irq_data->args, (unsigned int)irq_data->args_count, &fwspec);
	return irq_create_fwspec_mapping(&fwspec);
}

// Undoes a mapping of either kind and frees its descriptor. Number 0 and numbers without a
// descriptor are ignored, so callers may pass on a failed mapping result.
void irq_dispose_mapping(unsigned int virq)
{
	struct irq_data *irq_data = virq ? irq_get_irq_data(virq) : NULL;
	if (!irq_data)
		return;
	struct irq_domain *domain = irq_data->domain;
	if (WARN_ON(domain == NULL))
		return;
	if (irq_domain_is_hierarchy(domain)) {
		irq_domain_free_irqs(virq, 1);
	} else {
		// Must come before the descriptor is freed, since it reads the domain and hardware number
		// from it.
		irq_domain_disassociate(domain, virq);
		irq_free_desc(virq);
	}
}

// The first cell is the hardware number, the second the trigger type, cut down to the sense bits.
// Cells 37 and 4 give number 37 and type 4. Outputs are untouched on error.
int irq_domain_translate_twocell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type)
{
	(void)d;
	if (WARN_ON(fwspec->param_count < 2))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = fwspec->param[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	(void)d;
	(void)ctrlr;
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

// Wraps the cells in a fwspec so that both callback forms share one translation; the check for two
// cells is made there.
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	struct irq_fwspec fwspec;
	of_phandle_args_to_fwspec(ctrlr, intspec, intsize, &fwspec);
	return irq_domain_translate_twocell(d, &fwspec, out_hwirq, out_type);
}

// Accepts either length: the single cell 9 gives number 9 with no type, while 9 and 1 give number
// 9 with type 1.
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
				unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	(void)d;
	(void)ctrlr;
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
	return 0;
}
