// GICv4 in the ITS layer: virtual PEs and the domain of their doorbells, the GICv4
// commands, device events forwarded to virtual LPIs and given back, and the proxy device
// that drives doorbells where redistributors lack direct LPIs.
#include "irq-gic-v3-its-internal.h"

#include <asm/barrier.h>
#include <asm/memory.h>
#include <asm/processor.h>
#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/idr.h>
#include <ombri/interrupt.h>
#include <ombri/log2.h>
#include <ombri/mutex.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/string.h>

// ---------------------------------------------------------------------------------------
// GICv4: virtual PEs, their doorbells, and device events forwarded to virtual LPIs.

namespace its_core {

// Gives each virtual PE an ID, a pending table and a doorbell LPI, and switches device events
// between a host LPI and a virtual one. Requests arrive through irq_set_vcpu_affinity: on a
// device's LPI to map, query or update its VLPI, on a doorbell to schedule or invalidate its vPE.
// The builders turn them into ITS commands. In ITS-list mode a VM's vPEs are mapped on an ITS with
// its first VLPI there; otherwise activating the doorbell maps them. vmovp_lock covers the VM's
// per-ITS counts and the VMOVP sequence, vpe_proxy.lock the proxy slots.
DEFINE_RAW_SPINLOCK(vmovp_lock);
// Advanced under vmovp_lock; it wraps at 16 bits, the width of the command's field.
u16 vmovp_seq_num;
// One ID space for the vPEs of all VMs, limited to 0xffff by the 16-bit vPEID field.
DEFINE_IDA(its_vpeid_ida);
struct irq_domain *its_gic_domain;

// Slot n is event n of the proxy device: vpes[n] names the vPE whose doorbell is mapped there, and
// that vPE's vpe_proxy_event holds n. Both change together under lock. next_victim is the slot the
// next mapping takes, evicting its holder if it has one.
struct vpe_proxy_state {
	struct its_device *dev;
	struct its_vpe **vpes;
	int next_victim;
	raw_spinlock_t lock;
};
struct vpe_proxy_state vpe_proxy = {nullptr, nullptr, 0, __RAW_SPIN_LOCK_UNLOCKED(vpe_proxy.lock)};

bool is_v4(struct its_node *its) { return its->is_v4; }
// In this mode VMOVP has to name the ITSes taking part, and VM mappings are counted per ITS.
bool its_list_mode(void) { return its_list_map != 0; }

// Nothing records which union member is in use, so the sender must fill the one its builder reads.
struct its_cmd_vdesc {
	union {
		struct { struct its_vpe *vpe; } its_vinvall_cmd;
		struct { struct its_vpe *vpe; struct its_collection *col; bool valid; } its_vmapp_cmd;
		struct { struct its_vpe *vpe; struct its_device *dev; u32 virt_id; u32 event_id; bool db_enabled; } its_vmapti_cmd;
		struct { struct its_vpe *vpe; struct its_device *dev; u32 event_id; bool db_enabled; } its_vmovi_cmd;
		struct { struct its_vpe *vpe; struct its_collection *col; u16 seq_num; u16 its_list; } its_vmovp_cmd;
	};
};

// Fills the command and returns the vPE to synchronise on, or null to post it without a VSYNC.
typedef struct its_vpe *(*its_cmd_vbuilder_t)(struct its_node *, struct its_cmd_block *, struct its_cmd_vdesc *);

void its_encode_vpeid(struct its_cmd_block *cmd, u16 vpeid) { its_mask_encode(&cmd->raw_cmd[1], vpeid, 47, 32); }
void its_encode_virt_id(struct its_cmd_block *cmd, u32 virt_id) { its_mask_encode(&cmd->raw_cmd[2], virt_id, 31, 0); }
void its_encode_db_phys_id(struct its_cmd_block *cmd, u32 db) { its_mask_encode(&cmd->raw_cmd[2], db, 63, 32); }
void its_encode_db_valid(struct its_cmd_block *cmd, bool db) { its_mask_encode(&cmd->raw_cmd[2], db, 0, 0); }
void its_encode_seq_num(struct its_cmd_block *cmd, u16 seq) { its_mask_encode(&cmd->raw_cmd[0], seq, 47, 32); }
void its_encode_its_list(struct its_cmd_block *cmd, u16 list) { its_mask_encode(&cmd->raw_cmd[1], list, 15, 0); }
// The low 16 bits are dropped, so the table must be 64K aligned: 0x12340000 is passed as 0x1234
// and lands back at bit 16.
void its_encode_vpt_addr(struct its_cmd_block *cmd, u64 pa) { its_mask_encode(&cmd->raw_cmd[3], pa >> 16, 51, 16); }
void its_encode_vpt_size(struct its_cmd_block *cmd, u8 size) { its_mask_encode(&cmd->raw_cmd[3], size, 4, 0); }

// VSYNC needs a redistributor address or processor number with nothing in its low 16 bits.
struct its_vpe *valid_vpe(struct its_node *its, struct its_vpe *vpe)
{
	if (!(its->collections[vpe->col_idx].target_address & 0xffffULL))
		return vpe;
	// Only the VSYNC is lost here: the command is already built, and its_send_command still queues
	// it.
	WARN_ON_ONCE(1);
	return NULL;
}

u64 vpe_target(struct its_node *its, struct its_vpe *vpe)
{
	return its->collections[vpe->col_idx].target_address + (u64)its->vlpi_redist_offset;
}

struct its_vpe *its_build_vinvall_cmd(struct its_node *its, struct its_cmd_block *cmd, struct its_cmd_vdesc *desc)
{
	its_encode_cmd(cmd, GITS_CMD_VINVALL);
	its_encode_vpeid(cmd, desc->its_vinvall_cmd.vpe->vpe_id);
	return valid_vpe(its, desc->its_vinvall_cmd.vpe);
}

// Maps the vPE to the redistributor chosen by vpe->col_idx or, with valid false, removes the
// mapping.
struct its_vpe *its_build_vmapp_cmd(struct its_node *its, struct its_cmd_block *cmd, struct its_cmd_vdesc *desc)
{
	struct its_vpe *vpe = desc->its_vmapp_cmd.vpe;
	its_encode_cmd(cmd, GITS_CMD_VMAPP);
	its_encode_vpeid(cmd, vpe->vpe_id);
	its_encode_valid(cmd, desc->its_vmapp_cmd.valid);
	its_encode_target(cmd, vpe_target(its, vpe));
	its_encode_vpt_addr(cmd, virt_to_phys(vpe->vpt_page));
	// The field holds the number of ID bits minus one: 16 bits are written as 15.
	its_encode_vpt_size(cmd, (u8)(lpi_id_bits - 1));
	return valid_vpe(its, vpe);
}

struct its_vpe *its_build_vmapti_cmd(struct its_node *its, struct its_cmd_block *cmd, struct its_cmd_vdesc *desc)
{
	struct its_vpe *vpe = desc->its_vmapti_cmd.vpe;
	// INTID 1023 is never a real interrupt; it asks the ITS for no doorbell.
	u32 db = desc->its_vmapti_cmd.db_enabled ? (u32)vpe->vpe_db_lpi : 1023;
	its_encode_cmd(cmd, GITS_CMD_VMAPTI);
	its_encode_devid(cmd, desc->its_vmapti_cmd.dev->device_id);
	its_encode_vpeid(cmd, vpe->vpe_id);
	its_encode_event_id(cmd, desc->its_vmapti_cmd.event_id);
	its_encode_db_phys_id(cmd, db);
	its_encode_virt_id(cmd, desc->its_vmapti_cmd.virt_id);
	return valid_vpe(its, vpe);
}

struct its_vpe *its_build_vmovi_cmd(struct its_node *its, struct its_cmd_block *cmd, struct its_cmd_vdesc *desc)
{
	struct its_vpe *vpe = desc->its_vmovi_cmd.vpe;
	u32 db = desc->its_vmovi_cmd.db_enabled ? (u32)vpe->vpe_db_lpi : 1023;
	its_encode_cmd(cmd, GITS_CMD_VMOVI);
	its_encode_devid(cmd, desc->its_vmovi_cmd.dev->device_id);
	its_encode_vpeid(cmd, vpe->vpe_id);
	its_encode_event_id(cmd, desc->its_vmovi_cmd.event_id);
	its_encode_db_phys_id(cmd, db);
	// This bit makes the ITS take the doorbell from the command; its_vlpi_set_doorbell relies on
	// it to change the doorbell while the vPE stays the same.
	its_encode_db_valid(cmd, true);
	return valid_vpe(its, vpe);
}

struct its_vpe *its_build_vmovp_cmd(struct its_node *its, struct its_cmd_block *cmd, struct its_cmd_vdesc *desc)
{
	struct its_vpe *vpe = desc->its_vmovp_cmd.vpe;
	its_encode_cmd(cmd, GITS_CMD_VMOVP);
	its_encode_seq_num(cmd, desc->its_vmovp_cmd.seq_num);
	its_encode_its_list(cmd, desc->its_vmovp_cmd.its_list);
	its_encode_vpeid(cmd, vpe->vpe_id);
	its_encode_target(cmd, vpe_target(its, vpe));
	return valid_vpe(its, vpe);
}

void its_build_vsync_cmd(struct its_cmd_block *cmd, struct its_vpe *vpe)
{
	its_encode_cmd(cmd, GITS_CMD_VSYNC);
	its_encode_vpeid(cmd, vpe->vpe_id);
}

void its_send_single_vcommand(struct its_node *its, its_cmd_vbuilder_t builder, struct its_cmd_vdesc *desc)
{
	its_send_command(its, builder, desc, its_build_vsync_cmd);
}

void its_send_vmapp(struct its_node *its, struct its_vpe *vpe, bool valid)
{
	struct its_cmd_vdesc desc = {};
	desc.its_vmapp_cmd.vpe = vpe;
	desc.its_vmapp_cmd.valid = valid;
	desc.its_vmapp_cmd.col = &its->collections[vpe->col_idx];
	its_send_single_vcommand(its, its_build_vmapp_cmd, &desc);
}

void its_send_vinvall(struct its_node *its, struct its_vpe *vpe)
{
	struct its_cmd_vdesc desc = {};
	desc.its_vinvall_cmd.vpe = vpe;
	its_send_single_vcommand(its, its_build_vinvall_cmd, &desc);
}

// The vPE must already be mapped on this ITS, which its_map_vm or the doorbell's activation sees
// to.
void its_send_vmapti(struct its_device *dev, u32 id, struct its_vlpi_map *map)
{
	struct its_cmd_vdesc desc = {};
	desc.its_vmapti_cmd.vpe = map->vpe;
	desc.its_vmapti_cmd.dev = dev;
	desc.its_vmapti_cmd.virt_id = map->vintid;
	desc.its_vmapti_cmd.event_id = id;
	desc.its_vmapti_cmd.db_enabled = map->db_enabled;
	its_send_single_vcommand(dev->its, its_build_vmapti_cmd, &desc);
}

// Reads the vPE and the doorbell choice from map, so callers update map first. It serves both a
// move to another vPE and a doorbell change on the same one.
void its_send_vmovi(struct its_device *dev, u32 id, struct its_vlpi_map *map)
{
	struct its_cmd_vdesc desc = {};
	desc.its_vmovi_cmd.vpe = map->vpe;
	desc.its_vmovi_cmd.dev = dev;
	desc.its_vmovi_cmd.event_id = id;
	desc.its_vmovi_cmd.db_enabled = map->db_enabled;
	its_send_single_vcommand(dev->its, its_build_vmovi_cmd, &desc);
}

// Moves the vPE to the redistributor of vpe->col_idx, which the caller has already changed.
// Outside list mode a single command on the first ITS does it.
void its_send_vmovp(struct its_vpe *vpe)
{
	struct its_cmd_vdesc desc = {};
	desc.its_vmovp_cmd.vpe = vpe;
	if (!its_list_mode()) {
		struct its_node *its = list_first_entry(&its_nodes, struct its_node, entry);
		desc.its_vmovp_cmd.col = &its->collections[vpe->col_idx];
		its_send_single_vcommand(its, its_build_vmovp_cmd, &desc);
		return;
	}
	// Every ITS the VM has VLPIs on moves the vPE in the same numbered step.
	unsigned long flags;
	raw_spin_lock_irqsave(&vmovp_lock, flags);
	// All commands of one move share this number and the list below. Holding the lock over both
	// loops keeps the counts from changing between building the list and sending, and keeps two
	// moves from interleaving.
	desc.its_vmovp_cmd.seq_num = vmovp_seq_num++;
	u16 list = 0;
	struct its_node *its;
	// With VLPIs of this VM on the ITSes numbered 0 and 2, the list becomes 0x5.
	list_for_each_entry(its, &its_nodes, entry)
		if (is_v4(its) && vpe->its_vm->vlpi_count[its->list_nr])
			list |= (u16)(1U << its->list_nr);
	desc.its_vmovp_cmd.its_list = list;
	list_for_each_entry(its, &its_nodes, entry) {
		if (!is_v4(its) || !vpe->its_vm->vlpi_count[its->list_nr])
			continue;
		desc.its_vmovp_cmd.col = &its->collections[vpe->col_idx];
		its_send_single_vcommand(its, its_build_vmovp_cmd, &desc);
	}
	raw_spin_unlock_irqrestore(&vmovp_lock, flags);
}

void set_doorbell_affinity(struct its_vpe *vpe, unsigned int cpu)
{
	struct irq_data *d = irq_get_irq_data((unsigned int)vpe->irq);
	if (d)
		set_effective_cpu(d, cpu);
}

// Called once for each event newly forwarded. The vPEs are mapped on this ITS only when the count
// goes from 0 to 1; a second event just makes it 2, and two unmaps are then needed before they go.
void its_map_vm(struct its_node *its, struct its_vm *vm)
{
	if (!its_list_mode())
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&vmovp_lock, flags);
	vm->vlpi_count[its->list_nr]++;
	if (vm->vlpi_count[its->list_nr] == 1) {
		for (int i = 0; i < vm->nr_vpes; i++) {
			struct its_vpe *vpe = vm->vpes[i];
			// Set before VMAPP is sent, because the builder takes the target from it.
			vpe->col_idx = (u16)cpumask_first(cpu_online_mask);
			its_send_vmapp(its, vpe, true);
			// Drops cached VLPI configuration for the vPE, so the VM's property table is read
			// afresh.
			its_send_vinvall(its, vpe);
			set_doorbell_affinity(vpe, vpe->col_idx);
		}
	}
	raw_spin_unlock_irqrestore(&vmovp_lock, flags);
}

