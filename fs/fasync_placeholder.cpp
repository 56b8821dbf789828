// PLACEHOLDER for the subscriber lists of asynchronous notification, until file control
// lands and replaces this file and include/ombri/fasync.h.
#include <ombri/errno.h>
#include <ombri/fasync.h>

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	// Nothing can subscribe yet, so leaving is already done and joining is not supported.
	return on ? -ENOSYS : 0;
}

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	// Every list is empty while subscribing is refused.
}
