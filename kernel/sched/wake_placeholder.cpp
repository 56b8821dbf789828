// PLACEHOLDER for the wait-queue wake function and the I/O-accounted timed sleep of the
// scheduler, until signal delivery lands (that work deletes this file); see
// <ombri/sched_wake_placeholder.h>.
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

long io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);
	io_schedule_finish(token);
	return ret;
}
