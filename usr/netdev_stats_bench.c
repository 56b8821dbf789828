/* Device counters read two ways, timed in the guest: the whole of /proc/net/dev read through
 * a file against one RTM_GETSTATS dump of every device's 64-bit counters
 * (IFLA_STATS_LINK_64) read to its end. The suite registers the devices first; the 64-bit
 * build runs. The nanoseconds of each whole run (ROUNDS reads), the lines and messages one
 * read gives and the errors go into result slots. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_LSEEK 62
#define NR_CLOCK_GETTIME 113
#define NR_SOCKET 198
#define NR_SENDTO 206
#define NR_RECVFROM 207
#else
#define NR_MKDIRAT 323
#define NR_MOUNT 21
#define NR_LSEEK 19
#define NR_CLOCK_GETTIME 263
#define NR_SOCKET 281
#define NR_SENDTO 290
#define NR_RECVFROM 292
#endif

#define ROUNDS 50

enum { SB_DONE, SB_PROC, SB_DUMP, SB_LINES, SB_MESSAGES, SB_ERRORS };

static s64 now_ns(void)
{
	long ts[2];
	user_syscall(NR_CLOCK_GETTIME, 1 /* CLOCK_MONOTONIC */, (long)ts, 0);
	return (s64)ts[0] * 1000000000LL + ts[1];
}

#define BUF 8192

struct nl_header {
	u32 len;
	unsigned short type, flags;
	u32 seq, pid;
};

/* One dump: the request, then every message to NLMSG_DONE; the count of stats messages. */
static long dump(long nl, u32 seq, unsigned char *buf)
{
	struct {
		struct nl_header h;
		unsigned char family, pad1;
		unsigned short pad2;
		u32 ifindex, filter_mask;
	} req = {{16 + 12, 94 /* RTM_GETSTATS */, 0x301 /* request, dump */, seq, 0}, 0, 0, 0, 0, 1 /* LINK_64 */};
	unsigned short kernel[6] = {16 /* AF_NETLINK */, 0, 0, 0, 0, 0};
	if (user_syscall6(NR_SENDTO, nl, (long)&req, sizeof(req), 0, (long)kernel, 12) != sizeof(req))
		return -1;
	long messages = 0;
	for (;;) {
		long n = user_syscall6(NR_RECVFROM, nl, (long)buf, BUF, 0, 0, 0);
		if (n < 16)
			return -1;
		for (long at = 0; at + 16 <= n;) {
			struct nl_header *h = (struct nl_header *)(buf + at);
			if (h->type == 3 /* NLMSG_DONE */)
				return messages;
			if (h->type != 92 /* RTM_NEWSTATS */ || h->len < 16)
				return -1;
			messages++;
			at += (h->len + 3) & ~3U;
		}
	}
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	unsigned char buf[BUF];
	user_syscall(NR_MKDIRAT, -100, (long)"/proc", 0555);
	long mounted = user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	long fd = user_syscall(USER_NR_OPENAT, -100, (long)"/proc/net/dev", 0);
	long nl = user_syscall(NR_SOCKET, 16 /* AF_NETLINK */, 3 /* SOCK_RAW */, 0 /* NETLINK_ROUTE */);
	if ((mounted && mounted != -16) || fd < 0 || nl < 0) {
		results[SB_ERRORS] = 1;
		results[SB_DONE] = 0x600d;
		return 0;
	}
	long lines = 0;
	s64 start = now_ns();
	for (int i = 0; i < ROUNDS; i++) {
		long count = 0, n;
		user_syscall(NR_LSEEK, fd, 0, 0 /* SEEK_SET */);
		while ((n = user_syscall(USER_NR_READ, fd, (long)buf, BUF)) > 0)
			for (long j = 0; j < n; j++)
				count += buf[j] == '\n';
		if (n < 0 || (lines && count != lines))
			results[SB_ERRORS]++;
		lines = count;
	}
	results[SB_PROC] = now_ns() - start;

	long messages = 0;
	start = now_ns();
	for (int i = 0; i < ROUNDS; i++) {
		long m = dump(nl, (u32)(i + 1), buf);
		if (m <= 0 || (messages && m != messages))
			results[SB_ERRORS]++;
		messages = m;
	}
	results[SB_DUMP] = now_ns() - start;
	user_syscall(USER_NR_CLOSE, fd, 0, 0);
	user_syscall(USER_NR_CLOSE, nl, 0, 0);
	results[SB_LINES] = lines;
	results[SB_MESSAGES] = messages;
	results[SB_DONE] = 0x600d;
	return 0;
}
