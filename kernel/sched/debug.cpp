// The scheduler's state as text: "sched_debug" in the proc root (a header of clocks and
// tunables, then one block per online CPU), the per-task "sched" file, the same per-CPU dump
// on the console, and the "sched_domain" sysctl directory that shows and tunes every
// domain of every CPU.
#include "sched.h"

#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/mutex.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/rcupdate.h>
#include <ombri/sched/debug.h>
#include <ombri/sched_clock.h>
#include <ombri/seq_file.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>
#include <ombri/utsname.h>

// Into the seq file, or with no file onto the console as continuation text.
#define SEQ_printf(m, ...) \
	do { \
		if (m) \
			seq_printf(m, __VA_ARGS__); \
		else \
			pr_cont(__VA_ARGS__); \
	} while (0)

namespace {

// A value in nanoseconds as milliseconds with six decimals: the quotient keeps the sign,
// the remainder does not (so -1 ns reads 0.000001).
struct split_ns {
	// The sign lives here only, so a negative value under one millisecond prints as positive. For
	// -1500000 ns, ms is -1 and frac 500000, which prints as -1.500000.
	long long ms;
	long frac;
};
split_ns split(long long ns)
{
	long long rem = ns % 1000000;
	// The remainder has the sign of ns in C++, so it is made positive before it is printed with
	// %06ld; a minus sign would otherwise land after the decimal point.
	return { ns / 1000000, (long)(rem < 0 ? -rem : rem) };
}

// The three layouts of a time line: a header clock, a tunable, a queue value.
enum ns_line { NS_CLOCK, NS_TUNABLE, NS_VALUE };
// With a null m the line goes to the console, as everywhere SEQ_printf is used.
void print_ns_line(struct seq_file *m, ns_line kind, const char *name, long long ns)
{
	split_ns s = split(ns);
	if (kind == NS_CLOCK)
		SEQ_printf(m, "%-40s: %Ld.%06ld\n", name, s.ms, s.frac);
	else if (kind == NS_TUNABLE)
		SEQ_printf(m, "  .%-40s: %Ld.%06ld\n", name, s.ms, s.frac);
	else
		SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", name, s.ms, s.frac);
}

// Needs a seq_file pointer named m in the calling function. The cast to long long makes unsigned
// fields print as signed, so a value above the signed range shows as negative.
#define P_NS(name, value) print_ns_line(m, NS_VALUE, name, (long long)(value))

// Guards debug_path_buf. It is only tried, never waited for, because the same printing code also
// serves the console dump.
DEFINE_SPINLOCK(debug_path_lock);
char debug_path_buf[4096];

// Prints one row of the table whose heading print_rq_tasks writes, so the field widths here and
// the heading there must change together. The task is read without its run queue's lock, so the
// columns may come from slightly different moments.
void print_task(struct seq_file *m, struct rq *rq, struct task_struct *p)
{
	if (rq->curr == p)
		SEQ_printf(m, ">R");
	else
		SEQ_printf(m, " %c", task_state_to_char(p));
	split_ns v = split((long long)p->se.vruntime);
	SEQ_printf(m, "%15s %5d %9Ld.%06ld %9Ld %5d ", p->comm, task_pid_nr(p), v.ms, v.frac,
		   (long long)(p->nvcsw + p->nivcsw), p->prio);
	// With statistics off, the wait and sleep columns print as zero instead of being dropped,
	// which keeps the row aligned with the heading. The execution time is printed either way.
	bool stats = schedstat_enabled();
	split_ns w = split(stats ? (long long)p->se.statistics.wait_sum : 0);
	split_ns e = split((long long)p->se.sum_exec_runtime);
	split_ns s = split(stats ? (long long)p->se.statistics.sum_sleep_runtime : 0);
	SEQ_printf(m, "%9Ld.%06ld %9Ld.%06ld %9Ld.%06ld", w.ms, w.frac, e.ms, e.frac, s.ms, s.frac);
	// The shared page when it is free; otherwise a short path of our own, never waiting.
	unsigned long flags;
	// Interrupts stay off while the lock is held, and the row is printed before the unlock because
	// the returned path may lie in the shared buffer.
	if (spin_trylock_irqsave(&debug_path_lock, flags)) {
		SEQ_printf(m, " %s", task_group_path(p->sched_task_group, debug_path_buf, sizeof(debug_path_buf)));
		spin_unlock_irqrestore(&debug_path_lock, flags);
	} else {
		char buf[128];
		task_group_path(p->sched_task_group, buf, 124);
		memcpy(buf + 124, "...", 4);
		SEQ_printf(m, " %s", buf);
	}
	SEQ_printf(m, "\n");
}

// Walks every thread of every process for each CPU printed, so a full dump costs the number of
// CPUs times the number of threads.
void print_rq_tasks(struct seq_file *m, struct rq *rq, int cpu)
{
	SEQ_printf(m, "\n");
	SEQ_printf(m, "runnable tasks:\n");
	SEQ_printf(m, " S           task   PID         tree-key  switches  prio     wait-time             sum-exec        sum-sleep\n");
	SEQ_printf(m, "-----------------------------------------------------------------------------------------------------------\n");
	// The task lists are walked without a lock; the read section keeps a task that exits meanwhile
	// from being freed under the walk.
	rcu_read_lock();
	struct task_struct *g, *p;
	// The walk starts after init_task and ends on coming back to it, so init_task itself gets no
	// row.
	list_for_each_entry_rcu(g, &init_task.tasks, tasks) {
		for_each_thread(g, p) {
			// Tasks are chosen by the CPU they are assigned to, not by being queued there.
			// Sleeping tasks are therefore listed too, and the state letter at the start of the
			// row tells them apart.
			if ((int)task_cpu(p) == cpu)
				print_task(m, rq, p);
		}
	}
	rcu_read_unlock();
	SEQ_printf(m, "\n");
}

const char *const scaling_names[] = { "none", "logarithmic", "linear" };

void print_header(struct seq_file *m)
{
	const char *version = init_uts_ns.name.version;
	int vlen = 0;
	// Keeps the version text up to its first space: "#1 SMP PREEMPT" would print as "#1". The loop
	// also stops at the terminator, so a text without a space is printed whole.
	while (version[vlen] && version[vlen] != ' ')
		vlen++;
	SEQ_printf(m, "Sched Debug Version: v0.11, %s %.*s\n", init_uts_ns.name.release, vlen, version);
	unsigned long flags;
	// With interrupts off the three clocks are read back to back on one CPU, so the differences
	// between them mean something. Printing waits until interrupts are on again.
	local_irq_save(flags);
	u64 ktime = ktime_get_ns(), sched_clk = sched_clock(), cpu_clk = local_clock();
	local_irq_restore(flags);
	print_ns_line(m, NS_CLOCK, "ktime", (long long)ktime);
	print_ns_line(m, NS_CLOCK, "sched_clk", (long long)sched_clk);
	print_ns_line(m, NS_CLOCK, "cpu_clk", (long long)cpu_clk);
	SEQ_printf(m, "%-40s: %Ld\n", "jiffies", (long long)jiffies);
	SEQ_printf(m, "\n");
	SEQ_printf(m, "sysctl_sched\n");
	print_ns_line(m, NS_TUNABLE, "sysctl_sched_latency", (long long)sysctl_sched_latency);
	print_ns_line(m, NS_TUNABLE, "sysctl_sched_min_granularity", (long long)sysctl_sched_min_granularity);
	print_ns_line(m, NS_TUNABLE, "sysctl_sched_wakeup_granularity",
		      (long long)sysctl_sched_wakeup_granularity);
	SEQ_printf(m, "  .%-40s: %Ld\n", "sysctl_sched_child_runs_first", (long long)sysctl_sched_child_runs_first);
	// The one feature switch this scheduler has, as bit 0.
	SEQ_printf(m, "  .%-40s: %Ld\n", "sysctl_sched_features", (long long)(sched_feat_rt_push_ipi ? 1 : 0));
	// The load tracker keeps no initial task load or granule yet: they read 0.
	SEQ_printf(m, "  .%-40s: %Ld\n", "sched_init_task_load_windows", 0LL);
	SEQ_printf(m, "  .%-40s: %Ld\n", "sched_ravg_window", (long long)sched_ravg_window);
	SEQ_printf(m, "  .%-40s: %Ld\n", "sched_load_granule", 0LL);
	unsigned int scaling = sysctl_sched_tunable_scaling;
	// The number is always shown; the name is looked up only for 0 to 2, so a larger setting does
	// not index past scaling_names.
	SEQ_printf(m, "  .%-40s: %d (%s)\n", "sysctl_sched_tunable_scaling", (int)scaling,
		   scaling < 3 ? scaling_names[scaling] : "");
	SEQ_printf(m, "\n");
}

} // namespace

