// PLACEHOLDER: tickless-CPU answers before the scheduler (see <ombri/sched_nohz.h>).
#include <ombri/sched_nohz.h>
#include <ombri/smp.h>

int get_nohz_timer_target(void)
{
	return (int)smp_processor_id();
}

// Only a CPU in tickless idle needs a kick, and none can be.
void wake_up_nohz_cpu(int cpu)
{
	(void)cpu;
}
