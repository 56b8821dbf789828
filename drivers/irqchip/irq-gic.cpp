// The GICv2-class interrupt controller: a distributor and a memory-mapped CPU interface with
// at most eight CPU interfaces, SGIs written to the distributor, targets as one byte per line.
#include "irq-gic-common.h"
#include "irqchip.h"
#include <ombri/zrm_rtb_io.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/smp_ipi.h>
#include <ombri/syscore_ops.h>
#include <ombri/zrm_rtb.h>

#include <asm/arch_gicv3.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/irq.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/cpu_pm.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/irqchip/arm-gic-common.h>
#include <ombri/irqchip/arm-gic-v3.h>
#include <ombri/irqchip/arm-gic.h>
#include <ombri/irqchip/chained_irq.h>
#include <ombri/irqdesc.h>
#include <ombri/moduleparam.h>
#include <ombri/of_address.h>
#include <ombri/of_irq.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/kernel.h>
#include <ombri/sprintf.h>
#include <ombri/slab.h>
#include <ombri/smp_ipi.h>
#include <ombri/spinlock.h>

// Drives GICv2 controllers from probe to interrupt entry. A probe maps the distributor and CPU
// interface, decides for the first GIC whether priority drop and deactivation are split, and calls
// gicv2_init_bases, which builds the chip, sizes the instance, creates its domain and starts the
// hardware. Slot 0 of this array is the root: it takes the CPU's interrupts, sends the SGIs and is
// saved and restored around power-down. Other instances sit behind an interrupt of another
// controller and are demultiplexed by gicv2_cascade_irq. The split mode must be settled before the
// root's chip is built, since callbacks and entry path must agree on it.
struct gicv2_data gicv2_data[MAX_GICV2_NR];
// Turns a logical CPU number into its bit in target bytes and SGI lists. 0xff stands for a CPU
// whose interface is not known yet; gicv2_cpu_setup narrows the entries as CPUs come up.
u8 gicv2_cpu_map[GICV2_MAX_CPUS] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
bool gicv2_force_probe;

namespace {

constexpr resource_size_t SZ_8K = 0x2000, SZ_128K = 0x20000;
// Starts true and can only fall to false, while the first instance is probed and initialised. The
// entry path and the root's chip both follow it, so it must not change once interrupts flow.
constinit bool split_eoi = true;
// Index of the next free slot in gicv2_data. It advances at the end of a successful probe, so a
// node that fails leaves its slot to the next one.
constinit unsigned int gic_cnt;
// The CPU map changes while CPUs come and go; SGIs and target writes read it.
DEFINE_RAW_SPINLOCK(cpu_map_lock);
// Target bytes share a word with three other lines.
DEFINE_RAW_SPINLOCK(target_lock);
// Instances made for devices are numbered after the ones the tree's probe makes.
constinit unsigned int child_cnt;

void *at(void *base, unsigned long off) { return (u8 *)base + off; }
u32 rd(void *base, unsigned long off) { return logged_readl(at(base, off)); }
void wr(u32 v, void *base, unsigned long off) { logged_writel(v, at(base, off)); }

struct gicv2_data *gic_of(struct irq_data *d) { return static_cast<struct gicv2_data *>(d->chip_data); }
void *dist_of(struct irq_data *d) { return gic_of(d)->raw_dist_base; }
void *cpu_of(struct irq_data *d) { return gic_of(d)->raw_cpu_base; }
// Root means slot 0 of the static array, so an instance allocated for a device is never root,
// whatever its number.
bool is_root(const struct gicv2_data *gic) { return gic == &gicv2_data[0]; }

// Writes one bit in a bank of 32-line words: hwirq 42 becomes bit 10 of the word at offset + 4.
// The set and clear registers ignore zero bits, so no read and no lock are needed.
void poke(struct irq_data *d, u32 offset)
{
	wr(1U << (d->hwirq % 32), dist_of(d), offset + (d->hwirq / 32) * 4);
}

// The double negation gives 0 or 1 for every line, including bit 31 of a word, which would
// otherwise come out as a negative int.
int peek(struct irq_data *d, u32 offset)
{
	return !!(rd(dist_of(d), offset + (d->hwirq / 32) * 4) & (1U << (d->hwirq % 32)));
}

void gic_mask_irq(struct irq_data *d) { poke(d, GICD_ICENABLER); }

void gic_eoimode1_mask_irq(struct irq_data *d) { gic_common_eoimode1_mask(d, poke); }

void gic_unmask_irq(struct irq_data *d) { poke(d, GICD_ISENABLER); }

// In this mode one EOI write both drops the running priority and deactivates the line.
void gic_eoi_irq(struct irq_data *d) { wr((u32)d->hwirq, cpu_of(d), GIC_CPU_EOI); }

void gic_eoimode1_eoi_irq(struct irq_data *d)
{
	// A line forwarded to a vCPU is deactivated by the guest. Deactivating it here would let it
	// fire again before the guest has dealt with it.
	if (irqd_has(d, IRQD_FORWARDED_TO_VCPU))
		return;
	wr((u32)d->hwirq, cpu_of(d), GIC_CPU_DEACTIVATE);
}

// SGIs have a fixed trigger and are refused, and an SPI can only be level-high or rising-edge. A
// private line is not checked here, because a failure to configure it is tolerated below.
int gic_set_type(struct irq_data *d, unsigned int type)
{
	unsigned int hw = (unsigned int)d->hwirq;
	if (hw < 16)
		return -EINVAL;
	if (hw >= 32 && type != IRQ_TYPE_LEVEL_HIGH && type != IRQ_TYPE_EDGE_RISING)
		return -EINVAL;
	int ret = gic_common_configure_trigger(hw, type, at(dist_of(d), GICD_ICFGR), NULL);
	if (ret && hw < 32) {
		// Firmware may have claimed the PPI for the secure side; its current setting stands.
		pr_warn("GIC: PPI%d is secure or misconfigured\n", (int)hw - 16);
		ret = 0;
	}
	return ret;
}

int gic_set_affinity(struct irq_data *d, const struct cpumask *mask_val, bool force)
{
	// A forced move takes the first CPU of the mask even if it is offline; otherwise the first
	// online one is chosen. An empty mask, or one with no online CPU, gives a number of at least
	// nr_cpu_ids and is refused by the next check.
	unsigned int cpu = force ? cpumask_first(mask_val) : cpumask_next_and(-1, mask_val, cpu_online_mask);
	if (cpu >= GICV2_MAX_CPUS || cpu >= nr_cpu_ids)
		return -EINVAL;
	unsigned int hw = (unsigned int)d->hwirq;
	// Each line owns one byte, four to a word. For hwirq 42 the word is at offset 40 and the shift
	// is 16, so a CPU with interface bit 0x02 is written as 0x00020000 into that word.
	unsigned long off = GIC_DIST_TARGET + (hw & ~3U);
	unsigned int shift = (hw % 4) * 8;
	unsigned long flags;
	// The word is read, changed and written back, so two CPUs moving neighbouring lines at once
	// could lose one of the updates without this lock.
	raw_spin_lock_irqsave(&target_lock, flags);
	u32 v = rd(dist_of(d), off);
	v = (v & ~(0xffU << shift)) | ((u32)gicv2_cpu_map[cpu] << shift);
	wr(v, dist_of(d), off);
	raw_spin_unlock_irqrestore(&target_lock, flags);
	gic_common_set_effective_cpu(d, cpu);
	return IRQ_SET_MASK_OK_DONE;
}

int gic_irq_get_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool *val)
{
	return gic_common_get_irqchip_state(d, which, val, peek);
}

