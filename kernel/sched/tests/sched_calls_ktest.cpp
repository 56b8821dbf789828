// The scheduling calls from a real user program of both ABIs (usr/sched_calls.c): policies
// with reset-on-fork and the fork of a deadline task, the attribute record's sizes, the
// affinity calls and getcpu, and what an unprivileged user is refused.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/sched_calls_slots.h"

KTEST_INCBIN(sched_calls_a64, OMBRI_USR_DIR "/sched_calls.a64.exec");
KTEST_INCBIN(sched_calls_a32, OMBRI_USR_DIR "/sched_calls.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/sched_calls.a32" : "/sched_calls.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(SC_DONE), 0x600d);
	const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{SC_SET_FIFO, 0}, {SC_GET_POLICY, 0x40000001}, {SC_CHILD_POLICY, 0}, {SC_CHILD_PRIO, 20},
		{SC_CHILD_STATUS, 0}, {SC_SET_DEADLINE, 0}, {SC_DEADLINE_FORK, -EAGAIN}, {SC_BACK_NORMAL, 0},
		{SC_GETATTR48, 0}, {SC_GETATTR48_SIZE, 48}, {SC_GETATTR100, 0}, {SC_GETATTR100_SIZE, 56},
		{SC_SETATTR_BIG, -E2BIG}, {SC_SETATTR_BIG_SIZE, 56}, {SC_GETAFF16, 8}, {SC_SETAFF3, 0},
		{SC_GETCPU, 3}, {SC_SETUID, 0}, {SC_USER_FIFO, -EPERM}, {SC_USER_DEADLINE, -EPERM},
		{SC_USER_NICE_DOWN, -EPERM}, {SC_USER_NICE_UP, 0}, {SC_USER_NICE_READ, 15},
		// The 32-bit mask is counted in 32-bit words, of which 4 bytes hold one.
		{SC_GETAFF4, aarch32 ? 4 : -EINVAL},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
}

void program_64(struct ktest *t) { run_program(t, sched_calls_a64, sched_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, sched_calls_a32, sched_calls_a32_end, true);
}

const struct ktest_case sched_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(sched_calls, sched_calls_cases);
