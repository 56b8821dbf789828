// The I/O priority calls from a real user program of both ABIs (usr/ioprio_calls.c):
// the classes and levels they accept, a process group's best priority, a user's tasks,
// and what an unprivileged caller may change.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/ioprio_calls_slots.h"

KTEST_INCBIN(ioprio_calls_a64, OMBRI_USR_DIR "/ioprio_calls.a64.exec");
KTEST_INCBIN(ioprio_calls_a32, OMBRI_USR_DIR "/ioprio_calls.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/ioprio_calls.a32" : "/ioprio_calls.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(IP_DONE), 0x600d);
	const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{IP_FORKS, 0},
		{IP_SETPGID, 0},
		{IP_GET_NEVER, 4},
		{IP_BE8, -EINVAL},
		{IP_BE7, 0},
		{IP_NONE1, -EINVAL},
		{IP_NEGATIVE, -EINVAL},
		{IP_WHICH0, -EINVAL},
		{IP_WHICH4, -EINVAL},
		{IP_NO_PID, -ESRCH},
		{IP_GET_NO_PID, -ESRCH},
		{IP_GET_WHICH0, -EINVAL},
		{IP_RT8_ROOT, -EINVAL},
		{IP_RT7_ROOT, 0},
		{IP_IDLE5, 0},
		{IP_GET_IDLE, 0x6005},
		{IP_SET_CHILD, 0},
		{IP_GET_PGRP, 0x4002},
		{IP_SET_CHILD6, 0},
		{IP_GET_PGRP2, 0x4004},
		{IP_GET_PGRP_NONE, -ESRCH},
		{IP_SET_USER0, 0},
		{IP_GET_CHILD, 0x4003},
		{IP_GET_SELF, 0x4003},
		{IP_GET_ROOT_MEMBER, 0x4006},
		{IP_SET_NO_USER, -ESRCH},
		{IP_GET_NO_USER, -ESRCH},
		{IP_SETUID, 0},
		{IP_USER_RT, -EPERM},
		{IP_USER_OWN, 0},
		{IP_USER_SHARED, -EPERM},
		{IP_GET_SHARED, 0x4001}, // the shared context took the caller's own BE 1
		{IP_CHILDREN, 0},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
}

void program_64(struct ktest *t) { run_program(t, ioprio_calls_a64, ioprio_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, ioprio_calls_a32, ioprio_calls_a32_end, true);
}

const struct ktest_case ioprio_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(ioprio_calls, ioprio_calls_cases);