int gic_irq_set_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool val)
{
	return gic_common_set_irqchip_state(d, which, val, poke);
}

// The cascade input is recognised by its handler data, which irq_set_chained_handler_and_data
// fills with the secondary instance.
int gic_irq_set_vcpu_affinity(struct irq_data *d, void *vcpu)
{
	// The cascade input of a secondary GIC is ours to demultiplex, never a guest's.
	if (d->common->handler_data)
		return -EINVAL;
	gic_common_set_forwarded(d, vcpu);
	return 0;
}

// Copied into every instance and then adjusted by gic_init_chip. It has no affinity or vCPU
// callback, since those suit the root alone.
constexpr struct irq_chip gic_chip_template = {
	.irq_mask = gic_mask_irq,
	.irq_unmask = gic_unmask_irq,
	.irq_eoi = gic_eoi_irq,
	.irq_set_type = gic_set_type,
	.irq_get_irqchip_state = gic_irq_get_irqchip_state,
	.irq_set_irqchip_state = gic_irq_set_irqchip_state,
	.flags = IRQCHIP_SET_TYPE_MASKED | IRQCHIP_SKIP_SET_WAKE | IRQCHIP_MASK_ON_SUSPEND,
};

// Finds this CPU's interface bit by folding the four bytes of a word into the lowest one:
// 0x04040404 yields 0x04. Words that read zero are skipped. Zero is an acceptable result on a
// single-CPU system, where the target registers may read as zero. It must run on the CPU being
// asked about.
u8 gic_get_cpumask(struct gicv2_data *gic)
{
	u32 mask = 0;
	// The banked target words of the private lines read back this CPU's interface alone.
	for (unsigned int i = 0; i < 32; i += 4) {
		mask = rd(gic->raw_dist_base, GIC_DIST_TARGET + i);
		mask |= mask >> 16;
		mask |= mask >> 8;
		if (mask & 0xff)
			break;
	}
	if (!(mask & 0xff) && num_possible_cpus() > 1)
		pr_crit("GIC CPU mask not found - kernel will fail to boot.\n");
	return (u8)(mask & 0xff);
}

// Compares the identification register found at the given offset, so the same test also shows
// whether a later page is an alias of the first.
bool gic_is_gic400(void *cpu_base, unsigned long off)
{
	return (rd(cpu_base, off + GIC_CPU_IDENT) & GICC_IIDR_MASK) == GICC_IIDR_GIC400;
}

