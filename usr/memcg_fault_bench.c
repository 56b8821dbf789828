/* The loops of the memory-controller fault benchmark, 64-bit: mode = (n << 4) | kind. Kind 2
 * first joins group mcb (mounting "cgroup2", handing the memory controller down and making
 * the group with a 1G limit when they are not there yet); kind 1 stays in the root group,
 * which is never charged. Both then map n pages of private anonymous memory and write one
 * byte of each, page by page, so that each loop is one fault of a new page (and, at the
 * exit, its release). Result slots: n, then the failures. */
#include "lib/user.h"

#if !USER_ABI_64
USER_MAIN_64_ONLY
#else

#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define AT_FDCWD (-100)
#define CG "/sys/fs/cgroup/"

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	unsigned long kind = mode & 3, n = mode >> 4;
	long failures = 0;
	if (kind == 2) {
		user_syscall6(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555, 0, 0, 0);
		user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
		user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/sys/fs/cgroup", (long)"cgroup2", 0, 0, 0);
		user_write_file(CG "cgroup.subtree_control", "+memory");
		user_syscall(NR_MKDIRAT, AT_FDCWD, (long)(CG "mcb"), 0755);
		if (user_write_file(CG "mcb/memory.max", "1G") != 2)
			failures++;
		if (user_write_file(CG "mcb/cgroup.procs", "0") != 1)
			failures++;
	}
	long a = user_syscall6(USER_NR_MMAP, 0, (long)(n << 12), 3 /* read, write */, 0x22 /* private, anonymous */, -1, 0);
	if (a < 0 && a > -4096) {
		failures++;
	} else {
		for (unsigned long i = 0; i < n; i++)
			((volatile char *)a)[i << 12] = 1;
	}
	results[0] = (s64)n;
	results[1] = failures;
	return 0;
}

#endif
