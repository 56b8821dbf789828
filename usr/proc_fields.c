/* What proc tells of a process's relations, as a 64-bit program reads it: the tracer in
 * "status", the controlling terminal and its foreground group in "stat", the wait channel
 * of a sleeping child, and the bytes a read made the system fetch for it ("io"). Every
 * answer goes into a result slot. */
#include "lib/user.h"
#include "proc_fields_slots.h"

#if USER_ABI_64
#define NR_IOCTL 29
#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_FTRUNCATE 46
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_PIPE2 59
#define NR_LSEEK 62
#define NR_READ 63
#define NR_WRITE 64
#define NR_PTRACE 117
#define NR_SCHED_YIELD 124
#define NR_SETSID 157
#define NR_GETPID 172

#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x40
#define O_NOCTTY 0x100
#define S_IFCHR 0020000
#define TIOCSCTTY 0x540E
#define TIOCGPTN 0x80045430
#define TIOCSPTLCK 0x40045431
#define TEXT_SIZE 4096
#define FILE_SIZE (1L << 20)
#define CHUNK 65536

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static long sys4(long nr, long a, long b, long c, long d) { return user_syscall6(nr, a, b, c, d, 0, 0); }
static long open_at(const char *path, long flags) { return sys4(NR_OPENAT, AT_FDCWD, (long)path, flags, 0666); }

static char *append(char *out, const char *s)
{
	while (*s)
		*out++ = *s++;
	*out = 0;
	return out;
}

/* "/proc/<pid><rest>" into out. */
static void pid_path(char *out, long pid, const char *rest) { append(user_decimal(append(out, "/proc/"), pid), rest); }

/* The signed decimal number after label in text, or -99999 when label is missing. */
static long number_after(const char *text, const char *label)
{
	for (const char *p = text; *p; p++) {
		const char *a = p, *b = label;
		while (*b && *a == *b)
			a++, b++;
		if (*b)
			continue;
		long sign = 1, v = 0;
		if (*a == '-')
			sign = -1, a++;
		while (*a >= '0' && *a <= '9')
			v = v * 10 + (*a++ - '0');
		return sign * v;
	}
	return -99999;
}

/* Field n (counted from 1) of a stat line, as a number; field 3, the state, as its letter. */
static long stat_field(const char *line, int n)
{
	const char *p = line, *close = 0;
	for (; *p; p++)
		if (*p == ')')
			close = p;
	if (!close)
		return -99999;
	p = close + 2; /* field 3 */
	for (int f = 3; f < n; f++) {
		while (*p && *p != ' ')
			p++;
		if (*p)
			p++;
	}
	if (n == 3)
		return *p;
	long sign = 1, v = 0;
	if (*p == '-')
		sign = -1, p++;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return sign * v;
}

static void tracer_fields(s64 *r, char *text)
{
	user_read_file(text, TEXT_SIZE, "/proc/self/status");
	r[PF_OWN_TRACER] = number_after(text, "\nTracerPid:\t");
	r[PF_PARENT_PID] = sys(NR_GETPID, 0, 0, 0);
	long pid = user_fork();
	if (pid == 0) {
		r[PF_TRACEME] = sys4(NR_PTRACE, 0 /* PTRACE_TRACEME */, 0, 0, 0);
		user_read_file(text, TEXT_SIZE, "/proc/self/status");
		r[PF_CHILD_TRACER] = number_after(text, "\nTracerPid:\t");
		user_exit_group(0);
	}
	user_reap(pid);
}

/* A child that leads a session of its own with the pair's slave as its terminal reads
 * its own stat. */
static void terminal_fields(s64 *r, char *text)
{
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/dev", 0755);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/dev/pts", 0755);
	sys4(NR_MKNODAT, AT_FDCWD, (long)"/dev/ptmx", S_IFCHR | 0666, (5 << 8) | 2);
	/* Mounted already when another suite's program ran first. */
	user_syscall6(NR_MOUNT, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0, 0);
	long m = open_at("/dev/ptmx", O_RDWR | O_NOCTTY);
	r[PF_PTY_OPEN] = m < 0 ? m : 0;
	if (m < 0)
		return;
	unsigned int ptn = ~0U;
	int zero = 0;
	sys(NR_IOCTL, m, TIOCGPTN, (long)&ptn);
	sys(NR_IOCTL, m, TIOCSPTLCK, (long)&zero);
	r[PF_PTN] = ptn;
	long pid = user_fork();
	if (pid == 0) {
		r[PF_TTY_CHILD] = sys(NR_GETPID, 0, 0, 0);
		r[PF_SETSID] = sys(NR_SETSID, 0, 0, 0);
		char path[32];
		user_decimal(append(path, "/dev/pts/"), ptn);
		long s = open_at(path, O_RDWR | O_NOCTTY);
		r[PF_SCTTY] = s < 0 ? s : sys(NR_IOCTL, s, TIOCSCTTY, 0);
		user_read_file(text, TEXT_SIZE, "/proc/self/stat");
		r[PF_TTY_NR] = stat_field(text, 7);
		r[PF_TPGID] = stat_field(text, 8);
		user_exit_group(0);
	}
	user_reap(pid);
	sys(NR_CLOSE, m, 0, 0);
}

