// The host port's translation-table base registers: a record per CPU of what was installed.
#include <asm/asid.h>

u64 host_cpu_mmfr0[NR_CPUS];
unsigned long host_local_tlb_flushes[NR_CPUS];
struct mm_struct *host_ttbr0_mm[NR_CPUS];

void cpu_switch_mm(struct mm_struct *mm) { host_ttbr0_mm[raw_smp_processor_id()] = mm; }
void cpu_set_reserved_ttbr0(void) { host_ttbr0_mm[raw_smp_processor_id()] = nullptr; }
