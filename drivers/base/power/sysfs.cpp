// The "power" directory of every device: one directory made of up to six groups of the same
// name (base, runtime, wakeup, latency tolerance, resume latency, flags), merged in and out
// as the device's abilities change.
#include "../base.h"
#include "power.h"

#include <ombri/export.h>
#include <ombri/kstrtox.h>
#include <ombri/pm_qos.h>
#include <ombri/pm_runtime.h>
#include <ombri/pm_wakeup.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>

namespace {

// All the groups share this one string because sysfs_merge_group finds the directory by the
// group's name. A group with another name would not land in the directory that power_dir_add
// creates.
const char power_group_name[] = "power";

// The tests run in order of priority: a recorded error hides a disabled state, which hides the
// status. With runtime_error set and disable_depth at 1 the file reads "error", not "unsupported".
ssize_t runtime_status_show(struct device *dev, struct device_attribute *, char *buf)
{
	const char *output;
	if (dev->power.runtime_error) {
		output = "error";
	} else if (dev->power.disable_depth) {
		output = "unsupported";
	} else {
		switch (dev->power.runtime_status) {
		case RPM_SUSPENDED:
			output = "suspended";
			break;
		case RPM_SUSPENDING:
			output = "suspending";
			break;
		case RPM_RESUMING:
			output = "resuming";
			break;
		case RPM_ACTIVE:
			output = "active";
			break;
		// A state outside the four fails the read, as output would otherwise be printed without a
		// value.
		default:
			return -EIO;
		}
	}
	return sysfs_emit(buf, "%s\n", output);
}
DEVICE_ATTR_RO(runtime_status);

ssize_t control_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", dev->power.runtime_auto ? "auto" : "on");
}

ssize_t control_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	// Under the device lock, so the change does not race with probing and removal.
	device_lock(dev);
	// sysfs_streq ignores one trailing newline, so "auto\n" from echo matches as well as "auto".
	if (sysfs_streq(buf, "auto"))
		pm_runtime_allow(dev);
	else if (sysfs_streq(buf, "on"))
		pm_runtime_forbid(dev);
	else
		n = (size_t)-EINVAL;
	device_unlock(dev);
	// A bad word travels through n as an error: -EINVAL cast to size_t becomes a huge number and
	// turns back into -EINVAL here. This way every path passes the single unlock above.
	return (ssize_t)n;
}
DEVICE_ATTR_RW(control);

ssize_t runtime_active_time_show(struct device *dev, struct device_attribute *, char *buf)
{
	// Integer division drops the part below a millisecond: 1999999 ns prints as 1.
	return sysfs_emit(buf, "%llu\n", (unsigned long long)(pm_runtime_active_ns(dev) / NSEC_PER_MSEC));
}
DEVICE_ATTR_RO(runtime_active_time);

ssize_t runtime_suspended_time_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)(pm_runtime_suspended_time(dev) / NSEC_PER_MSEC));
}
DEVICE_ATTR_RO(runtime_suspended_time);

ssize_t autosuspend_delay_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
	// The file is present even when the device does not use autosuspend; reading and writing then
	// both fail with -EIO.
	if (!dev->power.use_autosuspend)
		return -EIO;
	return sysfs_emit(buf, "%d\n", dev->power.autosuspend_delay);
}

ssize_t autosuspend_delay_ms_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	if (!dev->power.use_autosuspend)
		return -EIO;
	long long delay;
	// The number is parsed wide and must survive a round trip through int. 2147483648 would come
	// back negative and is refused, while -1 passes, so negative delays are accepted.
	if (kstrtoll(buf, 10, &delay) || delay != (long long)(int)delay)
		return -EINVAL;
	// The same lock as in control_store, so writes to the two files take effect one after the
	// other.
	device_lock(dev);
	pm_runtime_set_autosuspend_delay(dev, (int)delay);
	device_unlock(dev);
	return (ssize_t)n;
}
DEVICE_ATTR_RW(autosuspend_delay_ms);

ssize_t pm_qos_resume_latency_us_show(struct device *dev, struct device_attribute *, char *buf)
{
	// This is the user request's own value, not the aggregate of all requests. Both qos and
	// resume_latency_req are dereferenced without a test, so the file may exist only while the
	// request does.
	s32 value = dev->power.qos->resume_latency_req->data.pnode.prio;
	// The stored and the printed numbers differ at the ends: a stored 0 prints "n/a", a stored "no
	// constraint" prints 0, and 50 prints 50. The store method applies the same mapping backwards.
	if (value == 0)
		return sysfs_emit(buf, "n/a\n");
	if (value == PM_QOS_RESUME_LATENCY_NO_CONSTRAINT)
		value = 0;
	return sysfs_emit(buf, "%d\n", value);
}

