// The calls of features this build leaves out. Their numbers stay taken, so each points at
// a stub of its own that answers -ENOSYS without looking at its arguments; a feature added
// later replaces exactly its own stubs. Calls whose 32-bit argument layout differs have a
// separate 32-bit stub.
#include <asm/ptrace.h>
#include <ombri/errno.h>

#define COND_SYSCALL(name)                                                                     \
	extern "C" long __arm64_sys_##name(const struct pt_regs *);                            \
	long __arm64_sys_##name(const struct pt_regs *) { return -ENOSYS; }
#define COND_SYSCALL_COMPAT(name)                                                              \
	extern "C" long __arm64_compat_sys_##name(const struct pt_regs *);                     \
	long __arm64_compat_sys_##name(const struct pt_regs *) { return -ENOSYS; }

// Process accounting.
COND_SYSCALL(acct)
// Loading another kernel.
COND_SYSCALL(kexec_load)
COND_SYSCALL_COMPAT(kexec_load)
COND_SYSCALL(kexec_file_load)
// POSIX message queues.
COND_SYSCALL(mq_open)
COND_SYSCALL_COMPAT(mq_open)
COND_SYSCALL(mq_unlink)
COND_SYSCALL(mq_timedsend)
COND_SYSCALL(mq_timedsend_time32)
COND_SYSCALL(mq_timedreceive)
COND_SYSCALL(mq_timedreceive_time32)
COND_SYSCALL(mq_notify)
COND_SYSCALL_COMPAT(mq_notify)
COND_SYSCALL(mq_getsetattr)
COND_SYSCALL_COMPAT(mq_getsetattr)
// System V messages, semaphores and shared memory.
COND_SYSCALL(msgget)
COND_SYSCALL(msgctl)
COND_SYSCALL_COMPAT(old_msgctl)
COND_SYSCALL(msgrcv)
COND_SYSCALL_COMPAT(msgrcv)
COND_SYSCALL(msgsnd)
COND_SYSCALL_COMPAT(msgsnd)
COND_SYSCALL(semget)
COND_SYSCALL(semctl)
COND_SYSCALL_COMPAT(old_semctl)
COND_SYSCALL(semtimedop)
COND_SYSCALL(semtimedop_time32)
COND_SYSCALL(semop)
COND_SYSCALL(shmget)
COND_SYSCALL(shmctl)
COND_SYSCALL_COMPAT(old_shmctl)
COND_SYSCALL(shmat)
COND_SYSCALL_COMPAT(shmat)
COND_SYSCALL(shmdt)
// NUMA memory policy and page migration.
COND_SYSCALL(mbind)
COND_SYSCALL_COMPAT(mbind)
COND_SYSCALL(get_mempolicy)
COND_SYSCALL_COMPAT(get_mempolicy)
COND_SYSCALL(set_mempolicy)
COND_SYSCALL_COMPAT(set_mempolicy)
COND_SYSCALL(migrate_pages)
COND_SYSCALL_COMPAT(migrate_pages)
COND_SYSCALL(move_pages)
COND_SYSCALL_COMPAT(move_pages)
// fanotify.
COND_SYSCALL(fanotify_init)
COND_SYSCALL(fanotify_mark)
COND_SYSCALL_COMPAT(fanotify_mark)
// File handles.
COND_SYSCALL(name_to_handle_at)
COND_SYSCALL(open_by_handle_at)
COND_SYSCALL_COMPAT(open_by_handle_at)
// Comparing processes' resources.
COND_SYSCALL(kcmp)
// Page faults handled in user space.
COND_SYSCALL(userfaultfd)
// Memory protection keys.
COND_SYSCALL(pkey_mprotect)
COND_SYSCALL(pkey_alloc)
COND_SYSCALL(pkey_free)
// Restartable sequences.
COND_SYSCALL(rseq)
// Legacy calls of the 32-bit table only.
COND_SYSCALL(pciconfig_iobase)
COND_SYSCALL(uselib)
COND_SYSCALL(sysfs)
