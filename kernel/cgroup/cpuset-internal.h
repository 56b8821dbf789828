// The CPU-set controller's record and the steps its two halves share: the files, checks,
// attach and queries (cpuset.cpp), and the flow of CPUs down the tree, partitions,
// scheduling domains and hotplug (cpuset_partition.cpp).
#pragma once

#include "cgroup-internal.h"

#include <ombri/cpuset.h>
#include <ombri/percpu-rwsem.h>
#include <ombri/spinlock.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/wait.h>

enum cpuset_flagbits : unsigned int {
	CPUSET_ONLINE = 0,
	CPUSET_CPU_EXCLUSIVE = 1,
	CPUSET_MEM_EXCLUSIVE = 2,
	CPUSET_MEM_HARDWALL = 3,
	CPUSET_MEMORY_MIGRATE = 4,
	CPUSET_SCHED_LOAD_BALANCE = 5,
	CPUSET_SPREAD_PAGE = 6,
	CPUSET_SPREAD_SLAB = 7,
};

// The memory-pressure filter: events per second, times 1000, decayed once a second.
struct cpuset_pressure_meter {
	int count;
	int rate;
	time64_t stamp;
	spinlock_t lock;
};

struct cpuset {
	struct cgroup_subsys_state css;
	unsigned long flags;
	struct cpumask cpus_allowed;
	struct cpumask cpus_requested;
	nodemask_t mems_allowed;
	struct cpumask effective_cpus;
	nodemask_t effective_mems;
	struct cpumask granted_cpus;
	nodemask_t placed_mems;
	struct cpuset_pressure_meter pressure;
	int attaching;
	int partition_id;
	int relax_domain_level;
	int nr_granted_cpus;
	int partition_state;
	int on_parent_cpus;
	int children_on_parent_cpus;
};

enum cpuset_partition_state : int {
	PARTITION_INVALID = -1,
	PARTITION_MEMBER = 0,
	PARTITION_ROOT = 1,
};

enum cpuset_grant_cmd : int {
	GRANT_ENABLE = 0,
	GRANT_DISABLE = 1,
	GRANT_UPDATE = 2,
};

// The three scratch masks passed down the CPU updates, zeroed by their creator.
struct cpuset_scratch {
	struct cpumask add, del, new_cpus;
};

extern "C" {
extern struct cpuset root_cpuset;
extern struct percpu_rw_semaphore cpuset_rwsem;
extern spinlock_t cpuset_mask_lock;
extern struct wait_queue_head cpuset_attach_waitq;
extern struct cgroup_subsys cpuset_cgrp_subsys;

void cpuset_effective_cpus_of(struct cpumask *out, struct cpuset *cs, struct cpuset *parent);
void cpuset_propagate_cpus(struct cpuset *cs, struct cpuset_scratch *tmp);
void cpuset_refresh_siblings(struct cpuset *parent, struct cpuset *cs, struct cpuset_scratch *tmp);
int cpuset_update_parent_grant(struct cpuset *cs, int cmd, struct cpumask *newmask, struct cpuset_scratch *tmp);
int cpuset_set_partition(struct cpuset *cs, int new_state);
void cpuset_apply_cpus_to_tasks(struct cpuset *cs);
void rebuild_sched_domains_held(void);
void cpuset_set_task_cpus(struct cpuset *cs, struct task_struct *task, const struct cpumask *mask);
void cpuset_rebind_tasks_nodes(struct cpuset *cs);
int cpuset_set_flag(unsigned int bit, struct cpuset *cs, int turning_on);
void cpuset_build_partition(int *n, struct cpumask **masks, struct sched_domain_attr **attrs);
}

