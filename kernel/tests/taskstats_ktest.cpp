// Task statistics from a real user program of both ABIs (usr/tstats_client.c): the family
// resolved through the controller, PID and TGID records about itself, a listener on CPUs
// 0-3 that hears its child's exit and a two-thread child's (the last thread's message carries
// the group record, which holds the thread that left first), the task counts of a legacy
// control-group directory, a snapshot of itself, a dump of every user process and
// the system's memory record.
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include <asm/cpufeature.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/tstats_client_slots.h"

KTEST_INCBIN(tstats_client_a64, OMBRI_USR_DIR "/tstats_client.a64.exec");
KTEST_INCBIN(tstats_client_a32, OMBRI_USR_DIR "/tstats_client.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/tstats_client.a32" : "/tstats_client.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(TC_DONE), 0x600d);
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{TC_PID_LEN, 16 + 4 + 360},
		{TC_PID_VERSION, 9},
		{TC_PID_SELF, 1},
		{TC_PID_COMM, 1},
		{TC_TGID_VERSION, 9},
		{TC_TGID_IDENT, 0},
		{TC_REGISTER, 0},
		{TC_EXIT_SEEN, 1},
		{TC_EXIT_CODE, 7 << 8},
		{TC_EXIT_COMM, 1},
		{TC_EXIT_PPID, 1},
		{TC_DEREGISTER, 0},
		{TC_DUMP_SELF, 1},
		{TC_DUMP_DONE, 1},
		{TC_SNAP_VERSION, 2},
		{TC_SNAP_SELF, 1},
		{TC_SYS_VERSION, 1},
		{TC_SYS_LEN, 296},
		{TC_ERRORS, 0},
		{TC_THREAD_LEN, 16 + 4 + 360},
		{TC_GROUP_LEN, 16 + 4 + 720},
		{TC_GROUP_VERSION, 9},
		{TC_GROUP_TGID, 1},
		{TC_GROUP_SUM, 1},
		{TC_CG_MOUNT, 0},
		{TC_CG_LEN, 40},
		{TC_CG_CLOSED, -EBADF},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
	KTEST_EXPECT(t, last.slot(TC_FAMILY) >= 16);
	KTEST_EXPECT_EQ(t, last.slot(TC_PID_PPID), last.slot(TC_MY_PPID));
	KTEST_EXPECT(t, last.slot(TC_DUMP_COUNT) >= 1);
	KTEST_EXPECT(t, last.slot(TC_SYS_MEMTOTAL) > 0);
	// Every task is in the hierarchy's root, this program among them.
	KTEST_EXPECT(t, last.slot(TC_CG_TASKS) > 1);
}

void program_64(struct ktest *t) { run_program(t, tstats_client_a64, tstats_client_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, tstats_client_a32, tstats_client_a32_end, true);
}

const struct ktest_case taskstats_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(taskstats, taskstats_cases);