void its_unmap_vm(struct its_node *its, struct its_vm *vm)
{
	if (!its_list_mode())
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&vmovp_lock, flags);
	// The caller has already discarded its event, so when the count reaches 0 no event of this VM
	// on this ITS still points at the vPEs.
	if (!--vm->vlpi_count[its->list_nr])
		for (int i = 0; i < vm->nr_vpes; i++)
			its_send_vmapp(its, vm->vpes[i], false);
	raw_spin_unlock_irqrestore(&vmovp_lock, flags);
}

} // namespace

namespace its_core {

// Null when the event is not forwarded. The array is indexed by the device's event ID, not by the
// LPI number.
struct its_vlpi_map *get_vlpi_map(struct irq_data *d)
{
	if (!irqd_has(d, IRQD_FORWARDED_TO_VCPU))
		return NULL;
	struct its_device *its_dev = irq_data_to_its_dev(d);
	if (!its_dev->event_map.vlpi_maps)
		return NULL;
	return &its_dev->event_map.vlpi_maps[its_get_event_id(d)];
}

void its_vlpi_set_doorbell(struct irq_data *d, bool enable)
{
	struct its_vlpi_map *map = get_vlpi_map(d);
	// Nothing is sent for an event that is not forwarded or whose doorbell is already in the
	// wanted state.
	if (!map || map->db_enabled == enable)
		return;
	map->db_enabled = enable;
	// VMOVI to the same vPE rewrites the doorbell of the event (1023 for none).
	its_send_vmovi(irq_data_to_its_dev(d), its_get_event_id(d), map);
}

void vprop_write(struct its_vm *vm, u32 vintid, u8 value)
{
	// The table starts at the first LPI, 8192, so vintid 8195 is byte 3.
	u8 *cfg = (u8 *)vm->vprop_page + (vintid - LPI_BASE_INTID);
	*cfg = value;
	// The byte must be visible to the redistributor before a following command makes it load the
	// configuration: by cleaning the cache where the tables need it, otherwise by a store barrier.
	if (gic_rdists->flags & RDIST_FLAGS_PROPBASE_NEEDS_FLUSHING)
		its_flush_dcache(cfg, sizeof(*cfg));
	else
		dsb(ishst);
}

// Forwards a device event to a vPE, or moves one that is forwarded already. The first event fixes
// the device's VM and allocates the map array; later ones must name the same VM or get -EINVAL.
// vlpi_lock keeps its_vlpi_unmap from freeing the array meanwhile.
int its_vlpi_map(struct irq_data *d, struct its_cmd_info *info)
{
	struct its_device *its_dev = irq_data_to_its_dev(d);
	u32 event = its_get_event_id(d);
	if (!info->map)
		return -EINVAL;
	int ret = 0;
	mutex_lock(&its_dev->event_map.vlpi_lock);
	if (!its_dev->event_map.vm) {
		auto *maps = static_cast<struct its_vlpi_map *>(
			kcalloc((size_t)its_dev->event_map.nr_lpis, sizeof(struct its_vlpi_map), GFP_KERNEL));
		if (!maps) {
			ret = -ENOMEM;
			goto out;
		}
		its_dev->event_map.vm = info->map->vm;
		its_dev->event_map.vlpi_maps = maps;
	} else if (its_dev->event_map.vm != info->map->vm) {
		ret = -EINVAL;
		goto out;
	}
	// Copied before either branch, because the commands take the vPE, virtual INTID and doorbell
	// state from this entry.
	its_dev->event_map.vlpi_maps[event] = *info->map;
	if (irqd_has(d, IRQD_FORWARDED_TO_VCPU)) {
		its_send_vmovi(its_dev, event, &its_dev->event_map.vlpi_maps[event]);
	} else {
		// The order matters: the vPE is mapped before VMAPTI names it, the configuration byte is
		// written before the VLPI can fire, and the physical translation is discarded before the
		// event gets its virtual one.
		its_map_vm(its_dev->its, info->map->vm);
		irqd_set(d, IRQD_FORWARDED_TO_VCPU);
		struct its_vlpi_map *map = &its_dev->event_map.vlpi_maps[event];
		map->properties = (u8)(info->map->properties | LPI_PROP_GROUP1);
		vprop_write(map->vm, map->vintid, map->properties);
		its_send_discard(its_dev, event);
		its_send_vmapti(its_dev, event, map);
		its_dev->event_map.nr_vlpis++;
	}
out:
	mutex_unlock(&its_dev->event_map.vlpi_lock);
	return ret;
}

int its_vlpi_get(struct irq_data *d, struct its_cmd_info *info)
{
	struct its_device *its_dev = irq_data_to_its_dev(d);
	int ret = 0;
	mutex_lock(&its_dev->event_map.vlpi_lock);
	struct its_vlpi_map *map = its_dev->event_map.vm ? &its_dev->event_map.vlpi_maps[its_get_event_id(d)] : NULL;
	// The array comes zeroed from kcalloc, so an event never forwarded has a null vm.
	if (!map || !map->vm)
		ret = -EINVAL;
	else
		*info->map = *map;
	mutex_unlock(&its_dev->event_map.vlpi_lock);
	return ret;
}

int its_vlpi_unmap(struct irq_data *d)
{
	struct its_device *its_dev = irq_data_to_its_dev(d);
	u32 event = its_get_event_id(d);
	int ret = 0;
	mutex_lock(&its_dev->event_map.vlpi_lock);
	if (!its_dev->event_map.vm || !irqd_has(d, IRQD_FORWARDED_TO_VCPU)) {
		ret = -EINVAL;
		goto out;
	}
	// Back to the host: the physical translation, enabled at the default priority.
	its_send_discard(its_dev, event);
	// From here get_vlpi_map returns null for the event, so its_vlpi_set_doorbell sends no more
	// VMOVI for it.
	irqd_clear(d, IRQD_FORWARDED_TO_VCPU);
	its_send_mapti(its_dev, (u32)d->hwirq, event);
	lpi_update_config(d, 0xff, LPI_PROP_DEFAULT_PRIO | LPI_PROP_ENABLED | LPI_PROP_GROUP1);
	// Has to precede the clearing of vm below, since the count lives in the VM.
	its_unmap_vm(its_dev->its, its_dev->event_map.vm);
	// With the last event gone the device is no longer tied to this VM, and its next forwarding
	// may name another.
	if (!--its_dev->event_map.nr_vlpis) {
		its_dev->event_map.vm = NULL;
		kfree(its_dev->event_map.vlpi_maps);
		its_dev->event_map.vlpi_maps = NULL;
	}
out:
	mutex_unlock(&its_dev->event_map.vlpi_lock);
	return ret;
}

int its_vlpi_prop_update(struct irq_data *d, struct its_cmd_info *info)
{
	struct its_device *its_dev = irq_data_to_its_dev(d);
	if (!its_dev->event_map.vm || !irqd_has(d, IRQD_FORWARDED_TO_VCPU))
		return -EINVAL;
	struct its_vlpi_map *map = get_vlpi_map(d);
	map->properties = (u8)(info->config | LPI_PROP_GROUP1);
	vprop_write(map->vm, map->vintid, map->properties);
	// With plain PROP_UPDATE_VLPI no invalidation is sent, so a cached copy of the old byte can
	// stay in use until one is.
	if (info->cmd_type == PROP_UPDATE_AND_INV_VLPI)
		its_send_inv(its_dev, its_get_event_id(d));
	// The doorbell follows the enable bit: a disabled VLPI has no reason to wake its vPE.
	its_vlpi_set_doorbell(d, info->config & LPI_PROP_ENABLED);
	return 0;
}

int its_vlpi_set_vcpu_affinity(struct irq_data *d, void *vcpu_info)
{
	struct its_device *its_dev = irq_data_to_its_dev(d);
	auto *info = static_cast<struct its_cmd_info *>(vcpu_info);
	// Forwarding needs a GICv4 ITS and GICv4 set up over every redistributor.
	if (!is_v4(its_dev->its) || !gic_rdists->has_vlpis)
		return -EINVAL;
	// A null info is the request to stop forwarding.
	if (!info)
		return its_vlpi_unmap(d);
	switch (info->cmd_type) {
	case MAP_VLPI: return its_vlpi_map(d, info);
	case GET_VLPI: return its_vlpi_get(d, info);
	case PROP_UPDATE_VLPI:
	case PROP_UPDATE_AND_INV_VLPI: return its_vlpi_prop_update(d, info);
	default: return -EINVAL;
	}
}

// --- The proxy device: doorbells driven by ITS commands where redistributors lack direct LPIs.

void its_vpe_db_proxy_unmap_locked(struct its_vpe *vpe)
{
	// -1 means the vPE holds no slot. The caller holds vpe_proxy.lock.
	if (vpe->vpe_proxy_event == -1)
		return;
	its_send_discard(vpe_proxy.dev, (u32)vpe->vpe_proxy_event);
	vpe_proxy.vpes[vpe->vpe_proxy_event] = NULL;
	// The next victim moves to the freed slot if it would evict someone.
	if (vpe_proxy.vpes[vpe_proxy.next_victim])
		vpe_proxy.next_victim = vpe->vpe_proxy_event;
	vpe->vpe_proxy_event = -1;
}

void its_vpe_db_proxy_map_locked(struct its_vpe *vpe)
{
	// A vPE that has a slot keeps it. Otherwise, with 4 slots all taken and next_victim 3, the vPE
	// in slot 3 is unmapped, this one becomes event 3, and next_victim wraps to 0.
	if (vpe->vpe_proxy_event != -1)
		return;
	if (vpe_proxy.vpes[vpe_proxy.next_victim])
		its_vpe_db_proxy_unmap_locked(vpe_proxy.vpes[vpe_proxy.next_victim]);
	vpe_proxy.vpes[vpe_proxy.next_victim] = vpe;
	vpe->vpe_proxy_event = vpe_proxy.next_victim;
	vpe_proxy.next_victim = (vpe_proxy.next_victim + 1) % (int)vpe_proxy.dev->nr_ites;
	vpe_proxy.dev->event_map.col_map[vpe->vpe_proxy_event] = vpe->col_idx;
	its_send_mapti(vpe_proxy.dev, (u32)vpe->vpe_db_lpi, (u32)vpe->vpe_proxy_event);
}

void its_vpe_db_proxy_move(struct its_vpe *vpe, unsigned int from, unsigned int to)
{
	// With direct LPIs there is no translation to move: a doorbell still pending on the old
	// redistributor is cleared, and the wait lets that take effect.
	if (gic_rdists->has_direct_lpi) {
		void *rdbase = rd_base_of(from);
		rd_writeq(rdbase, vpe->vpe_db_lpi, GICR_CLRLPIR);
		(void)its_wait_for_syncr(rdbase);
		return;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&vpe_proxy.lock, flags);
	its_vpe_db_proxy_map_locked(vpe);
	struct its_collection *target_col = &vpe_proxy.dev->its->collections[to];
	// If the slot was only just mapped, it already used the new col_idx, and this MOVI names the
	// same target again.
	its_send_movi(vpe_proxy.dev, target_col, (u32)vpe->vpe_proxy_event);
	vpe_proxy.dev->event_map.col_map[vpe->vpe_proxy_event] = (u16)to;
	raw_spin_unlock_irqrestore(&vpe_proxy.lock, flags);
}

struct its_vpe *irq_data_to_vpe(struct irq_data *d) { return static_cast<struct its_vpe *>(d->chip_data); }

int its_vpe_set_affinity(struct irq_data *d, const struct cpumask *mask_val, bool force)
{
	(void)force;
	struct its_vpe *vpe = irq_data_to_vpe(d);
	unsigned int cpu = cpumask_first(mask_val);
	if (cpu >= nr_cpu_ids)
		return -EINVAL;
	if (vpe->col_idx != cpu) {
		// The old CPU is kept for the proxy move, which clears the doorbell there; col_idx must
		// change before VMOVP, whose builder reads it.
		unsigned int from = vpe->col_idx;
		vpe->col_idx = (u16)cpu;
		its_send_vmovp(vpe);
		its_vpe_db_proxy_move(vpe, from, cpu);
	}
	set_effective_cpu(d, cpu);
	return IRQ_SET_MASK_OK_DONE;
}

// Makes the vPE resident on the calling CPU's redistributor. Descheduling also uses the calling
// CPU's frame, so the caller must not migrate between the two.
void its_vpe_schedule(struct its_vpe *vpe)
{
	void *vlpi_base = (u8 *)rd_base_of(raw_smp_processor_id()) + GICR_VLPI_OFFSET;
	u64 val = (virt_to_phys(vpe->its_vm->vprop_page) & 0x000ffffffffff000ULL) | ((lpi_id_bits - 1) & 0x1f) |
		  (GIC_BASER_CACHE_RaWb << 7) | (GIC_BASER_SHARE_INNER << 10);
	rd_writeq(vlpi_base, val, GICR_VPROPBASER);
	// Written last, because Valid makes the vPE resident and the property table must be set by
	// then. PendingLast is set whatever vpe->pending_last says, so the redistributor does not take
	// the pending table for empty.
	val = (virt_to_phys(vpe->vpt_page) & 0x000fffffffff0000ULL) | (GIC_BASER_CACHE_RaWaWb << 7) |
	      GICR_VPENDBASER_PendingLast | (vpe->idai ? GICR_VPENDBASER_IDAI : 0) | GICR_VPENDBASER_Valid;
	rd_writeq(vlpi_base, val, GICR_VPENDBASER);
}

void its_vpe_deschedule(struct its_vpe *vpe)
{
	void *vlpi_base = (u8 *)rd_base_of(raw_smp_processor_id()) + GICR_VLPI_OFFSET;
	u64 val = its_clear_vpend_valid(vlpi_base);
	// If Dirty outlasts the bounded wait, the other bits cannot be relied on: assume something is
	// pending and do not claim IDAI at the next schedule.
	if (val & GICR_VPENDBASER_Dirty) {
		pr_err_ratelimited("ITS virtual pending table not cleaning\n");
		vpe->idai = false;
		vpe->pending_last = true;
	} else {
		vpe->idai = !!(val & GICR_VPENDBASER_IDAI);
		vpe->pending_last = !!(val & GICR_VPENDBASER_PendingLast);
	}
}

void its_vpe_invall(struct its_vpe *vpe)
{
	struct its_node *its;
	list_for_each_entry(its, &its_nodes, entry) {
		if (!is_v4(its))
			continue;
		// In list mode the vPE is not mapped on an ITS where its VM has no VLPIs, so the command
		// must go to another.
		if (its_list_mode() && !vpe->its_vm->vlpi_count[its->list_nr])
			continue;
		// One ITS is enough: the invalidation reaches the vPE's redistributor.
		its_send_vinvall(its, vpe);
		return;
	}
}

// Takes requests about the vPE itself through its doorbell's interrupt. Unlike for a device event,
// a null info is an error.
int its_vpe_set_vcpu_affinity(struct irq_data *d, void *vcpu_info)
{
	struct its_vpe *vpe = irq_data_to_vpe(d);
	auto *info = static_cast<struct its_cmd_info *>(vcpu_info);
	if (!info)
		return -EINVAL;
	switch (info->cmd_type) {
	case SCHEDULE_VPE: its_vpe_schedule(vpe); return 0;
	case DESCHEDULE_VPE: its_vpe_deschedule(vpe); return 0;
	case INVALL_VPE: its_vpe_invall(vpe); return 0;
	default: return -EINVAL;
	}
}

// Runs a device command on the vPE's proxy event. The lock spans the mapping and the command, or
// another vPE could evict the slot in between.
void its_vpe_send_cmd(struct its_vpe *vpe, void (*cmd)(struct its_device *, u32))
{
	unsigned long flags;
	raw_spin_lock_irqsave(&vpe_proxy.lock, flags);
	its_vpe_db_proxy_map_locked(vpe);
	cmd(vpe_proxy.dev, (u32)vpe->vpe_proxy_event);
	raw_spin_unlock_irqrestore(&vpe_proxy.lock, flags);
}

void its_vpe_send_inv(struct irq_data *d)
{
	struct its_vpe *vpe = irq_data_to_vpe(d);
	if (gic_rdists->has_direct_lpi) {
		void *rdbase = rd_base_of(vpe->col_idx);
		// The LPI number is the parent level's hwirq; at this level hwirq is the vPE's index in
		// its VM.
		rd_writeq(rdbase, d->parent_data->hwirq, GICR_INVLPIR);
		(void)its_wait_for_syncr(rdbase);
	} else {
		its_vpe_send_cmd(vpe, its_send_inv);
	}
}

void its_vpe_db_config(struct irq_data *d, u8 clr, u8 set)
{
	// The doorbell is the physical LPI below this level.
	struct irq_data *p = d->parent_data;
	// The doorbell is a host LPI, so its byte is in the host's property table, not in the VM's.
	u8 *cfg = (u8 *)gic_rdists->prop_table_va + (p->hwirq - LPI_BASE_INTID);
	*cfg = (u8)((*cfg & ~clr) | set | LPI_PROP_GROUP1);
	if (gic_rdists->flags & RDIST_FLAGS_PROPBASE_NEEDS_FLUSHING)
		its_flush_dcache(cfg, sizeof(*cfg));
	else
		dsb(ishst);
	// Comes after the write and its barrier, so the reload picks up the new byte.
	its_vpe_send_inv(d);
}

void its_vpe_mask_irq(struct irq_data *d) { its_vpe_db_config(d, LPI_PROP_ENABLED, 0); }
void its_vpe_unmask_irq(struct irq_data *d) { its_vpe_db_config(d, 0, LPI_PROP_ENABLED); }

int its_vpe_set_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool state)
{
	struct its_vpe *vpe = irq_data_to_vpe(d);
	// LPIs have no active state, and masking goes through the configuration byte instead.
	if (which != IRQCHIP_STATE_PENDING)
		return -EINVAL;
	if (gic_rdists->has_direct_lpi) {
		void *rdbase = rd_base_of(vpe->col_idx);
		if (state) {
			rd_writeq(rdbase, vpe->vpe_db_lpi, GICR_SETLPIR);
		} else {
			rd_writeq(rdbase, vpe->vpe_db_lpi, GICR_CLRLPIR);
			(void)its_wait_for_syncr(rdbase);
		}
	} else {
		its_vpe_send_cmd(vpe, state ? its_send_int : its_send_clear);
	}
	return 0;
}

