/* Proc as a program sees it, for both ABIs: it mounts proc, finds itself through
 * /proc/self, reads its status and maps, reads and refuses a sysctl value, and after
 * dropping to an unprivileged user is refused the sysctl file, another process's boost
 * and its own kernel stack. On the way it reads its own system call, mounts, wait channel
 * and kernel stack. Every answer goes into a result slot. */
#include "lib/user.h"
#include "proc_calls_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_READ 63
#define NR_WRITE 64
#define NR_READLINKAT 78
#define NR_SETRESUID 147
#define NR_SETRESGID 149
#define NR_GETPID 172
#define NR_GETPPID 173
#define EXE_PATH "/proc_calls.a64"
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_GETPID 20
#define NR_MOUNT 21
#define NR_GETPPID 64
#define NR_SETRESUID 208 /* setresuid32 */
#define NR_SETRESGID 210 /* setresgid32 */
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#define NR_READLINKAT 332
#define EXE_PATH "/proc_calls.a32"
#endif

#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_WRONLY 1

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

#define TEXT_SIZE 16384
#define PROT_RW 3
#define MAP_PRIVATE_ANON 0x22


static long length(const char *s)
{
	long n = 0;
	while (s[n])
		n++;
	return n;
}

static int contains(const char *hay, long len, const char *needle)
{
	long n = length(needle);
	for (long i = 0; i + n <= len; i++) {
		long j = 0;
		while (j < n && hay[i + j] == needle[j])
			j++;
		if (j == n)
			return 1;
	}
	return 0;
}

static char *hex(char *out, unsigned long v)
{
	char digits[20];
	int n = 0;
	do {
		digits[n++] = "0123456789abcdef"[v & 15];
		v >>= 4;
	} while (v);
	while (n)
		*out++ = digits[--n];
	*out = 0;
	return out;
}

static char *append(char *out, const char *s)
{
	while (*s)
		*out++ = *s++;
	*out = 0;
	return out;
}

/* label, then the number, then a newline, into out. */
static void line(char *out, const char *label, long v)
{
	while (*label)
		*out++ = *label++;
	out = user_decimal(out, v);
	out[0] = '\n';
	out[1] = 0;
}

static long write_file(const char *path, const char *s)
{
	long fd = sys(NR_OPENAT, AT_FDCWD, (long)path, O_WRONLY);
	if (fd < 0)
		return fd;
	long n = sys(NR_WRITE, fd, (long)s, length(s));
	sys(NR_CLOSE, fd, 0, 0);
	return n;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	long buf = user_syscall6(USER_NR_MMAP, 0, TEXT_SIZE, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
	if ((unsigned long)buf > -4096UL)
		return 1;
	/* A mapping, not a static buffer: a test program keeps no writable data. */
	char *text = (char *)buf;
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	long mounted = user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	/* -EBUSY: the other ABI's run of this program mounted it already. */
	results[PR_MOUNT] = mounted == -16 ? 0 : mounted;

	long pid = sys(NR_GETPID, 0, 0, 0), ppid = sys(NR_GETPPID, 0, 0, 0);
	char want[64], link[32];
	user_decimal(want, pid);
	long n = user_syscall6(NR_READLINKAT, AT_FDCWD, (long)"/proc/self", (long)link, sizeof(link) - 1, 0, 0);
	link[n > 0 ? n : 0] = 0;
	results[PR_SELF] = n == length(want) && contains(link, n, want);

	long len = user_read_file(text, TEXT_SIZE, "/proc/self/status");
	line(want, "\nPid:\t", pid);
	results[PR_STATUS_PID] = len > 0 && contains(text, len, want);
	line(want, "\nPPid:\t", ppid);
	results[PR_STATUS_PPID] = len > 0 && contains(text, len, want);
	results[PR_STATUS_VM] = len > 0 && contains(text, len, "\nVmSize:\t") && contains(text, len, "\nVmRSS:\t") &&
				contains(text, len, "\nVmStk:\t");

	len = user_read_file(text, TEXT_SIZE, "/proc/self/maps");
	results[PR_MAPS_EXE] = len > 0 && contains(text, len, " " EXE_PATH "\n");
	results[PR_MAPS_STACK] = len > 0 && contains(text, len, "[stack]\n");

	/* The reader of "syscall" is in that read: its number, then the descriptor, buffer and
	 * count it passed, in hexadecimal. */
	long fd = sys(NR_OPENAT, AT_FDCWD, (long)"/proc/self/syscall", O_RDONLY);
	len = fd < 0 ? fd : sys(NR_READ, fd, (long)text, TEXT_SIZE - 1);
	sys(NR_CLOSE, fd, 0, 0);
	char *w = user_decimal(want, NR_READ);
	w = hex(append(w, " 0x"), (unsigned long)fd);
	w = hex(append(w, " 0x"), (unsigned long)text);
	w = hex(append(w, " 0x"), TEXT_SIZE - 1);
	append(w, " 0x");
	results[PR_SYSCALL] = len > 0 && len > length(want) && contains(text, length(want), want);

	len = user_read_file(text, TEXT_SIZE, "/proc/self/mounts");
	results[PR_MOUNTS] = len > 0 && contains(text, len, "proc /proc proc rw");
	len = user_read_file(text, TEXT_SIZE, "/proc/self/wchan");
	results[PR_WCHAN] = len == 1 && text[0] == '0';
	len = user_read_file(text, TEXT_SIZE, "/proc/self/stack");
	results[PR_STACK] = len > 6 && contains(text, 6, "[<0>] ");

	len = user_read_file(text, TEXT_SIZE, "/proc/sys/kernel/pid_max");
	results[PR_PID_MAX] = len == 6 && contains(text, len, "32768\n");
	results[PR_PID_MAX_300] = write_file("/proc/sys/kernel/pid_max", "300");

	long g = sys(NR_SETRESGID, 1000, 1000, 1000);
	results[PR_SETUID] = g ? g : sys(NR_SETRESUID, 1000, 1000, 1000);
	results[PR_OPEN_SYSCTL] = write_file("/proc/sys/kernel/pid_max", "40000");
	char path[48];
	char *end = path;
	for (const char *head = "/proc/"; *head;)
		*end++ = *head++;
	end = user_decimal(end, ppid);
	const char *rest = "/sched_boost";
	while (*rest)
		*end++ = *rest++;
	*end = 0;
	results[PR_BOOST_OTHER] = write_file(path, "1");
	len = user_read_file(text, TEXT_SIZE, "/proc/self/stack");
	results[PR_STACK_UNPRIV] = len < 0 ? len : 0;

	results[PR_DONE] = 0x600d;
	return 0;
}
