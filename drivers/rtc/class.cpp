// The RTC class: allocation of devices with their ids, registration with the range offset
// and the pick-up of an alarm already set in the hardware, setting the system clock from
// rtc0, and the class's start-up with its sleep operations and its character region.
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/module.h>
#include <ombri/of.h>
#include <ombri/pm.h>
#include <ombri/printk.h>
#include <ombri/property.h>
#include <ombri/rtc.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/char_dev.h>

#include "rtc_core.h"

// Drivers get a clock in two steps: allocation reserves an id and prepares locks, queue and
// timers, then registration settles the range offset and makes the device visible. Both steps tie
// their undoing to the parent device, whose actions run in reverse order, so the device is
// unregistered before the driver's reference is dropped. Allocation and lookup refuse to work
// until rtc_class exists. Suspend and resume act for rtc0 alone and pass their clock readings
// through static variables.
struct class_ *rtc_class;
// Result of the latest attempt to set the system clock from rtc0: -ENODEV until one is made, 0 on
// success, otherwise the error of the step that failed.
int rtc_hctosys_ret = -ENODEV;

namespace {

DEFINE_IDA(rtc_ida);

// The RTC and system times at suspend: their difference is what the sleep took.
time64_t old_rtc_sec;
struct timespec64 old_system, old_delta;

// Runs when the last reference goes, so a holder from rtc_class_open keeps the memory alive past
// unregistration.
void rtc_device_release(struct device *dev)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	mutex_lock(&rtc->ops_lock);
	struct timerqueue_node *node;
	while ((node = timerqueue_getnext(&rtc->timerqueue)))
		timerqueue_del(&rtc->timerqueue, node);
	mutex_unlock(&rtc->ops_lock);
	// The work takes ops_lock itself, so waiting for it here with the lock still held would
	// deadlock.
	cancel_work_sync(&rtc->irqwork);
	ida_free(&rtc_ida, (unsigned int)rtc->id);
	kfree(rtc);
}

struct rtc_device *rtc_allocate_device(void)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(kzalloc(sizeof(*rtc), GFP_KERNEL));
	if (!rtc)
		return nullptr;
	device_initialize(&rtc->dev);
	// Writing at the half second puts the new second's edge where the system's is.
	rtc->set_offset_nsec = NSEC_PER_SEC / 2;
	rtc->irq_freq = 1;
	rtc->max_user_freq = 64;
	rtc->dev.class_ = rtc_class;
	rtc->dev.groups = rtc_get_dev_attribute_groups();
	rtc->dev.release = rtc_device_release;
	mutex_init(&rtc->ops_lock);
	spin_lock_init(&rtc->irq_lock);
	init_waitqueue_head(&rtc->irq_queue);
	rtc->timerqueue.rb_root = RB_ROOT_CACHED;
	INIT_WORK(&rtc->irqwork, rtc_timer_do_work);
	rtc_timer_init(&rtc->aie_timer, rtc_aie_update_irq, rtc);
	rtc_timer_init(&rtc->uie_rtctimer, rtc_uie_update_irq, rtc);
	// Periodic events come from a system timer, so they need no set_alarm and do not shift when
	// the RTC is set.
	hrtimer_init(&rtc->pie_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rtc->pie_timer.function = rtc_pie_update_irq;
	rtc->pie_enabled = 0;
	return rtc;
}

// Prefers the id that an rtc alias gives the device's node, or the parent's node if the device has
// none. The range passed has equal ends, so only that exact id will do; if it is taken, a warning
// is logged and any free id is used.
int rtc_device_get_id(struct device *dev)
{
	int of_id = -1, id;
	if (dev->of_node)
		of_id = of_alias_get_id(dev->of_node, "rtc");
	else if (dev->parent && dev->parent->of_node)
		of_id = of_alias_get_id(dev->parent->of_node, "rtc");
	if (of_id >= 0) {
		id = ida_alloc_range(&rtc_ida, (unsigned int)of_id, (unsigned int)of_id, GFP_KERNEL);
		if (id < 0)
			dev_warn(dev, "/aliases ID %d not available\n", of_id);
		else
			return id;
	}
	return ida_alloc(&rtc_ida, GFP_KERNEL);
}

void rtc_device_get_offset(struct rtc_device *rtc)
{
	// Nothing declared: the hardware's reading is taken as it is.
	if (rtc->range_min == (time64_t)rtc->range_max)
		return;
	u32 start_year;
	// The property overrides a start_secs the driver may have set: a start-year of 2000 gives
	// 946684800.
	if (device_property_read_u32(rtc->dev.parent, "start-year", &start_year) == 0) {
		rtc->start_secs = mktime64(start_year, 1, 1, 0, 0, 0);
		rtc->set_start_time = true;
	}
	if (!rtc->set_start_time)
		return;
	time64_t range_secs = (time64_t)rtc->range_max - rtc->range_min + 1;
	// Take a range of 0 to 99, so range_secs is 100. A start of 200 shares nothing with it, and
	// everything shifts by 200 - 0 = 200. A start of 40 overlaps: the window is 40 to 139 and only
	// the part past 99 has to move, by one whole range of 100.
	if (rtc->start_secs > (time64_t)rtc->range_max || rtc->start_secs + range_secs - 1 < rtc->range_min)
		rtc->offset_secs = rtc->start_secs - rtc->range_min;
	else if (rtc->start_secs > rtc->range_min)
		rtc->offset_secs = range_secs;
	else if (rtc->start_secs < rtc->range_min)
		rtc->offset_secs = -range_secs;
	else
		rtc->offset_secs = 0;
}

