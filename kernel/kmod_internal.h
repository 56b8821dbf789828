/* The module-request service's state, for the sysctl table and the tests. */
#ifndef KERNEL_KMOD_INTERNAL_H
#define KERNEL_KMOD_INTERNAL_H

#include <ombri/atomic.h>
#include <ombri/wait.h>

#define KMOD_MAX_MODPROBES 50
#define KMOD_PATH_LEN 256

__BEGIN_DECLS
/* Helper slots left; a request takes one for the helper's run. */
extern atomic_t kmod_concurrent_max;
/* Requests waiting for a slot. */
extern struct wait_queue_head kmod_wq;
__END_DECLS

#endif
