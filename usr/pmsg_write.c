/* A user of the persistent store's message device: one line written to /dev/pmsg0, which
 * the next boot finds as a record, and a write of no bytes, which stores nothing. */
#include "lib/user.h"

#include "pmsg_write_slots.h"

#if USER_ABI_64
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_WRITE 64
#else
#define NR_OPENAT 322
#define NR_CLOSE 6
#define NR_WRITE 4
#endif
#define AT_FDCWD -100
#define O_WRONLY 1

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	static const char text[] = PMSG_CHECK_TEXT;
	long fd = user_syscall(NR_OPENAT, AT_FDCWD, (long)"/dev/pmsg0", O_WRONLY);
	r[P_OPEN] = fd;
	if (fd < 0)
		return 1;
	r[P_WRITE] = user_syscall(NR_WRITE, fd, (long)text, sizeof(text) - 1);
	r[P_EMPTY] = user_syscall(NR_WRITE, fd, (long)text, 0);
	user_syscall(NR_CLOSE, fd, 0, 0);
	r[P_DONE] = 1;
	return 0;
}
