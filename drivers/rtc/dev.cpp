// /dev/rtcN: one opener at a time, a read that sleeps for the next events, and the 'p'
// ioctls. The 32-bit entry converts the commands whose argument is an unsigned long.
#include <ombri/capability.h>
#include <ombri/cdev.h>
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/fasync.h>
#include <ombri/fs.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/rtc.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>
#include <ombri/wait.h>
#include <ombri/bitops.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/fcntl.h>

#include "rtc_core.h"

// Events gather in irq_data, put there by the interface code; read takes the whole word and clears
// it, while poll only looks. The ioctl handler checks privileges, then either works under ops_lock
// or drops it before calling an interface function that locks for itself, so each case has to
// leave with the lock released exactly once. rtc_dev_prepare fills in the cdev before registration
// adds it, and an rtc_devt of 0 means that no clock gets a node.
dev_t rtc_devt;

namespace {

// What a 32-bit task passes where the native commands take an unsigned long.
constexpr unsigned int RTC_IRQP_READ32 = _IOR('p', 0x0b, u32);
constexpr unsigned int RTC_IRQP_SET32 = _IOW('p', 0x0c, u32);
constexpr unsigned int RTC_EPOCH_READ32 = _IOR('p', 0x0d, u32);
constexpr unsigned int RTC_EPOCH_SET32 = _IOW('p', 0x0e, u32);
// The command number includes the argument's size: u32 gives 0x8004700B where an 8-byte unsigned
// long gives 0x8008700B, so a 32-bit task's command would not match the native case.
static_assert(RTC_IRQP_READ32 == 0x8004700B && RTC_IRQP_SET32 == 0x4004700C, "32-bit unsigned-long forms");
static_assert(RTC_EPOCH_READ32 == 0x8004700D && RTC_EPOCH_SET32 == 0x4004700E, "32-bit unsigned-long forms");
static_assert(RTC_RD_TIME == 0x80247009 && RTC_SET_TIME == 0x4024700A && RTC_ALM_SET == 0x40247007, "'p' ioctls");
static_assert(RTC_WKALM_SET == 0x4028700F && RTC_WKALM_RD == 0x80287010, "'p' ioctls");
static_assert(sizeof(unsigned long) != 8 || (RTC_IRQP_READ == 0x8008700B && RTC_IRQP_SET == 0x4008700C),
	      "native unsigned-long forms");

int rtc_dev_open(struct inode *inode, struct file *file)
{
	struct rtc_device *rtc = container_of(inode->i_cdev, struct rtc_device, char_dev);
	// Test and set are one atomic step, so of two opens at the same moment one gets -EBUSY. The
	// bit stays set until rtc_dev_release.
	if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags))
		return -EBUSY;
	file->private_data = rtc;
	// Events from before this open are not this reader's.
	spin_lock_irq(&rtc->irq_lock);
	rtc->irq_data = 0;
	spin_unlock_irq(&rtc->irq_lock);
	return 0;
}

ssize_t rtc_dev_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	(void)ppos;
	struct rtc_device *rtc = static_cast<struct rtc_device *>(file->private_data);
	DECLARE_WAITQUEUE(wait, current);
	unsigned long data = 0;
	ssize_t ret;
	// Takes exactly the size of an int, or anything that holds an unsigned long: with 8-byte longs
	// a count of 6 fails, and a count of 16 returns 8 bytes.
	if (count != sizeof(unsigned int) && count < sizeof(unsigned long))
		return -EINVAL;
	add_wait_queue(&rtc->irq_queue, &wait);
	do {
		// The state is set before irq_data is looked at. An event arriving between that look and
		// schedule() then makes the task runnable again; in the other order the wake-up could be
		// lost.
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_lock_irq(&rtc->irq_lock);
		// Fetching and clearing under one hold of irq_lock means an event is either part of this
		// read or kept for the next.
		data = rtc->irq_data;
		rtc->irq_data = 0;
		spin_unlock_irq(&rtc->irq_lock);
		if (data != 0) {
			ret = 0;
			break;
		}
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	} while (1);
	set_current_state(TASK_RUNNING);
	remove_wait_queue(&rtc->irq_queue, &wait);
	if (ret == 0) {
		if (count == sizeof(unsigned int)) {
			unsigned int word = (unsigned int)data;
			ret = copy_to_user(buf, &word, sizeof(word)) ? -EFAULT : (ssize_t)sizeof(word);
		} else {
			ret = copy_to_user(buf, &data, sizeof(data)) ? -EFAULT : (ssize_t)sizeof(data);
		}
	}
	return ret;
}

