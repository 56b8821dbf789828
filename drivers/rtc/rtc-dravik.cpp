// The PMIC's real-time clock: a 32-bit count of seconds and one alarm, reached through the
// PMIC's register map (a fast-I/O map, since the control registers change under a spinlock).
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/interrupt.h>
#include <ombri/mod_devicetable.h>
#include <ombri/of.h>
#include <ombri/of_device.h>
#include <ombri/platform_device.h>
#include <ombri/pm.h>
#include <ombri/pm_wakeup.h>
#include <ombri/printk.h>
#include <ombri/regmap.h>
#include <ombri/rtc.h>
#include <ombri/spinlock.h>

#include "rtc_core.h"

namespace {

constexpr unsigned int BIT_RTC_ENABLE = 0x80;
constexpr unsigned int BIT_ALARM_CLEAR = 0x01;
constexpr int NUM_TIME_REGS = 4;

struct dravik_rtc_regs {
	unsigned int ctrl;
	unsigned int write;
	unsigned int read;
	unsigned int alarm_ctrl;
	unsigned int alarm_ctrl2;
	unsigned int alarm_rw;
	unsigned int alarm_en;
};

const struct dravik_rtc_regs rtc_set1 = {0x11D, 0x11F, 0x123, 0x11D, 0x11E, 0x127, 0x02};
const struct dravik_rtc_regs rtc_set2 = {0x1E8, 0x1EA, 0x1EE, 0x1E8, 0x1E9, 0x1F2, 0x02};
const struct dravik_rtc_regs rtc_set3 = {0x6046, 0x6040, 0x6048, 0x6146, 0x6148, 0x6140, 0x80};
const struct dravik_rtc_regs rtc_set4 = {0x6146, 0x6140, 0x6148, 0x6246, 0x6248, 0x6240, 0x80};
const struct dravik_rtc_regs rtc_set5 = {0x6446, 0x6440, 0x6448, 0x6546, 0x6548, 0x6540, 0x80};

struct dravik_rtc {
	struct rtc_device *rtc;
	struct regmap *regmap;
	bool allow_set_time;
	int rtc_alarm_irq;
	const struct dravik_rtc_regs *regs;
	struct device *rtc_dev;
	spinlock_t ctrl_reg_lock;
};

u32 le32_of(const u8 *v) { return (u32)v[0] | (u32)v[1] << 8 | (u32)v[2] << 16 | (u32)v[3] << 24; }

void le32_to(u32 secs, u8 *v)
{
	for (int i = 0; i < NUM_TIME_REGS; i++)
		v[i] = (u8)(secs >> (8 * i));
}

int dravik_rtc_read_time(struct device *dev, struct rtc_time *tm)
{
	auto *rtc_dd = (struct dravik_rtc *)dev_get_drvdata(dev);
	const struct dravik_rtc_regs *regs = rtc_dd->regs;
	u8 value[NUM_TIME_REGS];
	unsigned int reg;
	int rc = regmap_bulk_read(rtc_dd->regmap, regs->read, value, sizeof(value));
	if (!rc)
		rc = regmap_read(rtc_dd->regmap, regs->read, &reg);
	// The counter carried between the byte reads: the whole value again.
	if (!rc && reg < value[0])
		rc = regmap_bulk_read(rtc_dd->regmap, regs->read, value, sizeof(value));
	if (rc) {
		dev_err(dev, "RTC read data register failed\n");
		return rc;
	}
	rtc_time64_to_tm(le32_of(value), tm);
	return 0;
}

int dravik_rtc_set_time(struct device *dev, struct rtc_time *tm)
{
	auto *rtc_dd = (struct dravik_rtc *)dev_get_drvdata(dev);
	const struct dravik_rtc_regs *regs = rtc_dd->regs;
	struct regmap *map = rtc_dd->regmap;
	if (!rtc_dd->allow_set_time)
		return -EACCES;
	u8 value[NUM_TIME_REGS];
	le32_to((u32)rtc_tm_to_time64(tm), value);

	unsigned long irq_flags;
	spin_lock_irqsave(&rtc_dd->ctrl_reg_lock, irq_flags);
	bool alarm_enabled = false, rtc_enabled = false;
	unsigned int ctrl;
	int rc = regmap_read(map, regs->alarm_ctrl, &ctrl);
	if (!rc && (ctrl & regs->alarm_en)) {
		rc = regmap_write(map, regs->alarm_ctrl, ctrl & ~regs->alarm_en);
		if (rc)
			dev_err(dev, "Write to RTC Alarm control register failed\n");
		else
			alarm_enabled = true;
	}
	if (!rc)
		rc = regmap_read(map, regs->ctrl, &ctrl);
	if (!rc && (ctrl & BIT_RTC_ENABLE)) {
		rc = regmap_write(map, regs->ctrl, ctrl & ~BIT_RTC_ENABLE);
		if (rc)
			dev_err(dev, "Write to RTC control register failed\n");
		else
			rtc_enabled = true;
	}
	// Byte 0 first to 0, so that no carry from it reaches the bytes above meanwhile.
	if (!rc)
		rc = regmap_write(map, regs->write, 0);
	if (!rc)
		rc = regmap_bulk_write(map, regs->write + 1, &value[1], sizeof(value) - 1);
	if (!rc)
		rc = regmap_write(map, regs->write, value[0]);
	if (rc)
		dev_err(dev, "Write to RTC write data register failed\n");

	// Every exit starts the clock and the alarm again if they were running: a clock left
	// stopped loses time from here on.
	int err;
	if (rtc_enabled) {
		err = regmap_update_bits(map, regs->ctrl, BIT_RTC_ENABLE, BIT_RTC_ENABLE);
		if (err) {
			dev_err(dev, "Write to RTC control register failed\n");
			rc = rc ?: err;
		}
	}
	if (alarm_enabled) {
		err = regmap_update_bits(map, regs->alarm_ctrl, regs->alarm_en, regs->alarm_en);
		if (err) {
			dev_err(dev, "Write to RTC Alarm control register failed\n");
			rc = rc ?: err;
		}
	}
	spin_unlock_irqrestore(&rtc_dd->ctrl_reg_lock, irq_flags);
	return rc;
}

int dravik_rtc_read_alarm(struct device *dev, struct rtc_wkalrm *alarm)
{
	auto *rtc_dd = (struct dravik_rtc *)dev_get_drvdata(dev);
	const struct dravik_rtc_regs *regs = rtc_dd->regs;
	u8 value[NUM_TIME_REGS];
	int rc = regmap_bulk_read(rtc_dd->regmap, regs->alarm_rw, value, sizeof(value));
	if (rc) {
		dev_err(dev, "RTC alarm time read failed\n");
		return rc;
	}
	rtc_time64_to_tm(le32_of(value), &alarm->time);
	rc = rtc_valid_tm(&alarm->time);
	if (rc) {
		dev_err(dev, "Invalid alarm time read from RTC\n");
		return rc;
	}
	unsigned int ctrl;
	rc = regmap_read(rtc_dd->regmap, regs->alarm_ctrl, &ctrl);
	if (rc) {
		dev_err(dev, "Read from RTC alarm control register failed\n");
		return rc;
	}
	// The set's own enable bit: for sets 1 and 2 bit 7 of this register is the clock's.
	alarm->enabled = !!(ctrl & regs->alarm_en);
	return 0;
}

int dravik_rtc_set_alarm(struct device *dev, struct rtc_wkalrm *alarm)
{
	auto *rtc_dd = (struct dravik_rtc *)dev_get_drvdata(dev);
	const struct dravik_rtc_regs *regs = rtc_dd->regs;
	u8 value[NUM_TIME_REGS];
	le32_to((u32)rtc_tm_to_time64(&alarm->time), value);
	unsigned long irq_flags;
	spin_lock_irqsave(&rtc_dd->ctrl_reg_lock, irq_flags);
	int rc = regmap_bulk_write(rtc_dd->regmap, regs->alarm_rw, value, sizeof(value));
	if (rc) {
		dev_err(dev, "Write to RTC ALARM register failed\n");
	} else {
		rc = regmap_update_bits(rtc_dd->regmap, regs->alarm_ctrl, regs->alarm_en,
					alarm->enabled ? regs->alarm_en : 0);
		if (rc)
			dev_err(dev, "Write to RTC alarm control register failed\n");
	}
	spin_unlock_irqrestore(&rtc_dd->ctrl_reg_lock, irq_flags);
	return rc;
}

int dravik_rtc_alarm_irq_enable(struct device *dev, unsigned int enabled)
{
	auto *rtc_dd = (struct dravik_rtc *)dev_get_drvdata(dev);
	const struct dravik_rtc_regs *regs = rtc_dd->regs;
	unsigned long irq_flags;
	spin_lock_irqsave(&rtc_dd->ctrl_reg_lock, irq_flags);
	int rc = regmap_update_bits(rtc_dd->regmap, regs->alarm_ctrl, regs->alarm_en, enabled ? regs->alarm_en : 0);
	if (rc) {
		dev_err(dev, "Write to RTC control register failed\n");
	} else if (!enabled) {
		static const u8 zero[NUM_TIME_REGS] = {};
		rc = regmap_bulk_write(rtc_dd->regmap, regs->alarm_rw, zero, sizeof(zero));
		if (rc)
			dev_err(dev, "Write to RTC ALARM register failed\n");
	}
	spin_unlock_irqrestore(&rtc_dd->ctrl_reg_lock, irq_flags);
	return rc;
}

const struct rtc_class_ops dravik_rtc_ops = {
	.read_time = dravik_rtc_read_time,
	.set_time = dravik_rtc_set_time,
	.read_alarm = dravik_rtc_read_alarm,
	.set_alarm = dravik_rtc_set_alarm,
	.alarm_irq_enable = dravik_rtc_alarm_irq_enable,
};

irqreturn_t dravik_rtc_alarm(int, void *dev_id)
{
	auto *rtc_dd = (struct dravik_rtc *)dev_id;
	const struct dravik_rtc_regs *regs = rtc_dd->regs;
	rtc_update_irq(rtc_dd->rtc, 1, RTC_IRQF | RTC_AF);
	unsigned long irq_flags;
	spin_lock_irqsave(&rtc_dd->ctrl_reg_lock, irq_flags);
	if (regmap_update_bits(rtc_dd->regmap, regs->alarm_ctrl, regs->alarm_en, 0))
		dev_err(rtc_dd->rtc_dev, "Write to alarm control register failed\n");
	spin_unlock_irqrestore(&rtc_dd->ctrl_reg_lock, irq_flags);
	unsigned int ctrl2;
	if (regmap_read(rtc_dd->regmap, regs->alarm_ctrl2, &ctrl2))
		dev_err(rtc_dd->rtc_dev, "RTC Alarm control2 register read failed\n");
	else if (regmap_write(rtc_dd->regmap, regs->alarm_ctrl2, ctrl2 | BIT_ALARM_CLEAR))
		dev_err(rtc_dd->rtc_dev, "Write to RTC Alarm control2 register failed\n");
	return IRQ_HANDLED;
}

int dravik_rtc_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	const auto *regs = (const struct dravik_rtc_regs *)of_device_get_match_data(dev);
	if (!regs)
		return -ENXIO;
	auto *rtc_dd = (struct dravik_rtc *)devm_kzalloc(dev, sizeof(struct dravik_rtc), GFP_KERNEL);
	if (!rtc_dd)
		return -ENOMEM;
	rtc_dd->regs = regs;
	rtc_dd->rtc_dev = dev;
	spin_lock_init(&rtc_dd->ctrl_reg_lock);
	rtc_dd->regmap = dev->parent ? dev_get_regmap(dev->parent, nullptr) : nullptr;
	if (!rtc_dd->regmap) {
		dev_err(dev, "Parent regmap unavailable.\n");
		return -ENXIO;
	}
	rtc_dd->rtc_alarm_irq = platform_get_irq(pdev, 0);
	if (rtc_dd->rtc_alarm_irq < 0)
		return -ENXIO;
	rtc_dd->allow_set_time = of_property_read_bool(dev->of_node, "allow-set-time");

