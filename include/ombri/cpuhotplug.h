/* The CPU hotplug states, in walk order, and the registration interface.
 *
 * A CPU comes up by walking the states upwards, running each startup callback, and goes
 * down by walking them back, running each teardown. The numbers are fixed by this build:
 * prepare and dead states run on the controlling CPU, starting and dying states on the CPU
 * itself with interrupts off, online states in that CPU's hotplug thread. */
#ifndef OMBRI_CPUHOTPLUG_H
#define OMBRI_CPUHOTPLUG_H

#include <ombri/types.h>

/* A state's number decides when its callbacks run relative to all others, and the inline wrappers
   register callbacks at such a number. The wrappers differ in the flags they pass on: invoke says
   whether callbacks also run now for CPUs already past the state, and multi_instance says whether
   they take a node. A multi-instance state is set up first, then given its nodes one by one, and
   loses them before the state itself is removed. */
struct hlist_node;

enum cpuhp_state {
	/* Below every real state, so variables holding a state must be signed, and this value must not
	   be used as an array index. */
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_CREATE_THREADS = 1,
	CPUHP_PERF_PREPARE = 2,
	/* Numbers are not contiguous, here jumping from 2 to 11, so a table indexed by state needs
	   CPUHP_ONLINE + 1 = 212 entries. On the way down higher numbers come first:
	   CPUHP_NET_DEV_DEAD at 30 runs before this one at 11. */
	CPUHP_SLUB_DEAD = 11,
	CPUHP_MM_WRITEBACK_DEAD = 12,
	CPUHP_MM_VMSTAT_DEAD = 13,
	CPUHP_SOFTIRQ_DEAD = 14,
	CPUHP_ARM64_FPSIMD_DEAD = 17,
	CPUHP_BLOCK_SOFTIRQ_DEAD = 20,
	CPUHP_BLK_MQ_DEAD = 23,
	CPUHP_FS_BUFF_DEAD = 24,
	CPUHP_MEMCONTROL_DEAD = 26,
	CPUHP_PERCPU_CNT_DEAD = 27,
	CPUHP_RADIX_DEAD = 28,
	CPUHP_PAGE_ALLOC_DEAD = 29,
	CPUHP_NET_DEV_DEAD = 30,
	CPUHP_WORKQUEUE_PREP = 36,
	CPUHP_HRTIMERS_PREPARE = 38,
	CPUHP_PROFILE_PREPARE = 39,
	CPUHP_SMPCFD_PREPARE = 41,
	CPUHP_RELAY_PREPARE = 42,
	CPUHP_SLAB_PREPARE = 43,
	CPUHP_RCUTREE_PREP = 45,
	CPUHP_TOPOLOGY_PREPARE = 56,
	CPUHP_TRACE_RB_PREPARE = 59,
	CPUHP_MM_ZS_PREPARE = 60,
	CPUHP_ZCOMP_PREPARE = 64,
	CPUHP_TIMERS_PREPARE = 65,
	/* Start of a range rather than a single step: with both ends included, 67 to 87 gives 21
	   numbers. */
	CPUHP_BP_PREPARE_DYN = 67,
	CPUHP_BP_PREPARE_DYN_END = 87,
	CPUHP_BRINGUP_CPU = 88,
	CPUHP_AP_IDLE_DEAD = 89,
	CPUHP_AP_OFFLINE = 90,
	/* From here up to CPUHP_AP_ONLINE callbacks run with interrupts off, so they must not sleep. */
	CPUHP_AP_SCHED_STARTING = 91,
	CPUHP_AP_RCUTREE_DYING = 92,
	CPUHP_AP_IRQ_GIC_STARTING = 93,
	CPUHP_AP_ARM64_DEBUG_MONITORS_STARTING = 109,
	CPUHP_AP_PERF_ARM_HW_BREAKPOINT_STARTING = 110,
	CPUHP_AP_PERF_ARM_STARTING = 112,
	CPUHP_AP_ARM_ARCH_TIMER_STARTING = 115,
	CPUHP_AP_DUMMY_TIMER_STARTING = 131,
	CPUHP_AP_SMPCFD_DYING = 137,
	CPUHP_AP_ONLINE = 140,
	CPUHP_TEARDOWN_CPU = 141,
	CPUHP_AP_ONLINE_IDLE = 142,
	CPUHP_AP_SMPBOOT_THREADS = 143,
	CPUHP_AP_IRQ_AFFINITY_ONLINE = 145,
	CPUHP_AP_PERF_ONLINE = 148,
	CPUHP_AP_WATCHDOG_ONLINE = 173,
	CPUHP_AP_WORKQUEUE_ONLINE = 174,
	CPUHP_AP_RCUTREE_ONLINE = 175,
	CPUHP_AP_BASE_CACHEINFO_ONLINE = 176,
	/* The online counterpart of the prepare range: 177 to 207 is 31 numbers, both ends included. */
	CPUHP_AP_ONLINE_DYN = 177,
	CPUHP_AP_ONLINE_DYN_END = 207,
	CPUHP_AP_ACTIVE = 210,
	/* The top of the walk. This number and 0 are the two targets the sysfs "target" file accepts,
	   so renumbering it would change what user space must write. */
	CPUHP_ONLINE = 211,
};

