/* The vendor hook prctl fires when an option it handled is done. No subscriber in the
 * kernel; vendor modules may attach. */
#ifndef TRACE_HOOKS_SYS_H
#define TRACE_HOOKS_SYS_H

#include <ombri/tracepoint.h>

struct task_struct;

DECLARE_TRACE(virelan_vh_syscall_prctl_finished, TP_PROTO(int option, struct task_struct *task),
	      TP_ARGS(option, task));

#endif
