/* The file-system calls of the ext4 programs in both ABIs' numbers, and the few steps they
 * share: the host-file disk's node, its mount, and workers bound to one CPU each. */
#ifndef USR_LIB_FS_CALLS_H
#define USR_LIB_FS_CALLS_H

#include "user.h"

#if USER_ABI_64
#define FS_NR_SETXATTR 5
#define FS_NR_LSETXATTR 6
#define FS_NR_GETXATTR 8
#define FS_NR_LGETXATTR 9
#define FS_NR_LISTXATTR 11
#define FS_NR_REMOVEXATTR 14
#define FS_NR_MKNODAT 33
#define FS_NR_MKDIRAT 34
#define FS_NR_UNLINKAT 35
#define FS_NR_SYMLINKAT 36
#define FS_NR_UMOUNT2 39
#define FS_NR_MOUNT 40
#define FS_NR_FCHOWN 55
#define FS_NR_QUOTACTL 60
#define FS_NR_FSYNC 82
#define FS_NR_SCHED_SETAFFINITY 122
#define FS_NR_SCHED_YIELD 124
#define FS_NR_SETRESUID 147
#define FS_NR_SETRESGID 149
#define FS_NR_SETSID 157
#else
#define FS_NR_MOUNT 21
#define FS_NR_UMOUNT2 52
#define FS_NR_SETSID 66
#define FS_NR_FSYNC 118
#define FS_NR_QUOTACTL 131
#define FS_NR_FCHOWN 207 /* fchown32 */
#define FS_NR_SETRESUID 208 /* setresuid32 */
#define FS_NR_SETRESGID 210 /* setresgid32 */
#define FS_NR_SETXATTR 226
#define FS_NR_LSETXATTR 227
#define FS_NR_GETXATTR 229
#define FS_NR_LGETXATTR 230
#define FS_NR_LISTXATTR 232
#define FS_NR_REMOVEXATTR 235
#define FS_NR_SCHED_SETAFFINITY 241
#define FS_NR_SCHED_YIELD 158
#define FS_NR_MKDIRAT 323
#define FS_NR_MKNODAT 324
#define FS_NR_UNLINKAT 328
#define FS_NR_SYMLINKAT 331
#endif

#define FS_AT_FDCWD (-100)
#define FS_O_RDONLY 0
#define FS_O_WRONLY 1
#define FS_O_RDWR 2
#define FS_O_CREAT 0100
#define FS_O_TRUNC 01000
#define FS_O_APPEND 02000
#define FS_S_IFBLK 0060000
#define FS_S_IFCHR 0020000

static inline long fs_sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static inline long fs_sys5(long nr, long a, long b, long c, long d, long e)
{
	return user_syscall6(nr, a, b, c, d, e, 0);
}
static inline long fs_open(const char *path, long flags, long mode)
{
	return user_syscall6(USER_NR_OPENAT, FS_AT_FDCWD, (long)path, flags, mode, 0, 0);
}
static inline long fs_close(long fd) { return fs_sys(USER_NR_CLOSE, fd, 0, 0); }
static inline long fs_write(long fd, const void *buf, long len) { return fs_sys(USER_NR_WRITE, fd, (long)buf, len); }
static inline long fs_read(long fd, void *buf, long len) { return fs_sys(USER_NR_READ, fd, (long)buf, len); }

/* The disk's block node at node (dev as mknod takes it) and its ext4 volume mounted on dir
 * with the options given: the first failure, or 0. */
static inline long fs_mount_disk(const char *node, const char *dir, unsigned long dev, const char *opts)
{
	long err = user_syscall6(FS_NR_MKNODAT, FS_AT_FDCWD, (long)node, FS_S_IFBLK | 0600, (long)dev, 0, 0);
	if (err && err != -17 /* EEXIST */)
		return err;
	err = fs_sys(FS_NR_MKDIRAT, FS_AT_FDCWD, (long)dir, 0755);
	if (err && err != -17)
		return err;
	return user_syscall6(FS_NR_MOUNT, (long)node, (long)dir, (long)"ext4", 0, (long)opts, 0);
}

/* The calling process bound to one CPU: 0 or the error. */
static inline long fs_bind_cpu(unsigned cpu)
{
	unsigned long mask = 1UL << cpu;
	return fs_sys(FS_NR_SCHED_SETAFFINITY, 0, sizeof(mask), (long)&mask);
}

/* "prefix" then the decimal n, into out. */
static inline void fs_name(char *out, const char *prefix, long n)
{
	while (*prefix)
		*out++ = *prefix++;
	out = user_decimal(out, n);
	*out = 0;
}

#endif
