// PLACEHOLDER for perf-event descriptors, until performance events land (that work deletes
// this file): no perf event file can be opened yet, so a descriptor names one never and the
// lookup answers as for any file of another kind (-EINVAL) or a closed descriptor (-EBADF).
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/perf_event.h>

struct file *perf_event_get(unsigned int fd)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return (struct file *)ERR_PTR(-EBADF);
	fdput(f);
	return (struct file *)ERR_PTR(-EINVAL);
}
