// Writing the synchronised system time to rtc0. The chip takes a new second `set_offset_nsec`
// after a write, so the write is made that long before the second it names.
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/jiffies.h>
#include <ombri/rtc.h>
#include <ombri/time64.h>

namespace {

// How far from the wanted phase a call may come: five ticks either way.
bool rtc_tv_nsec_ok(long set_offset_nsec, struct timespec64 *to_set, const struct timespec64 *now)
{
	const long fuzz = (long)TICK_NSEC * 5;
	struct timespec64 delay = {0, set_offset_nsec};
	*to_set = timespec64_add(*now, delay);
	if (to_set->tv_nsec < fuzz) {
		to_set->tv_nsec = 0;
		return true;
	}
	if (to_set->tv_nsec > (long)NSEC_PER_SEC - fuzz) {
		to_set->tv_sec++;
		to_set->tv_nsec = 0;
		return true;
	}
	return false;
}

} // namespace

int rtc_set_ntp_time(struct timespec64 now, unsigned long *target_nsec)
{
	struct rtc_device *rtc = rtc_class_open("rtc0");
	if (!rtc)
		return -ENODEV;
	int err = -ENODEV;
	if (rtc->ops && rtc->ops->set_time) {
		// The phase of the system second at which a write lands on a second's edge.
		struct timespec64 to_set;
		set_normalized_timespec64(&to_set, 0, -rtc->set_offset_nsec);
		*target_nsec = (unsigned long)to_set.tv_nsec;
		if (!rtc_tv_nsec_ok(rtc->set_offset_nsec, &to_set, &now)) {
			err = -EPROTO;
		} else {
			struct rtc_time tm;
			rtc_time64_to_tm(to_set.tv_sec, &tm);
			err = rtc_set_time(rtc, &tm);
		}
	}
	rtc_class_close(rtc);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_set_ntp_time);
