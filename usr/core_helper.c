/* A core-dump helper as a "|" core_pattern starts it: it records its arguments in the file
 * named by its first argument with ".args" appended (the count, then each argument on a
 * line), then copies its standard input, the core, into the file of that name, and exits
 * once the input ends. The kernel starts it without a results area: it brings its own entry. */
#define USER_OWN_START
#include "lib/user.h"

#if USER_ABI_64
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_READ 63
#define NR_WRITE 64
#else
#define NR_OPENAT 322
#define NR_CLOSE 6
#define NR_READ 3
#define NR_WRITE 4
#endif
#define AT_FDCWD -100
#define O_WRONLY_CREAT_TRUNC 0x241

static unsigned long str_len(const char *s)
{
	unsigned long n = 0;
	while (s[n])
		n++;
	return n;
}

static int write_all(long fd, const char *p, long n)
{
	while (n > 0) {
		long w = user_syscall(NR_WRITE, fd, (long)p, n);
		if (w <= 0)
			return -1;
		p += w;
		n -= w;
	}
	return 0;
}

static long create(const char *name)
{
	return user_syscall6(NR_OPENAT, AT_FDCWD, (long)name, O_WRONLY_CREAT_TRUNC, 0600, 0, 0);
}

static int helper_main(int argc, char **argv)
{
	if (argc < 2)
		return 1;
	char name[256];
	unsigned long len = str_len(argv[1]);
	if (len + 6 > sizeof(name))
		return 1;
	for (unsigned long i = 0; i < len; i++)
		name[i] = argv[1][i];
	const char *suffix = ".args";
	for (unsigned long i = 0; i < 6; i++)
		name[len + i] = suffix[i];

	long fd = create(name);
	if (fd < 0)
		return 2;
	char count[2] = {(char)('0' + (argc % 10)), '\n'};
	int bad = write_all(fd, count, 2);
	for (int i = 0; i < argc; i++)
		bad |= write_all(fd, argv[i], (long)str_len(argv[i])) | write_all(fd, "\n", 1);
	user_syscall(NR_CLOSE, fd, 0, 0);
	if (bad)
		return 3;

	fd = create(argv[1]);
	if (fd < 0)
		return 4;
	char buf[4096];
	int status = 0;
	for (;;) {
		long n = user_syscall(NR_READ, 0, (long)buf, sizeof(buf));
		if (n == 0)
			break;
		if (n < 0 || write_all(fd, buf, n)) {
			status = 5;
			break;
		}
	}
	user_syscall(NR_CLOSE, fd, 0, 0);
	return status;
}

__attribute__((used, noreturn)) void helper_start(unsigned long *sp)
{
	int status = helper_main((int)sp[0], (char **)(sp + 1));
	for (;;)
		user_syscall(USER_NR_EXIT, status, 0, 0);
}

__attribute__((naked, used, section(".text.start"))) void _start(void)
{
#if USER_ABI_64
	__asm__ __volatile__("mov x0, sp\n"
			     "bl helper_start\n");
#else
	__asm__ __volatile__("mov r0, sp\n"
			     "bl helper_start\n");
#endif
}
