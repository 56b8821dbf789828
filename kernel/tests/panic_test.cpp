// Taint text, the warning limit and the panic message.
#include <gtest/gtest.h>
#include <string>

#include "../../lib/tests/console_text.h"

#include <ombri/panic.h>

namespace {

using console_text::without_prefixes;

TEST(Panic, TaintTextHasOneLetterPerFlag)
{
	// Taints stay set for the life of the process, so this must run before anything else in it
	// adds one.
	EXPECT_STREQ(print_tainted(), "Not tainted");
	add_taint(TAINT_PROPRIETARY_MODULE, LOCKDEP_STILL_OK);
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
	// Unset flags keep their column as a space: P, eight spaces, W, eight spaces.
	EXPECT_STREQ(print_tainted(), "Tainted: P        W        ");
	EXPECT_TRUE(test_taint(TAINT_WARN));
	EXPECT_FALSE(test_taint(TAINT_DIE));
	EXPECT_EQ(get_taint(), (1UL << TAINT_PROPRIETARY_MODULE) | (1UL << TAINT_WARN));
}

TEST(Panic, LockDebuggingMessageOnlyWhenItBecomesUnreliable)
{
	testing::internal::CaptureStderr();
	add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	EXPECT_EQ(without_prefixes(testing::internal::GetCapturedStderr()), "");
	testing::internal::CaptureStderr();
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	// The second call adds no line, since lock debugging is already off by then.
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	EXPECT_EQ(without_prefixes(testing::internal::GetCapturedStderr()), "Disabling lock debugging due to kernel taint\n");
}

TEST(PanicDeathTest, MessageEndsInOneNewline)
{
	// The two formats differ only in the trailing newline, and both must print exactly one. Each
	// panic runs in a child process, so the test goes on.
	EXPECT_DEATH(panic("disk %d gone\n", 3), "Kernel panic - not syncing: disk 3 gone\n$");
	EXPECT_DEATH(panic("disk %d gone", 4), "Kernel panic - not syncing: disk 4 gone\n$");
}

TEST(PanicDeathTest, WarningLimitPanicsAtTheLimit)
{
	// With a limit of the current count plus 3, two checks pass and the third panics. The marker
	// printed between them proves it was not earlier.
	EXPECT_DEATH(
		{
			warn_limit = atomic_read(&warn_count) + 3;
			check_panic_on_warn("kernel");
			check_panic_on_warn("kernel");
			fprintf(stderr, "two warnings passed\n");
			check_panic_on_warn("kernel");
		},
		"two warnings passed\n.*kernel: system warned too often \\(kernel.warn_limit is [0-9]+\\)");
}

TEST(PanicDeathTest, PanicOnWarnPanicsOnce)
{
	// The closing $ lets no output follow the message, so a second panic would fail the match. The
	// setting changes in the child only.
	EXPECT_DEATH(
		{
			panic_on_warn = 1;
			check_panic_on_warn("kernel");
		},
		"Kernel panic - not syncing: kernel: panic_on_warn set \\.\\.\\.\n$");
}

} // namespace

namespace {
TEST(Panic, OopsOptionOnlyKnowsPanic)
{
	int saved = panic_on_oops;
	panic_on_oops = 0;
	char other[] = "continue";
	// An unknown word is accepted with 0 but changes nothing; only a null argument gives -EINVAL.
	EXPECT_EQ(oops_setup(other), 0);
	EXPECT_EQ(panic_on_oops, 0);
	char word[] = "panic";
	EXPECT_EQ(oops_setup(word), 0);
	EXPECT_EQ(panic_on_oops, 1);
	EXPECT_EQ(oops_setup(nullptr), -EINVAL);
	panic_on_oops = saved;
}
} // namespace
