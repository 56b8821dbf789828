/* Unix-domain sockets as a program of either ABI uses them: a stream pair passing a pipe's
 * descriptor and the sender's credentials (in this ABI's control-message layout), a
 * listener with connect and accept4, sendmmsg and recvmmsg on a datagram pair, the queue
 * ioctls, the answers to unmapped pointers and bad lengths (many rounds, so that the kernel
 * suite can see nothing leak), and four stream pairs moving 1 MiB each on four CPUs. Every
 * answer goes into a result slot. */
#include "lib/user.h"
#include "unix_calls_slots.h"

#if USER_ABI_64
#define NR_IOCTL 29
#define NR_PIPE2 59
#define NR_CLOSE 57
#define NR_READ 63
#define NR_WRITE 64
#define NR_SCHED_SETAFFINITY 122
#define NR_GETPID 172
#define NR_GETUID 174
#define NR_GETGID 176
#define NR_SOCKET 198
#define NR_SOCKETPAIR 199
#define NR_BIND 200
#define NR_LISTEN 201
#define NR_CONNECT 203
#define NR_GETSOCKNAME 204
#define NR_SETSOCKOPT 208
#define NR_SENDMSG 211
#define NR_RECVMSG 212
#define NR_ACCEPT4 242
#define NR_RECVMMSG 243
#define NR_SENDMMSG 269
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_GETPID 20
#define NR_IOCTL 54
#define NR_GETUID 199 /* getuid32 */
#define NR_GETGID 200 /* getgid32 */
#define NR_SCHED_SETAFFINITY 241
#define NR_SOCKET 281
#define NR_BIND 282
#define NR_CONNECT 283
#define NR_LISTEN 284
#define NR_GETSOCKNAME 286
#define NR_SOCKETPAIR 288
#define NR_SETSOCKOPT 294
#define NR_SENDMSG 296
#define NR_RECVMSG 297
#define NR_PIPE2 359
#define NR_RECVMMSG 365
#define NR_ACCEPT4 366
#define NR_SENDMMSG 374
#endif

#define AF_UNIX 1
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_CLOEXEC 0x80000
#define SOL_SOCKET 1
#define SO_PASSCRED 16
#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2
#define MSG_DONTWAIT 0x40
#define SIOCINQ 0x541B
#define SIOCOUTQ 0x5411
#define F_GETFD 1
/* Both fcntl numbers are defined in either build, because fd_flags picks one with an ordinary
   expression that names both. */
#define NR_FCNTL_64 25
#define NR_FCNTL_32 221 /* fcntl64 */

/* The records in this ABI's own layout: pointers and longs are 4 bytes in the 32-bit one. */
struct iovec {
	void *base;
	unsigned long len;
};
/* The fields follow the C types of each ABI, so the compiler pads after namelen in the 64-bit
   build and leaves no gap in the 32-bit one. Initialisers here are positional, so the field order
   matters twice. */
struct msghdr {
	void *name;
	int namelen;
	struct iovec *iov;
	unsigned long iovlen;
	void *control;
	unsigned long controllen;
	unsigned int flags;
};
struct mmsghdr {
	struct msghdr hdr;
	unsigned int len;
};
struct cmsghdr {
	unsigned long len;
	int level;
	int type;
};
struct ucred {
	u32 pid, uid, gid;
};
/* Rounds up to a multiple of the long size: 4 becomes 8 in the 64-bit build and stays 4 in the
   32-bit one. */
#define CMSG_ALIGN(n) (((n) + sizeof(long) - 1) & ~(sizeof(long) - 1))
#define CMSG_SPACE(n) (sizeof(struct cmsghdr) + CMSG_ALIGN(n))
/* The value for a header's len field, without trailing padding. For a 4-byte payload in the 64-bit
   build it is 16 + 4 = 20, while CMSG_SPACE gives 24, the distance to the next header. */
#define CMSG_LEN(n) (sizeof(struct cmsghdr) + (n))
#define CMSG_DATA(c) ((unsigned char *)(c) + sizeof(struct cmsghdr))

/* An address at no mapping: the page after the program's results area is never mapped. */
#define UNMAPPED ((void *)0x7000)

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static long sys6(long nr, long a, long b, long c, long d, long e, long f)
{
	return user_syscall6(nr, a, b, c, d, e, f);
}

