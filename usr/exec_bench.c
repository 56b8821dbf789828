/* The loops of the exec benchmark, built for both ABIs: mode = (n << 4) | kind. Kind 1 forks
 * n children that exit at once; kind 2 forks n children that exec this program again (in
 * mode 0, which ends at once); the parent waits for each before the next. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_CLONE 220
#define NR_EXECVE 221
#define NR_WAIT4 260
#else
#define NR_CLONE 120
#define NR_EXECVE 11
#define NR_WAIT4 114
#endif
#define SIGCHLD 17

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	unsigned long kind = mode & 0xf, n = mode >> 4;
	const char *self = (const char *)user_getauxval(start_sp, 31 /* AT_EXECFN */);
	static const char zero[] = "0";
	const char *argv[] = {self, zero, 0};
	long failures = 0;
	for (unsigned long i = 0; i < n; i++) {
		long pid = user_syscall6(NR_CLONE, SIGCHLD, 0, 0, 0, 0, 0);
		if (pid == 0) {
			if (kind == 2)
				user_syscall(NR_EXECVE, (long)self, (long)argv, 0);
			user_syscall(USER_NR_EXIT, kind == 2 ? 1 : 0, 0, 0);
		}
		int status = -1;
		if (pid < 0 || user_syscall6(NR_WAIT4, pid, (long)&status, 0, 0, 0, 0) != pid || status != 0)
			failures++;
	}
	results[0] = (s64)n;
	results[1] = failures;
	return 0;
}