// The setter returns 0 on success, which the negation turns into the nonzero value that means
// retriggered.
int its_vpe_retrigger(struct irq_data *d) { return !its_vpe_set_irqchip_state(d, IRQCHIP_STATE_PENDING, true); }

struct irq_chip its_vpe_irq_chip = {
	.name = "GICv4-vpe",
	.irq_mask = its_vpe_mask_irq,
	.irq_unmask = its_vpe_unmask_irq,
	.irq_eoi = irq_chip_eoi_parent,
	.irq_set_affinity = its_vpe_set_affinity,
	.irq_retrigger = its_vpe_retrigger,
	.irq_set_irqchip_state = its_vpe_set_irqchip_state,
	.irq_set_vcpu_affinity = its_vpe_set_vcpu_affinity,
};

// --- The vPE domain.

void *its_alloc_prop_table(void)
{
	// One byte per LPI, though space for the whole ID range is allocated: 16 ID bits give 65536
	// bytes, of which 65536 - 8192 = 57344 are filled.
	size_t sz = 1UL << lpi_id_bits;
	unsigned long page = __get_free_pages(GFP_KERNEL | __GFP_ZERO, get_order(sz > SZ_64K ? sz : SZ_64K));
	if (!page)
		return NULL;
	memset((void *)page, LPI_PROP_DEFAULT, sz - LPI_BASE_INTID);
	its_flush_dcache((void *)page, sz - LPI_BASE_INTID);
	return (void *)page;
}

