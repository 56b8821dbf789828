/* The task freezer's per-task side: the test whether a task should stop for a system
 * sleep, the refrigerator it waits in while frozen, waking it so that it freezes and
 * thawing it again, and the opt-in of kernel threads. When and whom to freeze is the
 * suspend code's decision; it raises system_freezing_cnt and the pm_ flags below. */
#ifndef OMBRI_FREEZER_H
#define OMBRI_FREEZER_H

#include <ombri/atomic.h>
#include <ombri/compiler.h>
#include <ombri/sched.h>

__BEGIN_DECLS
/* Active freeze requests; while 0 every freezing() test fails at once. */
extern atomic_t system_freezing_cnt;
/* User tasks must freeze. */
extern bool pm_freezing;
/* Freezable kernel threads must freeze too. */
extern bool pm_nosig_freezing;

bool freezing_slow_path(struct task_struct *p);
/* Waits frozen while the task should be; with check_kthr_stop a kernel thread told to
 * stop leaves at once. True when the task was frozen at all. */
bool __refrigerator(bool check_kthr_stop);
/* Asks p to freeze: false when it need not (or counts as frozen while it sleeps). */
bool freeze_task(struct task_struct *p);
/* Lets a frozen task leave the refrigerator. */
void __thaw_task(struct task_struct *p);
/* Makes the calling kernel thread freezable and freezes it now if a freeze is on. */
bool set_freezable(void);
__END_DECLS

static inline bool freezing(struct task_struct *p)
{
	if (likely(!atomic_read(&system_freezing_cnt)))
		return false;
	return freezing_slow_path(p);
}

static inline bool frozen(struct task_struct *p) { return p->flags & PF_FROZEN; }

/* The freezer's safe point: freezes the caller if it should freeze, and says whether it
 * was frozen. */
static inline bool try_to_freeze(void)
{
	if (likely(!freezing(current)))
		return false;
	return __refrigerator(false);
}

/* Around a sleep that holds nothing the freezer cares about: the task counts as frozen
 * while it sleeps, and freezes for real on the way out if a freeze came meanwhile. */
static inline void freezer_do_not_count(void) { current->flags |= PF_FREEZER_SKIP; }
static inline void freezer_count(void)
{
	current->flags &= ~PF_FREEZER_SKIP;
	// The flag is clear before freezing() is read again: a freezer that still saw it set
	// counted this task as frozen, and this test then sees the freeze it was counted in.
	smp_mb();
	try_to_freeze();
}
static inline bool freezer_should_skip(struct task_struct *p) { return p->flags & PF_FREEZER_SKIP; }

static inline void freezable_schedule(void)
{
	freezer_do_not_count();
	schedule();
	freezer_count();
}

static inline long freezable_schedule_timeout(long timeout)
{
	freezer_do_not_count();
	long left = schedule_timeout(timeout);
	freezer_count();
	return left;
}

#endif
