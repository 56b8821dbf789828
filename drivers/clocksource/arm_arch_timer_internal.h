/* What the architected timer's per-CPU part and its memory-mapped part share. */
#ifndef DRIVERS_CLOCKSOURCE_ARM_ARCH_TIMER_INTERNAL_H
#define DRIVERS_CLOCKSOURCE_ARM_ARCH_TIMER_INTERNAL_H

#include <ombri/arm_arch_timer.h>
#include <ombri/types.h>

struct clock_event_device;
struct device_node;

enum arch_timer_erratum_match_type {
	ate_match_dt,
	ate_match_local_cap_id,
};

/* CPU capability numbers of the two counter errata. */
#define ARM64_WORKAROUND_858921 19
#define ARM64_WORKAROUND_1418040 35

struct arch_timer_erratum_workaround {
	enum arch_timer_erratum_match_type match_type;
	const void *id;
	const char *desc;
	u64 (*read_cntp_tval_el0)(void);
	u64 (*read_cntv_tval_el0)(void);
	u64 (*read_cntpct_el0)(void);
	u64 (*read_cntvct_el0)(void);
	int (*set_next_event_phys)(unsigned long evt, struct clock_event_device *clk);
	int (*set_next_event_virt)(unsigned long evt, struct clock_event_device *clk);
	bool disable_compat_vdso;
};

__BEGIN_DECLS
extern u32 arch_timer_freq_hz;
/* Which of ARCH_TIMER_TYPE_CP15 and ARCH_TIMER_TYPE_MEM were probed. */
extern unsigned int arch_timers_present;
/* Whether the memory-mapped frame in use is accessed through its virtual timer. */
bool arch_timer_mem_virtual(void);
extern const struct arch_timer_erratum_workaround ool_workarounds[4];
/* Installs the first matching workaround: dt rows with the node, capability rows locally. */
void arch_timer_apply_errata(enum arch_timer_erratum_match_type type, const void *arg);
/* The memory-mapped frame's virtual counter, read high-low-high until the halves agree. */
u64 arch_counter_get_cntvct_mem(void);
/* The last step of the start-up, run by the second of the two probes (or the only one):
 * banner, counter registration, a new choice of clock source. */
void arch_timer_finish_init(void);
/* Whether a node of the kind not probed yet exists and is available. */
bool arch_timer_other_node_pending(void);
/* Registers the counter (and the scheduler clock) for the kinds of timer in type. */
void arch_timer_counter_register(unsigned int type);
__END_DECLS

#endif
