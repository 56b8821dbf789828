// The two indexes a root domain keeps for moving real-time and deadline tasks: the priority
// map files every CPU under the priority of the best task it runs, so a search finds the
// CPUs running less important work without taking their locks; the deadline heap keeps the
// latest of the CPUs' earliest deadlines on top, and a mask of the CPUs without any.
#include "sched.h"

#include <ombri/bitops.h>
#include <ombri/softirq.h>

namespace {

// Level 0 is an idle CPU, 1 one running no real-time task, 2..101 real-time priorities
// 99..0; a deadline task's priority, -1, files nothing.
int level_of_prio(int prio)
{
	if (prio == CPU_PRIO_INVALID)
		return CPU_PRIO_INVALID;
	if (prio == MAX_PRIO)
		return 0;
	if (prio >= MAX_RT_PRIO)
		return 1;
	int level = MAX_RT_PRIO + 1 - prio;
	BUG_ON(level >= CPU_PRIO_LEVELS);
	return level;
}

inline bool dl_before(u64 a, u64 b) { return (s64)(a - b) < 0; }

// The softirqs that may run long: network transmit and receive, block, IRQ polling and
// tasklets.
constexpr unsigned int LONG_SOFTIRQS = 0x7c;

} // namespace

// Whether what runs on cpu would keep a woken real-time task waiting behind long softirq
// work: softirqs of that kind are pending or running there, and the task running is
// their thread or is inside their processing.
bool rt_cpu_busy_with_softirq(struct task_struct *curr, int cpu)
{
	unsigned int softirqs = per_cpu(active_softirqs, cpu) | per_cpu(irq_stat, cpu).__softirq_pending;
	if (!(softirqs & LONG_SOFTIRQS) || !curr)
		return false;
	return curr == per_cpu(ksoftirqd, cpu) || (READ_ONCE(curr->thread_info.preempt_count) & SOFTIRQ_MASK);
}

namespace {

int find_pass(struct cpu_prio_map *map, struct task_struct *p, struct cpumask *out,
	      bool (*fit)(struct task_struct *, int), bool drop)
{
	int task_level = level_of_prio(p->prio);
	for (int idx = 0; idx < task_level; idx++) {
		struct cpu_prio_level *level = &map->levels[idx];
		smp_rmb();
		if (!__atomic_load_n(&level->count, __ATOMIC_RELAXED))
			continue;
		if (!cpumask_intersects(p->cpus_ptr, &level->cpus))
			continue;
		if (!out)
			return 1;
		cpumask_and(out, p->cpus_ptr, &level->cpus);
		unsigned int cpu;
		for_each_cpu(cpu, out) {
			if ((drop && rt_cpu_busy_with_softirq(READ_ONCE(cpu_rq(cpu)->curr), (int)cpu)) ||
			    cpu_isolated(cpu) || (fit && !fit(p, (int)cpu)))
				clear_bit(cpu, cpumask_bits(out));
		}
		if (!cpumask_empty(out))
			return 1;
	}
	return 0;
}

void heap_swap(struct cpu_deadline_heap *h, int a, int b)
{
	struct cpu_deadline_elem tmp = h->elements[a];
	int cpu_a = h->elements[a].cpu, cpu_b = h->elements[b].cpu;
	h->elements[a].dl = h->elements[b].dl;
	h->elements[a].cpu = cpu_b;
	h->elements[b].dl = tmp.dl;
	h->elements[b].cpu = cpu_a;
	h->elements[cpu_b].idx = a;
	h->elements[cpu_a].idx = b;
}

void heapify(struct cpu_deadline_heap *h, int i)
{
	int parent = (i - 1) / 2;
	if (i > 0 && dl_before(h->elements[parent].dl, h->elements[i].dl)) {
		while (i > 0 && dl_before(h->elements[(i - 1) / 2].dl, h->elements[i].dl)) {
			heap_swap(h, i, (i - 1) / 2);
			i = (i - 1) / 2;
		}
		return;
	}
	for (;;) {
		int l = 2 * i + 1, r = 2 * i + 2, largest = i;
		if (l < h->size && dl_before(h->elements[largest].dl, h->elements[l].dl))
			largest = l;
		if (r < h->size && dl_before(h->elements[largest].dl, h->elements[r].dl))
			largest = r;
		if (largest == i)
			return;
		heap_swap(h, i, largest);
		i = largest;
	}
}

} // namespace

void cpu_prio_map_init(struct cpu_prio_map *map)
{
	for (int i = 0; i < CPU_PRIO_LEVELS; i++) {
		map->levels[i].count = 0;
		cpumask_clear(&map->levels[i].cpus);
	}
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		map->cpu_level[cpu] = CPU_PRIO_INVALID;
}

