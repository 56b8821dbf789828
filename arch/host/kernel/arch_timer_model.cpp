// The host port's architected-timer register file (see <asm/arch_timer.h>).
#include <asm/arch_timer.h>
#include <asm/delay.h>

struct host_arch_timer_regs host_arch_timer = { {}, {}, {}, 0, 0, 62500000, 0, false, false };

// Capabilities (errata) of the CPU the host plays, which the timer's workarounds match.
u64 host_cpu_local_caps;
u64 host_system_caps;

void host_delay_spin(void)
{
	__atomic_fetch_add(&host_arch_timer.cntvct, 1, __ATOMIC_RELAXED);
	__atomic_fetch_add(&host_arch_timer.cntpct, 1, __ATOMIC_RELAXED);
}
