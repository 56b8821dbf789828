/* Configfs and directory cookies as a program sees them, both ABIs. Mode 0: mount sysfs and
 * configfs on /sys/kernel/config as a start-up would, make an item of the "ktest"
 * subsystem, read its files' modes, write and read its attributes, link to it from a group
 * and try to remove it while linked, then unmount. Any other mode is a directory cookie the suite got:
 * turn it back into a name with lookup_dcookie (the 32-bit call takes it in two halves,
 * low first). Every answer goes into a result slot. */
#include "lib/user.h"
#include "configfs_calls_slots.h"

#if USER_ABI_64
#define NR_LOOKUP_DCOOKIE 18
#define NR_MKDIRAT 34
#define NR_UMOUNT2 39
#define NR_UNLINKAT 35
#define NR_SYMLINKAT 36
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_READ 63
#define NR_WRITE 64
#define NR_READLINKAT 78
#define NR_STATX 291
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_UMOUNT2 52
#define NR_LOOKUP_DCOOKIE 249
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#define NR_UNLINKAT 328
#define NR_SYMLINKAT 331
#define NR_READLINKAT 332
#define NR_STATX 397
#endif

#define AT_FDCWD (-100)
#define AT_REMOVEDIR 0x200
#define O_RDONLY 0
#define O_WRONLY 1
#define STATX_MODE 0x2
#define STATX_MODE_OFF 28

#define ROOT "/sys/kernel/config/ktest"

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static long sys4(long nr, long a, long b, long c, long d) { return user_syscall6(nr, a, b, c, d, 0, 0); }

static long mode_of(const char *path)
{
	unsigned char stx[256];
	long err = user_syscall6(NR_STATX, AT_FDCWD, (long)path, 0, STATX_MODE, (long)stx, 0);
	if (err)
		return err;
	return stx[STATX_MODE_OFF] | (stx[STATX_MODE_OFF + 1] << 8);
}

static long write_file(const char *path, const char *text, long len)
{
	long fd = sys4(NR_OPENAT, AT_FDCWD, (long)path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = sys(NR_WRITE, fd, (long)text, len);
	sys(NR_CLOSE, fd, 0, 0);
	return n;
}

static long read_file(const char *path, char *buf, long max)
{
	long fd = sys4(NR_OPENAT, AT_FDCWD, (long)path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = sys(NR_READ, fd, (long)buf, max);
	sys(NR_CLOSE, fd, 0, 0);
	return n;
}

static void configfs_part(s64 *r)
{
	/* /sys may be there (and mounted) already: the configfs mount is what is judged. */
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555);
	r[C_MOUNT_SYSFS] = user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	r[C_MOUNT_CONFIGFS] =
		user_syscall6(NR_MOUNT, (long)"configfs", (long)"/sys/kernel/config", (long)"configfs", 0, 0, 0);
	r[C_MKDIR_ITEM] = sys(NR_MKDIRAT, AT_FDCWD, (long)ROOT "/item1", 0700);
	r[C_ITEM_MODE] = mode_of(ROOT "/item1");
	r[C_MODE_VALUE] = mode_of(ROOT "/item1/value");
	r[C_MODE_RO] = mode_of(ROOT "/item1/ro");
	r[C_MODE_PICKY] = mode_of(ROOT "/item1/picky");
	r[C_MODE_BIG] = mode_of(ROOT "/item1/big");
	r[C_MODE_BLOB] = mode_of(ROOT "/item1/blob");
	r[C_MODE_CAPPED] = mode_of(ROOT "/item1/capped");
	r[C_WRITE_VALUE] = write_file(ROOT "/item1/value", "42\n", 3);
	r[C_READ_VALUE] = read_file(ROOT "/item1/value", (char *)r + C_TEXT_OFF, C_TEXT_MAX);
	r[C_WRITE_REFUSED] = write_file(ROOT "/item1/picky", "bad value", 9);
	r[C_MKDIR_GROUP] = sys(NR_MKDIRAT, AT_FDCWD, (long)ROOT "/g1", 0755);
	r[C_SYMLINK] = sys(NR_SYMLINKAT, (long)ROOT "/item1", AT_FDCWD, (long)ROOT "/g1/item1");
	r[C_READLINK] = sys4(NR_READLINKAT, AT_FDCWD, (long)ROOT "/g1/item1", (long)((char *)r + C_LINK_OFF), C_TEXT_MAX);
	r[C_RMDIR_LINKED] = sys(NR_UNLINKAT, AT_FDCWD, (long)ROOT "/item1", AT_REMOVEDIR);
	r[C_UNLINK] = sys(NR_UNLINKAT, AT_FDCWD, (long)ROOT "/g1/item1", 0);
	r[C_RMDIR_ITEM] = sys(NR_UNLINKAT, AT_FDCWD, (long)ROOT "/item1", AT_REMOVEDIR);
	/* The next program mounts it again. */
	r[C_UMOUNT] = sys(NR_UMOUNT2, (long)"/sys/kernel/config", 0, 0);
}

static long lookup_cookie(unsigned long long cookie, char *buf, long len, int swap)
{
#if USER_ABI_64
	(void)swap;
	return sys(NR_LOOKUP_DCOOKIE, (long)cookie, (long)buf, len);
#else
	long lo = (long)(u32)cookie, hi = (long)(u32)(cookie >> 32);
	return swap ? sys4(NR_LOOKUP_DCOOKIE, hi, lo, (long)buf, len) : sys4(NR_LOOKUP_DCOOKIE, lo, hi, (long)buf, len);
#endif
}

static void cookie_part(s64 *r, unsigned long long cookie)
{
	char *name = (char *)r + C_NAME_OFF;
	r[C_COOKIE_LEN] = lookup_cookie(cookie, name, C_TEXT_MAX, 0);
	char scratch[8];
	r[C_COOKIE_SHORT] = lookup_cookie(cookie, scratch, 4, 0);
#if USER_ABI_64
	r[C_COOKIE_SWAPPED] = lookup_cookie(cookie << 32, scratch, sizeof(scratch), 0);
#else
	r[C_COOKIE_SWAPPED] = lookup_cookie(cookie, scratch, sizeof(scratch), 1);
#endif
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	if (mode)
		cookie_part(r, mode);
	else
		configfs_part(r);
	r[C_DONE] = 1;
	return 0;
}
