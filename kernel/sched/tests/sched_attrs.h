// Scheduling attributes the host and in-kernel suites ask for: a deadline reservation, and
// the way back to the fair class. The call is declared here rather than by its header,
// whose sched_param the host's C library also defines.
#pragma once

#include <ombri/sched.h>
#include <uapi/ombri/sched_types.h>

extern "C" int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr);

inline struct sched_attr dl_attr(u64 runtime, u64 deadline, u64 period)
{
	struct sched_attr a = {};
	a.size = sizeof(a);
	a.sched_policy = SCHED_DEADLINE;
	a.sched_runtime = runtime;
	a.sched_deadline = deadline;
	a.sched_period = period;
	return a;
}

inline int become_normal(struct task_struct *p)
{
	struct sched_attr a = {};
	a.size = sizeof(a);
	a.sched_policy = SCHED_NORMAL;
	return sched_setattr_nocheck(p, &a);
}
