/* The GICv3 interrupt translation service: its registers and commands, and the records the
 * ITS layer keeps for each ITS, each device that sends MSIs through one, and the LPIs. */
#ifndef OMBRI_IRQCHIP_ARM_GIC_V3_ITS_H
#define OMBRI_IRQCHIP_ARM_GIC_V3_ITS_H

#include <ombri/types.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/spinlock.h>
#include <ombri/irqchip/arm-gic-v3.h>

#define GITS_CTLR 0x0000
#define GITS_IIDR 0x0004
#define GITS_TYPER 0x0008
#define GITS_CBASER 0x0080
#define GITS_CWRITER 0x0088
#define GITS_CREADR 0x0090
/* First of eight 64-bit registers: number n is at 0x100 + 8 * n, so the last is at 0x138. */
#define GITS_BASER 0x0100
#define GITS_PIDR2 GICR_PIDR2
/* Lies in the second 64 KiB frame of the ITS (0x10000 + 0x40). Devices write their EventID here to
   raise an MSI, so its physical address is what they are given. */
#define GITS_TRANSLATER 0x10040

#define GITS_CTLR_ENABLE (1U << 0)
#define GITS_CTLR_ImDe (1U << 1)
#define GITS_CTLR_ITS_NUMBER_SHIFT 4
#define GITS_CTLR_ITS_NUMBER (0xfU << GITS_CTLR_ITS_NUMBER_SHIFT)
/* Read-only status: after GITS_CTLR_ENABLE is cleared, wait for this bit to read 1 before changing
   the table or command queue registers. */
#define GITS_CTLR_QUIESCENT (1U << 31)

#define GITS_TYPER_PLPIS (1ULL << 0)
#define GITS_TYPER_VLPIS (1ULL << 1)
/* The field holds the size less one, so 7 means 8 bytes per translation entry. */
#define GITS_TYPER_ITT_ENTRY_SIZE(t) ((((t) >> 4) & 0xf) + 1)
/* Also stored less one: a field of 15 means 16 DeviceID bits, or 65536 possible devices. */
#define GITS_TYPER_DEVBITS(t) ((((t) >> 13) & 0x1f) + 1)
#define GITS_TYPER_PTA (1ULL << 19)
#define GITS_TYPER_HCC(t) (((t) >> 24) & 0xff)
#define GITS_TYPER_VMOVP (1ULL << 37)

#define GITS_CBASER_VALID (1ULL << 63)

#define GITS_BASER_NR_REGS 8
#define GITS_BASER_VALID (1ULL << 63)
/* Selects a two-level table, whose first level holds pointers to pages of entries, so a sparse
   DeviceID space needs no full flat table. */
#define GITS_BASER_INDIRECT (1ULL << 62)
#define GITS_BASER_INNER_CACHEABILITY_SHIFT 59
#define GITS_BASER_INNER_CACHEABILITY_MASK (7ULL << GITS_BASER_INNER_CACHEABILITY_SHIFT)
#define GITS_BASER_TYPE_SHIFT 56
#define GITS_BASER_TYPE(r) (((r) >> GITS_BASER_TYPE_SHIFT) & 7)
#define GITS_BASER_ENTRY_SIZE_SHIFT 48
#define GITS_BASER_ENTRY_SIZE(r) ((((r) >> GITS_BASER_ENTRY_SIZE_SHIFT) & 0x1f) + 1)
#define GITS_BASER_SHAREABILITY_SHIFT 10
#define GITS_BASER_SHAREABILITY_MASK (3ULL << GITS_BASER_SHAREABILITY_SHIFT)
#define GITS_BASER_PAGE_SIZE_SHIFT 8
#define GITS_BASER_PAGE_SIZE_4K (0ULL << GITS_BASER_PAGE_SIZE_SHIFT)
#define GITS_BASER_PAGE_SIZE_16K (1ULL << GITS_BASER_PAGE_SIZE_SHIFT)
#define GITS_BASER_PAGE_SIZE_64K (2ULL << GITS_BASER_PAGE_SIZE_SHIFT)
#define GITS_BASER_PAGE_SIZE_MASK (3ULL << GITS_BASER_PAGE_SIZE_SHIFT)
/* The register's size field is 8 bits and holds the page count less one. With 64 KiB pages the
   limit is 256 * 64 KiB = 16 MiB per table. */
