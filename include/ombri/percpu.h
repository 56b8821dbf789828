/* PLACEHOLDER for per-CPU variables, until the per-CPU allocator and the per-CPU areas
 * land (that work replaces this header). A per-CPU variable is an array of NR_CPUS
 * copies indexed by CPU number; the names and semantics are the final ones, the layout is
 * not (nothing may depend on it). */
#ifndef OMBRI_PERCPU_H
#define OMBRI_PERCPU_H

#include <ombri/smp.h>
#include <ombri/preempt.h>

#define DEFINE_PER_CPU(type, name) __typeof__(type) name[NR_CPUS]
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name[NR_CPUS]
#define per_cpu_ptr(ptr, cpu) (&(*(ptr))[(cpu)])
#define per_cpu(var, cpu) ((var)[(cpu)])
#define raw_cpu_ptr(ptr) per_cpu_ptr(ptr, raw_smp_processor_id())
#define this_cpu_ptr(ptr) raw_cpu_ptr(ptr)
#define __this_cpu_read(var) per_cpu(var, raw_smp_processor_id())
#define __this_cpu_write(var, val) (per_cpu(var, raw_smp_processor_id()) = (val))
#define __this_cpu_inc(var) (per_cpu(var, raw_smp_processor_id())++)
#define __this_cpu_dec(var) (per_cpu(var, raw_smp_processor_id())--)

#endif
