/* Pipes as the rest of the kernel reaches them. */
#ifndef OMBRI_PIPE_FS_I_H
#define OMBRI_PIPE_FS_I_H

#include <ombri/types.h>

struct file;
__BEGIN_DECLS
/* fcntl's pipe commands (F_SETPIPE_SZ, F_GETPIPE_SZ); -EBADF for a file that is no pipe. */
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
__END_DECLS

#endif
