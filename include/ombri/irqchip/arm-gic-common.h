/* What a GIC driver publishes for a hypervisor's use: the controller's kind, its virtual CPU
 * interface and control frames, the maintenance interrupt, and whether GICv4 is usable.
 * Nothing in this kernel consumes it yet; the record is kept for the one that will. */
#ifndef OMBRI_IRQCHIP_ARM_GIC_COMMON_H
#define OMBRI_IRQCHIP_ARM_GIC_COMMON_H

#include <ombri/types.h>
#include <ombri/ioport.h>

enum gic_type {
	GIC_V2,
	GIC_V3,
};

struct gic_kvm_info {
	enum gic_type type;
	struct resource vcpu;
	unsigned int maint_irq;
	struct resource vctrl;
	bool has_v4;
};

__BEGIN_DECLS
/* Keeps a copy of info; only the first controller's is kept. */
void gic_set_kvm_info(const struct gic_kvm_info *info);
/* The published record, or NULL when no controller published one. */
const struct gic_kvm_info *gic_get_kvm_info(void);
__END_DECLS

#endif