// Takes the run queue's lock itself, so the caller must not hold it. Only the vruntime values are
// gathered under the lock; the counters and averages further down are read without it and may be
// slightly newer.
void debug_print_fair_queue(struct seq_file *m, int cpu, struct cfs_rq *cfs_rq)
{
	SEQ_printf(m, "\n");
	SEQ_printf(m, "cfs_rq[%d]:\n", cpu);
	P_NS("exec_clock", cfs_rq->exec_clock);
	struct rq *rq = cpu_rq(cpu);
	// With an empty tree both stay -1, so the spread is 0, and the two lines read 0.000001 because
	// split drops the sign of the fraction. With a single entity both ends are the same node and
	// the spread is 0 as well.
	s64 left = -1, right = -1;
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->queue_lock, flags);
	// The lock keeps the tree from changing while its two ends are looked up. The leftmost node is
	// cached; the rightmost is found by walking down the tree.
	struct rb_node *first = rb_first_cached(&cfs_rq->timeline);
	if (first)
		left = (s64)rb_entry(first, struct sched_entity, run_node)->vruntime;
	struct rb_node *last = rb_last(&cfs_rq->timeline.rb_root);
	if (last)
		right = (s64)rb_entry(last, struct sched_entity, run_node)->vruntime;
	s64 min_vruntime = (s64)cfs_rq->min_vruntime;
	s64 cpu0_min = (s64)cpu_rq(0)->cfs.min_vruntime;
	// The values are copied out first so that the slow printing happens after the lock is dropped.
	raw_spin_unlock_irqrestore(&rq->queue_lock, flags);
	P_NS("MIN_vruntime", left);
	P_NS("min_vruntime", min_vruntime);
	P_NS("max_vruntime", right);
	// Distance between the entities with the smallest and the largest vruntime in the tree: ends
	// at 5000000 and 12000000 ns print a spread of 7.000000.
	P_NS("spread", right - left);
	// How far this queue's min_vruntime is ahead of CPU 0's; negative when it lags behind.
	P_NS("spread0", min_vruntime - cpu0_min);
	SEQ_printf(m, "  .%-30s: %d\n", "nr_spread_over", (int)cfs_rq->nr_spread_over);
	SEQ_printf(m, "  .%-30s: %d\n", "nr_running", (int)cfs_rq->nr_running);
	SEQ_printf(m, "  .%-30s: %ld\n", "load", (long)cfs_rq->load.weight);
	SEQ_printf(m, "  .%-30s: %ld\n", "runnable_weight", (long)cfs_rq->runnable_weight);
	SEQ_printf(m, "  .%-30s: %lu\n", "load_avg", cfs_rq->avg.load_avg);
	SEQ_printf(m, "  .%-30s: %lu\n", "runnable_load_avg", cfs_rq->avg.runnable_load_avg);
	SEQ_printf(m, "  .%-30s: %lu\n", "util_avg", cfs_rq->avg.util_avg);
	SEQ_printf(m, "  .%-30s: %u\n", "util_est_enqueued", cfs_rq->avg.util_est.enqueued);
	SEQ_printf(m, "  .%-30s: %ld\n", "removed.load_avg", (long)cfs_rq->removed.load_avg);
	SEQ_printf(m, "  .%-30s: %ld\n", "removed.util_avg", (long)cfs_rq->removed.util_avg);
	SEQ_printf(m, "  .%-30s: %ld\n", "removed.runnable_sum", (long)cfs_rq->removed.runnable_sum);
}

