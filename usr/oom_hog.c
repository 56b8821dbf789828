/* A program that wants more memory than the machine has: it maps private anonymous memory
 * a megabyte at a time and writes every page of it, counting the megabytes in its results,
 * until the out-of-memory killer ends it. */
#include "lib/user.h"

#define CHUNK (1UL << 20)

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	volatile s64 *r = results;
	for (;;) {
		long a = user_syscall6(USER_NR_MMAP, 0, (long)CHUNK, 3 /* read, write */, 0x22 /* private, anonymous */,
				       -1, 0);
		if (a < 0 && a > -4096)
			return 3; /* refused: the killer never came */
		volatile char *p = (volatile char *)a;
		for (unsigned long off = 0; off < CHUNK; off += 4096)
			p[off] = 1;
		r[0]++;
	}
}
