/* The ASID allocator: address spaces tagged in the TLB by generation-numbered ASIDs. */
#ifndef ARM64_MM_CONTEXT_H
#define ARM64_MM_CONTEXT_H

#include <ombri/atomic.h>
#include <ombri/cpumask.h>
#include <ombri/mm_struct.h>

__BEGIN_DECLS
extern u32 asid_bit_count;
extern atomic64_t asid_gen_counter;
extern struct cpumask asid_tlb_flush_mask;

int asid_allocator_init(void);
void verify_cpu_asid_bits(void);
void check_and_switch_context(struct mm_struct *mm, unsigned int cpu);
__END_DECLS

#endif
