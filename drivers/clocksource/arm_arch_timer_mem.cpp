// The architected timer's memory-mapped frames: one global clock-event device, good as the
// tick broadcast device because it keeps running while CPUs sleep.
#define pr_fmt(fmt) "arch_timer: " fmt

#include "arm_arch_timer_internal.h"
#include <ombri/timer_probe.h>
#include <ombri/clockchips.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/ioport.h>
#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/of_irq.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <asm/ioremap.h>
#include <ombri/zrm_rtb_io.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/smp_ipi.h>
#include <ombri/syscore_ops.h>
#include <ombri/zrm_rtb.h>

// Registers of a frame.
#define CNTPCT_LO 0x00
#define CNTVCT_LO 0x08
#define CNTVCT_HI 0x0c
#define CNTFRQ 0x10
#define CNTP_TVAL 0x28
#define CNTP_CTL 0x2c
#define CNTV_CVAL_LO 0x30
#define CNTV_CVAL_HI 0x34
#define CNTV_TVAL 0x38
#define CNTV_CTL 0x3c

// Registers of the control frame.
#define CNTTIDR 0x08
// One word per frame: frame 0 is at 0x40 and frame 7 at 0x5c.
#define CNTACR(n) (0x40 + ((n) * 4))
#define CNTACR_RPCT (1U << 0)
#define CNTACR_RVCT (1U << 1)
#define CNTACR_RFRQ (1U << 2)
#define CNTACR_RVOFF (1U << 3)
#define CNTACR_RWVT (1U << 4)
#define CNTACR_RWPT (1U << 5)
// CNTTIDR gives each frame a group of four bits, and bit 1 of the group says that it has a virtual
// timer; for frame 2 that is bit 9, 0x200.
#define CNTTIDR_VIRT(n) (1U << ((n) * 4 + 1))

#define ARCH_TIMER_MEM_MAX_FRAMES 8

