/* Generic interrupt chips: controllers that are a block of 32-bit registers with one bit
 * per line, described by register offsets and served by ready-made chip operations. */
#ifndef OMBRI_IRQ_GENERIC_CHIP_H
#define OMBRI_IRQ_GENERIC_CHIP_H

#include <ombri/irq.h>
#include <ombri/irqdomain.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>

/* Each member is an offset, not an address, so one description serves any instance of the block
   whatever its reg_base. The register helpers below take such an offset as reg_offset. */
struct irq_chip_regs {
	unsigned long enable;
	unsigned long disable;
	unsigned long mask;
	unsigned long ack;
	unsigned long eoi;
	unsigned long type;
	unsigned long polarity;
};

/* Holds the irq_chip by value so that irq_data_get_chip_type can step from d->chip back to the
   registers and mask cache around it. */
struct irq_chip_type {
	struct irq_chip chip;
	struct irq_chip_regs regs;
	irq_flow_handler_t handler;
	u32 type;
	u32 mask_cache_priv;
	/* A pointer, so a type can use either its own mask_cache_priv or a word shared with other
	   types, such as mask_cache in irq_chip_generic. */
	u32 *mask_cache;
};

struct irq_chip_generic {
	raw_spinlock_t lock;
	void *reg_base;
	u32 (*reg_readl)(void *addr);
	void (*reg_writel)(u32 val, void *addr);
	void (*suspend)(struct irq_chip_generic *gc);
	void (*resume)(struct irq_chip_generic *gc);
	unsigned int irq_base;
	unsigned int irq_cnt;
	u32 mask_cache;
	u32 type_cache;
	u32 polarity_cache;
	u32 wake_enabled;
	u32 wake_active;
	unsigned int num_ct;
	void *private_;
	unsigned long installed;
	unsigned long unused;
	struct irq_domain *domain;
	struct list_head list;
	/* Flexible array of num_ct entries, so it must stay last, and an allocation has to add their
	   size: two types need sizeof(struct irq_chip_generic) plus twice sizeof(struct
	   irq_chip_type). */
	struct irq_chip_type chip_types[];
};

/* Single bits, to be combined with |: IRQ_GC_INIT_MASK_CACHE with IRQ_GC_NO_MASK is 1 | 8 = 9. */
enum irq_gc_flags {
	IRQ_GC_INIT_MASK_CACHE = 1 << 0,
	IRQ_GC_INIT_NESTED_LOCK = 1 << 1,
	IRQ_GC_MASK_CACHE_PER_TYPE = 1 << 2,
	IRQ_GC_NO_MASK = 1 << 3,
	IRQ_GC_BE_IO = 1 << 4,
};

struct irq_domain_chip_generic {
	unsigned int irqs_per_chip;
	unsigned int num_chips;
	unsigned int irq_flags_to_clear;
	unsigned int irq_flags_to_set;
	enum irq_gc_flags gc_flags;
	struct irq_chip_generic *gc[];
};

__BEGIN_DECLS
extern const struct irq_domain_ops irq_generic_chip_ops;

/* Register access of one chip: its own accessors when set, else the logged MMIO ones. */
void irq_reg_writel(struct irq_chip_generic *gc, u32 val, unsigned long reg_offset);
u32 irq_reg_readl(struct irq_chip_generic *gc, unsigned long reg_offset);
u32 irq_gc_readl_be(void *addr);
/* This and irq_gc_readl_be have the signatures of reg_writel and reg_readl, value before address,
   so they can be stored there directly. */
void irq_gc_writel_be(u32 val, void *addr);

void irq_gc_noop(struct irq_data *d);
void irq_gc_mask_disable_reg(struct irq_data *d);
void irq_gc_mask_set_bit(struct irq_data *d);
void irq_gc_mask_clr_bit(struct irq_data *d);
void irq_gc_unmask_enable_reg(struct irq_data *d);
void irq_gc_ack_set_bit(struct irq_data *d);
void irq_gc_ack_clr_bit(struct irq_data *d);
void irq_gc_mask_disable_and_ack_set(struct irq_data *d);
void irq_gc_eoi(struct irq_data *d);
int irq_gc_set_wake(struct irq_data *d, unsigned int on);

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base,
						void *reg_base, irq_flow_handler_t handler);
void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
			    unsigned int set);
int irq_setup_alt_chip(struct irq_data *d, unsigned int type);
void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set);
/* Normally reached through the macro below, whose static_assert needs irqs_per_chip to be a
   compile-time constant. A caller with a run-time count must itself keep it to 32, the width of
   the mask words. */
int __irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
				     irq_flow_handler_t handler, unsigned int clr, unsigned int set,
				     enum irq_gc_flags gcflags);
struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq);
int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw_irq);
void irq_gc_unmap(struct irq_domain *d, unsigned int virq);

/* The system-core hooks: every registered chip, in order of set-up. */
int irq_gc_suspend(void);
void irq_gc_resume(void);
void irq_gc_shutdown(void);
int irq_gc_init_ops(void);
__END_DECLS

#define irq_alloc_domain_generic_chips(d, irqs_per_chip, num_ct, name, handler, clr, set, flags) \
	({ \
		static_assert((irqs_per_chip) <= 32, "one generic chip serves at most 32 lines"); \
		__irq_alloc_domain_generic_chips(d, irqs_per_chip, num_ct, name, handler, clr, set, flags); \
	})

static inline struct irq_chip_type *irq_data_get_chip_type(struct irq_data *d)
{
	/* Valid only while d->chip points at the chip member of an irq_chip_type; for a standalone
	   irq_chip the result would point at unrelated memory. */
	return container_of(d->chip, struct irq_chip_type, chip);
}

#endif