// Programs the shared lines with the distributor switched off, so nothing is forwarded half
// configured. Every SPI first targets the calling CPU: its mask 0x01 is widened to 0x0101 and then
// 0x01010101, which fills four target bytes per write.
void gic_dist_init(struct gicv2_data *gic)
{
	void *base = gic->raw_dist_base;
	wr(0, base, GICD_CTLR);
	u32 mask = gic_get_cpumask(gic);
	mask |= mask << 8;
	mask |= mask << 16;
	for (unsigned int i = 32; i < gic->gic_irqs; i += 4)
		wr(mask, base, GIC_DIST_TARGET + i);
	gic_common_dist_defaults(base, gic->gic_irqs, NULL);
	wr(1, base, GICD_CTLR);
}

// The private lines of this CPU: nothing active, PPIs off until requested, SGIs on.
void gic_cpu_config(void *dist)
{
	wr(~0U, dist, GICD_ICACTIVER);
	wr(~0U, dist, GICD_ICENABLER);
	for (unsigned int i = 0; i < 32; i += 4)
		wr(GICD_INT_DEF_PRI_X4, dist, GICD_IPRIORITYR + i);
	wr(0xffff, dist, GICD_ISENABLER);
}

void gic_cpu_if_up(struct gicv2_data *gic)
{
	void *cpu_base = gic->raw_cpu_base;
	// A GIC-400 keeps active priorities across a reset of the CPU; stale ones block delivery.
	if (gic_is_gic400(cpu_base, 0))
		for (unsigned int i = 0; i < 4; i++)
			wr(0, cpu_base, GIC_CPU_ACTIVEPRIO + i * 4);
	// The bypass bits are carried over as found; the rest of the control word is built anew. Only
	// the root ever gets the split EOI bit, matching the callbacks that gic_init_chip gives it.
	u32 ctrl = (rd(cpu_base, GIC_CPU_CTRL) & GICC_DIS_BYPASS_MASK) | GICC_ENABLE;
	if (is_root(gic) && split_eoi)
		ctrl |= GICC_CTRL_EOIMODE;
	wr(ctrl, cpu_base, GIC_CPU_CTRL);
}

// Runs on a CPU that is coming up; an error returned here stops it from going online.
int gic_starting_cpu(unsigned int cpu)
{
	(void)cpu;
	return gicv2_cpu_setup(&gicv2_data[0]);
}

// The private registers are banked per CPU, so this must run on the CPU whose number indexes the
// arrays. Two trigger words cover the 32 private lines at two bits each.
void save_ppi(struct gicv2_data *gic, unsigned int cpu)
{
	void *dist = gic->raw_dist_base;
	gic->saved_ppi_enable[cpu][0] = rd(dist, GICD_ISENABLER);
	gic->saved_ppi_active[cpu][0] = rd(dist, GICD_ISACTIVER);
	for (unsigned int i = 0; i < 2; i++)
		gic->saved_ppi_conf[cpu][i] = rd(dist, GICD_ICFGR + i * 4);
}

void restore_ppi(struct gicv2_data *gic, unsigned int cpu)
{
	void *dist = gic->raw_dist_base;
	// The enable and active registers only set bits that are written as one. Everything is cleared
	// first, or a bit that was off when saved would stay on.
	wr(~0U, dist, GICD_ICENABLER);
	wr(gic->saved_ppi_enable[cpu][0], dist, GICD_ISENABLER);
	wr(~0U, dist, GICD_ICACTIVER);
	wr(gic->saved_ppi_active[cpu][0], dist, GICD_ISACTIVER);
	for (unsigned int i = 0; i < 2; i++)
		wr(gic->saved_ppi_conf[cpu][i], dist, GICD_ICFGR + i * 4);
	for (unsigned int i = 0; i < 32; i += 4)
		wr(GICD_INT_DEF_PRI_X4, dist, GICD_IPRIORITYR + i);
	// The priority mask and the interface come back last, once the private lines hold their saved
	// state again.
	wr(GICC_INT_PRI_THRESHOLD, gic->raw_cpu_base, GIC_CPU_PRIMASK);
	gic_cpu_if_up(gic);
}

// Word counts follow the width of each field: two bits per line for the trigger, a byte for the
// target, one bit for enable and active. With 256 lines that is 16, 64 and 8 words. Priorities are
// not saved, because restore_dist writes the default to every line.
void save_dist(struct gicv2_data *gic)
{
	void *dist = gic->raw_dist_base;
	unsigned int n = gic->gic_irqs;
	for (unsigned int i = 0; i < DIV_ROUND_UP(n, 16); i++)
		gic->saved_spi_conf[i] = rd(dist, GICD_ICFGR + i * 4);
	for (unsigned int i = 0; i < DIV_ROUND_UP(n, 4); i++)
		gic->saved_spi_target[i] = rd(dist, GIC_DIST_TARGET + i * 4);
	for (unsigned int i = 0; i < DIV_ROUND_UP(n, 32); i++) {
		gic->saved_spi_enable[i] = rd(dist, GICD_ISENABLER + i * 4);
		gic->saved_spi_active[i] = rd(dist, GICD_ISACTIVER + i * 4);
	}
}

