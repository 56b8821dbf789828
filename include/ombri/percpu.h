/* Per-CPU variables.
 *
 * PLACEHOLDER until the per-CPU areas land: each variable is an array of NR_CPUS copies
 * indexed by the CPU number. Same names and meaning; the real areas change the layout. */
#ifndef OMBRI_PERCPU_H
#define OMBRI_PERCPU_H

#include <ombri/smp.h>

#define DEFINE_PER_CPU(type, name) type name[NR_CPUS]
#define DECLARE_PER_CPU(type, name) extern type name[NR_CPUS]
#define per_cpu_ptr(ptr, cpu) (&(*(ptr))[(cpu)])
#define per_cpu(var, cpu) ((var)[(cpu)])
#define this_cpu_ptr(ptr) per_cpu_ptr(ptr, smp_processor_id())
#define raw_cpu_ptr(ptr) per_cpu_ptr(ptr, raw_smp_processor_id())
#define __this_cpu_read(var) per_cpu(var, raw_smp_processor_id())
#define __this_cpu_write(var, val) (per_cpu(var, raw_smp_processor_id()) = (val))
#define __this_cpu_inc(var) (per_cpu(var, raw_smp_processor_id())++)
#define __this_cpu_dec(var) (per_cpu(var, raw_smp_processor_id())--)

/* Dynamic per-CPU objects: an array of NR_CPUS copies, reached like the static ones. */
#define alloc_percpu(type) ((type (*)[NR_CPUS])__alloc_percpu(sizeof(type) * NR_CPUS, alignof(type)))
__BEGIN_DECLS
void *__alloc_percpu(size_t size, size_t align);
void free_percpu(void *ptr);
__END_DECLS

#endif
