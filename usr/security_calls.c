/* The security modules as a program of either ABI sees them: securityfs mounted where user
 * space puts it, its "lsm" file and the integrity directory, the process attribute files
 * SEOmbri answers before any policy, and capget. Every answer goes into a result slot. */
#include "lib/user.h"
#include "security_calls_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_READ 63
#define NR_WRITE 64
#define NR_CAPGET 90
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_CAPGET 184
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#endif

#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_RDWR 2
/* Octal, and the ARM value: the generic Linux headers give this flag another bit. */
#define O_DIRECTORY 040000
#define CAPABILITY_VERSION_3 0x20080522

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static long open_at(const char *path, long flags) { return user_syscall6(NR_OPENAT, AT_FDCWD, (long)path, flags, 0, 0, 0); }
static long mount5(const char *dev, const char *dir, const char *type)
{
	return user_syscall6(NR_MOUNT, (long)dev, (long)dir, (long)type, 0, 0, 0);
}

struct cap_header {
	unsigned int version;
	int pid;
};
struct cap_data {
	unsigned int effective, permitted, inheritable;
};

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	/* The text shares the results area: byte 1024 is where slot 128 would start, well past S_DONE
	   at slot 12. */
	char *text = (char *)r + S_TEXT_OFF;

	sys(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0755);
	r[S_MOUNT_SYSFS] = mount5("sysfs", "/sys", "sysfs");
	/* Must follow the sysfs mount, which supplies the /sys/kernel/security directory. */
	r[S_MOUNT_SECURITYFS] = mount5("securityfs", "/sys/kernel/security", "securityfs");
	long f = open_at("/sys/kernel/security/lsm", O_RDONLY);
	r[S_OPEN_LSM] = f;
	r[S_READ_LSM] = sys(NR_READ, f, (long)text, S_TEXT_SIZE);
	/* Continues at the file offset the first read left, and stores 64 bytes further on so that the
	   text already read stays intact. */
	r[S_READ_LSM_END] = sys(NR_READ, f, (long)text + S_TEXT_SIZE, S_TEXT_SIZE);
	sys(NR_CLOSE, f, 0, 0);
	f = open_at("/sys/kernel/security/integrity", O_RDONLY | O_DIRECTORY);
	r[S_OPEN_INTEGRITY] = f;
	sys(NR_CLOSE, f, 0, 0);

	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	r[S_MOUNT_PROC] = mount5("proc", "/proc", "proc");
	f = open_at("/proc/self/attr/current", O_RDWR);
	r[S_OPEN_ATTR] = f;
	char buf[16];
	r[S_READ_ATTR] = sys(NR_READ, f, (long)buf, sizeof(buf));
	/* 10 counts the letters of "unconfined" without the closing NUL. */
	r[S_WRITE_ATTR] = sys(NR_WRITE, f, (long)"unconfined", 10);
	sys(NR_CLOSE, f, 0, 0);

	struct cap_header h = {CAPABILITY_VERSION_3, 0};
	/* Version 3 splits each 64-bit set over two elements, so capget fills both: d[0] has
	   capabilities 0 to 31, d[1] the rest. A single element would be overrun. */
	struct cap_data d[2] = {{0, 0, 0}, {0, 0, 0}};
	r[S_CAPGET] = sys(NR_CAPGET, (long)&h, (long)d, 0);
	r[S_CAP_PERMITTED] = d[0].permitted;
	/* Stored last, so a run that stopped earlier does not set it. */
	r[S_DONE] = 1;
	return 0;
}