void its_free_prop_table(void *table)
{
	size_t sz = 1UL << lpi_id_bits;
	// Must yield the same order as the allocation, so lpi_id_bits may not change in between.
	free_pages((unsigned long)table, get_order(sz > SZ_64K ? sz : SZ_64K));
}

// Each GICv4 ITS needs an entry for the ID, since the vPE may be mapped on any of them; one
// failure fails the whole vPE.
bool its_alloc_vpe_table(u32 vpe_id)
{
	struct its_node *its;
	list_for_each_entry(its, &its_nodes, entry) {
		if (!is_v4(its))
			continue;
		struct its_baser *baser = its_get_baser(its, GITS_BASER_TYPE_VCPU);
		if (!baser || !its_alloc_table_entry(its, baser, vpe_id))
			return false;
	}
	return true;
}

// Undoes its own steps on failure and fills in vpe only on success, so the caller tears down only
// a vPE for which this returned 0.
int its_vpe_init(struct its_vpe *vpe)
{
	int vpe_id = ida_alloc_max(&its_vpeid_ida, 0xffff, GFP_KERNEL);
	if (vpe_id < 0)
		return vpe_id;
	unsigned int order = get_order(LPI_PENDBASE_SZ(lpi_id_bits));
	unsigned long vpt = __get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
	if (!vpt) {
		ida_free(&its_vpeid_ida, (unsigned int)vpe_id);
		return -ENOMEM;
	}
	// The zeros must reach memory, or a redistributor could read stale data as pending interrupts.
	its_flush_dcache((void *)vpt, LPI_PENDBASE_SZ(lpi_id_bits));
	if (!its_alloc_vpe_table((u32)vpe_id)) {
		ida_free(&its_vpeid_ida, (unsigned int)vpe_id);
		free_pages(vpt, order);
		return -ENOMEM;
	}
	vpe->vpe_id = (u16)vpe_id;
	vpe->vpt_page = (void *)vpt;
	// Zero would be taken for slot 0.
	vpe->vpe_proxy_event = -1;
	return 0;
}

