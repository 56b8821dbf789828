// The GICv3 root interrupt controller: distributor, redistributors, the system-register
// CPU interface, the root domain, the root handler and SGIs.
#define pr_fmt(fmt) "GICv3: " fmt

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
#include <ombri/cpu_pm.h>

#include <asm/arch_gicv3.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <ombri/bitops.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/irqchip/arm-gic-v3.h>
#include <ombri/irqchip/arm-gic-v3-its.h>
#include <ombri/irqchip/arm-gic-common.h>
#include <ombri/of_irq.h>
#include <ombri/irqchip/irq-partition-percpu.h>
#include <ombri/irqdesc.h>
#include <ombri/moduleparam.h>
#include <asm/ioremap.h>
#include <ombri/delay.h>
#include <ombri/of_address.h>
#include <ombri/ratelimit.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/wakeup_reason.h>

// Drives an Arm GICv3 as the root interrupt controller. Probing maps the registers, fills the
// single shared gicv3_data object, builds the interrupt domain, and then brings up the distributor
// and the boot CPU; other CPUs run the same per-CPU setup from a hotplug callback. After that, the
// handler acknowledges an interrupt through system registers and passes it either to the IPI code
// or to the domain, whose chip callbacks mask, route and deactivate it. Redistributor accesses
// work on the calling CPU's own frame, so private interrupts are configured on the CPU that owns
// them. The cached distributor type register, the PPI count and the EOI mode must be settled
// before any code that sizes loops or picks a chip from them.
struct gicv3_data gicv3_data;
int zrm_show_resume_irq_debug_mask;

