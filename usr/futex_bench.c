/* The loops of the futex benchmark: mode = (n << 4) | kind. Kind 1 makes n FUTEX_WAKE calls
 * on a word nobody waits on; kind 2 n empty calls (getppid); kind 3 n round trips of a
 * FUTEX_WAIT/FUTEX_WAKE ping-pong with a second thread, both on CPU 0. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_FUTEX 98
#define NR_SCHED_SETAFFINITY 122
#define NR_GETPPID 173
#define NR_MMAP 222
#define NR_WAIT4 260
#else
#define NR_FUTEX 240
#define NR_SCHED_SETAFFINITY 241
#define NR_GETPPID 64
#define NR_MMAP 192
#define NR_WAIT4 114
#endif
#define FUTEX_WAIT_PRIVATE 128
#define FUTEX_WAKE_PRIVATE 129
#define CLONE_VM 0x100
#define SIGCHLD 17

struct pingpong {
	u32 word; /* 1: the child's turn, 0: the parent's */
	unsigned long n;
};

static long futex(u32 *w, long op, long val) { return user_syscall6(NR_FUTEX, (long)w, op, val, 0, 0, 0); }

static void ponger(long arg)
{
	struct pingpong *pp = (struct pingpong *)arg;
	for (unsigned long i = 0; i < pp->n; i++) {
		while (__atomic_load_n(&pp->word, __ATOMIC_ACQUIRE) != 1)
			futex(&pp->word, FUTEX_WAIT_PRIVATE, 0);
		__atomic_store_n(&pp->word, 0, __ATOMIC_RELEASE);
		futex(&pp->word, FUTEX_WAKE_PRIVATE, 1);
	}
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	unsigned long kind = mode & 0xf, n = mode >> 4;
	char *buf = (char *)user_syscall6(NR_MMAP, 0, 2 * 4096, 3, 0x22, -1, 0);
	if ((unsigned long)buf > -4096UL)
		return 1;
	u32 *word = (u32 *)buf;
	long failures = 0;
	if (kind == 1) {
		for (unsigned long i = 0; i < n; i++)
			failures += futex(word, FUTEX_WAKE_PRIVATE, 1) != 0;
	} else if (kind == 2) {
		for (unsigned long i = 0; i < n; i++)
			failures += user_syscall(NR_GETPPID, 0, 0, 0) <= 0;
	} else if (kind == 3) {
		unsigned long cpu0[2] = {1, 0};
		failures += user_syscall(NR_SCHED_SETAFFINITY, 0, sizeof(cpu0), (long)cpu0) != 0;
		struct pingpong *pp = (struct pingpong *)buf;
		pp->word = 0;
		pp->n = n;
		long pid = user_spawn(CLONE_VM | SIGCHLD, (unsigned long)(buf + 2 * 4096), ponger, (long)pp);
		for (unsigned long i = 0; i < n; i++) {
			__atomic_store_n(&pp->word, 1, __ATOMIC_RELEASE);
			futex(&pp->word, FUTEX_WAKE_PRIVATE, 1);
			while (__atomic_load_n(&pp->word, __ATOMIC_ACQUIRE) != 0)
				futex(&pp->word, FUTEX_WAIT_PRIVATE, 1);
		}
		int status = -1;
		failures += pid <= 0 || user_syscall6(NR_WAIT4, pid, (long)&status, 0, 0, 0, 0) != pid || status != 0;
	}
	results[0] = (s64)n;
	results[1] = failures;
	return 0;
}
