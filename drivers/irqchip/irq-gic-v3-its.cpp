// The GICv3 interrupt translation service: LPI property and pending tables, the LPI number
// space, each ITS's in-memory tables and command queue, devices and collections, and the
// MSI domain every ITS offers to the bus domains stacked on it.
#include "irq-gic-v3-its-internal.h"
#include <ombri/zrm_rtb_io.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/smp_ipi.h>
#include <ombri/syscore_ops.h>
#include <ombri/zrm_rtb.h>

#include <asm/barrier.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/memory.h>
#include <asm/processor.h>
#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/dma-mapping.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/interrupt.h>
#include <ombri/irqchip/arm-gic-v3-its.h>
#include <ombri/irqchip/arm-gic-v4.h>
#include <ombri/idr.h>
#include <ombri/irqdesc.h>
#include <ombri/log2.h>
#include <ombri/msi.h>
#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/syscore_ops.h>

// The layer's helpers live in its_core (shared with the GICv4 half through the internal
// header); the documented entry points below are plain C names.
using namespace its_core;

// ITSs that probed completely, added at the tail by its_probe_one once their domain exists.
// its_init and its_cpu_init take an empty list to mean that LPIs stay off.
LIST_HEAD(its_nodes);
DEFINE_RAW_SPINLOCK(its_lock);
// Width of an LPI INTID in bits, read from GICD_TYPER and capped at LPI_NRBITS_MAX. It sizes the
// property and pending tables and is programmed into the redistributors as width minus one, so it
// must not change once a CPU has enabled its LPIs.
u32 lpi_id_bits;

namespace its_core {

// Lock order: its_lock, then an ITS's lock; dev_alloc_lock (sleeping) is taken outside both,
// lpi_range_lock nests inside dev_alloc_lock.
struct rdists *gic_rdists;
// Parent of every domain created in its_init_domain. its_init stores it before probing, because
// the probe itself creates those domains.
struct irq_domain *its_parent;
DEFINE_MUTEX(lpi_range_lock);
// Sorted by base_id, with no two ranges touching, since free_lpi_range merges on both sides. It is
// empty until its_lpi_init seeds it, so an earlier allocation gets -ENOSPC.
LIST_HEAD(lpi_range_list);
bool lpis_enabled[NR_CPUS];
bool prop_flush_logged;

// Indexed by the three-bit type field of a GITS_BASER register, so the eight entries cover every
// value it can hold. Used for log messages.
const char *const its_base_type_string[] = {
	"", "Devices", "Virtual CPUs", "Reserved (3)", "Interrupt Collections", "Reserved (5)", "Reserved (6)",
	"Reserved (7)",
};

u32 its_readl(struct its_node *its, unsigned long off) { return logged_readl((u8 *)its->base + off); }
void its_writel(struct its_node *its, u32 v, unsigned long off) { logged_writel(v, (u8 *)its->base + off); }
// Two 32-bit reads, low half first. The pair is not atomic, so a register that changes in between
// can return halves of two different values.
u64 its_readq(struct its_node *its, unsigned long off)
{
	u64 lo = its_readl(its, off);
	return lo | ((u64)its_readl(its, off + 4) << 32);
}
// The low half goes first, so in GITS_BASER and GITS_CBASER the Valid bit, which is bit 63,
// arrives last, after the low half of the address.
void its_writeq(struct its_node *its, u64 v, unsigned long off)
{
	its_writel(its, (u32)v, off);
	its_writel(its, (u32)(v >> 32), off + 4);
}

void *rd_base_of(unsigned int cpu) { return gic_rdists->rdist[cpu].rd_base; }
u64 rd_readq(void *rd, unsigned long off)
{
	u64 lo = logged_readl((u8 *)rd + off);
	return lo | ((u64)logged_readl((u8 *)rd + off + 4) << 32);
}
// rd may be any redistributor frame, not just the RD base: its_clear_vpend_valid passes the VLPI
// frame.
void rd_writeq(void *rd, u64 v, unsigned long off)
{
	logged_writel((u32)v, (u8 *)rd + off);
	logged_writel((u32)(v >> 32), (u8 *)rd + off + 4);
}

} // namespace

// Waits for the redistributor to finish a direct LPI operation: bounded like every other
// poll of this driver, so a redistributor that never clears GICR_SYNCR costs a second and an
// error, not the CPU.
int its_wait_for_syncr(void *rdbase)
{
	u32 count = ITS_MAX_POLLS;
	while (logged_readl((u8 *)rdbase + GICR_SYNCR) & 1) {
		if (!--count) {
			pr_err_ratelimited("ITS: GICR_SYNCR timeout\n");
			return -ETIMEDOUT;
		}
		cpu_relax();
		udelay(1);
	}
	return 0;
}

