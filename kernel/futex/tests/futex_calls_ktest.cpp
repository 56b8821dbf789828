// Futexes from real user programs of both ABIs (usr/futex_calls.c): both tables' numbers,
// the timeout forms (the 32-bit old timespec), relative and absolute timed waits, the
// robust-list calls with each ABI's head size, and the PI owner word, with a second thread
// of the program holding the lock for the try-lock.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/futex_calls_slots.h"

KTEST_INCBIN(futex_calls_a64, OMBRI_USR_DIR "/futex_calls.a64.exec");
KTEST_INCBIN(futex_calls_a32, OMBRI_USR_DIR "/futex_calls.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	ktest_expect_warnings(t, 0);
	int status = exec_program::run_image(&last, aarch32 ? "/futex_calls.a32" : "/futex_calls.a64", start, end);
	KTEST_EXPECT(t, status != -1);
	KTEST_EXPECT_EQ(t, last.slot(FC_SETUP), 0);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(FC_DONE), 0x600d);

	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{FC_CHANGED, -EAGAIN},
		{FC_UNALIGNED, -EINVAL},
		{FC_REALTIME, -ENOSYS},
		{FC_NSEC_BIG, -EINVAL},
		{FC_NSEC_NEG, -EINVAL},
		{FC_RELATIVE, 1},
		{FC_RELATIVE_RET, -ETIMEDOUT},
		{FC_ABSOLUTE, -ETIMEDOUT},
		{FC_WAKE_NONE, 0},
		{FC_WAKE_OP, 0},
		{FC_WAKE_OP_WORD, 0x100},
		{FC_CMP_REQUEUE, -EAGAIN},
		{FC_ROBUST_BAD, -EINVAL},
		{FC_ROBUST_SET, 0},
		{FC_ROBUST_GET, 0},
		{FC_ROBUST_HEAD, 1},
		{FC_TIME64, -ENOSYS},
		{FC_PI_SELF, -EDEADLK},
		{FC_PI_NOTASK, -ESRCH},
		{FC_PI_LOCK, 0},
		{FC_PI_LOCK_WORD, 1},
		{FC_PI_UNLOCK, 0},
		{FC_PI_UNLOCK_WORD, 0},
		{FC_PI_TRYLOCK, -EAGAIN},
		{FC_PI_TRYLOCK_WORD, 1},
		{FC_PI_HOLDER, 0},
		{FC_PI_HOLDER_WORD, 0},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
	KTEST_EXPECT_EQ(t, last.slot(FC_ROBUST_LEN), aarch32 ? 12 : 24);
}

void program_64(struct ktest *t) { run_program(t, futex_calls_a64, futex_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, futex_calls_a32, futex_calls_a32_end, true);
}

const struct ktest_case futex_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(futex_calls, futex_calls_cases);
