// The quota and collector settings, "keys" in the kernel sysctl directory.
#include "internal.h"

#include <ombri/sysctl.h>

#define KEY_ROW(name, var, lo)                                                                     \
	{ .procname = name, .data = &(var), .maxlen = sizeof(unsigned), .mode = 0644,             \
	  .proc_handler = proc_dointvec_minmax, .extra1 = lo, .extra2 = SYSCTL_INT_MAX }

struct ctl_table key_sysctls[] = {
	KEY_ROW("maxkeys", key_limit_keys, SYSCTL_ONE),
	KEY_ROW("maxbytes", key_limit_bytes, SYSCTL_ONE),
	KEY_ROW("root_maxkeys", key_limit_root_keys, SYSCTL_ONE),
	KEY_ROW("root_maxbytes", key_limit_root_bytes, SYSCTL_ONE),
	// No delay is a valid choice: links to dead keys are then reaped at once.
	KEY_ROW("gc_delay", key_collect_delay, SYSCTL_ZERO),
	{},
};

#undef KEY_ROW