#define GITS_BASER_PAGES_MAX 256
#define GITS_BASER_TYPE_NONE 0
#define GITS_BASER_TYPE_DEVICE 1
#define GITS_BASER_TYPE_VCPU 2
#define GITS_BASER_TYPE_COLLECTION 4

/* Memory attributes, shared by the table registers of the ITS and the redistributors. */
#define GIC_BASER_CACHE_nC 1ULL
#define GIC_BASER_CACHE_RaWb 3ULL
#define GIC_BASER_CACHE_RaWaWb 7ULL
#define GIC_BASER_SHARE_NONE 0ULL
#define GIC_BASER_SHARE_INNER 1ULL
#define GITS_BASER_InnerShareable (GIC_BASER_SHARE_INNER << GITS_BASER_SHAREABILITY_SHIFT)
#define GITS_BASER_RaWaWb (GIC_BASER_CACHE_RaWaWb << GITS_BASER_INNER_CACHEABILITY_SHIFT)
#define GITS_BASER_nC (GIC_BASER_CACHE_nC << GITS_BASER_INNER_CACHEABILITY_SHIFT)
/* The command queue register keeps shareability at bit 10 and inner cacheability at bit 59, as
   GITS_BASER does, so the values and masks can be shared. */
#define GITS_CBASER_InnerShareable GITS_BASER_InnerShareable
#define GITS_CBASER_RaWaWb GITS_BASER_RaWaWb
#define GITS_CBASER_nC GITS_BASER_nC
#define GITS_CBASER_SHAREABILITY_MASK GITS_BASER_SHAREABILITY_MASK
#define GITS_CBASER_INNER_CACHEABILITY_MASK GITS_BASER_INNER_CACHEABILITY_MASK

/* Redistributor LPI registers. */
#define GICR_SETLPIR 0x0040
#define GICR_CLRLPIR 0x0048
#define GICR_PROPBASER 0x0070
#define GICR_PENDBASER 0x0078
#define GICR_INVLPIR 0x00A0
#define GICR_SYNCR 0x00C0
#define GICR_CTLR_ENABLE_LPIS (1U << 0)
#define GICR_TYPER_PLPIS (1ULL << 0)
#define GICR_TYPER_CPU_NUMBER(t) (((t) >> 8) & 0xffff)
#define GICR_PROPBASER_SHAREABILITY_MASK (3ULL << 10)
#define GICR_PROPBASER_InnerShareable (1ULL << 10)
/* Cacheability sits at bit 7 here, not at bit 59 as in the ITS registers, so the GITS_ masks and
   values must not be used on the redistributor ones. */
#define GICR_PROPBASER_CACHEABILITY_MASK (7ULL << 7)
#define GICR_PROPBASER_RaWaWb (7ULL << 7)
#define GICR_PROPBASER_nC (1ULL << 7)
#define GICR_PENDBASER_SHAREABILITY_MASK GICR_PROPBASER_SHAREABILITY_MASK
#define GICR_PENDBASER_InnerShareable GICR_PROPBASER_InnerShareable
#define GICR_PENDBASER_CACHEABILITY_MASK GICR_PROPBASER_CACHEABILITY_MASK
#define GICR_PENDBASER_RaWaWb GICR_PROPBASER_RaWaWb
#define GICR_PENDBASER_nC GICR_PROPBASER_nC
/* Tells the redistributor that the pending table is all zeros, so the memory must be cleared, and
   the clearing made visible to it, before this is written. */
#define GICR_PENDBASER_PTZ (1ULL << 62)
#define GICD_TYPER_ID_BITS(t) ((((t) >> 19) & 0x1f) + 1)
/* Yields an exponent, not a count: a field of 9 gives 10, meaning 1024 LPIs. A field of 0 means
   that the number follows from GICD_TYPER_ID_BITS instead. */
#define GICD_TYPER_NUM_LPIS(t) ((((t) >> 11) & 0x1f) + 1)

