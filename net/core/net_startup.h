/* The network stack's start-up steps in the order they run: level by level, and within a
 * level in the order of this table, whatever order the build links the files in. */
#ifndef OMBRI_NET_CORE_NET_STARTUP_H
#define OMBRI_NET_CORE_NET_STARTUP_H

#include <ombri/types.h>

enum net_startup_level {
	NET_STARTUP_PURE,
	NET_STARTUP_CORE,
	NET_STARTUP_SUBSYS,
	NET_STARTUP_FS,
	NET_STARTUP_DEVICE,
};

struct net_startup_step {
	enum net_startup_level level;
	const char *name;
	int (*run)(void);
};

__BEGIN_DECLS
extern const struct net_startup_step net_startup_table[];
extern const unsigned int net_startup_steps;
/* Runs the level's steps in table order; the last error of a step that returned one. */
int net_startup_run(enum net_startup_level level);
int socket_core_init(void);
__END_DECLS

#endif
