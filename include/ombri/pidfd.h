/* Process descriptors: files that refer to a pid record. */
#ifndef OMBRI_PIDFD_H
#define OMBRI_PIDFD_H

#include <ombri/fs.h>

struct pid;

__BEGIN_DECLS
extern const struct file_operations pidfd_fops;
/* The pid behind a process descriptor, without a reference; -EBADF for any other file. */
struct pid *pidfd_pid(const struct file *file);
/* A new close-on-exec descriptor of a process descriptor holding its own reference on pid. */
int pidfd_new_fd(struct pid *pid);
long sys_pidfd_open(pid_t pid, unsigned int flags);
__END_DECLS

#endif