void its_vpe_teardown(struct its_vpe *vpe)
{
	if (!gic_rdists->has_direct_lpi) {
		unsigned long flags;
		raw_spin_lock_irqsave(&vpe_proxy.lock, flags);
		// Without this the slot would keep pointing at the vPE, and a later eviction would follow
		// that pointer.
		its_vpe_db_proxy_unmap_locked(vpe);
		raw_spin_unlock_irqrestore(&vpe_proxy.lock, flags);
	}
	ida_free(&its_vpeid_ida, vpe->vpe_id);
	free_pages((unsigned long)vpe->vpt_page, get_order(LPI_PENDBASE_SZ(lpi_id_bits)));
	vpe->vpt_page = NULL;
}

void its_vpe_irq_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	auto *vm = static_cast<struct its_vm *>(domain->host_data);
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *data = irq_domain_get_irq_data(domain, virq + i);
		struct its_vpe *vpe = irq_data_to_vpe(data);
		if (WARN_ON(vm != vpe->its_vm))
			continue;
		__clear_bit(data->hwirq, vm->db_bitmap);
		its_vpe_teardown(vpe);
		irq_domain_reset_irq_data(data);
	}
	// The LPI block and property table belong to the VM as a whole and go with its last doorbell.
	// The null pointers also tell a failing allocation that they are already released.
	if (bitmap_empty(vm->db_bitmap, (unsigned int)vm->nr_db_lpis)) {
		its_lpi_free(vm->db_bitmap, (u32)vm->db_lpi_base, (u32)vm->nr_db_lpis);
		its_free_prop_table(vm->vprop_page);
		vm->db_bitmap = NULL;
		vm->vprop_page = NULL;
	}
}

