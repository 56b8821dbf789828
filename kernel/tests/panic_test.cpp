// Taint text, the warning limit and the panic message.
#include <gtest/gtest.h>
#include <string>

#include <ombri/panic.h>

namespace {

// The console puts a time and caller prefix before every line; the tests read the text.
std::string without_prefixes(const std::string &out)
{
	std::string r;
	size_t pos = 0;
	while (pos < out.size()) {
		size_t end = out.find('\n', pos);
		std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
		while (line.size() && line[0] == '[') {
			size_t close = line.find("] ");
			size_t close2 = line.find(']');
			if (close2 == std::string::npos)
				break;
			line = line.substr(close2 + 1);
			if (close == close2 && line.size() && line[0] == ' ')
				line = line.substr(1);
		}
		r += line;
		if (end == std::string::npos)
			break;
		pos = end + 1;
	}
	return r;
}

TEST(Panic, TaintTextHasOneLetterPerFlag)
{
	EXPECT_STREQ(print_tainted(), "Not tainted");
	add_taint(TAINT_PROPRIETARY_MODULE, LOCKDEP_STILL_OK);
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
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
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	EXPECT_EQ(without_prefixes(testing::internal::GetCapturedStderr()), "Disabling lock debugging due to kernel taint\n");
}

TEST(PanicDeathTest, MessageEndsInOneNewline)
{
	EXPECT_DEATH(panic("disk %d gone\n", 3), "Kernel panic - not syncing: disk 3 gone\n$");
	EXPECT_DEATH(panic("disk %d gone", 4), "Kernel panic - not syncing: disk 4 gone\n$");
}

TEST(PanicDeathTest, WarningLimitPanicsAtTheLimit)
{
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
	EXPECT_DEATH(
		{
			panic_on_warn = 1;
			check_panic_on_warn("kernel");
		},
		"Kernel panic - not syncing: kernel: panic_on_warn set \\.\\.\\.\n$");
}

} // namespace