ssize_t pm_qos_resume_latency_us_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	s32 value;
	// Base 0 also takes hex and octal, so "0x10" is 16. Only text that does not parse as a number
	// reaches the word comparison.
	if (!kstrtos32(buf, 0, &value)) {
		// 0 means no constraint; the largest value is that constraint's own number.
		if (value < 0 || value == S32_MAX)
			return -EINVAL;
		if (value == 0)
			value = PM_QOS_RESUME_LATENCY_NO_CONSTRAINT;
	} else if (sysfs_streq(buf, "n/a")) {
		// The word stores a real 0, the strictest latency, whereas the text "0" was turned into no
		// constraint above.
		value = 0;
	} else {
		return -EINVAL;
	}
	int ret = dev_pm_qos_update_request(dev->power.qos->resume_latency_req, value);
	// A successful update may return 1 for a changed aggregate. That must not reach the writer,
	// who would take it for one byte consumed, so every success returns n.
	return ret < 0 ? ret : (ssize_t)n;
}
DEVICE_ATTR_RW(pm_qos_resume_latency_us);

ssize_t pm_qos_latency_tolerance_us_show(struct device *dev, struct device_attribute *, char *buf)
{
	s32 value = dev_pm_qos_get_user_latency_tolerance(dev);
	// Any negative value reads as "auto", including the -1 that a device without a user request
	// gives.
	if (value < 0)
		return sysfs_emit(buf, "auto\n");
	if (value == PM_QOS_LATENCY_ANY)
		return sysfs_emit(buf, "any\n");
	return sysfs_emit(buf, "%d\n", value);
}

ssize_t pm_qos_latency_tolerance_us_store(struct device *dev, struct device_attribute *, const char *buf,
					  size_t n)
{
	s32 value;
	if (!kstrtos32(buf, 0, &value)) {
		// Negative numbers are refused because they would read back as "auto", which has its own
		// word below.
		if (value < 0)
			return -EINVAL;
	} else if (sysfs_streq(buf, "auto")) {
		value = PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
	} else if (sysfs_streq(buf, "any")) {
		value = PM_QOS_LATENCY_ANY;
	} else {
		return -EINVAL;
	}
	int ret = dev_pm_qos_update_user_latency_tolerance(dev, value);
	return ret < 0 ? ret : (ssize_t)n;
}
DEVICE_ATTR_RW(pm_qos_latency_tolerance_us);

ssize_t pm_qos_no_power_off_show(struct device *dev, struct device_attribute *, char *buf)
{
	// Only PM_QOS_FLAGS_ALL prints 1; a device with no flags request at all prints 0. The flags
	// combine every request, so the file can still read 1 after a 0 was written here if another
	// request sets the flag.
	return sysfs_emit(buf, "%d\n", !!(dev_pm_qos_flags(dev, PM_QOS_FLAG_NO_POWER_OFF) == PM_QOS_FLAGS_ALL));
}

ssize_t pm_qos_no_power_off_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	// Holds the parsed number first and the result of the update afterwards.
	int ret;
	if (kstrtoint(buf, 0, &ret))
		return -EINVAL;
	if (ret != 0 && ret != 1)
		return -EINVAL;
	ret = dev_pm_qos_update_flags(dev, PM_QOS_FLAG_NO_POWER_OFF, ret);
	return ret < 0 ? ret : (ssize_t)n;
}
DEVICE_ATTR_RW(pm_qos_no_power_off);

ssize_t wakeup_show(struct device *dev, struct device_attribute *, char *buf)
{
	// A device that cannot wake the system reads as an empty line, while writing to it fails with
	// -EINVAL.
	if (!device_can_wakeup(dev))
		return sysfs_emit(buf, "\n");
	return sysfs_emit(buf, "%s\n", device_may_wakeup(dev) ? "enabled" : "disabled");
}

ssize_t wakeup_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	if (!device_can_wakeup(dev))
		return -EINVAL;
	if (sysfs_streq(buf, "enabled"))
		device_set_wakeup_enable(dev, true);
	else if (sysfs_streq(buf, "disabled"))
		device_set_wakeup_enable(dev, false);
	else
		return -EINVAL;
	return (ssize_t)n;
}
DEVICE_ATTR_RW(wakeup);

