/* A control file's entry with its name filled in at compile time, for the constinit file
 * tables of the controllers; each sets its callbacks and flags on the copy it returns. */
#ifndef OMBRI_CGROUP_CFTYPE_H
#define OMBRI_CGROUP_CFTYPE_H

#include <ombri/cgroup-defs.h>

constexpr struct cftype cftype_named(const char *name)
{
	struct cftype c = {};
	for (size_t i = 0; name[i] && i < sizeof(c.name) - 1; i++)
		c.name[i] = name[i];
	return c;
}

#endif
