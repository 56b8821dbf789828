/* The GICv2-class controller: register layout of the distributor and the memory-mapped CPU
 * interface, the instance record, and the GICv2m MSI frames that sit beside it. */
#ifndef OMBRI_IRQCHIP_ARM_GIC_H
#define OMBRI_IRQCHIP_ARM_GIC_H

#include <ombri/types.h>
#include <ombri/irq.h>
#include <ombri/irqdomain.h>
#include <ombri/list.h>
#include <ombri/ioport.h>
#include <ombri/spinlock.h>

/* Distributor registers besides the ones it shares with the GICv3 (arm-gic-v3.h). */
#define GIC_DIST_TARGET 0x0800
#define GIC_DIST_SOFTINT 0x0F00

/* CPU interface. */
#define GIC_CPU_CTRL 0x0000
#define GIC_CPU_PRIMASK 0x0004
#define GIC_CPU_INTACK 0x000C
#define GIC_CPU_EOI 0x0010
#define GIC_CPU_ACTIVEPRIO 0x00D0
#define GIC_CPU_IDENT 0x00FC
#define GIC_CPU_DEACTIVATE 0x1000

#define GICC_ENABLE 0x1
#define GICC_DIS_BYPASS_MASK 0x1e0
#define GICC_CTRL_EOIMODE 0x200
#define GICC_INT_PRI_THRESHOLD 0xf0
#define GICC_IAR_INT_ID_MASK 0x3ff
#define GICC_INT_SPURIOUS 1023
#define GICC_IIDR_MASK 0xff0fff
#define GICC_IIDR_GIC400 0x2043b

#define GICD_SGI_FILTER_SELF 0x2000000

/* This build drives one GICv2 instance as root (and up to this many in all). */
#define MAX_GICV2_NR 2
#define GICV2_MAX_CPUS 8

/* GICv2m frame registers. */
#define V2M_MSI_TYPER 0x008
#define V2M_MSI_SETSPI_NS 0x040
#define V2M_MSI_IIDR 0xFCC
#define V2M_MIN_SPI 32
#define V2M_MAX_SPI 1019
#define V2M_MSI_IIDR_BRCM_NS2 0x0000013f
#define V2M_MSI_IIDR_XGENE 0x06000170
#define GICV2M_NEEDS_SPI_OFFSET 0x00000001
#define GICV2M_GRAVITON_ADDRESS_ONLY 0x00000002

struct gicv2_data {
	struct irq_chip chip;
	void *raw_dist_base;
	void *raw_cpu_base;
	u32 percpu_offset;
	/* Distributor state across a cluster power-down: one word per 16, 4, 32, 32 lines. */
	u32 saved_spi_conf[(1020 + 15) / 16];
	u32 saved_spi_target[(1020 + 3) / 4];
	u32 saved_spi_enable[(1020 + 31) / 32];
	u32 saved_spi_active[(1020 + 31) / 32];
	/* Per-CPU private-interrupt state across a CPU power-down. */
	u32 (*saved_ppi_enable)[1];
	u32 (*saved_ppi_active)[1];
	u32 (*saved_ppi_conf)[2];
	struct irq_domain *domain;
	unsigned int gic_irqs;
	/* The instance number in the chip's name ("GIC-%d"). */
	unsigned int nr;
	char name[12];
};

struct v2m_frame {
	struct list_head entry;
	struct fwnode_handle *fwnode;
	struct resource res;
	void *base;
	u32 spi_start;
	u32 nr_spis;
	u32 spi_offset;
	u32 flags;
	unsigned long *bm;
};

__BEGIN_DECLS
extern struct gicv2_data gicv2_data[MAX_GICV2_NR];
/* One CPU-interface mask per logical CPU; 0xff until the CPU has read its own. */
extern u8 gicv2_cpu_map[GICV2_MAX_CPUS];
extern bool gicv2_force_probe;

int gicv2_of_probe(struct device_node *node, struct device_node *parent);
int gicv2_init_bases(struct gicv2_data *gic, struct fwnode_handle *handle);
struct device;
/* A GIC described as a device: its registers mapped for the device's lifetime, its
 * interrupts cascaded on irq (of the parent controller); the instance in *gic. */
int gicv2_of_init_child(struct device *dev, struct gicv2_data **gic, int irq);
int gicv2_cpu_setup(struct gicv2_data *gic);
/* Split EOI/deactivate decision for the first instance's CPU interface at cpuif: true when
 * the mode is usable; *base may be replaced by a remapped (or moved) interface. */
bool gicv2_check_eoimode(const struct resource *cpuif, void **base);
void gic_v2_handle_irq(struct pt_regs *regs);
void gicv2_ipi_send_mask(const struct cpumask *mask, unsigned int irq);
void gicv2_cascade_irq(struct irq_desc *desc);
/* Clears GICC_CTLR.Enable of instance gic_nr (only 0); -EINVAL for others. */
int gicv2_cpu_if_down(unsigned int gic_nr);
/* Whether the first instance runs in split EOI/deactivate mode. */
bool gicv2_split_eoi(void);

int gicv2m_of_init(struct fwnode_handle *parent_handle, struct irq_domain *parent);
/* The frames set up and their shared domain (empty and null without frames). */
extern struct list_head v2m_frames;
extern struct irq_domain *gicv2m_domain;
__END_DECLS

#endif