namespace its_core {

// The ITS and the redistributors read these tables from memory: where they do not snoop the
// caches, what the CPU wrote is cleaned to the point of coherency first.
void its_flush_dcache(void *addr, size_t len) { arch_sync_dma_for_device(NULL, virt_to_phys(addr), len, DMA_TO_DEVICE); }

unsigned long page_order_to_size(unsigned int order) { return PAGE_SIZE << order; }

// ---------------------------------------------------------------------------------------
// The LPI number space: free ranges in ascending order, merged as they come back.

struct lpi_range {
	struct list_head entry;
	// The range covers base_id to base_id + span - 1. A range whose span drops to zero is unlinked
	// and freed by alloc_lpi_range rather than left on the list.
	u32 base_id;
	u32 span;
};

struct lpi_range *mk_lpi_range(u32 base, u32 span)
{
	auto *range = static_cast<struct lpi_range *>(kmalloc(sizeof(struct lpi_range), GFP_KERNEL));
	if (range) {
		range->base_id = base;
		range->span = span;
	}
	return range;
}

// First fit, cut from the front of the lowest range that is large enough. With 8192 + 57344 free,
// a request for 32 returns base 8192 and leaves 8224 + 57312. Nothing is split across ranges, and
// *base is written on success only.
int alloc_lpi_range(u32 nr_lpis, u32 *base)
{
	mutex_lock(&lpi_range_lock);
	int err = -ENOSPC;
	struct lpi_range *range, *tmp;
	list_for_each_entry_safe(range, tmp, &lpi_range_list, entry) {
		if (range->span >= nr_lpis) {
			*base = range->base_id;
			range->base_id += nr_lpis;
			range->span -= nr_lpis;
			if (range->span == 0) {
				list_del(&range->entry);
				kfree(range);
			}
			err = 0;
			break;
		}
	}
	mutex_unlock(&lpi_range_lock);
	return err;
}

// Folds a into b when a ends exactly where b starts: 8192 + 32 and 8224 + 32 become 8192 + 64. b
// survives and a is freed. Either argument may really be the list head, which has no base_id or
// span around it, so that test must come before the fields are read.
void merge_lpi_ranges(struct lpi_range *a, struct lpi_range *b)
{
	if (&a->entry == &lpi_range_list || &b->entry == &lpi_range_list)
		return;
	if (a->base_id + a->span != b->base_id)
		return;
	b->base_id = a->base_id;
	b->span += a->span;
	list_del(&a->entry);
	kfree(a);
}

// Returns LPIs to the pool. The node is allocated before the mutex is taken; on -ENOMEM the pool
// is unchanged and the numbers are not back in it.
int free_lpi_range(u32 base, u32 nr_lpis)
{
	struct lpi_range *new_ = mk_lpi_range(base, nr_lpis);
	if (!new_)
		return -ENOMEM;
	mutex_lock(&lpi_range_lock);
	struct lpi_range *old;
	list_for_each_entry_reverse(old, &lpi_range_list, entry) {
		if (old->base_id < base)
			break;
	}
	// old is the last range below base (or the list head): the new one goes right after it.
	list_add(&new_->entry, &old->entry);
	// The lower neighbour is folded into new_ first, which keeps new_ alive for the second call;
	// that call may free new_, so it must not be touched afterwards. Freeing 8224 + 32 between
	// 8192 + 32 and 8256 + 32 leaves the single range 8192 + 96.
	merge_lpi_ranges(old, new_);
	merge_lpi_ranges(new_, list_next_entry(new_, entry));
	mutex_unlock(&lpi_range_lock);
	return 0;
}

// Seeds the pool with everything above the first LPI INTID, which is 8192. For 16 bits that is
// 65536 - 8192 = 57344 LPIs. id_bits must be at least 14, or there is no LPI space to hand out.
int its_lpi_init(u32 id_bits)
{
	u32 lpis = (1U << id_bits) - LPI_BASE_INTID;
	u32 numlpis = 1U << GICD_TYPER_NUM_LPIS(gic_rdists->gicd_typer);
	// A count of 2 or less is taken as no restriction. A restriction larger than the space id_bits
	// allows raises a warning and is ignored.
	if (numlpis > 2 && !WARN_ON(numlpis > lpis)) {
		lpis = numlpis;
		pr_info("ITS: Using hypervisor restricted LPI range [%u]\n", lpis);
	}
	return free_lpi_range(LPI_BASE_INTID, lpis);
}

// ---------------------------------------------------------------------------------------
// Commands.

struct its_cmd_desc {
	// One member is live per command. The builder passed along with the descriptor decides which
	// one is read, so each its_send_ function must fill exactly the member its builder uses.
	union {
		struct { struct its_device *dev; u32 event_id; } its_inv_cmd;
		struct { struct its_device *dev; u32 event_id; } its_clear_cmd;
		struct { struct its_device *dev; u32 event_id; } its_int_cmd;
		struct { struct its_device *dev; int valid; } its_mapd_cmd;
		struct { struct its_collection *col; int valid; } its_mapc_cmd;
		struct { struct its_device *dev; u32 phys_id; u32 event_id; } its_mapti_cmd;
		struct { struct its_device *dev; struct its_collection *col; u32 event_id; } its_movi_cmd;
		struct { struct its_device *dev; u32 event_id; } its_discard_cmd;
		struct { struct its_collection *col; } its_invall_cmd;
	};
};

// A builder fills one command block, which must arrive zeroed because only the fields that matter
// are set, and returns the collection to synchronise with, or NULL when it has none to offer.
typedef struct its_collection *(*its_cmd_builder_t)(struct its_node *, struct its_cmd_block *,
						    struct its_cmd_desc *);

// Replaces bits h down to l of a command word and drops the bits of val that do not fit. For h =
// 63 and l = 32, device ID 5 becomes 0x500000000. The case h == 63 is separate because shifting a
// 64-bit value by 64 is undefined.
void its_mask_encode(u64 *raw_cmd, u64 val, int h, int l)
{
	u64 mask = (h == 63 ? ~0ULL : ((1ULL << (h + 1)) - 1)) & ~((1ULL << l) - 1);
	*raw_cmd &= ~mask;
	*raw_cmd |= (val << l) & mask;
}

void its_encode_cmd(struct its_cmd_block *cmd, u8 cmd_nr) { its_mask_encode(&cmd->raw_cmd[0], cmd_nr, 7, 0); }
void its_encode_devid(struct its_cmd_block *cmd, u32 devid) { its_mask_encode(&cmd->raw_cmd[0], devid, 63, 32); }
void its_encode_event_id(struct its_cmd_block *cmd, u32 id) { its_mask_encode(&cmd->raw_cmd[1], id, 31, 0); }
void its_encode_phys_id(struct its_cmd_block *cmd, u32 phys_id) { its_mask_encode(&cmd->raw_cmd[1], phys_id, 63, 32); }
// Occupies the low bits of the same word as the event ID, so a command can carry one or the other,
// not both.
void its_encode_size(struct its_cmd_block *cmd, u8 size) { its_mask_encode(&cmd->raw_cmd[1], size, 4, 0); }
// Shifting down and back up by 8 keeps the address in place and loses its low eight bits, so the
// table must be 256-byte aligned.
void its_encode_itt(struct its_cmd_block *cmd, u64 itt_addr) { its_mask_encode(&cmd->raw_cmd[2], itt_addr >> 8, 51, 8); }
void its_encode_valid(struct its_cmd_block *cmd, int valid) { its_mask_encode(&cmd->raw_cmd[2], !!valid, 63, 63); }
// Takes either form of target_address: the physical address of a redistributor, or a CPU number
// already shifted left by 16. Both have their low 16 bits clear, which this encoding drops.
void its_encode_target(struct its_cmd_block *cmd, u64 target_addr)
{
	its_mask_encode(&cmd->raw_cmd[2], target_addr >> 16, 51, 16);
}
void its_encode_collection(struct its_cmd_block *cmd, u16 col) { its_mask_encode(&cmd->raw_cmd[2], col, 15, 0); }

// The queue is little-endian like the CPU; the builders' words go out as they stand.
void its_fixup_cmd(struct its_cmd_block *cmd) { (void)cmd; }

// col_map holds CPU numbers, and collections is indexed by CPU. event must be below nr_lpis, the
// length of col_map, and the device must have a col_map at all.
struct its_collection *dev_event_to_col(struct its_device *its_dev, u32 event)
{
	return its_dev->its->collections + its_dev->event_map.col_map[event];
}

// Maps or unmaps a device's interrupt translation table. The size field is the number of event ID
// bits minus one: 32 entries give ilog2 5 and size 4. nr_ites is at least 2, which keeps this from
// going below zero.
struct its_collection *its_build_mapd_cmd(struct its_node *its, struct its_cmd_block *cmd, struct its_cmd_desc *desc)
{
	(void)its;
	struct its_device *dev = desc->its_mapd_cmd.dev;
	u8 size = (u8)(ilog2(dev->nr_ites) - 1);
	its_encode_cmd(cmd, GITS_CMD_MAPD);
	its_encode_devid(cmd, dev->device_id);
	its_encode_size(cmd, size);
	// dev->itt is the raw allocation, kept that way for kfree; the aligned start is worked out
	// here. its_create_device allocates enough slack for the table to fit after the alignment.
	its_encode_itt(cmd, virt_to_phys(PTR_ALIGN(dev->itt, ITS_ITT_ALIGN)));
	its_encode_valid(cmd, desc->its_mapd_cmd.valid);
	its_fixup_cmd(cmd);
	return NULL;
}

// target_address and col_id must be set before this runs. The collection being mapped is also the
// one returned, so the sync goes to its own redistributor.
struct its_collection *its_build_mapc_cmd(struct its_node *its, struct its_cmd_block *cmd, struct its_cmd_desc *desc)
{
	(void)its;
	its_encode_cmd(cmd, GITS_CMD_MAPC);
	its_encode_collection(cmd, desc->its_mapc_cmd.col->col_id);
	its_encode_target(cmd, desc->its_mapc_cmd.col->target_address);
	its_encode_valid(cmd, desc->its_mapc_cmd.valid);
	its_fixup_cmd(cmd);
	return desc->its_mapc_cmd.col;
}

// Binds an event to an LPI and to the collection col_map names for it, so the col_map entry must
// be chosen before the command is built.
struct its_collection *its_build_mapti_cmd(struct its_node *its, struct its_cmd_block *cmd, struct its_cmd_desc *desc)
{
	(void)its;
	struct its_collection *col = dev_event_to_col(desc->its_mapti_cmd.dev, desc->its_mapti_cmd.event_id);
	its_encode_cmd(cmd, GITS_CMD_MAPTI);
	its_encode_devid(cmd, desc->its_mapti_cmd.dev->device_id);
	its_encode_event_id(cmd, desc->its_mapti_cmd.event_id);
	its_encode_phys_id(cmd, desc->its_mapti_cmd.phys_id);
	its_encode_collection(cmd, col->col_id);
	its_fixup_cmd(cmd);
	return col;
}

struct its_collection *its_build_movi_cmd(struct its_node *its, struct its_cmd_block *cmd, struct its_cmd_desc *desc)
{
	(void)its;
	struct its_collection *col = dev_event_to_col(desc->its_movi_cmd.dev, desc->its_movi_cmd.event_id);
	its_encode_cmd(cmd, GITS_CMD_MOVI);
	its_encode_devid(cmd, desc->its_movi_cmd.dev->device_id);
	its_encode_event_id(cmd, desc->its_movi_cmd.event_id);
	its_encode_collection(cmd, desc->its_movi_cmd.col->col_id);
	its_fixup_cmd(cmd);
	// The event still belongs to the old collection until the move is done: sync that one.
	return col;
}

// Common body of the commands that name only a device and an event: DISCARD, INV, INT and CLEAR.
// The sync goes to the collection the event belongs to at that moment.
struct its_collection *event_cmd(struct its_cmd_block *cmd, u8 nr, struct its_device *dev, u32 event)
{
	its_encode_cmd(cmd, nr);
	its_encode_devid(cmd, dev->device_id);
	its_encode_event_id(cmd, event);
	its_fixup_cmd(cmd);
	return dev_event_to_col(dev, event);
}

struct its_collection *its_build_discard_cmd(struct its_node *its, struct its_cmd_block *cmd,
					     struct its_cmd_desc *desc)
{
	(void)its;
	return event_cmd(cmd, GITS_CMD_DISCARD, desc->its_discard_cmd.dev, desc->its_discard_cmd.event_id);
}

struct its_collection *its_build_inv_cmd(struct its_node *its, struct its_cmd_block *cmd, struct its_cmd_desc *desc)
{
	(void)its;
	return event_cmd(cmd, GITS_CMD_INV, desc->its_inv_cmd.dev, desc->its_inv_cmd.event_id);
}

struct its_collection *its_build_int_cmd(struct its_node *its, struct its_cmd_block *cmd, struct its_cmd_desc *desc)
{
	(void)its;
	return event_cmd(cmd, GITS_CMD_INT, desc->its_int_cmd.dev, desc->its_int_cmd.event_id);
}

struct its_collection *its_build_clear_cmd(struct its_node *its, struct its_cmd_block *cmd, struct its_cmd_desc *desc)
{
	(void)its;
	return event_cmd(cmd, GITS_CMD_CLEAR, desc->its_clear_cmd.dev, desc->its_clear_cmd.event_id);
}

struct its_collection *its_build_invall_cmd(struct its_node *its, struct its_cmd_block *cmd,
					    struct its_cmd_desc *desc)
{
	(void)its;
	its_encode_cmd(cmd, GITS_CMD_INVALL);
	its_encode_collection(cmd, desc->its_invall_cmd.col->col_id);
	its_fixup_cmd(cmd);
	return NULL;
}

// Uses the same target encoding as MAPC, so the collection must have been given its target_address
// by its_cpu_init_collection. sync_col is dereferenced and must not be NULL.
void its_build_sync_cmd(struct its_cmd_block *cmd, struct its_collection *sync_col)
{
	its_encode_cmd(cmd, GITS_CMD_SYNC);
	its_encode_target(cmd, sync_col->target_address);
	its_fixup_cmd(cmd);
}

u64 its_cmd_ptr_to_offset(struct its_node *its, struct its_cmd_block *ptr)
{
	return (u64)((u8 *)ptr - (u8 *)its->cmd_base);
}

// One slot is always left empty, because equal read and write positions mean an empty queue. With
// the write index on the last entry and the read index at 0, the next index wraps to 0 and the
// queue counts as full.
bool its_queue_full(struct its_node *its)
{
	u64 widx = (u64)(its->cmd_write - its->cmd_base);
	u64 ridx = (its_readl(its, GITS_CREADR) & (ITS_CMD_QUEUE_SZ - 1)) / sizeof(struct its_cmd_block);
	return ((widx + 1) % ITS_CMD_QUEUE_NR_ENTRIES) == ridx;
}

// Reserves the next slot, polling about once a microsecond while the ring is full. On timeout it
// returns NULL and leaves cmd_write where it was. It takes no lock, so callers must serialise use
// of the queue. The slot still holds an old command, hence the memset.
struct its_cmd_block *its_allocate_entry(struct its_node *its)
{
	u32 count = ITS_MAX_POLLS;
	while (its_queue_full(its)) {
		count--;
		if (!count) {
			pr_err_ratelimited("ITS queue not draining\n");
			return NULL;
		}
		cpu_relax();
		udelay(1);
	}
	struct its_cmd_block *cmd = its->cmd_write++;
	if (its->cmd_write == its->cmd_base + ITS_CMD_QUEUE_NR_ENTRIES)
		its->cmd_write = its->cmd_base;
	memset(cmd, 0, sizeof(*cmd));
	return cmd;
}

// Hands over everything up to cmd_write, so the commands must be visible in memory before this.
// The pointer returned is the slot after the last command, which its_wait_for_range_completion
// expects as its end.
struct its_cmd_block *its_post_commands(struct its_node *its)
{
	u64 wr = its_cmd_ptr_to_offset(its, its->cmd_write);
	its_writeq(its, wr, GITS_CWRITER);
	return its->cmd_write;
}

// Must run on each command before GITS_CWRITER moves past it. An ITS that does not snoop needs the
// block cleaned to memory; for the others, ordering the stores is enough.
void its_flush_cmd(struct its_node *its, struct its_cmd_block *cmd)
{
	if (its->flags & ITS_FLAGS_CMDQ_NEEDS_FLUSHING)
		its_flush_dcache(cmd, sizeof(*cmd));
	else
		dsb(ishst);
}

} // namespace

