/* A program that stays running while a suite reads build ids from its memory map: it
 * publishes the address of its main function, then yields until the suite says stop. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_SCHED_YIELD 124
#else
#define NR_SCHED_YIELD 158
#endif

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	volatile s64 *shared = results;
	shared[1] = (s64)(unsigned long)&user_main;
	shared[0] = 1;
	/* Bounded, so that a suite that never answers does not keep it forever. */
	for (long i = 0; i < 20000000 && !shared[2]; i++)
		user_syscall(NR_SCHED_YIELD, 0, 0, 0);
	shared[0] = 2;
	return 0;
}