static void wchan_fields(s64 *r, char *text)
{
	user_read_file(text, TEXT_SIZE, "/proc/self/stat");
	r[PF_OWN_WCHAN] = stat_field(text, 35);
	int fds[2];
	if (sys(NR_PIPE2, (long)fds, 0, 0) < 0)
		return;
	long pid = user_fork();
	if (pid == 0) {
		char c;
		sys(NR_READ, fds[0], (long)&c, 1);
		user_exit_group(0);
	}
	char path[48];
	pid_path(path, pid, "/stat");
	/* Until it sleeps in its read. Its state reads 'S' from the moment it sets it, while it
	 * may still be on its way out of its CPU, and a task still on a CPU has no wait channel
	 * yet: so wait for both, and a wait channel that never shows fails the slot. */
	for (int i = 0; i < 100000; i++) {
		if (user_read_file(text, TEXT_SIZE, path) > 0 && stat_field(text, 3) == 'S' && stat_field(text, 35) == 1)
			break;
		sys(NR_SCHED_YIELD, 0, 0, 0);
	}
	r[PF_SLEEPER_STATE] = stat_field(text, 3);
	r[PF_WCHAN_FIELD] = stat_field(text, 35);
	char thread[64];
	pid_path(thread, pid, "/task/");
	char *end = thread;
	while (*end)
		end++;
	append(user_decimal(end, pid), "/stat");
	user_read_file(text, TEXT_SIZE, thread);
	r[PF_WCHAN_THREAD] = stat_field(text, 35);
	pid_path(path, pid, "/wchan");
	long n = user_read_file(text, TEXT_SIZE, path);
	r[PF_WCHAN_TEXT] = n > 0 && !(n == 1 && text[0] == '0');
	sys(NR_WRITE, fds[1], (long)"x", 1);
	user_reap(pid);
	sys(NR_CLOSE, fds[0], 0, 0);
	sys(NR_CLOSE, fds[1], 0, 0);
}

static long read_bytes_now(char *text)
{
	user_read_file(text, TEXT_SIZE, "/proc/self/io");
	return number_after(text, "read_bytes: ");
}

/* Reads the file's 1 MiB from its start, and no further: a read at the end would make the
 * cache look for the page past it. The bytes read. */
static long read_all(long fd, char *buf)
{
	long total = 0, n = 0;
	sys(NR_LSEEK, fd, 0, 0);
	while (total < FILE_SIZE && (n = sys(NR_READ, fd, (long)buf, CHUNK)) > 0)
		total += n;
	return n < 0 ? n : total;
}

/* A file of 1 MiB made by its size alone has no page cached: the first read has the file
 * system fill every page through its readpage (ramfs's fills with zeros), the second finds
 * them all. */
static void read_bytes_fields(s64 *r, char *text, char *buf)
{
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/read_bytes", 0755);
	r[PF_RB_MOUNT] = user_syscall6(NR_MOUNT, (long)"ramfs", (long)"/read_bytes", (long)"ramfs", 0, 0, 0);
	long fd = sys4(NR_OPENAT, AT_FDCWD, (long)"/read_bytes/file", O_RDWR | O_CREAT, 0644);
	r[PF_RB_SIZE] = fd < 0 ? fd : sys(NR_FTRUNCATE, fd, FILE_SIZE, 0);
	if (fd < 0)
		return;
	long before = read_bytes_now(text);
	r[PF_RB_READ] = read_all(fd, buf);
	long after = read_bytes_now(text);
	read_all(fd, buf);
	long again = read_bytes_now(text);
	r[PF_RB_FIRST] = after - before;
	r[PF_RB_SECOND] = again - after;
	sys(NR_CLOSE, fd, 0, 0);
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	long mem = user_syscall6(USER_NR_MMAP, 0, TEXT_SIZE + CHUNK, 3, 0x22, -1, 0);
	if ((unsigned long)mem > -4096UL)
		return 1;
	/* Mappings, not static buffers: a test program keeps no writable data. */
	char *text = (char *)mem, *buf = (char *)mem + TEXT_SIZE;
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	tracer_fields(r, text);
	terminal_fields(r, text);
	wchan_fields(r, text);
	read_bytes_fields(r, text, buf);
	r[PF_DONE] = 0x600d;
	return 0;
}
#else
USER_MAIN_64_ONLY
#endif
