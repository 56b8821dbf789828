// The log and the reboot call from user space, both ABIs: usr/kmsg_calls.c run through exec.
// The syslog text the program read must hold the suite's own record exactly as the log
// renders it, at the time stamp the kmsg device gives the same record.
#include "../../../fs/tests/text_contains.h"
#include <asm/cpufeature.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/string.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/kmsg_calls_slots.h"
#include "../internal.h"

KTEST_INCBIN(kmsg_calls_a64, OMBRI_USR_DIR "/kmsg_calls.a64.exec");
KTEST_INCBIN(kmsg_calls_a32, OMBRI_USR_DIR "/kmsg_calls.a32.exec");

namespace {


#define EXPECT_OR_RETURN(t, cond) do { \
	if (!(cond)) { \
		ktest_fail(t, __FILE__, __LINE__, "expected %s", #cond); \
		return; \
	} \
} while (0)

exec_program::results last;

int run(bool aarch32, unsigned mode)
{
	return aarch32 ? exec_program::run_image(&last, "/kmsg_calls.a32", kmsg_calls_a32, kmsg_calls_a32_end, mode)
		       : exec_program::run_image(&last, "/kmsg_calls.a64", kmsg_calls_a64, kmsg_calls_a64_end, mode);
}

// The newest record whose text is `text`, in the syslog form and the kmsg device's form.
bool render_record(const char *text, char *syslog_form, size_t syslog_size, char *kmsg_form, size_t kmsg_size)
{
	bool found = false;
	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	raw_spin_lock(&log_lock);
	for (struct log_cursor c = log_oldest; c.seq != log_next.seq; log_cursor_advance(&c)) {
		const struct log_record *rec = log_record_at(c.idx);
		if (rec->text_size != strlen(text) || memcmp(log_record_text(rec), text, rec->text_size))
			continue;
		size_t n = record_format_text(rec, true, printk_time, syslog_form, syslog_size - 1);
		syslog_form[n] = '\0';
		n = record_format_ext(rec, c.seq, kmsg_form, kmsg_size - 1);
		kmsg_form[n] = '\0';
		found = true;
	}
	raw_spin_unlock(&log_lock);
	printk_safe_exit_irqrestore(flags);
	return found;
}

void syslog_calls(struct ktest *t, bool aarch32)
{
	if (aarch32 && !system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	char marker[48];
	snprintf(marker, sizeof(marker), "kmsg_calls marker %d", aarch32 ? 32 : 64);
	printk(KERN_NOTICE "%s\n", marker);
	char syslog_form[128], kmsg_form[128];
	EXPECT_OR_RETURN(t, render_record(marker, syslog_form, sizeof(syslog_form), kmsg_form, sizeof(kmsg_form)));

	int status = run(aarch32, MODE_SYSLOG);
	KTEST_EXPECT_EQ(t, status, 0);
	EXPECT_OR_RETURN(t, last.slot(K_DONE) == 1);
	KTEST_EXPECT_EQ(t, last.slot(K_SIZE_BUFFER), (s64)log_buf_len_get());
	KTEST_EXPECT(t, last.slot(K_SIZE_UNREAD) > 0);
	KTEST_EXPECT(t, last.slot(K_READ_ALL) > 0 && last.slot(K_READ_ALL) <= K_TEXT_MAX);
	KTEST_EXPECT(t, last.slot(K_READ_CLEAR) > 0);
	// Only what was logged between the two calls, which is nothing or very little.
	KTEST_EXPECT(t, last.slot(K_READ_AFTER_CLEAR) >= 0 && last.slot(K_READ_AFTER_CLEAR) < last.slot(K_READ_CLEAR));
	KTEST_EXPECT_EQ(t, last.slot(K_LEVEL_9), -EINVAL);
	KTEST_EXPECT_EQ(t, last.slot(K_BAD_ACTION), -EINVAL);
	KTEST_EXPECT_EQ(t, last.slot(K_READ_NULL), -EINVAL);
	KTEST_EXPECT_EQ(t, last.slot(K_REBOOT_BAD_MAGIC), -EINVAL);
	KTEST_EXPECT_EQ(t, last.slot(K_REBOOT_CAD_OFF), 0);
	KTEST_EXPECT_EQ(t, last.slot(K_REBOOT_BAD_CMD), -EINVAL);

	// The read text holds the marker's line exactly as rendered here.
	char text[K_TEXT_MAX + 1];
	size_t len = (size_t)clamp_t(s64, last.slot(K_READ_ALL), 0, K_TEXT_MAX);
	memcpy(text, last.bytes + K_TEXT_OFF, len);
	text[len] = '\0';
	KTEST_EXPECT(t, text_contains(text, syslog_form));
	printk("# syslog: %s# kmsg: %s", syslog_form, kmsg_form);
	// Both forms carry one priority (5: notice, facility 0) and one time stamp.
	KTEST_EXPECT(t, strncmp(syslog_form, "<5>", 3) == 0);
	KTEST_EXPECT(t, strncmp(kmsg_form, "5,", 2) == 0);
	const char *usec = strchr(kmsg_form + 2, ',');
	EXPECT_OR_RETURN(t, usec != nullptr);
	unsigned long long us = simple_strtoull(usec + 1, nullptr, 10);
	char stamp[32];
	snprintf(stamp, sizeof(stamp), "%5lu.%06lu]", (unsigned long)(us / 1000000), (unsigned long)(us % 1000000));
	KTEST_EXPECT(t, !printk_time || text_contains(syslog_form, stamp));
}

void syslog_64(struct ktest *t) { syslog_calls(t, false); }
void syslog_32(struct ktest *t) { syslog_calls(t, true); }

struct ktest_case kmsg_calls_cases[] = {
	KTEST_CASE(syslog_64),
	KTEST_CASE(syslog_32),
	{},
};

// Ends the run: the program powers the machine off, and the runner sees QEMU exit with 0.
void power_off_64(struct ktest *t)
{
	run(false, MODE_POWER_OFF);
	ktest_fail(t, __FILE__, __LINE__, "the power-off returned: status slot %lld", (long long)last.slot(K_POWER_OFF_RETURNED));
}

struct ktest_case kmsg_poweroff_cases[] = {
	KTEST_CASE(power_off_64),
	{},
};

} // namespace

KTEST_SUITE(kmsg_calls, kmsg_calls_cases);
KTEST_SUITE(kmsg_poweroff, kmsg_poweroff_cases);
