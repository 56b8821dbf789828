/* Readiness bits that poll reports to user space. */
#ifndef _UAPI_OMBRI_EVENTPOLL_H
#define _UAPI_OMBRI_EVENTPOLL_H

typedef unsigned int __poll_t;

#define EPOLLIN ((__poll_t)0x00000001)
#define EPOLLPRI ((__poll_t)0x00000002)
#define EPOLLOUT ((__poll_t)0x00000004)
#define EPOLLERR ((__poll_t)0x00000008)
#define EPOLLRDNORM ((__poll_t)0x00000040)
#define EPOLLWRNORM ((__poll_t)0x00000100)

#endif
