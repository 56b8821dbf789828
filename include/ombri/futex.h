/* Futexes as the rest of the kernel sees them: the key that names a user word, the per-task
 * set-up at fork, the clean-up at exit and exec, and the system call's dispatcher. */
#ifndef OMBRI_FUTEX_H
#define OMBRI_FUTEX_H

#include <ombri/ktime.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/sched.h>
#include <ombri/types.h>
#include <uapi/ombri/futex.h>

#ifndef __user
#define __user
#endif

struct mm_struct;

/* Key kinds, in the low bits of `offset` above the 12 bits of the word's page offset. */
#define FUT_OFF_INODE 1    /* a file page: i_seq and pgoff name it */
#define FUT_OFF_MMSHARED 2 /* a shared operation on an anonymous page: holds an mm_count reference */

/* Names one futex word across processes (shared keys) or within one address space. */
union futex_key {
	struct {
		u64 i_seq;
		unsigned long pgoff;
		unsigned int offset;
	} shared;
	struct {
		union {
			struct mm_struct *mm;
			u64 __tmp;
		};
		unsigned long address;
		unsigned int offset;
	} private_;
	struct {
		u64 ptr;
		unsigned long word;
		unsigned int offset;
	} both;
};
static_assert(sizeof(union futex_key) == 24);

#define FUTEX_KEY_INIT {.both = {.ptr = 0ULL, .word = 0, .offset = 0}}

enum {
	FUTEX_STATE_OK = 0,
	FUTEX_STATE_EXITING = 1,
	FUTEX_STATE_DEAD = 2,
};

/* A new task registers no robust list, owns no PI state and is not exiting. */
static inline void futex_init_task(struct task_struct *tsk)
{
	tsk->robust_list = nullptr;
	tsk->compat_robust_list = 0;
	INIT_LIST_HEAD(&tsk->pi_state_list);
	tsk->pi_state_cache = nullptr;
	tsk->futex_state = FUTEX_STATE_OK;
	mutex_init(&tsk->futex_exit_mutex);
}

__BEGIN_DECLS
/* The number of hash buckets (a power of two), set at boot. */
extern unsigned long futex_hashsize;
/* Whether faults on the user compare-and-exchange are caught; without it PI and robust
 * futexes are not offered. */
extern int futex_cmpxchg_enabled;

/* The system call's work once the arguments are decoded: timeout is an absolute time in
 * nanoseconds, or null. */
long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3);
/* The robust-list and PI clean-up of a thread that exits or executes a new program. */
void futex_exit_release(struct task_struct *tsk);
void futex_exec_release(struct task_struct *tsk);
/* For a task that faults during its own exit clean-up. */
void futex_exit_recursive(struct task_struct *tsk);
__END_DECLS

#endif
