// The PL031 real-time clock and its clock-watch variants of another vendor: the ARM cell
// counts binary seconds; the first variant does too, with a year register beside it; the
// second keeps BCD fields (seconds to month) in the data register and the year in BCD in its
// own register. All alarms go through the match register and the interrupt mask's bit 0.
#include <ombri/amba/bus.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/interrupt.h>
#include <ombri/math.h>
#include <ombri/pm_wakeup.h>
#include <ombri/printk.h>
#include <ombri/rtc.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <asm/io.h>
#include <ombri/io_ordered.h>

#include "rtc-pl031.h"
#include "rtc_core.h"

namespace {

// The clock-watch variants' data word: the fields packed from the seconds up, each as wide
// as its largest value needs; the weekday counts 1 (Sunday) to 7.
constexpr u32 RTC_SEC_SHIFT = 0, RTC_SEC_MASK = 0x3F << 0;
constexpr u32 RTC_MIN_SHIFT = 6, RTC_MIN_MASK = 0x3F << 6;
constexpr u32 RTC_HOUR_SHIFT = 12, RTC_HOUR_MASK = 0x1F << 12;
constexpr u32 RTC_WDAY_SHIFT = 17, RTC_WDAY_MASK = 0x7 << 17;
constexpr u32 RTC_MDAY_SHIFT = 20, RTC_MDAY_MASK = 0x1F << 20;
constexpr u32 RTC_MON_SHIFT = 25, RTC_MON_MASK = 0xFu << 25;
// The power-on date, 1 January with weekday 1 (Sunday); 1 January 2000 was a Saturday.
constexpr u32 RTC_TIMER_FREQ_POWER_ON_DATE = 0x02120000;
constexpr u32 RTC_POWER_ON_YEAR = 0x2000;

struct pl031_vendor_data {
	struct rtc_class_ops ops;
	bool clockwatch;
	bool st_weekday;
	unsigned long irqflags;
	time64_t range_min;
	timeu64_t range_max;
};

struct pl031_local {
	struct pl031_vendor_data *vendor;
	struct rtc_device *rtc;
	u8 *base;
};

int pl031_alarm_irq_enable(struct device *dev, unsigned int enabled)
{
	struct pl031_local *ldata = static_cast<struct pl031_local *>(dev_get_drvdata(dev));
	u32 imsc = readl(ldata->base + RTC_IMSC);
	if (enabled)
		writel(imsc | RTC_BIT_AI, ldata->base + RTC_IMSC);
	else
		writel(imsc & ~RTC_BIT_AI, ldata->base + RTC_IMSC);
	return 0;
}

// The BCD variant: a broken-down time to the data word and the year register.
int pl031_stv2_tm_to_time(struct device *dev, struct rtc_time *tm, u32 *st_time, u32 *bcd_year)
{
	int year = tm->tm_year + 1900;
	int wday = tm->tm_wday;
	if (wday < -1 || wday > 6) {
		dev_err(dev, "invalid wday value %d\n", tm->tm_wday);
		return -EINVAL;
	}
	if (wday == -1) {
		// Not given: the calendar says which day it is.
		time64_t t = rtc_tm_to_time64(tm);
		struct rtc_time calc;
		rtc_time64_to_tm(t, &calc);
		wday = calc.tm_wday;
	}
	*bcd_year = (bin2bcd((unsigned)(year % 100)) | (u32)bin2bcd((unsigned)(year / 100)) << 8);
	*st_time = ((u32)(tm->tm_mon + 1) << RTC_MON_SHIFT) | ((u32)tm->tm_mday << RTC_MDAY_SHIFT) |
		   ((u32)(wday + 1) << RTC_WDAY_SHIFT) | ((u32)tm->tm_hour << RTC_HOUR_SHIFT) |
		   ((u32)tm->tm_min << RTC_MIN_SHIFT) | ((u32)tm->tm_sec << RTC_SEC_SHIFT);
	return 0;
}

void pl031_stv2_time_to_tm(u32 st_time, u32 bcd_year, struct rtc_time *tm)
{
	tm->tm_year = (int)(bcd2bin(bcd_year & 0xff) + bcd2bin((bcd_year >> 8) & 0xff) * 100);
	tm->tm_mon = (int)((st_time & RTC_MON_MASK) >> RTC_MON_SHIFT) - 1;
	tm->tm_mday = (int)((st_time & RTC_MDAY_MASK) >> RTC_MDAY_SHIFT);
	tm->tm_wday = (int)((st_time & RTC_WDAY_MASK) >> RTC_WDAY_SHIFT) - 1;
	tm->tm_hour = (int)((st_time & RTC_HOUR_MASK) >> RTC_HOUR_SHIFT);
	tm->tm_min = (int)((st_time & RTC_MIN_MASK) >> RTC_MIN_SHIFT);
	tm->tm_sec = (int)((st_time & RTC_SEC_MASK) >> RTC_SEC_SHIFT);
	tm->tm_yday = rtc_year_days((unsigned)tm->tm_mday, (unsigned)tm->tm_mon, (unsigned)tm->tm_year);
	tm->tm_year -= 1900;
}

int pl031_stv2_read_time(struct device *dev, struct rtc_time *tm)
{
	struct pl031_local *ldata = static_cast<struct pl031_local *>(dev_get_drvdata(dev));
	pl031_stv2_time_to_tm(readl(ldata->base + RTC_DR), readl(ldata->base + RTC_YDR), tm);
	return 0;
}

int pl031_stv2_set_time(struct device *dev, struct rtc_time *tm)
{
	struct pl031_local *ldata = static_cast<struct pl031_local *>(dev_get_drvdata(dev));
	u32 time, bcd_year;
	int ret = pl031_stv2_tm_to_time(dev, tm, &time, &bcd_year);
	if (ret == 0) {
		writel(bcd_year, ldata->base + RTC_YLR);
		writel(time, ldata->base + RTC_LR);
	}
	return ret;
}

int pl031_stv2_read_alarm(struct device *dev, struct rtc_wkalrm *alarm)
{
	struct pl031_local *ldata = static_cast<struct pl031_local *>(dev_get_drvdata(dev));
	pl031_stv2_time_to_tm(readl(ldata->base + RTC_MR), readl(ldata->base + RTC_YMR), &alarm->time);
	alarm->pending = readl(ldata->base + RTC_RIS) & RTC_BIT_AI;
	alarm->enabled = readl(ldata->base + RTC_IMSC) & RTC_BIT_AI;
	return 0;
}

int pl031_stv2_set_alarm(struct device *dev, struct rtc_wkalrm *alarm)
{
	struct pl031_local *ldata = static_cast<struct pl031_local *>(dev_get_drvdata(dev));
	u32 time, bcd_year;
	int ret = pl031_stv2_tm_to_time(dev, &alarm->time, &time, &bcd_year);
	if (ret == 0) {
		writel(bcd_year, ldata->base + RTC_YMR);
		writel(time, ldata->base + RTC_MR);
		pl031_alarm_irq_enable(dev, alarm->enabled);
	}
	return ret;
}

irqreturn_t pl031_interrupt(int irq, void *dev_id)
{
	(void)irq;
	struct pl031_local *ldata = static_cast<struct pl031_local *>(dev_id);
	unsigned long rtcmis = readl(ldata->base + RTC_MIS);
	if (rtcmis & RTC_BIT_AI) {
		writel(RTC_BIT_AI, ldata->base + RTC_ICR);
		rtc_update_irq(ldata->rtc, 1, RTC_AF | RTC_IRQF);
		return IRQ_HANDLED;
	}
	return IRQ_NONE;
}

int pl031_read_time(struct device *dev, struct rtc_time *tm)
{
	struct pl031_local *ldata = static_cast<struct pl031_local *>(dev_get_drvdata(dev));
	rtc_time64_to_tm(readl(ldata->base + RTC_DR), tm);
	return 0;
}

int pl031_set_time(struct device *dev, struct rtc_time *tm)
{
	struct pl031_local *ldata = static_cast<struct pl031_local *>(dev_get_drvdata(dev));
	writel((u32)rtc_tm_to_time64(tm), ldata->base + RTC_LR);
	return 0;
}

int pl031_read_alarm(struct device *dev, struct rtc_wkalrm *alarm)
{
	struct pl031_local *ldata = static_cast<struct pl031_local *>(dev_get_drvdata(dev));
	rtc_time64_to_tm(readl(ldata->base + RTC_MR), &alarm->time);
	alarm->pending = readl(ldata->base + RTC_RIS) & RTC_BIT_AI;
	alarm->enabled = readl(ldata->base + RTC_IMSC) & RTC_BIT_AI;
	return 0;
}

int pl031_set_alarm(struct device *dev, struct rtc_wkalrm *alarm)
{
	struct pl031_local *ldata = static_cast<struct pl031_local *>(dev_get_drvdata(dev));
	int ret = rtc_valid_tm(&alarm->time);
	if (ret)
		return ret;
	writel((u32)rtc_tm_to_time64(&alarm->time), ldata->base + RTC_MR);
	pl031_alarm_irq_enable(dev, alarm->enabled);
	return 0;
}

int pl031_remove(struct amba_device *adev)
{
	struct pl031_local *ldata = static_cast<struct pl031_local *>(dev_get_drvdata(&adev->dev));
	dev_pm_clear_wake_irq(&adev->dev);
	device_init_wakeup(&adev->dev, false);
	if (adev->irq[0])
		free_irq(adev->irq[0], ldata);
	amba_release_regions(adev);
	return 0;
}

int pl031_probe(struct amba_device *adev, const struct amba_id *id)
{
	struct pl031_vendor_data *vendor = static_cast<struct pl031_vendor_data *>(id->data);
	int ret = amba_request_regions(adev, nullptr);
	if (ret)
		return ret;
	struct pl031_local *ldata =
		static_cast<struct pl031_local *>(devm_kzalloc(&adev->dev, sizeof(struct pl031_local), GFP_KERNEL));
	struct rtc_class_ops *ops =
		static_cast<struct rtc_class_ops *>(devm_kmemdup(&adev->dev, &vendor->ops, sizeof(vendor->ops), GFP_KERNEL));
	if (!ldata || !ops) {
		ret = -ENOMEM;
		goto out;
	}
	ldata->vendor = vendor;
	ldata->base = (u8 *)devm_ioremap(&adev->dev, adev->res.start, resource_size(&adev->res));
	if (!ldata->base) {
		ret = -ENOMEM;
		goto out;
	}
	amba_set_drvdata(adev, ldata);
	{
		u32 data = readl(ldata->base + RTC_CR);
		// Start the clock if the boot left it stopped.
		if (vendor->clockwatch)
			data |= RTC_CR_CWEN;
		else
			data |= RTC_CR_EN;
		writel(data, ldata->base + RTC_CR);
	}
	// The first ST revision powers on at 1 January 2000 with a Sunday's weekday; write it
	// back as the Saturday it is.
	if (vendor->st_weekday) {
		if (readl(ldata->base + RTC_YDR) == RTC_POWER_ON_YEAR) {
			unsigned long time = readl(ldata->base + RTC_DR);
			if ((time & (RTC_MON_MASK | RTC_MDAY_MASK | RTC_WDAY_MASK)) == RTC_TIMER_FREQ_POWER_ON_DATE) {
				time |= (0x7 << RTC_WDAY_SHIFT);
				writel(RTC_POWER_ON_YEAR, ldata->base + RTC_YLR);
				writel((u32)time, ldata->base + RTC_LR);
			}
		}
	}
	device_init_wakeup(&adev->dev, true);
	ldata->rtc = devm_rtc_allocate_device(&adev->dev);
	if (IS_ERR(ldata->rtc)) {
		ret = (int)PTR_ERR(ldata->rtc);
		goto out;
	}
	if (!adev->irq[0])
		ops->set_alarm = nullptr;
	ldata->rtc->ops = ops;
	ldata->rtc->range_min = vendor->range_min;
	ldata->rtc->range_max = vendor->range_max;
	ret = rtc_register_device(ldata->rtc);
	if (ret)
		goto out;
	if (adev->irq[0]) {
		ret = request_irq(adev->irq[0], pl031_interrupt, vendor->irqflags, "rtc-pl031", ldata);
		if (ret)
			goto out;
		dev_pm_set_wake_irq(&adev->dev, (int)adev->irq[0]);
	}
	return 0;
out:
	amba_release_regions(adev);
	return ret;
}

// The ARM cell and the ST variants of binary seconds: 32-bit counters, so a time past
// 2106-02-07T06:28:15 cannot be stored and is refused instead of wrapping.
constexpr struct rtc_class_ops pl031_ops = {
	.ioctl = nullptr,
	.read_time = pl031_read_time,
	.set_time = pl031_set_time,
	.read_alarm = pl031_read_alarm,
	.set_alarm = pl031_set_alarm,
	.proc = nullptr,
	.alarm_irq_enable = pl031_alarm_irq_enable,
	.read_offset = nullptr,
	.set_offset = nullptr,
};

constinit struct pl031_vendor_data arm_pl031 = {
	.ops = pl031_ops,
	.clockwatch = false,
	.st_weekday = false,
	.irqflags = 0,
	.range_min = 0,
	.range_max = U32_MAX,
};

constinit struct pl031_vendor_data stv1_pl031 = {
	.ops = pl031_ops,
	.clockwatch = true,
	.st_weekday = true,
	.irqflags = 0,
	.range_min = 0,
	.range_max = U32_MAX,
};

constinit struct pl031_vendor_data stv2_pl031 = {
	.ops = {
		.ioctl = nullptr,
		.read_time = pl031_stv2_read_time,
		.set_time = pl031_stv2_set_time,
		.read_alarm = pl031_stv2_read_alarm,
		.set_alarm = pl031_stv2_set_alarm,
		.proc = nullptr,
		.alarm_irq_enable = pl031_alarm_irq_enable,
		.read_offset = nullptr,
		.set_offset = nullptr,
	},
	.clockwatch = true,
	.st_weekday = true,
	.irqflags = IRQF_SHARED | IRQF_COND_SUSPEND,
	.range_min = RTC_TIMESTAMP_BEGIN_0000,
	.range_max = RTC_TIMESTAMP_END_9999,
};

const struct amba_id pl031_ids[] = {
	{0x00041031, 0x000fffff, &arm_pl031},
	{0x00180031, 0x00ffffff, &stv1_pl031},
	{0x00280031, 0x00ffffff, &stv2_pl031},
	{0, 0, nullptr},
};

struct amba_driver pl031_driver = {
	.drv = {.name = "rtc-pl031"},
	.probe = pl031_probe,
	.remove = pl031_remove,
	.shutdown = nullptr,
	.id_table = pl031_ids,
};

} // namespace

int rtc_pl031_boot_register(void) { return amba_driver_register(&pl031_driver); }
