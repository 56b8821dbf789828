// /proc/schedstat: the scheduler's counters of every online CPU, after a version and
// timestamp header. This scheduler builds no scheduling domains, so no domain lines follow
// a CPU's line.
#include "internal.h"
#include "../../kernel/sched/sched.h"

#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/seq_file.h>

namespace {

constexpr int SCHEDSTAT_VERSION = 15;

// 1 stands for the header, CPU + 2 for a CPU's record.
void *schedstat_seq_start(struct seq_file *m, loff_t *pos)
{
	if (*pos == 0)
		return (void *)1;
	unsigned int cpu = *pos == 1 ? cpumask_first(cpu_online_mask)
				     : cpumask_next((int)(*pos - 2), cpu_online_mask);
	*pos = cpu + 1;
	if (cpu < nr_cpu_ids)
		return (void *)(unsigned long)(cpu + 2);
	return nullptr;
}

void *schedstat_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return schedstat_seq_start(m, pos);
}

void schedstat_seq_stop(struct seq_file *m, void *v) {}

int schedstat_seq_show(struct seq_file *seq, void *v)
{
	if (v == (void *)1) {
		seq_printf(seq, "version %d\n", SCHEDSTAT_VERSION);
		seq_printf(seq, "timestamp %lu\n", jiffies);
		return 0;
	}
	int cpu = (int)((unsigned long)v - 2);
	struct rq *rq = cpu_rq(cpu);
	seq_printf(seq, "cpu%d %u 0 %u %u %u %u %llu %llu %lu", cpu, rq->yld_count, rq->sched_count,
		   rq->sched_goidle, rq->ttwu_count, rq->ttwu_local, (unsigned long long)rq->run_time_total,
		   rq->queue_sched_info.run_delay, rq->queue_sched_info.pcount);
	seq_printf(seq, "\n");
	return 0;
}

const struct seq_operations schedstat_sops = {
	.start = schedstat_seq_start,
	.stop = schedstat_seq_stop,
	.next = schedstat_seq_next,
	.show = schedstat_seq_show,
};

} // namespace

int proc_schedstat_init(void)
{
	proc_create_seq("schedstat", 0, nullptr, &schedstat_sops);
	return 0;
}
subsys_initcall(proc_schedstat_init);
