/* The first user program, /init. As pid 1 it reports what the kernel handed it (its pid,
 * arguments and environment), mounts /proc, starts a child that executes a second program
 * and reaps it, lists /dev and looks at a file with three names. Then it powers the machine
 * off, unless the argument "shell" asks for command lines: it makes /dev/ttyAMA0 its
 * controlling terminal and runs what is typed there until "poweroff" (or the end of the
 * input). Without a console its lines go to the kernel log.
 *
 * Not pid 1 it is the second program: "child" reports its pid and parent and exits with 7;
 * "exit N" exits with N (a helper's exit status); "wait" waits for a signal. */
#define USER_OWN_START
#include "lib/user.h"

#if USER_ABI_64
#define NR_OPENAT 56
#define NR_FSTATAT 79
#define NR_CLOSE 57
#define NR_GETDENTS64 61
#define NR_READ 63
#define NR_WRITE 64
#define NR_MOUNT 40
#define NR_REBOOT 142
#define NR_GETPID 172
#define NR_GETPPID 173
#define NR_CLONE 220
#define NR_EXECVE 221
#define NR_WAIT4 260
#define NR_SETSID 157
#define NR_DUP3 24
#define NR_PPOLL 73
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_OPEN 5
#define NR_CLOSE 6
#define NR_EXECVE 11
#define NR_GETPID 20
#define NR_MOUNT 21
#define NR_GETPPID 64
#define NR_REBOOT 88
#define NR_WAIT4 114
#define NR_FORK 2
#define NR_GETDENTS64 217
#define NR_FSTATAT 327 /* fstatat64 */
#define NR_SETSID 66
#define NR_DUP2 63
#define NR_PAUSE 29
#endif

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_DIRECTORY 040000
#define AT_FDCWD -100
#define SIGCHLD 17

struct out {
	int console; /* lines go to descriptor 1 while it takes them, else to /dev/kmsg */
};

static int str_eq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

static __attribute__((noinline)) long sys_open(const char *path, int flags)
{
#if USER_ABI_64
	return user_syscall6(NR_OPENAT, AT_FDCWD, (long)path, flags, 0, 0, 0);
#else
	return user_syscall(NR_OPEN, (long)path, flags, 0);
#endif
}

static long sys_dup2(long from, long to)
{
#if USER_ABI_64
	return user_syscall(NR_DUP3, from, to, 0);
#else
	return user_syscall(NR_DUP2, from, to, 0);
#endif
}

static void wait_for_signal(void)
{
	for (;;)
#if USER_ABI_64
		user_syscall6(NR_PPOLL, 0, 0, 0, 0, 0, 0);
#else
		user_syscall(NR_PAUSE, 0, 0, 0);
#endif
}

static long sys_fork(void)
{
#if USER_ABI_64
	return user_syscall6(NR_CLONE, SIGCHLD, 0, 0, 0, 0, 0);
#else
	return user_syscall(NR_FORK, 0, 0, 0);
#endif
}

/* One line: the pieces joined, then a newline, in one write (a kmsg record each). */
static __attribute__((noinline)) void say(struct out *o, const char *a, const char *b, const char *c)
{
	char line[256];
	unsigned long n = 0;
	const char *parts[3] = {a, b, c};
	for (int i = 0; i < 3; i++)
		for (const char *p = parts[i]; p && *p && n < sizeof(line) - 1; p++)
			line[n++] = *p;
	line[n++] = '\n';
	if (o->console && user_syscall(NR_WRITE, 1, (long)line, (long)n) >= 0)
		return;
	/* No console: the kernel log takes the line, through an open of its own each time
	 * (the log limits how fast one open file may write). */
	o->console = 0;
	long fd = sys_open("/dev/kmsg", O_WRONLY);
	user_syscall(NR_WRITE, fd, (long)line, (long)n);
	user_syscall(NR_CLOSE, fd, 0, 0);
}

static __attribute__((noinline)) const char *dec(char *buf, long v)
{
	char tmp[24];
	int n = 0, neg = v < 0;
	unsigned long u = neg ? (unsigned long)-v : (unsigned long)v;
	do {
		/* No 64-bit division on the 32-bit side: numbers here are small. */
		unsigned x = (unsigned)u;
		tmp[n++] = (char)('0' + x % 10);
		u = x / 10;
	} while (u);
	int i = 0;
	if (neg)
		buf[i++] = '-';
	while (n)
		buf[i++] = tmp[--n];
	buf[i] = 0;
	return buf;
}

static __attribute__((noinline)) void say_num(struct out *o, const char *what, long v, const char *after)
{
	char b[24];
	say(o, what, dec(b, v), after);
}

