// The power core: the freezable "pm" workqueue that runtime-PM requests run on, the system
// sleep lock, the PM notifier chain, the suspend statistics, and the "power" directory at
// the sysfs root through which user space reads the sleep states, suspends the system,
// takes part in the wake-up count protocol and holds the system awake.
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/kstrtox.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/pm.h>
#include <ombri/pm_wakeup.h>
#include <ombri/printk.h>
#include <ombri/reboot.h>
#include <ombri/sched.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/suspend.h>
#include <ombri/sysfs.h>
#include <ombri/timekeeping.h>
#include <ombri/workqueue.h>

// Holds the state that the rest of power management shares and offers it to user space as sysfs
// files. At boot pm_init makes sure the workqueue exists, fills in sleep labels and then creates
// the directory, whose show and store callbacks turn text into calls on the suspend and wake-up
// code or into plain variable updates. Failure records flow the other way: the dpm_save_failed
// functions fill small rings in suspend_stats, and the statistics files read back the newest
// entry. Code that must keep a system transition out brackets its work with lock_system_sleep and
// unlock_system_sleep.
struct workqueue_struct *pm_wq;
EXPORT_SYMBOL_GPL(pm_wq);

// Null until pm_init creates the directory, and null again if its files could not be added.
struct kobject *power_kobj;
// Serialises system transitions (suspend, reboot) and the users of the system sleep lock.
DEFINE_MUTEX(system_transition_mutex);

int async_suspend_enabled = 1;
// 20 seconds to begin with. try_to_freeze_tasks reads it once as a pass starts, so a new value
// counts from the next pass.
unsigned int freeze_timeout_msecs = 20 * MSEC_PER_SEC;
struct suspend_stats suspend_stats;

namespace {

BLOCKING_NOTIFIER_HEAD(pm_chain_head);

} // namespace

// Freezable, so work on this queue is held back while the system is frozen; the 0 leaves the limit
// on concurrent items at the workqueue default. May run ahead of pm_init, which keeps a queue it
// finds.
int pm_start_workqueue(void)
{
	pm_wq = alloc_workqueue("pm", WQ_FREEZABLE, 0);
	return pm_wq ? 0 : -ENOMEM;
}

// Lock and unlock must come from the same task, since the flag lives in current and a mutex is
// released by its owner. The flag is set before mutex_lock because the wait in there is what could
// hold up a freeze, and it stays set until unlock_system_sleep.
void lock_system_sleep(void)
{
	// A task waiting here holds nothing a sleeping system needs: the freezer skips it.
	current->flags |= PF_FREEZER_SKIP;
	mutex_lock(&system_transition_mutex);
}
EXPORT_SYMBOL_GPL(lock_system_sleep);

void unlock_system_sleep(void)
{
	current->flags &= ~PF_FREEZER_SKIP;
	mutex_unlock(&system_transition_mutex);
}
EXPORT_SYMBOL_GPL(unlock_system_sleep);

void ksys_sync_helper(void)
{
	ktime_t start = ktime_get();
	ksys_sync();
	// Whole milliseconds, which the message splits into seconds and a three-digit rest: 1234
	// prints as 1.234 and 50 as 0.050.
	long elapsed_msecs = (long)((ktime_get() - start) / NSEC_PER_MSEC);
	pr_info("Filesystems sync: %ld.%03ld seconds\n", elapsed_msecs / MSEC_PER_SEC, elapsed_msecs % MSEC_PER_SEC);
}
EXPORT_SYMBOL_GPL(ksys_sync_helper);

int register_pm_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&pm_chain_head, nb); }
EXPORT_SYMBOL_GPL(register_pm_notifier);

int unregister_pm_notifier(struct notifier_block *nb) { return blocking_notifier_chain_unregister(&pm_chain_head, nb); }
EXPORT_SYMBOL_GPL(unregister_pm_notifier);

// nr_to_call caps how many notifiers run, and nr_calls, when given, receives how many did, so that
// a caller can send an undoing event to just those. The chain's answer comes back as 0 or a
// negative errno.
int __pm_notifier_call_chain(unsigned long event, int nr_to_call, int *nr_calls)
{
	int ret = __blocking_notifier_call_chain(&pm_chain_head, event, nullptr, nr_to_call, nr_calls);
	return notifier_to_errno(ret);
}

