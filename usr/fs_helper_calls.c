/* The file-system helpers as a program of either ABI sees them: a tmpfs mount whose options
 * take effect, FIONREAD on a pipe, a command nothing knows, a terminal's settings read with
 * TCGETS (the suite compares both ABIs' records), and writes to vm/drop_caches. Every
 * answer goes into a result slot. */
#include "lib/user.h"
#include "fs_helper_calls_slots.h"

#if USER_ABI_64
#define NR_IOCTL 29
#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_PIPE2 59
#define NR_WRITE 64
#else
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_IOCTL 54
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#define NR_MKNODAT 324
#define NR_PIPE2 359
#endif

#define AT_FDCWD (-100)
#define O_WRONLY 1
#define O_RDWR 2
#define O_CREAT 0100
#define O_NOCTTY 0400
#define S_IFCHR 0020000

#define TCGETS 0x5401
#define FIONREAD 0x541B
#define TIOCGPTN 0x80045430
#define TIOCSPTLCK 0x40045431
/* No direction, type 0xDE, number 0xAD: no driver's command. */
#define UNKNOWN_CMD 0xDEAD

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static long sys4(long nr, long a, long b, long c, long d) { return user_syscall6(nr, a, b, c, d, 0, 0); }
static long open_at(const char *path, long flags) { return sys4(NR_OPENAT, AT_FDCWD, (long)path, flags, 0600); }
static long mount5(const char *dev, const char *dir, const char *type, const char *data)
{
	return user_syscall6(NR_MOUNT, (long)dev, (long)dir, (long)type, 0, (long)data, 0);
}

static void path_with_number(char *out, const char *prefix, long n)
{
	while (*prefix)
		*out++ = *prefix++;
	char digits[24];
	int len = 0;
	do {
		digits[len++] = (char)('0' + n % 10);
		n /= 10;
	} while (n);
	while (len)
		*out++ = digits[--len];
	*out = 0;
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	const char *dir = USER_ABI_64 ? "/fsh64" : "/fsh32";
	char path[64];
	char page[4096];
	for (unsigned i = 0; i < sizeof(page); i++)
		page[i] = (char)i;

	r[H_MKDIR] = sys(NR_MKDIRAT, AT_FDCWD, (long)dir, 0755);
	r[H_MOUNT_TMPFS] = mount5("none", dir, "tmpfs", "size=8k,mode=0700");
	path_with_number(path, USER_ABI_64 ? "/fsh64/f" : "/fsh32/f", 0);
	long f = open_at(path, O_RDWR | O_CREAT);
	r[H_OPEN_FILE] = f;
	r[H_WRITE_1] = sys(NR_WRITE, f, (long)page, sizeof(page));
	r[H_WRITE_2] = sys(NR_WRITE, f, (long)page, sizeof(page));
	r[H_WRITE_3] = sys(NR_WRITE, f, (long)page, sizeof(page));
	sys(NR_CLOSE, f, 0, 0);

	int fds[2] = {-1, -1};
	r[H_PIPE] = sys(NR_PIPE2, (long)fds, 0, 0);
	r[H_PIPE_WRITE] = sys(NR_WRITE, fds[1], (long)page, 100);
	int avail = -1;
	r[H_FIONREAD] = sys(NR_IOCTL, fds[0], FIONREAD, (long)&avail);
	r[H_FIONREAD_VALUE] = avail;
	r[H_UNKNOWN_IOCTL] = sys(NR_IOCTL, fds[0], UNKNOWN_CMD, (long)&avail);

	/* The directories may be there already: only the mounts are judged. */
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/dev", 0755);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/dev/pts", 0755);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	sys4(NR_MKNODAT, AT_FDCWD, (long)"/dev/ptmx", S_IFCHR | 0666, (5 << 8) | 2);
	r[H_MOUNT_DEVPTS] = mount5("devpts", "/dev/pts", "devpts", 0);
	long m = open_at("/dev/ptmx", O_RDWR | O_NOCTTY);
	r[H_OPEN_PTMX] = m;
	unsigned int ptn = ~0U;
	int zero = 0;
	sys(NR_IOCTL, m, TIOCGPTN, (long)&ptn);
	r[H_UNLOCK] = sys(NR_IOCTL, m, TIOCSPTLCK, (long)&zero);
	path_with_number(path, "/dev/pts/", ptn);
	long s = open_at(path, O_RDWR | O_NOCTTY);
	r[H_OPEN_SLAVE] = s;
	r[H_TCGETS] = sys(NR_IOCTL, s, TCGETS, (long)((char *)r + H_TEXT_OFF));

	r[H_MOUNT_PROC] = mount5("proc", "/proc", "proc", 0);
	/* Each value from position 0 of a new opening, as "echo N >" writes it. */
	static const char *const values[] = {"0\n", "5\n", "1\n", "4\n", "1\n"};
	for (int i = 0; i < 5; i++) {
		long d = open_at("/proc/sys/vm/drop_caches", O_WRONLY);
		if (i == 0)
			r[H_OPEN_DROP] = d;
		r[H_DROP_0 + i] = sys(NR_WRITE, d, (long)values[i], 2);
		sys(NR_CLOSE, d, 0, 0);
	}
	r[H_DONE] = 1;
	return 0;
}
