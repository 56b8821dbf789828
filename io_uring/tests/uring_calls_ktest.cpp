// The I/O ring from real user programs of both ABIs (usr/uring_calls.c): 256 4 KiB vector
// writes and reads in batches of 32 on tmpfs, a 1 MiB read into a registered buffer, a poll
// woken from another CPU, a timeout, and a batch the polling thread submits alone. Both
// builds answer in the same slots.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/uring_calls_slots.h"

KTEST_INCBIN(uring_calls_a64, OMBRI_USR_DIR "/uring_calls.a64.exec");
KTEST_INCBIN(uring_calls_a32, OMBRI_USR_DIR "/uring_calls.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/uring_calls.a32" : "/uring_calls.a64", start, end);
	KTEST_EXPECT(t, status != -1);
	KTEST_EXPECT_EQ(t, last.slot(UC_SETUP), 0);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(UC_DONE), 0x600d);
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{UC_RING, 1},
		{UC_MAPS, 0},
		{UC_WRITES, 256},
		{UC_READS, 256},
		{UC_FILE_SAME, 0},
		{UC_FIXED_REG, 0},
		{UC_FIXED_READ, 1048576},
		{UC_FIXED_SAME, 0},
		{UC_POLL, 0x41}, // EPOLLIN | EPOLLRDNORM, as the pipe reports them
		{UC_POLL_DATA, 0x9011},
		{UC_TIMEOUT, -ETIME},
		{UC_SQPOLL_RING, 1},
		{UC_SQPOLL_FILES, 0},
		{UC_SQPOLL_WAIT, 0},
		{UC_SQPOLL_WRITES, 32},
		{UC_SQPOLL_SAME, 0},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
}

void program_64(struct ktest *t) { run_program(t, uring_calls_a64, uring_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, uring_calls_a32, uring_calls_a32_end, true);
}

const struct ktest_case uring_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(uring_calls, uring_calls_cases);
