// Futexes between the threads of a real user program of either ABI (usr/futex_threads.c):
// wake order, bitsets, requeue and wake-op over sleeping threads, the PI hand-over and
// priority inversion on one CPU, and robust futexes left by a dying thread.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/futex_threads_slots.h"

KTEST_INCBIN(futex_threads_a64, OMBRI_USR_DIR "/futex_threads.a64.exec");
KTEST_INCBIN(futex_threads_a32, OMBRI_USR_DIR "/futex_threads.a32.exec");

namespace {

exec_program::results last;

struct answer {
	unsigned slot;
	s64 want;
};

// Runs the groups of mode in the program of one ABI and checks the slots they fill.
void run_program(struct ktest *t, bool aarch32, u64 mode, const struct answer *answers, size_t n)
{
	if (aarch32 && !system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	ktest_expect_warnings(t, 0);
	int status = aarch32 ? exec_program::run_image(&last, "/futex_threads.a32", futex_threads_a32,
						      futex_threads_a32_end, mode)
			     : exec_program::run_image(&last, "/futex_threads.a64", futex_threads_a64,
						      futex_threads_a64_end, mode);
	KTEST_EXPECT(t, status != -1);
	KTEST_EXPECT_EQ(t, last.slot(FT_SETUP), 0);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(FT_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, last.slot(FT_STUCK), 0);
	for (size_t i = 0; i < n; i++)
		if (last.slot(answers[i].slot) != answers[i].want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   answers[i].slot, (long long)last.slot(answers[i].slot), (long long)answers[i].want);
}

const struct answer wait_wake[] = {
	// Three equal waiters in arrival order, the FIFO one queued last first.
	{FT_ORDER + 0, 2},
	{FT_ORDER + 1, 3},
	{FT_ORDER + 2, 4},
	{FT_ORDER + 3, 1},
	{FT_BITSET_WAKE, 0},
	{FT_BITSET_ASLEEP, 1},
	{FT_BITSET_WAKE2, 1},
};

const struct answer requeue_wake_op[] = {
	{FT_CMP_STALE, -EAGAIN},
	{FT_CMP_STALE_LEFT, 5},
	{FT_REQUEUE, 5},
	{FT_REQUEUE_MOVED, 4},
	{FT_WAKE_OP_ZERO, 1},
	{FT_WAKE_OP_POS, 3},
};

const struct answer pi[] = {
	{FT_PI_UNLOCK, 0},
	{FT_PI_HANDOVER, 1},
	{FT_INVERSION_PI, 1},
	{FT_INVERSION_PLAIN, 0},
};

const struct answer robust[] = {
	{FT_ROBUST_WORD, 0xc0000000LL},
	{FT_ROBUST_WOKEN, 1},
	{FT_PENDING_WORD, 0},
	{FT_PENDING_WOKEN, 1},
	{FT_LOOP_LAST, 1},
	{FT_LOOP_NEXT, 1},
	{FT_ROBUST_EPERM, -EPERM},
};

#define FUTEX_THREADS_CASES(group, mode) \
	void group##_64(struct ktest *t) { run_program(t, false, mode, group, ARRAY_SIZE(group)); } \
	void group##_32(struct ktest *t) { run_program(t, true, mode, group, ARRAY_SIZE(group)); }
FUTEX_THREADS_CASES(wait_wake, 1)
FUTEX_THREADS_CASES(requeue_wake_op, 2)
FUTEX_THREADS_CASES(pi, 4)
FUTEX_THREADS_CASES(robust, 8)

const struct ktest_case futex_threads_cases[] = {
	KTEST_CASE(wait_wake_64),	KTEST_CASE(wait_wake_32), KTEST_CASE(requeue_wake_op_64),
	KTEST_CASE(requeue_wake_op_32), KTEST_CASE(pi_64),	  KTEST_CASE(pi_32),
	KTEST_CASE(robust_64),		KTEST_CASE(robust_32),	  {},
};

} // namespace

KTEST_SUITE(futex_threads, futex_threads_cases);
