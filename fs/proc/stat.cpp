// /proc/stat: CPU time per state summed and per online CPU, interrupt and soft-interrupt
// counts, context switches, boot time and task counts; all times in 1/100 s ticks.
#include "internal.h"

#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/irqdesc.h>
#include <ombri/jiffies.h>
#include <ombri/kernel_stat.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/task.h>
#include <ombri/tick.h>
#include <ombri/timekeeping.h>

namespace {

// Idle and I/O wait come from the tick layer's idle accounting when it keeps one.
u64 get_idle_time(struct kernel_cpustat *kcs, int cpu)
{
	u64 idle_usecs = cpu_online(cpu) ? get_cpu_idle_time_us(cpu, nullptr) : (u64)-1;
	return idle_usecs == (u64)-1 ? kcs->cpustat[CPUTIME_IDLE] : idle_usecs * NSEC_PER_USEC;
}

u64 get_iowait_time(struct kernel_cpustat *kcs, int cpu)
{
	u64 iowait_usecs = cpu_online(cpu) ? get_cpu_iowait_time_us(cpu, nullptr) : (u64)-1;
	return iowait_usecs == (u64)-1 ? kcs->cpustat[CPUTIME_IOWAIT] : iowait_usecs * NSEC_PER_USEC;
}

// Interrupt numbers without a descriptor cost a run of this constant text.
void show_irq_gap(struct seq_file *p, unsigned int gap)
{
	static const char zeros[] = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
	while (gap > 0) {
		unsigned int inc = min_t(unsigned int, gap, ARRAY_SIZE(zeros) / 2);
		seq_write(p, zeros, 2 * inc);
		gap -= inc;
	}
}

void show_all_irqs(struct seq_file *p)
{
	unsigned int i, next = 0;
	for (i = 0; i < (unsigned int)nr_irqs; i++) {
		if (!irq_to_desc(i))
			continue;
		show_irq_gap(p, i - next);
		seq_put_decimal_ull(p, " ", kstat_irqs_usr(i));
		next = i + 1;
	}
	show_irq_gap(p, (unsigned int)nr_irqs - next);
}

void put_times(struct seq_file *p, const u64 *v)
{
	for (int k = 0; k < NR_STATS; k++)
		seq_put_decimal_ull(p, " ", nsec_to_clock_t(v[k]));
	seq_putc(p, '\n');
}

// The ten columns in their printed order.
void cpu_times(int cpu, u64 *v)
{
	struct kernel_cpustat *kcs = &kcpustat_cpu(cpu);
	v[0] = kcs->cpustat[CPUTIME_USER];
	v[1] = kcs->cpustat[CPUTIME_NICE];
	v[2] = kcs->cpustat[CPUTIME_SYSTEM];
	v[3] = get_idle_time(kcs, cpu);
	v[4] = get_iowait_time(kcs, cpu);
	v[5] = kcs->cpustat[CPUTIME_IRQ];
	v[6] = kcs->cpustat[CPUTIME_SOFTIRQ];
	v[7] = kcs->cpustat[CPUTIME_STEAL];
	v[8] = kcs->cpustat[CPUTIME_GUEST];
	v[9] = kcs->cpustat[CPUTIME_GUEST_NICE];
}

int show_stat(struct seq_file *p, void *v)
{
	u64 sum[NR_STATS] = {}, one[NR_STATS];
	u64 sum_irqs = 0, sum_softirq = 0;
	unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
	struct timespec64 boottime;
	int i;

	getboottime64(&boottime);
	for_each_possible_cpu(i) {
		cpu_times(i, one);
		for (int k = 0; k < NR_STATS; k++)
			sum[k] += one[k];
		sum_irqs += kstat_cpu(i).irqs_sum;
		for (int j = 0; j < NR_SOFTIRQS; j++) {
			unsigned int softirq_stat = kstat_softirqs_cpu(j, i);
			per_softirq_sums[j] += softirq_stat;
			sum_softirq += softirq_stat;
		}
	}
	seq_puts(p, "cpu ");
	put_times(p, sum);
	for_each_online_cpu(i) {
		cpu_times(i, one);
		seq_printf(p, "cpu%d", i);
		put_times(p, one);
	}
	seq_put_decimal_ull(p, "intr ", sum_irqs);
	show_all_irqs(p);
	seq_printf(p, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
		   nr_context_switches(), (unsigned long long)boottime.tv_sec, total_forks, nr_running(), nr_iowait());
	seq_put_decimal_ull(p, "softirq ", sum_softirq);
	for (i = 0; i < NR_SOFTIRQS; i++)
		seq_put_decimal_ull(p, " ", per_softirq_sums[i]);
	seq_putc(p, '\n');
	return 0;
}

// Sized up front so that one read normally needs no retry.
int stat_open(struct inode *inode, struct file *file)
{
	size_t size = 1024 + 128 * num_online_cpus() + 2 * (size_t)nr_irqs;
	return single_open_size(file, show_stat, nullptr, size);
}

const struct file_operations proc_stat_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stat_open,
	.release = single_release,
};

} // namespace

int proc_stat_init(void)
{
	proc_create("stat", 0, nullptr, &proc_stat_operations);
	return 0;
}
fs_initcall(proc_stat_init);
