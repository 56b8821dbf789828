/* CPU reverse maps: for each CPU, the nearest of a driver's objects (receive queues with
 * their interrupts) and its topological distance, kept up to date as affinities change. */
#ifndef OMBRI_CPU_RMAP_H
#define OMBRI_CPU_RMAP_H

#include <ombri/types.h>
#include <ombri/cpumask.h>
#include <ombri/gfp.h>
#include <ombri/kref.h>

struct cpu_rmap {
	struct kref refcount;
	u16 size;
	u16 used;
	void **obj;
	struct {
		u16 index;
		u16 dist;
	} near[];
};

#define CPU_RMAP_DIST_INF 0xffff

__BEGIN_DECLS
struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(struct cpu_rmap *rmap);
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity);
int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(struct cpu_rmap *rmap);
__END_DECLS

static inline u16 cpu_rmap_lookup_index(struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->near[cpu].index;
}
static inline void *cpu_rmap_lookup_obj(struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->obj[rmap->near[cpu].index];
}
static inline struct cpu_rmap *alloc_irq_cpu_rmap(unsigned int size)
{
	return alloc_cpu_rmap(size, GFP_KERNEL);
}

#endif
