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
/* The low-memory killer's hooks in the kill path: the panic when the foreground application
 * is killed (off unless set), and the reclaim of a victim's memory before it runs again. */
extern int sysctl_panic_on_foreground_kill;
void oom_fg_kill_check(struct task_struct *victim);
void add_to_oom_reaper(struct task_struct *task);
__END_DECLS

#endif
