// In-kernel scheduler suites: a kernel task that spins until the suite sets `stop`, then
// sleeps until kthread_stop, so that the suite can stop it without racing its exit.
#pragma once

#include <ombri/kthread.h>
#include <ombri/sched.h>

inline int ktest_spin_until(volatile bool *stop)
{
	while (!*stop)
		cpu_relax();
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}
