/* Futexes as a program sees them, for both ABIs: the checks of words, addresses, clocks and
 * timeouts, a relative and an absolute timed wait, wake-op's shift repair, the robust-list
 * registration calls, and the PI owner word with a second thread holding the lock. Every
 * answer goes into a result slot. */
#include "lib/user.h"
#include "futex_calls_slots.h"

#if USER_ABI_64
#define NR_FUTEX 98
#define NR_SET_ROBUST_LIST 99
#define NR_GET_ROBUST_LIST 100
#define NR_CLOCK_GETTIME 113
#define NR_MMAP 222
#define NR_FUTEX_TIME64 422
#define HEAD_SIZE 24
#define NR_GETTID 178
#define NR_SCHED_YIELD 124
#define NR_WAIT4 260
typedef s64 time_word;
#else
#define NR_FUTEX 240
#define NR_MMAP 192
#define NR_SET_ROBUST_LIST 338
#define NR_GET_ROBUST_LIST 339
#define NR_CLOCK_GETTIME 403 /* clock_gettime64 */
#define NR_FUTEX_TIME64 422
#define HEAD_SIZE 12
#define NR_GETTID 224
#define NR_SCHED_YIELD 158
#define NR_WAIT4 114
typedef s32 time_word; /* the old call takes the 32-bit timespec */
#endif

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAITERS 0x80000000u
#define FUTEX_TID_MASK 0x3fffffffu
#define CLONE_VM 0x100
#define SIGCHLD 17
#define FUTEX_PRIVATE 128
#define FUTEX_CLOCK_REALTIME 256
#define CLOCK_MONOTONIC 1
#define PROT_RW 3
#define MAP_PRIVATE_ANON 0x22
#define ENOSYS 38

struct timespec_user {
	time_word tv_sec;
	time_word tv_nsec;
};

struct timespec64_user {
	s64 tv_sec;
	s64 tv_nsec;
};

static long futex(u32 *uaddr, long op, long val, void *utime, u32 *uaddr2, long val3)
{
	return user_syscall6(NR_FUTEX, (long)uaddr, op, val, (long)utime, (long)uaddr2, val3);
}

static s64 now_ns(struct timespec64_user *t)
{
	user_syscall(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, (long)t, 0);
	return t->tv_sec * 1000000000LL + t->tv_nsec;
}

/* The PI word another thread holds, its state and results, at the start of a page. */
struct pi_share {
	u32 word;
	volatile u32 step; /* 1: the holder has the lock; 2: let it go; 3: gone */
	volatile s32 lock_ret;
	volatile s32 unlock_ret;
};

static void pi_holder(long arg)
{
	struct pi_share *sh = (struct pi_share *)arg;
	sh->lock_ret = (s32)futex(&sh->word, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0);
	sh->step = 1;
	while (sh->step != 2)
		user_syscall(NR_SCHED_YIELD, 0, 0, 0);
	sh->unlock_ret = (s32)futex(&sh->word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0);
	sh->step = 3;
}

