/* The sleepers of the system-sleep freezer benchmark, 64-bit: the program forks 200
 * single-thread processes that sleep in rt_sigsuspend (a sleep the freezer must wake: a
 * nanosleep would count as frozen without waking), answers how many it made in result slot 0,
 * and reaps them once the suite has killed them (slot 1: those not ended by SIGKILL). The
 * suite freezes and thaws them, and stops and continues them by signal, meanwhile. */
#include "lib/user.h"

#if !USER_ABI_64
USER_MAIN_64_ONLY
#else

#define NR_RT_SIGSUSPEND 133
#define NR_PROCS 200

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	long pids[NR_PROCS];
	long made = 0, failures = 0;
	for (int i = 0; i < NR_PROCS; i++) {
		pids[i] = user_fork();
		if (pids[i] == 0) {
			for (;;) {
				unsigned long none = 0;
				user_syscall(NR_RT_SIGSUSPEND, (long)&none, sizeof(none), 0);
			}
		}
		if (pids[i] > 0)
			made++;
	}
	results[0] = made;
	for (int i = 0; i < NR_PROCS; i++)
		if (pids[i] > 0 && user_reap(pids[i]) != 9)
			failures++;
	results[1] = failures;
	return 0;
}
#endif
