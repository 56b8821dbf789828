/* Page-fault results and the out-of-memory path a fault hands its failure to. */
#ifndef OMBRI_OOM_H
#define OMBRI_OOM_H

#include <ombri/types.h>

typedef unsigned int vm_fault_t;

#define VM_FAULT_OOM 0x000001
#define VM_FAULT_SIGBUS 0x000002
#define VM_FAULT_MAJOR 0x000004
#define VM_FAULT_HWPOISON 0x000010
#define VM_FAULT_HWPOISON_LARGE 0x000020
#define VM_FAULT_SIGSEGV 0x000040
#define VM_FAULT_RETRY 0x000400
#define VM_FAULT_FALLBACK 0x000800
/* Architecture-local results: no mapping, or a mapping without the permission. */
#define VM_FAULT_BADMAP 0x010000
#define VM_FAULT_BADACCESS 0x020000
#define VM_FAULT_ERROR 0x030873

__BEGIN_DECLS
/* A fault could not get memory: reclaim or kill so that the retried access can succeed. */
void pagefault_out_of_memory(void);
struct task_struct;
struct mm_struct;
struct notifier_block;
struct ctl_table;
/* The low-memory killer's hooks in the kill path: the panic when the foreground application
 * is killed (off unless oom_kill.panic_on_adj_zero is set), and the reclaim of a victim's
 * memory before it runs again. */
extern int panic_on_adj_zero;
void check_panic_on_foreground_kill(struct task_struct *victim);
void add_to_oom_reaper(struct task_struct *task);

extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
extern int sysctl_reap_mem_on_sigkill;
/* The vm rows of the killer: "panic_on_oom", "oom_kill_allocating_task", "oom_dump_tasks",
 * "reap_mem_on_sigkill". */
extern struct ctl_table oom_vm_table[];
extern bool oom_killer_off;
extern unsigned long oom_panic_deadline;
/* A score against totalpages, or LONG_MIN for a task that must not be killed. */
long oom_badness(struct task_struct *p, unsigned long totalpages);
/* A thread of p's group that still has an address space, task-locked; or null. */
struct task_struct *find_lock_task_mm(struct task_struct *p);
bool __oom_reap_task_mm(struct mm_struct *mm);
void exit_oom_victim(void);
bool oom_killer_disable(long timeout);
void oom_killer_enable(void);
int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);
int oom_reaper_setup(void);

/* Memory reports: drivers holding memory outside the counters add theirs to every one. */
int show_mem_notifier_register(struct notifier_block *nb);
int show_mem_notifier_unregister(struct notifier_block *nb);
void show_mem_call_notifiers(void);
/* Allocations may not start I/O while storage sleeps. */
void pm_restrict_gfp_mask(void);
void pm_restore_gfp_mask(void);
bool pm_suspended_storage(void);
__END_DECLS

#endif