// The distributor stays off from the first write to the last, so no line is delivered with its
// trigger, target or enable bit still unset. Enable and active words are cleared before the saved
// ones are written, for the same reason as in restore_ppi.
void restore_dist(struct gicv2_data *gic)
{
	void *dist = gic->raw_dist_base;
	unsigned int n = gic->gic_irqs;
	wr(0, dist, GICD_CTLR);
	for (unsigned int i = 0; i < DIV_ROUND_UP(n, 16); i++)
		wr(gic->saved_spi_conf[i], dist, GICD_ICFGR + i * 4);
	for (unsigned int i = 0; i < DIV_ROUND_UP(n, 4); i++)
		wr(GICD_INT_DEF_PRI_X4, dist, GICD_IPRIORITYR + i * 4);
	for (unsigned int i = 0; i < DIV_ROUND_UP(n, 4); i++)
		wr(gic->saved_spi_target[i], dist, GIC_DIST_TARGET + i * 4);
	for (unsigned int i = 0; i < DIV_ROUND_UP(n, 32); i++) {
		wr(~0U, dist, GICD_ICENABLER + i * 4);
		wr(gic->saved_spi_enable[i], dist, GICD_ISENABLER + i * 4);
	}
	for (unsigned int i = 0; i < DIV_ROUND_UP(n, 32); i++) {
		wr(~0U, dist, GICD_ICACTIVER + i * 4);
		wr(gic->saved_spi_active[i], dist, GICD_ISACTIVER + i * 4);
	}
	wr(1, dist, GICD_CTLR);
}

int gic_cpu_pm_notifier(struct notifier_block *self, unsigned long cmd, void *v)
{
	(void)self;
	(void)v;
	// Only the root is saved. Without its mapping or its save arrays there is nothing to work on,
	// and the event is accepted untouched.
	struct gicv2_data *gic = &gicv2_data[0];
	if (!gic->raw_dist_base || !gic->saved_ppi_enable)
		return NOTIFY_OK;
	unsigned int cpu = smp_processor_id();
	// The CPU events cover the banked private state, the cluster events the shared distributor. A
	// failed entry is treated like an exit, since part of the state may already be gone by then.
	switch (cmd) {
	case CPU_PM_ENTER: save_ppi(gic, cpu); break;
	case CPU_PM_ENTER_FAILED:
	case CPU_PM_EXIT: restore_ppi(gic, cpu); break;
	case CPU_CLUSTER_PM_ENTER: save_dist(gic); break;
	case CPU_CLUSTER_PM_ENTER_FAILED:
	case CPU_CLUSTER_PM_EXIT: restore_dist(gic); break;
	default: break;
	}
	return NOTIFY_OK;
}

constinit struct notifier_block gic_notifier_block = {.notifier_call = gic_cpu_pm_notifier};

// INTIDs below 32 are banked per CPU and get the per-CPU flow; from 32 on they are shared.
int gic_irq_domain_map(struct irq_domain *d, unsigned int irq, unsigned long hw)
{
	struct gicv2_data *gic = static_cast<struct gicv2_data *>(d->host_data);
	if (hw < 32)
		gic_common_map_percpu(d, irq, hw, &gic->chip);
	else
		gic_common_map_shared(d, irq, hw, &gic->chip);
	return 0;
}

// Turns a firmware specifier into an INTID and trigger. With three device-tree cells, <0 42 4> is
// SPI 42 and gives 42 + 16 + 16 = 74, while <1 11 4> is a PPI and gives 27. A specifier from a
// non-tree irqchip node uses the two-cell form, and anything else is refused.
int gic_irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq,
			     unsigned int *type)
{
	(void)d;
	if (is_of_node(fwspec->fwnode)) {
		if (fwspec->param_count < 3)
			return -EINVAL;
		// Cell 0 is the space: 0 for SPIs (from INTID 32), 1 for PPIs (from 16).
		*hwirq = fwspec->param[1] + 16;
		if (!fwspec->param[0])
			*hwirq += 16;
		*type = fwspec->param[2] & IRQ_TYPE_SENSE_MASK;
		WARN_ON(*type == IRQ_TYPE_NONE);
		return 0;
	}
	if (is_fwnode_irqchip(fwspec->fwnode))
		return gic_common_translate_twocell(fwspec, hwirq, type);
	return -EINVAL;
}

int gic_irq_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	return gic_common_domain_alloc(domain, virq, nr_irqs, arg, gic_irq_domain_translate, gic_irq_domain_map);
}

