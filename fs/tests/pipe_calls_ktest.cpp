// Pipes and splicing from real user programs of both ABIs (usr/pipe_calls.c): the calls'
// numbers in both tables, the user copies of descriptors and offsets, and SIGPIPE left
// pending for a program that blocks it.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "exec_program.h"
#include "../../usr/pipe_calls_slots.h"

// Runs two embedded builds of one user program, one for each ABI, and checks the answers it leaves
// in numbered slots. Each case hands its image to run_program, which runs it through exec_program,
// collects the results in the shared `last` and holds them against one table of wanted values.
// Each run reuses `last`, so slots mean something only after run_image has returned.
KTEST_INCBIN(pipe_calls_a64, OMBRI_USR_DIR "/pipe_calls.a64.exec");
KTEST_INCBIN(pipe_calls_a32, OMBRI_USR_DIR "/pipe_calls.a32.exec");

namespace {

exec_program::results last;

s64 slot(unsigned i) { return last.slot(i); }

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/pipe_calls.a32" : "/pipe_calls.a64", start, end);
	KTEST_EXPECT(t, status != -1);
	KTEST_EXPECT_EQ(t, slot(PC_SETUP), 0);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, slot(PC_DONE), 0x600d);

	// One table serves both ABIs, so a call must answer alike in each. Errors are kept as negative
	// errno values, hence the signed 64-bit field.
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{PC_PIPE, 0},
		{PC_PIPE_RD, 1},
		{PC_PIPE_WR, 1},
		{PC_PIPE_BADFLAGS, -EINVAL},
		{PC_MERGE, 200},
		{PC_CAPACITY, 65536},
		{PC_FULL, -EAGAIN},
		{PC_PACKET, 100},
		{PC_EOF, 0},
		{PC_EPIPE, -EPIPE},
		{PC_SIGPIPE, 1},
		{PC_SPLICE_SELF, -EINVAL},
		{PC_SPLICE_OFF, -ESPIPE},
		{PC_TO_PIPE, 10000},
		{PC_TO_PIPE_OFF, 10100},
		{PC_FROM_PIPE, 10000},
		{PC_ROUND_TRIP, 0},
		{PC_TEE, 60},
		{PC_TEE_LEFT, 100},
		{PC_SENDFILE, 5000},
		{PC_SENDFILE_POS, 15000},
		{PC_COPY_RANGE, 5000},
		{PC_COPY_CHECK, 0},
		{PC_VMSPLICE, 300},
		{PC_VMSPLICE_READ, 0},
	};
	// The message names the ABI and the slot, since the line number is the same for every row.
	for (const auto &a : answers)
		if (slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)slot(a.slot), (long long)a.want);
}

void program_64(struct ktest *t) { run_program(t, pipe_calls_a64, pipe_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, pipe_calls_a32, pipe_calls_a32_end, true);
}

const struct ktest_case pipe_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(pipe_calls, pipe_calls_cases);
