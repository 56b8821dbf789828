/* Socket filters as a program of either ABI attaches them: on a Unix datagram pair, "ret #8"
 * lets 8 of 20 bytes through, "ret #0" drops the datagram while the sender still sees all
 * of it sent, SO_GET_FILTER gives the program back, and a locked filter can be neither
 * replaced nor removed. The filter program record is this ABI's own (8 bytes in the 32-bit
 * one, 16 in the 64-bit one). Four threads reading the cookie of one new socket at once all
 * read one value. Every answer goes into a result slot. */
#include "lib/user.h"
#include "filter_calls_slots.h"

#if USER_ABI_64
#define NR_CLOSE 57
#define NR_WRITE 64
#define NR_SOCKETPAIR 199
#define NR_RECVFROM 207
#define NR_SETSOCKOPT 208
#define NR_GETSOCKOPT 209
#define NR_SOCKET 198
#define NR_SCHED_YIELD 124
#else
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_SOCKETPAIR 288
#define NR_RECVFROM 292
#define NR_SETSOCKOPT 294
#define NR_GETSOCKOPT 295
#define NR_SOCKET 281
#define NR_SCHED_YIELD 158
#endif

#define AF_UNIX 1
#define SOCK_DGRAM 2
#define SOL_SOCKET 1
#define SO_ATTACH_FILTER 26
#define SO_DETACH_FILTER 27
#define SO_GET_FILTER 26
#define SO_LOCK_FILTER 44
#define MSG_DONTWAIT 0x40
#define SO_COOKIE 57

#define CLONE_VM 0x100
#define CLONE_FS 0x200
#define CLONE_FILES 0x400
#define CLONE_SIGHAND 0x800
#define CLONE_THREAD 0x10000
#define COOKIE_THREADS 4
#define STACK_SIZE 16384

struct sock_filter {
	unsigned short code;
	unsigned char jt, jf;
	unsigned int k;
};
struct sock_fprog {
	unsigned short len;
	struct sock_filter *filter;
};

static long setopt(long fd, long opt, const void *val, long len)
{
	return user_syscall6(NR_SETSOCKOPT, fd, SOL_SOCKET, opt, (long)val, len, 0);
}

static long attach_ret(long fd, unsigned int k)
{
	struct sock_filter insn = {0x06, 0, 0, k}; /* return k */
	struct sock_fprog prog = {1, &insn};
	return setopt(fd, SO_ATTACH_FILTER, &prog, sizeof(prog));
}

static long recv_now(long fd, char *buf, long len)
{
	return user_syscall6(NR_RECVFROM, fd, (long)buf, len, MSG_DONTWAIT, 0, 0);
}

/* Four threads read the cookie of one socket that has none yet, all let go at once. The
 * shared state lives at the start of the threads' mapping (a test program has no data). */
struct cookie_state {
	long fd;
	int go, done;
	unsigned long long cookies[COOKIE_THREADS];
	struct cookie_arg {
		struct cookie_state *s;
		long i;
	} args[COOKIE_THREADS];
};

static void cookie_reader(long arg)
{
	struct cookie_arg *a = (struct cookie_arg *)arg;
	struct cookie_state *s = a->s;
	while (!__atomic_load_n(&s->go, __ATOMIC_ACQUIRE))
		;
	unsigned long long v = 0;
	int len = sizeof(v);
	if (!user_syscall6(NR_GETSOCKOPT, s->fd, SOL_SOCKET, SO_COOKIE, (long)&v, (long)&len, 0) && len == sizeof(v))
		s->cookies[a->i] = v;
	__atomic_add_fetch(&s->done, 1, __ATOMIC_RELEASE);
}

