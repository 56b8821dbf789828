/* Mapping memory into a task's address space, and the overcommit policy every private
 * writable mapping is checked against. */
#ifndef OMBRI_MMAN_H
#define OMBRI_MMAN_H

#include <ombri/percpu_counter.h>
#include <ombri/types.h>
#include <uapi/ombri/mman.h>

struct ctl_table;
struct mm_struct;

/* "overcommit_memory": heuristic, always allow, strict accounting. */
#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2

__BEGIN_DECLS
long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		     unsigned long fd, unsigned long pgoff);

/* The overcommit settings (the vm sysctls of the same names); the reserves are computed
 * from free memory at start-up (init_user_reserve, init_admin_reserve). */
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;          /* percent of RAM in the strict limit */
extern unsigned long sysctl_overcommit_kbytes;  /* replaces the ratio when non-zero */
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern int sysctl_legacy_va_layout;
/* Their rows, for the vm directory. */
extern struct ctl_table vm_overcommit_table[];

/* Committed pages, and the per-CPU batch its updates fold in. */
extern struct percpu_counter vm_committed_as;
extern s32 vm_committed_as_batch;

unsigned long vm_commit_limit(void);
unsigned long vm_memory_committed(void);
/* Charges pages to the committed count if the policy admits them: 0, or -ENOMEM with
 * nothing charged. */
int __must_check __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
/* Writing one of the two limits clears the other. */
int overcommit_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int overcommit_kbytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int init_user_reserve(void);
int init_admin_reserve(void);

/* The randomisation level (2 full, 0 none) and the gap kept below a growing stack, in
 * bytes; the boot options "norandmaps" and "stack_guard_gap=" (pages) set them. */
extern int randomize_va_space;
extern unsigned long stack_guard_gap;

/* Start-up: the committed counter (a failure stops the boot) and its batch. */
void mmap_init(void);
void mm_compute_batch(void);
__END_DECLS

static inline void vm_acct_memory(long pages)
{
	percpu_counter_add_batch(&vm_committed_as, pages, vm_committed_as_batch);
}
static inline void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }

#endif
