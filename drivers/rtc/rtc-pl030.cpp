// The PL030 real-time clock: a 32-bit count of seconds with a match register and an
// interrupt that one write clears.
#include <ombri/amba/bus.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/printk.h>
#include <ombri/rtc.h>
#include <ombri/slab.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <ombri/io_ordered.h>

#include "rtc_core.h"

namespace {

constexpr unsigned int RTC_DR = 0x00; // data read
constexpr unsigned int RTC_MR = 0x04; // match
constexpr unsigned int RTC_STAT = 0x08; // interrupt clear (write)
constexpr unsigned int RTC_LR = 0x0c; // data load
constexpr unsigned int RTC_CR = 0x10; // control

struct pl030_rtc {
	struct rtc_device *rtc;
	u8 *base;
};

irqreturn_t pl030_interrupt(int irq, void *dev_id)
{
	(void)irq;
	struct pl030_rtc *rtc = static_cast<struct pl030_rtc *>(dev_id);
	writel(0, rtc->base + RTC_STAT);
	return IRQ_HANDLED;
}

int pl030_read_alarm(struct device *dev, struct rtc_wkalrm *alrm)
{
	struct pl030_rtc *rtc = static_cast<struct pl030_rtc *>(dev_get_drvdata(dev));
	rtc_time64_to_tm(readl(rtc->base + RTC_MR), &alrm->time);
	return 0;
}

int pl030_set_alarm(struct device *dev, struct rtc_wkalrm *alrm)
{
	struct pl030_rtc *rtc = static_cast<struct pl030_rtc *>(dev_get_drvdata(dev));
	writel((u32)rtc_tm_to_time64(&alrm->time), rtc->base + RTC_MR);
	return 0;
}

int pl030_read_time(struct device *dev, struct rtc_time *tm)
{
	struct pl030_rtc *rtc = static_cast<struct pl030_rtc *>(dev_get_drvdata(dev));
	rtc_time64_to_tm(readl(rtc->base + RTC_DR), tm);
	return 0;
}

int pl030_set_time(struct device *dev, struct rtc_time *tm)
{
	struct pl030_rtc *rtc = static_cast<struct pl030_rtc *>(dev_get_drvdata(dev));
	writel((u32)rtc_tm_to_time64(tm), rtc->base + RTC_LR);
	return 0;
}

constexpr struct rtc_class_ops pl030_ops = {
	.ioctl = nullptr,
	.read_time = pl030_read_time,
	.set_time = pl030_set_time,
	.read_alarm = pl030_read_alarm,
	.set_alarm = pl030_set_alarm,
	.proc = nullptr,
	.alarm_irq_enable = nullptr,
	.read_offset = nullptr,
	.set_offset = nullptr,
};

int pl030_probe(struct amba_device *dev, const struct amba_id *id)
{
	(void)id;
	int ret = amba_request_regions(dev, nullptr);
	if (ret)
		return ret;
	struct pl030_rtc *rtc =
		static_cast<struct pl030_rtc *>(devm_kzalloc(&dev->dev, sizeof(struct pl030_rtc), GFP_KERNEL));
	if (!rtc) {
		ret = -ENOMEM;
		goto err_rtc;
	}
	rtc->rtc = devm_rtc_allocate_device(&dev->dev);
	if (IS_ERR(rtc->rtc)) {
		ret = (int)PTR_ERR(rtc->rtc);
		goto err_rtc;
	}
	rtc->rtc->ops = &pl030_ops;
	// A 32-bit count of seconds: later times are refused rather than stored truncated.
	rtc->rtc->range_min = 0;
	rtc->rtc->range_max = U32_MAX;
	rtc->base = (u8 *)ioremap(dev->res.start, resource_size(&dev->res));
	if (!rtc->base) {
		ret = -ENOMEM;
		goto err_rtc;
	}
	writel(0, rtc->base + RTC_CR);
	writel(0, rtc->base + RTC_STAT);
	amba_set_drvdata(dev, rtc);
	ret = request_irq(dev->irq[0], pl030_interrupt, 0, "rtc-pl030", rtc);
	if (ret)
		goto err_irq;
	ret = rtc_register_device(rtc->rtc);
	if (ret)
		goto err_reg;
	return 0;
err_reg:
	free_irq(dev->irq[0], rtc);
err_irq:
	iounmap(rtc->base);
err_rtc:
	amba_release_regions(dev);
	return ret;
}

int pl030_remove(struct amba_device *dev)
{
	struct pl030_rtc *rtc = static_cast<struct pl030_rtc *>(amba_get_drvdata(dev));
	writel(0, rtc->base + RTC_CR);
	free_irq(dev->irq[0], rtc);
	iounmap(rtc->base);
	amba_release_regions(dev);
	return 0;
}

const struct amba_id pl030_ids[] = {
	{0x00041030, 0x000fffff, nullptr},
	{0, 0, nullptr},
};

struct amba_driver pl030_driver = {
	.drv = {.name = "rtc-pl030"},
	.probe = pl030_probe,
	.remove = pl030_remove,
	.shutdown = nullptr,
	.id_table = pl030_ids,
};

} // namespace

int rtc_pl030_boot_register(void) { return amba_driver_register(&pl030_driver); }
