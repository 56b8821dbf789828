// PLACEHOLDER until the module-request work lands (removed by it): no loadable modules and
// no user-space helper exist, so the helper path is empty and every request answers
// -ENOENT, as a request with an empty helper path does.
#include <ombri/errno.h>
#include <ombri/kmod.h>

int __request_module(bool wait, const char *fmt, ...)
{
	(void)wait;
	(void)fmt;
	return -ENOENT;
}
