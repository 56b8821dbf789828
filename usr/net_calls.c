/* Network namespaces as a program sees them, for both ABIs: a child unshares its network
 * namespace, finds a new one behind /proc/self/ns/net and its own /proc/net, changes
 * somaxconn there while its parent keeps 4096, and goes back with setns through a
 * descriptor opened before; setns refuses what is no namespace; 200 children each make a
 * namespace and drop it; without CAP_SYS_ADMIN unshare is refused. Every answer goes into
 * a result slot. */
#include "lib/user.h"
#include "net_calls_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_GETDENTS64 61
#define NR_READ 63
#define NR_WRITE 64
#define NR_READLINKAT 78
#define NR_UNSHARE 97
#define NR_NANOSLEEP 101
#define NR_SETRESUID 147
#define NR_SETRESGID 149
#define NR_SETNS 268
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_NANOSLEEP 162
#define NR_SETRESUID 208 /* setresuid32 */
#define NR_SETRESGID 210 /* setresgid32 */
#define NR_GETDENTS64 217
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#define NR_READLINKAT 332
#define NR_UNSHARE 337
#define NR_SETNS 375
#endif

#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_WRONLY 1
#define O_DIRECTORY 0x4000
#define CLONE_NEWNET 0x40000000
#define SOMAXCONN "/proc/sys/net/core/somaxconn"

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static long length(const char *s)
{
	long n = 0;
	while (s[n])
		n++;
	return n;
}