static void pi_calls(s64 *results, char *page, char *stack_top)
{
	u32 me = (u32)user_syscall(NR_GETTID, 0, 0, 0);
	u32 *w = (u32 *)page;
	*w = me;
	results[FC_PI_SELF] = futex(w, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0);
	*w = 0x3ffffff0;
	results[FC_PI_NOTASK] = futex(w, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0);
	*w = 0;
	results[FC_PI_LOCK] = futex(w, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0);
	results[FC_PI_LOCK_WORD] = *w == me;
	results[FC_PI_UNLOCK] = futex(w, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0);
	results[FC_PI_UNLOCK_WORD] = *w;

	struct pi_share *sh = (struct pi_share *)(page + 64);
	sh->word = 0;
	sh->step = 0;
	long pid = user_spawn(CLONE_VM | SIGCHLD, (unsigned long)stack_top, pi_holder, (long)sh);
	if (pid <= 0)
		return;
	while (sh->step != 1)
		user_syscall(NR_SCHED_YIELD, 0, 0, 0);
	results[FC_PI_TRYLOCK] = futex(&sh->word, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0);
	u32 held = sh->word;
	results[FC_PI_TRYLOCK_WORD] = sh->lock_ret == 0 && held == ((u32)pid | FUTEX_WAITERS);
	sh->step = 2;
	int status = 0;
	user_syscall6(NR_WAIT4, pid, (long)&status, 0, 0, 0, 0);
	results[FC_PI_HOLDER] = sh->unlock_ret;
	results[FC_PI_HOLDER_WORD] = sh->word;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	char *buf = (char *)user_syscall6(NR_MMAP, 0, 3 * 4096, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
	results[FC_SETUP] = (unsigned long)buf > -4096UL ? (long)buf : 0;
	if (results[FC_SETUP])
		return 1;
	u32 *word = (u32 *)buf, *word2 = (u32 *)(buf + 4);
	struct timespec_user *ts = (struct timespec_user *)(buf + 64);
	struct timespec64_user *clk = (struct timespec64_user *)(buf + 128);
	*word = 1;
	results[FC_CHANGED] = futex(word, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 0, 0);
	results[FC_UNALIGNED] = futex((u32 *)(buf + 2), FUTEX_WAIT, 0, 0, 0, 0);
	results[FC_REALTIME] = futex(word, FUTEX_WAIT | FUTEX_CLOCK_REALTIME, 1, 0, 0, 0);
	ts->tv_sec = 0;
	ts->tv_nsec = 1000000000;
	results[FC_NSEC_BIG] = futex(word, FUTEX_WAIT, 1, ts, 0, 0);
	ts->tv_nsec = -1;
	results[FC_NSEC_NEG] = futex(word, FUTEX_WAIT, 1, ts, 0, 0);
	/* One second from the call. */
	ts->tv_sec = 1;
	ts->tv_nsec = 0;
	s64 start = now_ns(clk);
	results[FC_RELATIVE_RET] = futex(word, FUTEX_WAIT | FUTEX_PRIVATE, 1, ts, 0, 0);
	s64 took = now_ns(clk) - start;
	results[FC_RELATIVE] = took >= 1000000000LL ? (took < 5000000000LL ? 1 : 2) : 0;
	/* Until monotonic time 1 ns, long gone. */
	ts->tv_sec = 0;
	ts->tv_nsec = 1;
	results[FC_ABSOLUTE] = futex(word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 1, ts, 0, 0xffffffff);
	results[FC_WAKE_NONE] = futex(word, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0);
	/* Set word 2 to 1 << 40, which is repaired to 1 << 8; compare old == 0. */
	*word2 = 0;
	unsigned long op = (8UL << 28) | (40UL << 12); /* shift flag, FUTEX_OP_SET, CMP_EQ 0 */
	results[FC_WAKE_OP] = futex(word, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, (void *)1, word2, op);
	results[FC_WAKE_OP_WORD] = *word2;
	results[FC_CMP_REQUEUE] = futex(word, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, (void *)1, word2, 0);

	char *head = buf + 256;
	unsigned long *out = (unsigned long *)(buf + 512);
	unsigned long *len = (unsigned long *)(buf + 576);
	results[FC_ROBUST_BAD] = user_syscall(NR_SET_ROBUST_LIST, (long)head, 16, 0);
	results[FC_ROBUST_SET] = user_syscall(NR_SET_ROBUST_LIST, (long)head, HEAD_SIZE, 0);
	results[FC_ROBUST_GET] = user_syscall(NR_GET_ROBUST_LIST, 0, (long)out, (long)len);
	results[FC_ROBUST_LEN] = (long)*len;
	results[FC_ROBUST_HEAD] = *out == (unsigned long)head;
#if USER_ABI_64
	results[FC_TIME64] = user_syscall6(NR_FUTEX_TIME64, (long)word, FUTEX_WAKE, 1, 0, 0, 0);
#else
	/* Here the 64-bit-time call exists and wakes nobody. */
	results[FC_TIME64] = user_syscall6(NR_FUTEX_TIME64, (long)word, FUTEX_WAKE, 1, 0, 0, 0) == 0 ? -ENOSYS : -1;
#endif
	/* The page after the buffer for the PI words, the one after it the holder's stack. */
	pi_calls(results, buf + 4096, buf + 3 * 4096);
	results[FC_DONE] = 0x600d;
	return 0;
}