void debug_print_rt_queue(struct seq_file *m, int cpu, struct rt_rq *rt_rq)
{
	SEQ_printf(m, "\n");
	SEQ_printf(m, "rt_rq[%d]:\n", cpu);
	SEQ_printf(m, "  .%-30s: %lu\n", "rt_nr_running", (unsigned long)rt_rq->rt_nr_running);
	SEQ_printf(m, "  .%-30s: %lu\n", "rt_nr_migratory", rt_rq->rt_nr_migratory);
	SEQ_printf(m, "  .%-30s: %Ld\n", "rt_throttled", (long long)rt_rq->rt_throttled);
	P_NS("rt_time", rt_rq->rt_time);
	P_NS("rt_runtime", rt_rq->rt_runtime);
}

void debug_print_dl_queue(struct seq_file *m, int cpu, struct dl_rq *dl_rq)
{
	SEQ_printf(m, "\n");
	SEQ_printf(m, "dl_rq[%d]:\n", cpu);
	SEQ_printf(m, "  .%-30s: %lu\n", "dl_nr_running", dl_rq->dl_nr_running);
	SEQ_printf(m, "  .%-30s: %lu\n", "dl_nr_migratory", dl_rq->dl_nr_migratory);
	struct root_domain *rd = cpu_rq(cpu)->rd;
	// The limit is a per-CPU fraction scaled by 2^20: 95% is stored as 996147. An unlimited domain
	// holds all ones, which prints as -1 through the signed cast. A run queue with no root domain
	// prints 0.
	SEQ_printf(m, "  .%-30s: %lld\n", "dl_bw->bw", rd ? (long long)rd->dl_bw.bw : 0LL);
	// This sum belongs to the whole root domain, so each CPU of the domain repeats the same
	// number. Compare it with the limit times the domain's active CPUs, not with the limit alone.
	SEQ_printf(m, "  .%-30s: %lld\n", "dl_bw->total_bw", rd ? (long long)rd->dl_bw.total_bw : 0LL);
}

