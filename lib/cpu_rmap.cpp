// CPU reverse maps. An update first forgets the CPUs whose nearest object was the one that
// moved, then lets every affected CPU take the nearest object among its thread siblings,
// then its core siblings, then its node, in that order.
#include <ombri/cpu_rmap.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>
#include <ombri/topology.h>

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
	// The object index must fit in a u16.
	if (size > 0xffff)
		return NULL;
	size_t obj_offset = sizeof(struct cpu_rmap) + nr_cpu_ids * sizeof(((struct cpu_rmap *)0)->near[0]);
	obj_offset = (obj_offset + sizeof(void *) - 1) & ~(sizeof(void *) - 1);
	auto *rmap = (struct cpu_rmap *)kzalloc(obj_offset + size * sizeof(void *), flags);
	if (!rmap)
		return NULL;
	kref_init(&rmap->refcount);
	rmap->obj = (void **)((char *)rmap + obj_offset);
	// Until an update says otherwise each CPU leans on some object, spread evenly.
	int cpu;
	for_each_possible_cpu(cpu) {
		rmap->near[cpu].index = size ? (u16)(cpu % size) : 0;
		rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
	}
	rmap->size = (u16)size;
	return rmap;
}

namespace {

void cpu_rmap_release(struct kref *ref)
{
	kfree(container_of(ref, struct cpu_rmap, refcount));
}

void cpu_rmap_get(struct cpu_rmap *rmap) { kref_get(&rmap->refcount); }

// Takes the nearest object of a CPU in mask for cpu, at the given distance.
bool cpu_rmap_copy_neigh(struct cpu_rmap *rmap, unsigned int cpu, const struct cpumask *mask, u16 dist)
{
	if (rmap->near[cpu].dist <= dist)
		return false;
	int neigh;
	for_each_cpu(neigh, mask) {
		if (rmap->near[cpu].dist > dist && rmap->near[neigh].dist <= dist) {
			rmap->near[cpu].index = rmap->near[neigh].index;
			rmap->near[cpu].dist = dist;
			return true;
		}
	}
	return false;
}

} // namespace

int cpu_rmap_put(struct cpu_rmap *rmap)
{
	return kref_put(&rmap->refcount, cpu_rmap_release);
}

int cpu_rmap_add(struct cpu_rmap *rmap, void *obj)
{
	// A full map would take the object past its array.
	if (WARN_ON_ONCE(rmap->used >= rmap->size))
		return -ENOSPC;
	u16 index = rmap->used++;
	rmap->obj[index] = obj;
	return index;
}

int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
	struct cpumask update_mask;
	cpumask_clear(&update_mask);
	int cpu;
	for_each_online_cpu(cpu) {
		if (rmap->near[cpu].index == index) {
			rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
			cpumask_set_cpu(cpu, &update_mask);
		}
	}
	for_each_cpu(cpu, affinity) {
		rmap->near[cpu].index = index;
		rmap->near[cpu].dist = 0;
		cpumask_or(&update_mask, &update_mask, cpumask_of_node(0));
	}
	for_each_cpu(cpu, &update_mask) {
		if (cpu_rmap_copy_neigh(rmap, cpu, topology_sibling_cpumask(cpu), 1))
			continue;
		if (cpu_rmap_copy_neigh(rmap, cpu, topology_core_cpumask(cpu), 2))
			continue;
		cpu_rmap_copy_neigh(rmap, cpu, cpumask_of_node(0), 3);
	}
	return 0;
}

namespace {

struct irq_glue {
	struct irq_affinity_notify notify;
	struct cpu_rmap *rmap;
	u16 index;
};

void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const struct cpumask *mask)
{
	struct irq_glue *glue = container_of(notify, struct irq_glue, notify);
	(void)cpu_rmap_update(glue->rmap, glue->index, mask);
}

void irq_cpu_rmap_release(struct kref *ref)
{
	struct irq_glue *glue = container_of(ref, struct irq_glue, notify.kref);
	glue->rmap->obj[glue->index] = NULL;
	cpu_rmap_put(glue->rmap);
	kfree(glue);
}

} // namespace

void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
	if (!rmap)
		return;
	for (u16 index = 0; index < rmap->used; index++) {
		auto *glue = (struct irq_glue *)rmap->obj[index];
		if (glue)
			irq_set_affinity_notifier(glue->notify.irq, NULL);
	}
	cpu_rmap_put(rmap);
}

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
	auto *glue = (struct irq_glue *)kzalloc(sizeof(struct irq_glue), GFP_KERNEL);
	if (!glue)
		return -ENOMEM;
	glue->notify.notify = irq_cpu_rmap_notify;
	glue->notify.release = irq_cpu_rmap_release;
	glue->rmap = rmap;
	cpu_rmap_get(rmap);
	int rc = cpu_rmap_add(rmap, glue);
	if (rc < 0) {
		cpu_rmap_put(rmap);
		kfree(glue);
		return rc;
	}
	glue->index = (u16)rc;
	rc = irq_set_affinity_notifier((unsigned int)irq, &glue->notify);
	if (rc) {
		cpu_rmap_put(glue->rmap);
		rmap->obj[glue->index] = NULL;
		kfree(glue);
	}
	return rc;
}
