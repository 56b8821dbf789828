/* The 32-bit calls whose 64-bit arguments travel in register pairs, and the 16-bit owner
 * calls, made as a 32-bit program makes them: each call's effect is read back through
 * fstat64/stat64 where it has one, so a pair taken from the wrong registers or put
 * together in the wrong order shows as a wrong size or a wrong answer. The 64-bit build
 * has nothing to check and only says it ran. */
#include "lib/user.h"
#include "pair_calls_slots.h"

#if !USER_ABI_64
#define NR_LCHOWN16 16
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_USTAT 62
#define NR_FCHOWN16 95
#define NR_CHOWN16 182
#define NR_TRUNCATE64 193
#define NR_FTRUNCATE64 194
#define NR_STAT64 195
#define NR_FSTAT64 197
#define NR_READAHEAD 225
#define NR_FADVISE64_64 270
#define NR_OPENAT 322
#define NR_SYNC_FILE_RANGE2 341
#define NR_FALLOCATE 352
#define NR_MEMFD_CREATE 385

#define AT_FDCWD -100
#define O_RDWR 2
#define O_CREAT 0100
#define FALLOC_FL_KEEP_SIZE 1
#define POSIX_FADV_DONTNEED 4
#define SYNC_FILE_RANGE_ALL 7
#define GiB4_HI 1 /* the high word of 4 GiB */
#define BAD_FD 999

/* The fields of the 32-bit large-file stat record the program reads. */
struct stat64_view {
	u32 dev_lo, dev_hi, pad0, ino32, mode, nlink, uid, gid;
	u32 rdev_lo, rdev_hi, pad3, pad3b;
	u32 size_lo, size_hi;
	u32 rest[14];
};