namespace cpuset_detail {

inline struct cpuset *css_cs(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct cpuset, css) : nullptr;
}
inline struct cpuset *parent_cs(struct cpuset *cs) { return css_cs(cs->css.parent); }
inline bool is_cpuset_online(struct cpuset *cs)
{
	return test_bit(CPUSET_ONLINE, &cs->flags) && !css_is_dying(&cs->css);
}
inline bool is_cpu_exclusive(const struct cpuset *cs) { return test_bit(CPUSET_CPU_EXCLUSIVE, &cs->flags); }
inline bool is_mem_exclusive(const struct cpuset *cs) { return test_bit(CPUSET_MEM_EXCLUSIVE, &cs->flags); }
inline bool is_mem_hardwall(const struct cpuset *cs) { return test_bit(CPUSET_MEM_HARDWALL, &cs->flags); }
inline bool is_sched_load_balance(const struct cpuset *cs) { return test_bit(CPUSET_SCHED_LOAD_BALANCE, &cs->flags); }
inline bool is_memory_migrate(const struct cpuset *cs) { return test_bit(CPUSET_MEMORY_MIGRATE, &cs->flags); }
inline bool is_spread_page(const struct cpuset *cs) { return test_bit(CPUSET_SPREAD_PAGE, &cs->flags); }
inline bool is_spread_slab(const struct cpuset *cs) { return test_bit(CPUSET_SPREAD_SLAB, &cs->flags); }
inline bool is_partition_root(const struct cpuset *cs) { return cs->partition_state > 0; }

// On the default hierarchy, or a legacy one mounted with "cpuset_v2_mode".
inline bool is_in_v2_mode()
{
	struct cgroup_root *root = READ_ONCE(cpuset_cgrp_subsys.root);
	return root == &cgrp_dfl_root || (root && (root->flags & CGRP_ROOT_CPUSET_V2_MODE));
}

// The record of a task; the root's while the controller is not in its slot or not yet set up.
inline struct cpuset *task_cs(struct task_struct *task)
{
	if (!task->cgroups)
		return &root_cpuset;
	struct cgroup_subsys_state *css = task_css(task, cpuset_cgrp_id);
	return css && css->ss == &cpuset_cgrp_subsys ? css_cs(css) : &root_cpuset;
}

inline bool nodes_equal(const nodemask_t &a, const nodemask_t &b) { return a.bits[0] == b.bits[0]; }
inline bool nodes_empty(const nodemask_t &a) { return !(a.bits[0] & 1); }
inline bool nodes_subset(const nodemask_t &a, const nodemask_t &b) { return !(a.bits[0] & 1 & ~b.bits[0]); }
inline bool nodes_intersects(const nodemask_t &a, const nodemask_t &b) { return a.bits[0] & b.bits[0] & 1; }
inline nodemask_t nodes_and(const nodemask_t &a, const nodemask_t &b) { return nodemask_t{{a.bits[0] & b.bits[0] & 1}}; }
inline nodemask_t nodes_all() { return nodemask_t{{1}}; }

// Runs fn on every task of the record. Before the groups are set up every task is the
// root's, and the task list is all there is to walk.
template <typename Fn> void for_each_cs_task(struct cpuset *cs, Fn fn)
{
	if (!cs->css.cgroup) {
		read_lock(&tasklist_lock);
		struct task_struct *g, *p;
		list_for_each_entry(g, &init_task.tasks, tasks) {
			for_each_thread(g, p) fn(p);
		}
		read_unlock(&tasklist_lock);
		return;
	}
	struct css_task_iter it;
	struct task_struct *task;
	css_task_iter_start(&cs->css, 0, &it);
	while ((task = css_task_iter_next(&it)))
		fn(task);
	css_task_iter_end(&it);
}

} // namespace cpuset_detail

#define cpuset_for_each_child(child_cs, pos_css, parent_cs)                                                    \
	css_for_each_child((pos_css), &(parent_cs)->css)                                                      \
		if (!cpuset_detail::is_cpuset_online(((child_cs) = cpuset_detail::css_cs((pos_css))))) ; else

#define cpuset_for_each_descendant_pre(des_cs, pos_css, root_cs)                                               \
	css_for_each_descendant_pre((pos_css), &(root_cs)->css)                                               \
		if (!cpuset_detail::is_cpuset_online(((des_cs) = cpuset_detail::css_cs((pos_css))))) ; else
