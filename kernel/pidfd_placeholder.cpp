// PLACEHOLDER for process descriptors, until pidfd_open and clone's CLONE_PIDFD land (that
// work deletes this file): no descriptor refers to a process yet, so none names one.
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/pid.h>

struct pid *pidfd_get_pid(unsigned int fd)
{
	(void)fd;
	return (struct pid *)ERR_PTR(-EBADF);
}
