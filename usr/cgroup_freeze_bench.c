/* The loops of the freezer benchmark, 64-bit: mode = (n << 4) | (cpu << 2) | kind. Both kinds
 * first start 16 single-thread processes spinning in user space in group fzb (mounting "cgroup2" and
 * making the group when they are not there yet). Each of the n loops of kind 1 writes "1" to
 * fzb/cgroup.freeze and reads fzb/cgroup.events until it says "frozen 1", then writes "0";
 * each loop of kind 2 sends SIGSTOP to every process and waits (waitid, WSTOPPED) until each
 * stopped, then sends SIGCONT to every one and waits (WCONTINUED) for each. Afterwards the
 * processes are killed and reaped. The program binds itself to cpu and its spinners to the
 * other three, and sleeps while it waits. The guest nanoseconds of the n loops alone go
 * into result slot 2. */
#include "lib/user.h"

#if !USER_ABI_64
USER_MAIN_64_ONLY
#else

#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_WAITID 95
#define NR_NANOSLEEP 101
#define NR_SCHED_SETAFFINITY 122
#define NR_KILL 129
#define NR_CLOCK_GETTIME 113
#define AT_FDCWD (-100)
#define P_PID 1
#define WSTOPPED 2
#define WCONTINUED 8
#define NR_PROCS 16
#define CG "/sys/fs/cgroup/fzb/"

static long now_ns(void)
{
	long ts[2];
	user_syscall(NR_CLOCK_GETTIME, 1 /* CLOCK_MONOTONIC */, (long)ts, 0);
	return ts[0] * 1000000000 + ts[1];
}

/* Processes listed in fzb/cgroup.procs. */
static long members(void)
{
	char text[512];
	long n = user_read_file(text, sizeof(text), CG "cgroup.procs"), lines = 0;
	for (long i = 0; i < n; i++)
		lines += text[i] == '\n';
	return lines;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	unsigned long kind = mode & 3, n = mode >> 4;
	long failures = 0;
	long pids[NR_PROCS];
	user_syscall6(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555, 0, 0, 0);
	user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/sys/fs/cgroup", (long)"cgroup2", 0, 0, 0);
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/sys/fs/cgroup/fzb", 0755);
	unsigned long mine = 1ul << ((mode >> 2) & 3);
	user_syscall(NR_SCHED_SETAFFINITY, 0, sizeof(mine), (long)&mine);
	for (int i = 0; i < NR_PROCS; i++) {
		pids[i] = user_fork();
		if (pids[i] == 0) {
			unsigned long others = 0xful & ~mine;
			user_syscall(NR_SCHED_SETAFFINITY, 0, sizeof(others), (long)&others);
			user_write_file(CG "cgroup.procs", "0");
			for (volatile long spin = 0;; spin++)
				;
		}
		if (pids[i] < 0)
			failures++;
	}
	char info[128];
	for (int i = 0; i < 5000 && members() < NR_PROCS; i++) {
		long ts[2] = {0, 1000 * 1000};
		user_syscall(NR_NANOSLEEP, (long)ts, 0, 0);
	}
	if (members() != NR_PROCS)
		failures++;
	long start = now_ns();
	for (unsigned long loop = 0; loop < n; loop++) {
		if (kind == 1) {
			if (user_write_file(CG "cgroup.freeze", "1") != 1)
				failures++;
			while (user_file_is(CG "cgroup.events", "populated 1\nfrozen 1\n") != 1) {
				long ts[2] = {0, 1000 * 1000};
				user_syscall(NR_NANOSLEEP, (long)ts, 0, 0);
			}
			if (user_write_file(CG "cgroup.freeze", "0") != 1)
				failures++;
		} else {
			for (int i = 0; i < NR_PROCS; i++)
				user_syscall(NR_KILL, pids[i], 19 /* SIGSTOP */, 0);
			for (int i = 0; i < NR_PROCS; i++)
				if (user_syscall6(NR_WAITID, P_PID, pids[i], (long)info, WSTOPPED, 0, 0) != 0)
					failures++;
			for (int i = 0; i < NR_PROCS; i++)
				user_syscall(NR_KILL, pids[i], 18 /* SIGCONT */, 0);
			for (int i = 0; i < NR_PROCS; i++)
				if (user_syscall6(NR_WAITID, P_PID, pids[i], (long)info, WCONTINUED, 0, 0) != 0)
					failures++;
		}
	}
	results[2] = now_ns() - start;
	for (int i = 0; i < NR_PROCS; i++) {
		user_syscall(NR_KILL, pids[i], 9, 0);
		if (user_reap(pids[i]) != 9)
			failures++;
	}
	results[0] = (s64)n;
	results[1] = failures;
	return 0;
}
#endif
