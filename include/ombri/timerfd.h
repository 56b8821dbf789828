/* Timers read as files: "[timerfd]" objects on one of five clocks; timekeeping tells them
 * when the realtime clock was set, which cancels those armed with cancel-on-set. */
#ifndef OMBRI_TIMERFD_H
#define OMBRI_TIMERFD_H

#include <ombri/compiler.h>
#include <uapi/ombri/fcntl.h>

#define TFD_TIMER_ABSTIME (1 << 0)
#define TFD_TIMER_CANCEL_ON_SET (1 << 1)
#define TFD_CLOEXEC O_CLOEXEC
#define TFD_NONBLOCK O_NONBLOCK
#define TFD_SHARED_FCNTL_FLAGS (TFD_CLOEXEC | TFD_NONBLOCK)
#define TFD_CREATE_FLAGS TFD_SHARED_FCNTL_FLAGS
#define TFD_SETTIME_FLAGS (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)

__BEGIN_DECLS
void timerfd_clock_was_set(void);
__END_DECLS

#endif