/* The VLPI frame of a redistributor. */
#define GICR_VLPI_OFFSET 0x20000
#define GICR_VPROPBASER 0x0070
#define GICR_VPENDBASER 0x0078
#define GICR_VPENDBASER_Valid (1ULL << 63)
#define GICR_VPENDBASER_IDAI (1ULL << 62)
#define GICR_VPENDBASER_PendingLast (1ULL << 61)
/* Set while the redistributor is still writing back the vPE's state. After clearing Valid, wait
   for this to clear before trusting IDAI or PendingLast. */
#define GICR_VPENDBASER_Dirty (1ULL << 60)

/* LPI property bytes. */
#define LPI_PROP_GROUP1 (1U << 1)
#define LPI_PROP_ENABLED (1U << 0)
#define LPI_PROP_DEFAULT_PRIO GICD_INT_DEF_PRI
/* Priority and group without the enable bit, so a new LPI starts masked: 0xa0 | 0x02 = 0xa2, and
   0xa3 once LPI_PROP_ENABLED is added. */
#define LPI_PROP_DEFAULT (LPI_PROP_DEFAULT_PRIO | LPI_PROP_GROUP1)
/* The property table starts at this INTID: the byte of LPI 8195 is at index 3. Pending tables are
   indexed by the full INTID instead. */
#define LPI_BASE_INTID 8192
#define LPI_NRBITS_MAX 16
/* One bit per INTID, rounded up to 64 KiB, the alignment GICR_PENDBASER demands. For 16 bits,
   65536 / 8 = 8192 bytes becomes 65536. */
#define LPI_PENDBASE_SZ(bits) (((1UL << (bits)) / 8 + 0xffffUL) & ~0xffffUL)

/* Commands. */
#define GITS_CMD_MAPD 0x08
#define GITS_CMD_MAPC 0x09
#define GITS_CMD_MAPTI 0x0a
#define GITS_CMD_MAPI 0x0b
#define GITS_CMD_MOVI 0x01
#define GITS_CMD_DISCARD 0x0f
#define GITS_CMD_INV 0x0c
#define GITS_CMD_MOVALL 0x0e
#define GITS_CMD_INVALL 0x0d
#define GITS_CMD_INT 0x03
#define GITS_CMD_CLEAR 0x04
#define GITS_CMD_SYNC 0x05
#define GITS_CMD_VMAPP 0x29
#define GITS_CMD_VMAPTI 0x2a
#define GITS_CMD_VMOVI 0x21
#define GITS_CMD_VMOVP 0x22
#define GITS_CMD_VSYNC 0x25
#define GITS_CMD_VINVALL 0x2d

#define ITS_CMD_QUEUE_SZ 0x10000UL
#define ITS_CMD_SIZE 32
/* 0x10000 / 32 = 2048 slots. Equal read and write offsets mean an empty queue, so at most 2047
   commands can wait at once. */
#define ITS_CMD_QUEUE_NR_ENTRIES (ITS_CMD_QUEUE_SZ / ITS_CMD_SIZE)
/* MAPD passes the translation table's address without its low 8 bits, so a less aligned table
   could not be expressed. */
#define ITS_ITT_ALIGN 256
#define ITS_MAX_POLLS 1000000

/* ITS flags. */
#define ITS_FLAGS_CMDQ_NEEDS_FLUSHING (1ULL << 0)
#define ITS_FLAGS_WORKAROUND_CAVIUM_22375 (1ULL << 1)
#define ITS_FLAGS_WORKAROUND_CAVIUM_23144 (1ULL << 2)
#define ITS_FLAGS_SAVE_SUSPEND_STATE (1ULL << 3)

/* The redistributors' table flags (rdists.flags). */
#define RDIST_FLAGS_PROPBASE_NEEDS_FLUSHING (1ULL << 0)
#define RDIST_FLAGS_RD_TABLES_PREALLOCATED (1ULL << 1)

/* One command: four little-endian 64-bit words. */
struct its_cmd_block {
	u64 raw_cmd[4];
};
/* The queue is indexed as an array of these blocks, so another size would put each command after
   the first where the ITS does not look for it. */
