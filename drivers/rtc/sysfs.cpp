// The class device's attributes: the driver and parent names, the time, the rtc0 flag, the
// periodic-rate limit, the wake alarm, the driver's clock correction and the declared range.
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/string.h>
#include <ombri/errno.h>
#include <ombri/kstrtox.h>
#include <ombri/pm_wakeup.h>
#include <ombri/rtc.h>
#include <ombri/sysfs.h>

#include "rtc_core.h"

namespace {

struct rtc_device *rtc_of(struct device *dev) { return to_rtc_device(dev); }

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	// A parent with no driver bound gives an empty first field, so the line then starts with the
	// space before the device name.
	struct device *parent = dev->parent;
	return sysfs_emit(buf, "%s %s\n", parent->driver ? parent->driver->name : "", dev_name(parent));
}

ssize_t date_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_time tm;
	int err = rtc_read_time(rtc_of(dev), &tm);
	if (err)
		return err;
	// Date and time files each read the clock afresh, so a pair read around midnight may not
	// belong together; since_epoch gives both in one value.
	return sysfs_emit(buf, "%ptRd\n", &tm);
}

ssize_t time_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_time tm;
	int err = rtc_read_time(rtc_of(dev), &tm);
	if (err)
		return err;
	return sysfs_emit(buf, "%ptRt\n", &tm);
}

ssize_t since_epoch_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_time tm;
	int err = rtc_read_time(rtc_of(dev), &tm);
	if (err)
		return err;
	return sysfs_emit(buf, "%lld\n", (long long)rtc_tm_to_time64(&tm));
}

ssize_t max_user_freq_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", rtc_of(dev)->max_user_freq);
}

ssize_t max_user_freq_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	unsigned long val;
	int err = kstrtoul(buf, 0, &val);
	if (err)
		return err;
	// The bound is checked while the value is still an unsigned long, so 1 to 8192 pass and the
	// cast to int below cannot truncate.
	if (val >= 4096 * 2 + 1 || val == 0)
		return -EINVAL;
	rtc_of(dev)->max_user_freq = (int)val;
	return (ssize_t)n;
}

ssize_t hctosys_show(struct device *dev, struct device_attribute *, char *buf)
{
	// Shows 1 only for the device named rtc0, and only while rtc_hctosys_ret is 0; every other
	// device shows 0.
	if (rtc_hctosys_ret == 0 && !strcmp(dev_name(dev), "rtc0"))
		return sysfs_emit(buf, "1\n");
	return sysfs_emit(buf, "0\n");
}

ssize_t wakealarm_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_wkalrm alm;
	int err = rtc_read_alarm(rtc_of(dev), &alm);
	if (err)
		return err;
	// Only an enabled alarm is shown: the core does not know what a disabled one is for.
	if (alm.enabled)
		return sysfs_emit(buf, "%lld\n", (long long)rtc_tm_to_time64(&alm.time));
	// With the alarm disabled the read succeeds but is empty, which a reader can tell from an
	// error.
	return 0;
}

// Takes an absolute time in seconds, "+N" for N seconds from now, or "+=N" to move the enabled
// alarm by N. With the clock at 1000, "1060" and "+60" both set 1060; "+=60" turns an alarm at
// 1200 into 1260; "0" disables it.
ssize_t wakealarm_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	struct rtc_device *rtc = rtc_of(dev);
	struct rtc_wkalrm alm;
	int err = rtc_read_time(rtc, &alm.time);
	if (err < 0)
		return err;
	// Saved now because alm is reused: rtc_read_alarm below overwrites the current time held in
	// it.
	time64_t now = rtc_tm_to_time64(&alm.time);
	const char *p = buf;
	bool adjust = false, push = false;
	if (*p == '+') {
		p++;
		if (*p == '=') {
			p++;
			push = true;
		} else {
			adjust = true;
		}
	}
	long long alarm;
	err = kstrtoll(p, 0, &alarm);
	if (err)
		return err;
	if (adjust)
		alarm += now;
	// The comparison is strict, so "+0" equals now and takes the disabling branch. A push enters
	// here whatever its number, since it is still a bare offset and not a time.
	if (alarm > now || push) {
		err = rtc_read_alarm(rtc, &alm);
		if (err < 0)
			return err;
		if (alm.enabled) {
			// One alarm at a time: a new one must not silently replace it.
			if (!push)
				return -EBUSY;
			alarm += rtc_tm_to_time64(&alm.time);
		} else if (push) {
			// A push needs an enabled alarm as its base.
			return -EINVAL;
		}
		alm.enabled = 1;
	} else {
		// A time that is past means "off": the alarm is left programmed but disabled.
		alm.enabled = 0;
		// Even a disabled alarm is handed to rtc_set_alarm with a time, so one 300 seconds ahead
		// is used instead of the past value written.
		alarm = now + 300;
	}
	rtc_time64_to_tm(alarm, &alm.time);
	err = rtc_set_alarm(rtc, &alm);
	return err < 0 ? err : (ssize_t)n;
}

