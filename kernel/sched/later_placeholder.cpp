// PLACEHOLDER for the scheduler's parts that later work builds: the window-assisted load
// tracker, the CPU-idle framework and, for system sleep, frequency scaling's stop and
// start. Each is called where the core calls it and does only
// what is correct without it; the work that builds one deletes its part of this file.
#include "sched.h"

#include <ombri/cpufreq.h>
#include <ombri/cpuidle.h>
#include <ombri/devfreq.h>
#include <ombri/errno.h>


// ---- The load tracker: no windows are kept, so there is nothing to account. ----
void walt_account_task_event(struct task_struct *, struct rq *, int, u64, u64) {}
u64 walt_clock(void) { return sched_clock_cpu((int)smp_processor_id()); }

// Its figures, as placement and balancing read them, come from the decaying averages
// instead: a task's demand is its utilisation estimate, a CPU's the sum of its fair,
// real-time and deadline utilisation. No task counts as big and no related thread groups
// are made; a cluster is the CPUs of one capacity, which the domains already know.
unsigned long task_util(struct task_struct *p)
{
	unsigned long util = READ_ONCE(p->se.avg.util_avg);
	unsigned long est = READ_ONCE(p->se.avg.util_est.ewma);
	return util > est ? util : est;
}

unsigned long cpu_util(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long util = READ_ONCE(rq->cfs.avg.util_avg) + READ_ONCE(rq->avg_rt.util_avg) +
			     READ_ONCE(rq->avg_dl.util_avg);
	unsigned long cap = capacity_orig_of(cpu);
	return util < cap ? util : cap;
}

// Clusters: the CPUs of one full capacity. The smallest capacity is that of the smallest
// CPUs that may ever come up.
unsigned long min_max_possible_capacity(void)
{
	unsigned long min = ~0UL;
	int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long cap = capacity_orig_of(cpu);
		if (cap < min)
			min = cap;
	}
	return min == ~0UL ? 1024UL : min;
}

bool same_cluster(int a, int b) { return capacity_orig_of(a) == capacity_orig_of(b); }

// With more than two capacities, every CPU above the smallest one counts as one cluster with
// the others above it (the asymmetric siblings); with one or two there are none.
bool is_asym_cap_cpu(int cpu)
{
	unsigned long min = min_max_possible_capacity(), other = 0;
	int c;
	bool third = false;
	for_each_possible_cpu(c) {
		unsigned long cap = capacity_orig_of(c);
		if (cap == min)
			continue;
		if (!other)
			other = cap;
		else if (cap != other)
			third = true;
	}
	return third && capacity_orig_of(cpu) != min;
}

bool asym_cap_siblings(int a, int b) { return is_asym_cap_cpu(a) && is_asym_cap_cpu(b); }

void asym_cap_sibling_cpus(struct cpumask *out)
{
	int cpu;
	cpumask_clear(out);
	for_each_possible_cpu(cpu)
		if (is_asym_cap_cpu(cpu))
			cpumask_set_cpu((unsigned)cpu, out);
}

// Reserved CPUs: the balancer marks the destination of the push it asks for, and the push
// (or its failure to be queued) clears the mark.
namespace {
unsigned long reserved_cpus;
static_assert(NR_CPUS <= 8 * sizeof(unsigned long), "one word holds the reserved marks");
} // namespace

bool is_reserved(int cpu) { return __atomic_load_n(&reserved_cpus, __ATOMIC_RELAXED) & (1UL << cpu); }
void mark_reserved(int cpu) { __atomic_fetch_or(&reserved_cpus, 1UL << cpu, __ATOMIC_RELAXED); }
void clear_reserved(int cpu) { __atomic_fetch_and(&reserved_cpus, ~(1UL << cpu), __ATOMIC_RELAXED); }

// A task that went to sleep in I/O wait keeps the mark until it has run again (the tracker
// keeps it until the next sleep): as long as it is waking or queued and has not run.
bool walt_task_iowaited(struct task_struct *p) { return p->in_iowait; }

// No related thread groups are made without the tracker: a task belongs to one only when
// its record says so, and no group prefers a cluster.
bool walt_task_in_rtg(struct task_struct *p) { return READ_ONCE(p->wts.grp) != nullptr; }
bool walt_task_rtg_skip_min(struct task_struct *) { return false; }
int walt_task_prefers_cluster(struct task_struct *p, int) { return walt_task_in_rtg(p) ? 1 : -1; }

// A cpu group that colocates its tasks asks for the default related thread group; without
// the tracker there are no such groups to join or leave, and a group's colocation switch is
// kept in its task group for the tracker to read.
int walt_join_leave_group(struct task_struct *, unsigned int id) { return id > 19 ? -EINVAL : 0; }

// No task counts as big, so nothing rotates and no push is pending for a rotation.
bool walt_smallest_cluster_has_big_tasks(void) { return false; }
bool walt_rotation_enabled(void) { return false; }
struct task_struct *walt_rotation_push_task(struct rq *) { return nullptr; }
void walt_clear_rotation_push_task(struct rq *) {}

// No scheduler boost can be asked for: the boost policy is none.
bool task_placement_boost_enabled(struct task_struct *) { return false; }
bool task_boost_on_big(struct task_struct *) { return false; }

// ---- The CPU-idle framework: no idle-state driver exists, so every idle period already
// takes the architecture's single wait state; asking for the deepest one changes nothing. ----
void cpuidle_use_deepest_state(bool) {}
// No CPU has an idle record for the power-domain governors to read.
DEFINE_PER_CPU(struct cpuidle_device *, cpuidle_devices);
// Nor is there a governor to hold off around system sleep: pausing and resuming the
// framework there has nothing to stop or restart.
void cpuidle_pause(void) {}
void cpuidle_resume(void) {}
// ---- CPU and device frequency scaling: no frequency driver exists, so no policy or device
// changes frequency and none has anything to stop or restart around system sleep. ----
void cpufreq_suspend(void) {}
void cpufreq_resume(void) {}
void devfreq_suspend_device_all(void) {}
void devfreq_resume_device_all(void) {}