// Prints one CPU's block: its run queue counters, the fair, real-time and deadline queues, then
// its tasks. Both the proc file and debug_dump_console come through here, the latter with a null
// m.
void debug_print_cpu(struct seq_file *m, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	SEQ_printf(m, "cpu#%d\n", cpu);
	SEQ_printf(m, "  .%-30s: %ld\n", "nr_running", (long)rq->nr_running);
	SEQ_printf(m, "  .%-30s: %Ld\n", "nr_switches", (long long)rq->nr_switches);
	// No count of load updates is kept.
	SEQ_printf(m, "  .%-30s: %Ld\n", "nr_load_updates", 0LL);
	SEQ_printf(m, "  .%-30s: %Ld\n", "nr_uninterruptible", (long long)(long)rq->nr_uninterruptible);
	P_NS("next_balance", (long long)rq->next_balance);
	SEQ_printf(m, "  .%-30s: %ld\n", "curr->pid", (long)(rq->curr ? task_pid_nr(rq->curr) : 0));
	P_NS("clock", rq->clock);
	P_NS("clock_task", rq->clock_task);
	SEQ_printf(m, "  .%-30s: %Ld\n", "cpu_capacity", (long long)rq->cpu_capacity);
	// The load tracker's cluster frequency, big-task count and cumulative demand: it keeps
	// no windows yet.
	SEQ_printf(m, "  .%-30s: %ld\n", "wrq.cluster->cur_freq", 0L);
	SEQ_printf(m, "  .%-30s: %ld\n", "wrq.walt_stats.nr_big_tasks", 0L);
	SEQ_printf(m, "  .%-30s: %llu\n", "walt_stats.cumulative_runnable_avg", 0ULL);
	SEQ_printf(m, "  .%-30s: %Ld\n", "avg_idle", (long long)rq->avg_idle);
	SEQ_printf(m, "  .%-30s: %Ld\n", "max_idle_balance_cost", (long long)rq->max_idle_balance_cost);
	// Here the lines are left out when statistics are off, unlike the task rows, which keep their
	// columns and print zeros.
	if (schedstat_enabled()) {
		SEQ_printf(m, "  .%-30s: %d\n", "yld_count", (int)rq->yld_count);
		SEQ_printf(m, "  .%-30s: %d\n", "sched_count", (int)rq->sched_count);
		SEQ_printf(m, "  .%-30s: %d\n", "sched_goidle", (int)rq->sched_goidle);
		SEQ_printf(m, "  .%-30s: %d\n", "ttwu_count", (int)rq->ttwu_count);
		SEQ_printf(m, "  .%-30s: %d\n", "ttwu_local", (int)rq->ttwu_local);
	}
	rcu_read_lock();
	debug_print_fair_queue(m, cpu, &rq->cfs);
	rcu_read_unlock();
	debug_print_rt_queue(m, cpu, &rq->rt);
	debug_print_dl_queue(m, cpu, &rq->dl);
	print_rq_tasks(m, rq, cpu);
}

void debug_dump_console(void)
{
	print_header(nullptr);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		debug_print_cpu(nullptr, (int)cpu);
}

