/* getppid in a loop for the filter benchmark: routine 0 unfiltered, routine 1 under the allow
 * list in /seccomp_bench.bpf (a libseccomp-made file: four words, then the program), installed
 * before the loop. The routine's argument is the count. */
#include "lib/user.h"
#include "lib/routine_mode.h"

#define NR_PRCTL 167
#define NR_SECCOMP 277
#define NR_GETPPID 173
#define BUF_WORDS 1004

struct sock_fprog {
	unsigned short len;
	void *filter;
};

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)results;
	(void)start_sp;
	if (!USER_ABI_64)
		return 125;
	if (USER_ROUTINE(mode) == 1) {
		u32 buf[BUF_WORDS];
		long n = user_read_file((char *)buf, sizeof(buf), "/seccomp_bench.bpf");
		if (n < 24 || (n & 7))
			return 1;
		struct sock_fprog prog = {(unsigned short)((n - 16) >> 3), (void *)(buf + 4)};
		user_syscall6(NR_PRCTL, 38 /* PR_SET_NO_NEW_PRIVS */, 1, 0, 0, 0, 0);
		if (user_syscall(NR_SECCOMP, 1, 0, (long)&prog) != 0)
			return 2;
	}
	for (unsigned long i = USER_ROUTINE_ARG(mode); i; i--)
		user_syscall(NR_GETPPID, 0, 0, 0);
	return 0;
}
