// PLACEHOLDER for the pipes' fcntl commands, until pipes land (that work deletes this file
// and serves pipe_fcntl from the pipe code): there is no pipe yet, so every file fcntl
// hands here is one that is not a pipe.
#include <ombri/errno.h>
#include <ombri/pipe_fs_i.h>

long pipe_fcntl(struct file *, unsigned int, unsigned long) { return -EBADF; }