static_assert(sizeof(struct its_cmd_block) == ITS_CMD_SIZE, "ITS command size");

struct its_collection {
	/* What the ITS expects as a target depends on GITS_TYPER_PTA: the redistributor's physical
	   address when set, its processor number otherwise. */
	u64 target_address;
	u16 col_id;
};

struct its_baser {
	void *base;
	u64 val;
	u32 order;
	u32 psz;
};

/* Only pointers to these types are used before their definitions, so this header needs no
   arm-gic-v4.h. */
struct its_device;
struct its_vm;
struct its_vpe;
struct its_vlpi_map;

struct its_node {
	/* A raw spinlock can be taken with interrupts off but not held across a sleep; dev_alloc_lock,
	   a mutex, can cover work that sleeps, such as allocation. */
	raw_spinlock_t lock;
	struct mutex dev_alloc_lock;
	struct list_head entry;
	void *base;
	phys_addr_t phys_base;
	struct its_cmd_block *cmd_base;
	/* Next free slot in the ring that begins at cmd_base. GITS_CWRITER takes a byte offset, so
	   slot 3 is 3 * 32 = 0x60. */
	struct its_cmd_block *cmd_write;
	struct its_baser tables[GITS_BASER_NR_REGS];
	struct its_collection *collections;
	struct fwnode_handle *fwnode_handle;
	u64 (*get_msi_base)(struct its_device *its_dev);
	u64 typer;
	u64 cbaser_save;
	u32 ctlr_save;
	struct list_head its_device_list;
	u64 flags;
	unsigned long list_nr;
	u32 ite_size;
	u32 device_ids;
	unsigned int msi_domain_flags;
	u32 pre_its_base;
	int vlpi_redist_offset;
	bool is_v4;
	struct irq_domain *domain;
};

/* Ties a device's events to a contiguous LPI block: event n is LPI lpi_base + n, so with a base of
   8224 event 3 is LPI 8227. lpi_map and col_map are indexed by event, not by LPI. */
struct event_lpi_map {
	unsigned long *lpi_map;
	u16 *col_map;
	unsigned long lpi_base;
	int nr_lpis;
	struct mutex vlpi_lock;
	struct its_vm *vm;
	struct its_vlpi_map *vlpi_maps;
	int nr_vlpis;
};

struct its_device {
	struct list_head entry;
	struct its_node *its;
	struct event_lpi_map event_map;
	void *itt;
	u32 nr_ites;
	u32 device_id;
	bool shared;
};

__BEGIN_DECLS
extern struct list_head its_nodes;
extern raw_spinlock_t its_lock;
extern u32 lpi_id_bits;

/* Called by the GICv3 driver: the ITS layer at probe, and each CPU's LPIs as it comes up. */
int its_init(struct fwnode_handle *handle, struct rdists *rdists, struct irq_domain *parent_domain);
int its_cpu_init(void);

/* The LPI number space: blocks of at most nr_irqs LPIs (halved until one fits); the bitmap
 * has one bit per granted LPI. */
unsigned long *its_lpi_alloc(int nr_irqs, u32 *base, int *nr_ids);
/* Takes the base and count that its_lpi_alloc returned, not the count asked for: if 64 were
   requested and 32 granted, pass 32. */
void its_lpi_free(unsigned long *bitmap, u32 base, u32 nr_ids);

/* Waits, bounded, for a redistributor's direct LPI operation (GICR_SYNCR busy); 0 or
 * -ETIMEDOUT. */
int its_wait_for_syncr(void *rdbase);

/* The platform-device layer above an ITS domain: DeviceID from "msi-parent", at least 32
 * LPIs per device. */
struct msi_alloc_info;
struct msi_domain_ops;
struct device;
extern struct msi_domain_ops its_pmsi_ops;
int its_pmsi_prepare(struct irq_domain *domain, struct device *dev, int nvec, struct msi_alloc_info *info);

/* An ITS's device record for a DeviceID, made on first use. */
struct its_device *its_create_device(struct its_node *its, u32 dev_id, int nvecs, bool alloc_lpis);
__END_DECLS

#endif