// ---- "sched_debug" ----

namespace {

// Element 1 is the header, CPU + 2 a CPU's block; the position after a CPU is CPU + 1.
void *debug_seq_start(struct seq_file *, loff_t *pos)
{
	if (*pos == 0)
		return (void *)1;
	// Finds the first online CPU at or after pos - 1. With CPUs 0 and 4 online, position 1 gives
	// CPU 0; position 2 searches after CPU 0, finds CPU 4 and moves the position to 5. Starting
	// again at 5 searches after CPU 3 and finds CPU 4 once more, so a read that resumes there
	// neither skips nor repeats a CPU.
	unsigned int cpu = cpumask_next((int)(*pos - 2), cpu_online_mask);
	if (cpu >= nr_cpu_ids)
		return nullptr;
	*pos = cpu + 1;
	// The offset of 2 keeps CPU 0 apart from both the null that ends the sequence and the 1 that
	// stands for the header.
	return (void *)(unsigned long)(cpu + 2);
}

void *debug_seq_next(struct seq_file *m, void *, loff_t *pos)
{
	(*pos)++;
	// The lookup in start skips CPUs that are offline, so next only has to step the position by
	// one.
	return debug_seq_start(m, pos);
}

// Nothing to release: start takes no lock and no reference, and the element is a number rather
// than a pointer.
void debug_seq_stop(struct seq_file *, void *) {}

int debug_seq_show(struct seq_file *m, void *v)
{
	// Undoes the encoding of start: 1 is the header, 2 is CPU 0, 6 is CPU 4.
	unsigned long e = (unsigned long)v;
	if (e == 1)
		print_header(m);
	else
		debug_print_cpu(m, (int)(e - 2));
	return 0;
}

const struct seq_operations sched_debug_sops = {
	.start = debug_seq_start,
	.stop = debug_seq_stop,
	.next = debug_seq_next,
	.show = debug_seq_show,
};

} // namespace

int sched_debug_init(void)
{
	if (!proc_create_seq("sched_debug", 0444, nullptr, &sched_debug_sops))
		return -ENOMEM;
	return 0;
}

fs_initcall(sched_debug_init);

// ---- The per-task file ----

namespace {

void print_task_ns(struct seq_file *m, const char *name, long long ns)
{
	split_ns s = split(ns);
	// 14 digits, the point and 6 decimals make 21 characters, the same width as the counts in
	// print_task_count, so both kinds of line end in one column.
	SEQ_printf(m, "%-45s:%14Ld.%06ld\n", name, s.ms, s.frac);
}

void print_task_count(struct seq_file *m, const char *name, long long n) { SEQ_printf(m, "%-45s:%21Ld\n", name, n); }

} // namespace