// One statistic of the device's source, read under its power lock; an empty line without one.
template <typename Show>
ssize_t wakeup_stat_show(struct device *dev, char *buf, Show show)
{
	spin_lock_irq(&dev->power.lock);
	// The test and the read share one lock hold, so the source that was tested is the one that is
	// read. The callback runs with interrupts off and must not sleep.
	ssize_t n = dev->power.wakeup ? show(dev->power.wakeup, buf) : sysfs_emit(buf, "\n");
	spin_unlock_irq(&dev->power.lock);
	return n;
}

// Makes the show method and the attribute for one statistic. _expr is evaluated inside the lambda,
// so it must name the source as ws; the newline is joined to _fmt, so formats are passed without
// one.
#define WAKEUP_STAT_ATTR(_attr, _fmt, _expr)                                                        \
	ssize_t _attr##_show(struct device *dev, struct device_attribute *, char *buf)             \
	{                                                                                          \
		return wakeup_stat_show(dev, buf, [](struct wakeup_source *ws, char *b) {          \
			return sysfs_emit(b, _fmt "\n", _expr);                                    \
		});                                                                                \
	}                                                                                          \
	DEVICE_ATTR_RO(_attr)

WAKEUP_STAT_ATTR(wakeup_count, "%lu", ws->wakeup_count);
WAKEUP_STAT_ATTR(wakeup_active_count, "%lu", ws->active_count);
WAKEUP_STAT_ATTR(wakeup_abort_count, "%lu", ws->wakeup_count);
WAKEUP_STAT_ATTR(wakeup_expire_count, "%lu", ws->expire_count);
WAKEUP_STAT_ATTR(wakeup_active, "%u", (unsigned int)ws->active);
// Times are cut to whole milliseconds: 2500000 ns prints as 2.
WAKEUP_STAT_ATTR(wakeup_total_time_ms, "%lld", (long long)(ktime_to_ns(ws->total_time) / NSEC_PER_MSEC));
WAKEUP_STAT_ATTR(wakeup_max_time_ms, "%lld", (long long)(ktime_to_ns(ws->max_time) / NSEC_PER_MSEC));
WAKEUP_STAT_ATTR(wakeup_last_time_ms, "%lld", (long long)(ktime_to_ns(ws->last_time) / NSEC_PER_MSEC));

// Deliberately empty: creating this group makes the bare directory into which the other groups are
// merged.
struct attribute *power_attrs[] = {nullptr};
const struct attribute_group pm_attr_group = {.name = power_group_name, .attrs = power_attrs};

struct attribute *wakeup_attrs[] = {
	&dev_attr_wakeup.attr,
	&dev_attr_wakeup_count.attr,
	&dev_attr_wakeup_active_count.attr,
	&dev_attr_wakeup_abort_count.attr,
	&dev_attr_wakeup_expire_count.attr,
	&dev_attr_wakeup_active.attr,
	&dev_attr_wakeup_total_time_ms.attr,
	&dev_attr_wakeup_max_time_ms.attr,
	&dev_attr_wakeup_last_time_ms.attr,
	nullptr,
};
const struct attribute_group pm_wakeup_attr_group = {.name = power_group_name, .attrs = wakeup_attrs};

struct attribute *runtime_attrs[] = {
	&dev_attr_runtime_status.attr,
	&dev_attr_control.attr,
	&dev_attr_runtime_suspended_time.attr,
	&dev_attr_runtime_active_time.attr,
	&dev_attr_autosuspend_delay_ms.attr,
	nullptr,
};
const struct attribute_group pm_runtime_attr_group = {.name = power_group_name, .attrs = runtime_attrs};

struct attribute *pm_qos_resume_latency_attrs[] = {&dev_attr_pm_qos_resume_latency_us.attr, nullptr};
const struct attribute_group pm_qos_resume_latency_attr_group = {.name = power_group_name,
								 .attrs = pm_qos_resume_latency_attrs};

struct attribute *pm_qos_latency_tolerance_attrs[] = {&dev_attr_pm_qos_latency_tolerance_us.attr, nullptr};
const struct attribute_group pm_qos_latency_tolerance_attr_group = {.name = power_group_name,
								    .attrs = pm_qos_latency_tolerance_attrs};

struct attribute *pm_qos_flags_attrs[] = {&dev_attr_pm_qos_no_power_off.attr, nullptr};
const struct attribute_group pm_qos_flags_attr_group = {.name = power_group_name, .attrs = pm_qos_flags_attrs};