// Follows GITS_CREADR from prev_idx until it has passed `to`, the slot after the last
// command submitted: the read pointer runs round the ring, so each time it reads below its
// last value it has wrapped and the linear position gains a whole queue.
int its_wait_for_range_completion(struct its_node *its, u64 prev_idx, struct its_cmd_block *to)
{
	u64 to_idx = its_cmd_ptr_to_offset(its, to);
	// The masked difference is the distance to go even when the end has wrapped. With a 64 KB
	// queue, prev_idx 0xffe0 and to 0x20, the distance is 0x40 and the target 0x10020; a later
	// read of 0x20 is below the last one, gains 0x10000 and meets the target.
	u64 target = prev_idx + ((to_idx - prev_idx) & (ITS_CMD_QUEUE_SZ - 1));
	u64 last = prev_idx, wraps = 0, linear = prev_idx;
	u32 count = ITS_MAX_POLLS;
	while (1) {
		u64 rd_idx = its_readl(its, GITS_CREADR) & (ITS_CMD_QUEUE_SZ - 1);
		if (rd_idx < last)
			wraps += ITS_CMD_QUEUE_SZ;
		last = rd_idx;
		linear = rd_idx + wraps;
		if (linear >= target)
			return 0;
		count--;
		if (!count) {
			pr_err_ratelimited("ITS queue timeout (%llu %llu)\n", (unsigned long long)to_idx,
					   (unsigned long long)linear);
			return -1;
		}
		cpu_relax();
		udelay(1);
	}
}

namespace its_core {

// Pairs a physical command with the SYNC builder; every its_send_ function below goes through
// here.
void its_send_single_command(struct its_node *its, its_cmd_builder_t builder, struct its_cmd_desc *desc)
{
	its_send_command(its, builder, desc, its_build_sync_cmd);
}

void its_send_inv(struct its_device *dev, u32 event_id)
{
	struct its_cmd_desc desc = {};
	desc.its_inv_cmd.dev = dev;
	desc.its_inv_cmd.event_id = event_id;
	its_send_single_command(dev->its, its_build_inv_cmd, &desc);
}

void its_send_mapd(struct its_device *dev, int valid)
{
	struct its_cmd_desc desc = {};
	desc.its_mapd_cmd.dev = dev;
	desc.its_mapd_cmd.valid = !!valid;
	its_send_single_command(dev->its, its_build_mapd_cmd, &desc);
}

// Takes the ITS as an argument because a collection belongs to no device that could supply it. The
// same CPU has a separate collection in every ITS.
void its_send_mapc(struct its_node *its, struct its_collection *col, int valid)
{
	struct its_cmd_desc desc = {};
	desc.its_mapc_cmd.col = col;
	desc.its_mapc_cmd.valid = !!valid;
	its_send_single_command(its, its_build_mapc_cmd, &desc);
}

// irq_id is the system-wide LPI number and id the event within the device. For a device with
// lpi_base 8224, event 3 goes with irq_id 8227.
void its_send_mapti(struct its_device *dev, u32 irq_id, u32 id)
{
	struct its_cmd_desc desc = {};
	desc.its_mapti_cmd.dev = dev;
	desc.its_mapti_cmd.phys_id = irq_id;
	desc.its_mapti_cmd.event_id = id;
	its_send_single_command(dev->its, its_build_mapti_cmd, &desc);
}

void its_send_movi(struct its_device *dev, struct its_collection *col, u32 id)
{
	struct its_cmd_desc desc = {};
	desc.its_movi_cmd.dev = dev;
	desc.its_movi_cmd.col = col;
	desc.its_movi_cmd.event_id = id;
	its_send_single_command(dev->its, its_build_movi_cmd, &desc);
}

void its_send_discard(struct its_device *dev, u32 id)
{
	struct its_cmd_desc desc = {};
	desc.its_discard_cmd.dev = dev;
	desc.its_discard_cmd.event_id = id;
	its_send_single_command(dev->its, its_build_discard_cmd, &desc);
}

void its_send_int(struct its_device *dev, u32 id)
{
	struct its_cmd_desc desc = {};
	desc.its_int_cmd.dev = dev;
	desc.its_int_cmd.event_id = id;
	its_send_single_command(dev->its, its_build_int_cmd, &desc);
}

void its_send_clear(struct its_device *dev, u32 id)
{
	struct its_cmd_desc desc = {};
	desc.its_clear_cmd.dev = dev;
	desc.its_clear_cmd.event_id = id;
	its_send_single_command(dev->its, its_build_clear_cmd, &desc);
}

void its_send_invall(struct its_node *its, struct its_collection *col)
{
	struct its_cmd_desc desc = {};
	desc.its_invall_cmd.col = col;
	its_send_single_command(its, its_build_invall_cmd, &desc);
}

// ---------------------------------------------------------------------------------------
// The "ITS" chip: one level per event, above the GIC's LPI level.

struct its_device *irq_data_to_its_dev(struct irq_data *d) { return static_cast<struct its_device *>(d->chip_data); }
// The distance from the device's first LPI: hwirq 8227 with lpi_base 8224 is event 3. The same
// number indexes col_map and lpi_map and is the data the device writes to raise the interrupt.
u32 its_get_event_id(struct irq_data *d)
{
	struct its_device *its_dev = irq_data_to_its_dev(d);
	return (u32)(d->hwirq - its_dev->event_map.lpi_base);
}

// Read-modify-write of the LPI's one configuration byte: clr is removed first, then set and Group
// 1 are added, so a bit in both ends up set. This changes memory only; a redistributor may go on
// using a cached copy until an INV is sent, which is why lpi_update_config exists.
void lpi_write_config(struct irq_data *d, u8 clr, u8 set)
{
	u8 *cfg;
	struct its_vlpi_map *map = get_vlpi_map(d);
	if (map) {
		// A forwarded event's priority and enable live in its virtual machine's table.
		cfg = (u8 *)map->vm->vprop_page + (map->vintid - LPI_BASE_INTID);
		map->properties = (u8)((*cfg & ~clr) | set | LPI_PROP_GROUP1);
	} else {
		cfg = (u8 *)gic_rdists->prop_table_va + (d->hwirq - LPI_BASE_INTID);
	}
	*cfg = (u8)((*cfg & ~clr) | set | LPI_PROP_GROUP1);
	// The table is shared by all CPUs, so one redistributor that cannot snoop it is enough to
	// require the clean on every write.
	if (gic_rdists->flags & RDIST_FLAGS_PROPBASE_NEEDS_FLUSHING)
		its_flush_dcache(cfg, sizeof(*cfg));
	else
		dsb(ishst);
}

// The byte must reach memory before the INV, or the redistributor could reload the old value.
void lpi_update_config(struct irq_data *d, u8 clr, u8 set)
{
	struct its_device *its_dev = irq_data_to_its_dev(d);
	lpi_write_config(d, clr, set);
	its_send_inv(its_dev, its_get_event_id(d));
}

// For an event forwarded to a vCPU the doorbell is switched along with the configuration byte, and
// its_unmask_irq mirrors this.
void its_mask_irq(struct irq_data *d)
{
	if (irqd_has(d, IRQD_FORWARDED_TO_VCPU))
		its_vlpi_set_doorbell(d, false);
	lpi_update_config(d, LPI_PROP_ENABLED, 0);
}

void its_unmask_irq(struct irq_data *d)
{
	if (irqd_has(d, IRQD_FORWARDED_TO_VCPU))
		its_vlpi_set_doorbell(d, true);
	lpi_update_config(d, 0, LPI_PROP_ENABLED);
}

// An LPI is routed through one collection and so to one CPU; the effective mask holds just that
// CPU, whatever was requested.
void set_effective_cpu(struct irq_data *d, unsigned int cpu)
{
	struct cpumask *eff = irq_data_get_effective_affinity_mask(d);
	cpumask_clear(eff);
	cpumask_set_cpu(cpu, eff);
}

// Picks the first online CPU in the mask and fails with -EINVAL if there is none. Events forwarded
// to a vCPU are refused. The DONE result tells the interrupt core that the parent chip need not be
// asked, since the ITS alone routes the event.
int its_set_affinity(struct irq_data *d, const struct cpumask *mask_val, bool force)
{
	(void)force;
	if (irqd_has(d, IRQD_FORWARDED_TO_VCPU))
		return -EINVAL;
	struct its_device *its_dev = irq_data_to_its_dev(d);
	u32 id = its_get_event_id(d);
	unsigned int cpu = cpumask_next_and(-1, mask_val, cpu_online_mask);
	if (cpu >= nr_cpu_ids)
		return -EINVAL;
	if (cpu != its_dev->event_map.col_map[id]) {
		struct its_collection *target_col = &its_dev->its->collections[cpu];
		// MOVI must be sent before col_map changes: its builder looks up the old collection there
		// in order to synchronise with it.
		its_send_movi(its_dev, target_col, id);
		its_dev->event_map.col_map[id] = (u16)cpu;
	}
	set_effective_cpu(d, cpu);
	return IRQ_SET_MASK_OK_DONE;
}

u64 its_irq_get_msi_base(struct its_device *its_dev) { return its_dev->its->phys_base + GITS_TRANSLATER; }

// The device raises its interrupt by writing data, the event ID, to this address. The address
// comes through get_msi_base because a pre-ITS replaces the usual GITS_TRANSLATER doorbell with
// one per device.
void its_irq_compose_msi_msg(struct irq_data *d, struct msi_msg *msg)
{
	struct its_device *its_dev = irq_data_to_its_dev(d);
	u64 addr = its_dev->its->get_msi_base(its_dev);
	msg->address_lo = (u32)addr;
	msg->address_hi = (u32)(addr >> 32);
	msg->data = its_get_event_id(d);
	// No IOMMU stands between devices and the ITS here: the doorbell is its physical address.
}

// Only the pending state can be changed. It is done with INT or CLEAR commands, so the event must
// be mapped by its_irq_domain_activate.
int its_irq_set_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool state)
{
	if (which != IRQCHIP_STATE_PENDING)
		return -EINVAL;
	struct its_device *its_dev = irq_data_to_its_dev(d);
	u32 event = its_get_event_id(d);
	if (state)
		its_send_int(its_dev, event);
	else
		its_send_clear(its_dev, event);
	return 0;
}

