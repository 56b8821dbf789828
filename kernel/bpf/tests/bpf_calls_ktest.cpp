// The bpf call from a real user program of both ABIs (usr/bpf_calls.c), through each
// table's slot: array and per-CPU array elements, the key walk, freezing, the map's fdinfo
// lines and the record's size rules.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/bpf_calls_slots.h"

KTEST_INCBIN(bpf_calls_a64, OMBRI_USR_DIR "/bpf_calls.a64.exec");
KTEST_INCBIN(bpf_calls_a32, OMBRI_USR_DIR "/bpf_calls.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/bpf_calls.a32" : "/bpf_calls.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(BC_DONE), 0x600d);
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{BC_ARRAY_FD, 1},   {BC_UPDATE, 0},	 {BC_LOOKUP, 0},	{BC_LOOKUP_SAME, 1},
		{BC_NEXT_FIRST, 0}, {BC_NEXT_LAST, -ENOENT}, {BC_FREEZE, 0},	{BC_FROZEN_UPDATE, -EPERM},
		{BC_FDINFO, 1},	    {BC_PERCPU_FD, 1},	 {BC_PERCPU_UPDATE, 0}, {BC_PERCPU_SAME, 1},
		{BC_TAIL_SET, -E2BIG}, {BC_TAIL_ZERO, 1}, {BC_BAD_CMD, -EINVAL},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
}

void program_64(struct ktest *t) { run_program(t, bpf_calls_a64, bpf_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, bpf_calls_a32, bpf_calls_a32_end, true);
}

const struct ktest_case bpf_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(bpf_calls, bpf_calls_cases);
