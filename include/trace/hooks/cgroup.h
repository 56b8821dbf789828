/* The vendor hook a task move through a legacy pid list fires once the move was tried,
 * with its result. No subscriber in the kernel; vendor modules may attach. */
#ifndef TRACE_HOOKS_CGROUP_H
#define TRACE_HOOKS_CGROUP_H

#include <ombri/tracepoint.h>

struct task_struct;

DECLARE_TRACE(virelan_vh_cgroup_set_task, TP_PROTO(int ret, struct task_struct *task), TP_ARGS(ret, task));

#endif
