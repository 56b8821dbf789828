/* SEOmbri's socket checks from a confined program: with the network test policy loaded
 * and enforcing on, the program moves into user_t and asks for its peers' contexts (a
 * socket pair, an unconnected and a datagram socket), connects to and sends to sockets of
 * peer_t, which user_t may not, asks the route socket to make a link, which it may not
 * either, and makes sockets after naming their context in "sockcreate". Every answer goes
 * into a slot. */
#include "seombri_user.h"
#include "seombri_net_slots.h"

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
	long load, enforce, current;
	seombri_confine(&load, &enforce, &current);
	r[N_LOAD] = load;
	r[N_ENFORCE] = enforce;
	r[N_CURRENT] = current;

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
	r[N_SOCKCREATE_PEER] = user_write_file("/proc/self/attr/sockcreate", "system_u:system_r:peer_t");
	struct sockaddr_un_short la = {0, {0}}, da = {0, {0}};
	abstract(&la, 'L');
	abstract(&da, 'D');
	long listener = sys(NR_SOCKET, AF_UNIX, SOCK_STREAM, 0);
	long rc = sys(NR_BIND, listener, (long)&la, ABSTRACT_LEN);
	r[N_LISTEN] = rc ? rc : sys(NR_LISTEN, listener, 4, 0);
	long dsrv = sys(NR_SOCKET, AF_UNIX, SOCK_DGRAM, 0);
	r[N_DGRAM_BIND] = sys(NR_BIND, dsrv, (long)&da, ABSTRACT_LEN);
	r[N_SOCKCREATE_CLEAR] = user_write_file("/proc/self/attr/sockcreate", "\n");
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
	r[N_SOCKCREATE_SOCK] = user_write_file("/proc/self/attr/sockcreate", "system_u:system_r:sock_t");
	int sp[2] = {-1, -1};
	r[N_SOCK_PAIR] = sys6(NR_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, (long)sp, 0, 0);
	r[N_SOCK_PEERSEC] = peersec(sp[0], text + N_TEXT_SOCK * N_TEXT_SIZE, &r[N_SOCK_PEERSEC_LEN]);
	r[N_DONE] = 1;
	return 0;
}
