/* Link messages timed in the guest: 1,000 dummy devices are made, then one RTM_GETLINK dump
 * of every link is read against 1,000 single RTM_GETLINK requests for the same devices.
 * The nanoseconds of each whole pass go into result slots. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_CLOCK_GETTIME 113
#define NR_SOCKET 198
#define NR_SENDTO 206
#define NR_RECVFROM 207
#else
#define NR_CLOCK_GETTIME 263
#define NR_SOCKET 281
#define NR_SENDTO 290
#define NR_RECVFROM 292
#endif

#define DEVICES 1000

enum { RB_DONE, RB_DUMP, RB_SINGLE, RB_DUMPED, RB_ERRORS, RB_MADE };

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static s64 now_ns(void)
{
	long ts[2];
	sys(NR_CLOCK_GETTIME, 1 /* CLOCK_MONOTONIC */, (long)ts, 0);
	return (s64)ts[0] * 1000000000LL + ts[1];
}

/* What the passes share, on the program's stack: it keeps no writable data of its own. */
struct state {
	unsigned char buf[8192];
	int indices[DEVICES + 16];
	unsigned short kernel[6];
};

static void put32(unsigned char *p, unsigned int v)
{
	p[0] = (unsigned char)v;
	p[1] = (unsigned char)(v >> 8);
	p[2] = (unsigned char)(v >> 16);
	p[3] = (unsigned char)(v >> 24);
}
static unsigned int get32(const unsigned char *p)
{
	return p[0] | (p[1] << 8) | (p[2] << 16) | ((unsigned int)p[3] << 24);
}

/* A link request: netlink header, ifinfomsg with `index`, and for creation the link
 * information naming the dummy kind. */
static long link_request(struct state *st, long fd, unsigned short type, unsigned short flags, int index, int make)
{
	unsigned char m[48];
	/* Cleared byte by byte: the 32-bit build has no library clear to call. */
	for (volatile unsigned char *v = m; v < m + sizeof(m); v++)
		*v = 0;
	unsigned int len = make ? 48 : 32;
	put32(m, len);
	m[4] = (unsigned char)type;
	m[6] = (unsigned char)flags;
	m[7] = (unsigned char)(flags >> 8);
	put32(m + 8, 1);
	put32(m + 20, (unsigned int)index);
	if (make) {
		/* IFLA_LINKINFO (18, nested) holding IFLA_INFO_KIND (1) "dummy". */
		m[32] = 16;
		m[34] = 18;
		m[35] = 0x80;
		m[36] = 10;
		m[38] = 1;
		m[40] = 'd';
		m[41] = 'u';
		m[42] = 'm';
		m[43] = 'm';
		m[44] = 'y';
	}
	return user_syscall6(NR_SENDTO, fd, (long)m, len, 0, (long)st->kernel, 12);
}

/* Reads until the answer ends (an acknowledgement, an error or the end of a dump); counts
 * link messages and notes their indices when asked. */
static int read_answer(struct state *st, long fd, int *links, int note)
{
	for (;;) {
		long got = user_syscall6(NR_RECVFROM, fd, (long)st->buf, sizeof(st->buf), 0, 0, 0);
		if (got <= 0)
			return -1;
		long off = 0;
		while (off + 16 <= got) {
			unsigned int len = get32(st->buf + off);
			unsigned short type = (unsigned short)(st->buf[off + 4] | (st->buf[off + 5] << 8));
			if (len < 16 || off + (long)len > got)
				return -1;
			if (type == 2 /* NLMSG_ERROR */)
				return (int)get32(st->buf + off + 16);
			if (type == 3 /* NLMSG_DONE */)
				return 0;
			if (type == 16 /* RTM_NEWLINK */) {
				if (note && *links < DEVICES + 16)
					st->indices[*links] = (int)get32(st->buf + off + 20);
				(*links)++;
			}
			off += (len + 3) & ~3L;
		}
		if (!note && *links)
			return 0;
	}
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	struct state st_;
	struct state *st = &st_;
	for (int i = 0; i < 6; i++)
		st->kernel[i] = 0;
	st->kernel[0] = 16; /* AF_NETLINK, port 0, no groups */
	long fd = sys(NR_SOCKET, 16 /* AF_NETLINK */, 3 /* SOCK_RAW */, 0 /* NETLINK_ROUTE */);
	if (fd < 0) {
		results[RB_ERRORS] = 1;
		results[RB_DONE] = 0x600d;
		return 0;
	}
	int dummy = 0;
	for (int i = 0; i < DEVICES; i++) {
		/* NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE */
		if (link_request(st, fd, 16, 0x1 | 0x4 | 0x200 | 0x400, 0, 1) != 48 || read_answer(st, fd, &dummy, 0) != 0)
			results[RB_ERRORS]++;
		else
			results[RB_MADE]++;
	}

	int links = 0;
	s64 start = now_ns();
	/* NLM_F_REQUEST | NLM_F_DUMP */
	if (link_request(st, fd, 18, 0x1 | 0x300, 0, 0) != 32 || read_answer(st, fd, &links, 1) != 0)
		results[RB_ERRORS]++;
	results[RB_DUMP] = now_ns() - start;
	results[RB_DUMPED] = links;

	/* The made devices: every dumped link but lo and dummy0, the first two. */
	int first = links > DEVICES ? links - DEVICES : 0;
	start = now_ns();
	for (int i = first; i < links; i++) {
		int one = 0;
		if (link_request(st, fd, 18, 0x1, st->indices[i], 0) != 32 || read_answer(st, fd, &one, 0) != 0 || one != 1)
			results[RB_ERRORS]++;
	}
	results[RB_SINGLE] = now_ns() - start;
	results[RB_DONE] = 0x600d;
	return 0;
}