// The -1 lifts the cap, so the event is offered to the whole chain.
int pm_notify(unsigned long event) { return __pm_notifier_call_chain(event, -1, nullptr); }

// The index names the slot to fill next, so the write comes first and the step after it; once the
// ring is full the oldest name is overwritten. A name too long for its slot is cut short but still
// terminated.
void dpm_save_failed_dev(const char *name)
{
	snprintf(suspend_stats.failed_devs[suspend_stats.last_failed_dev], sizeof(suspend_stats.failed_devs[0]), "%s", name);
	suspend_stats.last_failed_dev = (suspend_stats.last_failed_dev + 1) % REC_FAILED_NUM;
}

// The device, errno and step rings advance separately, so equal positions describe the same
// failure only if callers record all three each time.
void dpm_save_failed_errno(int err)
{
	suspend_stats.errno_[suspend_stats.last_failed_errno] = err;
	suspend_stats.last_failed_errno = (suspend_stats.last_failed_errno + 1) % REC_FAILED_NUM;
}

void dpm_save_failed_step(enum suspend_stat_step step)
{
	suspend_stats.failed_steps[suspend_stats.last_failed_step] = step;
	suspend_stats.last_failed_step = (suspend_stats.last_failed_step + 1) % REC_FAILED_NUM;
}

namespace {

// The last entry of a ring of two whose index names the next slot.
int last_of(int index) { return (index + REC_FAILED_NUM - 1) % REC_FAILED_NUM; }

// ---- the "suspend_stats" group ----

#define SUSPEND_COUNT_ATTR(_name)                                                                         \
	ssize_t _name##_show(struct kobject *, struct kobj_attribute *, char *buf)                        \
	{                                                                                                 \
		return sysfs_emit(buf, "%d\n", suspend_stats._name);                                      \
	}                                                                                                 \
	struct kobj_attribute _name##_attr = __ATTR_RO(_name)

// Each use needs an int member of suspend_stats with exactly this name, which also becomes the
// file name. The attribute must be added to suspend_attrs as well, or no file appears.
SUSPEND_COUNT_ATTR(success);
SUSPEND_COUNT_ATTR(fail);
SUSPEND_COUNT_ATTR(failed_freeze);
SUSPEND_COUNT_ATTR(failed_prepare);
SUSPEND_COUNT_ATTR(failed_suspend);
SUSPEND_COUNT_ATTR(failed_suspend_late);
SUSPEND_COUNT_ATTR(failed_suspend_noirq);
SUSPEND_COUNT_ATTR(failed_resume);
SUSPEND_COUNT_ATTR(failed_resume_early);
SUSPEND_COUNT_ATTR(failed_resume_noirq);

ssize_t last_failed_dev_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	// With two slots, the first failure fills slot 0 and moves the index to 1, and last_of(1) is
	// 0; the second fills slot 1 and wraps the index to 0, and last_of(0) is 1.
	return sysfs_emit(buf, "%s\n", suspend_stats.failed_devs[last_of(suspend_stats.last_failed_dev)]);
}
struct kobj_attribute last_failed_dev_attr = __ATTR_RO(last_failed_dev);

ssize_t last_failed_errno_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", suspend_stats.errno_[last_of(suspend_stats.last_failed_errno)]);
}
struct kobj_attribute last_failed_errno_attr = __ATTR_RO(last_failed_errno);

// A step without a case of its own reads as an empty line in last_failed_step.
const char *suspend_step_name(enum suspend_stat_step step)
{
	switch (step) {
	case SUSPEND_FREEZE:
		return "freeze";
	case SUSPEND_PREPARE:
		return "prepare";
	case SUSPEND_SUSPEND:
		return "suspend";
	case SUSPEND_SUSPEND_NOIRQ:
		return "suspend_noirq";
	case SUSPEND_RESUME_NOIRQ:
		return "resume_noirq";
	case SUSPEND_RESUME:
		return "resume";
	default:
		return "";
	}
}

