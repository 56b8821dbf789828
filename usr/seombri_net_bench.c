/* A 64-byte ping-pong between a parent and its child over a Unix stream socket pair, timed
 * in the guest. Where SEOmbri runs, the network test policy at /seombri.bin is loaded, made
 * enforcing and the program moves into user_t first, and 200 warm-up rounds fill the access
 * vector cache; where it does not (a boot with "lsm=capability"), seombrifs cannot be
 * mounted and the same rounds run unconfined. The suite runs the 64-bit build. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_READ 63
#define NR_WRITE 64
#define NR_CLOCK_GETTIME 113
#define NR_MMAP 222
#define NR_SOCKETPAIR 199
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_MMAP 192
#define NR_CLOCK_GETTIME 263
#define NR_SOCKETPAIR 288
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#endif

#define WARM 200
#define ROUNDS 2000
#define MSG 64
#define IMAGE_MAX (256 * 1024)

enum { SB_DONE, SB_NS, SB_CONFINED, SB_ERRORS };

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static long sys6(long nr, long a, long b, long c, long d, long e, long f)
{
	return user_syscall6(nr, a, b, c, d, e, f);
}
static long open_at(const char *path, long flags) { return sys6(NR_OPENAT, -100, (long)path, flags, 0, 0, 0); }

static long put(const char *name, const char *data, long len)
{
	long f = open_at(name, 1);
	if (f < 0)
		return f;
	long r = sys(NR_WRITE, f, (long)data, len);
	sys(NR_CLOSE, f, 0, 0);
	return r;
}

static s64 now_ns(void)
{
	long ts[2];
	sys(NR_CLOCK_GETTIME, 1 /* CLOCK_MONOTONIC */, (long)ts, 0);
	return (s64)ts[0] * 1000000000LL + ts[1];
}

/* Loads and enforces the policy and moves into user_t: 1 when all of it worked. */
static int confine(void)
{
	sys(NR_MKDIRAT, -100, (long)"/sys", 0755);
	sys(NR_MKDIRAT, -100, (long)"/proc", 0755);
	sys6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	sys6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	if (sys6(NR_MOUNT, (long)"seombrifs", (long)"/sys/fs/seombri", (long)"seombrifs", 0, 0, 0))
		return 0;
	char *image = (char *)sys6(NR_MMAP, 0, IMAGE_MAX, 3, 0x22, -1, 0);
	if ((unsigned long)image >= (unsigned long)-4095)
		return 0;
	long f = open_at("/seombri.bin", 0);
	long len = f < 0 ? f : sys(NR_READ, f, (long)image, IMAGE_MAX);
	if (f >= 0)
		sys(NR_CLOSE, f, 0, 0);
	if (len <= 0 || put("/sys/fs/seombri/load", image, len) != len)
		return 0;
	if (put("/sys/fs/seombri/enforce", "1", 1) != 1)
		return 0;
	const char *domain = "system_u:system_r:user_t";
	return put("/proc/self/attr/current", domain, user_text_length(domain)) == user_text_length(domain);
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
	results[SB_CONFINED] = confine();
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
