/* A task statistics client: resolves "TASKSTATS" through the generic-netlink controller and
 * asks its commands, as a statistics tool does: a PID and a TGID query about itself, a
 * listener on CPUs 0-3 that hears its child's exit, a memory snapshot of itself, a dump of
 * every user process and the system's memory record. Mode 1 times PID queries against
 * reads of /proc/self/stat instead. */
#include "lib/user.h"
#include "tstats_client_slots.h"

#if USER_ABI_64
#define NR_CLOCK_GETTIME 113
#define NR_GETPID 172
#define NR_GETPPID 173
#define NR_SOCKET 198
#define NR_BIND 200
#define NR_SENDTO 206
#define NR_RECVFROM 207
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_NANOSLEEP 101
#else
#define NR_CLOCK_GETTIME 263
#define NR_GETPID 20
#define NR_GETPPID 64
#define NR_SOCKET 281
#define NR_BIND 282
#define NR_SENDTO 290
#define NR_RECVFROM 292
#define NR_MKDIRAT 323
#define NR_MOUNT 21
#define NR_NANOSLEEP 162
#endif

#define MSG_DONTWAIT 0x40
#define NLMSG_ERROR 2
#define NLMSG_DONE 3

/* The program keeps no writable data: its state lives on the stack. */
struct client {
	s64 *res;
	int nl;
	unsigned short family;
	unsigned int seq;
	unsigned char rx[16384] __attribute__((aligned(8)));
};

static unsigned int get32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned int)p[3] << 24; }
static unsigned int get16(const unsigned char *p) { return p[0] | p[1] << 8; }
static void put32(unsigned char *p, unsigned int v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (unsigned char)(v >> (8 * i));
}

/* One request: the headers and one attribute of `alen` bytes (none when type is 0). */
static long ask(struct client *c, unsigned short type, unsigned char cmd, unsigned short flags, unsigned short atype,
		const void *adata, unsigned int alen)
{
	unsigned char m[64];
	unsigned int len = 20;
	if (atype) {
		len = 24 + ((alen + 3) & ~3u);
		put32(m + 20, 4 + alen + ((unsigned int)atype << 16));
		for (unsigned int i = 0; i < len - 24; i++)
			m[24 + i] = i < alen ? ((const unsigned char *)adata)[i] : 0;
	}
	put32(m + 12, 0);
	put32(m + 16, 0);
	put32(m, len);
	m[4] = (unsigned char)type;
	m[5] = (unsigned char)(type >> 8);
	m[6] = (unsigned char)(1 | flags);
	m[7] = (unsigned char)(flags >> 8);
	put32(m + 8, c->seq++);
	m[16] = cmd;
	m[17] = 1;
	unsigned short kernel[6] = {16, 0, 0, 0, 0, 0};
	return user_syscall6(NR_SENDTO, c->nl, (long)m, len, 0, (long)kernel, 12);
}

static long receive(struct client *c, int flags)
{
	return user_syscall6(NR_RECVFROM, c->nl, (long)c->rx, sizeof(c->rx), flags, 0, 0);
}

/* The attribute of `type` among [p, p + n), or 0; its payload length in *len. */
static const unsigned char *attr(const unsigned char *p, long n, unsigned int type, unsigned int *len)
{
	while (n >= 4) {
		unsigned int l = get16(p);
		if (l < 4 || (long)l > n)
			return 0;
		if ((get16(p + 2) & 0x3fff) == type) {
			*len = l - 4;
			return p + 4;
		}
		l = (l + 3) & ~3u;
		p += l;
		n -= l;
	}
	return 0;
}

