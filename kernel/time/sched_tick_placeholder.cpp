// PLACEHOLDER: the scheduler's tick hook until the scheduler core lands (it provides
// scheduler_tick and deletes this file). With no run queues there is no task time to
// account and no preemption to decide, so the tick has nothing to tell the scheduler.
extern "C" void scheduler_tick(void);

void scheduler_tick(void) {}
