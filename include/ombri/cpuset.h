/* CPU sets: the control-group controller that confines tasks to CPUs and memory nodes, and
 * the queries the scheduler, the page allocator and proc make of it. */
#ifndef OMBRI_CPUSET_H
#define OMBRI_CPUSET_H

#include <ombri/cpumask.h>
#include <ombri/gfp.h>
#include <ombri/jump_label.h>
#include <ombri/nodemask.h>

struct task_struct;
struct seq_file;
struct pid_namespace;
struct pid;

__BEGIN_DECLS
/* Start-up: the root set before SMP, then its CPUs and queue once the CPUs are up. */
int cpuset_init(void);
void cpuset_init_smp(void);
void cpuset_init_current_mems_allowed(void);

/* The CPUs a task may run on: its set's effective CPUs that are online (the online CPUs
 * when no set up the tree has one). */
void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask);
/* The last resort of the scheduler's fallback choice: widen the task to its set's CPUs. */
void cpuset_cpus_allowed_fallback(struct task_struct *p);
nodemask_t cpuset_mems_allowed(struct task_struct *p);
int cpuset_nodemask_valid_mems_allowed(nodemask_t *nodemask);
bool __cpuset_node_allowed(int node, gfp_t gfp_mask);
int cpuset_mem_spread_node(void);
int cpuset_slab_spread_node(void);
void cpuset_print_current_mems_allowed(void);
void __cpuset_memory_pressure_bump(void);
int proc_cpuset_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk);
void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task);
bool current_cpuset_is_being_rebound(void);

/* CPU hotplug and scheduling domains. */
void cpuset_update_active_cpus(void);
void cpuset_wait_for_hotplug(void);
void cpuset_force_rebuild(void);
void rebuild_sched_domains(void);

extern int cpuset_memory_pressure_enabled;
/* Counted once per CPU set other than the root that is online. */
DECLARE_STATIC_KEY_FALSE(cpusets_pre_enable_key);
DECLARE_STATIC_KEY_FALSE(cpusets_enabled_key);
__END_DECLS

static inline bool cpusets_enabled(void) { return static_branch_unlikely(&cpusets_enabled_key); }

/* Whether the current task's CPU set lets an allocation with these flags use the node. */
static inline bool cpuset_node_allowed(int node, gfp_t gfp_mask)
{
	return !cpusets_enabled() || __cpuset_node_allowed(node, gfp_mask);
}

#define PFA_SPREAD_PAGE 1
#define PFA_SPREAD_SLAB 2

#endif
