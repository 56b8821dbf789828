/* Capabilities.
 *
 * PLACEHOLDER: no task carries credentials until they land, so nobody holds a capability and
 * every test answers no, the refusing answer. The credentials work replaces this header. */
#ifndef OMBRI_CAPABILITY_H
#define OMBRI_CAPABILITY_H

#include <ombri/types.h>

#define CAP_SYS_ADMIN 21
#define CAP_SYS_TIME 25
#define CAP_SYSLOG 34

struct task_struct;

static inline bool has_capability_noaudit(const struct task_struct *t, int cap)
{
	(void)t;
	(void)cap;
	return false;
}

/* Whether the current task holds the capability. */
static inline bool capable(int cap)
{
	(void)cap;
	return false;
}

#endif
