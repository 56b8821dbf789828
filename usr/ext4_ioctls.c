/* ext4's file ioctls from a program of either ABI on the volume of the host-file disk (its
 * device number is the mode): the flag commands in the ABI's own form, the 28-byte
 * attribute record, a file written in turn with another one page at a time (each page
 * fsynced, so their blocks interleave) moved into a preallocated donor with
 * EXT4_IOC_MOVE_EXTENTS, the boot-loader swap done twice, which restores the file, and
 * FITRIM of the whole volume once everything freed is committed. */
#include "ext4_user.h"
#include "ext4_ioctls_slots.h"

#if USER_ABI_64
#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define NR_UMOUNT2 39
#define NR_MOUNT 40
#define NR_IOCTL 29
#define NR_FSYNC 82
#define NR_LSEEK 62
#define NR_FALLOCATE 47
#define NR_SYNC 81
#define FS_IOC_GETFLAGS 0x80086601
#define FS_IOC_SETFLAGS 0x40086602
#define ABI32 0
#define NAME(s) "/ext4/a64." s
#else
#define NR_MKNODAT 324
#define NR_MKDIRAT 323
#define NR_UMOUNT2 52
#define NR_MOUNT 21
#define NR_IOCTL 54
#define NR_FSYNC 118
#define NR_LSEEK 19
#define NR_FALLOCATE 352
#define NR_SYNC 36
#define FS_IOC_GETFLAGS 0x80046601
#define FS_IOC_SETFLAGS 0x40046602
#define ABI32 1
#define NAME(s) "/ext4/a32." s
#endif

#define FS_IOC_FSGETXATTR 0x801c581f
#define EXT4_IOC_MOVE_EXTENTS 0xc028660f
#define EXT4_IOC_SWAP_BOOT_INODE 0x6611
#define FS_NOATIME_FL 0x00000080
#define FITRIM 0xc0185879

struct fstrim_range {
	unsigned long long start, len, minlen;
};

struct fsxattr {
	unsigned fsx_xflags, fsx_extsize, fsx_nextents, fsx_projid, fsx_cowextsize;
	unsigned char fsx_pad[8];
};

struct move_extents {
	unsigned reserved, donor_fd;
	unsigned long long orig_start, donor_start, len, moved_len;
};

static void fill(char *page, unsigned char v)
{
	for (int i = 0; i < 4096; i++)
		page[i] = (char)v;
}

/* Pages of fd whose bytes are not EI_BYTE's, -1 when the file is short. */
static long wrong_pages(long fd, long pages, char *page)
{
	long wrong = 0;
	sys(NR_LSEEK, fd, 0, SEEK_SET);
	for (long p = 0; p < pages; p++) {
		if (sys(USER_NR_READ, fd, (long)page, 4096) != 4096)
			return -1;
		for (int i = 0; i < 4096; i++)
			if ((unsigned char)page[i] != EI_BYTE(ABI32, p)) {
				wrong++;
				break;
			}
	}
	return wrong;
}

