/* The scheduling calls as a program of either ABI makes them: a reset-on-fork FIFO policy
 * and the ordinary child it forks, a deadline task that may not fork, the attribute record's
 * sizes, the affinity calls and where they put the program, and what an unprivileged user
 * without a real-time limit is refused. Every answer goes into a result slot. */
#include "lib/user.h"
#include "sched_calls_slots.h"

#if USER_ABI_64
#define NR_SCHED_SETSCHEDULER 119
#define NR_SCHED_GETSCHEDULER 120
#define NR_SCHED_SETAFFINITY 122
#define NR_SCHED_GETAFFINITY 123
#define NR_GETPRIORITY 141
#define NR_SETRESUID 147
#define NR_SETRLIMIT 164
#define NR_GETCPU 168
#define NR_CLONE 220
#define NR_WAIT4 260
#define NR_SCHED_SETATTR 274
#define NR_SCHED_GETATTR 275
#else
#define NR_GETPRIORITY 96
#define NR_SETRLIMIT 75
#define NR_WAIT4 114
#define NR_CLONE 120
#define NR_SCHED_SETSCHEDULER 156
#define NR_SCHED_GETSCHEDULER 157
#define NR_SETRESUID 208 /* setresuid32 */
#define NR_SCHED_SETAFFINITY 241
#define NR_SCHED_GETAFFINITY 242
#define NR_GETCPU 345
#define NR_SCHED_SETATTR 380
#define NR_SCHED_GETATTR 381
#endif

#define SIGCHLD 17
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_DEADLINE 6
#define SCHED_RESET_ON_FORK 0x40000000
#define RLIMIT_RTPRIO 14

struct sched_attr {
	u32 size;
	u32 sched_policy;
	u64 sched_flags;
	s32 sched_nice;
	u32 sched_priority;
	u64 sched_runtime;
	u64 sched_deadline;
	u64 sched_period;
	u32 sched_util_min;
	u32 sched_util_max;
};

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static void clear(void *p, unsigned long n)
{
	volatile unsigned char *b = (volatile unsigned char *)p;
	for (unsigned long i = 0; i < n; i++)
		b[i] = 0;
}

/* A child that reports its policy and priority into the shared results and exits; the
 * parent gets the child's result or the fork's error, and its wait status. */
static long fork_and_report(s64 *results, int policy_slot, int prio_slot, long *status_out)
{
	long pid = user_syscall6(NR_CLONE, SIGCHLD, 0, 0, 0, 0, 0);
	if (pid == 0) {
		if (policy_slot >= 0) {
			results[policy_slot] = sys(NR_SCHED_GETSCHEDULER, 0, 0, 0);
			results[prio_slot] = sys(NR_GETPRIORITY, 0 /* PRIO_PROCESS */, 0, 0);
		}
		for (;;)
			sys(USER_NR_EXIT, 0, 0, 0);
	}
	if (pid < 0)
		return pid;
	int status = -1;
	long got = user_syscall6(NR_WAIT4, pid, (long)&status, 0, 0, 0, 0);
	*status_out = got == pid ? status : got;
	return 0;
}

static long set_attr(struct sched_attr *a, u32 policy, s32 nice)
{
	clear(a, sizeof(*a));
	a->size = sizeof(*a);
	a->sched_policy = policy;
	a->sched_nice = nice;
	if (policy == SCHED_DEADLINE) {
		a->sched_runtime = 10000000;
		a->sched_deadline = 100000000;
		a->sched_period = 100000000;
	}
	return sys(NR_SCHED_SETATTR, 0, (long)a, 0);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	long status = 0;
	int param = 10;
	results[SC_SET_FIFO] = sys(NR_SCHED_SETSCHEDULER, 0, SCHED_FIFO | SCHED_RESET_ON_FORK, (long)&param);
	results[SC_GET_POLICY] = sys(NR_SCHED_GETSCHEDULER, 0, 0, 0);
	long forked = fork_and_report(results, SC_CHILD_POLICY, SC_CHILD_PRIO, &status);
	results[SC_CHILD_STATUS] = forked ? forked : status;

	/* A deadline task must be allowed on every CPU of its domain. */
	unsigned long all[2] = { ~0UL, ~0UL };
	struct sched_attr a;
	long r = sys(NR_SCHED_SETAFFINITY, 0, sizeof(all), (long)all);
	results[SC_SET_DEADLINE] = r ? r : set_attr(&a, SCHED_DEADLINE, 0);
	results[SC_DEADLINE_FORK] = fork_and_report(results, -1, -1, &status);
	results[SC_BACK_NORMAL] = set_attr(&a, SCHED_NORMAL, 0);

	/* The first record's size, and a bigger one than the kernel's, read back as the sizes
	 * given; then a 64-byte record whose last bytes are not zero: too big, and the size the
	 * kernel knows is written back. */
	u64 words[16];
	unsigned char *big = (unsigned char *)words;
	clear(big, sizeof(words));
	results[SC_GETATTR48] = user_syscall6(NR_SCHED_GETATTR, 0, (long)big, 48, 0, 0, 0);
	results[SC_GETATTR48_SIZE] = *(u32 *)big;
	results[SC_GETATTR100] = user_syscall6(NR_SCHED_GETATTR, 0, (long)big, 100, 0, 0, 0);
	results[SC_GETATTR100_SIZE] = *(u32 *)big;
	clear(big, sizeof(words));
	*(u32 *)big = 64;
	big[60] = 1;
	results[SC_SETATTR_BIG] = sys(NR_SCHED_SETATTR, 0, (long)big, 0);
	results[SC_SETATTR_BIG_SIZE] = *(u32 *)big;

	unsigned long mask[2] = { 0, 0 };
	results[SC_GETAFF4] = sys(NR_SCHED_GETAFFINITY, 0, 4, (long)mask);
	results[SC_GETAFF16] = sys(NR_SCHED_GETAFFINITY, 0, 16, (long)mask);
	unsigned long three[2] = { 1UL << 3, 0 };
	results[SC_SETAFF3] = sys(NR_SCHED_SETAFFINITY, 0, sizeof(three), (long)three);
	unsigned int cpu = 99, node = 99;
	long got = sys(NR_GETCPU, (long)&cpu, (long)&node, 0);
	results[SC_GETCPU] = got ? got : (long)cpu;

	unsigned long lim[2] = { 0, 0 };
	r = sys(NR_SETRLIMIT, RLIMIT_RTPRIO, (long)lim, 0);
	results[SC_SETUID] = r ? r : sys(NR_SETRESUID, 1000, 1000, 1000);
	results[SC_USER_FIFO] = sys(NR_SCHED_SETSCHEDULER, 0, SCHED_FIFO, (long)&param);
	results[SC_USER_DEADLINE] = set_attr(&a, SCHED_DEADLINE, 0);
	results[SC_USER_NICE_DOWN] = set_attr(&a, SCHED_NORMAL, -1);
	results[SC_USER_NICE_UP] = set_attr(&a, SCHED_NORMAL, 5);
	results[SC_USER_NICE_READ] = sys(NR_GETPRIORITY, 0, 0, 0);
	results[SC_DONE] = 0x600d;
	return 0;
}