// Raised again by the ITS itself (INT), so it reaches the event's current collection.
int its_irq_retrigger(struct irq_data *d)
{
	if (irqd_has(d, IRQD_FORWARDED_TO_VCPU))
		return 0;
	return its_irq_set_irqchip_state(d, IRQCHIP_STATE_PENDING, true) == 0;
}

int its_irq_set_vcpu_affinity(struct irq_data *d, void *vcpu_info)
{
	return its_vlpi_set_vcpu_affinity(d, vcpu_info);
}

struct irq_chip its_irq_chip = {
	.name = "ITS",
	.irq_mask = its_mask_irq,
	.irq_unmask = its_unmask_irq,
	.irq_eoi = irq_chip_eoi_parent,
	.irq_set_affinity = its_set_affinity,
	.irq_retrigger = its_irq_retrigger,
	.irq_compose_msi_msg = its_irq_compose_msi_msg,
	.irq_set_irqchip_state = its_irq_set_irqchip_state,
	.irq_set_vcpu_affinity = its_irq_set_vcpu_affinity,
};

// ---------------------------------------------------------------------------------------
// Devices.

struct its_baser *its_get_baser(struct its_node *its, u32 type)
{
	// Uses the cached register values, which its_alloc_tables fills in for every slot, including
	// those of type NONE.
	for (int i = 0; i < GITS_BASER_NR_REGS; i++)
		if (GITS_BASER_TYPE(its->tables[i].val) == type)
			return &its->tables[i];
	return NULL;
}

// Makes sure the table has room for id. A flat table only needs a bounds check: 64 KB with 8-byte
// entries holds IDs 0 to 8191. An indirect one gets its level-2 page on first use, and that page
// is kept for later IDs. May sleep in the allocation.
bool its_alloc_table_entry(struct its_node *its, struct its_baser *baser, u32 id)
{
	u32 esz = (u32)GITS_BASER_ENTRY_SIZE(baser->val);
	if (!(baser->val & GITS_BASER_INDIRECT))
		return id < (page_order_to_size(baser->order) / esz);
	// One level-2 page covers psz / esz IDs. With 64 KB pages and 8-byte entries that is 8192, so
	// the shift is 13 and ID 20000 uses level-1 slot 2.
	u32 idx = id >> ilog2(baser->psz / esz);
	if (idx >= (page_order_to_size(baser->order) / sizeof(u64)))
		return false;
	u64 *table = static_cast<u64 *>(baser->base);
	if (!table[idx]) {
		unsigned long page = __get_free_pages(GFP_KERNEL | __GFP_ZERO, get_order(baser->psz));
		if (!page)
			return false;
		if (!(baser->val & GITS_BASER_SHAREABILITY_MASK))
			its_flush_dcache((void *)page, baser->psz);
		// Storing the entry with its Valid bit lets the ITS follow it, so the zeroed page has to
		// be cleaned to memory beforehand and the entry itself afterwards.
		table[idx] = virt_to_phys((void *)page) | GITS_BASER_VALID;
		if (!(baser->val & GITS_BASER_SHAREABILITY_MASK))
			its_flush_dcache(table + idx, sizeof(u64));
		// Completes these writes before the caller goes on to send a command that makes the ITS
		// walk the table.
		dsb(sy);
	}
	(void)its;
	return true;
}

// Decides whether a DeviceID can be used and prepares its table entry. The test for fewer than 32
// bits keeps the shift defined; at 32 bits every u32 is within the width.
bool its_alloc_device_table(struct its_node *its, u32 dev_id)
{
	// No DeviceID past the ITS's width is valid, whatever room the tables happen to have:
	// a level-1 table is a whole ITS page and covers more than the width.
	if (its->device_ids < 32 && dev_id >= (1U << its->device_ids))
		return false;
	struct its_baser *baser = its_get_baser(its, GITS_BASER_TYPE_DEVICE);
	// Without a device table the ITS keeps its devices itself.
	if (!baser)
		return true;
	return its_alloc_table_entry(its, baser, dev_id);
}

// The spinlock covers the walk only. What keeps the result from being freed is dev_alloc_lock,
// which its_msi_prepare and its_irq_domain_free both hold around their use of the list.
struct its_device *its_find_device(struct its_node *its, u32 dev_id)
{
	struct its_device *its_dev, *found = NULL;
	unsigned long flags;
	raw_spin_lock_irqsave(&its->lock, flags);
	list_for_each_entry(its_dev, &its->its_device_list, entry) {
		if (its_dev->device_id == dev_id) {
			found = its_dev;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&its->lock, flags);
	return found;
}

// The device must already be unmapped with MAPD, since the ITS uses the ITT until then. The LPI
// bitmap and col_map are not freed here; the caller deals with them.
void its_free_device(struct its_device *its_dev)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&its_dev->its->lock, flags);
	list_del(&its_dev->entry);
	raw_spin_unlock_irqrestore(&its_dev->its->lock, flags);
	kfree(its_dev->itt);
	kfree(its_dev);
}

} // namespace

// Settles for less when no single range is large enough, halving the request each time: 32 with a
// largest range of 20 yields 16. The caller must therefore use *nr_ids instead of what it asked
// for. Returns a zeroed bitmap, one bit per event, or NULL with no LPIs held.
unsigned long *its_lpi_alloc(int nr_irqs, u32 *base, int *nr_ids)
{
	int err = 0;
	do {
		err = alloc_lpi_range((u32)nr_irqs, base);
		if (!err)
			break;
		nr_irqs /= 2;
	} while (nr_irqs > 0);
	if (!nr_irqs)
		err = -ENOSPC;
	if (err)
		return NULL;
	auto *bitmap = static_cast<unsigned long *>(kcalloc(BITS_TO_LONGS(nr_irqs), sizeof(long), GFP_ATOMIC));
	if (!bitmap) {
		free_lpi_range(*base, (u32)nr_irqs);
		return NULL;
	}
	*nr_ids = nr_irqs;
	return bitmap;
}

// Gives back both results of its_lpi_alloc; nr_ids must be the count granted there. The warning
// fires when the range could not be put back into the pool.
void its_lpi_free(unsigned long *bitmap, u32 base, u32 nr_ids)
{
	WARN_ON(free_lpi_range(base, nr_ids));
	kfree(bitmap);
}

// Builds a device record, its ITT and, if asked, its LPIs, and maps it in the ITS. Without
// alloc_lpis both maps stay NULL and nr_lpis is 0, so the caller must supply a col_map before
// using any command that looks up an event's collection. Returns NULL with nothing left allocated.
struct its_device *its_create_device(struct its_node *its, u32 dev_id, int nvecs, bool alloc_lpis)
{
	if (!its_alloc_device_table(its, dev_id))
		return NULL;
	if (WARN_ON(!is_power_of_2((unsigned long)nvecs)))
		nvecs = (int)roundup_pow_of_two((unsigned long)nvecs);
	auto *dev = static_cast<struct its_device *>(kzalloc(sizeof(struct its_device), GFP_KERNEL));
	u32 nr_ites = (u32)(nvecs > 2 ? nvecs : 2);
	size_t sz = (size_t)nr_ites * its->ite_size;
	// The extra ITS_ITT_ALIGN - 1 bytes leave room to align the start. With 256-byte alignment, 32
	// entries of 8 bytes need 256 bytes and get 511, so 256 remain after the largest possible
	// shift.
	sz = (sz > ITS_ITT_ALIGN ? sz : ITS_ITT_ALIGN) + ITS_ITT_ALIGN - 1;
	void *itt = kzalloc(sz, GFP_KERNEL);
	unsigned long *lpi_map = NULL;
	u16 *col_map = NULL;
	u32 lpi_base = 0;
	int nr_lpis = 0;
	if (alloc_lpis) {
		lpi_map = its_lpi_alloc(nvecs, &lpi_base, &nr_lpis);
		if (lpi_map)
			col_map = static_cast<u16 *>(kcalloc((size_t)nr_lpis, sizeof(*col_map), GFP_KERNEL));
	}
	// All allocations are checked together. kfree accepts NULL, but its_lpi_free also returns a
	// range to the pool and so may run only if one was obtained.
	if (!dev || !itt || (alloc_lpis && (!lpi_map || !col_map))) {
		kfree(dev);
		kfree(itt);
		if (lpi_map)
			its_lpi_free(lpi_map, lpi_base, (u32)nr_lpis);
		kfree(col_map);
		return NULL;
	}
	its_flush_dcache(itt, sz);
	dev->its = its;
	dev->itt = itt;
	dev->nr_ites = nr_ites;
	dev->event_map.lpi_map = lpi_map;
	dev->event_map.col_map = col_map;
	dev->event_map.lpi_base = lpi_base;
	dev->event_map.nr_lpis = nr_lpis;
	mutex_init(&dev->event_map.vlpi_lock);
	dev->device_id = dev_id;
	INIT_LIST_HEAD(&dev->entry);
	unsigned long flags;
	raw_spin_lock_irqsave(&its->lock, flags);
	list_add(&dev->entry, &its->its_device_list);
	raw_spin_unlock_irqrestore(&its->lock, flags);
	// Sent last: the builder reads its, itt, nr_ites and device_id from the record, and the ITS
	// may use the zeroed ITT from here on, which is why it was cleaned to memory above.
	its_send_mapd(dev, 1);
	return dev;
}

namespace its_core {

// ---------------------------------------------------------------------------------------
// The ITS domain.

int its_msi_prepare(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *info)
{
	(void)dev;
	struct msi_domain_info *msi_info = msi_get_domain_info(domain);
	auto *its = static_cast<struct its_node *>(msi_info->data);
	u32 dev_id = info->scratch_id;
	int err = 0;
	// The GICv4 proxy owns its DeviceID: no device may share it.
	if (!gic_rdists->has_direct_lpi && vpe_proxy_dev_is(its, dev_id)) {
		WARN_ONCE(1, "DevId %x clashes with GICv4 VPE proxy device\n", dev_id);
		return -EINVAL;
	}
	// Held across both the lookup and the creation, so two aliases preparing at once cannot each
	// create a device for the same DeviceID.
	mutex_lock(&its->dev_alloc_lock);
	struct its_device *its_dev = its_find_device(its, dev_id);
	if (its_dev) {
		// Several aliases of one device reach the ITS under the same DeviceID.
		its_dev->shared = true;
	} else {
		its_dev = its_create_device(its, dev_id, nvec, true);
		if (!its_dev)
			err = -ENOMEM;
	}
	mutex_unlock(&its->dev_alloc_lock);
	if (!err)
		info->scratchpad[0].ptr = its_dev;
	return err;
}

struct msi_domain_ops its_msi_domain_ops = {
	.msi_prepare = its_msi_prepare,
};

// Reserves one LPI in the parent GIC domain, in the form that parent understands: three cells
// (type, number, trigger) for a device tree node, two (number, trigger) for an irqchip fwnode.
// LPIs are edge-triggered, so the trigger is fixed.
int its_irq_gic_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	struct irq_fwspec fwspec = {};
	struct irq_domain *parent = domain->parent;
	if (is_of_node(parent->fwnode)) {
		fwspec.fwnode = parent->fwnode;
		fwspec.param_count = 3;
		fwspec.param[0] = GIC_IRQ_TYPE_LPI;
		fwspec.param[1] = (u32)hwirq;
		fwspec.param[2] = IRQ_TYPE_EDGE_RISING;
	} else if (is_fwnode_irqchip(parent->fwnode)) {
		fwspec.fwnode = parent->fwnode;
		fwspec.param_count = 2;
		fwspec.param[0] = (u32)hwirq;
		fwspec.param[1] = IRQ_TYPE_EDGE_RISING;
	} else {
		return -EINVAL;
	}
	return irq_domain_alloc_irqs_parent(domain, virq, 1, &fwspec);
}