static void fill(void *p, int v, unsigned long n)
{
	unsigned char *b = (unsigned char *)p;
	while (n--)
		*b++ = (unsigned char)v;
}

static void copy(void *d, const void *s, unsigned long n)
{
	unsigned char *a = (unsigned char *)d;
	const unsigned char *b = (const unsigned char *)s;
	while (n--)
		*a++ = *b++;
}

/* The result is 1 when the descriptor is close-on-exec, 0 when it is not, and negative on error. */
static long fd_flags(long fd) { return sys(USER_ABI_64 ? NR_FCNTL_64 : NR_FCNTL_32, fd, F_GETFD, 0); }

/* A descriptor and the sender's credentials with one byte, and an odd-length message of
 * another level that the socket level leaves alone. */
static void passing(s64 *results)
{
	int sv[2], pfd[2];
	results[UC_PAIR] = sys6(NR_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, (long)sv, 0, 0);
	sys(NR_PIPE2, (long)pfd, 0, 0);
	/* Written before the descriptor travels, so that the later read through the received copy
	   finds data and does not block. */
	sys(NR_WRITE, pfd[1], (long)"pipe", 4);
	/* The receiving end has to ask for credentials, or recvmsg would not deliver them. */
	int one = 1;
	sys6(NR_SETSOCKOPT, sv[1], SOL_SOCKET, SO_PASSCRED, (long)&one, 4, 0);

	/* The long member aligns the byte buffer for the headers laid over it. */
	union {
		unsigned char b[256];
		long align;
	} ctl;
	fill(&ctl, 0, sizeof(ctl));
	struct cmsghdr *c = (struct cmsghdr *)ctl.b;
	c->len = CMSG_LEN(sizeof(int));
	c->level = SOL_SOCKET;
	c->type = SCM_RIGHTS;
	copy(CMSG_DATA(c), &pfd[0], sizeof(int));
	unsigned long used = CMSG_SPACE(sizeof(int));
	c = (struct cmsghdr *)(ctl.b + used);
	struct ucred me = {(u32)sys(NR_GETPID, 0, 0, 0), (u32)sys(NR_GETUID, 0, 0, 0), (u32)sys(NR_GETGID, 0, 0, 0)};
	c->len = CMSG_LEN(sizeof(me));
	c->level = SOL_SOCKET;
	c->type = SCM_CREDENTIALS;
	copy(CMSG_DATA(c), &me, sizeof(me));
	used += CMSG_SPACE(sizeof(me));
	c = (struct cmsghdr *)(ctl.b + used);
	/* Ends the third message. The three spaces add up to 24 + 32 + 24 = 80 bytes in the 64-bit
	   build and 16 + 24 + 16 = 56 in the 32-bit one. */
	c->len = CMSG_LEN(1);
	c->level = 5;
	c->type = 9;
	used += CMSG_SPACE(1);

	char byte = 'x';
	struct iovec iov = {&byte, 1};
	struct msghdr m = {0, 0, &iov, 1, ctl.b, used, 0};
	results[UC_SENDMSG] = sys(NR_SENDMSG, sv[0], (long)&m, 0);
	/* The message in flight keeps the pipe's read end open, so the read below can only work
	   through the descriptor that was passed. */
	sys(NR_CLOSE, pfd[0], 0, 0);

	fill(&ctl, 0, sizeof(ctl));
	/* Offers the whole buffer; recvmsg replaces controllen with the length it filled, which bounds
	   the walk below. */
	struct msghdr r = {0, 0, &iov, 1, ctl.b, sizeof(ctl.b), 0};
	results[UC_RECVMSG] = sys(NR_RECVMSG, sv[1], (long)&r, 0);
	results[UC_CONTROLLEN] = (s64)r.controllen;
	results[UC_CMSG_HDR] = sizeof(struct cmsghdr);
	for (unsigned long at = 0; at + sizeof(struct cmsghdr) <= r.controllen;) {
		c = (struct cmsghdr *)(ctl.b + at);
		if (c->type == SCM_RIGHTS) {
			results[UC_CMSG_LEN_RIGHTS] = (s64)c->len;
			int got;
			copy(&got, CMSG_DATA(c), sizeof(int));
			char buf[8];
			results[UC_FD_READS] = sys(NR_READ, got, (long)buf, sizeof(buf)) == 4 && buf[0] == 'p' && buf[3] == 'e';
			sys(NR_CLOSE, got, 0, 0);
		} else if (c->type == SCM_CREDENTIALS) {
			results[UC_CMSG_LEN_CREDS] = (s64)c->len;
			struct ucred uc;
			copy(&uc, CMSG_DATA(c), sizeof(uc));
			results[UC_CREDS_OK] = uc.pid == me.pid && uc.uid == me.uid && uc.gid == me.gid;
		}
		/* A length below the header size could leave `at` where it is, and the walk would never
		   end. */
		if (c->len < sizeof(struct cmsghdr))
			break;
		/* The length field has no padding, so it is rounded up to reach the next header: 20 moves
		   on by 24 in the 64-bit build. */
		at += CMSG_ALIGN(c->len);
	}
	sys(NR_CLOSE, pfd[1], 0, 0);

	/* The queue ioctls on the same pair. */
	char data[300];
	fill(data, 7, sizeof(data));
	sys(NR_WRITE, sv[0], (long)data, sizeof(data));
	/* Starts at -1 so that an ioctl that stores nothing is not mistaken for an empty queue. */
	int n = -1;
	sys(NR_IOCTL, sv[1], SIOCINQ, (long)&n);
	results[UC_INQ] = n;
	n = -1;
	sys(NR_IOCTL, sv[0], SIOCOUTQ, (long)&n);
	/* Only a lower bound, since the kernel may count buffer overhead along with the 300 bytes of
	   payload. */
	results[UC_OUTQ_POSITIVE] = n >= 300;
	sys(NR_CLOSE, sv[0], 0, 0);
	sys(NR_CLOSE, sv[1], 0, 0);
}

