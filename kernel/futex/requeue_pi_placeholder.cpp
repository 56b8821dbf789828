// PLACEHOLDER for the requeue onto a PI futex (FUTEX_WAIT_REQUEUE_PI and
// FUTEX_CMP_REQUEUE_PI): until it is built, the waiting side answers -ENOSYS, as the
// requeue side does (kernel/futex/requeue.cpp), so no waiter is ever queued for it.
#include "futex.h"

#include <ombri/errno.h>

int futex_wait_requeue_pi(u32 __user *, unsigned int, u32, ktime_t *, u32, u32 __user *) { return -ENOSYS; }
