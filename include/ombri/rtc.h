/* Real-time clocks: the battery-backed clock chips as uniform devices of the class "rtc".
 * A driver hands the core an operation table; the core gives the device its id and name, the
 * node /dev/rtcN, its sysfs and proc files, and one queue of timers in RTC time that share the
 * one hardware alarm (user alarms, the once-a-second update timer, the alarm-timer binding). */
#ifndef OMBRI_RTC_H
#define OMBRI_RTC_H

#include <ombri/types.h>
#include <ombri/cdev.h>
#include <ombri/device.h>
#include <ombri/hrtimer.h>
#include <ombri/ktime.h>
#include <ombri/mutex.h>
#include <ombri/spinlock.h>
#include <ombri/time64.h>
#include <ombri/timerqueue.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/rtc.h>

struct seq_file;
struct fasync_struct;
struct module;
struct attribute_group;

/* Range limits a driver declares, seconds since 1970. */
#define RTC_TIMESTAMP_BEGIN_0000 -62167219200LL
#define RTC_TIMESTAMP_BEGIN_1900 -2208988800LL
#define RTC_TIMESTAMP_BEGIN_2000 946684800LL
#define RTC_TIMESTAMP_END_2063 2966371199LL
#define RTC_TIMESTAMP_END_2099 4102444799LL
#define RTC_TIMESTAMP_END_9999 253402300799LL

/* Every slot takes the parent device, the driver's own. */
struct rtc_class_ops {
	int (*ioctl)(struct device *, unsigned int, unsigned long);
	int (*read_time)(struct device *, struct rtc_time *);
	int (*set_time)(struct device *, struct rtc_time *);
	int (*read_alarm)(struct device *, struct rtc_wkalrm *);
	int (*set_alarm)(struct device *, struct rtc_wkalrm *);
	int (*proc)(struct device *, struct seq_file *);
	int (*alarm_irq_enable)(struct device *, unsigned int enabled);
	int (*read_offset)(struct device *, long *offset);
	int (*set_offset)(struct device *, long offset);
};

struct rtc_device;

/* A timer in RTC time: `node` is its place in the device's queue. */
struct rtc_timer {
	struct timerqueue_node node;
	ktime_t period; /* 0: one-shot */
	void (*func)(struct rtc_device *rtc);
	struct rtc_device *rtc;
	int enabled;
};

/* Bits of `flags`. */
#define RTC_DEV_BUSY 0 /* /dev/rtcN is open */

struct rtc_device {
	struct device dev;
	struct module *owner;
	int id;
	const struct rtc_class_ops *ops;
	struct mutex ops_lock;
	struct cdev char_dev;
	unsigned long flags;
	unsigned long irq_data; /* events pending for readers */
	spinlock_t irq_lock;
	wait_queue_head_t irq_queue;
	struct fasync_struct *async_queue;
	int irq_freq;
	int max_user_freq;
	struct timerqueue_head timerqueue;
	struct rtc_timer aie_timer;
	struct rtc_timer uie_rtctimer;
	struct hrtimer pie_timer;
	int pie_enabled;
	struct work_struct irqwork;
	int uie_unsupported;
	long set_offset_nsec;
	bool registered;
	bool nvram_old_abi;
	void *nvram;
	time64_t range_min;
	timeu64_t range_max;
	time64_t start_secs;
	time64_t offset_secs;
	bool set_start_time;
};

#define to_rtc_device(d) container_of((d), struct rtc_device, dev)

__BEGIN_DECLS
/* The class "rtc", made at start-up (an error pointer when that failed). */
extern struct class_ *rtc_class;

/* The time library. */
int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
int rtc_valid_tm(struct rtc_time *tm);
time64_t rtc_tm_to_time64(struct rtc_time *tm);
void rtc_time64_to_tm(time64_t time, struct rtc_time *tm);
ktime_t rtc_tm_to_ktime(struct rtc_time tm);
struct rtc_time rtc_ktime_to_tm(ktime_t kt);

/* The class. */
struct rtc_device *devm_rtc_allocate_device(struct device *dev);
int __rtc_register_device(struct module *owner, struct rtc_device *rtc);
#define rtc_register_device(rtc) __rtc_register_device(nullptr, rtc)
struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name, const struct rtc_class_ops *ops,
					    struct module *owner);
struct rtc_device *rtc_class_open(const char *name);
void rtc_class_close(struct rtc_device *rtc);
int rtc_add_groups(struct rtc_device *rtc, const struct attribute_group **grps);
int rtc_add_group(struct rtc_device *rtc, const struct attribute_group *grp);
int rtc_class_boot_init(void);
/* The RTC's memory as the NVMEM provider "nvram" of its parent device. */
struct nvmem_config;
int rtc_nvmem_register(struct rtc_device *rtc, struct nvmem_config *nvmem_config);
void rtc_dev_region_init(void);

/* The interface. */
int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_irq_set_state(struct rtc_device *rtc, int enabled);
int rtc_irq_set_freq(struct rtc_device *rtc, int freq);
void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events);
int rtc_read_offset(struct rtc_device *rtc, long *offset);
int rtc_set_offset(struct rtc_device *rtc, long offset);
void rtc_timer_init(struct rtc_timer *timer, void (*f)(struct rtc_device *r), struct rtc_device *rtc);
int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period);
void rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer);
void rtc_timer_do_work(struct work_struct *work);
enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer);
void rtc_aie_update_irq(struct rtc_device *rtc);
void rtc_uie_update_irq(struct rtc_device *rtc);
/* Writes the system time to rtc0 when the moment is right: 0 done, -ENODEV without rtc0,
 * -EPROTO when called too far from the wanted phase (retry at *target_nsec), else an error. */
int rtc_set_ntp_time(struct timespec64 now, unsigned long *target_nsec);
/* rtc0 sets the system clock at registration. */
void rtc_hctosys(struct rtc_device *rtc);
/* Whether rtc0 set the system clock at start. */
extern int rtc_hctosys_ret;
/* The class's sleep operations: time across a suspend. */
int rtc_suspend(struct device *dev);
int rtc_resume(struct device *dev);
__END_DECLS

static inline bool is_leap_year(unsigned int year)
{
	return (!(year % 4) && (year % 100)) || !(year % 400);
}

#endif
