/* Files as a program makes them, built for both ABIs: a tmpfs made with fsopen, fsconfig
 * and fsmount and put in place with move_mount; on it an exclusive create, a write read
 * back with pread, fstat's size, a rename that may not replace, a symbolic link read back
 * and removed, and a file truncated to 3 GiB that the plain 32-bit stat cannot describe.
 * The suite that starts it judges the results. */
#include "lib/user.h"
#include "vfs_calls_slots.h"

#if USER_ABI_64
#define NR_UNLINKAT 35
#define NR_SYMLINKAT 36
#define NR_MKDIRAT 34
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_WRITE 64
#define NR_PREAD64 67
#define NR_READLINKAT 78
#define NR_FSTATAT 79
#define NR_FSTAT 80
#define NR_FTRUNCATE 46
#define NR_RENAMEAT2 276
#define NR_SETXATTR 5
#define NR_GETXATTR 8
#define NR_LISTXATTR 11
#define NR_STATFS 43
#define NR_FSTATFS 44
#define TOP "/vfs64"
#else
#define NR_UNLINKAT 328
#define NR_SYMLINKAT 331
#define NR_MKDIRAT 323
#define NR_OPENAT 322
#define NR_CLOSE 6
#define NR_WRITE 4
#define NR_PREAD64 180
#define NR_READLINKAT 332
#define NR_STAT 106
#define NR_STAT64 195
#define NR_FSTAT64 197
#define NR_FTRUNCATE64 194
#define NR_RENAMEAT2 382
#define NR_SETXATTR 226
#define NR_GETXATTR 229
#define NR_LISTXATTR 232
#define NR_STATFS64 266
#define NR_FSTATFS64 267
#define TOP "/vfs32"
#endif
/* The mount calls have one number in both tables. */
#define NR_OPEN_TREE 428
#define NR_MOVE_MOUNT 429
#define NR_FSOPEN 430
#define NR_FSCONFIG 431
#define NR_FSMOUNT 432

#define AT_FDCWD -100
#define O_RDWR 2
#define O_CREAT 0100
#define O_EXCL 0200
/* What a 32-bit C library adds to every open: without it the file stays below 2 GiB. */
#define O_LARGEFILE 0400000
#define RENAME_NOREPLACE 1
#define FSCONFIG_CMD_CREATE 6
#define MOVE_MOUNT_F_EMPTY_PATH 4
#define OPEN_TREE_CLONE 1
#define LEN 5000

/* Both stat records keep the size at byte 48; the plain 32-bit one needs less room. */
struct stat_view {
	u32 head[12];
	u32 size_lo, size_hi;
	u32 rest[18];
};

static s64 size_of(const struct stat_view *st) { return (s64)(((u64)st->size_hi << 32) | st->size_lo); }

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	static const char tmpfs[] = "tmpfs", empty[] = "", top[] = TOP, file[] = TOP "/f", other[] = TOP "/g",
			  link[] = TOP "/l", target[] = "f-and-more";
	/* The program keeps no writable data: its buffers live on the stack. */
	unsigned char out[LEN], in[LEN];
	char text[32];
	struct stat_view st;

	long cfd = user_syscall(NR_FSOPEN, (long)tmpfs, 0, 0);
	results[V_FSOPEN] = cfd;
	results[V_CREATE] = user_syscall6(NR_FSCONFIG, cfd, FSCONFIG_CMD_CREATE, 0, 0, 0, 0);
	long mfd = user_syscall(NR_FSMOUNT, cfd, 0, 0);
	results[V_FSMOUNT] = mfd;
	results[V_FSMOUNT_AGAIN] = user_syscall(NR_FSMOUNT, cfd, 0, 0);
	results[V_MKDIR] = user_syscall(NR_MKDIRAT, AT_FDCWD, (long)top, 0755);
	results[V_MOVE] = user_syscall6(NR_MOVE_MOUNT, mfd, (long)empty, AT_FDCWD, (long)top, MOVE_MOUNT_F_EMPTY_PATH, 0);
	user_syscall(NR_CLOSE, mfd, 0, 0);
	user_syscall(NR_CLOSE, cfd, 0, 0);

	long fd = user_syscall6(NR_OPENAT, AT_FDCWD, (long)file, O_RDWR | O_CREAT | O_EXCL | O_LARGEFILE, 0600, 0, 0);
	results[V_OPEN_EXCL] = fd;
	results[V_OPEN_EXCL_AGAIN] = user_syscall6(NR_OPENAT, AT_FDCWD, (long)file, O_RDWR | O_CREAT | O_EXCL, 0600, 0, 0);
	for (int i = 0; i < LEN; i++)
		out[i] = (unsigned char)(i * 7 + i / 256);
	results[V_WRITE] = user_syscall(NR_WRITE, fd, (long)out, LEN);
	/* pread64: in 32 bits the offset is an aligned pair in r4:r5, r3 unused. */
	results[V_PREAD] = user_syscall6(NR_PREAD64, fd, (long)in, LEN, 0, 0, 0);
	long same = 1;
	for (int i = 0; i < LEN; i++)
		if (in[i] != out[i])
			same = 0;
	results[V_PREAD_SAME] = same;