// Uses the same numbering as gic_irq_domain_translate, but for the flat domain that is handed raw
// cells.
int gic_irq_domain_xlate(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec, unsigned int intsize,
			 unsigned long *out_hwirq, unsigned int *out_type)
{
	(void)d;
	(void)ctrlr;
	if (intsize < 3)
		return -EINVAL;
	*out_hwirq = intspec[1] + 16 + (intspec[0] ? 0 : 16);
	*out_type = intspec[2] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

const struct irq_domain_ops gic_irq_domain_hierarchy_ops = {
	.alloc = gic_irq_domain_alloc,
	.free = gic_common_domain_free,
	.translate = gic_irq_domain_translate,
};

// Platforms without a firmware node number their lines from 16 in a flat domain.
const struct irq_domain_ops gic_irq_domain_legacy_ops = {
	.map = gic_irq_domain_map,
	.xlate = gic_irq_domain_xlate,
};

// Each instance owns its copy of the chip, because name and callbacks differ. Only the root in
// split mode can forward lines to a vCPU, as that needs a deactivation separate from the EOI.
void gic_init_chip(struct gicv2_data *gic)
{
	gic->chip = gic_chip_template;
	if (is_root(gic) && split_eoi) {
		gic->chip.name = "GICv2";
		gic->chip.irq_mask = gic_eoimode1_mask_irq;
		gic->chip.irq_eoi = gic_eoimode1_eoi_irq;
		gic->chip.irq_set_vcpu_affinity = gic_irq_set_vcpu_affinity;
	} else {
		snprintf(gic->name, sizeof(gic->name), "GIC-%u", gic->nr);
		gic->chip.name = gic->name;
	}
	// Only the root instance has the CPU map that turns a CPU into its interface bit.
	if (is_root(gic))
		gic->chip.irq_set_affinity = gic_set_affinity;
}

// Undoes the mappings of a failed tree probe. The pointers are cleared because other paths take a
// null base to mean an absent GIC.
void gic_teardown(struct gicv2_data *gic)
{
	if (gic->raw_dist_base)
		iounmap(gic->raw_dist_base);
	if (gic->raw_cpu_base)
		iounmap(gic->raw_cpu_base);
	gic->raw_dist_base = gic->raw_cpu_base = NULL;
}

} // namespace

// The answer is final only once the first instance has been through gicv2_init_bases.
bool gicv2_split_eoi(void) { return split_eoi; }

// Must run on the CPU being set up, since the registers it touches are banked. The boot CPU comes
// here from gicv2_init_bases, later ones through gic_starting_cpu.
int gicv2_cpu_setup(struct gicv2_data *gic)
{
	unsigned int cpu = smp_processor_id();
	if (is_root(gic)) {
		// The first GIC has eight CPU interfaces: a CPU past them cannot take interrupts,
		// so its start-up fails here and it stays offline.
		if (cpu >= GICV2_MAX_CPUS) {
			pr_err("GIC: CPU%u has no interface on this GICv2, keeping it offline\n", cpu);
			return -EINVAL;
		}
		static bool sysregs_warned;
		if (this_cpu_has_cap(ARM64_HAS_SYSREG_GIC_CPUIF) && !sysregs_warned) {
			sysregs_warned = true;
			__warn_printk("GICv3 system registers enabled, broken firmware!\n");
			__WARN_FLAGS(BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(TAINT_CPU_OUT_OF_SPEC));
		}
		u8 mask = gic_get_cpumask(gic);
		unsigned long flags;
		// This CPU takes its bit and removes it from the others. From all 0xff, CPU 0 reporting
		// 0x01 leaves the rest at 0xfe; CPU 1 reporting 0x02 then leaves CPUs 2 to 7 at 0xfc. An
		// unreported CPU can thus still be reached through the unclaimed bits.
		raw_spin_lock_irqsave(&cpu_map_lock, flags);
		gicv2_cpu_map[cpu] = mask;
		for (unsigned int i = 0; i < GICV2_MAX_CPUS; i++)
			if (i != cpu)
				gicv2_cpu_map[i] &= (u8)~mask;
		raw_spin_unlock_irqrestore(&cpu_map_lock, flags);
	}
	gic_cpu_config(gic->raw_dist_base);
	wr(GICC_INT_PRI_THRESHOLD, gic->raw_cpu_base, GIC_CPU_PRIMASK);
	gic_cpu_if_up(gic);
	return 0;
}

// Clears just the enable bit of the calling CPU's interface and keeps the other control bits. Only
// the root, number 0, is accepted.
int gicv2_cpu_if_down(unsigned int gic_nr)
{
	if (gic_nr != 0 || !gicv2_data[0].raw_cpu_base)
		return -EINVAL;
	void *cpu_base = gicv2_data[0].raw_cpu_base;
	wr(rd(cpu_base, GIC_CPU_CTRL) & ~GICC_ENABLE, cpu_base, GIC_CPU_CTRL);
	return 0;
}

