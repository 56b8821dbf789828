/* The result slots of the event-file program and the kernel suite that reads them. */
#ifndef USR_EVENT_CALLS_SLOTS_H
#define USR_EVENT_CALLS_SLOTS_H

enum {
	EC_DONE = 0,
	EC_SETUP = 1,		/* 0 when the buffer mapping and the pipes are there */
	EC_EPOLL = 2,		/* epoll_create1(0) >= 0 */
	EC_EPOLL_BADFLAGS = 3,	/* epoll_create1(1) */
	EC_CTL = 4,		/* adding two pipes' read ends */
	EC_WAIT_NONE = 5,	/* epoll_wait with nothing ready, timeout 0 */
	EC_WAIT_ONE = 6,	/* after a write to the second pipe */
	EC_WAIT_DATA = 7,	/* the data it reports (0x5eed0002) */
	EC_WAIT_EVENTS = 8,	/* and its events (EPOLLIN) */
	EC_WAIT_STRIDE = 9,	/* 0 when both of two events land at 16-byte records */
	EC_WAIT_MAXEVENTS = 10, /* epoll_wait with maxevents 0 */
	EC_EVENTFD = 11,	/* eventfd2(5) read back */
	EC_EVENTFD_BADFLAGS = 12, /* eventfd2 with flag 2 */
	EC_EVENTFD_EPOLL = 13,	/* the eventfd ready through epoll: its data */
	EC_TIMERFD_TICKS = 14,	/* a 10 ms periodic timerfd read after about 35 ms */
	EC_TIMERFD_EPOLL = 15,	/* the timerfd ready through epoll (1) */
	EC_SIGNALFD_READ = 16,	/* a read of 300 bytes with SIGUSR1 pending */
	EC_SIGNALFD_SIGNO = 17, /* its signal number */
	EC_SIGNALFD_EPOLL = 18, /* the signalfd ready through epoll (1) */
	EC_FDINFO_EVENTFD = 19, /* 0 when fdinfo holds "eventfd-count:                3" */
	EC_FDINFO_EPOLL = 20,	/* 0 when fdinfo holds the pipe's "tfd: " line */
	EC_FDINFO_TIMERFD = 21, /* 0 when fdinfo holds "clockid: 1" */
	EC_COUNT4 = 22,		/* an eventfd signalled 100000 times by each of four children */
	EC_FAULT = 23,		/* epoll_wait into a buffer whose second record is unmapped */
	EC_FAULT_AGAIN = 24,	/* the item left ready: the next wait reports 2 */
	EC_TIMERFD_BADCLOCK = 25, /* timerfd_create(CLOCK_PROCESS_CPUTIME_ID) */
	EC_SIGNALFD_BADFLAGS = 26, /* signalfd4 with flag 1 */
	EC_INOTIFY_BADFLAGS = 27, /* inotify_init1 with flag 1 */
	EC_INOTIFY_BADMASK = 28, /* inotify_add_watch with bit 0x1000 */
	EC_INOTIFY_WD = 29,	/* the first watch descriptor (1) */
	EC_INOTIFY_RENAME = 30, /* 0 when a rename reads as MOVED_FROM, MOVED_TO with one cookie */
	EC_INOTIFY_UNMOUNT = 31, /* 0 when each watch reads IN_UNMOUNT, then IN_IGNORED */
	EC_AIO_SETUP = 32,	/* io_setup(1) */
	EC_AIO_SETUP_AGAIN = 33, /* io_setup with a non-zero context value */
	EC_AIO_RING = 34,	/* 0 when the ring header reads 127 events, the magic and length 32 */
	EC_AIO_WRITE = 35,	/* io_submit of a 64 KiB pwrite on tmpfs */
	EC_AIO_WRITE_RES = 36,	/* its event's result */
	EC_AIO_READ_RES = 37,	/* a 64 KiB pread's result */
	EC_AIO_SAME = 38,	/* 0 when the bytes read back are the bytes written */
	EC_AIO_NOOP = 39,	/* io_submit of IOCB_CMD_NOOP */
	EC_AIO_FAULT = 40,	/* io_submit of two whose second pointer is unmapped */
	EC_AIO_RESERVED = 41,	/* an iocb with aio_reserved2 set */
	EC_AIO_DESTROY = 42,	/* io_destroy */
	EC_AIO_GONE = 43,	/* io_submit on the destroyed context */
	EC_AIO_OBJ = 44,	/* 0 when the event names the iocb and its data */
	EC_AIO_ZERO = 45,	/* io_setup(0) */
	EC_AIO_MAXNR = 46,	/* io_setup above fs.aio-max-nr (65537) */
	EC_AIO_BADFD2 = 47,	/* io_submit of a ready POLL and then a block naming no file */
	EC_AIO_POLL_TAIL = 48,	/* the ring's tail right after it: the POLL already posted (1) */
	EC_AIO_POLL_RES = 49,	/* that event's result (EPOLLIN) */
	EC_AIO_OLD_HANDLE = 50, /* io_submit on the handle of a ring moved by mremap */
	EC_AIO_NEW_HANDLE = 51, /* and on the ring's new address */
	EC_AIO_FILL = 52,	/* io_submit of 127 waiting POLLs into a ring for one event */
	EC_AIO_FULL = 53,	/* one more on the full ring */
	EC_AIO_FULL_DESTROY = 54, /* io_destroy of that ring with its polls still waiting */
	EC_AIO_PGET = 55,	/* io_pgetevents on an empty ring, zero timeout, a signal set */
	EC_AIO_PGET64 = 56,	/* the same through the 64-bit time form */
	EC_AIO_PGET_BADSIG = 57, /* a signal set of 4 bytes */
	EC_SLOTS = 64,
};

#endif
