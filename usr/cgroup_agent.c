/* A legacy hierarchy's release agent as the kernel starts it: it appends its argument
 * count, its arguments and its environment (one per line) to /cgroup_agent.out, so that a
 * test sees each run and what it was given. Started without a results area: it brings its
 * own entry. */
#define USER_OWN_START
#include "lib/user.h"

#if USER_ABI_64
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_WRITE 64
#else
#define NR_OPENAT 322
#define NR_CLOSE 6
#define NR_WRITE 4
#endif
#define AT_FDCWD -100
#define O_WRONLY_CREAT_APPEND 0x441

static void put(long fd, const char *s)
{
	long n = user_text_length(s);
	while (n > 0) {
		long w = user_syscall(NR_WRITE, fd, (long)s, n);
		if (w <= 0)
			return;
		s += w;
		n -= w;
	}
}

__attribute__((used, noreturn)) void agent_start(unsigned long *sp)
{
	long argc = (long)sp[0];
	char **argv = (char **)(sp + 1);
	char **envp = argv + argc + 1;
	long fd = user_syscall6(NR_OPENAT, AT_FDCWD, (long)"/cgroup_agent.out", O_WRONLY_CREAT_APPEND, 0600, 0, 0);
	if (fd >= 0) {
		char count[24];
		user_decimal(count, argc);
		put(fd, count);
		put(fd, "\n");
		for (long i = 0; i < argc; i++) {
			put(fd, argv[i]);
			put(fd, "\n");
		}
		for (char **e = envp; *e; e++) {
			put(fd, *e);
			put(fd, "\n");
		}
		user_syscall(NR_CLOSE, fd, 0, 0);
	}
	for (;;)
		user_syscall(USER_NR_EXIT, fd < 0, 0, 0);
}

__attribute__((naked, used, section(".text.start"))) void _start(void)
{
#if USER_ABI_64
	__asm__ __volatile__("mov x0, sp\n"
			     "bl agent_start\n");
#else
	__asm__ __volatile__("mov r0, sp\n"
			     "bl agent_start\n");
#endif
}