void gicv2_ipi_send_mask(const struct cpumask *mask, unsigned int irq)
{
	void *dist = gicv2_data[0].raw_dist_base;
	if (nr_cpu_ids == 1) {
		// The only CPU: the filter says "this CPU", no target list needed.
		wmb();
		wr(GICD_SGI_FILTER_SELF | irq, dist, GIC_DIST_SOFTINT);
		return;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_map_lock, flags);
	// Collects the interface bits of the targets; the register wants them from bit 16 and the SGI
	// number at the bottom. Bits 0x01 and 0x04 with SGI 3 give 0x00050003. The lock keeps the map
	// steady until the write is done.
	u32 map = 0;
	unsigned int cpu;
	for_each_cpu(cpu, mask)
		if (cpu < GICV2_MAX_CPUS)
			map |= gicv2_cpu_map[cpu];
	// The SGI must not overtake the stores its target is about to read.
	wmb();
	wr(map << 16 | irq, dist, GIC_DIST_SOFTINT);
	raw_spin_unlock_irqrestore(&cpu_map_lock, flags);
}

void gic_v2_handle_irq(struct pt_regs *regs)
{
	struct gicv2_data *gic = &gicv2_data[0];
	void *cpu_base = gic->raw_cpu_base;
	// Keeps acknowledging until the interface returns one of the special INTIDs from 1020 up, so
	// several pending interrupts are served in one exception.
	for (;;) {
		u32 irqstat = rd(cpu_base, GIC_CPU_INTACK);
		u32 irqnr = irqstat & GICC_IAR_INT_ID_MASK;
		if (irqnr >= 1020)
			return;
		uncached_logk(LOGK_IRQ, (void *)(unsigned long)irqnr);
		if (irqnr < 16) {
			// The whole acknowledge value goes back: it names the SGI's source CPU.
			wr(irqstat, cpu_base, GIC_CPU_EOI);
			if (split_eoi)
				wr(irqstat, cpu_base, GIC_CPU_DEACTIVATE);
			// The sender's stores are visible once its SGI was acknowledged.
			smp_rmb();
			handle_IPI((int)irqnr, regs);
			continue;
		}
		// In split mode this only drops the priority. The line stays active, and so cannot fire
		// again, until the chip's EOI callback or a guest deactivates it.
		if (split_eoi)
			wr(irqstat, cpu_base, GIC_CPU_EOI);
		isb();
		if (__handle_domain_irq(gic->domain, irqnr, true, regs)) {
			// Nobody will end a line without a mapping: end it here, or it stays active.
			wr(irqstat, cpu_base, split_eoi ? GIC_CPU_DEACTIVATE : GIC_CPU_EOI);
		}
	}
}

// Runs as the flow handler of the parent's line and takes one interrupt from the secondary GIC per
// call. A spurious acknowledge is dropped quietly; private or unmapped numbers are reported as
// bad. The enter and exit calls bracket this so that the parent line is acknowledged and ended by
// its own chip.
void gicv2_cascade_irq(struct irq_desc *desc)
{
	auto *gic = static_cast<struct gicv2_data *>(irq_desc_get_handler_data(desc));
	struct irq_chip *chip = irq_desc_get_chip(desc);
	chained_irq_enter(chip, desc);
	u32 gic_irq = rd(gic->raw_cpu_base, GIC_CPU_INTACK) & GICC_IAR_INT_ID_MASK;
	if (gic_irq != GICC_INT_SPURIOUS) {
		unsigned int cascade = 0;
		if (gic_irq >= 32 && gic_irq <= 1020)
			cascade = irq_find_mapping(gic->domain, gic_irq);
		if (cascade)
			generic_handle_irq(cascade);
		else
			handle_bad_irq(desc);
	}
	chained_irq_exit(chip, desc);
}

// Tells whether the CPU interface can do split EOI, and may swap *base for a larger or shifted
// mapping. The caller must have mapped *base already. It can return false after replacing the
// mapping, so the caller must go on with *base as it is now.
bool gicv2_check_eoimode(const struct resource *cpuif, void **base)
{
	if (!gic_booted_at_el2())
		return false;
	phys_addr_t start = cpuif->start;
	resource_size_t size = resource_size(cpuif);
	if (size < SZ_8K) {
		// GICC_DIR lies in the second page: without it there is no split mode.
		if (!gic_is_gic400(*base, 0))
			return false;
		if (!gicv2_force_probe) {
			pr_warn("GIC: GICv2 detected, but range too small and irqchip.gicv2_force_probe not set\n");
			return false;
		}
		void *alt = ioremap(start, SZ_8K);
		if (!alt)
			return false;
		// If the second page does not show the GIC-400 identification again, it is a real second
		// page and the 8 KiB mapping is kept in place of the short one.
		if (!gic_is_gic400(alt, 0x1000)) {
			pr_warn("GIC: GICv2 at %pa, but range is too small (broken DT?), assuming 8kB\n", &start);
			iounmap(*base);
			*base = alt;
			return true;
		}
		// The second page repeats the first: the interface is aliased every 4 KiB.
		iounmap(alt);
		pr_warn("GIC: Aliased GICv2 at %pa, trying to find the canonical range over 128kB\n", &start);
		alt = ioremap(start, SZ_128K);
		if (!alt)
			return false;
		iounmap(*base);
		*base = alt;
		size = SZ_128K;
	}
	if (size == SZ_128K) {
		bool first = gic_is_gic400(*base, 0);
		// With every 4 KiB page repeated, 0xF000 holds the last alias in the first 64 KiB. The 8
		// KiB from there run to 0x10FFF, so the page at 0x10000 follows directly as the second
		// page.
		if (first && gic_is_gic400(*base, 0xF000)) {
			// An aliased GIC-400: its canonical 8 KiB interface is the last one.
			phys_addr_t moved = start + 0xF000;
			*base = at(*base, 0xF000);
			pr_info("GIC: Adjusting CPU interface base to %pa\n", &moved);
			return true;
		}
		// A GIC-400 seen only once in 128 KiB is not laid out as its pages expect.
		return !first;
	}
	return true;
}

