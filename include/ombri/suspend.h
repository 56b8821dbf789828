/* System sleep: the states the system can sleep in, the platform's and suspend-to-idle's
 * operations, the suspend statistics, the system sleep lock, the PM notifier chain, and the
 * freezing of tasks around a transition. */
#ifndef OMBRI_SUSPEND_H
#define OMBRI_SUSPEND_H

#include <ombri/types.h>

typedef int suspend_state_t;
#define PM_SUSPEND_ON 0
#define PM_SUSPEND_TO_IDLE 1
#define PM_SUSPEND_STANDBY 2
#define PM_SUSPEND_MEM 3
#define PM_SUSPEND_MIN PM_SUSPEND_TO_IDLE
#define PM_SUSPEND_MAX 4

/* PM notifier events. */
#define PM_HIBERNATION_PREPARE 1
#define PM_POST_HIBERNATION 2
#define PM_SUSPEND_PREPARE 3
#define PM_POST_SUSPEND 4

/* pm_suspend_global_flags: no platform firmware takes part (suspend-to-idle). */
#define PM_SUSPEND_FLAG_NO_PLATFORM (1U << 2)

struct notifier_block;

struct platform_suspend_ops {
	int (*valid)(suspend_state_t state);
	int (*begin)(suspend_state_t state);
	int (*prepare)(void);
	int (*prepare_late)(void);
	int (*enter)(suspend_state_t state);
	void (*wake)(void);
	void (*finish)(void);
	bool (*suspend_again)(void);
	void (*end)(void);
	void (*recover)(void);
};

struct platform_s2idle_ops {
	int (*begin)(void);
	int (*prepare)(void);
	int (*prepare_late)(void);
	bool (*wake)(void);
	void (*restore_early)(void);
	void (*restore)(void);
	void (*end)(void);
};

enum s2idle_states {
	S2IDLE_STATE_NONE = 0,
	S2IDLE_STATE_ENTER = 1,
	S2IDLE_STATE_WAKE = 2,
};

/* The steps a failure is recorded against. */
enum suspend_stat_step {
	SUSPEND_FREEZE = 1,
	SUSPEND_PREPARE,
	SUSPEND_SUSPEND,
	SUSPEND_SUSPEND_LATE,
	SUSPEND_SUSPEND_NOIRQ,
	SUSPEND_RESUME_NOIRQ,
	SUSPEND_RESUME_EARLY,
	SUSPEND_RESUME,
};

#define REC_FAILED_NUM 2

struct suspend_stats {
	int success;
	int fail;
	int failed_freeze;
	int failed_prepare;
	int failed_suspend;
	int failed_suspend_late;
	int failed_suspend_noirq;
	int failed_resume;
	int failed_resume_early;
	int failed_resume_noirq;
	int last_failed_dev;
	char failed_devs[REC_FAILED_NUM][40];
	int last_failed_errno;
	int errno_[REC_FAILED_NUM];
	int last_failed_step;
	enum suspend_stat_step failed_steps[REC_FAILED_NUM];
};

__BEGIN_DECLS
extern struct suspend_stats suspend_stats;
extern const struct platform_suspend_ops *suspend_ops;
extern const struct platform_s2idle_ops *s2idle_ops;
extern suspend_state_t pm_suspend_target_state;
extern unsigned int pm_suspend_global_flags;
/* The labels of the offered states, by state (null where not offered). */
extern const char *state_labels[PM_SUSPEND_MAX];
extern const char *mem_sleep_labels[PM_SUSPEND_MAX];
extern suspend_state_t mem_sleep_current;
extern suspend_state_t mem_sleep_default;
/* Whether devices that allow it are suspended and resumed asynchronously ("pm_async"). */
extern int async_suspend_enabled;
extern unsigned int freeze_timeout_msecs;

void dpm_save_failed_dev(const char *name);
void dpm_save_failed_errno(int err);
void dpm_save_failed_step(enum suspend_stat_step step);

/* Carries the system into state and back: 0 or the first error. */
int pm_suspend(suspend_state_t state);
void suspend_set_ops(const struct platform_suspend_ops *ops);
void s2idle_set_ops(const struct platform_s2idle_ops *ops);
int suspend_valid_only_mem(suspend_state_t state);
void pm_suspend_default_s2idle(void);
/* Wakes the system from suspend-to-idle; may run in interrupt context. */
void s2idle_wake(void);
/* True while suspend-to-idle parks the CPUs. */
bool s2idle_entering(void);
/* Boot option "mem_sleep_default=" (host tests call it as the boot would). */
int mem_sleep_default_setup(char *str);

/* Serialise with system transitions; the caller counts as frozen while it waits. */
void lock_system_sleep(void);
void unlock_system_sleep(void);
void ksys_sync_helper(void);

int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);
/* Calls every PM notifier with event; a notifier's stop answer comes back as its error. */
int pm_notify(unsigned long event);
/* Calls at most nr_to_call notifiers (-1: all); *nr_calls counts those called. */
int __pm_notifier_call_chain(unsigned long event, int nr_to_call, int *nr_calls);

int freeze_processes(void);
int freeze_kernel_threads(void);
void thaw_processes(void);
void thaw_kernel_threads(void);

/* The power directory's start-up (a core initcall; host tests call it once). */
int pm_init(void);
/* The user wake locks' stores and shows, for the power directory. */
ssize_t pm_show_wakelocks(char *buf, bool show_active);
int pm_wake_lock(const char *buf);
int pm_wake_unlock(const char *buf);
__END_DECLS

#endif
