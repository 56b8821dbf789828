/* System suspend: the platform's operations the suspend core calls, and the PM notifier
 * chain through which other code hears of system transitions.
 *
 * PLACEHOLDER: until the suspend core lands (that work replaces this header's placeholder
 * part and deletes kernel/power/suspend_placeholder.cpp), the platform's operations are
 * kept for it and nothing suspends the system, so nothing calls the chain yet; the chain
 * itself is the real one (a blocking notifier chain). */
#ifndef OMBRI_SUSPEND_H
#define OMBRI_SUSPEND_H

#include <ombri/types.h>

typedef int suspend_state_t;
#define PM_SUSPEND_ON 0
#define PM_SUSPEND_TO_IDLE 1
#define PM_SUSPEND_STANDBY 2
#define PM_SUSPEND_MEM 3

/* PM notifier events. */
#define PM_HIBERNATION_PREPARE 1
#define PM_POST_HIBERNATION 2
#define PM_SUSPEND_PREPARE 3
#define PM_POST_SUSPEND 4

struct notifier_block;

struct platform_suspend_ops {
	int (*valid)(suspend_state_t state);
	int (*enter)(suspend_state_t state);
};

__BEGIN_DECLS
void suspend_set_ops(const struct platform_suspend_ops *ops);
int suspend_valid_only_mem(suspend_state_t state);
extern const struct platform_suspend_ops *suspend_ops;
int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);
/* Calls every PM notifier with event; a notifier's stop answer comes back as its error. */
int pm_notify(unsigned long event);
__END_DECLS

#endif
