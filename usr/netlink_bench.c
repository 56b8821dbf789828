/* Netlink against a Unix datagram pair, timed in the guest: a CTRL_CMD_GETFAMILY request for
 * "nlctrl" sent to the kernel and its reply read back, against a datagram of the request's
 * size sent over a Unix socket pair and one of the reply's size sent back. The suite runs the
 * 64-bit build. The nanoseconds of each whole run (2000 exchanges) go into result slots. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_CLOCK_GETTIME 113
#define NR_SOCKET 198
#define NR_SOCKETPAIR 199
#define NR_SENDTO 206
#define NR_RECVFROM 207
#else
#define NR_CLOCK_GETTIME 263
#define NR_SOCKET 281
#define NR_SOCKETPAIR 288
#define NR_SENDTO 290
#define NR_RECVFROM 292
#endif

#define ROUNDS 2000

enum { NB_DONE, NB_NETLINK, NB_UNIX, NB_REQ_LEN, NB_REPLY_LEN, NB_ERRORS };

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static s64 now_ns(void)
{
	long ts[2];
	sys(NR_CLOCK_GETTIME, 1 /* CLOCK_MONOTONIC */, (long)ts, 0);
	return (s64)ts[0] * 1000000000LL + ts[1];
}

/* The request: header, generic header, the family name attribute. */
static const unsigned char request[32] = {
	32, 0, 0, 0, 16, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, /* to nlctrl, a request, sequence 1 */
	3, 1, 0, 0,                                       /* CTRL_CMD_GETFAMILY */
	11, 0, 2, 0, 'n', 'l', 'c', 't', 'r', 'l', 0, 0,  /* CTRL_ATTR_FAMILY_NAME */
};

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	unsigned char reply[4096];
	/* The kernel's address: port 0, no groups. */
	unsigned short kernel[6] = {16 /* AF_NETLINK */, 0, 0, 0, 0, 0};
	long nl = sys(NR_SOCKET, 16 /* AF_NETLINK */, 3 /* SOCK_RAW */, 16 /* NETLINK_GENERIC */);
	int sv[2];
	long r = user_syscall6(NR_SOCKETPAIR, 1 /* AF_UNIX */, 2 /* SOCK_DGRAM */, 0, (long)sv, 0, 0);
	if (nl < 0 || r < 0) {
		results[NB_ERRORS] = 1;
		results[NB_DONE] = 0x600d;
		return 0;
	}
	long reply_len = 0;
	s64 start = now_ns();
	for (int i = 0; i < ROUNDS; i++) {
		if (user_syscall6(NR_SENDTO, nl, (long)request, sizeof(request), 0, (long)kernel, 12) != sizeof(request))
			results[NB_ERRORS]++;
		long got = user_syscall6(NR_RECVFROM, nl, (long)reply, sizeof(reply), 0, 0, 0);
		if (got <= 0 || (reply_len && got != reply_len))
			results[NB_ERRORS]++;
		reply_len = got;
	}
	results[NB_NETLINK] = now_ns() - start;
	if (reply_len < 16 || reply[4] != 16 || reply[16] != 1 /* CTRL_CMD_NEWFAMILY */)
		results[NB_ERRORS]++;

	start = now_ns();
	for (int i = 0; i < ROUNDS; i++) {
		if (user_syscall6(NR_SENDTO, sv[0], (long)request, sizeof(request), 0, 0, 0) != sizeof(request) ||
		    user_syscall6(NR_RECVFROM, sv[1], (long)reply, sizeof(reply), 0, 0, 0) != sizeof(request) ||
		    user_syscall6(NR_SENDTO, sv[1], (long)reply, reply_len, 0, 0, 0) != reply_len ||
		    user_syscall6(NR_RECVFROM, sv[0], (long)reply, sizeof(reply), 0, 0, 0) != reply_len)
			results[NB_ERRORS]++;
	}
	results[NB_UNIX] = now_ns() - start;
	results[NB_REQ_LEN] = sizeof(request);
	results[NB_REPLY_LEN] = reply_len;
	results[NB_DONE] = 0x600d;
	return 0;
}
