/* What the ext4 file programs share: the file flags they pass and short forms of the
 * calls, for either ABI. */
#ifndef USR_EXT4_USER_H
#define USR_EXT4_USER_H

#include "lib/user.h"

#define AT_FDCWD (-100)
#define S_IFBLK 0060000
#define S_IFCHR 0020000
#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_CREAT 0100
#define O_TRUNC 01000
#define O_DIRECTORY 040000
#define O_DIRECT 0200000
#define SEEK_SET 0
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4

static inline long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static inline long sys6(long nr, long a, long b, long c, long d, long e, long f)
{
	return user_syscall6(nr, a, b, c, d, e, f);
}
static inline long open_at(const char *p, long flags)
{
	return sys6(USER_NR_OPENAT, AT_FDCWD, (long)p, flags, 0644, 0, 0);
}
static inline long close_fd(long fd) { return sys(USER_NR_CLOSE, fd, 0, 0); }

#endif
