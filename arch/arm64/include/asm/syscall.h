/* System-call dispatch: the handler convention of the tables and the dispatcher. */
#ifndef ASM_ARM64_SYSCALL_H
#define ASM_ARM64_SYSCALL_H

#include <asm/ptrace.h>
#include <ombri/types.h>

/* Every handler reads its arguments from the caller's frame. */
typedef long (*syscall_fn_t)(const struct pt_regs *regs);

#include <uapi/ombri/personality.h>

__BEGIN_DECLS
extern const syscall_fn_t sys_call_table[];
/* Same element type as the native table, so the dispatcher takes either through its table
   argument. The bound is not declared, so sizeof cannot give the number of entries here. */
extern const syscall_fn_t compat_sys_call_table[];

void el0_svc_entry(struct pt_regs *regs);
void el0_svc_compat_entry(struct pt_regs *regs);
/* scno is signed: a range check that compares it as an int against an upper limit alone would let
   a negative number index before the table. */
void el0_svc_dispatch(struct pt_regs *regs, int scno, const syscall_fn_t *table);
void syscall_invoke(struct pt_regs *regs, int scno, const syscall_fn_t *table);
/* Takes the number as well as a writable frame, so it does not match syscall_fn_t and cannot be a
   table entry itself. */
long syscall_ni_fallback(struct pt_regs *regs, int scno);
long compat_arm_private_call(struct pt_regs *regs, int scno);

long sys_ni_syscall(const struct pt_regs *regs);
long __arm64_sys_mmap(const struct pt_regs *regs);
long __arm64_sys_personality(const struct pt_regs *regs);
/* Process creation, exit and wait (sys_process.cpp). */
long __arm64_sys_clone(const struct pt_regs *regs);
long __arm64_sys_clone3(const struct pt_regs *regs);
long __arm64_sys_set_tid_address(const struct pt_regs *regs);
long __arm64_sys_unshare(const struct pt_regs *regs);
long __arm64_sys_setns(const struct pt_regs *regs);
long __arm64_sys_exit(const struct pt_regs *regs);
long __arm64_sys_exit_group(const struct pt_regs *regs);
long __arm64_sys_wait4(const struct pt_regs *regs);
long __arm64_sys_waitid(const struct pt_regs *regs);
/* The compat handlers share the native handlers' signature, so the compiler cannot catch one
   placed in the wrong table. */
long __arm64_compat_sys_fork(const struct pt_regs *regs);
long __arm64_compat_sys_vfork(const struct pt_regs *regs);
long __arm64_compat_sys_clone(const struct pt_regs *regs);
long __arm64_compat_sys_clone3(const struct pt_regs *regs);
long __arm64_compat_sys_set_tid_address(const struct pt_regs *regs);
long __arm64_compat_sys_unshare(const struct pt_regs *regs);
long __arm64_compat_sys_setns(const struct pt_regs *regs);
long __arm64_compat_sys_exit(const struct pt_regs *regs);
long __arm64_compat_sys_exit_group(const struct pt_regs *regs);

/* System-call work around the handler: tracing, seccomp and audit. */
int syscall_trace_enter(struct pt_regs *regs);
void syscall_trace_exit(struct pt_regs *regs);
__END_DECLS

#endif
