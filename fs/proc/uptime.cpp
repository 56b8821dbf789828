// /proc/uptime: time since boot, suspend included, and the idle time of every CPU summed.
#include "internal.h"

#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/kernel_stat.h>
#include <ombri/seq_file.h>
#include <ombri/time64.h>
#include <ombri/timekeeping.h>

namespace {

int uptime_proc_show(struct seq_file *m, void *v)
{
	u64 idle_nsec = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		idle_nsec += kcpustat_cpu(cpu).cpustat[CPUTIME_IDLE];
	struct timespec64 uptime = ns_to_timespec64(ktime_get_boottime());
	struct timespec64 idle = ns_to_timespec64((s64)idle_nsec);
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)uptime.tv_sec,
		   (unsigned long)(uptime.tv_nsec / (NSEC_PER_SEC / 100)), (unsigned long)idle.tv_sec,
		   (unsigned long)(idle.tv_nsec / (NSEC_PER_SEC / 100)));
	return 0;
}

} // namespace

int proc_uptime_init(void)
{
	proc_create_single("uptime", 0, nullptr, uptime_proc_show);
	return 0;
}
fs_initcall(proc_uptime_init);