__poll_t rtc_dev_poll(struct file *file, poll_table *wait)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(file->private_data);
	poll_wait(file, &rtc->irq_queue, wait);
	// Leaves the events in place for read to collect.
	return READ_ONCE(rtc->irq_data) ? (EPOLLIN | EPOLLRDNORM) : 0;
}

// RTC_ALM_SET gives a time of day only: the next such moment from now.
int rtc_alm_set_time_of_day(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	alarm->enabled = 0;
	alarm->pending = 0;
	alarm->time.tm_wday = -1;
	alarm->time.tm_yday = -1;
	alarm->time.tm_isdst = -1;
	struct rtc_time tm;
	int err = rtc_read_time(rtc, &tm);
	if (err < 0)
		return err;
	time64_t now = rtc_tm_to_time64(&tm);
	alarm->time.tm_mday = tm.tm_mday;
	alarm->time.tm_mon = tm.tm_mon;
	alarm->time.tm_year = tm.tm_year;
	err = rtc_valid_tm(&alarm->time);
	if (err < 0)
		return err;
	time64_t then = rtc_tm_to_time64(&alarm->time);
	// At 15:00 an alarm for 07:00 is already behind, so the date comes from now plus 86400
	// seconds, which also carries over the end of a month or year. An alarm for 18:00 keeps
	// today's date.
	if (then < now) {
		rtc_time64_to_tm(now + 24 * 60 * 60, &tm);
		alarm->time.tm_mday = tm.tm_mday;
		alarm->time.tm_mon = tm.tm_mon;
		alarm->time.tm_year = tm.tm_year;
	}
	return rtc_set_alarm(rtc, alarm);
}

long rtc_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(file->private_data);
	const struct rtc_class_ops *ops = rtc->ops;
	void __user *uarg = (void __user *)arg;
	struct rtc_time tm;
	struct rtc_wkalrm alarm;
	int err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	// Privileges first, with the lock held, so nothing changes between check and use.
	switch (cmd) {
	case RTC_EPOCH_SET:
	case RTC_SET_TIME:
		if (!capable(CAP_SYS_TIME))
			err = -EACCES;
		break;
	case RTC_IRQP_SET:
		// Allocation sets max_user_freq to 64: with that limit 64 is open to everyone, while 128
		// needs the capability.
		if (arg > (unsigned long)rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
			err = -EACCES;
		break;
	case RTC_PIE_ON:
		// A privileged caller may have left a higher rate behind, so starting is checked as well
		// as setting.
		if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
			err = -EACCES;
		break;
	}
	if (err)
		goto done;
	// The calls below take the lock themselves.
	switch (cmd) {
	case RTC_ALM_READ:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_alarm(rtc, &alarm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &alarm.time, sizeof(tm)) ? -EFAULT : 0;
	case RTC_ALM_SET:
		mutex_unlock(&rtc->ops_lock);
		memset(&alarm, 0, sizeof(alarm));
		if (copy_from_user(&alarm.time, uarg, sizeof(tm)))
			return -EFAULT;
		// With enabled at 0 this only stores the time; a later RTC_AIE_ON arms the alarm.
		return rtc_alm_set_time_of_day(rtc, &alarm);
	case RTC_RD_TIME:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_time(rtc, &tm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &tm, sizeof(tm)) ? -EFAULT : 0;
	case RTC_SET_TIME:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&tm, uarg, sizeof(tm)))
			return -EFAULT;
		return rtc_set_time(rtc, &tm);
	case RTC_PIE_ON:
		// rtc_irq_set_state and rtc_irq_set_freq do not take ops_lock, so these cases keep it and
		// leave through done.
		err = rtc_irq_set_state(rtc, 1);
		break;
	case RTC_PIE_OFF:
		err = rtc_irq_set_state(rtc, 0);
		break;
	case RTC_AIE_ON:
		mutex_unlock(&rtc->ops_lock);
		return rtc_alarm_irq_enable(rtc, 1);
	case RTC_AIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_alarm_irq_enable(rtc, 0);
	case RTC_UIE_ON:
		mutex_unlock(&rtc->ops_lock);
		return rtc_update_irq_enable(rtc, 1);
	case RTC_UIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_update_irq_enable(rtc, 0);
	case RTC_IRQP_SET:
		// Too large a value becomes 0, which rtc_irq_set_freq refuses with -EINVAL. A bare cast to
		// int could cut 0x100000040 down to an acceptable 64.
		err = rtc_irq_set_freq(rtc, arg > (unsigned long)RTC_MAX_FREQ ? 0 : (int)arg);
		break;
	case RTC_IRQP_READ:
		err = put_user((unsigned long)rtc->irq_freq, (unsigned long __user *)uarg);
		break;
	case RTC_WKALM_SET:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&alarm, uarg, sizeof(alarm)))
			return -EFAULT;
		return rtc_set_alarm(rtc, &alarm);
	case RTC_WKALM_RD:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_alarm(rtc, &alarm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &alarm, sizeof(alarm)) ? -EFAULT : 0;
	default:
		// The driver's own commands, RTC_EPOCH_* among them.
		if (ops && ops->ioctl) {
			// Called with ops_lock held, so the driver's handler must not use interface functions
			// that take it.
			err = ops->ioctl(rtc->dev.parent, cmd, arg);
			if (err == -ENOIOCTLCMD)
				err = -ENOTTY;
		} else {
			err = -ENOTTY;
		}
		break;
	}
