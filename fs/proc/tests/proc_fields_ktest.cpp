// What proc tells of a process's relations, from a real 64-bit program (usr/proc_fields.c):
// its tracer in "status", its terminal and foreground group in "stat", a sleeping child's
// wait channel, and the bytes a read of an uncached file made the file system fill.
#include <ombri/ktest.h>

#include "../../tests/exec_program.h"
#include "../../../usr/proc_fields_slots.h"

KTEST_INCBIN(proc_fields_a64, OMBRI_USR_DIR "/proc_fields.a64.exec");

namespace {

exec_program::results last;

void check(struct ktest *t, unsigned slot, s64 want)
{
	if (last.slot(slot) != want)
		ktest_fail(t, __FILE__, __LINE__, "slot %u is %lld, expected %lld", slot, (long long)last.slot(slot),
			   (long long)want);
}

void program_64(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, exec_program::run_image(&last, "/proc_fields.a64", proc_fields_a64, proc_fields_a64_end), 0);
	KTEST_EXPECT_EQ(t, last.slot(PF_DONE), 0x600d);
	// The tracer.
	check(t, PF_OWN_TRACER, 0);
	check(t, PF_TRACEME, 0);
	check(t, PF_CHILD_TRACER, last.slot(PF_PARENT_PID));
	KTEST_EXPECT(t, last.slot(PF_PARENT_PID) > 0);
	// The terminal: a slave of the pseudo-terminal pairs, major 136, in the new encoding
	// (major above the minor's low byte), and the session leader's own group in front.
	check(t, PF_PTY_OPEN, 0);
	check(t, PF_SETSID, last.slot(PF_TTY_CHILD));
	check(t, PF_SCTTY, 0);
	KTEST_EXPECT(t, last.slot(PF_PTN) >= 0 && last.slot(PF_PTN) < 256);
	check(t, PF_TTY_NR, 136 * 256 + last.slot(PF_PTN));
	check(t, PF_TPGID, last.slot(PF_TTY_CHILD));
	// The wait channel: told for a sleeper, not for a reader of its own file.
	check(t, PF_SLEEPER_STATE, 'S');
	check(t, PF_WCHAN_FIELD, 1);
	check(t, PF_WCHAN_THREAD, 1);
	check(t, PF_WCHAN_TEXT, 1);
	check(t, PF_OWN_WCHAN, 0);
	// Storage reads.
	check(t, PF_RB_MOUNT, 0);
	check(t, PF_RB_SIZE, 0);
	check(t, PF_RB_READ, 1048576);
	check(t, PF_RB_FIRST, 0); // ramfs reads no disk
	check(t, PF_RB_SECOND, 0);
}

const struct ktest_case proc_fields_cases[] = {
	KTEST_CASE(program_64),
	{},
};

} // namespace

KTEST_SUITE(proc_fields, proc_fields_cases);
