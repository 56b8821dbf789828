/* A GICv3 over the host's register model, for tests that need a live interrupt controller:
 * a distributor with 256 SPIs and one redistributor (affinity 0.0.0.0), laid out in memory.
 * Include after gtest and the host headers. */
#ifndef DRIVERS_IRQCHIP_TESTS_GIC_MODEL_H
#define DRIVERS_IRQCHIP_TESTS_GIC_MODEL_H

#include <asm/arch_gicv3.h>
#include <ombri/irqchip/arm-gic-v3.h>
#include <ombri/radix-tree.h>

namespace gic_model {

alignas(65536) inline u8 dist[0x10000];
alignas(65536) inline u8 redist[0x20000];
inline struct redist_region region = {redist, 0x080a0000, false};

inline u32 &reg32(u8 *base, unsigned long off) { return *reinterpret_cast<u32 *>(base + off); }
inline u64 &reg64(u8 *base, unsigned long off) { return *reinterpret_cast<u64 *>(base + off); }

// The registers the driver reads at probe, as the controller presents them at reset.
inline void reset()
{
	radix_tree_init();
	gicv3_model_reset();
	reg32(dist, GICD_TYPER) = 8;
	reg32(dist, GICD_PIDR2) = 0x30;
	reg32(redist, GICR_PIDR2) = 0x30;
	reg64(redist, GICR_TYPER) = GICR_TYPER_LAST;
}

// Probes the driver on the model for the controller node fw; 0 or its error.
inline int boot(struct fwnode_handle *fw)
{
	return gicv3_init_bases(dist, &region, 1, 0, fw);
}

} // namespace gic_model

#endif