namespace {

struct arch_timer_mem_frame {
	// Set last, once the node's address has been read; it also exposes a second node with the same
	// number.
	bool valid;
	phys_addr_t cntbase;
	size_t size;
	int phys_irq;
	int virt_irq;
};

// Scratch data for one probe, freed on success and failure alike, so nothing that outlives the
// probe may point into it.
struct arch_timer_mem {
	phys_addr_t cntctlbase;
	size_t size;
	struct arch_timer_mem_frame frame[ARCH_TIMER_MEM_MAX_FRAMES];
};

// The clock-event device is embedded so that callbacks handed only evt can get back to the
// register base.
struct arch_timer {
	void *base;
	struct clock_event_device evt;
};

// Stays null until a frame has been set up completely.
void *arch_counter_base;
// Chosen while picking a frame and must be settled before the device is set up, since it selects
// the control register, the timer value register and the interrupt.
bool arch_timer_mem_use_virtual;

struct arch_timer *to_arch_timer(struct clock_event_device *e)
{
	return container_of(e, struct arch_timer, evt);
}

unsigned long ctl_reg(void) { return arch_timer_mem_use_virtual ? CNTV_CTL : CNTP_CTL; }

irqreturn_t arch_timer_handler_mem(int irq, void *dev_id)
{
	auto *evt = (struct clock_event_device *)dev_id;
	void *base = to_arch_timer(evt)->base;
	u32 ctrl = logged_readl((u8 *)base + ctl_reg());

	(void)irq;
	if (!(ctrl & ARCH_TIMER_CTRL_IT_STAT))
		return IRQ_NONE;
	// The timer's output stays asserted while its condition holds, so it is masked to end the
	// interrupt. This comes before the event handler, which may program the next event and unmask
	// it; masking afterwards would silence that event.
	logged_writel(ctrl | ARCH_TIMER_CTRL_IT_MASK, (u8 *)base + ctl_reg());
	// The interrupt is requested before the device is registered, so there may be no handler yet.
	if (evt->event_handler)
		evt->event_handler(evt);
	return IRQ_HANDLED;
}

int arch_timer_shutdown_mem(struct clock_event_device *clk)
{
	void *reg = (u8 *)to_arch_timer(clk)->base + ctl_reg();
	logged_writel(logged_readl(reg) & ~ARCH_TIMER_CTRL_ENABLE, reg);
	return 0;
}

// The new interval is written before the control register enables and unmasks the timer; the other
// way round, a stale, already expired compare value could raise an interrupt at once.
int arch_timer_set_next_event_mem(unsigned long evt, struct clock_event_device *clk)
{
	u8 *base = (u8 *)to_arch_timer(clk)->base;
	u32 ctrl = logged_readl(base + ctl_reg());

	ctrl |= ARCH_TIMER_CTRL_ENABLE;
	ctrl &= ~ARCH_TIMER_CTRL_IT_MASK;
	logged_writel((u32)evt, base + (arch_timer_mem_use_virtual ? CNTV_TVAL : CNTP_TVAL));
	logged_writel(ctrl, base + ctl_reg());
	return 0;
}

// Writes to the hardware through the shutdown callback, so clk must sit inside an arch_timer whose
// base is already set.
void arch_timer_setup_mem_device(struct clock_event_device *clk, int irq)
{
	clk->features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_DYNIRQ;
	clk->name = "arch_mem_timer";
	clk->rating = 400;
	clk->cpumask = cpu_possible_mask;
	clk->irq = irq;
	clk->set_state_shutdown = arch_timer_shutdown_mem;
	clk->set_state_oneshot_stopped = arch_timer_shutdown_mem;
	clk->set_next_event = arch_timer_set_next_event_mem;
	// The frame's timer stays off until the device is registered and programmed.
	clk->set_state_shutdown(clk);
}

// The frame to use: the first one with a virtual timer that lets us at it, else the last
// one whose physical timer we may use.
struct arch_timer_mem_frame *arch_timer_mem_pick_frame(struct arch_timer_mem *timer_mem)
{
	struct arch_timer_mem_frame *best = nullptr;
	void *cntctlbase = ioremap(timer_mem->cntctlbase, timer_mem->size);

