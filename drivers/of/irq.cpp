// Interrupts described by the tree: which controller a device's interrupt goes to, through
// any nexus maps, and what number it becomes; and the start-up of the controllers.
#include "of_private.h"

#include <ombri/errno.h>
#include <ombri/irqdomain.h>
#include <ombri/of_irq.h>
#include <ombri/slab.h>

namespace {
// One step up the interrupt tree: the named interrupt parent, else the tree parent.
struct device_node *irq_parent_step(struct device_node *np)
{
	// An explicit phandle wins over the tree position. One that names no node ends the climb;
	// there is no fallback to the tree parent.
	const __be32 *parp = static_cast<const __be32 *>(of_get_property(np, "interrupt-parent", NULL));
	if (parp)
		return of_find_node_by_phandle(be32_to_cpup(parp));
	return of_get_parent(np);
}
} // namespace

// Steps up before testing, so the child's own #interrupt-cells does not count unless its
// interrupt-parent leads back to it. NULL means the climb ran out of nodes.
struct device_node *of_irq_find_parent(struct device_node *child)
{
	struct device_node *p = child;
	do {
		p = irq_parent_step(p);
	} while (p && !of_get_property(p, "#interrupt-cells", NULL));
	return p;
}

// Walks up from out_irq->np until it meets an interrupt-controller, rewriting np and args in place
// from each map record it follows. On entry args holds host-order cells, while addr is big-endian
// and may be NULL. After a failure out_irq may describe a level partway up.
int of_irq_parse_raw(const __be32 *addr, struct of_phandle_args *out_irq)
{
	__be32 initial_match_array[MAX_PHANDLE_ARGS];
	const __be32 *match_array = initial_match_array;
	__be32 dummy_imask[MAX_PHANDLE_ARGS];
	for (__be32 &m : dummy_imask)
		m = cpu_to_be32(~0U);
	u32 intsize = 1, addrsize;

	struct device_node *ipar = out_irq->np;
	do {
		const __be32 *tmp = static_cast<const __be32 *>(of_get_property(ipar, "#interrupt-cells", NULL));
		if (tmp) {
			intsize = be32_to_cpup(tmp);
			break;
		}
		ipar = irq_parent_step(ipar);
	} while (ipar);
	if (!ipar)
		return -EINVAL;
	if ((int)intsize != out_irq->args_count)
		return -EINVAL;

	// The starting node is asked first, then its ancestors; 2 cells are assumed if none of them
	// says.
	struct device_node *old = ipar;
	const __be32 *tmp = NULL;
	do {
		tmp = static_cast<const __be32 *>(of_get_property(old, "#address-cells", NULL));
		old = of_get_parent(old);
	} while (old && !tmp);
	addrsize = tmp ? be32_to_cpup(tmp) : 2;

	if (WARN_ON(addrsize + intsize > MAX_PHANDLE_ARGS))
		return -EFAULT;
	for (u32 i = 0; i < addrsize; i++)
		initial_match_array[i] = addr ? addr[i] : 0;
	for (u32 i = 0; i < intsize; i++)
		initial_match_array[addrsize + i] = cpu_to_be32(out_irq->args[i]);

	while (ipar) {
		if (of_property_read_bool(ipar, "interrupt-controller"))
			return 0;
		// This comes after the controller test, so a device without reg can still interrupt a
		// controller directly.
		if (addrsize && !addr)
			return -EINVAL;
		int imaplen;
		const __be32 *imap = static_cast<const __be32 *>(of_get_property(ipar, "interrupt-map", &imaplen));
		if (!imap) {
			ipar = of_irq_find_parent(ipar);
			continue;
		}
		imaplen /= (int)sizeof(u32);
		const __be32 *imask = static_cast<const __be32 *>(of_get_property(ipar, "interrupt-map-mask", NULL));
		if (!imask)
			imask = dummy_imask;

		struct device_node *newpar = NULL;
		u32 newintsize = 0, newaddrsize = 0;
		bool match = false;
		// A record holds the child address and interrupt cells, the parent's phandle, then the
		// parent's address and interrupt cells. With addrsize 3 and intsize 1 the first two parts
		// take 5 cells, so at least 6 must remain.
		while (imaplen > (int)(addrsize + intsize + 1)) {
			match = true;
			// Bits clear in the mask are ignored: 0x0900 against 0x0800 under mask 0xf800 differs
			// by 0x0100, which masks to 0 and matches. The loop runs on after a mismatch so that
			// imap still ends at the phandle.
			for (u32 i = 0; i < addrsize + intsize; i++, imaplen--)
				match &= !((match_array[i] ^ *imap++) & imask[i]);
			newpar = of_find_node_by_phandle(be32_to_cpup(imap));
			imap++;
			imaplen--;
			if (!newpar)
				return -EINVAL;
			// An unavailable parent rules the record out, but its cell counts are still read
			// below, as they give the distance to the next record.
			if (!of_device_is_available(newpar))
				match = false;
			tmp = static_cast<const __be32 *>(of_get_property(newpar, "#interrupt-cells", NULL));
			if (!tmp)
				return -EINVAL;
			newintsize = be32_to_cpup(tmp);
			tmp = static_cast<const __be32 *>(of_get_property(newpar, "#address-cells", NULL));
			newaddrsize = tmp ? be32_to_cpup(tmp) : 0;
			if (WARN_ON(newaddrsize + newintsize > MAX_PHANDLE_ARGS))
				return -EFAULT;
			if (imaplen < (int)(newaddrsize + newintsize))
				return -EFAULT;
			if (match)
				break;
			imap += newaddrsize + newintsize;
			imaplen -= (int)(newaddrsize + newintsize);
		}
		if (!match)
			return -EINVAL;
		// The parent's record becomes the key for the next level.
		match_array = imap;
		for (u32 i = 0; i < newintsize; i++)
			out_irq->args[i] = be32_to_cpup(imap + newaddrsize + i);
		out_irq->args_count = (int)newintsize;
		intsize = newintsize;
		addrsize = newaddrsize;
		out_irq->np = newpar;
		ipar = newpar;
		addr = match_array;
	}
	return -ENOENT;
}