int its_irq_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *args)
{
	auto *info = static_cast<msi_alloc_info_t *>(args);
	auto *its_dev = static_cast<struct its_device *>(info->scratchpad[0].ptr);
	// Regions are powers of two and naturally aligned: 3 interrupts take a block of 4, and the
	// fourth event is released just below. The search is limited to nr_lpis, which may be fewer
	// than the driver asked for.
	int idx = bitmap_find_free_region(its_dev->event_map.lpi_map, (unsigned int)its_dev->event_map.nr_lpis,
					  order_base_2(nr_irqs));
	if (idx < 0)
		return -ENOSPC;
	// The block is aligned for multi-MSI; the events past nr_irqs go back at once, since
	// the core frees a block's interrupts one by one and each free returns only its own.
	for (unsigned int i = nr_irqs; i < (1U << order_base_2(nr_irqs)); i++)
		__clear_bit((unsigned long)idx + i, its_dev->event_map.lpi_map);
	unsigned long hwirq = its_dev->event_map.lpi_base + (unsigned long)idx;
	for (unsigned int i = 0; i < nr_irqs; i++) {
		int err = its_irq_gic_domain_alloc(domain, virq + i, hwirq + i);
		if (err) {
			// Only the first i interrupts have a parent allocation to undo, whereas the event bits
			// of the whole request were claimed up front and all go back.
			if (i)
				irq_domain_free_irqs_parent(domain, virq, i);
			for (unsigned int j = 0; j < nr_irqs; j++)
				__clear_bit((unsigned long)idx + j, its_dev->event_map.lpi_map);
			return err;
		}
		irq_domain_set_hwirq_and_chip(domain, virq + i, hwirq + i, &its_irq_chip, its_dev);
		irqd_set(irq_get_irq_data(virq + i), IRQD_SINGLE_TARGET);
	}
	return 0;
}

int its_irq_domain_activate(struct irq_domain *domain, struct irq_data *d, bool reserve)
{
	(void)domain;
	(void)reserve;
	struct its_device *its_dev = irq_data_to_its_dev(d);
	u32 event = its_get_event_id(d);
	unsigned int cpu = cpumask_first(cpu_online_mask);
	// Set before MAPTI is sent, because that builder takes the collection from col_map. The first
	// online CPU is only a starting point; its_set_affinity moves the event later.
	its_dev->event_map.col_map[event] = (u16)cpu;
	set_effective_cpu(d, cpu);
	its_send_mapti(its_dev, (u32)d->hwirq, event);
	return 0;
}

// Removes the event's mapping while the device is still mapped; its_irq_domain_free may unmap the
// whole device afterwards.
void its_irq_domain_deactivate(struct irq_domain *domain, struct irq_data *d)
{
	(void)domain;
	its_send_discard(irq_data_to_its_dev(d), its_get_event_id(d));
}

// Releases the events and, once the last one is gone, the device with its LPIs. A device marked
// shared is kept even with no events in use, because another alias may still rely on it.
void its_irq_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *d = irq_domain_get_irq_data(domain, virq);
	struct its_device *its_dev = irq_data_to_its_dev(d);
	struct its_node *its = its_dev->its;
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *di = irq_domain_get_irq_data(domain, virq + i);
		__clear_bit(its_get_event_id(di), its_dev->event_map.lpi_map);
		irq_domain_reset_irq_data(di);
	}
	// The same mutex as in its_msi_prepare, so a device cannot be found there while it is being
	// torn down here.
	mutex_lock(&its->dev_alloc_lock);
	if (!its_dev->shared && bitmap_empty(its_dev->event_map.lpi_map, (unsigned int)its_dev->event_map.nr_lpis)) {
		its_lpi_free(its_dev->event_map.lpi_map, (u32)its_dev->event_map.lpi_base,
			     (u32)its_dev->event_map.nr_lpis);
		kfree(its_dev->event_map.col_map);
		// Unmapping must come before its_free_device releases the ITT. Freeing col_map earlier is
		// fine, since the MAPD builder does not look up a collection.
		its_send_mapd(its_dev, 0);
		its_free_device(its_dev);
	}
	mutex_unlock(&its->dev_alloc_lock);
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

const struct irq_domain_ops its_domain_ops = {
	.alloc = its_irq_domain_alloc,
	.free = its_irq_domain_free,
	.activate = its_irq_domain_activate,
	.deactivate = its_irq_domain_deactivate,
};