	if (!cntctlbase) {
		pr_err("Can't map CNTCTLBase @ %pa\n", &timer_mem->cntctlbase);
		return nullptr;
	}
	u32 cnttidr = logged_readl((u8 *)cntctlbase + CNTTIDR);
	for (unsigned int i = 0; i < ARCH_TIMER_MEM_MAX_FRAMES; i++) {
		struct arch_timer_mem_frame *frame = &timer_mem->frame[i];
		if (!frame->valid)
			continue;
		// Ask for everything; the bits that stick are what this world may do.
		logged_writel(0x3f, (u8 *)cntctlbase + CNTACR(i));
		u32 cntacr = logged_readl((u8 *)cntctlbase + CNTACR(i));
		// Reading the counter and using the timer are both required, bits 0x12 together. The
		// search stops here, so a later physical frame can't replace this one.
		if ((cnttidr & CNTTIDR_VIRT(i)) && (cntacr & (CNTACR_RVCT | CNTACR_RWVT)) == (CNTACR_RVCT | CNTACR_RWVT)) {
			best = frame;
			arch_timer_mem_use_virtual = true;
			break;
		}
		// No break: a later frame may still offer a virtual timer. If frames 0 and 1 both pass
		// only this test, frame 1 is returned.
		if ((cntacr & (CNTACR_RPCT | CNTACR_RWPT)) == (CNTACR_RPCT | CNTACR_RWPT))
			best = frame;
	}
	iounmap(cntctlbase);
	return best;
}

// The frame's clock-event device. Its interrupt is requested before the device is
// registered, so a failed request leaves nothing behind that the clock-event layer holds.
int arch_timer_mem_register(void *base, int irq)
{
	auto *t = static_cast<struct arch_timer *>(kzalloc(sizeof(struct arch_timer), GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	t->base = base;
	arch_timer_setup_mem_device(&t->evt, irq);
	// One handler serves both views: it reads the control register of the view in use.
	int ret = request_irq((unsigned int)irq, arch_timer_handler_mem, IRQF_TIMER, "arch_mem_timer", &t->evt);
	if (ret) {
		pr_err("Failed to request mem timer irq\n");
		kfree(t);
		return ret;
	}
	// The limits are in timer ticks: at 62.5 MHz, 0xf is 240 ns and 0x7fffffff about 34 s. The
	// upper one also keeps the interval positive in the signed 32-bit timer value register.
	clockevents_config_and_register(&t->evt, arch_timer_freq_hz, 0xf, 0x7fffffff);
	return 0;
}

int arch_timer_mem_frame_setup(struct arch_timer_mem_frame *frame)
{
	// Only the interrupt of the chosen view has to exist; zero means that it could not be mapped.
	int irq = arch_timer_mem_use_virtual ? frame->virt_irq : frame->phys_irq;
	if (!irq) {
		pr_err("Frame missing %s irq.\n", arch_timer_mem_use_virtual ? "virt" : "phys");
		return -EINVAL;
	}
	if (!request_mem_region(frame->cntbase, frame->size, "arch_mem_timer"))
		return -EBUSY;
	void *base = ioremap(frame->cntbase, frame->size);
	if (!base) {
		pr_err("Can't map frame's registers\n");
		release_mem_region(frame->cntbase, frame->size);
		return -ENXIO;
	}
	int ret = arch_timer_mem_register(base, irq);
	if (ret) {
		// The frame is given back whole: mapping and reservation.
		iounmap(base);
		release_mem_region(frame->cntbase, frame->size);
		return ret;
	}
	// Published only after every step has succeeded, so a failed setup leaves no pointer to an
	// unmapped frame and a later node can still be probed.
	arch_counter_base = base;
	arch_timers_present |= ARCH_TIMER_TYPE_MEM;
	return 0;
}

// Runs before the frame is reserved and mapped for good, hence the short-lived mapping of its own.
// Returns 0 if that mapping fails.
u32 arch_timer_mem_frame_rate(struct arch_timer_mem_frame *frame)
{
	void *base = ioremap(frame->cntbase, frame->size);
	if (!base) {
		pr_err("Unable to map frame @ %pa\n", &frame->cntbase);
		return 0;
	}
	u32 rate = logged_readl((u8 *)base + CNTFRQ);
	iounmap(base);
	return rate;
}

int arch_timer_mem_read_frames(struct device_node *np, struct arch_timer_mem *timer_mem)
{
	struct device_node *frame_node;

	for_each_available_child_of_node(np, frame_node) {
		u32 n;
		struct resource res;

		if (of_property_read_u32(frame_node, "frame-number", &n)) {
			pr_err("[Firmware Bug]: Missing frame-number.\n");
			// The loop holds a reference on the current child and drops it only when moving on, so
			// each early return has to drop it.
			of_node_put(frame_node);
			return -EINVAL;
		}
		if (n >= ARCH_TIMER_MEM_MAX_FRAMES) {
			pr_err("[Firmware Bug]: Wrong frame-number, only 0-%u are permitted.\n",
			       ARCH_TIMER_MEM_MAX_FRAMES - 1);
			of_node_put(frame_node);
			return -EINVAL;
		}
		// Indexed by frame-number, not by the order of the nodes, because the same number selects
		// the frame's CNTACR register and CNTTIDR bits.
		struct arch_timer_mem_frame *frame = &timer_mem->frame[n];
		if (frame->valid) {
			pr_err("[Firmware Bug]: Duplicated frame-number.\n");
			of_node_put(frame_node);
			return -EINVAL;
		}
		if (of_address_to_resource(frame_node, 0, &res)) {
			of_node_put(frame_node);
			return -EINVAL;
		}
		frame->cntbase = res.start;
		frame->size = (size_t)resource_size(&res);
		frame->phys_irq = (int)irq_of_parse_and_map(frame_node, 0);
		frame->virt_irq = (int)irq_of_parse_and_map(frame_node, 1);
		frame->valid = true;
	}
	return 0;
}

} // namespace

u64 arch_counter_get_cntvct_mem(void)
{
	u32 vct_lo, vct_hi, tmp_hi;

	// If the low half wraps between the reads, say from 1:ffffffff to 2:00000000, the halves could
	// combine to 1:00000000, nearly 2^32 ticks too low. The second high read gives 2 and forces
	// another round. Needs arch_counter_base to be set.
	do {
		vct_hi = logged_readl((u8 *)arch_counter_base + CNTVCT_HI);
		vct_lo = logged_readl((u8 *)arch_counter_base + CNTVCT_LO);
		tmp_hi = logged_readl((u8 *)arch_counter_base + CNTVCT_HI);
	} while (vct_hi != tmp_hi);
	return ((u64)vct_hi << 32) | vct_lo;
}

// Reports all ones in both halves when no frame is set up or its virtual timer is disabled, as it
// is when the physical view is used and nothing else enabled it.
void arch_timer_mem_get_cval(u32 *lo, u32 *hi)
{
	*lo = *hi = ~0U;
	if (!arch_counter_base)
		return;
	u32 ctrl = logged_readl((u8 *)arch_counter_base + CNTV_CTL);
	if (ctrl & ARCH_TIMER_CTRL_ENABLE) {
		*lo = logged_readl((u8 *)arch_counter_base + CNTV_CVAL_LO);
		*hi = logged_readl((u8 *)arch_counter_base + CNTV_CVAL_HI);
	}
}

int arch_timer_mem_probe(struct device_node *np)
{
	// Set only by a successful setup, so a node that was refused doesn't stop the next one from
	// being tried.
	if (arch_timers_present & ARCH_TIMER_TYPE_MEM) {
		pr_warn("multiple nodes in dt, skipping\n");
		return 0;
	}
	auto *timer_mem = static_cast<struct arch_timer_mem *>(kzalloc(sizeof(struct arch_timer_mem), GFP_KERNEL));
	if (!timer_mem)
		return -ENOMEM;
	struct resource res;
	// Covers the first jump to out, where the control frame's address can't be read.
	int ret = -EINVAL;
	struct arch_timer_mem_frame *frame;
	if (of_address_to_resource(np, 0, &res))
		goto out;
	timer_mem->cntctlbase = res.start;
	timer_mem->size = (size_t)resource_size(&res);

	ret = arch_timer_mem_read_frames(np, timer_mem);
	if (ret)
		goto out;
	frame = arch_timer_mem_pick_frame(timer_mem);
	if (!frame) {
		pr_err("Unable to find a suitable frame in timer @ %pa\n", &timer_mem->cntctlbase);
		ret = -EINVAL;
		goto out;
	}
	// A rate that is already known is kept; the frame's own CNTFRQ is read only when there is
	// none.
	if (!arch_timer_freq_hz)
		arch_timer_freq_hz = arch_timer_mem_frame_rate(frame);
	ret = arch_timer_mem_frame_setup(frame);
	// While the other kind of node is still waiting, the final step is left to its probe, so that
	// the counter is registered with both kinds known.
	if (!ret && !arch_timer_other_node_pending())
		arch_timer_finish_init();
out:
	// frame points into this record and is dead from here on; the mapped base lives on in the
	// device and in arch_counter_base.
	kfree(timer_mem);
	return ret;
}
TIMER_OF_DECLARE(armv7_arch_timer_mem, "arm,armv7-timer-mem", arch_timer_mem_probe);

bool arch_timer_mem_virtual(void)
{
	return arch_timer_mem_use_virtual;
}