static int same(const char *a, const char *b, int n)
{
	for (int i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

/* The record of the nest `aggr` in the reply in rx, and the nest's id. */
static const unsigned char *record(struct client *c, long n, unsigned int aggr, unsigned int *id)
{
	unsigned int len;
	if (n <= 20)
		return 0;
	const unsigned char *nest = attr(c->rx + 20, n - 20, aggr, &len);
	if (!nest)
		return 0;
	unsigned int l2;
	const unsigned char *idp = attr(nest, len, aggr == 4 ? 1 : 2, &l2);
	const unsigned char *st = attr(nest, len, 3, &l2);
	if (!idp || !st || l2 != 344)
		return 0;
	*id = get32(idp);
	return st;
}

/* The second thread of a two-thread child: it works a little and leaves first. */
static void second_thread(long arg)
{
	volatile int *flag = (volatile int *)arg;
	for (volatile int i = 0; i < 200000; i++)
		;
	*flag = 1;
}

static __attribute__((noreturn)) void two_threads(void)
{
	volatile int gone = 0;
	char stack[4096] __attribute__((aligned(16)));
	/* CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD */
	user_spawn(0x10f00, (unsigned long)(stack + sizeof(stack)), second_thread, (long)&gone);
	while (!gone)
		;
	long ts[2] = {0, 20000000};
	user_syscall(NR_NANOSLEEP, (long)ts, 0, 0);
	user_exit_group(3);
}

static s64 now_ns(void)
{
	long ts[2];
	user_syscall(NR_CLOCK_GETTIME, 1, (long)ts, 0);
	return (s64)ts[0] * 1000000000LL + ts[1];
}

static void bench(struct client *c, unsigned int pid)
{
	s64 *res = c->res;
	s64 t0 = now_ns();
	for (int i = 0; i < 1000; i++) {
		ask(c, c->family, 1, 0, 1, &pid, 4);
		if (receive(c, 0) != 380)
			res[TC_ERRORS]++;
	}
	/* proc, mounted if the suite's root has none yet. */
	user_syscall(NR_MKDIRAT, -100, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	char text[512];
	s64 t1 = now_ns();
	for (int i = 0; i < 1000; i++)
		if (user_read_file(text, sizeof(text), "/proc/self/stat") <= 0)
			res[TC_ERRORS]++;
	s64 t2 = now_ns();
	res[TC_BENCH_QUERY] = t1 - t0;
	res[TC_BENCH_STAT] = t2 - t1;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	struct client cl;
	struct client *c = &cl;
	s64 *res = results;
	c->res = results;
	c->seq = 1;
	const unsigned char *rx = c->rx;
	int nl = (int)user_syscall(NR_SOCKET, 16, 3, 16);
	c->nl = nl;
	unsigned short me[6] = {16, 0, 0, 0, 0, 0};
	if (nl < 0 || user_syscall(NR_BIND, nl, (long)me, 12) < 0)
		goto out;
	ask(c, 0x10, 3, 0, 2, "TASKSTATS", 10);
	long n = receive(c, 0);
	unsigned int len;
	const unsigned char *id = n > 20 ? attr(rx + 20, n - 20, 1, &len) : 0;
	if (!id)
		goto out;
	c->family = (unsigned short)get16(id);
	res[TC_FAMILY] = c->family;
	unsigned int pid = (unsigned int)user_syscall(NR_GETPID, 0, 0, 0);
	if (mode == 1) {
		bench(c, pid);
		goto out;
	}

	ask(c, c->family, 1, 0, 1, &pid, 4);
	n = receive(c, 0);
	res[TC_PID_LEN] = get32(rx);
	unsigned int rid;
	const unsigned char *st = record(c, n, 4, &rid);
	if (st) {
		res[TC_PID_VERSION] = get16(st);
		res[TC_PID_SELF] = rid == pid && get32(st + 128) == pid;
		res[TC_PID_COMM] = same((const char *)st + 80, "tstats_client", 13);
		res[TC_PID_PPID] = get32(st + 132);
	}
	res[TC_MY_PPID] = user_syscall(NR_GETPPID, 0, 0, 0);

	ask(c, c->family, 1, 0, 2, &pid, 4);
	n = receive(c, 0);
	st = record(c, n, 5, &rid);
	if (st) {
		res[TC_TGID_VERSION] = get16(st);
		res[TC_TGID_IDENT] = get32(st + 128) | get32(st + 120) | (rid != pid);
	}

	ask(c, c->family, 1, 4 /* NLM_F_ACK */, 3, "0-3", 4);
	n = receive(c, 0);
	res[TC_REGISTER] = n >= 20 && get16(rx + 4) == NLMSG_ERROR ? (s32)get32(rx + 16) : 1000;
	long child = user_fork();
	if (child == 0)
		user_exit_group(7);
	res[TC_CHILD] = child;
	user_reap(child);
	for (;;) {
		n = receive(c, MSG_DONTWAIT);
		if (n <= 0)
			break;
		st = record(c, n, 4, &rid);
		if (!st || rid != (unsigned int)child)
			continue;
		res[TC_EXIT_SEEN] = 1;
		res[TC_EXIT_CODE] = get32(st + 4);
		res[TC_EXIT_COMM] = same((const char *)st + 80, "tstats_client", 13);
		res[TC_EXIT_PPID] = get32(st + 132) == pid;
	}
	/* A child of two threads: the first to leave sends its own record, the last one its own
	 * and the group's, which holds both. */
	child = user_fork();
	if (child == 0)
		two_threads();
	user_reap(child);
	s64 last_etime = -1, thread_etime = -1, group_etime = -1;
	for (;;) {
		n = receive(c, MSG_DONTWAIT);
		if (n <= 0)
			break;
		st = record(c, n, 4, &rid);
		if (!st || get32(st + 132) != pid)
			continue;
		s64 etime = get32(st + 144) | (s64)get32(st + 148) << 32;
		unsigned int gid;
		const unsigned char *g = record(c, n, 5, &gid);
		if (!g) {
			res[TC_THREAD_LEN] = get32(c->rx);
			thread_etime = etime;
			continue;
		}
		res[TC_GROUP_LEN] = get32(c->rx);
		res[TC_GROUP_VERSION] = get16(g);
		res[TC_GROUP_TGID] = gid == (unsigned int)child;
		last_etime = etime;
		group_etime = get32(g + 144) | (s64)get32(g + 148) << 32;
	}
	res[TC_GROUP_SUM] = thread_etime > 0 && group_etime > last_etime && group_etime <= last_etime + thread_etime;

	ask(c, c->family, 1, 4, 4, "0-3", 4);
	n = receive(c, 0);
	res[TC_DEREGISTER] = n >= 20 && get16(rx + 4) == NLMSG_ERROR ? (s32)get32(rx + 16) : 1000;

	unsigned int range = 0x03E8FC18;
	ask(c, c->family, 3, 0x300 /* NLM_F_DUMP */, 7, &range, 4);
	for (int done = 0; !done;) {
		n = receive(c, 0);
		if (n <= 0)
			break;
		for (long off = 0; off + 16 <= n;) {
			unsigned int mlen = get32(rx + off);
			unsigned int type = get16(rx + off + 4);
			if (mlen < 16 || off + (long)mlen > n)
				break;
			if (type == NLMSG_DONE) {
				res[TC_DUMP_DONE] = 1;
				done = 1;
			} else if (type == NLMSG_ERROR) {
				res[TC_ERRORS]++;
				done = 1;
			} else {
				const unsigned char *s = attr(rx + off + 20, mlen - 20, 7, &len);
				if (s && len == 152) {
					res[TC_DUMP_COUNT]++;
					if (get32(s + 4) == pid)
						res[TC_DUMP_SELF] = 1;
				}
			}
			off += (mlen + 3) & ~3u;
		}
	}

	ask(c, c->family, 3, 0, 1, &pid, 4);
	n = receive(c, 0);
	const unsigned char *s = n > 20 ? attr(rx + 20, n - 20, 3, &len) : 0;
	if (s && len == 152) {
		res[TC_SNAP_VERSION] = get16(s);
		res[TC_SNAP_SELF] = get32(s + 4) == pid && same((const char *)s + 88, "tstats_client", 13);
	}

	/* The task counts of a legacy hierarchy's root directory, and of no open file. */
	user_syscall(NR_MKDIRAT, -100, (long)"/tstats-cg", 0555);
	long cg = user_syscall6(NR_MOUNT, (long)"cgroup", (long)"/tstats-cg", (long)"cgroup", 0, (long)"none,name=tstats", 0);
	res[TC_CG_MOUNT] = cg == -16 /* EBUSY: the other ABI's run mounted it */ ? 0 : cg;
	long dirfd = user_syscall(USER_NR_OPENAT, -100, (long)"/tstats-cg", 0x4000 /* O_DIRECTORY */);
	unsigned int fdv = (unsigned int)dirfd;
	ask(c, c->family, 5, 0, 1, &fdv, 4);
	n = receive(c, 0);
	s = n > 20 && c->rx[16] == 6 ? attr(rx + 20, n - 20, 1, &len) : 0;
	if (s) {
		res[TC_CG_LEN] = len;
		for (int k = 0; k < 5; k++)
			res[TC_CG_TASKS] += get32(s + 8 * k);
	}
	user_syscall(USER_NR_CLOSE, dirfd, 0, 0);
	fdv = 1000;
	ask(c, c->family, 5, 0, 1, &fdv, 4);
	n = receive(c, 0);
	res[TC_CG_CLOSED] = n >= 20 && get16(rx + 4) == NLMSG_ERROR ? (s32)get32(rx + 16) : 1000;

	ask(c, c->family, 8, 0, 0, 0, 0);
	n = receive(c, 0);
	s = n > 20 ? attr(rx + 20, n - 20, 1, &len) : 0;
	if (s) {
		res[TC_SYS_LEN] = len;
		res[TC_SYS_VERSION] = get32(s);
		res[TC_SYS_MEMTOTAL] = get32(s + 8) | (s64)get32(s + 12) << 32;
	}
out:
	res[TC_DONE] = 0x600d;
	return 0;
}
