// Start-up of the workqueues, in two steps: before interrupts are on, the per-CPU pools, the
// standard attributes and the system queues, so that anything may queue work from then on;
// once kernel threads can be made, the rescuers of the queues made so far and the first
// workers of every online CPU's pools and of every unbound pool. Items queued in between
// wait on their pools until those workers start.
#include "workqueue_internal.h"

#include <ombri/bug.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/slab.h>

struct wq_worker_pool wq_cpu_pools[NR_CPUS][NR_STD_WORKER_POOLS];
struct kmem_cache *pwq_cache;

void workqueue_init_early(void)
{
	static const int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};
	// Every CPU keeps house for scheduling domains and workqueues in this configuration.
	cpumask_copy(&wq_unbound_cpumask, cpu_possible_mask);
	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue), 1 << WORK_STRUCT_FLAG_BITS,
				      SLAB_PANIC, nullptr);

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
			struct wq_worker_pool *pool = &wq_cpu_pools[cpu][i];
			if (wq_init_worker_pool(pool))
				panic("workqueue: cannot set up the pools of CPU %u\n", cpu);
			pool->cpu = (int)cpu;
			cpumask_clear(&pool->attrs->cpumask);
			cpumask_set_cpu(cpu, &pool->attrs->cpumask);
			pool->attrs->nice = std_nice[i];
			pool->node = -1;
			mutex_lock(&wq_pool_mutex);
			int id = idr_alloc(&worker_pool_idr, pool, 0, (int)WORK_OFFQ_POOL_NONE, GFP_KERNEL);
			mutex_unlock(&wq_pool_mutex);
			if (id < 0)
				panic("workqueue: no pool id for CPU %u\n", cpu);
			pool->id = id;
		}
	}

	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct workqueue_attrs *attrs = alloc_workqueue_attrs();
		BUG_ON(!attrs);
		attrs->nice = std_nice[i];
		unbound_std_wq_attrs[i] = attrs;
		// An ordered queue keeps one pool_workqueue whatever the memory layout.
		attrs = alloc_workqueue_attrs();
		BUG_ON(!attrs);
		attrs->nice = std_nice[i];
		attrs->no_numa = true;
		ordered_wq_attrs[i] = attrs;
	}

	system_wq = alloc_workqueue("events", 0, 0);
	system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
	system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq =
		alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
	if (!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
	    !system_power_efficient_wq || !system_freezable_power_efficient_wq)
		panic("workqueue: cannot create the system workqueues\n");
}

int workqueue_init(void)
{
	// Once only; host tests of several parts may each ask for it.
	if (wq_online)
		return 0;
	mutex_lock(&wq_pool_mutex);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if ((wq->flags & WQ_MEM_RECLAIM) && !wq->rescuer && wq_init_rescuer(wq))
			pr_warn("workqueue: failed to create early rescuer for %s\n", wq->name);
	}
	mutex_unlock(&wq_pool_mutex);

	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct wq_worker_pool *pool;
		for_each_cpu_worker_pool(pool, cpu) {
			pool->flags &= ~POOL_DISASSOCIATED;
			if (!wq_create_worker(pool))
				panic("workqueue: cannot start the workers of CPU %u\n", cpu);
		}
	}
	wq_create_unbound_first_workers();
	wq_online = true;
	return 0;
}
