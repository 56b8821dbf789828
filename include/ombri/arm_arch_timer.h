/* The ARM architected timer: the system counter as clocksource and scheduler clock, and
 * the per-CPU compare timers as clock-event devices. */
#ifndef OMBRI_ARM_ARCH_TIMER_H
#define OMBRI_ARM_ARCH_TIMER_H

#include <ombri/types.h>

struct device_node;
struct clock_event_device;

enum arch_timer_ppi_nr {
	ARCH_TIMER_PHYS_SECURE_PPI,
	ARCH_TIMER_PHYS_NONSECURE_PPI,
	ARCH_TIMER_VIRT_PPI,
	ARCH_TIMER_HYP_PPI,
	ARCH_TIMER_MAX_TIMER_PPI
};

#define ARCH_TIMER_TYPE_CP15 (1U << 0)
#define ARCH_TIMER_TYPE_MEM (1U << 1)

#define ARCH_TIMER_CTRL_ENABLE (1U << 0)
#define ARCH_TIMER_CTRL_IT_MASK (1U << 1)
#define ARCH_TIMER_CTRL_IT_STAT (1U << 2)

#define ARCH_TIMER_USR_PCT_ACCESS_EN (1U << 0)
#define ARCH_TIMER_USR_VCT_ACCESS_EN (1U << 1)
#define ARCH_TIMER_VIRT_EVT_EN (1U << 2)
#define ARCH_TIMER_EVT_TRIGGER_SHIFT 4
#define ARCH_TIMER_EVT_TRIGGER_MASK (0xFU << ARCH_TIMER_EVT_TRIGGER_SHIFT)
#define ARCH_TIMER_USR_VT_ACCESS_EN (1U << 8)
#define ARCH_TIMER_USR_PT_ACCESS_EN (1U << 9)

/* The event stream aims at one event per 100 us. */
#define ARCH_TIMER_EVT_STREAM_FREQ 10000

/* What the hypervisor support needs of the timer. */
struct arch_timer_kvm_info {
	u64 timecounter_start;
	int virtual_irq;
	int physical_irq;
};

__BEGIN_DECLS
extern u64 (*arch_timer_read_counter)(void);
struct arch_timer_kvm_info *arch_timer_get_kvm_info(void);
/* The memory-mapped virtual compare value; all ones without a frame or an enabled timer. */
void arch_timer_mem_get_cval(u32 *lo, u32 *hi);
/* The timer-probe table's entries: the memory-mapped timer and the per-CPU timer. */
int arch_timer_mem_probe(struct device_node *np);
int arch_timer_dying_cpu(unsigned int cpu);
u32 arch_timer_get_rate(void);
bool arch_timer_evtstrm_available(void);
/* The CNTKCTL trigger index that gives the event stream its 100 us period at `rate`. */
int arch_timer_evtstrm_index(u32 rate);
int arch_timer_cpu_probe(struct device_node *np);
/* The boot's timer start-up: probe, then the delay loop's rate from the timer. */
void arm64_timer_startup(void);
/* This CPU's half of the set-up: its clock-event device, interrupt, user access, event stream. */
int arch_timer_starting_cpu(unsigned int cpu);
struct clock_event_device *arch_timer_this_cpu_evt(void);
__END_DECLS

#endif
