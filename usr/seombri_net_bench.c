/* A 64-byte ping-pong between a parent and its child over a Unix stream socket pair, timed
 * in the guest. Where SEOmbri runs, the network test policy at /seombri.bin is loaded, made
 * enforcing and the program moves into user_t first, and 200 warm-up rounds fill the access
 * vector cache; where it does not (a boot with "lsm=capability"), seombrifs cannot be
 * mounted and the same rounds run unconfined. The suite runs the 64-bit build. */
#include "seombri_user.h"

#define WARM 200
#define ROUNDS 2000
#define MSG 64

enum { SB_DONE, SB_NS, SB_CONFINED, SB_ERRORS };

static s64 now_ns(void)
{
	long ts[2];
	sys(NR_CLOCK_GETTIME, 1 /* CLOCK_MONOTONIC */, (long)ts, 0);
	return (s64)ts[0] * 1000000000LL + ts[1];
}

static void rounds(int fd, char *msg, int n, s64 *errors)
{
	for (int i = 0; i < n; i++)
		if (sys(NR_WRITE, fd, (long)msg, MSG) != MSG || sys(NR_READ, fd, (long)msg, MSG) != MSG)
			++*errors;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	long load, enforce, current;
	results[SB_CONFINED] = seombri_confine(&load, &enforce, &current);
	int sv[2];
	char msg[MSG];
	for (int i = 0; i < MSG; i++)
		msg[i] = (char)i;
	if (sys6(NR_SOCKETPAIR, 1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, (long)sv, 0, 0))
		return 1;
	long pid = user_fork();
	if (pid == 0) {
		char buf[MSG];
		for (int i = 0; i < WARM + ROUNDS; i++)
			if (sys(NR_READ, sv[1], (long)buf, MSG) != MSG || sys(NR_WRITE, sv[1], (long)buf, MSG) != MSG)
				user_exit_group(1);
		user_exit_group(0);
	}
	rounds(sv[0], msg, WARM, &results[SB_ERRORS]);
	s64 start = now_ns();
	rounds(sv[0], msg, ROUNDS, &results[SB_ERRORS]);
	results[SB_NS] = now_ns() - start;
	if (user_reap(pid) != 0)
		++results[SB_ERRORS];
	results[SB_DONE] = 0x600d;
	return 0;
}