void cpu_prio_map_set(struct cpu_prio_map *map, int cpu, int prio)
{
	int now = level_of_prio(prio), old = map->cpu_level[cpu];
	if (now == old)
		return;
	// A reader that sees a count finds the CPU in the mask: the bit goes in before the
	// count rises and out after it drops.
	if (now != CPU_PRIO_INVALID) {
		set_bit((unsigned)cpu, cpumask_bits(&map->levels[now].cpus));
		smp_mb__before_atomic();
		__atomic_fetch_add(&map->levels[now].count, 1, __ATOMIC_RELAXED);
	}
	if (old != CPU_PRIO_INVALID) {
		smp_mb__after_atomic();
		__atomic_fetch_sub(&map->levels[old].count, 1, __ATOMIC_RELAXED);
		smp_mb__after_atomic();
		clear_bit((unsigned)cpu, cpumask_bits(&map->levels[old].cpus));
	}
	map->cpu_level[cpu] = now;
}

int cpu_prio_map_find_fit(struct cpu_prio_map *map, struct task_struct *p, struct cpumask *out,
			  bool (*fit)(struct task_struct *, int))
{
	// Below the top priority a task first looks for CPUs not busy with long softirqs.
	bool drop = level_of_prio(p->prio) != CPU_PRIO_LEVELS - 1;
	if (find_pass(map, p, out, fit, drop))
		return 1;
	if (drop && find_pass(map, p, out, fit, false))
		return 1;
	// A task that fits nowhere still gets the least busy CPUs.
	return fit ? cpu_prio_map_find_fit(map, p, out, nullptr) : 0;
}

int cpu_prio_map_find(struct cpu_prio_map *map, struct task_struct *p, struct cpumask *out)
{
	return cpu_prio_map_find_fit(map, p, out, nullptr);
}

bool cpu_runs_rt(void)
{
	struct rq *rq = this_rq();
	return rq->rd && rq->rd->cpu_prio_map.cpu_level[rq->cpu_id] > 1;
}

void cpu_deadline_heap_init(struct cpu_deadline_heap *h)
{
	raw_spin_lock_init(&h->lock);
	h->size = 0;
	cpumask_clear(&h->free_cpus);
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		h->elements[cpu].dl = 0;
		h->elements[cpu].cpu = 0;
		h->elements[cpu].idx = -1;
	}
}

void cpu_deadline_heap_set(struct cpu_deadline_heap *h, int cpu, u64 dl)
{
	WARN_ON(!cpu_present((unsigned)cpu));
	unsigned long flags;
	raw_spin_lock_irqsave(&h->lock, flags);
	int idx = h->elements[cpu].idx;
	if (idx < 0) {
		idx = h->size++;
		h->elements[idx].dl = dl;
		h->elements[idx].cpu = cpu;
		h->elements[cpu].idx = idx;
		heapify(h, idx);
		clear_bit((unsigned)cpu, cpumask_bits(&h->free_cpus));
	} else {
		h->elements[idx].dl = dl;
		heapify(h, idx);
	}
	raw_spin_unlock_irqrestore(&h->lock, flags);
}

void cpu_deadline_heap_clear(struct cpu_deadline_heap *h, int cpu)
{
	WARN_ON(!cpu_present((unsigned)cpu));
	unsigned long flags;
	raw_spin_lock_irqsave(&h->lock, flags);
	int idx = h->elements[cpu].idx;
	if (idx >= 0) {
		int last = --h->size;
		int moved = h->elements[last].cpu;
		h->elements[idx].dl = h->elements[last].dl;
		h->elements[idx].cpu = moved;
		h->elements[moved].idx = idx;
		h->elements[cpu].idx = -1;
		if (idx < h->size)
			heapify(h, idx);
		set_bit((unsigned)cpu, cpumask_bits(&h->free_cpus));
	}
	raw_spin_unlock_irqrestore(&h->lock, flags);
}

void cpu_deadline_heap_set_free(struct cpu_deadline_heap *h, int cpu)
{
	set_bit((unsigned)cpu, cpumask_bits(&h->free_cpus));
}

void cpu_deadline_heap_clear_free(struct cpu_deadline_heap *h, int cpu)
{
	clear_bit((unsigned)cpu, cpumask_bits(&h->free_cpus));
}

int cpu_deadline_heap_find(struct cpu_deadline_heap *h, struct task_struct *p, struct cpumask *out)
{
	if (out) {
		cpumask_and(out, &h->free_cpus, p->cpus_ptr);
		cpumask_and(out, out, cpu_active_mask);
		if (!cpumask_empty(out))
			return 1;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&h->lock, flags);
	int best = h->size ? h->elements[0].cpu : -1;
	u64 best_dl = h->size ? h->elements[0].dl : 0;
	raw_spin_unlock_irqrestore(&h->lock, flags);
	if (best < 0)
		return 0;
	WARN_ON(!cpu_present((unsigned)best));
	if (cpumask_test_cpu((unsigned)best, p->cpus_ptr) && cpu_active((unsigned)best) &&
	    dl_before(p->dl.deadline, best_dl)) {
		if (out)
			cpumask_set_cpu((unsigned)best, out);
		return 1;
	}
	return 0;
}