// The base group is not listed, as it has no files. The closing nullptr marks the end for whoever
// walks the list.
const struct attribute_group *const writable_groups[] = {
	&pm_runtime_attr_group,		     &pm_wakeup_attr_group,	&pm_qos_latency_tolerance_attr_group,
	&pm_qos_resume_latency_attr_group, &pm_qos_flags_attr_group, nullptr,
};

} // namespace

const struct attribute_group *const *power_writable_groups(void) { return writable_groups; }

// The base group must come first, since merging needs an existing directory. The resume latency
// and flags groups are not merged here but through their own functions below. A device with no_pm
// gets no directory and still counts as success.
int power_dir_add(struct device *dev)
{
	struct kobject *kobj = &dev->kobj;
	if (dev->power.no_pm)
		return 0;
	int rc = sysfs_create_group(kobj, &pm_attr_group);
	if (rc)
		return rc;
	if (!pm_runtime_has_no_callbacks(dev)) {
		rc = sysfs_merge_group(kobj, &pm_runtime_attr_group);
		if (rc)
			goto err_out;
	}
	if (device_can_wakeup(dev)) {
		rc = sysfs_merge_group(kobj, &pm_wakeup_attr_group);
		if (rc)
			goto err_runtime;
	}
	if (dev->power.set_latency_tolerance) {
		rc = sysfs_merge_group(kobj, &pm_qos_latency_tolerance_attr_group);
		if (rc)
			goto err_wakeup;
	}
	rc = device_wakeup_class_dev_add(dev);
	if (rc)
		goto err_latency;
	return 0;

// The labels fall through and undo the steps in reverse; a failed wakeup merge enters at
// err_runtime and removes the runtime files, then the directory. Groups that were skipped by their
// condition are unmerged too, which does nothing for files that are not there.
err_latency:
	sysfs_unmerge_group(kobj, &pm_qos_latency_tolerance_attr_group);
err_wakeup:
	sysfs_unmerge_group(kobj, &pm_wakeup_attr_group);
err_runtime:
	sysfs_unmerge_group(kobj, &pm_runtime_attr_group);
err_out:
	sysfs_remove_group(kobj, &pm_attr_group);
	return rc;
}

void power_dir_remove(struct device *dev)
{
	// The same test as in power_dir_add, so a directory that was never made is not removed.
	if (dev->power.no_pm)
		return;
	// The tolerance file goes before the constraints its handlers work on are destroyed.
	sysfs_unmerge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
	dev_pm_qos_constraints_destroy(dev);
	rpm_sysfs_remove(dev);
	sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
	// Last, because the other groups' files live in this directory.
	sysfs_remove_group(&dev->kobj, &pm_attr_group);
}

// Needs the directory from power_dir_add. Merging while the files are already there fails, so each
// add must be paired with a remove.
int wakeup_sysfs_add(struct device *dev) { return sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group); }
void wakeup_sysfs_remove(struct device *dev) { sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group); }

// The user's resume latency request must be in place before this call, because the file's handlers
// dereference it at once.
int pm_qos_sysfs_add_resume_latency(struct device *dev)
{
	return sysfs_merge_group(&dev->kobj, &pm_qos_resume_latency_attr_group);
}
void pm_qos_sysfs_remove_resume_latency(struct device *dev)
{
	// For the same reason the file has to go before the request does.
	sysfs_unmerge_group(&dev->kobj, &pm_qos_resume_latency_attr_group);
}

int pm_qos_sysfs_add_flags(struct device *dev) { return sysfs_merge_group(&dev->kobj, &pm_qos_flags_attr_group); }
void pm_qos_sysfs_remove_flags(struct device *dev) { sysfs_unmerge_group(&dev->kobj, &pm_qos_flags_attr_group); }

// This is the group power_dir_add merges when set_latency_tolerance is set, so call it only while
// the file is absent.
int pm_qos_sysfs_add_latency_tolerance(struct device *dev)
{
	return sysfs_merge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
}
void pm_qos_sysfs_remove_latency_tolerance(struct device *dev)
{
	sysfs_unmerge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
}

// Also a step of power_dir_remove. Only power_dir_add merges this group, so after an earlier call
// the runtime files stay away.
void rpm_sysfs_remove(struct device *dev) { sysfs_unmerge_group(&dev->kobj, &pm_runtime_attr_group); }