static unsigned long parse_dec(const char *s)
{
	unsigned long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (unsigned long)(*s++ - '0');
	return v;
}

/* Runs path with its arguments in a child and reports how it ended. */
static void run_program(struct out *o, char *const *argv, char *const *envp)
{
	long pid = sys_fork();
	if (pid == 0) {
		long err = user_syscall(NR_EXECVE, (long)argv[0], (long)argv, (long)envp);
		say_num(o, "init: exec failed: ", err, "");
		for (;;)
			user_syscall(USER_NR_EXIT, 127, 0, 0);
	}
	if (pid < 0) {
		say_num(o, "init: fork failed: ", pid, "");
		return;
	}
	int status = 0;
	long got = user_syscall6(NR_WAIT4, pid, (long)&status, 0, 0, 0, 0);
	char b1[24], b2[24];
	if ((status & 0x7f) == 0)
		say(o, "init: child ", dec(b1, got), "");
	else
		say(o, "init: child ", dec(b1, got), " killed");
	if ((status & 0x7f) == 0)
		say(o, "init: exit status ", dec(b2, (status >> 8) & 0xff), "");
	else
		say(o, "init: signal ", dec(b2, status & 0x7f), "");
}

static void list_dir(struct out *o, const char *path)
{
	long fd = sys_open(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		say_num(o, "init: cannot open directory: ", fd, "");
		return;
	}
	char buf[1024];
	long n;
	while ((n = user_syscall(NR_GETDENTS64, fd, (long)buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			/* d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name */
			unsigned short reclen = (unsigned short)((unsigned char)buf[off + 16] |
								 ((unsigned char)buf[off + 17] << 8));
			const char *name = buf + off + 19;
			if (name[0] != '.')
				say(o, path, "/", name);
			off += reclen;
		}
	}
	user_syscall(NR_CLOSE, fd, 0, 0);
}

static void show_file(struct out *o, const char *what, const char *path)
{
	char buf[200];
	long fd = sys_open(path, O_RDONLY);
	long n = fd < 0 ? fd : user_syscall(NR_READ, fd, (long)buf, sizeof(buf) - 1);
	if (fd >= 0)
		user_syscall(NR_CLOSE, fd, 0, 0);
	if (n < 0) {
		say_num(o, what, n, "");
		return;
	}
	while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' '))
		n--;
	buf[n] = 0;
	say(o, what, buf, "");
}

/* A file's inode, link count, and the length and byte sum of its whole body. */
static void show_links(struct out *o, const char *path)
{
#if USER_ABI_64
	unsigned long st[16];
	long r = user_syscall6(NR_FSTATAT, AT_FDCWD, (long)path, (long)st, 0, 0, 0);
	if (r < 0) {
		say_num(o, "init: cannot stat: ", r, "");
		return;
	}
	unsigned long ino = st[1], nlink = st[2] >> 32;
#else
	unsigned long st[26];
	long r = user_syscall6(NR_FSTATAT, AT_FDCWD, (long)path, (long)st, 0, 0, 0);
	if (r < 0) {
		say_num(o, "init: cannot stat: ", r, "");
		return;
	}
	unsigned long ino = st[3], nlink = st[5];
#endif
	long fd = sys_open(path, O_RDONLY);
	unsigned long size = 0, sum = 0;
	char buf[512];
	long n;
	while (fd >= 0 && (n = user_syscall(NR_READ, fd, (long)buf, sizeof(buf))) > 0) {
		for (long i = 0; i < n; i++)
			sum += (unsigned char)buf[i];
		size += (unsigned long)n;
	}
	if (fd >= 0)
		user_syscall(NR_CLOSE, fd, 0, 0);
	char b1[24], b2[24], b3[24], b4[24];
	char line[128];
	const char *parts[] = {"ino ", dec(b1, (long)ino), " nlink ", dec(b2, (long)nlink), " size ", dec(b3, (long)size),
			       " sum ", dec(b4, (long)sum)};
	unsigned long k = 0;
	for (unsigned i = 0; i < sizeof(parts) / sizeof(parts[0]); i++)
		for (const char *p = parts[i]; *p && k < sizeof(line) - 1; p++)
			line[k++] = *p;
	line[k] = 0;
	say(o, "init: ", path, "");
	say(o, "init:  ", line, "");
}

static __attribute__((noreturn)) void power_off(struct out *o)
{
	say(o, "init: powering off", "", "");
	user_syscall6(NR_REBOOT, (long)0xfee1dead, 672274793, (long)0x4321fedc, 0, 0, 0);
	for (;;)
		user_syscall(USER_NR_EXIT, 1, 0, 0);
}

