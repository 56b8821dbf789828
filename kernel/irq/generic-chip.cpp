// Generic interrupt chips. The mask register is written from a cached copy, so masking one
// line never has to read back the register and can never lose another line's bit.
#include <ombri/irq_generic_chip.h>
#include <ombri/bitops.h>
#include <ombri/byteorder.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irqdesc.h>
#include <ombri/slab.h>
#include <asm/barrier.h>
#include <asm/io.h>
#include <ombri/zrm_rtb_io.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/smp_ipi.h>
#include <ombri/syscore_ops.h>
#include <ombri/zrm_rtb.h>

namespace {

// Drives simple interrupt controllers through register offsets per chip type and a bit mask per
// line. Chips are set up either over a flat range of interrupt numbers, with
// irq_alloc_generic_chip and then irq_setup_generic_chip, or for a whole domain with
// __irq_alloc_domain_generic_chips, whose lines irq_map_generic_chip later binds one at a time.
// Both ways put the chip on irq_gc_list, which the suspend, resume and shutdown callbacks walk.
// The mask, ack and eoi callbacks find their chip and type from the irq_data and work on registers
// and mask cache under gc->lock.
LIST_HEAD(irq_gc_list);
// Covers adding to and removing from irq_gc_list; one chip's registers and mask caches are under
// its own gc->lock instead.
DEFINE_RAW_SPINLOCK(gc_lock);

struct irq_chip_generic *gc_of(struct irq_data *d)
{
	return static_cast<struct irq_chip_generic *>(irq_data_get_irq_chip_data(d));
}

// The lock is taken plainly: chip operations run with the descriptor lock held and
// interrupts already off.
using gc_guard = raw_spin_lock_guard;

// Shared by both allocation paths. Only the first chip type gets the name and handler; further
// types stay zeroed from the allocation.
void irq_gc_init(struct irq_chip_generic *gc, const char *name, int num_ct, unsigned int irq_base,
		 void *reg_base, irq_flow_handler_t handler)
{
	raw_spin_lock_init(&gc->lock);
	gc->num_ct = (unsigned int)num_ct;
	gc->irq_base = irq_base;
	gc->reg_base = reg_base;
	gc->chip_types->chip.name = name;
	gc->chip_types->handler = handler;
}

// Decides where each type's mask_cache points. Without IRQ_GC_MASK_CACHE_PER_TYPE every type
// shares gc->mask_cache and the first type's mask register; with it each has its own word and
// register. The mask callbacks dereference this pointer, so it must be set before a line can be
// masked.
void irq_gc_mask_cache_init(struct irq_chip_generic *gc, enum irq_gc_flags flags)
{
	struct irq_chip_type *ct = gc->chip_types;
	u32 *mskptr = &gc->mask_cache;
	unsigned long mskreg = ct->regs.mask;
	for (unsigned int i = 0; i < gc->num_ct; i++) {
		if (flags & IRQ_GC_MASK_CACHE_PER_TYPE) {
			mskptr = &ct[i].mask_cache_priv;
			mskreg = ct[i].regs.mask;
		}
		ct[i].mask_cache = mskptr;
		// Loading from the hardware keeps bits that are already set from being lost at the first
		// cached write. Without the flag the cache keeps its present value.
		if (flags & IRQ_GC_INIT_MASK_CACHE)
			*mskptr = irq_reg_readl(gc, mskreg);
	}
}

size_t gc_size(int num_ct)
{
	return sizeof(struct irq_chip_generic) + (size_t)num_ct * sizeof(struct irq_chip_type);
}

// The line that stands for a whole chip in the system-core callbacks.
struct irq_data *irq_gc_first_data(struct irq_chip_generic *gc)
{
	// Without a domain irq_base is an interrupt number; with one it is a hardware number that has
	// to be mapped first.
	if (!gc->domain)
		return irq_get_irq_data(gc->irq_base);
	// __ffs is undefined for zero, so a chip with no mapped line must leave here.
	if (!gc->installed)
		return NULL;
	unsigned int virq = irq_find_mapping(gc->domain, gc->irq_base + __ffs(gc->installed));
	return virq ? irq_get_irq_data(virq) : NULL;
}

} // namespace

void irq_reg_writel(struct irq_chip_generic *gc, u32 val, unsigned long reg_offset)
{
	// The cast to a byte pointer makes reg_offset a count of bytes.
	void *addr = static_cast<u8 *>(gc->reg_base) + reg_offset;
	if (gc->reg_writel) {
		gc->reg_writel(val, addr);
		return;
	}
	logged_writel(val, addr);
}