// Tries interrupts-extended first, where each entry names its own parent. Any failure there falls
// back to interrupts, whose parent is found by climbing.
int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq)
{
	const __be32 *addr = static_cast<const __be32 *>(of_get_property(device, "reg", NULL));
	int res = of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", index, out_irq);
	if (!res)
		return of_irq_parse_raw(addr, out_irq);

	struct device_node *p = of_irq_find_parent(device);
	if (!p)
		return -EINVAL;
	u32 intsize;
	if (of_property_read_u32(p, "#interrupt-cells", &intsize))
		return -EINVAL;
	if (intsize > MAX_PHANDLE_ARGS)
		return -EINVAL;
	out_irq->np = p;
	out_irq->args_count = (int)intsize;
	for (u32 i = 0; i < intsize; i++) {
		// Entries are packed intsize cells apiece: index 2 with 3 cells each reads cells 6, 7 and
		// 8.
		res = of_property_read_u32_index(device, "interrupts", (u32)index * intsize + i, out_irq->args + i);
		if (res)
			return res;
	}
	return of_irq_parse_raw(addr, out_irq);
}

// Every parse failure becomes 0; of_irq_get keeps the error code.
unsigned int irq_of_parse_and_map(struct device_node *dev, int index)
{
	struct of_phandle_args oirq;
	if (of_irq_parse_one(dev, index, &oirq))
		return 0;
	return irq_create_of_mapping(&oirq);
}

int of_irq_get(struct device_node *dev, int index)
{
	struct of_phandle_args oirq;
	int rc = of_irq_parse_one(dev, index, &oirq);
	if (rc)
		return rc;
	// The controller may not have registered its domain yet, so the caller is told to try again
	// later.
	if (!irq_find_host(oirq.np))
		return -EPROBE_DEFER;
	return (int)irq_create_of_mapping(&oirq);
}

int of_irq_get_byname(struct device_node *dev, const char *name)
{
	if (!name)
		return -EINVAL;
	int index = of_property_match_string(dev, "interrupt-names", name);
	if (index < 0)
		return index;
	return of_irq_get(dev, index);
}

// Counts up to the first index that fails to parse, so entries after a bad one are not counted.
// Nothing is mapped.
int of_irq_count(struct device_node *dev)
{
	struct of_phandle_args irq;
	int nr = 0;
	while (of_irq_parse_one(dev, nr, &irq) == 0)
		nr++;
	return nr;
}