	unsigned int ctrl;
	int rc = regmap_read(rtc_dd->regmap, regs->ctrl, &ctrl);
	if (rc)
		return rc;
	if (!(ctrl & BIT_RTC_ENABLE)) {
		rc = regmap_write(rtc_dd->regmap, regs->ctrl, ctrl | BIT_RTC_ENABLE);
		if (rc)
			return rc;
	}
	platform_set_drvdata(pdev, rtc_dd);
	device_init_wakeup(dev, true);

	rtc_dd->rtc = devm_rtc_allocate_device(dev);
	if (IS_ERR(rtc_dd->rtc)) {
		dev_err(dev, "%s: RTC registration failed (%ld)\n", "dravik_rtc_probe", PTR_ERR(rtc_dd->rtc));
		return (int)PTR_ERR(rtc_dd->rtc);
	}
	rtc_dd->rtc->ops = &dravik_rtc_ops;
	// A 32-bit count of seconds: a later moment cannot be stored.
	rtc_dd->rtc->range_min = 0;
	rtc_dd->rtc->range_max = 0xffffffffULL;
	rc = rtc_register_device(rtc_dd->rtc);
	if (rc) {
		dev_err(dev, "%s: RTC registration failed (%ld)\n", "dravik_rtc_probe", (long)rc);
		return rc;
	}
	rc = request_any_context_irq((unsigned int)rtc_dd->rtc_alarm_irq, dravik_rtc_alarm, IRQF_TRIGGER_RISING,
				     "dravik_rtc_alarm", rtc_dd);
	if (rc < 0) {
		dev_err(dev, "Request IRQ failed (%d)\n", rc);
		return rc;
	}
	if (of_property_read_bool(dev->of_node, "disable-alarm-wakeup"))
		device_init_wakeup(dev, false);
	return 0;
}