u32 irq_reg_readl(struct irq_chip_generic *gc, unsigned long reg_offset)
{
	void *addr = static_cast<u8 *>(gc->reg_base) + reg_offset;
	if (gc->reg_readl)
		return gc->reg_readl(addr);
	return logged_readl(addr);
}

u32 irq_gc_readl_be(void *addr)
{
	// readl_relaxed takes the register as little-endian, so the swap yields the big-endian value:
	// 0x78563412 becomes 0x12345678.
	u32 v = swab32(readl_relaxed(addr));
	// The relaxed read has no ordering of its own; the barrier keeps later reads from overtaking
	// it.
	rmb();
	return v;
}

void irq_gc_writel_be(u32 val, void *addr)
{
	// Makes earlier memory writes visible before the register write, which the relaxed accessor
	// alone does not promise.
	wmb();
	writel_relaxed(swab32(val), addr);
}

void irq_gc_noop(struct irq_data *d) { (void)d; }

// For chips with separate enable and disable registers, where writing one bit leaves the other
// lines alone. The cache holds the enabled lines here, so a set bit means unmasked, the reverse of
// a chip masked with irq_gc_mask_set_bit.
void irq_gc_mask_disable_reg(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	gc_guard g(&gc->lock);
	irq_reg_writel(gc, d->mask, ct->regs.disable);
	*ct->mask_cache &= ~d->mask;
}

// The cache is changed first because the whole word is written: cache 0x05 with mask 0x02 writes
// 0x07.
void irq_gc_mask_set_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	gc_guard g(&gc->lock);
	*ct->mask_cache |= d->mask;
	irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
}

// Counterpart of irq_gc_mask_set_bit: cache 0x07 with mask 0x02 writes 0x05. Whether that masks or
// unmasks depends on the polarity of the chip's register.
void irq_gc_mask_clr_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	gc_guard g(&gc->lock);
	*ct->mask_cache &= ~d->mask;
	irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
}

void irq_gc_unmask_enable_reg(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	gc_guard g(&gc->lock);
	irq_reg_writel(gc, d->mask, ct->regs.enable);
	*ct->mask_cache |= d->mask;
}

void irq_gc_ack_set_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	gc_guard g(&gc->lock);
	irq_reg_writel(gc, d->mask, irq_data_get_chip_type(d)->regs.ack);
}

void irq_gc_ack_clr_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	gc_guard g(&gc->lock);
	// For registers where a zero acknowledges: mask 0x04 writes 0xfffffffb, leaving the other
	// lines' events pending.
	irq_reg_writel(gc, ~d->mask, irq_data_get_chip_type(d)->regs.ack);
}

// Disables before acknowledging, in one hold of the lock, so an event latched right after the ack
// finds the line already disabled.
void irq_gc_mask_disable_and_ack_set(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	gc_guard g(&gc->lock);
	irq_reg_writel(gc, d->mask, ct->regs.disable);
	*ct->mask_cache &= ~d->mask;
	irq_reg_writel(gc, d->mask, ct->regs.ack);
}

void irq_gc_eoi(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	gc_guard g(&gc->lock);
	irq_reg_writel(gc, d->mask, irq_data_get_chip_type(d)->regs.eoi);
}

// Only records the choice in wake_active and writes no register. Lines outside wake_enabled are
// refused.
int irq_gc_set_wake(struct irq_data *d, unsigned int on)
{
	struct irq_chip_generic *gc = gc_of(d);
	if (!(d->mask & gc->wake_enabled))
		return -EINVAL;
	gc_guard g(&gc->lock);
	if (on)
		gc->wake_active |= d->mask;
	else
		gc->wake_active &= ~d->mask;
	return 0;
}

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base,
						void *reg_base, irq_flow_handler_t handler)
{
	auto *gc = static_cast<struct irq_chip_generic *>(kzalloc(gc_size(num_ct), GFP_KERNEL));
	if (gc)
		irq_gc_init(gc, name, num_ct, irq_base, reg_base, handler);
	return gc;
}

