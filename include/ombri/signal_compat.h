/* The 32-bit signal records: the two-word set, siginfo with 32-bit pointers and longs (its
 * union at offset 12), the alternate stack and the dispositions of both sigaction calls. */
#ifndef OMBRI_SIGNAL_COMPAT_H
#define OMBRI_SIGNAL_COMPAT_H

#include <ombri/signal_types.h>
#include <ombri/types.h>

#define _COMPAT_NSIG 64
#define _COMPAT_NSIG_BPW 32
#define _COMPAT_NSIG_WORDS (_COMPAT_NSIG / _COMPAT_NSIG_BPW)

/* The 32-bit minimum for an alternate stack. */
#define COMPAT_MINSIGSTKSZ 2048

typedef u32 compat_size_t;
typedef s32 compat_pid_t;
typedef u32 compat_sigset_word;
typedef struct {
	compat_sigset_word sig[_COMPAT_NSIG_WORDS];
} compat_sigset_t;

/* The old calls' one-word set: signals 1 to 32. */
typedef u32 compat_old_sigset_t;

typedef union compat_sigval {
	s32 sival_int;
	u32 sival_ptr;
} compat_sigval_t;

#define SI_MAX_SIZE32 128

typedef struct compat_siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		int _pad[SI_MAX_SIZE32 / sizeof(int) - 3];
		struct {
			s32 _pid;
			u32 _uid;
		} _kill;
		struct {
			s32 _tid;
			int _overrun;
			compat_sigval_t _sigval;
		} _timer;
		struct {
			s32 _pid;
			u32 _uid;
			compat_sigval_t _sigval;
		} _rt;
		struct {
			s32 _pid;
			u32 _uid;
			int _status;
			s32 _utime;
			s32 _stime;
		} _sigchld;
		struct {
			u32 _addr;
			union {
				short _addr_lsb;
				struct {
					u32 _dummy_bnd;
					u32 _lower;
					u32 _upper;
				} _addr_bnd;
				struct {
					u32 _dummy_pkey;
					u32 _pkey;
				} _addr_pkey;
			};
		} _sigfault;
		struct {
			s32 _band;
			int _fd;
		} _sigpoll;
		struct {
			u32 _call_addr;
			int _syscall;
			unsigned int _arch;
		} _sigsys;
	} _sifields;
} compat_siginfo_t;

static_assert(sizeof(compat_siginfo_t) == 128, "32-bit siginfo");
static_assert(__builtin_offsetof(compat_siginfo_t, _sifields) == 12, "32-bit siginfo union");

typedef struct compat_sigaltstack {
	u32 ss_sp;
	int ss_flags;
	u32 ss_size;
} compat_stack_t;

/* rt_sigaction's record for 32-bit callers. */
struct compat_sigaction {
	u32 sa_handler;
	u32 sa_flags;
	u32 sa_restorer;
	compat_sigset_t sa_mask;
};

/* The old sigaction's record: a one-word mask before the flags. */
struct compat_old_sigaction {
	u32 sa_handler;
	compat_old_sigset_t sa_mask;
	u32 sa_flags;
	u32 sa_restorer;
};

static inline void sigset_from_compat(sigset_t *set, const compat_sigset_t *compat)
{
	set->sig[0] = compat->sig[0] | ((unsigned long)compat->sig[1] << 32);
}

static inline void sigset_to_compat(compat_sigset_t *compat, const sigset_t *set)
{
	compat->sig[0] = (u32)set->sig[0];
	compat->sig[1] = (u32)(set->sig[0] >> 32);
}

__BEGIN_DECLS
/* The 32-bit user layout of a signal's information, into a kernel buffer. */
void copy_siginfo_to_external32(compat_siginfo_t *to, const kernel_siginfo_t *from);
int get_compat_sigset(sigset_t *set, const compat_sigset_t __user *compat);
int put_compat_sigset(compat_sigset_t __user *compat, const sigset_t *set, unsigned int size);
__END_DECLS

#endif
