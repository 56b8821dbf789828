/* A program whose pages move while it runs, built for both ABIs: it fills its results page
 * (a shared file mapping) with a pattern, says so, and looks at the page every millisecond
 * until the kernel tells it, through the file, that the page has moved; then it checks every
 * word of its pattern through its own mapping, which now reaches the new page. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_NANOSLEEP 101
#else
#define NR_NANOSLEEP 162
#endif

#define WORDS (4096 / 8)
#define FIRST 8

static s64 pattern(int i) { return (s64)i * 0x10001 + 7; }

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	volatile s64 *r = results;
	for (int i = FIRST; i < WORDS; i++)
		r[i] = pattern(i);
	r[0] = 1;
	/* The mapping stays in use across the move: it is read between the sleeps. */
	unsigned long spins = 0;
	struct {
		long sec, nsec;
	} ms = {0, 1000000};
	while (r[1] != 1) {
		user_syscall(NR_NANOSLEEP, (long)&ms, 0, 0);
		spins++;
	}
	s64 ok = 1;
	for (int i = FIRST; i < WORDS; i++)
		if (r[i] != pattern(i))
			ok = 0;
	r[2] = ok;
	r[4] = spins != 0;
	r[3] = 0x600d;
	return 0;
}
