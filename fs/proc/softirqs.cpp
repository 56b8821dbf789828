// /proc/softirqs: how often each soft interrupt ran on each CPU, a column per possible CPU.
#include "internal.h"

#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/kernel_stat.h>
#include <ombri/seq_file.h>

namespace {

int show_softirqs(struct seq_file *p, void *v)
{
	int i, j;
	seq_puts(p, "                    ");
	for_each_possible_cpu(i)
		seq_printf(p, "CPU%-8d", i);
	seq_putc(p, '\n');
	for (i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(p, "%12s:", softirq_to_name[i]);
		for_each_possible_cpu(j)
			seq_printf(p, " %10u", kstat_softirqs_cpu(i, j));
		seq_putc(p, '\n');
	}
	return 0;
}

} // namespace

int proc_softirqs_init(void)
{
	proc_create_single("softirqs", 0, nullptr, show_softirqs);
	return 0;
}
fs_initcall(proc_softirqs_init);
