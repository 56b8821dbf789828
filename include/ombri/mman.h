/* Mapping memory into a task's address space. */
#ifndef OMBRI_MMAN_H
#define OMBRI_MMAN_H

#include <ombri/types.h>
#include <uapi/ombri/mman.h>

struct mm_struct;

#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2

__BEGIN_DECLS
long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		     unsigned long fd, unsigned long pgoff);
extern int sysctl_overcommit_memory;
/* Charges pages to the committed memory if the policy allows: 0, or -ENOMEM uncharged. */
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
void vm_unacct_memory(long pages);
__END_DECLS

#endif