static int same(const char *a, long alen, const char *b)
{
	if (alen != length(b))
		return 0;
	for (long i = 0; i < alen; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

static long write_text(const char *path, const char *s)
{
	long fd = sys(NR_OPENAT, AT_FDCWD, (long)path, O_WRONLY);
	if (fd < 0)
		return fd;
	long n = sys(NR_WRITE, fd, (long)s, length(s));
	sys(NR_CLOSE, fd, 0, 0);
	return n;
}

/* The number N of "net:[N]" that /proc/self/ns/net reads, or the error (numbers are 32-bit
 * unsigned, wider than a 32-bit program's long). */
static s64 net_inum(void)
{
	char link[40];
	long n = user_syscall6(NR_READLINKAT, AT_FDCWD, (long)"/proc/self/ns/net", (long)link, sizeof(link) - 1, 0, 0);
	if (n < 0)
		return n;
	link[n] = 0;
	if (n < 7 || !same(link, 5, "net:[") || link[n - 1] != ']')
		return -1;
	s64 v = 0;
	for (long i = 5; i < n - 1; i++)
		v = v * 10 + (link[i] - '0');
	return v;
}

/* 1 when the directory lists the name. */
static long lists(const char *path, const char *name)
{
	long fd = sys(NR_OPENAT, AT_FDCWD, (long)path, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return fd;
	char buf[1024];
	long found = 0, n;
	while (!found && (n = sys(NR_GETDENTS64, fd, (long)buf, sizeof(buf))) > 0)
		for (long off = 0; off < n;) {
			/* d_ino (8), d_off (8), d_reclen (2), d_type (1), then the name */
			unsigned short reclen = (unsigned short)(buf[off + 16] & 0xff) | (unsigned short)((buf[off + 17] & 0xff) << 8);
			if (same(buf + off + 19, length(buf + off + 19), name))
				found = 1;
			off += reclen;
		}
	sys(NR_CLOSE, fd, 0, 0);
	return found;
}

static void nap(void)
{
	long ts[2] = {0, 10 * 1000 * 1000};
	sys(NR_NANOSLEEP, (long)ts, 0, 0);
}

/* A child that makes a namespace of its own, notes its number (the first child in *first
 * too) and exits: 0 when it made one, the unshare's error otherwise. */
static long new_namespace_in_child(s64 *results)
{
	long pid = user_fork();
	if (pid == 0) {
		long err = sys(NR_UNSHARE, CLONE_NEWNET, 0, 0);
		if (err)
			user_exit_group(-err);
		s64 inum = net_inum();
		if (results[NC_FIRST_INUM] == 0)
			results[NC_FIRST_INUM] = inum;
		results[NC_LAST_INUM] = inum;
		user_exit_group(0);
	}
	long status = user_reap(pid);
	return status & 0x7f ? -1000 : -(status >> 8);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	char text[64];
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	long mounted = user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	results[NC_MOUNT] = mounted == -16 ? 0 : mounted; /* -EBUSY: mounted already */

	s64 before = net_inum();
	results[NC_INUM_BEFORE] = before;
	long oldfd = sys(NR_OPENAT, AT_FDCWD, (long)"/proc/self/ns/net", O_RDONLY);
	results[NC_OLD_FD] = oldfd >= 0;

	long pid = user_fork();
	if (pid == 0) {
		results[NC_CHILD_UNSHARE] = sys(NR_UNSHARE, CLONE_NEWNET, 0, 0);
		results[NC_CHILD_INUM] = net_inum();
		long n = user_syscall6(NR_READLINKAT, AT_FDCWD, (long)"/proc/net", (long)text, sizeof(text) - 1, 0, 0);
		results[NC_CHILD_LINK] = n > 0 && same(text, n, "self/net");
		results[NC_CHILD_STAT] = lists("/proc/net", "stat");
		results[NC_CHILD_WRITE] = write_text(SOMAXCONN, "128");
		n = user_read_file(text, sizeof(text), SOMAXCONN);
		results[NC_CHILD_READ] = n > 0 && same(text, n, "128\n");
		/* The parent reads its value while this namespace holds another. */
		results[NC_PARENT_READ] = -1;
		while (results[NC_PARENT_READ] == -1)
			nap();
		results[NC_CHILD_SETNS] = sys(NR_SETNS, oldfd, CLONE_NEWNET, 0);
		results[NC_CHILD_BACK] = net_inum() == before;
		user_exit_group(0);
	}
	while (pid > 0 && results[NC_PARENT_READ] != -1)
		nap();
	long n = user_read_file(text, sizeof(text), SOMAXCONN);
	results[NC_PARENT_READ] = n > 0 && same(text, n, "4096\n");
	results[NC_CHILD_STATUS] = user_reap(pid);

	pid = user_syscall6(USER_NR_CLONE, CLONE_NEWNET | 17 /* SIGCHLD */, 0, 0, 0, 0, 0);
	if (pid == 0)
		user_exit_group(net_inum() != before && net_inum() > 0 ? 0 : 1);
	results[NC_CLONE] = user_reap(pid);

	long regular = sys(NR_OPENAT, AT_FDCWD, (long)"/proc/self/status", O_RDONLY);
	results[NC_BAD_FILE] = sys(NR_SETNS, regular, 0, 0);
	sys(NR_CLOSE, regular, 0, 0);
	results[NC_BAD_TYPE] = sys(NR_SETNS, oldfd, 0x1, 0);
	results[NC_BAD_FD] = sys(NR_SETNS, regular, CLONE_NEWNET, 0);
	results[NC_UNTOUCHED] = net_inum() == before;

	long bad = 0;
	for (const char *v = "-1\0" "4294967296\0" "12abc\0"; *v; v += length(v) + 1)
		bad += write_text(SOMAXCONN, v) == -22;
	results[NC_SYSCTL_BAD] = bad;
	n = user_read_file(text, sizeof(text), SOMAXCONN);
	results[NC_SYSCTL_KEPT] = n > 0 && same(text, n, "4096\n");

	/* At most 8 namespaces at a time: a namespace whose tear-down never gave its charge back
	 * would keep later ones from being made. A child refused while the tear-downs lag
	 * behind tries again. */
	char limit[16];
	n = user_read_file(limit, sizeof(limit), "/proc/sys/user/max_net_namespaces");
	results[NC_LIMIT] = write_text("/proc/sys/user/max_net_namespaces", "8");
	long made = 0;
	for (int i = 0; i < 200; i++)
		for (int tries = 0; tries < 1000; tries++) {
			long err = new_namespace_in_child(results);
			if (err == 0)
				made++;
			if (err != -28) /* -ENOSPC */
				break;
			nap();
		}
	results[NC_MANY] = made;
	/* Numbers are handed out lowest first and each tear-down gives its own back: once all
	 * are torn down, a new namespace gets the first one's number or a lower one. */
	long reused = 0;
	for (int tries = 0; tries < 500 && !reused; tries++) {
		reused = new_namespace_in_child(results) == 0 && results[NC_LAST_INUM] <= results[NC_FIRST_INUM];
		if (!reused)
			nap();
	}
	results[NC_REUSED] = reused;
	if (n > 0 && limit[n - 1] == '\n')
		limit[n - 1] = 0;
	results[NC_LIMIT_BACK] = n > 0 ? write_text("/proc/sys/user/max_net_namespaces", limit) : n;

	long g = sys(NR_SETRESGID, 1000, 1000, 1000);
	results[NC_SETUID] = g ? g : sys(NR_SETRESUID, 1000, 1000, 1000);
	results[NC_UNPRIV_UNSHARE] = sys(NR_UNSHARE, CLONE_NEWNET, 0, 0);

	results[NC_DONE] = 0x600d;
	return 0;
}
