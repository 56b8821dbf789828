/* The loops of the cgroup fork benchmark, 64-bit: mode = (n << 4) | kind. Kind 1 forks n
 * children in the root group that _exit at once; kind 2 first moves itself into a group four
 * levels deep (mounting "cgroup2" and making the groups when they are not there yet) and
 * forks there. The parent waits for each child before the next. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_WRITE 64
#define NR_CLONE 220
#define NR_WAIT4 260
#else
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_CLONE 120
#define NR_WAIT4 114
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#endif
#define SIGCHLD 17
#define AT_FDCWD (-100)

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	unsigned long kind = mode & 0xf, n = mode >> 4;
	long failures = 0;
	if (kind == 2) {
		user_syscall6(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555, 0, 0, 0);
		user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
		user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/sys/fs/cgroup", (long)"cgroup2", 0, 0, 0);
		static const char *const dirs[] = {"/sys/fs/cgroup/b1", "/sys/fs/cgroup/b1/b2", "/sys/fs/cgroup/b1/b2/b3",
						   "/sys/fs/cgroup/b1/b2/b3/b4"};
		for (int i = 0; i < 4; i++)
			user_syscall(NR_MKDIRAT, AT_FDCWD, (long)dirs[i], 0755);
		long fd = user_syscall(NR_OPENAT, AT_FDCWD, (long)"/sys/fs/cgroup/b1/b2/b3/b4/cgroup.procs", 1 /* O_WRONLY */);
		if (fd < 0 || user_syscall(NR_WRITE, fd, (long)"0", 1) != 1)
			failures++;
		user_syscall(NR_CLOSE, fd, 0, 0);
	}
	for (unsigned long i = 0; i < n; i++) {
		long pid = user_syscall6(NR_CLONE, SIGCHLD, 0, 0, 0, 0, 0);
		if (pid == 0)
			user_syscall(USER_NR_EXIT, 0, 0, 0);
		int status = -1;
		if (pid < 0 || user_syscall6(NR_WAIT4, pid, (long)&status, 0, 0, 0, 0) != pid || status != 0)
			failures++;
	}
	results[0] = (s64)n;
	results[1] = failures;
	return 0;
}
