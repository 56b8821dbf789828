/* Power management of devices: the operation tables of devices, buses and classes (the
 * system-sleep phases and runtime PM call them), the runtime status of a device, power
 * domains and the per-device data that PM clocks and domains share. */
#ifndef OMBRI_PM_H
#define OMBRI_PM_H

#include <ombri/types.h>
#include <ombri/list.h>
#include <ombri/spinlock_types.h>

struct device;
struct workqueue_struct;

/* What a system transition does to a device. */
typedef struct pm_message {
	int event;
} pm_message_t;

#define PM_EVENT_ON 0x0000
#define PM_EVENT_FREEZE 0x0001
#define PM_EVENT_SUSPEND 0x0002
#define PM_EVENT_HIBERNATE 0x0004
#define PM_EVENT_QUIESCE 0x0008
#define PM_EVENT_RESUME 0x0010
#define PM_EVENT_THAW 0x0020
#define PM_EVENT_RESTORE 0x0040
#define PM_EVENT_RECOVER 0x0080

#define PMSG_FREEZE ((struct pm_message){.event = PM_EVENT_FREEZE})
#define PMSG_SUSPEND ((struct pm_message){.event = PM_EVENT_SUSPEND})
#define PMSG_HIBERNATE ((struct pm_message){.event = PM_EVENT_HIBERNATE})
#define PMSG_QUIESCE ((struct pm_message){.event = PM_EVENT_QUIESCE})
#define PMSG_RESUME ((struct pm_message){.event = PM_EVENT_RESUME})
#define PMSG_THAW ((struct pm_message){.event = PM_EVENT_THAW})
#define PMSG_RESTORE ((struct pm_message){.event = PM_EVENT_RESTORE})
#define PMSG_RECOVER ((struct pm_message){.event = PM_EVENT_RECOVER})

/* Flags a driver sets in its device's power record. */
#define DPM_FLAG_NEVER_SKIP (1U << 0)
#define DPM_FLAG_SMART_PREPARE (1U << 1)
#define DPM_FLAG_SMART_SUSPEND (1U << 2)
#define DPM_FLAG_LEAVE_SUSPENDED (1U << 3)

/* A device's runtime power state. */
enum rpm_status {
	RPM_ACTIVE = 0,
	RPM_RESUMING,
	RPM_SUSPENDED,
	RPM_SUSPENDING,
};

/* The request the runtime-PM work item carries out. */
enum rpm_request {
	RPM_REQ_NONE = 0,
	RPM_REQ_IDLE,
	RPM_REQ_SUSPEND,
	RPM_REQ_AUTOSUSPEND,
	RPM_REQ_RESUME,
};

struct dev_pm_ops {
	int (*prepare)(struct device *dev);
	void (*complete)(struct device *dev);
	int (*suspend)(struct device *dev);
	int (*resume)(struct device *dev);
	int (*freeze)(struct device *dev);
	int (*thaw)(struct device *dev);
	int (*poweroff)(struct device *dev);
	int (*restore)(struct device *dev);
	int (*suspend_late)(struct device *dev);
	int (*resume_early)(struct device *dev);
	int (*freeze_late)(struct device *dev);
	int (*thaw_early)(struct device *dev);
	int (*poweroff_late)(struct device *dev);
	int (*restore_early)(struct device *dev);
	int (*suspend_noirq)(struct device *dev);
	int (*resume_noirq)(struct device *dev);
	int (*freeze_noirq)(struct device *dev);
	int (*thaw_noirq)(struct device *dev);
	int (*poweroff_noirq)(struct device *dev);
	int (*restore_noirq)(struct device *dev);
	int (*runtime_suspend)(struct device *dev);
	int (*runtime_resume)(struct device *dev);
	int (*runtime_idle)(struct device *dev);
};

/* A power domain: its operations replace the type's, class's and bus's for its devices. */
struct dev_pm_domain {
	struct dev_pm_ops ops;
	void (*detach)(struct device *dev, bool power_off);
	int (*activate)(struct device *dev);
	void (*sync)(struct device *dev);
	void (*dismiss)(struct device *dev);
};

/* Per-device data of PM clocks and power domains, shared by reference count. */
struct pm_subsys_data {
	spinlock_t lock;
	unsigned int refcount;
	struct list_head clock_list;
	void *domain_data;
};

__BEGIN_DECLS
/* The freezable queue runtime-PM requests run on. */
extern struct workqueue_struct *pm_wq;
/* Makes it (a core initcall; host tests call it once). */
int pm_start_workqueue(void);

int dev_pm_get_subsys_data(struct device *dev);
void dev_pm_put_subsys_data(struct device *dev);
int dev_pm_domain_attach(struct device *dev, bool power_on);
struct device *dev_pm_domain_attach_by_id(struct device *dev, unsigned int index);
struct device *dev_pm_domain_attach_by_name(struct device *dev, const char *name);
void dev_pm_domain_detach(struct device *dev, bool power_off);
void dev_pm_domain_set(struct device *dev, struct dev_pm_domain *pd);

/* Forward a phase to the driver's own table. */
int pm_generic_runtime_suspend(struct device *dev);
int pm_generic_runtime_resume(struct device *dev);
int pm_generic_prepare(struct device *dev);
int pm_generic_suspend_noirq(struct device *dev);
int pm_generic_suspend_late(struct device *dev);
int pm_generic_suspend(struct device *dev);
int pm_generic_freeze_noirq(struct device *dev);
int pm_generic_freeze_late(struct device *dev);
int pm_generic_freeze(struct device *dev);
int pm_generic_poweroff_noirq(struct device *dev);
int pm_generic_poweroff_late(struct device *dev);
int pm_generic_poweroff(struct device *dev);
int pm_generic_thaw_noirq(struct device *dev);
int pm_generic_thaw_early(struct device *dev);
int pm_generic_thaw(struct device *dev);
int pm_generic_resume_noirq(struct device *dev);
int pm_generic_resume_early(struct device *dev);
int pm_generic_resume(struct device *dev);
int pm_generic_restore_noirq(struct device *dev);
int pm_generic_restore_early(struct device *dev);
int pm_generic_restore(struct device *dev);
void pm_generic_complete(struct device *dev);

/* Which of the device's tables have system-sleep callbacks at all. */
void device_pm_note_callbacks(struct device *dev);
/* Calls fn for every PM device in the list's order, under the list lock. */
void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *));
void device_pm_lock(void);
void device_pm_unlock(void);

/* The system-sleep phases, in the order a transition runs them: 0 or the first error. */
int dpm_prepare(pm_message_t state);
int dpm_suspend(pm_message_t state);
int dpm_suspend_late(pm_message_t state);
int dpm_suspend_noirq(pm_message_t state);
void dpm_resume_noirq(pm_message_t state);
void dpm_resume_early(pm_message_t state);
void dpm_resume(pm_message_t state);
void dpm_complete(pm_message_t state);
/* Prepare and suspend; late and noirq suspend; and their undoing. */
int dpm_suspend_start(pm_message_t state);
int dpm_suspend_end(pm_message_t state);
void dpm_resume_start(pm_message_t state);
void dpm_resume_end(pm_message_t state);
/* Waits, in a sleep callback of subordinate, until dev's step of the phase is done. */
int device_pm_wait_for_dev(struct device *subordinate, struct device *dev);
void __suspend_report_result(const char *function, void *fn, int ret);
#define suspend_report_result(fn, ret) __suspend_report_result(__func__, (void *)(fn), ret)
bool dev_pm_may_skip_resume(struct device *dev);
bool dev_pm_smart_suspend_and_suspended(struct device *dev);
__END_DECLS

#endif
