// PLACEHOLDER for the CPU-set controller's side of scheduling domains, until that controller
// lands (that work deletes this file): there are no CPU-set partitions, so a rebuild and the
// controller's CPU-hotplug work both rebuild the one default partition, and then sum every
// deadline task's bandwidth into its root domain again, as the controller does after its
// own rebuild; without that the kept root domains would admit against a total of 0.
#include "sched.h"

#include <ombri/cpu.h>
#include <ombri/mutex.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>

extern struct mutex sched_domains_mutex;

namespace {

void readd_deadline_bandwidth(void)
{
	read_lock(&tasklist_lock);
	struct task_struct *g, *p;
	list_for_each_entry(g, &init_task.tasks, tasks) {
		for_each_thread(g, p) {
			if (p->policy == SCHED_DEADLINE)
				dl_add_task_root_domain(p);
		}
	}
	read_unlock(&tasklist_lock);
}

} // namespace

// With the CPU-hotplug lock held.
void rebuild_sched_domains_locked(void)
{
	mutex_lock(&sched_domains_mutex);
	partition_sched_domains_locked(1, nullptr, nullptr);
	readd_deadline_bandwidth();
	mutex_unlock(&sched_domains_mutex);
}

void rebuild_sched_domains(void)
{
	cpus_read_lock();
	rebuild_sched_domains_locked();
	cpus_read_unlock();
}

// The CPU-set controller's work when a CPU becomes active or inactive; the hotplug core
// holds its lock for the call.
void cpuset_update_active_cpus(void)
{
	rebuild_sched_domains_locked();
}