// Bit n of msk selects interrupt irq_base + n; the other lines are left untouched.
void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
			    unsigned int set)
{
	struct irq_chip_type *ct = gc->chip_types;
	{
		gc_guard g(&gc_lock);
		list_add_tail(&gc->list, &irq_gc_list);
	}
	// Must precede the loop, since a line that has its chip can be masked through ct->mask_cache.
	irq_gc_mask_cache_init(gc, flags);
	for (unsigned int bit = 0; bit < 32; bit++) {
		if (!(msk & (1U << bit)))
			continue;
		unsigned int irq = gc->irq_base + bit;
		if (!(flags & IRQ_GC_NO_MASK)) {
			struct irq_data *d = irq_get_irq_data(irq);
			if (ct->chip.irq_calc_mask)
				ct->chip.irq_calc_mask(d);
			else
				d->mask = 1U << bit;
		}
		irq_set_chip_and_handler(irq, &ct->chip, ct->handler);
		irq_set_chip_data(irq, gc);
		irq_modify_status(irq, clr, set);
	}
	// This is the span up to the highest line, not the number of lines: msk 0x05 gives 3.
	gc->irq_cnt = msk ? (unsigned int)fls(msk) : 0;
}

// Switches a line to the first chip type that supports the wanted trigger. Chip and handler are
// two separate stores with no lock taken here, so the caller must keep the line from being handled
// meanwhile.
int irq_setup_alt_chip(struct irq_data *d, unsigned int type)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = gc->chip_types;
	for (unsigned int i = 0; i < gc->num_ct; i++, ct++) {
		if (ct->type & type) {
			d->chip = &ct->chip;
			irq_data_to_desc(d)->handle_irq = ct->handler;
			return 0;
		}
	}
	return -EINVAL;
}

void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set)
{
	{
		gc_guard g(&gc_lock);
		list_del(&gc->list);
	}
	for (unsigned int bit = 0; bit < 32; bit++) {
		if (!(msk & (1U << bit)))
			continue;
		unsigned int irq = gc->irq_base + bit;
		__irq_set_handler(irq, NULL, 0, NULL);
		// The chip is replaced before its data is cleared, because the generic callbacks
		// dereference that data.
		irq_set_chip(irq, &no_irq_chip);
		irq_set_chip_data(irq, NULL);
		irq_modify_status(irq, clr, set);
	}
}

int __irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
				     irq_flow_handler_t handler, unsigned int clr, unsigned int set,
				     enum irq_gc_flags gcflags)
{
	if (d->gc)
		return -EBUSY;
	if (irqs_per_chip <= 0)
		return -EINVAL;
	// Rounds up so a partly filled last chip still exists: 70 lines at 32 per chip give 3 chips.
	unsigned int numchips = DIV_ROUND_UP(d->revmap_size, (unsigned int)irqs_per_chip);
	if (!numchips)
		return -EINVAL;

	// One allocation holds the header, the pointer table and then the chips with their types, so
	// no chip can be freed by itself.
	size_t head = sizeof(struct irq_domain_chip_generic) + numchips * sizeof(struct irq_chip_generic *);
	size_t one = gc_size(num_ct);
	auto *dgc = static_cast<struct irq_domain_chip_generic *>(kzalloc(head + numchips * one, GFP_KERNEL));
	if (!dgc)
		return -ENOMEM;
	dgc->irqs_per_chip = (unsigned int)irqs_per_chip;
	dgc->num_chips = numchips;
	dgc->irq_flags_to_clear = clr;
	dgc->irq_flags_to_set = set;
	dgc->gc_flags = gcflags;
	d->gc = dgc;

	u8 *tmp = reinterpret_cast<u8 *>(dgc) + head;
	for (unsigned int i = 0; i < numchips; i++, tmp += one) {
		auto *gc = reinterpret_cast<struct irq_chip_generic *>(tmp);
		dgc->gc[i] = gc;
		// irq_base is a hardware number here: 0, 32, 64 for 32 lines per chip. reg_base starts as
		// NULL and must be set before any register access.
		irq_gc_init(gc, name, num_ct, i * (unsigned int)irqs_per_chip, NULL, handler);
		gc->domain = d;
		if (gcflags & IRQ_GC_BE_IO) {
			gc->reg_readl = irq_gc_readl_be;
			gc->reg_writel = irq_gc_writel_be;
		}
		raw_spin_lock_irqsave_guard g(&gc_lock);
		list_add_tail(&gc->list, &irq_gc_list);
	}
	return 0;
}

namespace {

// Writes *err only on failure, so a caller that reads it must check for NULL first.
struct irq_chip_generic *__irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq, int *err)
{
	struct irq_domain_chip_generic *dgc = d->gc;
	if (!dgc) {
		*err = -ENODEV;
		return NULL;
	}
	unsigned int idx = hw_irq / dgc->irqs_per_chip;
	if (idx >= dgc->num_chips) {
		*err = -EINVAL;
		return NULL;
	}
	return dgc->gc[idx];
}

} // namespace

struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq)
{
	int err;
	return __irq_get_domain_generic_chip(d, hw_irq, &err);
}

int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw_irq)
{
	int err = 0;
	struct irq_chip_generic *gc = __irq_get_domain_generic_chip(d, (unsigned int)hw_irq, &err);
	if (!gc)
		return err;
	struct irq_domain_chip_generic *dgc = d->gc;
	unsigned int idx = (unsigned int)hw_irq % dgc->irqs_per_chip;
	if (test_bit(idx, &gc->unused))
		return -ENOTSUPP;
	if (test_bit(idx, &gc->installed))
		return -EBUSY;

	struct irq_chip_type *ct = gc->chip_types;
	// The cache waits for the first mapped line because reading the mask register needs reg_base
	// and the offsets filled in.
	if (!gc->installed) {
		raw_spin_lock_irqsave_guard g(&gc->lock);
		irq_gc_mask_cache_init(gc, dgc->gc_flags);
	}
	// Set only after the cache is ready, since a zero installed word is what triggers that setup.
	set_bit(idx, &gc->installed);

	struct irq_data *data = irq_domain_get_irq_data(d, virq);
	if (ct->chip.irq_calc_mask)
		ct->chip.irq_calc_mask(data);
	else
		data->mask = 1U << idx;
	irq_domain_set_info(d, virq, hw_irq, &ct->chip, gc, ct->handler, NULL, NULL);
	irq_modify_status(virq, dgc->irq_flags_to_clear, dgc->irq_flags_to_set);
	return 0;
}

void irq_gc_unmap(struct irq_domain *d, unsigned int virq)
{
	struct irq_data *data = irq_domain_get_irq_data(d, virq);
	if (!data)
		return;
	unsigned int hw_irq = (unsigned int)data->hwirq;
	struct irq_chip_generic *gc = irq_get_domain_generic_chip(d, hw_irq);
	if (!gc)
		return;
	// Lets the line be mapped again. Once the last bit is gone, the next mapping sets up the mask
	// cache anew.
	clear_bit(hw_irq % d->gc->irqs_per_chip, &gc->installed);
	irq_domain_set_info(d, virq, hw_irq, &no_irq_chip, NULL, NULL, NULL, NULL);
}

const struct irq_domain_ops irq_generic_chip_ops = {
	.map = irq_map_generic_chip,
	.unmap = irq_gc_unmap,
	.xlate = irq_domain_xlate_onetwocell,
};

// Walks the list without gc_lock, as system-core suspend runs on one CPU with interrupts off. A
// chip with no mapped line skips the per-type callback but still gets its own suspend.
int irq_gc_suspend(void)
{
	struct irq_chip_generic *gc;
	list_for_each_entry(gc, &irq_gc_list, list) {
		struct irq_chip_type *ct = gc->chip_types;
		if (ct->chip.irq_suspend) {
			struct irq_data *data = irq_gc_first_data(gc);
			if (data)
				ct->chip.irq_suspend(data);
		}
		if (gc->suspend)
			gc->suspend(gc);
	}
	return 0;
}

// Reverses the order within each chip: its own resume runs before the type's callback.
void irq_gc_resume(void)
{
	struct irq_chip_generic *gc;
	list_for_each_entry(gc, &irq_gc_list, list) {
		struct irq_chip_type *ct = gc->chip_types;
		if (gc->resume)
			gc->resume(gc);
		if (ct->chip.irq_resume) {
			struct irq_data *data = irq_gc_first_data(gc);
			if (data)
				ct->chip.irq_resume(data);
		}
	}
}

void irq_gc_shutdown(void)
{
	struct irq_chip_generic *gc;
	list_for_each_entry(gc, &irq_gc_list, list) {
		struct irq_chip_type *ct = gc->chip_types;
		if (ct->chip.irq_pm_shutdown) {
			struct irq_data *data = irq_gc_first_data(gc);
			if (data)
				ct->chip.irq_pm_shutdown(data);
		}
	}
}

namespace {

struct syscore_ops irq_gc_syscore_ops = {
	.suspend = irq_gc_suspend,
	.resume = irq_gc_resume,
	.shutdown = irq_gc_shutdown,
};

} // namespace

// Generic chips save and restore their state around system sleep through the system-core
// operations, registered once the drivers' chips can exist.
int irq_gc_init_ops(void)
{
	register_syscore_ops(&irq_gc_syscore_ops);
	return 0;
}
device_initcall(irq_gc_init_ops);
