/* The kinds of process id a task has; signals are sent to one of them. */
#ifndef OMBRI_PID_TYPES_H
#define OMBRI_PID_TYPES_H

enum pid_type {
	PIDTYPE_PID,
	PIDTYPE_TGID,
	PIDTYPE_PGID,
	PIDTYPE_SID,
	PIDTYPE_MAX,
};

#endif
