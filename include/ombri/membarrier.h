/* Memory barriers on the CPUs that run threads of interest, for user space's slow paths:
 * the per-address-space registrations and the run queues' copies of them. */
#ifndef OMBRI_MEMBARRIER_H
#define OMBRI_MEMBARRIER_H

#include <ombri/types.h>

#define MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY		0x1
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED			0x2
#define MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY		0x4
#define MEMBARRIER_STATE_GLOBAL_EXPEDITED			0x8
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY	0x10
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE		0x20

struct mm_struct;

__BEGIN_DECLS
long sys_membarrier(int cmd, unsigned int flags);
/* At exec: the new address space starts without registrations. */
void membarrier_exec_mmap(struct mm_struct *mm);
__END_DECLS

#endif
