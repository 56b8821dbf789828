/* One link of an exec chain across the two ABIs: each program appends its word size to
 * the results area (which every program of the chain maps from the same descriptor) and,
 * when more paths follow, runs the next one with the rest. A 32-bit link also records what
 * a compat task sees at the top of its space: the vectors page at 0xffff0000 and a fixed
 * mapping of the page at 0xfffff000, above the task size. Slots in exec_chain_slots.h. */
#include "lib/user.h"
#include "exec_chain_slots.h"

#if USER_ABI_64
#define NR_EXECVE 221
#else
#define NR_EXECVE 11
#define NR_MMAP2 192
#endif

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)mode;
	unsigned long argc = start_sp[0];
	const char **argv = (const char **)(start_sp + 1);
	s64 n = results[EXEC_CHAIN_COUNT];
	if (n < EXEC_CHAIN_MAX_LINKS)
		results[EXEC_CHAIN_LINKS + n] = USER_ABI_64 ? 64 : 32;
	results[EXEC_CHAIN_COUNT] = n + 1;
#if !USER_ABI_64
	/* The kuser helpers' version word sits at the top of the vectors page. */
	results[EXEC_CHAIN_VECTORS_WORD] = *(volatile const u32 *)0xffff0ffcUL;
	results[EXEC_CHAIN_HIGH_MAP] = user_syscall6(NR_MMAP2, 0xfffff000UL, 4096, 1 /* read */,
						     0x32 /* private, fixed, anonymous */, -1, 0);
#endif
	if (argc > 2) {
		/* argv: this program, its mode, then the paths still to run: the next one is
		 * started as [next, mode, later paths...], in the place of the first two. */
		argv[1] = argv[2];
		argv[2] = "0";
		long r = user_syscall(NR_EXECVE, (long)argv[1], (long)(argv + 1), 0);
		results[EXEC_CHAIN_EXEC_ERROR] = r;
		return 1;
	}
	return 40 + (int)results[EXEC_CHAIN_COUNT];
}