void proc_sched_show_task(struct task_struct *p, struct pid_namespace *ns, struct seq_file *m)
{
	// The pid is the one seen from the reader's namespace. A task without a signal structure
	// counts as a single thread.
	SEQ_printf(m, "%s (%d, #threads: %d)\n", p->comm, __task_pid_nr_ns(p, PIDTYPE_PID, ns),
		   p->signal ? p->signal->nr_threads : 1);
	SEQ_printf(m, "-------------------------------------------------------------------\n");
	const struct sched_entity *se = &p->se;
	print_task_ns(m, "se.exec_start", (long long)se->exec_start);
	print_task_ns(m, "se.vruntime", (long long)se->vruntime);
	print_task_ns(m, "se.sum_exec_runtime", (long long)se->sum_exec_runtime);
	print_task_count(m, "se.nr_migrations", (long long)se->nr_migrations);
	unsigned long long nr_switches = p->nvcsw + p->nivcsw;
	if (schedstat_enabled()) {
		const struct sched_statistics &st = se->statistics;
		const struct {
			const char *name;
			long long value;
		} times[] = {
			{ "se.statistics.sum_sleep_runtime", (long long)st.sum_sleep_runtime },
			{ "se.statistics.wait_start", (long long)st.wait_start },
			{ "se.statistics.sleep_start", (long long)st.sleep_start },
			{ "se.statistics.block_start", (long long)st.block_start },
			{ "se.statistics.sleep_max", (long long)st.sleep_max },
			{ "se.statistics.block_max", (long long)st.block_max },
			{ "se.statistics.exec_max", (long long)st.exec_max },
			{ "se.statistics.slice_max", (long long)st.slice_max },
			{ "se.statistics.wait_max", (long long)st.wait_max },
			{ "se.statistics.wait_sum", (long long)st.wait_sum },
		};
		for (const auto &t : times)
			print_task_ns(m, t.name, t.value);
		print_task_count(m, "se.statistics.wait_count", (long long)st.wait_count);
		print_task_ns(m, "se.statistics.iowait_sum", (long long)st.iowait_sum);
		const struct {
			const char *name;
			u64 value;
		} counts[] = {
			{ "se.statistics.iowait_count", st.iowait_count },
			{ "se.statistics.nr_migrations_cold", st.nr_migrations_cold },
			{ "se.statistics.nr_failed_migrations_affine", st.nr_failed_migrations_affine },
			{ "se.statistics.nr_failed_migrations_running", st.nr_failed_migrations_running },
			{ "se.statistics.nr_failed_migrations_hot", st.nr_failed_migrations_hot },
			{ "se.statistics.nr_forced_migrations", st.nr_forced_migrations },
			{ "se.statistics.nr_wakeups", st.nr_wakeups },
			{ "se.statistics.nr_wakeups_sync", st.nr_wakeups_sync },
			{ "se.statistics.nr_wakeups_migrate", st.nr_wakeups_migrate },
			{ "se.statistics.nr_wakeups_local", st.nr_wakeups_local },
			{ "se.statistics.nr_wakeups_remote", st.nr_wakeups_remote },
			{ "se.statistics.nr_wakeups_affine", st.nr_wakeups_affine },
			{ "se.statistics.nr_wakeups_affine_attempts", st.nr_wakeups_affine_attempts },
			{ "se.statistics.nr_wakeups_passive", st.nr_wakeups_passive },
			{ "se.statistics.nr_wakeups_idle", st.nr_wakeups_idle },
		};
		for (const auto &c : counts)
			print_task_count(m, c.name, (long long)c.value);
		// Average run time per switch: 3000000 ns over 4 switches prints as 0.750000. With no
		// switches the division is avoided and -1 stands in, which print_task_ns shows as
		// 0.000001; the average per migration follows the same rule.
		long long avg_atom = nr_switches ? (long long)(se->sum_exec_runtime / nr_switches) : -1;
		long long avg_per_cpu = se->nr_migrations ? (long long)(se->sum_exec_runtime / se->nr_migrations) : -1;
		print_task_ns(m, "avg_atom", avg_atom);
		print_task_ns(m, "avg_per_cpu", avg_per_cpu);
	}
	print_task_count(m, "nr_switches", (long long)nr_switches);
	print_task_count(m, "nr_voluntary_switches", (long long)p->nvcsw);
	print_task_count(m, "nr_involuntary_switches", (long long)p->nivcsw);
	print_task_count(m, "se.load.weight", (long long)se->load.weight);
	print_task_count(m, "se.runnable_weight", (long long)se->runnable_weight);
	print_task_count(m, "se.avg.load_sum", (long long)se->avg.load_sum);
	print_task_count(m, "se.avg.runnable_load_sum", (long long)se->avg.runnable_load_sum);
	print_task_count(m, "se.avg.util_sum", (long long)se->avg.util_sum);
	print_task_count(m, "se.avg.load_avg", (long long)se->avg.load_avg);
	print_task_count(m, "se.avg.runnable_load_avg", (long long)se->avg.runnable_load_avg);
	print_task_count(m, "se.avg.util_avg", (long long)se->avg.util_avg);
	print_task_count(m, "se.avg.last_update_time", (long long)se->avg.last_update_time);
	print_task_count(m, "se.avg.util_est.ewma", (long long)se->avg.util_est.ewma);
	print_task_count(m, "se.avg.util_est.enqueued", (long long)se->avg.util_est.enqueued);
	print_task_count(m, "policy", (long long)p->policy);
	print_task_count(m, "prio", (long long)p->prio);
	// The deadline values are printed as plain nanosecond counts, not as milliseconds like the
	// times above.
	if (p->policy == SCHED_DEADLINE) {
		print_task_count(m, "dl.runtime", (long long)p->dl.runtime);
		print_task_count(m, "dl.deadline", (long long)p->dl.deadline);
	}
	// The raw form is enough because the task may move at any time anyway; both reads below name
	// the same CPU, so the delta compares one clock with itself.
	int cpu = (int)raw_smp_processor_id();
	// Declarators are evaluated left to right, so t0 is read first and the difference is roughly
	// the cost of one clock read, in nanoseconds.
	u64 t0 = sched_clock_cpu(cpu), t1 = sched_clock_cpu(cpu);
	print_task_count(m, "clock-delta", (long long)(t1 - t0));
}

