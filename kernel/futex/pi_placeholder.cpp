// PLACEHOLDER for the priority-inheriting futexes, which need the rt-mutexes: until they
// are built, the PI commands answer as on a machine whose user compare-and-exchange is
// not proven, -ENOSYS, and no task ever owns a PI state to release at exit.
#include "futex.h"

#include <ombri/errno.h>

int futex_lock_pi(u32 __user *, unsigned int, ktime_t *, int) { return -ENOSYS; }
int futex_unlock_pi(u32 __user *, unsigned int) { return -ENOSYS; }
int futex_wait_requeue_pi(u32 __user *, unsigned int, u32, ktime_t *, u32, u32 __user *) { return -ENOSYS; }
void exit_pi_state_list(struct task_struct *) {}