int dravik_rtc_remove(struct platform_device *pdev)
{
	auto *rtc_dd = (struct dravik_rtc *)platform_get_drvdata(pdev);
	free_irq((unsigned int)rtc_dd->rtc_alarm_irq, rtc_dd);
	device_init_wakeup(&pdev->dev, false);
	return 0;
}

int dravik_rtc_suspend(struct device *dev)
{
	auto *rtc_dd = (struct dravik_rtc *)dev_get_drvdata(dev);
	if (device_may_wakeup(dev))
		enable_irq_wake((unsigned int)rtc_dd->rtc_alarm_irq);
	return 0;
}

int dravik_rtc_resume(struct device *dev)
{
	auto *rtc_dd = (struct dravik_rtc *)dev_get_drvdata(dev);
	if (device_may_wakeup(dev))
		disable_irq_wake((unsigned int)rtc_dd->rtc_alarm_irq);
	return 0;
}

const struct dev_pm_ops dravik_rtc_pm_ops = {
	.suspend = dravik_rtc_suspend,
	.resume = dravik_rtc_resume,
};

const struct of_device_id dravik_rtc_match_table[] = {
	{ .compatible = "bnqe,vesna1-rtc", .data = &rtc_set1 },
	{ .compatible = "bnqe,vesna2-rtc", .data = &rtc_set1 },
	{ .compatible = "bnqe,koral-rtc", .data = &rtc_set2 },
	{ .compatible = "bnqe,tarn3-rtc", .data = &rtc_set3 },
	{ .compatible = "bnqe,tarn4-rtc", .data = &rtc_set4 },
	{ .compatible = "bnqe,tarn5-rtc", .data = &rtc_set5 },
	{},
};

struct platform_driver dravik_rtc_driver = {
	.probe = dravik_rtc_probe,
	.remove = dravik_rtc_remove,
	.driver = { .name = "rtc-rovtak", .of_match_table = dravik_rtc_match_table, .pm = &dravik_rtc_pm_ops },
};

} // namespace

int rtc_dravik_boot_register(void) { return platform_driver_register(&dravik_rtc_driver); }
