/* The host port's CPU model for the ASID allocator: tests set the ID register and read back
 * the flushes and switches each CPU made. */
#ifndef ASM_HOST_ASID_H
#define ASM_HOST_ASID_H

#include <asm/host.h>
#include <ombri/mm_struct.h>
#include <ombri/smp.h>

__BEGIN_DECLS
extern u64 host_cpu_mmfr0[NR_CPUS];
extern unsigned long host_local_tlb_flushes[NR_CPUS];
extern struct mm_struct *host_ttbr0_mm[NR_CPUS];
void cpu_switch_mm(struct mm_struct *mm);
void cpu_set_reserved_ttbr0(void);
__END_DECLS

static inline u64 asid_cpu_mmfr0(void) { return host_cpu_mmfr0[raw_smp_processor_id()]; }
static inline void asid_local_tlb_flush(void) { host_local_tlb_flushes[raw_smp_processor_id()]++; }
static inline __noreturn void asid_cpu_park(void) { host_abort(); }

#endif