/* Command lines: "poweroff", "echo <text>", or a program path and its arguments. The
 * terminal is ttyAMA0, made the controlling terminal of a new session (the console device
 * never becomes one). */
static __attribute__((noreturn)) void command_loop(struct out *o, char *const *envp)
{
	char line[256];
	user_syscall(NR_SETSID, 0, 0, 0);
	long tty = sys_open("/dev/ttyAMA0", O_RDWR);
	if (tty < 0) {
		say_num(o, "init: cannot open /dev/ttyAMA0: ", tty, "");
		power_off(o);
	}
	for (int fd = 0; fd < 3; fd++)
		sys_dup2(tty, fd);
	if (tty > 2)
		user_syscall(NR_CLOSE, tty, 0, 0);
	o->console = 1;
	say(o, "init: commands from /dev/ttyAMA0", "", "");
	for (;;) {
		say(o, "init# ", "", "");
		unsigned long n = 0;
		for (;;) {
			char c;
			long r = user_syscall(NR_READ, 0, (long)&c, 1);
			if (r <= 0)
				power_off(o); /* no more input */
			if (c == '\n' || c == '\r')
				break;
			if (n < sizeof(line) - 1)
				line[n++] = c;
		}
		line[n] = 0;
		char *argv[16];
		int argc = 0;
		for (char *p = line; *p && argc < 15;) {
			while (*p == ' ')
				*p++ = 0;
			if (!*p)
				break;
			argv[argc++] = p;
			while (*p && *p != ' ')
				p++;
		}
		argv[argc] = 0;
		if (!argc)
			continue;
		if (str_eq(argv[0], "poweroff"))
			power_off(o);
		if (str_eq(argv[0], "echo")) {
			say(o, argc > 1 ? argv[1] : "", "", "");
			continue;
		}
		run_program(o, argv, envp);
	}
}

/* A filter for helpers started with pipes: standard input to standard output, upper-cased,
 * until end of input. */
static int upper_filter(void)
{
	char buf[64];
	for (;;) {
		long n = user_syscall(NR_READ, 0, (long)buf, sizeof(buf));
		if (n <= 0)
			return n < 0 ? 2 : 0;
		for (long i = 0; i < n; i++)
			if (buf[i] >= 'a' && buf[i] <= 'z')
				buf[i] = (char)(buf[i] - 'a' + 'A');
		if (user_syscall(NR_WRITE, 1, (long)buf, n) != n)
			return 3;
	}
}

static int init_main(int argc, char **argv, char **envp)
{
	struct out o = {1};
	long pid = user_syscall(NR_GETPID, 0, 0, 0);
	if (pid != 1) {
		if (argc > 2 && str_eq(argv[1], "exit"))
			return (int)parse_dec(argv[2]);
		if (argc > 1 && str_eq(argv[1], "upper"))
			return upper_filter();
		if (argc > 1 && str_eq(argv[1], "wait")) {
			say_num(&o, "init child: waiting, pid ", pid, "");
			wait_for_signal();
		}
		say_num(&o, "init child: pid ", pid, "");
		say_num(&o, "init child: parent ", user_syscall(NR_GETPPID, 0, 0, 0), "");
		return 7;
	}
	say_num(&o, "init: pid ", pid, "");
	for (int i = 0; i < argc; i++)
		say(&o, "init: argv ", argv[i], "");
	for (char **e = envp; *e; e++)
		say(&o, "init: envp ", *e, "");

	say_num(&o, "init: mount proc ", user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), "");
	show_file(&o, "init: /proc/self/stat ", "/proc/self/stat");

	/* The second program: this one again, under its child mode. */
	char child_word[] = "child";
	char *child_argv[] = {argv[0], child_word, 0};
	run_program(&o, child_argv, envp);

	list_dir(&o, "/dev");
	show_links(&o, "/etc/linked");
	show_links(&o, "/etc/linked-2");
	show_links(&o, "/etc/linked-3");
	for (int i = 1; i < argc; i++)
		if (str_eq(argv[i], "shell"))
			command_loop(&o, envp);
	power_off(&o);
}

__attribute__((used, noreturn)) void init_start(unsigned long *sp)
{
	int argc = (int)sp[0];
	char **argv = (char **)(sp + 1);
	char **envp = argv + argc + 1;
	int status = init_main(argc, argv, envp);
	for (;;)
		user_syscall(USER_NR_EXIT, status, 0, 0);
}

__attribute__((naked, used, section(".text.start"))) void _start(void)
{
#if USER_ABI_64
	__asm__ __volatile__("mov x0, sp\n"
			     "bl init_start\n");
#else
	__asm__ __volatile__("mov r0, sp\n"
			     "bl init_start\n");
#endif
}