// Sets up the doorbells of a VM: one LPI block and one VLPI property table for all, then for each
// vPE its ID and pending table, a line in the parent domain and the chip data. Doorbell i has
// hwirq i here and LPI base + i in the parent.
int its_vpe_irq_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *args)
{
	auto *vm = static_cast<struct its_vm *>(args);
	if (!vm)
		return -EINVAL;
	u32 base = 0;
	int nr_ids = 0;
	// Rounds the request up, so 5 vPEs ask for 8 LPIs.
	unsigned long *bitmap = its_lpi_alloc((int)roundup_pow_of_two(nr_irqs), &base, &nr_ids);
	if (!bitmap)
		return -ENOMEM;
	if (nr_ids < (int)nr_irqs) {
		its_lpi_free(bitmap, base, (u32)nr_ids);
		return -ENOMEM;
	}
	void *vprop = its_alloc_prop_table();
	if (!vprop) {
		its_lpi_free(bitmap, base, (u32)nr_ids);
		return -ENOMEM;
	}
	vm->db_bitmap = bitmap;
	vm->db_lpi_base = base;
	vm->nr_db_lpis = nr_ids;
	vm->vprop_page = vprop;
	int err = 0;
	unsigned int i;
	for (i = 0; i < nr_irqs; i++) {
		struct its_vpe *vpe = vm->vpes[i];
		vpe->vpe_db_lpi = base + i;
		err = its_vpe_init(vpe);
		if (err)
			break;
		err = its_irq_gic_domain_alloc(domain, virq + i, vpe->vpe_db_lpi);
		if (err) {
			its_vpe_teardown(vpe);
			break;
		}
		irq_domain_set_hwirq_and_chip(domain, virq + i, i, &its_vpe_irq_chip, vpe);
		__set_bit(i, bitmap);
	}
	if (err) {
		// Freeing the lines already set up empties the bitmap, which releases the LPIs and the
		// property table as well. A db_bitmap still set afterwards means i was 0, and they are
		// released below.
		if (i > 0)
			its_vpe_irq_domain_free(domain, virq, i);
		if (vm->db_bitmap) {
			its_lpi_free(bitmap, base, (u32)nr_ids);
			its_free_prop_table(vprop);
			vm->db_bitmap = NULL;
			vm->vprop_page = NULL;
		}
	}
	return err;
}

