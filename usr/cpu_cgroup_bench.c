/* The loops of the cpu-controller switch benchmark, 64-bit: mode = (n << 4) | kind. Kind 1
 * stays in the root group; kind 2 first moves itself into a group four levels deep with the
 * cpu controller enabled along the chain (mounting "cgroup2" and making the groups when they
 * are not there yet). Then it forks one child and the two bounce a byte through two pipes
 * n times, each bounce two switches that account run time up the group chain. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_PIPE2 59
#define NR_WAIT4 260

#define AT_FDCWD (-100)
#define SIGCHLD 17
#define CG "/sys/fs/cgroup/"

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	unsigned long kind = mode & 0xf, n = mode >> 4;
	long failures = 0;
	if (kind == 2) {
		user_syscall6(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555, 0, 0, 0);
		user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
		user_syscall6(NR_MOUNT, (long)"cgroup2", (long)CG, (long)"cgroup2", 0, 0, 0);
		static const char *const dirs[] = {CG "p1", CG "p1/p2", CG "p1/p2/p3", CG "p1/p2/p3/p4"};
		static const char *const controls[] = {CG "cgroup.subtree_control", CG "p1/cgroup.subtree_control",
						       CG "p1/p2/cgroup.subtree_control", CG "p1/p2/p3/cgroup.subtree_control"};
		for (int i = 0; i < 4; i++) {
			user_syscall(NR_MKDIRAT, AT_FDCWD, (long)dirs[i], 0755);
			failures += user_write_file(controls[i], "+cpu") != 4;
		}
		if (user_write_file(CG "p1/p2/p3/p4/cgroup.procs", "0") != 1)
			failures++;
	}
	int to_child[2], to_parent[2];
	if (user_syscall(NR_PIPE2, (long)to_child, 0, 0) || user_syscall(NR_PIPE2, (long)to_parent, 0, 0))
		failures++;
	char byte = 'x';
	long pid = user_syscall6(USER_NR_CLONE, SIGCHLD, 0, 0, 0, 0, 0);
	if (pid == 0) {
		for (unsigned long i = 0; i < n; i++) {
			if (user_syscall(USER_NR_READ, to_child[0], (long)&byte, 1) != 1)
				break;
			user_syscall(USER_NR_WRITE, to_parent[1], (long)&byte, 1);
		}
		user_syscall(USER_NR_EXIT, 0, 0, 0);
	}
	for (unsigned long i = 0; i < n; i++) {
		if (user_syscall(USER_NR_WRITE, to_child[1], (long)&byte, 1) != 1 ||
		    user_syscall(USER_NR_READ, to_parent[0], (long)&byte, 1) != 1)
			failures++;
	}
	int status = -1;
	if (pid < 0 || user_syscall6(NR_WAIT4, pid, (long)&status, 0, 0, 0, 0) != pid || status != 0)
		failures++;
	results[0] = (s64)n;
	results[1] = failures;
	return 0;
}
#else
USER_MAIN_64_ONLY
#endif