static long falloc(long fd, long len)
{
#if USER_ABI_64
	return sys6(NR_FALLOCATE, fd, 0, 0, len, 0, 0);
#else
	/* The 64-bit offset and length each in a register pair. */
	return sys6(NR_FALLOCATE, fd, 0, 0, 0, len, 0);
#endif
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	volatile s64 *r = results;
	char page[4096];
	(void)start_sp;
	sys6(NR_MKNODAT, AT_FDCWD, (long)"/hd", S_IFBLK | 0600, (long)mode, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/ext4", 0755);
	r[EI_MOUNT] = sys6(NR_MOUNT, (long)"/hd", (long)"/ext4", (long)"ext4", 0, 0, 0);
	if (r[EI_MOUNT])
		return 1;

	long f = open_at(NAME("flags"), O_RDWR | O_CREAT);
	unsigned flags = 0;
	long got = sys(NR_IOCTL, f, FS_IOC_GETFLAGS, (long)&flags);
	r[EI_GETFLAGS] = got ? got : (s64)flags;
	flags |= FS_NOATIME_FL;
	r[EI_SETFLAGS] = sys(NR_IOCTL, f, FS_IOC_SETFLAGS, (long)&flags);
	flags = 0;
	got = sys(NR_IOCTL, f, FS_IOC_GETFLAGS, (long)&flags);
	r[EI_FLAGS_AFTER] = got ? got : (s64)flags;
	struct fsxattr fa;
	fa.fsx_xflags = 0xFFFFFFFF;
	r[EI_XATTR] = sys(NR_IOCTL, f, FS_IOC_FSGETXATTR, (long)&fa);
	r[EI_XFLAGS] = fa.fsx_xflags;
	close_fd(f);

	long frag = open_at(NAME("frag"), O_RDWR | O_CREAT | O_TRUNC);
	long other = open_at(NAME("other"), O_RDWR | O_CREAT | O_TRUNC);
	long bad = 0;
	for (long p = 0; p < EI_PAGES; p++) {
		fill(page, EI_BYTE(ABI32, p));
		bad += sys(USER_NR_WRITE, frag, (long)page, 4096) != 4096 || sys(NR_FSYNC, frag, 0, 0);
		fill(page, 0xEE);
		bad += sys(USER_NR_WRITE, other, (long)page, 4096) != 4096 || sys(NR_FSYNC, other, 0, 0);
	}
	r[EI_WRITES] = bad;
	long donor = open_at(NAME("donor"), O_RDWR | O_CREAT | O_TRUNC);
	r[EI_FALLOCATE] = falloc(donor, EI_PAGES * 4096);
	struct move_extents me;
	me.reserved = 0;
	me.donor_fd = (unsigned)donor;
	me.orig_start = 0;
	me.donor_start = 0;
	me.len = EI_PAGES;
	me.moved_len = 0;
	r[EI_MOVE] = sys(NR_IOCTL, frag, EXT4_IOC_MOVE_EXTENTS, (long)&me);
	r[EI_MOVED] = (s64)me.moved_len;
	r[EI_FRAG_WRONG] = wrong_pages(frag, EI_PAGES, page);
	close_fd(donor);
	close_fd(other);
	close_fd(frag);

	long boot = open_at(NAME("boot"), O_RDWR | O_CREAT | O_TRUNC);
	for (long p = 0; p < EI_BOOT_PAGES; p++) {
		fill(page, EI_BYTE(ABI32, p));
		sys(USER_NR_WRITE, boot, (long)page, 4096);
	}
	sys(NR_FSYNC, boot, 0, 0);
	r[EI_SWAP1] = sys(NR_IOCTL, boot, EXT4_IOC_SWAP_BOOT_INODE, 0);
	r[EI_SIZE_SWAPPED] = sys(NR_LSEEK, boot, 0, SEEK_END);
	r[EI_SWAP2] = sys(NR_IOCTL, boot, EXT4_IOC_SWAP_BOOT_INODE, 0);
	r[EI_BOOT_WRONG] = wrong_pages(boot, EI_BOOT_PAGES, page);
	close_fd(boot);

	/* Blocks freed above return to the allocator when their transaction commits: after
	 * the sync every free block of the volume is one FITRIM may discard. */
	sys(NR_SYNC, 0, 0, 0);
	struct fstrim_range trim = {0, ~0ULL, 0};
	long mfd = open_at("/ext4", O_RDONLY);
	r[EI_TRIM] = sys(NR_IOCTL, mfd, FITRIM, (long)&trim);
	r[EI_TRIMMED] = (s64)trim.len;
	close_fd(mfd);

	r[EI_UMOUNT] = sys(NR_UMOUNT2, (long)"/ext4", 0, 0);
	r[EI_DONE] = 0x600d;
	return 0;
}
