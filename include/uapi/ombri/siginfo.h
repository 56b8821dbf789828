/* The signal information record user space sees (128 bytes): signo, errno, code and a union
 * whose meaning the layout of (signal, code) chooses. The kernel keeps only its first 48
 * bytes (kernel_siginfo, <ombri/signal_types.h>). */
#ifndef _UAPI_OMBRI_SIGINFO_H
#define _UAPI_OMBRI_SIGINFO_H

#include <uapi/ombri/types.h>

#ifdef OMBRI_HOST
#include <asm/signal_names.h>
#endif
#ifndef __user
#define __user
#endif

typedef union sigval {
	int sival_int;
	void __user *sival_ptr;
} sigval_t;

#define SI_MAX_SIZE 128

/* The union's members, one per layout. The record is padded to 8 bytes after the header
 * (signo, errno, code), so the union starts at 16. */
union __sifields {
	/* Sent by a task: who sent it. */
	struct {
		int _pid;
		unsigned int _uid;
	} _kill;
	/* A POSIX timer's expiry: the timer, how many expiries were missed, its value. */
	struct {
		int _tid;
		int _overrun;
		sigval_t _sigval;
		int _sys_private;
	} _timer;
	/* Queued with a value. */
	struct {
		int _pid;
		unsigned int _uid;
		sigval_t _sigval;
	} _rt;
	/* A child's change of state. */
	struct {
		int _pid;
		unsigned int _uid;
		int _status;
		long _utime;
		long _stime;
	} _sigchld;
	/* A fault: the address, and what the code adds to it. */
	struct {
		void __user *_addr;
		union {
			/* Memory errors: the address's least significant bit. */
			short _addr_lsb;
			/* Bounds errors. */
			struct {
				char _dummy_bnd[sizeof(void *) < sizeof(short) ? sizeof(short) : sizeof(void *)];
				void __user *_lower;
				void __user *_upper;
			} _addr_bnd;
			/* Protection-key errors. */
			struct {
				char _dummy_pkey[sizeof(void *) < sizeof(short) ? sizeof(short) : sizeof(void *)];
				__u32 _pkey;
			} _addr_pkey;
		};
	} _sigfault;
	/* Descriptor readiness. */
	struct {
		long _band;
		int _fd;
	} _sigpoll;
	/* A trapped system call. */
	struct {
		void __user *_call_addr;
		int _syscall;
		unsigned int _arch;
	} _sigsys;
};

/* Also the kernel's record, without the padding. */
#define __SIGINFO \
	struct { \
		int si_signo; \
		int si_errno; \
		int si_code; \
		union __sifields _sifields; \
	}

typedef struct siginfo {
	union {
		__SIGINFO;
		int _si_pad[SI_MAX_SIZE / sizeof(int)];
	};
} siginfo_t;

#define si_pid _sifields._kill._pid
#define si_uid _sifields._kill._uid
#define si_tid _sifields._timer._tid
#define si_overrun _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_status _sifields._sigchld._status
#define si_utime _sifields._sigchld._utime
#define si_stime _sifields._sigchld._stime
#define si_value _sifields._rt._sigval
#define si_int _sifields._rt._sigval.sival_int
#define si_ptr _sifields._rt._sigval.sival_ptr
#define si_addr _sifields._sigfault._addr
#define si_addr_lsb _sifields._sigfault._addr_lsb
#define si_lower _sifields._sigfault._addr_bnd._lower
#define si_upper _sifields._sigfault._addr_bnd._upper
#define si_pkey _sifields._sigfault._addr_pkey._pkey
#define si_band _sifields._sigpoll._band
#define si_fd _sifields._sigpoll._fd
#define si_call_addr _sifields._sigsys._call_addr
#define si_syscall _sifields._sigsys._syscall
#define si_arch _sifields._sigsys._arch

/* si_code values: positive ones are the kernel's, negative ones user space's. */
#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE -1
#define SI_TIMER -2
#define SI_MESGQ -3
#define SI_ASYNCIO -4
#define SI_SIGIO -5
#define SI_TKILL -6
#define SI_DETHREAD -7
#define SI_ASYNCNL -60


/* SIGILL */
#define ILL_ILLOPC 1
#define ILL_ILLOPN 2
#define ILL_ILLADR 3
#define ILL_ILLTRP 4
#define ILL_PRVOPC 5
#define ILL_PRVREG 6
#define ILL_COPROC 7
#define ILL_BADSTK 8
#define ILL_BADIADDR 9
#define NSIGILL 11

/* SIGFPE */
#define FPE_INTDIV 1
#define FPE_INTOVF 2
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#define FPE_FLTSUB 8
#define FPE_FLTUNK 14
#define FPE_CONDTRAP 15
#define NSIGFPE 15

/* SIGSEGV */
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define SEGV_BNDERR 3
#define SEGV_PKUERR 4
#define NSIGSEGV 9

/* SIGBUS */
#define BUS_ADRALN 1
#define BUS_ADRERR 2
#define BUS_OBJERR 3
#define BUS_MCEERR_AR 4
#define BUS_MCEERR_AO 5
#define NSIGBUS 5

/* SIGTRAP */
#define TRAP_BRKPT 1
#define TRAP_TRACE 2
#define TRAP_BRANCH 3
#define TRAP_HWBKPT 4
#define TRAP_UNK 5
#define NSIGTRAP 5

/* SIGCHLD */
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6
#define NSIGCHLD 6

/* SIGPOLL */
#define POLL_IN 1
#define POLL_OUT 2
#define POLL_MSG 3
#define POLL_ERR 4
#define POLL_PRI 5
#define POLL_HUP 6
#define NSIGPOLL 6

/* SIGSYS */
#define SYS_SECCOMP 1
#define NSIGSYS 1

/* How a timer or a message queue tells of an event. */
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4

/* What a timer does at expiry: the notification kind, the signal and its value, and for
 * SIGEV_THREAD_ID the thread to signal. 64 bytes in every ABI. */
#define SIGEV_MAX_SIZE 64
#define SIGEV_PAD_SIZE ((SIGEV_MAX_SIZE - 16) / sizeof(int))
typedef struct sigevent {
	sigval_t sigev_value;
	int sigev_signo;
	int sigev_notify;
	union {
		int _pad[SIGEV_PAD_SIZE];
		int _tid;
		struct {
			void (*_function)(sigval_t);
			void *_attribute;
		} _sigev_thread;
	} _sigev_un;
} sigevent_t;
#define sigev_notify_thread_id _sigev_un._tid
#ifdef __cplusplus
static_assert(sizeof(struct sigevent) == SIGEV_MAX_SIZE, "a sigevent is 64 bytes");
#endif

#endif