void proc_sched_set_task(struct task_struct *p)
{
	// Clears only the statistics block. The execution time, migration and switch counts live
	// outside it and keep running, so the two averages still cover the task's whole life.
	memset(&p->se.statistics, 0, sizeof(p->se.statistics));
}

// ---- The domain directory ----

namespace {

// Needs static storage: the sysctl entry keeps its address, and the handler reads it at each
// write.
const int one_hundred = 100;

struct ctl_table *domain_sysctl_table; // the CPU directories, one per possible CPU
struct ctl_table_header *domain_sysctl_header;
// Indexed by CPU number, while the table itself is packed: with possible CPUs 0 and 2, entry 2
// here points to the table's second element.
struct ctl_table **domain_cpu_entries; // each CPU's entry of the table
// CPUs whose subtree the next registration must rebuild. The others keep their old tables, which
// point into the domains they were built from, so a CPU whose domains change must be marked.
struct cpumask domain_sysctl_dirty;

// The child is filled in by the first registration and then stays. The empty last element ends the
// table.
struct ctl_table sd_ctl_dir[] = {
	{ .procname = "sched_domain", .mode = 0555 },
	{},
};
struct ctl_table sd_ctl_root[] = {
	{ .procname = "kernel", .mode = 0555, .child = sd_ctl_dir },
	{},
};

// The memory comes zeroed, and an all-zero element ends a table, so callers ask for one element
// more than they fill.
struct ctl_table *alloc_table(int n) { return (struct ctl_table *)kcalloc((size_t)n, sizeof(struct ctl_table), GFP_KERNEL); }

// Frees a table and everything below it, then clears the caller's pointer. A null table is
// accepted.
void free_table(struct ctl_table **tablep)
{
	struct ctl_table *table = *tablep;
	if (!table)
		return;
	// The walk ends at mode 0 rather than at a missing name, so an entry whose name could not be
	// allocated still has its child freed.
	for (struct ctl_table *e = table; e->mode; e++) {
		if (e->child)
			free_table(&e->child);
		// Entries without a handler are directories, whose names come from kstrdup. Entries with
		// one are files named by string literals, which must not be passed to kfree.
		if (!e->proc_handler)
			kfree(e->procname);
	}
	kfree(table);
	*tablep = nullptr;
}

// The name and data pointers are stored as given, so both must outlive the table. The mode must
// not be 0, or free_table would take the entry for the end.
void set_entry(struct ctl_table *e, const char *name, void *data, int len, umode_t mode, proc_handler *handler)
{
	e->procname = name;
	e->data = data;
	e->maxlen = len;
	e->mode = mode;
	e->proc_handler = handler;
}

// The files work directly on the fields of sd: a write changes the live domain. The table must
// therefore be out of use before that domain is freed.
struct ctl_table *domain_entries(struct sched_domain *sd)
{
	// Eight files and the zeroed element that ends the table.
	struct ctl_table *t = alloc_table(9);
	if (!t)
		return nullptr;
	set_entry(&t[0], "min_interval", &sd->min_interval, sizeof(long), 0644, proc_doulongvec_minmax);
	set_entry(&t[1], "max_interval", &sd->max_interval, sizeof(long), 0644, proc_doulongvec_minmax);
	set_entry(&t[2], "busy_factor", &sd->busy_factor, sizeof(int), 0644, proc_dointvec_minmax);
	// Below 100 the balancer's (pct - 100) terms would wrap.
	set_entry(&t[3], "imbalance_pct", &sd->imbalance_pct, sizeof(int), 0644, proc_dointvec_minmax);
	t[3].extra1 = (void *)&one_hundred;
	set_entry(&t[4], "cache_nice_tries", &sd->cache_nice_tries, sizeof(int), 0644, proc_dointvec_minmax);
	// Read-only, unlike the tunables around it.
	set_entry(&t[5], "flags", &sd->flags, sizeof(int), 0444, proc_dointvec_minmax);
	set_entry(&t[6], "max_newidle_lb_cost", &sd->max_newidle_lb_cost, sizeof(long), 0644, proc_doulongvec_minmax);
	set_entry(&t[7], "name", (void *)sd->name, 128, 0444, proc_dostring);
	return t;
}

// Builds one directory per level, from the CPU's lowest domain upwards, so domain0 is the
// innermost. A CPU without domains gets a table holding only its end marker.
struct ctl_table *cpu_domains(int cpu)
{
	// The chain is walked twice, first to size the table and then to fill it, so it must not grow
	// in between. Two levels give three elements: domain0, domain1 and the end marker.
	int levels = 0;
	for (struct sched_domain *sd = cpu_rq(cpu)->sd; sd; sd = sd->parent)
		levels++;
	struct ctl_table *t = alloc_table(levels + 1);
	if (!t)
		return nullptr;
	int i = 0;
	for (struct sched_domain *sd = cpu_rq(cpu)->sd; sd; sd = sd->parent, i++) {
		char buf[32];
		scnprintf(buf, sizeof(buf), "domain%d", i);
		t[i].procname = kstrdup(buf, GFP_KERNEL);
		t[i].mode = 0555;
		t[i].child = domain_entries(sd);
	}
	return t;
}

// Off until start-up has registered the directory once; from then on every rebuild of the
// domains registers it again.
bool domain_sysctl_on;

} // namespace

