// The load tracker's boot options: which window sizes are taken, and the predicted-demand switch.
#include <gtest/gtest.h>

#include <string>

#include "../sched.h"

namespace {

struct WindowOption : testing::Test {
	void TearDown() override
	{
		sched_ravg_window = WALT_DEFAULT_WINDOW;
		new_sched_ravg_window = WALT_DEFAULT_WINDOW;
		sched_predl = 1;
	}
};

int setup(int (*fn)(char *), const char *value)
{
	std::string copy = value;
	return fn(copy.data());
}

TEST_F(WindowOption, OnlyTheDocumentedRangeIsTaken)
{
	struct Case {
		const char *value;
		int ret;
		unsigned int window;
	};
	const Case cases[] = {
		{ "16000000", 0, 16000000 },
		{ "1000000000", 0, 1000000000 },
		{ "20000000", 0, 20000000 },
		{ "15999999", -EINVAL, WALT_DEFAULT_WINDOW },
		{ "1000000001", -EINVAL, WALT_DEFAULT_WINDOW },
		{ "0", -EINVAL, WALT_DEFAULT_WINDOW },
		{ "20ms", -EINVAL, WALT_DEFAULT_WINDOW },
		{ "", -EINVAL, WALT_DEFAULT_WINDOW },
		// Larger than 32 bits: must not wrap into the valid range.
		{ "4311000000", -EINVAL, WALT_DEFAULT_WINDOW },
	};
	for (const Case &c : cases) {
		TearDown();
		testing::internal::CaptureStderr();
		EXPECT_EQ(setup(sched_ravg_window_setup, c.value), c.ret) << c.value;
		std::string out = testing::internal::GetCapturedStderr();
		EXPECT_EQ(sched_ravg_window, c.window) << c.value;
		EXPECT_EQ(new_sched_ravg_window, c.window) << c.value;
		// A refused value is warned about, an accepted one is not.
		EXPECT_EQ(out.find("WARNING") != std::string::npos, c.ret != 0) << c.value << ": " << out;
	}
	EXPECT_EQ(sched_ravg_window_setup(nullptr), -EINVAL);
	EXPECT_EQ(sched_ravg_window, WALT_DEFAULT_WINDOW);
}

TEST_F(WindowOption, PredictedDemandOnForAnyNonZeroValue)
{
	EXPECT_EQ(sched_predl, 1U);
	EXPECT_EQ(setup(sched_predl_setup, "0"), 0);
	EXPECT_EQ(sched_predl, 0U);
	EXPECT_EQ(setup(sched_predl_setup, "7"), 0);
	EXPECT_EQ(sched_predl, 1U);
	EXPECT_EQ(setup(sched_predl_setup, "0"), 0);
	// Words that are not numbers change nothing.
	EXPECT_EQ(setup(sched_predl_setup, "on"), -EINVAL);
	EXPECT_EQ(sched_predl, 0U);
}

} // namespace