ssize_t offset_show(struct device *dev, struct device_attribute *, char *buf)
{
	long offset;
	int err = rtc_read_offset(rtc_of(dev), &offset);
	if (err)
		return err;
	return sysfs_emit(buf, "%ld\n", offset);
}

ssize_t offset_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	long offset;
	// Base 10 here, unlike the base 0 of the other two writable files: a 0x prefix is rejected.
	int err = kstrtol(buf, 10, &offset);
	if (!err)
		err = rtc_set_offset(rtc_of(dev), offset);
	return err < 0 ? err : (ssize_t)n;
}

ssize_t range_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "[%lld,%llu]\n", (long long)rtc_of(dev)->range_min,
			  (unsigned long long)rtc_of(dev)->range_max);
}

DEVICE_ATTR_RO(name);
DEVICE_ATTR_RO(date);
DEVICE_ATTR_RO(time);
DEVICE_ATTR_RO(since_epoch);
DEVICE_ATTR_RW(max_user_freq);
DEVICE_ATTR_RO(hctosys);
DEVICE_ATTR_RW(wakealarm);
DEVICE_ATTR_RW(offset);
DEVICE_ATTR_RO(range);

struct attribute *rtc_attrs[] = {
	&dev_attr_name.attr,
	&dev_attr_date.attr,
	&dev_attr_time.attr,
	&dev_attr_since_epoch.attr,
	&dev_attr_max_user_freq.attr,
	&dev_attr_hctosys.attr,
	&dev_attr_wakealarm.attr,
	&dev_attr_offset.attr,
	&dev_attr_range.attr,
	nullptr,
};

// Mode 0 keeps the file from being created. The wake alarm needs both a parent able to wake the
// system and a driver with set_alarm.
umode_t rtc_attr_is_visible(struct kobject *kobj, struct attribute *attr, int)
{
	struct device *dev = kobj_to_dev(kobj);
	struct rtc_device *rtc = to_rtc_device(dev);
	umode_t mode = attr->mode;
	if (attr == &dev_attr_wakealarm.attr) {
		if (!device_can_wakeup(dev->parent) || !rtc->ops->set_alarm)
			mode = 0;
	} else if (attr == &dev_attr_offset.attr) {
		if (!rtc->ops->set_offset)
			mode = 0;
	} else if (attr == &dev_attr_range.attr) {
		// Equal limits, such as both left at zero, count as no declared range.
		if (rtc->range_min == (time64_t)rtc->range_max)
			mode = 0;
	}
	return mode;
}

struct attribute_group rtc_attr_group = {
	.name = nullptr,
	.is_visible = rtc_attr_is_visible,
	.is_bin_visible = nullptr,
	.attrs = rtc_attrs,
	.bin_attrs = nullptr,
};

const struct attribute_group *rtc_attr_groups[] = {&rtc_attr_group, nullptr};

} // namespace

const struct attribute_group **rtc_get_dev_attribute_groups(void) { return rtc_attr_groups; }

// Must run before registration, as the registered check enforces. A repeated call extends the list
// built by the previous one.
int rtc_add_groups(struct rtc_device *rtc, const struct attribute_group **grps)
{
	if (!grps || rtc->registered)
		return -EINVAL;
	size_t old_cnt = 0, add_cnt = 0;
	const struct attribute_group **old = rtc->dev.groups;
	while (old && old[old_cnt])
		old_cnt++;
	while (grps[add_cnt])
		add_cnt++;
	// The device's own groups stay first; the copy lives as long as the parent's binding.
	const struct attribute_group **groups = static_cast<const struct attribute_group **>(
		devm_kzalloc(rtc->dev.parent, (old_cnt + add_cnt + 1) * sizeof(*groups), GFP_KERNEL));
	if (!groups)
		return -ENOMEM;
	// With one old group and two new ones, four slots are allocated; the loops fill three, and the
	// zeroed last one ends the list.
	for (size_t i = 0; i < old_cnt; i++)
		groups[i] = old[i];
	for (size_t i = 0; i < add_cnt; i++)
		groups[old_cnt + i] = grps[i];
	rtc->dev.groups = groups;
	return 0;
}

int rtc_add_group(struct rtc_device *rtc, const struct attribute_group *grp)
{
	// This array may live on the stack because its pointers are copied; the group itself is not,
	// so it must outlast the device's use of it.
	const struct attribute_group *groups[] = {grp, nullptr};
	return rtc_add_groups(rtc, groups);
}
