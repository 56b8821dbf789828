/* Flags of eventfd2: the semaphore mode and the descriptor flags, which take the open flags'
 * values. */
#ifndef _UAPI_OMBRI_EVENTFD_H
#define _UAPI_OMBRI_EVENTFD_H

#include <uapi/ombri/fcntl.h>

#define EFD_SEMAPHORE (1 << 0)
#define EFD_CLOEXEC O_CLOEXEC
#define EFD_NONBLOCK O_NONBLOCK

#endif
