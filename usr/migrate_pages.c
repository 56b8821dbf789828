/* A program whose pages move while it runs, built for both ABIs: it fills its results page
 * (a shared file mapping) and a private anonymous page of its own with patterns, says so
 * (with the anonymous page's address), and reads both pages every millisecond until the
 * kernel tells it, through the file, that they have moved; then it checks every word of
 * both patterns through its own mappings, which now reach the new pages, and writes the
 * anonymous page once more to see that it is still writable. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_NANOSLEEP 101
#else
#define NR_NANOSLEEP 162
#endif

#define WORDS (4096 / 8)
#define FIRST 8
#define ANON_AT 0x10000000UL

static s64 pattern(int i) { return (s64)i * 0x10001 + 7; }
static s64 anon_pattern(int i) { return (s64)i * 0x3003 + 0x55; }

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	volatile s64 *r = results;
	long a = user_syscall6(USER_NR_MMAP, ANON_AT, 4096, 3 /* read, write */, 0x32 /* private, anonymous, fixed */,
			       -1, 0);
	if ((unsigned long)a != ANON_AT)
		return 2;
	volatile s64 *anon = (volatile s64 *)a;
	for (int i = 0; i < WORDS; i++)
		anon[i] = anon_pattern(i);
	for (int i = FIRST; i < WORDS; i++)
		r[i] = pattern(i);
	r[5] = (s64)a;
	r[0] = 1;
	/* The mappings stay in use across the move: they are read between the sleeps. */
	unsigned long spins = 0;
	struct {
		long sec, nsec;
	} ms = {0, 1000000};
	s64 sum = 0;
	while (r[1] != 1) {
		user_syscall(NR_NANOSLEEP, (long)&ms, 0, 0);
		sum += anon[spins % WORDS];
		spins++;
	}
	(void)sum;
	s64 ok = 1;
	for (int i = FIRST; i < WORDS; i++)
		if (r[i] != pattern(i))
			ok = 0;
	r[2] = ok;
	s64 anon_ok = 1;
	for (int i = 0; i < WORDS; i++)
		if (anon[i] != anon_pattern(i))
			anon_ok = 0;
	anon[0] = 0x600d;
	r[6] = anon_ok && anon[0] == 0x600d;
	r[4] = spins != 0;
	r[3] = 0x600d;
	return 0;
}
