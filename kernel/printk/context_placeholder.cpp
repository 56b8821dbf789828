// PLACEHOLDER: see context_placeholder.h.
#include "context_placeholder.h"
#include <ombri/smp.h>

#ifdef OMBRI_HOST
int placeholder_task_pid;
bool placeholder_in_task = true;
u64 placeholder_clock_ns;

u64 local_clock(void) { return placeholder_clock_ns; }
int printk_current_pid(void) { return placeholder_task_pid; }
static bool in_task_context(void) { return placeholder_in_task; }
#else
u64 local_clock(void)
{
	u64 cnt, freq;
	__asm__ __volatile__("isb; mrs %0, cntvct_el0" : "=r"(cnt) :: "memory");
	__asm__("mrs %0, cntfrq_el0" : "=r"(freq));
	if (!freq)
		return 0;
	return cnt / freq * 1000000000u + cnt % freq * 1000000000u / freq;
}
int printk_current_pid(void) { return 0; }
static bool in_task_context(void) { return true; }
#endif

const char *printk_current_comm(void) { return "swapper"; }

u32 printk_caller_id(void)
{
	if (in_task_context())
		return (u32)printk_current_pid() & 0x7fffffffu;
	return 0x80000000u | smp_processor_id();
}

// A CPU that runs kernel code has been brought up; until secondary CPUs start, only the boot
// CPU does.
bool cpu_online(unsigned int cpu) { return cpu < NR_CPUS; }
unsigned int num_online_cpus(void) { return 1; }
