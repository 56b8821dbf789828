// Code run from data by user programs (usr/data_exec.c): one whose header asks for an
// executable stack runs code copied into read-write anonymous memory, into memory made
// read-only, into a read-only mapping of a memory file and onto its brk heap; the same
// program built the ordinary way dies of SIGSEGV at each of them.
#include <ombri/ktest.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/data_exec_slots.h"

KTEST_INCBIN(data_exec_a64, OMBRI_USR_DIR "/data_exec.a64.exec");
KTEST_INCBIN(data_exec_execstack_a64, OMBRI_USR_DIR "/data_exec.execstack.a64.exec");

namespace {

constexpr s64 kSigsegv = 11; // a wait status: killed by SIGSEGV, no core

struct expected {
	enum data_exec_slot slot;
	const char *what;
	s64 ordinary, execstack;
};

constexpr expected kPlaces[] = {
	{DATA_EXEC_ANON, "read-write anonymous memory", kSigsegv, 0},
	{DATA_EXEC_MPROTECT, "memory made read-only", kSigsegv, 0},
	{DATA_EXEC_FILE, "a read-only mapping of a memory file", kSigsegv, 0},
	{DATA_EXEC_BRK, "the brk heap", kSigsegv, 0},
};

void judge(struct ktest *t, const char *path, const char *start, const char *end, bool execstack)
{
	exec_program::results r;
	KTEST_EXPECT_EQ(t, exec_program::run_image(&r, path, start, end), 0);
	KTEST_EXPECT_EQ(t, r.slot(DATA_EXEC_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, r.slot(DATA_EXEC_MPROTECT_CALL), 0);
	KTEST_EXPECT_EQ(t, r.slot(DATA_EXEC_WRITE_CALL), 8);
	for (const expected &e : kPlaces) {
		s64 want = execstack ? e.execstack : e.ordinary;
		if (r.slot(e.slot) != want)
			ktest_fail(t, __FILE__, __LINE__, "%s: code in %s: wait status %lld, expected %lld", path, e.what,
				   (long long)r.slot(e.slot), (long long)want);
	}
}

void executable_stack_program_runs_code_from_its_data(struct ktest *t)
{
	judge(t, "/data_exec.execstack", data_exec_execstack_a64, data_exec_execstack_a64_end, true);
}

void ordinary_program_cannot_run_code_from_its_data(struct ktest *t)
{
	judge(t, "/data_exec", data_exec_a64, data_exec_a64_end, false);
}

const struct ktest_case cases[] = {
	KTEST_CASE(executable_stack_program_runs_code_from_its_data),
	KTEST_CASE(ordinary_program_cannot_run_code_from_its_data),
	{},
};

} // namespace

KTEST_SUITE(data_exec, cases);
