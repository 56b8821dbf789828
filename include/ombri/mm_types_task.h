/* The memory manager's per-task records, small enough to live in the task itself. */
#ifndef OMBRI_MM_TYPES_TASK_H
#define OMBRI_MM_TYPES_TASK_H

#include <ombri/types.h>

struct vm_area_struct;

/* The four areas the task found last, one slot per 2 MiB region (address bits 21-22);
 * valid while seqnum equals the mm's vmacache_seqnum. */
#define VMACACHE_BITS 2
#define VMACACHE_SIZE (1U << VMACACHE_BITS)
#define VMACACHE_MASK (VMACACHE_SIZE - 1)

struct vmacache {
	u64 seqnum;
	struct vm_area_struct *vmas[VMACACHE_SIZE];
};

#endif