ssize_t last_failed_step_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n",
			  suspend_step_name(suspend_stats.failed_steps[last_of(suspend_stats.last_failed_step)]));
}
struct kobj_attribute last_failed_step_attr = __ATTR_RO(last_failed_step);

struct attribute *suspend_attrs[] = {
	&success_attr.attr,
	&fail_attr.attr,
	&failed_freeze_attr.attr,
	&failed_prepare_attr.attr,
	&failed_suspend_attr.attr,
	&failed_suspend_late_attr.attr,
	&failed_suspend_noirq_attr.attr,
	&failed_resume_attr.attr,
	&failed_resume_early_attr.attr,
	&failed_resume_noirq_attr.attr,
	&last_failed_dev_attr.attr,
	&last_failed_errno_attr.attr,
	&last_failed_step_attr.attr,
	nullptr,
};

const struct attribute_group suspend_attr_group = {
	.name = "suspend_stats",
	.attrs = suspend_attrs,
};

// ---- the power directory's own files ----

// The offered labels of a table, each followed by a blank, the last blank a newline; the
// current one (if any) in brackets.
ssize_t show_labels(char *buf, const char *const *labels, int current_state)
{
	// Also the write position. With only "s2idle" offered and current, "[s2idle] " takes 9 bytes
	// and the blank at index 8 becomes the newline; with no label set, n stays 0 and the file
	// reads as empty.
	int n = 0;
	for (int i = PM_SUSPEND_MIN; i < PM_SUSPEND_MAX; i++) {
		if (!labels[i])
			continue;
		n += sysfs_emit_at(buf, n, i == current_state ? "[%s] " : "%s ", labels[i]);
	}
	if (n)
		buf[n - 1] = '\n';
	return n;
}

// The length of a label written to a file: up to a newline.
size_t label_len(const char *buf, size_t n)
{
	// echo sends "mem\n", 4 bytes, of which 3 are the label; without a newline the whole write is
	// the label.
	const char *p = static_cast<const char *>(memchr(buf, '\n', n));
	return p ? (size_t)(p - buf) : n;
}

bool label_is(const char *label, const char *buf, size_t len)
{
	// The lengths must agree first, so "me" does not pass for "mem". A null label is a state that
	// is not offered and matches nothing.
	return label && strlen(label) == len && !strncmp(buf, label, len);
}

// The -1 equals no state in the loop, so nothing is bracketed: this file lists choices, not a
// setting.
ssize_t state_show(struct kobject *, struct kobj_attribute *, char *buf) { return show_labels(buf, state_labels, -1); }

// "mem" becomes the variant held in mem_sleep_current, while other labels give their own state.
// Unknown text gives PM_SUSPEND_ON, which state_store passes to pm_suspend like any other result.
suspend_state_t decode_state(const char *buf, size_t n)
{
	size_t len = label_len(buf, n);
	for (suspend_state_t state = PM_SUSPEND_MIN; state < PM_SUSPEND_MAX; state++)
		if (label_is(state_labels[state], buf, len))
			return state == PM_SUSPEND_MEM ? mem_sleep_current : state;
	return PM_SUSPEND_ON;
}

ssize_t state_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	// Hibernation is not part of this system.
	if (label_is("disk", buf, label_len(buf, n)))
		return -ENOSYS;
	int error = pm_suspend(decode_state(buf, n));
	return error ? error : (ssize_t)n;
}
struct kobj_attribute state_attr = __ATTR_RW(state);

ssize_t mem_sleep_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return show_labels(buf, mem_sleep_labels, mem_sleep_current);
}

ssize_t mem_sleep_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	size_t len = label_len(buf, n);
	// Holding the transition mutex keeps the variant from changing under a suspend that holds it
	// too.
	lock_system_sleep();
	int error = -EINVAL;
	for (suspend_state_t state = PM_SUSPEND_MIN; state < PM_SUSPEND_MAX; state++) {
		if (label_is(mem_sleep_labels[state], buf, len)) {
			mem_sleep_current = state;
			error = 0;
			break;
		}
	}
	unlock_system_sleep();
	return error ? error : (ssize_t)n;
}
struct kobj_attribute mem_sleep_attr = __ATTR_RW(mem_sleep);