int its_vpe_irq_domain_activate(struct irq_domain *domain, struct irq_data *d, bool reserve)
{
	(void)domain;
	(void)reserve;
	struct its_vpe *vpe = irq_data_to_vpe(d);
	// its_map_vm does the mapping in list mode, once the VM has a VLPI on an ITS.
	if (its_list_mode())
		return 0;
	vpe->col_idx = (u16)cpumask_first(cpu_online_mask);
	struct its_node *its;
	list_for_each_entry(its, &its_nodes, entry) {
		if (!is_v4(its))
			continue;
		its_send_vmapp(its, vpe, true);
		its_send_vinvall(its, vpe);
	}
	set_effective_cpu(d, vpe->col_idx);
	return 0;
}

void its_vpe_irq_domain_deactivate(struct irq_domain *domain, struct irq_data *d)
{
	(void)domain;
	struct its_vpe *vpe = irq_data_to_vpe(d);
	// its_unmap_vm removes the mappings in list mode.
	if (its_list_mode())
		return;
	struct its_node *its;
	list_for_each_entry(its, &its_nodes, entry)
		if (is_v4(its))
			its_send_vmapp(its, vpe, false);
}

bool vpe_proxy_dev_is(struct its_node *its, u32 dev_id)
{
	// False until the proxy exists, and so also where direct LPIs make it unnecessary.
	return vpe_proxy.dev && vpe_proxy.dev->its == its && vpe_proxy.dev->device_id == dev_id;
}