// Rebuilds the marked CPUs' subtrees and puts the directory in place. The directory should be
// unregistered first, since the rebuild frees tables that a registered one still refers to.
// domain_sysctl_init calls this with sched_domains_mutex held.
void domain_sysctl_register(void)
{
	if (!domain_sysctl_on)
		return;
	// Allocated once and kept across unregistering. The two allocations are checked separately, so
	// when only the second fails, a later call keeps the table and retries just the array.
	if (!domain_sysctl_table) {
		domain_sysctl_table = alloc_table((int)nr_cpu_ids + 1);
		if (!domain_sysctl_table)
			return;
		WARN_ON(sd_ctl_dir[0].child);
		sd_ctl_dir[0].child = domain_sysctl_table;
	}
	if (!domain_cpu_entries) {
		domain_cpu_entries = (struct ctl_table **)kcalloc(nr_cpu_ids, sizeof(*domain_cpu_entries), GFP_KERNEL);
		if (!domain_cpu_entries)
			return;
		struct ctl_table *e = domain_sysctl_table;
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			domain_cpu_entries[cpu] = e++;
		// The first time, every possible CPU needs its subtree built, whatever was marked before.
		cpumask_copy(&domain_sysctl_dirty, cpu_possible_mask);
	}
	unsigned int cpu;
	for_each_cpu(cpu, &domain_sysctl_dirty) {
		struct ctl_table *e = domain_cpu_entries[cpu];
		// The name is made once; later rebuilds replace only what is below the CPU's directory.
		if (!e->procname) {
			char buf[32];
			scnprintf(buf, sizeof(buf), "cpu%u", cpu);
			e->procname = kstrdup(buf, GFP_KERNEL);
			e->mode = 0555;
		}
		// Frees the previous levels before new ones are built; the first time the child is null
		// and nothing happens.
		free_table(&e->child);
		e->child = cpu_domains((int)cpu);
	}
	cpumask_clear(&domain_sysctl_dirty);
	WARN_ONCE(domain_sysctl_header, "domain sysctl directory registered twice\n");
	// If registering fails the header stays null, so the next call tries again.
	if (!domain_sysctl_header)
		domain_sysctl_header = register_sysctl_table(sd_ctl_root);
}

// Takes the directory away but keeps the tables for the next registration. A second call in a row
// does nothing, because the header is cleared.
void domain_sysctl_unregister(void)
{
	if (domain_sysctl_header)
		unregister_sysctl_table(domain_sysctl_header);
	domain_sysctl_header = nullptr;
}

// Only records the CPU; its files change at the next domain_sysctl_register.
void domain_sysctl_mark_dirty(int cpu)
{
	cpumask_set_cpu((unsigned)cpu, &domain_sysctl_dirty);
}

int domain_sysctl_init(void)
{
	mutex_lock(&sched_domains_mutex);
	// Must be set before the call below, which returns at once while the switch is off.
	domain_sysctl_on = true;
	domain_sysctl_register();
	mutex_unlock(&sched_domains_mutex);
	return 0;
}
late_initcall(domain_sysctl_init);