ssize_t pm_async_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", async_suspend_enabled);
}

ssize_t pm_async_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned long val;
	// Only 0 and 1 are accepted; anything else leaves the setting as it was.
	if (kstrtoul(buf, 10, &val) || val > 1)
		return -EINVAL;
	async_suspend_enabled = (int)val;
	return (ssize_t)n;
}
struct kobj_attribute pm_async_attr = __ATTR_RW(pm_async);

ssize_t wakeup_count_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	unsigned int val;
	// The true asks to wait for wake-up events still being processed; a wait that ends without a
	// count is reported as -EINTR.
	return pm_get_wakeup_count(&val, true) ? sysfs_emit(buf, "%u\n", val) : -EINTR;
}

ssize_t wakeup_count_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned int val;
	// User space writes back the number it read before. If that is refused, the active wake-up
	// sources are logged, to show what stood in the way.
	if (sscanf(buf, "%u", &val) == 1 && pm_save_wakeup_count(val))
		return (ssize_t)n;
	pm_print_active_wakeup_sources();
	return -EINVAL;
}
struct kobj_attribute wakeup_count_attr = __ATTR_RW(wakeup_count);

// The flag picks which wake locks are listed: true here for the held ones, false in wake_unlock
// for the others.
ssize_t wake_lock_show(struct kobject *, struct kobj_attribute *, char *buf) { return pm_show_wakelocks(buf, true); }

// A store's answer: the bytes taken, or the error.
ssize_t stored(int error, size_t n) { return error ? error : (ssize_t)n; }

ssize_t wake_lock_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	return stored(pm_wake_lock(buf), n);
}
struct kobj_attribute wake_lock_attr = __ATTR_RW(wake_lock);

ssize_t wake_unlock_show(struct kobject *, struct kobj_attribute *, char *buf) { return pm_show_wakelocks(buf, false); }

ssize_t wake_unlock_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	return stored(pm_wake_unlock(buf), n);
}
struct kobj_attribute wake_unlock_attr = __ATTR_RW(wake_unlock);

ssize_t pm_freeze_timeout_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", freeze_timeout_msecs);
}

ssize_t pm_freeze_timeout_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned int val;
	// Zero is accepted too: the freezer then still makes one pass over the tasks, but hardly waits
	// for stragglers.
	if (kstrtouint(buf, 10, &val))
		return -EINVAL;
	freeze_timeout_msecs = val;
	return (ssize_t)n;
}
struct kobj_attribute pm_freeze_timeout_attr = __ATTR_RW(pm_freeze_timeout);

struct attribute *g[] = {
	&state_attr.attr,
	&pm_async_attr.attr,
	&wakeup_count_attr.attr,
	&mem_sleep_attr.attr,
	&wake_lock_attr.attr,
	&wake_unlock_attr.attr,
	&pm_freeze_timeout_attr.attr,
	nullptr,
};

const struct attribute_group attr_group = {
	.attrs = g,
};

// The unnamed group puts its files straight into the power directory; the named one gets a
// subdirectory.
const struct attribute_group *attr_groups[] = {
	&attr_group,
	&suspend_attr_group,
	nullptr,
};

} // namespace

int pm_init(void)
{
	// An earlier pm_start_workqueue call may already have made the queue, and a second one would
	// replace the pointer.
	if (!pm_wq && pm_start_workqueue())
		return -ENOMEM;
	// Labels are set before the files exist, so the first reader already finds them.
	state_labels[PM_SUSPEND_TO_IDLE] = "freeze";
	mem_sleep_labels[PM_SUSPEND_TO_IDLE] = "s2idle";
	// "mem" stands for whichever variant "mem_sleep" selects.
	state_labels[PM_SUSPEND_MEM] = "mem";
	power_kobj = kobject_create_and_add("power", nullptr);
	if (!power_kobj)
		return -ENOMEM;
	int error = sysfs_create_groups(power_kobj, attr_groups);
	if (error) {
		// Dropping the only reference taken here removes the directory; the workqueue stays, as it
		// does not depend on sysfs.
		kobject_put(power_kobj);
		power_kobj = nullptr;
	}
	return error;
}
core_initcall(pm_init);
