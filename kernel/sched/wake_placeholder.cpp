// PLACEHOLDER for the timed sleep and the wait-queue wake function of the scheduler, until
// the timer softirq lands (that work deletes this file); see <ombri/sched_wake_placeholder.h>.
#include <ombri/sched_wake_placeholder.h>
#include <ombri/bug.h>
#include <ombri/jiffies.h>
#include <ombri/wait.h>
#include <asm/processor.h>

int default_wake_function(struct wait_queue_entry *curr, unsigned int mode, int wake_flags, void *key)
{
	(void)wake_flags;
	(void)key;
	return wake_up_state(static_cast<struct task_struct *>(curr->private_), mode);
}

long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		WARN(1, "schedule_timeout: wrong timeout value %lx\n", timeout);
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	unsigned long expire = jiffies + (unsigned long)timeout;
	// Nothing would end the sleep when the time is up: stay runnable, let the others run.
	// An idle task (the boot task before it becomes one too) has nobody to yield to.
	__set_current_state(TASK_RUNNING);
	if (scheduler_started && !is_idle_task(current))
		yield();
	else
		cpu_relax();
	long left = (long)(expire - jiffies);
	return left < 0 ? 0 : left;
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);
	io_schedule_finish(token);
	return ret;
}
