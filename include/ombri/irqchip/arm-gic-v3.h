/* The GICv3 controller: register layout of the distributor and redistributors, and the
 * controller record the interrupt-translation layer shares. */
#ifndef OMBRI_IRQCHIP_ARM_GIC_V3_H
#define OMBRI_IRQCHIP_ARM_GIC_V3_H

#include <ombri/types.h>
#include <ombri/smp.h>
#include <ombri/irqdomain.h>

#define GICD_CTLR 0x0000
#define GICD_TYPER 0x0004
#define GICD_IIDR 0x0008
#define GICD_SETSPI_NSR 0x0040
#define GICD_CLRSPI_NSR 0x0048
#define GICD_IGROUPR 0x0080
/* One bit per INTID in 32-bit words: INTID 40 is bit 8 of the word at 0x104. IPRIORITYR uses a
   byte and ICFGR two bits per INTID. */
#define GICD_ISENABLER 0x0100
#define GICD_ICENABLER 0x0180
#define GICD_ISPENDR 0x0200
#define GICD_ICPENDR 0x0280
#define GICD_ISACTIVER 0x0300
#define GICD_ICACTIVER 0x0380
#define GICD_IPRIORITYR 0x0400
#define GICD_ICFGR 0x0C00
/* The nE arrays serve the extended SPIs and count from INTID 4096, so 4096 itself is bit 0 of the
   first word. */
#define GICD_IGROUPRnE 0x1000
#define GICD_ISENABLERnE 0x1200
#define GICD_ICENABLERnE 0x1400
#define GICD_ISPENDRnE 0x1600
#define GICD_ICPENDRnE 0x1800
#define GICD_ISACTIVERnE 0x1A00
#define GICD_ICACTIVERnE 0x1C00
#define GICD_IPRIORITYRnE 0x2000
#define GICD_ICFGRnE 0x3000
/* A 64-bit register per INTID, indexed by the full number: SPI 32, the first one routed, is at
   0x6000 + 8 * 32 = 0x6100. */
#define GICD_IROUTER 0x6000
#define GICD_IROUTERnE 0x8000
#define GICD_PIDR2 0xFFE8

/* Reads 1 while earlier writes, such as an interrupt disable, are still taking effect; poll it to
   0 before relying on them. */
#define GICD_CTLR_RWP (1U << 31)
#define GICD_CTLR_DS (1U << 6)
#define GICD_CTLR_ARE_NS (1U << 4)
#define GICD_CTLR_ENABLE_G1A (1U << 1)
#define GICD_CTLR_ENABLE_G1 (1U << 0)

/* N stands for 32 * (N + 1) INTIDs: 3 gives 128. The top value, 31, gives 1024, of which 1020 to
   1023 are special and not SPIs. */
#define GICD_TYPER_ITLINES(t) ((t) & 0x1f)
#define GICD_TYPER_ESPI (1U << 8)
#define GICD_TYPER_MBIS (1U << 16)
#define GICD_TYPER_LPIS (1U << 17)
#define GICD_TYPER_RSS (1U << 26)
#define GICD_TYPER_ESPI_RANGE(t) ((t) >> 27)

#define GIC_PIDR2_ARCH(v) (((v) >> 4) & 0xf)

#define GICR_CTLR 0x0000
#define GICR_TYPER 0x0008
#define GICR_WAKER 0x0014
#define GICR_PIDR2 GICD_PIDR2
#define GICR_CTLR_RWP (1U << 3)
#define GICR_TYPER_VLPIS (1ULL << 1)
#define GICR_TYPER_DirectLPI (1ULL << 3)
#define GICR_TYPER_LAST (1ULL << 4)
/* 0, 1 or 2, for 16, 48 or 80 PPIs: 16 plus 32 extended ones per step. */
#define GICR_TYPER_PPInum(t) (((t) >> 27) & 0x1f)
#define GICR_WAKER_ProcessorSleep (1U << 1)
/* To wake a redistributor, clear ProcessorSleep and then wait for this bit to clear before using
   the CPU interface. */