#if USER_ABI_64
	results[V_FSTAT] = user_syscall(NR_FSTAT, fd, (long)&st, 0);
#else
	results[V_FSTAT] = user_syscall(NR_FSTAT64, fd, (long)&st, 0);
#endif
	results[V_FSTAT_SIZE] = size_of(&st);

	long gfd = user_syscall6(NR_OPENAT, AT_FDCWD, (long)other, O_RDWR | O_CREAT, 0600, 0, 0);
	user_syscall(NR_CLOSE, gfd, 0, 0);
	results[V_RENAME_NOREPLACE] =
		user_syscall6(NR_RENAMEAT2, AT_FDCWD, (long)file, AT_FDCWD, (long)other, RENAME_NOREPLACE, 0);

	results[V_SYMLINK] = user_syscall(NR_SYMLINKAT, (long)target, AT_FDCWD, (long)link);
	long n = user_syscall6(NR_READLINKAT, AT_FDCWD, (long)link, (long)text, sizeof(text), 0, 0);
	results[V_READLINK] = n;
	same = n == (long)sizeof(target) - 1;
	for (long i = 0; same && i < n; i++)
		if (text[i] != target[i])
			same = 0;
	results[V_READLINK_SAME] = same;
	results[V_UNLINK] = user_syscall(NR_UNLINKAT, AT_FDCWD, (long)link, 0);
	results[V_READLINK_GONE] = user_syscall6(NR_READLINKAT, AT_FDCWD, (long)link, (long)text, sizeof(text), 0, 0);

	/* 3 GiB: more than the plain 32-bit record's signed size holds. */
#if USER_ABI_64
	results[V_FTRUNCATE] = user_syscall(NR_FTRUNCATE, fd, 3L << 30, 0);
	results[V_STAT] = 0;
	results[V_STAT64] = user_syscall6(NR_FSTATAT, AT_FDCWD, (long)file, (long)&st, 0, 0, 0);
#else
	results[V_FTRUNCATE] = user_syscall6(NR_FTRUNCATE64, fd, 0, (long)0xC0000000u, 0, 0, 0);
	results[V_STAT] = user_syscall(NR_STAT, (long)file, (long)&st, 0);
	results[V_STAT64] = user_syscall(NR_STAT64, (long)file, (long)&st, 0);
#endif
	results[V_STAT64_SIZE] = size_of(&st);

	/* The file system's type leads both records; the 32-bit one is 84 bytes, which the
	 * EABI's C libraries pad to 88 and pass as such. */
	u32 sfs[32];
	sfs[0] = 0;
#if USER_ABI_64
	results[V_STATFS] = user_syscall(NR_STATFS, (long)top, (long)sfs, 0);
	results[V_STATFS_TYPE] = sfs[0];
	results[V_FSTATFS] = user_syscall(NR_FSTATFS, fd, (long)sfs, 0);
	results[V_STATFS_84] = results[V_STATFS_85] = results[V_STATFS_87] = results[V_STATFS_89] = 0;
#else
	results[V_STATFS] = user_syscall(NR_STATFS64, (long)top, 88, (long)sfs);
	results[V_STATFS_TYPE] = sfs[0];
	results[V_FSTATFS] = user_syscall(NR_FSTATFS64, fd, 88, (long)sfs);
	results[V_STATFS_84] = user_syscall(NR_STATFS64, (long)top, 84, (long)sfs);
	results[V_STATFS_85] = user_syscall(NR_STATFS64, (long)top, 85, (long)sfs);
	results[V_STATFS_87] = user_syscall(NR_STATFS64, (long)top, 87, (long)sfs);
	results[V_STATFS_89] = user_syscall(NR_FSTATFS64, fd, 89, (long)sfs);
#endif
	user_syscall(NR_CLOSE, fd, 0, 0);

	static const char key[] = "trusted.k", user_key[] = "user.k", value[] = "v1";
	results[V_SETXATTR] = user_syscall6(NR_SETXATTR, (long)file, (long)key, (long)value, 2, 0, 0);
	n = user_syscall6(NR_GETXATTR, (long)file, (long)key, (long)text, sizeof(text), 0, 0);
	results[V_GETXATTR] = n;
	results[V_GETXATTR_SAME] = n == 2 && text[0] == 'v' && text[1] == '1';
	results[V_LISTXATTR] = user_syscall(NR_LISTXATTR, (long)file, (long)text, sizeof(text));
	results[V_SETXATTR_USER] = user_syscall6(NR_SETXATTR, (long)file, (long)user_key, (long)value, 2, 0, 0);

	long tfd = user_syscall(NR_OPEN_TREE, AT_FDCWD, (long)top, OPEN_TREE_CLONE);
	results[V_OPEN_TREE] = tfd < 0 ? tfd : user_syscall(NR_CLOSE, tfd, 0, 0);

	results[V_DONE] = 0x600d;
	return 0;
}