__BEGIN_DECLS
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
			int (*teardown)(unsigned int cpu), bool multi_instance);
int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
				   bool multi_instance);
void __cpuhp_remove_state(enum cpuhp_state state, bool invoke);
void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke);
int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);
int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node, bool invoke);
int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);
__END_DECLS

/* Registers the callbacks and runs startup for every CPU already past the state. */
static inline int cpuhp_setup_state(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
				    int (*teardown)(unsigned int cpu))
{
	/* With invoke true, startup may run before this call returns, so whatever it uses must be
	   ready beforehand. */
	return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}
static inline int cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name,
					       int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu))
{
	/* For callers that already hold the hotplug lock through cpus_read_lock. */
	return __cpuhp_setup_state_cpuslocked(state, name, true, startup, teardown, false);
}
/* Registers the callbacks without calling them now. */
static inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
					    int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu))
{
	/* CPUs already past the state get no startup call from this, so the caller must prepare them
	   itself if they need it. */
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}
static inline int cpuhp_setup_state_nocalls_cpuslocked(enum cpuhp_state state, const char *name,
						       int (*startup)(unsigned int cpu),
						       int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state_cpuslocked(state, name, false, startup, teardown, false);
}
/* A multi-instance state's callbacks take the instance's node as well. */
static inline int cpuhp_setup_state_multi(enum cpuhp_state state, const char *name,
					  int (*startup)(unsigned int cpu, struct hlist_node *node),
					  int (*teardown)(unsigned int cpu, struct hlist_node *node))
{
	/* One parameter type serves both callback shapes, hence the casts through void *. The final
	   true records that these take a node, so they must be cast back to the two-argument type
	   before being called. Invoke is false because no instance exists yet; startup runs as nodes
	   are added. */
	return __cpuhp_setup_state(state, name, false, (int (*)(unsigned int))(void *)startup,
				   (int (*)(unsigned int))(void *)teardown, true);
}
static inline void cpuhp_remove_state(enum cpuhp_state state) { __cpuhp_remove_state(state, true); }
static inline void cpuhp_remove_state_nocalls(enum cpuhp_state state) { __cpuhp_remove_state(state, false); }
/* Invoke is false because teardown would need a node and none is passed here; remove the instances
   first so that each gets its teardown. */
static inline void cpuhp_remove_multi_state(enum cpuhp_state state) { __cpuhp_remove_state(state, false); }
static inline int cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node)
{
	/* The node is normally embedded in the caller's object, which startup recovers with
	   container_of, so the object must be fully set up before this call and outlive its place on
	   the list. */
	return __cpuhp_state_add_instance(state, node, true);
}
static inline int cpuhp_state_add_instance_nocalls(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_add_instance(state, node, false);
}
static inline int cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node)
{
	/* Runs teardown for this node, undoing the startup calls made when it was added. */
	return __cpuhp_state_remove_instance(state, node, true);
}
static inline int cpuhp_state_remove_instance_nocalls(enum cpuhp_state state, struct hlist_node *node)
{
	/* Takes the node off without teardown, so any per-CPU state its startup made is left for the
	   caller to undo. */
	return __cpuhp_state_remove_instance(state, node, false);
}

#endif