void devm_rtc_release_device(void *res) { put_device(&static_cast<struct rtc_device *>(res)->dev); }

void devm_rtc_unregister_device(void *data)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(data);
	mutex_lock(&rtc->ops_lock);
	rtc_proc_del_device(rtc);
	if (rtc->dev.devt)
		cdev_device_del(&rtc->char_dev, &rtc->dev);
	else
		device_del(&rtc->dev);
	// Cleared under the lock, so that those who still hold the device get -ENODEV from a time read
	// instead of a call into a driver that is gone.
	rtc->ops = nullptr;
	mutex_unlock(&rtc->ops_lock);
}

int rtc_dev_match_name(struct device *dev, const void *data) { return !strcmp(dev_name(dev), (const char *)data); }

} // namespace

struct rtc_device *devm_rtc_allocate_device(struct device *dev)
{
	// A class that never came to be cannot hold devices.
	if (IS_ERR_OR_NULL(rtc_class))
		return (struct rtc_device *)ERR_PTR(-ENODEV);
	int id = rtc_device_get_id(dev);
	if (id < 0)
		return (struct rtc_device *)ERR_PTR(id);
	struct rtc_device *rtc = rtc_allocate_device();
	if (!rtc) {
		// There is no device yet whose release would give the id back.
		ida_free(&rtc_ida, (unsigned int)id);
		return (struct rtc_device *)ERR_PTR(-ENOMEM);
	}
	rtc->id = id;
	rtc->dev.parent = dev;
	int err = dev_set_name(&rtc->dev, "rtc%d", id);
	if (err) {
		// This ends in rtc_device_release, which frees both id and memory; freeing the id here as
		// well would do it twice.
		put_device(&rtc->dev);
		return (struct rtc_device *)ERR_PTR(err);
	}
	// On failure this call runs the action itself, so the reference is already dropped when the
	// error is returned.
	err = devm_add_action_or_reset(dev, devm_rtc_release_device, rtc);
	if (err)
		return (struct rtc_device *)ERR_PTR(err);
	return rtc;
}
EXPORT_SYMBOL_GPL(devm_rtc_allocate_device);

int __rtc_register_device(struct module *owner, struct rtc_device *rtc)
{
	if (!rtc->ops) {
		dev_dbg(&rtc->dev, "no ops set\n");
		return -EINVAL;
	}
	rtc->owner = owner;
	// Update events are built from one-second alarms, so a clock without set_alarm cannot offer
	// them.
	if (!rtc->ops->set_alarm)
		rtc->uie_unsupported = 1;
	rtc_device_get_offset(rtc);
	// An alarm the hardware already holds (set before this boot) joins the queue.
	struct rtc_wkalrm alrm;
	// Has to follow the offset calculation, because the times read here are shifted by it. A
	// failure is not fatal: a driver without read_alarm gives -EINVAL and is registered all the
	// same.
	int err = __rtc_read_alarm(rtc, &alrm);
	if (!err && !rtc_valid_tm(&alrm.time))
		rtc_initialize_alarm(rtc, &alrm);
	rtc_dev_prepare(rtc);
	err = rtc->dev.devt ? cdev_device_add(&rtc->char_dev, &rtc->dev) : device_add(&rtc->dev);
	if (err && rtc->dev.devt) {
		dev_warn(&rtc->dev, "failed to add char device %d:%d\n", MAJOR(rtc->dev.devt), rtc->id);
		// The device itself is still there, without its node.
		rtc->dev.devt = 0;
		err = device_add(&rtc->dev);
	}
	if (err)
		return err;
	rtc_proc_add_device(rtc);
	rtc->registered = true;
	dev_info(rtc->dev.parent, "registered as %s\n", dev_name(&rtc->dev));
	// rtc_hctosys finds the device by name in the class, so this works only once the device has
	// been added.
	if (!strcmp(dev_name(&rtc->dev), "rtc0"))
		rtc_hctosys(rtc);
	return devm_add_action_or_reset(rtc->dev.parent, devm_rtc_unregister_device, rtc);
}
EXPORT_SYMBOL_GPL(__rtc_register_device);

struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name, const struct rtc_class_ops *ops,
					    struct module *owner)
{
	(void)name;
	struct rtc_device *rtc = devm_rtc_allocate_device(dev);
	if (IS_ERR(rtc))
		return rtc;
	rtc->ops = ops;
	int err = __rtc_register_device(owner, rtc);
	if (err)
		return (struct rtc_device *)ERR_PTR(err);
	return rtc;
}
EXPORT_SYMBOL_GPL(devm_rtc_device_register);