// r is written only for a nonzero interrupt number; on 0 or an error it keeps its old contents.
int of_irq_to_resource(struct device_node *dev, int index, struct resource *r)
{
	int irq = of_irq_get(dev, index);
	if (irq < 0)
		return irq;
	if (r && irq) {
		const char *name = NULL;
		memset(r, 0, sizeof(*r));
		of_property_read_string_index(dev, "interrupt-names", index, &name);
		r->start = r->end = (resource_size_t)irq;
		struct irq_data *d = irq_get_irq_data((unsigned int)irq);
		unsigned int type = d ? irqd_get_trigger_type(d) : 0;
		r->flags = IORESOURCE_IRQ | type;
		r->name = name ? name : (dev ? dev->full_name : "<no-node>");
		if (type == IRQ_TYPE_NONE) {
			struct of_phandle_args oirq;
			if (!of_irq_parse_one(dev, index, &oirq) && of_device_is_compatible(oirq.np, "arm,gic-v3"))
				pr_err("IRQ TYPE should not be NONE for %s\n", dev ? dev->full_name : "<no-node>");
		}
	}
	return irq;
}

// Returns how many leading entries were filled, stopping at the first error or 0.
int of_irq_to_resource_table(struct device_node *dev, struct resource *res, int nr_irqs)
{
	int i;
	for (i = 0; i < nr_irqs; i++, res++)
		if (of_irq_to_resource(dev, i, res) <= 0)
			break;
	return i;
}

namespace {
struct of_intc_entry {
	struct list_head list;
	of_irq_init_cb_t irq_init_cb;
	struct device_node *dev;
	struct device_node *interrupt_parent;
};
} // namespace

// Starts controllers parents first. Matching nodes are queued on intc_desc_list; each pass starts
// those whose parent is the current one, beginning with NULL, and moves them to intc_parent_list
// to serve as later parents. For A, B under A and C under B, the passes use NULL, A and B.
void of_irq_init(const struct of_device_id *matches)
{
	LIST_HEAD(intc_desc_list);
	LIST_HEAD(intc_parent_list);
	struct of_intc_entry *desc, *temp_desc;
	const struct of_device_id *match;

	for (struct device_node *np = of_find_matching_node_and_match(NULL, matches, &match); np;
	     np = of_find_matching_node_and_match(np, matches, &match)) {
		if (!of_property_read_bool(np, "interrupt-controller") || !of_device_is_available(np))
			continue;
		if (WARN(!match->data, "of_irq_init: no init function for %s\n", match->compatible))
			continue;
		desc = static_cast<struct of_intc_entry *>(kzalloc(sizeof(*desc), GFP_KERNEL));
		if (!desc)
			goto err;
		desc->irq_init_cb = (of_irq_init_cb_t)match->data;
		desc->dev = np;
		desc->interrupt_parent = of_irq_find_parent(np);
		// A controller that is its own interrupt parent counts as a root; otherwise no pass would
		// ever reach it.
		if (desc->interrupt_parent == np)
			desc->interrupt_parent = NULL;
		list_add_tail(&desc->list, &intc_desc_list);
	}

	{
		struct device_node *parent = NULL;
		while (!list_empty(&intc_desc_list)) {
			list_for_each_entry_safe(desc, temp_desc, &intc_desc_list, list) {
				if (desc->interrupt_parent != parent)
					continue;
				list_del(&desc->list);
				// Set before the callback runs and taken back if it fails. A failed controller
				// never joins intc_parent_list, so the controllers below it are not started.
				of_node_set_flag(desc->dev, OF_POPULATED);
				int ret = desc->irq_init_cb(desc->dev, desc->interrupt_parent);
				if (ret) {
					of_node_clear_flag(desc->dev, OF_POPULATED);
					kfree(desc);
					continue;
				}
				list_add_tail(&desc->list, &intc_parent_list);
			}
			desc = list_first_entry_or_null(&intc_parent_list, struct of_intc_entry, list);
			if (!desc) {
				pr_err("of_irq_init: children remain, but no parents\n");
				break;
			}
			list_del(&desc->list);
			parent = desc->dev;
			kfree(desc);
		}
	}

	list_for_each_entry_safe(desc, temp_desc, &intc_parent_list, list) {
		list_del(&desc->list);
		kfree(desc);
	}
// A failed allocation jumps here before any controller has started. The normal path falls through,
// freeing entries whose parent never came up.
err:
	list_for_each_entry_safe(desc, temp_desc, &intc_desc_list, list) {
		list_del(&desc->list);
		kfree(desc);
	}
}