const struct irq_domain_ops its_vpe_domain_ops = {
	.alloc = its_vpe_irq_domain_alloc,
	.free = its_vpe_irq_domain_free,
	.activate = its_vpe_irq_domain_activate,
	.deactivate = its_vpe_irq_domain_deactivate,
};

int its_init_vpe_domain(void)
{
	if (gic_rdists->has_direct_lpi) {
		pr_info("ITS: Using DirectLPI for VPE invalidation\n");
		return 0;
	}
	// The proxy takes the last DeviceID of the first ITS, one slot per possible CPU.
	struct its_node *its = list_first_entry(&its_nodes, struct its_node, entry);
	// 6 CPUs give 8 slots; a single CPU would give 1, which is raised to 2.
	u32 entries = (u32)roundup_pow_of_two(nr_cpu_ids);
	if (entries < 2)
		entries = 2;
	vpe_proxy.vpes = static_cast<struct its_vpe **>(kcalloc(entries, sizeof(struct its_vpe *), GFP_KERNEL));
	if (!vpe_proxy.vpes) {
		pr_err("ITS: Can't allocate GICv4 proxy device array\n");
		return -ENOMEM;
	}
	// 16 DeviceID bits give 0xffff. 32 bits are handled apart, since shifting a 32-bit value by 32
	// is undefined.
	u32 devid = its->device_ids >= 32 ? ~0U : (1U << its->device_ids) - 1;
	struct its_device *device = its_create_device(its, devid, (int)entries, false);
	u16 *col_map = device ? static_cast<u16 *>(kcalloc(entries, sizeof(u16), GFP_KERNEL)) : NULL;
	if (!device || !col_map) {
		kfree(vpe_proxy.vpes);
		vpe_proxy.vpes = NULL;
		pr_err("ITS: Can't allocate GICv4 proxy device\n");
		return -ENOMEM;
	}
	// Attached before vpe_proxy.dev is set, because mapping a slot writes through it.
	device->event_map.col_map = col_map;
	vpe_proxy.dev = device;
	vpe_proxy.next_victim = 0;
	pr_info("ITS: Allocated DevID %x as GICv4 proxy device (%d slots)\n", devid, (int)entries);
	return 0;
}

} // namespace