// Creates this ITS's interrupt domain under its_parent. info->data is how its_msi_prepare gets
// back to the ITS. On success info stays in use for as long as the domain does; it is freed here
// only if the domain could not be created.
int its_init_domain(struct fwnode_handle *handle, struct its_node *its)
{
	auto *info = static_cast<struct msi_domain_info *>(kzalloc(sizeof(struct msi_domain_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	info->ops = &its_msi_domain_ops;
	info->data = its;
	struct irq_domain *inner = irq_domain_create_hierarchy(its_parent, its->msi_domain_flags, 0, handle,
							       &its_domain_ops, info);
	if (!inner) {
		kfree(info);
		return -ENOMEM;
	}
	irq_domain_update_bus_token(inner, DOMAIN_BUS_NEXUS);
	its->domain = inner;
	return 0;
}

// ---------------------------------------------------------------------------------------
// Tables.

u64 its_psz_code(u32 psz)
{
	// Any size other than 64 KB and 16 KB falls through to the 4 KB code.
	return psz == SZ_64K ? GITS_BASER_PAGE_SIZE_64K : psz == 0x4000 ? GITS_BASER_PAGE_SIZE_16K : GITS_BASER_PAGE_SIZE_4K;
}

unsigned long its_baser_offset(struct its_node *its, struct its_baser *baser)
{
	return GITS_BASER + (unsigned long)(baser - its->tables) * 8;
}

// Allocates one ITS table and negotiates its register by writing a value and reading back what the
// ITS kept. Shareability is adjusted at most once and the page size only shrinks, 64 KB to 16 KB
// to 4 KB, so the retries end. base and order are recorded on success only, so its_free_tables
// never sees memory already released here.
int its_setup_baser(struct its_node *its, struct its_baser *baser, u64 cache, u64 shr, u32 order, bool indirect)
{
	const unsigned long off = its_baser_offset(its, baser);
	u64 val = its_readq(its, off);
	const u64 type = GITS_BASER_TYPE(val);
	const u64 esz = GITS_BASER_ENTRY_SIZE(val);
	u32 psz = baser->psz;
	bool shr_retried = false;
retry_alloc:
	u32 alloc_pages = (u32)(page_order_to_size(order) / psz);
	// The register field holds the page count minus one and has a fixed maximum, so a larger table
	// is cut down. The limit counts ITS pages, which means a smaller psz also lowers the largest
	// possible table.
	if (alloc_pages > GITS_BASER_PAGES_MAX) {
		pr_warn("ITS@%pa: %s too large, reduce ITS pages %u->%u\n", &its->phys_base,
			its_base_type_string[type], alloc_pages, GITS_BASER_PAGES_MAX);
		alloc_pages = GITS_BASER_PAGES_MAX;
		order = get_order((unsigned long)GITS_BASER_PAGES_MAX * psz);
	}
	unsigned long base = __get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
	if (!base)
		return -ENOMEM;
retry_baser:
	val = virt_to_phys((void *)base) | (type << GITS_BASER_TYPE_SHIFT) | ((esz - 1) << GITS_BASER_ENTRY_SIZE_SHIFT) |
	      (alloc_pages - 1) | cache | shr | GITS_BASER_VALID | (indirect ? GITS_BASER_INDIRECT : 0) |
	      its_psz_code(psz);
	its_writeq(its, val, off);
	u64 tmp = its_readq(its, off);
	baser->val = tmp;
	if (((val ^ tmp) & GITS_BASER_SHAREABILITY_MASK) && !shr_retried) {
		// The ITS takes only some shareabilities: use the one it reports, and without any,
		// stop relying on coherency.
		shr_retried = true;
		// A result of zero means the ITS does not snoop. The table then becomes non-cacheable for
		// it, and the zeroes the CPU wrote are cleaned to memory before the register is written
		// again.
		shr = tmp & GITS_BASER_SHAREABILITY_MASK;
		if (!shr) {
			cache = GITS_BASER_nC;
			its_flush_dcache((void *)base, page_order_to_size(order));
		}
		goto retry_baser;
	}
	if ((val ^ tmp) & GITS_BASER_PAGE_SIZE_MASK && psz != SZ_4K) {
		// A smaller ITS page size, and the same memory cut into more pages.
		free_pages(base, order);
		psz = psz == SZ_64K ? 0x4000 : SZ_4K;
		baser->psz = psz;
		goto retry_alloc;
	}
	if (val != tmp) {
		pr_err("ITS@%pa: %s doesn't stick: %llx %llx\n", &its->phys_base, its_base_type_string[type],
		       (unsigned long long)val, (unsigned long long)tmp);
		free_pages(base, order);
		// Clears the Valid bit in the cached value, so its_restore_enable will not program a table
		// whose memory is gone.
		baser->val = 0;
		return -ENXIO;
	}
	baser->order = order;
	baser->base = (void *)base;
	baser->psz = psz;
	u32 entry_sz = indirect ? 8 : (u32)esz;
	pr_info("ITS@%pa: allocated %d %s @%lx (%s, esz %d, psz %dK, shr %d)\n", &its->phys_base,
		(int)(page_order_to_size(order) / entry_sz), its_base_type_string[type],
		(unsigned long)virt_to_phys((void *)base), indirect ? "indirect" : "flat", (int)esz, (int)(psz / 1024),
		(int)(shr >> GITS_BASER_SHAREABILITY_SHIFT));
	return 0;
}

// Chooses between a flat and a two-level table and works out the allocation order for ids bits of
// IDs. *order is a minimum on entry and the result on return.
bool its_parse_indirect_baser(struct its_node *its, struct its_baser *baser, u32 psz, u32 *order, u32 ids)
{
	unsigned long off = GITS_BASER + (unsigned long)(baser - its->tables) * 8;
	u64 tmp = its_readq(its, off);
	u64 type = GITS_BASER_TYPE(tmp);
	u32 esz = (u32)GITS_BASER_ENTRY_SIZE(tmp);
	u32 new_order = *order;
	bool indirect = false;
	// A table larger than two ITS pages is worth a second level, if the ITS offers one.
	if (((unsigned long)esz << ids) > (unsigned long)psz * 2) {
		// The Indirect bit sticks only if the ITS supports two levels, so it is written and read
		// back. its_setup_baser writes the real contents later.
		its_writeq(its, tmp | GITS_BASER_INDIRECT | GITS_BASER_InnerShareable | GITS_BASER_RaWaWb, off);
		u64 val = its_readq(its, off);
		indirect = !!(val & GITS_BASER_INDIRECT);
		if (indirect) {
			// Level 1 needs one 8-byte pointer per level-2 page. For 20 ID bits, 8-byte entries
			// and 64 KB pages, a flat table would take 8 MB; each level-2 page covers 13 bits,
			// leaving 7 bits, or 128 pointers in 1 KB, which the minimum order then raises.
			ids -= (u32)ilog2(psz / esz);
			esz = 8;
		}
	}
	new_order = (u32)get_order((unsigned long)esz << ids);
	if (new_order < *order)
		new_order = *order;
	// Keeps the request within order 10, which is 4 MB with 4 KB pages. IDs that no longer fit are
	// turned down later by its_alloc_table_entry.
	if (new_order >= 11) {
		new_order = 10;
		u32 new_ids = (u32)ilog2(page_order_to_size(new_order) / esz);
		pr_warn("ITS@%pa: %s Table too large, reduce ids %u->%u\n", &its->phys_base,
			its_base_type_string[type], ids, new_ids);
	}
	*order = new_order;
	return indirect;
}

// Clears base as it goes, so a repeated call does nothing. The ITS must be disabled, or not yet
// enabled, because these tables are its working memory.
void its_free_tables(struct its_node *its)
{
	for (int i = 0; i < GITS_BASER_NR_REGS; i++) {
		if (its->tables[i].base) {
			free_pages((unsigned long)its->tables[i].base, its->tables[i].order);
			its->tables[i].base = NULL;
		}
	}
}

// Sets up every table the ITS asks for. What one table ends up with for shareability and
// cacheability is the starting point for the next, which saves repeating the negotiation. A
// failure frees the tables already made.
int its_alloc_tables(struct its_node *its)
{
	u64 shr = GITS_BASER_InnerShareable;
	u64 cache = GITS_BASER_RaWaWb;
	if (its->flags & ITS_FLAGS_WORKAROUND_CAVIUM_22375)
		cache = GITS_BASER_nC;
	for (int i = 0; i < GITS_BASER_NR_REGS; i++) {
		struct its_baser *baser = its->tables + i;
		u64 val = its_readq(its, GITS_BASER + (unsigned long)i * 8);
		u64 type = GITS_BASER_TYPE(val);
		u32 order = (u32)get_order(SZ_64K);
		bool indirect = false;
		baser->val = val;
		if (type == GITS_BASER_TYPE_NONE)
			continue;
		baser->psz = SZ_64K;
		// Only the device and vCPU tables are sized by the number of IDs; the others get a flat 64
		// KB.
		switch (type) {
		case GITS_BASER_TYPE_DEVICE:
			indirect = its_parse_indirect_baser(its, baser, baser->psz, &order, its->device_ids);
			break;
		case GITS_BASER_TYPE_VCPU:
			indirect = its_parse_indirect_baser(its, baser, baser->psz, &order, 16);
			break;
		default:
			break;
		}
		int err = its_setup_baser(its, baser, cache, shr, order, indirect);
		if (err < 0) {
			its_free_tables(its);
			return err;
		}
		// Update settings which will be used for the next table.
		shr = baser->val & GITS_BASER_SHAREABILITY_MASK;
		cache = baser->val & GITS_BASER_INNER_CACHEABILITY_MASK;
	}
	return 0;
}

// One collection per possible CPU number, indexed by CPU. The all-ones target stands until that
// CPU runs its_cpu_init_collection.
int its_alloc_collections(struct its_node *its)
{
	its->collections = static_cast<struct its_collection *>(
		kcalloc(nr_cpu_ids, sizeof(struct its_collection), GFP_KERNEL));
	if (!its->collections)
		return -ENOMEM;
	for (unsigned int i = 0; i < nr_cpu_ids; i++)
		its->collections[i].target_address = ~0ULL;
	return 0;
}

// ---------------------------------------------------------------------------------------
// Probe.

int its_force_quiescent(void *base)
{
	u32 val = logged_readl((u8 *)base + GITS_CTLR);
	// Already disabled and idle, so there is nothing to wait for. Otherwise Enable is cleared and
	// the Quiescent bit polled, since the queue and tables may be changed or freed only after the
	// ITS has stopped using them.
	if ((val & GITS_CTLR_QUIESCENT) && !(val & GITS_CTLR_ENABLE))
		return 0;
	val &= ~GITS_CTLR_ENABLE;
	logged_writel(val, (u8 *)base + GITS_CTLR);
	u32 count = ITS_MAX_POLLS;
	while (1) {
		val = logged_readl((u8 *)base + GITS_CTLR);
		if (val & GITS_CTLR_QUIESCENT)
			return 0;
		count--;
		if (!count)
			return -EBUSY;
		cpu_relax();
		udelay(1);
	}
}

// Limits the device table to 20 ID bits and makes its_alloc_tables start with non-cacheable
// tables. Both take effect only because the quirks run before the tables are allocated.
bool its_enable_quirk_cavium_22375(void *data)
{
	auto *its = static_cast<struct its_node *>(data);
	if (its->device_ids > 20)
		its->device_ids = 20;
	its->flags |= ITS_FLAGS_WORKAROUND_CAVIUM_22375;
	return true;
}

// Replaces the entry size read from GITS_TYPER; its_create_device sizes every ITT with it.
bool its_enable_quirk_qdf2400_e0065(void *data)
{
	static_cast<struct its_node *>(data)->ite_size = 16;
	return true;
}

u64 its_irq_get_msi_base_pre_its(struct its_device *its_dev)
{
	// The pre-ITS gives every device a doorbell of its own, 4 bytes apart.
	return its_dev->its->pre_its_base + ((u64)its_dev->device_id << 2);
}

bool its_enable_quirk_socionext_synquacer(void *data)
{
	auto *its = static_cast<struct its_node *>(data);
	u32 pre_its_window[2];
	if (!of_property_read_u32_array(to_of_node(its->fwnode_handle), "socionext,synquacer-pre-its", pre_its_window,
					2)) {
		its->pre_its_base = pre_its_window[0];
		its->get_msi_base = its_irq_get_msi_base_pre_its;
		// Each device takes 4 bytes of the window, hence the 2 bits subtracted: a 16 MB window has
		// 24 address bits and serves 22 bits of DeviceID.
		u32 ids = (u32)ilog2(pre_its_window[1]) - 2;
		if (its->device_ids > ids)
			its->device_ids = ids;
		// The pre-ITS tells devices apart by address, which an IOMMU would undo.
		its->msi_domain_flags &= ~IRQ_DOMAIN_FLAG_MSI_REMAP;
	}
	return true;
}

bool its_enable_quirk_hip07_161600802(void *data)
{
	static_cast<struct its_node *>(data)->vlpi_redist_offset = 0x20000;
	return true;
}

// An entry applies when the identification register, masked with mask, equals iidr, so iidr must
// have no bits outside mask. init returns true if the workaround was applied, and an entry with a
// NULL desc ends the table.
struct its_quirk {
	const char *desc;
	bool (*init)(void *data);
	u32 iidr;
	u32 mask;
};

const struct its_quirk its_quirks[] = {
	{"ITS: Cavium errata 22375, 24313", its_enable_quirk_cavium_22375, 0xa100034c, 0xffff0fff},
	{"ITS: BNQE erratum 0065", its_enable_quirk_qdf2400_e0065, 0x00001070, 0xffffffff},
	{"ITS: Socionext Synquacer pre-ITS", its_enable_quirk_socionext_synquacer, 0x0001143b, 0xffffffff},
	{"ITS: Hip07 erratum 161600802", its_enable_quirk_hip07_161600802, 0x00000004, 0xffffffff},
	{},
};

void its_enable_quirks(struct its_node *its)
{
	u32 iidr = its_readl(its, GITS_IIDR);
	for (const struct its_quirk *q = its_quirks; q->desc; q++)
		if ((iidr & q->mask) == q->iidr && q->init(its))
			pr_info("GIC: enabling workaround for %s\n", q->desc);
}

// One bit for each ITS number in use, 16 at most.
u16 its_list_map;

// Proposes the lowest free number and reads it back. If the ITS keeps another value, that one is
// used instead: with numbers 0 and 1 taken, 2 is proposed, but a read-back of 5 makes it ITS 5. A
// number already in use is an error.
int its_compute_its_list_map(struct its_node *its, phys_addr_t *res)
{
	// A GICv4 ITS without single-VMOVP takes part in every VMOVP: it needs a number.
	int its_number = (int)ffz(its_list_map);
	if (its_number >= 16) {
		pr_err("ITS@%pa: No ITSList entry available!\n", res);
		return -EINVAL;
	}
	u32 ctlr = its_readl(its, GITS_CTLR);
	ctlr &= ~GITS_CTLR_ITS_NUMBER;
	ctlr |= (u32)its_number << GITS_CTLR_ITS_NUMBER_SHIFT;
	its_writel(its, ctlr, GITS_CTLR);
	ctlr = its_readl(its, GITS_CTLR);
	if ((ctlr & GITS_CTLR_ITS_NUMBER) != ((u32)its_number << GITS_CTLR_ITS_NUMBER_SHIFT)) {
		its_number = (int)((ctlr & GITS_CTLR_ITS_NUMBER) >> GITS_CTLR_ITS_NUMBER_SHIFT);
	}
	if (its_list_map & (1U << its_number)) {
		pr_err("ITS@%pa: Duplicate ITSList entry %d\n", res, its_number);
		return -EINVAL;
	}
	its_list_map |= (u16)(1U << its_number);
	return its_number;
}

// Everything of one ITS after its registers answered: the record, its tables and queue,
// enabling it, and its domain. On failure nothing of it is left.
int its_setup_node(struct its_node *its, struct fwnode_handle *handle)
{
	u64 typer = its_readq(its, GITS_TYPER);
	its->typer = typer;
	its->ite_size = (u32)GITS_TYPER_ITT_ENTRY_SIZE(typer);
	its->device_ids = (u32)GITS_TYPER_DEVBITS(typer);
	its->is_v4 = !!(typer & GITS_TYPER_VLPIS);
	if (its->is_v4) {
		if (!(typer & GITS_TYPER_VMOVP)) {
			int nr = its_compute_its_list_map(its, &its->phys_base);
			if (nr < 0)
				return nr;
			its->list_nr = (unsigned long)nr;
			pr_info("ITS@%pa: Using ITS number %d\n", &its->phys_base, nr);
		} else {
			pr_info("ITS@%pa: Single VMOVP capable\n", &its->phys_base);
		}
	}
	its->cmd_base = static_cast<struct its_cmd_block *>(
		(void *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, get_order(ITS_CMD_QUEUE_SZ)));
	if (!its->cmd_base)
		return -ENOMEM;
	its->cmd_write = its->cmd_base;
	its->fwnode_handle = handle;
	its->get_msi_base = its_irq_get_msi_base;
	its->msi_domain_flags = IRQ_DOMAIN_FLAG_MSI_REMAP;
	// Placed after the defaults, which a quirk may override, and before the tables, whose size and
	// attributes depend on device_ids and flags.
	its_enable_quirks(its);
	int err = its_alloc_tables(its);
	if (!err) {
		err = its_alloc_collections(its);
		if (err)
			its_free_tables(its);
	}
	if (err) {
		free_pages((unsigned long)its->cmd_base, get_order(ITS_CMD_QUEUE_SZ));
		return err;
	}
	// The size field counts 4 KB pages minus one, so a 64 KB queue is encoded as 15.
	u64 baser = virt_to_phys(its->cmd_base) | GITS_CBASER_RaWaWb | GITS_CBASER_InnerShareable |
		    (ITS_CMD_QUEUE_SZ / SZ_4K - 1) | GITS_CBASER_VALID;
	its_writeq(its, baser, GITS_CBASER);
	u64 tmp = its_readq(its, GITS_CBASER);
	if ((tmp ^ baser) & GITS_CBASER_SHAREABILITY_MASK) {
		if (!(tmp & GITS_CBASER_SHAREABILITY_MASK)) {
			// The ITS does not snoop: every command is written back before it is posted.
			baser &= ~(GITS_CBASER_SHAREABILITY_MASK | GITS_CBASER_INNER_CACHEABILITY_MASK);
			baser |= GITS_CBASER_nC;
			its_writeq(its, baser, GITS_CBASER);
		}
		pr_info("ITS: using cache flushing for cmd queue\n");
		its->flags |= ITS_FLAGS_CMDQ_NEEDS_FLUSHING;
	}
	// Matches cmd_write, which starts at cmd_base. The ITS is enabled only after this, once its
	// tables and its queue are in place.
	its_writeq(its, 0, GITS_CWRITER);
	u32 ctlr = its_readl(its, GITS_CTLR);
	ctlr |= GITS_CTLR_ENABLE;
	if (its->is_v4)
		ctlr |= GITS_CTLR_ImDe;
	its_writel(its, ctlr, GITS_CTLR);
	err = its_init_domain(handle, its);
	// The ITS is already running here, so it is stopped before the memory it uses is freed.
	if (err) {
		(void)its_force_quiescent(its->base);
		kfree(its->collections);
		its_free_tables(its);
		free_pages((unsigned long)its->cmd_base, get_order(ITS_CMD_QUEUE_SZ));
		return err;
	}
	return 0;
}

// Maps, identifies and stops one ITS before anything is allocated for it, since it may have been
// left running. On success the mapping and the record stay for good; every error path undoes the
// mapping.
int its_probe_one(struct resource *res, struct fwnode_handle *handle)
{
	phys_addr_t phys = res->start;
	void *its_base = ioremap(phys, (size_t)(res->end - res->start + 1));
	if (!its_base) {
		pr_warn("ITS@%pa: Unable to map ITS registers\n", &phys);
		return -ENOMEM;
	}
	int err = 0;
	u32 arch = GIC_PIDR2_ARCH(logged_readl((u8 *)its_base + GITS_PIDR2));
	if (arch != 3 && arch != 4) {
		pr_warn("ITS@%pa: No ITS detected, giving up\n", &phys);
		iounmap(its_base);
		return -ENODEV;
	}
	if (its_force_quiescent(its_base)) {
		pr_warn("ITS@%pa: Failed to quiesce, giving up\n", &phys);
		iounmap(its_base);
		return -EBUSY;
	}
	pr_info("ITS %pR\n", res);
	auto *its = static_cast<struct its_node *>(kzalloc(sizeof(struct its_node), GFP_KERNEL));
	if (!its) {
		err = -ENOMEM;
	} else {
		raw_spin_lock_init(&its->lock);
		mutex_init(&its->dev_alloc_lock);
		INIT_LIST_HEAD(&its->entry);
		INIT_LIST_HEAD(&its->its_device_list);
		its->base = its_base;
		its->phys_base = phys;
		err = its_setup_node(its, handle);
		if (!err) {
			// Added last, so a walk of the list meets only ITSs that are fully set up.
			raw_spin_lock(&its_lock);
			list_add_tail(&its->entry, &its_nodes);
			raw_spin_unlock(&its_lock);
			return 0;
		}
		kfree(its);
	}
	iounmap(its_base);
	pr_err("ITS@%pa: failed probing (%d)\n", &phys, err);
	return err;
}

int its_of_probe(struct device_node *node)
{
	(void)node;
	struct device_node *np;
	for_each_compatible_node(np, NULL, "arm,gic-v3-its") {
		if (!of_device_is_available(np))
			continue;
		if (!of_property_read_bool(np, "msi-controller")) {
			pr_warn("%pOF: no msi-controller property, ITS ignored\n", np);
			continue;
		}
		struct resource res;
		if (of_address_to_resource(np, 0, &res)) {
			pr_warn("%pOF: no regs?\n", np);
			continue;
		}
		// The result is ignored on purpose of the loop: one ITS that fails does not stop the
		// others, and its_init checks whether the list stayed empty.
		its_probe_one(&res, &np->fwnode);
	}
	return 0;
}

// ---------------------------------------------------------------------------------------
// LPI tables.

int its_setup_lpi_prop_table(void)
{
	if (gic_rdists->flags & RDIST_FLAGS_RD_TABLES_PREALLOCATED) {
		pr_info("GICv3: Using preallocated redistributor tables\n");
		return 0;
	}
	lpi_id_bits = GICD_TYPER_ID_BITS(gic_rdists->gicd_typer);
	if (lpi_id_bits > LPI_NRBITS_MAX)
		lpi_id_bits = LPI_NRBITS_MAX;
	// The table has one byte per INTID, but the first byte belongs to INTID 8192. With 16 bits,
	// 65536 bytes are sized and 57344 of them are used. The allocation is never below 64 KB.
	size_t sz = 1UL << lpi_id_bits;
	unsigned int order = get_order(sz > SZ_64K ? sz : SZ_64K);
	unsigned long page = __get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
	if (!page) {
		pr_err("Failed to allocate PROPBASE\n");
		return -ENOMEM;
	}
	gic_rdists->prop_table_va = (void *)page;
	gic_rdists->prop_table_pa = virt_to_phys((void *)page);
	// Priority 0xa0, Group 1, disabled, for every LPI.
	memset((void *)page, LPI_PROP_DEFAULT, sz - LPI_BASE_INTID);
	its_flush_dcache((void *)page, sz - LPI_BASE_INTID);
	pr_info("GICv3: using LPI property table @%pa\n", &gic_rdists->prop_table_pa);
	return its_lpi_init(lpi_id_bits);
}

int allocate_lpi_tables(void)
{
	int err = its_setup_lpi_prop_table();
	if (err)
		return err;
	unsigned int cpu;
	// Every possible CPU gets its pending table now, so one that comes online later finds it ready
	// and its_cpu_init_lpis has nothing to allocate. A zeroed table means nothing is pending.
	for_each_possible_cpu(cpu) {
		unsigned long pend = __get_free_pages(GFP_KERNEL | __GFP_ZERO, get_order(LPI_PENDBASE_SZ(lpi_id_bits)));
		if (!pend) {
			pr_err("Failed to allocate PENDBASE for CPU%d\n", cpu);
			return -ENOMEM;
		}
		its_flush_dcache((void *)pend, LPI_PENDBASE_SZ(lpi_id_bits));
		gic_rdists->rdist[cpu].pend_page = (void *)pend;
	}
	return 0;
}

// Makes sure LPIs are off on this CPU before its_cpu_init_lpis programs the table addresses. LPIs
// found on for neither of the two expected reasons mean the redistributor may have been writing
// pending bits into memory now used for something else, hence the taint.
int redist_disable_lpis(void)
{
	unsigned int cpu = raw_smp_processor_id();
	void *rbase = rd_base_of(cpu);
	u32 val = logged_readl((u8 *)rbase + GICR_CTLR);
	if (!(val & GICR_CTLR_ENABLE_LPIS))
		return 0;
	// Enabled by us before (a CPU coming back), or by firmware over tables we took over.
	if (gic_rdists->rdist[cpu].lpi_enabled || (gic_rdists->flags & RDIST_FLAGS_RD_TABLES_PREALLOCATED))
		return 0;
	pr_warn("GICv3: CPU%d: Booted with LPIs enabled, memory probably corrupted\n", cpu);
	add_taint(TAINT_CRAP, 0);
	logged_writel(val & ~GICR_CTLR_ENABLE_LPIS, (u8 *)rbase + GICR_CTLR);
	u64 timeout = ITS_MAX_POLLS;
	while (logged_readl((u8 *)rbase + GICR_CTLR) & GICR_CTLR_RWP) {
		if (!timeout) {
			pr_err("CPU%d: Timeout while disabling LPIs\n", cpu);
			return -ETIMEDOUT;
		}
		udelay(1);
		timeout--;
	}
	// Read back because a redistributor is allowed to make EnableLPIs impossible to clear once it
	// is set.
	if (logged_readl((u8 *)rbase + GICR_CTLR) & GICR_CTLR_ENABLE_LPIS) {
		pr_err("CPU%d: Failed to disable LPIs\n", cpu);
		return -EBUSY;
	}
	return 0;
}

// Takes the resident vPE's pending table away from the redistributor and waits for Dirty to clear.
// After a timeout the value returned still has Dirty set, so callers that care must check it.
u64 its_clear_vpend_valid(void *vlpi_base)
{
	u64 val = rd_readq(vlpi_base, GICR_VPENDBASER);
	rd_writeq(vlpi_base, val & ~GICR_VPENDBASER_Valid, GICR_VPENDBASER);
	u32 count = ITS_MAX_POLLS;
	for (;;) {
		val = rd_readq(vlpi_base, GICR_VPENDBASER);
		if (!(val & GICR_VPENDBASER_Dirty) || !--count)
			break;
		cpu_relax();
		udelay(1);
	}
	return val;
}

void its_cpu_init_lpis(void)
{
	unsigned int cpu = raw_smp_processor_id();
	void *rbase = rd_base_of(cpu);
	// The redistributor of a CPU coming back still has its tables and its LPIs enabled, so it is
	// left alone.
	if (gic_rdists->rdist[cpu].lpi_enabled)
		return;
	void *pend_page = gic_rdists->rdist[cpu].pend_page;
	phys_addr_t paddr = virt_to_phys(pend_page);

	u64 val = gic_rdists->prop_table_pa | GICR_PROPBASER_InnerShareable | GICR_PROPBASER_RaWaWb |
		  ((lpi_id_bits - 1) & 0x1f);
	rd_writeq(rbase, val, GICR_PROPBASER);
	u64 tmp = rd_readq(rbase, GICR_PROPBASER);
	if ((tmp ^ val) & GICR_PROPBASER_SHAREABILITY_MASK) {
		if (!(tmp & GICR_PROPBASER_SHAREABILITY_MASK)) {
			val &= ~(GICR_PROPBASER_SHAREABILITY_MASK | GICR_PROPBASER_CACHEABILITY_MASK);
			val |= GICR_PROPBASER_nC;
			rd_writeq(rbase, val, GICR_PROPBASER);
		}
		if (!prop_flush_logged) {
			prop_flush_logged = true;
			pr_info("GIC: using cache flushing for LPI property table\n");
		}
		// This flag is global: from now on lpi_write_config cleans every change to the property
		// table, whichever CPU the LPI targets.
		gic_rdists->flags |= RDIST_FLAGS_PROPBASE_NEEDS_FLUSHING;
	}

	val = paddr | GICR_PENDBASER_InnerShareable | GICR_PENDBASER_RaWaWb;
	rd_writeq(rbase, val, GICR_PENDBASER);
	tmp = rd_readq(rbase, GICR_PENDBASER);
	// No flushing flag is needed for the pending table: it was cleaned when allocated, and the CPU
	// does not write to it here afterwards.
	if (!(tmp & GICR_PENDBASER_SHAREABILITY_MASK)) {
		val &= ~(GICR_PENDBASER_SHAREABILITY_MASK | GICR_PENDBASER_CACHEABILITY_MASK);
		val |= GICR_PENDBASER_nC;
		rd_writeq(rbase, val, GICR_PENDBASER);
	}

	u32 ctlr = logged_readl((u8 *)rbase + GICR_CTLR);
	// Enabled only after both table registers hold their final values, as the redistributor starts
	// using them from this point.
	logged_writel(ctlr | GICR_CTLR_ENABLE_LPIS, (u8 *)rbase + GICR_CTLR);
	if (gic_rdists->has_vlpis) {
		// No vPE resident yet: the virtual tables are sized and the pending one invalid.
		void *vlpi_base = (u8 *)rbase + GICR_VLPI_OFFSET;
		rd_writeq(vlpi_base, (lpi_id_bits - 1) & 0x1f, GICR_VPROPBASER);
		(void)its_clear_vpend_valid(vlpi_base);
	}
	dsb(sy);
	gic_rdists->rdist[cpu].lpi_enabled = true;
	lpis_enabled[cpu] = true;
	pr_info("GICv3: CPU%d: using %s LPI pending table @%pa\n", cpu, "allocated", &paddr);
}

// Points this CPU's collection at its own redistributor, so it must run on that CPU. The PTA bit
// says whether the ITS names redistributors by physical address or by processor number; the number
// is shifted by 16 to fit its_encode_target.
void its_cpu_init_collection(struct its_node *its)
{
	unsigned int cpu = raw_smp_processor_id();
	u64 target;
	if (its->typer & GITS_TYPER_PTA) {
		target = gic_rdists->rdist[cpu].phys_base;
	} else {
		u64 typer = rd_readq(rd_base_of(cpu), GICR_TYPER);
		target = GICR_TYPER_CPU_NUMBER(typer) << 16;
	}
	its->collections[cpu].target_address = target;
	its->collections[cpu].col_id = (u16)cpu;
	// The collection must be mapped before INVALL can name it. INVALL then drops any configuration
	// the redistributor holds for LPIs of this collection.
	its_send_mapc(its, &its->collections[cpu], 1);
	its_send_invall(its, &its->collections[cpu]);
}

void its_cpu_init_collections(void)
{
	raw_spin_lock(&its_lock);
	struct its_node *its;
	list_for_each_entry(its, &its_nodes, entry)
		its_cpu_init_collection(its);
	raw_spin_unlock(&its_lock);
}

// ---------------------------------------------------------------------------------------
// System suspend: every ITS quiesced with its state saved, and brought back from it.

int its_save_disable(void)
{
	struct its_node *its;
	int err = 0;
	raw_spin_lock(&its_lock);
	list_for_each_entry(its, &its_nodes, entry) {
		its->ctlr_save = its_readl(its, GITS_CTLR);
		err = its_force_quiescent(its->base);
		if (err) {
			pr_err("ITS@%pa: failed to quiesce: %d\n", &its->phys_base, err);
			// The ITS that refused has already had Enable cleared, so it gets its old control
			// value back here; the loop below stops just before it.
			its_writel(its, its->ctlr_save, GITS_CTLR);
			break;
		}
		its->cbaser_save = its_readq(its, GITS_CBASER);
	}
	if (err) {
		// Every ITS quiesced before the one that refused runs again as it did.
		struct its_node *failed = its;
		list_for_each_entry(its, &its_nodes, entry) {
			if (its == failed)
				break;
			its_writel(its, its->ctlr_save, GITS_CTLR);
		}
	}
	raw_spin_unlock(&its_lock);
	return err;
}

// Rebuilds each ITS from memory: queue, tables, control register, then the current CPU's
// collection if needed. An ITS that will not stop is skipped, because its registers cannot be
// programmed while it is active.
void its_restore_enable(void)
{
	struct its_node *its;
	raw_spin_lock(&its_lock);
	list_for_each_entry(its, &its_nodes, entry) {
		WARN_ON(its_readl(its, GITS_CTLR) & GITS_CTLR_ENABLE);
		int ret = its_force_quiescent(its->base);
		if (ret) {
			pr_err("ITS@%pa: failed to quiesce on resume: %d\n", &its->phys_base, ret);
			continue;
		}
		// Writing GITS_CBASER resets the read pointer to 0, so cmd_write and GITS_CWRITER must
		// restart there too, or the ITS would run stale commands.
		its_writeq(its, its->cbaser_save, GITS_CBASER);
		its->cmd_write = its->cmd_base;
		its_writeq(its, 0, GITS_CWRITER);
		for (int i = 0; i < GITS_BASER_NR_REGS; i++) {
			struct its_baser *baser = &its->tables[i];
			if (!(baser->val & GITS_BASER_VALID))
				continue;
			// baser->val is what the ITS accepted at probe time, so it can be written back without
			// negotiating again.
			its_writeq(its, baser->val, GITS_BASER + (unsigned long)i * 8);
		}
		its_writel(its, its->ctlr_save, GITS_CTLR);
		unsigned int cpu = raw_smp_processor_id();
		// Collections numbered below HCC are held in the ITS itself rather than in a memory table,
		// and may be lost over suspend. The ITS has to be enabled before this, since mapping goes
		// through the command queue.
		if (its->collections[cpu].col_id < GITS_TYPER_HCC(its->typer))
			its_cpu_init_collection(its);
	}
	raw_spin_unlock(&its_lock);
}

struct syscore_ops its_syscore_ops = {.suspend = its_save_disable, .resume = its_restore_enable};

} // namespace

// Runs once, before any its_cpu_init. The ITSs are probed first and the LPI tables are allocated
// only if one was found. Both globals are stored at the top because the probe and the table setup
// read them.
int its_init(struct fwnode_handle *handle, struct rdists *rdists, struct irq_domain *parent_domain)
{
	its_parent = parent_domain;
	gic_rdists = rdists;
	struct device_node *of_node = to_of_node(handle);
	if (of_node)
		its_of_probe(of_node);
	if (list_empty(&its_nodes)) {
		pr_warn("ITS: No ITS available, not enabling LPIs\n");
		return -ENXIO;
	}
	int err = allocate_lpi_tables();
	if (err)
		return err;
	bool has_v4 = false;
	struct its_node *its;
	list_for_each_entry(its, &its_nodes, entry)
		has_v4 |= its->is_v4;
	// Virtual LPIs need both an ITS and redistributors that support them. If the setup fails,
	// has_vlpis is cleared and physical LPIs carry on without it.
	if (has_v4 && rdists->has_vlpis) {
		its_gic_domain = parent_domain;
		if (its_init_vpe_domain() || its_init_v4(parent_domain, &its_vpe_domain_ops)) {
			pr_err("ITS: Disabling GICv4 support\n");
			rdists->has_vlpis = false;
		}
	}
	register_syscore_ops(&its_syscore_ops);
	return 0;
}

// Run by each CPU for itself. The order is fixed: stale LPIs off, then the tables and EnableLPIs,
// then the collections, since mapping a collection directs interrupts to this redistributor.
// Returns 0 without doing anything when there is no ITS.
int its_cpu_init(void)
{
	if (list_empty(&its_nodes))
		return 0;
	unsigned int cpu = raw_smp_processor_id();
	u64 typer = rd_readq(rd_base_of(cpu), GICR_TYPER);
	if (!(typer & GICR_TYPER_PLPIS)) {
		pr_info("CPU%d: LPIs not supported\n", cpu);
		return -ENXIO;
	}
	int ret = redist_disable_lpis();
	if (ret)
		return ret;
	its_cpu_init_lpis();
	its_cpu_init_collections();
	return 0;
}
