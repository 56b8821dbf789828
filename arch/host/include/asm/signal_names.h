/* The host build's signal names. Test files include the host's C library (through
 * GoogleTest) before the kernel's headers, and the library has its own signal records,
 * set operations and field macros under the kernel's names. The kernel's records and
 * functions get a prefix here, and the library's macros give way to the kernel's, so a
 * file that includes a kernel signal header sees only the kernel's. */
#ifndef OMBRI_HOST_SIGNAL_NAMES_H
#define OMBRI_HOST_SIGNAL_NAMES_H

/* A hosted compilation (a test, the host port) takes the library's signal headers first,
 * under their own names, so that a later include of them (through <sys/time.h>, say) finds
 * them done. */
#if __STDC_HOSTED__
#include <signal.h>
#include <sys/select.h>
#include <sys/time.h>
#endif

#define sigset_t ombri_sigset_t
#define siginfo_t ombri_siginfo_t
#define siginfo ombri_siginfo
#define sigval ombri_sigval
#define sigval_t ombri_sigval_t
#define stack_t ombri_stack_t
#define sigaltstack ombri_sigaltstack
#define sigaction ombri_sigaction
#define sigqueue ombri_sigqueue
#define sigprocmask ombri_sigprocmask
#define sigemptyset ombri_sigemptyset
#define sigfillset ombri_sigfillset
#define sigaddset ombri_sigaddset
#define sigdelset ombri_sigdelset
#define sigismember ombri_sigismember
#define sigisemptyset ombri_sigisemptyset
#define sigorsets ombri_sigorsets
#define sigandsets ombri_sigandsets
#define signandsets ombri_signandsets
#define sigaddsetmask ombri_sigaddsetmask
#define sigdelsetmask ombri_sigdelsetmask
#define siginitset ombri_siginitset
#define siginitsetinv ombri_siginitsetinv
#undef sigmask
#define sigpending ombri_sigpending
#define sigsuspend ombri_sigsuspend
#define sigevent ombri_sigevent
#define sigevent_t ombri_sigevent_t

#undef sa_handler
#undef sa_sigaction
#undef si_pid
#undef si_uid
#undef si_timerid
#undef si_overrun
#undef si_status
#undef si_utime
#undef si_stime
#undef si_value
#undef si_int
#undef si_ptr
#undef si_addr
#undef si_addr_lsb
#undef si_lower
#undef si_upper
#undef si_pkey
#undef si_band
#undef si_fd
#undef si_call_addr
#undef si_syscall
#undef si_arch
#undef SIGRTMIN
#undef SIGRTMAX
#undef SIG_DFL
#undef SIG_IGN
#undef SIG_ERR
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_NODEFER
#undef SA_RESETHAND
#undef SA_INTERRUPT
#undef SA_NOMASK
#undef SA_ONESHOT
#undef SA_STACK
#undef SA_RESTORER
#undef SS_ONSTACK
#undef SS_DISABLE
#undef SS_AUTODISARM
#undef SS_FLAG_BITS
#undef MINSIGSTKSZ
#undef SIGSTKSZ
#undef _NSIG
#undef SIGIOT
#undef SIGIO
#undef SIGPOLL
#undef SIGUNUSED
#undef SIGCLD
#undef SI_USER
#undef SI_KERNEL
#undef SI_QUEUE
#undef SI_TIMER
#undef SI_MESGQ
#undef SI_ASYNCIO
#undef SI_SIGIO
#undef SI_TKILL
#undef SI_DETHREAD
#undef SI_ASYNCNL
#undef ILL_ILLOPC
#undef ILL_ILLOPN
#undef ILL_ILLADR
#undef ILL_ILLTRP
#undef ILL_PRVOPC
#undef ILL_PRVREG
#undef ILL_COPROC
#undef ILL_BADSTK
#undef ILL_BADIADDR
#undef NSIGILL
#undef FPE_INTDIV
#undef FPE_INTOVF
#undef FPE_FLTDIV
#undef FPE_FLTOVF
#undef FPE_FLTUND
#undef FPE_FLTRES
#undef FPE_FLTINV
#undef FPE_FLTSUB
#undef FPE_FLTUNK
#undef FPE_CONDTRAP
#undef NSIGFPE
#undef SEGV_MAPERR
#undef SEGV_ACCERR
#undef SEGV_BNDERR
#undef SEGV_PKUERR
#undef NSIGSEGV
#undef BUS_ADRALN
#undef BUS_ADRERR
#undef BUS_OBJERR
#undef BUS_MCEERR_AR
#undef BUS_MCEERR_AO
#undef NSIGBUS
#undef TRAP_BRKPT
#undef TRAP_TRACE
#undef TRAP_BRANCH
#undef TRAP_HWBKPT
#undef TRAP_UNK
#undef NSIGTRAP
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_DUMPED
#undef CLD_TRAPPED
#undef CLD_STOPPED
#undef CLD_CONTINUED
#undef NSIGCHLD
#undef POLL_IN
#undef POLL_OUT
#undef POLL_MSG
#undef POLL_ERR
#undef POLL_PRI
#undef POLL_HUP
#undef NSIGPOLL
#undef SYS_SECCOMP
#undef NSIGSYS
#undef SIGEV_SIGNAL
#undef SIGEV_NONE
#undef SIGEV_THREAD
#undef SIGEV_THREAD_ID
#undef sigev_notify_thread_id
#undef SIGEV_MAX_SIZE
#undef SIGEV_PAD_SIZE

#endif