// Common bring-up for tree and device instances. Both register bases must be mapped and the domain
// must still be null, which guards against initialising an instance twice. On failure the caller
// still owns the mappings.
int gicv2_init_bases(struct gicv2_data *gic, struct fwnode_handle *handle)
{
	if (WARN_ON(!gic || gic->domain))
		return -EINVAL;
	if (is_root(gic)) {
		for (unsigned int i = 0; i < GICV2_MAX_CPUS; i++)
			gicv2_cpu_map[i] = 0xff;
		// Priority drop and deactivation can be split only by a kernel that owns EL2.
		if (!gic_booted_at_el2())
			split_eoi = false;
	}
	gic_init_chip(gic);
	if (gic->percpu_offset) {
		pr_warn("GIC_NON_BANKED not enabled, ignoring %08x offset!", gic->percpu_offset);
		gic->percpu_offset = 0;
	}
	// The low five bits of the type register give the number of 32-line blocks minus one: 7 means
	// 256 lines. 31 would mean 1024, cut to 1020 because the INTIDs above are special.
	u32 lines = 32 * ((rd(gic->raw_dist_base, GICD_TYPER) & 0x1f) + 1);
	gic->gic_irqs = lines < 1020 ? lines : 1020;

	size_t cpus = nr_cpu_ids;
	if (is_root(gic)) {
		gic->saved_ppi_enable = static_cast<u32(*)[1]>(kcalloc(cpus, sizeof(*gic->saved_ppi_enable), GFP_KERNEL));
		gic->saved_ppi_active = static_cast<u32(*)[1]>(kcalloc(cpus, sizeof(*gic->saved_ppi_active), GFP_KERNEL));
		gic->saved_ppi_conf = static_cast<u32(*)[2]>(kcalloc(cpus, sizeof(*gic->saved_ppi_conf), GFP_KERNEL));
		if (!gic->saved_ppi_enable || !gic->saved_ppi_active || !gic->saved_ppi_conf)
			goto free_pm;
	}

	if (handle) {
		gic->domain = irq_domain_create_linear(handle, gic->gic_irqs, &gic_irq_domain_hierarchy_ops, gic);
	} else {
		// Without a firmware node the 16 SGIs get no descriptors, so 256 lines need 240 of them,
		// starting at INTID 16.
		int irq_base = irq_alloc_descs(16, 16, gic->gic_irqs - 16, -1);
		if (irq_base < 0) {
			WARN(1, "Cannot allocate irq_descs @ IRQ16, assuming pre-allocated\n");
			irq_base = 16;
		}
		gic->domain = irq_domain_add_legacy(NULL, gic->gic_irqs - 16, (unsigned int)irq_base, 16,
						    &gic_irq_domain_legacy_ops, gic);
	}
	if (WARN_ON(!gic->domain))
		goto free_pm;

	// The domain exists before the entry handler is installed, because the handler looks every
	// interrupt up in it.
	if (is_root(gic)) {
		set_smp_cross_call(gicv2_ipi_send_mask);
		cpuhp_setup_state_nocalls(CPUHP_AP_IRQ_GIC_STARTING, "irqchip/arm/gic:starting", gic_starting_cpu, NULL);
		set_handle_irq(gic_v2_handle_irq);
		if (split_eoi)
			pr_info("GIC: Using split EOI/Deactivate mode\n");
	}
	gic_dist_init(gic);
	// The hotplug state was registered without calling it on CPUs already online, so the boot CPU
	// is set up by hand. The distributor comes first, as it does not touch the private lines'
	// state set here.
	gicv2_cpu_setup(gic);
	if (is_root(gic))
		cpu_pm_register_notifier(&gic_notifier_block);
	return 0;

// Reached only while no domain exists. For a non-root instance the pointers are still null, which
// kfree accepts.
free_pm:
	kfree(gic->saved_ppi_enable);
	kfree(gic->saved_ppi_active);
	kfree(gic->saved_ppi_conf);
	gic->saved_ppi_enable = NULL;
	gic->saved_ppi_active = NULL;
	gic->saved_ppi_conf = NULL;
	return -ENODEV;
}