namespace {
// Starts true and is cleared in gicv3_init_bases unless the kernel booted at EL2. It picks the
// chip when an interrupt is mapped and the EOI mode when a CPU interface is set up, so changing it
// after either would leave the two disagreeing on who deactivates an interrupt.
bool gic_split_eoi_key = true;
bool gicv3_nolpi;
// Each CPU fills in its own slot during system-register setup, so a CPU coming up can compare
// itself with those already online.
bool gic_cpu_has_rss[NR_CPUS];
// Guards the read-modify-write of trigger configuration registers, where 16 interrupts share one
// word. Enable, pending and active bits need no lock because they are changed through
// write-one-to-set and write-one-to-clear registers.
DEFINE_RAW_SPINLOCK(irq_controller_lock);

// INTIDs 1020 to 1023 are reserved for special purposes, so ordinary shared interrupts end at
// 1019.
constexpr u32 GIC_LINE_NR_MAX = 1020;
constexpr unsigned long LPI_BASE = 8192;

struct gicv3_data *gic = &gicv3_data;

u32 gic_readl(void *addr) { return logged_readl(addr); }
void gic_writel(u32 v, void *addr) { logged_writel(v, addr); }

u64 gic_readq(void *addr)
{
	// Two 32-bit reads, low half first, so the value is not taken atomically; the use here is
	// GICR_TYPER, which does not change at run time.
	u64 lo = gic_readl(addr);
	return lo | ((u64)gic_readl((u8 *)addr + 4) << 32);
}

void gic_writeq(u64 v, void *addr)
{
	// The halves land separately, so a register being written may briefly hold a mix of old and
	// new. gic_set_affinity therefore disables the interrupt before rewriting its route.
	gic_writel((u32)v, addr);
	gic_writel((u32)(v >> 32), (u8 *)addr + 4);
}

void *at(void *base, unsigned long off) { return (u8 *)base + off; }

// The result belongs to the CPU running the code, so a caller must not migrate between fetching
// the base and using it. It is valid only once gic_populate_rdist has recorded this CPU's frame.
void *gic_data_rdist_rd_base(void) { return gic->rdists.rdist[raw_smp_processor_id()].rd_base; }
void *gic_data_rdist_sgi_base(void) { return at(gic_data_rdist_rd_base(), GICR_SGI_OFFSET); }

// Polls until the register-write-pending bit clears, for up to a million rounds of at least one
// microsecond. The control register sits at offset 0 in both the distributor and the redistributor
// frame, which is why GICD_CTLR serves for either base and only the bit differs.
int gic_do_wait_for_rwp(void *base, u32 bit)
{
	for (u32 count = 1000000; gic_readl(at(base, GICD_CTLR)) & bit;) {
		if (!--count) {
			pr_err_ratelimited("RWP timeout, gone fishing\n");
			return -ETIMEDOUT;
		}
		cpu_relax();
		udelay(1);
	}
	return 0;
}

void gic_dist_wait_for_rwp(void) { (void)gic_do_wait_for_rwp(gic->dist_base, GICD_CTLR_RWP); }
void gic_redist_wait_for_rwp(void) { (void)gic_do_wait_for_rwp(gic_data_rdist_rd_base(), GICR_CTLR_RWP); }

u32 gic_lines(void)
{
	// Each ITLINES step adds 32 interrupts: a field of 3 gives 32 * 4 = 128, while 31 would give
	// 1024 and is capped at 1020.
	u32 n = 32 * (GICD_TYPER_ITLINES(gic->rdists.gicd_typer) + 1);
	return n < GIC_LINE_NR_MAX ? n : GIC_LINE_NR_MAX;
}
u32 gic_espi_lines(void)
{
	// Uses the cached type register, not the hardware one, so a quirk that clears the ESPI bit
	// there makes this return 0 for all users.
	u32 t = gic->rdists.gicd_typer;
	return t & GICD_TYPER_ESPI ? 32 * (GICD_TYPER_ESPI_RANGE(t) + 1) : 0;
}

// Sorts an INTID into its architectural range. The gaps, such as 1020 to 1055 and 1120 to 4095,
// come back as invalid, and the other helpers rely on that to refuse them.
enum gicv3_intid_range __get_intid_range(unsigned long hwirq)
{
	if (hwirq < 16)
		return SGI_RANGE;
	if (hwirq < 32)
		return PPI_RANGE;
	if (hwirq < 1020)
		return SPI_RANGE;
	if (hwirq >= 1056 && hwirq < 1120)
		return EPPI_RANGE;
	if (hwirq >= 4096 && hwirq < 5120)
		return ESPI_RANGE;
	if (hwirq >= LPI_BASE && hwirq < (1UL << 24))
		return LPI_RANGE;
	return __INVALID_RANGE__;
}
enum gicv3_intid_range get_intid_range(struct irq_data *d) { return __get_intid_range(d->hwirq); }

bool gic_irq_in_rdist(struct irq_data *d)
{
	enum gicv3_intid_range r = get_intid_range(d);
	return r == SGI_RANGE || r == PPI_RANGE || r == EPPI_RANGE;
}

// Private interrupts live in the current CPU's SGI frame and shared ones in the distributor. LPIs
// have no registers in either, so they get NULL, and the result must not be used as a base for
// them.
void *gic_dist_base(struct irq_data *d)
{
	switch (get_intid_range(d)) {
	case SGI_RANGE:
	case PPI_RANGE:
	case EPPI_RANGE:
		return gic_data_rdist_sgi_base();
	case SPI_RANGE:
	case ESPI_RANGE:
		return gic->dist_base;
	default:
		return NULL;
	}
}

// The register block and bit index of an interrupt: extended ranges have their own copies.
u32 convert_offset_index(struct irq_data *d, u32 offset, u32 *index)
{
	switch (get_intid_range(d)) {
	case SGI_RANGE:
	case PPI_RANGE:
	case SPI_RANGE:
		*index = (u32)d->hwirq;
		return offset;
	case EPPI_RANGE:
		// The extended PPIs follow the 32 private interrupts in the SGI frame.
		*index = (u32)d->hwirq - 1056 + 32;
		return offset;
	case ESPI_RANGE:
		*index = (u32)d->hwirq - 4096;
		// Extended SPIs are numbered from 0 in their own register bank: INTID 4100 has index 4,
		// and GICD_ISENABLER is swapped for GICD_ISENABLERnE. An offset missing from this list
		// falls through to the warning below.
		switch (offset) {
		case GICD_ISENABLER: return GICD_ISENABLERnE;
		case GICD_ICENABLER: return GICD_ICENABLERnE;
		case GICD_ISPENDR: return GICD_ISPENDRnE;
		case GICD_ICPENDR: return GICD_ICPENDRnE;
		case GICD_ISACTIVER: return GICD_ISACTIVERnE;
		case GICD_ICACTIVER: return GICD_ICACTIVERnE;
		case GICD_IPRIORITYR: return GICD_IPRIORITYRnE;
		case GICD_ICFGR: return GICD_ICFGRnE;
		case GICD_IROUTER: return GICD_IROUTERnE;
		default: break;
		}
		break;
	default:
		break;
	}
	WARN_ON(1);
	*index = (u32)d->hwirq;
	return offset;
}

int gic_peek_irq(struct irq_data *d, u32 offset)
{
	u32 index;
	// The offset may move to an extended bank here, so it has to be converted before the word and
	// bit are worked out. With INTID 42 the index is 42, giving word 1 (offset + 4) and mask 1 <<
	// 10.
	offset = convert_offset_index(d, offset, &index);
	u32 mask = 1U << (index % 32);
	return !!(gic_readl(at(gic_dist_base(d), offset + (index / 32) * 4)) & mask);
}

// Writes a single one bit and relies on the target being a set or clear register, where zero bits
// leave the neighbours alone. It then waits for the write to take effect, so a mask is in force in
// the hardware when this returns, unless the wait times out.
void gic_poke_irq(struct irq_data *d, u32 offset)
{
	u32 index;
	offset = convert_offset_index(d, offset, &index);
	u32 mask = 1U << (index % 32);
	gic_writel(mask, at(gic_dist_base(d), offset + (index / 32) * 4));
	if (gic_irq_in_rdist(d))
		gic_redist_wait_for_rwp();
	else
		gic_dist_wait_for_rwp();
}

void gic_mask_irq(struct irq_data *d) { gic_poke_irq(d, GICD_ICENABLER); }

void gic_eoimode1_mask_irq(struct irq_data *d) { gic_common_eoimode1_mask(d, gic_poke_irq); }

void gic_unmask_irq(struct irq_data *d) { gic_poke_irq(d, GICD_ISENABLER); }

void gic_eoi_irq(struct irq_data *d)
{
	// With the EOI mode bit clear, this one write both drops the running priority and deactivates
	// the interrupt.
	gic_write_eoir((u32)d->hwirq);
	isb();
}

// In split mode the handler has already dropped the priority through EOIR, so only deactivation is
// left.
void gic_eoimode1_eoi_irq(struct irq_data *d)
{
	// LPIs have no active state to clear, and an interrupt forwarded to a virtual CPU stays active
	// until the guest deactivates it. Writing DIR here would let it fire again too early.
	if (d->hwirq >= LPI_BASE || irqd_has(d, IRQD_FORWARDED_TO_VCPU))
		return;
	gic_write_dir((u32)d->hwirq);
}

int gic_set_type(struct irq_data *d, unsigned int type)
{
	enum gicv3_intid_range range = get_intid_range(d);
	// SGIs have a fixed edge trigger, so a type change is refused.
	if (d->hwirq < 16)
		return -EINVAL;
	// Shared interrupts support only level-high and rising-edge; the hardware has no encoding for
	// the inverse polarities.
	if ((range == SPI_RANGE || range == ESPI_RANGE) && type != IRQ_TYPE_LEVEL_HIGH &&
	    type != IRQ_TYPE_EDGE_RISING)
		return -EINVAL;
	void *base = gic_dist_base(d);
	u32 index;
	u32 offset = convert_offset_index(d, GICD_ICFGR, &index);
	int ret = gic_common_configure_trigger(index, type, at(base, offset),
					       gic_irq_in_rdist(d) ? gic_redist_wait_for_rwp : gic_dist_wait_for_rwp);
	// A PPI's configuration may be fixed by the implementation or owned by secure firmware, so a
	// setting that did not stick is only warned about and reported as success. For SPIs the error
	// is passed on.
	if (ret && (range == PPI_RANGE || range == EPPI_RANGE)) {
		pr_warn("GIC: PPI INTID%d is secure or misconfigured\n", (int)d->hwirq);
		ret = 0;
	}
	return ret;
}

u64 mpidr_of(unsigned int cpu)
{
	// The running CPU reads its own register, while other CPUs are looked up in the logical map.
	// Both are cut to the affinity bits so the results can be compared.
	if (cpu == raw_smp_processor_id())
		return gic_read_mpidr() & GIC_MPIDR_HWID_MASK;
	return cpu_logical_map(cpu) & GIC_MPIDR_HWID_MASK;
}

// Keeps Aff3 in bits 39:32 and Aff2 to Aff0 in bits 23:0, the layout the IROUTER registers use.
u64 gic_mpidr_to_affinity(u64 mpidr) { return mpidr & 0xff00ffffffULL; }

int gic_set_affinity(struct irq_data *d, const struct cpumask *mask_val, bool force)
{
	unsigned int cpu = cpumask_first(mask_val);
	// Without force, the first online CPU in the mask is chosen. With force, the first CPU is
	// taken even if it is not marked online yet.
	if (!force)
		while (cpu < nr_cpu_ids && !cpumask_test_cpu(cpu, cpu_online_mask))
			cpu = (unsigned int)cpumask_next((int)cpu, mask_val);
	if (cpu >= nr_cpu_ids)
		return -EINVAL;
	// A private interrupt is wired to its own CPU and has no routing register.
	if (gic_irq_in_rdist(d))
		return -EINVAL;
	// The previous enable state is remembered so that rerouting an interrupt that was masked does
	// not unmask it.
	bool enabled = gic_peek_irq(d, GICD_ISENABLER);
	if (enabled)
		gic_mask_irq(d);
	u32 index;
	u32 offset = convert_offset_index(d, GICD_IROUTER, &index);
	// Routing registers are 64 bits wide, one per interrupt, hence index * 8: SPI 40 is at offset
	// + 320.
	gic_writeq(gic_mpidr_to_affinity(mpidr_of(cpu)), at(gic->dist_base, offset + index * 8));
	// Unmasking waits for pending writes itself, so the explicit wait is needed only when the
	// interrupt stays disabled.
	if (enabled)
		gic_unmask_irq(d);
	else
		gic_dist_wait_for_rwp();
	gic_common_set_effective_cpu(d, cpu);
	return IRQ_SET_MASK_OK_DONE;
}

int gic_irq_get_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool *val)
{
	// The pending and active registers used by the peek and poke helpers do not cover LPIs.
	if (d->hwirq >= LPI_BASE)
		return -EINVAL;
	return gic_common_get_irqchip_state(d, which, val, gic_peek_irq);
}

