/* The records of signals that the task, its group and the signal frames share: signal sets,
 * the kernel's siginfo, the queues of pending signals, dispositions and the signal being
 * delivered. */
#ifndef OMBRI_SIGNAL_TYPES_H
#define OMBRI_SIGNAL_TYPES_H

#include <ombri/list.h>
#include <ombri/types.h>
#include <uapi/ombri/signal.h>
#include <uapi/ombri/siginfo.h>

/* 64 signals, bit n - 1 for signal n: one word. */
#define _NSIG_BPW 64
#define _NSIG_WORDS (_NSIG / _NSIG_BPW)

typedef struct {
	unsigned long sig[_NSIG_WORDS];
} sigset_t;

/* The part of siginfo the kernel keeps: the header and the union (48 bytes). */
typedef struct kernel_siginfo {
	__SIGINFO;
} kernel_siginfo_t;

static_assert(sizeof(siginfo_t) == SI_MAX_SIZE, "user siginfo");
static_assert(sizeof(kernel_siginfo_t) == 48, "kernel siginfo");
static_assert(__builtin_offsetof(kernel_siginfo_t, _sifields) == 16, "siginfo union");

/* A queued signal: its information and the user charged for it. A POSIX timer owns the
 * entry it queues (SIGQUEUE_PREALLOC), which dequeueing does not free. */
#define SIGQUEUE_PREALLOC 1

struct user_struct;
struct sigqueue {
	struct list_head list;
	int flags;
	kernel_siginfo_t info;
	struct user_struct *user;
};

/* Signals waiting for a task (its own) or for any thread of its group (shared): the queued
 * entries in arrival order and the set of pending numbers. A standard signal is pending at
 * most once; a set bit may have no entry when the information was lost. */
struct sigpending {
	struct list_head list;
	sigset_t signal;
};

/* Kernel threads' own dispositions: take every signal, or only the kernel's. */
#define SIG_KTHREAD ((__sighandler_t)2)
#define SIG_KTHREAD_KERNEL ((__sighandler_t)3)

/* A disposition as the kernel keeps it. */
struct sigaction {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
	__sigrestore_t sa_restorer;
	sigset_t sa_mask;
};

struct k_sigaction {
	struct sigaction sa;
};

/* The signal get_signal chose for the frame code: its number, information and action. */
struct ksignal {
	struct k_sigaction ka;
	kernel_siginfo_t info;
	int sig;
};

#endif