// The caller receives a device reference and a module reference and gives both back through
// rtc_class_close. Null means no class, no such device, or a module that can no longer be held.
struct rtc_device *rtc_class_open(const char *name)
{
	if (IS_ERR_OR_NULL(rtc_class))
		return nullptr;
	struct device *dev = class_find_device(rtc_class, nullptr, name, rtc_dev_match_name);
	if (!dev)
		return nullptr;
	struct rtc_device *rtc = to_rtc_device(dev);
	if (!try_module_get(rtc->owner)) {
		put_device(dev);
		return nullptr;
	}
	return rtc;
}
EXPORT_SYMBOL_GPL(rtc_class_open);

void rtc_class_close(struct rtc_device *rtc)
{
	module_put(rtc->owner);
	put_device(&rtc->dev);
}
EXPORT_SYMBOL_GPL(rtc_class_close);

void rtc_hctosys(struct rtc_device *rtc)
{
	(void)rtc;
	struct rtc_device *r = rtc_class_open("rtc0");
	if (!r) {
		pr_info("rtc_core: hctosys: unable to open rtc device (%s)\n", "rtc0");
		rtc_hctosys_ret = -ENODEV;
		return;
	}
	struct rtc_time tm;
	int err = rtc_read_time(r, &tm);
	if (err) {
		dev_err(r->dev.parent, "hctosys: unable to read the hardware clock\n");
		rtc_hctosys_ret = err;
		rtc_class_close(r);
		return;
	}
	struct timespec64 tv64 = {rtc_tm_to_time64(&tm), 0};
	err = do_settimeofday64(&tv64);
	if (!err)
		dev_info(r->dev.parent, "setting system clock to %ptR UTC (%lld)\n", &tm, (long long)tv64.tv_sec);
	rtc_hctosys_ret = err;
	rtc_class_close(r);
}

// Each path returns 0: an unreadable RTC costs the sleep accounting but does not stop the suspend.
int rtc_suspend(struct device *dev)
{
	if (timekeeping_rtc_skipsuspend())
		return 0;
	if (strcmp(dev_name(dev), "rtc0"))
		return 0;
	struct rtc_device *rtc = to_rtc_device(dev);
	struct rtc_time tm;
	if (rtc_read_time(rtc, &tm))
		return 0;
	ktime_get_real_ts64(&old_system);
	old_rtc_sec = rtc_tm_to_time64(&tm);
	// The difference of the two clocks is kept whole; its drift since the last suspend is
	// small enough not to be worth tracking here.
	struct timespec64 delta = {old_system.tv_sec - old_rtc_sec, old_system.tv_nsec};
	old_delta = delta;
	return 0;
}

int rtc_resume(struct device *dev)
{
	if (timekeeping_rtc_skipresume())
		return 0;
	if (strcmp(dev_name(dev), "rtc0"))
		return 0;
	struct rtc_device *rtc = to_rtc_device(dev);
	struct rtc_time tm;
	struct timespec64 new_system;
	ktime_get_real_ts64(&new_system);
	if (rtc_read_time(rtc, &tm) || rtc_valid_tm(&tm))
		return 0;
	time64_t new_rtc_sec = rtc_tm_to_time64(&tm);
	if (new_rtc_sec < old_rtc_sec) {
		pr_warn("rtc_core: RTC went backwards during suspend\n");
		return 0;
	}
	// What the RTC saw pass, less what the system clock already counted.
	s64 rtc_ns = (new_rtc_sec - old_rtc_sec) * NSEC_PER_SEC;
	s64 sys_ns = (new_system.tv_sec - old_system.tv_sec) * NSEC_PER_SEC + (new_system.tv_nsec - old_system.tv_nsec);
	// If the RTC moved on by 100 s and the system clock counted 3 s of them, 97 s are injected.
	// Zero or less means the system clock already covered the time.
	s64 sleep_ns = rtc_ns - sys_ns;
	if (sleep_ns > 0) {
		struct timespec64 sleep = ns_to_timespec64(sleep_ns);
		timekeeping_inject_sleeptime64(&sleep);
	}
	return 0;
}

const struct dev_pm_ops rtc_class_dev_pm_ops = {
	.suspend = rtc_suspend,
	.resume = rtc_resume,
	.freeze = rtc_suspend,
	.thaw = rtc_resume,
	.poweroff = rtc_suspend,
	.restore = rtc_resume,
};

void rtc_dev_region_init(void)
{
	int err = alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc");
	if (err < 0) {
		pr_err("rtc_core: failed to allocate char dev region\n");
		// With 0 here rtc_dev_prepare sets up no nodes, and the clocks still register.
		rtc_devt = 0;
	}
}

int rtc_class_boot_init(void)
{
	rtc_class = class_create(nullptr, "rtc");
	if (IS_ERR(rtc_class)) {
		pr_err("rtc_core: couldn't create class\n");
		// rtc_class keeps the error pointer, which is why its users test with IS_ERR_OR_NULL and
		// not just for null.
		return (int)PTR_ERR(rtc_class);
	}
	rtc_class->pm = &rtc_class_dev_pm_ops;
	rtc_dev_region_init();
	return 0;
}
subsys_initcall(rtc_class_boot_init);
