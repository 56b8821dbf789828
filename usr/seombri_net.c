/* SEOmbri's socket checks from a confined program: with the network test policy loaded
 * and enforcing on, the program moves into user_t and asks for its peers' contexts (a
 * socket pair, an unconnected and a datagram socket), connects to and sends to sockets of
 * peer_t, which user_t may not, asks the route socket to make a link, which it may not
 * either, and makes sockets after naming their context in "sockcreate". Every answer goes
 * into a slot. */
#include "lib/user.h"
#include "seombri_net_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_READ 63
#define NR_WRITE 64
#define NR_MMAP 222
#define NR_SOCKET 198
#define NR_SOCKETPAIR 199
#define NR_BIND 200
#define NR_LISTEN 201
#define NR_CONNECT 203
#define NR_SENDTO 206
#define NR_GETSOCKOPT 209
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_MMAP 192
#define NR_SOCKET 281
#define NR_BIND 282
#define NR_CONNECT 283
#define NR_LISTEN 284
#define NR_SOCKETPAIR 288
#define NR_SENDTO 290
#define NR_GETSOCKOPT 295
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#endif

#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_WRONLY 1
#define AF_UNIX 1
#define AF_NETLINK 16
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define NETLINK_ROUTE 0
#define SOL_SOCKET 1
#define SO_PEERSEC 31
#define RTM_NEWLINK 16
#define NLM_F_REQUEST 1
#define IMAGE_MAX (256 * 1024)

struct sockaddr_un_short {
	unsigned short family;
	char path[14];
};

struct sockaddr_nl {
	unsigned short nl_family;
	unsigned short nl_pad;
	unsigned int nl_pid;
	unsigned int nl_groups;
};

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static long sys6(long nr, long a, long b, long c, long d, long e, long f)
{
	return user_syscall6(nr, a, b, c, d, e, f);
}
static long open_at(const char *path, long flags) { return sys6(NR_OPENAT, AT_FDCWD, (long)path, flags, 0, 0, 0); }
static long mount3(const char *dev, const char *dir, const char *type)
{
	return sys6(NR_MOUNT, (long)dev, (long)dir, (long)type, 0, 0, 0);
}

static long put(const char *name, const char *data, long len)
{
	long f = open_at(name, O_WRONLY);
	if (f < 0)
		return f;
	long r = sys(NR_WRITE, f, (long)data, len);
	sys(NR_CLOSE, f, 0, 0);
	return r;
}

static long put_text(const char *name, const char *text) { return put(name, text, user_text_length(text)); }

/* SO_PEERSEC into text: the query's answer, and the length it told through len. */
static long peersec(long fd, char *text, s64 *len)
{
	int n = N_TEXT_SIZE;
	long r = sys6(NR_GETSOCKOPT, fd, SOL_SOCKET, SO_PEERSEC, (long)text, (long)&n, 0);
	*len = n;
	return r;
}

/* An abstract Unix address: a NUL, then the name. */
static void abstract(struct sockaddr_un_short *a, char tag)
{
	a->family = AF_UNIX;
	a->path[0] = 0;
	a->path[1] = 's';
	a->path[2] = 'e';
	a->path[3] = 'o';
	a->path[4] = tag;
}
#define ABSTRACT_LEN (2 + 5)

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	char *text = (char *)r + N_TEXT_OFF;
	char *image = (char *)sys6(NR_MMAP, 0, IMAGE_MAX, 3, 0x22, -1, 0);
	if ((unsigned long)image >= (unsigned long)-4095)
		return 1;

	sys(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0755);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0755);
	mount3("sysfs", "/sys", "sysfs");
	mount3("seombrifs", "/sys/fs/seombri", "seombrifs");
	mount3("proc", "/proc", "proc");
	long f = open_at("/seombri.bin", O_RDONLY);
	long len = f < 0 ? f : sys(NR_READ, f, (long)image, IMAGE_MAX);
	if (f >= 0)
		sys(NR_CLOSE, f, 0, 0);
	r[N_LOAD] = len > 0 ? put("/sys/fs/seombri/load", image, len) : len;
	r[N_ENFORCE] = put("/sys/fs/seombri/enforce", "1", 1);
	r[N_CURRENT] = put_text("/proc/self/attr/current", "system_u:system_r:user_t");

	int sv[2] = {-1, -1};
	r[N_PAIR] = sys6(NR_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, (long)sv, 0, 0);
	r[N_PEERSEC_A] = peersec(sv[0], text + N_TEXT_A * N_TEXT_SIZE, &r[N_PEERSEC_A_LEN]);
	r[N_PEERSEC_B] = peersec(sv[1], text + N_TEXT_B * N_TEXT_SIZE, &r[N_PEERSEC_B_LEN]);
	long lone = sys(NR_SOCKET, AF_UNIX, SOCK_STREAM, 0);
	r[N_UNCONNECTED] = peersec(lone, text + N_TEXT_UNCONNECTED * N_TEXT_SIZE, &r[N_UNCONNECTED_LEN]);
	long dg = sys(NR_SOCKET, AF_UNIX, SOCK_DGRAM, 0);
	s64 ignored;
	r[N_DGRAM_PEERSEC] = peersec(dg, text + N_TEXT_SIZE * 4, &ignored);

	/* Sockets of peer_t, which user_t may make but not reach. */
	r[N_SOCKCREATE_PEER] = put_text("/proc/self/attr/sockcreate", "system_u:system_r:peer_t");
	struct sockaddr_un_short la = {0, {0}}, da = {0, {0}};
	abstract(&la, 'L');
	abstract(&da, 'D');
	long listener = sys(NR_SOCKET, AF_UNIX, SOCK_STREAM, 0);
	long rc = sys(NR_BIND, listener, (long)&la, ABSTRACT_LEN);
	r[N_LISTEN] = rc ? rc : sys(NR_LISTEN, listener, 4, 0);
	long dsrv = sys(NR_SOCKET, AF_UNIX, SOCK_DGRAM, 0);
	r[N_DGRAM_BIND] = sys(NR_BIND, dsrv, (long)&da, ABSTRACT_LEN);
	r[N_SOCKCREATE_CLEAR] = put("/proc/self/attr/sockcreate", "\n", 1);
	long client = sys(NR_SOCKET, AF_UNIX, SOCK_STREAM, 0);
	r[N_CONNECT] = sys(NR_CONNECT, client, (long)&la, ABSTRACT_LEN);
	char byte = 'x';
	r[N_SENDTO] = sys6(NR_SENDTO, dg, (long)&byte, 1, 0, (long)&da, ABSTRACT_LEN);

	/* A request to change a link on the route socket needs nlmsg_write. */
	long rt = sys(NR_SOCKET, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	r[N_ROUTE_SOCKET] = rt;
	unsigned int msg[8] = {32, RTM_NEWLINK | (NLM_F_REQUEST << 16), 1, 0, 0, 0, 0, 0};
	struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
	r[N_ROUTE_NEWLINK] = sys6(NR_SENDTO, rt, (long)msg, sizeof(msg), 0, (long)&kernel, sizeof(kernel));

	/* Sockets made after "sockcreate" names sock_t carry it. */
	r[N_SOCKCREATE_SOCK] = put_text("/proc/self/attr/sockcreate", "system_u:system_r:sock_t");
	int sp[2] = {-1, -1};
	r[N_SOCK_PAIR] = sys6(NR_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, (long)sp, 0, 0);
	r[N_SOCK_PEERSEC] = peersec(sp[0], text + N_TEXT_SOCK * N_TEXT_SIZE, &r[N_SOCK_PEERSEC_LEN]);
	r[N_DONE] = 1;
	return 0;
}
