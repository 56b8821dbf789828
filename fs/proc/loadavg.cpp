// /proc/loadavg: the three load averages, the runnable and total task counts, and the last
// process number handed out in the reader's namespace.
#include "internal.h"

#include <ombri/init.h>
#include <ombri/loadavg.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/task.h>

int loadavg_proc_show(struct seq_file *m, void *v)
{
	unsigned long avnrun[3];
	// Adding 10 units of the last shown place rounds to two decimals.
	get_avenrun(avnrun, FIXED_1 / 200, 0);
	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", LOAD_INT(avnrun[0]), LOAD_FRAC(avnrun[0]),
		   LOAD_INT(avnrun[1]), LOAD_FRAC(avnrun[1]), LOAD_INT(avnrun[2]), LOAD_FRAC(avnrun[2]),
		   (long)nr_running(), nr_threads, (int)idr_get_cursor(&task_active_pid_ns(current)->idr) - 1);
	return 0;
}

int proc_loadavg_init(void)
{
	proc_create_single("loadavg", 0, nullptr, loadavg_proc_show);
	return 0;
}
fs_initcall(proc_loadavg_init);
