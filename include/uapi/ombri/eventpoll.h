/* Readiness bits that poll, select and the asynchronous notifications report to user space.
 * The 16-bit pollfd events and revents use the same values on this architecture. */
#ifndef _UAPI_OMBRI_EVENTPOLL_H
#define _UAPI_OMBRI_EVENTPOLL_H

typedef unsigned int __poll_t;

#define EPOLLIN ((__poll_t)0x00000001)
#define EPOLLPRI ((__poll_t)0x00000002)
#define EPOLLOUT ((__poll_t)0x00000004)
#define EPOLLERR ((__poll_t)0x00000008)
#define EPOLLHUP ((__poll_t)0x00000010)
#define EPOLLNVAL ((__poll_t)0x00000020)
#define EPOLLRDNORM ((__poll_t)0x00000040)
#define EPOLLRDBAND ((__poll_t)0x00000080)
#define EPOLLWRNORM ((__poll_t)0x00000100)
#define EPOLLWRBAND ((__poll_t)0x00000200)
#define EPOLLMSG ((__poll_t)0x00000400)
#define EPOLLRDHUP ((__poll_t)0x00002000)

/* Flags of an epoll item (the top four bits of its events). */
#define EPOLLEXCLUSIVE ((__poll_t)(1U << 28))
#define EPOLLWAKEUP ((__poll_t)(1U << 29))
#define EPOLLONESHOT ((__poll_t)(1U << 30))
#define EPOLLET ((__poll_t)(1U << 31))

#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

/* 16 bytes in both ABIs: the 32-bit ABI aligns the 64-bit data as the 64-bit one does. */
struct epoll_event {
	__poll_t events;
	unsigned int __pad;
	unsigned long long data;
};

#endif
