/* Switching the translation-table bases. */
#ifndef ASM_ARM64_MMU_CONTEXT_H
#define ASM_ARM64_MMU_CONTEXT_H

#include <ombri/types.h>

struct mm_struct;
struct task_struct;

__BEGIN_DECLS
/* The address-space half of a context switch to tsk, which runs in next (NULL: none of its
 * own); interrupts are off. */
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
/* The scheduler's name for the same, where interrupts are known to be off. */
static inline void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	switch_mm(prev, next, tsk);
}
/* tsk stops using mm but runs on in its tables (lazy TLB): what the task would install for
 * user access becomes the reserved table. */
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk);
/* TTBR0 to the identity map (for code that must run from physical addresses). */
void cpu_install_idmap(void);
/* TTBR0 back to the reserved empty table. */
void cpu_uninstall_idmap(void);
/* Installs a new kernel table base from the identity map. */
void cpu_replace_ttbr1(phys_addr_t pgd_phys);
void paging_init(void);
void set_swapper_pgd(u64 *pgdp, u64 value);
extern bool rodata_enabled;
extern bool rodata_full;
__END_DECLS

#endif
