/* Process tracing: the access rule that reading, writing or advising another's memory is
 * held to, the tracer-tracee links, the tracee's stops, and the requests of the ptrace call. */
#ifndef OMBRI_PTRACE_H
#define OMBRI_PTRACE_H

#include <ombri/types.h>
#include <uapi/ombri/ptrace.h>

struct task_struct;
struct cred;
struct pid;
struct kernel_siginfo;

#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04
#define PTRACE_MODE_FSCREDS 0x08
#define PTRACE_MODE_REALCREDS 0x10
#define PTRACE_MODE_READ_FSCREDS (PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_READ_REALCREDS (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)
#define PTRACE_MODE_ATTACH_FSCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_ATTACH_REALCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)

/* task_struct.ptrace */
#define PT_PTRACED 0x00000001
#define PT_SEIZED 0x00010000
#define PT_OPT_FLAG_SHIFT 3
#define PT_EVENT_FLAG(event) (1U << (PT_OPT_FLAG_SHIFT + (event)))
#define PT_TRACESYSGOOD PT_EVENT_FLAG(0)
#define PT_TRACE_EXEC PT_EVENT_FLAG(PTRACE_EVENT_EXEC)
#define PT_EXITKILL (PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT)
#define PT_SUSPEND_SECCOMP (PTRACE_O_SUSPEND_SECCOMP << PT_OPT_FLAG_SHIFT)

__BEGIN_DECLS
/* Whether the caller may act on task as mode says (exactly one of FSCREDS and REALCREDS). */
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
int ptrace_may_access_locked(struct task_struct *task, unsigned int mode);

/* Under tasklist_lock (write). */
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent, const struct cred *ptracer_cred);
void __ptrace_unlink(struct task_struct *child);
void exit_ptrace(struct task_struct *tracer, struct list_head *dead);
void ptrace_init_task(struct task_struct *child, bool ptrace);

/* The tracee's side: an event or system-call stop (exit_code is SIGTRAP | event << 8 or
 * the system-call trap), and the report of a dequeued signal, which returns the signal to
 * deliver (0 for none). */
void ptrace_notify(int exit_code);
void ptrace_event(int event, unsigned long message);
/* An event whose message is a task's pid as the tracer's namespace numbers it (a new child,
 * a finished vfork): 0 when the tracer cannot see it. */
void ptrace_event_pid(int event, struct pid *pid);
/* Whether the caller's tracer asked for event. */
bool ptrace_event_enabled(struct task_struct *task, int event);
int ptrace_report_signal(int signr, struct kernel_siginfo *info);

int ptrace_access_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
long compat_ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data);

/* The architecture's half. */
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
long compat_arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
void ptrace_disable(struct task_struct *child);
/* Register set `type` (a note type) of the view the caller sees child through: read (or
 * write) up to *len bytes at kbuf, *len becoming what was transferred. */
int ptrace_regset_get(struct task_struct *child, unsigned int type, void *kbuf, size_t *len);
int ptrace_regset_set(struct task_struct *child, unsigned int type, const void *kbuf, size_t len);
/* Bytes of that set: as it reads now, or (write) the most a write takes; -EINVAL when the
 * view has no such set or the system lacks it. */
long ptrace_regset_size(struct task_struct *child, unsigned int type, bool write);
/* What PTRACE_GET_SYSCALL_INFO reports of the architecture: its audit number, the pc, the
 * stack pointer, the call's number and arguments, and its return value. */
void ptrace_syscall_regs(struct task_struct *child, struct ptrace_syscall_info *info);

__END_DECLS

#endif
