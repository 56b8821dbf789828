/* SEOmbri from a program of either ABI: seombrifs mounted where user space puts it, the
 * mode and version it reports before a policy, a policy image loaded through "load", and
 * enforcing mode switched on and off through "enforce", with the notices a listener on
 * netlink protocol 7, group 1, receives meanwhile. Every answer goes into a slot. */
#include "lib/user.h"
#include "seombri_calls_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_READ 63
#define NR_WRITE 64
#define NR_MMAP 222
#define NR_SOCKET 198
#define NR_BIND 200
#define NR_RECVFROM 207
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_MMAP 192
#define NR_SOCKET 281
#define NR_BIND 282
#define NR_RECVFROM 292
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#endif

#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_WRONLY 1

#define AF_NETLINK 16
#define SOCK_RAW 3
#define NETLINK_SEOMBRI 7
#define MSG_DONTWAIT 0x40
#define IMAGE_MAX (256 * 1024)

struct sockaddr_nl {
	unsigned short nl_family;
	unsigned short nl_pad;
	unsigned int nl_pid;
	unsigned int nl_groups;
};

/* One notice without waiting: its length, with its type and 32-bit payload. */
static long notice(long fd, unsigned int *type, unsigned int *value)
{
	unsigned int msg[8];
	long n = user_syscall6(NR_RECVFROM, fd, (long)msg, sizeof(msg), MSG_DONTWAIT, 0, 0);
	if (n >= 20) {
		*type = msg[1] & 0xffff;
		*value = msg[4];
	}
	return n;
}
#define PAGE 4096

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static long open_at(const char *path, long flags) { return user_syscall6(NR_OPENAT, AT_FDCWD, (long)path, flags, 0, 0, 0); }
static long mount5(const char *dev, const char *dir, const char *type)
{
	return user_syscall6(NR_MOUNT, (long)dev, (long)dir, (long)type, 0, 0, 0);
}

/* One write of len bytes to a file of seombrifs; the write's answer, or the open's. */
static long put(const char *name, const char *data, long len)
{
	long f = open_at(name, O_WRONLY);
	if (f < 0)
		return f;
	long r = sys(NR_WRITE, f, (long)data, len);
	sys(NR_CLOSE, f, 0, 0);
	return r;
}

static long get(const char *name, char *to, long len)
{
	long f = open_at(name, O_RDONLY);
	if (f < 0)
		return f;
	long r = sys(NR_READ, f, (long)to, len);
	sys(NR_CLOSE, f, 0, 0);
	return r;
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	char *text = (char *)r + Q_TEXT_OFF;
	char c = 0;
	/* The program keeps no data of its own: the image and a page of digits are mapped. */
	char *image = (char *)user_syscall6(NR_MMAP, 0, IMAGE_MAX + PAGE, 3, 0x22, -1, 0);
	if ((unsigned long)image >= (unsigned long)-4095)
		return 1;
	char *page = image + IMAGE_MAX;

	sys(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0755);
	r[Q_MOUNT_SYSFS] = mount5("sysfs", "/sys", "sysfs");
	r[Q_MOUNT_FS] = mount5("seombrifs", "/sys/fs/seombri", "seombrifs");
	r[Q_ENFORCE_BEFORE] = get("/sys/fs/seombri/enforce", &c, 1) == 1 ? c : -1;
	r[Q_POLICYVERS] = get("/sys/fs/seombri/policyvers", text, Q_TEXT_SIZE);

	long nl = user_syscall6(NR_SOCKET, AF_NETLINK, SOCK_RAW, NETLINK_SEOMBRI, 0, 0, 0);
	r[Q_NL_SOCKET] = nl;
	struct sockaddr_nl addr = {AF_NETLINK, 0, 0, 1};
	r[Q_NL_BIND] = nl < 0 ? nl : sys(NR_BIND, nl, (long)&addr, sizeof(addr));
	unsigned int type = 0, value = 0;

	long f = open_at("/seombri.bin", O_RDONLY);
	long len = f < 0 ? f : sys(NR_READ, f, (long)image, IMAGE_MAX);
	if (f >= 0)
		sys(NR_CLOSE, f, 0, 0);
	r[Q_IMAGE_LEN] = len;
	r[Q_LOAD] = len > 0 ? put("/sys/fs/seombri/load", image, len) : len;
	r[Q_NL_LOAD_LEN] = notice(nl, &type, &value);
	r[Q_NL_LOAD_TYPE] = type;
	r[Q_NL_LOAD_SEQ] = value;
	r[Q_NL_LOAD_MORE] = notice(nl, &type, &value);

	r[Q_ENFORCE_ON] = put("/sys/fs/seombri/enforce", "1", 1);
	type = value = 0;
	r[Q_NL_ENF_LEN] = notice(nl, &type, &value);
	r[Q_NL_ENF_TYPE] = type;
	r[Q_NL_ENF_VAL] = value;
	c = 0;
	r[Q_ENFORCE_AFTER] = get("/sys/fs/seombri/enforce", &c, 1) == 1 ? c : -1;
	r[Q_ENFORCE_AGAIN] = put("/sys/fs/seombri/enforce", "1\n", 2);
	r[Q_NL_AGAIN] = notice(nl, &type, &value);
	for (unsigned i = 0; i < PAGE; i++)
		page[i] = '1';
	r[Q_ENFORCE_BIG] = put("/sys/fs/seombri/enforce", page, PAGE);
	r[Q_ENFORCE_OFF] = put("/sys/fs/seombri/enforce", "0", 1);
	if (nl >= 0)
		sys(NR_CLOSE, nl, 0, 0);
	r[Q_DONE] = 1;
	return 0;
}
