/* What the pieces of the RTC core share: the character device's numbers and set-up, the
 * class device's attribute groups and the proc file of rtc0. */
#ifndef DRIVERS_RTC_RTC_CORE_H
#define DRIVERS_RTC_RTC_CORE_H

#include <ombri/rtc.h>

/* /dev/rtcN for the first 16 devices. */
#define RTC_DEV_MAX 16

__BEGIN_DECLS
/* The first number of the "rtc" region; 0 when it could not be reserved. */
extern dev_t rtc_devt;
void rtc_dev_prepare(struct rtc_device *rtc);
const struct attribute_group **rtc_get_dev_attribute_groups(void);
void rtc_proc_add_device(struct rtc_device *rtc);
void rtc_proc_del_device(struct rtc_device *rtc);
/* The class's sleep operations, as start-up installs them. */
extern const struct dev_pm_ops rtc_class_dev_pm_ops;
/* The drivers' registrations, made at start-up in this order. */
int rtc_pl030_boot_register(void);
int rtc_pl031_boot_register(void);
int rtc_dravik_boot_register(void);
__END_DECLS

#endif
