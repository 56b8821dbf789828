/* Unix stream sockets against pipes, timed in the guest: a 1-byte ping-pong between a
 * parent and its child (each over a socket pair, then over two pipes), and 64 KiB written
 * and read back in one call each. The suite runs the 64-bit build. The nanoseconds of each
 * whole run (2000 round trips, 500 transfers) go into result slots. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_PIPE2 59
#define NR_CLOSE 57
#define NR_READ 63
#define NR_WRITE 64
#define NR_CLOCK_GETTIME 113
#define NR_SOCKETPAIR 199
#define NR_SETSOCKOPT 208
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_CLOCK_GETTIME 263
#define NR_SOCKETPAIR 288
#define NR_SETSOCKOPT 294
#define NR_PIPE2 359
#endif

#define ROUNDS 2000
#define BIG (64 * 1024)
#define BIG_ROUNDS 500

enum { UB_DONE, UB_PP_UNIX, UB_PP_PIPE, UB_BIG_UNIX, UB_BIG_PIPE, UB_ERRORS };

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static s64 now_ns(void)
{
	long ts[2];
	sys(NR_CLOCK_GETTIME, 1 /* CLOCK_MONOTONIC */, (long)ts, 0);
	return (s64)ts[0] * 1000000000LL + ts[1];
}

/* Parent writes on out_w and reads on in_r; the child echoes from its in to its out. */
static s64 ping_pong(int out_w, int in_r, int child_r, int child_w, s64 *errors)
{
	long pid = user_fork();
	char c = 'p';
	if (pid == 0) {
		for (int i = 0; i < ROUNDS; i++) {
			if (sys(NR_READ, child_r, (long)&c, 1) != 1 || sys(NR_WRITE, child_w, (long)&c, 1) != 1)
				user_exit_group(1);
		}
		user_exit_group(0);
	}
	s64 start = now_ns();
	for (int i = 0; i < ROUNDS; i++)
		if (sys(NR_WRITE, out_w, (long)&c, 1) != 1 || sys(NR_READ, in_r, (long)&c, 1) != 1)
			++*errors;
	s64 spent = now_ns() - start;
	if (user_reap(pid) != 0)
		++*errors;
	return spent;
}

/* 64 KiB in one write and out in one read, BIG_ROUNDS times. */
static s64 write_read(int w, int r, unsigned char *big, s64 *errors)
{
	s64 start = now_ns();
	for (int i = 0; i < BIG_ROUNDS; i++)
		if (sys(NR_WRITE, w, (long)big, BIG) != BIG || sys(NR_READ, r, (long)big, BIG) != BIG)
			++*errors;
	return now_ns() - start;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	int sv[2], p1[2], p2[2];
	unsigned char big[BIG];
	user_syscall6(NR_SOCKETPAIR, 1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, (long)sv, 0, 0);
	sys(NR_PIPE2, (long)p1, 0, 0);
	sys(NR_PIPE2, (long)p2, 0, 0);
	results[UB_PP_UNIX] = ping_pong(sv[0], sv[0], sv[1], sv[1], &results[UB_ERRORS]);
	results[UB_PP_PIPE] = ping_pong(p1[1], p2[0], p1[0], p2[1], &results[UB_ERRORS]);
	/* 64 KiB must fit a socket's send buffer in one write: twice that. */
	int sndbuf = 4 * BIG;
	user_syscall6(NR_SETSOCKOPT, sv[0], 1 /* SOL_SOCKET */, 7 /* SO_SNDBUF */, (long)&sndbuf, 4, 0);
	results[UB_BIG_UNIX] = write_read(sv[0], sv[1], big, &results[UB_ERRORS]);
	/* A pipe holds 64 KiB: one full ring each way. */
	results[UB_BIG_PIPE] = write_read(p1[1], p1[0], big, &results[UB_ERRORS]);
	results[UB_DONE] = 0x600d;
	return 0;
}
