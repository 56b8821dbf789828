// /proc/driver/rtc: rtc0's time, alarm and interrupt state in the classic text form.
#include <ombri/proc_fs.h>
#include <ombri/rtc.h>
#include <ombri/seq_file.h>
#include <ombri/string.h>

#include "rtc_core.h"

namespace {

int rtc_proc_show(struct seq_file *seq, void *offset)
{
	(void)offset;
	struct rtc_device *rtc = static_cast<struct rtc_device *>(seq->private_);
	const struct rtc_class_ops *ops = rtc->ops;
	struct rtc_wkalrm alrm;
	struct rtc_time tm;
	if (rtc_read_time(rtc, &tm) == 0)
		seq_printf(seq, "rtc_time\t: %ptRt\nrtc_date\t: %ptRd\n", &tm, &tm);
	if (rtc_read_alarm(rtc, &alrm) == 0) {
		seq_printf(seq, "alrm_time\t: %ptRt\n", &alrm.time);
		seq_printf(seq, "alrm_date\t: %ptRd\n", &alrm.time);
		seq_printf(seq, "alarm_IRQ\t: %s\n", alrm.enabled ? "yes" : "no");
		seq_printf(seq, "alrm_pending\t: %s\n", alrm.pending ? "yes" : "no");
		seq_printf(seq, "update IRQ enabled\t: %s\n", rtc->uie_rtctimer.enabled ? "yes" : "no");
		seq_printf(seq, "periodic IRQ enabled\t: %s\n", rtc->pie_enabled ? "yes" : "no");
		seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
		seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
	}
	seq_printf(seq, "24hr\t\t: yes\n");
	if (ops && ops->proc)
		ops->proc(rtc->dev.parent, seq);
	return 0;
}

bool is_rtc_hctosys(struct rtc_device *rtc) { return !strcmp(dev_name(&rtc->dev), "rtc0"); }

} // namespace

void rtc_proc_add_device(struct rtc_device *rtc)
{
	if (is_rtc_hctosys(rtc))
		proc_create_single_data("driver/rtc", 0, nullptr, rtc_proc_show, rtc);
}

void rtc_proc_del_device(struct rtc_device *rtc)
{
	if (is_rtc_hctosys(rtc))
		remove_proc_entry("driver/rtc", nullptr);
}