static void connections(s64 *results)
{
	struct {
		unsigned short family;
		char path[14];
	} name = {AF_UNIX, {0, 'u', 'c', 'a', 'l', 'l', 's'}};
	/* The family's 2 bytes, then the leading zero and six letters. An abstract name is delimited
	   by this length, so the unused tail of path must stay out of it. */
	long len = 2 + 7;
	long l = sys(NR_SOCKET, AF_UNIX, SOCK_STREAM, 0);
	results[UC_BIND] = sys(NR_BIND, l, (long)&name, len);
	results[UC_LISTEN] = sys(NR_LISTEN, l, 4, 0);
	long c = sys(NR_SOCKET, AF_UNIX, SOCK_STREAM, 0);
	/* One process plays both sides: connect completes against the listener's backlog, before
	   accept4 is called. */
	results[UC_CONNECT] = sys(NR_CONNECT, c, (long)&name, len);
	long a = sys6(NR_ACCEPT4, l, 0, 0, SOCK_CLOEXEC, 0, 0);
	results[UC_ACCEPT4] = a >= 0 && fd_flags(a) == 1;
	char buf[32];
	int blen = sizeof(buf);
	sys(NR_GETSOCKNAME, a, (long)buf, (long)&blen);
	results[UC_NAMELEN] = blen;
	sys(NR_CLOSE, a, 0, 0);
	sys(NR_CLOSE, c, 0, 0);
	sys(NR_CLOSE, l, 0, 0);

	/* Three datagrams out with one call, in with another. */
	int sv[2];
	sys6(NR_SOCKETPAIR, AF_UNIX, SOCK_DGRAM, 0, (long)sv, 0, 0);
	char out[3][8] = {"a", "bb", "ccc"}, in[3][8];
	struct iovec oiov[3], iiov[3];
	struct mmsghdr om[3], im[3];
	for (int i = 0; i < 3; i++) {
		oiov[i].base = out[i];
		oiov[i].len = (unsigned long)(i + 1);
		iiov[i].base = in[i];
		iiov[i].len = 8;
		/* Clears the name and control fields too, which would otherwise hand the kernel stray
		   stack values as pointers and lengths. */
		fill(&om[i], 0, sizeof(om[i]));
		fill(&im[i], 0, sizeof(im[i]));
		om[i].hdr.iov = &oiov[i];
		om[i].hdr.iovlen = 1;
		im[i].hdr.iov = &iiov[i];
		im[i].hdr.iovlen = 1;
	}
	results[UC_SENDMMSG] = sys6(NR_SENDMMSG, sv[0], (long)om, 3, 0, 0, 0);
	/* With MSG_DONTWAIT a missing datagram shows up as a smaller count instead of a hang. */
	results[UC_RECVMMSG] = sys6(NR_RECVMMSG, sv[1], (long)im, 3, MSG_DONTWAIT, 0, 0);
	/* Datagram i is i + 1 bytes long, so index i is its last byte: for "ccc" the length must be 3
	   and in[2][2] must be 'c'. */
	long lens_ok = 1;
	for (int i = 0; i < 3; i++)
		lens_ok &= om[i].len == (unsigned)(i + 1) && im[i].len == (unsigned)(i + 1) && in[i][i] == out[i][i];
	results[UC_MMSG_LENS] = lens_ok;
	sys(NR_CLOSE, sv[0], 0, 0);
	sys(NR_CLOSE, sv[1], 0, 0);
}

