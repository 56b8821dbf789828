// Socket filters from a real user program of both ABIs (usr/filter_calls.c): attach, trim,
// drop, read back, detach and lock on a Unix datagram pair through the option calls of
// both tables, the 32-bit one with its own filter program record.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/filter_calls_slots.h"

KTEST_INCBIN(filter_calls_a64, OMBRI_USR_DIR "/filter_calls.a64.exec");
KTEST_INCBIN(filter_calls_a32, OMBRI_USR_DIR "/filter_calls.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/filter_calls.a32" : "/filter_calls.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(FC_DONE), 0x600d);
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{FC_PAIR, 0},	      {FC_ATTACH8, 0},	    {FC_SEND8, 20},	    {FC_RECV8, 8},
		{FC_RECV8_BYTES, 1},  {FC_GET_COUNT, 1},    {FC_GET, 1},	    {FC_GET_SAME, 1},
		{FC_ATTACH0, 0},      {FC_SEND0, 20},	    {FC_RECV0, -EAGAIN},    {FC_DETACH, 0},
		{FC_DETACH_AGAIN, -ENOENT}, {FC_RECV_WHOLE, 20}, {FC_BAD_PROG, -EINVAL}, {FC_BAD_LEN, -EINVAL},
		{FC_LOCK, 0},	      {FC_LOCKED_ATTACH, -EPERM}, {FC_LOCKED_DETACH, -EPERM},
		{FC_COOKIE_READERS, 4}, {FC_COOKIE_SAME, 1}, {FC_COOKIE_AGAIN, 1},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
}

void program_64(struct ktest *t) { run_program(t, filter_calls_a64, filter_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, filter_calls_a32, filter_calls_a32_end, true);
}

const struct ktest_case filter_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(filter_calls, filter_calls_cases);
