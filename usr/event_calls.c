/* Event files as a program sees them, for both ABIs: epoll over pipes, an eventfd, a 10 ms
 * periodic timerfd and a signalfd for SIGUSR1, their fdinfo lines, a wait into a buffer that
 * ends in an unmapped page, and one counter signalled by four children at once. Every
 * answer goes into a result slot. */
#include "lib/user.h"
#include "lib/aio_calls.h"
#include "event_calls_slots.h"

#if USER_ABI_64
#define NR_MREMAP 216
#define NR_IO_PGETEVENTS 292
#define NR_IO_PGETEVENTS_TIME64 292
#define NR_SCHED_SETAFFINITY 122
#define NR_INOTIFY_INIT1 26
#define NR_INOTIFY_ADD_WATCH 27
#define NR_RENAMEAT 38
#define NR_EVENTFD2 19
#define NR_EPOLL_CREATE1 20
#define NR_EPOLL_CTL 21
#define NR_EPOLL_PWAIT 22
#define NR_CLOSE 57
#define NR_OPENAT 56
#define NR_PIPE2 59
#define NR_READ 63
#define NR_WRITE 64
#define NR_SIGNALFD4 74
#define NR_TIMERFD_CREATE 85
#define NR_TIMERFD_SETTIME 86
#define NR_NANOSLEEP 101
#define NR_KILL 129
#define NR_RT_SIGPROCMASK 135
#define NR_GETPID 172
#define NR_MOUNT 40
#define NR_MKDIRAT 34
#define NR_UMOUNT2 39
#define NR_MMAP 222
#define NR_MUNMAP 215
#else
#define NR_MREMAP 163
#define NR_IO_PGETEVENTS 399
#define NR_IO_PGETEVENTS_TIME64 416
#define NR_SCHED_SETAFFINITY 241
#define NR_INOTIFY_ADD_WATCH 317
#define NR_RENAMEAT 329
#define NR_INOTIFY_INIT1 360
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_KILL 37
#define NR_GETPID 20
#define NR_MOUNT 21
#define NR_MKDIRAT 323
#define NR_UMOUNT2 52
#define NR_MUNMAP 91
#define NR_NANOSLEEP 162
#define NR_RT_SIGPROCMASK 175
#define NR_MMAP 192
#define NR_EPOLL_CTL 251
#define NR_OPENAT 322
#define NR_EPOLL_PWAIT 346
#define NR_TIMERFD_CREATE 350
#define NR_TIMERFD_SETTIME 353
#define NR_SIGNALFD4 355
#define NR_EVENTFD2 356
#define NR_EPOLL_CREATE1 357
#define NR_PIPE2 359
#endif

#define AT_FDCWD -100
#define EPOLLIN 1
#define EPOLL_CTL_ADD 1
#define PROT_RW 3
#define MAP_PRIVATE_ANON 0x22
#define SIG_BLOCK 0
#define SIGUSR1 10
#define BUF 0x20000

#define IN_MOVED_FROM 0x40
#define IN_MOVED_TO 0x80
#define IN_UNMOUNT 0x2000
#define IN_IGNORED 0x8000
#define O_CREAT_RDWR 0102
#define AIO_LEN 0x10000

struct ep_event {
	unsigned int events;
	unsigned int pad;
	unsigned long long data;
};

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static long ctl(long ep, long fd, unsigned long long data, struct ep_event *ev)
{
	ev->events = EPOLLIN;
	ev->data = data;
	return user_syscall6(NR_EPOLL_CTL, ep, EPOLL_CTL_ADD, fd, (long)ev, 0, 0);
}

static long wait(long ep, struct ep_event *out, long max)
{
	return user_syscall6(NR_EPOLL_PWAIT, ep, (long)out, max, 0, 0, 8);
}

static long contains(const char *hay, long n, const char *needle)
{
	long m = 0;
	while (needle[m])
		m++;
	for (long i = 0; i + m <= n; i++) {
		long j = 0;
		while (j < m && hay[i + j] == needle[j])
			j++;
		if (j == m)
			return 1;
	}
	return 0;
}

static char *copy_str(char *to, const char *from)
{
	while ((*to = *from++))
		to++;
	return to;
}

