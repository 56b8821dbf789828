// Proc from a real user program of both ABIs (usr/proc_calls.c): its own directory through
// /proc/self, its status and maps, a sysctl value read and refused, and what an
// unprivileged user may not open or change.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../tests/exec_program.h"
#include "../../../usr/proc_calls_slots.h"

KTEST_INCBIN(proc_calls_a64, OMBRI_USR_DIR "/proc_calls.a64.exec");
KTEST_INCBIN(proc_calls_a32, OMBRI_USR_DIR "/proc_calls.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/proc_calls.a32" : "/proc_calls.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(PR_DONE), 0x600d);

	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{PR_MOUNT, 0},	      {PR_SELF, 1},	  {PR_STATUS_PID, 1},	 {PR_STATUS_PPID, 1},
		{PR_STATUS_VM, 1},    {PR_MAPS_EXE, 1},	  {PR_MAPS_STACK, 1},	 {PR_PID_MAX, 1},
		{PR_PID_MAX_300, -EINVAL}, {PR_SETUID, 0}, {PR_OPEN_SYSCTL, -EACCES}, {PR_BOOST_OTHER, -EPERM},
		{PR_SYSCALL, 1},      {PR_MOUNTS, 1},	  {PR_WCHAN, 1},	 {PR_STACK, 1},
		{PR_STACK_UNPRIV, -EACCES},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
}

void program_64(struct ktest *t) { run_program(t, proc_calls_a64, proc_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, proc_calls_a32, proc_calls_a32_end, true);
}

const struct ktest_case proc_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(proc_calls, proc_calls_cases);