/* One round of calls with bad pointers and lengths; 1 when every answer is the expected. */
static long bad_round(s64 *results, int first)
{
	int sv[2];
	sys6(NR_SOCKETPAIR, AF_UNIX, SOCK_DGRAM, 0, (long)sv, 0, 0);
	long s = sys(NR_SOCKET, AF_UNIX, SOCK_DGRAM, 0);
	char byte = 0;
	struct iovec iov = {&byte, 1};
	union {
		unsigned char b[64];
		long align;
	} ctl;
	fill(&ctl, 0, sizeof(ctl));
	long ans[7];
	ans[0] = sys(NR_BIND, s, (long)UNMAPPED, 16);
	char name[136];
	fill(name, 0, sizeof(name));
	name[0] = AF_UNIX;
	/* One byte more than the 128 of a sockaddr_storage, with readable memory behind it, so the
	   length alone is at fault. */
	ans[1] = sys(NR_BIND, s, (long)name, 129);
	ans[2] = sys(NR_SENDMSG, sv[0], (long)UNMAPPED, 0);
	/* From here each header is readable and the bad part lies one level deeper: the vector, then
	   the control buffer, then a length inside it. */
	struct msghdr m = {0, 0, (struct iovec *)UNMAPPED, 1, 0, 0, 0};
	ans[3] = sys(NR_SENDMSG, sv[0], (long)&m, 0);
	struct msghdr mc = {0, 0, &iov, 1, UNMAPPED, 32, 0};
	ans[4] = sys(NR_SENDMSG, sv[0], (long)&mc, 0);
	struct cmsghdr *c = (struct cmsghdr *)ctl.b;
	c->len = sizeof(struct cmsghdr) - 1;
	c->level = SOL_SOCKET;
	c->type = SCM_RIGHTS;
	struct msghdr ms = {0, 0, &iov, 1, ctl.b, sizeof(struct cmsghdr), 0};
	ans[5] = sys(NR_SENDMSG, sv[0], (long)&ms, 0);
	ans[6] = sys(NR_RECVMSG, sv[1], (long)UNMAPPED, MSG_DONTWAIT);
	/* Each round must give back its three descriptors, or the many rounds would run out of them. */
	sys(NR_CLOSE, s, 0, 0);
	sys(NR_CLOSE, sv[0], 0, 0);
	sys(NR_CLOSE, sv[1], 0, 0);
	/* The first round only records its answers and counts as a match. Later rounds are compared
	   with those slots, so it has to run first; the values themselves are not judged here. */
	if (first) {
		results[UC_BAD_NAME] = ans[0];
		results[UC_BAD_LEN] = ans[1];
		results[UC_BAD_HDR] = ans[2];
		results[UC_BAD_IOV] = ans[3];
		results[UC_BAD_CTL] = ans[4];
		results[UC_BAD_CMSG_LEN] = ans[5];
		results[UC_BAD_RECV_HDR] = ans[6];
		return 1;
	}
	return ans[0] == results[UC_BAD_NAME] && ans[1] == results[UC_BAD_LEN] && ans[2] == results[UC_BAD_HDR] &&
	       ans[3] == results[UC_BAD_IOV] && ans[4] == results[UC_BAD_CTL] && ans[5] == results[UC_BAD_CMSG_LEN] &&
	       ans[6] == results[UC_BAD_RECV_HDR];
}