/* 0 when the process's fdinfo file of fd holds the text; buf has room for the path past 4096. */
static long fdinfo_has(long fd, const char *text, char *buf)
{
	char *path = buf + 4096;
	user_decimal(copy_str(path, "/event-proc/self/fdinfo/"), fd);
	long f = user_syscall6(NR_OPENAT, AT_FDCWD, (long)path, 0, 0, 0, 0);
	if (f < 0)
		return f;
	long n = sys(NR_READ, f, (long)buf, 4000);
	sys(NR_CLOSE, f, 0, 0);
	if (n < 0)
		return n;
	return contains(buf, n, text) ? 0 : -1;
}

static void sleep_ms(long ms, long *ts)
{
#if USER_ABI_64
	ts[0] = 0;
	ts[1] = ms * 1000000;
#else
	((int *)ts)[0] = 0;
	((int *)ts)[1] = (int)(ms * 1000000);
#endif
	sys(NR_NANOSLEEP, (long)ts, 0, 0);
}

/* inotify on a tmpfs of the program's own: a rename is a MOVED_FROM and MOVED_TO pair with
 * one cookie, the unmount an IN_UNMOUNT and IN_IGNORED. */
static void inotify_part(s64 *results, char *text)
{
	user_syscall6(NR_MKDIRAT, AT_FDCWD, (long)"/event-tmp", 0755, 0, 0, 0);
	if (user_syscall6(NR_MOUNT, (long)"none", (long)"/event-tmp", (long)"tmpfs", 0, 0, 0))
		return;
	results[EC_INOTIFY_BADFLAGS] = sys(NR_INOTIFY_INIT1, 1, 0, 0);
	long in = sys(NR_INOTIFY_INIT1, 0, 0, 0);
	results[EC_INOTIFY_BADMASK] = sys(NR_INOTIFY_ADD_WATCH, in, (long)"/event-tmp", 0x1000);
	results[EC_INOTIFY_WD] = sys(NR_INOTIFY_ADD_WATCH, in, (long)"/event-tmp", IN_MOVED_FROM | IN_MOVED_TO);
	sys(NR_CLOSE, user_syscall6(NR_OPENAT, AT_FDCWD, (long)"/event-tmp/before", O_CREAT_RDWR, 0644, 0, 0), 0, 0);
	user_syscall6(NR_RENAMEAT, AT_FDCWD, (long)"/event-tmp/before", AT_FDCWD, (long)"/event-tmp/after", 0, 0);
	long n = sys(NR_READ, in, (long)text, 4096);
	/* Two records of 16 bytes and a name padded to 16. */
	unsigned int *a = (unsigned int *)text, *b = (unsigned int *)(text + 32);
	results[EC_INOTIFY_RENAME] = n == 64 && a[1] == IN_MOVED_FROM && b[1] == IN_MOVED_TO && a[2] && a[2] == b[2] &&
						     a[3] == 16 && b[3] == 16 && text[16] == 'b' && text[48] == 'a'
					     ? 0
					     : -1 - n;
	long watch = sys(NR_INOTIFY_ADD_WATCH, in, (long)"/event-tmp/after", 0x2); /* IN_MODIFY */
	sys(NR_UMOUNT2, (long)"/event-tmp", 0, 0);
	/* Both watches, the directory's and the file's, hear the unmount and then go: four
	 * records, which may come over several reads. */
	n = 0;
	while (n < 64) {
		long got = sys(NR_READ, in, (long)(text + n), 4096);
		if (got <= 0)
			break;
		n += got;
	}
	long seen = 0;
	for (long off = 0; off + 16 <= n; off += 16) {
		unsigned int *r = (unsigned int *)(text + off);
		for (long w = 0; w < 2; w++) {
			unsigned int wd = w ? (unsigned)watch : 1;
			if (r[0] == wd && r[1] == IN_UNMOUNT && !(seen & (3 << (2 * w))))
				seen |= 1 << (2 * w);
			else if (r[0] == wd && r[1] == IN_IGNORED && (seen & (1 << (2 * w))))
				seen |= 2 << (2 * w);
		}
	}
	results[EC_INOTIFY_UNMOUNT] = n == 64 && seen == 15 ? 0 : -1 - n;
	sys(NR_CLOSE, in, 0, 0);
}

/* AIO: a ring for one event, 64 KiB written and read back on tmpfs, the refusals, a control
 * block array whose second pointer is unmapped, and the context's end. */