int gic_irq_set_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool val)
{
	if (d->hwirq >= LPI_BASE)
		return -EINVAL;
	return gic_common_set_irqchip_state(d, which, val, gic_poke_irq);
}

int gic_irq_set_vcpu_affinity(struct irq_data *d, void *vcpu)
{
	gic_common_set_forwarded(d, vcpu);
	return 0;
}

// Pseudo-NMIs need priority masking on every exception path, which this kernel lacks.
int gic_irq_nmi_setup(struct irq_data *d)
{
	(void)d;
	return -EINVAL;
}
void gic_irq_nmi_teardown(struct irq_data *d)
{
	(void)d;
	WARN_ON(1);
}

// Used when one EOIR write ends an interrupt. It has no vCPU affinity callback, because forwarding
// needs priority drop and deactivation to be separate.
struct irq_chip gic_chip = {
	.name = "GICv3",
	.irq_mask = gic_mask_irq,
	.irq_unmask = gic_unmask_irq,
	.irq_eoi = gic_eoi_irq,
	.irq_set_affinity = gic_set_affinity,
	.irq_set_type = gic_set_type,
	.irq_get_irqchip_state = gic_irq_get_irqchip_state,
	.irq_set_irqchip_state = gic_irq_set_irqchip_state,
	.irq_nmi_setup = gic_irq_nmi_setup,
	.irq_nmi_teardown = gic_irq_nmi_teardown,
	.flags = IRQCHIP_SET_TYPE_MASKED | IRQCHIP_SKIP_SET_WAKE | IRQCHIP_MASK_ON_SUSPEND,
};

// Used in split EOI mode, where irq_eoi means deactivation only. Apart from that, its mask
// callback and the vCPU hook, it shares its callbacks with gic_chip.
struct irq_chip gic_eoimode1_chip = {
	.name = "GICv3",
	.irq_mask = gic_eoimode1_mask_irq,
	.irq_unmask = gic_unmask_irq,
	.irq_eoi = gic_eoimode1_eoi_irq,
	.irq_set_affinity = gic_set_affinity,
	.irq_set_type = gic_set_type,
	.irq_get_irqchip_state = gic_irq_get_irqchip_state,
	.irq_set_irqchip_state = gic_irq_set_irqchip_state,
	.irq_set_vcpu_affinity = gic_irq_set_vcpu_affinity,
	.irq_nmi_setup = gic_irq_nmi_setup,
	.irq_nmi_teardown = gic_irq_nmi_teardown,
	.flags = IRQCHIP_SET_TYPE_MASKED | IRQCHIP_SKIP_SET_WAKE | IRQCHIP_MASK_ON_SUSPEND,
};

bool gic_dist_supports_lpis(void)
{
	return (gic->rdists.gicd_typer & GICD_TYPER_LPIS) && !gicv3_nolpi;
}

int gic_irq_domain_map(struct irq_domain *d, unsigned int irq, unsigned long hw)
{
	// The chip is fixed at mapping time and must match the EOI mode programmed into each CPU
	// interface.
	struct irq_chip *chip = gic_split_eoi_key ? &gic_eoimode1_chip : &gic_chip;
	switch (__get_intid_range(hw)) {
	case PPI_RANGE:
	case EPPI_RANGE:
		gic_common_map_percpu(d, irq, hw, chip);
		break;
	case SPI_RANGE:
	case ESPI_RANGE:
		gic_common_map_shared(d, irq, hw, chip);
		break;
	case LPI_RANGE:
		if (!gic_dist_supports_lpis())
			return -EPERM;
		irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_fasteoi_irq, NULL, NULL);
		break;
	// SGIs land here as well as the invalid ranges, since the root handler passes them straight to
	// handle_IPI and never looks them up in the domain.
	default:
		return -EPERM;
	}
	return 0;
}

