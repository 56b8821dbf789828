/*
 * Checks a windowed running maximum and minimum kept as three timestamped samples, each result
 * depending on the calls before it.
 */
#include <gtest/gtest.h>

#include <ombri/win_minmax.h>

namespace {

TEST(WinMinmax, MaxHoldsForTheWindowThenFallsBack)
{
	struct minmax m;
	minmax_reset(&m, 0, 0);
	EXPECT_EQ(minmax_running_max(&m, 100, 0, 10), 10u);
	EXPECT_EQ(minmax_running_max(&m, 100, 1, 5), 10u);
	EXPECT_EQ(minmax_running_max(&m, 100, 60, 7), 10u);
	// An age equal to the window, 100 - 0, still counts.
	EXPECT_EQ(minmax_running_max(&m, 100, 100, 3), 10u);
	// 10 at t=0 has left the window; the best sample still inside it takes over.
	EXPECT_EQ(minmax_running_max(&m, 100, 101, 2), 7u);
	// Even the newest earlier sample, from t=101, is 149 old.
	EXPECT_EQ(minmax_running_max(&m, 100, 250, 1), 1u) << "everything stale: reset";
}

TEST(WinMinmax, EqualValueResetsAndRepeatsAreStable)
{
	struct minmax m;
	minmax_reset(&m, 0, 10);
	minmax_running_max(&m, 100, 5, 4);
	// A tie moves the timestamp from 0 to 50, so 10 holds longer.
	EXPECT_EQ(minmax_running_max(&m, 100, 50, 10), 10u);
	EXPECT_EQ(m.s[0].t, 50u);
	EXPECT_EQ(m.s[2].t, 50u) << "all three samples are the new one";
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(minmax_running_max(&m, 100, 50, 10), 10u);
}

TEST(WinMinmax, MinMirrorsMaxAndTimeMayWrap)
{
	struct minmax m;
	// 32 ticks before the u32 wrap, so t0 + 60 is 28.
	u32 t0 = 0xffffffe0u;
	minmax_reset(&m, t0, 50);
	EXPECT_EQ(minmax_running_min(&m, 100, t0 + 10, 20), 20u);
	EXPECT_EQ(minmax_running_min(&m, 100, t0 + 60, 30), 20u);
	// Unsigned subtraction makes the 20 101 old, so it expires.
	EXPECT_EQ(minmax_running_min(&m, 100, t0 + 111, 40), 30u) << "window crossed the wrap";
}

} // namespace