static void aio_part(s64 *results, char *area, char *hole, int *fds)
{
	unsigned long *ctxp = (unsigned long *)(area + 2 * AIO_LEN);
	struct iocb *cb = (struct iocb *)(area + 2 * AIO_LEN + 64);
	struct io_event *ev = (struct io_event *)(area + 2 * AIO_LEN + 256);
	unsigned long *ptrs = (unsigned long *)(area + 2 * AIO_LEN + 512);
	*ctxp = 0;
	results[EC_AIO_SETUP] = sys(NR_IO_SETUP, 1, (long)ctxp, 0);
	unsigned long ctx = *ctxp;
#if !USER_ABI_64
	ctx &= 0xffffffffUL; /* the 32-bit form writes a 32-bit handle */
#endif
	results[EC_AIO_SETUP_AGAIN] = sys(NR_IO_SETUP, 1, (long)ctxp, 0);
	unsigned long *spare = ctxp + 1;
	*spare = 0;
	results[EC_AIO_ZERO] = sys(NR_IO_SETUP, 0, (long)spare, 0);
	results[EC_AIO_MAXNR] = sys(NR_IO_SETUP, 65537, (long)spare, 0);
	unsigned int *ring = (unsigned int *)ctx;
	results[EC_AIO_RING] = ring[1] == 127 && ring[4] == 0xa10a10a1 && ring[5] == 1 && ring[7] == 32 ? 0 : -1;

	user_syscall6(NR_MKDIRAT, AT_FDCWD, (long)"/event-aio", 0755, 0, 0, 0);
	user_syscall6(NR_MOUNT, (long)"none", (long)"/event-aio", (long)"tmpfs", 0, 0, 0);
	long fd = user_syscall6(NR_OPENAT, AT_FDCWD, (long)"/event-aio/data", O_CREAT_RDWR, 0644, 0, 0);
	for (long i = 0; i < AIO_LEN; i++)
		area[i] = (char)(i * 7 + (i >> 9));
	iocb_set(cb, IOCB_CMD_PWRITE, fd, area, AIO_LEN, 0xa10);
	*ptrs = (unsigned long)cb;
#if !USER_ABI_64
	((unsigned int *)ptrs)[0] = (unsigned int)(unsigned long)cb;
#endif
	results[EC_AIO_WRITE] = sys(NR_IO_SUBMIT, (long)ctx, 1, (long)ptrs);
	long got = user_syscall6(NR_IO_GETEVENTS, (long)ctx, 1, 1, (long)ev, 0, 0);
	results[EC_AIO_WRITE_RES] = got == 1 ? ev->res : -1000 + got;
	results[EC_AIO_OBJ] = got == 1 && ev->obj == (u64)(unsigned long)cb && ev->data == 0xa10 ? 0 : -1;
	iocb_set(cb, IOCB_CMD_PREAD, fd, area + AIO_LEN, AIO_LEN, 0xa11);
	sys(NR_IO_SUBMIT, (long)ctx, 1, (long)ptrs);
	got = user_syscall6(NR_IO_GETEVENTS, (long)ctx, 1, 1, (long)ev, 0, 0);
	results[EC_AIO_READ_RES] = got == 1 ? ev->res : -1000 + got;
	results[EC_AIO_SAME] = 0;
	for (long i = 0; i < AIO_LEN; i++)
		if (area[AIO_LEN + i] != area[i])
			results[EC_AIO_SAME] = -1;

	/* A ring for one event takes 126 requests from one CPU (its 127 slots less the one
	 * that tells a full ring from an empty one); the 127th is refused until events are
	 * reaped, and the context's end cancels the polls still waiting on the empty pipe.
	 * The submitter stays on one CPU: slots another CPU took in its batch are not
	 * handed back, so a move between CPUs would leave fewer. */
	unsigned long cpus = 1;
	sys(NR_SCHED_SETAFFINITY, 0, sizeof(cpus), (long)&cpus);
	unsigned long *ctx2p = spare + 1;
	*ctx2p = 0;
	sys(NR_IO_SETUP, 1, (long)ctx2p, 0);
	unsigned long ctx2 = *ctx2p;
#if !USER_ABI_64
	ctx2 &= 0xffffffffUL;
#endif
	struct iocb *waiting = cb + 2;
	iocb_set(waiting, 5, fds[0], (void *)EPOLLIN, 0, 0x126); /* IOCB_CMD_POLL */
	for (long i = 0; i < 127; i++) {
#if USER_ABI_64
		((unsigned long *)area)[i] = (unsigned long)waiting;
#else
		((unsigned int *)area)[i] = (unsigned int)(unsigned long)waiting;
#endif
	}
	results[EC_AIO_FILL] = sys(NR_IO_SUBMIT, (long)ctx2, 127, (long)area);
	results[EC_AIO_FULL] = sys(NR_IO_SUBMIT, (long)ctx2, 1, (long)area);
	results[EC_AIO_FULL_DESTROY] = sys(NR_IO_DESTROY, (long)ctx2, 0, 0);
	cpus = ~0UL;
	sys(NR_SCHED_SETAFFINITY, 0, sizeof(cpus), (long)&cpus);

	iocb_set(cb, IOCB_CMD_NOOP, fd, area, 0, 0);
	results[EC_AIO_NOOP] = sys(NR_IO_SUBMIT, (long)ctx, 1, (long)ptrs);
	iocb_set(cb, IOCB_CMD_PREAD, fd, area, 16, 0);
	cb->aio_reserved2 = 1;
	results[EC_AIO_RESERVED] = sys(NR_IO_SUBMIT, (long)ctx, 1, (long)ptrs);
	/* The array's first pointer ends the page before the hole; the second is in it. */
	cb->aio_reserved2 = 0;
#if USER_ABI_64
	unsigned long *edge = (unsigned long *)(hole + 4096 - 8);
	*edge = (unsigned long)cb;
#else
	unsigned int *edge = (unsigned int *)(hole + 4096 - 4);
	*edge = (unsigned int)(unsigned long)cb;
#endif
	results[EC_AIO_FAULT] = sys(NR_IO_SUBMIT, (long)ctx, 2, (long)edge);
	user_syscall6(NR_IO_GETEVENTS, (long)ctx, 1, 1, (long)ev, 0, 0);

	/* A POLL on a readable pipe posts its event before io_submit returns; the next block
	 * names no file, and the one submitted is the count. */
	sys(NR_WRITE, fds[1], (long)"p", 1);
	unsigned int tail = ring[3];
	iocb_set(cb, 5, fds[0], (void *)EPOLLIN, 0, 0x9011); /* IOCB_CMD_POLL */
	iocb_set(cb + 1, 5, 999, (void *)EPOLLIN, 0, 0);
#if USER_ABI_64
	ptrs[0] = (unsigned long)cb;
	ptrs[1] = (unsigned long)(cb + 1);
#else
	((unsigned int *)ptrs)[0] = (unsigned int)(unsigned long)cb;
	((unsigned int *)ptrs)[1] = (unsigned int)(unsigned long)(cb + 1);
#endif
	results[EC_AIO_BADFD2] = sys(NR_IO_SUBMIT, (long)ctx, 2, (long)ptrs);
	results[EC_AIO_POLL_TAIL] = (long)(ring[3] - tail);
	got = user_syscall6(NR_IO_GETEVENTS, (long)ctx, 1, 1, (long)ev, 0, 0);
	results[EC_AIO_POLL_RES] = got == 1 && ev->data == 0x9011 ? ev->res : -1000 + got;
	sys(NR_READ, fds[0], (long)(area + 2 * AIO_LEN + 1024), 1);

	/* io_pgetevents on the empty ring with a zero timeout returns at once, with a signal
	 * set for the wait; a set of the wrong size is refused. The 32-bit task has both time
	 * forms (the 64-bit task calls its one form twice). */
	long zero_ts[2] = {0, 0};
	long long zero_ts64[2] = {0, 0};
	unsigned long mask[2] = {0, 0};
	unsigned long usig[2] = {(unsigned long)mask, 8};
	results[EC_AIO_PGET] = user_syscall6(NR_IO_PGETEVENTS, (long)ctx, 0, 1, (long)ev, (long)zero_ts, (long)usig);
	results[EC_AIO_PGET64] =
		user_syscall6(NR_IO_PGETEVENTS_TIME64, (long)ctx, 0, 1, (long)ev, (long)zero_ts64, (long)usig);
	usig[1] = 4;
	results[EC_AIO_PGET_BADSIG] =
		user_syscall6(NR_IO_PGETEVENTS, (long)ctx, 0, 1, (long)ev, (long)zero_ts, (long)usig);

	/* The ring moved: the handle is its new address. */
	char *to = (char *)user_syscall6(NR_MMAP, 0, 4096, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
	long moved = user_syscall6(NR_MREMAP, (long)ctx, 4096, 4096, 3, (long)to, 0); /* MAYMOVE | FIXED */
	results[EC_AIO_OLD_HANDLE] = sys(NR_IO_SUBMIT, (long)ctx, 0, (long)ptrs);
	results[EC_AIO_NEW_HANDLE] = moved == (long)to ? sys(NR_IO_SUBMIT, moved, 0, (long)ptrs) : -1;
	if (moved == (long)to)
		ctx = (unsigned long)moved;

	sys(NR_CLOSE, fd, 0, 0);
	results[EC_AIO_DESTROY] = sys(NR_IO_DESTROY, (long)ctx, 0, 0);
	results[EC_AIO_GONE] = sys(NR_IO_SUBMIT, (long)ctx, 1, (long)ptrs);
	sys(NR_UMOUNT2, (long)"/event-aio", 0, 0);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	char *buf = (char *)user_syscall6(NR_MMAP, 0, BUF, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
	if ((unsigned long)buf > -4096UL) {
		results[EC_SETUP] = (long)buf;
		return 1;
	}
	int *fds = (int *)(buf + BUF - 64);
	struct ep_event *ev = (struct ep_event *)(buf + BUF - 256);
	struct ep_event *out = (struct ep_event *)(buf + BUF - 512);
	long *ts = (long *)(buf + BUF - 128);
	char *text = buf;
	long setup = sys(NR_PIPE2, (long)fds, 0, 0);
	if (!setup)
		setup = sys(NR_PIPE2, (long)(fds + 2), 0, 0);
	results[EC_SETUP] = setup;
	if (setup)
		return 1;

	/* The fdinfo files: a proc mount of the program's own for the run. */
	user_syscall6(NR_MKDIRAT, AT_FDCWD, (long)"/event-proc", 0755, 0, 0, 0);
	long proc = user_syscall6(NR_MOUNT, (long)"proc", (long)"/event-proc", (long)"proc", 0, 0, 0);

	long ep = sys(NR_EPOLL_CREATE1, 0, 0, 0);
	results[EC_EPOLL] = ep >= 0;
	results[EC_EPOLL_BADFLAGS] = sys(NR_EPOLL_CREATE1, 1, 0, 0);
	results[EC_CTL] = ctl(ep, fds[0], 0x5eed0001, ev) | ctl(ep, fds[2], 0x5eed0002, ev);
	results[EC_WAIT_NONE] = wait(ep, out, 8);
	sys(NR_WRITE, fds[3], (long)"x", 1);
	results[EC_WAIT_ONE] = wait(ep, out, 8);
	results[EC_WAIT_DATA] = (long)out[0].data;
	results[EC_WAIT_EVENTS] = out[0].events;
	sys(NR_WRITE, fds[1], (long)"y", 1);
	out[1].data = 0;
	long two = wait(ep, out, 8);
	results[EC_WAIT_STRIDE] = two == 2 && out[0].data + out[1].data == 0x5eed0001ULL + 0x5eed0002ULL ? 0 : -1;
	results[EC_WAIT_MAXEVENTS] = wait(ep, out, 0);
	/* Both pipes stay readable (level-triggered) for what follows. */

	/* A wait whose buffer's second record lies in an unmapped page: one record copied,
	 * and the item that did not fit is still ready. */
	char *hole = (char *)user_syscall6(NR_MMAP, 0, 8192, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
	sys(NR_MUNMAP, (long)(hole + 4096), 4096, 0);
	results[EC_FAULT] = wait(ep, (struct ep_event *)(hole + 4096 - 16), 2);
	results[EC_FAULT_AGAIN] = wait(ep, out, 8);
	sys(NR_READ, fds[0], (long)text, 16);
	sys(NR_READ, fds[2], (long)text, 16);
	results[EC_FDINFO_EPOLL] = -1;
	{
		char *line = buf + 0x8000;
		char *p = copy_str(line, "tfd: ");
		long fd = fds[0];
		int pad = fd < 10 ? 7 : 6;
		while (pad--)
			*p++ = ' ';
		user_decimal(p, fd);
		results[EC_FDINFO_EPOLL] = fdinfo_has(ep, line, text);
	}

	u64 *val = (u64 *)(buf + BUF - 32);
	long efd = sys(NR_EVENTFD2, 3, 0, 0);
	results[EC_EVENTFD_BADFLAGS] = sys(NR_EVENTFD2, 0, 2, 0);
	results[EC_FDINFO_EVENTFD] = fdinfo_has(efd, "eventfd-count:                3\n", text);
	*val = 2;
	sys(NR_WRITE, efd, (long)val, 8);
	ctl(ep, efd, 0xefd, ev);
	results[EC_EVENTFD_EPOLL] = wait(ep, out, 8) == 1 ? (long)out[0].data : -1;
	*val = 0;
	sys(NR_READ, efd, (long)val, 8);
	results[EC_EVENTFD] = (long)*val;

	long tfd = sys(NR_TIMERFD_CREATE, 1, 0, 0); /* CLOCK_MONOTONIC */
	results[EC_TIMERFD_BADCLOCK] = sys(NR_TIMERFD_CREATE, 2, 0, 0);
#if USER_ABI_64
	long its[4] = {0, 10000000, 0, 10000000};
#else
	int its[4] = {0, 10000000, 0, 10000000};
#endif
	user_syscall6(NR_TIMERFD_SETTIME, tfd, 0, (long)its, 0, 0, 0);
	ctl(ep, tfd, 0x7fd, ev);
	results[EC_TIMERFD_EPOLL] = user_syscall6(NR_EPOLL_PWAIT, ep, (long)out, 8, 1000, 0, 8);
	sleep_ms(25, ts);
	*val = 0;
	sys(NR_READ, tfd, (long)val, 8);
	results[EC_TIMERFD_TICKS] = (long)*val;
	results[EC_FDINFO_TIMERFD] = fdinfo_has(tfd, "clockid: 1\n", text);

	u64 *set = (u64 *)(buf + BUF - 24);
	*set = 1ULL << (SIGUSR1 - 1);
	user_syscall6(NR_RT_SIGPROCMASK, SIG_BLOCK, (long)set, 0, 8, 0, 0);
	results[EC_SIGNALFD_BADFLAGS] = user_syscall6(NR_SIGNALFD4, -1, (long)set, 8, 1, 0, 0);
	long sfd = user_syscall6(NR_SIGNALFD4, -1, (long)set, 8, 0, 0, 0);
	sys(NR_KILL, sys(NR_GETPID, 0, 0, 0), SIGUSR1, 0);
	ctl(ep, sfd, 0x5fd, ev);
	long n = wait(ep, out, 8);
	/* The periodic timer may be ready beside it. */
	results[EC_SIGNALFD_EPOLL] = 0;
	for (long i = 0; i < n; i++)
		if (out[i].data == 0x5fd)
			results[EC_SIGNALFD_EPOLL] = 1;
	results[EC_SIGNALFD_READ] = sys(NR_READ, sfd, (long)text, 300);
	results[EC_SIGNALFD_SIGNO] = *(unsigned int *)text;

	/* Four children signal one counter at once; the parent reads the sum. */
	long cfd = sys(NR_EVENTFD2, 0, 0, 0);
	long kids[4];
	for (int k = 0; k < 4; k++) {
		kids[k] = user_fork();
		if (kids[k] == 0) {
			u64 one = 1;
			for (int i = 0; i < 100000; i++)
				sys(NR_WRITE, cfd, (long)&one, 8);
			user_exit_group(0);
		}
	}
	for (int k = 0; k < 4; k++)
		user_reap(kids[k]);
	*val = 0;
	sys(NR_READ, cfd, (long)val, 8);
	results[EC_COUNT4] = (long)*val;
	inotify_part(results, text);
	char *area = (char *)user_syscall6(NR_MMAP, 0, 3 * AIO_LEN, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
	aio_part(results, area, hole, fds);

	if (!proc)
		sys(NR_UMOUNT2, (long)"/event-proc", 0, 0);
	results[EC_DONE] = 0x600d;
	return 0;
}