done:
	mutex_unlock(&rtc->ops_lock);
	return err;
}

long rtc_dev_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(file->private_data);
	void __user *uarg = compat_ptr((compat_uptr_t)arg);
	switch (cmd) {
	case RTC_IRQP_READ32:
		// Stores four bytes, all that a 32-bit task has room for; the native case stores a full
		// unsigned long.
		return put_user((u32)rtc->irq_freq, (u32 __user *)uarg);
	case RTC_IRQP_SET32:
		// The value itself is the argument: no pointer to convert.
		return rtc_dev_ioctl(file, RTC_IRQP_SET, arg);
	case RTC_EPOCH_READ32: {
		unsigned long val = 0;
		int ret = (int)rtc_dev_ioctl(file, RTC_EPOCH_READ, (unsigned long)&val);
		if (ret < 0)
			return ret;
		return put_user((u32)val, (u32 __user *)uarg);
	}
	case RTC_EPOCH_SET32:
		return rtc_dev_ioctl(file, RTC_EPOCH_SET, arg);
	}
	// The remaining commands share the native handler and only need their pointer converted.
	return rtc_dev_ioctl(file, cmd, (unsigned long)uarg);
}

int rtc_dev_fasync(int fd, struct file *file, int on)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(file->private_data);
	return fasync_helper(fd, file, on, &rtc->async_queue);
}

// The alarm event is not switched off here, so an alarm can still go off after the file is closed.
int rtc_dev_release(struct inode *inode, struct file *file)
{
	(void)inode;
	struct rtc_device *rtc = static_cast<struct rtc_device *>(file->private_data);
	// The next opener starts with the update and periodic events off.
	rtc_update_irq_enable(rtc, 0);
	rtc_irq_set_state(rtc, 0);
	// Cleared last, so that no new opener gets in while the old one's events are being stopped.
	clear_bit(RTC_DEV_BUSY, &rtc->flags);
	return 0;
}

const struct file_operations rtc_dev_fops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = rtc_dev_read,
	.poll = rtc_dev_poll,
	.unlocked_ioctl = rtc_dev_ioctl,
	.compat_ioctl = rtc_dev_compat_ioctl,
	.open = rtc_dev_open,
	.release = rtc_dev_release,
	.fasync = rtc_dev_fasync,
};

} // namespace

// Must run before the device is added, since devt decides there whether a character device goes
// with it. Leaving devt at 0 is no error: the clock then works without a node.
void rtc_dev_prepare(struct rtc_device *rtc)
{
	if (!rtc_devt)
		return;
	if (rtc->id >= RTC_DEV_MAX) {
		dev_dbg(&rtc->dev, "too many RTC devices\n");
		return;
	}
	rtc->dev.devt = MKDEV(MAJOR(rtc_devt), rtc->id);
	cdev_init(&rtc->char_dev, &rtc_dev_fops);
	rtc->char_dev.owner = rtc->owner;
}