static s64 size_of(const struct stat64_view *st) { return (s64)(((u64)st->size_hi << 32) | st->size_lo); }

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	/* The program keeps no data of its own: its records live past the result slots. */
	struct stat64_view *stp = (struct stat64_view *)(results + P_SLOTS);
	char *ustat_buf = (char *)(stp + 1);
	static const char name[] = "pairs", dir[] = "/pairs", path[] = "/pairs/f", none[] = "none", tmpfs[] = "tmpfs";

	long mfd = user_syscall(NR_MEMFD_CREATE, (long)name, 0, 0);
	user_syscall(NR_MKDIR, (long)dir, 0700, 0);
	long mounted = user_syscall6(NR_MOUNT, (long)none, (long)dir, (long)tmpfs, 0, 0, 0);
	long fd = user_syscall6(NR_OPENAT, AT_FDCWD, (long)path, O_RDWR | O_CREAT, 0600, 0, 0);
	results[P_SETUP] = mfd < 0 ? mfd : mounted ? mounted : fd < 0 ? fd : 0;
	if (results[P_SETUP])
		return 1;

	/* ftruncate64 and truncate64: fd/path in r0, r1 unused, the length in r2:r3. */
	results[P_FTRUNC] = user_syscall6(NR_FTRUNCATE64, mfd, 0x5a5a, 0x1000, GiB4_HI, 0, 0);
	user_syscall(NR_FSTAT64, mfd, (long)stp, 0);
	results[P_FTRUNC_SIZE] = size_of(stp);
	results[P_FTRUNC_NEG] = user_syscall6(NR_FTRUNCATE64, mfd, 0, 0, (long)0x80000000, 0, 0);
	results[P_FTRUNC_BADF] = user_syscall6(NR_FTRUNCATE64, BAD_FD, 0, 0x1000, 0, 0, 0);
	results[P_TRUNC] = user_syscall6(NR_TRUNCATE64, (long)path, 0x5a5a, 5, GiB4_HI, 0, 0);
	user_syscall(NR_STAT64, (long)path, (long)stp, 0);
	results[P_TRUNC_SIZE] = size_of(stp);
	results[P_TRUNC_NEG] = user_syscall6(NR_TRUNCATE64, (long)path, 0, 0, -1, 0, 0);

	/* fallocate: fd r0, mode r1, offset r2:r3, length r4:r5. */
	results[P_FALLOC] = user_syscall6(NR_FALLOCATE, mfd, 0, 0x2000, GiB4_HI, 0x1000, 0);
	user_syscall(NR_FSTAT64, mfd, (long)stp, 0);
	results[P_FALLOC_SIZE] = size_of(stp);
	results[P_FALLOC_KEEP] = user_syscall6(NR_FALLOCATE, mfd, FALLOC_FL_KEEP_SIZE, 0x5000, GiB4_HI, 0x1000, 0);
	user_syscall(NR_FSTAT64, mfd, (long)stp, 0);
	results[P_FALLOC_KEEP_SIZE] = size_of(stp);
	results[P_FALLOC_NEG] = user_syscall6(NR_FALLOCATE, mfd, 0, 0, -1, 0x1000, 0);

	/* readahead: fd r0, offset r2:r3, count r4. */
	results[P_RA] = user_syscall6(NR_READAHEAD, fd, 0, 0, 0, 0x1000, 0);
	results[P_RA_BADF] = user_syscall6(NR_READAHEAD, BAD_FD, 0, 0, 0, 0x1000, 0);

	/* arm_fadvise64_64: fd r0, advice r1, offset r2:r3, length r4:r5. */
	results[P_ADV] = user_syscall6(NR_FADVISE64_64, fd, POSIX_FADV_DONTNEED, 0, 0, 0x1000, 0);
	results[P_ADV_BAD] = user_syscall6(NR_FADVISE64_64, fd, 99, 0, 0, 0x1000, 0);
	results[P_ADV_NEG] = user_syscall6(NR_FADVISE64_64, fd, POSIX_FADV_DONTNEED, 0, 0, 0, -1);
	results[P_ADV_BADF] = user_syscall6(NR_FADVISE64_64, BAD_FD, POSIX_FADV_DONTNEED, 0, 0, 0x1000, 0);

	/* sync_file_range2: fd r0, flags r1, offset r2:r3, bytes r4:r5. */
	results[P_SFR] = user_syscall6(NR_SYNC_FILE_RANGE2, fd, SYNC_FILE_RANGE_ALL, 0, 0, 0x1000, 0);
	results[P_SFR_BAD] = user_syscall6(NR_SYNC_FILE_RANGE2, fd, 8, 0, 0, 0x1000, 0);
	results[P_SFR_NEG] = user_syscall6(NR_SYNC_FILE_RANGE2, fd, SYNC_FILE_RANGE_ALL, 0, -1, 0x1000, 0);
	results[P_SFR_BADF] = user_syscall6(NR_SYNC_FILE_RANGE2, BAD_FD, SYNC_FILE_RANGE_ALL, 0, 0, 0x1000, 0);

	/* The 16-bit owner calls: 0xffff leaves that id as it is. */
	results[P_FCHOWN] = user_syscall(NR_FCHOWN16, fd, 0xffff, 7);
	user_syscall(NR_FSTAT64, fd, (long)stp, 0);
	results[P_FCHOWN_UID] = stp->uid;
	results[P_FCHOWN_GID] = stp->gid;
	results[P_CHOWN] = user_syscall(NR_CHOWN16, (long)path, 0x1234, 0x4321);
	user_syscall(NR_STAT64, (long)path, (long)stp, 0);
	results[P_CHOWN_UID] = stp->uid;
	results[P_CHOWN_GID] = stp->gid;
	results[P_LCHOWN] = user_syscall(NR_LCHOWN16, (long)path, 5, 0xffff);
	user_syscall(NR_STAT64, (long)path, (long)stp, 0);
	results[P_LCHOWN_UID] = stp->uid;
	results[P_LCHOWN_GID] = stp->gid;
	results[P_FCHOWN_BADF] = user_syscall(NR_FCHOWN16, BAD_FD, 0, 0);

	/* ustat takes the device as stat reports it. */
	results[P_USTAT] = user_syscall(NR_USTAT, stp->dev_lo, (long)ustat_buf, 0);
	results[P_USTAT_NODEV] = user_syscall(NR_USTAT, 0xfff00, (long)ustat_buf, 0);

	results[P_DONE] = 0x600d;
	return 0;
}
#else
int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	results[P_DONE] = 0x600d;
	return 0;
}
#endif
