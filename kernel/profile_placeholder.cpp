// PLACEHOLDER until the kernel profiler is built (that work deletes this file): profiling
// stays off, an option names no mode, and switching it on is refused as not supported.
#include <ombri/profile.h>

#include <ombri/errno.h>

int prof_on;

int profile_setup(char *str)
{
	(void)str;
	return 0;
}

int profile_init(void)
{
	return -EOPNOTSUPP;
}

int create_proc_profile(void)
{
	return -EOPNOTSUPP;
}