// Turns a firmware specifier into an INTID and trigger type. In a device tree specifier the first
// cell picks the range and the second is relative to it: <0 10 4> is INTID 42, level-high, and <1
// 9 4> is INTID 25.
int gic_irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq,
			     unsigned int *type)
{
	(void)d;
	if (is_of_node(fwspec->fwnode)) {
		if (fwspec->param_count < 3)
			return -EINVAL;
		switch (fwspec->param[0]) {
		case 0: *hwirq = fwspec->param[1] + 32; break;
		case 1: *hwirq = fwspec->param[1] + 16; break;
		case 2: *hwirq = fwspec->param[1] + 4096; break;
		case 3: *hwirq = fwspec->param[1] + 1056; break;
		case GIC_IRQ_TYPE_LPI: *hwirq = fwspec->param[1]; break;
		// The cell counts PPIs across both ranges: 0 to 15 map to INTIDs 16 to 31, and 16 upward
		// map to 1056 upward, since 16 + 1040 = 1056.
		case GIC_IRQ_TYPE_PARTITION:
			*hwirq = fwspec->param[1] < 16 ? fwspec->param[1] + 16 : fwspec->param[1] + 1040;
			break;
		default:
			return -EINVAL;
		}
		*type = fwspec->param[2] & IRQ_TYPE_SENSE_MASK;
		// Partitions carry no type of their own; everything else should say what it is.
		WARN_ON(*type == IRQ_TYPE_NONE && fwspec->param[0] != GIC_IRQ_TYPE_PARTITION);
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

int gic_irq_domain_select(struct irq_domain *d, struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token)
{
	(void)bus_token;
	if (fwspec->fwnode != d->fwnode)
		return 0;
	// A PPI naming a partition belongs to that PPI's partition domain, not to the root.
	if (is_of_node(fwspec->fwnode) && fwspec->param_count >= 4 && fwspec->param[0] == 1 && fwspec->param[3] &&
	    gic->ppi_descs) {
		// A PPI index past the implemented count matches no domain; the bounds check also keeps
		// the descriptor array from being read beyond its end.
		unsigned long idx = fwspec->param[1];
		return idx < gic->ppi_nr && d == partition_get_domain(gic->ppi_descs[idx]);
	}
	return d == gic->domain;
}

// A partition domain's hwirq is the index of the partition named by the specifier's
// fourth cell, among those of the PPI in the second.
int partition_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq,
			       unsigned int *type)
{
	(void)d;
	if (!gic->ppi_descs || !is_of_node(fwspec->fwnode) || fwspec->param_count < 4)
		return -EINVAL;
	unsigned long ppi_idx = fwspec->param[1];
	if (ppi_idx >= gic->ppi_nr || !gic->ppi_descs[ppi_idx])
		return -EINVAL;
	// The lookup takes a reference on the node, which is dropped as soon as the partition index is
	// known. A negative index is passed on as the error.
	struct device_node *np = of_find_node_by_phandle(fwspec->param[3]);
	if (WARN_ON(!np))
		return -EINVAL;
	int ret = partition_translate_id(gic->ppi_descs[ppi_idx], of_node_to_fwnode(np));
	of_node_put(np);
	if (ret < 0)
		return ret;
	*hwirq = (unsigned long)ret;
	*type = fwspec->param[2] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

const struct irq_domain_ops partition_domain_ops = {
	.select = gic_irq_domain_select,
	.translate = partition_domain_translate,
};

const struct irq_domain_ops gic_irq_domain_ops = {
	.select = gic_irq_domain_select,
	.alloc = gic_irq_domain_alloc,
	.free = gic_common_domain_free,
	.translate = gic_irq_domain_translate,
};

// Wakes the current CPU's redistributor or puts it to sleep, then waits for the hardware to
// follow.
void gic_enable_redist(bool enable)
{
	if (gic->flags & FLAGS_WORKAROUND_GICR_WAKER_MSM8996)
		return;
	void *rbase = gic_data_rdist_rd_base();
	u32 val = gic_readl(at(rbase, GICR_WAKER));
	if (enable)
		val &= ~GICR_WAKER_ProcessorSleep;
	else
		val |= GICR_WAKER_ProcessorSleep;
	gic_writel(val, at(rbase, GICR_WAKER));
	// If the sleep bit does not stick, this kernel does not control the register, and waiting for
	// the children to sleep would only run into the timeout.
	if (!enable) {
		val = gic_readl(at(rbase, GICR_WAKER));
		if (!(val & GICR_WAKER_ProcessorSleep))
			return;
	}
	u32 count = 1000000;
	while (--count) {
		val = gic_readl(at(rbase, GICR_WAKER));
		// The loop ends when the two differ: waking waits for ChildrenAsleep to read 0, sleeping
		// waits for it to read 1.
		if (enable ^ (bool)(val & GICR_WAKER_ChildrenAsleep))
			break;
		cpu_relax();
		udelay(1);
	}
	if (!count)
		pr_err_ratelimited("redistributor failed to %s...\n", enable ? "wakeup" : "sleep");
}

// Walks the redistributor frames region by region and stops with 0 as soon as the callback returns
// 0. If the callback never does, the result is -ENODEV, which is the normal outcome for a callback
// that only gathers data.
int gicv3_for_each_redist(int (*fn)(struct redist_region *, void *))
{
	for (u32 i = 0; i < gic->nr_redist_regions; i++) {
		struct redist_region *region = &gic->redist_regions[i];
		void *ptr = region->redist_base;
		// The architecture revision field must say GICv3 (0x30) or GICv4 (0x40). Anything else
		// ends the whole walk, not just this region.
		u32 reg = gic_readl(at(ptr, GICR_PIDR2)) & 0xf0;
		if (reg != 0x30 && reg != 0x40) {
			pr_warn("No redistributor present @%p\n", ptr);
			break;
		}
		u64 typer;
		do {
			typer = gic_readq(at(ptr, GICR_TYPER));
			if (!fn(region, ptr))
				return 0;
			if (region->single_redist)
				break;
			// An explicit stride wins. Otherwise a frame with VLPI support takes four 64K pages
			// and one without takes two, so the type register just read also locates the next
			// frame.
			if (gic->redist_stride)
				ptr = at(ptr, gic->redist_stride);
			else
				ptr = at(ptr, typer & GICR_TYPER_VLPIS ? 4 * SZ_64K : 2 * SZ_64K);
		} while (!(typer & GICR_TYPER_LAST));
	}
	return -ENODEV;
}

int gic_populate_rdist_one(struct redist_region *region, void *ptr)
{
	u64 mpidr = mpidr_of(raw_smp_processor_id());
	// Packs the affinity into the 32-bit form found in the top half of GICR_TYPER: an MPIDR of
	// 0x100000203 becomes 0x01000203.
	u32 aff = (u32)((((mpidr >> 32) & 0xff) << 24) | (((mpidr >> 16) & 0xff) << 16) |
			(((mpidr >> 8) & 0xff) << 8) | (mpidr & 0xff));
	u64 typer = gic_readq(at(ptr, GICR_TYPER));
	if ((typer >> 32) != aff)
		return 1;
	unsigned int cpu = raw_smp_processor_id();
	gic->rdists.rdist[cpu].rd_base = ptr;
	// The physical address is the region's physical start plus the frame's distance from the start
	// of the mapping.
	gic->rdists.rdist[cpu].phys_base = region->phys_base + (phys_addr_t)((u8 *)ptr - (u8 *)region->redist_base);
	return 0;
}

int gic_populate_rdist(void)
{
	if (gicv3_for_each_redist(gic_populate_rdist_one) == 0)
		return 0;
	WARN(true, "CPU%d: mpidr %lx has no re-distributor!\n", (int)raw_smp_processor_id(),
	     (unsigned long)mpidr_of(raw_smp_processor_id()));
	return -ENODEV;
}

// Lets the first redistributor set the PPI count outright, so that later ones can only lower it.
bool rdists_seen;
int gic_update_rdist_properties_one(struct redist_region *region, void *ptr)
{
	(void)region;
	u64 typer = gic_readq(at(ptr, GICR_TYPER));
	// The flags start out true in gicv3_init_bases, so a feature survives only if every
	// redistributor visited has it.
	gic->rdists.has_vlpis &= !!(typer & GICR_TYPER_VLPIS);
	gic->rdists.has_direct_lpi &= !!(typer & GICR_TYPER_DirectLPI);
	unsigned int ppis;
	// The PPI field counts extra blocks of 32 on top of the 16 standard PPIs: 1 means 16 + 32 = 48
	// and 2 means 16 + 64 = 80.
	switch (GICR_TYPER_PPInum(typer)) {
	case 1: ppis = 48; break;
	case 2: ppis = 80; break;
	default: ppis = 16; break;
	}
	if (!rdists_seen || ppis < gic->ppi_nr)
		gic->ppi_nr = ppis;
	rdists_seen = true;
	// Nonzero keeps the walk going over all frames.
	return 1;
}

void gic_update_rdist_properties(void)
{
	rdists_seen = false;
	gic->ppi_nr = 0;
	gicv3_for_each_redist(gic_update_rdist_properties_one);
	if (WARN_ON(!rdists_seen))
		gic->ppi_nr = 0;
	pr_info("%d PPIs implemented\n", gic->ppi_nr);
	pr_info("%sVLPI support, %sdirect LPI support\n", gic->rdists.has_vlpis ? "" : "no ",
		gic->rdists.has_direct_lpi ? "" : "no ");
}

void gicv3_dist_setup(void)
{
	void *base = gic->dist_base;
	u32 lines = gic_lines();
	// The distributor is turned off, and the wait completed, before its settings are changed, so
	// no interrupt is forwarded from a half-configured state.
	gic_writel(0, at(base, GICD_CTLR));
	gic_dist_wait_for_rwp();
	// Starts at 32 because the first 32 interrupts are private and are set up per CPU. One
	// register covers 32 interrupts, so i / 8 is its byte offset.
	for (u32 i = 32; i < lines; i += 32)
		gic_writel(~0U, at(base, GICD_IGROUPR + i / 8));
	u32 espis = gic_espi_lines();
	for (u32 i = 0; i < espis; i += 32) {
		gic_writel(~0U, at(base, GICD_ICENABLERnE + i / 8));
		gic_writel(~0U, at(base, GICD_ICACTIVERnE + i / 8));
		gic_writel(~0U, at(base, GICD_IGROUPRnE + i / 8));
	}
	for (u32 i = 0; i < espis; i += 16)
		gic_writel(0, at(base, GICD_ICFGRnE + i / 4));
	for (u32 i = 0; i < espis; i += 4)
		gic_writel(GICD_INT_DEF_PRI_X4, at(base, GICD_IPRIORITYRnE + i));
	gic_common_dist_defaults(base, lines, gic_dist_wait_for_rwp);
	// Affinity routing has to be on before the loops below, because the IROUTER registers have no
	// effect without it. The routes start out pointing at the boot CPU.
	gic_writel(GICD_CTLR_ARE_NS | GICD_CTLR_ENABLE_G1A | GICD_CTLR_ENABLE_G1, at(base, GICD_CTLR));
	u64 affinity = gic_mpidr_to_affinity(mpidr_of(raw_smp_processor_id()));
	for (u32 i = 32; i < lines; i++)
		gic_writeq(affinity, at(base, GICD_IROUTER + i * 8));
	for (u32 i = 0; i < espis; i++)
		gic_writeq(affinity, at(base, GICD_IROUTERnE + i * 8));
}

void gicv3_cpu_sysregs_setup(void)
{
	// Without the system-register interface none of the ICC accesses below work. The bit is read
	// back because a higher exception level can keep it from being set.
	if (!(gic_read_sre() & ICC_SRE_EL1_SRE)) {
		gic_write_sre(gic_read_sre() | ICC_SRE_EL1_SRE);
		if (!(gic_read_sre() & ICC_SRE_EL1_SRE))
			pr_err("GIC: unable to set SRE (disabled at EL2), panic ahead\n");
	}
	unsigned int pribits = (unsigned int)ICC_CTLR_EL1_PRI_BITS(gic_read_ctlr());
	u64 old_pmr = gic_read_pmr();
	// Writes the lowest implemented priority bit, for example 1 << 3 = 8 with 5 bits. If it reads
	// back as 0, Group 0 belongs to secure firmware and its active-priority registers must be left
	// alone. The old mask is restored afterwards.
	gic_write_pmr(1ULL << (8 - pribits));
	bool group0 = gic_read_pmr() != 0;
	gic_write_pmr(old_pmr);

	gic_write_pmr(0xf0);
	gic_write_bpr1(0);
	gic_write_ctlr(gic_split_eoi_key ? ICC_CTLR_EL1_EOImode_drop : 0);
	isb();

	// The number of active-priority registers depends on the priority width: four for 7 or more
	// bits, two for 6, otherwise one. Clearing them drops stale active priorities that could block
	// new interrupts, so it is done before Group 1 is enabled.
	int regs = pribits >= 7 ? 4 : pribits == 6 ? 2 : 1;
	for (int g = group0 ? 0 : 1; g < 2; g++)
		for (int n = regs - 1; n >= 0; n--)
			gic_write_apr(g, n, 0);
	gic_write_grpen1(1);

	unsigned int cpu = raw_smp_processor_id();
	// Recorded before the loop, which compares this CPU's entry with those of the online CPUs.
	gic_cpu_has_rss[cpu] = gic_read_ctlr() & ICC_CTLR_EL1_RSS;
	// An Aff0 of 16 or more cannot be reached through the 16-bit target list alone and needs the
	// range selector. For example, 0x12 has 0x10 set under the 0xf0 mask.
	bool need_rss = (mpidr_of(cpu) & 0xf0) != 0;
	unsigned int i;
	for_each_online_cpu(i) {
		need_rss |= (mpidr_of(i) & 0xf0) != 0;
		if (((mpidr_of(i) & 0xf0) != 0) && !(gic_cpu_has_rss[cpu] && gic_cpu_has_rss[i]))
			pr_crit("CPU%d (%lx) can't SGI CPU%d (%lx), no RSS\n", cpu, (unsigned long)mpidr_of(cpu), i,
				(unsigned long)mpidr_of(i));
	}
	static bool rss_warned;
	if (need_rss && !gic->has_rss && !rss_warned) {
		rss_warned = true;
		pr_crit("RSS is required but GICD doesn't support it\n");
	}
}

void gic_send_sgi(u64 cluster_id, u16 tlist, unsigned int irq)
{
	// The range selector is Aff0 divided by 16 and tells the hardware which block of 16 CPUs the
	// target list refers to.
	u64 rs = (cluster_id & 0xf0) >> 4;
	u64 val = ((cluster_id >> 32) & 0xff) << 48 | ((cluster_id >> 16) & 0xff) << 32 | rs << 44 |
		  (u64)irq << 24 | ((cluster_id >> 8) & 0xff) << 16 | tlist;
	gic_write_sgi1r(val);
}

// Runs on each CPU as it comes online, before it takes interrupts. The ITS part comes second
// because it uses the redistributor that gicv3_cpu_setup has just located.
int gic_starting_cpu(unsigned int cpu)
{
	(void)cpu;
	gicv3_cpu_setup();
	if (gic_dist_supports_lpis())
		its_cpu_init();
	return 0;
}

int gic_cpu_pm_notifier(struct notifier_block *self, unsigned long cmd, void *v)
{
	(void)self;
	(void)v;
	if (cmd == CPU_PM_EXIT) {
		// The redistributor's sleep control is open to this kernel only when the distributor runs
		// with a single security state; otherwise it belongs to secure firmware. The CPU interface
		// registers are reprogrammed either way, as they may have been lost in the low-power
		// state.
		if (gic_readl(at(gic->dist_base, GICD_CTLR)) & GICD_CTLR_DS)
			gic_enable_redist(true);
		gicv3_cpu_sysregs_setup();
	} else if (cmd == CPU_PM_ENTER && (gic_readl(at(gic->dist_base, GICD_CTLR)) & GICD_CTLR_DS)) {
		// Group 1 is disabled first, so the CPU interface accepts nothing more while the
		// redistributor goes to sleep.
		gic_write_grpen1(0);
		gic_enable_redist(false);
	}
	return NOTIFY_OK;
}

struct notifier_block gic_cpu_pm_notifier_block = {.notifier_call = gic_cpu_pm_notifier};

int gic_suspend(void) { return 0; }
void gic_resume(void) { gic_show_resume_irq(); }
struct syscore_ops gic_syscore_ops = {.suspend = gic_suspend, .resume = gic_resume};

// An entry with a compatible string is matched against the device tree node, and one without is
// matched against the distributor's ID register under the mask. The init hook returns true only if
// it applied something, which controls the log line. A null desc ends the table.
struct gic_quirk {
	const char *desc;
	const char *compatible;
	bool (*init)(void *data);
	u32 iidr;
	u32 mask;
};

bool gic_enable_quirk_msm8996(void *data)
{
	static_cast<struct gicv3_data *>(data)->flags |= FLAGS_WORKAROUND_GICR_WAKER_MSM8996;
	return true;
}

bool gic_enable_quirk_hip06_07(void *data)
{
	auto *d = static_cast<struct gicv3_data *>(data);
	if (d->rdists.gicd_typer & GICD_TYPER_ESPI) {
		// Only the cached copy changes, so it must happen before gicv3_init_bases reads that copy
		// back to count interrupts.
		d->rdists.gicd_typer &= ~(GICD_TYPER_ESPI | (1U << 9));
		return true;
	}
	return false;
}

const struct gic_quirk gic_quirks[] = {
	{"GICv3: BNQE broken firmware", "bnqe,msm8996-gic-v3", gic_enable_quirk_msm8996, 0, 0},
	{"GICv3: HIP06 erratum 161010803", NULL, gic_enable_quirk_hip06_07, 0x0204043b, 0xffffffff},
	{"GICv3: HIP07 erratum 161010803", NULL, gic_enable_quirk_hip06_07, 0x00000000, 0xffffffff},
	{},
};

void gic_enable_of_quirks(struct device_node *np, void *data)
{
	for (const struct gic_quirk *q = gic_quirks; q->desc; q++)
		if (q->compatible && of_device_is_compatible(np, q->compatible) && q->init(data))
			printk(KERN_INFO "GIC: enabling workaround for %s\n", q->desc);
}

void gic_enable_quirks(u32 iidr, void *data)
{
	for (const struct gic_quirk *q = gic_quirks; q->desc; q++)
		if (!q->compatible && (iidr & q->mask) == q->iidr && q->init(data))
			printk(KERN_INFO "GIC: enabling workaround for %s\n", q->desc);
}
} // namespace

// Sets level or edge in the two-bit field of one interrupt. For index 37 the word is at 37 / 16 *
// 4 = 8 and the mask is 0x2 << 10 = 0x800. Only the upper bit of the field is touched.
int gic_common_configure_trigger(unsigned int irq, unsigned int type, void *base, void (*sync_access)(void))
{
	u32 confmask = 0x2U << ((irq % 16) * 2);
	void *reg = at(base, (irq / 16) * 4);
	unsigned long flags;
	raw_spin_lock_irqsave(&irq_controller_lock, flags);
	u32 oldval = gic_readl(reg), val = oldval;
	if (type & IRQ_TYPE_LEVEL_MASK)
		val &= ~confmask;
	else if (type & IRQ_TYPE_EDGE_BOTH)
		val |= confmask;
	// An unchanged setting skips the register write and the wait, and succeeds even where the
	// register is read-only.
	if (val == oldval) {
		raw_spin_unlock_irqrestore(&irq_controller_lock, flags);
		return 0;
	}
	gic_writel(val, reg);
	// Read-only or secure fields ignore the write, and reading back is how that is noticed. The
	// lock is released before the wait, which can be long.
	int ret = gic_readl(reg) != val ? -EINVAL : 0;
	raw_spin_unlock_irqrestore(&irq_controller_lock, flags);
	if (sync_access)
		sync_access();
	return ret;
}

// Puts the ordinary SPIs into a known state: level-triggered, default priority, inactive and
// disabled. The caller supplies the wait, and a null one skips it.
void gic_common_dist_defaults(void *base, unsigned int gic_irqs, void (*sync_access)(void))
{
	for (unsigned int i = 32; i < gic_irqs; i += 16)
		gic_writel(0, at(base, GICD_ICFGR + i / 4));
	for (unsigned int i = 32; i < gic_irqs; i += 4)
		gic_writel(GICD_INT_DEF_PRI_X4, at(base, GICD_IPRIORITYR + i));
	for (unsigned int i = 32; i < gic_irqs; i += 32) {
		gic_writel(~0U, at(base, GICD_ICACTIVER + i / 8));
		gic_writel(~0U, at(base, GICD_ICENABLER + i / 8));
	}
	if (sync_access)
		sync_access();
}

void gic_common_cpu_defaults(void *dist_base, void (*sync_access)(void))
{
	// The 16 SGIs come before the PPIs: with 48 PPIs there are 64 interrupts, hence two enable
	// words and sixteen priority words.
	unsigned int nr = gic->ppi_nr + 16;
	for (unsigned int i = 0; i < nr; i += 32) {
		gic_writel(~0U, at(dist_base, GICD_ICACTIVER + i / 8));
		gic_writel(~0U, at(dist_base, GICD_ICENABLER + i / 8));
	}
	for (unsigned int i = 0; i < nr; i += 4)
		gic_writel(GICD_INT_DEF_PRI_X4, at(dist_base, GICD_IPRIORITYR + i));
	// The loop above disabled everything private, so the 16 SGIs are switched back on here for
	// IPIs. PPIs stay off until a driver enables them.
	gic_writel(0xffff, at(dist_base, GICD_ISENABLER));
	if (sync_access)
		sync_access();
}

// Brings up the calling CPU in a required order: find its redistributor, wake it, program the
// private interrupts, and only then open the CPU interface. If no redistributor matches, the rest
// is skipped because there is no base to write to.
void gicv3_cpu_setup(void)
{
	if (gic_populate_rdist())
		return;
	gic_enable_redist(true);
	unsigned int cpu = raw_smp_processor_id();
	if ((gic->ppi_nr > 16 || gic_espi_lines()) && !(gic_read_ctlr() & ICC_CTLR_EL1_ExtRange))
		pr_warn("Distributor has extended ranges, but CPU%d doesn't\n", cpu);
	void *rbase = gic_data_rdist_sgi_base();
	for (unsigned int i = 0; i < gic->ppi_nr + 16; i += 32)
		gic_writel(~0U, at(rbase, GICD_IGROUPR + i / 8));
	gic_common_cpu_defaults(rbase, gic_redist_wait_for_rwp);
	gicv3_cpu_sysregs_setup();
}

// Root entry point, taking one interrupt per call. The acknowledge read both returns the INTID and
// makes the interrupt active, so every path after the special-ID check has to end it.
void gic_v3_handle_irq(struct pt_regs *regs)
{
	u32 irqnr = (u32)gic_read_iar();
	// These IDs mean that nothing was acknowledged, so there is nothing to end.
	if (irqnr >= ICC_IAR1_EL1_SPURIOUS && irqnr <= 1023)
		return;
	uncached_logk(LOGK_IRQ, (void *)(unsigned long)irqnr);
	if (irqnr < 16) {
		// An SGI is ended completely before its handler runs, so the handler owes the controller
		// nothing: in split mode that takes both the priority drop and the deactivation.
		gic_write_eoir(irqnr);
		isb();
		if (gic_split_eoi_key) {
			gic_write_dir(irqnr);
			isb();
		}
		handle_IPI((int)irqnr, regs);
		return;
	}
	// Dropping the priority early lets other interrupts be signalled, while this one stays active
	// until the chip's irq_eoi deactivates it.
	if (gic_split_eoi_key) {
		gic_write_eoir(irqnr);
		isb();
	}
	if (__handle_domain_irq(gic->domain, irqnr, true, regs)) {
		WARN_ONCE(true, "Unexpected interrupt received!\n");
		log_abnormal_wakeup_reason("unexpected HW IRQ %u", irqnr);
		// No flow handler ran, so no irq_eoi callback will end the interrupt. Split mode needs
		// only the deactivation, and not for LPIs; otherwise the full EOI is still due.
		if (gic_split_eoi_key) {
			if (irqnr < LPI_BASE)
				gic_write_dir(irqnr);
		} else {
			gic_write_eoir(irqnr);
		}
	}
}

void gic_ipi_send_mask(const struct cpumask *mask, unsigned int irq)
{
	if (WARN_ON(irq >= 16))
		return;
	// Data written for the target CPUs must be visible to them before the interrupt arrives.
	wmb();
	unsigned int cpu;
	unsigned long done[BITS_TO_LONGS(NR_CPUS)] = {};
	for_each_cpu(cpu, mask) {
		if (test_bit(cpu, done))
			continue;
		// One SGI write reaches up to 16 CPUs that differ only in the low four affinity bits. CPUs
		// 0x100 and 0x102 share cluster 0x100 and give tlist 0x5, so one write covers both, and
		// the done bits keep the second from starting another round.
		u64 cluster = mpidr_of(cpu) & ~0xfULL;
		u16 tlist = 0;
		unsigned int other;
		for_each_cpu(other, mask) {
			u64 m = mpidr_of(other);
			if ((m & ~0xfULL) != cluster)
				continue;
			tlist |= (u16)(1U << (m & 0xf));
			__set_bit(other, done);
		}
		gic_send_sgi(cluster, tlist, irq);
	}
	// Makes sure the system-register writes have taken effect before the caller continues.
	isb();
}

int gicv3_init_bases(void *dist_base, struct redist_region *rdist_regs, u32 nr_redist_regions, u64 redist_stride,
		     struct fwnode_handle *handle)
{
	if (!gic_booted_at_el2())
		gic_split_eoi_key = false;
	else
		pr_info("GIC: Using split EOI/Deactivate mode\n");

	gic->fwnode = handle;
	gic->dist_base = dist_base;
	gic->redist_regions = rdist_regs;
	gic->nr_redist_regions = nr_redist_regions;
	gic->redist_stride = redist_stride;
	u32 typer = gic_readl(at(dist_base, GICD_TYPER));
	gic->rdists.gicd_typer = typer;
	gic_enable_quirks(gic_readl(at(dist_base, GICD_IIDR)), gic);
	// Read again because a quirk may have cleared bits in the cached value.
	typer = gic->rdists.gicd_typer;

	// ITLINES leaves out the first 32 private interrupts, and 988 is the 1020 limit minus those
	// 32.
	u32 spis = 32 * GICD_TYPER_ITLINES(typer);
	pr_info("%d SPIs implemented\n", spis < 988 ? spis : 988);
	pr_info("%d Extended SPIs implemented\n", gic_espi_lines());

	gic->domain = irq_domain_create_tree(handle, &gic_irq_domain_ops, gic);
	if (WARN_ON(!gic->domain))
		return -ENOMEM;
	irq_domain_update_bus_token(gic->domain, DOMAIN_BUS_WIRED);
	// Must precede gic_update_rdist_properties, which can only clear these flags.
	gic->rdists.has_vlpis = true;
	gic->rdists.has_direct_lpi = true;

	gic->has_rss = typer & GICD_TYPER_RSS;
	pr_info("Distributor has %sRange Selector support\n", gic->has_rss ? "" : "no ");
	if (typer & GICD_TYPER_MBIS)
		pr_err("Failed to initialize MBIs\n");

	set_handle_irq(gic_v3_handle_irq);
	// Sets the PPI count that gicv3_cpu_setup uses to size its loops, so it has to run before any
	// CPU is set up.
	gic_update_rdist_properties();
	set_smp_cross_call(gic_ipi_send_mask);
	// The nocalls form does not run the callback on CPUs that are already up, which is why the
	// boot CPU is set up by hand below.
	cpuhp_setup_state_nocalls(CPUHP_AP_IRQ_GIC_STARTING, "irqchip/arm/gicv3:starting", gic_starting_cpu, NULL);

	gicv3_dist_setup();
	gicv3_cpu_setup();
	cpu_pm_register_notifier(&gic_cpu_pm_notifier_block);
	register_syscore_ops(&gic_syscore_ops);
	// LPIs through the ITS; without LPIs, MSIs would come from GICv2m frames, which this
	// kernel does not drive on a GICv3, so no MSI is offered then.
	if (gic_dist_supports_lpis() && !its_init(handle, &gic->rdists, gic->domain))
		its_cpu_init();
	return 0;
}

namespace {
// Split EOI mode means we run at EL2: a hypervisor could use the virtual CPU interface.
void gic_of_setup_kvm_info(struct device_node *node, u32 nr_redist_regions)
{
	struct gic_kvm_info info = {};
	info.type = GIC_V3;
	info.maint_irq = irq_of_parse_and_map(node, 0);
	if (!info.maint_irq)
		return;
	struct resource r;
	// Index 0 is the distributor and the redistributor regions follow it. The virtual CPU
	// interface comes after two more optional regions, so with one redistributor region it is
	// index 4. If it is absent, info.vcpu stays zeroed.
	if (!of_address_to_resource(node, (int)(nr_redist_regions + 3), &r))
		info.vcpu = r;
	info.has_v4 = gic->rdists.has_vlpis;
	gic_set_kvm_info(&info);
}
} // namespace

int gicv3_of_probe(struct device_node *node, struct device_node *parent)
{
	(void)parent;
	void *dist_base = of_iomap(node, 0);
	if (!dist_base) {
		pr_err("%s: unable to map gic dist registers\n", node->full_name);
		return -ENXIO;
	}
	// The ID register is checked before anything else is programmed, so a wrong address in the
	// device tree is caught early.
	u32 arch = GIC_PIDR2_ARCH(gic_readl(at(dist_base, GICD_PIDR2)));
	if (arch != 3 && arch != 4) {
		pr_err("%s: no distributor detected, giving up\n", node->full_name);
		iounmap(dist_base);
		return -ENODEV;
	}
	u32 nr_redist_regions;
	// Both redistributor properties are optional: a missing count means one region, and a missing
	// stride is passed as 0, which makes the walk derive it from each frame.
	if (of_property_read_u32(node, "#redistributor-regions", &nr_redist_regions))
		nr_redist_regions = 1;
	auto *rdist_regs = static_cast<struct redist_region *>(
		kcalloc(nr_redist_regions, sizeof(struct redist_region), GFP_KERNEL));
	if (!rdist_regs) {
		iounmap(dist_base);
		return -ENOMEM;
	}
	for (u32 i = 0; i < nr_redist_regions; i++) {
		struct resource res;
		int ret = of_address_to_resource(node, (int)(1 + i), &res);
		rdist_regs[i].redist_base = of_iomap(node, (int)(1 + i));
		if (ret || !rdist_regs[i].redist_base) {
			pr_err("%s: couldn't map region %d\n", node->full_name, (int)i);
			for (u32 j = 0; j < i; j++)
				iounmap(rdist_regs[j].redist_base);
			kfree(rdist_regs);
			iounmap(dist_base);
			return -ENODEV;
		}
		rdist_regs[i].phys_base = res.start;
	}
	u64 redist_stride;
	if (of_property_read_u64(node, "redistributor-stride", &redist_stride))
		redist_stride = 0;
	// Runs before gicv3_init_bases so that the flag checked in gic_enable_redist is set before the
	// first redistributor wake-up.
	gic_enable_of_quirks(node, gic);
	int ret = gicv3_init_bases(dist_base, rdist_regs, nr_redist_regions, redist_stride, &node->fwnode);
	if (ret)
		return ret;
	// Needs the PPI count, the fwnode and the domain that gicv3_init_bases has just set up.
	gicv3_populate_ppi_partitions(node);
	if (gic_split_eoi_key)
		gic_of_setup_kvm_info(node, nr_redist_regions);
	return 0;
}

void gic_show_resume_irq(void)
{
	if (!zrm_show_resume_irq_debug_mask)
		return;
	u32 lines = gic_lines();
	for (u32 i = 0; i * 32 < lines; i++) {
		// Reading the clear-enable register returns the current enable bits, so the AND keeps the
		// interrupts that are both enabled and pending, the likely wake-up sources.
		u32 enabled = gic_readl(at(gic->dist_base, GICD_ICENABLER + i * 4));
		u32 pending = gic_readl(at(gic->dist_base, GICD_ISPENDR + i * 4));
		u32 both = enabled & pending;
		for (u32 bit = 0; bit < 32; bit++) {
			u32 hwirq = i * 32 + bit;
			// The first 32 bits belong to private interrupts and are skipped. The upper check
			// matters when the count is capped at 1020, as the last word then covers four IDs that
			// are not interrupts.
			if (!(both & (1U << bit)) || hwirq < 32 || hwirq >= lines)
				continue;
			unsigned int virq = irq_find_mapping(gic->domain, hwirq);
			struct irq_desc *desc = irq_to_desc(virq);
			// The name comes from the best source available: the registered action first, then the
			// chip.
			const char *name = "null";
			if (!desc)
				name = "stray irq";
			else if (desc->action && desc->action->name)
				name = desc->action->name;
			else if (desc->irq_data.chip && desc->irq_data.chip->name)
				name = desc->irq_data.chip->name;
			pr_warn("%s: irq:%d hwirq:%u triggered %s\n", "gic_show_resume_irq", virq, hwirq, name);
		}
	}
}

#undef MODULE_PARAM_PREFIX
// The prefix makes the option appear as irqchip.gicv3_nolpi on the command line. It is read-only
// at run time, because LPI support is decided during initialisation.
#define MODULE_PARAM_PREFIX "irqchip."
module_param_named(gicv3_nolpi, gicv3_nolpi, bool, 0444);
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "zrm_show_resume_irq."
module_param_named(debug_mask, zrm_show_resume_irq_debug_mask, int, 0644);

IRQCHIP_DECLARE(gic_v3, "arm,gic-v3", gicv3_of_probe);

// Each child of "ppi-partitions" names a set of CPUs; every PPI gets a partition descriptor
// over those sets, so a device can name one set in its specifier's fourth cell.
void gicv3_populate_ppi_partitions(struct device_node *gic_node)
{
	struct device_node *parts_node = of_get_child_by_name(gic_node, "ppi-partitions");
	if (!parts_node)
		return;

	gic->ppi_descs = static_cast<struct partition_desc **>(
		kcalloc(gic->ppi_nr, sizeof(*gic->ppi_descs), GFP_KERNEL));
	if (!gic->ppi_descs)
		goto out_put_node;

	{
		// The extra scope lets the gotos above jump to the label without crossing the initialised
		// variables declared here, which C++ forbids.
		struct device_node *child_part;
		int nr_parts = 0;
		// The children are counted first so that the array can be allocated in one piece and then
		// filled in the same order.
		for_each_child_of_node(parts_node, child_part)
			nr_parts++;
		if (!nr_parts)
			goto out_put_node;
		auto *parts = static_cast<struct partition_affinity *>(
			kcalloc((size_t)nr_parts, sizeof(struct partition_affinity), GFP_KERNEL));
		if (WARN_ON(!parts))
			goto out_put_node;

		int part_idx = 0;
		for_each_child_of_node(parts_node, child_part) {
			struct partition_affinity *part = &parts[part_idx];
			part->partition_id = of_node_to_fwnode(child_part);
			pr_info("GIC: PPI partition %pOFn[%d] { ", child_part, part_idx);

			int n = of_property_count_elems_of_size(child_part, "affinity", sizeof(u32));
			WARN_ON(n <= 0);
			for (int i = 0; i < n; i++) {
				u32 cpu_phandle;
				if (WARN_ON(of_property_read_u32_index(child_part, "affinity", (u32)i, &cpu_phandle)))
					continue;
				// Takes a reference on the CPU node, so each path after a successful lookup has to
				// put it. A bad entry is skipped and the remaining CPUs still join the partition.
				struct device_node *cpu_node = of_find_node_by_phandle(cpu_phandle);
				if (WARN_ON(!cpu_node))
					continue;
				int cpu = of_cpu_node_to_id(cpu_node);
				if (WARN_ON(cpu < 0)) {
					of_node_put(cpu_node);
					continue;
				}
				pr_cont("%pOF[%d] ", cpu_node, cpu);
				cpumask_set_cpu((unsigned int)cpu, &part->mask);
				of_node_put(cpu_node);
			}
			pr_cont("}\n");
			part_idx++;
		}

		for (unsigned int i = 0; i < gic->ppi_nr; i++) {
			struct irq_fwspec ppi_fwspec = {};
			ppi_fwspec.fwnode = gic->fwnode;
			ppi_fwspec.param_count = 3;
			// The partition type makes the translate callback treat the index as a plain PPI
			// number and accept a specifier without a trigger type.
			ppi_fwspec.param[0] = GIC_IRQ_TYPE_PARTITION;
			ppi_fwspec.param[1] = i;
			ppi_fwspec.param[2] = IRQ_TYPE_NONE;
			unsigned int irq = irq_create_fwspec_mapping(&ppi_fwspec);
			if (WARN_ON(!irq))
				continue;
			// The same parts array goes to every PPI's descriptor, so it is not freed here. A PPI
			// whose mapping failed keeps the null entry that partition_domain_translate checks
			// for.
			gic->ppi_descs[i] = partition_create_desc(gic->fwnode, parts, nr_parts, (int)irq,
								  &partition_domain_ops);
		}
	}

out_put_node:
	of_node_put(parts_node);
}
