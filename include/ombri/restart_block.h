/* How an interrupted system call is carried on: the task's restart block names the function
 * restart_syscall runs, and the sleeps keep what it needs there. */
#ifndef OMBRI_RESTART_BLOCK_H
#define OMBRI_RESTART_BLOCK_H

#include <ombri/types.h>

#ifndef __user
#define __user
#endif

/* How an interrupted sleep hands its remaining time back to user space: the kind recorded
 * when the sleep's caller wants the rest copied out. */
enum timespec_type {
	TT_NONE = 0,
	TT_NATIVE = 1,
	TT_COMPAT = 2,
};

struct restart_block {
	long (*fn)(struct restart_block *);
	union {
		struct {
			u32 __user *uaddr;
			u32 val;
			u32 flags;
			u32 bitset;
			u64 time;
			u32 __user *uaddr2;
		} futex;
		struct {
			int clockid;
			enum timespec_type type;
			void __user *rmtp;
			u64 expires;
		} nanosleep;
		struct {
			void __user *ufds;
			int nfds;
			int has_timeout;
			unsigned long tv_sec;
			unsigned long tv_nsec;
		} poll;
	};
};

__BEGIN_DECLS
/* The default: a call interrupted without a way to carry on returns -EINTR. */
long do_no_restart_syscall(struct restart_block *parm);
__END_DECLS

#endif
