/* GICv4 virtual LPIs: the records a hypervisor shares with the ITS layer (virtual machines,
 * their virtual PEs, forwarded events) and the interface it drives them through. */
#ifndef OMBRI_IRQCHIP_ARM_GIC_V4_H
#define OMBRI_IRQCHIP_ARM_GIC_V4_H

#include <ombri/types.h>

struct fwnode_handle;
struct irq_domain;
struct irq_domain_ops;
struct its_vpe;

#define GICv4_ITS_LIST_MAX 16

/* One virtual machine: its vPEs, their doorbells and its virtual LPI property table. */
struct its_vm {
	struct fwnode_handle *fwnode;
	struct irq_domain *domain;
	void *vprop_page;
	struct its_vpe **vpes;
	int nr_vpes;
	unsigned long db_lpi_base;
	unsigned long *db_bitmap;
	int nr_db_lpis;
	u32 vlpi_count[GICv4_ITS_LIST_MAX];
};

/* One virtual PE: its pending table, and the doorbell raised for it while it is not running. */
struct its_vpe {
	void *vpt_page;
	struct its_vm *its_vm;
	int irq;
	unsigned long vpe_db_lpi;
	int vpe_proxy_event;
	u16 col_idx;
	u16 vpe_id;
	bool idai;
	bool pending_last;
};

/* One device event forwarded to a virtual INTID of a vPE. */
struct its_vlpi_map {
	struct its_vm *vm;
	struct its_vpe *vpe;
	u32 vintid;
	u8 properties;
	bool db_enabled;
};

enum its_vcpu_info_cmd_type {
	MAP_VLPI,
	GET_VLPI,
	PROP_UPDATE_VLPI,
	PROP_UPDATE_AND_INV_VLPI,
	SCHEDULE_VPE,
	DESCHEDULE_VPE,
	INVALL_VPE,
};

struct its_cmd_info {
	enum its_vcpu_info_cmd_type cmd_type;
	union {
		struct its_vlpi_map *map;
		u8 config;
	};
};

__BEGIN_DECLS
int its_alloc_vcpu_irqs(struct its_vm *vm);
void its_free_vcpu_irqs(struct its_vm *vm);
int its_schedule_vpe(struct its_vpe *vpe, bool on);
int its_invall_vpe(struct its_vpe *vpe);
int its_map_vlpi(int irq, struct its_vlpi_map *map);
int its_get_vlpi(int irq, struct its_vlpi_map *map);
int its_unmap_vlpi(int irq);
int its_prop_update_vlpi(int irq, u8 config, bool inv);
int its_init_v4(struct irq_domain *domain, const struct irq_domain_ops *ops);
__END_DECLS

#endif