/* A simple running checksum that depends on the order of the bytes. */
static u32 mix(u32 sum, const unsigned char *p, long n)
{
	/* Rotates the sum left by 5 and adds a byte. From 0, the bytes 1, 2 give 34 and 2, 1 give 65.
	   Going bytewise, the sum does not depend on how the stream is split into reads. */
	for (long i = 0; i < n; i++)
		sum = (sum << 5) + (sum >> 27) + p[i];
	return sum;
}

/* Must stay a multiple of the 4096-byte buffer, as the writer sends whole buffers and the reader
   expects exactly this total. */
#define PAIR_BYTES (1024 * 1024)

/* On CPU `cpu`: a writer child sends 1 MiB of a pattern of its own, the reader checks it. */
static void pair_on_cpu(long cpu)
{
	/* The writer forked below inherits this mask, so both ends of the pair share the CPU. */
	unsigned long mask = 1UL << cpu;
	sys(NR_SCHED_SETAFFINITY, 0, sizeof(mask), (long)&mask);
	int sv[2];
	if (sys6(NR_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, (long)sv, 0, 0))
		user_exit_group(2);
	unsigned char buf[4096];
	/* The expected sum is built before the fork from the same formula the writer uses; the two
	   must change together. On CPU 1, offset 10 gives 10 * 4 >> 3 = 5. */
	u32 want = 0;
	for (long off = 0; off < PAIR_BYTES; off += sizeof(buf)) {
		for (unsigned long i = 0; i < sizeof(buf); i++)
			buf[i] = (unsigned char)((off + (long)i) * (cpu + 3) >> 3);
		want = mix(want, buf, sizeof(buf));
	}
	long pid = user_fork();
	if (pid == 0) {
		sys(NR_CLOSE, sv[1], 0, 0);
		for (long off = 0; off < PAIR_BYTES; off += sizeof(buf)) {
			for (unsigned long i = 0; i < sizeof(buf); i++)
				buf[i] = (unsigned char)((off + (long)i) * (cpu + 3) >> 3);
			/* A stream write may take only part of the buffer, so the rest is offered again. */
			for (unsigned long done = 0; done < sizeof(buf);) {
				long n = sys(NR_WRITE, sv[0], (long)(buf + done), (long)(sizeof(buf) - done));
				if (n <= 0)
					user_exit_group(3);
				done += (unsigned long)n;
			}
		}
		user_exit_group(0);
	}
	/* While the reader holds its own copy of the writing end, read would never report end of file
	   and the loop below would not finish. */
	sys(NR_CLOSE, sv[0], 0, 0);
	u32 got = 0;
	long total = 0, n;
	while ((n = sys(NR_READ, sv[1], (long)buf, sizeof(buf))) > 0) {
		got = mix(got, buf, n);
		total += n;
	}
	/* Reaped only after the stream is drained: a writer blocked on a full socket buffer could not
	   exit. */
	long st = user_reap(pid);
	/* The earliest cause wins: 4 for a failed writer, 5 for a wrong byte count, 6 for a wrong
	   checksum. */
	user_exit_group(st != 0 ? 4 : total != PAIR_BYTES ? 5 : got != want ? 6 : 0);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	passing(results);
	connections(results);
	long same = 0;
	for (int i = 0; i < UC_BAD_ROUNDS; i++)
		same += bad_round(results, i == 0);
	results[UC_BAD_LOOPS] = same;

	long pids[4];
	/* All four are started before the first is reaped, so the pairs run at the same time.
	   pair_on_cpu ends in an exit, so no child continues this loop. */
	for (long cpu = 0; cpu < 4; cpu++) {
		pids[cpu] = user_fork();
		if (pids[cpu] == 0)
			pair_on_cpu(cpu);
	}
	long ok = 0;
	/* Failures are kept in CPU order, not in order of time, and the slot must start at zero. A
	   status of 6 from CPU 1 is stored as 0x20006. */
	for (long cpu = 0; cpu < 4; cpu++) {
		long st = user_reap(pids[cpu]);
		if (st == 0)
			ok++;
		else if (!results[UC_PAIR_STATUS])
			results[UC_PAIR_STATUS] = (cpu + 1) * 0x10000 + st;
	}
	results[UC_PAIRS_OK] = ok;
	/* Written last, so the mark shows that every step before it returned. */
	results[UC_DONE] = 0x600d;
	return 0;
}
