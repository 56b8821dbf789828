// Root domains: the set of CPUs that move real-time and deadline tasks between them, with
// what those moves share (the priority map, the deadline heap, the overload masks and the
// deadline bandwidth). Until domains are built every CPU belongs to the default one.
#include "sched.h"

#include <ombri/rcupdate.h>
#include <ombri/slab.h>

struct root_domain default_root_domain;

namespace {

void free_root_domain(struct rcu_head *head)
{
	struct root_domain *rd = container_of(head, struct root_domain, rcu);
	// Its performance domains go with it: nothing else points at them. The default one
	// lives on and may have taken new CPUs (and a new list) before this runs.
	if (rd != &default_root_domain) {
		free_perf_domains(rd->perf_domains);
		kfree(rd);
	}
}

} // namespace

void root_domain_init(struct root_domain *rd)
{
	rd->ref_count = 0;
	rd->rt_overload_count = 0;
	cpumask_clear(&rd->span);
	cpumask_clear(&rd->online);
	cpumask_clear(&rd->dl_overload_mask);
	cpumask_clear(&rd->rt_overload_mask);
	rd->dl_overload_count = 0;
	rd->has_overload = 0;
	rd->overutilized = 0;
	dl_bw_init(&rd->dl_bw);
	cpu_deadline_heap_init(&rd->cpu_deadlines);
	cpu_prio_map_init(&rd->cpu_prio_map);
	init_irq_work(&rd->push_ipi_work, rt_push_ipi_work);
	raw_spin_lock_init(&rd->push_ipi_lock);
	rd->push_ipi_cpu = -1;
	rd->push_ipi_loop = rd->push_ipi_loop_next = rd->push_ipi_loop_start = 0;
	rd->max_cap_orig_cpu = rd->min_cap_orig_cpu = rd->mid_cap_orig_cpu = -1;
	raw_spin_lock_init(&rd->max_cpu_capacity.lock);
	rd->max_cpu_capacity.value = 0;
	rd->max_cpu_capacity.cpu = -1;
	rd->perf_domains = nullptr;
}

void root_domain_get(struct root_domain *rd) { __atomic_fetch_add(&rd->ref_count, 1, __ATOMIC_RELAXED); }

void root_domain_put(struct root_domain *rd)
{
	if (__atomic_full(__atomic_sub_fetch(&rd->ref_count, 1, __ATOMIC_SEQ_CST)) == 0)
		call_rcu(&rd->rcu, free_root_domain);
}

// With the run queue's lock held and interrupts off.
void root_domain_attach_rq(struct rq *rq, struct root_domain *rd)
{
	struct root_domain *old = rq->rd;
	bool free_old = false;
	if (old) {
		if (cpumask_test_cpu((unsigned)rq->cpu_id, &old->online))
			rq_set_offline(rq);
		cpumask_clear_cpu((unsigned)rq->cpu_id, &old->span);
		free_old = __atomic_full(__atomic_sub_fetch(&old->ref_count, 1, __ATOMIC_SEQ_CST)) == 0;
	}
	root_domain_get(rd);
	rq->rd = rd;
	cpumask_set_cpu((unsigned)rq->cpu_id, &rd->span);
	if (cpu_active((unsigned)rq->cpu_id))
		rq_set_online(rq);
	if (free_old)
		call_rcu(&old->rcu, free_root_domain);
}
