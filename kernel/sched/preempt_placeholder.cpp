// PLACEHOLDER for the preemption entry of the scheduler, until the schedule path lands
// (that work deletes this file). Without a scheduler every CPU runs its one flow of
// control, so a pending reschedule has nothing to switch to: returning is the whole job.
#include <ombri/preempt.h>

void preempt_schedule(void)
{
}
