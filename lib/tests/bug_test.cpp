// BUG and WARN sites reported through the bug table, on the host port's trap stand-in.
#include <gtest/gtest.h>
#include <string>

#include "console_text.h"

#include <ombri/bug.h>
#include <ombri/panic.h>

namespace {

using console_text::without_prefixes;

// Kept out of line so that the calls below share one warning site, and with it one "already
// reported" state.
noinline int warn_once_site()
{
	return WARN_ON_ONCE(true);
}

noinline void warn_site(int v)
{
	WARN(v > 1, "value %d is too big\n", v);
}

TEST(Bug, WarnOnOnceReportsOnceUntilCleared)
{
	// The counter is global and may have been raised before this test, so only differences are
	// compared.
	int before = atomic_read(&warn_count);
	testing::internal::CaptureStderr();
	// The macro returns its condition on each pass, even when the report itself is suppressed.
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(warn_once_site());
	std::string out = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_EQ(atomic_read(&warn_count), before + 1);
	EXPECT_TRUE(test_taint(TAINT_WARN));
	size_t cut = out.find("------------[ cut here ]------------\n");
	ASSERT_NE(cut, std::string::npos);
	EXPECT_EQ(out.find("------------[ cut here ]", cut + 1), std::string::npos) << out;
	EXPECT_NE(out.find("WARNING: CPU: 0 PID: 0 at "), std::string::npos) << out;
	EXPECT_NE(out.find("---[ end trace "), std::string::npos) << out;

	// Forgets which sites have fired, so the same site reports again and the count reaches before
	// + 2.
	generic_bug_clear_once();
	testing::internal::CaptureStderr();
	warn_once_site();
	// Fetching the text ends the capture; here only the counter matters.
	without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_EQ(atomic_read(&warn_count), before + 2);
}

TEST(Bug, WarnWithTextPrintsOneCutLineBeforeTheText)
{
	testing::internal::CaptureStderr();
	warn_site(1);
	std::string quiet = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_EQ(quiet, "");
	testing::internal::CaptureStderr();
	warn_site(5);
	std::string out = without_prefixes(testing::internal::GetCapturedStderr());
	size_t cut = out.find("------------[ cut here ]------------\nvalue 5 is too big\n");
	ASSERT_NE(cut, std::string::npos) << out;
	// "cut here" begins 14 characters into the line, so searching from 20 skips the first one and
	// finds only a repeat.
	EXPECT_EQ(out.find("cut here", cut + 20), std::string::npos) << out;
}

TEST(Bug, AddressWithoutRecordIsNotABug)
{
	// One byte past the function's start is not a trapping instruction, so the table holds no
	// record for it.
	EXPECT_EQ(find_bug((unsigned long)&warn_once_site + 1), nullptr);
	EXPECT_EQ(report_bug((unsigned long)&warn_once_site + 1, nullptr), BUG_TRAP_TYPE_NONE);
}

[[noreturn]] void bug_site()
{
	BUG();
}

TEST(BugDeathTest, BugReportsTheSiteAndStops)
{
	// The death test runs the call in a child process and matches this pattern against its stderr.
	EXPECT_DEATH(bug_site(), "Kernel BUG at .* \\[verbose debug info unavailable\\]");
}

} // namespace
