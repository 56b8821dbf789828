/* Where this CPU's per-CPU copy is on the host port: the offset of the CPU the host
 * thread plays. The section has a name the host linker brackets with start and stop
 * symbols; its variables carry no sanitizer red zones, since each copy is made by copying
 * the section whole. The areas are laid out before main (host_port.cpp). */
#ifndef ASM_HOST_PERCPU_H
#define ASM_HOST_PERCPU_H

#include <asm/processor.h>

#define PER_CPU_ATTRIBUTES __attribute__((section("ombri_percpu"), no_sanitize("address"), used))
#define __per_cpu_start __start_ombri_percpu
#define __per_cpu_end __stop_ombri_percpu

__BEGIN_DECLS
extern unsigned long __per_cpu_offset[];
__END_DECLS

static inline unsigned long __my_cpu_offset(void) { return __per_cpu_offset[raw_smp_processor_id()]; }

#endif