namespace {
// What a hypervisor would need of the first GIC: its maintenance interrupt (interrupt 0 of
// the node), the virtual interface control frame (region 2) and the virtual CPU interface
// (region 3). A tree without the maintenance interrupt describes no virtualisation support.
void gicv2_of_setup_kvm_info(struct device_node *node)
{
	struct gic_kvm_info info = {};
	info.type = GIC_V2;
	info.maint_irq = irq_of_parse_and_map(node, 0);
	if (!info.maint_irq)
		return;
	// A region missing from the node leaves its resource zeroed in the info handed over.
	struct resource r;
	if (!of_address_to_resource(node, 2, &r))
		info.vctrl = r;
	if (!of_address_to_resource(node, 3, &r))
		info.vcpu = r;
	gic_set_kvm_info(&info);
}
} // namespace

int gicv2_of_probe(struct device_node *node, struct device_node *parent)
{
	if (!node)
		return -ENODEV;
	if (gic_cnt >= MAX_GICV2_NR) {
		pr_err("GIC: %pOF: only %d GICv2 instance%s supported\n", node, MAX_GICV2_NR,
		       MAX_GICV2_NR == 1 ? "" : "s");
		return -EINVAL;
	}
	struct gicv2_data *gic = &gicv2_data[gic_cnt];
	gic->nr = gic_cnt;
	gic->raw_dist_base = of_iomap(node, 0);
	if (!gic->raw_dist_base) {
		pr_warn("unable to map gic dist registers\n");
		return -ENOMEM;
	}
	gic->raw_cpu_base = of_iomap(node, 1);
	if (!gic->raw_cpu_base) {
		pr_warn("unable to map gic cpu registers\n");
		gic_teardown(gic);
		return -ENOMEM;
	}
	if (of_property_read_u32(node, "cpu-offset", &gic->percpu_offset))
		gic->percpu_offset = 0;

	// Must come before gicv2_init_bases, which picks the root's callbacks from split_eoi. A CPU
	// interface region that cannot be read also rules split mode out.
	if (gic_cnt == 0) {
		struct resource cpuif;
		if (of_address_to_resource(node, 1, &cpuif) || !gicv2_check_eoimode(&cpuif, &gic->raw_cpu_base))
			split_eoi = false;
	}
	int ret = gicv2_init_bases(gic, &node->fwnode);
	if (ret) {
		gic_teardown(gic);
		return ret;
	}
	if (gic_cnt == 0)
		gicv2_of_setup_kvm_info(node);
	// A GIC with a parent controller feeds it through interrupt 0 of its node. The handler is
	// attached after initialisation because it needs the domain. A missing interrupt is logged,
	// but the probe still succeeds.
	if (parent) {
		unsigned int irq = irq_of_parse_and_map(node, 0);
		if (irq)
			irq_set_chained_handler_and_data(irq, gicv2_cascade_irq, gic);
		else
			pr_err("GIC: %pOF: no cascade interrupt\n", node);
	}
	gicv2m_of_init(&node->fwnode, gic->domain);
	gic_cnt++;
	return 0;
}

// Sets up a secondary GIC owned by a device. Memory and mappings are device-managed, so the error
// paths return without undoing them, and *gic is written only on success.
int gicv2_of_init_child(struct device *dev, struct gicv2_data **gic, int irq)
{
	if (!dev || !dev->of_node || !gic || irq <= 0)
		return -EINVAL;
	auto *child = static_cast<struct gicv2_data *>(devm_kzalloc(dev, sizeof(struct gicv2_data), GFP_KERNEL));
	if (!child)
		return -ENOMEM;
	struct resource dist, cpu;
	if (of_address_to_resource(dev->of_node, 0, &dist) ||
	    !(child->raw_dist_base = devm_ioremap(dev, dist.start, resource_size(&dist)))) {
		pr_warn("unable to map gic dist registers\n");
		return -ENOMEM;
	}
	if (of_address_to_resource(dev->of_node, 1, &cpu) ||
	    !(child->raw_cpu_base = devm_ioremap(dev, cpu.start, resource_size(&cpu)))) {
		pr_warn("unable to map gic cpu registers\n");
		return -ENOMEM;
	}
	child->nr = MAX_GICV2_NR + child_cnt++;
	int ret = gicv2_init_bases(child, &dev->of_node->fwnode);
	if (ret)
		return ret;
	irq_set_chained_handler_and_data((unsigned int)irq, gicv2_cascade_irq, child);
	*gic = child;
	return 0;
}

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "irqchip."
// Read from the command line as irqchip.gicv2_force_probe; the zero mode keeps it out of sysfs.
module_param_named(gicv2_force_probe, gicv2_force_probe, bool, 0);

IRQCHIP_DECLARE(gic_400, "arm,gic-400", gicv2_of_probe);
IRQCHIP_DECLARE(cortex_a15_gic, "arm,cortex-a15-gic", gicv2_of_probe);
IRQCHIP_DECLARE(cortex_a9_gic, "arm,cortex-a9-gic", gicv2_of_probe);
IRQCHIP_DECLARE(cortex_a7_gic, "arm,cortex-a7-gic", gicv2_of_probe);
IRQCHIP_DECLARE(pl390, "arm,pl390", gicv2_of_probe);
