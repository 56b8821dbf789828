/* Online growth from a program of either ABI on the ext4 volume of the host-file disk (its
 * device number is the low part of the mode; the bit above says whether to grow to half of
 * the disk or to all of it). Four processes pinned to four CPUs each write an 8 MiB file
 * (a page per call) and fsync it while the parent grows the mounted volume with EXT4_IOC_RESIZE; then statfs
 * reports the new size and the volume is unmounted for the host to check. */
#include "ext4_user.h"
#include "ext4_grow_slots.h"

#if USER_ABI_64
#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define NR_UMOUNT2 39
#define NR_MOUNT 40
#define NR_IOCTL 29
#define NR_FSYNC 82
#define NR_STATFS 43
#define NR_SCHED_SETAFFINITY 122
#define ABI32 0
#define BLKGETSIZE64 0x80081272
#define PREFIX "/ext4/a64.w"
#else
#define NR_MKNODAT 324
#define NR_MKDIRAT 323
#define NR_UMOUNT2 52
#define NR_MOUNT 21
#define NR_IOCTL 54
#define NR_FSYNC 118
#define NR_STATFS 266 /* statfs64 */
#define NR_SCHED_SETAFFINITY 241
#define ABI32 1
#define BLKGETSIZE64 0x80041272 /* its size_t is 4 bytes here */
#define PREFIX "/ext4/a32.w"
#endif

#define EXT4_IOC_RESIZE 0x40086610

static int write_file(int writer)
{
	char name[] = PREFIX "0";
	name[sizeof(name) - 2] = (char)('0' + writer);
	long fd = open_at(name, O_WRONLY | O_CREAT | O_TRUNC);
	if (fd < 0)
		return 1;
	char page_buf[EG_CALL];
	for (unsigned long page = 0; page < EG_FILE_PAGES; page += EG_CALL / 4096) {
		for (unsigned i = 0; i < EG_CALL; i++)
			page_buf[i] = (char)EG_BYTE(ABI32, writer, page + i / 4096);
		if (sys(USER_NR_WRITE, fd, (long)page_buf, EG_CALL) != EG_CALL)
			return 1;
	}
	if (sys(NR_FSYNC, fd, 0, 0))
		return 1;
	close_fd(fd);
	return 0;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	volatile s64 *r = results;
	(void)start_sp;
	unsigned long dev = mode & ((1ul << EG_HALF_SHIFT) - 1);
	int half = (int)(mode >> EG_HALF_SHIFT) & 1;
	sys6(NR_MKNODAT, AT_FDCWD, (long)"/hd", S_IFBLK | 0600, (long)dev, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/ext4", 0755);
	r[EG_MOUNT] = sys6(NR_MOUNT, (long)"/hd", (long)"/ext4", (long)"ext4", 0, 0, 0);
	if (r[EG_MOUNT])
		return 1;
	unsigned long long bytes = 0;
	long disk = open_at("/hd", O_RDONLY);
	r[EG_DISK] = disk < 0 ? disk : sys(NR_IOCTL, disk, BLKGETSIZE64, (long)&bytes);
	if (disk >= 0)
		close_fd(disk);
	unsigned long long target = (half ? bytes / 2 : bytes) / 4096;
	r[EG_TARGET] = (s64)target;
	long pids[4];
	for (int c = 0; c < 4; c++) {
		pids[c] = user_fork();
		if (pids[c] == 0) {
			unsigned long cpus = 1ul << c;
			sys(NR_SCHED_SETAFFINITY, 0, sizeof(cpus), (long)&cpus);
			user_exit_group(write_file(c));
		}
	}
	long dir = open_at("/ext4", O_RDONLY | O_DIRECTORY);
	r[EG_RESIZE] = dir < 0 ? dir : sys(NR_IOCTL, dir, EXT4_IOC_RESIZE, (long)&target);
	r[EG_WRITERS] = 0;
	for (int c = 0; c < 4; c++)
		if (user_reap(pids[c]) != 0)
			r[EG_WRITERS] |= 1 << c;
	/* statfs (and statfs64 with its size) begin with the type and block size; the block
	 * count follows as a 64-bit field in both layouts used here. */
	unsigned long long st[16];
#if USER_ABI_64
	long got = sys(NR_STATFS, (long)"/ext4", (long)st, 0);
	r[EG_BLOCKS] = got ? got : (s64)st[2];
#else
	long got = sys(NR_STATFS, (long)"/ext4", 84, (long)st);
	r[EG_BLOCKS] = got ? got : (s64)st[1];
#endif
	if (dir >= 0)
		close_fd(dir);
	r[EG_UMOUNT] = sys(NR_UMOUNT2, (long)"/ext4", 0, 0);
	r[EG_DONE] = 0x600d;
	return 0;
}
