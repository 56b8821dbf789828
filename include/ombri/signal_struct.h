/* The records a thread group shares: its signal state (signal_struct) and its table of
 * signal handlers (sighand_struct). */
#ifndef OMBRI_SIGNAL_STRUCT_H
#define OMBRI_SIGNAL_STRUCT_H

#include <ombri/pid.h>
#include <ombri/types.h>

struct signal_struct {
	/* The group's process ids: its thread-group, process-group and session pids (the
	 * PIDTYPE_PID slot is unused: each thread has its own). */
	struct pid *pids[PIDTYPE_MAX];
};

__BEGIN_DECLS
extern struct signal_struct init_signals;
__END_DECLS

#endif
