/* Two processes hand one byte back and forth through a pair of pipes, so that each waits for
 * the other every round: a steady stream of wake-ups and task switches for tracers to see.
 * The parent prints both pids first, and "ping_pong: done <rounds>" at the end. */
#define USER_OWN_START
#include "lib/user.h"

#if USER_ABI_64
#define NR_PIPE2 59
#define NR_WRITE 64
#define NR_GETPID 172
#else
#define NR_PIPE2 359
#define NR_WRITE 4
#define NR_GETPID 20
#endif

static void put(const char *s)
{
	long n = 0;
	while (s[n])
		n++;
	user_syscall(NR_WRITE, 1, (long)s, n);
}

static void put_number(long v)
{
	char digits[24], buf[24];
	int n = 0, i = 0;
	do {
		digits[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		buf[i++] = digits[--n];
	buf[i] = '\0';
	put(buf);
}

static void relay(int in, int out, int rounds, int first)
{
	char c = 'x';
	for (int i = 0; i < rounds; i++) {
		if (!first || i)
			if (user_syscall(USER_NR_READ, in, (long)&c, 1) != 1)
				user_exit_group(3);
		if (user_syscall(NR_WRITE, out, (long)&c, 1) != 1)
			user_exit_group(4);
	}
}

static int ping_pong(void)
{
	const int rounds = 500;
	int to_child[2], to_parent[2];
	if (user_syscall(NR_PIPE2, (long)to_child, 0, 0) || user_syscall(NR_PIPE2, (long)to_parent, 0, 0)) {
		put("ping_pong: no pipes\n");
		return 1;
	}
	long child = user_fork();
	if (child < 0) {
		put("ping_pong: no fork\n");
		return 1;
	}
	if (child == 0) {
		relay(to_child[0], to_parent[1], rounds, 0);
		user_exit_group(0);
	}
	put("ping_pong: parent ");
	put_number(user_syscall(NR_GETPID, 0, 0, 0));
	put(" child ");
	put_number(child);
	put("\n");
	relay(to_parent[0], to_child[1], rounds, 1);
	char c;
	if (user_syscall(USER_NR_READ, to_parent[0], (long)&c, 1) != 1)
		return 5;
	if (user_reap(child))
		return 6;
	put("ping_pong: done ");
	put_number(rounds);
	put("\n");
	return 0;
}

__attribute__((used, noreturn)) void ping_pong_start(unsigned long *sp)
{
	(void)sp;
	user_exit_group(ping_pong());
}

__attribute__((naked, used, section(".text.start"))) void _start(void)
{
#if USER_ABI_64
	__asm__ __volatile__("mov x0, sp\n"
			     "bl ping_pong_start\n");
#else
	__asm__ __volatile__("mov r0, sp\n"
			     "bl ping_pong_start\n");
#endif
}
