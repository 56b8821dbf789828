/* One pread64 for the writeback suite: descriptor (mode & 0xff), 3776 bytes into the
 * results area from byte 64, at file position (mode >> 8); the result goes to slot 0. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_PREAD64 67
#else
#define NR_PREAD64 180
#endif

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	long fd = (long)(mode & 0xff);
	unsigned long long pos = mode >> 8;
	char *buf = (char *)results + 64;
#if USER_ABI_64
	results[0] = user_syscall6(NR_PREAD64, fd, (long)buf, 3776, (long)pos, 0, 0);
#else
	/* The position in an aligned register pair, low word first. */
	results[0] = user_syscall6(NR_PREAD64, fd, (long)buf, 3776, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
#endif
	return 0;
}
