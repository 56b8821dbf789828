/* Event counters: a 64-bit count that user space and kernel producers add to and readers
 * drain, handed out as "[eventfd]" files; kernel users hold the counter itself. */
#ifndef OMBRI_EVENTFD_H
#define OMBRI_EVENTFD_H

#include <ombri/compiler.h>
#include <ombri/types.h>
#include <uapi/ombri/eventfd.h>

struct eventfd_ctx;
struct file;
struct wait_queue_entry;

#define EFD_SHARED_FCNTL_FLAGS (O_CLOEXEC | O_NONBLOCK)
#define EFD_FLAGS_SET (EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE)

__BEGIN_DECLS
__u64 eventfd_signal(struct eventfd_ctx *ctx, __u64 n);
void eventfd_ctx_put(struct eventfd_ctx *ctx);
struct file *eventfd_fget(int fd);
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_queue_entry *wait, __u64 *cnt);
int eventfd_signal_count(void);
__END_DECLS

#endif