#define GICR_WAKER_ChildrenAsleep (1U << 2)
#define SZ_64K 0x10000UL
/* SGI and PPI registers are in the redistributor's second frame at the distributor's offsets: the
   enable word is at rd_base + 0x10000 + GICD_ISENABLER. */
#define GICR_SGI_OFFSET SZ_64K

/* With this set, the end-of-interrupt write only drops the running priority, and deactivation
   needs a separate write. */
#define ICC_CTLR_EL1_EOImode_drop (1ULL << 1)
#define ICC_CTLR_EL1_PRI_BITS(c) ((((c) >> 8) & 7) + 1)
#define ICC_CTLR_EL1_RSS (1ULL << 18)
#define ICC_CTLR_EL1_ExtRange (1ULL << 19)
#define ICC_SRE_EL1_SRE 1ULL
#define ICC_IAR1_EL1_SPURIOUS 1020

/* The affinity fields of an MPIDR: Aff3 and Aff2..Aff0. */
#define GIC_MPIDR_HWID_MASK 0xff00ffffffULL
#define GICD_INT_DEF_PRI 0xa0
/* The default priority in all four bytes, because one 32-bit priority register covers four INTIDs. */
#define GICD_INT_DEF_PRI_X4 0xa0a0a0a0U
#define GIC_IRQ_TYPE_LPI 0xa110c8ed
#define GIC_IRQ_TYPE_PARTITION (GIC_IRQ_TYPE_LPI + 1)

/* INTID classes: SGI 0-15, PPI 16-31, SPI 32-1019, EPPI 1056-1119, ESPI 4096-5119, LPI from 8192.
   The extended ranges are not contiguous with the basic ones, so register indexes must be computed
   per range. */
enum gicv3_intid_range {
	SGI_RANGE,
	PPI_RANGE,
	SPI_RANGE,
	EPPI_RANGE,
	ESPI_RANGE,
	LPI_RANGE,
	__INVALID_RANGE__
};

struct redist_region {
	void *redist_base;
	phys_addr_t phys_base;
	bool single_redist;
};

struct rdists {
	/* Each CPU has its own redistributor and LPI pending table, while the property table below is
	   a single one for all of them. */
	struct {
		void *rd_base;
		void *pend_page;
		phys_addr_t phys_base;
		bool lpi_enabled;
	} rdist[NR_CPUS];
	phys_addr_t prop_table_pa;
	void *prop_table_va;
	u64 flags;
	u32 gicd_typer;
	bool has_vlpis;
	bool has_direct_lpi;
};

struct partition_desc;

struct gicv3_data {
	struct fwnode_handle *fwnode;
	void *dist_base;
	struct redist_region *redist_regions;
	u32 nr_redist_regions;
	u64 redist_stride;
	u64 flags;
	struct rdists rdists;
	struct irq_domain *domain;
	unsigned int ppi_nr;
	struct partition_desc **ppi_descs;
	bool has_rss;
};

/* Keeps GICR_WAKER untouched: firmware owns the redistributor's power state. */
#define FLAGS_WORKAROUND_GICR_WAKER_MSM8996 (1ULL << 0)

__BEGIN_DECLS
extern struct gicv3_data gicv3_data;
extern int zrm_show_resume_irq_debug_mask;
int gicv3_init_bases(void *dist_base, struct redist_region *rdist_regs, u32 nr_redist_regions, u64 redist_stride,
		     struct fwnode_handle *handle);
int gicv3_of_probe(struct device_node *node, struct device_node *parent);
void gicv3_populate_ppi_partitions(struct device_node *gic_node);
void gic_v3_handle_irq(struct pt_regs *regs);
void gic_ipi_send_mask(const struct cpumask *mask, unsigned int irq);
void gicv3_cpu_setup(void);
void gic_show_resume_irq(void);
/* Shared with the GICv2 driver. */
int gic_common_configure_trigger(unsigned int irq, unsigned int type, void *base, void (*sync_access)(void));
void gic_common_dist_defaults(void *base, unsigned int gic_irqs, void (*sync_access)(void));
void gic_common_cpu_defaults(void *dist_base, void (*sync_access)(void));
__END_DECLS

#endif
