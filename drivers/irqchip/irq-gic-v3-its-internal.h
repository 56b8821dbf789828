/* What the two halves of the ITS layer share inside it: the physical half
 * (irq-gic-v3-its.cpp: tables, queue, devices, LPIs) and the GICv4 half
 * (irq-gic-v3-its-vlpi.cpp: vPEs, doorbells, forwarded events). Not for other drivers. */
#ifndef DRIVERS_IRQCHIP_IRQ_GIC_V3_ITS_INTERNAL_H
#define DRIVERS_IRQCHIP_IRQ_GIC_V3_ITS_INTERNAL_H

#include <ombri/irq.h>
#include <ombri/irqchip/arm-gic-v3-its.h>
#include <ombri/irqchip/arm-gic-v4.h>
#include <ombri/irqdomain.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/spinlock.h>

__BEGIN_DECLS
int its_wait_for_range_completion(struct its_node *its, u64 prev_idx, struct its_cmd_block *to);
__END_DECLS

namespace its_core {

extern struct rdists *gic_rdists;
extern u16 its_list_map;

// Registers and memory.
u32 its_readl(struct its_node *its, unsigned long off);
void *rd_base_of(unsigned int cpu);
u64 rd_readq(void *rd, unsigned long off);
void rd_writeq(void *rd, u64 v, unsigned long off);
void its_flush_dcache(void *addr, size_t len);
// Clears GICR_VPENDBASER.Valid in a VLPI frame and waits (bounded) for Dirty to clear; the
// register's last value.
u64 its_clear_vpend_valid(void *vlpi_base);

// Command encoding and the queue.
void its_mask_encode(u64 *raw_cmd, u64 val, int h, int l);
void its_encode_cmd(struct its_cmd_block *cmd, u8 cmd_nr);
void its_encode_devid(struct its_cmd_block *cmd, u32 devid);
void its_encode_event_id(struct its_cmd_block *cmd, u32 id);
void its_encode_valid(struct its_cmd_block *cmd, int valid);
void its_encode_target(struct its_cmd_block *cmd, u64 target_addr);
struct its_cmd_block *its_allocate_entry(struct its_node *its);
void its_flush_cmd(struct its_node *its, struct its_cmd_block *cmd);
struct its_cmd_block *its_post_commands(struct its_node *its);
void its_send_discard(struct its_device *dev, u32 id);
void its_send_mapti(struct its_device *dev, u32 irq_id, u32 id);
void its_send_movi(struct its_device *dev, struct its_collection *col, u32 id);
void its_send_inv(struct its_device *dev, u32 event_id);
void its_send_int(struct its_device *dev, u32 id);
void its_send_clear(struct its_device *dev, u32 id);

// One command, and the synchronisation on the object the builder names (a collection's
// SYNC, a vPE's VSYNC), posted together; the wait runs with the queue released.
template <typename Desc, typename Sync>
void its_send_command(struct its_node *its, Sync *(*builder)(struct its_node *, struct its_cmd_block *, Desc *),
		      Desc *desc, void (*build_sync)(struct its_cmd_block *, Sync *))
{
	unsigned long flags;
	raw_spin_lock_irqsave(&its->lock, flags);
	struct its_cmd_block *cmd = its_allocate_entry(its);
	if (!cmd) {
		raw_spin_unlock_irqrestore(&its->lock, flags);
		return;
	}
	Sync *sync_obj = builder(its, cmd, desc);
	its_flush_cmd(its, cmd);
	if (sync_obj) {
		struct its_cmd_block *sync_cmd = its_allocate_entry(its);
		if (sync_cmd) {
			build_sync(sync_cmd, sync_obj);
			its_flush_cmd(its, sync_cmd);
		}
	}
	u64 rd_idx = its_readl(its, GITS_CREADR) & (ITS_CMD_QUEUE_SZ - 1);
	struct its_cmd_block *next_cmd = its_post_commands(its);
	raw_spin_unlock_irqrestore(&its->lock, flags);
	if (its_wait_for_range_completion(its, rd_idx, next_cmd))
		pr_err_ratelimited("ITS cmd %ps failed\n", (void *)builder);
}

// Events, tables and the GIC level below.
struct its_device *irq_data_to_its_dev(struct irq_data *d);
u32 its_get_event_id(struct irq_data *d);
void lpi_update_config(struct irq_data *d, u8 clr, u8 set);
void set_effective_cpu(struct irq_data *d, unsigned int cpu);
struct its_baser *its_get_baser(struct its_node *its, u32 type);
bool its_alloc_table_entry(struct its_node *its, struct its_baser *baser, u32 id);
int its_irq_gic_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned long hwirq);

// The GICv4 half, as the physical half calls it.
extern struct irq_domain *its_gic_domain;
extern const struct irq_domain_ops its_vpe_domain_ops;
struct its_vlpi_map *get_vlpi_map(struct irq_data *d);
void its_vlpi_set_doorbell(struct irq_data *d, bool enable);
int its_vlpi_set_vcpu_affinity(struct irq_data *d, void *vcpu_info);
bool vpe_proxy_dev_is(struct its_node *its, u32 dev_id);
int its_init_vpe_domain(void);

} // namespace its_core

#endif