static void cookie_race(s64 *results)
{
	const unsigned long thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
	long map = user_syscall6(USER_NR_MMAP, 0, (COOKIE_THREADS + 1) * STACK_SIZE, 3, 0x22 /* private, anonymous */,
				 -1, 0);
	if ((unsigned long)map > -4096UL)
		return;
	struct cookie_state *s = (struct cookie_state *)map;
	s->fd = user_syscall6(NR_SOCKET, AF_UNIX, SOCK_DGRAM, 0, 0, 0, 0);
	int spawned = 0;
	for (long i = 0; i < COOKIE_THREADS; i++) {
		s->args[i].s = s;
		s->args[i].i = i;
		if (user_spawn(thread, (unsigned long)map + (unsigned long)(i + 2) * STACK_SIZE, cookie_reader,
			       (long)&s->args[i]) > 0)
			spawned++;
	}
	__atomic_store_n(&s->go, 1, __ATOMIC_RELEASE);
	while (__atomic_load_n(&s->done, __ATOMIC_ACQUIRE) != spawned)
		user_syscall(NR_SCHED_YIELD, 0, 0, 0);
	int read = 0;
	for (int i = 0; i < COOKIE_THREADS; i++)
		read += s->cookies[i] != 0;
	results[FC_COOKIE_READERS] = read;
	long same = s->cookies[0] != 0;
	for (int i = 1; i < COOKIE_THREADS; i++)
		same &= s->cookies[i] == s->cookies[0];
	results[FC_COOKIE_SAME] = same;
	unsigned long long v = 0;
	int len = sizeof(v);
	user_syscall6(NR_GETSOCKOPT, s->fd, SOL_SOCKET, SO_COOKIE, (long)&v, (long)&len, 0);
	results[FC_COOKIE_AGAIN] = v == s->cookies[0];
	user_syscall(NR_CLOSE, s->fd, 0, 0);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	int sv[2] = {-1, -1};
	results[FC_PAIR] = user_syscall6(NR_SOCKETPAIR, AF_UNIX, SOCK_DGRAM, 0, (long)sv, 0, 0);
	char msg[20], buf[64];
	for (int i = 0; i < 20; i++)
		msg[i] = (char)('a' + i);

	results[FC_ATTACH8] = attach_ret(sv[1], 8);
	results[FC_SEND8] = user_syscall(NR_WRITE, sv[0], (long)msg, 20);
	results[FC_RECV8] = recv_now(sv[1], buf, sizeof(buf));
	long same = 1;
	for (int i = 0; i < 8; i++)
		same &= buf[i] == msg[i];
	results[FC_RECV8_BYTES] = same;

	struct sock_filter back[4] = {{0, 0, 0, 0}};
	int len = 0;
	long r = user_syscall6(NR_GETSOCKOPT, sv[1], SOL_SOCKET, SO_GET_FILTER, (long)back, (long)&len, 0);
	results[FC_GET_COUNT] = r ? r : len;
	len = 4;
	r = user_syscall6(NR_GETSOCKOPT, sv[1], SOL_SOCKET, SO_GET_FILTER, (long)back, (long)&len, 0);
	results[FC_GET] = r ? r : len;
	results[FC_GET_SAME] = back[0].code == 0x06 && back[0].k == 8 && back[1].code == 0;

	results[FC_ATTACH0] = attach_ret(sv[1], 0);
	results[FC_SEND0] = user_syscall(NR_WRITE, sv[0], (long)msg, 20);
	results[FC_RECV0] = recv_now(sv[1], buf, sizeof(buf));

	results[FC_DETACH] = setopt(sv[1], SO_DETACH_FILTER, &len, sizeof(len));
	results[FC_DETACH_AGAIN] = setopt(sv[1], SO_DETACH_FILTER, &len, sizeof(len));
	user_syscall(NR_WRITE, sv[0], (long)msg, 20);
	results[FC_RECV_WHOLE] = recv_now(sv[1], buf, sizeof(buf));

	struct sock_filter bad = {0x00, 0, 0, 1}; /* a load, no return */
	struct sock_fprog badprog = {1, &bad};
	results[FC_BAD_PROG] = setopt(sv[1], SO_ATTACH_FILTER, &badprog, sizeof(badprog));
	results[FC_BAD_LEN] = setopt(sv[1], SO_ATTACH_FILTER, &badprog, sizeof(badprog) - 1);

	int one = 1;
	results[FC_LOCK] = setopt(sv[1], SO_LOCK_FILTER, &one, sizeof(one));
	results[FC_LOCKED_ATTACH] = attach_ret(sv[1], 8);
	results[FC_LOCKED_DETACH] = setopt(sv[1], SO_DETACH_FILTER, &len, sizeof(len));

	user_syscall(NR_CLOSE, sv[0], 0, 0);
	user_syscall(NR_CLOSE, sv[1], 0, 0);
	cookie_race(results);
	results[FC_DONE] = 0x600d;
	return 0;
}
