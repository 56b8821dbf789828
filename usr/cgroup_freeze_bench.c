/* The loops of the freezer benchmark, 64-bit: mode = (n << 4) | kind. Both kinds first start
 * 16 single-thread processes spinning in user space in group fzb (mounting "cgroup2" and
 * making the group when they are not there yet). Each of the n loops of kind 1 writes "1" to
 * fzb/cgroup.freeze and reads fzb/cgroup.events until it says "frozen 1", then writes "0";
 * each loop of kind 2 sends SIGSTOP to every process and waits (waitid, WSTOPPED) until each
 * stopped, then sends SIGCONT to every one and waits (WCONTINUED) for each. Afterwards the
 * processes are killed and reaped. The spinners run on the CPUs other than the program's,
 * whose instructions are the ones counted, and the program sleeps while it waits. */
#include "lib/user.h"

#if !USER_ABI_64
USER_MAIN_64_ONLY
#else

#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_WRITE 64
#define NR_WAITID 95
#define NR_NANOSLEEP 101
#define NR_SCHED_SETAFFINITY 122
#define NR_SCHED_GETAFFINITY 123
#define NR_KILL 129
#define AT_FDCWD (-100)
#define P_PID 1
#define WSTOPPED 2
#define WCONTINUED 8
#define NR_PROCS 16
#define CG "/sys/fs/cgroup/fzb/"

static long write_text(const char *path, const char *s, long len)
{
	long fd = user_syscall(NR_OPENAT, AT_FDCWD, (long)path, 1 /* O_WRONLY */);
	if (fd < 0)
		return fd;
	long n = user_syscall(NR_WRITE, fd, (long)s, len);
	user_syscall(USER_NR_CLOSE, fd, 0, 0);
	return n;
}

static int frozen(void)
{
	char text[64];
	long n = user_read_file(text, sizeof(text), CG "cgroup.events");
	/* "populated 1\nfrozen 1\n" */
	return n == 21 && text[19] == '1';
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	unsigned long kind = mode & 0xf, n = mode >> 4;
	long failures = 0;
	long pids[NR_PROCS];
	user_syscall6(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555, 0, 0, 0);
	user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/sys/fs/cgroup", (long)"cgroup2", 0, 0, 0);
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/sys/fs/cgroup/fzb", 0755);
	/* The program starts bound to the counted CPU. */
	unsigned long mine = 0;
	user_syscall(NR_SCHED_GETAFFINITY, 0, sizeof(mine), (long)&mine);
	for (int i = 0; i < NR_PROCS; i++) {
		pids[i] = user_fork();
		if (pids[i] == 0) {
			unsigned long others = 0xful & ~mine;
			user_syscall(NR_SCHED_SETAFFINITY, 0, sizeof(others), (long)&others);
			write_text(CG "cgroup.procs", "0", 1);
			for (volatile long spin = 0;; spin++)
				;
		}
		if (pids[i] < 0)
			failures++;
	}
	char info[128];
	for (unsigned long loop = 0; loop < n; loop++) {
		if (kind == 1) {
			if (write_text(CG "cgroup.freeze", "1", 1) != 1)
				failures++;
			while (!frozen()) {
				long ts[2] = {0, 1000 * 1000};
				user_syscall(NR_NANOSLEEP, (long)ts, 0, 0);
			}
			if (write_text(CG "cgroup.freeze", "0", 1) != 1)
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
