// The virtualisation record of the interrupt controller, published once at probe.
#include <ombri/bug.h>
#include <ombri/irqchip/arm-gic-common.h>

namespace {
struct gic_kvm_info gic_kvm_info_copy;
bool gic_kvm_info_set;
} // namespace

void gic_set_kvm_info(const struct gic_kvm_info *info)
{
	if (WARN_ON(gic_kvm_info_set))
		return;
	gic_kvm_info_copy = *info;
	gic_kvm_info_set = true;
}

const struct gic_kvm_info *gic_get_kvm_info(void) { return gic_kvm_info_set ? &gic_kvm_info_copy : nullptr; }
