// The RTC device from user space, both ABIs: usr/rtc_calls.c, built as a 64-bit and as a
// 32-bit program, makes /dev/rtc0's node from the class device, sets and reads the clock,
// waits for an alarm, update and periodic events, uses the rate commands of its width, tries
// bad records and an alarm timer; this suite runs each build as a process and judges it.
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/rtc_calls_slots.h"

KTEST_INCBIN(rtc_calls_a64, OMBRI_USR_DIR "/rtc_calls.a64.exec");
KTEST_INCBIN(rtc_calls_a32, OMBRI_USR_DIR "/rtc_calls.a32.exec");

namespace {

exec_program::results last;

s64 slot(unsigned i) { return last.slot(i); }

constexpr s64 RTC_BASE_2030 = 1893456000;
constexpr s64 SET_2031 = 1939291200; // 2031-06-15 12:00:00

void run_and_judge(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	const char *abi = aarch32 ? "32-bit" : "64-bit";
	int status = exec_program::run_image(&last, aarch32 ? "/rtc_calls.a32" : "/rtc_calls.a64", start,
					     start + (end - start));
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, slot(R_DONE), 0x600d);
	// The wall clock came from the RTC, whose start the runner fixed (the 64-bit program
	// runs first, before anything set the RTC; the 32-bit one after the 64-bit one's year).
	if (!aarch32)
		KTEST_EXPECT(t, slot(R_REALTIME_SEC) >= RTC_BASE_2030 && slot(R_REALTIME_SEC) < RTC_BASE_2030 + 60);
	KTEST_EXPECT_EQ(t, slot(R_NODE), 0);
	KTEST_EXPECT_EQ(t, slot(R_OPEN), 0);
	KTEST_EXPECT_EQ(t, slot(R_SET_TIME), 0);
	KTEST_EXPECT_EQ(t, slot(R_RD_TIME), 0);
	KTEST_EXPECT(t, slot(R_RD_FIELDS + 0) <= 1);
	KTEST_EXPECT_EQ(t, slot(R_RD_FIELDS + 1), 0);
	KTEST_EXPECT_EQ(t, slot(R_RD_FIELDS + 2), 12);
	KTEST_EXPECT_EQ(t, slot(R_RD_FIELDS + 3), 15);
	KTEST_EXPECT_EQ(t, slot(R_RD_FIELDS + 4), 5);
	KTEST_EXPECT_EQ(t, slot(R_RD_FIELDS + 5), 131);
	KTEST_EXPECT(t, slot(R_SINCE_EPOCH) == SET_2031 || slot(R_SINCE_EPOCH) == SET_2031 + 1);
	KTEST_EXPECT_EQ(t, slot(R_WKALM_SET), 0);
	KTEST_EXPECT_EQ(t, slot(R_ALARM_IRQ_YES), 1);
	KTEST_EXPECT_EQ(t, slot(R_ALARM_WORD), 0x1A0);
	KTEST_EXPECT(t, slot(R_ALARM_MS) >= 1000 && slot(R_ALARM_MS) <= 3000);
	KTEST_EXPECT_EQ(t, slot(R_UIE_ON), 0);
	// Each read hands over the update events since the last one. The emulated PL031 raises
	// its alarm a whole number of seconds after it is set rather than at the counter's
	// step, so the event for a step can arrive up to a second late and share a read with
	// the next one; what must hold is that no event is counted for a second that has not
	// begun and that at most one step is still owed.
	s64 counted = 0;
	for (int i = 0; i < 3; i++) {
		s64 word = slot(R_UIE_WORDS + i);
		KTEST_EXPECT_EQ(t, word & 0xff, 0x90);
		KTEST_EXPECT(t, (word >> 8) >= 1);
		counted += word >> 8;
		s64 steps = slot(R_UIE_RTC + 1 + i) - slot(R_UIE_RTC);
		KTEST_EXPECT(t, counted <= steps);
		KTEST_EXPECT(t, counted >= steps - 1);
	}
	// One second of RTC time apart (the first at the next whole second).
	for (int i = 1; i < 3; i++) {
		s64 gap = slot(R_UIE_MS + i) - slot(R_UIE_MS + i - 1);
		KTEST_EXPECT(t, gap >= 800 && gap <= 1200);
	}
	KTEST_EXPECT_EQ(t, slot(R_PIE_SET), 0);
	KTEST_EXPECT_EQ(t, slot(R_PIE_ON), 0);
	KTEST_EXPECT(t, slot(R_PIE_EVENTS) >= 62 && slot(R_PIE_EVENTS) <= 66);
	KTEST_EXPECT_EQ(t, slot(R_IRQP_SET), 0);
	KTEST_EXPECT_EQ(t, slot(R_IRQP_READ_RET), 0);
	KTEST_EXPECT_EQ(t, slot(R_IRQP_READ), 32);
	// A 32-bit program's word is 4 bytes: the next 4 stay as they were; a 64-bit long
	// fills both halves (the high one 0).
	KTEST_EXPECT_EQ(t, slot(R_IRQP_READ_HIGH), aarch32 ? 0x5a5a5a5a : 0);
	// Records in the order second 60, minute -1, hour 24, mday 0, mday 32, 31 April,
	// month 12, year 69, a year past INT_MAX - 1900. RTC_ALM_SET takes the time of day
	// only and fills the date from now, so its date fields cannot be out of range.
	for (int i = 0; i < RTC_BAD_RECORDS; i++) {
		KTEST_EXPECT_EQ(t, slot(R_BAD_SET + i), -EINVAL);
		KTEST_EXPECT_EQ(t, slot(R_BAD_SET + RTC_BAD_RECORDS + i), i < 3 ? -EINVAL : 0);
		KTEST_EXPECT_EQ(t, slot(R_BAD_SET + 2 * RTC_BAD_RECORDS + i), -EINVAL);
	}
	KTEST_EXPECT_EQ(t, slot(R_BAD_UNCHANGED), 1);
	KTEST_EXPECT_EQ(t, slot(R_GETRES_ALARM), 0);
	KTEST_EXPECT_EQ(t, slot(R_ALARM_TIMER_CREATE), 0);
	KTEST_EXPECT_EQ(t, slot(R_ALARM_TIMER_SIG), 14);
	KTEST_EXPECT(t, slot(R_ALARM_TIMER_MS) >= 1000 && slot(R_ALARM_TIMER_MS) <= 2000);
	printk("ktest: %s program: alarm after %lld ms, %lld periodic events, update events at %lld %lld %lld ms\n",
	       abi, (long long)slot(R_ALARM_MS), (long long)slot(R_PIE_EVENTS), (long long)slot(R_UIE_MS),
	       (long long)slot(R_UIE_MS + 1), (long long)slot(R_UIE_MS + 2));
}

void native_program(struct ktest *t) { run_and_judge(t, rtc_calls_a64, rtc_calls_a64_end, false); }
void compat_program(struct ktest *t) { run_and_judge(t, rtc_calls_a32, rtc_calls_a32_end, true); }

const struct ktest_case rtc_calls_cases[] = {
	KTEST_CASE(native_program),
	KTEST_CASE(compat_program),
	{},
};

} // namespace

KTEST_SUITE(rtc_calls, rtc_calls_cases);
